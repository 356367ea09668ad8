// A deliberately naive pileup caller, built only into the test driver: it
// exists to run the variant-calling engine end to end before any real caller
// does. Per position it piles up the bases of the reads, takes the most
// frequent non-reference base as the ALT and scores diploid genotypes with a
// binomial base-error model; the engine does QUAL, records, annotations and
// gVCF blocks. With --read_clips the reads reach the annotators as clips with
// per-allele likelihoods, the way haplotype callers hand them over.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/optiontable.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// Rows are identified by name in the constructor, so renaming one here means changing the matching
// branch there too. Only dbsnp has a short letter, and the null row ends the table.
const OptionSpec kOptions[] = {
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf (default: variant)"},
    {"annotation", 1, 0, "Annotations, comma separated; none clears, !name removes"},
    {"gq_bands", 1, 0, "gVCF GQ bands: low-high/step,..."},
    {"call_conf", 1, 0, "Call confidence (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence (default: 30)"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"split_by_sample", 1, 0, "Split-by-sample configuration file"},
    // The annotators' read-clip paths, which haplotype callers take.
    {"read_clips", 0, 0, "Hand the reads over as clips with per-allele likelihoods"},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary, QC-failed and duplicate reads and those of mapping
// quality 0 take no part in the pileup.
constexpr uint32_t kReadMask = 0x4 | 0x100 | 0x200 | 0x400 | (uint32_t(zeromapqual) << 16);

const char kBases[] = "ACGT";

// Maps a base to its index in kBases, and anything else to 4. Case matters: 'a' gives 4 just as
// 'N' does. Callers treat 4 as "no usable base" and test for it before using the value as an
// index.
int baseIndex(char b) {
    switch (b) {
        case 'A':
            return 0;
        case 'C':
            return 1;
        case 'G':
            return 2;
        case 'T':
            return 3;
        default:
            return 4;
    }
}

// Accepts the text only if strtod consumes all of it and the result is finite, so an empty string,
// "30x", "nan" and "1e999" all throw. Negative numbers pass.
double parseConfidence(const std::string& algo, const char* option, const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) {
        throw std::invalid_argument(algo + ": invalid " + option + " " + text);
    }
    return v;
}

// One base of one read at one position.
struct Observation {
    int sample;
    int base;  // 0..3
    // Error probability from the Phred quality, 10^(-q/10): quality 20 gives 0.01.
    double error;
};

// Holds the settings parsed from the command line, while the calling itself happens in the engines
// that createEngine makes. Each engine gets a pointer back to this object to read those settings.
class PileupCallerTest : public VariantCallAlgo {
  public:
    class Engine;

    PileupCallerTest(AlgoContext* context, int argc, char** argv);
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;

    bool readClips = false;
};

// Calls one window at a time. The containers are members so that their storage is reused between
// windows and positions, which means each step has to clear or overwrite what the previous one
// left.
class PileupCallerTest::Engine : public VariantCallAlgo::Engine {
  public:
    Engine(AlgoContext* context, PileupCallerTest* algo) : VariantCallAlgo::Engine(context, algo) {}

    void processReads(uint32_t from, uint32_t to) override;

  private:
    void pileUp(uint32_t from, uint32_t to);
    // Log10 likelihoods of the diploid genotypes over the alleles (REF,
    // ALT[, NON_REF]) in VCF order; alt < 0: a generic non-REF allele.
    void genotypeLikelihoods(const std::vector<Observation>& obs, int sample, int ref, int alt,
                             bool withNonRef, std::vector<double>& gl) const;
    void addRefRun();
    // Clips of the pileup's reads at pos and their base likelihood under
    // every allele.
    void clipPileup(uint32_t pos, int ref, int alt, bool withNonRef);

    std::vector<char> refBases;
    std::list<Read*> reads;
    // Only grows, so it may be longer than the current window; just the first to - from entries
    // are valid.
    std::vector<std::vector<Observation>> columns;  // per position of the window
    std::list<Read*> pileup;
    // One entry per sample of the header, rewritten at each candidate position. Entry 0 also
    // serves as scratch space for reference positions.
    std::vector<GenotypeLikelihoods> likelihoods;
    std::vector<Allele> alts;
    std::vector<ReadClip> clips;
    // Row by row, one row per entry of clips and one column per allele, REF first.
    std::vector<double> clipLikelihoods;
    // gVCF reference positions not yet handed to the engine.
    uint32_t runStart = 0;
    std::vector<char> runBases;
    std::vector<int32_t> runDepths;
    // Three values per position of the run, for the genotypes 0/0, 0/1 and 1/1.
    std::vector<double> runLikelihoods;
};

