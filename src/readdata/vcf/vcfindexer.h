// The genome index of a sorted VCF-shaped text file (data lines start with
// CHROM, POS, ID and REF), built in place or while copying the file to an
// output that is BGZF-compressed when its name ends in ".gz".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace plx {

// With output null, indexes input in place; otherwise copies input (read
// from stream when given, from standard input when input is "-") to output
// and indexes the copy. Refuses unsorted input. Throws std::runtime_error.
void indexVcfFile(const char* input, const char* output, FILE* stream);

// Where a VCF-shaped data line lies on its contig.
struct VCFLineSpan {
    std::string_view chrom;
    int64_t pos = 0;     // POS as written
    uint32_t start = 0;  // POS - 1, 0 for a POS below 1
    uint32_t end = 0;    // exclusive: INFO END= when given, else start + length of REF
};

// Reads the span of one data line (its line end may be included); false
// when the line has no REF column.
bool parseVCFLineSpan(const char* line, size_t length, VCFLineSpan& span);

}  // namespace plx
