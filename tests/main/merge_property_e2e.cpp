// Merges of drawn scatter-gather pipelines against the unsharded run: from a
// seed, a shard layout over a small repeat-rich genome (one contig named
// with ':', sharded whole by its name or cut), the partials' order,
// compression and index, and a merge in one to three levels, for the
// Rivavozeze VCF and gVCF, a DAROdovov joint genotyping and a ZAvuzevuredo
// VCF. Shards are cut down to one base, a few bases before a SNP, where the
// job before calls on past its end; the last job may take the unplaced
// reads beside ReadWriter. Some jobs run again with --interval alone,
// which record no shard and stop their calls at their lists' edges, some
// times each writing its list to one file that the next job writes again,
// or reaching a few bases into the next job's piece; their partials stand
// for their shards beside the --shard jobs' in a plan of one to three
// levels of its own. A merge of that plan that joins them where a --shard
// job's run called across the seam, or whose lists overlap, is refused
// naming it; any other equals the unsharded run but near the seams of two
// --interval only jobs. A merge without one partial is refused naming a
// stretch of the hole where the ranges recorded beside it show work, else
// warns naming it; a merge refused says the reason the layout gives. The
// program's options (scripts/merge_property passes them):
// --merge_seeds=<first>-<last> or a comma list, else the fixed seeds below;
// --merge_dir=<dir> makes the data there, or uses what an earlier run made,
// and keeps it with the files of failed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;
using testsupport::readFile;

// Together they draw every kind of layout, form and plan (see kFeatures).
const std::vector<unsigned> kCiSeeds = {662, 5078, 5223};

struct ContigSpec {
    const char* name;
    long length;
};
// The fourth is named as GRCh38 names its HLA alleles: a ':' in a contig's
// name is no range.
const ContigSpec kContigs[] = {{"ctgA", 30000},
                               {"ctgB", 20000},
                               {"ctgC", 24000},
                               {"HLA-A*01:01:01:01", 3500},
                               {"ctgD", 12000}};
constexpr size_t kContigCount = sizeof kContigs / sizeof kContigs[0];
constexpr size_t kColonContig = 3;
// ctgC:15001-19000 gets no reads.
constexpr size_t kHoleContig = 2;
constexpr long kHoleStart = 15000, kHoleEnd = 19000;

struct Target {
    size_t contig;
    long start, end;  // 0-based, half-open
};
// Gaps wide enough that some shards hold no target; none on ctgC before
// 20 kb.
const Target kTargets[] = {{0, 1000, 3000},   {0, 6000, 6600}, {0, 14000, 18000},
                           {0, 25000, 29500}, {1, 500, 2500},  {1, 9000, 15000},
                           {2, 20000, 22000}, {3, 1000, 2400}, {4, 3000, 9000}};

// SNPs put into the genome the reads come from, each sample homozygous for
// them: the short shards are cut a few bases before them, where the job
// before calls on past its end. Away from contig ends, the hole, the
// duplicated segments; some inside targets.
struct Planted {
    size_t contig;
    long pos;  // 0-based
};
const Planted kPlanted[] = {{0, 2000}, {0, 6550}, {0, 11000}, {0, 16000}, {0, 27000},
                            {1, 1500}, {1, 5000}, {1, 10500}, {2, 3000},  {2, 21000},
                            {3, 1800}, {4, 4000}, {4, 8500}};

long contigOffset(size_t c) {
    long at = 0;
    for (size_t i = 0; i < c; ++i) at += kContigs[i].length;
    return at;
}
long genomeLength() {
    return contigOffset(kContigCount);
}

// The value of the program's option that begins with flag; "" when none.
std::string option(const std::string& flag) {
    for (const std::string& arg : testsupport::programArguments())
        if (arg.starts_with(flag)) return arg.substr(flag.size());
    return "";
}

// ---------------------------------------------------------------- the data

// A contig's bases: random, strewn with tandem repeats of short units (1-6
// bases) and of longer ones (15-60 bases), and AT-rich low-complexity runs.
std::string repeatRichBases(std::mt19937& random, size_t length) {
    const auto bases = [&](size_t n, const char* alphabet, unsigned size) {
        std::string s(n, 'A');
        for (char& b : s) b = alphabet[random() % size];
        return s;
    };
    std::string s;
    while (s.size() < length) {
        const unsigned r = random() % 1000;
        if (r < 4) {
            const std::string unit = bases(1 + random() % 6, "ACGT", 4);
            for (unsigned k = 6 + random() % 25; k > 0; --k) s += unit;
        } else if (r < 5) {
            const std::string unit = bases(15 + random() % 46, "ACGT", 4);
            for (unsigned k = 3 + random() % 6; k > 0; --k) s += unit;
        } else if (r < 6) {
            for (unsigned k = 100 + random() % 201; k > 0; --k)
                s += random() % 10 ? "AT"[random() % 2] : "CG"[random() % 2];
        } else {
            s += "ACGT"[random() % 4];
        }
    }
    s.resize(length);
    return s;
}

