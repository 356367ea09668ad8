// The base of every algo that writes VCF or gVCF records: calling
// thresholds and emit mode, the output header, annotators, gVCF GQ bands,
// prior tables, dbSNP and given-alleles caches and the output writer. Its
// Engine is the per-walker half: QUAL and ALT selection, record emission
// with genotypes and annotations, gVCF reference blocks, and one temporary
// VCF per shard that the merger appends to the output in genome order.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/optiontable.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/annotator.h"
#include "algo/vcall/genotype.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/genomeindex.h"
#include "readdata/vcf/gvcf.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

class VariantCallAlgo : public Algo {
  public:
    enum EmitMode : int32_t {
        kEmitVariant = 0,
        kEmitConfident = 1,
        kEmitAll = 2,
        kEmitGVCF = 3,
    };

    // One shard's temporary VCF and the reference blocks at its edges.
    class Result : public Algo::Result, public GVCFWriter::Result {
      public:
        int64_t memoryEstimate() const override;
        std::string tempPath;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, VariantCallAlgo* algo);
        ~Engine() override;

        // Opens the shard's temporary file and resets the blocks.
        void beginRegion() override;
        // Settles the edge blocks and hands the temporary file over.
        std::unique_ptr<Algo::Result> endRegion() override;
        // Writes one record to the temporary file and indexes it; a derived
        // engine may take records first (to phase them).
        virtual void writeRecord(VCFRecord& record);

