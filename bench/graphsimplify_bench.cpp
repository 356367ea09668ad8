// Sequence-graph simplification and best-path throughput on a haplotype
// caller's typical region, the one kmergraph_bench threads: a reference of
// 300 bases and 100 reads of 150 bases with 1% sequencing errors, here half
// of them also carrying a SNP and a 3-base deletion, so that the graphs have
// a real bubble besides the error tails. Per k-mer size the k-mer graphs are
// built and pruned (factor 2) once, outside the timing; each timed region
// then copies its sequence graph and runs what the single-graph assembler
// runs on it: simplifyGraph, removal of what lies off the reference paths,
// simplifyGraph again, findBestPaths with 128 paths. Prints microseconds per
// region for each step, on the wall clock.
//
// usage: graphsimplify_bench [regions]   (default 2000)
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/graphsimplify/bestpaths.h"
#include "algo/graphsimplify/simplify.h"
#include "algo/kmergraph/graphprune.h"
#include "algo/kmergraph/readthreading.h"
#include "benchsupport.h"

using namespace plx;
using namespace plx::GRAPH;

namespace {

constexpr int kReads = 100, kReadLen = 150, kRefLen = 300;
const char* const kSample = "XXX_UNNAMED_XXX";

using Region = BenchRegion;

Region makeRegion(uint32_t seed) {
    return makeBenchRegion(seed, BenchRegionShape{kRefLen, kReads, kReadLen, 100, 200, 3, 0.01});
}

// The pruned sequence graph of one region, or null when the reference
// repeats a k-mer or the graph has a cycle (the assembler skips those).
struct Prepared {
    int32_t counter = 0;
    std::unique_ptr<SequenceGraph> graph;
};

std::unique_ptr<Prepared> prepare(const Region& g, int k) {
    ReadSequenceList list(k, 0);
    list.addSequence("ref", kSample, g.ref.data(), 0, kRefLen, 1, true);
    for (const std::string& r : g.reads) list.addSequence("read", kSample, r.data(), 0, kReadLen, 1, false);
    KMerFactory store;
    auto out = std::make_unique<Prepared>();
    ReadSequenceKmerGraphBuilder builder(k, &store, &list);
    auto kmerGraph = builder.buildGraph(&out->counter, 0);
    if (!kmerGraph || hasCycle(*kmerGraph)) return nullptr;
    pruneLowWeightChains(2, *kmerGraph);
    out->graph = toSequenceGraph(*kmerGraph, &out->counter);
    return out;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int regions = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (regions <= 0) {
        std::fprintf(stderr, "usage: graphsimplify_bench [regions]\n");
        return 2;
    }
    std::vector<Region> pool;
    for (uint32_t s = 0; s < 16; ++s) pool.push_back(makeRegion(20240601 + s));
    std::printf("regions of %d reads x %d bases over a %d-base reference, %d regions per row\n", kReads,
                kReadLen, kRefLen, regions);
    std::printf("%4s %9s %9s %10s %11s %11s %10s %10s %7s\n", "k", "vertices", "after", "copy us",
                "simplify us", "offref+2 us", "paths us", "total us", "paths");
    for (int k : {10, 25, 35}) {
        std::vector<std::unique_ptr<Prepared>> graphs;
        size_t vertices = 0;
        for (const Region& g : pool) {
            if (auto p = prepare(g, k)) {
                vertices += boost::num_vertices(p->graph->storage());
                graphs.push_back(std::move(p));
            }
        }
        if (graphs.empty()) {
            std::printf("%4d no usable graph\n", k);
            continue;
        }
        double copy = 0, first = 0, second = 0, paths = 0;
        uint64_t pathCount = 0, after = 0, guards = 0;
        std::vector<PathEntry> out;
        for (int r = 0; r < regions; ++r) {
            const Prepared& p = *graphs[size_t(r) % graphs.size()];
            auto t0 = Clock::now();
            auto graph = p.graph->clone();
            copy += since(t0);
            const std::string prefix = "sequenceGraph." + std::to_string(k) + ".";
            try {
                t0 = Clock::now();
                simplifyGraph(false, *graph, prefix + "1_", INT_MAX);
                first += since(t0);
                t0 = Clock::now();
                removeVerticesOffRefPaths(*graph);
                simplifyGraph(false, *graph, prefix + "2_", INT_MAX);
                second += since(t0);
            } catch (const std::runtime_error&) {
                ++guards;
                continue;
            }
            after += boost::num_vertices(graph->storage());
            t0 = Clock::now();
            findBestPaths(*graph, 128, out, false);
            paths += since(t0);
            pathCount += out.size();
        }
        const double us = 1e6 / regions;
        std::printf("%4d %9.1f %9.1f %10.2f %11.2f %11.2f %10.2f %10.2f %7.2f\n", k,
                    double(vertices) / double(graphs.size()), double(after) / regions, copy * us,
                    first * us, second * us, paths * us, (first + second + paths) * us,
                    double(pathCount) / regions);
        if (guards) std::printf("     %llu regions stopped by the loop guard\n", (unsigned long long)guards);
    }
    return 0;
}
