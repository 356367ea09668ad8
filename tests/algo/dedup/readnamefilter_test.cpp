/*
 * Builds read-name filters from option strings, or from a list of paths, and checks them by
 * passing small reads through. A filter call has three results that the tests tell apart: the same
 * pointer for a read that passes, null for one that is dropped, and a new read when marking is on.
 * Setup has to succeed before the results mean much, so most tests assert on it first; the failure
 * cases capture stderr around it and compare the printed text. Name files and stores live in a
 * temporary directory made by each test that needs them.
 */
#include "algo/dedup/readnamefilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"
#include "support/testsupport.h"

namespace plx {

using namespace bamtest;
using testing::HasSubstr;

namespace {

// The last constructor argument, 3, is the input index; MarkDupReflagsListedReads reads it back
// from the marked read to show that it is carried over.
std::unique_ptr<BAMRead> namedRead(const std::string& name, uint16_t flag = 0) {
    RecordPtr rec = makeRecord(name, 0, 100, 20);
    rec->flag = flag;
    return std::make_unique<BAMRead>(rec.get(), nullptr, false, 3);
}

// The names among a, b, c that the filter lets through unchanged.
std::string passing(const ReadNameFilter& filter) {
    std::string kept;
    for (const char* name : {"a", "b", "c"}) {
        auto read = namedRead(name);
        Read* got = filter.filter(read.get());
        // Without marking, a result is either null or the incoming read itself. A new read would
        // fail here, and nothing in this helper would delete it.
        EXPECT_TRUE(got == nullptr || got == read.get()) << name;
        if (got) kept += name;
    }
    return kept;
}

}  // namespace

TEST(ReadNameFilterTest, OptionsChooseWhichNamesPass) {
    struct Case {
        const char* options;
        const char* passing;
    } cases[] = {
        {"read_name=a|b,exclude=true", "c"},
        {"read_name=a", "a"},
        {"read_name=a,include=true", "a"},
        {"read_name=a,include=FALSE", "bc"},
        {"read_name=a|c,exclude=false", "ac"},
        // Both given: include is visited last and decides.
        {"read_name=a,exclude=true,include=true", "a"},
        // Include {a}, exclude {b}: c is in no include set.
        {"read_name=a;read_name=b,exclude=true", "a"},
        {"read_name=b,exclude=true;", "ac"},
    };
    // A false value turns the option round: include=FALSE on a excludes it and leaves "bc", and
    // exclude=false on a|c includes them and leaves "ac". A semicolon starts a new group with its
    // own names and settings.
    for (const Case& c : cases) {
        ReadNameFilter filter;
        ASSERT_TRUE(filter.init(c.options)) << c.options;
        EXPECT_EQ(passing(filter), c.passing) << c.options;
    }
    // With no options there are no sets at all, so every name passes, unlike a filter that holds
    // an empty include set.
    ReadNameFilter none;
    EXPECT_TRUE(none.init(nullptr));
    EXPECT_EQ(passing(none), "abc");
}

TEST(ReadNameFilterTest, BadOptionsArePrintedOneByOne) {
    testsupport::TempDir dir;
    const std::string missing = dir.file("missing.txt");
    struct Case {
        std::string options;
        std::vector<std::string> printed;
    } cases[] = {
        {"read_name=", {"ReadNameFilter: Empty read_name param\n"}},
        {"read_name_file=", {"ReadNameFilter: Empty read_name_file param\n"}},
        {"read_name=a,exclude=maybe,colour=red",
         {"ReadNameFilter: Invalid exclude value maybe\n",
          "ReadNameFilter: Unknown option colour\n"}},
        {"read_name_file=" + missing,
         {"ReadNameFilter: Failed to open file " + missing + ", " + std::strerror(ENOENT) + "\n"}},
    };
    for (const Case& c : cases) {
        ReadNameFilter filter;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(filter.init(c.options.c_str())) << c.options;
        const std::string printed = testing::internal::GetCapturedStderr();
        // Each expected line is searched for separately, so the case with two bad settings shows
        // that parsing goes on after the first one.
        for (const std::string& line : c.printed)
            EXPECT_THAT(printed, HasSubstr(line)) << c.options;
    }
    // An empty read_name still makes an (empty) include set: nothing passes.
    ReadNameFilter empty;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(empty.init("read_name="));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(empty.includeSets.size(), 1u);
    EXPECT_EQ(passing(empty), "");
}

// Text files and ".db" stores of one option: the text files share one
// in-memory set, each store is a set of its own.
TEST(ReadNameFilterTest, LoadsTextFilesAndStores) {
    testsupport::TempDir dir;
    // The '#' line and the blanks around x must not become part of the names, or the set size of 2
    // and the lookup of x below would fail.
    testsupport::writeFile(dir.file("one.txt"), "# duplicates\na\n");
    testsupport::writeFile(dir.file("two.txt"), "  x \n");
    StringMdbSet(dir.file("dups.db"), "w").addAll({"b", "y"});

    ReadNameFilter filter;
    const std::string options = "read_name_file=" + dir.file("one.txt") + "|" +
                                dir.file("dups.db") + "|" + dir.file("two.txt") + ",exclude=true";
    ASSERT_TRUE(filter.init(options.c_str()));
    // The store stands between the two text files in the option, yet the shared text set comes
    // first and the store second.
    ASSERT_EQ(filter.excludeSets.size(), 2u);
    EXPECT_EQ(filter.excludeSets[0]->size(), 2u);  // a and x
    EXPECT_NE(dynamic_cast<StringMdbSet*>(filter.excludeSets[1].get()), nullptr);
    EXPECT_EQ(passing(filter), "c");
    for (const char* name : {"x", "y"}) EXPECT_EQ(filter.filter(namedRead(name).get()), nullptr);

    // A ".db" path is never read as text.
    testsupport::writeFile(dir.file("text.db"), "c\n");
    ReadNameFilter textDb;
    const std::string textOptions = "read_name_file=" + dir.file("text.db");
    testing::internal::CaptureStderr();
    // A store that cannot be opened throws, while a missing text file makes init return false.
    EXPECT_EQ(testsupport::errorOf([&] { textDb.init(textOptions.c_str()); }), "mdb failed");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("mdb_env_open("));
}

