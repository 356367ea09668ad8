// The two local assemblers' flows: sequences of a region, graph attempts per
// k-mer size or the multi-k-mer refinement, and the hand-over of the
// resulting paths to the haplotype aligner.
#include "algo/assembler/localassembler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "algo/kmergraph/danglingrecovery.h"
#include "algo/kmergraph/graphprune.h"
#include "algo/kmergraph/kmerfactory.h"
#include "algo/kmergraph/readthreading.h"
#include "algo/graphsimplify/bestpaths.h"
#include "algo/graphsimplify/simplify.h"
#include "algo/kmerpathgraph/kmerpathrefine.h"
#include "algo/kmerpathgraph/kmerpathgraph.h"
#include "algo/vcall/readclip.h"
#include "base/errorformat.h"
#include "stats/log10math.h"
#include "base/logger.h"
#include "base/profile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"

namespace plx {

using GRAPH::GraphBuildResult;
using GRAPH::KmerPathGraph;
using GRAPH::ReadSequenceKmerGraphBuilder;
using GRAPH::ReadSequenceList;
using GRAPH::SeqKmerGraph;
using GRAPH::SequenceGraph;
using GRAPH::SeqVertex;

namespace {

// Built on first call and shared by the functions of this file.
const Logger& assemblerLog() {
    static const Logger logger("HCAssembler");
    return logger;
}

// Expands to two declarations, so it needs a braced scope of its own and cannot be the unbraced
// body of an if. The static makes the counter lookup happen once per place of use, while the timer
// runs until the enclosing scope ends.
#define PLX_ASSEMBLY_TIMER(var, name)                                  \
    static ProfileCounter* const var##Counter = getProfileCounter(name); \
    ProfileTimer var(var##Counter)

// The sample key shared by the reference and the given alleles.
const char* const kUnnamedSample = "XXX_UNNAMED_XXX";

// One set of values for the whole process: initParameters writes it, estimateParameter and the
// trace of runLocalAssembly_ read it. There is no lock, so initParameters has to be finished
// before assemblers run on other threads.
MultiKmerThresholds& thresholds() {
    static MultiKmerThresholds values;
    return values;
}

// fmt must hold exactly one conversion, for an int. Text beyond 255 characters is cut off.
std::string formatText(const char* fmt, int32_t value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

std::string locationOf(const Haplotype& ref) {
    return locationText(ref.location.contig, ref.location.start, ref.location.stop);
}

// Logs a swallowed error when the region asks for it.
void logSwallowed(int32_t debugFlags, const std::exception& e) {
    // Any nonzero flag is enough. With all flags zero the failed graph or alignment just drops out
    // of the result without a trace.
    if (debugFlags != 0) assemblerLog().log(kLogError, "%s", e.what());
}

}  // namespace

// --- sequences of a region ---

AssemblerBase::~AssemblerBase() = default;

// Turns the reference, the alleles and the clips into one list, in that order. Each clip gives its
// bases [qbeg, qend), with qualities adjusted for overlapping mates first and then, if asked, for
// mismatches at loci whose value reaches nocallThreshold. locusValues may be null, which switches
// that second step off, and is otherwise indexed by offset from the reference start.
std::unique_ptr<ReadSequenceList> AssemblerBase::buildSequenceList(
    const std::vector<ReadClip>& clips, const Haplotype& ref, const std::vector<const Haplotype*>& alleles,
    FILE* debug, int32_t minSegmentLength, const std::vector<double>* locusValues, double nocallThreshold,
    bool cleanNocall) const {
    static ProfileCounter* const counter = getProfileCounter("\"assemble_addRead\"");
    ProfileTimer timer(counter);
    // The quality floor passes through a signed byte: 20 stays 20, but 200 would arrive as -56.
    auto list = std::make_unique<ReadSequenceList>(minSegmentLength, int32_t(int8_t(minBaseQual)));
    list->addSequence("ref", kUnnamedSample, ref.bases, 0, int32_t(ref.length), 1, true);
    for (const Haplotype* allele : alleles)
        list->addSequence("activeAllele", kUnnamedSample, allele->bases, 0, int32_t(allele->length), 1000, false);

    // Loci are listed when their value is below the threshold, the opposite side of the test that
    // zeroes qualities further down.
    if (debug) {
        std::fputs("sorted read clips : \n", debug);
        if (locusValues) {
            std::fputs("active locus in active region:\n", debug);
            for (size_t i = 0; i < locusValues->size(); ++i)
                if ((*locusValues)[i] < nocallThreshold)
                    std::fprintf(debug, "%lu:%f ", static_cast<unsigned long>(ref.location.start + int64_t(i)),
                                 (*locusValues)[i]);
            std::fputs("\n", debug);
        }
    }

    // Scratch buffers, kept outside the loop so that their storage is reused from clip to clip.
    std::vector<uint8_t> mateQuals;
    std::vector<uint8_t> quals;  // indexed by read offset, as the list wants them
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        Read* read = clip.read;
        // An empty or inverted range has no bases to add, and the length computed from it below
        // would not be valid.
        if (clip.qend <= clip.qbeg) continue;
        // Only a read whose qualities change is copied.
        const uint8_t* q = read->quals();
        if (clip.mate || (cleanNocall && locusValues)) {
            quals.assign(q, q + read->length);
            q = quals.data();
        }
        // Overlapping mates: shared bases capped at 20, disagreements at 0.
        if (clip.mate) {
            // kept[0] belongs to read offset qbeg while quals starts at offset 0, hence the shift
            // in the copy. Bases outside the clip keep the read's own qualities.
            const uint8_t* kept = clip.getQuals(mateQuals);
            std::copy(kept, kept + (clip.qend - clip.qbeg), quals.begin() + clip.qbeg);
        }
        // Comparing a base with the reference needs a position for it, so only bases inside
        // aligned blocks are looked at; the others keep their quality. This runs after the mate
        // step and can therefore zero a quality that step has just capped.
        if (cleanNocall && locusValues) {
            const char* bases = read->bases();
            AlignmentBlockIter it;
            read->beginBlocks(it, clip.rbeg, clip.rend, kBlockMatch);
            while (read->nextBlock(it)) {
                for (int32_t r = it.refBegin, o = it.queryBegin; r < it.refEnd; ++r, ++o) {
                    // Offset into the window: with a reference starting at 1000, position 1005 is
                    // offset 5. Blocks can reach past either end of the window, and locusValues
                    // may be shorter than the reference, so both bounds are tested.
                    const int64_t at = int64_t(r) - ref.location.start;
                    if (at < 0 || at >= int64_t(ref.length) || at >= int64_t(locusValues->size())) continue;
                    if (o < clip.qbeg || o >= clip.qend) continue;
                    // Example with a threshold of 10: a mismatch at a locus of value 12 gets
                    // quality 0, the same mismatch at a locus of value 3 keeps its quality.
                    // Matching bases are left alone at either locus.
                    if (bases[o] != ref.bases[at] && (*locusValues)[size_t(at)] >= nocallThreshold)
                        quals[size_t(o)] = 0;
                }
            }
        }
        // Shows the clip as the list will receive it: the qualities are the adjusted ones, written
        // as characters offset by 33, so quality 20 appears as '5'. The position is one-based.
        if (debug) {
            const char* sample = read->readGroup ? read->readGroup->sample.c_str() : "";
            std::fprintf(debug, "%s %d:%u:%s\n", sample, int(i), unsigned(clip.rbeg + 1), read->name);
            std::fwrite(read->bases() + clip.qbeg, 1, size_t(clip.qend - clip.qbeg), debug);
            std::fputs(" Q:", debug);
            for (int32_t o = clip.qbeg; o < clip.qend; ++o) std::fputc(char(q[o] + 33), debug);
            std::fputs("\n", debug);
        }
        // q may point into quals, which is overwritten by the next clip that needs a copy and is
        // gone once this function returns, so the pointer is good for this call only.
        list->addRead(read, clip.qbeg, clip.qend, q);
    }
    return list;
}

// --- the single-graph assembler ---

HCLocalAssembler::~HCLocalAssembler() = default;

// No locus values are passed, so mismatches are not zeroed here; mate overlaps still are adjusted.
std::unique_ptr<ReadSequenceList> HCLocalAssembler::addReads(const std::vector<ReadClip>& clips,
                                                             const Haplotype& ref,
                                                             const std::vector<const Haplotype*>& alleles,
                                                             FILE* debug, int32_t minSegmentLength) {
    return buildSequenceList(clips, ref, alleles, debug, minSegmentLength, nullptr, 0.0, false);
}

void HCLocalAssembler::dumpKmerPoint(const SeqKmerGraph& graph, const KMerFactory& factory,
                                     const ReadSequenceKmerGraphBuilder& builder, const std::string& name) const {
    if (!dumpPointActive()) return;
    GRAPH::dumpKmerGraph(dumpSwitches(), graph, name);
    // The graph's condensed form, for reading alongside the dot text. The
    // condensing keys vertices by k-mer, so a graph with a repeated k-mer
    // (several vertices of one k-mer) has none.
    std::unordered_set<int32_t> kmers;
    for (auto [v, end] = boost::vertices(graph.storage()); v != end; ++v)
        if (!kmers.insert(graph.vertexData(*v).kmerIndex).second) return;
    // The conversion serves the printout only, so its failure is logged and the assembly goes on.
    try {
        KmerPathGraph paths;
        GRAPH::convertKmerGraphToKmerPathGraph(factory, graph, paths, builder);
        paths.print(stderr);
    } catch (const std::exception& e) {
        logSwallowed(debugFlags, e);
    }
}

// Builds and cleans the graph for one k. A null return means k was rejected: no graph, a cycle, or
// too little complexity. Otherwise the status tells what came out: 0 has no graph, 1 lost a
// reference end in the clean-up, 2 is usable. createGraphs counts any non-null return as success,
// so the choice between null and a bad status decides whether larger sizes are tried.
std::unique_ptr<GraphBuildResult> HCLocalAssembler::createGraph(ReadSequenceList* list, const Haplotype& ref,
                                                                int32_t k, bool acceptLowComplexity,
                                                                bool allowRepeatedRefKmers) {
    // With a reference of 20 bases and k = 25 this returns status 0 rather than null. createGraphs
    // then has a result and does not go on to still larger sizes, and assemble passes over it
    // because its status is not 2.
    if (int64_t(ref.length) < k) return std::make_unique<GraphBuildResult>(0, nullptr);

    const std::string location = locationOf(ref);
    const auto pointName = [&](const char* stage) {
        return location + "-sequenceGraph." + std::to_string(k) + stage;
    };
    KMerFactory factory;
    // The builder is handed the addresses of factory and list, and both it and the factory are
    // used again by the dumps below, so they live to the end of the function.
    ReadSequenceKmerGraphBuilder builder(k, &factory, list, !recoverDangling, sampleCapacity,
                                         allowRepeatedRefKmers);
    std::unique_ptr<SeqKmerGraph> graph;
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble_buildGraph\"");
        graph = builder.buildGraph(&kmerVertexCounter, debugFlags);
    }
    if (graph) dumpKmerPoint(*graph, factory, builder, pointName(".0.0.raw_readthreading_graph.dot"));

