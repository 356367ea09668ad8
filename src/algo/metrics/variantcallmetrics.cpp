// Variant-call metrics: record classification and counting, the engines
// that walk the call set beside the dbSNP file, the merge of shard counts
// and the two reports.
#include "algo/metrics/variantcallmetrics.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "algo/metrics/readmetrics.h"
#include "algo/optiontable.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/system.h"
#include "base/tempfile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {

namespace {

TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics", "Metrics");

const OptionSpec kVariantCallMetricsOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "input vcf file for analysis"},
    {nullptr, 0, 0, nullptr},
};

// The names stand in the order in which formatSummaryRow appends its values, so a column added or
// moved here must change there too. The text ends in a tab because every value in a row is
// followed by one. The detail report puts two more names in front of the same text.
constexpr char kSummaryTitle[] =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\t"
    "TOTAL_INDELS\tNOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\t"
    "DBSNP_INS_DEL_RATIO\tNOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\t"
    "TOTAL_COMPLEX_INDELS\tNUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS\t";

// The end of one sample column: its TAB or the line's end.
inline const char* columnEnd(const char* p) {
    while (*p && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    return p;
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A non-negative decimal number at p (within [p, end)); advances p; false
// when there is no digit.
bool scanAllele(const char*& p, const char* end, int64_t& value) {
    if (p == end || !isDigit(*p)) return false;
    value = 0;
    // The cap is applied after each digit, so a long run of digits can't overflow: 4294967296
    // comes out as 2147483647. The loop still consumes the remaining digits, which leaves p on the
    // character after the number, where genotypeOf looks for the separator.
    for (; p < end && isDigit(*p); ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), INT32_MAX);
    return true;
}

// Reads two allele numbers from the start of the sample column and compares them; text after the
// second number is ignored. "0|1:12,9" gives 0 and 1, so kHet, "1/1" gives kHomVar, and "1/2" is
// kHet as well because the numbers differ. A column that lacks two numbers joined by / or |, such
// as "0/." or a lone "1", is kNoCall.
GenotypeClass genotypeOf(const char* p, const char* end) {
    const size_t length = size_t(end - p);
    if (length >= 3 && p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') return kNoCall;
    int64_t first = 0, second = 0;
    if (!scanAllele(p, end, first) || p == end || (*p != '/' && *p != '|')) return kNoCall;
    ++p;
    if (!scanAllele(p, end, second)) return kNoCall;
    if (first == second) return first == 0 ? kHomRef : kHomVar;
    return kHet;
}

// A depth as strtol reads it (a dot or other text gives 0), kept in 32 bits.
int32_t depthOf(const char* p, const char* end) {
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    int64_t value = 0;
    // Reading stops at the first character that is no digit, so "12x" gives 12. The cap is applied
    // before the sign, so the negated value also fits the 32-bit return type.
    for (; p < end && isDigit(*p); ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), INT32_MAX);
    return int32_t(negative ? -value : value);
}

// A with G and C with T, in either direction, are transitions. Other pairs, an N included, return
// false, and handleRecord then counts them as transversions. Both views must hold at least one
// character, which the caller ensures by asking only for single-base SNPs.
bool isTransition(std::string_view ref, std::string_view alt) {
    // Bases compare without regard to case, as VCF allows either.
    auto upper = [](char c) { return char(c >= 'a' && c <= 'z' ? c - 32 : c); };
    const char r = upper(ref[0]);
    const char a = upper(alt[0]);
    return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') ||
           (r == 'T' && a == 'C');
}

// Doubles as a default-formatted stream writes them: six significant
// digits, the shorter of fixed and exponent notation.
void appendValue(std::string& row, double value) {
    char text[48];
    // The fields kept as doubles go through this too, so a multiallelic count of 1234567 prints as
    // 1.23457e+06, while the int64_t overload prints all digits.
    std::snprintf(text, sizeof text, "%g\t", value);
    row += text;
}

void appendValue(std::string& row, int64_t value) {
    row += std::to_string(value);
    row += '\t';
}

}  // namespace

// --- classification ---

