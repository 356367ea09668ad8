// Candidate alleles of an active region by position.
#include "algo/hapcall/varmap.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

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

// What a haplotype shows over a given allele's stretch of the reference.
enum class GivenMatch { kReference, kAllele, kOther };

// A given allele at pos and the stretch of the reference it can lie on.
struct GivenStretch {
    Locus pos = 0;
    VarMapEntry entry;  // a copy: the haplotypes' entries join its list
    RefStretch stretch;
};

// The reference window a region's haplotypes are matched over.
struct RefWindow {
    const char* bases = nullptr;
    Locus lo = 0;  // bases[0]
    Locus hi = 0;

    char at(Locus x) const { return bases[x - lo]; }
    const char* from(Locus x) const { return bases + (x - lo); }
};

// The outermost places an insertion of n bases ins before q, or (ins null)
// the deletion of [q, q + n), slides to along the repeat it sits in: where
// the insertion goes, or the first deleted base.
struct Slide {
    Locus left = 0;
    Locus right = 0;
};
Slide slide(const RefWindow& w, Locus q, const char* ins, Locus n) {
    Slide s{q, q};
    if (ins) {
        // The inserted bases rotate as they slide: the base that leaves
        // their end to the left, or their start to the right.
        const auto leaving = [&](Locus k) { return ins[k % n]; };
        while (s.left > w.lo && w.at(s.left - 1) == leaving(n - 1 - (q - s.left) % n)) --s.left;
        while (s.right < w.hi && w.at(s.right) == leaving(s.right - q)) ++s.right;
    } else {
        while (s.left > w.lo && w.at(s.left - 1) == w.at(s.left - 1 + n)) --s.left;
        while (s.right + n < w.hi && w.at(s.right) == w.at(s.right + n)) ++s.right;
    }
    return s;
}

// The anchor before a place, or the window's first base.
Locus anchorOf(const RefWindow& w, Locus place) {
    return place > w.lo ? place - 1 : w.lo;
}

// The stretch an insertion or deletion (as slide takes them) can lie on:
// every base its placements anchor on or delete.
RefStretch slideStretch(const RefWindow& w, Locus q, const char* ins, Locus n) {
    const Slide s = slide(w, q, ins, n);
    return RefStretch{anchorOf(w, s.left), ins ? s.right : s.right + n};
}

// A given allele's change at pos: REF (the reference's bases) and ALT
// without the bases they share at either end.
struct GivenChange {
    Locus q = 0;  // the first changed base, where an insertion goes
    int32_t deleted = 0;
    int32_t inserted = 0;
    const char* insertedBases = nullptr;

    // Only a plain insertion or deletion slides: a SNP, MNP or complex
    // change stays on its REF bases, as does an ALT that is the
    // reference's own bases (its record's REF being another).
    bool slides() const { return (deleted > 0) != (inserted > 0); }
    // As slide takes a plain insertion or deletion.
    const char* slidBases() const { return inserted > 0 ? insertedBases : nullptr; }
    Locus slidLength() const { return Locus(inserted > 0 ? inserted : deleted); }
};

// The change of a given allele with an ALT whose REF lies in the window.
GivenChange givenChange(Locus pos, const VarMapEntry& e, const RefWindow& w) {
    const char* ref = w.from(pos);
    const int32_t refLength = e.ref.length;
    const Allele& alt = e.alt;
    int32_t lead = 0;
    while (lead < refLength && lead < alt.length && alt.bases[lead] == ref[lead]) ++lead;
    int32_t trail = 0;
    while (trail < refLength - lead && trail < alt.length - lead &&
           alt.bases[alt.length - 1 - trail] == ref[refLength - 1 - trail]) {
        ++trail;
    }
    return GivenChange{pos + Locus(lead), refLength - lead - trail, alt.length - lead - trail,
                       alt.bases + lead};
}

// Whether the REF of a given entry at pos lies in the window; a site
// without an ALT holds its first base.
bool inWindow(Locus pos, const VarMapEntry& e, const RefWindow& w) {
    return pos >= w.lo && pos + Locus(e.alt.length > 0 ? e.ref.length : 1) <= w.hi;
}

