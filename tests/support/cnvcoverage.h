// The copy-number algo's inputs without reads: targets and coverage files
// made at test time.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "support/testsupport.h"

namespace plx::testsupport {

// Read counts for the CNV algo without reads: fifty named targets of 200
// bases on chr1 and chr2 (800 apart from base 500, unpadded), and coverage
// files of eight normals and of a tumour with a gain on chr1. A reference
// needs chr1 and chr2 of at least 24 kb.
struct CnvCoverageSet {
    testsupport::TempDir dir;
    std::string targets = dir.file("targets.bed"), normals = dir.file("normals.tsv"),
                tumour = dir.file("tumour.tsv");

    CnvCoverageSet() {
        std::string bed, normalRows, tumourRows;
        const char* header =
            "##fileFormat  = tsv\n##title= Read counts per target and "
            "sample\ncontig\tstart\tstop\tname";
        for (const auto& [contig, count] : {std::pair{"chr1", 30}, std::pair{"chr2", 20}}) {
            for (int i = 0; i < count; ++i) {
                char row[96];
                std::snprintf(row, sizeof row, "%s\t%d\t%d\t%s_t%04d", contig, 500 + 800 * i,
                              700 + 800 * i, contig, i);
                bed += std::string(row) + "\n";
                normalRows += row;
                for (int j = 0; j < 8; ++j)
                    normalRows +=
                        "\t" + std::to_string((60 + 13 * ((i * 7 + j * 3) % 11)) * (4 + j) / 4);
                normalRows += "\n";
                const bool gain = contig == std::string("chr1") && i >= 10 && i < 20;
                tumourRows += std::string(row) + "\t" +
                              std::to_string((60 + 13 * ((i * 7 + 5) % 11)) * (gain ? 3 : 2)) +
                              "\n";
            }
        }
        testsupport::writeFile(targets, bed);
        testsupport::writeFile(
            normals, std::string(header) + "\tN1\tN2\tN3\tN4\tN5\tN6\tN7\tN8\n" + normalRows);
        testsupport::writeFile(tumour, std::string(header) + "\ttumour\n" + tumourRows);
    }

    std::string algo() const {
        return "--algo CNV --target " + quote(targets) + " --target_padding 0 ";
    }
    std::string createPon(const std::string& pon) const {
        return algo() + "--coverage " + quote(normals) + " --create_pon " + quote(pon);
    }
    std::string call(const std::string& pon, const std::string& out) const {
        return algo() + "--coverage " + quote(tumour) + " --nperm 100 --pon " + quote(pon) + " " +
               quote(out);
    }
};

}  // namespace plx::testsupport