int32_t classifyAlleles(const VCFRecordView& record, std::vector<std::string_view>& alts) {
    // alts receives the non-empty entries, including those that set no class bit, because
    // handleRecord tells single from multiple ALT records by its size. The bits are OR-ed, so REF
    // A with ALT "G,AT" gives kAlleleSnp | kAlleleIndel = 3, which equals neither class alone;
    // callers that compare with == thus leave mixed records out.
    alts.clear();
    const std::string_view ref = record.column(VCFRecordView::kRef);
    const std::string_view alt = record.column(VCFRecordView::kAlt);
    int32_t classes = 0;
    for (size_t from = 0; from < alt.size();) {
        size_t comma = alt.find(',', from);
        if (comma == std::string_view::npos) comma = alt.size();
        const std::string_view entry = alt.substr(from, comma - from);
        from = comma + 1;
        // An empty entry (a missing column, a stray comma) is no allele.
        if (entry.empty()) continue;
        alts.push_back(entry);
        // A "." or a repeat of REF is no variant. A record with nothing else returns 0, on which
        // handleRecord drops it.
        if (entry == "." || entry == ref) continue;
        const size_t n = entry.size();
        if (n >= 3 && entry.front() == '<' && entry.back() == '>') {
            classes |= kAlleleOther;
        } else if (n >= 2 && (entry.front() == '.' || entry.back() == '.')) {
            // Single breakends (G. or .A) join no indel count.
            classes |= kAlleleOther;
        } else if (entry.find_first_of("[]") != std::string_view::npos) {
            // Breakends bracket their mate's position with [ or ].
            classes |= kAlleleOther;
        } else if (n != ref.size()) {
            // Length decides only after the symbolic and breakend forms are sorted out, since
            // "<DEL>" also differs in length from REF. REF A with ALT AT is 2 against 1, hence an
            // indel.
            classes |= kAlleleIndel;
        } else if (n == 1) {
            classes |= kAlleleSnp;
        } else {
            // Same length as REF and longer than one base, such as AC to GT.
            classes |= kAlleleMnp;
        }
    }
    return classes;
}

void parseGenotypes(const VCFRecordView& record, std::vector<GenotypeClass>& out) {
    out.clear();
    const char* p = record.column(VCFRecordView::kSamples);
    for (;;) {
        const char* end = columnEnd(p);
        out.push_back(genotypeOf(p, end));
        // Only a tab leads to another column. Since the test follows the push, an empty column
        // text still yields one entry, and n tabs yield n + 1.
        if (*end != '\t') break;
        p = end + 1;
    }
}

void parseAlleleDepths(const VCFRecordView& record, std::vector<std::vector<int32_t>>& out) {
    // Inner lists keep their storage from record to record.
    size_t columns = 0;
    // Hands out the next list, emptied but with its capacity kept. The outer vector grows only
    // when a record has more columns than it holds, and the resize at the end cuts lists left over
    // from a wider record.
    auto nextList = [&]() -> std::vector<int32_t>& {
        if (out.size() <= columns) out.resize(columns + 1);
        std::vector<int32_t>& list = out[columns++];
        list.clear();
        return list;
    };

    // The AD key's index among the FORMAT keys, -1 without it.
    int32_t key = -1;
    {
        const std::string_view format = record.column(VCFRecordView::kFormat);
        int32_t k = 0;
        // The bound includes format.size() so that a last, empty key is looked at too; the step
        // past the colon then ends the loop. For "GT:AD:DP" the keys at 0 and 1 are compared and
        // key becomes 1.
        for (size_t from = 0; from <= format.size(); ++k) {
            size_t colon = format.find(':', from);
            if (colon == std::string_view::npos) colon = format.size();
            if (format.substr(from, colon - from) == "AD") {
                key = k;
                break;
            }
            from = colon + 1;
        }
    }

    const char* p = record.column(VCFRecordView::kSamples);
    for (;;) {
        const char* end = columnEnd(p);
        std::vector<int32_t>& list = nextList();
        // Only the first three characters are compared, so "./.:0,0" also keeps an empty list,
        // whatever depths it carries.
        const bool noCall = end - p >= 3 && std::strncmp(p, "./.", 3) == 0;
        if (key >= 0 && !noCall) {
            // The value at the key's index, when the column has that many.
            const char* value = p;
            // Skips one colon per preceding key. With key 1, "0/1:12,9:21" moves value to
            // "12,9:21", and the next colon then limits it to "12,9". A column that ends early,
            // such as "0/1", finds no colon, so value turns null and the list stays empty.
            for (int32_t k = 0; k < key && value; ++k) {
                value = static_cast<const char*>(std::memchr(value, ':', size_t(end - value)));
                if (value) ++value;
            }
            if (value) {
                const char* valueEnd = static_cast<const char*>(std::memchr(value, ':', size_t(end - value)));
                if (!valueEnd) valueEnd = end;
                // Pieces between commas; an empty last piece is none.
                for (const char* piece = value; piece < valueEnd;) {
                    const char* comma = static_cast<const char*>(std::memchr(piece, ',', size_t(valueEnd - piece)));
                    if (!comma) comma = valueEnd;
                    list.push_back(depthOf(piece, comma));
                    // After the last piece this lies beyond valueEnd and ends the loop. An empty
                    // piece in the middle still counts, which keeps later depths at their index:
                    // "12,,9" gives 12, 0, 9.
                    piece = comma + 1;
                }
            }
        }
        if (*end != '\t') break;
        p = end + 1;
    }
    out.resize(columns);
}

