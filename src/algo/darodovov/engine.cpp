// The DAROdovov engine: per window, lines up the records of every gVCF input
// at each position, merges their alleles into one site, remaps every
// sample's likelihoods and FORMAT values, merges the INFO raw values and
// calls and writes the site with the calling core.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/darodovov/darodovov.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"

namespace plx {

namespace {

// Windows of the replay before a shard start.
constexpr uint32_t kReplayWindow = 16384;

bool isStar(const Allele& a) {
    return a.length == 1 && a.bases[0] == '*';
}

bool isSymbolicCode(const Allele& a, const Allele& symbolic) {
    return a.isSymbolic() && a.bases[0] == symbolic.bases[0];
}

// The code of "<*:DEL>".
constexpr char kSpanningDeletionCode = 4;

int32_t refLengthOf(const VCFRecordView* view) {
    return int32_t(std::strlen(view->column(VCFRecordView::kRef)));
}

}  // namespace

DAROdovov::Engine::Engine(AlgoContext* context, DAROdovov* algo)
    : VariantCallAlgo::Engine(context, algo),
      algo(algo),
      ploidies(&algo->ploidies),
      sampleMaps(algo->sampleMaps) {
    const size_t n = algo->inputCaches.size();
    alleleMaps.resize(n);
    inputs.reserve(n);
    for (const std::unique_ptr<VCFCache>& cache : algo->inputCaches)
        inputs.push_back(std::make_unique<VCFCache>(*cache));
    windowRecords.resize(n);
    windowHeads.assign(n, 0);
    siteRecords.assign(n, nullptr);
    events.resize(n);
    likelihoods.resize(algo->ploidies.size());
    attributes.resize(algo->ploidies.size());
}

DAROdovov::Engine::~Engine() = default;

void DAROdovov::Engine::beginRegion() {
    VariantCallAlgo::Engine::beginRegion();
    for (std::unique_ptr<VCFCache>& input : inputs) input->setContig(context->shard.contig);
    pendingDeletions.clear();
    replayBeforeShard();
}

// The only state one position hands to the next is the list of called
// deletions. A deletion called at q ends at most at q plus the longest REF
// of the records starting at q, so once no record (reference blocks have a
// one-base REF) that starts before R has a REF reaching past R, nothing
// called before R can be pending at R. Walking R back until that holds and
// replaying [R, shard start) leaves the list exactly as a run over the
// whole contig has it at the shard start, whatever the shard size.
void DAROdovov::Engine::replayBeforeShard() {
    const uint32_t shardStart = context->shard.start;
    uint32_t from = shardStart;
    for (;;) {
        uint32_t earliest = from;
        for (std::unique_ptr<VCFCache>& input : inputs) {
            overlapping.clear();
            input->fetch(from, from + 1);
            input->getOverlapping(from, from + 1, overlapping);
            for (const VCFRecordView* view : overlapping) {
                if (view->pos < earliest && view->pos + uint32_t(refLengthOf(view)) > from)
                    earliest = view->pos;
            }
        }
        if (earliest == from) break;
        from = earliest;
    }
    for (uint32_t at = from; at < shardStart; at += std::min(kReplayWindow, shardStart - at)) {
        processWindow(at, std::min(shardStart, at + kReplayWindow), false);
    }
}

void DAROdovov::Engine::processReads(uint32_t from, uint32_t to) {
    // No alignments are read: nothing needs to stay in the read window.
    start = to;
    processWindow(from, to, true);
}

std::unique_ptr<Algo::Result> DAROdovov::Engine::endRegion() {
    // Positions past the shard end belong to the next shard, which learns
    // the deletions crossing into it by its own replay.
    pendingDeletions.clear();
    return VariantCallAlgo::Engine::endRegion();
}

// The blocks a partial input holds only as edge lines join its records of
// the window in position order.
void DAROdovov::Engine::addEdgeRecords(size_t input, std::vector<const VCFRecordView*>& records) {
    const std::vector<EdgeRecord>& edges = algo->edgeRecords[input];
    const std::string_view contig = context->shard.contig;
    for (const EdgeRecord& edge : edges) {
        if (edge.contig != contig || edge.view.pos >= windowEnd || edge.view.end <= windowStart)
            continue;
        const auto at = std::upper_bound(
            records.begin(), records.end(), edge.view.pos,
            [](uint32_t pos, const VCFRecordView* view) { return pos < view->pos; });
        records.insert(at, &edge.view);
    }
}

void DAROdovov::Engine::processWindow(uint32_t from, uint32_t to, bool write) {
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchDbCounter = getProfileCounter("fetch_db");
    static ProfileCounter* const fetchVcCounter = getProfileCounter("fetch_vc");
    static ProfileCounter* const callCounter = getProfileCounter("call");
    if (to <= from) return;
    {
        ProfileTimer timer(fetchRefCounter);
        refBases.resize(to - from);
        const int count =
            context->reference->fetch(context->shard.contig, from, to, refBases.data());
        if (count < 1) return;
        windowStart = from;
        windowEnd = from + uint32_t(count);
    }
    dbsnpRecords.clear();
    if (dbsnp && write) {
        ProfileTimer timer(fetchDbCounter);
        dbsnp->fetch(windowStart, windowEnd);
        dbsnp->getOverlapping(windowStart, windowEnd, dbsnpRecords);
    }
    {
        ProfileTimer timer(fetchVcCounter);
        sitePositions.clear();
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::vector<const VCFRecordView*>& records = windowRecords[i];
            records.clear();
            windowHeads[i] = 0;
            inputs[i]->fetch(windowStart, windowEnd);
            inputs[i]->getOverlapping(windowStart, windowEnd, records);
            addEdgeRecords(i, records);
            // Every record is read sample by sample at some position it
            // covers, whatever the emit mode: refuse the malformed ones here.
            for (const VCFRecordView* view : records) {
                try {
                    checkSampleColumns(*view, int32_t(sampleMaps[i].size()));
                } catch (const std::runtime_error& e) {
                    std::string_view what = e.what();
                    if (what.rfind("Error: ", 0) == 0) what.remove_prefix(7);
                    PLX_THROW(std::runtime_error, "%s: %s:%u: %s", inputs[i]->path(), view->chrom(),
                              view->pos + 1, what);
                }
            }
            // Variant mode visits only the positions where a record starts.
            if (emitMode == kEmitVariant) {
                for (const VCFRecordView* view : records)
                    if (view->pos >= windowStart) sitePositions.push_back(view->pos);
            }
        }
        if (emitMode == kEmitVariant) {
            std::sort(sitePositions.begin(), sitePositions.end());
            sitePositions.erase(std::unique(sitePositions.begin(), sitePositions.end()),
                                sitePositions.end());
        }
    }

