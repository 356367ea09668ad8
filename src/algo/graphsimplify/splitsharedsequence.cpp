// The shared-sequence splitter: prefix and suffix, the split graph, and its
// splice into the outer graph.
#include "algo/graphsimplify/splitsharedsequence.h"

#include <algorithm>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx::GRAPH {

namespace {

// The multiplicity and reference flag a sibling hands to one side of its
// middle: its single edge on that side, else nothing but its own flag.
SimpleEdge sideTemplate(const SequenceGraph& g, SeqVertex d, bool incoming) {
    const auto& s = g.storage();
    if (incoming && boost::in_degree(d, s) == 1) return g.edgeData(*boost::in_edges(d, s).first);
    if (!incoming && boost::out_degree(d, s) == 1) return g.edgeData(*boost::out_edges(d, s).first);
    return SimpleEdge(g.vertexData(d).isRef, 0);
}

// The id comes from the counter that split takes over from outer, so a vertex copied into outer
// later keeps its id without clashing with one there.
SeqVertex addSplitVertex(SequenceGraph& g, std::string sequence) {
    SeqStringVertex record;
    record.sequence = std::move(sequence);
    record.id = g.takeVertexId();
    return g.addVertex(record);
}

}  // namespace

SplitSharedSequence::SplitSharedSequence(SequenceGraph& outer,
                                         const std::vector<SeqVertex>& toSplit)
    : outer(outer), toSplit(toSplit) {
    // Checked first because computePrefixAndSuffix reads the front sibling and compares the others
    // with it.
    if (toSplit.size() < 2) throwUntranslated<std::runtime_error>("number of toSplits < 2");
    computePrefixAndSuffix();
}

// Grows the prefix first and leaves the suffix what remains of the shortest sibling. ACGT and ACT
// share AC, which leaves one base of ACT for the suffix, T; split then makes a middle G for ACGT
// and none for ACT.
void SplitSharedSequence::computePrefixAndSuffix() {
    size_t shortest = SIZE_MAX;
    for (SeqVertex v : toSplit) shortest = std::min(shortest, outer.vertexData(v).sequence.size());
    const std::string& first = outer.vertexData(toSplit.front()).sequence;
    size_t p = 0;
    for (; p < shortest; ++p) {
        bool shared = true;
        for (size_t i = 1; i < toSplit.size() && shared; ++i)
            shared = outer.vertexData(toSplit[i]).sequence[p] == first[p];
        if (!shared) break;
    }
    // The suffix stops where the prefix ends in the shortest sibling.
    size_t s = 0;
    // p never exceeds shortest, so the subtraction cannot wrap. For AAA and AA the prefix takes
    // both bases of AA, the bound is 0 and the suffix stays empty.
    for (; s < shortest - p; ++s) {
        const char c = first[first.size() - 1 - s];
        bool shared = true;
        for (size_t i = 1; i < toSplit.size() && shared; ++i) {
            const std::string& other = outer.vertexData(toSplit[i]).sequence;
            shared = other[other.size() - 1 - s] == c;
        }
        if (!shared) break;
    }
    prefix.assign(first, 0, p);
    suffix.assign(first, first.size() - s, s);
}

void SplitSharedSequence::split() {
    splitGraph = std::make_unique<SequenceGraph>(outer.kmerSize, outer.vertexIdCounter);
    middles.clear();
    SequenceGraph& g = *splitGraph;
    // Both end vertices are made even when their strings are empty, so that the edges below have
    // ends; updateGraph decides which of the two reach outer.
    prefixVertex = addSplitVertex(g, prefix);
    suffixVertex = addSplitVertex(g, suffix);
    for (SeqVertex d : toSplit) {
        const SimpleEdge in = sideTemplate(outer, d, true);
        const SimpleEdge out = sideTemplate(outer, d, false);
        const std::string& sequence = outer.vertexData(d).sequence;
        const size_t shared = prefix.size() + suffix.size();
        // The shared length is at most that of the shortest sibling, so this means equality:
        // nothing lies between prefix and suffix. The direct edge stands for both sides of the
        // sibling, so multiplicities 3 in and 2 out give 5.
        if (sequence.size() <= shared) {
            g.addEdge(prefixVertex, suffixVertex,
                      SimpleEdge(in.isRef || out.isRef, in.multiplicity + out.multiplicity));
            continue;
        }
        const SeqVertex middle =
            addSplitVertex(g, sequence.substr(prefix.size(), sequence.size() - shared));
        middles.push_back(middle);
        g.addEdge(prefixVertex, middle, SimpleEdge(in.isRef, in.multiplicity));
        g.addEdge(middle, suffixVertex, SimpleEdge(out.isRef, out.multiplicity));
    }
}

