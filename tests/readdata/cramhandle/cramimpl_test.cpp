// The CRAM handle read through openBAMHandle against samtools: every record
// of real CRAM files (fields 1-11 and tags, MD/NM as samtools calmd makes
// them), the reading options, the opener's choices and the errors a damaged
// input or reference must give.
#include "readdata/cramhandle/cramimpl.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <map>

#include "cramhandle_fixtures.h"

namespace plx {
namespace {

using namespace cramhandletest;
using cramtest::kHtsData;

// htslib-test's Java-made CRAMs and samtools' 2.1 and 3.0 copies of its SAM
// files, made once.
class CramRecords : public testing::Test {
  protected:
    // Runs once before the suite's first test. The early return leaves both pointers null, so
    // whatever uses them has to check before dereferencing.
    static void SetUpTestSuite() {
        if (!haveSamtools() || access((kHtsData + "ce.fa").c_str(), R_OK) != 0) return;
        tmp = new TempDir();
        fixtures = new std::vector<cramtest::CramFixture>();
        for (const char* f : {"auxf#values_java.cram:auxf.fa", "ce#5b_java.cram:ce.fa", "xx#large_aux_java.cram:xx.fa"}) {
            const std::string s = f;
            // Each entry is "cram:fasta": "ce#5b_java.cram:ce.fa" splits at the colon into the
            // CRAM's and the reference's names, both under kHtsData, and the whole string stays as
            // the name shown in a failure's trace.
            const size_t colon = s.find(':');
            fixtures->push_back({kHtsData + s.substr(0, colon), kHtsData + s.substr(colon + 1), s});
        }
        const auto made = cramtest::samtoolsCopies(
            *tmp,
            {{"ce#1000.sam", "ce.fa"}, {"auxf#values.sam", "auxf.fa"}, {"ce#unmap2.sam", "ce.fa"},
             {"xx#pair.sam", "xx.fa"}, {"c1#pad1.sam", "c1.fa"}, {"c1#noseq.sam", "c1.fa"}},
            {"2.1", "3.0"}, {{}, {"multi_seq_per_slice=1", "seqs_per_slice=300"}});
        fixtures->insert(fixtures->end(), made.begin(), made.end());
    }
    // Deleting null does nothing, so this also holds after a set-up that returned early. The
    // pointers go back to null because gtest runs set-up and tear-down again when the tests are
    // repeated in one process.
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
        delete tmp;
        tmp = nullptr;
    }
    static TempDir* tmp;
    static std::vector<cramtest::CramFixture>* fixtures;
};
TempDir* CramRecords::tmp = nullptr;
std::vector<cramtest::CramFixture>* CramRecords::fixtures = nullptr;

TEST_F(CramRecords, EveryRecordEqualsSamtoolsWithCalmdTags) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PATH(kHtsData + "ce.fa", R_OK);
    // The pointer is tested first, since a set-up that returned early leaves it null. An empty
    // list must fail here too, or the loop below would pass without comparing a record.
    ASSERT_TRUE(fixtures && !fixtures->empty());
    for (const cramtest::CramFixture& f : *fixtures) {
        SCOPED_TRACE(f.what);
        std::vector<std::string> ours;
        {
            Reference ref(f.fa);
            // The last argument asks for no index, as the records are read from first to last. The
            // handle is declared after ref and so is destroyed before the reference it was given.
            std::unique_ptr<BAMHandle> handle = openBAMHandle(f.path.c_str(), ref.get(), false);
            ASSERT_EQ(handle->format, "CRAM");
            ours = readAll(*handle);
        }
        // calmd fills MD/NM where samtools' reader leaves them out; reads it
        // cannot place keep what they had.
        const std::string env = cramtest::offlineSamtoolsEnv(*tmp);
        // A shell assignment holds only for the command it precedes, so env is written on both
        // sides of the pipe. The header (-h) must go along because calmd finds each read's contig
        // through it, and --no-PG keeps samtools from adding program lines of its own.
        const auto want = normalisedLines(checkedCapture(
            env + "samtools view -h --no-PG -T " + quote(f.fa) + " " + quote(f.path) + " | " + env +
            "samtools calmd --no-PG - " + quote(f.fa) + " 2>/dev/null"));
        EXPECT_TRUE(ours == want) << firstDifference(ours, want);
    }
}

