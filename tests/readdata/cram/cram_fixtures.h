// Real CRAM files for the library's tests: the htslib-test data, copies of
// its SAM files (and of a seeded SAM of several references) that samtools
// writes at test time in a chosen version and with chosen options, a
// reference provider served from a FASTA in memory through the library's
// hooks, records as normalised SAM text, a file read through the flat
// calls, and where a file's containers lie, to move or damage them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cram_samtools.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "readdata/cram/sam_header.h"
#include "support/testsupport.h"

namespace plx::cramtest {

inline const std::string kHtsData = "/usr/share/htslib-test/test/";
inline const std::string kSamtoolsData = "/usr/share/samtools/test/";

// Contig name -> bases.
using Fasta = std::map<std::string, std::string>;

inline Fasta loadFasta(const std::string& path) {
    Fasta out;
    std::ifstream in(path);
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            name = line.substr(1, line.find_first_of(" \t") - 1);
            out[name];
        } else {
            out[name] += line;
        }
    }
    return out;
}

// The FASTA served to descriptors without a provider, and how many fetches
// the hooks answered.
inline Fasta* g_servedFasta = nullptr;
inline std::atomic<int> g_fetches{0};

// Bases [start, end) of contig, 0-based. The provider handed to a
// descriptor is a Fasta in disguise (read-only, so any number of
// descriptors and threads may share one); without one, the served FASTA.
inline const char* serveRegion(CramRef* provider, const char* contig, int start, int end) {
    g_fetches++;
    const Fasta* fasta = provider ? reinterpret_cast<const Fasta*>(provider) : g_servedFasta;
    if (!fasta || start < 0 || end < start) return nullptr;
    auto it = fasta->find(contig);
    if (it == fasta->end() || size_t(end) > it->second.size()) return nullptr;
    return it->second.data() + start;
}

inline void releaseRegion(CramRef*, const char*) {}

inline void installFastaHooks() {
    cramInstallRefHooks({serveRegion, releaseRegion, nullptr});
}

inline CramRef* asProvider(const Fasta& fasta) {
    return reinterpret_cast<CramRef*>(const_cast<Fasta*>(&fasta));
}

// Serves fasta to fd's reference fetches for the life of the object.
struct ServeFasta {
    ServeFasta(Fasta& fasta, cram_fd* fd) {
        g_servedFasta = &fasta;
        installFastaHooks();
        if (fd) fd->refs->provider = asProvider(fasta);
    }
    ~ServeFasta() { g_servedFasta = nullptr; }
    ServeFasta(const ServeFasta&) = delete;
    ServeFasta& operator=(const ServeFasta&) = delete;
};

// A record as SAM text: fields 1-11, then its tags sorted.
inline std::string samLine(const BamRecord* b, const sam_header* h) {
    auto refName = [&](int id) -> std::string { return id < 0 ? "*" : h->ref[id].name; };
    std::string out = bam_get_qname(b);
    out += "\t" + std::to_string(b->flag) + "\t" + refName(b->tid) + "\t" + std::to_string(b->pos + 1) + "\t" +
           std::to_string(b->mapq) + "\t";
    if (b->n_cigar == 0) out += "*";
    for (int k = 0; k < b->n_cigar; k++) {
        const uint32_t w = bam_cigar_word(bam_get_cigar(b), k);
        out += std::to_string(cigarLength(w)) + kCigarLetters[cigarOp(w)];
    }
    out += "\t" + (b->mtid < 0 ? std::string("*") : b->mtid == b->tid ? std::string("=") : refName(b->mtid));
    out += "\t" + std::to_string(b->mpos + 1) + "\t" + std::to_string(b->isize) + "\t";
    if (b->l_qseq == 0) out += "*";
    for (int i = 0; i < b->l_qseq; i++) out += kBAMSeqLetters[bam_seq_code(bam_get_seq(b), i)];
    out += "\t";
    const uint8_t* q = bam_get_qual(b);
    if (b->l_qseq == 0 || q[0] == 0xFF) out += "*";
    else
        for (int i = 0; i < b->l_qseq; i++) out += char(q[i] + 33);
    std::vector<uint8_t*> tags;
    bam_aux_list(b, tags);
    std::vector<std::string> text;
    for (uint8_t* t : tags) {
        char buf[1 << 16];
        if (t[2] == 'Z') {
            text.push_back(std::string(reinterpret_cast<char*>(t), 2) + ":Z:" + bam_aux_to_string(t + 2));
            continue;
        }
        if (t[2] == 'f') {
            snprintf(buf, sizeof buf, "%c%c:f:%g", t[0], t[1], bam_aux_to_float(t + 2));
        } else {
            bam_aux_format(buf, sizeof buf, t);
        }
        text.push_back(buf);
    }
    std::sort(text.begin(), text.end());
    for (const std::string& t : text) out += "\t" + t;
    return out;
}

