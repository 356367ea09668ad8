// Sequence-graph simplification: the rules, the rule passes, one cycle and
// the driver with its convergence test and loop guard.
#include "algo/graphsimplify/simplify.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "algo/graphsimplify/splitsharedsequence.h"
#include "algo/kmergraph/graphdot.h"
#include "base/errorformat.h"
#include "base/logger.h"

namespace plx::GRAPH {

namespace {

const Logger logger("SeqGraphUtil");

// Neighbour lists of one vertex: a handful at most, kept off the heap.
using VertexList = boost::container::small_vector<SeqVertex, 8>;

// One entry per out-edge, in edge order. The list is a snapshot, so a rule can go on using it
// while it adds and removes edges, which walking the live edges would not allow.
void successors(const SequenceGraph& g, SeqVertex v, VertexList& out) {
    out.clear();
    for (auto [it, end] = boost::out_edges(v, g.storage()); it != end; ++it)
        out.push_back(boost::target(*it, g.storage()));
}

void predecessors(const SequenceGraph& g, SeqVertex v, VertexList& out) {
    out.clear();
    for (auto [it, end] = boost::in_edges(v, g.storage()); it != end; ++it)
        out.push_back(boost::source(*it, g.storage()));
}

// The new vertex has no edges yet; the caller links it in. Taking the id from the graph's counter
// gives it one that splitCommonSuffices has not yet marked as visited.
SeqVertex addFreshVertex(SequenceGraph& g, std::string sequence) {
    SeqStringVertex record;
    record.sequence = std::move(sequence);
    record.id = g.takeVertexId();
    return g.addVertex(record);
}

// A start has one successor and cannot be the continuation of a chain: it has no predecessor,
// several, or one that branches. With A leading to B and D, and B to C, B is a start because A has
// two successors, while C is not because B has only one. A closed ring of one-in, one-out vertices
// has no start at all.
bool isChainStart(const SequenceGraph& g, SeqVertex v) {
    const auto& s = g.storage();
    if (boost::out_degree(v, s) != 1) return false;
    if (boost::in_degree(v, s) != 1) return true;
    return boost::out_degree(boost::source(*boost::in_edges(v, s).first, s), s) > 1;
}

// Fills chain with start and the vertices that can be joined to it, replacing what it held. The
// walk ends before a vertex with a second way in, since joining it would cut off the other path,
// and before a change of isRef, so one chain never mixes reference and other vertices.
void traceChain(const SequenceGraph& g, SeqVertex start, std::vector<SeqVertex>& chain) {
    const auto& s = g.storage();
    chain.assign(1, start);
    const bool isRef = g.vertexData(start).isRef;
    SeqVertex last = start;
    while (boost::out_degree(last, s) == 1) {
        const SeqVertex t = boost::target(*boost::out_edges(last, s).first, s);
        // t == start only on a cycle of one-in, one-out vertices, which
        // would otherwise be walked forever.
        if (boost::in_degree(t, s) != 1 || t == last || t == start ||
            g.vertexData(t).isRef != isRef)
            break;
        chain.push_back(t);
        last = t;
    }
}

// Applies rule to the vertices in list order, starting over after each
// change, until a walk changes nothing; true when anything changed.
template <class Rule>
bool rulePass(SequenceGraph& graph, Rule rule) {
    // The break after a change is needed because the rule may have removed the very vertex the
    // iterator stands on. The outer loop ends only if a rule returns true solely when it changed
    // the graph; a rule that reports success without progress would spin here.
    bool any = false;
    for (bool changed = true; changed;) {
        changed = false;
        for (auto [vi, vend] = boost::vertices(graph.storage()); vi != vend; ++vi) {
            if (rule(graph, *vi)) {
                changed = any = true;
                break;
            }
        }
    }
    return any;
}

// Prefix "x.", cycle 0 and stage "1.dot" give "x.simplifyGraph.0.1.dot".
std::string dumpName(const std::string& namePrefix, int32_t cycle, const char* stage) {
    return namePrefix + "simplifyGraph." + std::to_string(cycle) + "." + stage;
}

// Throws in either mode; only a debug run leaves the graph in a file first.
[[noreturn]] void loopGuard(const SequenceGraph& graph, const std::string& namePrefix, bool debug) {
    if (debug) {
        logger.log(kLogWarn,
                   "Infinite loop detected in simpliciation routines.  Writing current graph to "
                   "debugMeMark.dot");
        std::ostringstream text;
        printSequenceGraph(graph, text, 0, true);
        writeDebugFile(namePrefix + "debugMeMark.dot", text.str());
    }
    throwUntranslated<std::runtime_error>(
        "Infinite loop detected in simplification routines for kmer graph " +
        std::to_string(graph.kmerSize));
}

}  // namespace

std::vector<SeqVertex> traceLinearChain(const SequenceGraph& graph, SeqVertex start) {
    std::vector<SeqVertex> chain;
    traceChain(graph, start, chain);
    return chain;
}

// Expects the chain in path order, as traceChain gives it. The edges between its vertices vanish
// with them, multiplicities included; only those entering the front and leaving the back are
// carried over. A chain of fewer than two vertices leaves the graph untouched.
bool mergeLinearChain(SequenceGraph& graph, const std::vector<SeqVertex>& chain) {
    if (chain.size() < 2) return false;
    const auto& s = graph.storage();
    size_t length = 0;
    for (SeqVertex v : chain) length += graph.vertexData(v).sequence.size();
    std::string sequence;
    sequence.reserve(length);
    for (SeqVertex v : chain) sequence += graph.vertexData(v).sequence;
    const SeqVertex merged = addFreshVertex(graph, std::move(sequence));
    // Out-edges go first for the case where the back leads to the front again. The copy from
    // merged to the front is then met by the in-edge walk below, which turns it into a loop on
    // merged; in the other order that loop would be lost with the chain.
    for (auto [it, end] = boost::out_edges(chain.back(), s); it != end; ++it)
        graph.addEdge(merged, boost::target(*it, s), graph.edgeData(*it));
    for (auto [it, end] = boost::in_edges(chain.front(), s); it != end; ++it)
        graph.addEdge(boost::source(*it, s), merged, graph.edgeData(*it));
    for (SeqVertex v : chain) graph.removeVertex(v);
    return true;
}

// Starts are gathered before any merge, because merging adds and removes vertices and would
// disturb a walk over the vertex list.
bool zipLinearChains(SequenceGraph& graph) {
    std::vector<SeqVertex> starts;
    for (auto [vi, vend] = boost::vertices(graph.storage()); vi != vend; ++vi)
        if (isChainStart(graph, *vi)) starts.push_back(*vi);
    // A start never lies inside another start's chain (its predecessor would
    // have a single successor), so merging one chain leaves the others' starts.
    bool merged = false;
    std::vector<SeqVertex> chain;
    for (SeqVertex start : starts) {
        traceChain(graph, start, chain);
        // The call stands before the || so that it runs even after an earlier chain has been
        // merged.
        merged = mergeLinearChain(graph, chain) || merged;
    }
    return merged;
}

// Handles top leading to two or more middles that all lead to one bottom. Each middle may be
// entered only from top and left only for bottom. Bases the middles share at either end are then
// split off by SplitSharedSequence, which also relinks the result between top and bottom.
bool mergeDiamonds(SequenceGraph& graph, SeqVertex top) {
    const auto& s = graph.storage();
    VertexList middles;
    successors(graph, top, middles);
    if (middles.size() < 2) return false;
    for (SeqVertex m : middles)
        if (boost::in_degree(m, s) != 1 || boost::out_degree(m, s) < 1) return false;
    const SeqVertex bottom = boost::target(*boost::out_edges(middles.front(), s).first, s);
    for (SeqVertex m : middles)
        for (auto [it, end] = boost::out_edges(m, s); it != end; ++it)
            if (boost::target(*it, s) != bottom) return false;
    // With three middles bottom must have exactly three in-edges; a fourth means a path that
    // reaches it without passing through this diamond.
    if (boost::in_degree(bottom, s) != middles.size()) return false;
    SplitSharedSequence splitter(graph, std::vector<SeqVertex>(middles.begin(), middles.end()));
    if (splitter.prefix.empty() && splitter.suffix.empty()) {
        // The ids its prefix and suffix vertices would have taken.
        *graph.vertexIdCounter += 2;
        return false;
    }
    splitter.split();
    splitter.updateGraph(top, bottom);
    return true;
}

// The diamond's counterpart for dead ends: every successor of top must have no out-edge and no
// other way in. As there is no bottom vertex, the null vertex is passed in its place.
bool mergeTails(SequenceGraph& graph, SeqVertex top) {
    const auto& s = graph.storage();
    VertexList tails;
    successors(graph, top, tails);
    if (tails.size() < 2) return false;
    for (SeqVertex t : tails)
        if (boost::out_degree(t, s) != 0 || boost::in_degree(t, s) > 1) return false;
    SplitSharedSequence splitter(graph, std::vector<SeqVertex>(tails.begin(), tails.end()));
    // One end alone must share 10 bases. Nine at the front and nine at the back are refused,
    // although they add up to 18.
    if (splitter.prefix.size() < 10 && splitter.suffix.size() < 10) return false;
    splitter.split();
    splitter.updateGraph(top, SequenceGraph::nullVertex());
    return true;
}

// Cuts the longest ending shared by all predecessors of v into vertices of its own. "ACGT" and
// "TTGT" share "GT", so they become "AC" to "GT" and "TT" to "GT", both leading to v. Each
// predecessor gets its own copy of the suffix; mergeCommonSuffix can later fold the copies into v.
bool splitCommonSuffix(SequenceGraph& graph, SeqVertex v) {
    if (v == SequenceGraph::nullVertex()) throwUntranslated<std::runtime_error>("v is NULL_Vertex");
    const auto& s = graph.storage();
    if (boost::in_degree(v, s) < 2) return false;
    VertexList preds, next;
    predecessors(graph, v, preds);
    successors(graph, v, next);
    for (SeqVertex p : preds) {
        // p's only edge goes to v, as p is a predecessor.
        if (p == v || boost::out_degree(p, s) != 1) return false;
        // A predecessor that is also a successor of v forms a two-vertex cycle, which is left
        // alone.
        if (std::find(next.begin(), next.end(), p) != next.end()) return false;
    }

    size_t shortest = SIZE_MAX;
    for (SeqVertex p : preds) shortest = std::min(shortest, graph.vertexData(p).sequence.size());
    const std::string& first = graph.vertexData(preds.front()).sequence;
    size_t n = 0;
    // n counts the bases matched from the end. Staying below the shortest length keeps the index
    // from going under zero, and an empty predecessor gives n = 0 and so no split.
    for (; n < shortest; ++n) {
        const char c = first[first.size() - 1 - n];
        bool shared = true;
        for (size_t i = 1; i < preds.size() && shared; ++i) {
            const std::string& other = graph.vertexData(preds[i]).sequence;
            shared = other[other.size() - 1 - n] == c;
        }
        if (!shared) break;
    }
    // The template suffix vertex takes its id here, split or not.
    graph.takeVertexId();
    if (n == 0) return false;
    const std::string suffix = first.substr(first.size() - n);

    // Never leave the reference source as a bare suffix vertex.
    SeqVertex refSource = SequenceGraph::nullVertex();
    for (SeqVertex p : preds) {
        if (graph.isReferenceSource(p)) {
            refSource = p;
            break;
        }
    }
    if (refSource != SequenceGraph::nullVertex() && graph.vertexData(refSource).sequence == suffix)
        return false;
    // If every predecessor is the suffix and nothing more, a split would only swap each for an
    // identical vertex and still report a change, so the cycles would not settle.
    bool allSuffix = true;
    for (SeqVertex p : preds) allSuffix = allSuffix && graph.vertexData(p).sequence.size() == n;
    if (allSuffix) return false;

    for (SeqVertex p : preds) {
        const SimpleEdge toV = graph.edgeData(*boost::out_edges(p, s).first);
        const SeqVertex suffixVertex = addFreshVertex(graph, suffix);
        SeqVertex entry = suffixVertex;
        const std::string& sequence = graph.vertexData(p).sequence;
        // A predecessor equal to the suffix has no front part, so its in-edges go straight to the
        // suffix vertex. With "GT" and "ACGT" only the second gets a prefix vertex.
        if (sequence.size() > n) {
            entry = addFreshVertex(graph, sequence.substr(0, sequence.size() - n));
            // The new inner edge has multiplicity 1; the original weight stays on the edge into v.
            graph.addEdge(entry, suffixVertex, SimpleEdge(toV.isRef, 1));
        }
        graph.addEdge(suffixVertex, v, toV);
        // No source here can be another of the predecessors, since each of those leads only to v.
        // The edges added therefore survive the removal below.
        for (auto [it, end] = boost::in_edges(p, s); it != end; ++it)
            graph.addEdge(boost::source(*it, s), entry, graph.edgeData(*it));
    }
    for (SeqVertex p : preds) graph.removeVertex(p);
    return true;
}

// The id is recorded before the attempt, so each vertex is tried once per set, whether it splits
// or not. After a split the walk restarts and passes over the ids already seen, while vertices
// just made have new ids and get their turn.
bool splitCommonSuffices(SequenceGraph& graph, std::unordered_set<int32_t>& visitedIds) {
    bool any = false;
    for (bool split = true; split;) {
        split = false;
        for (auto [vi, vend] = boost::vertices(graph.storage()); vi != vend; ++vi) {
            if (!visitedIds.insert(graph.vertexData(*vi).id).second) continue;
            if (splitCommonSuffix(graph, *vi)) {
                split = any = true;
                break;
            }
        }
    }
    return any;
}

// Joins v with its predecessors when they all have the same sequence and lead nowhere else. Two
// "GT" vertices before "ACA" become one "GTACA". A predecessor with no in-edge blocks the merge,
// and a single predecessor is enough for it.
bool mergeCommonSuffix(SequenceGraph& graph, SeqVertex v) {
    const auto& s = graph.storage();
    VertexList preds;
    predecessors(graph, v, preds);
    if (preds.empty()) return false;
    const std::string& first = graph.vertexData(preds.front()).sequence;
    for (SeqVertex p : preds) {
        // v leading to itself is no predecessor to merge: v would be removed
        // twice.
        if (p == v || boost::out_degree(p, s) != 1 || boost::in_degree(p, s) < 1) return false;
        if (graph.vertexData(p).sequence != first) return false;
    }
    const SeqVertex merged = addFreshVertex(graph, first + graph.vertexData(v).sequence);
    for (SeqVertex p : preds)
        for (auto [it, end] = boost::in_edges(p, s); it != end; ++it)
            graph.addEdge(boost::source(*it, s), merged, graph.edgeData(*it));
    for (auto [it, end] = boost::out_edges(v, s); it != end; ++it)
        graph.addEdge(merged, boost::target(*it, s), graph.edgeData(*it));
    // Each predecessor has one out-edge, so it is listed once and removed once.
    for (SeqVertex p : preds) graph.removeVertex(p);
    graph.removeVertex(v);
    return true;
}

// Compares position by position in list order, so the same shape listed in another order counts as
// different. Vertices are matched by id; their sequences are not compared.
bool graphsEqual(const SequenceGraph& a, const SequenceGraph& b) {
    const auto& sa = a.storage();
    const auto& sb = b.storage();
    if (a.kmerSize != b.kmerSize || boost::num_vertices(sa) != boost::num_vertices(sb) ||
        boost::num_edges(sa) != boost::num_edges(sb))
        return false;
    // Vertex descriptors belong to their own graph, so edge ends can only be compared through this
    // pairing.
    std::unordered_map<SeqVertex, SeqVertex> paired;
    paired.reserve(boost::num_vertices(sa));
    // Needs no end check of its own, because the counts were found equal above.
    auto vb = boost::vertices(sb).first;
    for (auto [va, vend] = boost::vertices(sa); va != vend; ++va, ++vb) {
        if (a.vertexData(*va).id != b.vertexData(*vb).id) return false;
        paired.emplace(*va, *vb);
    }
    auto eb = boost::edges(sb).first;
    for (auto [ea, eend] = boost::edges(sa); ea != eend; ++ea, ++eb) {
        const SimpleEdge& x = a.edgeData(*ea);
        const SimpleEdge& y = b.edgeData(*eb);
        if (x.multiplicity != y.multiplicity || x.isRef != y.isRef) return false;
        if (paired.at(boost::source(*ea, sa)) != boost::source(*eb, sb) ||
            paired.at(boost::target(*ea, sa)) != boost::target(*eb, sb))
            return false;
    }
    return true;
}

bool simplifyGraphOnce(SequenceGraph& graph, int32_t cycle, const std::string& namePrefix,
                       bool debug) {
    std::unordered_set<int32_t> visitedIds;
    // Without debug a cycle stops at the first rule that changed anything, and the next cycle
    // starts again from diamonds. With debug all the rules run, with a dump after each but the
    // last, so the two modes can need different numbers of cycles.
    if (!debug) {
        if (rulePass(graph, mergeDiamonds)) return true;
        if (rulePass(graph, mergeTails)) return true;
        if (splitCommonSuffices(graph, visitedIds)) return true;
        if (rulePass(graph, mergeCommonSuffix)) return true;
        return zipLinearChains(graph);
    }
    graph.dumpGraph(dumpName(namePrefix, cycle, "1.dot"), true);
    bool changed = rulePass(graph, mergeDiamonds);
    graph.dumpGraph(dumpName(namePrefix, cycle, "2.diamonds.dot"), true);
    changed = rulePass(graph, mergeTails) || changed;
    graph.dumpGraph(dumpName(namePrefix, cycle, "2.tails.dot"), true);
    changed = splitCommonSuffices(graph, visitedIds) || changed;
    graph.dumpGraph(dumpName(namePrefix, cycle, "3.split_suffix.dot"), true);
    changed = rulePass(graph, mergeCommonSuffix) || changed;
    graph.dumpGraph(dumpName(namePrefix, cycle, "4.merge_suffix.dot"), true);
    return zipLinearChains(graph) || changed;
}

void simplifyGraph(bool debug, SequenceGraph& graph, const std::string& namePrefix,
                   int32_t maxCycles) {
    zipLinearChains(graph);
    // Has to return here: the counter below is tested for equality with maxCycles after being
    // raised, and would never meet zero or a negative limit.
    if (maxCycles <= 0) return;
    // From the seventh cycle on: the graph the cycle before left.
    std::unique_ptr<SequenceGraph> previous;
    for (int32_t i = 0;;) {
        if (!simplifyGraphOnce(graph, i, namePrefix, debug)) return;
        // The first copy is made when i is 6 and first compared when i is 7. Only a repeat of the
        // cycle just before is noticed, not a longer alternation.
        if (i > 5) {
            if (previous && graphsEqual(*previous, graph)) return;
            previous = graph.clone();
        }
        if (++i == maxCycles) return;
        // Reached after 101 cycles that each reported a change. A maxCycles of 101 or less returns
        // on the line above, so the guard can only fire for larger limits.
        if (i == 101) loopGuard(graph, namePrefix, debug);
    }
}

}  // namespace plx::GRAPH
