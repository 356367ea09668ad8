// The assembly probe: windows, their clips and reference haplotypes, the
// runner on the task pool, the events VCF and the recall against the
// planted variants.
#include "assemblyprobe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "algo/assembler/localassembler.h"
#include "algo/haplotype/paddedalignment.h"
#include "base/coop.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

// Unmapped, secondary, QC-failed, duplicate and supplementary records.
constexpr uint16_t kSkippedFlags = 0x4 | 0x100 | 0x200 | 0x400 | 0x800;

std::string windowName(const std::string& contig, Locus start, Locus end) {
    return contig + ":" + std::to_string(start) + "-" + std::to_string(end);
}

// What one thread keeps between windows: its handles and reused buffers.
struct ProbeWorker {
    // Declared before fetch, which is made from this handle, so that destruction in reverse order
    // drops the fetch state first.
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<BAMHandle::FetchState> fetch;
    std::unique_ptr<FAHandle> reference;
    // Grows to the largest read count seen by this worker and never shrinks. The reads sit behind
    // unique_ptr, so growing the vector does not move them.
    std::vector<std::unique_ptr<BAMRead>> readStore;
    std::list<Read*> reads;
    // Backs window.reference.bases, so it must not be resized while that haplotype is in use.
    std::string bases;
    ProbeWindow window;
    std::vector<Event> events;
};

// Keeps records, fills the window's read list from the worker's reusable
// reads.
void fetchReads(ProbeWorker& w, const ProbeOptions& options) {
    ProbeWindow& win = w.window;
    size_t used = 0;
    for (w.fetch->seek(win.contigIndex, int(win.start), int(win.end), 0); w.fetch->record;
         w.fetch->advance()) {
        const BamRecord* rec = w.fetch->record;
        // Filtering comes before a slot is taken, so a skipped record neither allocates a read nor
        // leaves a hole in readStore.
        if ((rec->flag & kSkippedFlags) || rec->mapq < options.minMappingQuality) continue;
        // Slots below the store's size are refilled and the rest are allocated: after a window of
        // 40 reads, one of 55 resets 40 and allocates 15.
        if (used == w.readStore.size()) {
            w.readStore.push_back(std::make_unique<BAMRead>(rec, nullptr, false, 0));
        } else {
            w.readStore[used]->reset(rec, nullptr, false, 0);
        }
        ++used;
    }
    // The list keeps its nodes from window to window.
    w.reads.resize(used);
    // Every node is overwritten, since those kept from the last window were set for that window's
    // reads. The list keeps the order in which the records were fetched.
    auto at = w.reads.begin();
    for (size_t i = 0; i < used; ++i, ++at) *at = w.readStore[i].get();
}

// Expects contigIndex, contig, start and end of the window to be set already. The steps build on
// each other: the reads give the clips, the clips are paired, and their lengths give the depth.
// The reference haplotype is filled last.
void prepareWindow(ProbeWorker& w, const ProbeOptions& options) {
    ProbeWindow& win = w.window;
    fetchReads(w, options);
    makeReadClips(win.start, win.end, options.minBaseQuality, w.reads, win.clips,
                  options.clipFlags);
    pairOverlappingMates(win.clips);
    int64_t bases = 0;
    // The casts keep the subtraction signed and 64 bits wide. Thirty clips of 150 bases over a
    // 300-base window sum to 4500, a depth of 15.
    for (const ReadClip& c : win.clips) bases += int64_t(c.rend) - int64_t(c.rbeg);
    win.depth = double(bases) / win.length();

    // Sized before data() is taken below, because a resize may move the buffer that the reference
    // haplotype points into.
    w.bases.resize(size_t(win.length()));
    const int got = w.reference->fetch(win.contig.c_str(), win.start, win.end, w.bases.data());
    // The buffer is reused, so a short fetch that went on could leave bases of an earlier window
    // in the reference.
    if (got != win.length()) {
        throw std::runtime_error("assembly probe: reference " + w.reference->path +
                                 " lacks the bases of " +
                                 windowName(win.contig, win.start, win.end));
    }
    Haplotype& ref = win.reference;
    // The haplotype only borrows these bases from the worker. They are overwritten when the worker
    // prepares its next window.
    ref.bases = w.bases.data();
    ref.length = uint64_t(win.length());
    ref.location = GenomeLoc{win.contigIndex, int32_t(win.start), int32_t(win.end), win.contig};
    ref.isRef = true;
    // Replaces whatever the last window left with a single element, such as 300M for a 300-base
    // window.
    ref.cigar.assign(1, cigarElement(uint32_t(win.length()), kCigarMatch));
}

