// Shared set-up of the BGZF and BAM tests: records and headers made in
// memory, the committed and generated BAM fixtures, a whole BAM read into
// memory, the engine-and-merger sequence of the sharded output (one
// ReadWriter reopened per shard, then the ParallelBamWriter and the run's
// commit), and samtools as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/bam/parallelbamwriter.h"
#include "readdata/bam/readwriter.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

// The BAM fixtures build on the shared helpers: a test that uses bamtest
// sees both.
namespace bamtest {

using namespace testsupport;

// The record a handle reads into, freed at the end of the scope.
struct HeldRecord {
    BamRecord* rec = nullptr;
    HeldRecord() = default;
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;
    ~HeldRecord() {
        if (rec) std::free(rec->data);
        std::free(rec);
    }
    BamRecord* operator->() const { return rec; }
    operator BamRecord*() const { return rec; }
};

inline std::string smallBam() {
    return std::string(PLX_TEST_DATA) + "/small.bam";
}

// A link to bam in dir with a fresh .bai beside it made by samtools; empty
// when samtools cannot index it (unsorted or unreadable).
inline std::string indexedCopy(const TempDir& dir, const std::string& bam, int serial) {
    const std::string link = dir.file("in" + std::to_string(serial) + ".bam");
    std::filesystem::create_symlink(std::filesystem::absolute(bam), link);
    if (run("samtools index " + quote(link) + " 2>/dev/null") != 0) return "";
    return link;
}

// A sorted, indexed BAM of several contigs made from seeded reads: piles at
// one position that span compressed blocks, skips across index windows,
// reads of zero reference length, placed unmapped mates and unplaced reads.
inline std::string generateMediumBam(const TempDir& dir, int reads = 30000, unsigned seed = 11) {
    struct Contig {
        const char* name;
        int length;
        int share;  // per mille of the reads
    };
    const Contig contigs[] = {{"ctg1", 300000, 300},
                              {"ctg2", 80000, 150},
                              {"ctgEmpty", 1000, 0},
                              {"ctg3", 5000, 50},
                              {"ctg4", 1200000, 490}};
    const std::string sam = dir.file("medium.sam");
    std::ofstream out(sam);
    out << "@HD\tVN:1.6\tSO:unsorted\n";
    for (const Contig& c : contigs) out << "@SQ\tSN:" << c.name << "\tLN:" << c.length << "\n";
    std::mt19937 rng(seed);
    auto bases = [&](int n) {
        std::string s(size_t(n), 'A');
        for (char& b : s) b = "ACGT"[rng() & 3];
        return s;
    };
    auto quals = [&](int n) {
        std::string s(size_t(n), 'F');
        for (char& q : s) q = char('#' + rng() % 40);
        return s;
    };
    int serial = 0;
    for (const Contig& c : contigs) {
        const int count = reads * c.share / 1000;
        const int pile = c.length / 3;
        for (int k = 0; k < count; ++k) {
            const int len = 50 + int(rng() % 101);
            std::string cigar = std::to_string(len) + "M";
            int span = len;
            switch (rng() % 10) {
                case 0: {
                    const int gap = int(1 + rng() % 60000);
                    cigar = std::to_string(len / 2) + "M" + std::to_string(gap) + "N" +
                            std::to_string(len - len / 2) + "M";
                    span = len + gap;
                    break;
                }
                case 1:
                    cigar = std::to_string(len) + "I";  // no reference bases
                    span = 0;
                    break;
                case 2:
                    cigar = "3S" + std::to_string(len - 6) + "M2D3S";
                    span = len - 4;
                    break;
                default:
                    break;
            }
            if (span >= c.length) {
                cigar = std::to_string(len) + "M";
                span = len;
            }
            int pos = k % 10 == 3 ? pile : int(rng() % unsigned(c.length - std::max(span, 1) + 1));
            if (k == 0) pos = 0;
            const std::string name = "m" + std::to_string(++serial);
            const int flag = (rng() & 1) ? 16 : 0;
            out << name << '\t' << flag << '\t' << c.name << '\t' << pos + 1 << '\t' << rng() % 61
                << '\t' << cigar << "\t*\t0\t0\t" << bases(len) << '\t' << quals(len)
                << "\tXA:i:" << k << "\tXB:Z:" << bases(int(rng() % 20)) << '\n';
            if (k % 50 == 7) {
                out << name << "u\t4\t" << c.name << '\t' << pos + 1 << "\t0\t*\t*\t0\t0\t"
                    << bases(len) << '\t' << quals(len) << '\n';
            }
        }
    }
    for (int k = 0; k < 200; ++k) {
        const int len = 50 + int(rng() % 101);
        out << "unplaced" << k << "\t4\t*\t0\t0\t*\t*\t0\t0\t" << bases(len) << '\t' << quals(len)
            << '\n';
    }
    out.close();
    const std::string bam = dir.file("medium.bam");
    if (run("samtools sort --no-PG -o " + quote(bam) + " " + quote(sam) + " 2>/dev/null") != 0 ||
        run("samtools index " + quote(bam)) != 0) {
        return "";
    }
    std::filesystem::remove(sam);
    return bam;
}

// The first eleven SAM columns of a record, as samtools view prints them.
inline std::string samColumns(const BamRecord* r, const BamHeader* h) {
    auto refName = [&](int tid) -> std::string {
        if (tid < 0) return "*";
        if (h && tid < h->n_targets) return h->target_name[tid];
        return "?";
    };
    std::string s = bam_get_qname(r);
    s += '\t' + std::to_string(r->flag) + '\t' + refName(r->tid) + '\t' +
         std::to_string(r->pos + 1) + '\t' + std::to_string(r->mapq) + '\t';
    if (r->n_cigar == 0) s += '*';
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t w = bam_cigar_word(bam_get_cigar(r), k);
        s += std::to_string(cigarLength(w)) + kCigarLetters[cigarOp(w)];
    }
    s += '\t';
    s += r->mtid < 0 ? "*" : r->mtid == r->tid ? "=" : refName(r->mtid);
    s += '\t' + std::to_string(r->mpos + 1) + '\t' + std::to_string(r->isize) + '\t';
    if (r->l_qseq == 0) s += '*';
    for (int i = 0; i < r->l_qseq; ++i) s += kBAMSeqLetters[bam_seq_code(bam_get_seq(r), i)];
    s += '\t';
    const uint8_t* q = bam_get_qual(r);
    if (r->l_qseq == 0 || q[0] == 0xFF) {
        s += '*';
    } else {
        for (int i = 0; i < r->l_qseq; ++i) s += char(q[i] + 33);
    }
    return s;
}

