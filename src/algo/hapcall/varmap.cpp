// Candidate alleles of an active region by position.
#include "algo/hapcall/varmap.h"

#include <algorithm>
#include <cstring>

#include "algo/hapcall/breakend.h"
#include "algo/vcall/genotype.h"
#include "base/check.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

bool isACGT(const char* bases, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const char c = bases[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    return true;
}

// The variant-type bit an event of each type needs: SNP, insertion,
// deletion, soft clip (a single breakend).
constexpr int32_t kEventTypeMask[] = {kAlleleSNP, kAlleleIndel, kAlleleIndel, kAlleleBreakend};

}  // namespace

const Haplotype* addHaplotypeEvents(std::span<const std::unique_ptr<Haplotype>> haplotypes,
                                    int32_t variantTypes, bool givenOnly, VarMap& varMap,
                                    std::vector<Allele>& hapAlleles,
                                    std::vector<const Haplotype*>& hapList) {
    const Haplotype* ref = nullptr;
    for (const auto& h : haplotypes) {
        if (h->isRef) {
            ref = h.get();
            break;
        }
    }
    PLX_ASSERT(ref != 0);
    hapAlleles.reserve(haplotypes.size());
    hapList.reserve(haplotypes.size());
    std::vector<Event> events;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype& h = *haplotypes[i];
        events.clear();
        h.getEvents(*ref, events);
        // The haplotype's previous kept event.
        int64_t lastStart = -1;
        int64_t lastEnd = -1;
        int32_t lastType = -1;
        const char* lastAlt = nullptr;
        for (const Event& ev : events) {
            if (!(variantTypes & kEventTypeMask[ev.type])) continue;
            if (givenOnly && varMap.find(uint32_t(ev.start)) == varMap.end()) continue;
            const char* refBases = ref->bases + (ev.start - ref->location.start);
            const char* altBases = h.bases + ev.offset;
            if (!isACGT(refBases, ev.end - ev.start) || !isACGT(altBases, ev.length)) continue;
            if (ev.type == Event::kSoftClip) {
                // A breakend is an allele of its own: it neither widens
                // the entry before it nor is widened by the next event.
                varMap[uint32_t(ev.start)].push_back(VarMapEntry{
                    int32_t(i), Allele{refBases, ev.end - ev.start, 0}, Allele{altBases, ev.length, 0},
                    ev.offset == 0 ? VarMapEntry::kBreakendBefore : VarMapEntry::kBreakendAfter});
                lastStart = lastEnd = -1;
                lastType = ev.type;
                lastAlt = nullptr;
                continue;
            }
            // An insertion right after a deletion is anchored on a deleted
            // base: as a record of its own it would claim a base the
            // haplotype lacks, so it joins the deletion's allele.
            const bool afterDeletion = lastType == Event::kDeletion && ev.type == Event::kInsertion &&
                                       ev.start == lastEnd - 1 && altBases == lastAlt;
            const int64_t start = afterDeletion ? lastStart : ev.start;
            std::vector<VarMapEntry>& list = varMap[uint32_t(start)];
            if ((lastStart == ev.start || afterDeletion) && !list.empty()) {
                // A SNP and an indel on one anchor make one allele.
                VarMapEntry& last = list.back();
                last.ref.length = std::max(last.ref.length, int32_t(ev.end - start));
                last.alt.length = std::max(last.alt.length, ev.length);
            } else {
                VarMapEntry entry;
                entry.hapIndex = int32_t(i);
                entry.ref = Allele{refBases, ev.end - ev.start, 0};
                entry.alt = Allele{altBases, ev.length, 0};
                entry.kind = ev.type == Event::kSNP ? VarMapEntry::kSNPEntry : VarMapEntry::kIndelEntry;
                list.push_back(entry);
            }
            if (!afterDeletion) {
                lastStart = ev.start;
                lastEnd = ev.end;
                lastAlt = altBases;
            }
            lastType = ev.type;
        }
        hapAlleles.push_back(Allele{h.bases, int32_t(h.length), h.isRef ? 1 : 0});
        hapList.push_back(&h);
    }
    return ref;
}