    // The verdict is carried in a flag so that each stage stays inside its own timed block; the
    // return for a rejected k comes in the third one. Until then graph may be null, so failed has
    // to be tested before graph is dereferenced.
    bool failed = false;
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble_kg_op1\"");
        if (!graph) {
            // Tested before pruning, so a cycle rejects k even if it lies on a weak chain that
            // pruning would have removed.
            failed = true;
        } else if (GRAPH::hasCycle(*graph)) {
            failed = true;
            if (dumpGraphs)
                assemblerLog().log(kLogInfo,
                                   "Not using kmer size of %d in read threading assembler because it contains a cycle",
                                   k);
        } else {
            bool complex = true;
            // Counts k-mers by index in two parallel tables and asks for at least four unique ones
            // per repeated one: 10 repeated k-mers pass with 40 unique ones and fail with 39.
            // Without repeated k-mers the test passes whatever the unique count.
            if (!acceptLowComplexity && !builder.nonUniqueCount.empty()) {
                int64_t nonUnique = 0, unique = 0;
                for (size_t i = 0; i < builder.nonUniqueCount.size(); ++i) {
                    if (builder.nonUniqueCount[i] != 0) ++nonUnique;
                    // The vertex table may be shorter than the count table; an index past its end
                    // has no unique vertex.
                    if (i < builder.uniqueKmerVertex.size() &&
                        builder.uniqueKmerVertex[i] != SeqKmerGraph::nullVertex())
                        ++unique;
                }
                complex = unique >= 4 * nonUnique;
            }
            if (!complex) {
                failed = true;
                if (dumpGraphs)
                    assemblerLog().log(kLogInfo,
                                       "Not using kmer size of %d in read threading assembler because it does not "
                                       "produce a graph with enough complexity",
                                       k);
            } else {
                GRAPH::pruneLowWeightChains(pruneFactor, *graph);
                dumpKmerPoint(*graph, factory, builder, pointName(".0.0.pruneLowWeightChains.dot"));
            }
        }
    }
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble_kg_op2\"");
        // Runs on the pruned graph, tails before heads, with the factor already used for pruning.
        // The order matters because each step changes the graph the next one sees.
        if (!failed && recoverDangling) {
            GRAPH::DanglingBranchRecovery recovery(factory, *graph);
            recovery.recoverDanglingTails(pruneFactor, minDanglingLength);
            dumpKmerPoint(*graph, factory, builder, pointName(".0.0.recoverDanglingTails.dot"));
            recovery.recoverDanglingHeads(pruneFactor, minDanglingLength);
            dumpKmerPoint(*graph, factory, builder, pointName(".0.0.recoverDanglingHeads.dot"));
        }
    }
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble_kg_op3\"");
        if (failed) return nullptr;
        if (cleanKmerGraph) {
            GRAPH::removeVerticesOffRefPaths(*graph);
            dumpKmerPoint(*graph, factory, builder, pointName(".0.1.cleaned_readthreading_graph.dot"));
        }
    }
    std::unique_ptr<SequenceGraph> seq;
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble_sg_create\"");
        seq = GRAPH::toSequenceGraph(*graph, &seqVertexCounter);
        if (dumpPointActive())
            GRAPH::dumpSequenceGraph(dumpSwitches(), *seq, pointName(".0.1.initial_seqgraph.dot"));
        // The raw graph leaves with status 2 but without cleanupSeqGraph, so its promise of a
        // distinct source and sink does not hold for it.
        if (returnRawSeqGraph) return std::make_unique<GraphBuildResult>(2, std::move(seq));
    }
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble_sg_clean\"");
        if (dumpGraphs) assemblerLog().log(kLogInfo, "Using kmer size of %d in read threading assembler", k);
        if (dumpPointActive())
            GRAPH::dumpSequenceGraph(dumpSwitches(), *seq, pointName(".0.2.initial_seqgraph.dot"));
        // Cuts non-reference branches that lead into the reference source or out of its sink while
        // the chains are still unmerged; cleanupSeqGraph starts by zipping them.
        cleanNonRefPaths(*seq);
    }
    const int32_t status = cleanupSeqGraph(*seq);
    return std::make_unique<GraphBuildResult>(status, std::move(seq));
}

