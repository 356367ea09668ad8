// Reads real CRAM files record by record through the flat calls and
// compares with samtools: whole files with `samtools view`, and random
// regions through samtools' .crai with `samtools view FILE REGION`.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/sam_header.h"
#include "cram_fixtures.h"
#include "cram_samtools.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using cramtest::ApiFile;
using RecordsFixture = cramtest::CramFixture;
using cramtest::kHtsData;
using testsupport::quote;
using testsupport::TempDir;


// A macro, so that both checks expand in the body of the test that names it. The last one has no
// semicolon, since the caller writes it.
#define REQUIRE_FIXTURE_DATA()       \
    REQUIRE_SAMTOOLS();              \
    REQUIRE_PATH(kHtsData + "ce.fa", R_OK)

TEST(CramRecords, EveryRecordEqualsSamtoolsView) {
    REQUIRE_FIXTURE_DATA();
    TempDir tmp;
    const std::string env = cramtest::offlineSamtoolsEnv(tmp);
    std::vector<RecordsFixture> fixtures = cramtest::packagedCrams();
    for (RecordsFixture& f :
         cramtest::samtoolsCopies(tmp, cramtest::htslibSamSources(), {"2.0", "2.1", "3.0"}, cramtest::defaultVariants()))
        fixtures.push_back(f);
    // Files of many containers and slices, some with slices of several
    // references.
    const std::vector<cramtest::SamFile> sources = {cramtest::htslibSam({"ce#1000.sam", "ce.fa"}),
                                                    cramtest::htslibSam({"c1#noseq.sam", "c1.fa"}),
                                                    cramtest::syntheticSam(tmp, 11)};
    // The same small containers as the plain variant plus slices of mixed references, so the two
    // differ in that option alone.
    cramtest::Variant multi = cramtest::manyContainers();
    multi.push_back("multi_seq_per_slice=1");
    for (RecordsFixture& f : cramtest::samtoolsCopiesOf(tmp, sources, {"2.1", "3.0"}, {cramtest::manyContainers(), multi}))
        fixtures.push_back(f);

    for (const RecordsFixture& f : fixtures) {
        SCOPED_TRACE(f.what);
        testing::internal::CaptureStderr();
        std::vector<std::string> ours;
        // Starts at values the checks below reject, so a result that was not filled in cannot
        // pass.
        int flags = -1, eof = -1;
        int64_t slices = 0;
        {
            // The file lives in a block of its own: what is needed is copied out, and it is closed
            // before the capture ends, so messages from closing are caught too.
            ApiFile file(f.path, f.fa);
            ASSERT_NE(file.fd, nullptr);
            ours = file.readAll();
            flags = cram_api_error_flags(file.fd);
            // Read after readAll, as the flag is about having come to the end of the file.
            eof = file.fd->eof;
            slices = file.counter(CRAM_COUNT_SLICES);
        }
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(flags, 0) << messages;
        EXPECT_EQ(eof, 1);
        // Makes sure the synthetic files really are split into many slices; with a handful, the
        // steps from slice to slice would hardly be tried.
        if (f.what.rfind("synthetic", 0) == 0) {
            EXPECT_GT(slices, 10);
        }
        const auto want =
            cramtest::samtoolsLines(env + "samtools view --no-PG -T " + quote(f.fa) + " " + quote(f.path));
        // Must stop the test on a difference, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(ours.size(), want.size()) << messages;
        // Reports at most three differing records per file, since one decoding error tends to
        // spoil all that follow.
        int shown = 0;
        for (size_t i = 0; i < want.size() && shown < 3; i++) {
            if (!cramtest::sameRecord(ours[i], want[i], f.what)) {
                ADD_FAILURE() << "record " << i << "\n ours: " << cramtest::normalise(ours[i]) << "\n want: " << want[i];
                shown++;
            }
        }
    }
}

// One indexed file per case, made at test time.
struct RegionCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* source;  // htslib-test SAM, "synthetic", or a packaged CRAM
    // Empty for a packaged CRAM, which is copied as it is; version and opts are not looked at
    // then.
    const char* version;
    cramtest::Variant opts;
};

