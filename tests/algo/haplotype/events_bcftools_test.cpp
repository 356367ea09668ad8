// Indels in tandem repeats, placed at their rightmost position in a
// haplotype's CIGAR and left-aligned, or found by aligning the haplotype to
// its window, and turned into events, must come out as bcftools norm writes
// the same variants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/haplotype/cigar.h"
#include "algo/haplotype/haplotype.h"
#include "algo/haplotype/paddedalignment.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// One VCF record's position and alleles. For the indels built here both alleles begin with the
// base before the indel, so neither is ever empty.
struct Variant {
    int64_t pos;  // 1-based
    std::string ref, alt;
};

// Records are written in the order given. The caller collects them window by window along the
// contig, so positions ascend and line i of both files describes the same case.
std::string vcf(const std::string& contig, size_t length, const std::vector<Variant>& variants) {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=" + contig +
                       ",length=" + std::to_string(length) +
                       ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const Variant& v : variants) {
        text +=
            contig + "\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\n";
    }
    return text;
}

// Where a haplotype's CIGAR comes from.
enum class CigarSource { kRightmostLeftAligned, kPaddedAlignment };

// Builds a random reference, puts one indel into each window, and writes two VCF files: truth from
// the rightmost placement and ours from getEvents. Only truth goes through bcftools norm, so an
// event that is not left-aligned shows up as a differing line.
void indelEventsEqualNormalisedTruth(CigarSource source) {
    REQUIRE_AVAILABLE(std::system("bcftools --version >/dev/null 2>&1") == 0,
                      "bcftools is missing");
    constexpr int kCases = 200, kFlank = 30;
    const std::string contig = "chr1";
    // The fixed seed repeats the same cases on each run. All draws share this one generator, so
    // adding or reordering a pick changes every case after it.
    std::mt19937 rng(20240611);
    // Both bounds are included, so pick(repeatStart, repeatEnd) can also place an insertion
    // directly behind the repeat.
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    const auto randomBases = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGT"[pick(0, 3)];
        return s;
    };

    // Each case owns one window of the reference: random flanks around a
    // tandem repeat.
    struct Window {
        // Offset of the window in the concatenated reference, 0-based. repeatStart and repeatEnd
        // are offsets within the window, with the end exclusive: a unit of 2 repeated 4 times
        // gives 30 and 38 in a window of 68 bases.
        int64_t start;
        std::string bases;
        int repeatStart, repeatEnd, unit;
    };
    std::string reference;
    std::vector<Window> windows;
    for (int c = 0; c < kCases; ++c) {
        const std::string unit = randomBases(pick(1, 4));
        std::string repeat;
        for (int k = pick(3, 8); k > 0; --k) repeat += unit;
        Window w{int64_t(reference.size()), randomBases(kFlank) + repeat + randomBases(kFlank),
                 kFlank, kFlank + int(repeat.size()), int(unit.size())};
        reference += w.bases;
        windows.push_back(w);
    }

    std::vector<Variant> truth, ours;
    int moved = 0;
    for (const Window& w : windows) {
        const std::string& S = w.bases;
        const int n = int(S.size());
        const bool insertion = pick(0, 1) == 1;
        int p, length;
        std::string inserted;
        if (insertion) {
            // Mostly repeat units continued from p, sometimes random bases.
            p = pick(w.repeatStart, w.repeatEnd);
            length = pick(1, 6);
            const bool inPhase = pick(0, 4) != 0;
            for (int k = 0; k < length; ++k) {
                // The modulo continues the repeat from wherever p falls. With a unit of 3 and p
                // four bases into the repeat, the first inserted base is unit base 1, then 2, then
                // 0.
                inserted += inPhase ? S[w.repeatStart + (p - w.repeatStart + k) % w.unit]
                                    : "ACGT"[pick(0, 3)];
            }
            // Rightmost placement of the same haplotype.
            while (p < n && inserted[0] == S[p]) {
                // Rotating by one base keeps the haplotype unchanged: CA inserted before CAG gives
                // CACAG, and so does AC inserted one base further right.
                inserted = inserted.substr(1) + S[p];
                ++p;
            }
        } else {
            // The deletion is limited to the repeat's length, which keeps the upper bound for p at
            // or above repeatStart.
            length = pick(1, std::min(6, w.repeatEnd - w.repeatStart));
            p = pick(w.repeatStart, w.repeatEnd - length);
            while (p + length < n && S[p] == S[p + length]) ++p;
        }
        // At least two window bases remain after the indel, so the last match element below cannot
        // have zero or negative length.
        ASSERT_LT(p + (insertion ? 0 : length), n - 1);
        const std::string hapBases = insertion ? S.substr(0, p) + inserted + S.substr(p)
                                               : S.substr(0, p) + S.substr(p + length);
        // The base before the indel has 0-based position w.start + p - 1, and the step to 1-based
        // adds the one back.
        const int64_t anchor = w.start + p;  // 1-based position of the base before the indel
        truth.push_back(insertion
                            ? Variant{anchor, S.substr(p - 1, 1), S.substr(p - 1, 1) + inserted}
                            : Variant{anchor, S.substr(p - 1, length + 1), S.substr(p - 1, 1)});

        Haplotype ref;
        // The haplotypes point into S and hapBases without copying here, so both strings must
        // outlive the getEvents call.
        ref.bases = S.c_str();
        ref.length = S.size();
        ref.location = {0, int32_t(w.start), int32_t(w.start + n), contig};
        ref.isRef = true;
        ref.cigar = {cigarElement(uint32_t(n), kCigarMatch)};
        Haplotype hap;
        hap.bases = hapBases.c_str();
        hap.length = hapBases.size();
        hap.location = ref.location;
        if (source == CigarSource::kPaddedAlignment) {
            ASSERT_TRUE(alignToReferencePadded(S.data(), n, hapBases.data(),
                                               int32_t(hapBases.size()), hap.cigar))
                << S << " " << hapBases;
        } else {
            // An insertion uses no reference bases, so only a deletion's length is taken off the
            // final match. For n = 68, p = 40 and length 3 this gives 40M3I28M or 40M3D25M.
            hap.cigar = {cigarElement(uint32_t(p), kCigarMatch),
                         cigarElement(uint32_t(length), insertion ? kCigarIns : kCigarDel),
                         cigarElement(uint32_t(n - p - (insertion ? 0 : length)), kCigarMatch)};
            // The same CIGAR is both input and output, so this also exercises alignment in place.
            leftAlignCigarSequentially(hap.cigar, S.data(), n, hapBases.data(),
                                       int64_t(hapBases.size()), 0, 0, hap.cigar);
        }
        // A first match shorter than p means that the indel ended up left of its rightmost
        // placement.
        if (cigarLength(hap.cigar[0]) != uint32_t(p)) ++moved;

        std::vector<Event> events;
        hap.getEvents(ref, events);
        ASSERT_EQ(events.size(), 1u) << S << " " << cigarToString(hap.cigar);
        const Event& e = events[0];
        EXPECT_EQ(e.type, insertion ? Event::kInsertion : Event::kDeletion);
        // Event coordinates are 0-based and half-open. The start gains one for VCF, and the
        // reference allele is cut from the whole reference because e.start counts from the
        // contig's start, not the window's.
        ours.push_back({e.start + 1, reference.substr(size_t(e.start), size_t(e.end - e.start)),
                        std::string(e.allele())});
    }
    // Most placements are not leftmost already, so the shift is exercised.
    EXPECT_GT(moved, kCases / 2);

    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("ref.fa"), ">" + contig + "\n" + reference + "\n");
    // The index is written by hand: name, length, offset of the first base, bases per line, bytes
    // per line. The offset is the name plus the > and the newline, 6 for chr1, and the sequence is
    // a single line, so its byte width is one more than its length.
    testsupport::writeFile(dir.file("ref.fa.fai"), contig + "\t" +
                                                       std::to_string(reference.size()) + "\t" +
                                                       std::to_string(contig.size() + 2) + "\t" +
                                                       std::to_string(reference.size()) + "\t" +
                                                       std::to_string(reference.size() + 1) + "\n");
    testsupport::writeFile(dir.file("truth.vcf"), vcf(contig, reference.size(), truth));
    testsupport::writeFile(dir.file("ours.vcf"), vcf(contig, reference.size(), ours));
    const std::string query = " | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n'";
    // The normalised file is read back through the same view and query as ours, so just position
    // and alleles are compared and header differences do not matter.
    const std::string normalised = testsupport::checkedCapture(
        "bcftools norm -f " + testsupport::quote(dir.file("ref.fa")) + " -o " +
        testsupport::quote(dir.file("norm.vcf")) + " " + testsupport::quote(dir.file("truth.vcf")) +
        " 2>/dev/null && bcftools view " + testsupport::quote(dir.file("norm.vcf")) + query);
    const std::string mine = testsupport::checkedCapture(
        "bcftools view " + testsupport::quote(dir.file("ours.vcf")) + query);
    // Guards the comparison against a bcftools run that dropped or split records.
    ASSERT_EQ(testsupport::lines(normalised).size(), size_t(kCases));
    const auto want = testsupport::lines(normalised), got = testsupport::lines(mine);
    // The loop stops at the shorter list so that differing records are reported before the count
    // check below.
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(got.size(), want.size());
}

// Starts from the rightmost CIGAR, so the result depends on leftAlignCigarSequentially moving the
// indel all the way left.
TEST(EventsBcftoolsTest, LeftAlignedIndelEventsEqualNormalisedTruth) {
    indelEventsEqualNormalisedTruth(CigarSource::kRightmostLeftAligned);
}

// The CIGAR from aligning the haplotype's bases to the window, as assembled
// haplotypes get theirs.
TEST(EventsBcftoolsTest, PaddedAlignmentIndelEventsEqualNormalisedTruth) {
    indelEventsEqualNormalisedTruth(CigarSource::kPaddedAlignment);
}

}  // namespace

}  // namespace plx
