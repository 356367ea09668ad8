// Realignment targets: stretches of a contig where reads or known indels
// show an indel. A scan marks loci from known-sites records and from the
// CIGARs of well-mapped reads; every marked locus becomes an event, which
// either joins the last pending target (when within its reach) or starts a
// new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/contig.h"

namespace plx {

class ReadCache;
class VCFCache;
struct Interval;

// Scratch of one scan, one per locus.
struct LocusMark {
    enum : int32_t { kIndel = 0x1, kPoint = 0x2, kInsertion = 0x4, kKnown = 0x8 };
    int32_t flags = 0;
    int32_t farestPos = -1;  // furthest exclusive end of the evidence; -1 none
};

// One event, and a pending target made of merged events.
struct TargetEvent {
    enum : int32_t { kPointType = 0x1, kIndelType = 0x2 };

    TargetEvent(const char* contig, uint32_t locusStart, uint32_t locusEnd, int32_t farestPos,
                int32_t type, bool known);
    // Merges an event into this target.
    void absorb(const TargetEvent& e);
    // 0 <= start <= stop and stop - start < 500: only these are cleaned.
    bool isRealignable() const { return start >= 0 && start <= stop && stop - start < 500; }
    // Where the target's reads begin to be held back: max(locusStart, start),
    // or locusStart without an indel span.
    uint32_t cleaningStart() const;

    const char* contig;
    uint32_t locusStart;
    uint32_t locusEnd;
    int32_t farestPos;
    int32_t start = -1;  // first locus of the indel span; -1 none
    int32_t stop = -1;   // last locus of the span, inclusive; -1 none
    int32_t type;        // kPointType | kIndelType
    std::vector<int32_t> pointLoci;
    bool known;
};

// Variant class of a record: 1 SNP alleles, 2 equal-length substitutions,
// 3 length-changing alleles, 4 mixed, 5 unusable (symbolic, breakend or
// "."-flanked), 0 no allele.
int classifyVariant(const char* ref, int refLength, const std::vector<std::string>& alts);

// What one scan reads: the shard's contig and bounds (traces only inside
// the shard), the engine's known-sites caches (windows fetched), its read
// cache, and the current contig's target intervals (null: no interval
// list; the cursor only moves forward within a shard).
struct TargetScan {
    const char* contig = nullptr;
    uint32_t shardStart = 0;
    uint32_t shardEnd = 0;
    std::vector<VCFCache*> knownSites;
    ReadCache* reads = nullptr;
    bool hasIntervalList = false;
    const std::vector<Interval>* contigIntervals = nullptr;
    int32_t intervalIndex = 0;
};

// Scans [low, high) of scan's contig and appends to or merges into pending.
// marks is scratch reused between scans.
void execCreateTarget(TargetScan& scan, Locus low, Locus high, std::vector<LocusMark>& marks,
                      std::vector<TargetEvent>& pending);

}  // namespace plx
