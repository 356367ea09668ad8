// The small-variant stage of Corsinth: construction, header lines, the read
// pre-selection and the region call that measures every candidate on the
// high-confidence and the low-mapping-quality evidence reads.
#include "algo/zavuzevuredo/novo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/zavuzevuredo/region.h"
#include "algo/zavuzevuredo/tnphaser.h"
#include "base/tempfile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Every evidence read, whatever its mapping quality.
constexpr int CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10;

// A negative index means the sample is absent and matches no read. Where callers test for the
// tumor and take the rest as normal, a read without a read group therefore lands on the normal
// side.
bool ofSample(const Read& read, int32_t index) {
    return index >= 0 && read.readGroup && read.readGroup->sampleIndex == index;
}

bool synOn(int32_t mode) { return mode >= 1 && mode <= 4; }

// The letter is N for a read of the normal and T for everything else, so a read of neither sample
// also shows as T. A non-null row must hold as many values as columns says.
void dumpClipLine(const ReadClip& clip, int32_t normalIndex, const double* row, int columns) {
    std::fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", clip.read->name, unsigned(clip.rbeg + 1),
                 clip.qend - clip.qbeg, clip.read->getCigarString().c_str(),
                 ofSample(*clip.read, normalIndex) ? 'N' : 'T');
    if (!row) return;
    for (int a = 0; a < columns; ++a) std::fprintf(stderr, "\t%f", row[a]);
    std::fputc('\n', stderr);
}

// The directory a file name lies in ("." for a bare name).
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the region call keeps of one record until it is written.
struct NovoCall {
    double tlod = 0, tlodLowmq = 0, tumorAF = 0, tumorAFLowmq = 0;
    double nlod = 0, nlodf = 0, nlodLowmq = 0, nlodfLowmq = 0, normalAF = 0, normalAFLowmq = 0;
    int32_t tumorAFDP = 0, tumorAFDPLowmq = 0, normalAFDP = 0, normalAFDPLowmq = 0;
    int32_t tumorALTHC = 0, normalALTHC = 0, tumorALTHCLowmq = 0, normalALTHCLowmq = 0;
    int32_t normalAltCount = 0, normalAltQualSum = 0;
    int32_t minEd = 0;
    double pv = 0, pv2 = 0;
    bool dbsnpRisk = false;
    // A set, so a filter raised in the main loop and again by the syn thresholds is written once,
    // and the names come out in alphabetical order.
    std::set<std::string> filters;
};

// The counts go into a local array because fisherTailPValue may scale its table in place.
double fisherOf(int a, int b, int c, int d) {
    int table[4] = {a, b, c, d};
    return fisherTailPValue(2000, table);
}

}  // namespace

// The syn mode is settled here, before any header line or engine reads novoParam_. Engines copy
// that block, so a later change of the mode would not reach those already created.
ZAvuzevuredoNovo::ZAvuzevuredoNovo(AlgoContext* context, const char* name, const Param& param,
                                   const Inputs& inputs, const std::string& tmpOutput)
    : ZAvuzevuredo(context, name, param, inputs), novoParam_(param), tmpOutput_(tmpOutput) {
    novoParam_.syn_mode = synModeFromSetting(novoParam_.syn_mode);
    pairHMM_->setParams({{"filterPoorlyModeledRead", 0.0}});
}

ZAvuzevuredoNovo::~ZAvuzevuredoNovo() = default;

// The output path is replaced before the base init, so that init already sees the unique name; an
// empty tmpOutput_ leaves the path alone. The two trim switches are set afterwards, so nothing the
// base init assigns can override them.
void ZAvuzevuredoNovo::init() {
    if (!tmpOutput_.empty()) {
        // A unique new file, also without a temporary directory, so that no
        // file of the user's is overwritten.
        const std::string dir =
            context && !context->tempDir.empty() ? context->tempDir : directoryOf(tmpOutput_);
        outputPath = tempfile(dir, tmpOutput_, 7);
    }
    ZAvuzevuredo::init();
    extendTrim_ = true;
    widenTrim_ = true;
}

