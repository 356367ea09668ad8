// DAROdovov: bringing one input's record onto a site's merged alleles. The
// allele map, the remapping of PL, AD and SAC, the sample depth and carried
// FORMAT fields, and the ranking that keeps at most max_alt_alleles ALTs.
// Everything works on the record's text in place; the only allocations are
// the growth of the caller's vectors and the carried extra values.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "algo/darodovov/darodovov.h"
#include "base/check.h"
#include "base/errorformat.h"

namespace plx {

namespace {

enum class FormatKey { kOther, kGT, kPL, kAD, kDP, kSAC, kGQ, kMinDP };

FormatKey classifyKey(const char* key, int32_t length) {
    if (length == 2) {
        if (key[0] == 'G' && key[1] == 'T') return FormatKey::kGT;
        if (key[0] == 'P' && key[1] == 'L') return FormatKey::kPL;
        if (key[0] == 'A' && key[1] == 'D') return FormatKey::kAD;
        if (key[0] == 'D' && key[1] == 'P') return FormatKey::kDP;
        if (key[0] == 'G' && key[1] == 'Q') return FormatKey::kGQ;
    } else if (length == 3 && std::memcmp(key, "SAC", 3) == 0) {
        return FormatKey::kSAC;
    } else if (length == 6 && std::memcmp(key, "MIN_DP", 6) == 0) {
        return FormatKey::kMinDP;
    }
    return FormatKey::kOther;
}

// "." or an empty value.
bool isMissing(const char* value, int32_t length) {
    return length == 0 || (length == 1 && value[0] == '.');
}

// A decimal integer at the start of [at, end): optional sign, then digits,
// saturated to int32. Anything else, "." included, reads 0.
int32_t readInt(const char* at, const char* end) {
    bool negative = false;
    if (at < end && (*at == '-' || *at == '+')) negative = *at++ == '-';
    int64_t v = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        v = v * 10 + (*at - '0');
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) break;
    }
    if (negative) v = -v;
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

int64_t countValues(const char* value, int32_t length) {
    return 1 + std::count(value, value + length, ',');
}

// Reads a ',' separated list of known count into out.
void readIntList(const char* value, int32_t length, int32_t* out) {
    const char* end = value + length;
    for (const char* at = value;; ++out) {
        const char* comma = static_cast<const char*>(std::memchr(at, ',', size_t(end - at)));
        const char* stop = comma ? comma : end;
        *out = readInt(at, stop);
        if (!comma) return;
        at = comma + 1;
    }
}

// Number of genotypes of the ploidy over nAlleles alleles, or cap + 1 when
// it is larger (GT texts can ask for any ploidy).
int64_t boundedGenotypeCount(int64_t nAlleles, int64_t ploidy, int64_t cap) {
    if (nAlleles <= 0 || ploidy < 0) return 0;
    // (nAlleles - 1 + ploidy) choose k, k the smaller of the two parts.
    const int64_t total = nAlleles - 1 + ploidy;
    const int64_t k = std::min(nAlleles - 1, ploidy);
    __int128 r = 1;
    for (int64_t i = 1; i <= k; ++i) {
        r = r * (total - k + i) / i;
        if (r > cap) return cap + 1;
    }
    return int64_t(r);
}

constexpr int64_t kMaxGenotypes = std::numeric_limits<int32_t>::max();

// Walks one sample column's fields alongside the FORMAT keys. Fields past
// the end of a short column are absent; values past the last key are ignored.
struct SampleFields {
    const char* nextKey = nullptr;
    const char* nextValue = nullptr;
    const char* columnEnd = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
    int32_t keyLength = 0;
    int32_t valueLength = 0;

    void start(const char* format, const char* column, const char* end) {
        nextKey = *format ? format : nullptr;
        nextValue = column < end ? column : nullptr;
        columnEnd = end;
    }

    bool next() {
        if (!nextKey || !nextValue) return false;
        key = nextKey;
        keyLength = int32_t(std::strcspn(key, ":"));
        nextKey = key[keyLength] == ':' ? key + keyLength + 1 : nullptr;
        value = nextValue;
        const char* colon =
            static_cast<const char*>(std::memchr(value, ':', size_t(columnEnd - value)));
        valueLength = int32_t((colon ? colon : columnEnd) - value);
        nextValue = colon ? colon + 1 : nullptr;
        return true;
    }
};

// Steps through the TAB-separated sample columns of a record in order.
struct SampleColumns {
    const char* at;
    const char* format;

