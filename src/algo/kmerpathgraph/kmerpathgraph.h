// The k-mer path graph: a read-threading k-mer graph condensed to the k-mers
// where it branches, starts or ends (plus the reference ends), each unbranched
// run between two of them one edge spelling its bases. The multi-k-mer
// assembler tests it for loops and long indels, refines it one k-mer size at
// a time and enumerates its haplotype paths. Nodes and edges are only ever
// marked not_valid, so ids stay stable. Broken invariants of the graph's own
// data stop the process (PLX_ASSERT); nothing here throws.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/kmergraph/pathentry.h"
#include "algo/kmergraph/readthreading.h"

namespace plx::GRAPH {

// Edge ids at a node; nearly every node has one or two each way.
using PathEdgeIds = boost::container::small_vector<int32_t, 2>;

// Search states of visitState.
enum : uint32_t { kVisitNew = 0, kVisitOnStack = 1, kVisitDone = 2 };

struct KmerNode {
    PathEdgeIds inEdges;   // edges ending here, in insertion order
    PathEdgeIds outEdges;  // edges starting here
    int32_t refEvidence = -1;   // evidence list of the reference occurrences, -1 off the reference
    int32_t readEvidence = -1;  // evidence list of the read occurrences
    // One flag word, bit 0 upwards.
    uint32_t isRef : 1 = 0;
    uint32_t not_valid : 1 = 0;  // removed
    uint32_t isRefStart : 1 = 0;
    uint32_t isRefEnd : 1 = 0;
    uint32_t visitState : 3 = kVisitNew;
    // Reference offset: kept modulo 2^16, read back sign-extended.
    int32_t position : 16 = -1;

    void setPosition(int32_t p) { position = static_cast<int16_t>(p); }
};

struct PathEdge {
    // The start node's k-mer, one base per further k-mer, ending with the
    // end node's k-mer: always longer than k.
    std::string seq;
    int32_t start = -1;
    int32_t end = -1;
    uint8_t isRef : 1 = 0;
    uint8_t not_valid : 1 = 0;
    uint8_t isBackEdge : 1 = 0;  // closes a loop in the loop search's order
};

class KmerPathGraph {
  public:
    KmerPathGraph();  // init()
    virtual ~KmerPathGraph();

    // Empty: k 0, no reference ends, nodes, edges or evidence lists.
    void init();
    // Sets k and drops every node and edge (and the reference ends, which
    // named them); the evidence lists and the edges' strings stay allocated
    // for reuse.
    void reset(int32_t k, int32_t vertexReserve, int32_t edgeReserve);
    // A default node; returns its id.
    int32_t addVertex();
    // An evidence list for k-mer size value, emptied: the highest reusable
    // list while there is one, else a new one. Returns its index.
    int32_t allocateSlot(int32_t value);
    // Appends the edge start -> end taking over seq (left empty).
    void addPath(int32_t start_kmer_id, int32_t end_kmer_id, std::string& seq, bool isRef);

    // Positions of the reference nodes from their first reference
    // occurrence; isRefStart / isRefEnd on the reference ends when the
    // reference holds their k-mer once.
    void set_refidx_start_end();
    // Depth-first search from every valid node in id order: marks the edges
    // that lead back onto the search path (isBackEdge); true when any did.
    bool hasLoop();
    // From ref_source, depth first: true when a non-reference edge into a
    // reference node (or an already finished node) spans a length that
    // differs from the two nodes' position difference by more than
    // tolerance. Nodes off the reference take the position of the first
    // path that reaches them. False without a reference source.
    bool hasLongIndel(int32_t tolerance);
    // Folds every valid node with exactly one in-edge and one out-edge
    // (other than the reference ends and a node whose only edge is a loop
    // on itself) into one edge, which keeps the smaller of the two ids.
    void mergeUnaryKmers();
    // The paths from every source (valid node without in-edges), in node
    // order, covering every edge: at a join the first in-edge continues
    // with all alternatives but the first, every other in-edge with the
    // first. debug writes each node's list to standard error. On a cycle,
    // an edge back onto the search path adds no path.
    void enumeratePaths(std::vector<PathEntry>& out, bool debug);
    // The text dump: header, valid edges, valid nodes; broken edge links are
    // reported on standard error.
    void print(FILE* out) const;

    int32_t k;
    int32_t ref_source;
    int32_t ref_sink;
    std::vector<KmerNode> kmers;
    std::vector<PathEdge> edges;
    std::vector<EvidenceSlot> evidenceLists;
    int32_t lastEvidenceIndex;  // highest reusable evidence list, -1 when none

    // Buffers one refinement step reuses while the graph is its destination.
    struct RefineScratch {
        std::vector<int32_t> edgeFirst, edgeSecond;  // per source edge: its new vertices
        std::string kmerBases;                       // per new vertex: its k bases, back to back
        std::vector<uint8_t> links;                  // in-edges x out-edges of one node
        std::vector<int32_t> inSlots, outSlots;
        std::vector<std::vector<PathEntry>> pathLists;  // per node, for enumeratePaths
        std::vector<std::string> spareSeqs;             // bases of dropped edges, for new ones
    } scratch;

  private:
    bool checkIndelSpan(int32_t x, int32_t tolerance);
    void searchLoops(int32_t x, bool& found);
    void collectPaths(int32_t x, bool debug);
};

}  // namespace plx::GRAPH