    ProfileTimer timer(callCounter);
    rawAnnotations.clear();
    if (emitMode == kEmitVariant) {
        for (uint32_t pos : sitePositions) {
            if (pos >= windowEnd) break;
            processSite(pos, write);
        }
    } else {
        for (uint32_t pos = windowStart; pos < windowEnd; ++pos) processSite(pos, write);
    }
    rawAnnotations.clear();
}

Annotator::RawData* DAROdovov::Engine::rawAnnotation(const char* key, size_t length) {
    const std::string_view name(key, length);
    auto found = rawAnnotations.find(name);
    if (found != rawAnnotations.end()) return found->second.get();
    std::string text(name);
    std::unique_ptr<Annotator::RawData> raw;
    // A key whose annotator recomputes it after the merge keeps a null entry.
    if (AnnotatorBuilder* builder = findInfoAnnotator(text)) {
        raw = builder->createRawData(text.c_str());
    } else {
        raw = createMedianRawData(text.c_str());
    }
    Annotator::RawData* result = raw.get();
    rawAnnotations.emplace(std::move(text), std::move(raw));
    return result;
}

void DAROdovov::Engine::accumulateInfo(size_t input, bool startsHere, int32_t depthSum) {
    const VCFRecordView* view = events[input].record;
    const std::vector<int32_t>& alleleMap = alleleMaps[input];
    bool ownDepth = false;
    VCFFieldIterator it;
    for (it.init(view, -1); it.count > 0; it.next()) {
        const std::string_view key(it.key, size_t(it.keyLength));
        const bool isDepth = key == "DP";
        if (startsHere ? (key == "END" || key == "DB") : !isDepth) continue;
        if (it.valueLength == 0) continue;
        if (isDepth) ownDepth = true;
        // Malformed text adds what it could; the site is still called.
        if (Annotator::RawData* raw = rawAnnotation(it.key, size_t(it.keyLength)))
            raw->accumulate(alleleMap, it.value, size_t(it.valueLength));
    }
    if (!ownDepth) {
        char text[16];
        const int length = std::snprintf(text, sizeof text, "%d", depthSum);
        if (Annotator::RawData* raw = rawAnnotation("DP", 2))
            raw->accumulate(alleleMap, text, size_t(length));
    }
}