// --- counts ---

void VariantCallCounts::merge(const VariantCallCounts& o) {
    // A new count needs its line here as well, or the shards' values never reach the totals. The
    // derived fields stay out because finalize computes them from the summed counts; ratios of
    // shards can't be added.
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refAlleleDepth += o.refAlleleDepth;
    altAlleleDepth += o.altAlleleDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbSnpDeletions += o.dbSnpDeletions;
    dbSnpInsertions += o.dbSnpInsertions;
    dbSnpTransitions += o.dbSnpTransitions;
    dbSnpTransversions += o.dbSnpTransversions;
}

// Must run after the last merge and before formatting. A ratio whose denominator is zero keeps its
// initial 0, so 5 insertions and no deletions report 0. The pct fields are fractions: 90 known of
// 120 SNPs give 0.75.
void VariantCallCounts::finalize() {
    if (totalSnps > 0) pctDbSnp = float(numInDbSnp) / float(totalSnps);
    novelSnps = totalSnps - numInDbSnp;
    const int64_t depth = refAlleleDepth + altAlleleDepth;
    if (depth > 0) snpReferenceBias = double(refAlleleDepth) / double(depth);
    if (dbSnpTransversions > 0) dbSnpTiTv = double(dbSnpTransitions) / double(dbSnpTransversions);
    if (novelTransversions > 0) novelTiTv = double(novelTransitions) / double(novelTransversions);
    if (totalIndels > 0) pctDbSnpIndels = float(double(numInDbSnpIndels) / double(totalIndels));
    novelIndels = totalIndels - numInDbSnpIndels;
    if (dbSnpDeletions > 0) dbSnpInsDelRatio = double(dbSnpInsertions) / double(dbSnpDeletions);
    if (novelDeletions > 0) novelInsDelRatio = double(novelInsertions) / double(novelDeletions);
}

std::string VariantCallCounts::formatSummaryRow() const {
    std::string row;
    // The order of these calls is the column order of kSummaryTitle; nothing else ties a value to
    // its heading.
    appendValue(row, totalSnps);
    appendValue(row, numInDbSnp);
    appendValue(row, novelSnps);
    appendValue(row, filteredSnps);
    appendValue(row, double(pctDbSnp));
    appendValue(row, dbSnpTiTv);
    appendValue(row, novelTiTv);
    appendValue(row, totalIndels);
    appendValue(row, novelIndels);
    appendValue(row, filteredIndels);
    appendValue(row, double(pctDbSnpIndels));
    appendValue(row, numInDbSnpIndels);
    appendValue(row, dbSnpInsDelRatio);
    appendValue(row, novelInsDelRatio);
    appendValue(row, totalMultiallelicSnps);
    appendValue(row, numInDbSnpMultiallelic);
    appendValue(row, totalComplexIndels);
    appendValue(row, numInDbSnpComplexIndels);
    appendValue(row, snpReferenceBias);
    appendValue(row, numSingletons);
    return row;
}