// Name, flag and 1-based position: what the region tests compare.
inline std::string recordKey(const BamRecord* r) {
    return std::string(bam_get_qname(r)) + '\t' + std::to_string(r->flag) + '\t' +
           std::to_string(r->pos + 1);
}

struct FreeRecord {
    void operator()(BamRecord* r) const {
        if (r) std::free(r->data);
        std::free(r);
    }
};
using RecordPtr = std::unique_ptr<BamRecord, FreeRecord>;

inline RecordPtr newRecord() {
    return RecordPtr(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))));
}

struct FreeHeader {
    void operator()(BamHeader* h) const {
        bam_header_clear(h);
        std::free(h);
    }
};
using HeaderPtr = std::unique_ptr<BamHeader, FreeHeader>;

struct Pool {
    explicit Pool(int threads) {
        for (int i = 0; i < threads; ++i) coop.addThread([] {});
    }
    thread_coop coop;
};

// Compressed addresses of the blocks of BGZF file bytes, the end-of-file
// block included.
inline std::vector<int64_t> blockAddresses(const std::string& file) {
    std::vector<int64_t> addresses;
    for (size_t at = 0; at + 18 <= file.size();) {
        addresses.push_back(int64_t(at));
        at += size_t((uint8_t(file[at + 16]) | uint8_t(file[at + 17]) << 8) + 1);
    }
    return addresses;
}

struct ContigSpec {
    std::string name;
    uint32_t length;
};

inline HeaderPtr makeHeader(const std::vector<ContigSpec>& contigs, const std::string& text) {
    HeaderPtr h(static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader))));
    h->text = strdup(text.c_str());
    h->l_text = uint32_t(text.size());
    h->n_targets = int32_t(contigs.size());
    h->target_name = static_cast<char**>(std::calloc(contigs.size() + 1, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(contigs.size() + 1, sizeof(uint32_t)));
    for (size_t k = 0; k < contigs.size(); ++k) {
        h->target_name[k] = strdup(contigs[k].name.c_str());
        h->target_len[k] = contigs[k].length;
    }
    return h;
}

