// Sequencing-artifact metrics in the done phase: rates and Q-scores per
// cell, the per-substitution summaries with their worst contexts, the error
// summary and OxoG rows, and the six reports.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/sequenceartifact.h"
#include "base/errorformat.h"
#include "base/system.h"

namespace plx {

namespace {

using ContextCounts = SequenceArtifactMetricsAlgo::ContextCounts;

constexpr char kLetters[] = "ACGT";

double qscore(double rate) {
    return std::round(-10.0 * std::log10(rate));
}

// Rows go to their stream through one buffer, flushed in large pieces;
// write errors show when the stream is closed.
class TableWriter {
  public:
    explicit TableWriter(FILE* file) : file_(file) {}
    ~TableWriter() { flush(); }

    void text(const std::string& s) {
        line_ += s;
        line_ += '\t';
    }
    void text(char c) {
        line_ += c;
        line_ += '\t';
    }
    void integer(int64_t v) {
        char buf[24];
        const int n = std::snprintf(buf, sizeof buf, "%lld\t", static_cast<long long>(v));
        line_.append(buf, size_t(n));
    }
    void rate(double v) {
        line_ += artifact::formatRate(v);
        line_ += '\t';
    }
    void integerQ(double q) { integer(int32_t(std::round(q))); }
    // Summary Q-scores print as doubles: 37, and -0 for a negative zero.
    void summaryQ(double q) {
        char buf[32];
        const int n = std::snprintf(buf, sizeof buf, "%g\t", std::round(q));
        line_.append(buf, size_t(n));
    }
    void header(const char* h) {
        line_ += h;
        endRow();
    }
    void endRow() {
        line_ += '\n';
        if (line_.size() >= (size_t(1) << 20)) flush();
    }

  private:
    void flush() {
        if (!line_.empty()) std::fwrite(line_.data(), 1, line_.size(), file_);
        line_.clear();
    }

    FILE* file_;
    std::string line_;
};

}  // namespace

// --- cell arithmetic and names ---

std::pair<char, char> artifact::substitutionBases(int64_t i, int k) {
    const int64_t cells = int64_t(1) << (4 * k);
    const int r = int(i / (3 * cells));
    const int s = int((i % (3 * cells)) / cells);
    return {kLetters[r], kLetters[s >= r ? s + 1 : s]};
}

std::vector<std::string> artifact::enumerateKmers(int k) {
    std::vector<std::string> kmers = {""};
    for (int level = 0; level < k; ++level) {
        std::vector<std::string> longer;
        longer.reserve(kmers.size() * 4);
        for (const std::string& prefix : kmers) {
            for (char c : {'A', 'C', 'G', 'T'}) longer.push_back(prefix + c);
        }
        kmers.swap(longer);
    }
    return kmers;
}

std::string artifact::reverseComplement(const std::string& bases) {
    std::string out(bases.rbegin(), bases.rend());
    for (char& c : out) {
        switch (c) {
            case 'A': c = 'T'; break;
            case 'T': c = 'A'; break;
            case 'C': c = 'G'; break;
            case 'G': c = 'C'; break;
            default: break;
        }
    }
    return out;
}

std::string artifact::artifactName(char ref, char alt, const std::string& kind) {
    if (kind == "pre_adapt") {
        if (ref == 'G' && alt == 'T') return "OxoG";
        if (ref == 'C' && alt == 'T') return "Deamination";
    } else if (kind == "bait_bias") {
        if (ref == 'G' && alt == 'T') return "Gref";
        if (ref == 'C' && alt == 'A') return "Cref";
    }
    return "NA";
}

std::pair<size_t, double> artifact::worstContextIndex(const std::vector<ContextCounts>& cells,
                                                      const std::string& kind) {
    const bool pre = kind == "pre_adapt";
    size_t worst = 0;
    double lowest = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        const double q = pre ? cells[i].preQscore : cells[i].baitQscore;
        if (i == 0 || q < lowest) {
            worst = i;
            lowest = q;
        }
    }
    return {worst, lowest};
}

