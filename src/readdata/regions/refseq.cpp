// Loading a RefSeq gene table and finding the genes whose exons an interval
// touches. Load failures print their message and return false.
#include "readdata/regions/refseq.h"

#include <stdio.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/errorformat.h"

namespace plx {

namespace {

// A row needs at least this many tab-separated fields, because load reads up to index 15; further
// fields are ignored.
constexpr int kColumns = 16;
// A word's position here is the value stored in cdsStartStat and cdsEndStat. Load keeps a
// transcript only when both are 2 or more, so the order matters: moving a word changes which
// transcripts survive.
const char* const kCdsStats[] = {"none", "unk", "incmpl", "cmpl"};

// A signed decimal at the start of text (after blanks and a sign) up to the
// first other character; no digits read as 0. Values beyond 32 bits stop at
// the nearer bound rather than wrap.
int32_t readInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t v = 0;
    // One past the largest int32_t, so that the magnitude of the smallest one still fits before
    // the sign is applied.
    const int64_t limit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Clamping after each digit keeps v * 10 far inside 64 bits however long the number is.
        // "99999999999" stops at 2147483648, which returns as 2147483647, or as -2147483648 after
        // a minus sign.
        v = std::min(v * 10 + (text[i] - '0'), limit);
    }
    if (negative) return int32_t(-v);
    return int32_t(std::min(v, limit - 1));
}