// Made once for all seeds, in one directory: ref.fa (+ .fai, bwa index) of
// the five contigs with two duplicated segments, s1.bam and s2.bam (20x
// wgsim pairs of two samples, each with its own mutations and the planted
// SNPs, aligned with bwa mem; none from the hole of ctgC), targets.bed, and
// the unsharded runs: whole.vcf.gz, whole.g.vcf.gz and whole.z.vcf.gz
// (ZAvuzevuredo, tumour alone) of s1, the same under the targets
// (twhole.*), s2.g.vcf.gz, and DAROdovov over the two gVCFs (joint.vcf.gz,
// tjoint.vcf.gz under the targets).
class PropertyData {
  public:
    static PropertyData& get() {
        static PropertyData data;
        return data;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
    std::string error;  // empty when the data was made

  private:
    PropertyData() : path(option("--merge_dir=")) {
        if (path.empty()) {
            temporary = std::make_unique<testsupport::TempDir>();
            path = temporary->path;
        }
        std::filesystem::create_directories(path);
        path = std::filesystem::canonical(path).string();
        if (!std::filesystem::exists(file("tjoint.vcf.gz")) ||
            !std::filesystem::exists(file("twhole.z.vcf.gz")))
            make();
    }

    std::unique_ptr<testsupport::TempDir> temporary;

    bool step(const std::string& command) {
        const std::string log = file("make.log");
        if (testsupport::run("cd " + quote(path) + " && (" + command + ") >" + quote(log) +
                             " 2>&1") == 0)
            return true;
        error = command + ":\n" + readFile(log);
        return false;
    }

    void make() {
        std::mt19937 random(20250917);
        std::vector<std::string> seqs;
        for (const ContigSpec& c : kContigs)
            seqs.push_back(repeatRichBases(random, size_t(c.length)));
        // A segment of ctgA again in ctgC with 1% of its bases changed, and
        // another one in ctgB unchanged.
        for (size_t i = 0; i < 1500; ++i) {
            const char b = seqs[0][5000 + i];
            seqs[2][8000 + i] = random() % 100 ? b : "ACGT"[random() % 4];
        }
        seqs[1].replace(12000, 800, seqs[0], 20000, 800);
        std::vector<std::string> simSeqs = seqs;
        for (const Planted& v : kPlanted) {
            char& b = simSeqs[v.contig][size_t(v.pos)];
            b = "ACGT"[(std::string("ACGT").find(b) + 1) % 4];
        }
        std::string ref, sim;
        for (size_t c = 0; c < kContigCount; ++c) {
            ref += ">" + std::string(kContigs[c].name) + "\n" + seqs[c] + "\n";
            if (c == kHoleContig) {
                sim += ">ctgC_left\n" + simSeqs[c].substr(0, size_t(kHoleStart)) +
                       "\n>ctgC_right\n" + simSeqs[c].substr(size_t(kHoleEnd)) + "\n";
            } else {
                sim += ">" + std::string(kContigs[c].name) + "\n" + simSeqs[c] + "\n";
            }
        }
        testsupport::writeFile(file("ref.fa"), ref);
        testsupport::writeFile(file("sim.fa"), sim);
        std::string bed;
        for (const Target& t : kTargets) {
            bed += std::string(kContigs[t.contig].name) + "\t" + std::to_string(t.start) + "\t" +
                   std::to_string(t.end) + "\n";
        }
        testsupport::writeFile(file("targets.bed"), bed);
        const std::string pairs = std::to_string(genomeLength() * 20 / 200);
        const std::string driver = quote(DRIVER) + " -t 2 -r ref.fa";
        // A fixed batch size (-K) keeps bwa's output whatever its threads.
        if (!step("samtools faidx ref.fa && bwa index ref.fa")) return;
        for (const std::string s : {"1", "2"}) {
            if (!step("wgsim -S 1" + s + " -N " + pairs +
                      " -1 100 -2 100 -e 0.002 -r 0.003 sim.fa " + "s" + s + "_1.fq s" + s +
                      "_2.fq && bwa mem -t 2 -K 10000000 -R " + "'@RG\\tID:s" + s + "\\tSM:sample" +
                      s + "\\tPL:ILLUMINA' ref.fa s" + s + "_1.fq s" + s +
                      "_2.fq | samtools sort -o s" + s + ".bam - && samtools index s" + s +
                      ".bam && rm s" + s + "_1.fq s" + s + "_2.fq"))
                return;
        }
        const std::string zav = " --algo ZAvuzevuredo --tumor_sample sample1 ";
        if (!step(driver + " -i s1.bam --algo Rivavozeze whole.vcf.gz --algo Rivavozeze" +
                  " --emit_mode gvcf whole.g.vcf.gz" + zav + "whole.z.vcf.gz") ||
            !step(driver + " -i s1.bam --interval targets.bed --algo Rivavozeze twhole.vcf.gz" +
                  " --algo Rivavozeze --emit_mode gvcf twhole.g.vcf.gz" + zav +
                  "twhole.z.vcf.gz") ||
            !step(driver + " -i s2.bam --algo Rivavozeze --emit_mode gvcf s2.g.vcf.gz") ||
            !step(driver + " --algo DAROdovov -v whole.g.vcf.gz -v s2.g.vcf.gz joint.vcf.gz") ||
            !step(driver + " --interval targets.bed --algo DAROdovov -v whole.g.vcf.gz" +
                  " -v s2.g.vcf.gz tjoint.vcf.gz"))
            return;
    }
};

// The data lines of a VCF, plain or compressed; the status of the read.
std::vector<std::string> records(const std::string& path, int* status = nullptr) {
    const std::string text = testsupport::capture((path.ends_with(".gz") ? "bgzip -dc " : "cat ") +
                                                      quote(path) + " | { grep -v '^#' || true; }",
                                                  status);
    return testsupport::lines(text);
}

// ---------------------------------------------------------------- a draw

// What a draw can hold; a seed's draw lists the ones it has, and the fixed
// seeds hold all of them together.
const char* const kFeatures[] = {
    "cut across contigs",
    "whole contig",
    "whole contig named with ':'",
    "range of the contig named with ':'",
    "shard of ranges on two contigs",
    "shard of ranges on one contig",
    "shard without reads",
    "empty partial before an earlier one",
    "targets",
    "shard without targets",
    "partial left out (no targets)",
    "--interval only",
    "--interval only under targets",
    "--interval only lists rewritten under one name",
    "gz own index",
    "gz tabix index",
    "gz no index",
    "plain own index",
    "plain no index",
    "bgzip -d",
    "1 level",
    "2 levels",
    "3 levels",
    "plain merged file",
    "merged files meeting inside a contig",
    "--interval only partials in 2 levels",
    "--interval only partials in 3 levels",
    "--interval only partial merged twice",
    "missing piece refused",
    "missing piece warned about",
    "missing piece among --interval only partials",
    "missing piece beside a rewritten list",
    "missing --interval only partial of job.bed",
    "one-base shard before a SNP",
    "short shard before a SNP",
    "shard of ranges around a short shard",
    "short last piece of a contig",
    "--interval only job then a --shard job inside a contig, vouched for",
    "--interval only job then a --shard job inside a contig, refused",
    "--shard job then an --interval only job inside a contig, vouched for",
    "--shard job then an --interval only job inside a contig, refused",
    "--interval only lists overlapping by a few bases",
    "unplaced reads beside ReadWriter in a calling job",
};

enum Form { kGzOwn, kGzTabix, kGzNone, kPlainOwn, kPlainNone, kDecompressed, kForms };
const char* const kFormNames[] = {"gz own index",    "gz tabix index", "gz no index",
                                  "plain own index", "plain no index", "bgzip -d"};

// The four merged outputs of every draw.
enum Kind { kVcf, kGvcf, kJoint, kZav, kKinds };
const char* const kKindNames[] = {"Rivavozeze VCF", "Rivavozeze gVCF", "DAROdovov", "ZAvuzevuredo"};
const char* const kKindPrefix[] = {"v", "g", "j", "z"};

// A stretch of the genome in linear coordinates: [start, end).
struct Piece {
    long start = 0, end = 0;
    bool work = true;  // holds targets (always, without a target list)
};

using Stretch = std::pair<long, long>;  // linear [start, end)

struct Shard {
    std::vector<size_t> pieces;  // in genome order
    // Its ranges ran again as a job restricted by --interval alone, whose
    // partial stands for the shard's in the mixed plan and the merge
    // without one partial.
    bool intervalJob = false;
    // That job wrote its list to job.bed, which a later job wrote again:
    // the list its partial names reads otherwise at the merges.
    bool listRewritten = false;
    // That job's list reaches this many bases into the next piece, which
    // another job holds: the two lists overlap.
    long listOverlap = 0;
    size_t overlapPiece = 0;  // the piece it reaches on from
    // Its --shard job also rewrites the reads with ReadWriter, and so takes
    // the unplaced reads as the scatter's last job.
    bool noCoor = false;
    bool leftOut = false;  // not merged: held no target
    Form forms[kKinds] = {};
};

// A file of a merge plan: a partial (shard) or a merged file (step).
struct Item {
    std::vector<size_t> pieces;
    int shard = -1;
    bool interval = false;  // the partial of the shard's --interval only job
    int step = -1;
};

struct Step {
    int level = 1;
    std::vector<size_t> inputs;         // items
    size_t output = 0;                  // item
    bool plain = false;                 // the merged file is .vcf (the last is always .vcf.gz)
    std::vector<size_t> order[kKinds];  // the inputs as each merge gives them
};

// Merges in levels up to the one that joins all.
struct Plan {
    std::string prefix;  // of the names of its merged files
    std::vector<Item> items;
    std::vector<Step> steps;  // in order; the last gives the final output
    int levels = 1;
};

struct Draw {
    unsigned seed = 0;
    bool targeted = false;
    std::vector<Piece> pieces;
    std::vector<Shard> shards;
    // Of the shards' own partials; and of those with the --interval only
    // jobs' partials for their shards (no steps when no job ran so).
    Plan plan, mixed;
    // The --interval only jobs in the order they run: when they share one
    // list file, the last one's list is the one left.
    std::vector<size_t> intervalOrder;
    bool sharedList = false;
    int holed = -1;  // the shard missing from the merge of all but one
    std::vector<size_t> holedOrder[kKinds];  // the shards that merge gives
    std::set<std::string> features;
};

// "ctgA:1-500" pieces of [start, end) per contig, a whole contig by name.
std::vector<std::string> rangesOf(const Piece& p) {
    std::vector<std::string> out;
    for (size_t c = 0; c < kContigCount; ++c) {
        const long at = contigOffset(c), from = std::max(p.start, at),
                   to = std::min(p.end, at + kContigs[c].length);
        if (from >= to) continue;
        out.push_back(from == at && to == at + kContigs[c].length
                          ? std::string(kContigs[c].name)
                          : std::string(kContigs[c].name) + ":" + std::to_string(from - at + 1) +
                                "-" + std::to_string(to - at));
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

std::string pieceText(const Piece& p) {
    return joined(rangesOf(p), ",");
}

size_t contigAt(long linear) {
    size_t c = 0;
    while (c + 1 < kContigCount && linear >= contigOffset(c + 1)) ++c;
    return c;
}

// "contig:S-E" or a whole contig's name as a merge names a stretch of one
// contig, in linear coordinates; {0, 0} when it names none.
Stretch stretchOf(const std::string& text) {
    for (size_t c = 0; c < kContigCount; ++c)
        if (text == kContigs[c].name)
            return {contigOffset(c), contigOffset(c) + kContigs[c].length};
    const size_t colon = text.rfind(':');
    long from = 0, to = 0;
    if (colon == std::string::npos ||
        std::sscanf(text.c_str() + colon + 1, "%ld-%ld", &from, &to) != 2)
        return {0, 0};
    for (size_t c = 0; c < kContigCount; ++c)
        if (text.compare(0, colon, kContigs[c].name) == 0 &&
            std::string(kContigs[c].name).size() == colon)
            return {contigOffset(c) + from - 1, contigOffset(c) + to};
    return {0, 0};
}

bool overlapsTargets(long start, long end) {
    for (const Target& t : kTargets) {
        const long at = contigOffset(t.contig);
        if (at + t.start < end && start < at + t.end) return true;
    }
    return false;
}

// Where a piece held work: the targets within it under targets, else all
// of it.
std::vector<Stretch> workOf(const Draw& d, size_t piece) {
    const Piece& p = d.pieces[piece];
    if (!d.targeted) return {{p.start, p.end}};
    std::vector<Stretch> out;
    for (const Target& t : kTargets) {
        const long at = contigOffset(t.contig), from = std::max(at + t.start, p.start),
                   to = std::min(at + t.end, p.end);
        if (from < to) out.push_back({from, to});
    }
    return out;
}

// Whether the run of a --shard job's range that begins (or ends) at linear
// c called nothing across c, as its record shows: c is a contig's edge, or
// under targets no target reaches over c from before it (from c over c's
// base), so that its spans show no work right beside the edge.
bool cleanShardStart(const Draw& d, long c) {
    if (c == contigOffset(contigAt(c))) return true;
    if (!d.targeted) return false;
    for (const Target& t : kTargets) {
        const long at = contigOffset(t.contig);
        if (at + t.start < c && c <= at + t.end) return false;
    }
    return true;
}
bool cleanShardEnd(const Draw& d, long c) {
    const size_t k = contigAt(c - 1);
    if (c == contigOffset(k) + kContigs[k].length) return true;
    if (!d.targeted) return false;
    for (const Target& t : kTargets) {
        const long at = contigOffset(t.contig);
        if (at + t.start <= c && c < at + t.end) return false;
    }
    return true;
}

// The stretch by which the list of shard s's --interval only job reaches
// into the next piece; {0, 0} when it does not.
Stretch overlapOf(const Draw& d, size_t s) {
    const Shard& sh = d.shards[s];
    if (sh.listOverlap == 0) return {0, 0};
    const long at = d.pieces[sh.overlapPiece].end;
    return {at, at + sh.listOverlap};
}

// A partial file of a merge as the merge can tell what it covers.
struct FileCover {
    std::vector<Stretch> ranges;
    // False for the partial of a job whose list was rewritten: it is known
    // by where its records lie, from the first one's start to the last
    // one's.
    bool told = true;
    // A --shard job's: its ranges, recorded, show where work lay beside
    // them (anywhere without a target list).
    bool recorded = false;
};

// The cover of the partial of shard s, or (interval) of its --interval only
// job; where records lie of one whose list was rewritten (extent, {0, 0}
// when it holds none), or its pieces when they are not known yet.
FileCover coverOf(const Draw& d, size_t s, bool interval, const Stretch* extent = nullptr) {
    const Shard& sh = d.shards[s];
    FileCover cover;
    if (!interval) {
        cover.recorded = true;
        for (size_t p : sh.pieces) cover.ranges.push_back({d.pieces[p].start, d.pieces[p].end});
    } else if (!sh.listRewritten) {
        // Its list: its targets, or its pieces, and where it overlaps the
        // next piece.
        for (size_t p : sh.pieces)
            for (const Stretch& w : workOf(d, p)) cover.ranges.push_back(w);
        if (sh.listOverlap > 0) cover.ranges.push_back(overlapOf(d, s));
    } else {
        cover.told = false;
        if (extent && extent->first < extent->second) cover.ranges.push_back(*extent);
        for (size_t p : sh.pieces)
            if (!extent) cover.ranges.push_back({d.pieces[p].start, d.pieces[p].end});
    }
    return cover;
}

// What a merge of files missing a shard's pieces gives: refused, naming a
// stretch of the gaps refused; exit 0 with a warning that names a stretch of
// the gaps warned about; or nothing either way where the merge cannot tell
// (every stretch of the work missing lies in the records of a file whose
// ranges cannot be told, or before the first range or past the last).
struct HoleVerdict {
    std::vector<Stretch> refused, warned;  // the gaps around the work missing
};

// The gaps around the missing shard's work, each judged as the merge can:
// next to a file whose ranges cannot be told, or anywhere when such a file
// holds no record, it may be covered: warned about; else where a
// --shard job's recorded ranges show work in it (any such job without a
// target list; under targets the job on either side, whose range widened
// over the stretches without targets meets the work), refused; else nothing
// tells whether it held work: warned about.
HoleVerdict holeVerdict(const Draw& d, const Shard& missing, const std::vector<FileCover>& files) {
    struct Owned {
        Stretch range;
        const FileCover* file;
    };
    std::vector<Owned> all;
    bool anyRecorded = false, untoldAnywhere = false;
    for (const FileCover& f : files) {
        for (const Stretch& r : f.ranges) all.push_back({r, &f});
        anyRecorded = anyRecorded || f.recorded;
        untoldAnywhere = untoldAnywhere || (!f.told && f.ranges.empty());
    }
    std::sort(all.begin(), all.end(),
              [](const Owned& a, const Owned& b) { return a.range < b.range; });
    HoleVerdict verdict;
    for (size_t p : missing.pieces) {
        for (const Stretch& w : workOf(d, p)) {
            // The parts of the work that no file covers.
            std::vector<Stretch> parts{w};
            for (const Owned& o : all) {
                std::vector<Stretch> left;
                for (const Stretch& part : parts) {
                    if (o.range.second <= part.first || part.second <= o.range.first) {
                        left.push_back(part);
                        continue;
                    }
                    if (part.first < o.range.first) left.push_back({part.first, o.range.first});
                    if (o.range.second < part.second) left.push_back({o.range.second, part.second});
                }
                parts = left;
            }
            for (const Stretch& part : parts) {
                const Owned *before = nullptr, *after = nullptr;
                for (const Owned& o : all) {
                    if (o.range.first <= part.first &&
                        (!before || o.range.second > before->range.second))
                        before = &o;
                    if (o.range.first >= part.second && !after) after = &o;
                }
                if (!before || !after) continue;
                const Stretch gap{before->range.second, after->range.first};
                const bool mayCover = !before->file->told || !after->file->told || untoldAnywhere;
                const bool shown =
                    d.targeted ? before->file->recorded || after->file->recorded : anyRecorded;
                (!mayCover && shown ? verdict.refused : verdict.warned).push_back(gap);
            }
        }
    }
    return verdict;
}

// The pieces of the items, in genome order, grouped into the shortest runs
// that no item reaches out of: the sets of items a merge can join with no
// hole. Each run lists its items in the order of their first piece.
std::vector<std::vector<size_t>> closedRuns(const Plan& plan, const std::vector<size_t>& items) {
    std::map<size_t, size_t> itemOfPiece;  // ordered by piece: genome order
    for (size_t id : items)
        for (size_t p : plan.items[id].pieces) itemOfPiece[p] = id;
    const std::vector<std::pair<size_t, size_t>> order(itemOfPiece.begin(), itemOfPiece.end());
    std::map<size_t, size_t> lastAt;  // item: index in order of its last piece
    for (size_t i = 0; i < order.size(); ++i) lastAt[order[i].second] = i;
    std::vector<std::vector<size_t>> runs;
    for (size_t i = 0; i < order.size();) {
        std::vector<size_t> run;
        size_t reach = lastAt[order[i].second];
        for (; i <= reach; ++i) {
            reach = std::max(reach, lastAt[order[i].second]);
            if (std::find(run.begin(), run.end(), order[i].second) == run.end())
                run.push_back(order[i].second);
        }
        runs.push_back(run);
    }
    return runs;
}

size_t addStep(Plan& plan, int level, std::vector<size_t> inputs, bool plain) {
    Item merged;
    merged.step = int(plan.steps.size());
    for (size_t id : inputs)
        merged.pieces.insert(merged.pieces.end(), plan.items[id].pieces.begin(),
                             plan.items[id].pieces.end());
    std::sort(merged.pieces.begin(), merged.pieces.end());
    plan.items.push_back(merged);
    Step step;
    step.level = level;
    step.inputs = std::move(inputs);
    step.output = plan.items.size() - 1;
    step.plain = plain;
    plan.steps.push_back(std::move(step));
    return plan.items.size() - 1;
}

// Whether the item holds the partial of an --interval only job, itself or
// in a merged file.
bool holdsInterval(const Plan& plan, size_t id) {
    const Item& it = plan.items[id];
    if (it.step < 0) return it.interval;
    for (size_t in : plan.steps[size_t(it.step)].inputs)
        if (holdsInterval(plan, in)) return true;
    return false;
}

// The plan over every partial but those left out (mixed: the --interval
// only jobs' for their shards): at each level below the last, runs of
// files with no hole between them, some merged, some passed on; the last
// level joins all.
template <class Random>
void drawPlan(Draw& d, Plan& plan, bool mixed, Random& random) {
    const auto chance = [&](unsigned n) { return random() % n == 0; };
    std::vector<size_t> current;
    for (size_t s = 0; s < d.shards.size(); ++s) {
        if (d.shards[s].leftOut) continue;
        Item item;
        item.pieces = d.shards[s].pieces;
        item.shard = int(s);
        item.interval = mixed && d.shards[s].intervalJob;
        plan.items.push_back(item);
        current.push_back(plan.items.size() - 1);
    }
    const int levels = 1 + int(random() % 3);
    for (int level = 1; level < levels; ++level) {
        const std::vector<std::vector<size_t>> runs = closedRuns(plan, current);
        std::vector<std::vector<size_t>> groups;
        for (const auto& run : runs) {
            if (groups.empty() || chance(2)) groups.emplace_back();
            groups.back().insert(groups.back().end(), run.begin(), run.end());
        }
        std::vector<size_t> next;
        bool merged = false;
        for (size_t g = 0; g < groups.size(); ++g) {
            // The last group is merged when none was, so that the level is one.
            const bool last = g + 1 == groups.size();
            if (groups[g].size() >= 2 && groups.size() >= 2 && (!chance(4) || (last && !merged))) {
                next.push_back(addStep(plan, level, groups[g], chance(3)));
                merged = true;
            } else {
                next.insert(next.end(), groups[g].begin(), groups[g].end());
            }
        }
        current = next;
        if (!merged) break;
        plan.levels = level + 1;
    }
    addStep(plan, plan.levels, current, false);
    for (int k = 0; k < kKinds; ++k) {
        for (Step& step : plan.steps) {
            step.order[k] = step.inputs;
            for (size_t i = step.order[k].size(); i > 1; --i)
                std::swap(step.order[k][i - 1], step.order[k][random() % i]);
        }
    }
    if (mixed) {
        if (plan.levels > 1)
            d.features.insert("--interval only partials in " + std::to_string(plan.levels) +
                              " levels");
        for (size_t k = 0; k + 1 < plan.steps.size(); ++k) {
            for (size_t id : plan.steps[k].inputs)
                if (holdsInterval(plan, id))
                    d.features.insert("--interval only partial merged twice");
        }
        return;
    }
    d.features.insert(std::to_string(plan.levels) + (plan.levels == 1 ? " level" : " levels"));
    for (const Step& step : plan.steps)
        if (step.plain) d.features.insert("plain merged file");
    for (size_t p = 0; p + 1 < d.pieces.size(); ++p) {
        if (d.pieces[p + 1].start == contigOffset(contigAt(d.pieces[p + 1].start))) continue;
        for (const Step& step : plan.steps) {
            int sides = 0, merged = 0;
            for (size_t id : step.inputs) {
                for (size_t q : plan.items[id].pieces) {
                    if (q != p && q != p + 1) continue;
                    ++sides;
                    merged += plan.items[id].shard < 0;
                }
            }
            if (sides < 2) continue;
            if (merged > 0) d.features.insert("merged files meeting inside a contig");
            break;
        }
    }
}

Draw drawOf(unsigned seed) {
    Draw d;
    d.seed = seed;
    std::mt19937 random(seed * 7919u + 17u);
    const auto chance = [&](unsigned n) { return random() % n == 0; };  // 1 in n
    d.targeted = chance(2);
    if (d.targeted) d.features.insert("targets");

    // Cuts: at contig ends, around a stretch inside the hole of ctgC, in
    // the gaps between targets and anywhere, no two within 100 bases but
    // those of the short shards below.
    const long genome = genomeLength();
    const size_t pieceCount = 4 + random() % 7;
    std::set<long> cuts;
    const auto tryCut = [&](long at) {
        if (at <= 100 || at >= genome - 100) return;
        for (long c : cuts)
            if (std::labs(c - at) < 100) return;
        cuts.insert(at);
    };
    // Short shards, drawn apart from the rest: one of 1 to 40 bases between
    // two others, cut a few bases before a planted SNP, where the job before
    // calls on past its end, over it (one base) or into the one after; and
    // a contig's last piece as short as the remainder of a scatter cut at a
    // fixed size.
    std::mt19937 shortRandom(seed * 104729u + 3u);
    long shortStart = -1;
    if (shortRandom() % 3 != 0) {
        const Planted& v = kPlanted[shortRandom() % (sizeof kPlanted / sizeof kPlanted[0])];
        const long length = shortRandom() % 2 ? 1 : 2 + long(shortRandom() % 39);
        shortStart = contigOffset(v.contig) + v.pos - 1 - long(shortRandom() % 5);
        cuts.insert(shortStart);
        cuts.insert(shortStart + length);
        d.features.insert(length == 1 ? "one-base shard before a SNP" : "short shard before a SNP");
    }
    if (shortRandom() % 4 == 0) {
        const size_t c = shortRandom() % kContigCount;
        const long end = contigOffset(c) + kContigs[c].length;
        cuts.insert(end - 1 - long(shortRandom() % 40));
        if (end < genome) cuts.insert(end);
        d.features.insert("short last piece of a contig");
    }
    // The contig named with ':' as a scatter by contig gives it, a job of
    // its own, or cut inside.
    std::mt19937 colonRandom(seed * 3571u + 11u);
    const long colonStart = contigOffset(kColonContig),
               colonEnd = colonStart + kContigs[kColonContig].length;
    if (colonRandom() % 3 == 0) {
        cuts.insert(colonStart);
        cuts.insert(colonEnd);
    } else if (colonRandom() % 3 == 0) {
        tryCut(colonStart + 300 + long(colonRandom() % uint32_t(colonEnd - colonStart - 600)));
    }
    while (cuts.size() + 1 < pieceCount) {
        switch (random() % 8) {
            case 0:
            case 1:
                cuts.insert(contigOffset(1 + random() % (kContigCount - 1)));
                break;
            case 2:
                tryCut(contigOffset(kHoleContig) + kHoleStart + 300);
                tryCut(contigOffset(kHoleContig) + kHoleEnd - 300);
                break;
            case 3: {
                const Target& t = kTargets[random() % (sizeof kTargets / sizeof kTargets[0])];
                tryCut(contigOffset(t.contig) + t.end + 1 + long(random() % 400));
                break;
            }
            default:
                tryCut(1 + long(random() % uint32_t(genome - 1)));
        }
    }
    long from = 0;
    cuts.insert(genome);
    for (long at : cuts) {
        Piece p{from, at, !d.targeted || overlapsTargets(from, at)};
        d.pieces.push_back(p);
        if (contigAt(from) != contigAt(at - 1)) d.features.insert("cut across contigs");
        for (size_t c = contigAt(from); c <= contigAt(at - 1); ++c) {
            const long start = contigOffset(c), end = start + kContigs[c].length;
            const bool whole = from <= start && end <= at;
            if (whole)
                d.features.insert(c == kColonContig ? "whole contig named with ':'"
                                                    : "whole contig");
            if (!whole && c == kColonContig)
                d.features.insert("range of the contig named with ':'");
        }
        const long hole = contigOffset(kHoleContig);
        if (from >= hole + kHoleStart + 200 && at <= hole + kHoleEnd - 200)
            d.features.insert("shard without reads");
        if (!p.work) d.features.insert("shard without targets");
        from = at;
    }

    // One shard a piece, and up to two shards of pieces that are not
    // neighbours, half of them on one contig when there are such; some
    // times one of the pieces on both sides of the short shard and the
    // other.
    for (size_t i = 0; i < d.pieces.size(); ++i) d.shards.push_back(Shard{{i}});
    if (shortStart >= 0 && shortRandom() % 3 == 0) {
        size_t p = 0;
        while (d.pieces[p].start != shortStart) ++p;
        d.shards[p - 1].pieces.push_back(p + 1);
        d.shards.erase(d.shards.begin() + long(p + 1));
        d.features.insert("shard of ranges around a short shard");
    }
    for (unsigned joins = random() % 3; joins > 0; --joins) {
        std::vector<size_t> singles;
        for (size_t s = 0; s < d.shards.size(); ++s)
            if (d.shards[s].pieces.size() == 1) singles.push_back(s);
        if (singles.empty()) break;
        const size_t a = singles[random() % singles.size()], pa = d.shards[a].pieces[0];
        std::vector<size_t> later, sameContig;
        for (size_t b : singles) {
            const size_t pb = d.shards[b].pieces[0];
            if (pb < pa + 2) continue;
            later.push_back(b);
            if (contigAt(d.pieces[pa].end - 1) == contigAt(d.pieces[pb].start))
                sameContig.push_back(b);
        }
        const std::vector<size_t>& from = !sameContig.empty() && chance(2) ? sameContig : later;
        if (from.empty()) continue;
        const size_t b = from[random() % from.size()], pb = d.shards[b].pieces[0];
        d.shards[a].pieces.push_back(pb);
        d.shards.erase(d.shards.begin() + long(b));
        const bool oneContig = contigAt(d.pieces[pa].start) == contigAt(d.pieces[pb].end - 1);
        d.features.insert(oneContig ? "shard of ranges on one contig"
                                    : "shard of ranges on two contigs");
    }

    // Some jobs run again restricted by --interval alone (under targets:
    // only jobs that hold some), in a drawn order; some times, as a shell
    // loop would, each writes its list to job.bed, which the next one
    // writes again.
    if (chance(2)) {
        for (unsigned n = 1 + random() % 3; n > 0; --n) {
            const size_t s = random() % d.shards.size();
            bool work = false;
            for (size_t p : d.shards[s].pieces) work = work || d.pieces[p].work;
            if (work && !d.shards[s].intervalJob) {
                d.shards[s].intervalJob = true;
                d.intervalOrder.push_back(s);
            }
        }
    }
    if (!d.intervalOrder.empty())
        d.features.insert(d.targeted ? "--interval only under targets" : "--interval only");
    if (d.intervalOrder.size() >= 2 && chance(2)) {
        d.sharedList = true;
        for (size_t k = 0; k + 1 < d.intervalOrder.size(); ++k)
            d.shards[d.intervalOrder[k]].listRewritten = true;
        d.features.insert("--interval only lists rewritten under one name");
    }

    // Under targets, jobs that held none may be left out of the merges
    // when the jobs beside them record their ranges.
    const auto shardOfPiece = [&](size_t p) {
        for (size_t s = 0; s < d.shards.size(); ++s)
            for (size_t q : d.shards[s].pieces)
                if (q == p) return s;
        return size_t(0);
    };
    if (d.targeted && chance(2)) {
        for (Shard& s : d.shards) {
            bool work = false, recordedBeside = true;
            for (size_t p : s.pieces) {
                work = work || d.pieces[p].work;
                if (p > 0 && d.shards[shardOfPiece(p - 1)].intervalJob) recordedBeside = false;
                if (p + 1 < d.pieces.size() && d.shards[shardOfPiece(p + 1)].intervalJob)
                    recordedBeside = false;
            }
            if (!work && recordedBeside && chance(2)) s.leftOut = true;
        }
    }
    for (const Shard& s : d.shards)
        if (s.leftOut) d.features.insert("partial left out (no targets)");

    for (Shard& s : d.shards) {
        for (Form& f : s.forms) {
            f = Form(random() % kForms);
            d.features.insert(kFormNames[f]);
        }
    }

    drawPlan(d, d.plan, false, random);
    if (!d.intervalOrder.empty()) {
        d.mixed.prefix = "x";
        drawPlan(d, d.mixed, true, random);
    }

    // The merge of every partial but one with a piece that held work
    // between pieces of the others (a merge cannot tell a partial missing
    // before the first range or after the last), those of --interval only
    // jobs for their shards.
    std::vector<int> candidates;
    for (size_t s = 0; s < d.shards.size(); ++s) {
        if (d.shards[s].leftOut) continue;
        size_t first = d.pieces.size(), last = 0;
        for (size_t o = 0; o < d.shards.size(); ++o) {
            if (o == s || d.shards[o].leftOut) continue;
            for (size_t p : d.shards[o].pieces) {
                // The list of a job restricted by --interval alone holds
                // only its targets.
                if (d.shards[o].intervalJob && !d.pieces[p].work) continue;
                first = std::min(first, p);
                last = std::max(last, p);
            }
        }
        bool between = false;
        for (size_t p : d.shards[s].pieces)
            between = between || (d.pieces[p].work && first < p && p < last);
        if (between) candidates.push_back(int(s));
    }
    if (!candidates.empty()) {
        d.holed = candidates[random() % candidates.size()];
        const Shard& missing = d.shards[size_t(d.holed)];
        std::vector<FileCover> files;
        for (size_t s = 0; s < d.shards.size(); ++s) {
            if (int(s) == d.holed || d.shards[s].leftOut) continue;
            files.push_back(coverOf(d, s, d.shards[s].intervalJob));
            if (d.shards[s].intervalJob)
                d.features.insert("missing piece among --interval only partials");
        }
        const HoleVerdict verdict = holeVerdict(d, missing, files);
        if (!verdict.refused.empty()) d.features.insert("missing piece refused");
        if (verdict.refused.empty() && !verdict.warned.empty())
            d.features.insert("missing piece warned about");
        if (missing.intervalJob && d.sharedList)
            d.features.insert("missing --interval only partial of job.bed");
        for (size_t p : missing.pieces) {
            for (size_t s = 0; s < d.shards.size(); ++s) {
                for (size_t q : d.shards[s].pieces)
                    if ((q + 1 == p || q == p + 1) && d.shards[s].listRewritten)
                        d.features.insert("missing piece beside a rewritten list");
            }
        }
    }

    // The order of the files of that merge, for each kind of output.
    for (int k = 0; k < kKinds; ++k) {
        if (d.holed < 0) break;
        for (size_t s = 0; s < d.shards.size(); ++s)
            if (!d.shards[s].leftOut && int(s) != d.holed) d.holedOrder[k].push_back(s);
        std::vector<size_t>& v = d.holedOrder[k];
        for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[random() % i]);
    }
    // Some --interval only jobs' lists reach a few bases into the next
    // piece, another job's (not the one missing from that merge), under
    // targets into a target that lies over the cut: every merge of both
    // files is refused. Not where lists are rewritten: a merge cannot tell
    // a list that overlaps a file whose ranges cannot be told away from
    // that file's records.
    std::mt19937 overlapRandom(seed * 6151u + 5u);
    for (size_t s = 0; s < d.shards.size() && !d.sharedList; ++s) {
        Shard& sh = d.shards[s];
        if (!sh.intervalJob || overlapRandom() % 3 != 0) continue;
        for (size_t p : sh.pieces) {
            if (p + 1 >= d.pieces.size()) continue;
            const Piece& next = d.pieces[p + 1];
            const size_t owner = shardOfPiece(p + 1);
            if (owner == s || int(owner) == d.holed || d.shards[owner].leftOut ||
                next.start == contigOffset(contigAt(next.start)) || next.end - next.start < 2)
                continue;
            const long k =
                1 + long(overlapRandom() % uint32_t(std::min(20L, next.end - next.start - 1)));
            bool inTarget = !d.targeted;
            for (const Target& t : kTargets) {
                const long at = contigOffset(t.contig);
                inTarget = inTarget || (at + t.start <= next.start && next.start + k <= at + t.end);
            }
            if (!inTarget) continue;
            sh.listOverlap = k;
            sh.overlapPiece = p;
            d.features.insert("--interval only lists overlapping by a few bases");
            break;
        }
    }
    // The scatter's last job takes the unplaced reads, when a job of it
    // rewrites the reads too.
    Shard& last = d.shards[shardOfPiece(d.pieces.size() - 1)];
    if (!last.leftOut && overlapRandom() % 2 == 0) {
        last.noCoor = true;
        d.features.insert("unplaced reads beside ReadWriter in a calling job");
    }
    // Where an --interval only job's piece meets a --shard job's inside a
    // contig, in the plan of those jobs' partials.
    for (size_t p = 0; p + 1 < d.pieces.size(); ++p) {
        const long c = d.pieces[p + 1].start;
        const Shard &a = d.shards[shardOfPiece(p)], &b = d.shards[shardOfPiece(p + 1)];
        if (&a == &b || c == contigOffset(contigAt(c)) || a.intervalJob == b.intervalJob) continue;
        if (a.intervalJob) {
            d.features.insert(
                std::string("--interval only job then a --shard job inside a contig, ") +
                (cleanShardStart(d, c) ? "vouched for" : "refused"));
        } else {
            d.features.insert(
                std::string("--shard job then an --interval only job inside a contig, ") +
                (cleanShardEnd(d, c) ? "vouched for" : "refused"));
        }
    }

    // A partial of the VCF that holds no record (no reads, or no targets)
    // given before one that lies earlier.
    const auto empty = [&](const Item& it) {
        if (it.shard < 0) return false;
        const long hole = contigOffset(kHoleContig);
        for (size_t p : it.pieces) {
            const Piece& pc = d.pieces[p];
            if (pc.work &&
                !(pc.start >= hole + kHoleStart + 200 && pc.end <= hole + kHoleEnd - 200))
                return false;
        }
        return true;
    };
    for (const Step& step : d.plan.steps) {
        for (size_t i = 0; i < step.order[kVcf].size(); ++i) {
            const Item& it = d.plan.items[step.order[kVcf][i]];
            for (size_t j = i + 1; j < step.order[kVcf].size(); ++j) {
                if (empty(it) && d.plan.items[step.order[kVcf][j]].pieces[0] < it.pieces[0])
                    d.features.insert("empty partial before an earlier one");
            }
        }
    }
    return d;
}

// The partial a job writes: of the shard's ranges, or (interval) of the same
// ranges given as --interval alone.
std::string partialName(const Draw& d, size_t shard, Kind kind, bool interval = false) {
    const Form f = d.shards[shard].forms[kind];
    const std::string base = std::string(interval ? "i" : "") +
                             (kind == kJoint ? "j"
                              : kind == kZav ? "z"
                                             : "p") +
                             std::to_string(shard) + (kind == kGvcf ? ".g" : "");
    return base + (f == kPlainOwn || f == kPlainNone ? ".vcf" : ".vcf.gz");
}

// The name the merges read: what bgzip -d leaves.
std::string mergedName(const Draw& d, size_t shard, Kind kind, bool interval = false) {
    const std::string name = partialName(d, shard, kind, interval);
    return d.shards[shard].forms[kind] == kDecompressed ? name.substr(0, name.size() - 3) : name;
}

std::string itemName(const Draw& d, const Plan& plan, size_t item, Kind kind) {
    const Item& it = plan.items[item];
    if (it.shard >= 0) return mergedName(d, size_t(it.shard), kind, it.interval);
    const Step& step = plan.steps[size_t(it.step)];
    const bool last = size_t(it.step) + 1 == plan.steps.size();
    return std::string(kKindPrefix[kind]) + plan.prefix +
           (last ? "final" : "m" + std::to_string(it.step)) + (step.plain ? ".vcf" : ".vcf.gz");
}

std::string describePlan(const Plan& plan) {
    const auto names = [&](const std::vector<size_t>& items) {
        std::vector<std::string> out;
        for (size_t id : items) {
            const Item& it = plan.items[id];
            out.push_back(it.shard < 0
                              ? plan.prefix + "m" + std::to_string(it.step)
                              : std::string(it.interval ? "i" : "p") + std::to_string(it.shard));
        }
        return joined(out, " ");
    };
    std::string text;
    for (const Step& step : plan.steps) {
        text += "  level " + std::to_string(step.level) + ": " + plan.prefix + "m" +
                std::to_string(plan.items[step.output].step) + (step.plain ? " (plain)" : "") +
                " = " + names(step.order[kVcf]) + " / " + names(step.order[kGvcf]) + " / " +
                names(step.order[kJoint]) + " / " + names(step.order[kZav]) + "\n";
    }
    return text;
}

std::string describe(const Draw& d) {
    std::string text = "draw of seed " + std::to_string(d.seed) + ": " +
                       (d.targeted ? "--interval targets.bed on every run, " : "no target list, ") +
                       std::to_string(d.plan.levels) +
                       (d.plan.levels == 1 ? " level\n" : " levels\n");
    text += "pieces:";
    for (size_t i = 0; i < d.pieces.size(); ++i)
        text += " [" + std::to_string(i) + "] " + pieceText(d.pieces[i]) +
                (d.pieces[i].work ? "" : " (no targets)");
    text += "\nshards (vcf / gvcf / joint / zav forms):\n";
    for (size_t s = 0; s < d.shards.size(); ++s) {
        const Shard& sh = d.shards[s];
        std::vector<std::string> values;
        for (size_t p : sh.pieces) values.push_back(pieceText(d.pieces[p]));
        text += "  p" + std::to_string(s) + ": --shard " + joined(values, " --shard ") +
                (sh.intervalJob
                     ? " (again as i" + std::to_string(s) + ": --interval " +
                           (d.sharedList ? "job.bed" : joined(values, ",")) +
                           (sh.listRewritten ? ", written again after it" : "") +
                           (sh.listOverlap > 0 ? ", reaching " + std::to_string(sh.listOverlap) +
                                                     " bases into the next piece"
                                               : "") +
                           ")"
                     : "") +
                (sh.noCoor ? " --shard NO_COOR with ReadWriter" : "") + "  [" +
                kFormNames[sh.forms[0]] + " / " + kFormNames[sh.forms[1]] + " / " +
                kFormNames[sh.forms[2]] + " / " + kFormNames[sh.forms[3]] + "]" +
                (sh.leftOut ? "  left out" : "") +
                (int(s) == d.holed ? "  (the missing piece)" : "") + "\n";
    }
    if (d.intervalOrder.size() > 1) {
        std::vector<std::string> order;
        for (size_t s : d.intervalOrder) order.push_back("i" + std::to_string(s));
        text += "--interval only jobs run in the order " + joined(order, " ") + "\n";
    }
    text +=
        "plan (files as given to the vcf / gvcf / joint / zav merges):\n" + describePlan(d.plan);
    if (!d.mixed.steps.empty())
        text += "mixed plan, of the --interval only partials for their shards:\n" +
                describePlan(d.mixed);
    text += "features: " +
            joined(std::vector<std::string>(d.features.begin(), d.features.end()), ", ") + "\n";
    return text;
}

// ---------------------------------------------------------------- checks

struct GvcfLine {
    std::vector<std::string> cols;
    long end = 0;
    bool block = false;
    long pos() const { return std::stol(cols[1]); }
};

GvcfLine parseGvcf(const std::string& line) {
    GvcfLine g;
    g.cols = testsupport::splitTabs(line);
    if (g.cols.size() < 10) return g;
    g.block = g.cols[4] == "<NON_REF>" && g.cols[7].rfind("END=", 0) == 0;
    g.end = g.block ? std::stol(g.cols[7].substr(4)) : g.pos();
    return g;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        const size_t next = text.find(separator, at);
        out.push_back(text.substr(at, next == std::string::npos ? next : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

// A sample field of a record by its FORMAT key; "" when absent.
std::string sampleField(const GvcfLine& g, const std::string& key) {
    const std::vector<std::string> names = split(g.cols[8], ':'), values = split(g.cols[9], ':');
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == key) return values[i];
    return "";
}

// The GQ bands of a gVCF header: [min, max) of each ##GVCFBlock line.
std::vector<std::pair<long, long>> gqBands(const std::string& path) {
    std::vector<std::pair<long, long>> bands;
    const std::string text =
        testsupport::capture("bgzip -dc " + quote(path) + " | grep '^##GVCFBlock'");
    for (const std::string& line : testsupport::lines(text)) {
        long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "##GVCFBlock%*[^=]=minGQ=%ld(inclusive),maxGQ=%ld", &lo,
                        &hi) == 2)
            bands.emplace_back(lo, hi);
    }
    return bands;
}

int bandOf(const std::vector<std::pair<long, long>>& bands, const std::string& gq) {
    const long g = std::atol(gq.c_str());
    for (size_t i = 0; i < bands.size(); ++i)
        if (bands[i].first <= g && g < bands[i].second) return int(i);
    return -1;
}

// Up to three lines of each side from line i on.
std::string around(const std::vector<std::string>& got, size_t gi,
                   const std::vector<std::string>& want, size_t wi) {
    std::string text =
        "got (line " + std::to_string(gi + 1) + " of " + std::to_string(got.size()) + "):\n";
    for (size_t k = gi; k < got.size() && k < gi + 3; ++k) text += "  " + got[k] + "\n";
    text += "want (line " + std::to_string(wi + 1) + " of " + std::to_string(want.size()) + "):\n";
    for (size_t k = wi; k < want.size() && k < wi + 3; ++k) text += "  " + want[k] + "\n";
    return text;
}

// "" when equal, else the first difference.
std::string compareExactly(const std::vector<std::string>& got,
                           const std::vector<std::string>& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "";
    return "records differ from the unsharded run's at record " + std::to_string(i + 1) + "\n" +
           around(got, i, want, i);
}

// As compareExactly, but a reference block of want that runs over a loose
// seam (contig, first position after it) may come as blocks that abut at
// such seams, cover its span and keep its GT and GQ band.
std::string compareGvcf(const std::vector<std::string>& got, const std::vector<std::string>& want,
                        const std::set<std::pair<std::string, long>>& seams,
                        const std::vector<std::pair<long, long>>& bands) {
    size_t gi = 0, wi = 0;
    const auto fail = [&](const std::string& why) {
        return "records differ from the unsharded run's at record " + std::to_string(wi + 1) + why +
               "\n" + around(got, gi, want, wi);
    };
    for (; wi < want.size(); ++wi) {
        const GvcfLine w = parseGvcf(want[wi]);
        bool loose = false;
        if (w.block) {
            for (const auto& [contig, at] : seams)
                loose = loose || (contig == w.cols[0] && w.pos() < at && at <= w.end);
        }
        if (!loose || (gi < got.size() && got[gi] == want[wi])) {
            if (gi >= got.size() || got[gi] != want[wi]) return fail("");
            ++gi;
            continue;
        }
        for (long pos = w.pos(); pos <= w.end; ++gi) {
            if (gi >= got.size()) return fail("");
            const GvcfLine g = parseGvcf(got[gi]);
            const bool fits =
                g.block && g.cols[0] == w.cols[0] && g.pos() == pos && g.end <= w.end &&
                (pos != w.pos() || g.cols[3] == w.cols[3]) &&
                sampleField(g, "GT") == sampleField(w, "GT") &&
                bandOf(bands, sampleField(g, "GQ")) == bandOf(bands, sampleField(w, "GQ")) &&
                (g.end == w.end || seams.count({w.cols[0], g.end + 1}) > 0);
            if (!fits) {
                return fail(
                    " (a block there may be cut only at a seam of merged files, in blocks "
                    "that abut and keep its GQ band)");
            }
            pos = g.end + 1;
        }
    }
    if (gi < got.size()) return fail(" (records beyond the unsharded run's)");
    return "";
}

// ---------------------------------------------------------------- a seed

// A record's place in linear coordinates; -1 for a contig not known.
long linearOf(const std::vector<std::string>& cols) {
    for (size_t c = 0; c < kContigCount; ++c)
        if (cols[0] == kContigs[c].name) return contigOffset(c) + std::stol(cols[1]) - 1;
    return -1;
}

// Whether s lies within the stretches of in, joined where they touch.
bool within(const Stretch& s, std::vector<Stretch> in) {
    std::sort(in.begin(), in.end());
    long from = 0, to = -1;
    for (const Stretch& o : in) {
        if (o.first > to) from = o.first;
        to = std::max(to, o.second);
        if (from <= s.first && s.second <= to) return true;
    }
    return false;
}

class SeedRun {
  public:
    SeedRun(const Draw& draw, const std::string& dir) : d(draw), dir(dir) {}

    // The failures of the seed, one paragraph each; empty when it holds.
    std::vector<std::string> failures;

    void run() {
        if (!runShards()) return;
        for (int k = 0; k < kKinds; ++k) {
            mergePlan(d.plan, Kind(k));
            holedMerge(Kind(k));
            if (!d.mixed.steps.empty()) mergePlan(d.mixed, Kind(k));
        }
    }

    // Every command run, in order, for the report.
    std::string log;

  private:
    const Draw& d;
    const std::string dir;
    struct Outcome {
        int status = -1;
        std::string err;
    };
    // The pieces a file holds, each with whether an --interval only job's
    // partial holds it and whether that job's list was rewritten.
    struct Held {
        size_t piece;
        bool interval;
    };

    Outcome sh(const std::string& command) {
        log += "  " + command + "\n";
        Outcome o;
        const std::string err = dir + "/err.txt";
        o.status =
            testsupport::run("cd " + quote(dir) + " && " + command + " >/dev/null 2>" + quote(err));
        o.err = messages(readFile(err));
        return o;
    }

    // What a run says but its report of the machine and of its times: up to
    // ten lines.
    static std::string messages(const std::string& err) {
        static const char* const report[] = {
            "cmdline:",    "sw version:", "os version:",      "cpu vendor:",       " signature:",
            "  features:", "  extended:", "  amd bits:",      "     brand:",       "threads:",
            "algo:",       "reads:",      "input file size:", "output file size:", "overall:"};
        std::string out;
        int kept = 0;
        for (const std::string& line : testsupport::lines(err)) {
            // The profile's lines: "name: N calls T user T sys T real".
            bool noise = line.find(" calls ") != std::string::npos &&
                         line.find(" user ") != std::string::npos && line.ends_with(" real");
            for (const char* r : report) noise = noise || line.starts_with(r);
            if (noise) continue;
            if (++kept > 30) return out + "  ...\n";
            out += "  " + line + "\n";
        }
        return out;
    }

    // A merge leaves no hidden part behind, whatever its end.
    void noLeftovers(const std::string& what) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().starts_with(".")) {
                failures.push_back(what + " left " + entry.path().filename().string());
                std::filesystem::remove_all(entry.path());
            }
        }
    }

    bool shOk(const std::string& command) {
        const Outcome o = sh(command);
        if (o.status == 0) return true;
        failures.push_back("failed (" + std::to_string(o.status) + "): " + command + "\n" + o.err);
        return false;
    }

    static std::string driver() { return quote(DRIVER); }

    // The global options of shard s: its --shard values, or (interval) its
    // ranges as --interval alone: interval strings, or a list file (of the
    // targets within them under targets) of its own or, shared, job.bed.
    std::string placement(size_t s, bool interval) {
        const Shard& sh = d.shards[s];
        std::string options;
        if (!interval) {
            if (d.targeted) options += " --interval ../targets.bed";
            for (size_t p : sh.pieces) options += " --shard " + quote(pieceText(d.pieces[p]));
            if (sh.noCoor) options += " --shard NO_COOR";
            return options;
        }
        const Stretch overlap = overlapOf(d, s);
        if (!d.targeted && !d.sharedList) {
            std::vector<std::string> values;
            for (size_t p : sh.pieces) values.push_back(pieceText(d.pieces[p]));
            if (overlap.second > 0)
                values.push_back(pieceText(Piece{overlap.first, overlap.second}));
            return " --interval " + quote(joined(values, ","));
        }
        std::string bed;
        for (size_t p : sh.pieces) {
            for (const Stretch& w : workOf(d, p)) {
                const size_t c = contigAt(w.first);
                bed += std::string(kContigs[c].name) + "\t" +
                       std::to_string(w.first - contigOffset(c)) + "\t" +
                       std::to_string(w.second - contigOffset(c)) + "\n";
            }
        }
        // workOf gives stretches of one contig under targets; without, a
        // piece may run over contigs.
        if (!d.targeted) {
            bed.clear();
            for (size_t p : sh.pieces) {
                for (size_t c = contigAt(d.pieces[p].start); c <= contigAt(d.pieces[p].end - 1);
                     ++c) {
                    const long at = contigOffset(c);
                    bed += std::string(kContigs[c].name) + "\t" +
                           std::to_string(std::max(d.pieces[p].start, at) - at) + "\t" +
                           std::to_string(std::min(d.pieces[p].end, at + kContigs[c].length) - at) +
                           "\n";
                }
            }
        }
        if (overlap.second > 0) {
            const size_t c = contigAt(overlap.first);
            bed += std::string(kContigs[c].name) + "\t" +
                   std::to_string(overlap.first - contigOffset(c)) + "\t" +
                   std::to_string(overlap.second - contigOffset(c)) + "\n";
        }
        const std::string name = d.sharedList ? "job.bed" : "p" + std::to_string(s) + ".bed";
        testsupport::writeFile(dir + "/" + name, bed);
        return " --interval " + name;
    }

    bool reform(size_t s, Kind kind, bool interval) {
        const std::string name = partialName(d, s, kind, interval);
        switch (d.shards[s].forms[kind]) {
            case kGzTabix:
                return shOk("tabix -f -p vcf " + name);
            case kGzNone:
                return shOk("rm " + name + ".tbi");
            case kPlainNone:
                return shOk("rm " + name + ".idx");
            case kDecompressed:
                return shOk("bgzip -d " + name + " && rm " + name + ".tbi");
            default:
                return true;
        }
    }

    bool runJob(size_t s, bool interval) {
        const std::string where = placement(s, interval);
        const std::string rewrite = !interval && d.shards[s].noCoor
                                        ? " --algo ReadWriter p" + std::to_string(s) + ".bam"
                                        : "";
        if (!shOk(driver() + " -t 2 -r ../ref.fa -i ../s1.bam" + where + " --algo Rivavozeze " +
                  partialName(d, s, kVcf, interval) + " --algo Rivavozeze --emit_mode gvcf " +
                  partialName(d, s, kGvcf, interval) +
                  " --algo ZAvuzevuredo --tumor_sample sample1 " +
                  partialName(d, s, kZav, interval) + rewrite) ||
            !shOk(driver() + " -t 2 -r ../ref.fa" + where +
                  " --algo DAROdovov -v ../whole.g.vcf.gz -v ../s2.g.vcf.gz " +
                  partialName(d, s, kJoint, interval)))
            return false;
        for (int k = 0; k < kKinds; ++k)
            if (!reform(s, Kind(k), interval)) return false;
        return true;
    }

    bool runShards() {
        for (size_t s = 0; s < d.shards.size(); ++s)
            if (!runJob(s, false)) return false;
        for (size_t s : d.intervalOrder)
            if (!runJob(s, true)) return false;
        return true;
    }

    // The unsharded run's output of the kind.
    std::string wholeOf(Kind kind) const {
        return PropertyData::get().file(std::string(d.targeted ? "t" : "") +
                                        (kind == kVcf    ? "whole.vcf.gz"
                                         : kind == kGvcf ? "whole.g.vcf.gz"
                                         : kind == kZav  ? "whole.z.vcf.gz"
                                                         : "joint.vcf.gz"));
    }

    std::string algoOf(Kind kind) const {
        return kind == kVcf    ? "Rivavozeze"
               : kind == kGvcf ? "Rivavozeze --emit_mode gvcf"
               : kind == kZav  ? "ZAvuzevuredo"
                               : "DAROdovov";
    }

    // A merged file reads back, as many records to bcftools as to us.
    bool readsBack(const std::string& name, const std::string& what) {
        if (name.ends_with(".gz") && !shOk("tabix -l " + name)) return false;
        int status = -1;
        const std::vector<std::string> ours = records(dir + "/" + name);
        const std::string counted = testsupport::capture(
            "cd " + quote(dir) + " && bcftools view -H " + name + " | wc -l", &status);
        if (status != 0 || std::atol(counted.c_str()) != long(ours.size())) {
            failures.push_back(what + ": bcftools view reads " + counted + " records of " + name +
                               ", the file holds " + std::to_string(ours.size()));
            return false;
        }
        return true;
    }

    // The pieces an item of a plan holds.
    static void heldBy(const Plan& plan, size_t id, std::vector<Held>& out) {
        const Item& it = plan.items[id];
        if (it.step < 0) {
            for (size_t p : it.pieces) out.push_back({p, it.interval});
            return;
        }
        for (size_t in : plan.steps[size_t(it.step)].inputs) heldBy(plan, in, out);
    }

    // Where a merged gVCF may cut a reference block in two: where a merge
    // first joins two pieces that meet on one contig while one of them lies
    // in a merged file. Its blocks are final, ending where its jobs stopped
    // (a shard's job runs its last block on past its end), so the cut is
    // where the file on the left ends or, when that is a partial, where the
    // file on the right begins: (contig, the first position after the cut).
    std::set<std::pair<std::string, long>> looseSeams(const Plan& plan) {
        std::set<std::pair<std::string, long>> seams;
        const auto itemHolding = [&](const Step& step, size_t piece) -> const Item* {
            for (size_t id : step.inputs)
                for (size_t p : plan.items[id].pieces)
                    if (p == piece) return &plan.items[id];
            return nullptr;
        };
        const auto final = [&](const Item& it) { return it.shard < 0; };
        for (size_t p = 0; p + 1 < d.pieces.size(); ++p) {
            const long at = d.pieces[p + 1].start;
            const size_t c = contigAt(at);
            const long offset = contigOffset(c);
            if (at == offset) continue;
            for (const Step& step : plan.steps) {
                const Item* left = itemHolding(step, p);
                const Item* right = itemHolding(step, p + 1);
                if (!left || !right) continue;
                if (!final(*left) && !final(*right)) break;
                // Only the records of the side's pieces next to the cut.
                long from = 0, to = kContigs[c].length + 1;
                for (size_t q : left->pieces)
                    if (q > p && contigAt(d.pieces[q].start) == c)
                        to = std::min(to, d.pieces[q].start - offset + 1);
                for (size_t q : right->pieces)
                    if (q < p + 1 && contigAt(d.pieces[q].end - 1) == c)
                        from = std::max(from, d.pieces[q].end - offset);
                const Item& side = final(*left) ? *left : *right;
                long cut = 0;
                for (const std::string& line : records(
                         dir + "/" + itemName(d, plan, size_t(&side - plan.items.data()), kGvcf))) {
                    const GvcfLine g = parseGvcf(line);
                    if (g.cols.size() < 10 || g.cols[0] != kContigs[c].name || g.pos() <= from ||
                        g.pos() >= to)
                        continue;
                    if (&side == left) cut = g.end + 1;
                    if (&side == right && cut == 0) cut = g.pos();
                }
                if (cut > 0) seams.insert({kContigs[c].name, cut});
                break;
            }
        }
        return seams;
    }

    // Whether the pieces held come from a job whose list was rewritten: the
    // file's ranges cannot be told.
    bool untold(const std::vector<Held>& held) const {
        for (const Held& h : held)
            if (h.interval && d.shards[shardOf(h.piece)].listRewritten) return true;
        return false;
    }

    // The linear places of a file's records.
    std::vector<long> placesOf(const std::string& name) const {
        std::vector<long> out;
        for (const std::string& line : records(dir + "/" + name))
            out.push_back(linearOf(testsupport::splitTabs(line)));
        return out;
    }

    // What a merge of files must refuse by their layout, whatever the order
    // of its checks: seams where a file whose calls stop at its list's edge
    // (an --interval only job's, or one whose ranges cannot be told, known
    // by where its records lie, a --shard job's piece among them too)
    // meets a --shard job's piece whose run called across that edge (only for calls of active
    // regions), or, with a file that records no ranges and holds no record among them, a
    // --shard job's piece beside a stretch no file covers; and lists of
    // --interval only jobs that overlap another file's ranges. A seam as
    // the --shard piece's base beside it, which the refusal's stretch must
    // hold; an overlap as the stretch, which must hold the refusal's.
    struct Expected {
        std::vector<Stretch> seams, overlaps;
        bool any() const { return !seams.empty() || !overlaps.empty(); }
    };
    Expected expectedRefusals(const std::map<std::string, std::vector<Held>>& files, Kind kind) {
        struct Covered {
            long start, end;
            size_t file;
            bool cut, told;
        };
        std::vector<Covered> all;
        bool recordless = false;  // some file whose ranges cannot be told holds no record
        size_t f = 0;
        for (const auto& [name, held] : files) {
            if (untold(held)) {
                const std::vector<long> places = placesOf(name);
                if (places.empty()) {
                    recordless = true;
                } else {
                    // One stretch from the first record to the last, cut at
                    // contigs' ends.
                    const long first = *std::min_element(places.begin(), places.end()),
                               last = *std::max_element(places.begin(), places.end()) + 1;
                    for (size_t c = contigAt(first); c <= contigAt(last - 1); ++c) {
                        const long at = contigOffset(c);
                        all.push_back({std::max(first, at), std::min(last, at + kContigs[c].length),
                                       f, true, false});
                    }
                }
            } else {
                for (const Held& h : held) {
                    const size_t s = shardOf(h.piece);
                    if (!h.interval) {
                        all.push_back(
                            {d.pieces[h.piece].start, d.pieces[h.piece].end, f, false, true});
                        continue;
                    }
                    for (const Stretch& w : workOf(d, h.piece))
                        all.push_back({w.first, w.second, f, true, true});
                    const Stretch o = overlapOf(d, s);
                    if (o.second > 0 && d.shards[s].overlapPiece == h.piece)
                        all.push_back({o.first, o.second, f, true, true});
                }
            }
            ++f;
        }
        // Each file's stretches joined where they touch on one contig, its
        // cut ones and the others apart, as the merge reads its ranges.
        std::sort(all.begin(), all.end(), [](const Covered& a, const Covered& b) {
            return std::tuple(a.file, a.cut, a.start, a.end) <
                   std::tuple(b.file, b.cut, b.start, b.end);
        });
        std::vector<Covered> pieces;
        for (const Covered& c : all) {
            if (!pieces.empty()) {
                Covered& back = pieces.back();
                if (back.file == c.file && back.cut == c.cut && c.start <= back.end &&
                    contigAt(c.start) == contigAt(back.start)) {
                    back.end = std::max(back.end, c.end);
                    continue;
                }
            }
            pieces.push_back(c);
        }
        std::sort(pieces.begin(), pieces.end(), [](const Covered& a, const Covered& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        Expected out;
        if (pieces.empty()) return out;
        const bool regions = kind != kJoint;
        size_t owner = 0;
        long reached = pieces.front().end;
        for (size_t i = 1; i < pieces.size(); ++i) {
            const Covered& b = pieces[i];
            const Covered& a = pieces[owner];
            if (b.file != a.file) {
                if (b.start < reached) {
                    if ((b.cut && b.told) || (a.cut && a.told))
                        out.overlaps.push_back({b.start, std::min(b.end, reached)});
                    // A --shard piece in a hole of a rewritten list, among
                    // that job's records.
                    if (regions && a.cut && !a.told && !b.cut) {
                        if (!cleanShardStart(d, b.start))
                            out.seams.push_back({b.start, b.start + 1});
                        if (b.end < reached && !cleanShardEnd(d, b.end))
                            out.seams.push_back({b.end - 1, b.end});
                    }
                } else if (regions) {
                    if (a.cut && !b.cut && !cleanShardStart(d, b.start))
                        out.seams.push_back({b.start, b.start + 1});
                    if (!a.cut && b.cut && !cleanShardEnd(d, reached))
                        out.seams.push_back({reached - 1, reached});
                    if (recordless && b.start > reached) {
                        if (!a.cut && !cleanShardEnd(d, reached))
                            out.seams.push_back({reached - 1, reached});
                        if (!b.cut && !cleanShardStart(d, b.start))
                            out.seams.push_back({b.start, b.start + 1});
                    }
                }
            }
            if (b.end > reached) {
                reached = b.end;
                owner = i;
            }
        }
        return out;
    }

    // "" when the refusal err is one that files laid out soundly may get,
    // else what is wrong with it: a seam or an overlap the layout gives
    // (expected), named by a stretch that holds the seam, or that the
    // overlap holds. A file whose ranges cannot be told (its list
    // rewritten) is one section a contig: it cannot take another's records
    // between its own, and is refused as overlapping that one; and what it
    // covers away from its records is not known: a range of such a job of
    // several ranges that holds no record may be refused as covered by no
    // file where the ranges beside it show work.
    std::string refusalFault(const std::string& err,
                             const std::map<std::string, std::vector<Held>>& files,
                             const Expected& expected) {
        const auto namedAfter = [&](const std::string& key, const std::string& until) {
            const size_t at = err.find(key);
            if (at == std::string::npos) return Stretch{0, 0};
            const std::string rest = err.substr(at + key.size());
            return stretchOf(rest.substr(0, rest.find(until)));
        };
        if (err.find(" cannot be joined at ") != std::string::npos) {
            const Stretch named = namedAfter(" cannot be joined at ", ": ");
            for (const Stretch& seam : expected.seams)
                if (named.first <= seam.first && seam.second <= named.second) return "";
            return "a seam refused that the layout does not give";
        }
        if (err.find(" both cover ") != std::string::npos) {
            const Stretch named = namedAfter(" both cover ", "\n");
            return named.second > 0 && within(named, expected.overlaps)
                       ? ""
                       : "an overlap of lists refused that the layout does not give";
        }
        const size_t uncovered = err.find("no partial file covers ");
        if (uncovered != std::string::npos) {
            std::string rest = err.substr(uncovered + 23);
            const Stretch named = stretchOf(rest.substr(0, rest.find('\n')));
            std::vector<Stretch> cannotTell;
            for (const auto& [name, held] : files) {
                for (const Held& h : held)
                    if (h.interval && d.shards[shardOf(h.piece)].listRewritten &&
                        d.shards[shardOf(h.piece)].pieces.size() > 1)
                        cannotTell.push_back({d.pieces[h.piece].start, d.pieces[h.piece].end});
            }
            return named.second > 0 && within(named, cannotTell)
                       ? ""
                       : "a stretch that some file covers refused as covered by none";
        }
        const size_t head = err.find("partial files ");
        if (head == std::string::npos)
            return "refused neither as an overlap nor as a stretch covered by no file";
        std::string rest = err.substr(head + 14);
        rest = rest.substr(0, rest.find('\n'));
        const size_t and_ = rest.find(" and "), at = rest.find(" overlap at ");
        if (and_ == std::string::npos || at == std::string::npos || and_ > at)
            return "no overlap named";
        const std::string first = rest.substr(0, and_),
                          second = rest.substr(and_ + 5, at - and_ - 5);
        // The place: a contig's name (which may hold ':'), ':' and a position.
        const std::string place = rest.substr(at + 12);
        long overlap = -1;
        for (size_t c = 0; c < kContigCount; ++c) {
            const std::string name = std::string(kContigs[c].name) + ":";
            long pos = 0;
            if (place.starts_with(name) &&
                std::sscanf(place.c_str() + name.size(), "%ld", &pos) == 1)
                overlap = contigOffset(c) + pos - 1;
        }
        if (overlap < 0 || !files.count(first) || !files.count(second))
            return "the files or the place are not named";
        // Only a file whose ranges cannot be told may overlap another by its
        // records: the second holds a record there, the first one before it
        // and one there or past it on the contig.
        if (!untold(files.at(first))) return "records of files whose ranges are known overlap";
        const std::vector<long> mine = placesOf(first), theirs = placesOf(second);
        bool before = false, past = false;
        for (long pos : mine) {
            if (contigAt(pos) != contigAt(overlap)) continue;
            before = before || pos < overlap;
            past = past || pos >= overlap;
        }
        if (!before || !past || std::find(theirs.begin(), theirs.end(), overlap) == theirs.end())
            return "the records of the two do not overlap there";
        return "";
    }

    // The stretches a merge's warnings name as covered by no partial file
    // (whether the merge can tell or not); {0, 0} for one that names none.
    static std::vector<Stretch> warnedStretches(const std::string& err) {
        std::vector<Stretch> out;
        for (const std::string& line : testsupport::lines(err)) {
            const size_t at = line.find("Warning: ");
            const size_t covers = line.find(": no partial file covers ");
            if (at == std::string::npos || covers == std::string::npos) continue;
            const std::string rest = line.substr(covers + 25);
            out.push_back(stretchOf(rest.substr(0, rest.find(", and "))));
        }
        return out;
    }

    // The plan's merges, each read back; the last one's records against the
    // unsharded run's. The main plan's partials all record their ranges:
    // every merge goes on with no warning of a stretch. A merge of the mixed
    // plan whose files' layout gives a seam or an overlap that no run could
    // have made is refused, naming it, and the plan ends there; any other
    // goes on, and may warn of stretches within the pieces of --interval
    // only jobs (whose lists hold their targets alone) or of merged files of
    // which some partial's ranges cannot be told. Its records are the
    // unsharded run's but within 1 kb of where two --interval only jobs
    // meet inside work, each calling up to its list's edge.
    void mergePlan(const Plan& plan, Kind kind) {
        const bool mixed = &plan == &d.mixed;
        const std::string what = std::string(kKindNames[kind]) + (mixed ? " (mixed plan)" : "");
        std::vector<std::string> emptyOnes;
        for (size_t s = 0; s < d.shards.size(); ++s)
            if (records(dir + "/" + mergedName(d, s, kind)).empty())
                emptyOnes.push_back("p" + std::to_string(s));
        for (const Step& step : plan.steps) {
            std::vector<std::string> inputs;
            std::map<std::string, std::vector<Held>> files;
            std::vector<Stretch> mayWarn;
            for (size_t id : step.order[kind]) {
                inputs.push_back(itemName(d, plan, id, kind));
                std::vector<Held>& held = files[inputs.back()];
                heldBy(plan, id, held);
                // Under targets, the list of an --interval only job holds
                // its targets alone; a file that holds a partial whose list
                // was rewritten is known by where its records lie.
                bool untold = false;
                for (const Held& h : held)
                    untold = untold || (h.interval && d.shards[shardOf(h.piece)].listRewritten);
                for (const Held& h : held) {
                    if (untold || (h.interval && d.targeted))
                        mayWarn.push_back({d.pieces[h.piece].start, d.pieces[h.piece].end});
                }
            }
            const std::string output = itemName(d, plan, step.output, kind);
            const std::string given = joined(inputs, " ");
            const Expected expected = expectedRefusals(files, kind);
            const Outcome o =
                sh(driver() + " --algo " + algoOf(kind) + " --merge " + output + " " + given);
            noLeftovers(what + ": the merge into " + output);
            const std::string merge = what + ": merge of level " + std::to_string(step.level) +
                                      " into " + output + " of " + given;
            if (expected.any()) {
                const std::string fault =
                    o.status != 1 ? "not refused" : refusalFault(o.err, files, expected);
                if (!fault.empty() || std::filesystem::exists(dir + "/" + output))
                    failures.push_back(merge + " (" + std::to_string(o.status) + "; " + fault +
                                       "), where the layout gives" + stretchesText(expected) +
                                       ":\n" + o.err);
                return;
            }
            if (o.status != 0) {
                const std::string fault =
                    mixed && o.status == 1 ? refusalFault(o.err, files, expected) : "refused";
                if (!fault.empty() || std::filesystem::exists(dir + "/" + output))
                    failures.push_back(merge + " failed (" + std::to_string(o.status) + "; " +
                                       fault + "):\n" + o.err);
                return;
            }
            for (const Stretch& s : warnedStretches(o.err)) {
                if (!mixed || !within(s, mayWarn)) {
                    failures.push_back(merge + " warns of a stretch that its partials tell:\n" +
                                       o.err);
                    break;
                }
            }
            if (!readsBack(output, what)) return;
        }
        const std::string final = itemName(d, plan, plan.steps.back().output, kind);
        std::vector<std::string> got = records(dir + "/" + final);
        const std::string whole = wholeOf(kind);
        const std::string wholeName = std::filesystem::path(whole).filename().string();
        std::vector<std::string> want = records(whole);
        if (mixed) {
            got = awayFromIntervalSeams(got);
            want = awayFromIntervalSeams(want);
        }
        const std::string difference =
            kind == kGvcf ? compareGvcf(got, want, looseSeams(plan), gqBands(whole))
                          : compareExactly(got, want);
        if (!difference.empty()) {
            failures.push_back(what + ": " + final + " against " + wholeName + " (" +
                               (mixed ? "away from where --interval only jobs meet, " : "") +
                               std::to_string(got.size()) + " records, want " +
                               std::to_string(want.size()) + "; partials without records: " +
                               (emptyOnes.empty() ? "none" : joined(emptyOnes, " ")) +
                               "): " + difference);
        }
    }

    size_t shardOf(size_t piece) const {
        for (size_t s = 0; s < d.shards.size(); ++s)
            for (size_t q : d.shards[s].pieces)
                if (q == piece) return s;
        return 0;
    }

    // The lines that lie more than 1 kb from every place where the pieces of
    // two --interval only jobs meet inside a contig while the unsharded run's
    // work goes on over it.
    std::vector<std::string> awayFromIntervalSeams(const std::vector<std::string>& lines) const {
        std::vector<Stretch> near;
        for (size_t p = 0; p + 1 < d.pieces.size(); ++p) {
            const long c = d.pieces[p + 1].start;
            const size_t k = contigAt(c);
            const Shard &a = d.shards[shardOf(p)], &b = d.shards[shardOf(p + 1)];
            if (&a == &b || !a.intervalJob || !b.intervalJob || c == contigOffset(k)) continue;
            bool across = !d.targeted;
            for (const Target& t : kTargets) {
                const long at = contigOffset(t.contig);
                across = across || (at + t.start < c && c < at + t.end);
            }
            const long from = contigOffset(k), end = from + kContigs[k].length;
            if (across) near.push_back({std::max(from, c - 1000), std::min(end, c + 1000)});
        }
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            const GvcfLine g = parseGvcf(line);
            const long from = linearOf(g.cols), to = from + (g.end - g.pos());
            bool close = false;
            for (const Stretch& n : near) close = close || (from < n.second && n.first <= to);
            if (!close) out.push_back(line);
        }
        return out;
    }

    // The stretches of a layout's seams and overlaps, for a report.
    static std::string stretchesText(const Expected& e) {
        std::string text;
        const auto add = [&](const char* what, const std::vector<Stretch>& list) {
            for (const Stretch& s : list) {
                const size_t c = contigAt(s.first);
                text += std::string(" ") + what + " " + kContigs[c].name + ":" +
                        std::to_string(s.first - contigOffset(c) + 1) + "-" +
                        std::to_string(s.second - contigOffset(c));
            }
        };
        add("seam at", e.seams);
        add("overlap", e.overlaps);
        return text;
    }

    // Every partial but the holed one's, those of --interval only jobs for
    // their shards: refused naming a stretch of the hole where the ranges
    // recorded beside it show work there, else merged with a warning naming
    // it (as it is where it cannot be told: beside a partial whose list was
    // rewritten, or where nothing shows work); either way a true overlap may
    // be refused first. Where the records of a partial whose ranges cannot
    // be told lie around the hole, or it lies before every range or past
    // every one, the merge cannot tell it.
    void holedMerge(Kind kind) {
        if (d.holed < 0) return;
        std::vector<std::string> inputs;
        std::map<std::string, std::vector<Held>> files;
        std::vector<FileCover> covers;
        for (size_t s : d.holedOrder[kind]) {
            const Shard& sh = d.shards[s];
            inputs.push_back(mergedName(d, s, kind, sh.intervalJob));
            for (size_t p : sh.pieces) files[inputs.back()].push_back({p, sh.intervalJob});
            Stretch extent{0, 0};
            const std::vector<std::string> lines = records(dir + "/" + inputs.back());
            if (!lines.empty()) {
                extent = {linearOf(testsupport::splitTabs(lines.front())),
                          linearOf(testsupport::splitTabs(lines.back())) + 1};
            }
            covers.push_back(coverOf(d, s, sh.intervalJob, &extent));
        }
        const HoleVerdict verdict = holeVerdict(d, d.shards[size_t(d.holed)], covers);
        const Expected layout = expectedRefusals(files, kind);
        const std::string output = std::string(kKindPrefix[kind]) + "holed.vcf.gz";
        const std::string given = joined(inputs, " ");
        const Outcome o =
            sh(driver() + " --algo " + algoOf(kind) + " --merge " + output + " " + given);
        noLeftovers(std::string(kKindNames[kind]) + ": the merge into " + output);
        const std::string what = std::string(kKindNames[kind]) + ": merge without p" +
                                 std::to_string(d.holed) + " (" + given + ")";
        const auto gaps = [](const std::vector<Stretch>& list) {
            std::string text;
            for (const Stretch& g : list) {
                const size_t c = contigAt(g.first), e = contigAt(g.second - 1);
                text += std::string(" ") + kContigs[c].name + ":" +
                        std::to_string(g.first - contigOffset(c) + 1) + "-" +
                        (c == e ? "" : std::string(kContigs[e].name) + ":") +
                        std::to_string(g.second - contigOffset(e));
            }
            return text;
        };
        const std::string expected =
            (layout.any() ? "refused, the layout giving" + stretchesText(layout) + ", or " : "") +
            (!verdict.refused.empty()
                 ? "refused naming a stretch of the gaps" + gaps(verdict.refused)
             : !verdict.warned.empty()
                 ? "merged with warnings naming stretches of the gaps" + gaps(verdict.warned)
                 : "not told");
        if (o.status == 1 && std::filesystem::exists(dir + "/" + output))
            failures.push_back(what + " left its output");
        std::string fault;
        if (!verdict.refused.empty() || layout.any()) {
            const size_t at = o.err.find("no partial file covers ");
            Stretch named{0, 0};
            if (at != std::string::npos) {
                const std::string rest = o.err.substr(at + 23);
                named = stretchOf(rest.substr(0, rest.find('\n')));
            }
            if (o.status != 1 || ((named.second == 0 || !within(named, verdict.refused)) &&
                                  !refusalFault(o.err, files, layout).empty()))
                fault = "not refused as expected";
        } else if (o.status == 1) {
            fault = refusalFault(o.err, files, layout);
        } else if (o.status != 0) {
            fault = "failed";
        } else {
            // Every gap warned about is named, but past the first ten.
            const std::vector<Stretch> named = warnedStretches(o.err);
            const bool more =
                o.err.find("more stretches that no partial file covers") != std::string::npos;
            size_t found = 0;
            for (const Stretch& gap : verdict.warned) {
                bool in = false;
                for (const Stretch& s : named) in = in || within(s, {gap});
                found += in;
            }
            if (found < (more ? std::min<size_t>(1, verdict.warned.size()) : verdict.warned.size()))
                fault = "merged without a warning naming each gap";
        }
        if (!fault.empty()) {
            failures.push_back(what + ": " + fault + " (exit " + std::to_string(o.status) +
                               "); expected: " + expected + "\n" + o.err);
        }
        for (const char* index : {"", ".tbi"}) std::filesystem::remove(dir + "/" + output + index);
    }
};

