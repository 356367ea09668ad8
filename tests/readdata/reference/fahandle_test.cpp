// The FASTA reference handle: fetches against the generator's own bases and
// against samtools faidx, the header check, the index lookup and loading,
// and the failures fetch reports.
#include "readdata/reference/fahandle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/linearindex.h"
#include "support/testsupport.h"
#include "support/vcfcache_fixtures.h"

namespace plx {

using ::testing::HasSubstr;
using testsupport::capture;
using testsupport::errorOf;
using testsupport::quote;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;
using namespace vcfcachetest;

namespace {

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Lets two index files be compared without regard to row order. Duplicate lines are kept, so a
// repeated or lost row still shows as a difference.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// A FASTA written from known bases: soft-masked runs, 'n's, ragged and
// exact last lines, one-base lines, lines longer than a read chunk, a blank
// line after a record, a description after the name, and LF or CR-LF line
// ends. fai is the index its layout implies.
struct GeneratedFasta {
    struct Seq {
        std::string name;
        std::string bases;  // as written, mixed case
    };
    // In file order, the same order as fai.names, so a position here equals the index of the
    // matching FaiEntry.
    std::vector<Seq> seqs;
    std::string text;
    FaiIndex fai;
};

// Builds the text and its index in one pass, reading each offset from the size of the text so far.
// The random draws do not depend on crlf, so one seed gives the same bases for both kinds of line
// end, and only the layout differs.
GeneratedFasta generateFasta(unsigned seed, bool crlf) {
    // header is what follows '>' in the file, while name is the part before the first blank, which
    // is what the index stores. width is the number of bases on a full line.
    struct Shape {
        const char* header;
        const char* name;
        uint32_t length;
        uint32_t width;
        bool blankAfter;
    };
    // Lengths and widths are picked for their last lines: 10007 over 60 leaves 47 bases, 1200 over
    // 60 ends exactly on a full line, and 12001 over 5000 gives lines of 5000, 5000 and 2001.
    static const Shape shapes[] = {
        {"chr1 first contig", "chr1", 10007, 60, false},
        {"chrM", "chrM", 1200, 60, true},
        {"tiny", "tiny", 1, 50, false},
        {"one_per_line", "one_per_line", 37, 1, false},
        {"wide", "wide", 12001, 5000, false},
        {"seq:with:colons", "seq:with:colons", 523, 7, true},
        {"last", "last", 9000, 80, false},
    };
    const std::string eol = crlf ? "\r\n" : "\n";
    std::mt19937 rng(seed);
    GeneratedFasta out;
    for (const Shape& s : shapes) {
        std::string bases;
        bool masked = false;
        for (uint32_t i = 0; i < s.length; ++i) {
            // Flips the case state about once in 50 bases, which makes runs of lower case instead
            // of single letters.
            if (rng() % 50 == 0) masked = !masked;
            // About one base in 17 is an N. Inside a masked run it is lowered like the others,
            // which yields the 'n's.
            char b = "ACGTN"[rng() % 17 == 0 ? 4 : rng() % 4];
            if (masked) b = char(std::tolower(b));
            bases += b;
        }
        out.text += std::string(">") + s.header + eol;
        FaiEntry e;
        e.index = int32_t(out.seqs.size());
        e.length = s.length;
        // Taken after the header and its line end are in the text, so it points at the first base:
        // 19 for chr1 with LF and 20 with CR-LF.
        e.offset = out.text.size();
        // A contig shorter than the width has its own length as line length: tiny gets 1 base per
        // line, not 50. The test against samtools compares these rows with the ones samtools
        // writes.
        e.basesPerLine = std::min(s.width, s.length);
        e.bytesPerLine = e.basesPerLine + uint32_t(eol.size());
        // substr stops at the end of the bases, so a ragged last line needs no special case, and a
        // full one is not followed by an empty line.
        for (uint32_t at = 0; at < s.length; at += s.width) {
            out.text += bases.substr(at, s.width) + eol;
        }
        // The blank line belongs to no entry, but it shifts the offsets of the records after it,
        // which are read from the grown text.
        if (s.blankAfter) out.text += eol;
        out.fai.entries.emplace(s.name, e);
        out.fai.names.push_back(s.name);
        out.seqs.push_back({s.name, bases});
    }
    return out;
}

// Writes the generated FASTA and its index into dir; returns the path.
std::string writeGenerated(const TempDir& dir, const std::string& name, const GeneratedFasta& g) {
    // The index goes to the FASTA path plus ".fai", one of the places where the FAHandle
    // constructor looks. A failed write is reported with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    const std::string path = dir.file(name);
    writeFile(path, g.text);
    EXPECT_EQ(writeFaiIndex(g.fai, (path + ".fai").c_str()), 0);
    return path;
}

// A zero-based, half-open range. The helpers below size buffers and cut substrings by end - beg,
// so end must not be below beg.
struct Region {
    std::string contig;
    Locus beg;
    Locus end;
};

// Random non-empty ranges, a fifth of them running past the contig end.
std::vector<Region> randomRegions(const FaiIndex& fai, int count, unsigned seed) {
    std::vector<Region> out;
    std::mt19937 rng(seed);
    // Counts accepted regions instead of rounds, because empty contigs are skipped without adding
    // one. The index must therefore hold at least one contig with bases, or the loop would not
    // end.
    while (int(out.size()) < count) {
        const std::string& name = fai.names[rng() % fai.names.size()];
        const FaiEntry& e = fai.entries.at(name);
        if (e.length == 0) continue;
        const Locus beg = rng() % e.length;
        Locus span;
        switch (rng() % 5) {
            case 0:
                // Makes end equal to length + 1 + (0 to 99), so it lies past the contig wherever
                // beg fell. With length 10 and beg 5 the span is at least 6 and end at least 11.
                span = e.length - beg + 1 + rng() % 100;
                break;  // clipped
            case 1:
                // Reaches over up to three full lines and a little more, so that line ends fall
                // inside the range: for 60 bases per line the span is 1 to 182.
                span = 1 + rng() % (3 * e.basesPerLine + 2);
                break;
            default:
                // Short spans of 1 to 200 bases. They are not limited to the contig either, so on
                // small contigs many of these are clipped too.
                span = 1 + rng() % 200;
                break;
        }
        out.push_back({name, beg, beg + span});
    }
    return out;
}

// The buffer is filled with a byte that is no base, so a position that fetch counted but did not
// store would show up in the comparison. A negative result becomes a text that no contig yields.
std::string fetchString(FAHandle& fa, const Region& r) {
    std::string buf(r.end - r.beg, '\x01');
    const int n = fa.fetch(r.contig.c_str(), r.beg, r.end, buf.data());
    if (n < 0) return "<fetch failed>";
    return buf.substr(0, n);
}

// substr clips at the end of the bases just as fetch is expected to. It throws if beg is past the
// end, so callers pass a beg inside the contig, as randomRegions does.
std::string expectedBases(const GeneratedFasta& g, const Region& r) {
    for (const auto& s : g.seqs) {
        if (s.name == r.contig) return upper(s.bases.substr(r.beg, r.end - r.beg));
    }
    return "<no contig>";
}

TEST(FAHandle, FetchesTheWrittenBasesWithLfAndCrLfLineEnds) {
    TempDir dir;
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR-LF" : "LF");
        const GeneratedFasta g = generateFasta(7, crlf);
        const std::string path = writeGenerated(dir, crlf ? "crlf.fa" : "lf.fa", g);
        FAHandle fa(path.c_str());
        for (const Region& r : randomRegions(g.fai, 2000, 99)) {
            ASSERT_EQ(fetchString(fa, r), expectedBases(g, r))
                << r.contig << ":" << r.beg << "-" << r.end;
        }
        // A window that continues where the last one stopped reads on.
        std::string whole;
        // Eleven windows on one handle, the last from 10000 to 11000, which is clipped to 7 bases.
        // Joined they must give all 10007 bases of chr1, with none lost or repeated at a seam.
        for (Locus at = 0; at < 10007; at += 1000)
            whole += fetchString(fa, {"chr1", at, at + 1000});
        EXPECT_EQ(whole, upper(g.seqs[0].bases));
    }
}

// One FASTA record of samtools faidx output per region, upper-cased.
std::vector<std::string> samtoolsFetch(const TempDir& dir, const std::string& fasta,
                                       const std::vector<Region>& regions) {
    // Passing the regions in a file lets one samtools run answer them all, and the records come
    // back in the order of the lines.
    const std::string regionFile = dir.file("regions.txt");
    std::string text;
    for (const Region& r : regions) {
        // samtools regions are one-based with an inclusive end, so only beg moves: 0 to 10 becomes
        // 1-10. The braces mark where the name ends, which keeps the colons in seq:with:colons
        // from being read as the start of a range.
        text +=
            "{" + r.contig + "}:" + std::to_string(r.beg + 1) + "-" + std::to_string(r.end) + "\n";
    }
    writeFile(regionFile, text);
    // The huge -n keeps the bases of a record on one line. If samtools fails, fewer records come
    // back, which the caller notices by comparing the counts.
    const std::string out = capture("samtools faidx -n 1000000000 -r " + quote(regionFile) + " " +
                                    quote(fasta) + " 2>/dev/null");
    std::vector<std::string> seqs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '>') {
            // A header line opens a new record even when no bases follow, so results stay aligned
            // with the regions by position.
            seqs.emplace_back();
        } else if (!seqs.empty()) {
            seqs.back() += upper(line);
        }
    }
    return seqs;
}

