// The Genotyper engine's window walk: given sites, reference, reads, the
// pileup, then the window position by position (SNP calls here, indels in
// indel.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <vector>

#include "algo/genotyper/genotyper.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// Reads the engine does not want on top of its own mask: unmapped,
// secondary, QC-failed, duplicates, bad mates and mapping quality 255.
constexpr uint32_t kExcludedReads = 0x704;
// Reference kept on either side of the window for the indel haplotypes.
constexpr Locus kIndelPadding = 200;

// ALTs go in by first sighting across samples, and the one list serves the whole record, so an
// ALT's index means the same allele for each sample. The linear search is cheap because the list
// stays short: only bases other than the reference get here.
void addUniqueAllele(std::vector<Allele>& alleles, const Allele& allele) {
    if (findAllele(alleles, allele) < 0) alleles.push_back(allele);
}

// The SNP an ALT makes against its REF, trimmed of the bases they share
// (TT CT is T C at offset 0, TA TC is A C at offset 1), with its offset in
// at; an empty allele when the pair is no SNP.
Allele snpOfAllele(Allele ref, Allele alt, Locus& at) {
    // Equal lengths are needed before the loops below, which index both alleles with the same i.
    if (ref.length != alt.length || ref.isSymbolic()) return emptyAllele;
    int32_t first = 0;
    while (first < ref.length && ref.bases[first] == alt.bases[first]) ++first;
    // An ALT equal to its REF has no differing base. Leaving here also keeps alt.bases + first
    // from pointing past the end.
    if (first == ref.length) return emptyAllele;
    // A second difference makes the pair an MNP: TT CC differs at 0 and 1 and gives the empty
    // allele.
    for (int32_t i = first + 1; i < ref.length; ++i) {
        if (ref.bases[i] != alt.bases[i]) return emptyAllele;
    }
    at = Locus(first);
    // The result points into the ALT's own bases and copies nothing, so it lives no longer than
    // they do.
    return Allele{alt.bases + first, 1, 0};
}

// Callers take a row of zeros as a sample without data at the position. A NaN entry compares
// unequal to 0, so such a row counts as data.
bool isZeroRow(const double* row, int32_t length) {
    return std::all_of(row, row + length, [](double v) { return v == 0; });
}

// Indexed by base code, 0 to 3. ALTs found from the reads point into this static array, so they
// stay valid after the window's buffers are reused.
const char kBases[] = "ACGT";

}  // namespace

// The options are copied into the engine, while the lookup tables are only pointed to, so the algo
// must outlive its engines. Each sample's ploidy is set once here; the calling code in this file
// then clears and refills gl alone.
Genotyper::Engine::Engine(AlgoContext* context, Genotyper* algo)
    : VariantCallAlgo::Engine(context, algo), Param(algo->param()), lookup(&algo->lookup()) {
    readMask = 0x50000;
    samples_ = int32_t(header->samples.size());
    likelihoods.resize(size_t(samples_));
    for (GenotypeLikelihoods& sample : likelihoods) sample.ploidy = ploidy;
}

Genotyper::Engine::~Engine() = default;

void Genotyper::Engine::beginRegion() {
    VariantCallAlgo::Engine::beginRegion();
}