    // A line ending after FORMAT has no sample column at all: the samples'
    // offset then sits on FORMAT's terminating NUL, not one past it.
    explicit SampleColumns(const VCFRecordView& view)
        : at(view.column(VCFRecordView::kSamples)), format(view.column(VCFRecordView::kFormat)) {
        if (at == format + std::strlen(format)) at = nullptr;
    }

    // False when the record has no further column.
    bool next(SampleFields& fields) {
        if (!at) return false;
        const char* end = at + std::strcspn(at, "\t");
        fields.start(format, at, end);
        at = *end == '\t' ? end + 1 : nullptr;
        return true;
    }
};

// A sample's GT and the PL that follows it, as the column holds them.
struct GenotypeFields {
    const char* gt = nullptr;
    int32_t gtLength = 0;
    const char* pl = nullptr;  // null: no PL after the GT, or PL "."
    int32_t plLength = 0;
    int64_t plCount = 0;
    int32_t ploidy = 0;  // 0: no GT
};

GenotypeFields findGenotypeFields(SampleFields fields, int32_t nAlts) {
    GenotypeFields g;
    bool seenPL = false;
    while (fields.next()) {
        const FormatKey k = classifyKey(fields.key, fields.keyLength);
        if (k == FormatKey::kGT && !g.gt) {
            g.gt = fields.value;
            g.gtLength = fields.valueLength;
        } else if (k == FormatKey::kPL && g.gt && !seenPL) {
            seenPL = true;
            if (!isMissing(fields.value, fields.valueLength)) {
                g.pl = fields.value;
                g.plLength = fields.valueLength;
                g.plCount = countValues(g.pl, g.plLength);
            }
        }
    }
    if (g.gt) {
        const int32_t plCount = int32_t(std::min<int64_t>(g.plCount, kMaxGenotypes));
        g.ploidy = genotypePloidy(g.gt, g.gtLength, plCount, nAlts);
    }
    return g;
}

[[noreturn]] void throwLengthError(int32_t column, const char* key, int64_t found,
                                   int64_t expected) {
    PLX_THROW(std::runtime_error, "sample column %d: %s holds %ld values, %ld expected",
              int(column + 1), key, long(found), long(expected));
}

// Checks the PL count of ploidy p over m ALTs and reads the values into pl.
// Each value is a whole number in [0, 2^31): anything else would turn into
// a likelihood nobody wrote.
void readPL(const GenotypeFields& g, int32_t column, int32_t nAlts, int32_t* pl) {
    const int64_t expected = boundedGenotypeCount(nAlts + 1, g.ploidy, kMaxGenotypes);
    if (expected != g.plCount) throwLengthError(column, "PL", g.plCount, expected);
    const char* end = g.pl + g.plLength;
    for (const char* at = g.pl;; ++pl) {
        const char* comma = static_cast<const char*>(std::memchr(at, ',', size_t(end - at)));
        const char* stop = comma ? comma : end;
        int64_t v = 0;
        const char* p = at;
        for (; p < stop && *p >= '0' && *p <= '9' && v <= std::numeric_limits<int32_t>::max(); ++p)
            v = v * 10 + (*p - '0');
        if (p == at || p < stop || v > std::numeric_limits<int32_t>::max()) {
            // A whole number, negative or too large, is out of range.
            const char* digitsFrom = at < stop && *at == '-' ? at + 1 : at;
            const bool digits = digitsFrom < stop && std::all_of(digitsFrom, stop, [](char c) {
                                    return c >= '0' && c <= '9';
                                });
            if (digits) {
                PLX_THROW(std::runtime_error, "sample column %d: PL value %s is out of range",
                          int(column + 1), std::string_view(at, size_t(stop - at)));
            }
            PLX_THROW(std::runtime_error, "sample column %d: PL value %s is not an integer",
                      int(column + 1), std::string_view(at, size_t(stop - at)));
        }
        *pl = int32_t(v);
        if (!comma) return;
        at = comma + 1;
    }
}

// Calls f(index, alleles) for every genotype of the ploidy over nAlleles
// alleles in VCF order, alleles holding the genotype's alleles ascending.
// The successor raises the first allele that can grow and zeroes those before.
template <class F>
void forEachGenotype(int32_t nAlleles, int32_t ploidy, int32_t* alleles, F&& f) {
    std::fill(alleles, alleles + ploidy, 0);
    for (int32_t index = 0;; ++index) {
        f(index, alleles);
        int32_t i = 0;
        while (i < ploidy && alleles[i] == (i + 1 < ploidy ? alleles[i + 1] : nAlleles - 1)) ++i;
        if (i == ploidy) return;
        ++alleles[i];
        std::fill(alleles, alleles + i, 0);
    }
}

// The input allele (1-based) a sample takes for "*": the live spanning alt
// whose homozygote has the smallest PL, the earlier on ties; 0 without one.
int32_t chooseSpanningAlt(const DAROdovov::Event& event, int32_t ploidy, const int32_t* pl,
                          int64_t plCount) {
    int32_t chosen = 0;
    int32_t best = 0;
    for (size_t j = 0; j < event.alts.size(); ++j) {
        if (!event.alts[j].liveSpanning()) continue;
        const int32_t allele = int32_t(j + 1);
        const int64_t hom = boundedGenotypeCount(allele + 1, ploidy, plCount) - 1;
        if (chosen == 0 || pl[hom] < best) {
            chosen = allele;
            best = pl[hom];
        }
    }
    return chosen;
}

int32_t firstLiveSpanningAlt(const DAROdovov::Event& event) {
    for (size_t j = 0; j < event.alts.size(); ++j)
        if (event.alts[j].liveSpanning()) return int32_t(j + 1);
    return 0;
}

int32_t countLiveSpanningAlts(const DAROdovov::Event& event) {
    int32_t count = 0;
    for (const DAROdovov::EventAlt& alt : event.alts) count += alt.liveSpanning();
    return count;
}

void growTo(std::vector<int32_t>& v, size_t size) {
    if (v.size() < size) v.resize(size);
}

}  // namespace

