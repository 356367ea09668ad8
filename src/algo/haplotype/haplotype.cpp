// Haplotypes, their events and the per-region result set; see haplotype.h.
#include "algo/haplotype/haplotype.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/check.h"
#include "base/errorformat.h"

namespace plx {

// Derives variant events from a haplotype's CIGAR, prints haplotypes as text, and keeps a set of
// haplotypes that are distinct by their bases. getEvents compares the bases with the reference
// haplotype's, and dump prints its result after toString's. AssemblyResultSet::add stores a deep
// copy whose bases come from copyBases and are released by the destructor through ownsBases. The
// vector owns the copies, while the ordered set and refHaplotype only point at them.
char* copyBases(const char* bases, uint64_t length) {
    char* copy = new char[length == 0 ? 2 : length + 1];
    if (length) std::memcpy(copy, bases, length);
    copy[length] = '\0';
    return copy;
}

std::string locationText(const std::string& contig, int32_t start, int32_t stop) {
    if (contig.empty()) return "unmapped";
    return contig + ":" + std::to_string(start) + "-" + std::to_string(stop);
}

// Bases are freed only when flagged as owned; otherwise they belong to someone else and must
// outlive the haplotype.
Haplotype::~Haplotype() {
    if (ownsBases) delete[] bases;
}

namespace {

inline bool allCalled(const char* bases, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        if (!isCalledBase(bases[k])) return false;
    }
    return true;
}

}  // namespace

// Appends to events without clearing it. refPos indexes the reference haplotype's bases and hapPos
// this one's; each CIGAR element must advance them even when it yields no event, or all later
// events shift. Events point back to this haplotype, so it has to outlive them.
void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events) const {
    const char* R = ref.bases;
    const char* H = bases;
    const int32_t refStart = ref.location.start;
    int64_t refPos = int64_t(location.start) - refStart;
    int64_t hapPos = 0;
    const size_t count = cigar.size();
    const auto add = [&](int32_t type, int64_t start, int64_t end, int64_t offset, int64_t length) {
        Event& e = events.emplace_back();
        e.type = type;
        e.contigIndex = ref.location.contigIndex;
        e.start = int32_t(start);
        e.end = int32_t(end);
        e.contig = ref.location.contig;
        e.haplotype = this;
        e.offset = int32_t(offset);
        e.length = int32_t(length);
    };
    for (size_t iC = 0; iC < count; ++iC) {
        const uint32_t op = cigarOp(cigar[iC]);
        const uint32_t n = cigarLength(cigar[iC]);
        switch (op) {
            case kCigarMatch:
            case kCigarEqual:
            case kCigarDiff: {
                const char* r = R + refPos;
                const char* h = H + hapPos;
                uint32_t i = 0;
                while (i < n) {
                    // Most bases agree: skip equal words whole.
                    if (n - i >= 8) {
                        // memcpy lets the words be read at any alignment. When they differ, just
                        // these 8 bases are compared singly: with n 20 and a mismatch at 10, bases
                        // 0-7 are skipped, 8-15 checked one by one, and the last 4 too.
                        uint64_t rw, hw;
                        std::memcpy(&rw, r + i, 8);
                        std::memcpy(&hw, h + i, 8);
                        if (rw == hw) {
                            i += 8;
                            continue;
                        }
                    }
                    const uint32_t stop = std::min(n, i + 8);
                    for (; i < stop; ++i) {
                        // Uncalled bases on either side never make a SNP, and neighbouring
                        // mismatches stay separate events.
                        if (r[i] != h[i] && isCalledBase(r[i]) && isCalledBase(h[i])) {
                            const int64_t start = refStart + refPos + i;
                            add(Event::kSNP, start, start + 1, hapPos + i, 1);
                        }
                    }
                }
                refPos += n;
                hapPos += n;
                break;
            }
            case kCigarIns:
                // An insertion needs a called reference base before it as anchor, and one at
                // either end of the CIGAR is passed over. With the reference starting at 100,
                // 5M2I5M gives start 104, end 105, offset 4 and length 3: the anchor plus two
                // inserted bases.
                if (iC != 0 && iC != count - 1 && refPos > 0 && isCalledBase(R[refPos - 1]) &&
                    allCalled(H + hapPos, n)) {
                    const int64_t start = refStart + refPos - 1;
                    add(Event::kInsertion, start, start + 1, hapPos - 1, int64_t(n) + 1);
                }
                hapPos += n;
                break;
            case kCigarDel:
                if (refPos > 0 && isCalledBase(R[refPos - 1]) && allCalled(R + refPos, n)) {
                    // The span covers the anchor and the deleted bases, while the haplotype side
                    // is the anchor alone: 5M3D5M from 100 gives start 104, end 108, offset 4,
                    // length 1.
                    add(Event::kDeletion, refStart + refPos - 1, refStart + refPos + n, hapPos - 1,
                        1);
                }
                refPos += n;
                break;
            case kCigarSoftClip: {
                PLX_ASSERT(iC == 0 || iC == count - 1);
                // The anchor is the first aligned base for a leading clip and
                // the last one for a trailing clip; the latter needs one.
                const int64_t delta = iC == 0 ? 0 : 1;
                PLX_ASSERT(refPos - delta >= 0);
                if (isCalledBase(R[refPos - delta]) && allCalled(H + hapPos, n)) {
                    // From 100, 3S10M gives start 100 and offset 0, 10M3S start 109 and offset 9;
                    // both have length 4, the clip plus its anchor.
                    const int64_t start = refStart + refPos - delta;
                    add(Event::kSoftClip, start, start + 1, hapPos - delta, int64_t(n) + 1);
                }
                hapPos += n;
                break;
            }
            default:
                // Other operations make no event but still move the positions they consume.
                if (consumesReference(op)) refPos += n;
                if (consumesQuery(op)) hapPos += n;
                break;
        }
    }
}