// Reduces the graph to what lies on paths between the reference ends and merges what can be
// merged. Returns 1 when the reference source or sink is missing after the first simplification,
// and 2 when the graph is ready for the path search.
int32_t HCLocalAssembler::cleanupSeqGraph(SequenceGraph& graph) {
    const std::string prefix = formatText("sequenceGraph.%d.", graph.kmerSize);
    const auto dump = [&](const char* stage) {
        if (dumpPointActive()) GRAPH::dumpSequenceGraph(dumpSwitches(), graph, prefix + stage);
    };
    dump("1.dot");
    GRAPH::zipLinearChains(graph);
    dump("2.zipped.dot");
    removeSingletonOrphanVertices(graph);
    dump("3.removeSingletonOrphanVertices.dot");

    // Keep what is connected to the reference source, edges taken either way.
    const SeqVertex source = graph.referenceSource();
    if (source != SequenceGraph::nullVertex()) {
        // A vertex is marked when it is pushed, so it is stacked once even if many edges lead to
        // it. Taking in-edges matters for a branch such as X in X->R2 beside R1->R2: from R1 it is
        // reached only backwards through R2.
        std::unordered_set<SeqVertex> reached{source};
        std::vector<SeqVertex> stack{source};
        while (!stack.empty()) {
            const SeqVertex v = stack.back();
            stack.pop_back();
            for (auto [e, end] = boost::out_edges(v, graph.storage()); e != end; ++e) {
                const SeqVertex t = boost::target(*e, graph.storage());
                if (reached.insert(t).second) stack.push_back(t);
            }
            for (auto [e, end] = boost::in_edges(v, graph.storage()); e != end; ++e) {
                const SeqVertex s = boost::source(*e, graph.storage());
                if (reached.insert(s).second) stack.push_back(s);
            }
        }
        // Collected first and removed afterwards, because removing a vertex would invalidate the
        // iterator standing on it. The collected descriptors must stay valid while other vertices
        // are removed.
        std::vector<SeqVertex> drop;
        for (auto [v, end] = boost::vertices(graph.storage()); v != end; ++v)
            if (!reached.count(*v)) drop.push_back(*v);
        for (SeqVertex v : drop) graph.removeVertex(v);
    } else {
        // Without a reference source nothing counts as connected, so the graph is emptied and the
        // test for the reference ends below returns 1.
        std::vector<SeqVertex> all;
        for (auto [v, end] = boost::vertices(graph.storage()); v != end; ++v) all.push_back(*v);
        for (SeqVertex v : all) graph.removeVertex(v);
    }
    dump("3.pruned.dot");

    GRAPH::simplifyGraph(traceOn(), graph, prefix + "1_", INT_MAX);
    dump("4.merged.dot");
    // assemble skips a graph of status 1, since a path search needs both ends.
    if (graph.referenceSource() == SequenceGraph::nullVertex() ||
        graph.referenceSink() == SequenceGraph::nullVertex())
        return 1;

    // Dropping vertices can leave new chains and mergeable neighbours behind, hence a second
    // simplification after it.
    GRAPH::removeVerticesOffRefPaths(graph);
    GRAPH::simplifyGraph(traceOn(), graph, prefix + "2_", INT_MAX);

    // A single vertex gets an empty sink so that source and sink differ.
    if (boost::num_vertices(graph.storage()) == 1) {
        const SeqVertex only = *boost::vertices(graph.storage()).first;
        // The added vertex carries no bases, so the path through it spells the same sequence as
        // the single vertex did.
        GRAPH::SeqStringVertex empty;
        empty.id = graph.takeVertexId();
        const SeqVertex sink = graph.addVertex(empty);
        graph.addEdge(only, sink, GRAPH::SimpleEdge(true, 0));
    }
    dump("5.final.dot");
    return 2;
}