// A row whose source ends in ".cram" is copied, "synthetic" is generated, and any other source is
// read as an htslib-test SAM with ce.fa as its reference. A SAM of another reference would need a
// change in the test body.
const RegionCase kRegionCases[] = {
    {"synthetic_3_0_many_multiref", "synthetic", "3.0", {"seqs_per_slice=40", "slices_per_container=2", "multi_seq_per_slice=1"}},
    {"synthetic_3_0_many", "synthetic", "3.0", {"seqs_per_slice=40", "slices_per_container=3"}},
    {"synthetic_2_1", "synthetic", "2.1", {}},
    {"synthetic_2_0_many", "synthetic", "2.0", {"seqs_per_slice=25"}},
    {"ce1000_3_0_many", "ce#1000.sam", "3.0", {"seqs_per_slice=40", "slices_per_container=2"}},
    {"ce_unmap2_2_1", "ce#unmap2.sam", "2.1", {"seqs_per_slice=4"}},
    {"range_cram", "range.cram", "", {}},
    {"ce5b_java", "ce#5b_java.cram", "", {}},
};

// Googletest calls this to show the parameter; without it the struct would be printed as raw
// bytes.
void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << c.name;
}

class CramRegions : public testing::TestWithParam<RegionCase> {};

// The reference of a fixture's source.
std::string sourceFasta(const std::string& source) {
    // rfind with position 0 tests for a prefix. range.cram is named by itself because it uses the
    // same reference without the "ce" at the front.
    if (source.rfind("ce", 0) == 0 || source == "range.cram") return kHtsData + "ce.fa";
    return "";
}

