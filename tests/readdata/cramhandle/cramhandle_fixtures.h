// Shared set-up of the CRAM handle tests: a reference handle with its CRAM
// cache, records read through a handle or an iterator as SAM text, samtools
// output in the same shape, a generated, indexed CRAM of several contigs
// made by samtools from a seeded BAM and a seeded reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/cram/cram_fixtures.h"
#include "readdata/cram/cram_records.h"
#include "readdata/cramhandle/cramimpl.h"
#include "readdata/reference/cramref.h"
#include "readdata/reference/fahandle.h"
#include "support/bam_fixtures.h"

namespace plx::cramhandletest {

using namespace testsupport;

// A FASTA handle whose CRAM cache is forgotten before it goes away. Handles
// reading with it must be destroyed first.
struct Reference {
    explicit Reference(const std::string& path) : fasta(std::make_unique<FAHandle>(path.c_str())) {}
    ~Reference() {
        CramRef::forget(fasta.get());
        fasta.reset();
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    FAHandle* get() const { return fasta.get(); }
    std::unique_ptr<FAHandle> fasta;
};

// A record as samtools view prints it: fields 1-11 and its tags, normalised.
inline std::string samLine(const BamRecord* r, const BamHeader* h,
                           const std::vector<std::string>& dropTags = {}) {
    const std::string tags = cramtest::samTags(r);
    return cramtest::normaliseSamLine(bamtest::samColumns(r, h) + (tags.empty() ? "" : "\t" + tags), dropTags);
}

// Every record of the handle in file order.
inline std::vector<std::string> readAll(BAMHandle& handle, const std::vector<std::string>& dropTags = {}) {
    handle.getHeader();
    std::vector<std::string> out;
    bamtest::HeldRecord rec;
    while (handle.read(&rec.rec) > 0) out.push_back(samLine(rec, handle.header, dropTags));
    return out;
}

inline std::vector<std::string> normalisedLines(const std::string& text,
                                                const std::vector<std::string>& dropTags = {}) {
    std::vector<std::string> out;
    for (const std::string& l : lines(text)) {
        if (!l.empty() && l[0] != '@') out.push_back(cramtest::normaliseSamLine(l, dropTags));
    }
    return out;
}

// Where the first difference is, for a failure message; long lines (reads
// of many CIGAR operations) around the first byte that differs.
inline std::string firstDifference(const std::vector<std::string>& ours, const std::vector<std::string>& want) {
    for (size_t i = 0; i < std::min(ours.size(), want.size()); ++i) {
        if (ours[i] == want[i]) continue;
        const std::string& a = ours[i];
        const std::string& b = want[i];
        if (a.size() <= 1000 && b.size() <= 1000) {
            return "record " + std::to_string(i) + "\n ours: " + a + "\n want: " + b;
        }
        const size_t shorter = std::min(a.size(), b.size());
        const size_t at = size_t(std::mismatch(a.begin(), a.begin() + long(shorter), b.begin()).first - a.begin());
        const size_t from = at > 200 ? at - 200 : 0;
        return "record " + std::to_string(i) + " from byte " + std::to_string(from) + " (differs at " +
               std::to_string(at) + ")\n ours: " + a.substr(0, 60) + " ... " + a.substr(from, 400) +
               "\n want: " + b.substr(0, 60) + " ... " + b.substr(from, 400);
    }
    return "sizes " + std::to_string(ours.size()) + " and " + std::to_string(want.size());
}

// Contig names and lengths of the generated BAM.
struct GeneratedContig {
    const char* name;
    int length;
};
inline const std::vector<GeneratedContig>& generatedContigs() {
    static const std::vector<GeneratedContig> contigs = {
        {"ctg1", 300000}, {"ctg2", 80000}, {"ctgEmpty", 1000}, {"ctg3", 5000}, {"ctg4", 1200000}};
    return contigs;
}

// A generated CRAM with everything it was made from.
struct GeneratedCram {
    std::string bam;    // the source
    std::string fasta;  // its reference, with .fai
    std::string cram;   // with samtools' .crai beside it
};

// A seeded reference for the generated BAM's contigs, the BAM itself (piles,
// spliced and zero-length reads, placed unmapped mates, unplaced reads) and
// its CRAM in version, with small slices so that windows cross many.
inline GeneratedCram generateCram(const TempDir& dir, const std::string& version, int reads = 8000) {
    GeneratedCram out;
    out.fasta = dir.file("generated.fa");
    {
        std::ofstream fa(out.fasta);
        std::mt19937 rng(5);
        for (const GeneratedContig& c : generatedContigs()) {
            fa << ">" << c.name << "\n";
            for (int i = 0; i < c.length; ++i) {
                fa << "ACGT"[rng() & 3];
                if (i % 60 == 59 || i + 1 == c.length) fa << "\n";
            }
        }
    }
    if (run("samtools faidx " + quote(out.fasta)) != 0) return {};
    out.bam = bamtest::generateMediumBam(dir, reads);
    if (out.bam.empty()) return {};
    out.cram = dir.file("generated" + version + ".cram");
    const std::string cmd = cramtest::offlineSamtoolsEnv(dir) + "samtools view -C -T " + quote(out.fasta) +
                            " --output-fmt-option version=" + version +
                            " --output-fmt-option seqs_per_slice=300 -o " + quote(out.cram) + " " + quote(out.bam) +
                            " && samtools index " + quote(out.cram);
    if (run(cmd + " 2>/dev/null") != 0) return {};
    return out;
}

}  // namespace plx::cramhandletest
