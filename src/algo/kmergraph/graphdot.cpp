// Dot text of the k-mer and sequence graphs and the dump points.
#include "algo/kmergraph/graphdot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "algo/kmergraph/kmerfactory.h"
#include "base/tempfile.h"

namespace plx::GRAPH {

namespace {

// Renders assembly graphs as Graphviz text and sends it to a stream, standard error or a debug
// file. One template walks any graph's edges and then its vertices, with callbacks supplying names
// and labels, so k-mer and sequence graphs share one format. The dump points pass through a second
// template that checks the switches, renders once into memory and hands the same text to the file
// writer, standard error or both.
constexpr const char* kHeader = "digraph assemblyGraphs {\n";
constexpr const char* kFooter = "}\n";

// Names and labels are bases, digits, '_' and the marker: nothing to escape.
template <class Graph, class NameOf, class LabelOf>
void writeDot(const Graph& graph, std::ostream& out, int32_t pruneFactor, bool withHeader, bool dotted,
              NameOf nameOf, LabelOf labelOf) {
    const auto& g = graph.storage();
    if (withHeader) out << kHeader;
    // Edge lines come first and name vertices before their own lines appear; dot permits this, and
    // the later vertex line adds label and shape.
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const auto& e = graph.edgeData(*it);
        const std::string from = nameOf(boost::source(*it, g));
        const std::string to = nameOf(boost::target(*it, g));
        out << '\t' << from << " -> " << to << " [";
        // With pruneFactor 2, multiplicities 1 and 2 are dotted while 0 and 3 are not; a factor of
        // 0 leaves an empty range, so nothing is dotted.
        if (dotted && e.multiplicity >= 1 && e.multiplicity <= pruneFactor) out << "style=dotted,color=grey,";
        out << "label=\"" << e.dotLabel() << "\"];\n";
        // In a plain digraph a repeated pair is a second edge, so a reference edge is drawn twice:
        // once labelled, once red.
        if (e.isRef) out << '\t' << from << " -> " << to << " [color=red];\n";
    }
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) {
        out << '\t' << nameOf(*vi) << " [label=\"" << labelOf(*vi);
        // A zero marker means none and must not reach the text as a NUL byte.
        if (const char marker = graph.vertexData(*vi).marker) out << marker;
        out << "\",shape=box]\n";
    }
    if (withHeader) out << kFooter;
}

void writeKmerDot(const SeqKmerGraph& graph, std::ostream& out, int32_t pruneFactor, bool withHeader,
                  bool dotted) {
    writeDot(
        graph, out, pruneFactor, withHeader, dotted, [&](KmerVertex v) { return kmerVertexName(graph, v); },
        [&](KmerVertex v) { return kmerVertexText(graph, v); });
}

// Writes text to stderr in one call, so that dumps of concurrent tasks mix
// less.
void toStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

template <class Graph, class Print>
void dumpGraph(const GraphDumpSwitches& switches, const Graph& graph, const std::string& fileName, Print print) {
    const bool toTrace = (switches.debugFlags & 4) != 0;
    // Leaves before any rendering, so a dump point that is switched off costs only this test.
    if (!switches.dumpGraphs && !toTrace) return;
    std::ostringstream text;
    print(graph, text, switches.pruneFactor, true);
    if (switches.dumpGraphs) writeDebugFile(fileName, text.str());
    if (toTrace) toStderr(fileName + "\n" + text.str());
}

}  // namespace

std::string kmerVertexName(const SeqKmerGraph& graph, KmerVertex v) {
    const MultiSampleKmerVertex& record = graph.vertexData(v);
    // The id keeps names distinct when several vertices carry the same k-mer; without it dot would
    // merge them into one node.
    std::string name = "MV_" + std::to_string(record.id) + "_";
    // The length is passed because the bases point into a longer sequence and have no terminator
    // at the end of the k-mer.
    if (record.kmer) name.append(record.kmer->bases, record.kmer->length);
    return name;
}

std::string seqVertexName(const SequenceGraph& graph, SeqVertex v) {
    const SeqStringVertex& record = graph.vertexData(v);
    return "SV_" + std::to_string(record.id) + "_" + record.sequence;
}

void printKmerGraph(const SeqKmerGraph& graph, std::ostream& out, int32_t pruneFactor, bool withHeader) {
    writeKmerDot(graph, out, pruneFactor, withHeader, true);
}

std::ostream& printSequenceGraph(const SequenceGraph& graph, std::ostream& out, int32_t pruneFactor,
                                 bool withHeader) {
    writeDot(
        graph, out, pruneFactor, withHeader, true, [&](SeqVertex v) { return seqVertexName(graph, v); },
        [&](SeqVertex v) { return graph.vertexData(v).sequence; });
    return out;
}

void printKmerGraphToStderr(const SeqKmerGraph& graph) {
    std::ostringstream text;
    writeKmerDot(graph, text, 0, true, false);
    toStderr(text.str());
}

void dumpKmerGraph(const GraphDumpSwitches& switches, const SeqKmerGraph& graph, const std::string& fileName) {
    dumpGraph(switches, graph, fileName, printKmerGraph);
}

void dumpSequenceGraph(const GraphDumpSwitches& switches, const SequenceGraph& graph,
                       const std::string& fileName) {
    dumpGraph(switches, graph, fileName, printSequenceGraph);
}

void writeDebugFile(const std::string& name, const std::string& text) {
    const std::string component = dumpFileComponent(name);
    if (component.empty()) return;
    std::string file;
    try {
        file = systemTempDirectory() + "/" + component;
    } catch (const std::exception&) {
        return;
    }
    // A missing file is the normal first-dump case; any other unlink error means the name cannot
    // be freed, so the dump is skipped.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return;
    // O_EXCL makes the open fail if something takes the name after the unlink, so an existing file
    // is never written into.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        // One write may accept only part of the text, so each round resumes at offset done; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
}

std::string dumpFileComponent(const std::string& fileName) {
    // These names denote directories or nothing, and replacing slashes would not change them.
    // Others pass: "../x.dot" becomes ".._x.dot".
    if (fileName.empty() || fileName == "." || fileName == "..") return std::string();
    std::string name = fileName;
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

}  // namespace plx::GRAPH
