// What one region piece carries from its fetch to its records.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "algo/hapcall/assemblystages.h"
#include "algo/hapcall/readrealign.h"
#include "algo/hapcall/varmap.h"
#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "readdata/regions/interval.h"

namespace plx {

// The assemblers a region runs by assemble_mode (bit 8: the multi-k-mer
// assembler; 0 read threading, 1 and 4 read threading below resampleDepth
// and the feature graph from it, 2 the feature graph, 3 both, others
// none); given alleles take read threading only; mode 4 alone adds the
// feature graph when read threading finds fewer than two haplotypes.
AssemblerChoice zavuAssemblers(int32_t mode, bool hasGiven, int32_t depth, int32_t resampleDepth);

// Region debug lines of all engines print under it.
std::mutex& zavuDebugMutex();

struct ZAvuzevuredo::Engine::RegionData {
    Interval active;    // the piece
    Interval padded;    // 100 bases around it, within the contig
    Interval callable;  // after trimming
    Interval extended;  // the callable span with its padding
    std::vector<char> ref;  // bases of padded
    std::list<Read*> reads;
    std::vector<ReadClip> clips;  // of padded, for assembly
    VarMap given;                  // the given sites of the piece
    std::deque<std::string> givenBases;
    int32_t depth = 0;
    int32_t debug = 0;
    bool assembled = false;  // by a pool job
    bool scored = false;     // likewise
    // screenTumorReads, asked on the walker: a job calls nothing virtual,
    // so a failed engine can wait for its jobs while it is destroyed.
    bool screenTumor = true;
    Haplotype refHaplotype;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;  // trimmed
    // What scoring the reads against the haplotypes leaves for the call.
    struct Scores {
        int32_t debug = 0;  // of the callable span
        VarMap varMap;      // takes over the given sites
        std::vector<Allele> hapAlleles;
        std::vector<const Haplotype*> hapList;
        const Haplotype* ref = nullptr;
        std::vector<ReadClip> clips;    // of the extended span
        std::vector<ReadClip> working;  // realigned
        std::vector<std::unique_ptr<RealignedRead>> realigned;  // what working points to
        std::vector<int> links, flags;
        std::vector<double> matrix;  // clips x haplotypes
        AreaInfo both, tumorArea, normalArea;
        bool haveArea = false;
    } scores;
};

}  // namespace plx