// Handles one window in a fixed order: sites first because they may move from and to, then the
// reference, which may cut to, then the reads and the pileup, and last the walk that emits
// records. Buffers keep their contents between windows, so each step clears what it refills.
void Genotyper::Engine::processReads(uint32_t from, uint32_t to) {
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchDbCounter = getProfileCounter("fetch_db");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const indelCounter = getProfileCounter("calc_indel");
    static ProfileCounter* const overlapCounter = getProfileCounter("find_overlaps");
    static ProfileCounter* const snpCounter = getProfileCounter("calc_snp");
    static ProfileCounter* const variantCounter = getProfileCounter("variant");

    // Set before from and to are narrowed, so start holds the caller's window end on the early
    // returns too.
    start = to;
    const bool given = givenAlleles != nullptr;
    if (given) {
        // Without a usable given site nothing is written for the window, even when all positions
        // are to be emitted.
        if (!loadGivenAlleles(from, to)) return;
    } else {
        indelCandidates.clear();
        givenSnps.clear();
        givenSites.clear();
    }
    if (to <= from) return;
    // Rows and counts are indexed by x - from, so this has to follow the last change of from. The
    // later cut of to merely leaves some rows unused.
    allocLikelihoodBuffers(int32_t(to - from));

    // varType is a bit set: 1 for SNPs, 2 for indels, 3 for both.
    const bool callSnps = (varType & 1) != 0;
    const bool callIndels = (varType & 2) != 0;
    {
        ProfileTimer timer(fetchRefCounter);
        // The left side stops at 0: with indels on, a window 150 to 1000 asks for 0 to 1200.
        const Locus refFrom = callIndels ? (from < kIndelPadding ? 0 : from - kIndelPadding) : from;
        const Locus refTo = callIndels ? to + kIndelPadding : to;
        refBuffer.resize(refTo - refFrom);
        const int n =
            context->reference->fetch(context->shard.contig, refFrom, refTo, refBuffer.data());
        if (n <= 0) return;
        // fetch may return fewer bases than asked for, so the end comes from n and the window is
        // cut to the bases really present.
        refStart = refFrom;
        refEnd = refFrom + Locus(n);
        to = std::min(to, refEnd);
        // Padding alone can make n positive: for a window starting at 1000 on a contig of 900
        // bases, 800 to 900 is fetched and to becomes 900, leaving nothing to walk.
        if (to <= from) return;
        // Skips the left padding, so that refWindow[x - from] is the reference base at x.
        refWindow = refBuffer.data() + (from - refStart);
    }

    dbsnpRecords.clear();
    if (dbsnp) {
        ProfileTimer timer(fetchDbCounter);
        dbsnp->fetch(from, to);
        dbsnp->getOverlapping(from, to, dbsnpRecords);
    }

    std::list<Read*> reads;
    {
        ProfileTimer timer(fetchCounter);
        context->reads->getReads(from, to, uint32_t(readMask) | kExcludedReads, reads);
    }
    // An emit-all run goes on without reads, as its positions still get records.
    if (reads.empty() && emitMode != kEmitAll) return;

    // Given candidates were already loaded with the sites; searching the reads would mix in
    // alleles nobody asked for.
    if (callIndels && !given) {
        ProfileTimer timer(indelCounter);
        findIndelCandidates(reads, from, to);
    }

    // With given alleles but no SNP among them the pileup can be left out: the walk reads counts
    // only at positions in givenSnps.
    if (callSnps && (!given || !givenSnps.empty())) {
        if (ploidy == 2) {
            std::list<Read*> singles;
            std::list<Read*> pairs;
            {
                ProfileTimer timer(overlapCounter);
                // The pairs are split off from a copy of the pointer list, because the indel step
                // and emitVariant still need reads whole.
                singles = reads;
                moveOverlappingPairs(singles, pairs);
            }
            ProfileTimer timer(snpCounter);
            addSingleReads(singles, from, to);
            addReadPair(pairs, from, to);
        } else {
            ProfileTimer timer(snpCounter);
            addSingleReads(reads, from, to);
        }
    }

    ProfileTimer timer(variantCounter);
    const bool emitAll = emitMode == kEmitAll;
    // Candidate sites come in position order: walked alongside, not looked up.
    auto nextIndel = indelCandidates.begin();
    for (Locus x = from; x < to; ++x) {
        const Allele ref{refWindow + (x - from), 1, 0};
        if (given && givenSites.count(x) != 0) {
            if (emitAll) {
                // The likelihoods are shared by successive positions, so values of the previous
                // call must go before a record without any is written.
                for (GenotypeLikelihoods& sample : likelihoods) sample.gl.clear();
                emitVariant(x, ref, emptyAlleleList, likelihoods, &reads, std::nan(""), nullptr,
                            nullptr);
            }
            continue;
        }
        if (callSnps && ref.bases[0] != 'N' && ref.bases[0] != 'n') {
            // With given alleles only the listed positions are called; otherwise found stays at
            // end and is never dereferenced.
            const auto found = given ? givenSnps.find(x) : givenSnps.end();
            if (!given || found != givenSnps.end()) {
                const PositionCounts& count = counts(int32_t(x - from));
                const int32_t b = count.bases;
                const int32_t d = count.deletions;
                // Passes when deletions make up at most 5% of the depth: 95 bases with 5 deletions
                // pass, 94 with 6 do not. An emit-all run without given alleles skips this test.
                if ((emitAll && !given) || (b > 0 && double(b + d) * 0.05 >= double(d))) {
                    calcSnp(x, from, to, reads);
                } else if (emitAll) {
                    // Reached only with given alleles, since emit-all without them took the branch
                    // above; found is therefore a real entry. The asked-for ALTs are written
                    // without likelihoods or quality.
                    alts.clear();
                    for (const CandidateKey& key : found->second) alts.push_back(key.second);
                    for (GenotypeLikelihoods& sample : likelihoods) sample.gl.clear();
                    emitVariant(x, ref, alts, likelihoods, &reads, std::nan(""), nullptr, nullptr);
                }
            }
        }
        if (!callIndels) continue;
        // A given site can skip its candidate above, so catch up first.
        while (nextIndel != indelCandidates.end() && nextIndel->first < x) ++nextIndel;
        if (nextIndel != indelCandidates.end() && nextIndel->first == x) calcIndel(x, from, to, reads);
    }
}