// A haplotype spans its window when its alignment covers the whole window,
// or, for a partial haplotype placed by its ends, when a soft clip stands at
// each window end the alignment stops short of.
bool spansWindow(const Haplotype& h, const ProbeWindow& win) {
    // The empty check has to precede front() and back() below. The CIGAR must also consume exactly
    // as many bases as the haplotype has.
    if (h.location.contig != win.contig || h.cigar.empty() ||
        int64_t(cigarQueryLength(h.cigar)) != int64_t(h.length))
        return false;
    const int64_t start = h.location.start;
    // The end is derived from the CIGAR and must agree with the recorded location. In window
    // 300-600, 100M10D190M from 300 consumes 290 haplotype bases but 300 reference bases, so it
    // stops at 600 and passes.
    const int64_t stop = start + cigarReferenceLength(h.cigar);
    if (start < int64_t(win.start) || stop > int64_t(win.end) || stop != h.location.stop) return false;
    // The low four bits of a CIGAR element hold its operation. In window 300-600, 5S290M5S located
    // at 305-595 passes because both ends are clipped, while a bare 290M at the same place fails.
    const bool clippedFirst = (h.cigar.front() & 0xf) == kCigarSoftClip;
    const bool clippedLast = (h.cigar.back() & 0xf) == kCigarSoftClip;
    return (start == int64_t(win.start) || clippedFirst) && (stop == int64_t(win.end) || clippedLast);
}

// Span check, events and report of the set the source filled.
void collect(ProbeWorker& w, const AssemblyResultSet& set, ProbeWindowResult& out) {
    const ProbeWindow& win = w.window;
    const Haplotype& ref = win.reference;
    for (const auto& h : set.haplotypes) {
        // A haplotype that fails the check adds neither report text nor events, so recall rests on
        // spanning haplotypes only. The others in the set are still processed.
        if (!spansWindow(*h, win)) {
            out.spanFailures.push_back(out.name + ": haplotype at " +
                                       locationText(h->location.contig, h->location.start,
                                                    h->location.stop) +
                                       " with CIGAR " + cigarToString(h->cigar) +
                                       " does not span the window");
            continue;
        }
        out.report += h->toString(true);
        // The buffer is shared by all haplotypes of this worker, so it is emptied to keep one
        // haplotype's events from being counted for the next.
        w.events.clear();
        h->getEvents(ref, w.events);
        for (const Event& e : w.events) {
            if (e.type == Event::kSoftClip) continue;
            ProbeEvent& pe = out.events.emplace_back();
            pe.contigIndex = win.contigIndex;
            // Events are 0-based and VCF positions 1-based. In window 300-600 an event from 349 to
            // 352 gets position 350, and its REF is the three bases at offset 49 of the reference.
            pe.pos = int64_t(e.start) + 1;
            pe.ref.assign(ref.bases + (e.start - int32_t(win.start)), size_t(e.end - e.start));
            pe.alt.assign(e.allele());
            out.report += "\t" + std::to_string(pe.pos) + ":" + pe.ref + ">" + pe.alt;
        }
        out.report += '\n';
    }
}

}  // namespace