void SampleCallCounts::merge(const SampleCallCounts& o) {
    // merge and finalize are not virtual and hide the base versions, so the base part is called by
    // name. A call through a VariantCallCounts reference would leave out the het and hom-var
    // counts.
    VariantCallCounts::merge(o);
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
}

void SampleCallCounts::finalize() {
    VariantCallCounts::finalize();
    // Without a hom-var call the ratio stays 0.
    if (homVarCount > 0) hetHomVarRatio = double(hetCount) / double(homVarCount);
}

std::string SampleCallCounts::formatDetailRow(const std::string& sample) const {
    std::string row = sample + '\t';
    appendValue(row, hetHomVarRatio);
    return row + formatSummaryRow();
}

// --- counting ---

VariantCallCounter::VariantCallCounter(size_t sampleCount, std::string file)
    : samples(sampleCount), file_(std::move(file)) {}

void VariantCallCounter::reset() {
    summary = VariantCallCounts{};
    // Zeroes the entries in place, so the list keeps the header's sample count, on which indexing
    // by genotype column relies.
    for (SampleCallCounts& s : samples) s = SampleCallCounts{};
}

// Uses the genotypes_ left by handleRecord for the current record. The summary gets add once,
// however many carriers there are and even when there are none. Indexing samples by column is in
// range because handleRecord has refused surplus columns and cleared the list when the header
// names no samples.
template <class Add>
void VariantCallCounter::forCarriers(Add add) {
    add(summary);
    for (size_t i = 0; i < genotypes_.size(); ++i) {
        if (genotypes_[i] == kHet || genotypes_[i] == kHomVar) add(samples[i]);
    }
}