void DAROdovov::Event::assign(const VCFRecordView* view) {
    record = view;
    alts.clear();
    if (!view) {
        ref = nullptr;
        refLength = 0;
        return;
    }
    ref = view->column(VCFRecordView::kRef);
    refLength = int32_t(std::strlen(ref));
    const char* at = view->column(VCFRecordView::kAlt);
    const char* end = at + std::strlen(at);
    if (at == end || (end - at == 1 && *at == '.')) return;
    for (;;) {
        const char* comma = static_cast<const char*>(std::memchr(at, ',', size_t(end - at)));
        const char* stop = comma ? comma : end;
        const int32_t length = int32_t(stop - at);
        EventAlt& alt = alts.emplace_back();
        if (length >= 3 && at[0] == '<' && stop[-1] == '>') {
            alt.allele = Allele{symbolicAllele(at, length), 1, 0};
        } else {
            alt.allele = Allele{at, length, 0};
        }
        alt.index = -1;
        if (!comma) return;
        at = comma + 1;
    }
}

void DAROdovov::GenotypeAttr::reset() {
    ad.clear();
    sac.clear();
    dp = 0;
    extra.clear();
}

int32_t genotypePloidy(const char* gt, int32_t len, int32_t plCount, int32_t nAlts) {
    int32_t elements = 1;
    bool calls = false;
    for (int32_t i = 0, start = 0; i <= len; ++i) {
        if (i == len || gt[i] == '/' || gt[i] == '|') {
            if (!isMissing(gt + start, i - start)) calls = true;
            if (i < len) ++elements;
            start = i + 1;
        }
    }
    // Over REF alone every ploidy has one genotype: the PL cannot tell.
    if (calls || plCount <= 0 || nAlts <= 0) return elements;
    if (boundedGenotypeCount(nAlts + 1, elements, plCount) == plCount) return elements;
    // The count grows with the ploidy, so the search ends below plCount.
    for (int32_t p = 1; p <= plCount; ++p) {
        const int64_t count = boundedGenotypeCount(nAlts + 1, p, plCount);
        if (count == plCount) return p;
        if (count > plCount) break;
    }
    return elements;
}