// Cuts the contigs into tiles, runs one task per tile on the pool, and lets each task write only
// the result slot of its own index. The slots are gathered in tile order at the end, so the order
// in which threads finish does not show in the run.
ProbeRun runAssemblyProbe(const std::string& bamPath, const std::string& refPath,
                          const HaplotypeSource& source, const ProbeOptions& options) {
    // A window length of zero would keep the tiling loop from advancing, and without threads there
    // would be no worker to take from the free list.
    if (options.windowLength == 0 || options.threads < 1) {
        throw std::runtime_error("assembly probe: window length and threads must be positive");
    }
    std::unique_ptr<BAMHandle> bam = openBAMHandle(bamPath.c_str(), nullptr, true);
    if (bam->readHeader() != 0 || !bam->header) {
        throw std::runtime_error("assembly probe: cannot read the header of " + bamPath);
    }
    FAHandle reference(refPath.c_str());

    ProbeRun run;
    struct Tile {
        int32_t tid;
        Locus start, end;
    };
    std::vector<Tile> tiles;
    const BamHeader* h = bam->header;
    for (int32_t tid = 0; tid < h->n_targets; ++tid) {
        run.contigs.emplace_back(h->target_name[tid]);
        run.contigLengths.push_back(h->target_len[tid]);
        // The last tile is cut at the contig's end: 700 bases in windows of 300 give 0-300,
        // 300-600 and 600-700. A contig of length zero gives no tile.
        for (Locus s = 0; s < h->target_len[tid]; s += options.windowLength) {
            tiles.push_back({tid, s, std::min<Locus>(h->target_len[tid], s + options.windowLength)});
        }
    }

    // One worker per thread, taken from a free list for each window.
    std::vector<std::unique_ptr<ProbeWorker>> workers;
    // Holds plain pointers to the workers that are free; ownership stays with the workers vector.
    // Guarded by idleMutex once tasks run.
    std::vector<ProbeWorker*> idle;
    std::mutex idleMutex;
    for (int32_t t = 0; t < options.threads; ++t) {
        auto w = std::make_unique<ProbeWorker>();
        // Each worker gets its own BAM clone, fetch state and reference handle, so tasks running
        // together do not share a read position.
        w->bam = bam->clone();
        w->fetch = w->bam->newFetchState();
        w->reference = std::make_unique<FAHandle>(reference);
        idle.push_back(w.get());
        workers.push_back(std::move(w));
    }

    // Sized up front: the tasks write to their own elements without a lock, which holds only while
    // the vector does not grow.
    std::vector<ProbeWindowResult> results(tiles.size());
    // One byte per window: the bits of a vector<bool> share words, so two
    // threads marking neighbouring windows could lose one of the marks.
    std::vector<uint8_t> kept(tiles.size(), 0);
    const auto task = [&](size_t i) {
        ProbeWorker* w;
        {
            std::lock_guard<std::mutex> lock(idleMutex);
            // Not checked for an empty list, so no more than options.threads tasks may run at
            // once. The lock covers just this block. Held for the whole task, it would run the
            // windows one by one and block the destructor of Release, which takes the same mutex.
            w = idle.back();
            idle.pop_back();
        }
        // Returns the worker on every way out of the task: the normal end, the early return for
        // low depth and an exception.
        struct Release {
            std::vector<ProbeWorker*>& idle;
            std::mutex& mutex;
            ProbeWorker* w;
            ~Release() {
                std::lock_guard<std::mutex> lock(mutex);
                idle.push_back(w);
            }
        } release{idle, idleMutex, w};

        const Tile& tile = tiles[i];
        ProbeWindow& win = w->window;
        // The window object is reused, so its place is set anew before prepareWindow, which reads
        // it.
        win.index = int32_t(i);
        win.contigIndex = tile.tid;
        win.contig = run.contigs[size_t(tile.tid)];
        win.start = tile.start;
        win.end = tile.end;
        prepareWindow(*w, options);
        // Leaves kept[i] at 0, so the untouched result slot is dropped later. With the default
        // minimum of 0 even a window without reads stays in.
        if (win.depth < options.minDepth) return;

        ProbeWindowResult& out = results[i];
        out.name = windowName(win.contig, win.start, win.end);
        out.depth = win.depth;
        out.clips = int32_t(win.clips.size());
        AssemblyResultSet set;
        // The clock runs around the source alone; fetching, clip building and the collection of
        // events are not counted.
        const auto began = std::chrono::steady_clock::now();
        source(win, set);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Has to run before the worker is released, as it reads the worker's window and reference
        // bases.
        collect(*w, set, out);
        kept[i] = 1;
    };

    thread_coop pool;
    for (int32_t t = 1; t < options.threads; ++t) pool.addThread([] {});
    std::vector<std::future<void>> futures;
    futures.reserve(tiles.size());
    // The index is captured by value because the loop variable changes before the task runs; the
    // task itself is shared by reference.
    for (size_t i = 0; i < tiles.size(); ++i) futures.push_back(pool.submit([&task, i] { task(i); }));
    try {
        pool.waitAll(futures.begin(), futures.end());
    } catch (...) {
        // The tasks refer to locals of this function, so the pool is shut down before the
        // exception unwinds them.
        pool.shutdown();
        throw;
    }
    pool.shutdown();

    for (size_t i = 0; i < tiles.size(); ++i) {
        // Walking the slots by index gives genome order and closes the gaps left by windows of low
        // depth.
        if (kept[i]) run.windows.push_back(std::move(results[i]));
    }
    return run;
}

