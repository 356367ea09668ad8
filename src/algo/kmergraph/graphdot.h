// Graphviz dot text of the assembly graphs, for debugging: to a stream, to
// standard error, and the assemblers' dump points, which write a file in the
// system's temporary directory and/or standard error. Dumps never fail: a
// file that cannot be created is skipped.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

// Vertex names: "MV_<id>_<k-mer>" and "SV_<id>_<sequence>".
std::string kmerVertexName(const SeqKmerGraph& graph, KmerVertex v);
std::string seqVertexName(const SequenceGraph& graph, SeqVertex v);

// Edges first (edge-list order, a reference edge followed by its red line),
// then vertices; edges of multiplicity 1 to pruneFactor are dotted grey.
void printKmerGraph(const SeqKmerGraph& graph, std::ostream& out, int32_t pruneFactor, bool withHeader);
std::ostream& printSequenceGraph(const SequenceGraph& graph, std::ostream& out, int32_t pruneFactor,
                                 bool withHeader);
// With header and footer, nothing dotted.
void printKmerGraphToStderr(const SeqKmerGraph& graph);

// The assembler's dump switches.
struct GraphDumpSwitches {
    bool dumpGraphs = false;  // write each dump point's file
    int32_t debugFlags = 0;   // bit value 4: the file name and the text on standard error
    int32_t pruneFactor = 0;
};

// One dump point. fileName is written as one name in the temporary
// directory (TMPDIR, else /tmp): '/' becomes '_', and "." or ".." is refused
// (no file).
void dumpKmerGraph(const GraphDumpSwitches& switches, const SeqKmerGraph& graph, const std::string& fileName);
void dumpSequenceGraph(const GraphDumpSwitches& switches, const SequenceGraph& graph,
                       const std::string& fileName);

// Replaces whatever is at that name in the temporary directory (a planted
// link is removed, not followed) by a fresh file holding text. Failures are
// silent: debug files are a debugging aid.
void writeDebugFile(const std::string& fileName, const std::string& text);

// fileName as one path component ('/' replaced by '_'); empty when it is
// empty, "." or "..".
std::string dumpFileComponent(const std::string& fileName);

}  // namespace plx::GRAPH
