// CRAM region reading against samtools: random regions and the unplaced
// reads through samtools' .crai, through our .bai made from it and through
// both files built from the CRAM; which index a CRAM input takes; the slice
// numbering of a .bai made from a .crai; damaged .crai files and paths a
// shell would interpret; CRAMs and their indexes under a remote name.
#include "readdata/cramhandle/cramindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "cramhandle_fixtures.h"
#include "readdata/bam/bamindex.h"
#include "support/commit.h"
#include "support/remotescheme.h"

namespace plx {
namespace {

using namespace cramhandletest;
using cramtest::kHtsData;
using testsupport::RemoteScheme;

void writeGzip(const std::string& path, const std::string& text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, text.data(), unsigned(text.size())), int(text.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// A link to cram in its own folder of dir, without any index beside it.
std::string bareLink(const TempDir& dir, const std::string& cram, const std::string& name) {
    std::filesystem::create_directories(dir.file(name));
    const std::string link = dir.file(name + "/reads.cram");
    std::filesystem::create_symlink(std::filesystem::absolute(cram), link);
    return link;
}

struct Region {
    std::string text;  // as samtools takes it
    int tid, beg, end;  // 0-based, end exclusive
};

// Records of each region through one iterator, fields 1-11.
std::vector<std::vector<std::string>> ourRegions(const std::string& cram, const std::string& fasta,
                                                 const std::vector<Region>& regions) {
    Reference ref(fasta);
    std::unique_ptr<BAMHandle> handle = openBAMHandle(cram.c_str(), ref.get(), true);
    handle->readHeader();
    std::unique_ptr<BAMHandle::FetchState> it = handle->newFetchState();
    std::vector<std::vector<std::string>> out;
    for (const Region& r : regions) {
        out.emplace_back();
        it->seek(r.tid, r.beg, r.end, -1);
        for (; it->record; it->advance()) out.back().push_back(bamtest::samColumns(it->record, handle->header));
        if (r.tid < 0 && out.back().size() > 2) {
            // Seeking the unplaced reads again stays where it is.
            it->seek(-1, 0, 0, 0);
        }
    }
    return out;
}

// samtools' records of every region in turn, from one run: without its
// multi-region iterator, samtools gives each region's records separately,
// in the order of the regions.
std::vector<std::string> samtoolsRegions(const TempDir& dir, const std::string& cram, const std::string& fasta,
                                         const std::vector<Region>& regions) {
    std::string cmd = cramtest::offlineSamtoolsEnv(dir) + "samtools view -T " + quote(fasta) + " " + quote(cram);
    for (const Region& r : regions) cmd += " " + quote(r.text);
    return lines(checkedCapture(cmd + " | cut -f1-11"));
}

std::vector<Region> randomRegions(const std::vector<std::pair<std::string, int>>& contigs, int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Region> out;
    for (int k = 0; k < count; ++k) {
        const int tid = int(rng() % contigs.size());
        const auto& [name, length] = contigs[size_t(tid)];
        const int span = k % 4 == 0 ? 1 + int(rng() % 50) : 1 + int(rng() % 12000);
        const int beg = int(rng() % unsigned(length + 200));
        const int end = beg + span;
        out.push_back({name + ":" + std::to_string(beg + 1) + "-" + std::to_string(end), tid, beg, end});
    }
    out.push_back({contigs[0].first, 0, 0, contigs[0].second});
    out.push_back({"*", -1, 0, 0});
    return out;
}

std::vector<std::pair<std::string, int>> contigsOf(const std::string& cram) {
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& l : lines(checkedCapture("samtools view -H " + quote(cram) + " | grep '^@SQ'"))) {
        std::string name;
        int length = 0;
        for (const std::string& f : splitTabs(l)) {
            if (f.rfind("SN:", 0) == 0) name = f.substr(3);
            if (f.rfind("LN:", 0) == 0) length = std::stoi(f.substr(3));
        }
        out.emplace_back(name, length);
    }
    return out;
}

TEST(CramRegions, EqualSamtoolsThroughEveryIndexForm) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PATH(kHtsData + "range.cram", R_OK);
    TempDir dir;
    struct Fixture {
        std::string what, cram, fasta;
    };
    std::vector<Fixture> fixtures = {{"range.cram", kHtsData + "range.cram", kHtsData + "ce.fa"}};
    const GeneratedCram made = generateCram(dir, "3.0");
    ASSERT_FALSE(made.cram.empty()) << "samtools could not make the CRAM";
    fixtures.push_back({"generated", made.cram, made.fasta});
    {
        const auto copies = cramtest::samtoolsCopies(dir, {{"ce#1000.sam", "ce.fa"}}, {"3.0"},
                                                     {{"multi_seq_per_slice=1", "seqs_per_slice=50"}});
        ASSERT_EQ(copies.size(), 1u);
        const std::string sorted = dir.file("ce1000.cram");
        ASSERT_EQ(run("samtools sort -O cram --reference " + quote(copies[0].fa) +
                      " --output-fmt-option seqs_per_slice=50 -o " + quote(sorted) + " " + quote(copies[0].path) +
                      " 2>/dev/null && samtools index " + quote(sorted)), 0);
        fixtures.push_back({"ce#1000 sorted, small slices", sorted, copies[0].fa});
    }

