// A small tumor/normal pair for running the tumor/normal algos in process:
// a random 1200-base chr1, a 100-base read every 4 bases (tumor and normal
// in turn, SM T and N), with somatic SNVs at 0-based 499 and 649 on every
// second tumor read over them (the forward ones). Variants: the
// alternative reads at 649 carry two different bases in turn, every read is
// the tumor's, or three of every four tumor reads over a site carry it, on
// both strands.
#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx::testsupport {

// dir/in.bam and dir/ref.fa (with their indexes) open in process, as a
// walker's context takes them.
struct InProcessInputs {
    TempDir dir;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    std::unique_ptr<FAHandle> reference;
    AlgoContext context;
    bool ok = false;

    void open(int32_t mode = kModeTraversal) {
        context.mode = mode;
        context.commandLine = "driver";
        input = openBAMHandle(dir.file("in.bam").c_str(), nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
        context.reads = cache.get();
        reference = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        context.reference = reference.get();
        ok = true;
    }
};

struct TumorNormalPair : InProcessInputs {
    std::string ref;

    enum Variant { kPlain, kTwoAltsAt650, kTumorOnly, kAltsOnBothStrands };

    explicit TumorNormalPair(int32_t mode = kModeTraversal, Variant variant = kPlain) {
        std::mt19937 rng(11);
        ref.assign(1200, 'A');
        for (char& c : ref) c = "ACGT"[rng() % 4];
        writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:1200\n@RG\tID:t\tSM:T\n";
        if (variant != kTumorOnly) sam += "@RG\tID:n\tSM:N\n";
        int n = 0, over[2] = {0, 0};
        for (int pos = 0; pos + 100 <= 1200; pos += 4, ++n) {
            std::string bases = ref.substr(size_t(pos), 100);
            const bool tumor = n % 2 == 0;
            for (int s = 0; s < 2; ++s) {
                const int site = s == 0 ? 499 : 649;
                if (!tumor || pos > site || pos + 100 <= site) continue;
                const int nth = over[s]++;
                if (variant == kAltsOnBothStrands ? nth % 4 == 3 : nth % 2 != 0) continue;
                char& b = bases[size_t(site - pos)];
                const bool second = variant == kTwoAltsAt650 && s == 1 && over[s] % 4 == 3;
                b = second ? (b == 'G' ? 'T' : 'G') : (b == 'A' ? 'C' : 'A');
            }
            sam += "r" + std::to_string(n) + "\t" + (n % 4 < 2 ? "0" : "16") + "\tchr1\t" +
                   std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" + bases + "\t" +
                   std::string(100, 'I') + "\tRG:Z:" + (tumor || variant == kTumorOnly ? "t" : "n") +
                   "\n";
        }
        writeFile(dir.file("in.sam"), sam);
        if (run("cd " + quote(dir.path) +
                " && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null"
                " && samtools index in.bam") != 0) {
            return;
        }
        open(mode);
    }

    // Runs algo over chr1 in one shard as a walker does, in read window
    // steps of 100, and ends the run. inspect sees the engine after the
    // shard's last step, eachStep after every step.
    template <class Inspect, class EachStep>
    void runShard(Algo& algo, Inspect inspect, EachStep eachStep) {
        algo.init();
        const Interval chr1{"chr1", 0, 1200};
        const Shard shard{"chr1", 0, 1200, 0, 0, &chr1};
        AlgoContext walker = context;
        std::unique_ptr<ReadCache> clone = cache->clone(nullptr);
        FAHandle ownReference(*reference);
        walker.reads = clone.get();
        walker.reference = &ownReference;
        walker.shard = shard;
        std::unique_ptr<Algo::Engine> engine = algo.createEngine(&walker);
        walker.contig = clone->setContig("chr1");
        engine->beginRegion();
        Locus lo = engine->start;
        for (Locus pos = 0; pos < 1200; pos += 100) {
            const Locus stepEnd = std::min<Locus>(pos + 100, 1200);
            if (stepEnd > lo) clone->advance(lo, stepEnd);
            lo = stepEnd;
            engine->processReads(pos, stepEnd);
            eachStep(*engine);
            lo = std::min(lo, engine->start);
        }
        inspect(*engine);
        algo.processResult(&shard, engine->endRegion());
        algo.destroyEngine(std::move(engine));
        algo.done();
        commitOutputs();  // the end of the run
    }
    template <class Inspect>
    void runShard(Algo& algo, Inspect inspect) {
        runShard(algo, inspect, [](Algo::Engine&) {});
    }
    void runShard(Algo& algo) {
        runShard(algo, [](Algo::Engine&) {});
    }
};

}  // namespace plx::testsupport
