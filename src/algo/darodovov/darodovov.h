// DAROdovov: joint genotyping of a cohort from gVCF files. The algo merges
// the inputs' headers and sample lists; each engine walks its windows, lines
// up at every position the record of every input that starts there or
// covers it (a variant or a reference block), merges their alleles into one
// site, remaps every sample's likelihoods onto the merged alleles and calls
// the site with the variant-calling core.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/genotype.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/regions/shardcover.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

class DAROdovov : public VariantCallAlgo {
  public:
    // One ALT of an input record at the current site.
    struct EventAlt {
        // Symbolic ALTs hold their one-byte code ("<NON_REF>", "<*:DEL>").
        // Length 0: dropped at this site.
        Allele allele;
        // 0: the input's "<NON_REF>"; k >= 1: merged ALT k; -1: not on the
        // merged list (a spanning alt, or an alt of a record that started
        // before the site).
        int32_t index = -1;

        // A spanning alt still in play.
        bool liveSpanning() const { return index == -1 && allele.length > 0; }
    };

    // One input's record at the current site; empty when record is null.
    struct Event {
        const VCFRecordView* record = nullptr;
        const char* ref = nullptr;
        int32_t refLength = 0;
        std::vector<EventAlt> alts;  // ALT column order; "." gives none

        // From the view (null: empty). Keeps the vectors' storage.
        void assign(const VCFRecordView* view);
    };

    // A merged sample's FORMAT values at the current site.
    struct GenotypeAttr {
        std::vector<int32_t> ad;   // per merged allele; empty: no AD
        std::vector<int32_t> sac;  // two per merged allele; empty: no SAC
        int32_t dp = 0;            // DP, replaced by MIN_DP
        // Other FORMAT keys (not PL, AD, DP, GT, SAC, GQ) with their text.
        std::vector<std::pair<std::string, std::string>> extra;

        void reset();
    };

    class Engine : public VariantCallAlgo::Engine {
      public:
        Engine(AlgoContext* context, DAROdovov* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        // > 0: the number of ALTs that passed; < 0: none passed but the
        // emit mode writes the site; 0: skip. Records called deletions.
        int callSite(uint32_t pos, const Allele& ref, std::vector<Allele>& alts,
                     const std::vector<GenotypeLikelihoods>& likelihoods, double& qual, bool isSnp);

      private:
        // A deletion called in the current shard, [start, end) on its contig.
        struct PendingDeletion {
            uint32_t start;
            uint32_t end;
        };

        // Runs the site steps over [from, to); with write clear only the
        // called deletions are kept (positions before the shard start).
        void processWindow(uint32_t from, uint32_t to, bool write);
        void processSite(uint32_t pos, bool write);
        void addEdgeRecords(size_t input, std::vector<const VCFRecordView*>& records);
        // Replays, without writing, the positions before the shard start
        // whose calls can reach into it.
        void replayBeforeShard();
        // Adds one input's INFO values to the raw annotations.
        void accumulateInfo(size_t input, bool startsHere, int32_t depthSum);
        Annotator::RawData* rawAnnotation(const char* key, size_t length);

        DAROdovov* algo;
        const std::vector<int32_t>* ploidies;
        std::vector<std::vector<int32_t>> sampleMaps;
        std::vector<std::vector<int32_t>> alleleMaps;
        std::vector<std::unique_ptr<VCFCache>> inputs;
        uint32_t windowStart = 0;
        uint32_t windowEnd = 0;
        std::vector<char> refBases;
        std::vector<Allele> mergedAlts;
        std::vector<GenotypeLikelihoods> likelihoods;
        std::vector<char> alleleText;
        std::vector<PendingDeletion> pendingDeletions;

        // Per window: each input's records overlapping it (null once they
        // end before the current position) and the first live entry.
        std::vector<std::vector<const VCFRecordView*>> windowRecords;
        std::vector<size_t> windowHeads;
        std::vector<const VCFRecordView*> siteRecords;  // per input, this position
        std::vector<uint32_t> sitePositions;
        std::vector<Event> events;
        std::vector<GenotypeAttr> attributes;
        std::map<std::string, std::unique_ptr<Annotator::RawData>, std::less<>> rawAnnotations;
        std::vector<int32_t> sums;
        std::vector<int32_t> scratch;
        std::vector<const VCFRecordView*> overlapping;
        std::string formattedKey;
        std::string formattedValue;
    };

    // A reference block that a partial input holds only as an edge line, as
    // the record a whole gVCF holds for it.
    struct EdgeRecord {
        std::string contig;
        std::unique_ptr<char[]> text;  // the data line, cut up by the view
        VCFRecordView view;
    };

    // Throws std::invalid_argument (the algo name first) on option errors.
    DAROdovov(AlgoContext* context, int argc, char** argv);
    ~DAROdovov() override;

