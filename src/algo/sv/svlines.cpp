// SV text header and line printers.
#include "algo/sv/svlines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/system.h"
#include "readdata/reference/fahandle.h"

namespace plx {

// Formats the text output of structural variant calls: the VCF header, then paired breakends,
// insertions, imprecise symbolic alleles and contig fusions. SVText owns the stream, and the
// printers write straight into it. create must come first, then writeHeader, because the header
// decides whether each line carries a normal column. The imprecise printers build on each other:
// the list, window and sized forms filter by span and then hand over to printImpreciseSV or
// printImpreciseFusion. Those two advance the caller's running count, and the fusion form also
// builds its breakend ids from it.
void svMemoryLine(const char* prefix) {
    std::fprintf(stderr, "%sCurrent mem: %d; peak mem: %d\n", prefix, int(getCurrentRss() >> 20),
                 int(getPeakRss() >> 20));
}

namespace {

const char kHeaderCommon[] =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for "
    "imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for "
    "imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described "
    "in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and "
    "ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    // Every line carries AD.
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt "
    "alleles in the order listed\">\n";

const char kAltBreakends[] =
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";

const char kAltSynthetic[] =
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";

// Has no line end: writeHeader appends the one or two sample names and the newline itself.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

// The QUAL and FILTER columns of one line: qual is the rounded score, name is either "PASS" or the
// label of the missed threshold.
struct Filter {
    int qual;
    char name[256];
};

// Score and threshold are both rounded to whole numbers before they are compared, so the printed
// QUAL and FILTER can't contradict each other. With threshold 19.6 the label is q20; a score of
// 19.5 rounds to 20 and passes, while 19.4 prints QUAL 19 with q20.
Filter filterOf(double score, double threshold) {
    Filter f{};
    const int t = int(threshold + 0.5);
    std::snprintf(f.name, sizeof f.name, "q%d", t);
    f.qual = int(score + 0.5);
    if (f.qual >= t) std::snprintf(f.name, sizeof f.name, "PASS");
    return f;
}

}  // namespace

SVText::~SVText() {
    if (file) std::fclose(file);
}

void SVText::create(const std::string& where) {
    path = where;
    // A name chosen unique must not be taken over from someone else; a
    // failing run removes the text.
    int fd = -1;
    createRecorded([&]() -> std::string {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0 ? path : std::string();
    });
    // Once fdopen succeeds the stream owns the descriptor, and fclose ends both. When it fails the
    // descriptor is still open and has to be closed by hand, after errno is saved, since close may
    // overwrite it.
    file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!file) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        PLX_THROW(std::runtime_error, "Failed to open file %s: %s", path, std::strerror(err));
    }
}

// The member is cleared before anything can throw, so the destructor does not close the stream a
// second time, and a repeated call does nothing.
void SVText::close() {
    if (!file) return;
    std::FILE* f = file;
    file = nullptr;
    // The error flag must be read while the stream still exists. A write that failed earlier
    // counts as a failure even if fclose itself succeeds; EIO stands in when errno holds nothing.
    const bool writeFailed = std::ferror(f) != 0;
    const int err = writeFailed ? (errno ? errno : EIO) : 0;
    if (std::fclose(f) != 0 || writeFailed) {
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s", path,
                  std::strerror(writeFailed ? err : errno));
    }
}

void SVText::writeHeader(bool synMode, const std::string& tumorSample,
                         const std::string& normalSample) {
    std::fputs(kHeaderCommon, file);
    std::fputs(synMode ? kAltSynthetic : kAltBreakends, file);
    // The printers read this flag to decide whether to append a normal sample field, so it has to
    // be set before the first line or the rows would not match the column header.
    normalColumn = !normalSample.empty();
    if (normalColumn) {
        std::fprintf(file, "%s\t%s\t%s\n", kColumns, tumorSample.c_str(), normalSample.c_str());
    } else {
        std::fprintf(file, "%s\t%s\n", kColumns, tumorSample.c_str());
    }
}

// Converts the 1-based pos to the half-open, 0-based range [pos-1, pos): position 1 is fetched as
// 0 to 1. The derived base comes back when there is no reference, when pos does not fit the range,
// or when the fetch does not yield exactly one base.
char SVText::refBase(const char* contig, int64_t pos, char derived) const {
    char base = 0;
    if (!reference || pos < 1 || pos > INT32_MAX ||
        reference->fetch(contig, Locus(pos - 1), Locus(pos), &base) != 1)
        return derived;
    // The test for zero is needed because strchr also finds the terminating null of "ACGT" and
    // would let a zero byte through as a base.
    return base != 0 && std::strchr("ACGT", base) ? base : 'N';
}