    int serial = 0;
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.what);
        const auto contigs = contigsOf(f.cram);
        const std::vector<Region> regions = randomRegions(contigs, 200, unsigned(17 + serial));
        const std::vector<std::string> want = samtoolsRegions(dir, f.cram, f.fasta, regions);

        // samtools' .crai; our .bai made from it with no .crai beside it; for
        // the generated file also both files built here from its records.
        const std::string viaBai = bareLink(dir, f.cram, "bai" + std::to_string(serial));
        makeBaiFromCrai((f.cram + ".crai").c_str(), (viaBai + ".bai").c_str(), int(contigs.size()));
        std::vector<std::pair<std::string, std::string>> forms = {{"samtools .crai", f.cram}, {".bai from .crai", viaBai}};
        if (f.cram == made.cram) {
            const std::string built = bareLink(dir, f.cram, "built");
            {
                Reference ref(f.fasta);
                CramIndex index(built.c_str(), ref.get(), "2");
                EXPECT_TRUE(index.hasCrai());
            }
            EXPECT_TRUE(std::filesystem::exists(built + ".bai"));
            forms.emplace_back("built .crai", built);
        }
        for (const auto& [form, path] : forms) {
            SCOPED_TRACE(form);
            const auto perRegion = ourRegions(path, f.fasta, regions);
            std::vector<std::string> ours;
            for (const auto& records : perRegion) ours.insert(ours.end(), records.begin(), records.end());
            if (ours != want) {
                // The region where ours first differs.
                size_t at = 0;
                while (at < std::min(ours.size(), want.size()) && ours[at] == want[at]) ++at;
                size_t k = 0;
                for (size_t before = 0; k + 1 < perRegion.size() && before + perRegion[k].size() <= at; ++k) {
                    before += perRegion[k].size();
                }
                ADD_FAILURE() << "region " << regions[k].text << ": " << firstDifference(ours, want);
            }
        }
        ++serial;
    }
}

// A remote CRAM, its index of either kind and its reference, read through
// the opener alone, answer as the local files; a clone reads its own stream.
TEST(CramRegions, RemoteNamesReadAsTheLocalFiles) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const GeneratedCram made = generateCram(dir, "3.0", 3000);
    ASSERT_FALSE(made.cram.empty());
    const auto contigs = contigsOf(made.cram);
    const std::vector<Region> regions = randomRegions(contigs, 60, 23);
    const std::vector<std::string> want = samtoolsRegions(dir, made.cram, made.fasta, regions);
    const std::string viaBai = bareLink(dir, made.cram, "bai");
    makeBaiFromCrai((made.cram + ".crai").c_str(), (viaBai + ".bai").c_str(), int(contigs.size()));
    RemoteScheme scheme(dir.path);
    const std::string cramName = made.cram.substr(dir.path.size() + 1);
    const std::string fastaUrl = RemoteScheme::url(made.fasta.substr(dir.path.size() + 1));

    for (const auto& [cram, fasta] : {std::pair{RemoteScheme::url(cramName), made.fasta},
                                      {RemoteScheme::url("bai/reads.cram"), fastaUrl}}) {
        SCOPED_TRACE(cram + " " + fasta);
        std::vector<std::string> ours;
        for (const auto& records : ourRegions(cram, fasta, regions)) ours.insert(ours.end(), records.begin(), records.end());
        EXPECT_EQ(ours, want) << firstDifference(ours, want);
    }

    Reference ref(made.fasta);
    std::unique_ptr<BAMHandle> local = openBAMHandle(made.cram.c_str(), ref.get(), false);
    std::unique_ptr<BAMHandle> remote = openBAMHandle(RemoteScheme::url(cramName).c_str(), ref.get(), true);
    remote->readHeader();
    std::unique_ptr<BAMHandle> clone = remote->clone();
    clone->setReference(ref.get());
    const std::vector<std::string> all = readAll(*local);
    EXPECT_EQ(readAll(*clone), all);
    EXPECT_EQ(readAll(*remote), all);
    EXPECT_GT(all.size(), 2000u);
    EXPECT_EQ(scheme.writes(), 0);
}

