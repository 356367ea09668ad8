/*
 * Tests the translation of error message formats, by the default \"Error: \" prefix or by a
 * catalogue entry, and the printed form of a catalogue. buildErrorCatalogue takes a
 * null-terminated list of numbered messages and the formats in use; translateErrorFormat and
 * printErrorCatalogue then work from the result. Some state outlives a call: the translation
 * buffer belongs to a thread, and the nearest-message count is read once per process, which
 * decides how those tests are arranged.
 */
#include "base/errorformat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace plx {

namespace {

std::string printToString(const ErrorCatalogue& catalogue) {
    char* data = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    printErrorCatalogue(catalogue, out);
    // data and size are settled only once the stream is flushed or closed, so the string is made
    // after this. The buffer comes from malloc and is the caller's to free.
    std::fclose(out);
    std::string s(data, size);
    std::free(data);
    return s;
}

// The lists end at a null pointer, so this one has no entries.
const char* const kEmptyList[] = {nullptr};

TEST(ErrorFormat, UncataloguedFormatGetsErrorPrefixFilledAtTheSite) {
    const char* path = "/nonexistent/plx-file";
    try {
        PLX_THROW(std::runtime_error, "Failed to open file %s: %s\n", path, std::strerror(ENOENT));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string("Error: Failed to open file ") + path + ": " + std::strerror(ENOENT) + "\n",
            e.what());
    }
}

TEST(ErrorFormat, UseSitesAreRegisteredBeforeTheyRun) {
    auto neverCalled = [] { return PLX_ERRFMT("plx test format never run %d\n"); };
    (void)neverCalled;
    auto formats = registeredErrorFormats();
    bool found = false;
    for (const char* f : formats) found |= std::strcmp(f, "plx test format never run %d\n") == 0;
    EXPECT_TRUE(found);
}

TEST(ErrorFormat, FillHandlesIntegersDoublesAndTexts) {
    EXPECT_EQ("Error: x 42 -7 2.5 abc\n", fillErrorFormat(translateErrorFormat("x %d %ld %g %s\n"),
                                                          {42, -7L, 2.5, std::string("abc")}));
    // A placeholder without an argument is filled with nothing: the %s vanishes and the space
    // before it stays.
    EXPECT_EQ("Error: only 1 \n", fillErrorFormat(translateErrorFormat("only %d %s\n"), {1}));
}

TEST(ErrorFormat, TranslationBufferIsPerThread) {
    const char* mine = translateErrorFormat("main thread %s");
    std::string other;
    // The result is copied into a string inside the thread, because its buffer does not outlast
    // the thread. mine still points to this thread's text afterwards.
    std::thread t([&] { other = translateErrorFormat("other thread %s"); });
    t.join();
    EXPECT_STREQ("Error: main thread %s", mine);
    EXPECT_EQ("Error: other thread %s", other);
}

TEST(ErrorFormat, OverlongFormatIsCut) {
    std::string longFormat(5000, 'x');
    const char* t = translateErrorFormat(longFormat.c_str());
    // The limit applies to the whole result, prefix included.
    EXPECT_EQ(4095u, std::strlen(t));
}

TEST(ErrorCatalogue, EmptyListPrintsEveryDistinctFormatCaseInsensitivelySorted) {
    ErrorCatalogue c;
    buildErrorCatalogue(c, kEmptyList,
                        {"beta %s\n", "Alpha %d\n", "beta %s\n", "gamma\n", "ALPHA %d\n"});
    EXPECT_EQ(2, c.useCounts["beta %s\n"]);
    std::string out = printToString(c);
    // "Alpha" and "ALPHA" differ in case only: one of them is printed.
    EXPECT_TRUE(out == "-1\tAlpha %d\n-1\tbeta %s\n-1\tgamma\n" ||
                out == "-1\tALPHA %d\n-1\tbeta %s\n-1\tgamma\n")
        << out;
}

TEST(ErrorCatalogue, NumberedEntryReplacesTheFormat) {
    // The text after \"7) \" is what a format must equal to be replaced. The second line carries
    // no number and adds no entry.
    const char* const list[] = {"7) Failed to open file %s: %s\n", "no parenthesis here", nullptr};
    ErrorCatalogue c;
    buildErrorCatalogue(c, list, {"Failed to open file %s: %s\n", "Other %d\n"});
    EXPECT_EQ(1u, c.numbered.size());
    EXPECT_STREQ("7) Failed to open file %s: %s\n",
                 translateErrorFormat(c, "Failed to open file %s: %s\n"));
    EXPECT_STREQ("Error: Other %d\n", translateErrorFormat(c, "Other %d\n"));

    unsetenv("match_error_format_top");  // read once per process: default 1
    std::string out = printToString(c);
    EXPECT_EQ(
        "7\tFailed to open file %s: %s\n"
        "-1\tOther %d\n"
        "???\tFailed to open file %s: %s\n",
        out);
}

TEST(ErrorCatalogue, LaterDuplicateMessageReplacesEntry) {
    const char* const list[] = {"1) dup\n", "2) dup\n", nullptr};
    ErrorCatalogue c;
    buildErrorCatalogue(c, list, {});
    EXPECT_STREQ("2) dup\n", translateErrorFormat(c, "dup\n"));
}

// The nearest-message count is read once per process, so its cases run in
// child processes.
TEST(ErrorCatalogueDeathTest, NearestMessagesFollowTheEnvironment) {
    const char* const list[] = {"1) abcd\n", "2) zzzzzzzz\n", nullptr};
    auto run = [&](const char* top) {
        setenv("match_error_format_top", top, 1);
        ErrorCatalogue c;
        buildErrorCatalogue(c, list, {"abce\n"});
        std::string out = printToString(c);
        // Death tests match the child's stderr, so the catalogue is copied there.
        std::fputs(out.c_str(), stderr);
        std::exit(0);
    };
    // Three are asked for but the catalogue holds two, so both appear, nearest first: abcd differs
    // from abce in one letter. The $ rules out further lines.
    EXPECT_EXIT(run("3"), testing::ExitedWithCode(0),
                "1\tabcd\n2\tzzzzzzzz\n-1\tabce\n\\?\\?\\?\tabcd\n\\?\\?\\?\tzzzzzzzz\n$");
    EXPECT_EXIT(run("0"), testing::ExitedWithCode(0), "1\tabcd\n2\tzzzzzzzz\n-1\tabce\n$");
}

}  // namespace

}  // namespace plx
