#include "algo/dedup/readnameset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

using testing::HasSubstr;

namespace {

// Distinct names of 200 bytes: 60000 of them fill more than 10 MiB of store.
std::vector<std::string> longNames(int count, const std::string& tag) {
    std::vector<std::string> names;
    names.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        std::string name = tag + ":" + std::to_string(i * 7919 % count) + ":";
        name.resize(200, char('a' + i % 26));
        names.push_back(std::move(name));
    }
    return names;
}

// The keys of a store as mdb_dump prints them (printable form, empty values).
std::multiset<std::string> dumpedKeys(const std::string& path) {
    const std::string text =
        testsupport::checkedCapture("mdb_dump -n -p " + testsupport::quote(path));
    std::multiset<std::string> keys;
    bool inData = false, isKey = true;
    for (const std::string& line : testsupport::lines(text)) {
        if (line == "HEADER=END") {
            inData = true;
        } else if (line == "DATA=END") {
            break;
        } else if (inData) {
            if (isKey) keys.insert(line.substr(1));  // each line starts with a blank
            isKey = !isKey;
        }
    }
    return keys;
}

// The child of StoreThatCannotGrowReportsTheFailure: fills a store under a
// file-size limit; exit status 0 when the failure was reported and every
// name reported as stored is in the file.
[[noreturn]] void fillCappedStore(const std::string& path, const std::string& mode,
                                  const std::vector<std::string>& names) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t cap = mode == "w" ? 15 << 20 : 2 << 20;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
    size_t stored = 0;
    std::string error;
    {
        StringMdbSet set(path, mode);
        try {
            for (const std::string& name : names) {
                if (!set.add(name.c_str())) std::_Exit(11);
                ++stored;
            }
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // After a failed growth the set is closed and says so.
        if (mode == "w" &&
            testsupport::errorOf([&] { set.add("late"); }).find("is closed") == std::string::npos) {
            std::_Exit(16);
        }
    }
    if (error != "mdb failed") std::_Exit(12);
    if (stored == 0 || stored == names.size()) std::_Exit(13);
    StringMdbSet reader(path, "r");
    if (reader.size() != stored) std::_Exit(14);
    for (size_t i = 0; i < stored; ++i) {
        if (!reader.contains(names[i].c_str())) std::_Exit(15);
    }
    std::_Exit(0);
}

}  // namespace

TEST(StringHashSetTest, AddsEachNameOnce) {
    StringHashSet set;
    const std::string huge(StringHashSet::kBlockSize + 10, 'x');  // longer than a block
    for (const char* name : {"r1", "r2", "r1", "", "", huge.c_str(), "r3"}) {
        EXPECT_TRUE(set.add(name));
    }
    EXPECT_EQ(set.size(), 5u);
    for (const char* name : {"r1", "r2", "r3", "", huge.c_str()})
        EXPECT_TRUE(set.contains(name)) << name;
    EXPECT_FALSE(set.contains("r"));
    EXPECT_FALSE(set.contains("r10"));
}

TEST(StringHashSetTest, NamesSurviveManyBlocks) {
    StringHashSet set;
    const std::vector<std::string> names = longNames(20000, "b");  // 4 MB: several blocks
    for (const std::string& name : names) set.add(name.c_str());
    EXPECT_EQ(set.size(), names.size());
    for (const std::string& name : names) ASSERT_TRUE(set.contains(name.c_str()));
}

// A text name file loads the same names into either form, except that the
// store refuses the empty name of a blank line.
TEST(NameFileTest, TrimsLinesAndSkipsComments) {
    testsupport::TempDir dir;
    const std::string path = dir.file("names.txt");
    testsupport::writeFile(path, "#comment\n  spaced \t\nwindows\r\n\n\tx\n# another\nlast");
    const std::set<std::string> expected = {"spaced", "windows", "x", "last"};

    StringHashSet memory;
    ASSERT_TRUE(memory.loadFile(path.c_str()));
    EXPECT_EQ(memory.size(), expected.size() + 1);
    EXPECT_TRUE(memory.contains(""));

    StringMdbSet store(dir.file("names.db"), "w");
    ASSERT_TRUE(store.loadFile(path.c_str()));
    EXPECT_EQ(store.size(), expected.size());
    EXPECT_FALSE(store.contains(""));

    for (const std::string& name : expected) {
        EXPECT_TRUE(memory.contains(name.c_str())) << name;
        EXPECT_TRUE(store.contains(name.c_str())) << name;
    }
    EXPECT_FALSE(memory.contains("#comment"));
    EXPECT_FALSE(store.contains(" spaced"));
}