// The stretch of a given allele at pos: its REF's bases, and for an
// insertion or deletion every place it can slide to; false when its REF
// leaves the window.
bool givenStretch(Locus pos, const VarMapEntry& e, const RefWindow& w, GivenStretch& out) {
    if (!inWindow(pos, e, w)) return false;
    out = GivenStretch{pos, e, RefStretch{pos, pos + Locus(e.alt.length > 0 ? e.ref.length : 1)}};
    if (e.alt.length == 0) return true;
    const GivenChange change = givenChange(pos, e, w);
    if (!change.slides()) return true;
    const RefStretch slid = slideStretch(w, change.q, change.slidBases(), change.slidLength());
    out.stretch.start = std::min(out.stretch.start, slid.start);
    out.stretch.end = std::max(out.stretch.end, slid.end);
    return true;
}

// The stretch an event of a haplotype changes (its anchor included); with
// sliding, that of every equivalent placement of an insertion or deletion,
// and reach more bases on either side.
RefStretch eventStretch(const Event& ev, const RefWindow& w, bool sliding, Locus reach) {
    RefStretch x{Locus(ev.start), Locus(ev.end)};
    if (sliding && (ev.type == Event::kInsertion || ev.type == Event::kDeletion)) {
        const Locus q = x.start + 1;
        const RefStretch slid =
            ev.type == Event::kInsertion
                ? slideStretch(w, q, ev.allele().data() + 1, Locus(ev.length - 1))
                : slideStretch(w, q, nullptr, x.end - q);
        x = RefStretch{std::min(x.start, slid.start), std::max(x.end, slid.end)};
    }
    return RefStretch{x.start > w.lo + reach ? x.start - reach : w.lo,
                      std::min(x.end + reach, w.hi)};
}

// What a haplotype, with events against the window and their stretches,
// shows over the given allele's stretch widened to every event stretch
// that overlaps it: its bases there against the reference's, and against
// the reference's with the given change. seq and expected are scratch.
GivenMatch matchGiven(const GivenStretch& g, std::span<const Event> events,
                      std::span<const RefStretch> stretches, const RefWindow& w, std::string& seq,
                      std::string& expected) {
    Locus start = g.stretch.start, end = g.stretch.end;
    const auto overlaps = [&](const RefStretch& x) { return x.start < end && x.end > start; };
    for (bool grown = true; grown;) {
        grown = false;
        for (const RefStretch& x : stretches) {
            if (overlaps(x) && (x.start < start || x.end > end)) {
                start = std::min(start, x.start);
                end = std::max(end, x.end);
                grown = true;
            }
        }
    }
    // The haplotype's bases over [start, end): the reference with its
    // events applied in CIGAR order. A SNP and an indel may share an
    // anchor, and an insertion may follow a deletion on one of its bases.
    seq.clear();
    bool changed = false;
    Locus cursor = start;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!overlaps(stretches[i])) continue;
        const Event& ev = events[i];
        // A clip's bases lie off the reference.
        if (ev.type == Event::kSoftClip) return GivenMatch::kOther;
        changed = true;
        const Locus s = Locus(ev.start);
        if (cursor <= s) seq.append(w.from(cursor), size_t(s - cursor + 1));
        if (ev.type == Event::kSNP) {
            seq.back() = ev.allele()[0];
        } else if (ev.type == Event::kInsertion) {
            seq.append(ev.allele().substr(1));
        }
        cursor = std::max(cursor, Locus(ev.end));
    }
    if (!changed) return GivenMatch::kReference;
    if (cursor < end) seq.append(w.from(cursor), size_t(end - cursor));
    if (seq == std::string_view(w.from(start), size_t(end - start))) return GivenMatch::kReference;
    const VarMapEntry& e = g.entry;
    if (e.alt.length == 0) return GivenMatch::kOther;
    expected.assign(w.from(start), size_t(g.pos - start));
    expected.append(e.alt.bases, size_t(e.alt.length));
    const Locus refEnd = g.pos + Locus(e.ref.length);
    expected.append(w.from(refEnd), size_t(end - refEnd));
    return seq == expected ? GivenMatch::kAllele : GivenMatch::kOther;
}