// Each line describes one end and names the other in its ALT. The side of the bracketed mate
// follows from this end's own flag, the bracket's direction from the other end's flag. With
// firstIsL and secondIsR set, mate chr2:200, insert AC and base G, the first ALT is
// "]chr2:200]ACG"; the second line then has the form base, insert, "[chr1:100[".
void printBreakendPair(SVText& out, bool firstIsL, bool secondIsR, const char* insertFirst,
                       const char* insertSecond, const char* contig1, double score,
                       double threshold, const char* contig2, int32_t pos1, int32_t pos2,
                       char refBase1, char refBase2, int32_t support1, int32_t depth1,
                       int32_t support2, int32_t depth2) {
    const Filter f = filterOf(score, threshold);
    const char* normal = out.normalColumn ? "\t./.:.,." : "";
    // Both bases are settled before the ALT strings are built, because VCF wants the same base in
    // REF and inside the breakend ALT.
    refBase1 = out.refBase(contig1, pos1, refBase1);
    refBase2 = out.refBase(contig2, pos2, refBase2);
    char alt[1024];
    const char b = secondIsR ? ']' : '[';
    if (firstIsL) {
        std::snprintf(alt, sizeof alt, "%c%s:%d%c%s%c", b, contig2, pos2, b, insertFirst, refBase1);
    } else {
        std::snprintf(alt, sizeof alt, "%c%s%c%s:%d%c", refBase1, insertFirst, b, contig2, pos2, b);
    }
    // Reference depth is the depth less the supporting reads, held at zero when support exceeds
    // the counted depth. The normal sample gets missing values in the same GT:AD layout.
    std::fprintf(out.file, "%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
                 contig1, pos1, refBase1, alt, f.qual, f.name, "BND", std::max(0, depth1 - support1),
                 support1, normal);
    const char b2 = firstIsL ? '[' : ']';
    if (secondIsR) {
        std::snprintf(alt, sizeof alt, "%c%s%c%s:%d%c", refBase2, insertSecond, b2, contig1, pos1, b2);
    } else {
        std::snprintf(alt, sizeof alt, "%c%s:%d%c%s%c", b2, contig1, pos1, b2, insertSecond, refBase2);
    }
    std::fprintf(out.file, "%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
                 contig2, pos2, refBase2, alt, f.qual, f.name, "BND", std::max(0, depth2 - support2),
                 support2, normal);
}

// Both sides of the insertion are pooled into one allelic depth. With depths 30 and 28 and
// supports 5 and 4, the line shows 49 reference reads and 9 supporting ones.
void printInsertion(SVText& out, const char* contig, int32_t pos, char refBase, int32_t support2,
                    double score, double threshold, int32_t depth1, int32_t support1,
                    int32_t depth2) {
    const Filter f = filterOf(score, threshold);
    std::fprintf(out.file,
                 "%s\t%d\t.\t%c\t<INS>\t%d\t%s\tSVTYPE=INS;SVLEN=.;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
                 contig, pos, out.refBase(contig, pos, refBase), f.qual, f.name,
                 std::max(0, depth1 + depth2 - support1 - support2), support1 + support2,
                 out.normalColumn ? "\t./.:.,." : "");
}

// a and b may come in either order and are both inclusive; END is one past the larger. For 100 and
// 199 the line has POS 100, END 200 and SVLEN 100. FORMAT is GT alone here, so the normal field is
// a bare "./.".
void printImpreciseSV(SVText& out, const char* type, const char* contig, int32_t a, int32_t b,
                      uint32_t& svCount, char refBase, bool writeInterContig,
                      const char* mateContig) {
    const int32_t pos = std::min(a, b);
    const int32_t end = std::max(a, b) + 1;
    const int32_t length = end - pos;
    const char* normal = out.normalColumn ? "\t./." : "";
    refBase = out.refBase(contig, pos, refBase);
    if (std::strcmp(mateContig, "=") == 0 || std::strcmp(mateContig, contig) == 0) {
        std::fprintf(out.file,
                     "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;"
                     "SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.%s\n",
                     contig, pos, refBase, type, 100, -100, 100, type, length, -100, 100, end,
                     normal);
    } else if (writeInterContig) {
        std::fprintf(stderr,
                     "%s\t%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;"
                     "SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.%s\n",
                     contig, mateContig, pos, refBase, type, 100, -100, 100, type, length, -100,
                     100, end, normal);
    }
    // Counts the call even when the mate lies on another contig and nothing was written, so the
    // count can exceed the number of lines.
    ++svCount;
}