// Sorts the given records of the window into indel candidates, SNPs and sites without ALT, and
// narrows from and to to the span they need. Records are first merged by position, because whether
// an indel shares the position decides where its SNPs go. On false, from and to may already have
// changed, and the caller must stop.
bool Genotyper::Engine::loadGivenAlleles(Locus& from, Locus& to) {
    indelCandidates.clear();
    givenSnps.clear();
    givenSites.clear();
    givenAlleles->fetch(from, to);
    std::vector<const VCFRecordView*> records;
    givenAlleles->getOverlapping(from, to, records);
    if (records.empty()) return false;

    // Every record at a position adds its alleles, in file order and once
    // each, so that records split one ALT each (bcftools norm -m-) are taken
    // as the record they were split from, in whatever order they come.
    givenPositions_.clear();
    // Starts as an inverted range, so the first accepted record sets both ends through min and
    // max.
    Locus newFrom = to;
    Locus newTo = from;
    GivenAlleles record;
    for (const VCFRecordView* view : records) {
        // A record overlapping the window but starting before it is skipped, so it is taken only
        // where it starts.
        if (view->pos < from || view->pos >= to || !givenRecordPasses(*view)) continue;
        normaliseGivenRecord(*view, record);
        const Locus p = record.pos;
        GivenPosition& position = givenPositions_[p];
        const int kind = record.ref.length > 0 ? alleleTypeMask(record.ref, record.alts) : 0;
        if (kind != 0) {
            position.kind |= kind;
            for (const Allele& alt : record.alts) {
                const CandidateKey key(record.ref, alt);
                const auto same = [&key](const CandidateKey& k) {
                    return k.first == key.first && k.second == key.second;
                };
                if (std::none_of(position.alleles.begin(), position.alleles.end(), same)) {
                    position.alleles.push_back(key);
                }
            }
        } else if (position.siteRef.bases == nullptr) {
            // The first such REF is kept; it is used only if no record at this position brings a
            // variant.
            position.siteRef = record.ref;
        }
        newFrom = std::min(newFrom, p);
        newTo = std::max(newTo, p + 1);
    }

    const bool callSnps = (varType & 1) != 0;
    const bool callIndels = (varType & 2) != 0;
    for (auto& [p, position] : givenPositions_) {
        if (position.kind == 0) continue;
        // The whole allele list moves to the indel caller and no SNP is made from it. In a
        // SNP-only run the test fails, and the SNP alleles beside the indel are still picked out
        // below.
        if ((position.kind & kAlleleIndel) != 0 && callIndels) {
            // SNP and MNP alleles beside an indel are scored with it.
            std::vector<CandidateKey>& list = indelCandidates[p];
            list = std::move(position.alleles);
            for (CandidateKey& key : list) key.second.tail = 0;
            continue;
        }
        if (!callSnps) continue;
        // Each SNP allele on its own base, whatever else the position holds:
        // an indel or MNP beside it, split off or in one record (TT CT,T).
        for (const CandidateKey& key : position.alleles) {
            Locus at = 0;
            const Allele alt = snpOfAllele(key.first, key.second, at);
            if (alt.length == 0) continue;
            // The SNP may land on a later position than its record: TA TC at 100 is filed as A C
            // at 101, where a separate A C record would merge with it.
            std::vector<CandidateKey>& list = givenSnps[p + at];
            const auto same = [&alt](const CandidateKey& k) { return k.second == alt; };
            if (std::none_of(list.begin(), list.end(), same)) {
                list.emplace_back(Allele{key.first.bases + at, 1, 0}, alt);
            }
            // The shifted base must lie inside the walked range. This can pass the caller's end,
            // which is needed because the next window skips records that start before it.
            newTo = std::max(newTo, p + at + 1);
        }
    }
    // Runs after the SNPs are filed, since an MNP starting earlier may have put a SNP on p, and
    // that takes precedence over the plain site.
    for (const auto& [p, position] : givenPositions_) {
        // No record at p holds a variant: a site to genotype without ALT.
        if (position.kind == 0 && givenSnps.count(p) == 0 && indelCandidates.count(p) == 0) {
            givenSites[p].emplace_back(position.siteRef, emptyAllele);
        }
    }
    from = newFrom;
    to = newTo;
    return !givenSnps.empty() || !indelCandidates.empty() || !givenSites.empty();
}