std::string artifact::formatRate(double rate) {
    // Millionths in single precision, halves away from zero.
    const float scaled = std::round(float(rate * 1000000.0));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", double(scaled) / 1000000.0);
    return buf;
}

// --- rates and summaries ---

void SequenceArtifactMetricsAlgo::ContextCounts::finalize() {
    const int64_t preTotal = proRef + proAlt + conRef + conAlt;
    preErrorRate = preTotal <= 0 ? rateFloor
                                 : std::max(double(proAlt - conAlt) / double(preTotal), rateFloor);
    preQscore = qscore(preErrorRate);
    const int64_t fwd = fwdRef + fwdAlt;
    const int64_t rev = revRef + revAlt;
    fwdErrorRate = fwd > 0 ? std::max(double(fwdAlt) / double(fwd), rateFloor) : rateFloor;
    revErrorRate = rev > 0 ? std::max(double(revAlt) / double(rev), rateFloor) : rateFloor;
    baitErrorRate = std::max(fwdErrorRate - revErrorRate, rateFloor);
    baitQscore = qscore(baitErrorRate);
}

void SequenceArtifactMetricsAlgo::ErrorSummaryRow::finalize() {
    substitution = ref + ">" + alt;
    if (refCount + altCount != 0) rate = double(altCount) / double(refCount + altCount);
}

SequenceArtifactMetricsAlgo::LibraryStats::LibraryStats(int contextSize)
    : contextSize(contextSize),
      totals(size_t(12) << (4 * contextSize)),
      sites(size_t(1) << (4 * contextSize), 0) {}

void SequenceArtifactMetricsAlgo::LibraryStats::summarize() {
    const int k = contextSize;
    const std::vector<std::string> kmers = artifact::enumerateKmers(k);
    const int64_t K = int64_t(kmers.size());
    const int64_t N = K * K;
    // The code of each k-mer's reverse complement.
    std::vector<int64_t> rcKmer(size_t(K), 0);
    for (int64_t v = 0; v < K; ++v) {
        int64_t rc = 0;
        for (int d = 0; d < k; ++d) rc = rc * 4 + (3 - ((v >> (2 * d)) & 3));
        rcKmer[size_t(v)] = rc;
    }

    oxogRows.assign(size_t(N), OxoGRow{});
    for (int64_t x = 0; x < N; ++x) oxogRows[size_t(x)].totalSites = sites[size_t(x)];
    summaryRows.clear();
    errorRows.clear();
    for (ContextCounts& cell : totals) cell.finalize();

    ContextCounts total;
    std::vector<ContextCounts> preceding(static_cast<size_t>(K)), following(static_cast<size_t>(K));
    double lowestPre = 0, lowestBait = 0;
    int64_t worstPre = 0, worstBait = 0;
    const int64_t cellCount = int64_t(totals.size());
    for (int64_t i = 0; i < cellCount; ++i) {
        const ContextCounts& cell = totals[size_t(i)];
        // Plain variables: the lambda below captures them.
        const std::pair<char, char> bases = artifact::substitutionBases(i, k);
        const char ref = bases.first, alt = bases.second;
        const int64_t x = i % N;
        const int64_t L = x / K;
        const int64_t R = x % K;
        if (x == 0 || cell.preQscore < lowestPre) {
            lowestPre = cell.preQscore;
            worstPre = x;
        }
        if (x == 0 || cell.baitQscore < lowestBait) {
            lowestBait = cell.baitQscore;
            worstBait = x;
        }
        total.add(cell);
        preceding[size_t(L)].add(cell);
        following[size_t(R)].add(cell);

        if (x == N - 1) {
            total.finalize();
            for (ContextCounts& c : preceding) c.finalize();
            for (ContextCounts& c : following) c.finalize();
            const std::string none(size_t(k), 'N');
            auto part = [&](const char* kind, double totalQ, int64_t worst, double worstQ) {
                const bool pre = std::strcmp(kind, "pre_adapt") == 0;
                const auto [iP, qP] = artifact::worstContextIndex(preceding, kind);
                const auto [jP, rP] = artifact::worstContextIndex(following, kind);
                SummaryPart s;
                s.totalQscore = totalQ;
                s.worstContext = kmers[size_t(worst / K)] + ref + kmers[size_t(worst % K)];
                s.worstContextQscore = worstQ;
                s.worstPreContext = kmers[iP] + ref + none;
                s.worstPreContextQscore = qP;
                s.worstPostContext = none + ref + kmers[jP];
                s.worstPostContextQscore = rP;
                s.artifactName = artifact::artifactName(ref, alt, pre ? "pre_adapt" : "bait_bias");
                return s;
            };
            SummaryRow row;
            row.ref = std::string(1, ref);
            row.alt = std::string(1, alt);
            row.preAdapter = part("pre_adapt", total.preQscore, worstPre, lowestPre);
            row.baitBias = part("bait_bias", total.baitQscore, worstBait, lowestBait);
            summaryRows.push_back(std::move(row));

            ErrorSummaryRow error;
            error.ref = std::string(1, ref);
            error.alt = std::string(1, alt);
            error.refCount = total.proRef + total.conRef;
            error.altCount = total.proAlt + total.conAlt;
            errorRows.push_back(std::move(error));

            total = ContextCounts{};
            std::fill(preceding.begin(), preceding.end(), ContextCounts{});
            std::fill(following.begin(), following.end(), ContextCounts{});
        }

        if (ref == 'C' && alt == 'A') {
            OxoGRow& o = oxogRows[size_t(x)];
            o.cRefRefBases = cell.fwdRef;
            o.gRefRefBases = cell.revRef;
            o.cRefAltBases = cell.fwdAlt;
            o.gRefAltBases = cell.revAlt;
            o.cRefOxoErrorRate = cell.baitErrorRate;
            o.cRefOxoQ = cell.baitQscore;
        } else if (ref == 'G' && alt == 'T') {
            // L G R read on the other strand is rc(R) C rc(L).
            OxoGRow& o = oxogRows[size_t(rcKmer[size_t(R)] * K + rcKmer[size_t(L)])];
            o.totalBases = cell.proRef + cell.proAlt + cell.conRef + cell.conAlt;
            o.refNonOxoBases = cell.conRef;
            o.refOxoBases = cell.proRef;
            o.refTotalBases = cell.proRef + cell.conRef;
            o.altNonOxoBases = cell.conAlt;
            o.altOxoBases = cell.proAlt;
            o.oxidationErrorRate = cell.preErrorRate;
            o.oxidationQ = cell.preQscore;
            o.gRefOxoErrorRate = cell.baitErrorRate;
            o.gRefOxoQ = cell.baitQscore;
        }
    }
}

