// The structural-variant detection run over the sorted evidence files: the
// effective parameters, the SV type switches, breakpoint loading into packed
// points, point merging, the SV text and its final sort.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/packedseq.h"
#include "algo/sv/tnsv.h"
#include "base/contig.h"

namespace plx {

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;

// SV type switches: bits of parseSVTypeList.
enum SVTypeBit : uint32_t { kSvDel = 1, kSvInv = 2, kSvDup = 4, kSvFus = 8, kSvAll = 15 };

// The bit of one type name (any case), 0 after reporting an unknown one.
uint32_t svTypeCode(const char* token, size_t length);
// A comma-separated list; "-X" removes X from "ALL" and is ignored without it.
uint32_t parseSVTypeList(const std::string& text);

// Contig name to its points, in position order.
using PointMap = std::map<std::string, std::vector<PointMtStruct>>;

// A group of merged points sharing one alive flag.
struct PMUGroup {
    struct Member {
        std::string contig;
        uint64_t index;
    };
    bool alive = true;
    std::vector<Member> members;
};

inline bool pointAlive(const PointMtStruct& p, const std::vector<PMUGroup>& groups) {
    return p.group >= 0 ? groups[size_t(p.group)].alive : p.alive;
}

// Points of the evidence lines of the listed contigs; the number of lines read.
uint64_t loadBreakpoints(VCFCache& evidence, const std::vector<Contig>& contigs, bool synMode,
                         float minMapQ, PackedSeqArena& arena, PointMap& points);
// Contig name -> number, for the contigs of the list that carry points, and
// their records in number order.
void buildContigIndex(const std::vector<Contig>& contigs, const PointMap& points,
                      std::map<std::string, int32_t>& index, std::vector<Contig>& ordered);
uint64_t countPoints(const PointMap& points);
// The automatic sv_min_read_support and the points with support above 3.
int32_t autoMinReadSupport(const PointMap& points, uint64_t* wellSupported);

// Merging of points that show one stretch of DNA.
bool findExactOverlap(const std::string& seqA, const std::string& seqB, std::string parts[4],
                      int32_t anchorA, int32_t anchorB);
void splitUnionSequence(std::string parts[4], int32_t shift, const std::string& seqA,
                        const std::string& seqB, int32_t anchorA, int32_t anchorB);
void assignMergedSequence(PointMtStruct& point, std::vector<PMUGroup>& groups,
                          const std::string& left, const std::string& right, int16_t groupIndex,
                          const PMUGroup::Member& member, PackedSeqArena& store);
bool mergeOverlappingPoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups,
                            const PMUGroup::Member& memberA, const PMUGroup::Member& memberB,
                            PackedSeqArena& store);

// The detection run: reads the evidence files, writes the sorted SV VCF to
// svVcfPath (through svVcfPath + ".unsorted") and removes scratchName.
// samples: normal, then tumor. Returns 0; failures are exceptions (among
// them a realignment command that fails), after which neither the text nor
// scratchName is left.
int RunSVDetection(const std::string& algoName, thread_coop* pool, const std::string& dataPath,
                   const std::string& matePath, const std::string& svVcfPath,
                   const TNsvParams& param, const std::vector<std::string>& samples,
                   const char* svMapCmd, const char* referencePath, const std::string& scratchName,
                   const std::vector<std::string>& pileupNames, const std::vector<Contig>& contigs,
                   bool debug, FAHandle* reference, ReadCache* reads, int32_t tumorSampleId,
                   const TNsvParams& stageParam, const std::string& tempDir);

}  // namespace plx