        // QUAL of the site and which ALTs survive (failing ones get length
        // 0 outside gvcf mode unless alleles are given). Returns the number
        // of surviving ALTs (emit a variant), -1 (emit a confident
        // reference call) or 0 (emit nothing).
        int calcQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                     double& qual, int emitMode, bool isSnp, double callConf, double emitConf);
        // log10 priors of 0..numChr ALT copies.
        const std::vector<double>& getPriors(int numChr, bool isSnp);
        // One complete record: site, genotypes, annotations, LowQual, dbSNP
        // ID; closes the open reference block first.
        void emitVariant(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                         std::vector<GenotypeLikelihoods>& likelihoods,
                         const std::list<Read*>* pileup, double qual,
                         const std::vector<ReadClip>* clips, const double* readLikelihoods);
        // Adds the reference-confidence positions [begin, end): one base and
        // one depth per position from begin, ploidy + 1 log10 likelihoods
        // per position (0..ploidy ALT copies). Returns the block's end.
        uint32_t addRefConfidence(uint32_t begin, uint32_t end, const char* bases,
                                  const int32_t* depths, const double* likelihoods, int ploidy);
        // Closes the current block, which must hold positions.
        void flushGVCFBlock();

        // The reference block being built (start > end: a variant covers
        // [end, start)) and the shard's first one (start == UINT32_MAX: none
        // yet), which endRegion hands to the output writer.
        const GQBlock& block() const { return block_; }
        const GQBlock& firstBlock() const { return firstBlock_; }

      protected:
        // What a derived engine works with: the owner, its header (read
        // only) and its settings, copied at construction.
        VariantCallAlgo* owner;
        const VCFHeader* header;
        double callConf;
        double emitConf;
        int32_t emitMode;
        int32_t variantTypes;
        // The latest calcQual's allele counts; the annotators read them.
        AlleleCountResult alleleCounts;
        // This engine's copies of the owner's caches.
        std::unique_ptr<VCFCache> dbsnp;
        std::unique_ptr<VCFCache> givenAlleles;
        // dbSNP records overlapping the region, in position order; filled by
        // the derived engine, entries passed by emitVariant are nulled.
        std::vector<const VCFRecordView*> dbsnpRecords;
        // The record emitVariant completes: an engine that merges gVCF
        // inputs adds their FORMAT and raw INFO values to it first.
        VCFRecord& pendingRecord() { return record; }

      private:
        const std::vector<Annotator*>* annotators;
        std::string outputPath;
        std::string tempPath;
        std::unique_ptr<VCFWriter> tempWriter;
        const std::vector<int32_t>* gqBands;
        GQBlock block_;
        GQBlock firstBlock_;
        std::map<int, std::vector<double>> snpPriors;
        std::map<int, std::vector<double>> indelPriors;
        VCFRecord record;
    };

    // The header gets the reference's contigs and the inputs' samples; the
    // default INFO annotations are selected.
    VariantCallAlgo(AlgoContext* context, const std::string& name);
    // The same for the algo segment argv (argv[0] the name), which also
    // goes into the command-line header line.
    VariantCallAlgo(AlgoContext* context, int argc, char** argv);
    ~VariantCallAlgo() override;

    // "hg18", "hg19", "b36", "b37", "hg38" or "unknown" from the path.
    static std::string guessAssembly(const std::string& path);
    // True (and selected) when the registry knows the name.
    bool addInfoAnnotation(const std::string& name);
    bool addFormatAnnotation(const std::string& name);
    bool removeInfoAnnotation(const std::string& name);
    bool removeFormatAnnotation(const std::string& name);
    // The annotation option's names in order: "none" clears, "!name"
    // removes. Unknown names are reported, then std::invalid_argument.
    void setAnnotations(const std::vector<std::string>& names);
    // An annotation option's value: its comma-separated names, every piece
    // kept (an empty one is reported by setAnnotations like any unknown name).
    static void appendAnnotationNames(const char* value, std::vector<std::string>& names);
    // The algo's own segment (argv[0] the algo name) into the command-line
    // header line.
    void setCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& command);
    void initAnnotators();

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& stats) override;
    // The output and, unless sharded, one file per split group.
    std::vector<std::string> outputs() const override;
    // dbSNP, the given alleles, the split configuration and partial files.
    std::vector<AlgoInput> inputs() const override;

    // Split-by-sample configuration: group (output path) -> samples.
    void loadSplitConfig(const std::string& path);
    // A new, opened writer for the output; may add a header line (RECID).
    static std::unique_ptr<VCFWriter> createOutputWriter(
        const std::string& algoName, const std::string& outputPath,
        const std::map<std::string, std::vector<std::string>>& splitGroups, VCFHeader& header,
        const GenomeIndex::Param& param);
    // Joins the partial files of an earlier sharded run into the output,
    // checked and in genome order (algo/partialvcfs.h).
    void mergePartialFiles(const std::vector<std::string>& paths);

    // The calling options' rows, declared once; each caller places them
    // among its own rows. annotation and dbsnp:
    static const OptionSpec kAnnotationRows[];
    // call_conf and emit_conf.
    static const OptionSpec kConfidenceRows[];
    // emit_mode without, and with, the gVCF mode.
    static const OptionSpec kEmitModeRow[];
    static const OptionSpec kEmitModeGVCFRow[];
    static const OptionSpec kGivenRow[];
    static const OptionSpec kMergeRow[];
    // Binds the calling options: dbsnp, the confidences and emit_mode (of
    // emitModes modes) to the fields, the annotation names to annotations,
    // given to givenPath and merge to merge.
    void bindCallingOptions(OptionBindings& bindings, std::vector<std::string>& annotations,
                            std::string& givenPath, bool& merge, int emitModes);
    // The output argument argv[first]; with merge the partial files that
    // follow it are merged into it and true comes back: construction ends.
    // inputsFollow: positional inputs may follow the output.
    bool takeOutputOrMerge(int argc, char** argv, int first, bool merge, bool inputsFollow);
    // givenAlleles from the given option's VCF, whose contigs must be the
    // reference's.
    void openGivenAlleles(const std::string& path);

    // The selected annotation names, changed through the calls above.
    const std::set<std::string>& infoAnnotations() const { return infoAnnotations_; }
    const std::set<std::string>& formatAnnotations() const { return formatAnnotations_; }
    // One annotator per builder in use, made by initAnnotators.
    const std::vector<Annotator*>& annotators() const { return annotators_; }
    // The dbSNP cache init opened from dbsnpPath, or null.
    const VCFCache* dbsnp() const { return dbsnp_.get(); }
    // After done: where the output is until the run's commit, with its
    // index beside it (VCFWriter::writtenPath), for reading it back within
    // the run; the output's path when written in place.
    const std::string& writtenPath() const {
        return writtenPath_.empty() ? outputPath : writtenPath_;
    }

  protected:
    // What a derived algo sets from its options (in its constructor, before
    // init) and what it may use of the run's output.
    VCFHeader header;
    double callConf = 30.0;
    double emitConf = 30.0;
    int32_t emitMode = kEmitVariant;
    int32_t variantTypes = 3;
    // gVCF band bounds (parseGQBands); init applies the default when empty.
    std::vector<int32_t> gqBands;
    std::string outputPath;
    std::string dbsnpPath;
    std::map<std::string, std::vector<std::string>> splitGroups;
    std::unique_ptr<VCFCache> givenAlleles;
    // Files whose sizes collectStats reports.
    std::vector<std::string> inputFiles;
    // What openGivenAlleles, loadSplitConfig and a merge read.
    std::string givenAllelesPath;
    std::string splitConfigPath;
    std::vector<std::string> mergePartials;
    // The calls come of active regions, each called by the shard it begins
    // in, not of single positions: a merge must vouch for the seams of
    // sharded runs' partials with those of runs restricted by --interval.
    bool callsInRegions = false;
    // Where the engines' prior tables start.
    std::map<int, std::vector<double>> snpPriors;
    std::map<int, std::vector<double>> indelPriors;
    // Made by init or mergePartialFiles, closed by done; an algo that
    // writes in one thread writes through it.
    std::unique_ptr<VCFWriter> writer;

  private:
    std::string writtenPath_;
    // The shard merged last, for the edges between the ranges of a part.
    Shard lastShard_;
    std::vector<std::unique_ptr<Annotator>> ownedAnnotators_;
    std::vector<Annotator*> annotators_;
    std::set<std::string> infoAnnotations_;
    std::set<std::string> formatAnnotations_;
    std::unique_ptr<VCFCache> dbsnp_;
};

}  // namespace plx
