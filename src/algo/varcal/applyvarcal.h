// Applying a finished recalibration to a call set: every record gets the
// VQSLOD and culprit of its site in VarCal's recalibration VCF and a FILTER
// decision from the tranches (or a fixed VQSLOD cut-off) of the model for
// its variant type. Records are rewritten from their input text shard by
// shard; only FILTER and INFO are rebuilt.
#pragma once

#include <cfloat>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/tranches.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

class VCFCache;
struct VCFRecordView;

using FilterNameSet = std::set<std::string, std::less<>>;

// One input or recalibration data line with editable FILTER and INFO. The
// entries are views into the line (or into texts that outlive the record),
// so parsing and rewriting allocate nothing once the vectors have grown.
struct EditableRecord {
    struct InfoEntry {
        std::string_view key;
        std::string_view value;
        uint32_t order;  // ties of equal keys: the last one wins
    };

    // classifyVariant of REF against ALT: 1 one-base substitution, 2 length
    // change, 4 longer substitution; 0 when no ALT entry is a variant.
    int32_t varTypeBits = 0;
    const VCFRecordView* view = nullptr;
    std::vector<std::string_view> filters;
    std::vector<InfoEntry> info;  // ascending keys, each once

    void parse(const VCFRecordView* line);
    // Null when absent.
    const std::string_view* findInfo(std::string_view key) const;
    // Adds the entries of other (END aside) whose keys this record lacks.
    void copyInfo(const EditableRecord& other);
    // True when a FILTER name is neither passing ("", ".", "PASS") nor
    // ignored: such a record is written without recalibration.
    bool failsFilters(const FilterNameSet& ignored) const;
    // Replaces a missing or passing FILTER, else appends a name not yet
    // listed; a "PASS" after names that were all ignored adds nothing.
    void addFilter(std::string_view name);
    // The line with a newline, FILTER and INFO rebuilt, or, with asRead,
    // both as they stand in the input.
    void write(std::string& out, bool asRead = false) const;
};

// One recalibration model: a variant type, its recalibration VCF and its
// tranches, filtering by truth sensitivity or by a VQSLOD cut-off.
struct VqsrModel {
    static constexpr double kUnset = -DBL_MAX;

    std::string name = "recal_mode";
    std::map<std::string, std::string> params;
    int32_t varType = 1;  // 1 SNP, 2 INDEL, 3 both
    std::string recalPath;
    std::string tranchesPath;
    std::vector<std::unique_ptr<Tranche>> tranches;  // descending target
    std::unique_ptr<VCFCache> recalCache;
    double sensitivity = kUnset;
    double vqslodCutoff = kUnset;
    // The recalibration records of the current step, in file order.
    std::vector<const VCFRecordView*> recalRecords;
    // The first tranche's name with "+": below every threshold.
    std::string lowestName;

    VqsrModel();
    ~VqsrModel();
    VqsrModel(const VqsrModel&) = delete;
    VqsrModel& operator=(const VqsrModel&) = delete;

    // Prints a message per bad or missing key on standard error; false when
    // any key failed.
    bool parseParams(const std::map<std::string, std::string>& values);
    // Reads the tranches and opens the recalibration VCF; false (after a
    // message) when both a sensitivity and a cut-off are set. Tranche
    // reading errors throw.
    bool load();
    void release();
    // Copies for one walker thread: tranches copied, its own reader.
    std::unique_ptr<VqsrModel> clone() const;
    bool truthSensitivityMode() const { return sensitivity >= 0; }

    // The window of recalibration records over one step; the reader's
    // contig must be selected.
    void fetchRecal(uint32_t start, uint32_t end);
    // Copies the matching recalibration record's INFO and sets FILTER from
    // the record's VQSLOD; scratch holds the parsed recalibration record.
    // Whether a recalibration record matched.
    bool apply(EditableRecord& record, EditableRecord& scratch) const;
    // The FILTER decision for a VQSLOD; the text lives as long as the model.
    std::string_view filterFor(double vqslod) const;
};

// The ID of a header definition line ("##KEY=<ID=...,...>"), "" when none.
std::string headerLineId(const std::string& line);

class ApplyVarCal : public Algo {
  public:
    // Per model: the records it was applied to, and those of them that had
    // a recalibration record.
    struct MatchCounts {
        int64_t applied = 0;
        int64_t matched = 0;
    };

    class Result : public Algo::Result, public VCFWriter::Result {
      public:
        std::string path;
        std::vector<MatchCounts> counts;  // per model
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, ApplyVarCal* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        void writeRecord(const EditableRecord& record, bool asRead);

        ApplyVarCal* owner_;
        std::string tempPath_;
        std::unique_ptr<VCFWriter> writer_;
        std::unique_ptr<VCFCache> inputCache_;
        std::vector<std::unique_ptr<VqsrModel>> models_;
        std::vector<const VCFRecordView*> records_;
        EditableRecord record_;
        EditableRecord recal_;
        std::string line_;
        std::vector<MatchCounts> counts_;  // per model, this shard
    };

    ApplyVarCal(AlgoContext* context, int argc, char** argv);
    ~ApplyVarCal() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& stats) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;
    size_t filesPerEngine() const override;

    std::vector<std::unique_ptr<VqsrModel>> models;
    std::string outputPath;
    std::string inputPath;
    FilterNameSet ignoredFilters;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<VCFCache> inputCache;
    std::string commandLine;
    std::unique_ptr<VCFWriter> writer;
    std::vector<MatchCounts> counts;  // per model, every shard merged

  private:
    // Refuses a recalibration file that matched none of the records its
    // model was applied to.
    void checkMatches() const;
    void writeHeader();
    // Lines of a header up to "#CHROM" to each; throws when the file cannot
    // be read or ends before that line.
    void readHeaderLines(const std::string& path, const std::function<void(std::string&)>& each);
    void writeText(const std::string& text);
};

}  // namespace plx