std::string Haplotype::toString(bool withScore) const {
    int32_t milli = 0;
    if (withScore) {
        // Halves away from zero, then taken as a 32-bit integer.
        const double r = std::round(score * 1000);
        // The bound keeps the conversion to int64_t defined; a NaN or infinite score fails it and
        // prints as 0. A score of -0.0625 becomes -62.5, then -63.
        if (std::fabs(r) < 9.2e18) milli = int32_t(uint32_t(uint64_t(int64_t(r))));
    }
    std::string s = "bases=";
    s.append(sequence());
    s += ",len=" + std::to_string(int32_t(length));
    s += ",GenomeLoc=" + locationText(location.contig, location.start, location.stop);
    s += isRef ? ",isRef=t" : ",isRef=f";
    s += ",score=" + std::to_string(milli) + "*.001";
    s += ",cigar=" + cigarToString(cigar);
    return s;
}

void Haplotype::dump(FILE* out, const Haplotype& ref, bool withScore) const {
    std::vector<Event> events;
    getEvents(ref, events);
    std::string text = toString(withScore) + ",events=EventMap{";
    for (const Event& e : events) {
        text += locationText(e.contig, e.start, e.end);
        text += '/';
        text.append(e.allele());
        text += ',';
    }
    text += '}';
    std::fwrite(text.data(), 1, text.size(), out);
}

// Shorter haplotypes sort first, so "T" comes before "AC". Only length and bases count: two
// haplotypes with equal bases are duplicates whatever their location, CIGAR or score.
bool AssemblyResultSet::BasesOrder::operator()(const Haplotype* a, const Haplotype* b) const {
    if (a->length != b->length) return a->length < b->length;
    if (a->length == 0) return false;
    return std::memcmp(a->bases, b->bases, a->length) < 0;
}

bool AssemblyResultSet::add(const Haplotype* h) {
    if (!h) throwUntranslated<std::runtime_error>("input haplotype == NULL");
    const auto at = uniqueSet.lower_bound(h);
    // lower_bound gives the first element not less than h; if h is not less than it either, their
    // bases are equal. The stored one then stays unchanged and h is not copied.
    if (at != uniqueSet.end() && !uniqueSet.key_comp()(h, *at)) return false;
    auto copy = std::make_unique<Haplotype>();
    copy->bases = copyBases(h->bases, h->length);
    copy->ownsBases = true;
    copy->length = h->length;
    copy->location = h->location;
    copy->isRef = h->isRef;
    copy->score = h->score;
    copy->cigar = h->cigar;
    // Were the push to throw after the insert, the set would be left pointing at a freed copy.
    haplotypes.reserve(haplotypes.size() + 1);  // the push below cannot fail then
    uniqueSet.insert(at, copy.get());
    haplotypes.push_back(std::move(copy));
    // The first reference haplotype stored stays the reference; later ones don't replace it.
    if (haplotypes.back()->isRef && !refHaplotype) refHaplotype = haplotypes.back().get();
    return true;
}

// The raw pointers go before the haplotypes they point at, so none is left dangling. Pointers
// handed out earlier are invalid afterwards.
void AssemblyResultSet::clear() {
    uniqueSet.clear();
    refHaplotype = nullptr;
    haplotypes.clear();
}

}  // namespace plx