PileupCallerTest::PileupCallerTest(AlgoContext* context, int argc, char** argv)
    : VariantCallAlgo(context, argv[0]) {
    OptionTable options;
    options.addOptions(kOptions);
    // Help only records the mode as supported and prints the usage. It returns before parsing, so
    // neither an output file nor a reference is demanded.
    if (context->mode == kModeHelp) {
        supportedModes |= int32_t(1u << kModeHelp);
        std::fprintf(
            stderr,
            "Usage for %s:\n  driver -r ref.fa -i input.bam --algo %s [options] output.vcf\n\n",
            argv[0], argv[0]);
        options.printUsage(stderr, nullptr);
        return;
    }

    std::vector<std::string> annotations;
    const char* gqBandText = nullptr;
    std::string splitConfig;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c == '?') throw std::invalid_argument(name + ": unknown option");
        // The letter 'd' is matched directly; every other option is looked up through the row
        // index that parse stores.
        const std::string option = c == 'd' ? "dbsnp" : options.rows[size_t(index)].name;
        if (option == "emit_mode") {
            // The position in this array becomes emitMode, so the order has to agree with the
            // engine's constants: "gvcf" gives 3, and processReads compares that value with
            // kEmitGVCF.
            static const char* const modes[] = {"variant", "confident", "all", "gvcf"};
            int mode = -1;
            for (int m = 0; m < 4; ++m) {
                if (std::strcmp(optarg, modes[m]) == 0) mode = m;
            }
            if (mode < 0) throw std::invalid_argument(name + ": invalid emit_mode " + optarg);
            emitMode = mode;
        } else if (option == "annotation") {
            // Splits at commas and keeps empty pieces: "a,,b" adds "a", "" and "b". Repeating the
            // option appends to the same list, so order on the command line is preserved.
            std::string list = optarg;
            size_t at = 0;
            for (;;) {
                const size_t comma = list.find(',', at);
                annotations.push_back(
                    list.substr(at, comma == std::string::npos ? comma : comma - at));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (option == "gq_bands") {
            gqBandText = optarg;
        } else if (option == "call_conf") {
            callConf = parseConfidence(name, "call_conf", optarg);
        } else if (option == "emit_conf") {
            emitConf = parseConfidence(name, "emit_conf", optarg);
        } else if (option == "dbsnp") {
            dbsnpPath = optarg;
        } else if (option == "split_by_sample") {
            splitConfig = optarg;
        } else if (option == "read_clips") {
            readClips = true;
        }
    }
    // Exactly one positional argument may remain after the options, and it is the output path.
    if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
    if (argc - optind > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!context->reference) throw std::invalid_argument(name + ": missing reference");
    outputPath = argv[optind];

    setAnnotations(annotations);
    setCommandLine(argc, argv);
    // Parsed only after the loop, so if the option is repeated the last value counts. A null
    // pointer means it was not given and gqBands stays as it was.
    if (gqBandText && !parseGQBands(gqBands, gqBandText)) {
        throw std::invalid_argument(name + ": invalid gq_bands " + gqBandText);
    }
    if (!splitConfig.empty()) loadSplitConfig(splitConfig);
}

std::unique_ptr<Algo::Engine> PileupCallerTest::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// Fills reads and the columns for the window. The columns are cleared before the early return, so
// a run without reads sees empty columns rather than those of the previous window.
void PileupCallerTest::Engine::pileUp(uint32_t from, uint32_t to) {
    const size_t width = to - from;
    if (columns.size() < width) columns.resize(width);
    for (size_t i = 0; i < width; ++i) columns[i].clear();
    reads.clear();
    if (!context->reads) return;
    context->reads->getReads(from, to, kReadMask, reads);
    AlignmentBlockIter it;
    for (Read* read : reads) {
        // A read with no read group or no sample adds no observations, but it stays in reads and
        // can still enter the pileup list built in processReads.
        const int sample = read->readGroup ? read->readGroup->sampleIndex : -1;
        if (sample < 0) continue;
        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        read->beginBlocks(it, from, to, kBlockMatch);
        while (read->nextBlock(it)) {
            // Within a match block, reference and query advance together, so one offset serves
            // both. Indexing the column by p - from relies on the blocks being limited to the
            // window.
            for (int32_t p = it.refBegin, q = it.queryBegin; p < it.refEnd; ++p, ++q) {
                const int b = baseIndex(bases[q]);
                // Quality 0 would mean an error of 1 and a hit probability of 0, whose logarithm
                // is minus infinity for a homozygous genotype. Quality 1 is the lowest that is
                // used.
                if (b > 3 || quals[q] < 1) continue;
                columns[size_t(p) - from].push_back({sample, b, std::pow(10.0, -quals[q] / 10.0)});
            }
        }
    }
}