TEST(FAHandle, RandomFetchesEqualSamtoolsFaidx) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    std::vector<std::string> sources;
    for (const char* name : {"auxf", "c1", "c2", "ce", "faidx", "md", "realn01", "realn02", "xx"}) {
        const std::string p = std::string("/usr/share/htslib-test/test/") + name + ".fa";
        // Sample files that are not installed are left out. The check below runs before the
        // generated FASTA is added, so that one alone does not satisfy it.
        if (std::filesystem::exists(p)) sources.push_back(p);
    }
    REQUIRE_AVAILABLE(!sources.empty(), "htslib-test is missing");
    const GeneratedFasta g = generateFasta(21, true);
    const std::string generated = dir.file("generated.fa");
    writeFile(generated, g.text);
    sources.push_back(generated);

    int serial = 0;
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        // samtools makes the index of a private copy.
        const std::string fasta = dir.file("ref" + std::to_string(serial++) + ".fa");
        std::filesystem::copy_file(source, fasta,
                                   std::filesystem::copy_options::overwrite_existing);
        // Has to run before the handle is constructed, since it creates the .fai that the
        // constructor loads.
        ASSERT_EQ(run("samtools faidx " + quote(fasta)), 0);
        FAHandle fa(fasta.c_str());
        if (source == generated) {
            // Checks the generator itself: the rows it worked out while writing must equal those
            // samtools finds by scanning the file.
            const std::string ours = dir.file("ours.fai");
            ASSERT_EQ(writeFaiIndex(g.fai, ours.c_str()), 0);
            EXPECT_EQ(sortedLines(readFile(ours)), sortedLines(readFile(fasta + ".fai")));
        }
        // The index reads back as written, rows in order.
        const std::string rewritten = dir.file("rewritten.fai");
        ASSERT_EQ(writeFaiIndex(*fa.index, rewritten.c_str()), 0);
        EXPECT_EQ(sortedLines(readFile(rewritten)), sortedLines(readFile(fasta + ".fai")));

        // samtools cannot address a contig with an empty name.
        FaiIndex named = *fa.index;
        // Only the name list is filtered. The entry for the empty name stays in the map, but
        // randomRegions picks contigs through names and so does not reach it.
        named.names.erase(std::remove(named.names.begin(), named.names.end(), std::string()),
                          named.names.end());
        // serial was already raised above, so the seeds start at 6 and every source gets different
        // regions.
        const std::vector<Region> regions = randomRegions(named, 2000, 5 + serial);
        const std::vector<std::string> expected = samtoolsFetch(dir, fasta, regions);
        // Must hold before the loop, which indexes expected by region number.
        ASSERT_EQ(expected.size(), regions.size());
        for (size_t i = 0; i < regions.size(); ++i) {
            const Region& r = regions[i];
            ASSERT_EQ(fetchString(fa, r), expected[i]) << r.contig << ":" << r.beg << "-" << r.end;
        }
    }
}