// The engine keeps a plain pointer to this object, which must therefore outlive it.
std::unique_ptr<Algo::Engine> ZAvuzevuredoNovo::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void ZAvuzevuredoNovo::addHeaderLines() {
    ZAvuzevuredo::addHeaderLines();
    addInfoAnnotation("FS");
    addInfoAnnotation("SOR");
    header.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
    header.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
    header.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
    // The four LOWMQ formats are declared in every mode, although callRegion appends them in syn
    // modes 1 to 4 alone.
    header.addFormat("AFLOWMQ", "1", "Float",
                     "\"Allele fraction of the event in the tumor with low mapq reads\"");
    header.addFormat("AFDPLOWMQ", "1", "Integer",
                     "\"Read depth to calculate AF with low mapq reads\"");
    header.addFormat("DPHCLOWMQ", "1", "Integer",
                     "\"Read depth of high confidence alt and ref with low mapq reads\"");
    header.addFormat("ALTHCLOWMQ", "1", "Integer",
                     "\"Depth of high confidence alt with low mapq reads\"");
    header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    const int32_t syn = novoParam_.syn_mode;
    // The three LOWMQ LODs are written from syn mode 1 on: declared with them.
    if (synOn(syn)) {
        header.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
        header.addInfo("NLODFLOWMQ", "1", "Float",
                       "\"Normal LOD score at tumor frac with low mapq reads\"");
        header.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
    }
    // Has to agree with the syn >= 3 branch of the Fisher step in callRegion, which writes these
    // two fields.
    if (syn > 2) {
        header.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
        header.addInfo("PVLOWMQ2", "1", "Float",
                       "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
    }
}

ZAvuzevuredoNovo::Engine::Engine(AlgoContext* context, ZAvuzevuredoNovo* algo)
    : ZAvuzevuredo::Engine(context, algo), novo_(algo), novoParam_(algo->novoParam_) {}

void ZAvuzevuredoNovo::Engine::beginRegion() {
    ZAvuzevuredo::Engine::beginRegion();
    // Activity spreads over the fixed width, not each read's soft-clip extent.
    profile_.setSpread(false);
}

bool ZAvuzevuredoNovo::Engine::screenTumorReads() const { return !synOn(novoParam_.syn_mode); }

// Works in two stages. The loop over positions measures each allele and builds a record with its
// NovoCall, the two sharing one index. Then phasing, screens, event distances and syn filters run
// over the whole region. Writing has to wait until the end because ECNT, MIN_ED and MAX_ED depend
// on which records survive. The flags and, in syn modes, the likelihoods change along the way, so
// the order of steps inside the loop matters.
void ZAvuzevuredoNovo::Engine::callRegion(RegionData& region, const CallInput& in,
                                          const AreaInfo& tumorArea, const AreaInfo& normalArea,
                                          int32_t& phasedOut) {
    const Interval& callable = region.callable;
    const VarMap& varMap = *in.varMap;
    const std::vector<ReadClip>& clips = *in.clips;
    std::vector<int>& flags = *in.flags;
    std::vector<int>& links = *in.links;
    const std::vector<double>& matrix = *in.matrix;
    const size_t nHaps = in.nHaps;
    const size_t nReads = clips.size();
    const int32_t debug = in.debug;
    const int32_t tumorIndex = novo_->tumorIndex(), normalIndex = novo_->normalIndex();
    const bool haveNormal = normalIndex >= 0;
    const bool given = givenAlleles != nullptr;
    const int32_t syn = novoParam_.syn_mode;
    const bool lowmq = synOn(syn);
    const char* const tumorKey = sampleKey(true);
    const char* const normalKey = sampleKey(false);
    const char* const refBases = region.ref.data();
    const Locus refStart = region.padded.start;
    const Locus refEnd = refStart + Locus(region.ref.size());

    // Both ends use lower_bound, so the range is half-open: a variant at callable.start is called
    // and one at callable.end is left out.
    const auto firstPos = varMap.lower_bound(callable.start);
    const auto lastPos = varMap.lower_bound(callable.end);
    // One buffer for the normalised allele bases of the whole range, sized beforehand because
    // alleles hold plain pointers and a reallocation would leave them dangling. The extra byte
    // keeps it non-empty for a range without alleles.
    std::vector<char> alleleBytes(normalisedAlleleBytes(firstPos, lastPos) + 1);
    char* cursor = alleleBytes.data();
    // Bases of the records' shortened ALT alleles, at stable addresses.
    std::deque<std::string> recordBases;

    std::vector<int> selected(nHaps, 0);
    if (nHaps > 0 && nReads > 0) {
        selectSupportedHaplotypes(int(nReads), int(nHaps), matrix.data(), selected,
                                  param_.prune_factor);
    }
    std::vector<VCFRecord> records;
    std::vector<NovoCall> calls;
    std::unique_ptr<BuggyTNPhaser> phaser;
    // The phaser gets the address of the vector, not of its elements, since those may move while
    // the vector grows. Both records and selected must outlive it.
    if (param_.phasing) phaser = std::make_unique<BuggyTNPhaser>(in.hapAlleles, &records, &selected);

    std::vector<uint8_t> hapSeen(nHaps, 0);
    SiteAlleles site;
    std::vector<double> L;
    std::vector<std::pair<std::string, int>> display;
    std::vector<int> counts(6), lowCounts(6);

    for (auto it = firstPos; it != lastPos; ++it) {
        const Locus p = it->first;
        // refBases covers the padded region, so a position outside it would make refBases + (p -
        // refStart) point out of the buffer.
        if (p < refStart || p >= refEnd) continue;
        collectSiteAlleles(it->second, refBases + (p - refStart), given, hapSeen, cursor, site);
        const size_t n = site.alleles.size();
        if (n == 0) continue;
        // Column 0 is the reference and column k is site.alleles[k - 1]; L holds one row of this
        // many values per read. TNInfo follows the same split: likelihoods are indexed by k,
        // fractions and counts by k - 1.
        const int columns = int(n + 1);
        // A given indel's reads count alike wherever along its repeat it
        // was given.
        const RefStretch over = siteSpan(it->second, p, site, region);
        siteAlleleLikelihoods(in, site, over, refBases + (p - refStart), L, display);

        // The normal goes first and the tumor second, each with its own contamination fraction.
        // Without a fraction, each read of that side with the three low flag bits set is kept.
        // Reads that belong to no sample go with the normal pass.
        for (int pass = 0; pass < 2; ++pass) {
            const bool tumor = pass == 1;
            const double fraction =
                tumor ? param_.tumor_contamination_frac : param_.normal_contamination_frac;
            if (fraction > 0) {
                contaminationDownsample(clips, flags, 7, tumor, tumorIndex, fraction,
                                        param_.contamination_downsample_mode, L, display);
            } else {
                for (size_t r = 0; r < nReads; ++r) {
                    if ((flags[r] & 7) == 7 && ofSample(*clips[r].read, tumorIndex) == tumor) {
                        flags[r] |= CLIP_KEPT;
                    }
                }
            }
        }
        // The evidence classes: in syn modes every kept read is evidence and
        // the well-mapped ones are the high-confidence class.
        if (!lowmq) {
            removeOverlappingMates(over.start, clips, L, columns, tumorIndex, links, flags);
        } else {
            // A kept read exactly at min_map_qual receives both marks, one below it just the LOWMQ
            // mark.
            for (size_t r = 0; r < nReads; ++r) {
                if (!(flags[r] & CLIP_KEPT)) continue;
                flags[r] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
                if (clips[r].read->mapq >= param_.min_map_qual) flags[r] |= CLIP_ALLELE_PASS_OVERLAP;
            }
        }

        const TNSiteEvidence evidence{&novoParam_, &clips,     &flags,      &L,
                                      columns,     tumorIndex, normalIndex, stderr};
        TNInfo hc{int(n)}, low{int(n)};
        if (debug & 0x100) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
        // In syn modes calcTNInfo can overwrite column 0 of L with the normal's genotype. The
        // second call, the counts and the annotations below then compare against that changed
        // column, so swapping the two calls could change the numbers.
        calcTNInfo(evidence, CLIP_ALLELE_PASS_OVERLAP, hc, debug);
        if (debug & 0x100) {
            std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
        }
        calcTNInfo(evidence, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, low, debug);

        bool dbsnpRisk = false;
        double threshold = std::numeric_limits<double>::lowest();
        if (haveNormal) {
            dbsnpRisk = isGermlineRiskSite(p, debug);
            threshold = dbsnpRisk ? double(param_.min_dbsnp_normal_lod) : param_.min_normal_lod;
        }
        // A copy for the phaser, in which length 0 marks an allele that did not pass. The entries
        // keep their places so that their indices stay valid, and site.alleles stays whole for the
        // annotations.
        std::vector<Allele> siteAlts = site.alleles;
        std::vector<bool> passes(size_t(columns), false);
        int numPass = 0, lastPass = -1;
        for (int k = 1; k < columns; ++k) {
            // Both values are differences of log10 likelihoods. With tumorGL[0] = -30 and
            // tumorGL[k] = -22 the tumor LOD is 8, in favour of the allele; a positive normal LOD
            // speaks for the reference column in the normal.
            const double tlod = hc.tumorGL[size_t(k)] - hc.tumorGL[0];
            const double nlod = hc.normalGL[0] - hc.normalGL[size_t(k)];
            // Given alleles pass whatever their LODs. For the others the tumor bound must be
            // reached and, if there is a normal, its bound as well; equality is enough in both.
            passes[size_t(k)] = given || (tlod >= double(param_.min_init_tumor_lod) &&
                                          (!haveNormal || nlod >= param_.min_init_normal_lod));
            if (passes[size_t(k)]) {
                ++numPass;
                lastPass = k - 1;
            } else {
                siteAlts[size_t(k - 1)].length = 0;
            }
        }
        if (debug & 0x100) {
            std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
            std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, lastPass);
        }
        if (numPass == 0) continue;
        if (debug & 0x100) {
            std::fputs("recover filtered reads\n", stderr);
            for (size_t r = 0; r < nReads; ++r) {
                if ((flags[r] & CLIP_COVERS_SITE) && !(flags[r] & CLIP_PASS_BASE_FILTER)) {
                    dumpClipLine(clips[r], normalIndex, nullptr, 0);
                }
            }
        }

        for (int k = 1; k < columns; ++k) {
            if (!passes[size_t(k)]) continue;
            if (debug & 0x100) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
            // Layout of counts: 0 and 1 are the tumor's alt and ref reads beyond the
            // high-confidence gap, 2 and 3 the normal's alt and ref reads with a gap of at least
            // 0.1, 4 and 5 the normal's alt and ref reads beyond the high-confidence gap.
            calcAltRefCnt(evidence, CLIP_ALLELE_PASS_OVERLAP, k - 1, counts, debug);
            std::fill(lowCounts.begin(), lowCounts.end(), 0);
            if (lowmq) {
                if (debug & 0x100) {
                    std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
                }
                calcAltRefCnt(evidence, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, k - 1, lowCounts, debug);
            }
            const size_t a = size_t(k - 1);
            // No tumor read of the high-confidence class tells this allele from the reference. The
            // test stands before the two emplace_back calls so that records and calls keep equal
            // length; numPass still counts the allele.
            if (hc.refCount[a] + hc.altCount[a] == 0 && !given) continue;

            const Allele& called = site.alleles[a];
            // Cuts the allele's tail from the right end of both REF and ALT. With maxRef 4, an ALT
            // of length 3 and tail 2 is written as a REF of 2 bases and an ALT of 1, a deletion of
            // one base.
            const int32_t refLength = site.maxRef - called.tail;
            records.emplace_back();
            calls.emplace_back();
            // These references hold until the next emplace_back, which may move the elements, so
            // they must be taken anew for each allele.
            VCFRecord& record = records.back();
            NovoCall& call = calls.back();
            record.chrom = callable.contig;
            record.pos = p;
            record.end = p + Locus(refLength);
            record.ref = Allele{refBases + (p - refStart), refLength, 0};
            recordBases.emplace_back(called.bases, size_t(called.length - called.tail));
            record.alts.push_back(Allele{recordBases.back().data(), called.length - called.tail, 0});
            if (param_.ann_entropy) {
                record.appendFormat(tumorKey, "HENTROPY", "%0.3f", tumorArea.entropy);
                if (haveNormal) record.appendFormat(normalKey, "HENTROPY", "%0.3f", normalArea.entropy);
            }

            call.tlod = hc.tumorGL[size_t(k)] - hc.tumorGL[0];
            call.nlod = hc.normalGL[0] - hc.normalGL[size_t(k)];
            // nlodf tests the normal against the allele at the fraction seen in the tumor, where
            // nlod assumes an even mix of allele and reference.
            call.nlodf = hc.normalGLAtTumorFraction[0] - hc.normalGLAtTumorFraction[size_t(k)];
            call.tlodLowmq = low.tumorGL[size_t(k)] - low.tumorGL[0];
            call.nlodLowmq = low.normalGL[0] - low.normalGL[size_t(k)];
            call.nlodfLowmq = low.normalGLAtTumorFraction[0] - low.normalGLAtTumorFraction[size_t(k)];
            if (haveNormal && threshold > call.nlod) call.filters.insert("germline_risk");
            if (numPass != 1) call.filters.insert("triallelic_site");

            record.appendFormat(tumorKey, "GT", "0/1");
            record.appendInfoInt("HCNT", int(site.support[size_t(k)].size()));
            record.appendInfoFloat("NLOD", call.nlod);
            record.appendInfoFloat("NLODF", call.nlodf);
            record.appendInfoFloat("TLOD", call.tlod);
            if (lowmq) {
                record.appendInfoFloat("TLODLOWMQ", call.tlodLowmq);
                record.appendInfoFloat("NLODLOWMQ", call.nlodLowmq);
                record.appendInfoFloat("NLODFLOWMQ", call.nlodfLowmq);
            }

            call.tumorAF = hc.fraction[a];
            call.tumorAFDP = int32_t(hc.refCount[a] + hc.altCount[a]);
            call.tumorALTHC = counts[0];
            record.appendFormat(tumorKey, "AF", "%0.3f", call.tumorAF);
            record.appendFormat(tumorKey, "AFDP", "%d", call.tumorAFDP);
            record.appendFormat(tumorKey, "ALTHC", "%d", counts[0]);
            record.appendFormat(tumorKey, "DPHC", "%d", counts[0] + counts[1]);
            call.tumorAFLowmq = low.fraction[a];
            call.tumorAFDPLowmq = int32_t(low.refCount[a] + low.altCount[a]);
            call.tumorALTHCLowmq = lowCounts[0];
            if (lowmq) {
                record.appendFormat(tumorKey, "AFLOWMQ", "%0.3f", call.tumorAFLowmq);
                record.appendFormat(tumorKey, "AFDPLOWMQ", "%d", call.tumorAFDPLowmq);
                record.appendFormat(tumorKey, "ALTHCLOWMQ", "%d", lowCounts[0]);
                record.appendFormat(tumorKey, "DPHCLOWMQ", "%d", lowCounts[0] + lowCounts[1]);
            }

            // Reads used for the annotations.
            for (size_t r = 0; r < nReads; ++r) {
                // The mark is renewed for each allele, because the length of REF can differ
                // between alleles of a site. A read must overlap the half-open stretch from
                // over.start: with start 100 and a REF of 3 bases it needs pos < 103 and end >
                // 100.
                flags[r] &= ~CLIP_ANNOTATE;
                const int fl = flags[r];
                const ReadClip& cl = clips[r];
                if ((fl & CLIP_COVERS_SITE) && (!(fl & 1) || (fl & 2)) &&
                    int64_t(cl.read->pos) < int64_t(over.start + (record.end - p)) &&
                    int64_t(cl.read->end) > int64_t(over.start)) {
                    flags[r] |= CLIP_ANNOTATE;
                }
            }
            if (debug & 0x100) {
                std::fputs("annotation read likelihoods per allele\n", stderr);
                for (int pass = 0; pass < 2; ++pass) {
                    for (size_t r = 0; r < nReads; ++r) {
                        if (!(flags[r] & CLIP_ANNOTATE) ||
                            ofSample(*clips[r].read, tumorIndex) != (pass == 1)) {
                            continue;
                        }
                        dumpClipLine(clips[r], normalIndex, L.data() + r * size_t(columns), columns);
                    }
                }
            }

            if (haveNormal) {
                // With 1 alt and 39 ref reads the normal's fraction is 1 / 40 = 0.025; with no
                // informative read it is 0 instead of a division by zero.
                const int sum = counts[2] + counts[3];
                call.normalAF = sum < 1 ? 0.0 : double(counts[2]) / sum;
                call.normalAFDP = sum;
                call.normalALTHC = counts[4];
                record.appendFormat(normalKey, "GT", "0/0");
                record.appendFormat(normalKey, "AF", "%0.3f", call.normalAF);
                record.appendFormat(normalKey, "AFDP", "%d", sum);
                record.appendFormat(normalKey, "ALTHC", "%d", counts[4]);
                record.appendFormat(normalKey, "DPHC", "%d", counts[4] + counts[5]);
                const int lowSum = lowCounts[2] + lowCounts[3];
                call.normalAFLowmq = lowSum < 1 ? 0.0 : double(lowCounts[2]) / lowSum;
                call.normalAFDPLowmq = lowSum;
                call.normalALTHCLowmq = lowCounts[4];
                if (lowmq) {
                    record.appendFormat(normalKey, "AFLOWMQ", "%0.3f", call.normalAFLowmq);
                    record.appendFormat(normalKey, "AFDPLOWMQ", "%d", lowSum);
                    record.appendFormat(normalKey, "ALTHCLOWMQ", "%d", lowCounts[4]);
                    record.appendFormat(normalKey, "DPHCLOWMQ", "%d", lowCounts[4] + lowCounts[5]);
                }
                call.normalAltCount = counts[2];
            }
            call.dbsnpRisk = dbsnpRisk;

            // Per-sample annotations and the tandem repeat.
            int qualSum = 0, altCount = 0;
            annotateSampleFields(record, clips, flags, L, columns, k, p, true, qualSum, altCount);
            // The repeat is measured on the site's full REF and the uncut allele, so that both
            // stay in the same frame. The bases in following start one after p: with refEnd 1000
            // and p 990 there are 9 left.
            const Allele siteRef{refBases + (p - refStart), site.maxRef, 0};
            const char* following = refBases + (p - refStart) + 1;
            const TandemRepeat repeat =
                tandemRepeat(siteRef, called, following, int32_t(refEnd - p) - 1);
            if (repeat.unitLength > 0) {
                record.appendInfo("RU", "%s", repeat.unit.c_str());
                record.setInfoFlag("STR", true);
                record.appendInfo("RPA", "%d,%d", repeat.refUnits, repeat.altUnits);
            }
            if (haveNormal) {
                annotateSampleFields(record, clips, flags, L, columns, k, p, false, qualSum,
                                     altCount);
                call.normalAltQualSum = qualSum;
            }
            runAnnotators(record, p, site.alleles, k, clips, flags, L);

            // min_init_tumor_lod decided whether a record exists; min_tumor_lod merely adds a
            // filter name, so a weak allele is still reported unless a screen drops it.
            if (call.tlod < double(param_.min_tumor_lod)) call.filters.insert("t_lod_fstar");
            if (param_.filter_t_alt_frac > call.tumorAF) call.filters.insert("low_t_alt_frac");
            if (inPanelOfNormals(p)) call.filters.insert("panel_of_normals");
            if (haveNormal &&
                (call.normalAltCount >= param_.max_normal_alt_cnt ||
                 call.normalAF >= param_.max_normal_alt_frac) &&
                call.normalAltQualSum > param_.max_normal_alt_qsum) {
                call.filters.insert("alt_allele_in_normal");
            }
            // Raised when exactly one unit of at least two bases is lost: a CA repeat going from
            // 12 to 11 units qualifies, a run of a single base going from 12 to 11 does not.
            if (param_.flag(Param::kFilterStrContraction) && repeat.unitLength > 1 &&
                repeat.refUnits - repeat.altUnits == 1) {
                call.filters.insert("str_contraction");
            }
            annotateDbsnp(p, record);

            // Turns the LOD margins into an error share and then a Phred-like score. A tumor
            // margin of 1 gives P = 0.1; without a normal q = 0.1 / 1.1 = 0.091 and QUAL is about
            // 10.4. A normal margin of 1 as well gives q = 0.2 / 1.2 = 0.167 and about 7.8.
            const double excess = call.tlod - double(param_.min_tumor_lod);
            const double P = std::pow(10.0, -excess);
            double q = P / (1 + P);
            if (haveNormal) {
                const double N = std::pow(10.0, -(call.nlod - threshold));
                q = (P + N) / (P + 1 + N);
            }
            // For a very large margin the powers underflow to 0 and the logarithm would be
            // infinite; 10 * excess is what the tumor term alone approaches.
            record.qual = q == 0 ? 10 * excess : -10 * std::log10(q);

            if (phaser) phaser->add(siteAlts, site.support, call.filters.count("germline_risk") > 0);
        }
    }

    // Phasing comes before the screens, so it also sees records that are dropped later, and the
    // indices it was fed are still unbroken. phasedOut is left untouched when phasing is off.
    if (phaser) {
        if (!records.empty()) {
            if (tumorIndex >= 0) phaser->phase(tumorKey);
            if (haveNormal) phaser->phase(normalKey);
        }
        phasedOut = phaser->phasedSpan();
        phaser.reset();
    }

    // The screens: weak records, then the Fisher tests of the counts.
    std::vector<size_t> kept;
    // Survivors are kept as indices instead of erasing the others, which leaves records and calls
    // aligned.
    for (size_t j = 0; j < records.size(); ++j) {
        NovoCall& c = calls[j];
        if (syn >= 2 && syn <= 4 && !given) {
            // For the tumor a weak value in one class is forgiven if the other reaches the limit:
            // LODs of 3.2 and 5.1 stay, 3.2 and 3.9 go. For the normal a single failed condition
            // is enough to drop the record.
            bool weak = (c.tlod < 4.0 && c.tlodLowmq < 4.0) || (c.tumorAF < 0.04 && c.tumorAFLowmq < 0.04);
            if (haveNormal) {
                weak = weak || c.nlodf < 0.5 || c.nlodfLowmq < 0.5 || c.normalALTHC > 2 ||
                       c.normalAF > 0.05;
            }
            if (weak) continue;
        }
        if (haveNormal && syn != 2) {
            // AF was computed as alt / depth, so rounding AF * depth restores the count: 50 * 0.12
            // gives 6. The table holds the two depths followed by the two alt counts, tumor before
            // normal.
            c.pv = fisherOf(c.tumorAFDP, c.normalAFDP, int(std::lround(c.tumorAFDP * c.tumorAF)),
                            int(std::lround(c.normalAFDP * c.normalAF)));
            c.pv2 = fisherOf(c.tumorAFDP, c.normalAFDP, c.tumorALTHC, c.normalALTHC);
            VCFRecord& record = records[j];
            if (syn >= 3) {
                const double pvLow = fisherOf(
                    c.tumorAFDPLowmq, c.normalAFDPLowmq,
                    int(std::lround(c.tumorAFDPLowmq * c.tumorAFLowmq)),
                    int(std::lround(c.normalAFDPLowmq * c.normalAFLowmq)));
                const double pv2Low = fisherOf(c.tumorAFDPLowmq, c.normalAFDPLowmq,
                                               c.tumorALTHCLowmq, c.normalALTHCLowmq);
                // From syn mode 3 on a record is dropped unless both p-values are at most 0.2;
                // given alleles are exempt. The two LOWMQ p-values are recorded but decide
                // nothing.
                if (!(c.pv <= 0.2 && c.pv2 <= 0.2) && !given) continue;
                record.appendInfoFloat("PV", c.pv);
                record.appendInfoFloat("PV2", c.pv2);
                record.appendInfoFloat("PVLOWMQ", pvLow);
                record.appendInfoFloat("PVLOWMQ2", pv2Low);
            } else {
                record.appendInfo("PV", "%.4f", c.pv);
                record.appendInfo("PV2", "%.4f", c.pv2);
            }
        }
        kept.push_back(j);
    }

    const int ecnt = int(kept.size());
    int maxEd = 0;
    // Positions ascend, so this ends as the distance from the first survivor to the last.
    // Survivors at 100, 110 and 150 give MAX_ED 50 and MIN_ED 10, 10 and 40.
    for (size_t i = 1; i < kept.size(); ++i) {
        maxEd = std::max(maxEd, int(records[kept[i]].pos - records[kept[0]].pos));
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        VCFRecord& record = records[kept[i]];
        NovoCall& c = calls[kept[i]];
        record.appendInfoInt("ECNT", ecnt);
        // A lone record has no neighbour and its minEd stays 0, a value the clustered_events test
        // below passes over. Two alleles at one position also have a distance of 0.
        if (ecnt == 1) {
            record.appendInfo("MIN_ED", ".");
            record.appendInfo("MAX_ED", ".");
            continue;
        }
        int minEd = std::numeric_limits<int>::max();
        if (i > 0) minEd = int(record.pos - records[kept[i - 1]].pos);
        if (i + 1 < kept.size()) minEd = std::min(minEd, int(records[kept[i + 1]].pos - record.pos));
        c.minEd = minEd;
        record.appendInfoInt("MIN_ED", minEd);
        record.appendInfoInt("MAX_ED", maxEd);
    }

    if (syn == 4) {
        for (const size_t j : kept) {
            const VCFRecord& record = records[j];
            NovoCall& c = calls[j];
            const int32_t firstAlt = record.alts.empty() ? 0 : record.alts[0].length;
            const double* f = synThresholds(synClassOf(callable.contig, record.ref.length, firstAlt));
            const char* filter = nullptr;
            // The chain adds at most one name, that of the first test to fail, to whatever the
            // main loop already set. With the starting snv values a low-class LOD of 16 fails
            // against 16.8 and the later tests are not reached.
            if (f[kSynMinTlodLowmq] > c.tlodLowmq || f[kSynMinTafLowmq] > c.tumorAFLowmq) {
                filter = "t_lod_fstar";
            } else if (haveNormal && ((c.dbsnpRisk && f[kSynMinNlodLowmqDb] > c.nlodfLowmq) ||
                                      (!c.dbsnpRisk && f[kSynMinNlodfLowmq] > c.nlodfLowmq))) {
                filter = "germline_risk";
            } else if (haveNormal && (c.pv > f[kSynMaxPv] || c.pv2 > f[kSynMaxPv2])) {
                filter = "germline_risk";
            } else if (haveNormal && c.normalAltQualSum > f[kSynAltInNormalQss] &&
                       (c.normalALTHCLowmq >
                            std::max(c.normalAFDPLowmq, 1) * f[kSynAltInNormalNafhcLowmq] ||
                        c.normalALTHCLowmq > f[kSynAltInNormalNhcLowmq])) {
                filter = "alt_allele_in_normal";
            } else if (ecnt > f[kSynClusterEcnt] && c.minEd != 0 && f[kSynClusterMinEd] > c.minEd) {
                filter = "clustered_events";
            } else if (ecnt >= f[kSynHomologuousEcnt]) {
                filter = "homologous_mapping_event";
            } else if (haveNormal && ecnt > f[kSynMultieventsAltInNormalEcnt] &&
                       c.normalALTHCLowmq > f[kSynMultieventsAltInNormalNhcLowmq]) {
                filter = "multi_event_alt_allele_in_normal";
            }
            if (filter) c.filters.insert(filter);
        }
    }

    // Filtered records are written too, with their filter names; the screens above are what
    // removes a record. Indices in kept ascend, so positions come out in order.
    for (const size_t j : kept) {
        VCFRecord& record = records[j];
        const NovoCall& c = calls[j];
        if (c.filters.empty()) {
            record.addFilter("PASS");
        } else {
            for (const std::string& name : c.filters) record.addFilter(name.c_str());
        }
        writeRecord(record);
    }
}

}  // namespace plx
