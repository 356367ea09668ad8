// Best haplotype paths: a depth-first search with an explicit stack that
// computes each vertex's path list once, after its successors', merging them
// through a max-heap on integer keys. A list entry links to the successor
// entry it continues, so bases are spelled only for the returned paths.
#include "algo/graphsimplify/bestpaths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace plx::GRAPH {

namespace {

struct Entry {
    double score;
    int32_t nextVertex;  // -1 at the sink
    int32_t nextEntry;
    bool isRef;
};

// A successor's list as one candidate of the merge.
struct Candidate {
    bool isRef;        // of the edge to the successor
    double logWeight;  // normalised log10 share of the edge
    int32_t vertex;    // the successor
    int32_t index;     // its next entry
    double score;      // logWeight + that entry's score
    int64_t key;       // the heap's: the score to 8 decimal places
};

// Scores agreeing to 8 decimal places compare equal.
int64_t heapKey(double score) {
    return std::llround(score * 1e8);
}

class BestPathFinder {
  public:
    BestPathFinder(SequenceGraph& graph, int32_t pathLimit, bool debug)
        : graph_(graph), pathLimit_(pathLimit), debug_(debug) {}

    void run(std::vector<PathEntry>& out);

  private:
    enum State : uint8_t { kNew, kInProgress, kDone };
    struct Memo {
        State state = kNew;
        uint32_t begin = 0;  // of the list in entries_
        uint32_t size = 0;
    };
    struct Frame {
        SeqVertex v;
        boost::graph_traits<SequenceGraph::Storage>::out_edge_iterator next, end;
    };

    int32_t index(SeqVertex v) const { return graph_.vertexData(v).id; }
    void search(SeqVertex from);
    void fillList(SeqVertex v);
    void push(const Candidate& c);
    Candidate pop();
    void spell(int32_t vertex, int32_t entry, std::string& bases) const;
    void debugList(SeqVertex v) const;

    SequenceGraph& graph_;
    int32_t pathLimit_;
    bool debug_;
    SeqVertex sink_ = SequenceGraph::nullVertex();
    std::vector<SeqVertex> vertices_;  // by renumbered id
    std::vector<Memo> memo_;
    std::vector<int32_t> previousIds_;
    std::vector<Entry> entries_;  // every list, back to back
    std::vector<Candidate> heap_;
    std::vector<Frame> stack_;
};

void BestPathFinder::run(std::vector<PathEntry>& out) {
    auto& g = graph_.storage();
    const size_t n = boost::num_vertices(g);
    vertices_.reserve(n);
    previousIds_.reserve(n);
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) {
        SeqStringVertex& record = graph_.vertexData(*vi);
        previousIds_.push_back(record.id);
        record.id = int32_t(vertices_.size());
        vertices_.push_back(*vi);
    }
    memo_.assign(n, Memo());
    const SeqVertex source = graph_.referenceSource();
    sink_ = graph_.referenceSink();
    out.clear();
    if (source == SequenceGraph::nullVertex() || pathLimit_ < 1) return;
    search(source);
    const Memo& m = memo_[size_t(index(source))];
    out.resize(m.size);
    for (uint32_t j = 0; j < m.size; ++j) {
        const Entry& e = entries_[m.begin + j];
        PathEntry& path = out[j];
        path.score = e.score;
        path.isRef = e.isRef;
        path.startsAtRef = path.endsAtRef = true;
        path.bases.clear();
        spell(index(source), int32_t(j), path.bases);
    }
}

// Post-order: a vertex's list is made once every successor's is done, or is
// on the stack (a cycle), in which case that successor gives nothing.
void BestPathFinder::search(SeqVertex from) {
    const auto& g = graph_.storage();
    const auto open = [&](SeqVertex v) {
        memo_[size_t(index(v))].state = kInProgress;
        auto [it, end] = boost::out_edges(v, g);
        stack_.push_back(Frame{v, it, end});
    };
    open(from);
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next != top.end) {
            const SeqVertex t = boost::target(*top.next, g);
            ++top.next;
            if (memo_[size_t(index(t))].state == kNew) open(t);
            continue;
        }
        const SeqVertex v = top.v;
        stack_.pop_back();
        fillList(v);
    }
}

