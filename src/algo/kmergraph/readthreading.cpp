// Read threading: k-mer indexing of the region's sequences, repeat counting,
// the two builds and evidence collection.
#include "algo/kmergraph/readthreading.h"

#include <cstdio>
#include <map>
#include <string>

#include "algo/kmergraph/graphdot.h"
#include "base/errorformat.h"
#include "base/profile.h"

namespace plx::GRAPH {

const Logger kmerGraphBuilderLogger("KmerGraphBuilder");

namespace {

ProfileCounter* prepareCounter() {
    static ProfileCounter* const counter = getProfileCounter("\"assemble_kg_build_prepare\"");
    return counter;
}

ProfileCounter* clearCounter() {
    static ProfileCounter* const counter = getProfileCounter("\"assemble_kg_build_clear\"");
    return counter;
}

ProfileCounter* threadingCounter() {
    static ProfileCounter* const counter = getProfileCounter("\"assemble_kg_build_threading\"");
    return counter;
}

// Number of k-mer positions of a sequence worth indexing: at least k usable
// bases from a start that is not negative; 0 otherwise.
int64_t kmerPositions(const SequenceForKmers& s, int32_t k) {
    if (s.start < 0 || int64_t(s.stop) - s.start < k) return 0;
    return int64_t(s.stop) - k + 1;
}

}  // namespace

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(int32_t kmerSize, KMerFactory* factory,
                                                           const ReadSequenceList* sequences,
                                                           bool startAtExistingOnly,
                                                           int32_t sampleCapacity,
                                                           bool allowRepeatedRefKmers)
    : kmerSize(kmerSize),
      sampleCapacity(sampleCapacity),
      factory(factory),
      sequences(sequences),
      allowRepeatedRefKmers(allowRepeatedRefKmers),
      startAtExistingOnly(startAtExistingOnly) {
    if (kmerSize <= 0) throwUntranslated<std::runtime_error>("bad minkKmerSize");
    ProfileTimer timer(prepareCounter());
    prepareSequences();
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() {
    ProfileTimer timer(clearCounter());
    clearSequences();
}

void ReadSequenceKmerGraphBuilder::clearSequences() {
    samples.clear();
    kmerIndexStore_.reset();
}

void ReadSequenceKmerGraphBuilder::resetKmerTables() {
    const size_t count = size_t(factory->size());
    nonUniqueCount.assign(count, 0);
    uniqueKmerVertex.assign(count, SeqKmerGraph::nullVertex());
}

// Indexes every k-mer of every usable sequence. The reference looks each one
// up and caches it as its predecessor's successor; other sequences take the
// cached successor and hash only on a miss. The store's cache holds A, C, G
// and T only, so a successor is never taken across another byte.
//
// Following successors is a chain of dependent loads, so reads go in groups
// whose chains are walked side by side, first only through what the store
// already knows, without adding anything; then each read in turn goes on
// from where its walk stopped. A k-mer the walk found was known before the
// group, so every new k-mer still gets its id in sequence order, and the
// successors a read meets are those it would meet alone (a cached successor
// of a read never changes; only the reference's lookups rewrite one, and the
// reference is never part of a group).
void ReadSequenceKmerGraphBuilder::prepareSequences() {
    samples.clear();
    if (!sequences) return;
    size_t total = 0;
    for (const ReadSequence& entry : sequences->sequences)
        total += size_t(kmerPositions(entry.sequence, kmerSize));
    // Every slot is written below: no zeroing first.
    kmerIndexStore_ = std::make_unique_for_overwrite<uint32_t[]>(total);
    std::map<const char*, size_t> sampleOf;
    uint32_t* out = kmerIndexStore_.get();
    SequenceGroup group;
    for (const ReadSequence& entry : sequences->sequences) {
        const SequenceForKmers& s = entry.sequence;
        const int64_t n = kmerPositions(s, kmerSize);
        if (n == 0) continue;
        size_t sample;
        if (!samples.empty() && samples.back().sampleKey == entry.sample) {
            sample = samples.size() - 1;
        } else {
            const auto [it, added] = sampleOf.emplace(entry.sample, samples.size());
            if (added) samples.push_back(SampleSequences{entry.sample, {}});
            sample = it->second;
        }
        if (s.isRef) {
            indexGroup(group);
            indexReference(s.bases, out, n);
        } else {
            group.lanes[group.size++] = GroupLane{s.bases, out, n, 0, 0};
            if (group.size == SequenceGroup::kLanes) indexGroup(group);
        }
        samples[sample].sequences.push_back(
            KmerSequence{&s, std::span<const uint32_t>(out, size_t(n))});
        out += n;
    }
    indexGroup(group);
}

void ReadSequenceKmerGraphBuilder::indexReference(const char* bases, uint32_t* out, int64_t n) {
    const uint64_t k = uint64_t(kmerSize);
    const uint64_t lead = kmerHashLeadWeight(k);
    uint64_t h = kmerHash(bases, k);
    uint64_t prev = factory->getKmerId(bases, k, h);
    out[0] = uint32_t(prev);
    for (int64_t p = 1; p < n; ++p) {
        const char in = bases[p + kmerSize - 1];
        h = rollKmerHash(h, lead, bases[p - 1], in);
        const uint64_t id = factory->getKmerId(bases + p, k, h);
        factory->setSuccessor(prev, in, int32_t(id));
        out[p] = uint32_t(prev = id);
    }
}

namespace {

// A read's walk through known successors: its next incoming base, the base
// after its last k-mer, where the next id goes and the id before it.
struct SuccessorWalk {
    const char* in;
    const char* inEnd;
    uint32_t* out;
    uint32_t prev;

    // One k-mer further; false when the read is done or the successor is
    // not known.
    bool step(const KmerInfo* infos) {
        if (in == inEnd) return false;
        const int slot = successorSlot(*in);
        if (slot < 0) return false;
        const int32_t id = infos[prev].next[slot];
        if (id < 0) return false;
        *out++ = uint32_t(id);
        prev = uint32_t(id);
        ++in;
        return true;
    }
};

}  // namespace

void ReadSequenceKmerGraphBuilder::indexGroup(SequenceGroup& group) {
    if (group.size == 0) return;
    const uint64_t k = uint64_t(kmerSize);
    GroupLane* const lanes = group.lanes;
    const size_t count = group.size;
    group.size = 0;
    // The walks start after each first k-mer the store knows.
    bool walking[SequenceGroup::kLanes];
    size_t walkers = 0;
    for (size_t i = 0; i < count; ++i) {
        GroupLane& lane = lanes[i];
        const int64_t id = factory->findKmerId(lane.bases, k, kmerHash(lane.bases, k));
        walking[i] = id >= 0;
        if (id < 0) continue;
        lane.out[0] = uint32_t(id);
        lane.prev = uint64_t(id);
        lane.next = 1;
        ++walkers;
    }
    if (walkers > 0) {
        const KmerInfo* infos = &factory->info(0);
        const auto walkOf = [&](size_t i) {
            const GroupLane& lane = lanes[i];
            return SuccessorWalk{lane.bases + lane.next + kmerSize - 1,
                                 lane.bases + lane.n + kmerSize - 1, lane.out + lane.next,
                                 uint32_t(lane.prev)};
        };
        const auto keep = [&](size_t i, const SuccessorWalk& w) {
            lanes[i].next = w.out - lanes[i].out;
            lanes[i].prev = w.prev;
        };
        // Four walks at a time, held in registers, until one of them stops.
        size_t at[4];
        while (walkers >= 4) {
            for (size_t i = 0, taken = 0; taken < 4; ++i)
                if (walking[i]) at[taken++] = i;
            SuccessorWalk w0 = walkOf(at[0]), w1 = walkOf(at[1]), w2 = walkOf(at[2]),
                          w3 = walkOf(at[3]);
            size_t stopped;
            for (;;) {
                if (!w0.step(infos)) { stopped = 0; break; }
                if (!w1.step(infos)) { stopped = 1; break; }
                if (!w2.step(infos)) { stopped = 2; break; }
                if (!w3.step(infos)) { stopped = 3; break; }
            }
            keep(at[0], w0);
            keep(at[1], w1);
            keep(at[2], w2);
            keep(at[3], w3);
            walking[at[stopped]] = false;
            --walkers;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!walking[i]) continue;
            SuccessorWalk w = walkOf(i);
            while (w.step(infos)) {
            }
            keep(i, w);
        }
    }
    for (size_t i = 0; i < count; ++i) indexReadFrom(lanes[i]);
}

// The rest of a read from lane.next on, in order, adding what is new.
void ReadSequenceKmerGraphBuilder::indexReadFrom(const GroupLane& lane) {
    const uint64_t k = uint64_t(kmerSize);
    const uint64_t lead = kmerHashLeadWeight(k);
    const char* bases = lane.bases;
    uint32_t* out = lane.out;
    int64_t p = lane.next;
    uint64_t prev = lane.prev;
    if (p == 0) {
        prev = factory->getKmerId(bases, k, kmerHash(bases, k));
        out[0] = uint32_t(prev);
        p = 1;
    }
    for (; p < lane.n; ++p) {
        const char in = bases[p + kmerSize - 1];
        const int32_t cached = factory->successor(prev, in);
        uint64_t id;
        if (cached >= 0) {
            id = uint64_t(cached);
        } else {
            const uint64_t rolled = rollKmerHash(factory->kmer(prev)->hash, lead, bases[p - 1], in);
            id = factory->getKmerId(bases + p, k, rolled);
            factory->setSuccessor(prev, in, int32_t(id));
        }
        out[p] = uint32_t(prev = id);
    }
}

// Per sequence, every k-mer index occurring twice or more adds 1 to its
// count. A stamp per index (2s + 1: seen once in sequence s, 2s + 2: counted
// for s) does it in one pass without sorting; 64-bit stamps never wrap.
bool ReadSequenceKmerGraphBuilder::countRepeats() {
    std::vector<uint64_t> repeatStamp(nonUniqueCount.size(), 0);
    bool refRepeats = false;
    uint64_t ordinal = 0;
    for (const SampleSequences& sample : samples) {
        for (const KmerSequence& seq : sample.sequences) {
            const uint64_t seen = 2 * ordinal + 1, counted = 2 * ordinal + 2;
            bool repeats = false;
            if (seq.kmerIndexes.size() >= 2) {
                for (const uint32_t x : seq.kmerIndexes) {
                    uint64_t& stamp = repeatStamp[x];
                    if (stamp == seen) {
                        ++nonUniqueCount[x];
                        stamp = counted;
                        repeats = true;
                    } else if (stamp != counted) {
                        stamp = seen;
                    }
                }
            }
            if (ordinal == 0) refRepeats = repeats;
            ++ordinal;
        }
    }
    return refRepeats;
}

// Both builds start from no reference source, no vertex and no dump yet.
std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::startBuild(int32_t* vertexIdCounter) {
    refSourceKmerIndex = -1;
    built = false;
    dotCounter = 0;
    nonUniqueCount.clear();
    uniqueKmerVertex.clear();
    return std::make_unique<SeqKmerGraph>(kmerSize, vertexIdCounter, sampleCapacity);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(int32_t* vertexIdCounter,
                                                                       int32_t debugFlags) {
    auto graph = startBuild(vertexIdCounter);
    {
        ProfileTimer timer(prepareCounter());
        resetKmerTables();
    }
    bool refRepeats;
    {
        static ProfileCounter* const counter = getProfileCounter("\"assemble_kg_build_calcsize\"");
        ProfileTimer timer(counter);
        refRepeats = countRepeats();
    }
    if (!allowRepeatedRefKmers && refRepeats) {
        ProfileTimer timer(clearCounter());
        clearSequences();
        return nullptr;
    }
    {
        ProfileTimer timer(threadingCounter());
        threadSamples(*graph, debugFlags);
    }
    return graph;
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraphAllUnique(
    int32_t* vertexIdCounter, int32_t debugFlags) {
    countBackwards = false;
    refMayJoinExisting = true;
    auto graph = startBuild(vertexIdCounter);
    ProfileTimer timer(threadingCounter());
    resetKmerTables();
    threadSamples(*graph, debugFlags);
    return graph;
}

void ReadSequenceKmerGraphBuilder::threadSamples(SeqKmerGraph& graph, int32_t debugFlags) {
    // Threading adds no edge between a pair that has one and removes none,
    // so a remembered edge stays the only one of its pair.
    inEdge_.assign(uniqueKmerVertex.size(), InEdge{});
    try {
        for (const SampleSequences& sample : samples) {
            for (const KmerSequence& seq : sample.sequences) {
                threadSequence(graph, seq);
                if (debugFlags & 0x20) dumpThreading(graph, sample, seq);
            }
            graph.finishSample();
        }
    } catch (...) {
        // The graph dies with the exception: keep no handles into it.
        uniqueKmerVertex.assign(uniqueKmerVertex.size(), SeqKmerGraph::nullVertex());
        inEdge_ = {};
        throw;
    }
    inEdge_ = {};
    built = true;
    for (const KmerVertex v : uniqueKmerVertex)
        if (v != SeqKmerGraph::nullVertex()) graph.vertexData(v).marker = '+';
}

void ReadSequenceKmerGraphBuilder::threadSequence(SeqKmerGraph& graph, const KmerSequence& kseq) {
    const SequenceForKmers& seq = *kseq.sequence;
    const uint32_t* index = kseq.kmerIndexes.data();
    const int32_t last = seq.stop - kmerSize;  // the last k-mer position
    int32_t p0 = 0;
    if (!seq.isRef) {
        p0 = seq.start;
        if (startAtExistingOnly) {
            while (p0 < last && uniqueKmerVertex[index[p0]] == SeqKmerGraph::nullVertex()) ++p0;
        } else {
            while (p0 < last && nonUniqueCount[index[p0]] != 0) ++p0;
        }
        if (p0 >= last) return;
    }
    const int32_t weight = seq.weight;
    KmerVertex start = uniqueKmerVertex[index[p0]];
    if (start == SeqKmerGraph::nullVertex()) {
        MultiSampleKmerVertex record;
        record.kmer = factory->kmer(index[p0]);
        record.id = graph.takeVertexId();
        record.kmerIndex = int32_t(index[p0]);
        start = graph.addVertex(record);
        if (nonUniqueCount[index[p0]] == 0) uniqueKmerVertex[index[p0]] = start;
    }
    if (countBackwards)
        countBackwardsFrom(graph, start, graph.vertexData(start).kmer->bases, kmerSize - 2, weight);

    auto& g = graph.storage();
    KmerVertex current = start;
    for (int32_t p = p0 + 1; p <= last; ++p) {
        const int32_t x = int32_t(index[p]);
        KmerVertex next = SeqKmerGraph::nullVertex();
        const KmerVertex only = uniqueKmerVertex[size_t(x)];
        if (only != SeqKmerGraph::nullVertex() && x != refSourceKmerIndex) {
            // A k-mer no sequence repeats has one vertex, the registered one
            // (the reference's first k-mer may have copies): the edge to it
            // is found by handle, without reading every target's record, and
            // most often is the one last taken into it.
            InEdge& last = inEdge_[size_t(x)];
            if (last.source == current) {
                graph.edgeData(last.edge).addWeight(weight);
                next = only;
            } else {
                for (auto [it, end] = boost::out_edges(current, g); it != end; ++it) {
                    if (boost::target(*it, g) == only) {
                        graph.edgeData(*it).addWeight(weight);
                        last = InEdge{current, *it};
                        next = only;
                        break;
                    }
                }
            }
        } else {
            for (auto [it, end] = boost::out_edges(current, g); it != end; ++it) {
                const KmerVertex target = boost::target(*it, g);
                if (graph.vertexData(target).kmerIndex == x) {
                    graph.edgeData(*it).addWeight(weight);
                    next = target;
                    break;
                }
            }
        }
        current = next != SeqKmerGraph::nullVertex()
                      ? next
                      : extendChainByOne(graph, current, seq, uint64_t(x));
    }

    if (seq.isRef) {
        if (refSourceKmerIndex != -1)
            throwUntranslated<std::runtime_error>(
                "Found two refSources! prev: " + std::to_string(refSourceKmerIndex) +
                ", new: " + std::to_string(graph.vertexData(start).kmerIndex) + " " +
                kmerVertexName(graph, start));
        refSourceKmerIndex = int32_t(index[0]);
        graph.refSource = start;
        graph.refSink = current;
        graph.refSourceKmerIndex = int32_t(index[p0]);
        graph.refSinkKmerIndex = int32_t(index[last]);
    }
}

// Credits a read that starts at v with the edges that led to v along the
// bases before its start k-mer's last base, at most kmerSize - 1 edges back.
void ReadSequenceKmerGraphBuilder::countBackwardsFrom(SeqKmerGraph& graph, KmerVertex v,
                                                      const char* kmer, int32_t pos,
                                                      int32_t weight) {
    if (pos < 0) return;
    auto& g = graph.storage();
    if (!countThroughBranches && boost::in_degree(v, g) != 1) return;
    for (auto [it, end] = boost::in_edges(v, g); it != end; ++it) {
        const KmerVertex u = boost::source(*it, g);
        const Kmer* uk = graph.vertexData(u).kmer;
        if (uk->bases[uk->length - 1] != kmer[pos]) continue;
        graph.edgeData(*it).addWeight(weight);
        countBackwardsFrom(graph, u, kmer, pos - 1, weight);
    }
}

void ReadSequenceKmerGraphBuilder::dumpThreading(const SeqKmerGraph& graph,
                                                 const SampleSequences& sample,
                                                 const KmerSequence& kseq) {
    const SequenceForKmers& seq = *kseq.sequence;
    std::fprintf(stderr, "threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, dotCounter++,
                 sample.sampleKey ? sample.sampleKey : "", seq.name ? seq.name : "", seq.start,
                 seq.stop);
    std::fflush(stderr);
    printKmerGraphToStderr(graph);
}

void ReadSequenceKmerGraphBuilder::collectKmerEvidence(const std::vector<int32_t>& kmerToNode,
                                                       std::vector<EvidenceSlot>& evidenceLists,
                                                       int32_t nodeCount) const {
    if (kmerToNode.size() < factory->size())
        PLX_THROW(std::invalid_argument, "k-mer evidence: the node map covers %d of %d k-mers",
                  int64_t(kmerToNode.size()), int64_t(factory->size()));
    if (nodeCount < 0 || evidenceLists.size() < 2 * size_t(nodeCount))
        PLX_THROW(std::invalid_argument, "k-mer evidence: %d slots for %d nodes",
                  int64_t(evidenceLists.size()), int64_t(nodeCount));
    for (const SampleSequences& sample : samples) {
        for (const KmerSequence& kseq : sample.sequences) {
            const SequenceForKmers& seq = *kseq.sequence;
            const size_t offset = seq.isRef ? 0 : size_t(nodeCount);
            for (int32_t p = seq.start; p <= seq.stop - kmerSize; ++p) {
                const int32_t n = kmerToNode[kseq.kmerIndexes[size_t(p)]];
                if (n < 0) continue;
                if (n >= nodeCount)
                    PLX_THROW(std::invalid_argument, "k-mer evidence: node %d of only %d nodes", n,
                              nodeCount);
                evidenceLists[offset + size_t(n)].entries.push_back(KmerEvidence{&seq, p});
            }
        }
    }
}

}  // namespace plx::GRAPH