TEST(NameFileTest, MissingFileAddsNothing) {
    testsupport::TempDir dir;
    StringHashSet set;
    std::string why;
    EXPECT_EQ(loadNameFile(dir.file("absent.txt").c_str(), set, &why), NameFileStatus::kOpenFailed);
    EXPECT_EQ(why, std::strerror(ENOENT));
    EXPECT_FALSE(set.loadFile(dir.file("absent.txt").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(set.size(), 0u);
}

TEST(StringMdbSetTest, StoresNamesAndRefusesWhatLMDBCannotKey) {
    testsupport::TempDir dir;
    const std::string path = dir.file("dups.db");
    const std::string tooLong(600, 'k');  // beyond LMDB's 511-byte keys
    {
        StringMdbSet set(path, "w");
        EXPECT_TRUE(set.add("a"));
        EXPECT_TRUE(set.add("a"));
        EXPECT_EQ(set.size(), 1u);
        EXPECT_FALSE(set.add(""));
        EXPECT_FALSE(set.add(tooLong.c_str()));
        // A refused name is left out; the rest of the transaction stays.
        EXPECT_FALSE(set.addAll({"b", "", "c", tooLong.c_str(), "a"}));
        EXPECT_TRUE(set.addAll({"d", "e"}));
        EXPECT_EQ(set.size(), 5u);
    }
    // Mode "w" keeps what the file holds.
    {
        StringMdbSet set(path, "w");
        EXPECT_TRUE(set.add("f"));
    }
    StringMdbSet reader(path, "r");
    EXPECT_EQ(reader.size(), 6u);
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        EXPECT_TRUE(reader.contains(name)) << name;
    for (const char* name : {"", "g", "ab", tooLong.c_str()}) EXPECT_FALSE(reader.contains(name));
}

// Adding to a read-only store used to report the names as stored.
TEST(StringMdbSetTest, ReadOnlyStoreRefusesToAdd) {
    testsupport::TempDir dir;
    const std::string path = dir.file("dups.db");
    StringMdbSet(path, "w").add("a");
    StringMdbSet reader(path, "r");
    for (bool bulk : {false, true}) {
        testing::internal::CaptureStderr();
        const std::string error = testsupport::errorOf([&] {
            if (bulk) {
                reader.addAll({"b"});
            } else {
                reader.add("b");
            }
        });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, "mdb failed");
        EXPECT_THAT(printed, HasSubstr(": mdb_txn_begin(env, NULL, 0, &txn): Permission denied\n"));
    }
    EXPECT_EQ(reader.size(), 1u);
    EXPECT_FALSE(reader.contains("b"));
}

TEST(StringMdbSetTest, OpenFailuresNameTheCall) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("text.db"), "a\nb\n");
    struct Case {
        std::string path;
        std::string mode;
        std::string printed;
    } cases[] = {
        {dir.file("absent.db"), "r",
         ": mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): " +
             std::string(std::strerror(ENOENT)) + "\n"},
        {dir.file("text.db"), "r", ": mdb_env_open("},
        {dir.file("no/such/dir.db"), "w", ": mdb_env_open("},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const std::string error = testsupport::errorOf([&] { StringMdbSet set(c.path, c.mode); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, "mdb failed") << c.path;
        EXPECT_THAT(printed, HasSubstr(c.printed)) << c.path;
        EXPECT_THAT(printed, HasSubstr("readnameset.cpp:")) << c.path;
    }
}

// Growth past the first map size, in every writable mode ("w" starts at
// 10 MiB, other modes at LMDB's default): it used to reset the size only in
// mode "w", so a full store in another mode retried for ever.
TEST(StringMdbSetTest, GrowsPastTheMapInEveryWritableMode) {
    const std::vector<std::string> names = longNames(60000, "g");
    std::vector<const char*> pointers;
    for (const std::string& name : names) pointers.push_back(name.c_str());
    const std::multiset<std::string> expected(names.begin(), names.end());

    for (const char* mode : {"w", "a"}) {
        for (bool bulk : {false, true}) {
            SCOPED_TRACE(std::string("mode ") + mode + (bulk ? " addAll" : " add"));
            testsupport::TempDir dir;
            const std::string path = dir.file("grown.db");
            {
                StringMdbSet set(path, mode);
                const size_t before = set.mapSize();
                if (bulk) {
                    EXPECT_TRUE(set.addAll(pointers));
                } else {
                    for (const char* name : pointers) ASSERT_TRUE(set.add(name));
                }
                EXPECT_GE(set.mapSize(), 2 * before);
                if (std::string(mode) == "w") {
                    EXPECT_GE(set.mapSize(), 2 * StringMdbSet::kInitialMapSize);
                }
                EXPECT_EQ(set.size(), names.size());
            }
            StringMdbSet reader(path, "r");
            EXPECT_EQ(reader.size(), names.size());
            for (const std::string& name : names) ASSERT_TRUE(reader.contains(name.c_str()));
            if (testsupport::haveProgram("mdb_dump")) {
                EXPECT_EQ(dumpedKeys(path), expected);
            }
        }
    }
    REQUIRE_PROGRAM("mdb_dump");
}

// A store whose file cannot grow (a file-size limit in a child process):
// names used to be reported as stored when the commit or the growth failed.
// Now the failing add throws and every name reported as stored is in the
// file. In mode "w" the map is the file (growth fails); in other modes the
// commit's page writes fail.
TEST(StringMdbSetTest, StoreThatCannotGrowReportsTheFailure) {
    const std::vector<std::string> names = longNames(60000, "f");
    for (const char* mode : {"w", "a"}) {
        SCOPED_TRACE(mode);
        testsupport::TempDir dir;
        const std::string path = dir.file("capped.db");
        EXPECT_EXIT(fillCappedStore(path, mode, names), testing::ExitedWithCode(0),
                    "mdb failed|mdb_");
    }
}

}  // namespace plx