void sumLikelihoods(const DAROdovov::Event& event, const std::vector<int32_t>& sampleMap,
                    std::vector<int32_t>& sums, std::vector<int32_t>& scratch) {
    if (!event.record) return;
    const int32_t n = int32_t(sums.size()) - 1;
    const int32_t m = int32_t(event.alts.size());

    // scratch: marks of the merged alleles (n + 1), then what each input
    // allele stands for (m + 1), then per sample PL, alleles and best.
    growTo(scratch, size_t(n + 1 + m + 1));
    int32_t* marks = scratch.data();
    std::fill(marks, marks + n + 1, 0);
    for (const DAROdovov::EventAlt& alt : event.alts)
        if (alt.allele.length > 0 && alt.index >= 1 && alt.index <= n) marks[alt.index] = 1;
    int32_t a = 0;
    for (int32_t k = 1; k <= n && a == 0; ++k)
        if (!marks[k]) a = k;
    const int32_t nLive = countLiveSpanningAlts(event);

    SampleColumns columns(*event.record);
    SampleFields fields;
    for (int32_t c = 0; c < int32_t(sampleMap.size()) && columns.next(fields); ++c) {
        if (sampleMap[size_t(c)] < 0) continue;
        const GenotypeFields g = findGenotypeFields(fields, m);
        if (g.ploidy == 0 || !g.pl) continue;
        const int32_t p = g.ploidy;
        const size_t base = size_t(n + 1 + m + 1);
        growTo(scratch, base + size_t(g.plCount) + 2 * size_t(p));
        int32_t* standFor = scratch.data() + n + 1;
        int32_t* pl = scratch.data() + base;
        int32_t* alleles = pl + g.plCount;
        int32_t* best = alleles + p;
        readPL(g, c, m, pl);

        const int32_t spanning =
            nLive > 1 ? chooseSpanningAlt(event, p, pl, g.plCount) : firstLiveSpanningAlt(event);
        standFor[0] = -1;
        for (int32_t j = 1; j <= m; ++j) {
            const DAROdovov::EventAlt& alt = event.alts[size_t(j - 1)];
            int32_t k = -1;
            if (alt.allele.length > 0) {
                if (alt.index >= 1 && alt.index <= n) {
                    k = alt.index;
                } else if (alt.index == 0) {
                    k = a > 0 ? a : -1;
                } else if (j == spanning) {
                    k = n;
                }
            }
            standFor[j] = k;
        }

        int32_t bestIndex = -1;
        forEachGenotype(m + 1, p, alleles, [&](int32_t index, const int32_t* gt) {
            bool stands = false;
            for (int32_t i = 0; i < p; ++i) {
                const int32_t j = gt[i];
                if (j == 0) continue;
                if (a == 0 && event.alts[size_t(j - 1)].index == 0) return;
                stands |= standFor[j] >= 1;
            }
            if (!stands) return;
            if (bestIndex < 0 || pl[index] < pl[bestIndex]) {
                bestIndex = index;
                std::copy(gt, gt + p, best);
            }
        });
        if (bestIndex < 0 || pl[bestIndex] >= pl[0]) continue;

        const int64_t margin = int64_t(pl[bestIndex]) - pl[0];
        for (int32_t i = 0; i < p; ++i) {
            const int32_t j = best[i];
            if (j == 0 || (i > 0 && best[i - 1] == j) || standFor[j] < 1) continue;
            int32_t& sum = sums[size_t(standFor[j])];
            sum = int32_t(std::max<int64_t>(sum + margin, std::numeric_limits<int32_t>::min()));
        }
    }
}

void limitAlleles(std::vector<Allele>& mergedAlts, std::vector<DAROdovov::Event>& events,
                  const std::vector<std::vector<int32_t>>& sampleMaps, int32_t maxAltAlleles,
                  std::vector<int32_t>& sums, std::vector<int32_t>& scratch) {
    const int32_t n = int32_t(mergedAlts.size());
    const int32_t keep = maxAltAlleles;
    PLX_ASSERT(keep > 0 && n > keep);
    sums.assign(size_t(n + 1), 0);
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].record) sumLikelihoods(events[i], sampleMaps[i], sums, scratch);

    // Threshold: the keep-th smallest sum.
    scratch.assign(sums.begin() + 1, sums.end());
    std::nth_element(scratch.begin(), scratch.begin() + (keep - 1), scratch.end());
    const int32_t threshold = scratch[size_t(keep - 1)];
    int32_t ties = keep;
    for (int32_t k = 1; k <= n; ++k) ties -= sums[size_t(k)] < threshold;

    // renumber[k]: the new number of merged ALT k, 0 when dropped.
    scratch.assign(size_t(n + 1), 0);
    int32_t kept = 0;
    for (int32_t k = 1; k <= n; ++k) {
        const int32_t sum = sums[size_t(k)];
        if (sum < threshold || (sum == threshold && ties-- > 0)) {
            scratch[size_t(k)] = ++kept;
            mergedAlts[size_t(kept - 1)] = mergedAlts[size_t(k - 1)];
        }
    }
    mergedAlts.resize(size_t(kept));
    const bool lastDropped = scratch[size_t(n)] == 0;

    for (DAROdovov::Event& event : events) {
        for (DAROdovov::EventAlt& alt : event.alts) {
            if (alt.index >= 1) {
                const int32_t renumbered = alt.index <= n ? scratch[size_t(alt.index)] : 0;
                if (renumbered == 0) {
                    alt.allele.length = 0;
                    alt.index = -1;
                } else {
                    alt.index = renumbered;
                }
            } else if (lastDropped && alt.liveSpanning()) {
                alt.allele.length = 0;
            }
        }
    }
}

