// A seeded FASTA with its .fai for the reference-cache tests: mixed-case
// bases on 60-base lines; the expected (upper-case) sequences come back.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/fahandle.h"

namespace plx::cramreftest {

struct Contig {
    std::string name;
    uint32_t length;
};

// Writes path and path.fai; returns each contig's bases upper-cased.
inline std::vector<std::string> writeFasta(const std::string& path, const std::vector<Contig>& contigs,
                                           uint32_t seed) {
    std::mt19937 rng(seed);
    FaiIndex fai;
    std::vector<std::string> upper;
    std::ofstream out(path, std::ios::binary);
    uint64_t offset = 0;
    for (const Contig& c : contigs) {
        const std::string head = ">" + c.name + " made by a test\n";
        out << head;
        offset += head.size();
        FaiEntry e{int32_t(fai.names.size()), c.length, 60, 61, offset};
        std::string bases(c.length, 'N'), text;
        for (uint32_t i = 0; i < c.length; ++i) {
            bases[i] = "ACGTacgtNn"[rng() % 10];
            text += bases[i];
            if ((i + 1) % 60 == 0 || i + 1 == c.length) text += '\n';
        }
        out << text;
        offset += text.size();
        for (char& b : bases) b = char(std::toupper(static_cast<unsigned char>(b)));
        upper.push_back(std::move(bases));
        fai.entries.emplace(c.name, e);
        fai.names.push_back(c.name);
    }
    out.close();
    writeFaiIndex(fai, (path + ".fai").c_str());
    return upper;
}

}  // namespace plx::cramreftest
