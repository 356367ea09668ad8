// Site collection, resource matching and the preparation of the annotation
// values before the models see them.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/varcal/varcal.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/strformat.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfrecord.h"
#include "stats/javarandom.h"

namespace plx {

namespace {

// The bit classifyVariant sets for an allele whose length differs from REF. Bit 1 marks a
// single-base substitution and bit 4 a longer one of equal length.
constexpr int kInsertionOrDeletion = 2;

bool passingFilter(std::string_view entry) {
    return entry.empty() || entry == "." ||
           (entry.size() == 4 && strncasecmp(entry.data(), "PASS", 4) == 0);
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The value of the last INFO pair named key ("" for a key without '='), or
// null when there is none; the value ends at ';' or the column's end.
const char* infoValue(const char* info, const std::string& key) {
    const char* found = nullptr;
    const char* p = info;
    while (*p) {
        const char* pieceEnd = std::strchr(p, ';');
        if (!pieceEnd) pieceEnd = p + std::strlen(p);
        const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(pieceEnd - p)));
        const char* keyEnd = eq ? eq : pieceEnd;
        // Length and bytes must both match, so a search for MQ doesn't stop at MQRankSum.
        if (size_t(keyEnd - p) == key.size() && std::memcmp(p, key.data(), key.size()) == 0) {
            // The search goes on after a match, which lets the last pair win. For a key without
            // '=' the result points at the ';' or the terminator, which fillVariantDatum takes as
            // no value.
            found = eq ? eq + 1 : pieceEnd;
        }
        // Leaves before p could step past the terminator.
        if (!*pieceEnd) break;
        p = pieceEnd + 1;
    }
    return found;
}

}  // namespace

// Combines the kinds of all ALT alleles into one mask: REF A with ALT G,AT gives 1 for G and 2 for
// AT, so 3, with an altCount of 2. A result of 0 means there is no allele to use, and the callers
// skip such a record. altCount may be null.
int classifyVariant(const char* ref, const char* alts, int16_t* altCount) {
    const size_t refLength = std::strlen(ref);
    int mask = 0;
    int count = 0;
    const char* p = alts;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const size_t length = comma ? size_t(comma - p) : std::strlen(p);
        // Counts every entry of the column, also those that add nothing to the mask.
        ++count;
        // "." is no allele: a monomorphic record is neither trained nor scored.
        // Nor is a structural one: its symbolic or breakend alleles carry none
        // of a small variant's annotations.
        const bool noAllele =
            (length == 1 && *p == '.') || isSymbolicOrBreakend(std::string_view(p, length));
        // An empty entry or one equal to REF is no variant and leaves the mask alone.
        if (length > 0 && !noAllele && !(length == refLength && std::memcmp(p, ref, length) == 0)) {
            if (length == refLength) {
                mask |= length == 1 ? 1 : 4;
            } else {
                mask |= kInsertionOrDeletion;
            }
        }
        if (!comma) break;
        p = comma + 1;
    }
    if (altCount) *altCount = int16_t(count);
    return mask;
}