// A coordinate-sorted header whose text lists the contigs.
inline HeaderPtr makeHeader(const std::vector<ContigSpec>& contigs) {
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const ContigSpec& c : contigs) {
        text += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.length) + "\n";
    }
    return makeHeader(contigs, text);
}

// A record of span reference bases (0: no CIGAR) with padding bytes of a
// Z tag, so that its size can be chosen; qualities from rng when given.
inline RecordPtr makeRecord(const std::string& name, int tid, int pos, int span, int padding = 0,
                            std::mt19937* rng = nullptr) {
    RecordPtr r = newRecord();
    const int length = span > 0 ? span : 50;
    const uint32_t cigar = uint32_t(length) << 4;  // M
    std::string bases(size_t(length), 'A');
    std::vector<uint8_t> quals(size_t(length), 30);
    if (rng) {
        for (int i = 0; i < length; ++i) {
            bases[size_t(i)] = "ACGT"[(*rng)() & 3];
            quals[size_t(i)] = uint8_t((*rng)() % 41);
        }
    }
    std::vector<uint8_t> aux;
    if (padding > 0) {
        aux = {'X', 'P', 'Z'};
        for (int i = 0; i < padding; ++i)
            aux.push_back("0123456789ABCDEF"[rng ? (*rng)() & 15 : 0]);
        aux.push_back(0);
    }
    const uint16_t flag = tid < 0 ? kBAMFlagUnmapped : 0;
    const int end = span > 0 ? pos + span : pos + 1;
    const int rc = bam_record_set(r.get(), name.data(), int(name.size()), flag, tid, pos, end, 60,
                                  span > 0 ? 1 : 0, &cigar, -1, -1, 0, length, bases.c_str(),
                                  quals.data(), int(aux.size()), aux.data());
    EXPECT_EQ(rc, 0);
    return r;
}

// Sorted reads over the header's contigs (none on contigs named "empty*"),
// some piled at one position, then unplaced reads.
inline std::vector<RecordPtr> makeReads(const BamHeader* h, int perContig, int unplaced,
                                        unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<RecordPtr> reads;
    int serial = 0;
    for (int tid = 0; tid < h->n_targets; ++tid) {
        if (std::strncmp(h->target_name[tid], "empty", 5) == 0) continue;
        std::vector<int> starts;
        for (int k = 0; k < perContig; ++k) {
            starts.push_back(k % 7 == 3 ? int(h->target_len[tid] / 2)
                                        : int(rng() % (h->target_len[tid] - 400)));
        }
        std::sort(starts.begin(), starts.end());
        for (int pos : starts) {
            const int span = 30 + int(rng() % 300);
            reads.push_back(
                makeRecord("r" + std::to_string(++serial), tid, pos, span, int(rng() % 40), &rng));
        }
    }
    for (int k = 0; k < unplaced; ++k) {
        reads.push_back(makeRecord("u" + std::to_string(++serial), -1, -1, 0, 0, &rng));
    }
    return reads;
}

struct BamContents {
    HeaderPtr header;
    std::vector<RecordPtr> records;
};

inline BamContents readBam(const std::string& path) {
    BamContents c;
    std::unique_ptr<BAMHandle> bam = openBAMHandle(path.c_str(), nullptr, false);
    bam->readHeader();
    c.header.reset(bam->header);
    bam->header = nullptr;
    for (;;) {
        BamRecord* r = nullptr;
        const int got = bam->read(&r);
        RecordPtr owned(r);
        if (got <= 0) break;
        c.records.push_back(std::move(owned));
    }
    bam->close();
    return c;
}

inline bool sameRecord(const BamRecord* a, const BamRecord* b) {
    return a->tid == b->tid && a->pos == b->pos && a->flag == b->flag &&
           a->data_len == b->data_len && std::memcmp(a->data, b->data, size_t(a->data_len)) == 0;
}

using Results = std::vector<std::unique_ptr<ParallelReadWriter::Result>>;