void PileupCallerTest::Engine::genotypeLikelihoods(const std::vector<Observation>& obs, int sample,
                                                   int ref, int alt, bool withNonRef,
                                                   std::vector<double>& gl) const {
    const int alleles = withNonRef ? 3 : 2;
    gl.assign(size_t(alleles * (alleles + 1) / 2), 0.0);
    double p[3];
    for (const Observation& o : obs) {
        if (o.sample != sample) continue;
        const double hit = 1.0 - o.error;
        const double miss = o.error / 3.0;
        p[0] = o.base == ref ? hit : miss;
        // A generic non-REF allele explains every non-reference base.
        p[1] = (alt >= 0 ? o.base == alt : o.base != ref) ? hit : miss;
        if (withNonRef) p[2] = o.base != ref && o.base != alt ? hit : miss;
        // Walks the genotypes as 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, so genotype j/k lands at k(k+1)/2 +
        // j. That makes 3 values for two alleles and 6 for three.
        for (int k = 0, g = 0; k < alleles; ++k) {
            for (int j = 0; j <= k; ++j, ++g) gl[size_t(g)] += std::log10((p[j] + p[k]) / 2.0);
        }
    }
}

void PileupCallerTest::Engine::clipPileup(uint32_t pos, int ref, int alt, bool withNonRef) {
    const size_t alleles = withNonRef ? 3 : 2;
    clips.clear();
    clipLikelihoods.clear();
    AlignmentBlockIter it;
    for (Read* read : pileup) {
        ReadClip clip;
        // A read that cannot be clipped adds neither a clip nor a row, which keeps the two
        // containers in step.
        if (!clipToRegion(*read, pos, pos + 1, clip)) continue;
        clips.push_back(clip);
        const size_t row = clipLikelihoods.size();
        // A read without a base here (deletion, splice) does not overlap.
        clipLikelihoods.resize(row + alleles, 0.0);
        // NaN in the REF column marks the row as having no base here. It stays in place if the
        // block test below leaves the loop early, and is overwritten otherwise.
        clipLikelihoods[row] = std::nan("");
        read->beginBlocks(it, pos, pos + 1, kBlockMatch);
        if (!read->nextBlock(it) || it.refBegin != int32_t(pos)) continue;
        const int q = read->quals()[it.queryBegin];
        const int b = baseIndex(read->bases()[it.queryBegin]);
        // Raising quality 0 to 1 keeps 1 - e above zero, so the logarithm remains finite.
        const double e = std::pow(10.0, -std::max(q, 1) / 10.0);
        const auto like = [&](bool hit) { return std::log10(hit ? 1.0 - e : e / 3.0); };
        clipLikelihoods[row] = like(b == ref);
        clipLikelihoods[row + 1] = like(b == alt);
        // No read favours <NON_REF>: a third base stays uninformative, as
        // it is in a run without it.
        if (withNonRef) clipLikelihoods[row + 2] = like(false);
    }
}

// Hands over the pending reference positions as one half-open interval and empties the run. The
// end is derived from the number of depths, so the run must have no gaps: processReads appends
// each uncalled position and flushes at each called one.
void PileupCallerTest::Engine::addRefRun() {
    if (runDepths.empty()) return;
    addRefConfidence(runStart, runStart + uint32_t(runDepths.size()), runBases.data(),
                     runDepths.data(), runLikelihoods.data(), 2);
    runBases.clear();
    runDepths.clear();
    runLikelihoods.clear();
}

