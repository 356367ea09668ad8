// K-mer path graph throughput on a haplotype caller's typical region: a
// reference of 300 bases and 100 reads of 150 bases carrying a SNP and a
// small deletion on half of them and a few sequencing errors. Per region the
// all-unique k-mer graph at k 10 is built once (not timed), then timed:
// conversion to the path graph and the refinement loop up to the read length
// as the multi-k-mer assembler runs it (loop and long-indel tests, links
// forced only on a clean graph, early end when no topology change can come
// before the read length), and the path enumeration. Prints regions per
// second and microseconds per region, on the wall clock.
//
// usage: kmerpathgraph_bench [regions]   (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algo/kmergraph/readthreading.h"
#include "algo/kmerpathgraph/kmerpathrefine.h"
#include "benchsupport.h"

using namespace plx;
using namespace plx::GRAPH;

namespace {

constexpr int kReads = 100, kReadLen = 150, kRefLen = 300, kMinK = 10, kLongIndelLimit = 100;

struct Region : BenchRegion {
    std::unique_ptr<ReadSequenceList> list;
};

Region makeRegion(uint32_t seed) {
    Region g;
    static_cast<BenchRegion&>(g) = makeBenchRegion(seed, BenchRegionShape{kRefLen, kReads, kReadLen, 140, 170, 4, 0.005});
    g.list = std::make_unique<ReadSequenceList>(kMinK, 0);
    g.list->addSequence("ref", "XXX_UNNAMED_XXX", g.ref.data(), 0, kRefLen, 1, true);
    for (const std::string& r : g.reads) g.list->addSequence("read", "XXX_UNNAMED_XXX", r.data(), 0, kReadLen, 1, false);
    return g;
}

struct Outcome {
    uint64_t steps = 0, paths = 0, pieces = 0;
};

// Conversion, refinement and enumeration over one built k-mer graph.
void refine(const KMerFactory& factory, const SeqKmerGraph& graph, const ReadSequenceKmerGraphBuilder& builder,
            const std::string& ref, KmerPathGraph*& current, KmerPathGraph*& other, Outcome& o) {
    convertKmerGraphToKmerPathGraph(factory, graph, *current, builder);
    std::vector<PathEntry> pieces;
    bool checkLoop = true, longIndel = false;
    int32_t topChange = 0;
    for (int32_t k = kMinK + 1;; ++k) {
        if (k > kReadLen && !checkLoop && !longIndel) break;
        bool loopFree = true;
        if (checkLoop) {
            if (current->hasLoop()) {
                loopFree = false;
            } else {
                longIndel = current->hasLongIndel(kLongIndelLimit);
                checkLoop = false;
            }
        } else if (longIndel) {
            longIndel = current->hasLongIndel(kLongIndelLimit);
        }
        const bool connectSingle = loopFree && !longIndel;
        fixupKmerPathGraph(*current, *other, pieces, ref, k >= kReadLen / 3, false, connectSingle);
        ++o.steps;
        if (connectSingle && topChange < k) {
            topChange = nextKmerSizeTopChange(*other, kReadLen);
            if (topChange >= kReadLen) {
                std::swap(current, other);
                break;
            }
        }
        std::swap(current, other);
    }
    std::vector<PathEntry> paths;
    current->enumeratePaths(paths, false);
    o.paths += paths.size();
    o.pieces += pieces.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int regions = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (regions <= 0) {
        std::fprintf(stderr, "usage: kmerpathgraph_bench [regions]\n");
        return 2;
    }
    std::vector<Region> pool;
    for (uint32_t s = 0; s < 16; ++s) pool.push_back(makeRegion(20240611 + s));
    // The k-mer graphs are built once per pooled region; conversion reads
    // the builder's sequences, so builders and graphs stay alive.
    struct Built {
        KMerFactory factory;
        int32_t counter = 0;
        std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
        std::unique_ptr<SeqKmerGraph> graph;
    };
    std::vector<std::unique_ptr<Built>> built;
    for (const Region& g : pool) {
        auto b = std::make_unique<Built>();
        b->builder = std::make_unique<ReadSequenceKmerGraphBuilder>(kMinK, &b->factory, g.list.get(), false, 1, true);
        b->graph = b->builder->buildGraphAllUnique(&b->counter, 0);
        built.push_back(std::move(b));
    }
    std::printf("regions of %d reads x %d bases over a %d-base reference, %d regions\n", kReads, kReadLen, kRefLen,
                regions);
    // Two graphs per thread of work, reused from region to region as the
    // assembler's rotation reuses them within one.
    KmerPathGraph a, b;
    KmerPathGraph *current = &a, *other = &b;
    Outcome o;
    const double t = seconds([&] {
        for (int r = 0; r < regions; ++r) {
            const size_t i = size_t(r) % pool.size();
            refine(built[i]->factory, *built[i]->graph, *built[i]->builder, pool[i].ref, current, other, o);
        }
    });
    std::printf("%-36s %12s %12s %10s %10s %10s\n", "step", "regions/s", "us/region", "k steps", "paths", "pieces");
    std::printf("%-36s %12.1f %12.2f %10llu %10llu %10llu\n", "path graph: convert + refine + paths", regions / t,
                t / regions * 1e6, (unsigned long long)o.steps, (unsigned long long)o.paths,
                (unsigned long long)o.pieces);
    return 0;
}
