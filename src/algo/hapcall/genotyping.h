// The genotyping of one position of an active region: per-read allele
// likelihoods from the read-versus-haplotype matrix, the alternate-allele
// limit, per-sample genotype likelihoods, and the phaser of a region's
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algo/hapcall/varmap.h"
#include "algo/vcall/genotype.h"
#include "algo/vcall/readclip.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

class Phaser;

// The pileup sample of read: its read group's sample, 0 without one.
size_t sampleOfRead(const Read& read);

// The allele likelihoods of every read at pos: row r of out (columns =
// alleles + 1 values, column 0 the reference) holds, per column, the best
// likelihood over the column's supporting haplotypes; with nonRefLast the
// last column is <NON_REF> (the best minus the margin to the second best
// of the others). Reads outside [pos, pos + maxRef + 2) and rows marked in
// the matrix keep a marker. scores receives each column's sum, the
// reference's set to 0.
void readAlleleLikelihoods(std::span<const ReadClip> clips, std::span<const double> matrix,
                           size_t nHaps, const std::vector<std::vector<int32_t>>& support,
                           size_t columns, Locus pos, int32_t maxRef, bool nonRefLast,
                           std::vector<double>& out, std::vector<double>& scores);

// Keeps the maxAlts alternate alleles of highest score (ties to the first),
// packing the likelihood rows, alleles and support lists; no change with
// maxAlts 0 or at most maxAlts alleles. ranked and keptColumns are scratch.
// Returns the number of columns left.
size_t limitAltAlleles(size_t maxAlts, size_t nReads, std::span<const double> scores,
                       std::vector<double>& likelihoods, std::vector<Allele>& alleles,
                       std::vector<std::vector<int32_t>>& support, std::vector<double>& ranked,
                       std::vector<size_t>& keptColumns);

// Each sample's genotype likelihoods (out has one entry per sample, reads
// of a later sample go to the last) from the rows of likelihoods with
// `columns` values each, normalised to the best and rounded to 0.1.
void genotypeLikelihoodsOf(std::span<const ReadClip> clips, std::span<const double> likelihoods,
                           size_t columns, int32_t ploidy, std::vector<GenotypeLikelihoods>& out);

// Marks as poor the rows of the reads whose full span misses [from, to):
// they take no part in the record's annotations.
void markReadsOffRecord(std::span<const ReadClip> clips, Locus from, Locus to, size_t columns,
                        std::vector<double>& likelihoods);

// How a region's records are phased: pairwise, or through the haplotype
// graph.
enum class PhasingMethod { kPairwise, kGraph };

// The phaser of a region over its haplotypes; it phases records as they
// are held.
std::unique_ptr<Phaser> makePhaser(PhasingMethod method, const std::vector<Allele>& haplotypes,
                                   std::vector<VCFRecord>& records);

}  // namespace plx
