// The fixture of the SVSolver tests: a solver over a ten-base reference,
// random haplotypes and breakends as the loader makes them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/svsolver.h"
#include "readdata/reference/fahandle.h"

namespace plx {

// Each test gets its own temporary directory with a small indexed FASTA, and context_ holds a
// plain pointer to the reference that reference_ owns. Solvers take the address of context_, so a
// test's solvers should end with its body, before TearDown frees the reference.
class SVSolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/svsolverXXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        const std::string fasta = dir_ + "/ref.fa";
        std::FILE* f = std::fopen(fasta.c_str(), "w");
        std::fputs(">chr1\nACGTACGTAC\n", f);
        std::fclose(f);
        f = std::fopen((fasta + ".fai").c_str(), "w");
        // The index must match the FASTA byte for byte: 10 bases, starting after the 6 bytes of
        // the header line, with 10 bases and 11 bytes per line.
        std::fputs("chr1\t10\t6\t10\t11\n", f);
        std::fclose(f);
        reference_ = std::make_unique<FAHandle>(fasta.c_str());
        context_.reference = reference_.get();
    }
    void TearDown() override {
        reference_.reset();
        std::remove((dir_ + "/ref.fa").c_str());
        std::remove((dir_ + "/ref.fa.fai").c_str());
        rmdir(dir_.c_str());
    }

    // Pointers are taken only once args is complete, as growing it would move the strings. The
    // caller's options follow the default --vcf, so a test can name its own input.
    std::unique_ptr<SVSolver> solver(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"SVSolver", "--vcf", "in.vcf.gz"});
        args.push_back("out.vcf.gz");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        return std::make_unique<SVSolver>(&context_, int(argv.size() - 1), argv.data());
    }

    std::string randomBases(size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng_() % 4];
        return s;
    }

    // A breakend as the loader makes it: orientation from the ALT,
    // haplotype as given.
    static SVSolver::Breakend breakend(const std::string& contig, uint32_t pos, const std::string& alt,
                                       const std::string& hap, const std::string& cigar = "") {
        SVSolver::Breakend b;
        b.contig = contig;
        b.pos = pos;
        b.end = pos + 1;
        b.alt = alt;
        b.hap = hap;
        b.cigar = cigar;
        b.orientation = alt.front() != '.';
        b.support = 5;
        return b;
    }

    // A null result means either an unpaired breakend or no breakend on that contig.
    static const SVSolver::Adjacency* mate(const SVSolver& s, const std::string& contig) {
        for (const auto& [b, a] : s.breakends)
            if (b.contig == contig) return a;
        return nullptr;
    }

    std::string dir_;
    std::unique_ptr<FAHandle> reference_;
    AlgoContext context_;
    // The seed is fixed and googletest builds a new fixture per test, so each test draws the same
    // bases in whatever order the tests run.
    std::mt19937 rng_{182};
};

}  // namespace plx