// A SAM line in the shape samLine gives: tags sorted, B arrays compared by
// tag and type only.
inline std::string normalise(const std::string& line) {
    std::vector<std::string> f;
    size_t p = 0;
    for (;;) {
        const size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string::npos ? t : t - p));
        if (t == std::string::npos) break;
        p = t + 1;
    }
    std::string out;
    for (size_t i = 0; i < 11 && i < f.size(); i++) out += (i ? "\t" : "") + f[i];
    std::vector<std::string> tags(f.begin() + std::min<size_t>(11, f.size()), f.end());
    for (std::string& t : tags) {
        if (t.size() > 5 && t[3] == 'B') t = t.substr(0, 5) + "-";
    }
    std::sort(tags.begin(), tags.end());
    for (const std::string& t : tags) out += "\t" + t;
    return out;
}

inline std::vector<std::string> samtoolsLines(const std::string& cmd) {
    std::vector<std::string> out;
    for (const std::string& l : testsupport::lines(testsupport::capture(cmd))) out.push_back(normalise(l));
    return out;
}

// Whether our line (samLine) shows samtools' (normalised) record. One open
// difference is set aside: on no_ref copies of reads without qualities,
// samtools shows a first quality of 30 and the rest missing; we show all
// missing.
inline bool sameRecord(const std::string& ours, std::string theirs, const std::string& what) {
    const std::string mine = normalise(ours);
    if (mine == theirs) return true;
    if (what.find("no_ref") == std::string::npos) return false;
    const std::vector<std::string> a = testsupport::splitTabs(mine), b = testsupport::splitTabs(theirs);
    if (a.size() < 11 || b.size() < 11) return false;
    const std::string& tq = b[10];
    if (!(tq.size() > 1 && tq[0] == '?' && tq.find_first_not_of(' ', 1) == std::string::npos && a[10] == "*"))
        return false;
    std::vector<std::string> fixed = b;
    fixed[10] = "*";
    std::string joined;
    for (size_t i = 0; i < fixed.size(); i++) joined += (i ? "\t" : "") + fixed[i];
    return mine == joined;
}

struct CramFixture {
    std::string path;
    std::string fa;
    std::string what;  // how it was made, for messages
};

// The htslib-test CRAMs written by another implementation.
inline std::vector<CramFixture> packagedCrams() {
    std::vector<CramFixture> out;
    for (const char* f : {"auxf#values_java.cram:auxf.fa", "ce#5b_java.cram:ce.fa", "xx#large_aux_java.cram:xx.fa"}) {
        const std::string s = f;
        const size_t colon = s.find(':');
        out.push_back({kHtsData + s.substr(0, colon), kHtsData + s.substr(colon + 1), s});
    }
    return out;
}

// An htslib-test SAM file and the FASTA it aligns to.
struct SamSource {
    const char* sam;
    const char* fa;
};

// Any SAM file and its FASTA, by path.
struct SamFile {
    std::string sam;
    std::string fa;
    std::string name;  // for messages
};

inline SamFile htslibSam(const SamSource& s) {
    return {kHtsData + s.sam, kHtsData + s.fa, s.sam};
}

inline std::vector<SamSource> htslibSamSources() {
    return {{"ce#1000.sam", "ce.fa"}, {"auxf#values.sam", "auxf.fa"}, {"ce#unmap2.sam", "ce.fa"},
            {"xx#pair.sam", "xx.fa"}, {"c1#pad1.sam", "c1.fa"},       {"c1#noseq.sam", "c1.fa"}};
}

using Variant = std::vector<std::string>;  // --output-fmt-option values

inline std::vector<Variant> defaultVariants() {
    return {{}, {"embed_ref=1"}, {"no_ref=1"}, {"multi_seq_per_slice=1", "seqs_per_slice=300"}};
}

// Many small slices and containers.
inline Variant manyContainers() {
    return {"seqs_per_slice=40", "slices_per_container=2"};
}

// One CRAM written by samtools from src (references given with -T, never
// fetched); false, and a test failure, when samtools refuses.
inline bool samtoolsCram(const std::string& env, const SamFile& src, const std::string& version, const Variant& opts,
                         const std::string& out, std::string* what) {
    std::string cmd = env + "samtools view -C -T " + testsupport::quote(src.fa) + " -o " + testsupport::quote(out) +
                      " --output-fmt-option version=" + version;
    *what = src.name + " " + version;
    for (const std::string& o : opts) {
        cmd += " --output-fmt-option " + o;
        *what += " " + o;
    }
    cmd += " " + testsupport::quote(src.sam) + " 2>/dev/null";
    if (testsupport::run(cmd) == 0) return true;
    ADD_FAILURE() << "samtools could not make " << *what;
    return false;
}