void SplitSharedSequence::updateGraph(SeqVertex top, SeqVertex bottom) {
    if (!splitGraph) throwUntranslated<std::runtime_error>("splitGraph is NULL");
    const SequenceGraph& g = *splitGraph;
    const auto& s = g.storage();
    // The sequences and edge weights needed from here on are held in splitGraph. Afterwards
    // toSplit names removed vertices, so neither split nor updateGraph can run again on this
    // object.
    for (SeqVertex v : toSplit) outer.removeVertex(v);

    std::vector<SeqVertex> copies;
    copies.reserve(middles.size());
    for (SeqVertex m : middles) copies.push_back(outer.addVertex(g.vertexData(m)));
    // Handles of splitGraph mean nothing in outer; copies has the order of middles, so the index
    // translates one into the other.
    const auto copyOf = [&](SeqVertex m) {
        return copies[size_t(std::find(middles.begin(), middles.end(), m) - middles.begin())];
    };

    bool prefixToSuffix = false, refOut = false;
    for (auto [it, end] = boost::out_edges(prefixVertex, s); it != end; ++it) {
        prefixToSuffix = prefixToSuffix || boost::target(*it, s) == suffixVertex;
        refOut = refOut || g.edgeData(*it).isRef;
    }
    bool refIn = false;
    for (auto [it, end] = boost::in_edges(suffixVertex, s); it != end; ++it)
        refIn = refIn || g.edgeData(*it).isRef;
    // Every sibling was prefix and suffix alone.
    const bool directOnly = prefixToSuffix && boost::out_degree(prefixVertex, s) == 1;
    const SeqVertex none = SequenceGraph::nullVertex();

    SeqVertex start = top;
    // With a top and no shared prefix the middles hang directly on top. Without a top an empty
    // prefix vertex is still added as their common start, unless there are no middles. So start is
    // null only when directOnly holds.
    if (!prefix.empty() || (top == none && !directOnly)) {
        start = outer.addVertex(g.vertexData(prefixVertex));
        if (top != none) outer.addEdge(top, start, SimpleEdge(refOut, 1));
    }
    SeqVertex finish = bottom;
    if (!suffix.empty() || (bottom == none && !directOnly)) {
        finish = outer.addVertex(g.vertexData(suffixVertex));
        if (bottom != none) outer.addEdge(finish, bottom, SimpleEdge(refIn, 1));
    }
    if (start != none) {
        for (auto [it, end] = boost::out_edges(prefixVertex, s); it != end; ++it) {
            const SeqVertex t = boost::target(*it, s);
            if (t != suffixVertex)
                outer.addEdge(start, copyOf(t), g.edgeData(*it));
            else if (finish != none)
                outer.addEdge(start, finish, g.edgeData(*it));
        }
    }
    // The direct edge was added in the loop above and is left out here. A null finish implies
    // directOnly, so no middle loses its out-edge.
    if (finish != none) {
        for (auto [it, end] = boost::in_edges(suffixVertex, s); it != end; ++it) {
            const SeqVertex from = boost::source(*it, s);
            if (from != prefixVertex) outer.addEdge(copyOf(from), finish, g.edgeData(*it));
        }
    }
}

}  // namespace plx::GRAPH
