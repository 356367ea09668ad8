// Dangling head and tail recovery. Reference walks are bounded by the vertex
// count: the graph builder keeps reference edges acyclic, but a cycle handed
// in from elsewhere must not make a walk endless.
#include "algo/kmergraph/danglingrecovery.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "algo/kmergraph/kmerchain.h"
#include "base/check.h"
#include "base/errorformat.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/cigar.h"

namespace plx::GRAPH {

namespace {

constexpr SWParameters kDanglingSWParameters{25, -50, -110, -6};

bool belowPruneFactor(const MultiSampleEdge& e, int32_t pruneFactor) {
    return pruneFactor > 0 && e.pruningCount() < uint64_t(pruneFactor);
}

// Up from a tail (no out-edges) to the first vertex with several out-edges
// or other than one in-edge. Every vertex passed has one out-edge leading
// back down the walk, so the walk cannot return to one of them.
bool tracePathUpToBranch(const SeqKmerGraph& graph, KmerVertex v, int32_t pruneFactor,
                         std::vector<KmerVertex>& path) {
    const auto& g = graph.storage();
    path.clear();
    KmerVertex current = v;
    while (boost::in_degree(current, g) == 1 && boost::out_degree(current, g) <= 1) {
        const KmerEdge e = *boost::in_edges(current, g).first;
        if (belowPruneFactor(graph.edgeData(e), pruneFactor)) {
            path.clear();
        } else {
            path.push_back(current);
        }
        current = boost::source(e, g);
    }
    path.push_back(current);
    if (boost::out_degree(current, g) <= 1) {
        path.clear();
        return false;
    }
    std::reverse(path.begin(), path.end());
    return true;
}

// Down from a head to the first reference vertex or vertex without exactly
// one out-edge. A head feeding a cycle of such vertices never gets there:
// more steps than vertices fail the walk.
bool tracePathDownToReference(const SeqKmerGraph& graph, KmerVertex v, int32_t pruneFactor,
                              std::vector<KmerVertex>& path) {
    const auto& g = graph.storage();
    const size_t maxSteps = boost::num_vertices(g);
    path.clear();
    KmerVertex current = v;
    size_t steps = 0;
    while (!graph.vertexData(current).isRef && boost::out_degree(current, g) == 1) {
        if (++steps > maxSteps) {
            path.clear();
            return false;
        }
        const KmerEdge e = *boost::out_edges(current, g).first;
        if (belowPruneFactor(graph.edgeData(e), pruneFactor)) {
            path.clear();
        } else {
            path.push_back(current);
        }
        current = boost::target(e, g);
    }
    path.push_back(current);
    std::reverse(path.begin(), path.end());
    return graph.vertexData(current).isRef;
}

// The target of v's first reference out-edge, else, with allowNonReference,
// that of its only out-edge not leading into excludedTarget (the in-edges of
// the branch's first vertex are exactly the edges leading into it).
KmerVertex nextReferenceVertex(const SeqKmerGraph& graph, KmerVertex v, bool allowNonReference,
                               KmerVertex excludedTarget) {
    if (v == SeqKmerGraph::nullVertex()) return SeqKmerGraph::nullVertex();
    const auto& g = graph.storage();
    for (auto [it, end] = boost::out_edges(v, g); it != end; ++it)
        if (graph.edgeData(*it).isRef) return boost::target(*it, g);
    if (!allowNonReference) return SeqKmerGraph::nullVertex();
    KmerVertex only = SeqKmerGraph::nullVertex();
    int32_t candidates = 0;
    for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) {
        const KmerVertex t = boost::target(*it, g);
        if (t == excludedTarget) continue;
        only = t;
        ++candidates;
    }
    return candidates == 1 ? only : SeqKmerGraph::nullVertex();
}

// The source of v's first reference in-edge, or null.
KmerVertex previousReferenceVertex(const SeqKmerGraph& graph, KmerVertex v) {
    const auto& g = graph.storage();
    for (auto [it, end] = boost::in_edges(v, g); it != end; ++it)
        if (graph.edgeData(*it).isRef) return boost::source(*it, g);
    return SeqKmerGraph::nullVertex();
}

void dropTrailingDeletion(std::vector<uint32_t>& cigar) {
    if (!cigar.empty() && cigarOp(cigar.back()) == kCigarDel) cigar.pop_back();
}

}  // namespace