// A generated CRAM shared by the option and error tests.
class CramHandle : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!haveSamtools()) return;
        tmp = new TempDir();
        made = new GeneratedCram(generateCram(*tmp, "3.0", 3000));
    }
    static void TearDownTestSuite() {
        delete made;
        made = nullptr;
        delete tmp;
        tmp = nullptr;
    }
    // Runs before each test. A fatal failure here makes gtest skip the test's body, which is why
    // the tests below dereference made and tmp without a check.
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        ASSERT_TRUE(made && !made->cram.empty()) << "samtools could not make the CRAM";
    }
    static TempDir* tmp;
    static GeneratedCram* made;
};
TempDir* CramHandle::tmp = nullptr;
GeneratedCram* CramHandle::made = nullptr;

TEST_F(CramHandle, ReadOptions) {
    struct Case {
        std::map<std::string, std::string> options;
        std::string error;  // empty: accepted
        bool mdExpected;
    };
    // The map hands out its keys in sorted order, not as written here: foo is listed before bar,
    // yet the message must name "bar, foo". Unknown keys are reported together, an invalid value
    // with its key.
    const std::vector<Case> cases = {
        {{}, "", true},
        {{{"decode_md", "0"}, {"bam_compression", "9"}}, "", false},
        {{{"decode_md", ""}}, "", true},  // empty means 1
        {{{"verbose", "0"}, {"ignore_md5", "1"}, {"ignore_crc32", "1"}}, "", true},
        {{{"decode_md", ""}, {"foo", "1"}, {"bar", "2"}}, "cram_read_options: Unknown option keys: bar, foo\n", true},
        {{{"compressor", "rans"}}, "cram_read_options: Unknown option keys: compressor\n", true},
        {{{"ignore_md5", "yes"}}, "cram_read_options: Invalid ignore_md5 value yes\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
        Reference ref(made->fasta);
        // A new handle for each case keeps the options of one case from reaching the next.
        std::unique_ptr<BAMHandle> handle = openBAMHandle(made->cram.c_str(), ref.get(), false);
        // The capture covers setOptions alone, so that the exact comparison of the help text below
        // is not upset by anything printed while opening or reading.
        testing::internal::CaptureStderr();
        const std::string error = errorOf([&] { EXPECT_TRUE(handle->setOptions(c.options)); });
        const std::string printed = testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_EQ(error, "Error: " + c.error);
            // The help goes with unknown keys, and what an invalid value prints is left unchecked.
            // It names decode_md only, although verbose, ignore_md5 and ignore_crc32 are accepted
            // as well.
            if (c.error.find("Unknown") != std::string::npos) {
                EXPECT_EQ(printed, "supported cram read options as key/value pairs, separated by \",\":\n\tdecode_md\n");
            }
        }
        // Whether MD is made says whether decode_md reached the library and
        // that a refused map set nothing.
        const std::vector<std::string> lines = readAll(*handle);
        // With no lines any_of would give false, and the decode_md=0 case would pass without
        // having read anything.
        ASSERT_FALSE(lines.empty());
        // One tagged read is enough, as some reads may carry no MD. The leading tab ties the match
        // to the start of a field, so the same letters inside another value do not count.
        const bool anyMD = std::any_of(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.find("\tMD:Z:") != std::string::npos; });
        EXPECT_EQ(anyMD, c.mdExpected);
    }
}