void buildAlleleMap(const DAROdovov::Event& event, int32_t nMergedAlts,
                    std::vector<int32_t>& alleleMap) {
    const int32_t n = nMergedAlts;
    int32_t nonRef = 0;
    for (size_t j = 0; j < event.alts.size() && nonRef == 0; ++j)
        if (event.alts[j].index == 0 && event.alts[j].allele.length > 0) nonRef = int32_t(j + 1);
    alleleMap.assign(size_t(n + 1), nonRef);
    alleleMap[0] = 0;
    bool spanning = false;
    for (size_t j = 0; j < event.alts.size(); ++j) {
        const DAROdovov::EventAlt& alt = event.alts[j];
        if (alt.allele.length > 0 && alt.index >= 1 && alt.index <= n) {
            alleleMap[size_t(alt.index)] = int32_t(j + 1);
        } else if (!spanning && alt.liveSpanning() && n > 0) {
            alleleMap[size_t(n)] = int32_t(j + 1);
            spanning = true;
        }
    }
}

void mergeGenotypes(const DAROdovov::Event& event, const std::vector<int32_t>& sampleMap,
                    std::vector<int32_t>& alleleMap, std::vector<int32_t>& scratch,
                    std::vector<GenotypeLikelihoods>& likelihoods,
                    std::vector<DAROdovov::GenotypeAttr>& attributes) {
    if (!event.record) return;
    const int32_t n = int32_t(alleleMap.size()) - 1;
    const int32_t m = int32_t(event.alts.size());
    for (int32_t k = 0; k <= n; ++k)
        PLX_ASSERT(alleleMap[size_t(k)] >= 0 && alleleMap[size_t(k)] <= m);
    const int32_t nLive = countLiveSpanningAlts(event);
    // Each sample starts from the map's own spanning alt, so a sample without
    // PL does not inherit the previous sample's choice.
    const int32_t mapSpanning = nLive > 0 && n > 0 ? alleleMap[size_t(n)] : 0;

    // Input genotypes of ploidies other than 2 are indexed through counts.
    thread_local GenotypeIndex inputGenotype(0, 0);

    SampleColumns columns(*event.record);
    SampleFields fields;
    for (int32_t c = 0; c < int32_t(sampleMap.size()) && columns.next(fields); ++c) {
        const int32_t s = sampleMap[size_t(c)];
        if (s < 0) continue;
        GenotypeLikelihoods& sample = likelihoods[size_t(s)];
        DAROdovov::GenotypeAttr& attr = attributes[size_t(s)];
        sample.gl.clear();
        if (mapSpanning > 0) alleleMap[size_t(n)] = mapSpanning;

        // Without a GT the sample keeps the ploidy it was given and becomes
        // a no-call of it; ploidy 0 would write an empty GT.
        const GenotypeFields g = findGenotypeFields(fields, m);
        if (g.ploidy > 0) sample.ploidy = g.ploidy;
        if (g.ploidy > 0 && g.pl) {
            const int32_t p = g.ploidy;
            growTo(scratch, size_t(g.plCount) + size_t(p));
            int32_t* pl = scratch.data();
            int32_t* alleles = pl + g.plCount;
            readPL(g, c, m, pl);
            if (nLive > 1) alleleMap[size_t(n)] = chooseSpanningAlt(event, p, pl, g.plCount);

            const int64_t count = boundedGenotypeCount(n + 1, p, kMaxGenotypes);
            if (count > kMaxGenotypes) {
                PLX_THROW(std::runtime_error,
                          "sample column %d: ploidy %d over %d alleles gives too many genotypes",
                          int(c + 1), int(p), int(n + 1));
            }
            sample.gl.resize(size_t(count));
            double* gl = sample.gl.data();
            const int32_t* map = alleleMap.data();
            if (p == 2) {
                // Merged x <= y takes the input genotype of map[x] and map[y].
                size_t index = 0;
                for (int32_t y = 0; y <= n; ++y) {
                    const int32_t my = map[y];
                    for (int32_t x = 0; x <= y; ++x) {
                        const int32_t lo = std::min(map[x], my), hi = std::max(map[x], my);
                        gl[index++] = -0.1 * pl[lo + hi * (hi + 1) / 2];
                    }
                }
            } else {
                inputGenotype.counts.resize(size_t(m + 1));
                inputGenotype.reset(0);
                forEachGenotype(n + 1, p, alleles, [&](int32_t index, const int32_t* gt) {
                    for (int32_t i = 0; i < p; ++i) {
                        const size_t allele = size_t(map[gt[i]]);
                        inputGenotype.set(allele, inputGenotype.counts[allele] + 1);
                    }
                    inputGenotype.recalc();
                    gl[index] = -0.1 * pl[inputGenotype.index];
                    for (int32_t i = 0; i < p; ++i) inputGenotype.set(size_t(map[gt[i]]), 0);
                });
            }
        }

        // The remaining fields; MIN_DP wins over DP whatever their order.
        bool minDP = false;
        SampleFields walk = fields;
        while (walk.next()) {
            const char* value = walk.value;
            const int32_t length = walk.valueLength;
            const bool missing = isMissing(value, length);
            switch (classifyKey(walk.key, walk.keyLength)) {
                case FormatKey::kGT:
                case FormatKey::kPL:
                case FormatKey::kGQ:
                    break;
                case FormatKey::kDP:
                    if (!minDP) attr.dp = readInt(value, value + length);
                    break;
                case FormatKey::kAD:
                case FormatKey::kSAC: {
                    const bool sac = walk.keyLength == 3;
                    const int32_t width = sac ? 2 : 1;
                    std::vector<int32_t>& out = sac ? attr.sac : attr.ad;
                    out.assign(size_t(width) * size_t(n + 1), 0);
                    if (missing) break;
                    const int64_t found = countValues(value, length);
                    const int64_t expected = int64_t(width) * (m + 1);
                    if (found != expected) {
                        out.clear();
                        throwLengthError(c, sac ? "SAC" : "AD", found, expected);
                    }
                    growTo(scratch, size_t(expected));
                    readIntList(value, length, scratch.data());
                    for (int32_t k = 0; k <= n; ++k)
                        for (int32_t w = 0; w < width; ++w)
                            out[size_t(k * width + w)] =
                                scratch[size_t(alleleMap[size_t(k)] * width + w)];
                    break;
                }
                case FormatKey::kMinDP:
                    if (!missing) {
                        attr.dp = readInt(value, value + length);
                        minDP = true;
                    }
                    [[fallthrough]];
                case FormatKey::kOther:
                    if (!missing && walk.keyLength > 0)
                        attr.extra.emplace_back(std::string(walk.key, size_t(walk.keyLength)),
                                                std::string(value, size_t(length)));
                    break;
            }
        }
    }
}