KmerEdge addEdgeIfAbsent(SeqKmerGraph& graph, KmerVertex s, KmerVertex t,
                         const MultiSampleEdge& templ) {
    const auto [existing, found] = boost::edge(s, t, graph.storage());
    if (found) return existing;
    return graph.addEdge(s, t, templ);
}

void DanglingBranchMatch::clear() {
    danglingPath.clear();
    referencePath.clear();
    danglingSequence.clear();
    referenceSequence.clear();
    cigar.clear();
}

DanglingBranchRecovery::DanglingBranchRecovery(KMerFactory& factory, SeqKmerGraph& graph,
                                               int32_t maxMismatches)
    : maxMismatches(maxMismatches),
      factory(&factory),
      graph(&graph),
      aligner_(false, GAP_AT_START) {}

bool DanglingBranchRecovery::isReferenceSource(KmerVertex v) const {
    return graph->isReferenceSource(v);
}

bool DanglingBranchRecovery::isReferenceSink(KmerVertex v) const {
    return graph->isReferenceSink(v);
}

void DanglingBranchRecovery::recoverDanglingTails(int32_t pruneFactor, int32_t minBranchLength) {
    // Only edges are added, so the vertex list can be walked while it changes.
    const auto& g = graph->storage();
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) {
        if (boost::out_degree(*vi, g) == 0 && !isReferenceSink(*vi))
            recoverTail(*vi, pruneFactor, minBranchLength);
    }
}

void DanglingBranchRecovery::recoverDanglingHeads(int32_t pruneFactor, int32_t minBranchLength) {
    // Extending a head adds vertices: collect the heads first.
    const auto& g = graph->storage();
    std::vector<KmerVertex> heads;
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) {
        if (boost::in_degree(*vi, g) == 0 && !isReferenceSource(*vi)) heads.push_back(*vi);
    }
    for (const KmerVertex v : heads) recoverHead(v, pruneFactor, minBranchLength);
}

bool DanglingBranchRecovery::recoverTail(KmerVertex v, int32_t pruneFactor,
                                         int32_t minBranchLength) {
    if (boost::out_degree(v, graph->storage()) > 0)
        throwUntranslated<std::runtime_error>("recover dangling tail for vertex out-degree > 0");
    match_.clear();
    if (!alignTailBranch(v, pruneFactor, minBranchLength, match_)) return false;
    const size_t elements = match_.cigar.size();
    if (elements < 1 || elements > 3 || cigarOp(match_.cigar.back()) != kCigarMatch) return false;
    return attachTailToReference(match_);
}

bool DanglingBranchRecovery::recoverHead(KmerVertex v, int32_t pruneFactor,
                                         int32_t minBranchLength) {
    match_.clear();
    if (!alignHeadBranch(v, pruneFactor, minBranchLength, match_)) return false;
    const size_t elements = match_.cigar.size();
    if (elements < 1 || elements > 3 || cigarOp(match_.cigar.front()) != kCigarMatch) return false;
    return attachHeadToReference(match_);
}

void DanglingBranchRecovery::align(DanglingBranchMatch& match) {
    SWAlignmentResult result(match.cigar);
    aligner_.align(result, match.referenceSequence.data(), int32_t(match.referenceSequence.size()),
                   match.danglingSequence.data(), int32_t(match.danglingSequence.size()),
                   kDanglingSWParameters);
    dropTrailingDeletion(match.cigar);
}