// Leaves out the time, depth and clip count of each window. The time differs from run to run, so
// including it would make equal results compare unequal.
std::string ProbeRun::report() const {
    std::string text;
    for (const ProbeWindowResult& w : windows) {
        text += w.name + "\n" + w.report;
        for (const std::string& f : w.spanFailures) text += f + "\n";
    }
    return text;
}

std::vector<std::string> ProbeRun::spanFailures() const {
    std::vector<std::string> all;
    for (const ProbeWindowResult& w : windows) {
        all.insert(all.end(), w.spanFailures.begin(), w.spanFailures.end());
    }
    return all;
}

std::string ProbeRun::eventsVCF() const {
    // An event carried by both haplotypes of a window is written once. The set orders by contig
    // index, then position, REF and ALT, so records follow the contig order of the BAM header, not
    // the alphabet.
    std::set<ProbeEvent> distinct;
    for (const ProbeWindowResult& w : windows) distinct.insert(w.events.begin(), w.events.end());
    std::string text = "##fileformat=VCFv4.2\n";
    for (size_t c = 0; c < contigs.size(); ++c) {
        text += "##contig=<ID=" + contigs[c] + ",length=" + std::to_string(contigLengths[c]) + ">\n";
    }
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const ProbeEvent& e : distinct) {
        text += contigs[size_t(e.contigIndex)] + "\t" + std::to_string(e.pos) + "\t.\t" + e.ref +
                "\t" + e.alt + "\t.\t.\t.\n";
    }
    return text;
}