// Index files are never built beside a remote CRAM.
TEST(CramIndexChoice, NoIndexIsBuiltBesideARemoteCram) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const GeneratedCram made = generateCram(dir, "3.0", 500);
    ASSERT_FALSE(made.cram.empty());
    bareLink(dir, made.cram, "none");
    Reference ref(made.fasta);
    RemoteScheme scheme(dir.path);
    const std::string url = RemoteScheme::url("none/reads.cram");
    EXPECT_EQ(errorOf([&] { CramIndex index(url.c_str(), ref.get(), "2"); }),
              "Error: Cannot write an index beside remote file " + url + "\n");
    EXPECT_EQ(errorOf([&] { openBAMHandle(url.c_str(), ref.get(), true); }),
              "Error: Failed to find index file for " + url + ", either .crai or .bai\n");
    EXPECT_EQ(scheme.writes(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none/reads.cram.crai")));
    EXPECT_FALSE(std::filesystem::exists("testremote:"));
}

TEST(CramIndexChoice, CraiFirstUnlessOnlyBai) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const GeneratedCram made = generateCram(dir, "3.0", 2000);
    ASSERT_FALSE(made.cram.empty());
    Reference ref(made.fasta);
    const int n = int(generatedContigs().size());

    const std::string both = bareLink(dir, made.cram, "both");
    std::filesystem::copy_file(made.cram + ".crai", both + ".crai");
    makeBaiFromCrai((both + ".crai").c_str(), (both + ".bai").c_str(), n);
    const std::string baiOnly = bareLink(dir, made.cram, "baiOnly");
    std::filesystem::copy_file(both + ".bai", baiOnly + ".bai");
    const std::string none = bareLink(dir, made.cram, "none");
    const std::string corrupt = bareLink(dir, made.cram, "corrupt");
    std::string bytes = readFile(made.cram + ".crai");
    writeFile(corrupt + ".crai", bytes.substr(0, bytes.size() / 2));
    const std::string text = bareLink(dir, made.cram, "text");
    writeGzip(text + ".crai", "0\t1\t100\tnot-a-number\n-5\t1\t1\t100\t0\t10\n");

    // With cram_index_crai_first=0 (set for the child run below) both present
    // means the .bai; only a .crai is still taken.
    const bool craiFirst = std::getenv("cram_index_crai_first") == nullptr;
    struct Case {
        std::string path;
        std::string form;  // "crai", "bai" or the error
    };
    const std::vector<Case> cases = {
        {both, craiFirst ? "crai" : "bai"},
        {made.cram, "crai"},
        {baiOnly, "bai"},
        {none, "Error: Failed to find index file for " + none + ", either .crai or .bai\n"},
        {corrupt, "Error: Failed to load index file " + corrupt + ".crai\n"},
        {text, "Error: Failed to load index file " + text + ".crai\n"},
    };
    // Each case also under a remote name, whose index files are found and
    // read through the opener.
    RemoteScheme scheme(dir.path);
    for (const Case& c : cases) {
        for (const std::string& name : {c.path, RemoteScheme::url(c.path.substr(dir.path.size() + 1))}) {
            SCOPED_TRACE(name);
            std::string want = c.form;
            if (const size_t at = want.find(c.path); at != std::string::npos) want.replace(at, c.path.size(), name);
            std::string form;
            testing::internal::CaptureStderr();
            const std::string error = errorOf([&] {
                CramIndex index(name.c_str(), ref.get(), "0");
                form = index.hasCrai() ? "crai" : index.bai ? "bai" : "none";
            });
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(error == "(no error)" ? form : error, want);
        }
    }

    if (craiFirst) {
        // The setting is read once per process: the other choice runs in a
        // child process of this test.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        EXPECT_EQ(run("cram_index_crai_first=0 " + quote(self) +
                      " --gtest_filter=CramIndexChoice.CraiFirstUnlessOnlyBai >/dev/null 2>&1"),
                  0);
    }
}