// The seeds the command line names (--merge_seeds=1-200 or =3,7,12), else
// the fixed ones.
std::vector<unsigned> seedsToRun() {
    const std::string value = option("--merge_seeds=");
    if (value.empty()) return kCiSeeds;
    std::vector<unsigned> seeds;
    unsigned first = 0, last = 0;
    char dash = 0;
    if (std::sscanf(value.c_str(), "%u%c%u", &first, &dash, &last) == 3 && dash == '-') {
        for (unsigned s = first; s <= last; ++s) seeds.push_back(s);
        return seeds;
    }
    for (const std::string& s : split(value, ',')) seeds.push_back(unsigned(std::stoul(s)));
    return seeds;
}

TEST(MergeProperty, DrawnPipelinesMergeToTheUnshardedRecords) {
    for (const char* tool : {"samtools", "bcftools", "tabix", "bgzip", "bwa", "wgsim"})
        REQUIRE_PROGRAM(tool);
    const PropertyData& data = PropertyData::get();
    ASSERT_EQ(data.error, "") << "making the data in " << data.path << " failed";
    for (const char* name :
         {"whole.vcf.gz", "twhole.vcf.gz", "joint.vcf.gz", "tjoint.vcf.gz", "whole.z.vcf.gz"})
        ASSERT_GT(records(data.file(name)).size(), size_t(40)) << name;

    std::vector<unsigned> failed;
    for (unsigned seed : seedsToRun()) {
        const Draw d = drawOf(seed);
        const std::string dir = data.file("seed" + std::to_string(seed));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        SeedRun run(d, dir);
        run.run();
        if (run.failures.empty()) {
            std::printf("seed %u: ok\n", seed);
            std::fflush(stdout);
            std::filesystem::remove_all(dir);
            continue;
        }
        failed.push_back(seed);
        std::string first = run.failures[0].substr(0, run.failures[0].find('\n'));
        std::printf("seed %u: FAILED: %s\n", seed, first.c_str());
        std::string all;
        for (const std::string& f : run.failures) all += "- " + f + "\n";
        ADD_FAILURE() << describe(d) << "commands (in " << dir << "):\n" << run.log << all;
        std::fflush(stdout);
    }
    std::string list;
    for (unsigned s : failed) list += " " + std::to_string(s);
    std::printf("failed seeds:%s\n", list.empty() ? " none" : list.c_str());
}

// The fixed seeds draw every kind of layout, form and plan between them.
TEST(MergeProperty, FixedSeedsDrawEveryKind) {
    std::set<std::string> seen;
    for (unsigned seed : kCiSeeds)
        for (const std::string& f : drawOf(seed).features) seen.insert(f);
    for (const char* feature : kFeatures) EXPECT_TRUE(seen.count(feature)) << feature;
}

}  // namespace
}  // namespace plx