namespace {

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// "contig\tpos\tREF\tALT" of every record of a normalised VCF.
std::vector<std::string> normalisedSites(const std::string& in, const std::string& refPath,
                                         const std::string& out) {
    // The error output goes to a log beside the result, because std::system returns only a status.
    // On failure the log's text becomes part of the exception.
    const std::string command = "bcftools norm -f " + shellQuote(refPath) +
                                " -d exact -O v -o " + shellQuote(out) + " " + shellQuote(in) +
                                " 2>" + shellQuote(out + ".log");
    if (std::system(command.c_str()) != 0) {
        std::ifstream log(out + ".log");
        std::stringstream why;
        why << log.rdbuf();
        throw std::runtime_error("assembly probe: bcftools norm failed on " + in + ": " + why.str());
    }
    std::ifstream vcf(out);
    std::vector<std::string> sites;
    for (std::string line; std::getline(vcf, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        std::string contig, pos, id, ref, alt;
        cols >> contig >> pos >> id >> ref >> alt;
        // This text is the key by which events and truth are compared, so two records match only
        // when contig, position, REF and ALT are all spelled alike. Both sides therefore go
        // through the same normalisation.
        sites.push_back(contig + "\t" + pos + "\t" + ref + "\t" + alt);
    }
    return sites;
}

}  // namespace

ProbeRecall measureRecall(const std::string& eventsVCF, const std::string& truthPath,
                          const std::string& refPath, const std::string& workDir) {
    const std::string eventsPath = workDir + "/events.vcf";
    {
        std::ofstream out(eventsPath, std::ios::binary);
        out << eventsVCF;
        // Flushing here brings a full disk to light before bcftools reads the file, and the
        // enclosing block closes the stream.
        if (!out.flush()) throw std::runtime_error("assembly probe: cannot write " + eventsPath);
    }
    const std::vector<std::string> events =
        normalisedSites(eventsPath, refPath, workDir + "/events.norm.vcf");
    const std::vector<std::string> truth =
        normalisedSites(truthPath, refPath, workDir + "/truth.norm.vcf");
    // The sets serve the lookups only. Counting walks the vectors, which keep the order of the
    // normalised files.
    const std::unordered_set<std::string> found(events.begin(), events.end());
    const std::unordered_set<std::string> planted(truth.begin(), truth.end());

    ProbeRecall recall;
    for (const std::string& site : truth) {
        std::istringstream cols(site);
        std::string contig, pos, ref, alt;
        cols >> contig >> pos >> ref >> alt;
        const bool hit = found.count(site) != 0;
        const auto count = [hit](ProbeRecall::Class& c) {
            ++c.truth;
            if (hit) ++c.found;
        };
        // Alleles of equal length count as SNPs, so a substitution of several bases would land
        // here too.
        if (ref.size() == alt.size()) {
            count(recall.snps);
        } else {
            count(recall.indels);
            const size_t n = ref.size() > alt.size() ? ref.size() - alt.size() : alt.size() - ref.size();
            // The index must match the order of indelLengths. REF ACGT with ALT A differs by 3 and
            // goes to class 0, a difference of 20 goes to class 1, and 51 to class 3.
            count(recall.indelLengths[n <= 5 ? 0 : n <= 20 ? 1 : n <= 50 ? 2 : 3]);
        }
        if (!hit) recall.missed.push_back(contig + ":" + pos + " " + ref + ">" + alt);
    }
    for (const std::string& site : events) recall.extraEvents += planted.count(site) == 0;
    return recall;
}

std::string ProbeRecall::summary() const {
    std::string text;
    const auto line = [&text](const Class& c) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%-12s %4d of %4d  %.1f%%\n", c.name.c_str(), c.found,
                      c.truth, 100 * c.recall());
        text += buf;
    };
    line(snps);
    line(indels);
    for (const Class& c : indelLengths) {
        // An empty length class is left out, as recall() gives 1.0 without truth records and the
        // line would read 100.0%. The two main classes are printed even then.
        if (c.truth) line(c);
    }
    text += "events not planted: " + std::to_string(extraEvents) + "\n";
    for (const std::string& m : missed) text += "missed " + m + "\n";
    return text;
}

std::vector<PlantedVariant> loadPlantedVariants(const std::string& truthPath) {
    std::ifstream in(truthPath);
    if (!in) throw std::runtime_error("assembly probe: cannot read " + truthPath);
    std::vector<PlantedVariant> variants;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        std::string pos, id, qual, filter, info, format, gt;
        PlantedVariant& v = variants.emplace_back();
        cols >> v.contig >> pos >> id >> v.ref >> v.alt >> qual >> filter >> info >> format >> gt;
        // A record with too few columns leaves gt empty and is caught here. The genotype must be
        // three characters, such as 0|1.
        if (gt.size() != 3 || pos.empty() || std::stol(pos) < 1) {
            throw std::runtime_error("assembly probe: malformed record in " + truthPath + ": " + line);
        }
        // VCF positions are 1-based, so POS 350 is stored as 349.
        v.pos = Locus(std::stol(pos) - 1);
        // The first and third characters are the two alleles: 1|0 puts the variant on haplotype 0
        // only.
        v.onHaplotype[0] = gt[0] == '1';
        v.onHaplotype[1] = gt[2] == '1';
    }
    return variants;
}

