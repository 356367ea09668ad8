// Candidate haplotypes of an active region, their events against the
// reference haplotype, and the per-region set that keeps each distinct
// sequence once. Broken invariants of the events walk are assertions; a null
// haplotype given to the set throws std::runtime_error.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/haplotype/cigar.h"

namespace plx {

namespace haplotype_detail {
constexpr std::array<int32_t, 256> makeBaseIndexTable() {
    std::array<int32_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}
}  // namespace haplotype_detail

// A/a 0, C/c 1, G/g 2, T/t 3, every other byte 4; indexed by the unsigned
// byte value.
inline constexpr std::array<int32_t, 256> baseIndexTable = haplotype_detail::makeBaseIndexTable();

inline bool isCalledBase(char base) {
    return baseIndexTable[static_cast<unsigned char>(base)] <= 3;
}

// A new array of length + 1 bytes: the bases and a NUL (2 bytes for an
// empty text). Freed with delete[].
char* copyBases(const char* bases, uint64_t length);

struct GenomeLoc {
    int32_t contigIndex = 0;
    int32_t start = 0;   // 0-based, first base
    int32_t stop = 0;    // 0-based, after the last base
    std::string contig;  // empty: unmapped
};

// "contig:start-stop" as stored, or "unmapped" for an empty contig name.
std::string locationText(const std::string& contig, int32_t start, int32_t stop);

class Event;

class Haplotype {
  public:
    Haplotype() = default;
    Haplotype(const Haplotype&) = delete;
    Haplotype& operator=(const Haplotype&) = delete;
    virtual ~Haplotype();

    // Appends this haplotype's differences against ref, in CIGAR order.
    // This haplotype must not start before ref, and its CIGAR's reference
    // span must lie inside ref's bases.
    void getEvents(const Haplotype& ref, std::vector<Event>& events) const;

    // "bases=...,len=...,GenomeLoc=...,isRef=t|f,score=N*.001,cigar=..."; the
    // score (times 1000) only when withScore is set, else 0.
    std::string toString(bool withScore) const;

    // toString, then ",events=EventMap{" with "location/allele," per event
    // against ref and "}"; no line end.
    void dump(FILE* out, const Haplotype& ref, bool withScore) const;

    std::string_view sequence() const { return {bases ? bases : "", size_t(length)}; }

    const char* bases = nullptr;  // owned (delete[]) when ownsBases
    uint64_t length = 0;
    GenomeLoc location;
    bool isRef = false;
    double score = 0;
    Cigar cigar;  // against the reference from location.start
    bool ownsBases = false;
};

class Event {
  public:
    enum Type : int32_t { kSNP = 0, kInsertion = 1, kDeletion = 2, kSoftClip = 3 };

    // The allele: length bases of the haplotype from offset on.
    std::string_view allele() const { return {haplotype->bases + offset, size_t(length)}; }

    int32_t type = kSNP;
    int32_t contigIndex = 0;
    int32_t start = 0;  // reference interval [start, end), anchor base included
    int32_t end = 0;
    std::string contig;
    const Haplotype* haplotype = nullptr;  // not owned
    int32_t offset = 0;
    int32_t length = 0;
};

// The haplotypes of one region, each distinct sequence once, owned.
class AssemblyResultSet {
  public:
    // Shorter sequence first, then bytewise (unsigned).
    struct BasesOrder {
        bool operator()(const Haplotype* a, const Haplotype* b) const;
    };

    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

    // Stores a deep copy of h unless a haplotype with the same bases is
    // held; returns whether it was added. The first reference haplotype
    // added becomes refHaplotype. A null h throws std::runtime_error.
    bool add(const Haplotype* h);
    // Deletes every haplotype.
    void clear();

    std::set<const Haplotype*, BasesOrder> uniqueSet;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;  // insertion order
    Haplotype* refHaplotype = nullptr;
};

}  // namespace plx