// A small LF FASTA with its index: "a" is 10 bases on lines of 4, "b" is 6.
struct SmallRef {
    // Declared before path because members are initialised in declaration order and path is built
    // from dir.
    TempDir dir;
    std::string path = dir.file("small.fa");
    SmallRef() {
        // The offsets in the index follow from this text. a starts after the 3 bytes of ">a\n" and
        // takes 5 + 5 + 3 bytes, so b's header starts at 16 and, being 8 bytes long, puts b's
        // bases at 24.
        writeFile(path, ">a\nACgt\nnNAC\nGT\n>b desc\nTTTTGG\n");
        writeFile(path + ".fai", "a\t10\t3\t4\t5\nb\t6\t24\t6\t7\n");
    }
};

TEST(FAHandle, FetchRangesAndResults) {
    SmallRef ref;
    FAHandle fa(ref.path.c_str());
    // result is the return value of fetch: the number of bases stored, 0 for a range without
    // bases, or -1 for an unknown contig.
    struct Case {
        const char* contig;
        Locus beg, end;
        int result;
        const char* bases;
    };
    // For 3 to 5 on a, base 3 is at byte 6 and base 4 at byte 8, as the line end sits at byte 7.
    // The stored "TN" shows that this byte is skipped and not counted.
    const Case cases[] = {
        {"a", 0, 10, 10, "ACGTNNACGT"},  // lower case and 'n' come back upper-case
        {"a", 7, 110, 3, "CGT"},         // clipped at the contig end
        {"a", 3, 5, 2, "TN"},            // across a line end
        {"b", 2, 4, 2, "TT"},
        {"a", 4, 4, 0, ""},    // empty range
        {"a", 5, 2, 0, ""},    // reversed range
        {"a", 10, 20, 0, ""},  // starts at the end
        {"b", 99, 120, 0, ""},
        {"c", 0, 5, -1, ""},  // unknown contig
        {"", 0, 5, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contig) + ":" + std::to_string(c.beg) + "-" +
                     std::to_string(c.end));
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        // Captured for the failing cases too: an unknown contig is told only by the -1, with
        // nothing printed.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fa.fetch(c.contig, c.beg, c.end, buf), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Turns -1 into 0, so the last check then looks at buf[0] and proves that a failed fetch
        // left the buffer alone.
        const size_t stored = std::max(c.result, 0);
        EXPECT_EQ(std::string(buf, stored), c.bases);
        EXPECT_EQ(buf[stored], '#');  // nothing beyond the bases, no NUL
    }
}

