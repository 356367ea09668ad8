// A RefSeq gene table (the 16-column layout with a leading bin column, one
// transcript per line): the protein-coding transcripts with known coding
// ends, per contig, and their genes, for finding the genes an interval
// touches. Coordinates are 0-based, ends exclusive, as in the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plx {

struct RefSeqGene;

struct Transcript {
    int32_t bin = 0;
    int32_t txStart = 0, txEnd = 0;
    int32_t cdsStart = 0, cdsEnd = 0;
    int32_t exonCount = 0;
    std::vector<int32_t> exonStarts, exonEnds, exonFrames;
    int32_t score = 0;
    int32_t cdsStartStat = 0, cdsEndStat = 0;  // none, unk, incmpl, cmpl
    std::string name;
    const std::string* contig = nullptr;  // the key of its contig's list
    RefSeqGene* gene = nullptr;

    // An exon of the transcript overlaps [beg, end).
    bool overlapsExon(int beg, int end) const;
};

struct RefSeqGene {
    int32_t id = 0;  // 0, 1, ... in order of first appearance
    std::string name;
    std::vector<Transcript*> transcripts;  // file order
};

class RefSeq {
  public:
    RefSeq();
    ~RefSeq();
    RefSeq(const RefSeq&) = delete;
    RefSeq& operator=(const RefSeq&) = delete;

    // Reads the file into the empty table; false after a message on
    // standard error.
    bool load(const char* path);
    // The contig's transcripts (file order) with an exon overlapping
    // [beg, end); true when any.
    bool findTranscripts(const char* contig, int beg, int end, std::vector<Transcript*>& out) const;
    // Their genes in transcript order, each once or once per transcript.
    bool lookup(const char* contig, int beg, int end, std::vector<RefSeqGene*>& genes,
                bool countPerTranscript) const;

    const std::vector<RefSeqGene*>& genesById() const { return byId_; }
    int32_t transcriptCount() const { return transcriptCount_; }
    int32_t exonCount() const { return exonCount_; }

  private:
    // A contig's transcripts (file-order indexes) by ascending start, with
    // the largest end among the first i + 1, so that lookups skip the
    // transcripts that end or start away from the interval.
    struct StartIndex {
        std::vector<int32_t> order;
        std::vector<int32_t> maxEnd;
    };
    template <class Visit>
    void forEachOverlap(const char* contig, int beg, int end, Visit visit) const;

    std::map<std::string, std::vector<Transcript*>> byContig_;
    std::map<std::string, StartIndex> byStart_;
    std::map<std::string, RefSeqGene> byName_;
    std::vector<RefSeqGene*> byId_;
    std::vector<std::unique_ptr<Transcript>> transcripts_;
    int32_t transcriptCount_ = 0;
    int32_t exonCount_ = 0;
};

}  // namespace plx