void DAROdovov::Engine::processSite(uint32_t pos, bool write) {
    const size_t nInputs = inputs.size();

    // The record of every input at pos: one starting there, else the
    // first covering it.
    bool anyStarts = false;
    bool anyCovers = false;
    for (size_t i = 0; i < nInputs; ++i) {
        std::vector<const VCFRecordView*>& records = windowRecords[i];
        size_t& head = windowHeads[i];
        const VCFRecordView* covering = nullptr;
        const VCFRecordView* starting = nullptr;
        for (size_t j = head; j < records.size(); ++j) {
            const VCFRecordView*& view = records[j];
            if (!view) {
                if (j == head) ++head;
                continue;
            }
            if (view->end <= pos) {
                view = nullptr;
                if (j == head) ++head;
                continue;
            }
            if (view->pos > pos) break;
            if (!covering) covering = view;
            if (view->pos == pos) {
                starting = view;
                break;
            }
        }
        siteRecords[i] = starting ? starting : covering;
        anyStarts |= starting != nullptr;
        anyCovers |= covering != nullptr;
    }
    if (!anyStarts && emitMode == kEmitVariant) return;
    if (!anyCovers) return;

    // Events, the site REF and the first pass over the alts.
    Allele siteRef{&refBases[pos - windowStart], 1, 0};
    int32_t longestRef = 0;
    for (size_t i = 0; i < nInputs; ++i) {
        events[i].assign(siteRecords[i]);
        if (siteRecords[i] && siteRecords[i]->pos == pos)
            longestRef = std::max(longestRef, events[i].refLength);
    }
    const int32_t L = longestRef;
    int32_t spanning = 0;
    size_t reserved = 0;
    for (Event& event : events) {
        if (!event.record) continue;
        const bool startsHere = event.record->pos == pos;
        const int32_t r = event.refLength;
        for (EventAlt& alt : event.alts) {
            Allele& a = alt.allele;
            if (a.length == 0 || isSymbolicCode(a, nonRefAllele)) continue;
            if (a.isSymbolic() && a.bases[0] == kSpanningDeletionCode) a = starAllele;
            if (!startsHere) {
                if (a.length < r) {
                    ++spanning;
                } else {
                    a.length = 0;
                }
            } else if (isStar(a)) {
                ++spanning;
            } else if (r < L) {
                if (!a.isSymbolic()) reserved += size_t(a.length + L - r);
            } else {
                siteRef = Allele{event.ref, r, 0};
            }
        }
    }

    // The merged ALT list.
    alleleText.resize(reserved);
    mergedAlts.clear();
    bool isSnp = false;
    bool refOnly = false;
    size_t textUsed = 0;
    for (Event& event : events) {
        if (!event.record) continue;
        const bool startsHere = event.record->pos == pos;
        const int32_t r = event.refLength;
        for (EventAlt& alt : event.alts) {
            Allele& a = alt.allele;
            if (a.length > 0 && isSymbolicCode(a, nonRefAllele)) {
                alt.index = 0;
                continue;
            }
            if (!startsHere || isStar(a) || a.length == 0) {
                alt.index = -1;
                continue;
            }
            if (r < L && !a.isSymbolic()) {
                char* text = alleleText.data() + textUsed;
                std::memcpy(text, a.bases, size_t(a.length));
                std::memcpy(text + a.length, siteRef.bases + r, size_t(L - r));
                a = Allele{text, a.length + L - r, 0};
                textUsed += size_t(a.length);
            }
            const int found = findAllele(mergedAlts, a);
            if (found >= 0) {
                alt.index = found + 1;
            } else {
                mergedAlts.push_back(Allele{a.bases, a.length, 0});
                alt.index = int32_t(mergedAlts.size());
                if (!isSnp && a.length == L) isSnp = true;
            }
        }
    }
    if (spanning > 0) {
        mergedAlts.push_back(starAllele);
        if (!isSnp) isSnp = L == 1;
    }
    // Nothing but reference evidence.
    if (mergedAlts.empty()) {
        if (emitMode == kEmitVariant) return;
        mergedAlts.push_back(nonRefAllele);
        refOnly = true;
    }

    const char* contig = context->shard.contig;
    // The remapping's own text, less the prefix the translation gave it.
    auto withPosition = [&](size_t input, const std::exception& e) {
        std::string_view what = e.what();
        if (what.rfind("Error: ", 0) == 0) what.remove_prefix(7);
        PLX_THROW(std::runtime_error, "%s: %s:%u: %s", inputs[input]->path(), contig, pos + 1,
                  what);
    };
    // The allele limit.
    const int32_t maxAlts = algo->maxAltAlleles;
    if (maxAlts > 0 && int32_t(mergedAlts.size()) > maxAlts) {
        try {
            limitAlleles(mergedAlts, events, sampleMaps, maxAlts, sums, scratch);
        } catch (const std::runtime_error& e) {
            // Name the input whose record broke the ranking.
            for (size_t i = 0; i < nInputs; ++i) {
                if (!events[i].record) continue;
                try {
                    sums.assign(mergedAlts.size() + 1, 0);
                    sumLikelihoods(events[i], sampleMaps[i], sums, scratch);
                } catch (const std::runtime_error& inner) {
                    withPosition(i, inner);
                }
            }
            throw;
        }
    }
    const int32_t n = int32_t(mergedAlts.size());

    // Every sample's likelihoods and FORMAT values.
    for (size_t s = 0; s < likelihoods.size(); ++s) {
        likelihoods[s].ploidy = (*ploidies)[s];
        likelihoods[s].gl.clear();
        attributes[s].reset();
    }
    for (size_t i = 0; i < nInputs; ++i) {
        if (!events[i].record) continue;
        try {
            buildAlleleMap(events[i], n, alleleMaps[i]);
            mergeGenotypes(events[i], sampleMaps[i], alleleMaps[i], scratch, likelihoods,
                           attributes);
        } catch (const std::runtime_error& e) {
            withPosition(i, e);
        }
    }

    // The call.
    double qual = 0;
    const int v = callSite(pos, siteRef, mergedAlts, likelihoods, qual, isSnp);
    if (v == 0 || !write) return;

    // What the trim may remove, and sites left with nothing but "*".
    int32_t trim = siteRef.length - 1;
    bool onlyStar = true;
    for (const Allele& a : mergedAlts) {
        if (a.length == 0) continue;
        if (!isStar(a)) onlyStar = false;
        if (a.isSymbolic()) continue;
        int32_t shared = 0;
        const int32_t limit = std::min(trim, a.length - 1);
        while (shared < limit &&
               a.bases[a.length - 1 - shared] == siteRef.bases[siteRef.length - 1 - shared])
            ++shared;
        trim = std::min(trim, shared);
    }
    if (v > 0 && onlyStar) return;

    // Sample fields and raw INFO values, input by input.
    VCFRecord& record = pendingRecord();
    const std::vector<std::string>& samples = header->samples;
    for (size_t i = 0; i < nInputs; ++i) {
        const Event& event = events[i];
        if (!event.record) continue;
        int32_t depthSum = 0;
        for (int32_t s : sampleMaps[i]) {
            if (s < 0 || likelihoods[size_t(s)].gl.empty()) continue;
            GenotypeAttr& attr = attributes[size_t(s)];
            const char* sample = samples[size_t(s)].c_str();
            if (attr.ad.empty()) {
                attr.ad.assign(size_t(n) + 1, 0);
                attr.ad[0] = attr.dp;
            }
            for (int32_t k = 0; k <= n; ++k) {
                if (k > 0 && mergedAlts[size_t(k - 1)].length == 0) continue;
                record.appendFormatInt(sample, "AD", attr.ad[size_t(k)]);
                if (!attr.sac.empty()) {
                    record.appendFormatInt(sample, "SAC", attr.sac[size_t(2 * k)]);
                    record.appendFormatInt(sample, "SAC", attr.sac[size_t(2 * k + 1)]);
                }
            }
            record.appendFormatInt(sample, "DP", attr.dp);
            for (const auto& [key, value] : attr.extra)
                record.appendFormat(sample, key.c_str(), "%s", value.c_str());
            depthSum += attr.dp;
        }
        accumulateInfo(i, event.record->pos == pos, depthSum);
    }
    // The merged INFO values, in key order.
    for (auto& [key, raw] : rawAnnotations) {
        if (!raw) continue;
        if (raw->format(formattedKey, formattedValue))
            record.appendInfo(formattedKey.c_str(), "%s", formattedValue.c_str());
        raw->reset();
    }

    // A variant needs depth.
    if (v > 0) {
        long depth = 0;
        for (const std::string& value : record.getInfo("DP"))
            depth += std::strtol(value.c_str(), nullptr, 10);
        if (depth == 0) {
            record.clear();
            return;
        }
    }
    // Reference-only sites: flat samples become no-calls.
    if (v < 0 && refOnly) {
        bool anyKept = false;
        for (GenotypeLikelihoods& sample : likelihoods) {
            if (sample.gl.empty()) continue;
            double sum = 0;
            for (double g : sample.gl) sum += g;
            if (sum > -0.09) {
                sample.gl.clear();
            } else {
                anyKept = true;
            }
        }
        if (!anyKept) {
            if (emitMode != kEmitAll) {
                record.clear();
                return;
            }
            qual = std::nan("");
        }
    }
    // The trim.
    siteRef.length -= trim;
    for (Allele& a : mergedAlts) {
        if (a.length == 0 || a.isSymbolic()) continue;
        a.length -= trim;
        a.tail = 0;
    }
    // Genotypes, annotations, LowQual and dbSNP, then out.
    emitVariant(pos, siteRef, mergedAlts, likelihoods, nullptr, qual, nullptr, nullptr);
}