// The given-allele entries of varMap, judged per haplotype by sequence: a
// haplotype carrying a given allele at any of its places gets an entry with
// the given REF and ALT; one showing something else over the stretch of an
// allele of the position gets an entry without ALT; the others show REF.
void addGivenSupport(std::span<const std::unique_ptr<Haplotype>> haplotypes, const Haplotype& ref,
                     VarMap& varMap) {
    const RefWindow w{ref.bases, Locus(ref.location.start),
                      Locus(ref.location.start) + Locus(ref.length)};
    std::vector<GivenStretch> given;
    for (const auto& [pos, entries] : varMap) {
        for (const VarMapEntry& e : entries) {
            GivenStretch g;
            if (e.hapIndex < 0 && givenStretch(Locus(pos), e, w, g)) given.push_back(g);
        }
    }
    if (given.empty()) return;
    // The stretches of a haplotype's events as each pass widens them: as
    // they are, then slid along their repeats, then reaching one base
    // further. Only the first tells REF from other bases; any pass whose
    // bases are the allele's shows that the haplotype carries it.
    struct Pass {
        bool sliding;
        Locus reach;
    };
    constexpr Pass kPasses[] = {{false, 0}, {true, 0}, {true, 1}};
    std::vector<Event> events;
    std::vector<RefStretch> stretches[std::size(kPasses)];
    std::string seq, expected;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype& h = *haplotypes[i];
        if (&h == &ref) continue;
        events.clear();
        h.getEvents(ref, events);
        if (events.empty()) continue;
        for (size_t p = 0; p < std::size(kPasses); ++p) {
            stretches[p].clear();
            for (const Event& ev : events) {
                stretches[p].push_back(eventStretch(ev, w, kPasses[p].sliding, kPasses[p].reach));
            }
        }
        // The alleles of one position come together, in their order.
        for (size_t k = 0; k < given.size();) {
            const Locus pos = given[k].pos;
            const VarMapEntry* carried = nullptr;
            bool other = false;
            for (; k < given.size() && given[k].pos == pos; ++k) {
                if (carried) continue;
                for (size_t p = 0; p < std::size(kPasses) && !carried; ++p) {
                    const GivenMatch m =
                        matchGiven(given[k], events, stretches[p], w, seq, expected);
                    if (m == GivenMatch::kAllele) carried = &given[k].entry;
                    if (p == 0 && m == GivenMatch::kOther) other = true;
                }
            }
            if (!carried && !other) continue;
            const Allele refAllele{w.from(pos), carried ? carried->ref.length : 1, 0};
            VarMapEntry entry{int32_t(i), refAllele, Allele{}, VarMapEntry::kSNPEntry};
            if (carried) {
                entry.alt = carried->alt;
                entry.kind = carried->kind;
            }
            varMap[uint32_t(pos)].push_back(entry);
        }
    }
}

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
    for (const auto& h : haplotypes) {
        hapAlleles.push_back(Allele{h->bases, int32_t(h->length), h->isRef ? 1 : 0});
        hapList.push_back(h.get());
    }
    if (givenOnly) {
        addGivenSupport(haplotypes, *ref, varMap);
        return ref;
    }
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
    }
    return ref;
}

RefStretch givenSiteSpan(std::span<const VarMapEntry> entries, Locus pos, const char* bases,
                         Locus lo, Locus hi) {
    const RefWindow w{bases, lo, hi};
    RefStretch out{pos, pos + 1};
    bool first = true;
    for (const VarMapEntry& e : entries) {
        if (e.hapIndex >= 0) continue;
        RefStretch span{pos, pos + Locus(e.alt.length > 0 ? e.ref.length : 1)};
        if (e.alt.length > 0 && inWindow(pos, e, w)) {
            const GivenChange change = givenChange(pos, e, w);
            if (change.slides()) {
                // The left-aligned record's: anchored before the leftmost
                // place, with the deleted bases.
                const Locus anchor =
                    anchorOf(w, slide(w, change.q, change.slidBases(), change.slidLength()).left);
                span = RefStretch{anchor, anchor + 1 + Locus(change.deleted)};
            }
        }
        out =
            first ? span : RefStretch{std::min(out.start, span.start), std::max(out.end, span.end)};
        first = false;
    }
    return out;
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
        if (e.hapIndex >= 0) hapSeen[size_t(e.hapIndex)] = 1;
        if (e.alt.length == 0) continue;
        Allele refAllele = e.ref;
        Allele alt = e.alt;
        if (e.hapIndex < 0) {
            refAllele.bases = reference;
        } else if (givenOnly && refAllele.length > maxRef) {
            continue;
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
            // A haplotype's indel starts on the reference's anchor; a given
            // allele is written as given, also one whose first base is not
            // REF's (freebayes' G AATG, trimmed from a longer record).
            w[0] =
                e.kind != VarMapEntry::kSNPEntry && !givenOnly ? refAllele.bases[0] : alt.bases[0];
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
