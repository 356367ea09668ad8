// The text the structural-variant detection run writes its calls into before
// the final sort: its header and every line form. Printers write plain
// fprintf lines; write errors stay in the stream and are reported when the
// text is closed (SVText::close).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plx {

class FAHandle;

// The run's "Current mem: M; peak mem: P" line on stderr, after prefix.
void svMemoryLine(const char* prefix);

// The unsorted SV text of one run: created exclusively, closed with its
// write errors reported.
class SVText {
  public:
    SVText() = default;
    SVText(const SVText&) = delete;
    SVText& operator=(const SVText&) = delete;
    ~SVText();

    // Throws std::runtime_error "Failed to open file %s: %s" when path
    // exists or cannot be created. The file is recorded for the clean-up of
    // a failing run (base/cleanup.h); removing it is the owner's job.
    void create(const std::string& path);
    // Throws "Failed to close file %s: %s" when a write or the close failed.
    void close();

    // The header of the text; a normal column follows the tumor's only when
    // normalSample is not empty, and the lines then carry one too.
    void writeHeader(bool synMode, const std::string& tumorSample, const std::string& normalSample);

    // The REF base of a line at the 1-based pos: the reference's (upper
    // case, 'N' for a code other than ACGT) when the text has a reference
    // holding pos, else the base the caller derived from its evidence.
    char refBase(const char* contig, int64_t pos, char derived) const;

    std::FILE* file = nullptr;
    std::string path;
    bool normalColumn = true;
    // Not owned; null: REF bases come from the evidence.
    FAHandle* reference = nullptr;
};

// One candidate structural variant whose junction goes to realignment.
struct SVRealignRecord {
    std::string seq;       // the junction sequence
    std::string contig;    // of both ends
    std::string seq2;      // second junction, two-ended records only
    int32_t support = 0;
    int32_t posA = 0, posB = 0;
    int32_t junction = 0;   // offset of the junction in seq
    int32_t junction2 = 0;  // in seq2
    int32_t realignEnd = 0;  // -1 first end only, 1 second end only, 0 both
    double mapq[4] = {};
    float ratioA = 0, ratioB = 0;
    std::vector<float> covA, covB;
    char base = 'N';  // REF of the output line
};

// The printers write REF (and the REF base inside a breakend ALT) through
// SVText::refBase: the refBase arguments are the evidence's guesses.

// Two breakend lines with mate brackets, QUAL the rounded score, FILTER
// "q<threshold>" below the threshold.
void printBreakendPair(SVText& out, bool firstIsL, bool secondIsR, const char* insertFirst,
                       const char* insertSecond, const char* contig1, double score,
                       double threshold, const char* contig2, int32_t pos1, int32_t pos2,
                       char refBase1, char refBase2, int32_t support1, int32_t depth1,
                       int32_t support2, int32_t depth2);
// One INS line with the declared symbolic allele <INS>; the inserted
// length is unknown (SVLEN=.).
void printInsertion(SVText& out, const char* contig, int32_t pos, char refBase, int32_t support2,
                    double score, double threshold, int32_t depth1, int32_t support1,
                    int32_t depth2);
// One imprecise symbolic line (to standard error for another mate contig
// with writeInterContig); svCount advances in every case.
void printImpreciseSV(SVText& out, const char* type, const char* contig, int32_t a, int32_t b,
                      uint32_t& svCount, char refBase, bool writeInterContig,
                      const char* mateContig);
struct ImpreciseWindow {
    uint32_t* svCount;
    uint32_t minSize;
    uint32_t maxSize;
    char refBase;
    bool writeInterContig;
};
void printImpreciseInRange(SVText& out, const char* type, const char* contig, int32_t a, int32_t b,
                           const ImpreciseWindow& w);
// One imprecise line per record whose span fits [minSize, maxSize].
void printImpreciseList(const std::vector<SVRealignRecord>& records, SVText& out, const char* type,
                        uint32_t& svCount, uint32_t minSize, uint32_t maxSize,
                        bool writeInterContig);
// One DEL or DUP line per duplication/deletion record whose span fits.
void printDupDelList(const std::vector<SVRealignRecord>& records, SVText& out, uint32_t& svCount,
                     uint32_t minSize, uint32_t maxSize);
// An imprecise join of two contigs: one BND line on each, naming the other;
// svCount advances once.
void printImpreciseFusion(SVText& out, const char* contigA, int32_t posA, char baseA,
                          const char* contigB, int32_t posB, uint32_t& svCount);
// A DEL (q > p) or DUP within the size window on one contig; on another
// mate contig an imprecise fusion of the two.
void printSizedSV(SVText& out, const char* typeA, const char* typeB, const char* contig,
                  const char* mateContig, int32_t p, int32_t q, int32_t r, uint32_t& svCount,
                  uint32_t minSize, uint32_t maxSize, char refBase);

}  // namespace plx