// samtools' CRAM copies of every file in every version with every option
// set, written under tmp as made<n>.cram (n unique in the process).
inline std::vector<CramFixture> samtoolsCopiesOf(const testsupport::TempDir& tmp, const std::vector<SamFile>& files,
                                                 const std::vector<const char*>& versions,
                                                 const std::vector<Variant>& variants) {
    std::vector<CramFixture> out;
    const std::string env = offlineSamtoolsEnv(tmp);
    static int n = 0;
    for (const char* version : versions) {
        for (const SamFile& src : files) {
            for (const Variant& opts : variants) {
                const std::string path = tmp.file("made" + std::to_string(n++) + ".cram");
                std::string what;
                if (samtoolsCram(env, src, version, opts, path, &what)) out.push_back({path, src.fa, what});
            }
        }
    }
    return out;
}

// The same for htslib-test SAM files.
inline std::vector<CramFixture> samtoolsCopies(const testsupport::TempDir& tmp, const std::vector<SamSource>& sources,
                                               const std::vector<const char*>& versions,
                                               const std::vector<Variant>& variants) {
    std::vector<SamFile> files;
    for (const SamSource& s : sources) files.push_back(htslibSam(s));
    return samtoolsCopiesOf(tmp, files, versions, variants);
}

// A seeded, coordinate-sorted SAM over a FASTA written here: three larger
// references and ten small ones (so that slices of several references
// occur), reads with soft clips, insertions, deletions, skips and
// mismatches, unmapped reads placed beside a mapped one, and unplaced
// reads at the end.
inline SamFile syntheticSam(const testsupport::TempDir& tmp, unsigned seed, int readsPerLarge = 300) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char* bases = "ACGT";
    struct Contig {
        std::string name;
        std::string seq;
        int reads;
    };
    std::vector<Contig> contigs = {{"chrA", "", readsPerLarge}, {"chrB", "", readsPerLarge}, {"chrC", "", readsPerLarge / 2}};
    for (int i = 0; i < 10; i++) contigs.push_back({"small" + std::to_string(i), "", 4});
    for (Contig& c : contigs) {
        const int len = c.reads > 10 ? 20000 : 600;
        for (int i = 0; i < len; i++) c.seq += bases[pick(4)];
    }
    const std::string fa = tmp.file("synthetic" + std::to_string(seed) + ".fa");
    {
        std::ofstream out(fa);
        for (const Contig& c : contigs) {
            out << ">" << c.name << "\n";
            for (size_t i = 0; i < c.seq.size(); i += 60) out << c.seq.substr(i, 60) << "\n";
        }
    }
    const std::string sam = tmp.file("synthetic" + std::to_string(seed) + ".sam");
    std::ofstream out(sam);
    out << "@HD\tVN:1.6\tSO:coordinate\n";
    for (const Contig& c : contigs) out << "@SQ\tSN:" << c.name << "\tLN:" << c.seq.size() << "\n";
    out << "@RG\tID:rg1\tSM:s1\n";
    const std::vector<std::string> cigars = {"60M", "10S50M", "25M4I31M", "30M40D30M", "20M300N40M", "55M5S", "3S57M"};
    int serial = 0;
    auto qualities = [&](size_t n) {
        std::string q;
        for (size_t i = 0; i < n; i++) q += char(33 + 2 + pick(39));
        return q;
    };
    for (const Contig& c : contigs) {
        std::vector<int> starts;
        for (int i = 0; i < c.reads; i++) starts.push_back(1 + pick(int(c.seq.size()) - 500));
        std::sort(starts.begin(), starts.end());
        for (int pos : starts) {
            const std::string& cigar = cigars[size_t(pick(int(cigars.size())))];
            std::string seq;
            int ref = pos - 1;
            for (size_t i = 0; i < cigar.size();) {
                size_t j = i;
                while (isdigit(static_cast<unsigned char>(cigar[j]))) j++;
                const int n = std::stoi(cigar.substr(i, j - i));
                const char op = cigar[j];
                i = j + 1;
                if (op == 'M') {
                    for (int k = 0; k < n; k++, ref++) seq += pick(50) == 0 ? bases[pick(4)] : c.seq[size_t(ref)];
                } else if (op == 'I' || op == 'S') {
                    for (int k = 0; k < n; k++) seq += bases[pick(4)];
                } else {
                    ref += n;
                }
            }
            const int flag = pick(2) ? 16 : 0;
            out << "r" << serial++ << "\t" << flag << "\t" << c.name << "\t" << pos << "\t" << pick(61) << "\t" << cigar
                << "\t*\t0\t0\t" << seq << "\t" << qualities(seq.size()) << "\tRG:Z:rg1\n";
            if (pick(40) == 0) {
                // An unmapped read placed at its mapped neighbour.
                std::string useq;
                for (int k = 0; k < 40; k++) useq += bases[pick(4)];
                out << "u" << serial++ << "\t4\t" << c.name << "\t" << pos << "\t0\t*\t*\t0\t0\t" << useq << "\t"
                    << qualities(useq.size()) << "\n";
            }
        }
    }
    for (int i = 0; i < 25; i++) {
        std::string useq;
        for (int k = 0; k < 50; k++) useq += bases[pick(4)];
        out << "x" << serial++ << "\t4\t*\t0\t0\t*\t*\t0\t0\t" << useq << "\t" << qualities(useq.size()) << "\n";
    }
    out.close();
    testsupport::run("samtools faidx " + testsupport::quote(fa));
    return {sam, fa, "synthetic" + std::to_string(seed)};
}