// Every region read through set_range, keeping the records that overlap it,
// equals `samtools view FILE REGION`; so does the unplaced region.
TEST_P(CramRegions, RandomRegionsEqualSamtoolsView) {
    REQUIRE_FIXTURE_DATA();
    const RegionCase& rc = GetParam();
    TempDir tmp;
    const std::string env = cramtest::offlineSamtoolsEnv(tmp);
    const std::string source = rc.source;
    std::string path = tmp.file("region.cram"), fa;
    if (source == "synthetic") {
        const cramtest::SamFile src = cramtest::syntheticSam(tmp, 23);
        std::string what;
        ASSERT_TRUE(cramtest::samtoolsCram(env, src, rc.version, rc.opts, path, &what));
        fa = src.fa;
    } else if (source.size() > 5 && source.substr(source.size() - 5) == ".cram") {
        // A copy, because the index is written beside the file.
        ASSERT_EQ(testsupport::run("cp " + quote(kHtsData + source) + " " + quote(path)), 0);
        fa = sourceFasta(source);
    } else {
        fa = kHtsData + "ce.fa";
        std::string what;
        ASSERT_TRUE(cramtest::samtoolsCram(env, {kHtsData + source, fa, source}, rc.version, rc.opts, path, &what));
    }
    // Has to come before useIndex, which loads the .crai made here.
    ASSERT_EQ(testsupport::run(env + "samtools index " + quote(path)), 0);

    ApiFile file(path, fa);
    ASSERT_NE(file.fd, nullptr);
    ASSERT_TRUE(file.useIndex(path));
    const sam_header* h = cram_api_get_header(file.fd);
    ASSERT_GT(h->nref, 0);

    struct Region {
        int tid;
        int beg;
        int end;
        std::string text;
    };
    // Seeds from the case's name, so the cases ask for different regions and a case repeats its
    // own on the next run with the same standard library.
    std::mt19937 rng(std::hash<std::string>()(rc.name) & 0xffffffff);
    // Regions mostly where the reads are: the span of each reference's
    // .crai entries, with a margin.
    std::vector<int> withReads;
    // The index may end before the header's last reference, as its slots stop at the highest one
    // with lines. The second condition keeps tid + 1 inside it.
    for (int tid = 0; tid < h->nref && tid + 1 < file.nindex; tid++) {
        if (file.index[tid + 1].nslice > 0) withReads.push_back(tid);
    }
    ASSERT_FALSE(withReads.empty());
    std::vector<Region> regions;
    const int widths[] = {1, 10, 150, 1000, 6000};
    for (int i = 0; i < 100; i++) {
        int tid = 0, lo = 0, hi = 0;
        // About one region in ten falls on any reference of the header, including those without
        // reads, where the right answer may be empty. Long references are limited to their first
        // 25000 bases.
        if (rng() % 10 == 0) {
            tid = int(rng() % unsigned(h->nref));
            hi = int(std::min<uint32_t>(h->ref[tid].len, 25000));
        } else {
            tid = withReads[rng() % withReads.size()];
            const cram_index_node& top = file.index[tid + 1];
            lo = INT_MAX;
            for (int k = 0; k < top.nslice; k++) {
                // Index entries are 1-based and inclusive, regions here 0-based and half-open, so
                // 100-149 becomes 99 to 149, and 49 to 199 with the margin. Nested entries lie
                // inside these and need no visit.
                lo = std::min(lo, top.e[k].start - 1);
                hi = std::max(hi, top.e[k].end);
            }
            lo = std::max(0, lo - 50);
            hi += 50;
        }
        const int beg = lo + int(rng() % unsigned(hi - lo));
        // The length is 1 to the drawn width. A start of 99 and a length of 10 give an end of 109,
        // which the text for samtools writes as 100-109.
        const int end = beg + 1 + int(rng() % unsigned(widths[rng() % 5]));
        regions.push_back({tid, beg, end,
                           std::string(h->ref[tid].name) + ":" + std::to_string(beg + 1) + "-" + std::to_string(end)});
    }
    // Has to be the last element: the loop that builds the samtools command leaves out the final
    // region.
    regions.push_back({-1, 0, 0, "*"});

    // One samtools call for the placed regions (without -M it answers them
    // one after another, in the order given, each in full), one for "*".
    std::string placed = env + "samtools view -T " + quote(fa) + " " + quote(path);
    for (size_t i = 0; i + 1 < regions.size(); i++) placed += " " + quote(regions[i].text);
    const std::string unplaced = env + "samtools view -T " + quote(fa) + " " + quote(path) + " '*'";
    std::vector<std::string> want[2];
    for (int k = 0; k < 2; k++) {
        const std::string answer = tmp.file("answer.sam");
        int status = -1;
        // Through a file and &&, so a samtools failure ends up in status; in a pipe the exit code
        // of the last command would hide it.
        const std::string out = testsupport::capture((k == 0 ? placed : unplaced) + " > " + quote(answer) + " && cat " + quote(answer), &status);
        ASSERT_EQ(status, 0);
        for (const std::string& line : testsupport::lines(out)) want[k].push_back(cramtest::normalise(line));
    }
    // Without this the test would pass when both sides return nothing at all.
    ASSERT_GT(want[0].size() + want[1].size(), 0u);

    // Index in want[0] of the current region's first record. The answers follow each other without
    // a mark between them, so if the first region yields 3 records, the second is compared from
    // index 3.
    size_t next = 0;
    for (size_t i = 0; i < regions.size(); i++) {
        const Region& r = regions[i];
        SCOPED_TRACE(r.text);
        std::vector<std::string> ours;
        // A range that cannot be set counts as having no records. If samtools did find some there,
        // they stay unclaimed and a later comparison fails.
        if (cram_api_set_range(file.fd, r.tid, r.beg, r.end) == 0) {
            while (cram_api_get_record(file.fd, &file.rec) >= 0) {
                const BamRecord* b = file.rec;
                if (r.tid >= 0) {
                    ASSERT_EQ(b->tid, r.tid);
                    // A placed read without a CIGAR is taken to cover one base, so it belongs to
                    // the region that holds its position.
                    const int64_t refEnd = b->n_cigar > 0 ? bam_cigar_ref_end(b) : b->pos + 1;
                    // set_range works by slices, so records outside the region come along. Both
                    // ranges are half-open: for 99 to 109 a read starting at 109 is left out, and
                    // so is one ending at 99.
                    if (b->pos >= r.end || refEnd <= r.beg) continue;
                } else {
                    ASSERT_EQ(b->tid, -1);
                }
                ours.push_back(cramtest::normalise(cramtest::samLine(b, h)));
            }
            // A negative return ends the loop at the end of the range and on an error alike; the
            // flags tell which it was.
            ASSERT_EQ(cram_api_error_flags(file.fd), 0);
        }
        // This region's share of samtools' answer.
        const std::vector<std::string>& all = want[r.tid >= 0 ? 0 : 1];
        const size_t from = r.tid >= 0 ? next : 0;
        // Limited to what is left of the answer, so the slice taken below stays within the list.
        const size_t n = std::min(ours.size(), all.size() - from);
        ASSERT_EQ(ours, std::vector<std::string>(all.begin() + long(from), all.begin() + long(from + n)));
        ASSERT_EQ(n, ours.size()) << "samtools gave fewer records";
        if (r.tid >= 0) next += n;
        else
            ASSERT_EQ(n, all.size()) << "samtools gave more unplaced records";
    }
    // Records left over here were given by samtools for some region and not by us, which the
    // comparisons above cannot notice for the last placed region.
    EXPECT_EQ(next, want[0].size()) << "samtools gave more records";
}

// Names each test after its case instead of a running number, so adding a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Fixtures, CramRegions, testing::ValuesIn(kRegionCases),
                         [](const testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plx