TEST(FAHandle, TruncatedFastaFailsAndTheHandleStaysUsable) {
    SmallRef ref;
    // The index written by SmallRef stays as it was and still promises 6 bases for b, while the
    // file now holds 3.
    writeFile(ref.path, ">a\nACgt\nnNAC\nGT\n>b desc\nTTT");  // b ends 3 bases early
    FAHandle fa(ref.path.c_str());
    char buf[16];
    testing::internal::CaptureStderr();
    try {
        // Asks for bases 1 to 5, of which the file has only 1 and 2. The short read must throw and
        // not return a smaller count, which would look like ordinary clipping.
        fa.fetch("b", 1, 6, buf);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Truncated contig b in FASTA file " + ref.path);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // After the exception the same handle still serves a range of b that lies within the file, and
    // then a range of the other contig.
    EXPECT_EQ(fa.fetch("b", 0, 3, buf), 3);
    EXPECT_EQ(std::string(buf, 3), "TTT");
    EXPECT_EQ(fa.fetch("a", 8, 10, buf), 2);
    EXPECT_EQ(std::string(buf, 2), "GT");
}

// An index whose offsets or line layout do not fit the file fails the fetch
// with the file and the contig, instead of returning other bytes as bases.
TEST(FAHandle, IndexThatDoesNotFitTheFileFailsTheFetch) {
    // small.fa: ">a\nACgt\nnNAC\nGT\n>b desc\nTTTTGG\n"; a at 3, b at 24.
    const std::string kInBases = "a line end or '>' where the index puts bases";
    const std::string kAtLineEnd = "a base where the index puts a line end";
    const std::string kOffset = "the first base does not follow a header line";
    // A fetch from base 0 meets the check of the header line before it, while a later start finds
    // the misfit in the line layout. With a's offset at 4, bases 4 to 8 map to bytes 9 to 12, and
    // byte 12 is a line end, hence kInBases. With lines of 3 bases a line end is expected at byte
    // 6, which holds 't', hence kAtLineEnd.
    const struct {
        const char* fai;
        const char* contig;
        Locus beg, end;
        std::string reason;
    } cases[] = {
        {"a\t10\t4\t4\t5\n", "a", 0, 10, kOffset},     // offset one late
        {"a\t10\t4\t4\t5\n", "a", 4, 8, kInBases},     // ... seen mid-contig
        {"a\t10\t2\t4\t5\n", "a", 1, 6, kAtLineEnd},   // offset one early
        {"a\t10\t3\t5\t6\n", "a", 0, 10, kInBases},    // lines longer than the file's
        {"a\t10\t3\t3\t4\n", "a", 0, 10, kAtLineEnd},  // lines shorter
        {"a\t10\t3\t4\t6\n", "a", 2, 8, kAtLineEnd},   // a second terminator byte
        {"a\t14\t3\t4\t5\n", "a", 8, 14, kInBases},    // longer: into b's header
        {"b\t6\t0\t6\t7\n", "b", 0, 6, kOffset},       // offset at the file's start
        {"b\t6\t20\t6\t7\n", "b", 0, 6, kOffset},      // inside b's header line
        {"b\t6\t20\t6\t7\n", "b", 1, 6, kInBases},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fai) + c.contig + ":" + std::to_string(c.beg));
        // A new reference per case. Its index is overwritten before the handle is made, because
        // the constructor is what loads it.
        SmallRef ref;
        writeFile(ref.path + ".fai", c.fai);
        FAHandle fa(ref.path.c_str());
        char buf[32];
        EXPECT_EQ(errorOf([&] { fa.fetch(c.contig, c.beg, c.end, buf); }),
                  "Error: FASTA file " + ref.path + " does not match its index at contig " +
                      c.contig + ": " + c.reason + "\n");
    }
    // Other bytes below letters, as gaps and stops in alignments, are bases.
    TempDir dir;
    const std::string path = dir.file("gaps.fa");
    // One full line of 12 bases and a second of 2, so the 14 bases also cross a line end.
    writeFile(path, ">g\nAC-*GTAC-*GT\nac\n");
    writeFile(path + ".fai", "g\t14\t3\t12\t13\n");
    FAHandle fa(path.c_str());
    char buf[32];
    ASSERT_EQ(fa.fetch("g", 0, 14, buf), 14);
    std::string expected = "AC-*GTAC-*GTAC";
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41), but also changes the other bytes: '-'
    // (0x2D) becomes 0x0D and '*' (0x2A) becomes 0x0A. The expected text gets the same mask so
    // that it matches.
    for (char& c : expected) c = char(c & 0xDF);  // every byte, as for letters
    EXPECT_EQ(std::string(buf, 14), expected);
}

