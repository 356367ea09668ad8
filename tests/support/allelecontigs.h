// Contigs named as GRCh38 names its HLA alleles, for the tests of whatever
// reads interval strings among a run's contigs, and a reference of them.
#pragma once

#include <string>
#include <vector>

#include "base/contig.h"
#include "support/testsupport.h"

namespace plx::testsupport {

// "HLA-B*07:02:01:01", "HLA-B*07:02:01" and "HLA-B*07:02" each make a text
// that names two contigs; "HLA-A*01:01:01:01" and "HLA-A*01:11N" one.
inline const std::vector<Contig> kAlleleContigs = {
    {"chr1", 0, 1000},          {"HLA-A*01:01:01:01", 0, 3503},
    {"HLA-A*01:11N", 0, 3000},  {"HLA-B*07:02:01:01", 0, 600},
    {"HLA-B*07:02:01", 0, 500}, {"HLA-B*07:02", 0, 400},
};

// dir/name, a FASTA of contigs (each all A, on one line) with its .fai;
// returns its path.
inline std::string writeReference(const TempDir& dir, const std::string& name,
                                  const std::vector<Contig>& contigs) {
    std::string fasta, fai;
    for (const Contig& c : contigs) {
        fasta += ">" + c.name + "\n";
        const std::string length = std::to_string(c.length);
        fai += c.name + "\t" + length + "\t" + std::to_string(fasta.size()) + "\t" + length + "\t" +
               std::to_string(c.length + 1) + "\n";
        fasta += std::string(c.length, 'A') + "\n";
    }
    const std::string path = dir.file(name);
    writeFile(path, fasta);
    writeFile(path + ".fai", fai);
    return path;
}

}  // namespace plx::testsupport