// Fills the site from one record. The caller must have set aggre, typeMask and altCount, which are
// read here. On false, returned when a filter rejects the record, the site is only partly filled
// and must be dropped.
bool fillVariantDatum(const VCFRecordView& view, VariantDatum& site,
                      const std::vector<std::string>& annotations,
                      const std::map<std::string, int>& contigIndex,
                      const std::set<std::string>* ignoredFilters) {
    const char* ref = view.column(VCFRecordView::kRef);
    const char* alt = view.column(VCFRecordView::kAlt);
    site.position = int32_t(view.pos);
    site.refLength = int32_t(std::strlen(ref));
    // Aggregate sites are never written.
    if (site.aggre) {
        site.alleles.clear();
    } else {
        site.alleles.assign(ref).append(1, '\t').append(alt);
    }
    const auto contig = contigIndex.find(view.chrom());
    // An unknown chromosome isn't refused here but marked with -1, which writeRecalFile later
    // refuses.
    site.contigId = contig == contigIndex.end() ? -1 : contig->second;
    site.snp = site.typeMask == 1 && site.altCount == 1;
    site.ti = false;
    if (site.snp) {
        const int difference = std::abs(int(static_cast<unsigned char>(alt[0])) -
                                        int(static_cast<unsigned char>(ref[0])));
        // Character codes tell transitions apart: A and G differ by 6 (65, 71), C and T by 17 (67,
        // 84). The other base pairs differ by 2, 4, 13 or 19. This holds when both letters have
        // the same case.
        site.ti = difference == 6 || difference == 17;
    }

    // Entries between ';', a trailing empty one dropped.
    const char* filter = view.column(VCFRecordView::kFilter);
    for (const char* p = filter; *p;) {
        const char* semi = std::strchr(p, ';');
        const std::string_view entry(p, semi ? size_t(semi - p) : std::strlen(p));
        // One entry that neither passes nor is in the ignored set rejects the whole record; a null
        // set ignores none.
        if (!passingFilter(entry) &&
            (!ignoredFilters || !ignoredFilters->count(std::string(entry)))) {
            return false;
        }
        if (!semi) break;
        p = semi + 1;
    }

    const char* info = view.column(VCFRecordView::kInfo);
    // The values are added in the order of the annotations, one for each name, so an index into x
    // is also an index into that list.
    site.x.clear();
    for (const std::string& name : annotations) {
        const char* value = infoValue(info, name);
        // A value that is no number ("." among them) reads as 0; an infinite
        // one is missing, as NaN is: no Gaussian takes it.
        const double x =
            value && *value && *value != ';' ? std::strtod(value, nullptr) : std::nan("");
        site.x.push_back(std::isinf(x) ? std::nan("") : x);
    }
    return true;
}

// Reads a text such as siteset,training=true,prior=15: the part before the first comma is the
// name, the rest are pairs. Only the fields named by a pair are changed. A text without a comma is
// an error.
void parseResource(VarCal::Resource& resource, const std::string& path, const std::string& param) {
    const size_t comma = param.find(',');
    if (comma == std::string::npos) {
        PLX_THROW(std::runtime_error, "%s: Failed to parse training data source %s\n", "ValCal",
                  param);
    }
    resource.name = param.substr(0, comma);
    std::map<std::string, std::string> pairs;
    parseKeyValueMap(param.c_str() + comma + 1, ",", "=", pairs);
    for (const auto& [key, value] : pairs) {
        bool* flag = nullptr;
        if (key == "bad")
            flag = &resource.bad;
        else if (key == "consensus")
            flag = &resource.consensus;
        else if (key == "known")
            flag = &resource.known;
        else if (key == "training")
            flag = &resource.training;
        else if (key == "truth")
            flag = &resource.truth;
        int rc = 0;
        if (flag) {
            rc = parseBool(value.c_str(), flag);
        } else if (key == "prior") {
            rc = parseDouble(value.c_str(), &resource.prior);
        } else {
            // Keys that aren't known are passed over without a message.
            continue;
        }
        if (rc != 0)
            PLX_THROW(std::runtime_error, "%s: Invalid %s value %s\n", "resource_param", key,
                      value);
    }
    // The file is opened last, so a bad parameter is reported first.
    resource.reader = std::make_unique<VCFCache>(path.c_str());
}

// Turns a Phred value into the log10 odds of being true. With e as the error probability this is
// log10((1 - e) / e): 10 gives e = 0.1 and about 0.954, 20 gives about 1.996. A value of 0 gives e
// = 1 and minus infinity.
double priorOdds(double phred) {
    const double e = std::pow(10.0, -phred / 10.0);
    return std::log10(1.0 - e) - std::log10(1.0 - (1.0 - e));
}

