// The header of an alignment output: described by a BamHeaderBuilder whose
// empty parts default to the merged input header, given one consistent @PG
// chain by addProgramRecord, and turned into a plain BamHeader for the BAM
// and CRAM writers.
#pragma once

#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/contig.h"

namespace plx {

class MergedBamHeader;
struct BamHeader;

// Header lines are their text without the newline: "@" + type, then
// tab-separated TAG:VALUE fields.
struct BamHeaderBuilder {
    MergedBamHeader* inputHeader = nullptr;  // not owned; the source of every default
    std::string hdLine;                      // empty: "@HD\tVN:1.5\tSO:coordinate"
    std::vector<Contig> contigs;             // empty: the merged input contigs
    std::vector<std::string> rgLines;        // empty: the inputs' @RG lines
    std::vector<std::string> pgLines;        // no default; see addProgramRecord
    std::vector<std::string> coLines;        // empty: the inputs' @CO lines
    std::vector<std::string> otherLines;     // empty: the inputs' other lines
    std::set<std::string> programIds;        // @PG IDs placed by addProgramRecord
    std::set<std::string> chainEnds;         // merged input @PG IDs no record names in PP
};

// A new header (free it with bam_header_clear, then free) holding the
// builder's contigs and text.
BamHeader* buildBamHeader(const BamHeaderBuilder& b);

// Merges the inputs' @PG records into pgLines the first time (IDs made
// unique, PP links kept), then appends this program's record once for every
// chain end. Throws std::runtime_error on an input with invalid @PG lines,
// before changing anything.
void addProgramRecord(BamHeaderBuilder& b, const std::string& id, const std::string& commandLine,
                      const std::string& programName);

// out = "@" + type, then ID first when present and every other tag in
// ascending order, each as "\tTAG:VALUE". Returns out.
std::string& formatHeaderLine(std::string& out, const char* type,
                              const std::map<std::string, std::string>& tags);
std::string& formatProgramLine(std::string& out, const std::map<std::string, std::string>& tags);

// Each line followed by "\n".
void writeHeaderLines(std::ostream& stream, const std::vector<std::string>& lines);

}  // namespace plx