// Works in stages, each of which may end the record: allele class, genotypes, FILTER, then the
// count for its class. alts_ and genotypes_ are filled for this one record and read by the later
// stages. A record adds to at most one of the SNP, indel, multiallelic, complex or filtered
// totals.
void VariantCallCounter::handleRecord(const VCFRecordView& record, bool inDbSnpSnp, bool inDbSnpIndel) {
    const int32_t g = classifyAlleles(record, alts_);
    if (g == 0) return;
    parseGenotypes(record, genotypes_);
    // Per-sample counts exist for the header's samples only. The one empty
    // column of a line without samples is no sample.
    if (genotypes_.size() > samples.size() && !(genotypes_.size() == 1 &&
                                                 *record.column(VCFRecordView::kSamples) == '\0')) {
        // Only surplus columns are refused, since they would index past samples; a line with fewer
        // columns is counted for those it has. pos is zero-based, so 1 is added to give the
        // position as VCF writes it.
        PLX_THROW(std::runtime_error,
                  "Vcf file %s: the record at %s:%u has %zu sample columns, the header names %zu samples\n",
                  file_, record.chrom(), record.pos + 1, genotypes_.size(), samples.size());
    }
    // One kNoCall is enough to keep the record. That is what lets a sites-only line through, whose
    // single empty column parses as kNoCall.
    if (std::all_of(genotypes_.begin(), genotypes_.end(), [](GenotypeClass c) { return c == kHomRef; }))
        return;
    // A sites-only line's column is no sample's.
    if (samples.empty()) genotypes_.clear();

    int64_t hets = 0, homVars = 0;
    size_t lastHet = 0;
    for (size_t i = 0; i < genotypes_.size(); ++i) {
        if (genotypes_[i] == kHet) {
            ++hets;
            lastHet = i;
        } else if (genotypes_[i] == kHomVar) {
            ++homVars;
        }
    }

    const std::string_view filter = record.column(VCFRecordView::kFilter);
    // Both PASS and "." go on to the full counts. Other values reach only the filtered counts, and
    // only for pure SNP or pure indel records; here "G,T" counts as one filtered SNP, with no
    // separate multiallelic count. The return keeps filtered records out of the het, hom-var and
    // singleton counts.
    if (filter != "PASS" && filter != ".") {
        if (g == kAlleleSnp) {
            forCarriers([](VariantCallCounts& c) { ++c.filteredSnps; });
        } else if (g == kAlleleIndel) {
            forCarriers([](VariantCallCounts& c) { ++c.filteredIndels; });
        }
        return;
    }

    // Done before the split by class, so MNP, symbolic and mixed records also add to these counts,
    // though they join no SNP or indel total.
    for (size_t i = 0; i < genotypes_.size(); ++i) {
        if (genotypes_[i] == kHet) {
            ++samples[i].hetCount;
        } else if (genotypes_[i] == kHomVar) {
            ++samples[i].homVarCount;
        }
    }
    // The sum is 1 only for exactly one het and no hom-var; a lone hom-var gives 2. lastHet is
    // therefore the one carrier, and samples can't be empty here.
    if (hets + 2 * homVars == 1) {
        ++summary.numSingletons;
        ++samples[lastHet].numSingletons;
    }

    const std::string_view ref = record.column(VCFRecordView::kRef);
    // With one ALT entry and the SNP class alone, REF and ALT are one base each, as isTransition
    // needs.
    if (g == kAlleleSnp && alts_.size() == 1) {
        const bool transition = isTransition(ref, alts_[0]);
        forCarriers([&](VariantCallCounts& c) {
            ++c.totalSnps;
            if (inDbSnpSnp) {
                ++c.numInDbSnp;
                ++(transition ? c.dbSnpTransitions : c.dbSnpTransversions);
            } else {
                ++(transition ? c.novelTransitions : c.novelTransversions);
            }
        });
        // Depths are used for het samples only, so the AD text is not parsed for a record without
        // one.
        if (hets > 0) {
            parseAlleleDepths(record, depths_);
            for (size_t i = 0; i < genotypes_.size() && i < depths_.size(); ++i) {
                // A list without both a REF and an ALT depth is skipped. The record has one ALT
                // entry, so index 1 is its depth: "12,9" adds 12 and 9, which alone would give a
                // reference bias of 12 / 21 = 0.571429.
                if (genotypes_[i] != kHet || depths_[i].size() < 2) continue;
                summary.refAlleleDepth += depths_[i][0];
                summary.altAlleleDepth += depths_[i][1];
                samples[i].refAlleleDepth += depths_[i][0];
                samples[i].altAlleleDepth += depths_[i][1];
            }
        }
        return;
    }
    // Several ALT entries get no transition or transversion count, so the Ti/Tv ratios rest on
    // single-ALT SNPs.
    if (g == kAlleleSnp) {
        forCarriers([&](VariantCallCounts& c) {
            c.totalMultiallelicSnps += 1.0;
            if (inDbSnpSnp) c.numInDbSnpMultiallelic += 1.0;
        });
        return;
    }
    if (g != kAlleleIndel) return;

    // Simple means one ALT that shares its first base with REF, with one of the two a single base
    // long. A to ATG is an insertion and ATG to A a deletion; ATG to AT, or a record with two ALT
    // entries, is complex. The lengths are known to differ, so a one-base REF implies a longer
    // ALT.
    const bool simple = alts_.size() == 1 && ref != "." && !ref.empty() && ref[0] == alts_[0][0] &&
                        (ref.size() == 1 || alts_[0].size() == 1);
    if (simple) {
        const bool insertion = ref.size() == 1;
        forCarriers([&](VariantCallCounts& c) {
            ++c.totalIndels;
            if (inDbSnpIndel) {
                ++c.numInDbSnpIndels;
                ++(insertion ? c.dbSnpInsertions : c.dbSnpDeletions);
            } else {
                ++(insertion ? c.novelInsertions : c.novelDeletions);
            }
        });
    } else {
        forCarriers([&](VariantCallCounts& c) {
            c.totalComplexIndels += 1.0;
            if (inDbSnpIndel) c.numInDbSnpComplexIndels += 1.0;
        });
    }
}

// --- engine ---

CollectVCMetrics::Engine::Engine(AlgoContext* context, CollectVCMetrics* algo)
    : Algo::Engine(context, algo),
      vcf_(std::make_unique<VCFCache>(*algo->vcf_)),
      dbsnp_(std::make_unique<VCFCache>(*algo->dbsnp_)),
      counter_(algo->sampleNames_.size(), algo->vcfPath_) {}

// Defined here because the header only forward-declares VCFCache, and destroying a unique_ptr
// needs the complete type.
CollectVCMetrics::Engine::~Engine() = default;