// Tries all configured sizes and keeps each graph obtained, so results may hold several. Only when
// none came out, and low complexity was not already accepted, are larger sizes tried, up to the
// first success.
void HCLocalAssembler::createGraphs(ReadSequenceList* list, const Haplotype& ref,
                                    std::vector<std::unique_ptr<GraphBuildResult>>& results) {
    // An exception counts as a failed attempt, so one size cannot stop the others.
    const auto attempt = [&](int32_t k, bool lowComplexity, bool repeatedRefKmers) {
        try {
            auto result = createGraph(list, ref, k, lowComplexity, repeatedRefKmers);
            if (result) {
                results.push_back(std::move(result));
                return true;
            }
        } catch (const std::exception& e) {
            logSwallowed(debugFlags, e);
        }
        return false;
    };
    for (int32_t k : *kmerSizes) attempt(k, acceptLowComplexity, allowRepeatedRefKmers);
    if (!results.empty() || acceptLowComplexity) return;
    // No size gave a graph: larger ones, the last accepting anything.
    const int32_t largest = *std::max_element(kmerSizes->begin(), kmerSizes->end());
    // With a largest size of 25 the attempts are 35, 45, 55, 65, 75 and 85. Only the one at 85
    // lifts the limits on complexity and on repeated reference k-mers. kmerSizes must not be
    // empty, which assemble checks beforehand.
    for (int32_t step = 1; step <= 6; ++step) {
        const bool last = step == 6;
        if (attempt(largest + 10 * step, last, last || allowRepeatedRefKmers)) return;
    }
}