    void init() override;
    // Every engine reads every input.
    size_t filesPerEngine() const override { return inputFiles.size(); }
    // The base's, and the gVCF inputs.
    std::vector<AlgoInput> inputs() const override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;

    // Opens and checks every input (spread over the pool), merges their
    // headers and samples into the output header, sets the ploidies and
    // the annotation names.
    void mergeVCFHeaders();

    // The gVCF paths are the base's inputFiles (their sizes go to the
    // statistics in input order).
    int32_t maxAltAlleles = 100;  // 0: no limit
    bool uniquifySamples = false;
    std::vector<std::string> annotations;
    // Per input, per sample column: the merged sample index.
    std::vector<std::vector<int32_t>> sampleMaps;
    // Per input; engines read through their own copies.
    std::vector<std::unique_ptr<VCFCache>> inputCaches;
    // Per merged sample.
    std::vector<int32_t> ploidies;
    // Per input, by contig and position: the edge records it adds.
    std::vector<std::vector<EdgeRecord>> edgeRecords;

  private:
    // What the run genotypes on each of the reference's contigs.
    RangeMap calledStretches(const std::vector<Contig>& contigs) const;
    // Refuses a partial input that does not hold, over a stretch the run
    // genotypes, what the sample's whole gVCF holds there, naming it and the
    // stretch; fills edgeRecords.
    void checkPartialInputs();
};

// Where a partial gVCF does not hold, on one contig, what the sample's
// whole gVCF holds: beside each edge of the stretches its runs covered
// (joined) where another run took over (inside the contig, and at the end
// of one of its ranges rather than of a stretch without work beside them):
// from the edge to where its own calls begin, over a reference block cut at
// the edge, and over the calls that ran on past it. ranges: the runs' own,
// joined; items: what the file holds around the contig's records
// (VCFCache::readEdgeItems).
std::vector<Range> seamStretches(const std::vector<Range>& covered,
                                 const std::vector<Range>& ranges, Locus length,
                                 const std::vector<GvcfEdgeItem>& items);

// --- Bringing one input's record onto the merged alleles -----------------
// Merged alleles: 0 the site's REF, 1..n the merged ALTs ("*", when present,
// is n). An input's alleles: 0 its REF, 1..m its ALT column. Malformed
// sample values (a PL, AD or SAC list of the wrong length) throw
// std::runtime_error describing the fault; the engine adds the input's path
// and the position.

// A sample's ploidy: the number of '/' or '|' separated alleles of its GT
// (len bytes); when the GT calls no allele ("." or "./."), the ploidy whose
// genotype count over nAlts + 1 alleles is plCount, if any.
int32_t genotypePloidy(const char* gt, int32_t len, int32_t plCount, int32_t nAlts);

// Adds the input's support for each merged ALT to sums (n + 1 entries,
// entry 0 unread): for every sample whose best non-reference genotype beats
// the reference homozygote, PL[best] - PL[0] goes to each merged ALT it
// holds (more negative: more support).
void sumLikelihoods(const DAROdovov::Event& event, const std::vector<int32_t>& sampleMap,
                    std::vector<int32_t>& sums, std::vector<int32_t>& scratch);

// Keeps maxAltAlleles of the merged ALTs, the best supported (ties: the
// earlier), renumbers the events' alts and drops the others from them and
// from mergedAlts. Only called when mergedAlts holds more than
// maxAltAlleles > 0.
void limitAlleles(std::vector<Allele>& mergedAlts, std::vector<DAROdovov::Event>& events,
                  const std::vector<std::vector<int32_t>>& sampleMaps, int32_t maxAltAlleles,
                  std::vector<int32_t>& sums, std::vector<int32_t>& scratch);

// map[k] = the input allele standing for merged allele k (nMerged + 1
// entries): the input's own ALT, else its "<NON_REF>", else its REF.
void buildAlleleMap(const DAROdovov::Event& event, int32_t nMergedAlts,
                    std::vector<int32_t>& alleleMap);

// Throws std::runtime_error unless the record has exactly nSamples sample
// columns, each non-empty and with no more values than FORMAT has keys.
void checkSampleColumns(const VCFRecordView& record, int32_t nSamples);

// Fills the likelihoods (log10, merged genotype order) and attributes of
// every sample of the input; the spanning alt chosen per sample (several
// live ones) may change alleleMap's last entry.
void mergeGenotypes(const DAROdovov::Event& event, const std::vector<int32_t>& sampleMap,
                    std::vector<int32_t>& alleleMap, std::vector<int32_t>& scratch,
                    std::vector<GenotypeLikelihoods>& likelihoods,
                    std::vector<DAROdovov::GenotypeAttr>& attributes);

}  // namespace plx