TEST_F(CramHandle, WriteOptions) {
    struct Case {
        std::map<std::string, std::string> options;
        std::string error;
    };
    // The counts are held to 1 through 2147483647, the largest 32-bit signed value, so 0 and
    // 2147483648 are the nearest refused ones. An empty value depends on its key: embed_ref takes
    // it as 1, as the message of the no_ref case shows, compressor accepts it and version refuses
    // it.
    const std::vector<Case> cases = {
        {{{"compressor", "bzip2+rans"}, {"version", "3.0"}, {"bam_compression", "1"}}, ""},
        {{{"compressor", "gzip+lzma"}, {"reads_per_slice", "500"}, {"prefix", "r"}}, ""},
        {{{"version", "2.0"}, {"multi_ref_per_slice", "0"}, {"reads_per_slice", "2147483647"}}, ""},
        {{{"slices_per_container", "2147483647"}, {"verbose", "2"}, {"compression_level", "0"}}, ""},
        // A "+" at the end adds nothing; no name at all leaves gzip.
        {{{"compressor", "gzip+lzma+"}}, ""},
        {{{"compressor", ""}}, ""},
        // Values outside what the option means, refused before anything is set.
        {{{"compressor", "+rans"}}, "cram_write_options: Invalid compressor value +rans\n"},
        {{{"compressor", "rans++"}}, "cram_write_options: Invalid compressor value rans++\n"},
        {{{"version", "2.1.1"}}, "cram_write_options: Invalid version value 2.1.1\n"},
        {{{"version", ""}}, "cram_write_options: Empty version value\n"},
        {{{"embed_ref", "-1"}}, "cram_write_options: Invalid embed_ref value -1\n"},
        {{{"no_ref", "2"}}, "cram_write_options: Invalid no_ref value 2\n"},
        {{{"multi_ref_per_slice", "2"}}, "cram_write_options: Invalid multi_ref_per_slice value 2\n"},
        {{{"reads_per_slice", "0"}}, "cram_write_options: Invalid reads_per_slice value 0\n"},
        {{{"reads_per_slice", "2147483648"}}, "cram_write_options: Invalid reads_per_slice value 2147483648\n"},
        {{{"slices_per_container", "-3"}}, "cram_write_options: Invalid slices_per_container value -3\n"},
        {{{"verbose", "-1"}}, "cram_write_options: Invalid verbose value -1\n"},
        {{{"compressor", "gzip2"}}, "cram_write_options: Invalid compressor value gzip2\n"},
        {{{"version", "2.5"}}, "cram_write_options: Invalid version value 2.5\n"},
        {{{"bases_per_container", "1000"}}, "cram_write_options: Invalid bases_per_container value 1000\n"},
        {{{"decode_md", "1"}}, "cram_write_options: Unknown option keys: decode_md\n"},
        {{{"version", "1.0"}}, "cram_write_options: Invalid version value 1.0\n"},
        {{{"compression_level", "12"}}, "cram_write_options: Invalid compression_level value 12\n"},
        {{{"compression_level", "x"}}, "cram_write_options: Invalid compression_level value x\n"},
        // Without a reference there is nothing to embed.
        {{{"embed_ref", ""}, {"no_ref", "1"}},
         "cram_write_options: Invalid embed_ref value 1: no_ref leaves nothing to embed\n"},
        {{{"embed_ref", "1"}, {"no_ref", "0"}}, ""},
        {{{"embed_ref", "0"}, {"no_ref", "1"}}, ""},
    };
    // The directory is shared by the whole suite, so each case gets a file of its own: out0.cram,
    // out1.cram and so on.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
        CRAMImpl out(tmp->file("out" + std::to_string(n++) + ".cram").c_str());
        // The options are set on a file already open for writing, before any header or record is
        // given to it.
        out.open("w");
        testing::internal::CaptureStderr();
        const std::string error = errorOf([&] { out.setOptions(c.options); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : "Error: " + c.error);
        if (c.error.find("Unknown") != std::string::npos) {
            // The help has two parts, first the keys and then, after an empty line, their
            // meanings. Accepted keys such as version or reads_per_slice are not in it, so the
            // text is no full list of what setOptions takes.
            EXPECT_EQ(printed,
                      "supported cram write options as key/value pairs, separated by \",\":\n\tcompressor\n"
                      "\tmulti_ref_per_slice\n"
                      "\n\tcompressor: gzip (default), bzip2, lzma, rans\n"
                      "\tmulti_ref_per_slice: 1 writes slices of several references (reference id -2 in the "
                      "slice, each read naming its own), indexed per reference\n");
        }
        // Checked after accepted and refused maps alike, version 2.0 included: neither the size
        // nor the suffix follows the options.
        EXPECT_EQ(out.eofMarkerSize(), 38);
        EXPECT_EQ(out.indexSuffix(), ".crai");
        testing::internal::CaptureStderr();
        // No header or record was written, so an error from closing such a file is not what is
        // tested. errorOf takes it and its result is dropped, which keeps it from ending the loop.
        errorOf([&] { out.close(); });
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(CramHandle, OpenerBranches) {
    Reference ref(made->fasta);
    // Not a local file: never taken for CRAM.
    for (const char* path : {"s3://bucket/reads.cram", "http://127.0.0.1:9/reads.cram"}) {
        // A valid reference is passed, so its absence cannot be the reason for the failure.
        const std::string error = errorOf([&] { openBAMHandle(path, ref.get(), false); });
        // rfind with position 0 matches only at the start, which makes this a starts-with test.
        // The reason after the prefix can vary with the system and is printed only on failure.
        EXPECT_EQ(error.rfind("Error: Failed to open " + std::string(path) + ": ", 0), 0u) << error;
        EXPECT_EQ(error.find("cram file"), std::string::npos) << error;
    }
    EXPECT_EQ(errorOf([&] { openBAMHandle(made->cram.c_str(), nullptr, false); }),
              "Error: cram input needs reference");
    // A BAM still opens as BAM.
    EXPECT_EQ(openBAMHandle(made->bam.c_str(), nullptr, false)->format, "BAM");
    // A file of 20 bytes starting with the magic is no CRAM.
    const std::string shortFile = tmp->file("short.cram");
    // The 4 bytes of magic and 16 zero bytes make 20. The zeros come from a sized string because a
    // plain literal would end at the first of them.
    writeFile(shortFile, "CRAM" + std::string(16, '\0'));
    testing::internal::CaptureStderr();
    // The null reference serves as the probe: had the file been taken for CRAM, the error would
    // ask for a reference, as for the real one above. Any other outcome passes, since the file is
    // not valid as anything else either.
    EXPECT_EQ(errorOf([&] { openBAMHandle(shortFile.c_str(), nullptr, false); }).find("needs reference"),
              std::string::npos);
    testing::internal::GetCapturedStderr();
}

// Copies of the generated CRAM's reference or of the file itself, damaged.
TEST_F(CramHandle, Errors) {
    const std::string fasta = readFile(made->fasta);
    const std::string cram = readFile(made->cram);
    // The first read's contig and a base inside its slice.
    const size_t ctg1 = fasta.find('\n') + 1;
    // A FASTA line takes 61 bytes, 60 bases and the newline, so ten lines are 610 bytes and the
    // index lands on the first base of the eleventh. A multiple of 60 would drift from the line
    // starts and could hit a newline.
    const size_t changedAt = ctg1 + 61 * 10;  // line 11 of ctg1: bases 600-659
    // Each damaged reference gets its own name and its own .fai, because dropping a contig moves
    // the offsets that an index holds.
    auto makeFasta = [&](const std::string& name, const std::string& text) {
        const std::string path = tmp->file(name);
        writeFile(path, text);
        EXPECT_EQ(run("samtools faidx " + quote(path)), 0);
        return path;
    };
    std::string changed = fasta;
    // The replacement always differs from the base it replaces, and the length stays the same.
    // Names, lengths and offsets still agree, so only the checksum can tell the two references
    // apart.
    changed[changedAt] = changed[changedAt] == 'A' ? 'C' : 'A';
    const std::string changedFa = makeFasta("changed.fa", changed);
    // ctg1 dropped: the reads on it name a contig the reference lacks.
    const std::string missingFa = makeFasta("missing.fa", fasta.substr(fasta.find(">ctg2")));
    auto makeCram = [&](const std::string& name, const std::string& bytes) {
        const std::string path = tmp->file(name);
        writeFile(path, bytes);
        return path;
    };
    std::string flipped = cram;
    // XOR with a nonzero value always changes the byte, for example 0x00 to 0x55 and 0x55 to 0x00,
    // whatever samtools wrote there.
    flipped[cram.size() / 2] ^= 0x55;

    struct Case {
        std::string what;
        std::string cram;
        std::string fasta;
        std::map<std::string, std::string> options;
        std::string error;    // in the raised text; empty: reads to the end
        std::string printed;  // on standard error
    };
    // The messages are exact where the damage is known. The last two cases hit the middle of
    // whatever samtools wrote, so which check notices it can vary and only "cram" is asked of the
    // text.
    const std::vector<Case> cases = {
        {"changed base", made->cram, changedFa, {}, "CRAM file " + made->cram + ": md5sum reference mismatch for ctg1:",
         "md5sum reference mismatch"},
        {"changed base, ignore_md5", made->cram, changedFa, {{"ignore_md5", "1"}}, "", ""},
        {"missing contig", made->cram, missingFa, {}, "Failed to read cram file", "CramRef: Unknow reference"},
        {"cut in the middle", makeCram("cut.cram", cram.substr(0, cram.size() / 2)), made->fasta, {}, "cram", ""},
        {"flipped byte", makeCram("flipped.cram", flipped), made->fasta, {}, "cram", ""},
    };
    // Counted from the BAM, so the expected number does not depend on the CRAM reader under test.
    const size_t records = std::stoul(checkedCapture("samtools view -c " + quote(made->bam)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reference ref(c.fasta);
        size_t read = 0;
        testing::internal::CaptureStderr();
        // Opening, setting options and reading share one call, so the error is caught whichever
        // step meets the damage. If one throws, read keeps its 0.
        const std::string error = errorOf([&] {
            std::unique_ptr<BAMHandle> handle = openBAMHandle(c.cram.c_str(), ref.get(), false);
            handle->setOptions(c.options);
            read = readAll(*handle).size();
        });
        const std::string printed = testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)");
            // Ignoring the checksum must still give the full count, not merely end without an
            // error.
            EXPECT_EQ(read, records);
        } else {
            EXPECT_THAT(error, testing::HasSubstr(c.error));
        }
        // An empty printed means that standard error is not checked, not that it must be empty.
        if (!c.printed.empty()) {
            EXPECT_THAT(printed, testing::HasSubstr(c.printed));
        }
    }
}

}  // namespace
}  // namespace plx
