// Sequencing-artifact metrics: per library, how often aligned bases show each
// of the twelve substitutions in every reference context, split by read
// orientation (pre-adapter: oxidation, deamination) and by the reference
// strand the substitution is read on (bait bias), with rates, Q-scores,
// summaries, an error summary and an OxoG table in six reports.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "base/contig.h"
#include "base/tempfile.h"

namespace plx {

class Read;
class VCFCache;
struct VCFRecordView;

class SequenceArtifactMetricsAlgo : public Algo {
  public:
    static constexpr int kMaxContextSize = 5;
    static constexpr int kReports = 6;
    // File name suffixes, in stream order.
    static const char* const kReportSuffixes[kReports];

    struct Param {
        std::string dbsnp;
        int32_t min_base_qual = 20;
        int32_t min_map_qual = 30;
        int32_t min_insert_size = 60;
        int32_t max_insert_size = 600;
        bool include_unpaired = false;
        bool include_duplicates = false;
        bool include_non_pf_reads = false;
        bool tandem_reads = false;
        int32_t context_size = 1;
    };

    // The counters of one cell (reference base, alternate base, context).
    // 64 bits: one cell of a deep genome at context size 0 holds ~1e10 bases.
    struct Counters {
        int64_t proRef = 0, proAlt = 0, conRef = 0, conAlt = 0;
        int64_t fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0;

        void add(const Counters& other) {
            proRef += other.proRef;
            proAlt += other.proAlt;
            conRef += other.conRef;
            conAlt += other.conAlt;
            fwdRef += other.fwdRef;
            fwdAlt += other.fwdAlt;
            revRef += other.revRef;
            revAlt += other.revAlt;
        }
    };

    // A cell of the run totals with the rates derived from its counters.
    struct ContextCounts : Counters {
        static constexpr double rateFloor = 1e-10;

        double preErrorRate = 0, preQscore = 0;
        double fwdErrorRate = 0, revErrorRate = 0, baitErrorRate = 0, baitQscore = 0;

        // The six rates from the counters; a rate never falls below the
        // floor, so Q-scores lie in [0, 100].
        void finalize();
    };

    struct SummaryPart {
        double totalQscore = 0;
        std::string worstContext;
        double worstContextQscore = 0;
        std::string worstPreContext;
        double worstPreContextQscore = 0;
        std::string worstPostContext;
        double worstPostContextQscore = 0;
        std::string artifactName;
    };

    struct SummaryRow {
        std::string ref, alt;
        SummaryPart preAdapter, baitBias;
    };

    struct ErrorSummaryRow {
        std::string ref, alt, substitution;
        int64_t refCount = 0, altCount = 0;
        double rate = 0;

        void finalize();
    };

    // One C-centred context: the G>T cell of its reverse complement (PRO/CON
    // counts, oxidation rate, G_REF values) joined with its own C>A cell.
    struct OxoGRow {
        int64_t totalSites = 0;
        int64_t totalBases = 0, refNonOxoBases = 0, refOxoBases = 0, refTotalBases = 0;
        int64_t altNonOxoBases = 0, altOxoBases = 0;
        int64_t cRefRefBases = 0, gRefRefBases = 0, cRefAltBases = 0, gRefAltBases = 0;
        double oxidationErrorRate = 0, oxidationQ = 0;
        double cRefOxoErrorRate = 0, cRefOxoQ = 0, gRefOxoErrorRate = 0, gRefOxoQ = 0;
    };

    // Everything kept for one library.
    struct LibraryStats {
        explicit LibraryStats(int contextSize);

        // Rates of every cell, the twelve summary and error rows and the
        // OxoG rows (indexed by the code of their C-centred context).
        void summarize();

        int contextSize;
        std::vector<ContextCounts> totals;  // 12 x 16^k, cell order
        // Per C-centred context code: reference positions of that context
        // (C, or G read on the other strand) with at least one counted base
        // that is the reference base or the oxidation alternate.
        std::vector<int64_t> sites;
        std::vector<SummaryRow> summaryRows;
        std::vector<ErrorSummaryRow> errorRows;
        std::vector<OxoGRow> oxogRows;
    };

    // One shard's counts, by library index: 12 x 16^k cells and 16^k site
    // counts each; empty when the shard counted no base.
    class Result : public Algo::Result {
      public:
        int64_t memoryEstimate() const override;