// Calls one position in three steps: choose the ALTs, from the given list or from each sample's
// best genotype; turn each sample's table row into likelihoods over REF and those ALTs; let
// calcQual decide on a record. Between the first two steps gl holds a single number, the value to
// subtract, and an empty gl marks a sample without data.
void Genotyper::Engine::calcSnp(Locus x, Locus from, Locus /*to*/, std::list<Read*>& reads) {
    const int32_t offset = int32_t(x - from);
    const Allele ref{refWindow + offset, 1, 0};
    const int refCode = kGenotyperBaseCode[uint8_t(ref.bases[0])];
    const double negInf = -std::numeric_limits<double>::infinity();
    const bool given = givenAlleles != nullptr;

    alts.clear();
    bool informative = false;
    if (given) {
        // The caller has checked that x is in givenSnps, so operator[] adds no entry here.
        for (const CandidateKey& key : givenSnps[x]) alts.push_back(key.second);
        for (int32_t s = 0; s < samples_; ++s) {
            std::vector<double>& gl = likelihoods[size_t(s)].gl;
            gl.clear();
            if (!isZeroRow(likelihoodRow(s, offset), lookup->rowLength)) {
                // Nothing is subtracted yet; the best listed genotype is brought to 0 at the end
                // instead.
                gl.push_back(0.0);
                informative = true;
            }
        }
        if (!informative) {
            if (emitMode == kEmitAll) {
                emitVariant(x, ref, alts, likelihoods, &reads, std::nan(""), nullptr, nullptr);
            }
            return;
        }
    } else {
        for (int32_t s = 0; s < samples_; ++s) {
            std::vector<double>& gl = likelihoods[size_t(s)].gl;
            gl.clear();
            const double* row = likelihoodRow(s, offset);
            // A reference base other than A, C, G, T has no genotype here.
            if (refCode > 3 || isZeroRow(row, lookup->rowLength)) continue;
            double best = negInf;
            if (ploidy == 2) {
                int bestA = refCode;
                int bestB = refCode;
                // Diploid rows are stored by b * (b + 1) / 2 + a with a <= b: A/G is entry 3, G/G
                // entry 5. The search starts from the homozygous reference and needs a strictly
                // larger value, so a tie stays with the reference.
                best = row[refCode * (refCode + 1) / 2 + refCode];
                for (int b = 0, g = 0; b < 4; ++b) {
                    for (int a = 0; a <= b; ++a, ++g) {
                        if (row[g] > best) {
                            best = row[g];
                            bestA = a;
                            bestB = b;
                        }
                    }
                }
                if (bestA != refCode) addUniqueAllele(alts, Allele{kBases + bestA, 1, 0});
                // With reference A, a best genotype C/T adds both C and T, while C/C adds C once.
                if (bestB != bestA && bestB != refCode) {
                    addUniqueAllele(alts, Allele{kBases + bestB, 1, 0});
                }
            } else if (ploidy == 1) {
                int bestBase = refCode;
                best = row[refCode];
                for (int b = 0; b < 4; ++b) {
                    if (row[b] > best) {
                        best = row[b];
                        bestBase = b;
                    }
                }
                if (bestBase != refCode) addUniqueAllele(alts, Allele{kBases + bestBase, 1, 0});
            } else {
                bestCounts.clear();
                // Other ploidies have no simple index formula here, so the cursor steps through
                // the base counts in row order until its index turns negative. The search starts
                // from minus infinity, so among equal genotypes the first one wins.
                for (baseIndex.reset(ploidy); baseIndex.index >= 0; baseIndex.next()) {
                    if (row[baseIndex.index] > best) {
                        best = row[baseIndex.index];
                        bestCounts.assign(baseIndex.counts.begin(), baseIndex.counts.end());
                    }
                }
                for (int b = 0; b < 4 && !bestCounts.empty(); ++b) {
                    if (bestCounts[size_t(b)] > 0 && b != refCode) {
                        addUniqueAllele(alts, Allele{kBases + b, 1, 0});
                    }
                }
            }
            // A NaN at the reference start is never beaten by a > test, so it survives to here and
            // the sample counts as having no data.
            if (!std::isnan(best)) {
                gl.push_back(best);
                informative = true;
            }
        }
    }

    if (alts.empty()) {
        if (emitMode == kEmitVariant) return;
        if (!informative) {
            if (emitMode == kEmitAll) {
                emitVariant(x, ref, alts, likelihoods, &reads, std::nan(""), nullptr, nullptr);
            }
            return;
        }
        // A reference position still needs an ALT to be scored against: C where the reference is
        // A, otherwise A.
        alts.push_back(Allele{kBases + (refCode == 0 ? 1 : 0), 1, 0});
    }

    // Base code of every allele, REF first.
    alleleCodes.resize(alts.size() + 1);
    alleleCodes[0] = refCode;
    for (size_t i = 0; i < alts.size(); ++i) {
        // Code 4 marks an allele that is not a single base; genotypes containing a code above 3
        // get minus infinity.
        alleleCodes[i + 1] =
            alts[i].length == 1 ? kGenotyperBaseCode[uint8_t(alts[i].bases[0])] : 4;
    }
    const size_t n = alts.size();
    for (int32_t s = 0; s < samples_; ++s) {
        std::vector<double>& gl = likelihoods[size_t(s)].gl;
        if (gl.empty()) continue;
        // Has to be read before the clear, as gl now changes from one number to the full genotype
        // list.
        const double shift = gl[0];
        gl.clear();
        const double* row = likelihoodRow(s, offset);
        if (ploidy == 2) {
            for (size_t j = 0; j <= n; ++j) {
                for (size_t i = 0; i <= j; ++i) {
                    // Allele order need not follow base order, but the table wants the smaller
                    // code first: REF G with ALT A gives codes 2 and 0, and genotype 0/1 reads
                    // entry 3.
                    const int a = std::min(alleleCodes[i], alleleCodes[j]);
                    const int b = std::max(alleleCodes[i], alleleCodes[j]);
                    gl.push_back(b > 3 ? negInf : row[b * (b + 1) / 2 + a] - shift);
                }
            }
        } else if (ploidy == 1) {
            for (size_t i = 0; i <= n; ++i) {
                gl.push_back(alleleCodes[i] > 3 ? negInf : row[alleleCodes[i]] - shift);
            }
        } else {
            // Two cursors work together: this one walks genotypes over REF and ALTs, while
            // baseIndex finds the same genotype over A, C, G, T. At ploidy 4 with REF G and ALT A,
            // counts 3 and 1 become one A and three G.
            GenotypeIndex& genotype = alleleCursor;
            genotype.counts.resize(n + 1);
            for (genotype.reset(ploidy); genotype.index >= 0; genotype.next()) {
                std::fill(baseIndex.counts.begin(), baseIndex.counts.end(), 0);
                bool plain = true;
                for (size_t k = 0; k <= n; ++k) {
                    const int c = genotype.counts[k];
                    if (c == 0) continue;
                    if (alleleCodes[k] > 3) {
                        plain = false;
                        break;
                    }
                    baseIndex.set(size_t(alleleCodes[k]),
                                  baseIndex.counts[size_t(alleleCodes[k])] + c);
                }
                if (!plain) {
                    // The entry is still pushed, because a genotype's place in gl is its only
                    // label.
                    gl.push_back(negInf);
                    continue;
                }
                baseIndex.recalc();
                gl.push_back(row[baseIndex.index] - shift);
            }
        }
        // ALTs found from the reads include each sample's best genotype, which the shift already
        // put at 0. A given list may lack it, so the best listed genotype is taken as the zero
        // point.
        const double m = given ? *std::max_element(gl.begin(), gl.end()) : 0.0;
        // Rounds to steps of 0.1: -2.345 becomes -2.3. Minus infinity stays as it is.
        for (double& v : gl) v = -0.1 * std::round(-10.0 * (v - m));
    }

    double qual = 0;
    // A zero return means no record for this position.
    if (calcQual(alts, likelihoods, qual, emitMode, true, callConf, emitConf) != 0) {
        emitVariant(x, ref, alts, likelihoods, &reads, qual, nullptr, nullptr);
    }
}

}  // namespace plx