// Paths handed over as a list may hold the option separators.
TEST(ReadNameFilterTest, NameFilesAsAListTakeAnyPath) {
    testsupport::TempDir dir;
    const std::string odd = dir.file("a,b|c=d;e.txt");
    testsupport::writeFile(odd, "b\n");
    ReadNameFilter filter;
    ASSERT_TRUE(filter.addNameFiles({odd}, true));
    EXPECT_EQ(passing(filter), "ac");

    ReadNameFilter missing;
    testing::internal::CaptureStderr();
    // One unreadable path makes the whole call fail although the other file exists, and the
    // message shows the path unsplit at '|'.
    EXPECT_FALSE(missing.addNameFiles({dir.file("none|x.txt"), odd}, false));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("ReadNameFilter: Failed to open file " + dir.file("none|x.txt")));
}

// mark_dup: listed reads come back as new reads flagged duplicate, the rest
// of the record unchanged; the caller deletes the incoming read.
TEST(ReadNameFilterTest, MarkDupReflagsListedReads) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("dups.txt"), "b\n");
    ReadNameFilter filter;
    const std::string options =
        "read_name_file=" + dir.file("dups.txt") + ",exclude=true,mark_dup=true";
    ASSERT_TRUE(filter.init(options.c_str()));
    EXPECT_EQ(filter.markFlags, 0x400);

    auto kept = namedRead("a", 0x41);
    EXPECT_EQ(filter.filter(kept.get()), kept.get());

    auto listed = namedRead("b", 0x41);
    std::unique_ptr<Read> marked(filter.filter(listed.get()));
    ASSERT_NE(marked, nullptr);
    ASSERT_NE(marked.get(), listed.get());
    // 0x41 with the duplicate bit 0x400 added gives 0x441; the incoming read must keep 0x41.
    EXPECT_EQ(marked->flag, 0x441);
    EXPECT_EQ(listed->flag, 0x41);
    EXPECT_STREQ(marked->name, "b");
    EXPECT_EQ(marked->pos, listed->pos);
    EXPECT_EQ(marked->end, listed->end);
    EXPECT_EQ(marked->getCigarString(), listed->getCigarString());
    EXPECT_EQ(marked->inputIndex, 3);
}

}  // namespace plx
