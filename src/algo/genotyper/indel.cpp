// Genotyper indels: candidates from the reads' insertion and deletion
// blocks, one haplotype per candidate, reads scored with the pair-HMM over
// windows cut to each read's clip, and the site handed to the calling core.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/genotyper/genotyper.h"
#include "algo/genotyper/indelcandidates.h"
#include "algo/pairhmm/pairhmm.h"
#include "stats/log10math.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// Unsigned byte order, a proper prefix first.
bool bytesLess(const char* a, int32_t la, const char* b, int32_t lb) {
    const int32_t n = std::min(la, lb);
    // A deletion's ALT is an empty allele that may have no bytes behind it, so memcmp is reached
    // only when both sides hold at least one.
    const int c = n > 0 ? std::memcmp(a, b, size_t(n)) : 0;
    // Equal over the common length, the shorter one sorts first: AC comes before ACG. The map
    // order that countReadEndInsertion walks rests on this.
    return c != 0 ? c < 0 : la < lb;
}

bool bytesEqual(const char* a, const char* b, int32_t n) {
    return n == 0 || std::memcmp(a, b, size_t(n)) == 0;
}

bool onlyACGT(const Allele& a) {
    for (int32_t i = 0; i < a.length; ++i) {
        const char c = a.bases[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    return true;
}

int32_t sampleOf(const Read& read) {
    // The -1 of a read without a read group matches no sample number, so discovery passes it over,
    // and calcIndel drops it with an explicit test.
    return read.readGroup ? read.readGroup->sampleIndex : -1;
}

// The part of read that discovery and scoring use: from the window start
// on, without the run past a short fragment's end. False when empty.
bool usableWindow(const Read& read, Locus start, Locus& begin, Locus& end) {
    begin = std::max(start, Locus(read.pos));
    end = Locus(read.end);
    clampToFragment(read, begin, end);
    return begin < end;
}

// Calls f(block) for the insertion and deletion blocks of read that count
// at the window: start < o <= end, o not the usable window's start.
template <class F>
void forEachCountingBlock(const Read& read, Locus usableBegin, Locus usableEnd, Locus start,
                          Locus end, F&& f) {
    AlignmentBlockIter it;
    read.beginBlocks(it, usableBegin, usableEnd, kBlockInsertion | kBlockDeletion);
    while (read.nextBlock(it)) {
        const Locus o = Locus(it.refBegin);
        // An event is filed under the base before it, o - 1. With start 100 and end 200, o runs
        // from 101 to 200 and the anchors from 100 to 199, so anchor - start stays inside the
        // per-position arrays. An event at the very start of the usable part has no usable base of
        // this read before it to serve as anchor.
        if (o <= start || o > end || o == usableBegin) continue;
        f(it);
    }
}

}  // namespace

bool Genotyper::CandidateKeyLess::operator()(const CandidateKey& a, const CandidateKey& b) const {
    // REF decides and ALT breaks ties. As an empty REF is a prefix of everything, insertions sort
    // ahead of deletions, and scans for insertion keys can stop at the first key with a REF.
    if (bytesLess(a.first.bases, a.first.length, b.first.bases, b.first.length)) return true;
    if (bytesLess(b.first.bases, b.first.length, a.first.bases, a.first.length)) return false;
    return bytesLess(a.second.bases, a.second.length, b.second.bases, b.second.length);
}

void countReadEndInsertion(IndelKeyCounts& keys, const Allele& emptyRef, const Allele& inserted) {
    const int32_t n = inserted.length;
    bool matched = false;
    // The insertion keys (empty REF) come first in key order.
    for (auto it = keys.begin(); it != keys.end() && it->first.first.length == 0; ++it) {
        const Allele& alt = it->first.second;
        if (alt.length >= n) {
            if (bytesEqual(alt.bases, inserted.bases, n)) {
                // The cut insertion could be the start of several longer keys, and it supports
                // each of them: AC adds one to both ACG and ACT if both are present.
                ++it->second;
                matched = true;
            }
        } else if (bytesEqual(alt.bases, inserted.bases, alt.length)) {
            // A shorter key was probably the same insertion cut short too.
            const int32_t count = it->second + (matched ? 0 : 1);
            // The shorter key's count moves to the longer spelling: with AC seen 3 times, a read
            // ending in ACG leaves ACG with 4 and no AC. The count is read before the erase, which
            // invalidates it, and the return keeps the loop from advancing it.
            keys.erase(it);
            keys[{emptyRef, inserted}] += count;
            return;
        }
    }
    // Nothing at this anchor agrees with the insertion, so it becomes a key of its own.
    if (!matched) keys[{emptyRef, inserted}] += 1;
}

void selectIndelCandidates(const std::map<Locus, IndelKeyCounts>& found,
                           const Genotyper::PositionCounts* events, Locus start, Locus refEnd,
                           std::map<Locus, std::vector<IndelCandidateKey>>& out) {
    for (const auto& [a, keys] : found) {
        const Genotyper::PositionCounts& e = events[a - start];
        // The anchor needs at least five events of one kind, summed over all samples; four
        // insertions plus four deletions do not qualify. These totals include events whose sample
        // failed the coverage test in discovery.
        if (e.bases <= 4 && e.deletions <= 4) continue;
        if (a < kIndelAnchorMargin || a + kIndelAnchorMargin >= refEnd) continue;
        for (const auto& [key, count] : keys) {
            // Read bases can be N or another ambiguity code, and such a key is dropped whatever
            // its support.
            if (count < kMinIndelSupport || !onlyACGT(key.first) || !onlyACGT(key.second)) continue;
            IndelCandidateKey marked = key;
            // The mark goes on a copy because map keys are const. buildIndelHaplotypes takes the
            // negative sign to mean that the event starts at x + 1 instead of x.
            marked.second.tail = kIndelAfterAnchor;
            out[a].push_back(marked);
        }
    }
}

void discoverIndelCandidates(const std::list<Read*>& reads, const IndelDiscoveryWindow& w,
                             std::map<Locus, std::vector<IndelCandidateKey>>& out) {
    // The keys are views into read and reference bytes, so out must not be used once those reads
    // are released or the reference buffer is refilled.
    out.clear();
    std::map<Locus, IndelKeyCounts> found;
    const Locus start = w.start, end = w.end;
    int32_t* scratch = w.scratch;
    auto coverage = [&](Locus a) -> int32_t& { return scratch[2 * (a - start)]; };
    auto events = [&](Locus a) -> int32_t& { return scratch[2 * (a - start) + 1]; };

    // Two passes per sample: the first completes coverage and event counts, the second needs the
    // final figures to decide which anchors may name keys. Support per key then adds up across
    // samples in found.
    for (int32_t s = 0; s < w.samples; ++s) {
        Locus scratchEnd = start;
        for (const Read* read : reads) {
            if (sampleOf(*read) != s || read->mapq < w.minMapQual) continue;
            Locus ub, ue;
            if (!usableWindow(*read, start, ub, ue)) continue;
            const Locus covEnd = std::min(ue, end);
            // Coverage follows the reference span, so positions a read deletes count as covered
            // too.
            for (Locus i = ub; i < covEnd; ++i) ++coverage(i);
            scratchEnd = std::max(scratchEnd, covEnd);
            forEachCountingBlock(*read, ub, ue, start, end,
                                 [&](const AlignmentBlockIter& it) { ++events(Locus(it.refBegin) - 1); });
        }
        for (Read* read : reads) {
            if (sampleOf(*read) != s || read->mapq < w.minMapQual) continue;
            Locus ub, ue;
            if (!usableWindow(*read, start, ub, ue)) continue;
            forEachCountingBlock(*read, ub, ue, start, end, [&](const AlignmentBlockIter& it) {
                const Locus o = Locus(it.refBegin), a = o - 1;
                const bool insertion = it.type == kBlockInsertion;
                Genotyper::PositionCounts& total = w.events[a - start];
                // This comes before the coverage test, so the totals used in selection hold the
                // events of all samples, also those that go no further here.
                ++(insertion ? total.bases : total.deletions);
                // At least a quarter of the sample's reads over the anchor must show an event:
                // with 20 reads, 5 events pass and 4 do not. Insertions and deletions count
                // together.
                if (coverage(a) * 0.25 > events(a)) return;
                IndelKeyCounts& keys = found[a];
                if (!insertion) {
                    // The reference holds no bases past refEnd to name it by.
                    if (Locus(it.refEnd) > w.refEnd) return;
                    const Allele ref{w.ref + (o - w.refStart), int32_t(it.refEnd) - int32_t(o), 0};
                    keys[{ref, Allele{}}] += 1;
                    return;
                }
                // Right after a deletion, the base before the insertion is itself deleted in this
                // read, so the insertion names no key. It has still been counted as an event.
                if (it.prevType == kBlockDeletion) return;
                const Allele emptyRef{w.ref + (o - w.refStart), 0, 0};
                const Allele inserted{read->bases() + it.queryBegin, it.queryEnd - it.queryBegin, 0};
                if (o != ue) {
                    keys[{emptyRef, inserted}] += 1;
                } else {
                    countReadEndInsertion(keys, emptyRef, inserted);
                }
            });
        }
        // The next sample adds to the same counters and would inherit this one's coverage.
        // Clearing stops at the furthest covered position to spare the rest of the window.
        if (scratchEnd > start) std::memset(scratch, 0, sizeof(int32_t) * 2 * (scratchEnd - start));
    }

    selectIndelCandidates(found, w.events, start, w.refEnd, out);
    // Selection has to read the totals before they are wiped, and the wipe is needed because
    // findIndelCandidates lends the counts of the SNP pileup for them.
    std::memset(static_cast<void*>(w.events), 0, sizeof(Genotyper::PositionCounts) * (end - start));
}

bool buildIndelHaplotypes(const std::vector<IndelCandidateKey>& candidates, Locus x,
                          const char* ref, Locus refStart, Locus refEnd, bool sort,
                          std::vector<char>& bytes, std::vector<Allele>& alts) {
    bytes.clear();
    alts.clear();
    for (const auto& [r, a] : candidates) {
        const Locus s = a.tail < 0 ? 1 : 0;
        // Copying the reference after the deleted bases would otherwise start beyond its end. Both
        // outputs are already empty at this point.
        if (x + Locus(r.length) + s > refEnd) return false;
    }
    const int64_t refLength = int64_t(refEnd - refStart);
    size_t total = 0;
    for (const auto& [r, a] : candidates) total += size_t(refLength + a.length - r.length);
    bytes.reserve(total);
    for (const auto& [r, a] : candidates) {
        // For reference ACGTA from 100, x = 101 and a marked deletion of GT, the cut is at 102:
        // AC, then nothing, then the A at 104. The haplotype is ACA, and its tail is -2.
        const Locus cut = x + (a.tail < 0 ? 1 : 0);
        bytes.insert(bytes.end(), ref, ref + (cut - refStart));
        bytes.insert(bytes.end(), a.bases, a.bases + a.length);
        bytes.insert(bytes.end(), ref + (cut + Locus(r.length) - refStart), ref + refLength);
    }
    size_t offset = 0;
    // Pointers are taken only after the last insert, as growing bytes could move them. They hold
    // until bytes is next changed.
    for (const auto& [r, a] : candidates) {
        const int32_t length = int32_t(refLength + a.length - r.length);
        alts.push_back(Allele{bytes.data() + offset, length, a.length - r.length});
        offset += size_t(length);
    }
    // After sorting, alts[k] no longer has to belong to candidates[k]; later steps must go by alts
    // alone.
    if (sort) {
        std::stable_sort(alts.begin(), alts.end(), [](const Allele& p, const Allele& q) {
            return bytesLess(p.bases, p.length, q.bases, q.length);
        });
    }
    return true;
}

Allele convertIndelAlleles(std::vector<Allele>& alts, bool allAlts, Locus x, const char* ref,
                           Locus refStart) {
    // c is zero or the most negative length change. A deletion of 2 beside an insertion of 3 gives
    // c = -2, a REF of 3 bases and ALTs of 1 and 6, the insertion being anchor, 3 new bases and 2
    // trailing ones.
    int32_t c = 0;
    for (const Allele& a : alts)
        if (allAlts || a.length != 0) c = std::min(c, a.tail);
    const Locus from = x - refStart;
    for (Allele& a : alts) {
        if (a.length == 0) continue;
        // Haplotypes start at refStart like the reference, so one offset finds x in all of them.
        a.bases += from;
        a.length = a.tail + 1 - c;
        // The length change is used up here, so a second conversion of the same alts would give
        // wrong lengths.
        a.tail = 0;
    }
    return Allele{ref + from, 1 - c, 0};
}

int64_t cappedGenotypeCount(int nAlleles, int ploidy, int64_t cap) {
    if (nAlleles <= 0 || ploidy < 0) return 0;
    // C(m, k) built up as C(m - k + i, i), which only grows, so it can stop
    // as soon as it passes the cap, long before 64 bits overflow.
    int64_t k = std::min<int64_t>(ploidy, nAlleles - 1);
    const int64_t m = int64_t(nAlleles) + ploidy - 1;
    int64_t r = 1;
    for (int64_t i = 1; i <= k; ++i) {
        // The division is exact, since r is a binomial coefficient after each step. Three alleles
        // at ploidy 2 give m = 4 and k = 2, so r goes 1, 3, 6.
        r = r * (m - k + i) / i;
        if (r > cap) return cap + 1;
    }
    return r;
}

void indelGenotypeLikelihoods(const std::vector<const double*>& rows, int nAlleles, int ploidy,
                              std::vector<double>& gl) {
    gl.clear();
    // A sample without scored reads keeps an empty gl, which sets it apart from one whose
    // genotypes are all equally likely.
    if (rows.empty()) return;
    static const double kLog10Two = std::log10(2.0);
    if (ploidy == 2) {
        for (int j = 0; j < nAlleles; ++j) {
            for (int i = 0; i <= j; ++i) {
                double v = 0;
                // A read comes from either allele with probability one half, so the two
                // likelihoods are averaged; for i = j this gives back about r[j]. Genotype (i, j)
                // lands at j(j + 1) / 2 + i: 0/0, 0/1, 1/1, 0/2 and so on.
                for (const double* r : rows) v += approximateLog10SumLog10(r[j], r[i]) - kLog10Two;
                gl.push_back(v);
            }
        }
    } else if (ploidy == 1) {
        for (int i = 0; i < nAlleles; ++i) {
            double v = 0;
            for (const double* r : rows) v += r[i];
            gl.push_back(v);
        }
    } else {
        const double log10Ploidy = std::log10(double(ploidy));
        GenotypeIndex g(size_t(nAlleles - 1), ploidy);
        for (; g.index >= 0; g.next()) {
            double v = 0;
            for (const double* r : rows) {
                // Minus infinity is the logarithm of zero, the neutral start for a sum. Alleles
                // are weighted by their copies, and subtracting log10Ploidy turns the copies into
                // fractions.
                double sum = -std::numeric_limits<double>::infinity();
                for (int m = 0; m < nAlleles; ++m)
                    if (g.counts[m] > 0) sum = approximateLog10SumLog10(sum, r[m] + log10Int(g.counts[m]));
                v += sum - log10Ploidy;
            }
            gl.push_back(v);
        }
    }
    const double best = *std::max_element(gl.begin(), gl.end());
    // The best genotype becomes 0 and the others whole tenths, that is, whole phred units: 1.234
    // below the best gives -1.2.
    for (double& v : gl) v = -0.1 * std::round(-10.0 * (v - best));
}

void Genotyper::Engine::findIndelCandidates(std::list<Read*>& reads, Locus start, Locus end) {
    IndelDiscoveryWindow window;
    window.start = start;
    window.end = end;
    window.ref = refBuffer.data();
    window.refStart = refStart;
    window.refEnd = refEnd;
    window.samples = int32_t(likelihoods.size());
    // The one threshold serves as the mapping quality floor as well, and calcIndel applies the
    // same to the reads it scores.
    window.minMapQual = minBaseQual;
    // The pileup block is zero until the SNP pileup: discovery borrows the
    // first sample's rows for its per-position pairs.
    window.scratch = reinterpret_cast<int32_t*>(likelihoodRow(0, 0));
    window.events = &counts(0);
    discoverIndelCandidates(reads, window, indelCandidates);
}

void Genotyper::Engine::calcIndel(Locus x, Locus start, Locus end, std::list<Read*>& reads) {
    (void)end;
    const auto site = indelCandidates.find(x);
    if (site == indelCandidates.end() || site->second.empty()) return;
    const std::vector<CandidateKey>& candidates = site->second;
    const int n = int(candidates.size());
    const int64_t genotypes = cappedGenotypeCount(n + 1, ploidy, kMaxIndelGenotypes);
    // At ploidy 20, five candidates make 53130 genotypes and pass, while six make 230230 and are
    // skipped.
    if (genotypes > kMaxIndelGenotypes) {
        std::fprintf(stderr,
                     "Warning: skipping the indel site at %s:%u: %d candidates at ploidy %d have "
                     "more than %lld genotypes\n",
                     context->shard.contig, unsigned(x + 1), n, int(ploidy),
                     static_cast<long long>(kMaxIndelGenotypes));
        return;
    }

    // Given alleles keep their input order; discovered ones are sorted by haplotype.
    if (!buildIndelHaplotypes(candidates, x, refBuffer.data(), refStart, refEnd, !givenAlleles,
                              haplotypeBytes, alts))
        return;
    int32_t widest = 0;
    for (const auto& [r, a] : candidates) {
        const int32_t d = a.length - r.length;
        // The sign is kept for the clipping, and on a tie the first candidate stands: +3 and -5
        // give -5.
        if (std::abs(d) > std::abs(widest)) widest = d;
    }
    const Locus widestAbs = Locus(std::abs(widest));

    // Per site scratch; the engine runs on one thread.
    thread_local std::vector<ReadClip> clips;
    thread_local std::vector<ReadClip> one(1);
    thread_local std::vector<int32_t> readSamples;
    thread_local std::vector<Allele> haps;
    clips.clear();
    readSamples.clear();
    readLikelihoods.clear();
    haps.resize(size_t(n) + 1);

    // The test keeps x - 200 from going below zero near the start of the contig.
    const Locus lo = std::max(refStart, x < 200 ? Locus(0) : x - 200);
    const Locus hi = std::min(x + 201, refEnd);
    const size_t nHaps = size_t(n) + 1;
    for (Read* read : reads) {
        if (!(Locus(read->pos) <= x && x < Locus(read->end)) || read->mapq < minBaseQual) continue;
        const int32_t sample = sampleOf(*read);
        if (sample < 0 || size_t(sample) >= likelihoods.size()) continue;
        Locus ub, ue;
        if (!usableWindow(*read, start, ub, ue) || x < ub || x >= ue) continue;

        // Row r of readLikelihoods, readSamples[r] and clips[r] describe the same read, so the
        // three must grow together.
        readLikelihoods.resize(readLikelihoods.size() + nHaps, 0.0);
        readSamples.push_back(sample);
        ReadClip& clip = one[0];
        clip = ReadClip{};
        clip.read = read;
        clip.qbeg = 0;
        clip.qend = read->length;
        clip.rbeg = ub;
        clip.rend = ue;
        // This stores a copy with the full usable span; clipAroundLocus then narrows the one used
        // for scoring.
        clips.push_back(clip);
        // A read that cannot be clipped keeps its row of zeros, which favours no allele.
        if (!clipAroundLocus(*read, lo + 4, hi - 3, x, widest, 20, clip)) continue;

        // The haplotype window: the clip's span with 3 bases either side, at
        // least the kept read's length, short of the longest event's reach.
        const int64_t cb = clip.rbeg, ce = clip.rend, q = clip.qend - clip.qbeg;
        const int64_t hs = std::max<int64_t>(lo, cb < 3 ? 0 : cb - 3);
        const int64_t e = std::min<int64_t>(ce + 3, hi);
        int64_t he = hs + q + 2 > e ? hs + q : e;
        // A deletion haplotype is shorter than the reference by up to widestAbs, and this bound
        // keeps the window inside it. For x = 1000, a clip of 900 to 1050 with 150 bases and
        // widest -5, hs is 897, he stays 1053 under the bound of 1195, and lh is 155.
        he = std::min<int64_t>(he, int64_t(hi) - 1 - int64_t(widestAbs));
        const int64_t lh = he - hs - 1;
        if (lh <= 0) return;
        const size_t offset = size_t(hs - int64_t(refStart));
        haps[0] = Allele{refBuffer.data() + offset, int32_t(lh), 1};
        // Column 0 of a row is the reference and column k + 1 is alts[k], the allele numbering
        // that the genotype likelihoods rely on.
        for (int k = 0; k < n; ++k) haps[size_t(k) + 1] = Allele{alts[size_t(k)].bases + offset, int32_t(lh), 0};
        // Taken anew for each read, because the resize above may have moved the rows.
        double* row = readLikelihoods.data() + readLikelihoods.size() - nHaps;
        pairHmm->calcLikelihoods(one, haps, row, 0, 1, 0);
    }

    thread_local std::vector<const double*> rows;
    bool informative = false;
    for (size_t s = 0; s < likelihoods.size(); ++s) {
        rows.clear();
        for (size_t r = 0; r < readSamples.size(); ++r) {
            const double* row = readLikelihoods.data() + r * nHaps;
            // A row whose reference value is NaN is left out, so one unscored read cannot turn the
            // sample's sums into NaN.
            if (readSamples[r] == int32_t(s) && !std::isnan(row[0])) rows.push_back(row);
        }
        indelGenotypeLikelihoods(rows, n + 1, ploidy, likelihoods[s].gl);
        informative = informative || !rows.empty();
    }

    double qual = std::numeric_limits<double>::quiet_NaN();
    bool allAlts = false;
    if (!informative) {
        // Without evidence, a record is written only for given alleles in emit-all mode, and not
        // where a given SNP shares the position. Its quality stays NaN.
        if (emitMode != kEmitAll || !givenAlleles || givenSnps.count(x)) return;
        allAlts = true;
    } else {
        const int kept = calcQual(alts, likelihoods, qual, emitMode, false, callConf, emitConf);
        if (kept == 0) return;
        allAlts = kept < 0;
    }
    // This has to follow calcQual: it goes by the lengths left in alts and overwrites the length
    // changes.
    const Allele ref = convertIndelAlleles(alts, allAlts, x, refBuffer.data(), refStart);
    // The alts still point into haplotypeBytes, which must stay untouched until the record is out.
    emitVariant(uint32_t(x), ref, alts, likelihoods, &reads, qual, &clips, readLikelihoods.data());
}

}  // namespace plx