bool DanglingBranchRecovery::alignTailBranch(KmerVertex v, int32_t pruneFactor,
                                             int32_t minBranchLength, DanglingBranchMatch& match) {
    if (!tracePathUpToBranch(*graph, v, pruneFactor, match.danglingPath) ||
        match.danglingPath.empty())
        return false;
    const KmerVertex branchPoint = match.danglingPath[0];
    if (isReferenceSource(branchPoint)) return false;
    if (match.danglingPath.size() <= size_t(std::max(minBranchLength, 1))) return false;

    const size_t maxSteps = boost::num_vertices(graph->storage());
    const KmerVertex branchStart = match.danglingPath[1];
    for (KmerVertex current = branchPoint;
         current != SeqKmerGraph::nullVertex() && match.referencePath.size() < maxSteps;
         current = nextReferenceVertex(*graph, current, true, branchStart)) {
        match.referencePath.push_back(current);
    }

    appendPathSuffixBases(*graph, match.referencePath, match.referenceSequence);
    appendPathSuffixBases(*graph, match.danglingPath, match.danglingSequence);
    align(match);
    return true;
}

bool DanglingBranchRecovery::attachTailToReference(const DanglingBranchMatch& match) {
    if (match.cigar.empty() || cigarOp(match.cigar.back()) != kCigarMatch)
        throwUntranslated<std::runtime_error>("The last cigar is not M");
    const int64_t refLength = cigarReferenceLength(match.cigar);
    const int64_t altLength = cigarQueryLength(match.cigar);
    const int64_t lastMatch = cigarLength(match.cigar.back());
    PLX_ASSERT(refLength <= int64_t(match.referenceSequence.size()) &&
               altLength <= int64_t(match.danglingPath.size()));

    // Bases equal going back from the ends of the alignment.
    const std::string& alt = match.danglingSequence;
    const std::string& ref = match.referenceSequence;
    int64_t common = 0;
    for (int64_t a = int64_t(alt.size()) - 1, r = refLength - 1;
         a >= 0 && r >= 0 && alt[a] == ref[r]; --a, --r)
        ++common;
    common = std::min(common, lastMatch);
    if (common == 0) return false;

    // When the run reaches back to a leading deletion, the reference vertex
    // at its start stands for the branch point's own base: join the next one.
    const uint32_t first = match.cigar.front();
    const bool leadingDeletion =
        cigarOp(first) == kCigarDel && int64_t(cigarLength(first)) + common == refLength;
    const int64_t refIndex = refLength - common + (leadingDeletion ? 1 : 0);
    if (refIndex == 0) return false;
    // Reaching refLength would take a leading deletion, an insertion and a
    // one-base match, which never beats matching the branch point's base
    // that opens both texts.
    PLX_ASSERT(refIndex < int64_t(match.referencePath.size()));
    const int64_t altIndex = std::max<int64_t>(altLength - common - 1, 0);

    addEdgeIfAbsent(*graph, match.danglingPath[size_t(altIndex)],
                    match.referencePath[size_t(refIndex)], *graph->createEdge(false, 1));
    return true;
}

bool DanglingBranchRecovery::alignHeadBranch(KmerVertex v, int32_t pruneFactor,
                                             int32_t minBranchLength, DanglingBranchMatch& match) {
    if (!tracePathDownToReference(*graph, v, pruneFactor, match.danglingPath)) return false;
    const KmerVertex junction = match.danglingPath[0];
    if (isReferenceSink(junction)) return false;
    if (int64_t(match.danglingPath.size()) <= int64_t(minBranchLength)) return false;

    const size_t maxSteps = boost::num_vertices(graph->storage());
    for (KmerVertex current = junction;
         current != SeqKmerGraph::nullVertex() && match.referencePath.size() < maxSteps;
         current = previousReferenceVertex(*graph, current)) {
        match.referencePath.push_back(current);
    }

    appendPathBasesBackward(*graph, match.referencePath, match.referenceSequence);
    appendPathBasesBackward(*graph, match.danglingPath, match.danglingSequence);
    align(match);
    return true;
}

