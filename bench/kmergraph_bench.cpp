// K-mer store throughput on a haplotype caller's typical region: a reference
// of 300 bases and 100 reads of 150 bases with a few sequencing errors, at
// the k-mer sizes the assemblers try. Per region a fresh store takes every
// window of every sequence, as graph building will: once hashing and looking
// up each window, and once through the successor cache (reference windows
// looked up and cached, read windows taken from the cache when known). Also
// times cutting the region's reads into segments, and whole k-mer graph
// builds (read threading from a fresh store: indexing, repeat counting,
// threading). Prints windows or graphs per second and microseconds per
// region, on the wall clock.
//
// usage: kmergraph_bench [regions]   (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/kmergraph/kmerfactory.h"
#include "algo/kmergraph/readsequencelist.h"
#include "algo/kmergraph/readthreading.h"
#include "readdata/reads/read.h"
#include "benchsupport.h"

using namespace plx;

namespace {

constexpr int kReads = 100, kReadLen = 150, kRefLen = 300;

struct Region {
    std::string ref;
    std::vector<std::string> reads;
    std::vector<std::vector<uint8_t>> quals;
};

Region makeRegion(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> base(0, 3), start(0, kRefLen - kReadLen), qual(2, 40);
    std::uniform_real_distribution<double> unit(0, 1);
    Region g;
    g.ref.resize(kRefLen);
    for (char& c : g.ref) c = "ACGT"[base(rng)];
    for (int r = 0; r < kReads; ++r) {
        std::string read = g.ref.substr(size_t(start(rng)), kReadLen);
        std::vector<uint8_t> q(kReadLen);
        for (int i = 0; i < kReadLen; ++i) {
            q[size_t(i)] = uint8_t(qual(rng));
            if (unit(rng) < 0.01) read[size_t(i)] = "ACGT"[base(rng)];
            if (unit(rng) < 0.002) read[size_t(i)] = 'N';
        }
        g.reads.push_back(std::move(read));
        g.quals.push_back(std::move(q));
    }
    return g;
}

// Every window looked up by its hash.
uint64_t hashEveryWindow(const Region& g, int k) {
    KMerFactory store;
    const uint64_t lead = kmerHashLeadWeight(uint64_t(k));
    uint64_t windows = 0;
    const auto take = [&](const std::string& s) {
        if (s.size() < size_t(k)) return;
        uint64_t h = kmerHash(s.data(), uint64_t(k));
        store.getKmerId(s.data(), uint64_t(k), h);
        for (size_t p = 1; p + size_t(k) <= s.size(); ++p) {
            h = rollKmerHash(h, lead, s[p - 1], s[p + size_t(k) - 1]);
            store.getKmerId(s.data() + p, uint64_t(k), h);
        }
        windows += s.size() - size_t(k) + 1;
    };
    take(g.ref);
    for (const std::string& r : g.reads) take(r);
    return windows;
}

// Reference windows looked up and cached as successors; read windows from
// the cache when known, else rolled from the predecessor's stored hash.
uint64_t throughSuccessors(const Region& g, int k) {
    KMerFactory store;
    const uint64_t lead = kmerHashLeadWeight(uint64_t(k));
    uint64_t windows = 0;
    const auto take = [&](const std::string& s, bool isRef) {
        if (s.size() < size_t(k)) return;
        uint64_t h = kmerHash(s.data(), uint64_t(k));
        uint64_t prev = store.getKmerId(s.data(), uint64_t(k), h);
        for (size_t p = 1; p + size_t(k) <= s.size(); ++p) {
            const char in = s[p + size_t(k) - 1];
            int32_t next = isRef ? -1 : store.successor(prev, in);
            if (next < 0) {
                h = rollKmerHash(store.kmer(prev)->hash, lead, s[p - 1], in);
                next = int32_t(store.getKmerId(s.data() + p, uint64_t(k), h));
                store.setSuccessor(prev, in, next);
            }
            prev = uint64_t(next);
        }
        windows += s.size() - size_t(k) + 1;
    };
    take(g.ref, true);
    for (const std::string& r : g.reads) take(r, false);
    return windows;
}

class BenchRead : public Read {
  public:
    explicit BenchRead(std::string& b) {
        name = "bench";
        bases_ = b.data();
        length = int32_t(b.size());
    }
};

uint64_t cutReads(const Region& g, std::deque<BenchRead>& reads, int k) {
    GRAPH::ReadSequenceList list(k, 10);
    for (size_t i = 0; i < reads.size(); ++i) list.addRead(&reads[i], 0, reads[i].length, g.quals[i].data());
    return uint64_t(list.totalLength);
}

// One normal build over the region's list; the checksum is the graph's edge
// count (0 when the reference repeats a k-mer).
uint64_t buildGraph(const GRAPH::ReadSequenceList& list, int k) {
    KMerFactory store;
    int32_t counter = 0;
    GRAPH::ReadSequenceKmerGraphBuilder builder(k, &store, &list, false, 1, false);
    const auto graph = builder.buildGraph(&counter, 0);
    return graph ? uint64_t(boost::num_edges(graph->storage())) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int regions = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (regions <= 0) {
        std::fprintf(stderr, "usage: kmergraph_bench [regions]\n");
        return 2;
    }
    std::vector<Region> pool;
    for (uint32_t s = 0; s < 16; ++s) pool.push_back(makeRegion(20240601 + s));
    std::printf("regions of %d reads x %d bases over a %d-base reference, %d regions per row\n", kReads,
                kReadLen, kRefLen, regions);
    std::printf("%-28s %4s %12s %12s %10s\n", "step", "k", "Mwindows/s", "us/region", "checksum");
    for (int k : {10, 25, 35}) {
        for (int mode = 0; mode < 2; ++mode) {
            uint64_t windows = 0;
            const double t = seconds([&] {
                for (int r = 0; r < regions; ++r) {
                    const Region& g = pool[size_t(r) % pool.size()];
                    windows += mode == 0 ? hashEveryWindow(g, k) : throughSuccessors(g, k);
                }
            });
            std::printf("%-28s %4d %12.2f %12.2f %10llu\n",
                        mode == 0 ? "store: hash every window" : "store: successor cache", k,
                        double(windows) / t / 1e6, t / regions * 1e6, (unsigned long long)windows);
        }
    }
    std::vector<std::deque<BenchRead>> reads(pool.size());
    for (size_t i = 0; i < pool.size(); ++i)
        for (std::string& r : pool[i].reads) reads[i].emplace_back(r);
    uint64_t bases = 0;
    const double t = seconds([&] {
        for (int r = 0; r < regions; ++r) bases += cutReads(pool[size_t(r) % pool.size()], reads[size_t(r) % pool.size()], 10);
    });
    std::printf("%-28s %4d %12.2f %12.2f %10llu\n", "sequence list: cut reads", 10,
                double(regions) * kReads * kReadLen / t / 1e6, t / regions * 1e6, (unsigned long long)bases);

    // Graph builds over lists made as an assembler makes them: the
    // reference first, then the read segments (cut at N only here, so that
    // every read takes part).
    std::printf("\n%-28s %4s %12s %12s %10s\n", "step", "k", "graphs/s", "us/region", "edges");
    for (int k : {10, 25, 35}) {
        std::vector<std::unique_ptr<GRAPH::ReadSequenceList>> lists;
        for (size_t i = 0; i < pool.size(); ++i) {
            auto list = std::make_unique<GRAPH::ReadSequenceList>(k, 0);
            list->addSequence("ref", "XXX_UNNAMED_XXX", pool[i].ref.data(), 0, kRefLen, 1, true);
            for (size_t j = 0; j < reads[i].size(); ++j)
                list->addRead(&reads[i][j], 0, reads[i][j].length, pool[i].quals[j].data());
            lists.push_back(std::move(list));
        }
        uint64_t edges = 0;
        const double tg = seconds([&] {
            for (int r = 0; r < regions; ++r) edges += buildGraph(*lists[size_t(r) % lists.size()], k);
        });
        std::printf("%-28s %4d %12.1f %12.2f %10llu\n", "k-mer graph: buildGraph", k, regions / tg,
                    tg / regions * 1e6, (unsigned long long)edges);
    }
    return 0;
}