void VarCal::Engine::collectSites(uint32_t stepStart, uint32_t stepEnd,
                                  const std::vector<const VCFRecordView*>& views,
                                  std::vector<VariantDatum>& sites, bool aggre) {
    VarCal& algo = *varcal_;
    for (const VCFRecordView* view : views) {
        // Only the start decides, so a record reaching over several windows is collected once, in
        // the window where it begins.
        if (view->pos < stepStart || view->pos >= stepEnd) continue;
        VariantDatum site;
        site.aggre = aggre;
        // Also sets altCount, which fillVariantDatum needs to tell whether the site is a plain
        // SNP.
        const int mask = classifyVariant(view->column(VCFRecordView::kRef),
                                         view->column(VCFRecordView::kAlt), &site.altCount);
        if (mask == 0) continue;
        site.typeMask = int16_t(mask);
        // Folds the mask into two categories. Any allele that changes the length makes the site an
        // indel, even next to a substitution (mask 3 gives 2); everything else, longer
        // substitutions included, goes with the SNPs (mask 4 gives 1).
        const int category = (mask & kInsertionOrDeletion) ? 2 : 1;
        if (!(category & algo.varTypeMask)) continue;
        if (!fillVariantDatum(*view, site, algo.annotations, algo.contigIndex,
                              algo.ignoredFilters.get())) {
            continue;
        }
        sites.push_back(std::move(site));
    }
}