// What an input's index tells of its unplaced reads: samtools' .bai counts
// them, and one without the count (as earlier writers left it) tells
// nothing; a .crai tells that there are some, or none; a .bai of slices
// tells that there are some, and cannot tell none from an earlier
// release's 0.
TEST(CramIndexChoice, IndexesTellTheUnplacedReads) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const GeneratedCram made = generateCram(dir, "3.0", 500);
    ASSERT_FALSE(made.cram.empty());
    const int n = int(generatedContigs().size());
    const uint64_t unplaced =
        std::stoull(checkedCapture("samtools view -c " + quote(made.bam) + " '*'"));
    ASSERT_GT(unplaced, 0u);
    std::filesystem::create_directories(dir.file("old"));
    const std::string oldBam = dir.file("old/reads.bam");
    std::filesystem::copy_file(made.bam, oldBam);
    const std::string bai = readFile(made.bam + ".bai");
    writeFile(oldBam + ".bai", bai.substr(0, bai.size() - 8));
    const std::string slices = bareLink(dir, made.cram, "slices");
    makeBaiFromCrai((made.cram + ".crai").c_str(), (slices + ".bai").c_str(), n);
    // The placed reads alone, with either index.
    const std::string placed = dir.file("placed.cram");
    ASSERT_EQ(run(cramtest::offlineSamtoolsEnv(dir) + "samtools view -C -F 4 -T " +
                  quote(made.fasta) + " -o " + quote(placed) + " " + quote(made.cram) +
                  " && samtools index " + quote(placed)),
              0);
    const std::string placedSlices = bareLink(dir, placed, "placedSlices");
    makeBaiFromCrai((placed + ".crai").c_str(), (placedSlices + ".bai").c_str(), n);

    using Told = UnplacedReads::Told;
    const struct {
        std::string path;
        Told told;
        uint64_t count;
    } cases[] = {
        {made.bam, Told::kCount, unplaced}, {oldBam, Told::kNothing, 0},
        {made.cram, Told::kSome, 0},        {slices, Told::kSome, 0},
        {placed, Told::kCount, 0},          {placedSlices, Told::kNothing, 0},
    };
    Reference ref(made.fasta);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const UnplacedReads told = openBAMHandle(c.path.c_str(), ref.get(), true)->unplacedReads();
        EXPECT_EQ(int(told.told), int(c.told));
        EXPECT_EQ(told.count, c.count);
    }
}

TEST(MakeBaiFromCrai, NumbersSlicesWithinTheirContainer) {
    TempDir dir;
    const std::string crai = dir.file("x.cram.crai");
    // Three slices of the container at 1000, in three index windows, one of
    // the next container, then the unplaced reads; and a line that is no
    // entry.
    writeGzip(crai,
              "0\t1\t100\t1000\t0\t5000\n"
              "0\t17001\t100\t1000\t5000\t4000\n"
              "# comment\n"
              "0\t40001\t100\t1000\t9000\t300\n"
              "1\t50\t10\t20000\t0\t700\n"
              "-1\t0\t1\t30000\t0\t900\n");
    const std::string bai = dir.file("x.cram.bai");
    makeBaiFromCrai(crai.c_str(), bai.c_str(), 2);
    BamIndex index(dir.file("x.cram").c_str(), 0);
    testing::internal::CaptureStderr();
    index.load(dir.file("x.cram").c_str());
    testing::internal::GetCapturedStderr();
    const uint64_t c1000 = uint64_t(1000) << 16;
    ASSERT_EQ(index.n_ref, 2);
    EXPECT_EQ(index.linear[0], (std::vector<uint64_t>{c1000, c1000 + 1, c1000 + 2}));
    EXPECT_EQ(index.bins[0].at(4681).front().begin, c1000);
    EXPECT_EQ(index.bins[0].at(4682).front().begin, c1000 + 1);
    EXPECT_EQ(index.bins[0].at(4683).front().begin, c1000 + 2);
    EXPECT_EQ(index.linear[1], (std::vector<uint64_t>{uint64_t(20000) << 16}));
    // The unplaced reads begin where the placed slices end.
    EXPECT_EQ(index.lastMappedOffset(false).first, int64_t(uint64_t(30000) << 16));

    EXPECT_EQ(errorOf([&] { makeBaiFromCrai(dir.file("missing.cram.crai").c_str(), bai.c_str(), 2); }),
              "Error: Failed to load index file " + dir.file("missing.cram.crai") + "\n");
    EXPECT_EQ(errorOf([&] { makeBaiFromCrai(dir.file("x.idx").c_str(), bai.c_str(), 2); }),
              "Error: Invalid cram index file name " + dir.file("x.idx") + "\n");
}