// --- reports ---

void SequenceArtifactMetricsAlgo::writeReports() {
    const int k = param_->context_size;
    const std::vector<std::string> kmers = artifact::enumerateKmers(k);
    const int64_t K = int64_t(kmers.size());
    const int64_t N = K * K;

    auto detail = [&](FILE* file, bool pre) {
        TableWriter out(file);
        out.header(pre ? "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\t"
                         "CON_REF_BASES\tCON_ALT_BASES\tERROR_RATE\tQSCORE"
                       : "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\t"
                         "FWD_CXT_ALT_BASES\tREV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\t"
                         "REV_ERROR_RATE\tERROR_RATE\tQSCORE");
        for (size_t lib = 0; lib < libraries_.size(); ++lib) {
            const std::vector<ContextCounts>& totals = libraries_[lib].totals;
            for (size_t i = 0; i < totals.size(); ++i) {
                const ContextCounts& c = totals[i];
                const auto [ref, alt] = artifact::substitutionBases(int64_t(i), k);
                const int64_t x = int64_t(i) % N;
                out.text(sampleAlias_);
                out.text(libraryNames_[lib]);
                out.text(ref);
                out.text(alt);
                out.text(kmers[size_t(x / K)] + ref + kmers[size_t(x % K)]);
                if (pre) {
                    for (int64_t v : {c.proRef, c.proAlt, c.conRef, c.conAlt}) out.integer(v);
                    out.rate(c.preErrorRate);
                    out.integerQ(c.preQscore);
                } else {
                    for (int64_t v : {c.fwdRef, c.fwdAlt, c.revRef, c.revAlt}) out.integer(v);
                    out.rate(c.fwdErrorRate);
                    out.rate(c.revErrorRate);
                    out.rate(c.baitErrorRate);
                    out.integerQ(c.baitQscore);
                }
                out.endRow();
            }
        }
    };
    auto summary = [&](FILE* file, bool pre) {
        TableWriter out(file);
        out.header("SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\t"
                   "WORST_PRE_CXT\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\t"
                   "ARTIFACT_NAME\t");
        for (size_t lib = 0; lib < libraries_.size(); ++lib) {
            for (const SummaryRow& row : libraries_[lib].summaryRows) {
                const SummaryPart& s = pre ? row.preAdapter : row.baitBias;
                out.text(sampleAlias_);
                out.text(libraryNames_[lib]);
                out.text(row.ref);
                out.text(row.alt);
                out.summaryQ(s.totalQscore);
                out.text(s.worstContext);
                out.summaryQ(s.worstContextQscore);
                out.text(s.worstPreContext);
                out.summaryQ(s.worstPreContextQscore);
                out.text(s.worstPostContext);
                out.summaryQ(s.worstPostContextQscore);
                out.text(s.artifactName);
                out.endRow();
            }
        }
    };

    detail(files_[0].file(), true);
    detail(files_[2].file(), false);
    summary(files_[1].file(), true);
    summary(files_[3].file(), false);
    {
        TableWriter out(files_[4].file());
        out.header("REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\t");
        for (LibraryStats& library : libraries_) {
            std::vector<ErrorSummaryRow>& rows = library.errorRows;
            const size_t n = rows.size();
            // Each substitution with its complement: A>C with T>G, and so on.
            for (size_t i = 0; i < n / 2; ++i) {
                ErrorSummaryRow& row = rows[i];
                row.refCount += rows[n - 1 - i].refCount;
                row.altCount += rows[n - 1 - i].altCount;
                row.finalize();
                out.text(row.ref);
                out.text(row.alt);
                out.text(row.substitution);
                out.integer(row.refCount);
                out.integer(row.altCount);
                out.rate(row.rate);
                out.endRow();
            }
        }
    }
    {
        TableWriter out(files_[5].file());
        out.header("SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
                   "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\t"
                   "C_REF_REF_BASES\tG_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\t"
                   "C_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_OXO_Q");
        for (size_t lib = 0; lib < libraries_.size(); ++lib) {
            const std::vector<OxoGRow>& rows = libraries_[lib].oxogRows;
            for (size_t x = 0; x < rows.size(); ++x) {
                const OxoGRow& o = rows[x];
                out.text(sampleAlias_);
                out.text(libraryNames_[lib]);
                out.text(kmers[x / size_t(K)] + "C" + kmers[x % size_t(K)]);
                for (int64_t v : {o.totalSites, o.totalBases, o.refNonOxoBases, o.refOxoBases, o.refTotalBases,
                                  o.altNonOxoBases, o.altOxoBases})
                    out.integer(v);
                out.rate(o.oxidationErrorRate);
                out.integerQ(o.oxidationQ);
                for (int64_t v : {o.cRefRefBases, o.gRefRefBases, o.cRefAltBases, o.gRefAltBases}) out.integer(v);
                out.rate(o.cRefOxoErrorRate);
                out.integerQ(o.cRefOxoQ);
                out.rate(o.gRefOxoErrorRate);
                out.integerQ(o.gRefOxoQ);
                out.endRow();
            }
        }
    }
}

void SequenceArtifactMetricsAlgo::done() {
    if (!files_[0].file()) return;
    for (LibraryStats& library : libraries_) library.summarize();
    writeReports();

    // Closed here rather than in the destructor, which must not throw: every
    // report is closed, and the first the disk did not take fails the run.
    std::string failed;
    int failure = 0;
    for (int i = 0; i < kReports; ++i) {
        if (const int err = files_[size_t(i)].close(); err && !failure) {
            failure = err;
            failed = outputBase_ + kReportSuffixes[i];
        }
    }
    if (failure) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name, failed,
                  std::strerror(failure));
    }
}

}  // namespace plx