// Writes reads as an engine does: one writer reopened per shard of
// shardSize bases of a contig (and one shard of the unplaced reads), with
// an empty shard after the first one.
inline Results writeShards(const BamHeader* header, const std::vector<RecordPtr>& reads,
                           int64_t shardSize, thread_coop* pool, const std::string& dir) {
    Results results;
    BamWriter writer("unused", {}, -1);
    auto finishShard = [&] {
        writer.close();
        auto result = std::make_unique<ParallelReadWriter::Result>();
        result->path = writer.currentPath;
        result->data = std::move(writer.data);
        results.push_back(std::move(result));
    };
    auto openShard = [&] {
        const std::string path = dir + "/shard" + std::to_string(results.size()) + ".bam";
        writer.open(path.c_str(), const_cast<BamHeader*>(header), false, true);
        writer.setThreads(pool);
    };
    int64_t key = INT64_MIN;
    for (const RecordPtr& r : reads) {
        const int64_t k = r->tid < 0 ? INT64_MAX : (int64_t(r->tid) << 32) + r->pos / shardSize;
        if (k != key) {
            if (key != INT64_MIN) finishShard();
            if (results.size() == 1) {
                openShard();
                finishShard();
            }
            openShard();
            key = k;
        }
        writer.write(r.get());
    }
    if (key != INT64_MIN) finishShard();
    return results;
}

inline void mergeShards(Results& results, const BamHeader* header, const std::string& out,
                        const std::map<std::string, std::string>& options, const std::string& dir) {
    ParallelBamWriter merger(out, options, -1, dir);
    merger.open(const_cast<BamHeader*>(header));
    for (auto& r : results) merger.mergeShard(std::move(r));
    merger.close();
    commitOutputs();
}

inline std::unique_ptr<BamIndex> loadIndex(const std::string& bam) {
    auto index = std::make_unique<BamIndex>(bam.c_str(), 0);
    index->load(bam.c_str());
    return index;
}

// One count per region, each from its own samtools run.
inline std::vector<std::string> regionCounts(const std::string& view,
                                             const std::vector<std::string>& regions) {
    std::string script = "for r in";
    for (const std::string& r : regions) script += " " + quote(r);
    script += "; do " + view + " \"$r\" || echo failed; done";
    return lines(capture(script));
}

// out, written from in with its index beside it: samtools accepts it and
// reads the same header and records; the index equals one rebuilt from
// the file, and for 100 random regions and the unplaced reads it counts
// what samtools counts through its own index. Needs samtools.
inline void expectIndexedCopy(const std::string& in, const std::string& out, const TempDir& dir) {
    EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
    EXPECT_EQ(capture("samtools view --no-PG -h " + quote(out)),
              capture("samtools view --no-PG -h " + quote(in)));

    std::unique_ptr<BamIndex> written = loadIndex(out);
    BamIndex rebuilt(out.c_str(), 0);
    ASSERT_EQ(rebuilt.build(out.c_str()), 0);
    EXPECT_EQ(written->compare(rebuilt, stderr), 1);

    // samtools' own index groups small bins into their parents: it is
    // compared by the answers it gives.
    const std::string copy = dir.file("copy.bam");
    std::filesystem::remove(copy);
    std::filesystem::remove(copy + ".bai");
    std::filesystem::copy_file(out, copy);
    ASSERT_EQ(run("samtools index " + quote(copy)), 0);
    std::mt19937 rng(77);
    std::vector<std::string> regions = {"*"};
    std::unique_ptr<BAMHandle> bam = openBAMHandle(out.c_str(), nullptr, false);
    const BamHeader* h = bam->getHeader();
    while (regions.size() < 101) {
        const int tid = int(rng() % unsigned(h->n_targets));
        const uint32_t beg = 1 + rng() % h->target_len[tid];
        const uint32_t end = std::min<uint32_t>(h->target_len[tid], beg + uint32_t(rng() % 60000));
        regions.push_back(std::string(h->target_name[tid]) + ":" + std::to_string(beg) + "-" +
                          std::to_string(end));
    }
    const std::vector<std::string> ours =
        regionCounts("samtools view -c -X " + quote(out) + " " + quote(out + ".bai"), regions);
    const std::vector<std::string> theirs =
        regionCounts("samtools view -c " + quote(copy), regions);
    ASSERT_EQ(ours.size(), regions.size());
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(ours[0], "0");  // the unplaced reads are found
}

}  // namespace bamtest

}  // namespace plx
