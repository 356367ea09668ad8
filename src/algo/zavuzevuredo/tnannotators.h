// The annotation keys of the tumor/normal caller that the general annotator
// set lacks, and the functions that fill three of them: the read-orientation
// counts (ALT_F1R2, ALT_F2R1, REF_F1R2, REF_F2R1, FOXOG), the best-two-alleles
// pick and the shortest repeat unit (RU, RPA).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/readclip.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

// Indexes of the highest and second-highest of row[0 .. n); a value must
// beat the held one by more than 1e-6, so earlier indexes win near-ties.
// Both -1 for n <= 0.
std::pair<int, int> bestTwoAlleles(const double* row, int n);

// The five read-orientation keys of one sample of record: per clip a row of
// altCount + 1 log10 likelihoods (REF first). A clip counts when its row is
// scored, its flag word has 0x80, its read is of sampleIndex, its mapping
// quality is neither 0 nor 255 (unless anyMapq), it is paired, and its best
// allele beats the second by more than 0.2; REF or ALT altIndex only.
void addOxoGReadCounts(VCFRecord& record, const std::vector<ReadClip>& clips,
                       const std::vector<int>& readFlags, const std::vector<double>& likelihoods,
                       int altCount, int altIndex, int sampleIndex, const std::string& sampleName,
                       bool anyMapq);

// The per-sample rank sums of one record: over the reads of sampleIndex that
// cover the event (flag 0x80), have a usable mapping quality (unless
// anyMapq) and whose best allele, by more than 0.2, is REF or ALT altIndex,
// FORMAT "BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS",
// "ReadPosRankSumPS" (rank-sum z of ALT against REF), "ReadPosEndDistPS"
// (mean distance to the nearer read end) and "NBQPS" (mean ALT base quality
// within 5 bases of the record), each "%.3f" and only when it is a number.
// A read's bases past its short fragment (clampToFragment) give no offset.
void addPerSampleRankSums(VCFRecord& record, const std::vector<ReadClip>& clips,
                          const std::vector<int>& readFlags, const std::vector<double>& likelihoods,
                          int altCount, int altIndex, int sampleIndex, const std::string& sampleName,
                          bool anyMapq);

// The length of the shortest unit whose repeats make up s[0 .. n); n when
// none is shorter.
int shortestRepeatUnit(const char* s, int n);

}  // namespace plx
