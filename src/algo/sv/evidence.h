// Structural-variant evidence of one step window: abnormal read pairs as
// mate lines, and tumor soft-clip breakpoints grouped by clipped sequence and
// checked against the normal reads spanning them as data lines. Both line
// forms are VCF-shaped text for the external sorter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/tnsv.h"
#include "readdata/bam/bamrecord.h"

namespace plx {

class Read;
struct MergedBamHeader;
class thread_coop;

// One soft clip of one tumor read, and (same fields) one group of them.
struct ClipCandidate {
    uint32_t pos = 0;  // read start for 'L', read end for 'R'
    const char* clip = nullptr;
    uint32_t clipLen = 0;
    const char* anchor = nullptr;
    uint32_t anchorLen = 0;
    int side = 0;  // 0 'L', 1 'R'
    uint32_t count = 1;
    uint32_t mapqSum = 0;
    uint32_t refExtent = 0;
    uint32_t thresholdClipLen = 0;
    int state = 0;  // 0 open, 1 grouped (a group: kept), 2 dropped
};

// {lowest start of 'L', lowest start of 'R', highest end of 'L', highest end of 'R'}.
struct LocusExtents {
    uint32_t v[4] = {2147483647u, 2147483647u, 0, 0};
};

struct SvEvidenceStep {
    const char* contig;
    uint32_t regionStart, regionEnd, fetchStart, fetchEnd;
    const TNsv::OncoSVAlgoParam* param;
    int32_t tumorSampleId;
    std::FILE* dataFile;
    std::FILE* mateFile;
    const MergedBamHeader* header;  // contig names of mates
    thread_coop* pool;              // may be null
};

// Containers kept across the steps of one engine.
struct SvEvidenceScratch {
    struct MateRecord {
        const Read* read;
        int abnormality;
        bool tumor;
    };
    std::vector<MateRecord> mates;
    std::vector<BamRecord> mateCores;  // what bam_record_compare_full orders
    std::vector<uint32_t> mateOrder;
    std::vector<uint64_t> tumorCoverage;
    std::vector<const Read*> referenceReads;
    std::map<uint32_t, std::vector<ClipCandidate>[2]> clipLoci;
    std::map<uint32_t, LocusExtents> locusExtents;
    std::map<uint32_t, std::vector<ClipCandidate>> groupsByLocus;
    std::vector<ClipCandidate*> order;
    std::vector<std::pair<uint32_t, std::string>> lines;
    std::string line;
};

// The abnormality class of a paired read: 0 mate on another contig or too
// far or the wrong way round, 1 same strand, 2 mate unmapped; -1 a normal
// pair. Does not look at the read's own region or mapping quality.
int abnormalPairClass(const Read& read, int32_t minGap, int32_t maxGap);

// Writes the mate and data lines of one step.
void collectSvEvidence(const SvEvidenceStep& step, const std::list<Read*>& reads,
                       SvEvidenceScratch& scratch);

// Checks group against the reads of the other sample and the unclipped tumor
// reads spanning its breakpoint; lo and hi bound the reads looked at.
void compareWithSpanningReads(const std::vector<const Read*>& referenceReads, ClipCandidate& group,
                              uint32_t lo, uint32_t hi, int32_t minMutLen, int32_t tumorSampleId);

struct AlignedBlock {
    int32_t refStart, refEnd, readOffset;
};
// The read offset of reference position pos, or -1 when no block holds it.
int64_t queryOffsetAt(int64_t pos, const std::vector<AlignedBlock>& blocks);

}  // namespace plx