void CollectVCMetrics::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    vcf_->setContig(context->shard.contig);
    dbsnp_->setContig(context->shard.contig);
    // endRegion hands over whatever the counter holds, so counts left from an earlier region would
    // be merged twice.
    counter_.reset();
}

void CollectVCMetrics::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    start = stepEnd;  // no reads are used
    if (stepEnd <= stepStart) return;
    records_.clear();
    known_.clear();
    vcf_->fetch(stepStart, stepEnd);
    vcf_->getOverlapping(stepStart, stepEnd, records_);
    dbsnp_->fetch(stepStart, stepEnd);
    dbsnp_->getOverlapping(stepStart, stepEnd, known_);

    sites_.clear();
    // Known sites are classified once per step, before the sweep, and only the class bits are
    // kept; alts_ is scratch space here.
    for (const VCFRecordView* site : known_)
        sites_.push_back({site->pos, site->end, classifyAlleles(*site, alts_)});

    // Both lists are in position order: next is the first known site not
    // yet behind the record; coveringEnds_ holds the ends of the known
    // indels that began before it.
    static ProfileCounter* const counter = getProfileCounter("handleRead");
    // Take a known indel with pos 100 and end 105. For a record at 103 the sweep passes the site
    // and stores 105, which is beyond 103, so the record is flagged as known. For one at 105 the
    // end is no longer greater than the position and is erased, so the flag stays false.
    size_t next = 0;
    coveringEnds_.clear();
    for (const VCFRecordView* record : records_) {
        const uint32_t pos = record->pos;
        // A record that began in an earlier step was counted there.
        if (pos < stepStart) continue;
        // Strictly less, so that sites at the record's own position stay ahead of next, and a
        // second record at that position finds them again.
        for (; next < sites_.size() && sites_[next].pos < pos; ++next) {
            if (sites_[next].alleleClass == kAlleleIndel) coveringEnds_.push_back(sites_[next].end);
        }
        bool inDbSnpSnp = false;
        bool inDbSnpIndel = false;
        // k scans the sites at this position without moving next. Position and a pure SNP or pure
        // indel class decide the match; the alleles themselves are not compared.
        for (size_t k = next; k < sites_.size() && sites_[k].pos == pos; ++k) {
            inDbSnpSnp |= sites_[k].alleleClass == kAlleleSnp;
            inDbSnpIndel |= sites_[k].alleleClass == kAlleleIndel;
        }
        // Safe to drop for good because later records start at pos or beyond. The ends are in no
        // sorted order, since a long indel may begin before a short one, so the whole list is
        // checked.
        std::erase_if(coveringEnds_, [pos](uint32_t end) { return end <= pos; });
        inDbSnpIndel |= !coveringEnds_.empty();

        ProfileTimer timer(counter);
        counter_.handleRecord(*record, inDbSnpSnp, inDbSnpIndel);
    }
}

std::unique_ptr<Algo::Result> CollectVCMetrics::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    result->summary = counter_.summary;
    // Copied rather than moved, so the counter keeps its sample list for the next region's reset.
    result->samples = counter_.samples;
    return result;
}

// --- algo ---

