// Read threading: the builder that turns one region's sequences (reference,
// given alleles, read segments) into the k-mer graph of one k-mer size. Every
// k-mer occurrence gets its table index once, at construction; a build counts
// repeated k-mers, refuses a reference that repeats one unless allowed, and
// threads each sequence k-mer by k-mer. Errors: std::runtime_error with the
// fixed texts of threading and chain extension.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algo/kmergraph/kmerfactory.h"
#include "algo/kmergraph/readsequencelist.h"
#include "algo/kmergraph/seqgraph.h"
#include "base/logger.h"

namespace plx::GRAPH {

// The read-threading builder's logger, made at start-up like those of the
// other assembly units; the threading dumps go to standard error directly.
extern const Logger kmerGraphBuilderLogger;

// One usable sequence and the table index of the k-mer at every position
// from 0 through stop - kmerSize (also before start, which only threading
// and evidence collection respect).
struct KmerSequence {
    const SequenceForKmers* sequence;
    std::span<const uint32_t> kmerIndexes;
};

// The usable sequences of one sample key, in sequence-list order.
struct SampleSequences {
    const char* sampleKey;
    std::vector<KmerSequence> sequences;
};

// Where a k-mer occurs: bases [position, position + k) of the sequence.
struct KmerEvidence {
    const SequenceForKmers* sequence;
    int32_t position;
};

// A list of occurrences and the k-mer size it was made for.
struct EvidenceSlot {
    int32_t kmerSize = 0;
    std::vector<KmerEvidence> entries;
};

class ReadSequenceKmerGraphBuilder {
  public:
    // Indexes the k-mers of sequences (none when null) in factory. A
    // kmerSize of 0 or less fails with "bad minkKmerSize".
    ReadSequenceKmerGraphBuilder(int32_t kmerSize, KMerFactory* factory,
                                 const ReadSequenceList* sequences = nullptr,
                                 bool startAtExistingOnly = false, int32_t sampleCapacity = 1,
                                 bool allowRepeatedRefKmers = false);
    ~ReadSequenceKmerGraphBuilder();
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

    // The normal build: null when the reference repeats a k-mer and that is
    // not allowed (the builder then drops its sequences). Bit value 32 of
    // debugFlags dumps the graph to standard error after every sequence.
    std::unique_ptr<SeqKmerGraph> buildGraph(int32_t* vertexIdCounter, int32_t debugFlags);
    // Every k-mer counts as unique, so each gets one vertex and repeats make
    // cycles; no backward counting, and the reference may join existing
    // vertices. Never null.
    std::unique_ptr<SeqKmerGraph> buildGraphAllUnique(int32_t* vertexIdCounter, int32_t debugFlags);

    // For every sample, sequence and position from start through stop - k
    // whose k-mer maps to node n >= 0 in kmerToNode (one entry per k-mer
    // index): the occurrence goes to evidenceLists[n] for the reference and
    // to evidenceLists[nodeCount + n] otherwise. kmerToNode must cover the
    // table, evidenceLists hold 2 * nodeCount slots, and every node number
    // must be below nodeCount (std::invalid_argument otherwise).
    void collectKmerEvidence(const std::vector<int32_t>& kmerToNode,
                             std::vector<EvidenceSlot>& evidenceLists, int32_t nodeCount) const;

    // Sizes the per-k-mer tables to the factory's k-mers: all unique (0), no
    // vertex registered.
    void resetKmerTables();

    // The vertex for k-mer kmerId after previous, for the sequence being
    // threaded (context: its weight and reference flag), with the edge
    // previous -> vertex added or grown. A reference sequence meeting a
    // registered vertex fails with "unique vertex merged into the reference
    // graph <previous> -> <vertex>" unless refMayJoinExisting is set.
    KmerVertex extendChainByOne(SeqKmerGraph& graph, KmerVertex previous,
                                const SequenceForKmers& context, uint64_t kmerId);

    int32_t kmerSize;
    int32_t sampleCapacity;             // per-sample counts every edge retains
    KMerFactory* factory;               // not owned
    bool built = false;                 // a threading finished
    int32_t dotCounter = 0;             // numbers the threading dumps of one build
    const ReadSequenceList* sequences;  // not owned
    // Per k-mer index: in how many sequences it repeats (0: unique), and the
    // one vertex of a unique k-mer once made.
    std::vector<int32_t> nonUniqueCount;
    std::vector<KmerVertex> uniqueKmerVertex;
    // A new read's weight also goes to the edges behind its start vertex,
    // through vertices with several in-edges only with countThroughBranches.
    bool countBackwards = true;
    bool countThroughBranches = false;
    int32_t refSourceKmerIndex = -1;  // the reference's first k-mer once threaded
    bool allowRepeatedRefKmers;
    bool startAtExistingOnly;  // reads start only at a k-mer that has a vertex
    // Relaxed threading: the reference may join an existing unique vertex,
    // and sequences may re-enter the reference source's k-mer.
    bool refMayJoinExisting = false;
    std::vector<SampleSequences> samples;  // in order of first usable sequence

  private:
    // One read being indexed: its k-mer positions [0, n), the next one to
    // index and the id at the one before it.
    struct GroupLane {
        const char* bases;
        uint32_t* out;
        int64_t n;
        int64_t next;
        uint64_t prev;
    };
    // Consecutive reads indexed together.
    struct SequenceGroup {
        static constexpr size_t kLanes = 16;
        GroupLane lanes[kLanes];
        size_t size = 0;
    };

    void prepareSequences();
    void indexReference(const char* bases, uint32_t* out, int64_t n);
    // Indexes the group's reads and empties it.
    void indexGroup(SequenceGroup& group);
    void indexReadFrom(const GroupLane& lane);
    // Fills nonUniqueCount; true when the first sequence repeats a k-mer.
    bool countRepeats();
    std::unique_ptr<SeqKmerGraph> startBuild(int32_t* vertexIdCounter);
    void threadSamples(SeqKmerGraph& graph, int32_t debugFlags);
    void threadSequence(SeqKmerGraph& graph, const KmerSequence& sequence);
    void countBackwardsFrom(SeqKmerGraph& graph, KmerVertex v, const char* kmer, int32_t pos,
                            int32_t weight);
    void dumpThreading(const SeqKmerGraph& graph, const SampleSequences& sample,
                       const KmerSequence& sequence);
    void clearSequences();

    std::unique_ptr<uint32_t[]> kmerIndexStore_;  // every sequence's indexes, back to back
    // Per k-mer index, while threading: the edge last taken into the
    // k-mer's registered vertex and that edge's source.
    struct InEdge {
        KmerVertex source = SeqKmerGraph::nullVertex();
        KmerEdge edge;
    };
    std::vector<InEdge> inEdge_;
};

}  // namespace plx::GRAPH
