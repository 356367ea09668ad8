// The k-mer path graph: storage, reference positions, the loop and
// long-indel searches, folding of unbranched nodes, path enumeration and the
// text dump.
#include "algo/kmerpathgraph/kmerpathgraph.h"

#include <algorithm>
#include <utility>

#include "base/check.h"

namespace plx::GRAPH {

// Holds a graph of k-mer nodes joined by sequence-bearing edges, where nodes, edges and evidence
// slots refer to each other by array index. Folding only marks entries not_valid, so ids stay
// stable until the next reset. A build runs reset, addVertex and addPath; the caller sets
// ref_source and ref_sink before set_refidx_start_end, whose positions hasLongIndel then compares
// with edge lengths. The loop search, the indel search and the path enumeration share each node's
// visitState, and each resets it on entry, so they can follow one another but not interleave.
KmerPathGraph::KmerPathGraph() { init(); }

KmerPathGraph::~KmerPathGraph() = default;

// Unlike reset, this also discards the evidence slots, and -1 tells allocateSlot that there is
// none to reuse.
void KmerPathGraph::init() {
    k = 0;
    ref_source = -1;
    ref_sink = -1;
    kmers.clear();
    edges.clear();
    evidenceLists.clear();
    lastEvidenceIndex = -1;
}

void KmerPathGraph::reset(int32_t kmerSize, int32_t vertexReserve, int32_t edgeReserve) {
    k = kmerSize;
    // Stale reference ends would name nodes of the previous graph.
    ref_source = -1;
    ref_sink = -1;
    kmers.clear();
    // Heap-held strings are kept, at most as many as the graph had edges.
    static const size_t inlineCapacity = std::string().capacity();
    // A string with more than the inline capacity owns a heap buffer worth keeping; this has to
    // happen before the edges are cleared.
    std::vector<std::string>& spare = scratch.spareSeqs;
    for (PathEdge& e : edges)
        if (e.seq.capacity() > inlineCapacity && spare.size() < edges.size()) spare.push_back(std::move(e.seq));
    edges.clear();
    // Evidence slots survive the reset and are handed out again from the back: with three slots,
    // allocateSlot returns 2, 1 and 0, and then appends slot 3.
    lastEvidenceIndex = int32_t(evidenceLists.size()) - 1;
    kmers.reserve(size_t(std::max(vertexReserve, 0)));
    edges.reserve(size_t(std::max(edgeReserve, 0)));
    evidenceLists.reserve(4 * size_t(std::max(edgeReserve, 0)) + 2 * size_t(std::max(vertexReserve, 0)));
}

// The node array may move when it grows, so references to nodes must not be held across this call.
int32_t KmerPathGraph::addVertex() {
    kmers.emplace_back();
    return int32_t(kmers.size()) - 1;
}

int32_t KmerPathGraph::allocateSlot(int32_t value) {
    if (lastEvidenceIndex >= 0) {
        EvidenceSlot& slot = evidenceLists[size_t(lastEvidenceIndex)];
        slot.kmerSize = value;
        // Clearing waits until the slot is handed out and keeps the vector's capacity, so a reused
        // slot can often be filled without allocating.
        slot.entries.clear();
        return lastEvidenceIndex--;
    }
    evidenceLists.push_back(EvidenceSlot{value, {}});
    return int32_t(evidenceLists.size()) - 1;
}

// Takes over the contents of seq and leaves it empty. Each call appends a new edge, even between
// nodes that are already joined, and the order of calls sets the order of inEdges, which
// collectPaths depends on at joins.
void KmerPathGraph::addPath(int32_t start_kmer_id, int32_t end_kmer_id, std::string& seq, bool isRef) {
    PLX_ASSERT(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size());
    PLX_ASSERT(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size());
    PathEdge& curr = edges.emplace_back();
    curr.seq = std::move(seq);
    seq.clear();
    // The sequence starts with the k bases of the start node and must add at least one more. With
    // k = 3, ACGTA leads from ACG to GTA and spans 2 bases.
    PLX_ASSERT((int)curr.seq.size()>k);
    curr.start = start_kmer_id;
    curr.end = end_kmer_id;
    curr.isRef = isRef;
    const int32_t id = int32_t(edges.size()) - 1;
    kmers[size_t(start_kmer_id)].outEdges.push_back(id);
    kmers[size_t(end_kmer_id)].inEdges.push_back(id);
}

// Gives each reference node the position of its first reference evidence entry. Nodes without such
// an entry keep the position they had.
void KmerPathGraph::set_refidx_start_end() {
    PLX_ASSERT(ref_source >= 0);
    PLX_ASSERT(ref_sink >= 0);
    PLX_ASSERT(!kmers[ref_source].not_valid);
    PLX_ASSERT(!kmers[ref_sink].not_valid);
    for (KmerNode& node : kmers) {
        if (!node.isRef || node.refEvidence == -1) continue;
        const EvidenceSlot& slot = evidenceLists[size_t(node.refEvidence)];
        if (!slot.entries.empty()) node.setPosition(slot.entries.front().position);
    }
    // An end is flagged only if its k-mer has exactly one reference entry; with several, reaching
    // the node would not fix a single place on the reference.
    const auto occursOnce = [this](const KmerNode& node) {
        return node.refEvidence >= 0 && evidenceLists[size_t(node.refEvidence)].entries.size() == 1;
    };
    if (occursOnce(kmers[size_t(ref_source)])) kmers[size_t(ref_source)].isRefStart = 1;
    if (occursOnce(kmers[size_t(ref_sink)])) kmers[size_t(ref_sink)].isRefEnd = 1;
}

// Depth-first search in which an edge to a node still on the stack closes a cycle, while an edge
// to a finished node is only a join. For A to B to C to A, started at A, the edge from C to A is
// marked. The search goes on after a hit, so further back edges are marked too.
void KmerPathGraph::searchLoops(int32_t x, bool& found) {
    kmers[size_t(x)].visitState = kVisitOnStack;
    for (const int32_t e : kmers[size_t(x)].outEdges) {
        KmerNode& t = kmers[size_t(edges[size_t(e)].end)];
        if (t.visitState == kVisitOnStack) {
            edges[size_t(e)].isBackEdge = 1;
            found = true;
        } else if (t.visitState == kVisitNew) {
            searchLoops(edges[size_t(e)].end, found);
        }
    }
    kmers[size_t(x)].visitState = kVisitDone;
}

bool KmerPathGraph::hasLoop() {
    for (PathEdge& e : edges) e.isBackEdge = 0;
    for (KmerNode& n : kmers) n.visitState = kVisitNew;
    bool found = false;
    // Every unvisited valid node serves as a start, since a cycle need not be reachable from the
    // nodes searched before it.
    for (size_t i = 0; i < kmers.size(); ++i)
        if (!kmers[i].not_valid && kmers[i].visitState == kVisitNew) searchLoops(int32_t(i), found);
    return found;
}

// Returns true at the first edge whose length disagrees with the positions of its ends. An early
// return leaves nodes in the on-stack state, which is harmless because each search resets the
// states first.
bool KmerPathGraph::checkIndelSpan(int32_t x, int32_t tolerance) {
    KmerNode& from = kmers[size_t(x)];
    if (from.visitState != kVisitNew) return false;
    from.visitState = kVisitOnStack;
    for (const int32_t id : from.outEdges) {
        const PathEdge& e = edges[size_t(id)];
        KmerNode& t = kmers[size_t(e.end)];
        const int32_t span = int32_t(e.seq.size()) - k;
        // Only non-reference edges into a node with a settled position are compared. From position
        // 100 to a reference node at 140 with tolerance 10, a span of 60 exceeds 40 + 10 and
        // counts as a long indel.
        if (!e.isRef && (t.isRef || t.visitState == kVisitDone)) {
            const int32_t expected = t.position - from.position;
            if (span < expected - tolerance || span > expected + tolerance) return true;
        }
        if (t.visitState == kVisitNew) {
            // A non-reference node gets its position from the path that reaches it first: 100 plus
            // a span of 12 gives 112. Reference nodes keep theirs, so set_refidx_start_end has to
            // run earlier.
            if (!t.isRef) t.setPosition(from.position + span);
            if (checkIndelSpan(e.end, tolerance)) return true;
        }
    }
    from.visitState = kVisitDone;
    return false;
}

bool KmerPathGraph::hasLongIndel(int32_t tolerance) {
    for (KmerNode& n : kmers) n.visitState = kVisitNew;
    // Without a source node nothing can be measured and the answer is false; nodes that cannot be
    // reached from the source are not checked.
    if (ref_source < 0 || ref_source >= int32_t(kmers.size())) return false;
    return checkIndelSpan(ref_source, tolerance);
}

// Folds each node with one edge in and one out into a single longer edge that keeps the lower of
// the two ids. The reference ends are left alone because ref_source and ref_sink refer to them by
// index.
void KmerPathGraph::mergeUnaryKmers() {
    for (size_t i = 0; i < kmers.size(); ++i) {
        KmerNode& node = kmers[i];
        if (node.not_valid || int32_t(i) == ref_source || int32_t(i) == ref_sink) continue;
        if (node.inEdges.size() != 1 || node.outEdges.size() != 1) continue;
        const int32_t a = node.inEdges[0];
        const int32_t b = node.outEdges[0];
        // A node whose only edge loops on itself has nothing to fold into.
        if (a == b) continue;
        PathEdge& ea = edges[size_t(a)];
        PathEdge& eb = edges[size_t(b)];
        if (a < b) {
            // The second edge repeats the node's k bases, which already end the first. With k = 3,
            // ACGT and CGTA join to ACGTA.
            ea.seq.append(eb.seq, size_t(k), std::string::npos);
            ea.end = eb.end;
            ea.isRef = ea.isRef && eb.isRef;
            eb.not_valid = 1;
            // The id is replaced in place, so the edge keeps its rank in the neighbour's list;
            // collectPaths treats the first in-edge differently from the others.
            for (int32_t& id : kmers[size_t(ea.end)].inEdges)
                if (id == b) id = a;
        } else {
            // The same join from the other side: the whole first sequence replaces the k shared
            // bases at the front of the second.
            eb.seq.replace(0, size_t(k), ea.seq);
            eb.start = ea.start;
            eb.isRef = ea.isRef && eb.isRef;
            ea.not_valid = 1;
            for (int32_t& id : kmers[size_t(eb.start)].outEdges)
                if (id == a) id = b;
        }
        // The node's own lists still hold the old edge ids, so loops over all nodes have to test
        // not_valid before using them.
        node.not_valid = 1;
    }
}

// Fills the list of x with the paths from x to the nodes without out-edges, by prefixing each
// out-edge to the lists of its target. A node is expanded once, and later arrivals reuse its list.
void KmerPathGraph::collectPaths(int32_t x, bool debug) {
    // The node list and the path lists keep their size during the search,
    // so these references stay valid through the recursion.
    KmerNode& node = kmers[size_t(x)];
    if (node.visitState != kVisitNew) return;
    node.visitState = kVisitOnStack;
    std::vector<PathEntry>& list = scratch.pathLists[size_t(x)];
    // The path ends here with empty bases, because the incoming edge already spells this node's
    // k-mer.
    if (node.outEdges.empty()) {
        PathEntry sink;
        sink.isRef = node.isRef;
        sink.startsAtRef = node.isRef && node.isRefStart;
        sink.endsAtRef = node.isRef && node.isRefEnd;
        list.push_back(std::move(sink));
    }
    for (const int32_t e : node.outEdges) {
        const PathEdge& edge = edges[size_t(e)];
        collectPaths(edge.end, debug);
        const KmerNode& t = kmers[size_t(edge.end)];
        // An edge back onto the search path would only repeat the cycle.
        if (t.visitState == kVisitOnStack) continue;
        const std::vector<PathEntry>& next = scratch.pathLists[size_t(edge.end)];
        // At a join the first in-edge takes the alternatives after the
        // first, every other in-edge the first one.
        size_t first = 0, last = next.size();
        // This keeps the lists from multiplying at joins, so not every combination is listed. With
        // three alternatives and two in-edges, the first in-edge takes the second and third and
        // the other takes the first: three paths instead of six.
        if (t.inEdges.size() > 1) {
            if (e == t.inEdges[0])
                first = next.size() > 1 ? 1 : 0;
            else
                last = std::min<size_t>(1, next.size());
        }
        for (size_t q = first; q < last; ++q) {
            PathEntry entry;
            entry.bases.reserve(edge.seq.size() + next[q].bases.size());
            entry.bases = edge.seq;
            // The tail begins with the k bases that end this edge, so they are skipped. With k =
            // 3, ACGTA followed by GTACC gives ACGTACC.
            if (next[q].bases.size() > size_t(k)) entry.bases.append(next[q].bases, size_t(k), std::string::npos);
            // A path is reference only if all its edges and its last node are. endsAtRef travels
            // back from that last node, while startsAtRef is set anew at each step and so
            // describes the node owning the list.
            entry.isRef = edge.isRef && next[q].isRef;
            entry.endsAtRef = next[q].endsAtRef;
            entry.startsAtRef = node.isRef && node.isRefStart;
            list.push_back(std::move(entry));
        }
    }
    node.visitState = kVisitDone;
    if (debug) {
        std::fprintf(stderr, "kmer %d%s\n", x, node.inEdges.empty() ? "*" : "");
        for (size_t j = 0; j < list.size(); ++j)
            std::fprintf(stderr, "%zu %s\n", j, formatPathEntry(list[j]).c_str());
    }
}

// Paths start at valid nodes without in-edges, so a graph made only of cycles gives an empty
// result. The previous contents of out are replaced.
void KmerPathGraph::enumeratePaths(std::vector<PathEntry>& out, bool debug) {
    std::vector<std::vector<PathEntry>>& lists = scratch.pathLists;
    // The outer list has to reach its full size before the recursion, which holds references into
    // it. It only grows, so the inner vectors keep their capacity between calls.
    if (lists.size() < kmers.size()) lists.resize(kmers.size());
    for (size_t i = 0; i < kmers.size(); ++i) {
        lists[i].clear();
        kmers[i].visitState = kVisitNew;
    }
    std::vector<PathEntry> result;
    for (size_t i = 0; i < kmers.size(); ++i) {
        if (kmers[i].not_valid || !kmers[i].inEdges.empty()) continue;
        collectPaths(int32_t(i), debug);
        result.insert(result.end(), lists[i].begin(), lists[i].end());
    }
    out = std::move(result);
}

// Writes the valid edges, then the valid nodes with their in-edge and out-edge ids. Ids are array
// indexes, so gaps appear after folding although the header counts valid entries only.
void KmerPathGraph::print(FILE* out) const {
    int32_t validNodes = 0, validEdges = 0;
    for (const KmerNode& n : kmers) validNodes += !n.not_valid;
    for (const PathEdge& e : edges) validEdges += !e.not_valid;
    std::fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validNodes, validEdges, ref_source, ref_sink);
    // Positions of edge ends are looked up only when the id is in range, so
    // that a broken link still prints (and is reported below).
    const auto positionOf = [this](int32_t id) {
        return id >= 0 && id < int32_t(kmers.size()) ? int32_t(kmers[size_t(id)].position) : -1;
    };
    for (size_t i = 0; i < edges.size(); ++i) {
        const PathEdge& e = edges[i];
        if (e.not_valid) continue;
        std::fprintf(out, "P%zu[%d(%d) ", i, e.start, positionOf(e.start));
        std::fwrite(e.seq.data(), 1, e.seq.size(), out);
        std::fprintf(out, " %d(%d)]%c%c\n", e.end, positionOf(e.end), e.isRef ? 'R' : ' ',
                     e.isBackEdge ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (const int32_t e : n.inEdges) std::fprintf(out, "%d ", e);
        std::fprintf(out, "> V%zu(%d)[%d,%d]%s%s%s >", i, int32_t(n.position), n.refEvidence, n.readEvidence,
                     n.isRef ? "R" : "", n.isRefStart ? "S" : "", n.isRefEnd ? "E" : "");
        for (const int32_t e : n.outEdges) std::fprintf(out, " %d", e);
        std::fputc('\n', out);
    }
    std::fputs("}\n", out);
    // Cross-checks the links: each edge listed by a valid node must itself be valid and name that
    // node as its matching end. Mismatches go to standard error, whatever out is.
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (const int32_t e : n.inEdges) {
            if (edges[size_t(e)].not_valid)
                std::fprintf(stderr, "error : in edge %d of kmer %zu is not valid\n", e, i);
            if (edges[size_t(e)].end != int32_t(i))
                std::fprintf(stderr, "error : in edge %d of kmer %zu , end kmer id is %d\n", e, i, edges[size_t(e)].end);
        }
        for (const int32_t e : n.outEdges) {
            if (edges[size_t(e)].not_valid)
                std::fprintf(stderr, "error : in edge %d of kmer %zu is not valid\n", e, i);
            if (edges[size_t(e)].start != int32_t(i))
                std::fprintf(stderr, "error : in edge %d of kmer %zu , start kmer id is %d\n", e, i,
                             edges[size_t(e)].start);
        }
    }
}

}  // namespace plx::GRAPH