HaplotypeSource plantedHaplotypeSource(std::vector<PlantedVariant> variants) {
    return [variants = std::move(variants)](const ProbeWindow& win, AssemblyResultSet& set) {
        set.add(&win.reference);
        const std::string_view ref = win.reference.sequence();
        for (int which = 0; which < 2; ++which) {
            std::string bases;
            Locus at = win.start;
            for (const PlantedVariant& v : variants) {
                // Since at only moves forward, variants must come in position order within a
                // contig. The test skips those that start before the window, overlap the last one
                // applied or reach past the window's end.
                if (!v.onHaplotype[which] || v.contig != win.contig || v.pos < at ||
                    v.pos + v.ref.size() > win.end) {
                    continue;
                }
                // In window 300-600 a variant at 349 from A to ACC copies 49 reference bases, adds
                // ACC and moves on to 350. The tail adds 250 more, 302 bases in all.
                bases.append(ref.substr(at - win.start, v.pos - at));
                bases += v.alt;
                at = Locus(v.pos + v.ref.size());
            }
            if (at == win.start) continue;  // no variant here
            bases.append(ref.substr(at - win.start));
            Haplotype h;
            // The haplotype borrows the string's characters, so the string must be complete before
            // this point.
            h.bases = bases.data();
            h.length = bases.size();
            h.location = win.reference.location;
            // Fills the CIGAR over the whole window, in keeping with the window's location given
            // above. A haplotype that cannot be aligned is left out.
            if (!alignToReferencePadded(ref.data(), win.length(), bases.data(),
                                        int32_t(bases.size()), h.cigar)) {
                continue;
            }
            set.add(&h);
        }
    };
}

std::string probeDataDir(std::string* error) {
    const std::string dir = PLX_PROBE_DATA;
    const std::string command = "python3 " + shellQuote(PLX_PROBE_SIMULATOR) + " --if-missing " +
                                shellQuote(dir) + " 2>&1";
    std::string output;
    // Stays -1 when popen fails, so that case is reported like a failing script.
    int status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        // Reads to the end of the output before pclose, so the script does not stall on a full
        // pipe.
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, got);
        }
        status = pclose(pipe);
    }
    if (status != 0) {
        if (error) *error = "cannot generate the probe data (" + command + "): " + output;
        return "";
    }
    return dir;
}

namespace {

// Kept at namespace scope because the single-graph assembler is given its address.
const std::vector<int32_t> kProbeKmerSizes{10, 25};
constexpr int32_t kProbeMinBaseQual = 10;
constexpr int32_t kProbeExpectedDepth = 1000;

}  // namespace

HaplotypeSource singleGraphAssemblerSource() {
    return [](const ProbeWindow& window, AssemblyResultSet& set) {
        // Built anew for each window and not captured, so windows assembled on different threads
        // do not share an assembler.
        HCLocalAssembler assembler;
        assembler.kmerSizes = &kProbeKmerSizes;
        assembler.minBaseQual = kProbeMinBaseQual;
        assembler.pruneFactor = 2;
        auto list = assembler.addReads(window.clips, window.reference, {}, nullptr, kProbeKmerSizes.front());
        assembler.assemble(list.get(), window.reference, &set);
    };
}

HaplotypeSource multiKmerAssemblerSource() {
    // Runs when the source is made, thus before runAssemblyProbe starts any task with it.
    MultiKmerAssembler::initParameters(kProbeKmerSizes.front(), 2, 0.5 / 2, 1e-9, 80.0);
    return [](const ProbeWindow& window, AssemblyResultSet& set) {
        MultiKmerAssembler assembler;
        assembler.minBaseQual = kProbeMinBaseQual;
        assembler.pruneFactor = 2;
        assembler.minKmerSize = assembler.maxKmerSize = kProbeKmerSizes.front();
        // The depth was measured before resampling, so it is capped at the resampling target: 30.7
        // becomes 30 and 2500 becomes 1000.
        assembler.setMinDepth(std::min(int32_t(window.depth), kProbeExpectedDepth));
        assembler.alignFlag = true;
        std::vector<ReadClip> resampled;
        resampleReadClips(window.clips, resampled, window.length(), kProbeExpectedDepth);
        const std::vector<double> loci(size_t(window.length()), 0.0);
        auto list = assembler.addReads(resampled, window.reference, {}, nullptr, kProbeKmerSizes.front(), loci);
        assembler.assemble(list.get(), window.reference, &set);
    };
}

}  // namespace plx