int DAROdovov::Engine::callSite(uint32_t pos, const Allele& ref, std::vector<Allele>& alts,
                                const std::vector<GenotypeLikelihoods>& gls, double& qual,
                                bool isSnp) {
    int n = calcQual(alts, gls, qual, emitMode, isSnp, callConf, emitConf);
    if (n <= 0) return n;
    size_t ended = 0;
    while (ended < pendingDeletions.size() && pendingDeletions[ended].end <= pos) ++ended;
    pendingDeletions.erase(pendingDeletions.begin(), pendingDeletions.begin() + long(ended));
    const bool insideDeletion = !pendingDeletions.empty() && pendingDeletions.front().start < pos;
    for (Allele& a : alts) {
        if (a.length == 0) continue;
        if (!insideDeletion && isStar(a)) {
            a.length = 0;
            --n;
        } else if (a.length < ref.length) {
            int32_t shared = 0;
            if (a.length >= 2) {
                while (shared < a.length - 1 &&
                       a.bases[a.length - 1 - shared] == ref.bases[ref.length - 1 - shared])
                    ++shared;
            }
            pendingDeletions.push_back({pos, pos + uint32_t(ref.length - shared)});
        }
    }
    if (n > 0) return n;
    return emitMode == kEmitConfident || emitMode == kEmitAll ? -1 : 0;
}

}  // namespace plx