// The message printed before the throw, or "" for an accepted header.
struct HeaderCase {
    const char* what;
    std::string text;
    // Only the start of the message. The test adds the path and the line end, since the path is
    // not known when the table is built.
    std::string printed;
};

TEST(FAHandle, HeaderCheckBeforeTheFirstRecord) {
    const std::string comment = ";" + std::string(1022, 'c');  // one full 1023-byte piece
    const HeaderCase cases[] = {
        {"empty file", "", ""},
        {"blank and CR-LF lines", "\n\r\n\n>a\nAC\n", ""},
        {"short comments", ";one\n;two\n\n>a\nAC\n", ""},
        {"comment of eleven pieces", comment + std::string(10 * 1023 - 1, 'c') + "\n>a\nAC\n", ""},
        {"comment of twelve pieces", "\n" + comment + std::string(10 * 1023, 'c') + "\n>a\nAC\n",
         "Comment too long at line 2 in "},
        {"comment without end", ";" + std::string(5000, 'c'), "Comment too long at line 1 in "},
        {"sequence first", "ACGT\n>a\nAC\n", "Invalid header at line 1 in "},
        {"text after blank lines", "\n\r\n;x\nfoo\n>a\n", "Invalid header at line 4 in "},
        {"lone CR", "\rA\n>a\nAC\n", "Invalid header at line 1 in "},
    };
    TempDir dir;
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("h.fa");
        writeFile(path, c.text);
        // The handle is only constructed here and nothing is fetched, so the offset 0 in this row
        // does not need to fit the text. Texts without a record get an empty index, which loads as
        // well.
        writeFile(path + ".fai", c.text.find(">a") == std::string::npos ? "" : "a\t2\t0\t2\t3\n");
        testing::internal::CaptureStderr();
        if (c.printed.empty()) {
            EXPECT_NO_THROW(FAHandle fa(path.c_str()));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            continue;
        }
        // A refused header is reported twice: the exception says only that the input is invalid,
        // while the line number and the reason go to stderr. Both are checked.
        try {
            FAHandle fa(path.c_str());
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("Invalid input file"));
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: FASTA: " + c.printed + path + "\n");
    }
}