// The builder of a written CRAM's indexes: the .crai holds one line per
// slice (start 1-based), and the .bai is byte for byte the one made from
// that .crai; an explicit index name writes that file alone. commit stages
// the files, which take their names in the run's commit.
TEST(CramIndexHelper, WritesTheCraiAndTheBaiMadeFromIt) {
    TempDir dir;
    const std::vector<CramIndexEntry> entries = {
        {0, 0, 100, 1000, 0, 5000},      {0, 17000, 100, 1000, 5000, 4000},
        {0, 40000, 100, 1000, 9000, 300}, {1, 49, 10, 20000, 0, 700},
        {-1, -1, 0, 30000, 0, 900},
    };
    const std::string craiText =
        "0\t1\t100\t1000\t0\t5000\n"
        "0\t17001\t100\t1000\t5000\t4000\n"
        "0\t40001\t100\t1000\t9000\t300\n"
        "1\t50\t10\t20000\t0\t700\n"
        "-1\t0\t0\t30000\t0\t900\n";
    auto gunzip = [](const std::string& path) {
        return testsupport::checkedCapture("gzip -dc " + quote(path));
    };
    struct Case {
        const char* indexPath;  // relative to dir; null: the default
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {nullptr, {"x.cram.crai", "x.cram.bai"}},
        {"named.bai", {"named.bai"}},
        {"named.crai", {"named.crai"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indexPath ? c.indexPath : "(default)");
        TempDir sub;
        const std::string named = c.indexPath && *c.indexPath ? sub.file(c.indexPath) : "";
        {
            CramIndexHelper helper(sub.file("x.cram"), 2, c.indexPath ? named.c_str() : nullptr);
            for (const CramIndexEntry& e : entries) helper.addEntry(e);
            helper.commit();
        }
        for (const std::string& f : c.files) EXPECT_FALSE(std::filesystem::exists(sub.file(f)));
        testsupport::commitOutputs();
        std::vector<std::string> made;
        for (const auto& f : std::filesystem::directory_iterator(sub.path)) {
            made.push_back(f.path().filename().string());
        }
        std::sort(made.begin(), made.end());
        std::vector<std::string> want = c.files;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(made, want);
        for (const std::string& f : c.files) {
            if (f.ends_with(".crai")) {
                EXPECT_EQ(gunzip(sub.file(f)), craiText);
            }
            if (!f.ends_with(".bai")) continue;
            const std::string crai = dir.file("ref.cram.crai");
            writeGzip(crai, craiText);
            makeBaiFromCrai(crai.c_str(), dir.file("ref.cram.bai").c_str(), 2);
            EXPECT_EQ(readFile(sub.file(f)), readFile(dir.file("ref.cram.bai")));
        }
    }

    EXPECT_EQ(errorOf([&] { CramIndexHelper(dir.file("y.cram"), 2, dir.file("y.idx").c_str()); }),
              "Error: Invalid cram index file name " + dir.file("y.idx") + "\n");
    // merge_one and merge are not offered for CRAM.
    CramIndexHelper none(dir.file("z.cram"), 1, "");
    EXPECT_EQ(errorOf([&] { none.merge(&none, 0); }), "CramIndexHelper::merge not implemented");
    EXPECT_EQ(errorOf([&] { none.merge_one(&none, 0, 0, false); }),
              "CramIndexHelper::merge_one not implemented");
}

// A slice beyond what a .bai addresses drops the .bai only; a builder never
// committed leaves nothing behind, not even its hidden files.
TEST(CramIndexHelper, OutOfRangeSlicesAndAbandonedBuilders) {
    TempDir dir;
    const std::string out = dir.file("far.cram");
    {
        CramIndexHelper helper(out, 1, nullptr);
        helper.addEntry({0, 0, 100, 1000, 0, 50});
        helper.addEntry({0, 600000000, 100, 2000, 0, 50});
        testing::internal::CaptureStderr();
        helper.commit();
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    testing::HasSubstr("Skip generating " + out + ".bai"));
    }
    testsupport::commitOutputs();
    EXPECT_TRUE(std::filesystem::exists(out + ".crai"));
    EXPECT_FALSE(std::filesystem::exists(out + ".bai"));

    TempDir empty;
    {
        CramIndexHelper helper(empty.file("gone.cram"), 1, nullptr);
        for (int i = 0; i < 3000; ++i) helper.addEntry({0, i * 10, 10, 1000 + i * 100, 0, 100});
        helper.finish();  // complete, but never given its names
    }
    testsupport::commitOutputs();
    EXPECT_TRUE(std::filesystem::is_empty(empty.path));
}