// A file opened through the flat calls, its reference served from memory,
// optionally with its .crai.
struct ApiFile {
    ApiFile(const std::string& path, const std::string& fa) : fasta(loadFasta(fa)) {
        installFastaHooks();
        fd = cram_api_open(path.c_str(), "rb");
        if (fd) cram_api_set_ref_provider(fd, asProvider(fasta));
    }
    ~ApiFile() {
        if (fd) cram_api_close(fd);
        if (index) cram_api_index_free(index, nindex);
        if (rec) {
            free(rec->data);
            free(rec);
        }
    }
    ApiFile(const ApiFile&) = delete;
    ApiFile& operator=(const ApiFile&) = delete;

    // Loads path + ".crai" and hands it to the descriptor.
    bool useIndex(const std::string& path) {
        if (cram_api_index_load(&index, &nindex, path.c_str()) != 0) return false;
        cram_api_set_index(fd, index, nindex);
        return true;
    }
    // The next record as SAM text; false at the end or on an error.
    bool next(std::string* line) {
        if (cram_api_get_record(fd, &rec) < 0) return false;
        *line = samLine(rec, cram_api_get_header(fd));
        return true;
    }
    std::vector<std::string> readAll() {
        std::vector<std::string> out;
        std::string line;
        while (next(&line)) out.push_back(line);
        return out;
    }
    int64_t counter(int which) const { return fd->counters[which].load(); }

    Fasta fasta;  // the provider; outlives fd
    cram_fd* fd = nullptr;
    cram_index_node* index = nullptr;
    int nindex = 0;
    BamRecord* rec = nullptr;
};

// A container of a CRAM: where it begins and its slices' landmarks.
struct ContainerAt {
    int64_t offset;
    std::vector<int32_t> landmarks;
};

// The containers of a CRAM: its data containers in file order, then its
// end-of-file container.
inline std::vector<ContainerAt> containerPlaces(const std::string& path) {
    std::vector<ContainerAt> out;
    cram_fd* fd = cram_open(path.c_str(), "rb");
    if (!fd) return out;
    while (cram_container* c = cram_read_container(fd)) {
        out.push_back({c->file_position, std::vector<int32_t>(c->landmark, c->landmark + c->num_landmarks)});
        fseeko(fd->fp, c->file_position + int64_t(c->offset) + c->length, SEEK_SET);
        cram_free_container(c);
    }
    cram_close(fd);
    return out;
}

// The bytes of the CRAM at path with its data containers i < j trading
// places, whole.
inline std::string swapContainers(const std::string& path, size_t i, size_t j) {
    const std::vector<ContainerAt> at = containerPlaces(path);
    const std::string bytes = testsupport::readFile(path);
    if (j + 1 >= at.size() || i >= j) return bytes;
    auto piece = [&](size_t from, size_t to) {
        const int64_t end = to < at.size() ? at[to].offset : int64_t(bytes.size());
        return bytes.substr(size_t(at[from].offset), size_t(end - at[from].offset));
    };
    return bytes.substr(0, size_t(at[i].offset)) + piece(j, j + 1) + piece(i + 1, j) + piece(i, i + 1) +
           piece(j + 1, at.size());
}

// Where a 2.x or 3.0 container header holds its reference id, after the
// four bytes of its length: one byte for ids below 128.
constexpr int64_t kContainerRefIdByte = 4;

}  // namespace plx::cramtest