// The exception text of the constructor, or "(no error)".
std::string constructorError(const std::string& path) {
    // The handle is a local of the lambda, so it is gone again when this returns and a later call
    // reads the files anew.
    return testsupport::errorOf([&] { FAHandle fa(path.c_str()); });
}

TEST(FAHandle, FindsTheIndexBesideTheFasta) {
    TempDir dir;
    const std::string body = ">a\nACGT\n";
    writeFile(dir.file("ref.fa"), body);
    // The contig names in the two index files act as markers for which one was loaded. They differ
    // from the name in the FASTA, which the constructor accepts.
    writeFile(dir.file("ref.fai"), "fromRefFai\t4\t3\t4\t5\n");
    {
        FAHandle fa(dir.file("ref.fa").c_str());
        EXPECT_EQ(fa.index->names, std::vector<std::string>{"fromRefFai"});
    }
    // Now both candidates exist and ref.fa.fai must win over ref.fai, which was used only while it
    // stood alone.
    writeFile(dir.file("ref.fa.fai"), "fromRefFaFai\t4\t3\t4\t5\n");
    {
        FAHandle fa(dir.file("ref.fa").c_str());
        EXPECT_EQ(fa.index->names, std::vector<std::string>{"fromRefFaFai"});
    }
    writeFile(dir.file("noext"), body);
    EXPECT_THAT(constructorError(dir.file("noext")),
                HasSubstr("Failed to find FASTA index file for " + dir.file("noext")));
    writeFile(dir.file("other.fasta"), body);
    EXPECT_THAT(constructorError(dir.file("other.fasta")),
                HasSubstr("Failed to find FASTA index file for " + dir.file("other.fasta")));
    // An empty file is a valid header, so the refusal must come from the check for index files and
    // not from the header check.
    writeFile(dir.file("empty.fai"), "");  // passes the header check
    EXPECT_THAT(constructorError(dir.file("empty.fai")),
                HasSubstr("FASTA input " + dir.file("empty.fai") + " is an index file"));
    EXPECT_THAT(constructorError(dir.file("missing.fa")),
                HasSubstr("Failed to open FASTA file " + dir.file("missing.fa") +
                          ": No such file or directory"));
}

