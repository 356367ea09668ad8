// A small tumor/normal pair for running the tumor/normal algos in process:
// a random 1200-base chr1, a 100-base read every 4 bases (tumor and normal
// in turn, SM T and N), with somatic SNVs at 0-based 499 and 649 on every
// second tumor read over them (all of one strand). Variants: the
// alternative reads at 649 carry two different bases in turn, every read is
// the tumor's, three of every four tumor reads over a site carry it, on
// both strands, or 649 has an insertion of 3 bases after it instead (on the
// reads that hold it whole) and four more tumor reads, one a strand of
// each: ending with it, and beginning with it at 650 (its bases
// soft-clipped).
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

    enum Variant { kPlain, kTwoAltsAt650, kTumorOnly, kAltsOnBothStrands, kInsertionAt650 };
    std::string inserted;  // kInsertionAt650: the inserted bases

    explicit TumorNormalPair(int32_t mode = kModeTraversal, Variant variant = kPlain) {
        std::mt19937 rng(11);
        ref.assign(1200, 'A');
        for (char& c : ref) c = "ACGT"[rng() % 4];
        writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:1200\n@RG\tID:t\tSM:T\n";
        if (variant != kTumorOnly) sam += "@RG\tID:n\tSM:N\n";
        // Bases unlike the reference on either side, so that the insertion
        // has one place.
        auto unlike = [](char a, char b) {
            for (const char c : {'A', 'C', 'G', 'T'}) {
                if (c != a && c != b) return c;
            }
            return 'N';
        };
        inserted = {unlike(ref[650], 'N'), 'N', unlike(ref[649], 'N')};
        inserted[1] = unlike(inserted[0], inserted[2]);
        auto add = [&](const std::string& name, bool reverse, int pos, const std::string& cigar,
                       const std::string& bases, bool tumor) {
            sam += name + "\t" + (reverse ? "16" : "0") + "\tchr1\t" + std::to_string(pos + 1) +
                   "\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\t" +
                   std::string(bases.size(), 'I') +
                   "\tRG:Z:" + (tumor || variant == kTumorOnly ? "t" : "n") + "\n";
        };
        int n = 0, over[2] = {0, 0};
        for (int pos = 0; pos + 100 <= 1200; pos += 4, ++n) {
            std::string bases = ref.substr(size_t(pos), 100);
            std::string cigar = "100M";
            const bool tumor = n % 2 == 0;
            for (int s = 0; s < 2; ++s) {
                const int site = s == 0 ? 499 : 649;
                if (!tumor || pos > site || pos + 100 <= site) continue;
                const int nth = over[s]++;
                if (variant == kAltsOnBothStrands ? nth % 4 == 3 : nth % 2 != 0) continue;
                if (variant == kInsertionAt650 && s == 1) {
                    const int before = site + 1 - pos;
                    if (before > 96) continue;
                    bases = bases.substr(0, size_t(before)) + inserted +
                            bases.substr(size_t(before), size_t(97 - before));
                    cigar = std::to_string(before) + "M3I" + std::to_string(97 - before) + "M";
                    continue;
                }
                char& b = bases[size_t(site - pos)];
                const bool second = variant == kTwoAltsAt650 && s == 1 && over[s] % 4 == 3;
                b = second ? (b == 'G' ? 'T' : 'G') : (b == 'A' ? 'C' : 'A');
            }
            add("r" + std::to_string(n), n % 4 >= 2, pos, cigar, bases, tumor);
        }
        if (variant == kInsertionAt650) {
            for (const bool reverse : {false, true}) {
                const std::string strand = reverse ? "2" : "1";
                add("end" + strand, reverse, 553, "97M3I", ref.substr(553, 97) + inserted, true);
                add("begin" + strand, reverse, 650, "3S97M", inserted + ref.substr(650, 97), true);
            }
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