void HCLocalAssembler::assemble(ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet* set) {
    if (!kmerSizes || kmerSizes->empty())
        PLX_THROW(std::invalid_argument, "The assembler was given no k-mer sizes");
    // Added ahead of the graphs, so the set has the reference even when no graph succeeds.
    set->add(&ref);
    std::vector<std::unique_ptr<GraphBuildResult>> results;
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble\"");
        createGraphs(list, ref, results);
    }
    // Borrowed pointers: results owns the graphs and has to outlive the call of
    // findBestHaplotypes.
    std::vector<GraphBuildResult*> checked;
    {
        PLX_ASSEMBLY_TIMER(timer, "\"checkGraph\"");
        for (auto& result : results) {
            // Also guards the dereference below, as a result of status 0 has a null graph.
            if (result->status != 2) continue;
            try {
                GRAPH::checkReferencePath(*result->graph, ref.sequence());
                checked.push_back(result.get());
            } catch (const std::exception& e) {
                logSwallowed(debugFlags, e);
            }
        }
    }
    PLX_ASSEMBLY_TIMER(timer, "\"findHaplotype\"");
    findBestHaplotypes(checked, ref, set);
}

// Searches and aligns graph by graph. An error skips the rest of that graph only, and the
// following ones are still processed.
void HCLocalAssembler::findBestHaplotypes(const std::vector<GraphBuildResult*>& graphs, const Haplotype& ref,
                                          AssemblyResultSet* set) {
    if (ref.length == 0) {
        assemblerLog().log(kLogWarn, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> paths;
    for (GraphBuildResult* result : graphs) {
        try {
            GRAPH::findBestPaths(*result->graph, maxPathsPerGraph, paths, traceOn());
            static ProfileCounter* const counter = getProfileCounter("\"assemble_computecigar\"");
            ProfileTimer timer(counter);
            // The k-mer size is taken from the graph, since the graphs of one region can differ in
            // it.
            alignGraphHaplotypes(paths, *set, ref.location, ref.bases, int32_t(ref.length), iterativeThreshold,
                                 alignmentWorkspace(), result->graph->kmerSize, assemblerLog(), dumpGraphs);
        } catch (const std::exception& e) {
            logSwallowed(debugFlags, e);
        }
    }
}

// --- sequence-graph clean-ups ---

namespace {

// Removes the non-reference edges reached breadth first from start's
// in-edges (upstream) or out-edges (downstream), a reference edge ending
// the walk along it. An edge reached twice is queued once: a later visit
// would find it already removed.
void removeNonRefEdgesFrom(SequenceGraph& graph, SeqVertex start, bool upstream) {
    auto& g = graph.storage();
    std::vector<GRAPH::SeqEdge> queue;
    // Edges are told apart by the address of their property, which is stable while the edge exists
    // and differs between parallel edges. No edge is added during the walk, so a freed address
    // cannot come back as another edge.
    std::unordered_set<const void*> queued;
    const auto pushEdgesOf = [&](SeqVertex v) {
        const auto push = [&](const GRAPH::SeqEdge& e) {
            if (queued.insert(e.get_property()).second) queue.push_back(e);
        };
        if (upstream) {
            for (auto [e, end] = boost::in_edges(v, g); e != end; ++e) push(*e);
        } else {
            for (auto [e, end] = boost::out_edges(v, g); e != end; ++e) push(*e);
        }
    };
    pushEdgesOf(start);
    // Walked by index, and the edge copied out, because pushEdgesOf can reallocate the queue
    // during the step.
    for (size_t i = 0; i < queue.size(); ++i) {
        const GRAPH::SeqEdge e = queue[i];
        if (graph.edgeData(e).isRef) continue;
        // The far vertex is read before the edge is removed, as the descriptor is invalid
        // afterwards. Going upstream from S in A->B->S, taking B->S queues A->B and then removes
        // B->S; the next step removes A->B, leaving A and B isolated.
        pushEdgesOf(upstream ? boost::source(e, g) : boost::target(e, g));
        boost::remove_edge(e, g);
    }
}

}  // namespace

// Does nothing unless both reference ends exist. The orphan removal comes last because the two
// walks delete edges only and leave isolated vertices behind.
void cleanNonRefPaths(SequenceGraph& graph) {
    const SeqVertex source = graph.referenceSource();
    const SeqVertex sink = graph.referenceSink();
    if (source == SequenceGraph::nullVertex() || sink == SequenceGraph::nullVertex()) return;
    removeNonRefEdgesFrom(graph, source, true);
    removeNonRefEdgesFrom(graph, sink, false);
    removeSingletonOrphanVertices(graph);
}

// An isolated reference source is kept: when the whole reference has been merged into one vertex,
// that vertex has no edges and would otherwise be lost. cleanupSeqGraph later gives it a sink.
void removeSingletonOrphanVertices(SequenceGraph& graph) {
    auto& g = graph.storage();
    std::vector<SeqVertex> drop;
    for (auto [v, end] = boost::vertices(g); v != end; ++v) {
        if (boost::in_degree(*v, g) == 0 && boost::out_degree(*v, g) == 0 && !graph.isReferenceSource(*v))
            drop.push_back(*v);
    }
    for (SeqVertex v : drop) graph.removeVertex(v);
}

// --- the multi-k-mer assembler ---

const MultiKmerThresholds& multiKmerThresholds() {
    return thresholds();
}

// Log10 of the chance of fewer than successes hits in depth draws of probability 10^log10p, summed
// over 0 to successes - 1. For depth 10, probability 0.5 and successes 2 that is (1 + 10) / 1024,
// about -1.97. The term for 0 hits is always included, so successes of 0 gives the same as 1.
double log10LowerTail(int32_t depth, int32_t successes, double log10p) {
    double tail = log10BinomialProbability(depth, 0, log10p);
    for (int32_t i = 1; i < successes; ++i)
        tail = approximateLog10SumLog10(tail, log10BinomialProbability(depth, i, log10p));
    return tail;
}

// The low quantile of a k-mer's coverage for n reads that each show it with probability p. rate
// must be below 1: the running sum stays under exp(e), so a larger rate would never be reached.
int32_t kmerCoverageQuantile(int32_t n, double p, double rate, double z) {
    const double e = n * p;
    // Small means use the Poisson sum, with rate divided by exp(-e) once instead of scaling each
    // term. For n = 20, p = 0.5 and rate = 0.01, e is 10 and t about 220; the sums run 1, 11, 61,
    // 227.7, so the result is 3.
    if (e < 100) {
        const double f = std::exp(-e);
        const double t = rate / f;
        double sum = 1, term = 1;
        int32_t j = 0;
        while (t > sum) {
            ++j;
            term *= e / j;
            sum += term;
        }
        return j;
    }
    // Larger means use the normal approximation, truncated to an integer: n = 400, p = 0.5 and z =
    // 3 give 200 - 3 * 10 = 170.
    return int32_t(e - z * std::sqrt(e * (1 - p)));
}

// Fills the shared thresholds from one set of assumptions about reads and allele fraction.
// readLength must be greater than k and af above 0, or the logarithm below has no finite value.
void MultiKmerAssembler::initParameters(int32_t k, int32_t pruneFactor, double af, double rate, double readLength) {
    MultiKmerThresholds& t = thresholds();
    t.af = af;
    t.rate = rate;
    t.log10Rate = std::log10(rate);
    // Chance that a read both carries the allele and spans a given k-mer. With af 0.2, reads of
    // 150 and k = 25 it is 0.2 * 125 / 150, or 1/6. For pruneFactor 2 and rate 0.01 the search
    // below then ends at depth 40: the chance of fewer than 2 such reads is about 0.0135 at 35 and
    // 0.006 at 40.
    const double p = std::log10(af * (readLength - k) / readLength);
    // Bounded: a rate no depth reaches leaves the search at the largest
    // depth a region can have.
    int32_t depth = 10;
    while (log10LowerTail(depth, pruneFactor, p) >= t.log10Rate && depth < INT32_MAX - 5) depth += 5;
    t.minDepth = depth;
    // Raises z in steps of 0.2 until the normal distribution up to z exceeds 1 - rate: a rate of
    // 0.01 stays at 3.0, a rate of 0.001 ends near 3.2. The bound of 40 stops the search when rate
    // is so small that 1 - rate rounds to 1.
    double z = 3.0;
    while (!(0.5 * std::erfc(-z / std::sqrt(2.0)) > 1 - rate) && z < 40) z += 0.2;
    t.z = z;
}

// Adapts minKmerSize and pruneFactor to the depth minDp and the read length L. Both are members
// and stay changed, so a further call on the same object starts from the raised values. Below the
// depth found by initParameters nothing changes.
void MultiKmerAssembler::estimateParameter(int32_t L) {
    const MultiKmerThresholds& t = thresholds();
    if (minDp < t.minDepth) return;
    // Grows k by 5 while it is below 0.6 * L and the larger k still keeps the chance of fewer than
    // pruneFactor reads within the rate. For L = 150 a start at 25 can reach 90. The first step
    // that fails returns at once, so pruneFactor is raised only when k got all the way.
    while (0.6 * L > minKmerSize) {
        const int32_t c = minKmerSize + 5;
        const double p = std::log10((L - c) * t.af / L);
        if (log10LowerTail(minDp, pruneFactor, p) > t.log10Rate) return;
        minKmerSize = c;
    }
    const int32_t h = kmerCoverageQuantile(minDp, (L - minKmerSize) * t.af / L, t.rate, t.z);
    // Only ever raises the factor, and by the quantile no further than maxPruneFactor: from 2 with
    // a limit of 10, a quantile of 170 gives 10 and a quantile of 1 leaves 2.
    pruneFactor = std::max(pruneFactor, std::min(maxPruneFactor, h));
}

MultiKmerAssembler::~MultiKmerAssembler() = default;

// The locus values are passed even when cleanNocallBase is off; they then affect the debug text
// only.
std::unique_ptr<ReadSequenceList> MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips,
                                                               const Haplotype& ref,
                                                               const std::vector<const Haplotype*>& alleles,
                                                               FILE* debug, int32_t minSegmentLength,
                                                               const std::vector<double>& locusValues) {
    return buildSequenceList(clips, ref, alleles, debug, minSegmentLength, &locusValues, nocallQualThreshold,
                             cleanNocallBase);
}

// Defined here, where KmerPathGraph is a complete type, which destroying the owned graph requires.
PathGraphBuildResult::PathGraphBuildResult() = default;
PathGraphBuildResult::PathGraphBuildResult(PathGraphBuildResult&&) noexcept = default;
PathGraphBuildResult& PathGraphBuildResult::operator=(PathGraphBuildResult&&) noexcept = default;
PathGraphBuildResult::~PathGraphBuildResult() = default;

// Order matters: the size limit and estimateParameter settle minKmerSize, maxKmerSize and
// pruneFactor, which buildPathGraph reads. Path search and alignment follow only for status 2;
// otherwise the set gets nothing but the reference.
void MultiKmerAssembler::runLocalAssembly_(ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet* set) {
    // The limit stays raised for later calls on this object. buildPathGraph gives up when the
    // reference is shorter than it.
    maxKmerSize = std::max(maxKmerSize, list->maxLength);
    {
        PLX_ASSEMBLY_TIMER(timer, "\"estimateParameter\"");
        estimateParameter(avgReadLen(*list));
    }
    if (traceOn())
        std::fprintf(stderr,
                     "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d "
                     "maxKmerSize=%d pruneFactor=%d\n",
                     minDp, thresholds().af, avgReadLen(*list), minKmerSize, maxKmerSize, pruneFactor);
    set->add(&ref);
    PathGraphBuildResult result;
    {
        PLX_ASSEMBLY_TIMER(timer, "\"assemble\"");
        result = buildPathGraph(list, ref);
    }
    if (result.status == 2) {
        PLX_ASSEMBLY_TIMER(timer, "\"findHaplotype\"");
        findHaplotypes(result, ref, set, list);
    }
}

// Builds a pruned k-mer graph at minKmerSize, converts it to a path graph and then refines that
// for k growing by one per round. current holds the latest state and next receives the following
// one. Status 2 is set only at the very end, so each early return hands back a result the caller
// ignores.
PathGraphBuildResult MultiKmerAssembler::buildPathGraph(ReadSequenceList* list, const Haplotype& ref) {
    PathGraphBuildResult result;
    if (int64_t(ref.length) < maxKmerSize || maxKmerSize < minKmerSize) return result;

    const std::string location = locationOf(ref);
    const int32_t k = minKmerSize;
    auto current = std::make_unique<KmerPathGraph>();
    auto next = std::make_unique<KmerPathGraph>();
    {
        // Factory, builder and k-mer graph live in this block only; the refinement works on
        // current alone.
        KMerFactory factory;
        int32_t vertexCounter = 0;
        ReadSequenceKmerGraphBuilder builder(k, &factory, list, false, 1, true);
        std::unique_ptr<SeqKmerGraph> graph;
        {
            PLX_ASSEMBLY_TIMER(timer, "\"assemble_buildGraph\"");
            graph = builder.buildGraphAllUnique(&vertexCounter, debugFlags);
        }
        const std::string stem = location + "-sequenceGraph." + std::to_string(k) + ".0.0.";
        if (dumpPointActive()) GRAPH::dumpKmerGraph(dumpSwitches(), *graph, stem + "raw_readthreading_graph.dot");
        int64_t nonPath = 0;
        {
            PLX_ASSEMBLY_TIMER(timer, "\"assemble_kg_op1\"");
            GRAPH::pruneLowWeightChains(pruneFactor, *graph);
            const auto& g = graph->storage();
            for (auto [v, end] = boost::vertices(g); v != end; ++v) {
                const int32_t kmerIndex = graph->vertexData(*v).kmerIndex;
                // The reference ends count as non-path vertices whatever their degree. A plain
                // reference chain therefore counts 2, and one simple bubble on it adds its fork
                // and its join, making 4.
                const bool pathVertex = boost::in_degree(*v, g) == 1 && boost::out_degree(*v, g) == 1 &&
                                        kmerIndex != graph->refSourceKmerIndex &&
                                        kmerIndex != graph->refSinkKmerIndex;
                if (!pathVertex) ++nonPath;
            }
            if (dumpPointActive())
                GRAPH::dumpKmerGraph(dumpSwitches(), *graph,
                                     stem + "pruneLowWeightChains_" + std::to_string(pruneFactor) + "_" +
                                         std::to_string(nonPath) + ".dot");
        }
        // Checked before the conversion, so a heavily branched region costs no refinement. A count
        // equal to the limit still passes.
        if (nonPath > maxNonPathVertices) {
            assemblerLog().log(kLogWarn, "failed to assemble %s due to big non_path_vertex_num %d\n",
                               location.c_str(), int(nonPath));
            return result;
        }
        PLX_ASSEMBLY_TIMER(timer, "\"assemble_convert_kmergarph\"");
        GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, *current, builder);
        if (dumpPointActive()) {
            std::fputs("Converted ", stderr);
            current->print(stderr);
        }
    }

    // checkLoop stays set until a round finds no loop, and only from then on is longIndel
    // meaningful.
    bool checkLoop = true, longIndel = false;
    int32_t topChange = 0;
    const bool trace = dumpGraphs || traceOn();
    for (int32_t kNext = minKmerSize;;) {
        ++kNext;
        // maxKmerSize is a soft bound: rounds continue beyond it while a loop or a long indel
        // remains.
        if (kNext > maxKmerSize && !checkLoop && !longIndel) break;
        bool finished = false;
        {
            PLX_ASSEMBLY_TIMER(timer, "\"assemble_kp_fixup\"");
            bool loopFree = true;
            // Loops are no longer looked for once a round was free of them. The search for long
            // indels starts in that same round and is repeated until it finds none.
            if (checkLoop) {
                if (current->hasLoop()) {
                    loopFree = false;
                    if (traceOn()) std::fputs("Graph has loop\n", stderr);
                } else {
                    longIndel = current->hasLongIndel(longIndelLimit);
                    checkLoop = false;
                }
            } else if (longIndel) {
                longIndel = current->hasLongIndel(longIndelLimit);
            }
            if (longIndel && traceOn()) std::fputs("Graph has long indel\n", stderr);
            const bool connectSingle = loopFree && !longIndel;
            // Reads current, writes next and gathers split-off sequences in result.pieces over all
            // rounds. The integer division makes the size flag true from k = 33 on when
            // maxKmerSize is 100.
            GRAPH::fixupKmerPathGraph(*current, *next, result.pieces, std::string(ref.sequence()),
                                      kNext >= maxKmerSize / 3, trace, connectSingle);
            // The check is repeated only once k has passed the last answer: after an answer of 40
            // the next check comes at k = 41. An answer of maxKmerSize or more ends the refinement
            // early.
            if (connectSingle && topChange < kNext) {
                PLX_ASSEMBLY_TIMER(check, "\"assemble_kp_check\"");
                topChange = GRAPH::nextKmerSizeTopChange(*next, maxKmerSize);
                if (traceOn()) std::fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
                finished = topChange >= maxKmerSize;
            }
        }
        // Has to come before the break, since the graph of this round is still in next and current
        // is what gets returned.
        std::swap(current, next);
        if (finished) break;
    }
    result.status = 2;
    result.graph = std::move(current);
    return result;
}