// Two references of 2000 bases (chr1, chr2) as 2k.fa in dir, and samtools'
// CRAM of 50-base reads at the 1-based places given, in that order, under a
// header that says they are sorted by coordinate: perSlice reads a slice,
// one slice a container, under samtools' further write options, with its
// .crai.
std::string placedCram(const TempDir& dir, const std::string& name,
                       const std::vector<std::pair<std::string, int>>& reads, int perSlice,
                       const std::string& options) {
    const std::string fasta = dir.file("2k.fa");
    std::mt19937 rng(7);
    std::map<std::string, std::string> bases;
    std::string text;
    for (const char* contig : {"chr1", "chr2"}) {
        std::string& b = bases[contig];
        for (int i = 0; i < 2000; ++i) b += "ACGT"[rng() & 3];
        text += std::string(">") + contig + "\n" + b + "\n";
    }
    writeFile(fasta, text);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n@SQ\tSN:chr2\tLN:2000\n";
    for (size_t k = 0; k < reads.size(); ++k) {
        const auto& [contig, pos] = reads[k];
        sam += "r" + std::to_string(k) + "\t0\t" + contig + "\t" + std::to_string(pos) + "\t60\t50M\t*\t0\t0\t" +
               bases[contig].substr(size_t(pos - 1), 50) + "\t*\n";
    }
    writeFile(dir.file(name + ".sam"), sam);
    const std::string cram = dir.file(name + ".cram");
    EXPECT_EQ(run("samtools faidx " + quote(fasta) + " && " + cramtest::offlineSamtoolsEnv(dir) +
                  "samtools view -C -T " + quote(fasta) + " --output-fmt-option seqs_per_slice=" +
                  std::to_string(perSlice) + options + " -o " + quote(cram) + " " +
                  quote(dir.file(name + ".sam")) + " && samtools index " + quote(cram)),
              0);
    return cram;
}

