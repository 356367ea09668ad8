// The end of a Corsinth run: the structural-variant calling stage on the
// sorted evidence files, the merge of its calls into the small-variant VCF
// (small calls near a PASS SV masked), the joins of the partial files of
// sharded runs, and the removal of intermediate files. Failures throw
// std::runtime_error naming the file; an output whose merge fails is not
// left under its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/tnsv.h"

namespace plx {

class FAHandle;
class ReadCache;
class thread_coop;
struct VCFRecordView;

// Removes path, then path + index suffix for every suffix rule whose
// extension ends path (".bam" .bai; ".cram" .crai, .bai; ".vcf"/".gvcf"
// .idx; ".gz" .tbi), in that order. -1 at the first failing removal (the
// rest is not tried), else 0.
int removeFileAndIndex(const std::string& path);

// [start, end) of the genome that an SV record keeps clear of small calls.
struct SVMaskRange {
    int32_t start = 0;
    int32_t end = 0;
};

// The record's [POS-1, END) (END from INFO, else POS-1 + length of REF),
// widened for an IMPRECISE call by the CIPOS lower and CIEND upper bounds,
// then by ext on both sides (clamped at 0).
SVMaskRange computeSVMaskRange(const VCFRecordView& view, int32_t ext);

// A new empty intermediate file for the run writing outputPath: Algo::tempfile
// in tempDir, or without one in the output's directory, so that the name is
// always unique and created exclusively and no file of the user's is taken
// over.
std::string intermediateFile(const std::string& tempDir, const std::string& outputPath,
                             const std::string& file, int keep);

// What the SV calling stage of a run is given.
struct SVStageRun {
    std::string name = "Corsinth";
    thread_coop* pool = nullptr;
    std::string outputPath;  // the final VCF: the intermediates are named from it
    std::string tempDir;     // empty: the intermediates go beside the output
    std::string dataEvidencePath, mateEvidencePath;
    TNsvParams param;                  // the algo's own
    TNsvParams stageParam;             // the evidence stage's copy
    std::vector<std::string> samples;  // normal, then tumor
    const char* mapCommand = nullptr;  // the realignment command, null for none
    bool outputPileup = false;
    bool debug = false;
    FAHandle* reference = nullptr;
    ReadCache* reads = nullptr;
    int32_t tumorSampleId = -1;
};

// Runs the SV calling stage into a new SV VCF and returns its path. The SV
// VCF and the realignment scratch name are files created exclusively with
// unique names, so no existing file is taken over.
std::string runSVStage(const SVStageRun& run);

// What the output merge is given.
struct SVOutputMerge {
    std::string name = "Corsinth";
    std::string smallVcfPath;
    std::string svVcfPath;  // made by runSVStage; removed after the merge
    std::string outputPath;
    int32_t maskExt = 0;  // 0: no small call is masked
    // Contig order; null: the contig lines of the small-variant header.
    FAHandle* reference = nullptr;
    std::string dataEvidencePath, mateEvidencePath;
    // The user named these files (pre_output, sv_data_tmp_output,
    // sv_mate_tmp_output): they stay.
    bool smallVcfGiven = false, dataEvidenceGiven = false, mateEvidenceGiven = false;
    bool keepTmpOutput = false;  // every intermediate stays
};

// Writes the small-variant records and the PASS (or ".") SV records in
// genome order into one indexed VCF at outputPath, under the small-variant
// header with the SV header's new definitions; with a mask extension, small
// records overlapping the mask of a neighbouring written or pending SV are
// dropped. Then removes the intermediates the run made. Both inputs must be
// sorted by reference contig order and position.
void mergeSVOutputs(const SVOutputMerge& merge);

// Kinds of partial-file merge: small-variant VCFs or gVCFs, data evidence,
// mate evidence.
enum : int32_t { kSVMergeVcf = 1, kSVMergeData = 2, kSVMergeMate = 3 };

// Joins the partial files of sharded runs into one indexed output, whatever
// their order: small-variant VCFs are checked and put in genome order
// (partialVcfsToMerge), evidence files of the other kind, of another
// reference, cut short or holding a line twice are refused.
void mergeSVPartialFiles(int32_t kind, const std::vector<std::string>& paths,
                         const std::string& outputPath, const std::string& name);

}  // namespace plx