TEST(FAHandle, IndexRows) {
    struct Case {
        const char* what;
        const char* fai;
        const char* printed;  // "" when the index loads
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"name cut at a blank", "a b\t4\t3\t4\t5\nc\t0\t0\t0\t0\n", "", {"a", "c"}},
        {"duplicate",
         "a\t4\t3\t4\t5\na\t4\t3\t4\t5\n",
         "FASTA: Duplicate index entry at line 2",
         {}},
        {"same name after the cut",
         "a\t4\t3\t4\t5\nb\t4\t3\t4\t5\na x\t1\t2\t3\t4\n",
         "FASTA: Duplicate index entry at line 3",
         {}},
        {"no TAB", "a 4 3 4 5\n", "FASTA: Malformed index entry at line 1", {}},
        {"three numbers",
         "a\t4\t3\t4\t5\nb\t4\t3\t4\n",
         "FASTA: Malformed index entry at line 2",
         {}},
        {"zero bases per line", "a\t4\t3\t0\t5\n", "FASTA: Malformed index entry at line 1", {}},
        {"fewer bytes than bases", "a\t4\t3\t4\t3\n", "FASTA: Malformed index entry at line 1", {}},
    };
    TempDir dir;
    const std::string path = dir.file("ref.fa");
    writeFile(path, ">a\nACGT\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path + ".fai", c.fai);
        testing::internal::CaptureStderr();
        // Runs before the captured output is collected, since constructing the handle is what
        // prints the message.
        const std::string error = constructorError(path);
        const std::string printed = testing::internal::GetCapturedStderr();
        if (*c.printed == '\0') {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(printed, "");
            // Builds a second handle just to read the names. The temporary lives until the end of
            // the statement, so the reference into its index stays valid.
            EXPECT_EQ(FAHandle(path.c_str()).index->names, c.names);
        } else {
            EXPECT_THAT(error, HasSubstr("Invalid input file " + path + ".fai"));
            EXPECT_EQ(printed, std::string("Error: ") + c.printed + "\n");
        }
    }
}

// A BGZF FASTA would be read through .fai offsets taken as virtual offsets:
// it is refused, whether named .gz or not.
TEST(FAHandle, RefusesCompressedFasta) {
    TempDir dir;
    const std::string gz = dir.file("ref.fa.gz");
    {
        std::unique_ptr<IOHandle> out = openIOHandle(gz.c_str(), "w");
        ASSERT_TRUE(out);
        out->printf(">a\nACGT\n");
        // Closed and checked before the file is used, so that buffered output is written and a
        // failed write is not mistaken for a refusal.
        ASSERT_EQ(out->close(), 0);
    }
    // An index is supplied so that a missing one cannot be the cause of the error.
    writeFile(gz + ".fai", "a\t4\t3\t4\t5\n");
    EXPECT_THAT(constructorError(gz),
                HasSubstr("Compressed FASTA file " + gz + " is not supported"));
    const std::string renamed = dir.file("plain.fa");
    // The same bytes under a plain .fa name must be refused too, so the decision has to rest on
    // the content of the file.
    std::filesystem::copy_file(gz, renamed);
    writeFile(renamed + ".fai", "a\t4\t3\t4\t5\n");
    EXPECT_THAT(constructorError(renamed),
                HasSubstr("Compressed FASTA file " + renamed + " is not supported"));
}