// Both window limits are inclusive. Passing "=" as mate contig marks both ends as lying on the
// same contig, so an accepted call goes to the text rather than to standard error.
void printImpreciseInRange(SVText& out, const char* type, const char* contig, int32_t a, int32_t b,
                           const ImpreciseWindow& w) {
    const uint32_t span = uint32_t(std::abs(b - a + 1));
    if (span < w.minSize || span > w.maxSize) return;
    printImpreciseSV(out, type, contig, a, b, *w.svCount, w.refBase, w.writeInterContig, "=");
}

void printImpreciseFusion(SVText& out, const char* contigA, int32_t posA, char baseA,
                          const char* contigB, int32_t posB, uint32_t& svCount) {
    const char* normal = out.normalColumn ? "\t./." : "";
    // Both lines take the same id, read before the count advances, and each names the other as its
    // MATEID. The caller has to pass the same counter throughout one text, or ids such as bnd_7_1
    // would repeat.
    const uint32_t id = svCount;
    baseA = out.refBase(contigA, posA, baseA);
    // The evidence holds no base of the mate contig.
    const char baseB = out.refBase(contigB, posB, 'N');
    std::fprintf(out.file,
                 "%s\t%d\tbnd_%u_1\t%c\t%c[%s:%d[\t100\tPASS\tIMPRECISE;SVTYPE=BND;SOMATIC;"
                 "MATEID=bnd_%u_2\tGT\t./.%s\n",
                 contigA, posA, id, baseA, baseA, contigB, posB, id, normal);
    std::fprintf(out.file,
                 "%s\t%d\tbnd_%u_2\t%c\t]%s:%d]%c\t100\tPASS\tIMPRECISE;SVTYPE=BND;SOMATIC;"
                 "MATEID=bnd_%u_1\tGT\t./.%s\n",
                 contigB, posB, id, baseB, contigA, posA, baseB, id, normal);
    ++svCount;
}

// e is the second end after the offset r is taken off q. With p 100, q 250 and r 51, e is 200 and
// the span 100. Since q is above p, typeA is printed with POS 100, END 200 and SVLEN 100.
void printSizedSV(SVText& out, const char* typeA, const char* typeB, const char* contig,
                  const char* mateContig, int32_t p, int32_t q, int32_t r, uint32_t& svCount,
                  uint32_t minSize, uint32_t maxSize, char refBase) {
    const int32_t e = q - r + 1;
    const uint32_t span = uint32_t(std::abs(e - p));
    // Tested ahead of the size window, because a distance between positions on two different
    // contigs means nothing.
    if (std::strcmp(mateContig, "=") != 0 && std::strcmp(mateContig, contig) != 0) {
        // e is a position on the mate contig: the two ends are named apart.
        printImpreciseFusion(out, contig, p, refBase, mateContig, e, svCount);
        return;
    }
    // One is taken off the larger end because printImpreciseSV adds it back for END; SVLEN then
    // equals the span tested here.
    if (span < minSize || span > maxSize) return;
    printImpreciseSV(out, q > p ? typeA : typeB, contig, std::min(e, p), std::max(e, p) - 1, svCount,
                     refBase, true, "=");
}

void printImpreciseList(const std::vector<SVRealignRecord>& records, SVText& out, const char* type,
                        uint32_t& svCount, uint32_t minSize, uint32_t maxSize,
                        bool writeInterContig) {
    for (const SVRealignRecord& r : records) {
        // Ordering the ends first keeps the difference from going negative, so it can be compared
        // with the unsigned limits. The span counts both ends: 100 to 199 gives 100.
        const int32_t a = std::min(r.posA, r.posB), b = std::max(r.posA, r.posB);
        const uint32_t span = uint32_t(b - a + 1);
        if (span < minSize || span > maxSize) continue;
        printImpreciseSV(out, type, r.contig.c_str(), a, b, svCount, r.base, writeInterContig, "=");
    }
}

void printDupDelList(const std::vector<SVRealignRecord>& records, SVText& out, uint32_t& svCount,
                     uint32_t minSize, uint32_t maxSize) {
    for (const SVRealignRecord& r : records) {
        // realignEnd selects which position is p, the plain end, and which is q, the end that the
        // junction offset is taken from; the value 1 swaps them.
        int32_t p = r.posB, q = r.posA;
        if (r.realignEnd == 1) std::swap(p, q);
        // For posB 300, posA 500 and junction 40 without a swap, e is 461 and the span 161. The
        // line is a DEL with POS 300, END 461 and SVLEN 161.
        const int32_t e = q - r.junction + 1;
        const uint32_t span = uint32_t(std::abs(e - p));
        if (span < minSize || span > maxSize) continue;
        printImpreciseSV(out, q > p ? "DEL" : "DUP", r.contig.c_str(), std::min(e, p),
                         std::max(e, p) - 1, svCount, r.base, true, "=");
    }
}

}  // namespace plx