// Cuts records down to the maxHaplotypes best ones in ranking order. When there are no more than
// that, or when the comparison would be too large, records stay as they are.
void MultiKmerAssembler::selectHaplotype(std::vector<HaplotypeInfo>& records, const Haplotype& ref,
                                         const ReadSequenceList& list) const {
    const size_t n = records.size();
    if (n <= size_t(std::max(maxHaplotypes, 0))) return;
    const size_t m = list.sequences.size();
    // The ranking searches every read sequence in every haplotype, so its cost grows with the
    // product; 10,000 of each already reaches the limit. All records then go on to the alignment.
    if (double(n) * double(m) >= 1e8) {
        assemblerLog().log(kLogWarn, "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                           locationOf(ref).c_str(), static_cast<unsigned long>(m), static_cast<unsigned long>(n));
        return;
    }
    PLX_ASSEMBLY_TIMER(timer, "\"selectHaplotype\"");
    // Points into the strings of records, which must not be moved or changed until evaluateHaps
    // has returned.
    std::vector<const char*> bases;
    bases.reserve(n);
    for (const HaplotypeInfo& r : records) bases.push_back(r.bases.c_str());
    std::vector<HapCoverInfo> ranked;
    evaluateHaps(list, bases, ranked);
    std::vector<HaplotypeInfo> kept;
    kept.reserve(size_t(maxHaplotypes));
    // ranked has one entry for each of the n records and n is above maxHaplotypes, so the index is
    // in range. Each hapIndex occurs once, so no record is moved from twice.
    for (int32_t i = 0; i < maxHaplotypes; ++i) kept.push_back(std::move(records[size_t(ranked[size_t(i)].hapIndex)]));
    records = std::move(kept);
}

void MultiKmerAssembler::findHaplotypes(PathGraphBuildResult& result, const Haplotype& ref, AssemblyResultSet* set,
                                        ReadSequenceList* list) {
    if (ref.length == 0) {
        assemblerLog().log(kLogWarn, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> records;
    result.graph->enumeratePaths(records, traceOn());
    // Pieces may fall short of the window ends, which is why computeCigar is used below rather
    // than the form that aligns every record as it is.
    records.insert(records.end(), result.pieces.begin(), result.pieces.end());
    // Selecting before the alignment spares the dropped candidates their alignment.
    selectHaplotype(records, ref, *list);
    PLX_ASSEMBLY_TIMER(timer, "\"assemble_computecigar\"");
    try {
        // minKmerSize is the value after estimateParameter, the size the first graph was built
        // with.
        computeCigar(records, *set, ref.location, ref.bases, int32_t(ref.length), iterativeThreshold,
                     alignmentWorkspace(), minKmerSize, assemblerLog(), alignFlag, debugFlags);
    } catch (const std::exception& e) {
        logSwallowed(debugFlags, e);
    }
}

}  // namespace plx