// One integer per comma-separated piece; an empty piece (as after a trailing
// comma) reads as 0.
void readIntList(std::string_view text, std::vector<int32_t>& out) {
    out.clear();
    // "10,30," gives 10, 30 and 0, and an empty text gives a single 0. The extra element after a
    // trailing comma is what cutTo removes in load.
    for (;;) {
        const size_t comma = text.find(',');
        out.push_back(readInt(text.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        text.remove_prefix(comma + 1);
    }
}

// Index of word in kCdsStats, by exact match including case; -1 for anything else, which load
// treats as a failure.
int cdsStat(std::string_view word) {
    for (int i = 0; i < 4; ++i) {
        if (word == kCdsStats[i]) return i;
    }
    return -1;
}

// Only shortens. A list with fewer than count elements, or a negative count, is left as it is for
// load's own count check to refuse.
void cutTo(std::vector<int32_t>& list, int32_t count) {
    if (count >= 0 && list.size() > size_t(count)) list.resize(size_t(count));
}

// Reads a file line by line into one reused buffer, any length.
class RefSeqLineReader {
  public:
    explicit RefSeqLineReader(FILE* file) : file_(file) {}
    // getline allocates and grows the buffer with the malloc family, so it is released with free.
    // Copying is disabled because two readers would free the same buffer.
    ~RefSeqLineReader() { std::free(buffer_); }
    RefSeqLineReader(const RefSeqLineReader&) = delete;
    RefSeqLineReader& operator=(const RefSeqLineReader&) = delete;

    // The next line without its trailing newline characters; false at the end
    // of the file or on a read error.
    bool next(std::string_view& line) {
        ssize_t n = getline(&buffer_, &capacity_, file_);
        // The end of the file and a read error look the same here; load tells them apart with
        // ferror after its loop.
        if (n < 0) return false;
        while (n > 0 && (buffer_[n - 1] == '\n' || buffer_[n - 1] == '\r')) --n;
        // Ends the text where the newline was, so that load can print line.data() with %s. The
        // view is valid only until the next call, which reuses and may move the buffer.
        buffer_[n] = '\0';
        line = std::string_view(buffer_, size_t(n));
        return true;
    }

  private:
    FILE* file_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace

// Both ranges are half-open, so touching is not overlapping: an exon [100, 200) misses a query
// [200, 300). The transcript's own range is tested first to spare the walk over its exons.
bool Transcript::overlapsExon(int beg, int end) const {
    if (!(beg < txEnd && txStart < end) || exonCount <= 0) return false;
    // The count is known to be positive here, so the cast is sound, and the minimum keeps the loop
    // inside both lists.
    const size_t exons = std::min({size_t(exonCount), exonStarts.size(), exonEnds.size()});
    for (size_t i = 0; i < exons; ++i) {
        if (exonStarts[i] < end && beg < exonEnds[i]) return true;
    }
    return false;
}

RefSeq::RefSeq() = default;
RefSeq::~RefSeq() = default;

bool RefSeq::load(const char* path) {
    FILE* file = std::fopen(path, "r");
    if (!file) {
        PLX_PRINT_ERROR("Failed to open RefSeq file %s, %s\n", path, std::strerror(errno));
        return false;
    }
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};

    RefSeqLineReader reader(file);
    std::string_view line;
    std::vector<std::string_view> fields;
    while (reader.next(line)) {
        if (!line.empty() && line[0] == '#') continue;
        fields.clear();
        // Splits at every tab and keeps empty fields, so column numbers stay fixed. An empty line
        // yields one field and thus fails the column check below.
        for (std::string_view rest = line;;) {
            const size_t tab = rest.find('\t');
            fields.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
        if (fields.size() < size_t(kColumns)) {
            PLX_PRINT_ERROR(
                "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                path);
            return false;
        }
        // Owned by this iteration until the row has passed every check; a refused or skipped row
        // frees it before any index refers to it.
        auto t = std::make_unique<Transcript>();
        t->bin = readInt(fields[0]);
        t->name = fields[1];
        t->txStart = readInt(fields[4]);
        t->txEnd = readInt(fields[5]);
        t->cdsStart = readInt(fields[6]);
        t->cdsEnd = readInt(fields[7]);
        t->exonCount = readInt(fields[8]);
        readIntList(fields[9], t->exonStarts);
        readIntList(fields[10], t->exonEnds);
        t->score = readInt(fields[11]);
        readIntList(fields[15], t->exonFrames);
        cutTo(t->exonStarts, t->exonCount);
        cutTo(t->exonEnds, t->exonCount);
        cutTo(t->exonFrames, t->exonCount);

        const int startStat = cdsStat(fields[13]);
        const int endStat = cdsStat(fields[14]);
        if (startStat < 0 || endStat < 0) {
            PLX_PRINT_ERROR("Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.data(),
                            path);
            return false;
        }
        t->cdsStartStat = startStat;
        t->cdsEndStat = endStat;
        // Runs after cutTo and before the coding filter, so a bad count ends the load even for a
        // transcript that would be skipped.
        const auto matches = [&](const std::vector<int32_t>& list) {
            return t->exonCount >= 0 && list.size() == size_t(t->exonCount);
        };
        if (!matches(t->exonStarts) || !matches(t->exonEnds) || !matches(t->exonFrames)) {
            PLX_PRINT_ERROR(
                "Exon starts or ends or frames count does not match exonCount at line \"%s\" in "
                "RefSeq file %s\n",
                line.data(), path);
            return false;
        }
        // Only coding transcripts with known coding ends.
        if (startStat < 2 || endStat < 2 || t->cdsStart == t->cdsEnd) continue;

        auto [geneAt, isNew] = byName_.try_emplace(std::string(fields[12]));
        RefSeqGene& gene = geneAt->second;
        if (isNew) {
            // The size already includes the new gene, so ids start at 0 and follow the order in
            // which gene names first appear among the kept rows.
            gene.id = int32_t(byName_.size()) - 1;
            gene.name = geneAt->first;
            byId_.push_back(&gene);
        }
        auto& contig = *byContig_.try_emplace(std::string(fields[2])).first;
        // Borrows the map key's text, so the transcript's contig name lives only as long as that
        // entry of byContig_.
        t->contig = &contig.first;
        t->gene = &gene;
        // The raw pointers are taken before the move below empties t. Moving the unique_ptr does
        // not move the Transcript, so they stay valid while transcripts_ owns it.
        gene.transcripts.push_back(t.get());
        contig.second.push_back(t.get());
        transcripts_.push_back(std::move(t));
    }
    if (std::ferror(file)) {
        PLX_PRINT_ERROR("Failed to read RefSeq file %s, %s\n", path, std::strerror(errno));
        return false;
    }

    transcriptCount_ = int32_t(transcripts_.size());
    exonCount_ = 0;
    for (const auto& t : transcripts_) exonCount_ += t->exonCount;
    for (const auto& entry : byContig_) {
        const std::vector<Transcript*>& list = entry.second;
        StartIndex& index = byStart_[entry.first];
        // order holds positions in the contig's list, sorted by txStart; maxEnd[i] is the largest
        // txEnd among the first i + 1 of them. Since maxEnd never decreases, a backward walk can
        // stop at the first value that is too small.
        index.order.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) index.order[i] = int32_t(i);
        std::stable_sort(index.order.begin(), index.order.end(),
                         [&](int32_t a, int32_t b) { return list[a]->txStart < list[b]->txStart; });
        index.maxEnd.resize(list.size());
        int32_t maxEnd = std::numeric_limits<int32_t>::min();
        for (size_t i = 0; i < list.size(); ++i) {
            maxEnd = std::max(maxEnd, list[index.order[i]]->txEnd);
            index.maxEnd[i] = maxEnd;
        }
    }
    return true;
}

// Calls visit(transcript) for the contig's transcripts with an exon
// overlapping [beg, end), in file order.
template <class Visit>
void RefSeq::forEachOverlap(const char* contig, int beg, int end, Visit visit) const {
    const auto listAt = byContig_.find(contig);
    if (listAt == byContig_.end()) return;
    const std::vector<Transcript*>& list = listAt->second;
    const auto indexAt = byStart_.find(listAt->first);
    if (indexAt == byStart_.end()) {
        // A load that failed part-way leaves its contigs unindexed.
        for (Transcript* t : list) {
            if (t->overlapsExon(beg, end)) visit(t);
        }
        return;
    }
    const StartIndex& index = indexAt->second;
    // Transcripts starting at or after end cannot overlap; walking back from
    // there, stop once no earlier transcript reaches past beg.
    size_t upper = size_t(std::partition_point(index.order.begin(), index.order.end(),
                                               [&](int32_t i) { return list[i]->txStart < end; }) -
                          index.order.begin());
    std::vector<int32_t> hits;
    // With transcripts [10, 50), [20, 300) and [250, 400), maxEnd is 50, 300, 400. A query [100,
    // 200) starts with upper at 2, tests the second transcript because 300 > 100, then stops
    // because 50 is not.
    while (upper > 0 && index.maxEnd[upper - 1] > beg) {
        const int32_t i = index.order[--upper];
        if (list[i]->overlapsExon(beg, end)) hits.push_back(i);
    }
    // The walk finds hits by descending start; sorting the list positions restores file order,
    // matching the unindexed branch above.
    std::sort(hits.begin(), hits.end());
    for (int32_t i : hits) visit(list[i]);
}

// Replaces the contents of out, leaving it empty when nothing overlaps; the pointers remain owned
// by this object.
bool RefSeq::findTranscripts(const char* contig, int beg, int end, std::vector<Transcript*>& out) const {
    out.clear();
    forEachOverlap(contig, beg, end, [&](Transcript* t) { out.push_back(t); });
    return !out.empty();
}

bool RefSeq::lookup(const char* contig, int beg, int end, std::vector<RefSeqGene*>& genes,
                    bool countPerTranscript) const {
    genes.clear();
    forEachOverlap(contig, beg, end, [&](Transcript* t) {
        // With countPerTranscript a gene is listed once for each overlapping transcript, so three
        // hits of one gene give three entries. Otherwise it appears once, at the place of its
        // first hit in file order.
        if (countPerTranscript || std::find(genes.begin(), genes.end(), t->gene) == genes.end()) {
            genes.push_back(t->gene);
        }
    });
    return !genes.empty();
}

}  // namespace plx