void BestPathFinder::fillList(SeqVertex v) {
    const auto& g = graph_.storage();
    Memo& memo = memo_[size_t(index(v))];
    memo.begin = uint32_t(entries_.size());
    memo.size = 0;
    if (boost::out_degree(v, g) == 0) {
        // A dead end other than the sink gives nothing.
        if (v == sink_) {
            entries_.push_back(Entry{0.0, -1, -1, true});
            memo.size = 1;
        }
        memo.state = kDone;
        return;
    }
    heap_.clear();
    double total = 0;
    size_t reachable = 0;
    for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) {
        const int32_t t = index(boost::target(*it, g));
        const Memo& next = memo_[size_t(t)];
        if (next.state != kDone || next.size == 0) continue;
        const double w = std::max(double(graph_.edgeData(*it).multiplicity), 0.5);
        total += w;
        reachable += next.size;
        const double logWeight = std::log10(w);
        const double score = logWeight + entries_[next.begin].score;
        push(Candidate{graph_.edgeData(*it).isRef, logWeight, t, 0, score, heapKey(score)});
    }
    if (!heap_.empty()) {
        const double norm = std::log10(total);
        for (Candidate& c : heap_) {
            c.logWeight -= norm;
            c.score -= norm;
            c.key = heapKey(c.score);
        }
    }
    const size_t limit = std::min(size_t(pathLimit_), reachable);
    while (memo.size < limit && !heap_.empty()) {
        Candidate c = pop();
        const Memo& next = memo_[size_t(c.vertex)];
        const Entry& from = entries_[next.begin + uint32_t(c.index)];
        entries_.push_back(
            Entry{c.logWeight + from.score, c.vertex, c.index, c.isRef && from.isRef});
        ++memo.size;
        if (uint32_t(c.index) + 1 < next.size) {
            ++c.index;
            c.score = entries_[next.begin + uint32_t(c.index)].score + c.logWeight;
            c.key = heapKey(c.score);
            push(c);
        }
    }
    memo.state = kDone;
    if (debug_) debugList(v);
}

void BestPathFinder::push(const Candidate& c) {
    heap_.push_back(c);
    size_t i = heap_.size() - 1;
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (heap_[parent].key >= c.key) break;
        std::swap(heap_[parent], heap_[i]);
        i = parent;
    }
}

Candidate BestPathFinder::pop() {
    Candidate best = heap_.front();
    heap_.front() = heap_.back();
    heap_.pop_back();
    const size_t n = heap_.size();
    size_t i = 0;
    while (2 * i + 1 < n) {
        size_t child = 2 * i + 1;
        if (child + 1 < n && heap_[child + 1].key > heap_[child].key) ++child;
        if (heap_[child].key <= heap_[i].key) break;
        std::swap(heap_[child], heap_[i]);
        i = child;
    }
    return best;
}

void BestPathFinder::spell(int32_t vertex, int32_t entry, std::string& bases) const {
    while (vertex >= 0) {
        bases += graph_.vertexData(vertices_[size_t(vertex)]).sequence;
        const Entry& e = entries_[memo_[size_t(vertex)].begin + uint32_t(entry)];
        vertex = e.nextVertex;
        entry = e.nextEntry;
    }
}

void BestPathFinder::debugList(SeqVertex v) const {
    const int32_t i = index(v);
    const Memo& m = memo_[size_t(i)];
    std::string text = "id v" + std::to_string(previousIds_[size_t(i)]) + "\n";
    PathEntry path;
    for (uint32_t j = 0; j < m.size; ++j) {
        const Entry& e = entries_[m.begin + j];
        path.score = e.score;
        path.isRef = e.isRef;
        path.bases.clear();
        spell(i, int32_t(j), path.bases);
        text += std::to_string(j) + " " + formatPathEntry(path) + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void findBestPaths(SequenceGraph& graph, int32_t pathLimit, std::vector<PathEntry>& out,
                   bool debug) {
    BestPathFinder(graph, pathLimit, debug).run(out);
}

}  // namespace plx::GRAPH