void addGivenSite(const VCFRecordView& record, Locus paddedEnd, std::deque<std::string>& givenBases,
                  VarMap& given) {
    GivenAlleles alleles;
    normaliseGivenRecord(record, alleles);
    const Allele& refAllele = alleles.ref;
    if (refAllele.length == 0) return;
    const Locus pos = alleles.pos;
    // The bases outlive the input's window: the task keeps its own copy.
    const auto keep = [&givenBases](const Allele& a) {
        const std::string& bases = givenBases.emplace_back(a.bases, size_t(a.length));
        return Allele{bases.data(), a.length, 0};
    };
    if (alleles.alts.empty()) {
        // The site holds its place without an ALT.
        if (uint64_t(pos) + 1 > paddedEnd) return;
        const Allele ref = keep(Allele{refAllele.bases, 1, 0});
        given[pos].push_back(VarMapEntry{-1, ref, Allele{ref.bases, 0, 0}, VarMapEntry::kSNPEntry});
        return;
    }
    if (uint64_t(pos) + uint64_t(refAllele.length) > paddedEnd) return;
    if (alleleTypeMask(refAllele, alleles.alts) == 0) return;
    const Allele ref = keep(refAllele);
    std::vector<VarMapEntry>& entries = given[pos];
    for (const Allele& alt : alleles.alts) {
        // An ALT equal to REF is no variant.
        if (alt == refAllele) continue;
        entries.push_back(VarMapEntry{
            -1, ref, keep(alt),
            alt.length != ref.length ? VarMapEntry::kIndelEntry : VarMapEntry::kSNPEntry});
    }
}

size_t normalisedAlleleBytes(VarMap::const_iterator first, VarMap::const_iterator last) {
    // A breakend allele is one byte longer than its event's bases.
    size_t count = 0;
    for (auto it = first; it != last; ++it) {
        int32_t maxRef = 0;
        for (const VarMapEntry& e : it->second) maxRef = std::max(maxRef, e.ref.length);
        for (const VarMapEntry& e : it->second) {
            if (e.alt.length != 0 && (e.ref.length < maxRef || e.kind != VarMapEntry::kSNPEntry)) {
                count += size_t(e.alt.length + maxRef - e.ref.length) +
                         (e.kind >= VarMapEntry::kBreakendBefore ? 1 : 0);
            }
        }
    }
    return count;
}

void collectSiteAlleles(std::span<const VarMapEntry> entries, const char* reference,
                            bool givenOnly, std::span<uint8_t> hapSeen, char*& cursor,
                            SiteAlleles& out) {
    int32_t maxRef = 0;
    for (const VarMapEntry& e : entries) {
        if (!givenOnly || e.hapIndex < 0) maxRef = std::max(maxRef, e.ref.length);
    }
    out.maxRef = maxRef;
    std::vector<Allele>& alleles = out.alleles;
    std::vector<std::vector<int32_t>>& support = out.support;
    alleles.clear();
    support.resize(1);
    support[0].clear();
    bool allSNP = true;
    for (const VarMapEntry& e : entries) {
        if (e.alt.length == 0) continue;
        Allele refAllele = e.ref;
        Allele alt = e.alt;
        if (e.hapIndex < 0) {
            refAllele.bases = reference;
        } else {
            hapSeen[size_t(e.hapIndex)] = 1;
            if (givenOnly && refAllele.length > maxRef) continue;
        }
        const bool isSNP = refAllele.length == 1 && alt.length == 1;
        if (e.kind >= VarMapEntry::kBreakendBefore) {
            // Anchor, clipped bases and the dot; no reference bases
            // follow, whatever maxRef is.
            alt = writeBreakendAllele(e.kind == VarMapEntry::kBreakendBefore, alt, refAllele.bases[0],
                                      maxRef, cursor);
            cursor += alt.length;
        } else if (refAllele.length < maxRef || e.kind != VarMapEntry::kSNPEntry) {
            char* w = cursor;
            w[0] = e.kind != VarMapEntry::kSNPEntry ? refAllele.bases[0] : alt.bases[0];
            std::copy(alt.bases + 1, alt.bases + alt.length, w + 1);
            std::copy(refAllele.bases + refAllele.length, refAllele.bases + maxRef, w + alt.length);
            const int32_t appended = maxRef - refAllele.length;
            alt.length += appended;
            alt.tail = appended;
            alt.bases = w;
            cursor += alt.length;
        }
        const int found = findAllele(alleles, alt);
        if (found < 0) {
            if (givenOnly && e.hapIndex >= 0) continue;
            alleles.push_back(alt);
            support.emplace_back();
            if (e.hapIndex >= 0) support.back().push_back(e.hapIndex);
        } else if (e.hapIndex >= 0) {
            support[size_t(found) + 1].push_back(e.hapIndex);
        }
        allSNP = allSNP && isSNP;
    }
    for (size_t h = 0; h < hapSeen.size(); ++h) {
        if (!hapSeen[h]) support[0].push_back(int32_t(h));
        hapSeen[h] = 0;
    }
    out.allSNP = allSNP;
}

}  // namespace plx