// Inputs whose region reads would lose reads: a file said to be sorted
// whose containers of two references were swapped (its .crai rebuilt), one
// whose reference comes back after another, and a 2.1 file whose container
// header names another reference than its slices (with the old and a
// rebuilt .crai). Opened locally, each is refused before a record is read,
// naming the file; under a remote name the first two are refused by their
// .crai, and the damaged container when a read meets it.
TEST(CramIndexChecks, InputsThatWouldLoseReadsAreRefused) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    std::vector<std::pair<std::string, int>> sorted;
    for (int k = 0; k < 10; ++k) sorted.emplace_back("chr1", 101 + 100 * k);
    for (int k = 0; k < 5; ++k) sorted.emplace_back("chr2", 101 + 100 * k);
    // Slices of one reference each, whose containers can be told apart.
    const std::string oneRef = " --output-fmt-option multi_seq_per_slice=0";

    const std::string swapped = placedCram(dir, "swapped", sorted, 2, oneRef);
    writeFile(swapped, cramtest::swapContainers(swapped, 4, 5));
    ASSERT_EQ(run("samtools index " + quote(swapped)), 0);
    const cramtest::ContainerAt moved = cramtest::containerPlaces(swapped)[5];  // chr1:901 and 1001

    const std::string back = placedCram(dir, "back", {{"chr1", 101}, {"chr2", 101}, {"chr1", 301}}, 1, "");
    const cramtest::ContainerAt third = cramtest::containerPlaces(back)[2];

    const std::string damaged = placedCram(dir, "damaged", sorted, 2, oneRef + " --output-fmt-option version=2.1");
    const cramtest::ContainerAt second = cramtest::containerPlaces(damaged)[1];
    std::string bytes = readFile(damaged);
    char& refId = bytes[size_t(second.offset + cramtest::kContainerRefIdByte)];
    ASSERT_EQ(refId, 0);  // chr1
    refId = 1;            // chr2
    writeFile(damaged, bytes);
    const std::string rebuilt = dir.file("rebuilt.cram");
    writeFile(rebuilt, bytes);
    ASSERT_EQ(run("samtools index " + quote(rebuilt)), 0);
    // samtools reads every read of the damaged file, from its slice headers.
    EXPECT_EQ(lines(checkedCapture(cramtest::offlineSamtoolsEnv(dir) + "samtools view " + quote(rebuilt))).size(),
              sorted.size());

    auto unsorted = [](const std::string& cram, const cramtest::ContainerAt& container, const std::string& at,
                       const std::string& after) {
        return "CRAM file " + cram +
               " is not sorted by coordinate, as its header says: the slice at container offset " +
               std::to_string(container.offset) + ", slice offset " + std::to_string(container.landmarks.at(0)) +
               " (" + at + ") comes after one at " + after;
    };
    auto misplaced = [&](const std::string& cram) {
        return "CRAM file " + cram + " is damaged: the header of the container at byte offset " +
               std::to_string(second.offset) + " gives chr2:301-450, but its slice at slice offset " +
               std::to_string(second.landmarks.at(0)) + " holds chr1:301-450";
    };
    struct Case {
        std::string what, cram;
        std::string refused;  // ends the message, locally at open
        bool remoteAtOpen;    // else when the reads are read
    };
    const std::vector<Case> cases = {
        {"containers swapped", swapped, unsorted(swapped, moved, "chr1:901", "chr2:101"), true},
        {"a reference coming back", back, unsorted(back, third, "chr1:301", "chr2:101"), true},
        {"a damaged container, the old .crai", damaged, misplaced(damaged), false},
        {"a damaged container, a rebuilt .crai", rebuilt, misplaced(rebuilt), false},
    };
    Reference ref(dir.file("2k.fa"));
    RemoteScheme scheme(dir.path);
    auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string local = errorOf([&] { openBAMHandle(c.cram.c_str(), ref.get(), true); });
        EXPECT_TRUE(endsWith(local, c.refused)) << local;

        const std::string url = RemoteScheme::url(c.cram.substr(dir.path.size() + 1));
        std::string remote;
        bool opened = false;
        testing::internal::CaptureStderr();
        remote = errorOf([&] {
            std::unique_ptr<BAMHandle> handle = openBAMHandle(url.c_str(), ref.get(), true);
            opened = true;
            readAll(*handle);
        });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, !c.remoteAtOpen);
        std::string want = c.refused;
        want.replace(want.find(c.cram), c.cram.size(), url);
        EXPECT_TRUE(endsWith(remote, want)) << remote;
    }
}

// A path is never handed to a shell: names a shell would run load as they
// are.
TEST(CramIndexChoice, ShellCharactersInPathsRunNothing) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const GeneratedCram made = generateCram(dir, "3.0", 1000);
    ASSERT_FALSE(made.cram.empty());
    Reference ref(made.fasta);
    // A shell would create the marker in the working directory.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    const std::string marker = dir.file("ran");
    for (const std::string name : {"a;touch ran;b.cram", "$(touch ran).cram", "`touch ran`.cram"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.path + "/" + name;
        std::filesystem::copy_file(made.cram, path);
        std::filesystem::copy_file(made.cram + ".crai", path + ".crai");
        std::unique_ptr<BAMHandle> handle = openBAMHandle(path.c_str(), ref.get(), true);
        auto* index = dynamic_cast<CramIndex*>(handle->index);
        ASSERT_NE(index, nullptr);
        EXPECT_TRUE(index->hasCrai());
        std::unique_ptr<BAMHandle::FetchState> it = handle->newFetchState();
        it->seek(0, 0, 1000, -1);
        EXPECT_NE(it->record, nullptr);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    std::filesystem::current_path(before);
}

}  // namespace
}  // namespace plx