TEST(FAHandle, GetContigsAppendsNamesNotYetListed) {
    TempDir dir;
    const std::string path = dir.file("ref.fa");
    writeFile(path, ">x\nA\n");
    writeFile(path + ".fai", "z\t5\t3\t4\t5\nb\t7\t3\t4\t5\nx\t1\t3\t1\t2\n");
    FAHandle fa(path.c_str());
    // Starts with a "b" of length 99, unlike the 7 in the index, so the check below can tell
    // whether the existing element was overwritten.
    std::vector<Contig> contigs{{"b", 0, 99}};
    std::map<std::string, int> indexOf{{"b", 0}};
    fa.getContigs(contigs, indexOf);
    ASSERT_EQ(contigs.size(), 3u);
    EXPECT_EQ(contigs[1].name, "z");
    EXPECT_EQ(contigs[1].length, 5u);
    EXPECT_EQ(contigs[2].name, "x");
    EXPECT_EQ(contigs[0].length, 99u);  // the earlier "b" keeps its place
    // indexOf holds positions in contigs, not rows of the index: b is 0 here but row 1 in the
    // .fai, and z is 1 here but row 0.
    EXPECT_EQ(indexOf, (std::map<std::string, int>{{"b", 0}, {"z", 1}, {"x", 2}}));
    // A second call finds all the names listed and adds nothing.
    fa.getContigs(contigs, indexOf);
    EXPECT_EQ(contigs.size(), 3u);
    EXPECT_EQ(fa.index->entries.at("x").index, 2);
    EXPECT_EQ(fa.index->entries.at("b").index, 1);
}

TEST(FAHandle, WriteFaiIndexReportsFailures) {
    FaiIndex fai;
    // The fields are index, length, bases per line, bytes per line and offset. The file cannot be
    // created, so the empty name list plays no part.
    fai.entries["a"] = FaiEntry{0, 4, 4, 5, 3};
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeFaiIndex(fai, "/nonexistent-dir/ref.fa.fai"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to create FASTA index file /nonexistent-dir/ref.fa.fai: No such file "
              "or directory\n");
    testing::internal::CaptureStderr();
    // Loading reports failure the same way as writing: a message on stderr and -1, with no
    // exception.
    EXPECT_EQ(loadFaiIndex(fai, "/nonexistent-dir/ref.fa.fai"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to open FASTA index file /nonexistent-dir/ref.fa.fai: No such file "
              "or directory\n");
}

TEST(VcfCacheContigs, CheckVcfContigsAgainstAFasta) {
    TempDir dir;
    const std::string vcf = dir.file("a.vcf");
    const std::string text = vcfHeader({{"r1", 8}, {"r2", 9}}) + dataLine("r1", 5, "A", "C", ".");
    writeFile(vcf, text);
    writeIdx(vcf, text, LinearIndex::kLinear);
    // Without a reference there is nothing to compare, so the answer is true even though the VCF
    // does not exist.
    EXPECT_TRUE(checkVcfContigs(nullptr, dir.file("missing.vcf").c_str(), true));

    const std::string fasta = dir.file("ref.fa");
    writeFile(fasta, ">r1\nACGTACGT\n>r2\nACGTACGTA\n");
    writeFile(fasta + ".fai", "r1\t8\t4\t8\t9\nr2\t9\t18\t9\t10\n");
    FAHandle reference(fasta.c_str());
    // The sizes in the VCF header, 8 for r1 and 9 for r2, equal the lengths in the FASTA index.
    EXPECT_TRUE(checkVcfContigs(&reference, vcf.c_str(), true));

    const std::string other = dir.file("b.vcf");
    // r1 is declared with 10 bases here against 8 in the reference, which must give false and a
    // message naming the contig.
    const std::string otherText = vcfHeader({{"r1", 10}}) + dataLine("r1", 5, "A", "C", ".");
    writeFile(other, otherText);
    writeIdx(other, otherText, LinearIndex::kLinear);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkVcfContigs(&reference, other.c_str(), false));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Contig r1 has a different size"));
    // The missing file that passed with a null reference above now fails, because with a reference
    // the VCF has to be opened.
    EXPECT_THAT(
        errorOf([&] { checkVcfContigs(&reference, dir.file("missing.vcf").c_str(), true); }),
        HasSubstr("Failed to open vcf file"));
}

}  // namespace

}  // namespace plx