void checkSampleColumns(const VCFRecordView& record, int32_t nSamples) {
    if (nSamples > 0 && *record.column(VCFRecordView::kFormat) == '\0') {
        PLX_THROW(std::runtime_error, "record has no FORMAT column, the header has %d samples",
                  int(nSamples));
    }
    const char* format = record.column(VCFRecordView::kFormat);
    const int64_t keys = 1 + std::count(format, format + std::strlen(format), ':');
    SampleColumns columns(record);
    SampleFields fields;
    for (int32_t c = 0; c < nSamples; ++c) {
        if (!columns.next(fields)) {
            PLX_THROW(std::runtime_error, "record has %d sample columns, the header %d", int(c),
                      int(nSamples));
        }
        if (!fields.nextValue)
            PLX_THROW(std::runtime_error, "sample column %d is empty", int(c + 1));
        // Values past the last key have no key to be read with.
        const int64_t values = 1 + std::count(fields.nextValue, fields.columnEnd, ':');
        if (values > keys) {
            PLX_THROW(std::runtime_error, "sample column %d: %ld values for the %ld keys of FORMAT",
                      int(c + 1), long(values), long(keys));
        }
    }
    if (columns.next(fields)) {
        PLX_THROW(std::runtime_error, "record has more sample columns than the header's %d",
                  int(nSamples));
    }
}

}  // namespace plx