bool DanglingBranchRecovery::attachHeadToReference(DanglingBranchMatch& match) {
    if (match.cigar.empty() || cigarOp(match.cigar.front()) != kCigarMatch)
        throwUntranslated<std::runtime_error>("The first Cigar element is not M");
    const int64_t matchLength = cigarLength(match.cigar.front());
    const int64_t allowed =
        maxMismatches > 0 ? maxMismatches : std::max<int64_t>(matchLength / graph->kmerSize, 1);

    const std::string& alt = match.danglingSequence;
    const std::string& ref = match.referenceSequence;
    PLX_ASSERT(matchLength <= int64_t(alt.size()) && matchLength <= int64_t(ref.size()));
    int64_t mismatches = 0, lastMismatch = -1;
    for (int64_t j = 0; j < matchLength; ++j) {
        if (alt[j] == ref[j]) continue;
        if (++mismatches > allowed) return false;
        lastMismatch = j;
    }
    // Identical, or different only at the junction base itself.
    if (lastMismatch <= 0) return false;
    if (lastMismatch >= int64_t(match.referencePath.size()) - 1) return false;
    if (lastMismatch >= int64_t(match.danglingPath.size()) &&
        !extendHeadPath(match, int32_t(lastMismatch - int64_t(match.danglingPath.size()) + 2)))
        return false;

    addEdgeIfAbsent(*graph, match.referencePath[size_t(lastMismatch + 1)],
                    match.danglingPath[size_t(lastMismatch)], *graph->createEdge(false, 1));
    return true;
}

bool DanglingBranchRecovery::extendHeadPath(DanglingBranchMatch& match, int32_t n) {
    auto& g = graph->storage();
    const size_t idx = match.danglingPath.size() + size_t(n) - 1;
    if (idx >= match.referencePath.size()) return false;
    const KmerVertex head = match.danglingPath.back();
    const Kmer* headKmer = graph->vertexData(head).kmer;
    const Kmer* refKmer = graph->vertexData(match.referencePath[idx]).kmer;
    const uint64_t k = uint64_t(graph->kmerSize);
    // Positions beyond the path lie in the head's own k-mer, so n <= k; and
    // the head is a real one, left by the out-edge the walk followed.
    PLX_ASSERT(uint64_t(n) <= refKmer->length && headKmer->length == k &&
               boost::out_degree(head, g) == 1);
    match.danglingPath.pop_back();

    const size_t textLength = size_t(n) + headKmer->length;
    std::unique_ptr<char[]> owned(new char[textLength]);
    std::memcpy(owned.get(), refKmer->bases, size_t(n));
    std::memcpy(owned.get() + n, headKmer->bases, headKmer->length);
    const char* text = factory->ownSequence(std::move(owned));

    const KmerEdge replaced = *boost::out_edges(head, g).first;
    KmerVertex previous = boost::target(replaced, g);
    const int32_t multiplicity = graph->edgeData(replaced).multiplicity;
    boost::remove_edge(replaced, g);

    const auto templ = graph->createEdge(false, 1);
    for (int32_t i = n; i >= 1; --i) {
        const char* bases = text + i;
        const uint64_t id = factory->getKmerId(bases, k, kmerHash(bases, k));
        MultiSampleKmerVertex record;
        record.kmer = factory->kmer(id);
        record.kmerIndex = int32_t(id);
        record.id = graph->takeVertexId();
        const KmerVertex added = graph->addVertex(record);
        const KmerEdge e = addEdgeIfAbsent(*graph, added, previous, *templ);
        graph->edgeData(e).multiplicity = multiplicity;
        match.danglingPath.push_back(added);
        previous = added;
    }
    return true;
}

}  // namespace plx::GRAPH