        std::vector<std::vector<Counters>> tables;
        std::vector<std::vector<int64_t>> sites;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, SequenceArtifactMetricsAlgo* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        // Counts the reads of a window [from, to) whose reference bases,
        // with k flanking bases each side, are ref (to - from + 2k bytes);
        // masked (to - from bytes, or null) marks positions not to count.
        void countWindow(const char* ref, Locus from, Locus to, const uint8_t* masked,
                         const std::list<Read*>& reads);

        const std::vector<std::vector<Counters>>& tables() const { return tables_; }
        const std::vector<std::vector<int64_t>>& sites() const { return sites_; }

      private:
        void allocateTables();
        void countRead(Read& read, Locus from, Locus to, const uint8_t* masked);

        const Param& param_;
        const std::vector<int32_t>& groupLibrary_;
        int k_;
        int32_t cells_;  // 16^k
        std::unique_ptr<VCFCache> dbsnp_;
        std::vector<std::vector<Counters>> tables_;
        std::vector<std::vector<int64_t>> sites_;
        bool counted_ = false;  // a base was counted since beginRegion

        // Per step: the window's reference with flanks, the mask, and per
        // window position its base index and both context codes (-1 when
        // the position cannot be counted).
        std::vector<char> refBases_;
        std::vector<uint8_t> mask_;
        std::vector<int8_t> refIndex_;
        std::vector<int32_t> code_, rcCode_;
        // Per library and window position: a reference or oxidation
        // alternate base was counted there.
        std::vector<uint8_t> touched_;
        std::list<Read*> reads_;
        std::vector<const VCFRecordView*> records_;
    };

    SequenceArtifactMetricsAlgo(AlgoContext* context, int argc, char** argv);
    // Closes, silently, the reports done did not close (a failed run).
    ~SequenceArtifactMetricsAlgo() override;

    // Summarizes every library and writes and closes the six reports; every
    // report is closed even when one fails, and the first failure throws the
    // "Failed to close file" error naming its file.
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    const Param& param() const { return *param_; }
    const std::vector<std::string>& libraryNames() const { return libraryNames_; }
    const std::string& sampleAlias() const { return sampleAlias_; }
    const std::vector<LibraryStats>& libraries() const { return libraries_; }

  private:
    // Writes every table into its stream; write errors show at the close.
    void writeReports();

    std::string outputBase_;
    std::array<PartOutput, kReports> files_{};
    std::unique_ptr<Param> param_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<LibraryStats> libraries_;
    std::string sampleAlias_;
    std::unordered_map<std::string, int32_t> libraryIndex_;
    std::vector<std::string> libraryNames_;
    std::vector<int32_t> groupLibrary_;  // merged read-group index -> library index
};

// Cell arithmetic and names shared by the counting and the reports. Bases
// are indexed A 0, C 1, G 2, T 3; a context code is L x 4^k + R for the k
// bases before (L) and after (R) a position, each as a base-4 number.
namespace artifact {

// The cell of reference base r, alternate slot s (the other three bases in
// A, C, G, T order) and context code x.
inline int64_t cellIndex(int r, int s, int64_t x, int64_t cells) {
    return (3 * r + s) * cells + x;
}

// The slot of alternate base b for reference base r (b != r).
inline int alternateSlot(int r, int b) {
    return b > r ? b - 1 : b;
}

// Reference and alternate letters of cell i at context size k.
std::pair<char, char> substitutionBases(int64_t i, int k);

// The 4^k k-mers over ACGT in lexicographic order; one empty string for k 0.
std::vector<std::string> enumerateKmers(int k);

std::string reverseComplement(const std::string& bases);

// "OxoG", "Deamination", "Gref", "Cref" or "NA".
std::string artifactName(char ref, char alt, const std::string& kind);

// The first index with the lowest pre-adapter ("pre_adapt") or bait-bias
// ("bait_bias") Q-score, and that Q-score.
std::pair<size_t, double> worstContextIndex(
    const std::vector<SequenceArtifactMetricsAlgo::ContextCounts>& cells, const std::string& kind);

// Per position of a window of the reference, the base index of its centre
// and the codes of its context and of the reverse-complement context;
// -1 for all three unless all 2k + 1 bases are A, C, G or T. ref holds the
// n positions with k extra bases each side.
void contextCodes(const char* ref, int32_t n, int k, int8_t* refIndex, int32_t* code,
                  int32_t* rcCode);

// Rates as the reports write them: scaled to millionths in single
// precision, rounded, six decimals.
std::string formatRate(double rate);

}  // namespace artifact

}  // namespace plx