CollectVCMetrics::CollectVCMetrics(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kVariantCallMetricsOptions});
    // In help mode the constructor ends here with prefix_ empty and no report open; outputs and
    // done test for exactly that.
    if (printHelp(options, "-r reference.fasta [driver_options]",
                  "[algo_options] --vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix"))
        return;
    const std::string header = ReadMetricsAlgo::headerLine(*context, argc, argv);

    OptionBindings bindings(name);
    // Every call is counted, so one on a contig the reference lacks, which no
    // traversal reaches, is refused; dbSNP is only looked up.
    auto vcfPath = [&](std::string& path, bool everyRecord) {
        // everyRecord is copied because the parameter is gone once vcfPath returns, while the
        // callback runs later, during the parse. path refers to a member string, so holding it by
        // reference stays valid.
        return [&, everyRecord](const char* value) {
            path = value;
            const bool fits = everyRecord ? checkVcfRecordContigs(context->reference, value)
                                          : checkVcfContigs(context->reference, value, false);
            if (!fits) {
                throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + path +
                                                         " are not compatible with reference");
            }
        };
    };
    bindings.on("dbsnp", vcfPath(dbsnpPath_, false)).on("vcf", vcfPath(vcfPath_, true));
    options.parse(argc, argv, bindings);
    prefix_ = outputArgument(argc, argv, optind);
    if (!context->reference) throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);


    summaryPath_ = prefix_ + ".variant_calling_summary_metrics";
    detailPath_ = prefix_ + ".variant_calling_detail_metrics";
    for (auto [file, path] : {std::pair{&summaryFile_, &summaryPath_}, std::pair{&detailFile_, &detailPath_}}) {
        if (!file->open(*path)) {
            throwUntranslated<std::invalid_argument>(name + ": cannot open file " + *path + ", " +
                                                     std::strerror(errno));
        }
        // Written at once, so the header line precedes the tables that done appends to the same
        // open files.
        std::fprintf(file->file(), "%s\n", header.c_str());
    }

    if (dbsnpPath_.empty()) throwUntranslated<std::invalid_argument>(name + ": no reference dbSNP file");
    if (vcfPath_.empty()) throwUntranslated<std::invalid_argument>(name + ": no vcf file for analysis");

    vcf_ = std::make_unique<VCFCache>(vcfPath_.c_str());
    dbsnp_ = std::make_unique<VCFCache>(dbsnpPath_.c_str());
    VCFHeader vcfHeader;
    vcf_->readHeader(vcfHeader);
    // The header's samples fix the length and order of the per-sample lists: init sizes samples_
    // from them, each engine its counter, and done matches names to counts by index.
    sampleNames_ = vcfHeader.samples;
}

// A run that failed before done leaves no part of its reports.
CollectVCMetrics::~CollectVCMetrics() = default;

std::vector<std::string> CollectVCMetrics::outputs() const {
    if (prefix_.empty()) return {};
    return {summaryPath_, detailPath_};
}

std::vector<AlgoInput> CollectVCMetrics::inputs() const {
    std::vector<AlgoInput> files;
    if (!vcfPath_.empty()) files.push_back({"--vcf file", vcfPath_});
    if (!dbsnpPath_.empty()) files.push_back({"--dbsnp file", dbsnpPath_});
    return files;
}

void CollectVCMetrics::init() {
    // A sharded run would report one shard's counts as the whole.
    Algo::init();
    // processResult merges only as many samples as this list holds; left empty, it would drop the
    // per-sample counts without an error.
    samples_.assign(sampleNames_.size(), SampleCallCounts{});
}

std::unique_ptr<Algo::Engine> CollectVCMetrics::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void CollectVCMetrics::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    // The reference form of the cast throws std::bad_cast on a result of another type instead of
    // giving null.
    const auto& counts = dynamic_cast<const Result&>(*result);
    summary_.merge(counts.summary);
    // Samples are matched by index, as both lists follow the header's order. Merging only adds
    // whole numbers, so the order in which shards arrive does not alter the totals.
    for (size_t i = 0; i < samples_.size() && i < counts.samples.size(); ++i) samples_[i].merge(counts.samples[i]);
}

void CollectVCMetrics::closeReport(PartOutput& file) const {
    if (const int err = file.close()) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name, file.path(),
                  std::strerror(err));
    }
}

void CollectVCMetrics::done() {
    if (!summaryFile_.file() || !detailFile_.file()) return;  // help mode
    // Runs before any row is formatted; until then novelSnps, novelIndels and the ratios are still
    // 0.
    summary_.finalize();
    for (SampleCallCounts& s : samples_) s.finalize();

    std::string text = kSummaryTitle;
    text += '\n';
    text += summary_.formatSummaryRow();
    text += "\n\n";
    std::fwrite(text.data(), 1, text.size(), summaryFile_.file());
    closeReport(summaryFile_);

    // These two headings match the sample name and ratio that formatDetailRow puts before the
    // summary columns.
    text = "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t";
    text += kSummaryTitle;
    text += '\n';
    for (size_t i = 0; i < samples_.size() && i < sampleNames_.size(); ++i) {
        text += samples_[i].formatDetailRow(sampleNames_[i]);
        text += '\n';
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), detailFile_.file());
    closeReport(detailFile_);

    vcf_.reset();
    dbsnp_.reset();
}

}  // namespace plx