// Calls each position of [from, to) in order. The start is moved forward even for an empty window.
// Reference, columns and dbSNP records are all loaded before the loop, since emitting a variant
// happens inside it.
void PileupCallerTest::Engine::processReads(uint32_t from, uint32_t to) {
    this->start = to;  // no read is needed again once its window is called
    if (to <= from) return;
    refBases.resize(to - from);
    const int got = context->reference->fetch(context->shard.contig, from, to, refBases.data());
    if (got < int(to - from)) {
        throw std::runtime_error(algo->name + ": cannot read the reference at " +
                                 context->shard.contig);
    }
    pileUp(from, to);

    if (dbsnp) {
        dbsnp->fetch(from, to);
        dbsnpRecords.clear();
        dbsnp->getOverlapping(from, to, dbsnpRecords);
    }

    const bool gvcf = emitMode == VariantCallAlgo::kEmitGVCF;
    const size_t samples = header->samples.size();
    likelihoods.resize(samples);
    auto firstRead = reads.begin();
    for (uint32_t pos = from; pos < to; ++pos) {
        const std::vector<Observation>& obs = columns[pos - from];
        const char refChar = refBases[pos - from];
        const int ref = baseIndex(refChar);
        int counts[4] = {0, 0, 0, 0};
        for (const Observation& o : obs) ++counts[o.base];
        int alt = -1;
        for (int b = 0; b < 4; ++b) {
            // The strict comparison settles ties in favour of the earlier base in A, C, G, T
            // order: with 3 C and 3 T the ALT is C.
            if (b != ref && counts[b] > 0 && (alt < 0 || counts[b] > counts[alt])) alt = b;
        }

        int call = 0;
        double qual = std::nan("");
        // Without a known reference base no variant is attempted, even if reads show bases here;
        // call stays 0 and the position can only join a gVCF run.
        if (alt >= 0 && ref < 4) {
            alts.assign(1, Allele{kBases + alt, 1, 0});
            if (gvcf) alts.push_back(nonRefAllele);
            for (size_t s = 0; s < samples; ++s) {
                likelihoods[s].ploidy = 2;
                // The entries outlive the position, so a sample without observations must be
                // emptied here or it would keep the likelihoods of an earlier site.
                likelihoods[s].gl.clear();
                bool seen = false;
                for (const Observation& o : obs) seen |= o.sample == int(s);
                if (seen) genotypeLikelihoods(obs, int(s), ref, alt, gvcf, likelihoods[s].gl);
            }
            call = calcQual(alts, likelihoods, qual, emitMode, true, callConf, emitConf);
        }

        if (call != 0) {
            // The run before this position has to go out first, so that blocks and variants reach
            // the engine in position order.
            if (gvcf) addRefRun();
            // Reads overlapping pos, in start order.
            pileup.clear();
            while (firstRead != reads.end() && (*firstRead)->end <= int32_t(pos)) ++firstRead;
            for (auto r = firstRead; r != reads.end() && (*r)->pos <= int32_t(pos); ++r) {
                // The leading skip stops at the first read that still reaches pos, so shorter
                // reads behind it may already have ended. With reads at [100,200) and [110,120),
                // position 150 keeps the first as firstRead and drops the second here.
                if ((*r)->end > int32_t(pos)) pileup.push_back(*r);
            }
            const Allele refAllele{refBases.data() + (pos - from), 1, 0};
            // The annotators' evidence goes over in one form only: clips with their likelihood
            // rows, or the plain read list, with null for the other.
            if (static_cast<PileupCallerTest*>(owner)->readClips) {
                clipPileup(pos, ref, alt, gvcf);
                emitVariant(pos, refAllele, alts, likelihoods, nullptr, qual, &clips,
                            clipLikelihoods.data());
            } else {
                emitVariant(pos, refAllele, alts, likelihoods, &pileup, qual, nullptr, nullptr);
            }
        } else if (gvcf) {
            if (runDepths.empty()) runStart = pos;
            runBases.push_back(refChar);
            runDepths.push_back(int32_t(obs.size()));
            // Borrows the first sample's buffer. The two-allele form is used here even in gVCF
            // mode, because the run needs exactly three values per position.
            std::vector<double>& gl = likelihoods[0].gl;
            if (ref < 4) {
                genotypeLikelihoods(obs, 0, ref, alt, false, gl);
            } else {
                gl.assign(3, 0.0);  // no reference base: no confidence either way
            }
            runLikelihoods.insert(runLikelihoods.end(), gl.begin(), gl.end());
        }
    }
    // Runs do not carry over between windows: the next one may not begin at this end, and nothing
    // else would flush the last run.
    if (gvcf) addRefRun();
}

TemplateAlgoBuilder<PileupCallerTest> pileupCallerTestBuilder("PileupCallerTest", "_test");

}  // namespace

}  // namespace plx