// Marks the sites from index first onwards with what each resource says of their positions. A
// match needs the same start and, for all flags but bad, the same kind of variant; the alleles
// themselves aren't compared.
void VarCal::Engine::matchResources(uint32_t stepStart, uint32_t stepEnd, size_t first) {
    // Only the sites of this window can meet a record that starts in it; a
    // record starting earlier met its sites in an earlier window.
    byPosition_.clear();
    for (size_t i = first; i < siteList.size(); ++i)
        byPosition_.emplace_back(siteList[i].position, uint32_t(i));
    if (byPosition_.empty()) return;
    std::stable_sort(byPosition_.begin(), byPosition_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (Resource& resource : resources) {
        recordViews.clear();
        resource.reader->fetch(stepStart, stepEnd);
        resource.reader->getOverlapping(stepStart, stepEnd, recordViews);
        for (const VCFRecordView* record : recordViews) {
            // Records that overlap the window but start before it are skipped.
            if (record->pos < stepStart) continue;
            const int32_t pos = int32_t(record->pos);
            // Finds the first site at this position; as the list is sorted, any others follow
            // directly and are handled by the loop below.
            auto it =
                std::lower_bound(byPosition_.begin(), byPosition_.end(), pos,
                                 [](const auto& entry, int32_t p) { return entry.first < p; });
            if (it == byPosition_.end() || it->first != pos) continue;
            const char* ref = record->column(VCFRecordView::kRef);
            const char* alt = record->column(VCFRecordView::kAlt);
            const int type = classifyVariant(ref, alt, nullptr);
            const bool usableAlt = std::strcmp(alt, ".") != 0;
            // Here the column is tested as a whole, not entry by entry, and the ignored filters
            // have no effect on resources.
            const bool passing = passingFilter(record->column(VCFRecordView::kFilter));
            for (; it != byPosition_.end() && it->first == pos; ++it) {
                VariantDatum& site = siteList[it->second];
                // Set before the checks below, so a record of a bad resource marks every site at
                // its position, whatever its type or filter.
                site.bad |= resource.bad;
                // Both must be indels or both not: masks 1 and 4 agree, while 1 and 3 differ in
                // bit 2 and don't match.
                if (type == 0 || ((type ^ site.typeMask) & kInsertionOrDeletion)) continue;
                if (!usableAlt || !passing) continue;
                // Flags are only ever added and the highest prior is kept, so the order of the
                // resources makes no difference.
                site.known |= resource.known;
                site.truth |= resource.truth;
                site.training |= resource.training;
                site.prior = std::max(site.prior, resource.prior);
            }
        }
    }
}

// Changes the raw values in place before anything else looks at them. It must run once and before
// setMissingFlags, since it can turn an MQ value into NaN.
void VarCal::prepareAnnotations() {
    std::vector<size_t> jitter;
    for (const char* jittered : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"}) {
        for (size_t j = 0; j < annotations.size(); ++j) {
            if (equalsIgnoringCase(annotations[j], jittered)) jitter.push_back(j);
        }
    }
    long mq = -1;
    for (size_t j = 0; j < annotations.size(); ++j) {
        if (equalsIgnoringCase(annotations[j], "MQ")) mq = long(j);
    }
    const double maxMq = param.max_mq;
    // The logit of a value exactly at the cap: for a cap of 60 it is log(60.01 / 0.01), about
    // 8.70.
    const double maxLogit = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0.0;
    double maxSeen = 0;
    for (VariantDatum& site : data) {
        for (size_t k : jitter) {
            double& v = site.x[k];
            // Values within 0.01 of zero get a little noise, which spreads out a pile of equal
            // zeros. Missing values stay NaN.
            if (!std::isnan(v) && std::fabs(v) < 0.01) v += 0.01 * random->nextGaussian();
        }
        if (mq < 0) continue;
        double& v = site.x[size_t(mq)];
        if (std::isnan(v)) continue;
        const double g = v;
        if (maxMq > 0) {
            maxSeen = std::max(maxSeen, g);
            // A value above the cap becomes missing. This also keeps the divisor in the logit
            // below positive; the small margin allows for rounding at the cap itself.
            if (g >= maxMq + 1e-6) {
                v = std::nan("");
            } else {
                // Maps 0 up to the cap onto a scale symmetric about the middle: with a cap of 60,
                // 30 gives 0 and 60 gives about 8.70. Values that land at the cap, where many may
                // coincide, get noise as well.
                v = std::log((g + 0.01) / (maxMq + 0.01 - g));
                if (std::fabs(v - maxLogit) < 0.01) v += 0.05 * random->nextGaussian();
            }
        } else if (std::fabs(g) < 0.01) {
            v += 0.05 * random->nextGaussian();
        }
    }
    if (maxMq > 0 && maxSeen >= maxMq + 1e-6) {
        std::fprintf(stderr,
                     "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n",
                     maxSeen, maxMq);
    }
}

void VarCal::setMissingFlags() {
    const size_t n = annotations.size();
    for (VariantDatum& site : data) {
        // NaN and infinite values count as missing. The flags are rebuilt from nothing, so a
        // second call after normalizeData would lose them, as the gaps are filled by then.
        site.missing.assign(n, false);
        for (size_t j = 0; j < n && j < site.x.size(); ++j) {
            site.missing[j] = !std::isfinite(site.x[j]);
        }
    }
}

// Rescales every annotation by the mean and deviation of the training sites, fills the gaps, marks
// outliers and puts the annotations in a new order. It throws when an annotation has no training
// values or hardly varies among them. The missing flags must be set beforehand.
void VarCal::normalizeData(JavaUtil::Random* generator) {
    const size_t n = annotations.size();
    trainingMean.assign(n, 0.0);
    trainingSd.assign(n, 0.0);
    for (size_t j = 0; j < n; ++j) {
        size_t count = 0;
        double sum = 0;
        for (const VariantDatum& site : data) {
            if (site.training && !site.missing[j]) {
                ++count;
                sum += site.x[j];
            }
        }
        if (count == 0) {
            // NaN marks an annotation without training values; the error is raised further down,
            // after the debug output.
            trainingMean[j] = trainingSd[j] = std::nan("");
            continue;
        }
        const double mean = sum / double(count);
        double squares = 0;
        for (const VariantDatum& site : data) {
            if (site.training && !site.missing[j])
                squares += (site.x[j] - mean) * (site.x[j] - mean);
        }
        trainingMean[j] = mean;
        // Divides by the count, not by the count less one: training values 2 and 4 give a mean of
        // 3 and a deviation of 1.
        trainingSd[j] = std::sqrt(squares / double(count));
    }

    for (size_t j = 0; j < n; ++j) {
        for (VariantDatum& site : data) {
            if (site.missing[j]) {
                // A missing value becomes a small random number near 0, the training mean in the
                // new units. The draws go annotation by annotation, so swapping the two loops
                // would hand out different numbers.
                site.x[j] = 0.1 * generator->nextGaussian();
            } else {
                // With a mean of 50 and a deviation of 5, a value of 60 becomes 2. For an
                // annotation with no or constant training data the result is useless, but the
                // checks below throw before it is used.
                site.x[j] = (site.x[j] - trainingMean[j]) / trainingSd[j];
            }
        }
    }

    for (size_t j = 0; j < n; ++j) {
        const char* an = annotations[j].c_str();
        if (param.debug) {
            std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(j), an, trainingMean[j],
                         trainingSd[j]);
        }
        if (std::isnan(trainingMean[j])) {
            std::string message;
            appendf(message,
                    "There is no training data for annotation %s for var_type %s. Please remove "
                    "%s from annotations\n",
                    an, varTypeText.c_str(), an);
            throwUntranslated<std::runtime_error>(message);
        }
        // A spread this small would make the division above blow up tiny differences, so it counts
        // as constant.
        if (trainingSd[j] < 1e-5) {
            std::string message;
            appendf(message,
                    "Training data is constant for annotation %s for var_tpe %s. Please remove "
                    "%s from annotations\n",
                    an, varTypeText.c_str(), an);
            throwUntranslated<std::runtime_error>(message);
        }
    }

    for (VariantDatum& site : data) {
        for (size_t j = 0; j < n; ++j) {
            // One value too far from the mean in either direction is enough. recalibrate keeps
            // outliers out of both training sets but still scores them.
            if (std::fabs(site.x[j]) > param.std_thresh) site.outlier = true;
        }
    }

    // The annotations that tell the training sites apart from the rest most
    // come first.
    std::vector<std::pair<double, size_t>> keys;
    for (size_t j = 0; j < n; ++j) {
        size_t count = 0;
        double sum = 0;
        for (const VariantDatum& site : data) {
            if (!site.training && !site.missing[j]) {
                ++count;
                sum += site.x[j];
            }
        }
        // Without any such site the mean is NaN, and so is the key.
        const double m = count ? sum / double(count) : std::nan("");
        // Negated so that the ascending sort puts the largest difference first: 2.0 and 0.5 become
        // -2.0 and -0.5.
        keys.emplace_back(-std::fabs(trainingMean[j] - m), j);
    }
    // NaN keys after the numbers, ties by index: a strict ordering.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const bool an = std::isnan(a.first);
        const bool bn = std::isnan(b.first);
        // When just one key is NaN, the other one goes first.
        if (an != bn) return bn;
        if (!an && a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    std::vector<size_t> order;
    for (const auto& key : keys) order.push_back(key.second);
    const auto permute = [&order](auto& values) {
        // Reads from a copy, because writing in place would overwrite values still needed. With
        // order 2, 0, 1 the new first value is the old third.
        auto old = values;
        for (size_t k = 0; k < order.size(); ++k) values[k] = old[order[k]];
    };
    // Means, deviations, names and each site's values and flags must all move together. An index
    // stands for the same annotation in all of them, here and in the models and files that follow.
    permute(trainingMean);
    permute(trainingSd);
    permute(annotations);
    for (VariantDatum& site : data) {
        permute(site.x);
        permute(site.missing);
    }
    if (param.debug) {
        std::fprintf(stderr, "reorder annotations by order of ");
        for (size_t k = 0; k < n; ++k)
            std::fprintf(stderr, "%s(%f) ", annotations[k].c_str(), trainingSd[k]);
        std::fprintf(stderr, "\n");
    }
}

// Undoes the scaling of normalizeData: with a mean of 50 and a deviation of 5, 2 becomes 60 again.
// It works in place, so a second call on the same site would scale it twice. Filled gaps come out
// near the training mean, not as missing, and the MQ logit isn't undone.
void VarCal::denormalize(const std::vector<Datum*>& sites) const {
    for (Datum* site : sites) {
        for (size_t j = 0; j < site->x.size() && j < trainingSd.size(); ++j) {
            site->x[j] = site->x[j] * trainingSd[j] + trainingMean[j];
        }
    }
}

}  // namespace plx
