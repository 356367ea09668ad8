// The CRAM reference cache: hits, misses, clamping, eviction under the cache
// settings, release errors, the registry, the library hooks; and the M5
// checksums of header references against samtools dict.
#include "readdata/reference/cramref.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_filedef.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "readdata/cram/sam_header.h"
#include "readdata/reference/cramref_fixture.h"
#include "readdata/reference/fahandle.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::TempDir;

// Sets the cache settings for one scope and restores the defaults after.
class ScopedCacheSettings {
  public:
    // The settings come from environment variables that are read when loadSettings() runs, so
    // setting a variable alone has no effect. Construct this before the cache that should use the
    // values.
    explicit ScopedCacheSettings(const std::map<std::string, std::string>& values) : names() {
        for (const auto& [name, value] : values) {
            setenv(name.c_str(), value.c_str(), 1);
            names.push_back(name);
        }
        CramRef::loadSettings();
    }
    ~ScopedCacheSettings() {
        // The variables are removed before the reload, otherwise the reload would pick the test's
        // values up again. A value set before the scope is not put back.
        for (const std::string& name : names) unsetenv(name.c_str());
        CramRef::loadSettings();
    }

  private:
    std::vector<std::string> names;
};

// Returns the message so that a test can search it. The fallback text contains none of the
// expected messages, so a call that fails to throw fails the search. Exceptions of other types are
// not caught here.
std::string thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Contig order numbers follow the names: ctgA 0, ctgB 1, ctgC 2, ctgD 3.
class CramRefCache : public testing::Test {
  protected:
    // Runs once for the suite. The tests share one FASTA and its expected bases, so they must not
    // change either.
    static void SetUpTestSuite() {
        dir = new TempDir;
        bases = new std::vector<std::string>(cramreftest::writeFasta(
            dir->file("ref.fa"), {{"ctgA", 50000}, {"ctgB", 10000}, {"ctgC", 30000}, {"ctgD", 15}}, 7));
    }
    static void TearDownTestSuite() {
        delete bases;
        delete dir;
    }

    // 0-based and half-open, like CramRef::get: expected(1, 9990, 10000) is the last ten bases of
    // ctgB.
    static std::string expected(int contig, int start, int end) {
        return (*bases)[size_t(contig)].substr(size_t(start), size_t(end - start));
    }

    static TempDir* dir;
    static std::vector<std::string>* bases;
};

TempDir* CramRefCache::dir = nullptr;
std::vector<std::string>* CramRefCache::bases = nullptr;

struct Case {
    const char* name;
    // Environment variables by name; an empty map leaves the defaults.
    std::map<std::string, std::string> settings;
    // Gets a new cache each time, so the counters in a case start from zero.
    std::function<void(CramRef&, FAHandle&)> run;
};

TEST_F(CramRefCache, EdgeCases) {
    // Compares exactly as many bases as expected and does not look for a terminator, as the
    // pointer may lead into the middle of a larger region. Null counts as a mismatch.
    const auto same = [](const char* p, const std::string& want) {
        return p && std::string(p, want.size()) == want;
    };
    const std::vector<Case> cases = {
        {"a miss fetches at least the minimum length; a request inside it is a hit", {},
         [&](CramRef& r, FAHandle&) {
             // 100 bases are asked for and 16384 are read, so the region covers 1000 to 17384. The
             // request for 5000 to 9000 lies inside it and starts 4000 bases in. getLen adds up
             // what was requested: 100 + 4000 = 4100.
             const char* p = r.get("ctgA", 1000, 1100);
             EXPECT_TRUE(same(p, expected(0, 1000, 1100)));
             EXPECT_EQ(r.stats().reads, 1);
             EXPECT_EQ(r.stats().readLen, 16384);
             EXPECT_EQ(r.total(), 16384);
             const char* q = r.get("ctgA", 5000, 9000);
             EXPECT_EQ(q, p + 4000);
             EXPECT_TRUE(same(q, expected(0, 5000, 9000)));
             EXPECT_EQ(r.stats().reads, 1);
             EXPECT_EQ(r.stats().gets, 2);
             EXPECT_EQ(r.stats().getLen, 4100);
             r.release(p);
             r.release(q);
         }},
        {"a request at or past the contig's end yields nothing", {},
         [&](CramRef& r, FAHandle&) {
             // Positions are 0-based, so 10000 is the first one past a contig of that length. A
             // negative start is refused in the same way, and none of the three touches the FASTA.
             EXPECT_EQ(r.get("ctgB", 10000, 10100), nullptr);
             EXPECT_EQ(r.get("ctgB", 20000, 20001), nullptr);
             EXPECT_EQ(r.get("ctgB", -5, 10), nullptr);
             EXPECT_EQ(r.stats().reads, 0);
             EXPECT_EQ(r.cachedRegions(), 0u);
         }},
        {"a request past the end is clamped; the same request again shares the region", {},
         [&](CramRef& r, FAHandle&) {
             // The end is cut to 10000, which leaves 10 bases. The minimum fetch length cannot
             // stretch the region beyond the contig.
             const char* p = r.get("ctgB", 9990, 10050);
             EXPECT_TRUE(same(p, expected(1, 9990, 10000)));
             EXPECT_EQ(r.stats().readLen, 10);
             // The lookup has to use the clamped end as well. Compared with 10050, the cached
             // region would seem too short and be read again.
             const char* q = r.get("ctgB", 9990, 10050);
             EXPECT_EQ(q, p);
             EXPECT_EQ(r.cachedRegions(), 1u);
             EXPECT_EQ(r.total(), 10);
             r.release(p);
             r.release(q);
             EXPECT_EQ(r.total(), 10);  // kept: not the whole contig
         }},
        {"releasing a pointer twice is an error", {},
         [&](CramRef& r, FAHandle&) {
             const char* p = r.get("ctgA", 0, 10);
             r.release(p);
             // The first release gave back the only reference. The second has none to return and
             // throws, so an unbalanced release does not go unnoticed.
             EXPECT_NE(thrownBy([&] { r.release(p); }).find("CramRef: Try to release unknown ref ptr"),
                       std::string::npos);
             // Null is accepted without an error, which lets a caller release whatever get
             // returned, including nothing.
             r.release(nullptr);
         }},
        {"by default a miss evicts every unreferenced region", {},
         [&](CramRef& r, FAHandle&) {
             // ctgC stays referenced throughout. The region at ctgA 0 ends at 16384, so 20000 is a
             // miss, and that miss evicts the released region at 0 but must leave the held one
             // alone.
             const char* held = r.get("ctgC", 0, 100);
             r.release(r.get("ctgA", 0, 100));
             r.release(r.get("ctgA", 20000, 20100));
             EXPECT_EQ(r.cachedRegions(), 2u);  // the held one and the last released
             EXPECT_EQ(r.stats().purges, 1);
             EXPECT_TRUE(same(held, expected(2, 0, 100)));
             r.release(held);
         }},
        {"a total maximum keeps regions until it is exceeded, then evicts in key order",
         {{"cram_ref_cache_total_len_max", "40000"}},
         [&](CramRef& r, FAHandle&) {
             r.release(r.get("ctgA", 0, 10));
             r.release(r.get("ctgA", 20000, 20010));
             r.release(r.get("ctgC", 0, 10));
             EXPECT_EQ(r.cachedRegions(), 3u);
             // 3 * 16384 is 49152, already over the limit of 40000. Nothing goes yet because the
             // total is checked at a miss, before the new region is counted: the third request saw
             // only 32768.
             EXPECT_EQ(r.total(), 3 * 16384);
             // This miss finds 49152 and evicts ctgA at 0, which brings the total down to 32768,
             // so eviction stops after one region. ctgB itself is shorter than the minimum fetch,
             // so it is read whole.
             r.release(r.get("ctgB", 0, 10));  // whole contig: dropped at release
             EXPECT_EQ(r.stats().purges, 1);
             EXPECT_EQ(r.cachedRegions(), 2u);
             // Taken as a baseline, so that the next two requests show which region survived: a
             // hit leaves the number alone and a miss adds one.
             const int64_t reads = r.stats().reads;
             r.release(r.get("ctgA", 20000, 20010));  // still cached
             EXPECT_EQ(r.stats().reads, reads);
             r.release(r.get("ctgA", 0, 10));  // the first in key order went
             EXPECT_EQ(r.stats().reads, reads + 1);
         }},
        {"a large total maximum keeps released regions up to the entry count",
         {{"cram_ref_cache_total_len_max", "1000000"}, {"cram_ref_cache_size", "2"}},
         [&](CramRef& r, FAHandle&) {
             // Three regions total 49152, far below this maximum, so only the limit on entries can
             // cause the purge.
             r.release(r.get("ctgA", 0, 10));
             r.release(r.get("ctgA", 20000, 20010));
             r.release(r.get("ctgC", 0, 10));
             EXPECT_EQ(r.stats().purges, 1);  // the third release passed 2 entries
             EXPECT_EQ(r.cachedRegions(), 2u);
         }},
        {"a whole contig is dropped at its last release", {},
         [&](CramRef& r, FAHandle&) {
             // The second request falls inside the whole-contig region and points 100 bases into
             // it, so both pointers count as references to one region. It has to outlive the first
             // release, as q is still in use.
             const char* p = r.get("ctgB", 0, 10000);
             const char* q = r.get("ctgB", 100, 200);
             EXPECT_EQ(q, p + 100);
             EXPECT_TRUE(same(p, expected(1, 0, 10000)));
             r.release(p);
             EXPECT_EQ(r.cachedRegions(), 1u);
             r.release(q);
             EXPECT_EQ(r.cachedRegions(), 0u);
             EXPECT_EQ(r.total(), 0);
         }},
        {"unknown contig, no FASTA, no provider", {},
         [&](CramRef& r, FAHandle&) {
             // The expected texts are matched as the cache prints them, spelling included.
             EXPECT_NE(thrownBy([&] { r.get("chr9", 0, 10); }).find("CramRef: Unknow reference chr9"),
                       std::string::npos);
             // A cache can be made without a FASTA; the error comes with the first get.
             CramRef empty(nullptr, false);
             EXPECT_NE(thrownBy([&] { empty.get("ctgA", 0, 10); }).find("CramRef: Missing reference"),
                       std::string::npos);
             // The hooks report a null cache themselves, with a lower-case "missing", so the
             // message tells whether the hook or the cache refused.
             EXPECT_NE(thrownBy([&] { cramRefGet(nullptr, "ctgA", 1, 10); }).find("CramRef: missing reference"),
                       std::string::npos);
             EXPECT_NE(thrownBy([&] { cramRefRelease(nullptr, "x"); }).find("CramRef: missing reference"),
                       std::string::npos);
         }},
        {"the hook takes a 1-based inclusive range", {},
         [&](CramRef& r, FAHandle&) {
             // Bases 1 to 15 become 0 to 15 half-open: the start moves down by one and the end
             // stays. That is all of ctgD, so the release also drops the region.
             const char* p = cramRefGet(&r, "ctgD", 1, 15);
             EXPECT_TRUE(same(p, expected(3, 0, 15)));
             cramRefRelease(&r, p);
             EXPECT_EQ(r.cachedRegions(), 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings come first so that the cache is built under them. Destruction runs in
        // reverse, so the cache goes before the handle it reads from, and the defaults return
        // last.
        ScopedCacheSettings settings(c.settings);
        FAHandle fa(dir->file("ref.fa").c_str());
        CramRef r(&fa, false);
        testing::internal::CaptureStderr();
        c.run(r, fa);
        // None of the cases may print anything; errors have to arrive as exceptions.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(CramRefCache, DestroyingReportsOutstandingPointers) {
    FAHandle fa(dir->file("ref.fa").c_str());
    auto r = std::make_unique<CramRef>(&fa, false);
    const char* p = r->get("ctgC", 1000, 1100);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStderr();
    r.reset();
    // 2 is ctgC's order number. The region begins at the requested 1000 and ends at 1000 + 16384 =
    // 17384, and one pointer was never released.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ref 2:1000-17384 refcnt 1\n");
}

TEST_F(CramRefCache, RegistryGivesOneCachePerHandle) {
    FAHandle fa(dir->file("ref.fa").c_str());
    // A copy with the same path but another address. The registry goes by the handle, so it must
    // not share the first one's cache.
    FAHandle other(fa);
    CramRef* r = CramRef::forReference(&fa);
    EXPECT_EQ(CramRef::forReference(&fa), r);
    CramRef* o = CramRef::forReference(&other);
    EXPECT_NE(o, r);
    EXPECT_EQ(r->fasta(), &fa);
    const char* p = r->get("ctgA", 0, 10);
    r->release(p);
    // Forgotten only after the pointer went back, so nothing is outstanding when the caches are
    // destroyed.
    CramRef::forget(&other);
    CramRef::forget(&fa);
    CramRef::forget(&fa);  // nothing left: no effect
    // Counters of destroyed caches are kept by path.
    testing::internal::CaptureStderr();
    CramRef::printStats(stderr);
    const std::string table = testing::internal::GetCapturedStderr();
    EXPECT_NE(table.find("CramRef stat: total "), std::string::npos);
    EXPECT_NE(table.find(dir->file("ref.fa")), std::string::npos);
    EXPECT_EQ(CramRef::settings().cacheSize, 16);
    EXPECT_EQ(CramRef::settings().cacheLenMin, 16384);
}

// A handle made where a destroyed one lived gets a cache of its own, not the
// dead handle's.
TEST_F(CramRefCache, DestroyedHandleTakesItsCacheAlong) {
    const std::string second = dir->file("second.fa");
    const auto secondBases = cramreftest::writeFasta(second, {{"ctgZ", 2000}}, 11);
    // Raw storage with placement new puts both handles at the same address on purpose. With two
    // ordinary objects the addresses could differ and the test would prove nothing.
    alignas(FAHandle) unsigned char storage[sizeof(FAHandle)];
    auto* fa = new (storage) FAHandle(dir->file("ref.fa").c_str());
    CramRef* r = CramRef::forReference(fa);
    r->release(r->get("ctgA", 0, 10));
    // Must also remove the cache from the registry. The next handle has the same address, so a
    // leftover entry would be found for it and answer from the wrong FASTA.
    fa->~FAHandle();
    fa = new (storage) FAHandle(second.c_str());
    CramRef* again = CramRef::forReference(fa);
    EXPECT_EQ(again->fasta(), fa);
    const char* p = again->get("ctgZ", 0, 20);
    ASSERT_NE(p, nullptr);
    // The check that counts: fasta() alone could not tell the two caches apart, since both handles
    // had the same address.
    EXPECT_EQ(std::string(p, 20), secondBases[0].substr(0, 20));
    again->release(p);
    // Called by hand because nothing else destroys an object made in raw storage. The cache
    // registered for it goes along.
    fa->~FAHandle();
}

// ---- checksums

std::string md5Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // n receives the digest length, 16 bytes for MD5, which gives 32 lower-case hex digits; byte
    // 0xa5 is written "a5".
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += "0123456789abcdef"[d[i] >> 4];
        out += "0123456789abcdef"[d[i] & 15];
    }
    return out;
}

// SN -> value of key on the @SQ lines of a header text.
std::map<std::string, std::string> sqTags(const std::string& text, const std::string& key) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Keeps just the lines that begin with @SQ and a tab.
        if (line.rfind("@SQ\t", 0) != 0) continue;
        std::string sn, value;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '\t')) {
            if (f.rfind("SN:", 0) == 0) sn = f.substr(3);
            // substr(3) fits two-letter keys, such as "M5:".
            if (f.rfind(key + ":", 0) == 0) value = f.substr(3);
        }
        // A line without the key is stored with an empty value. It therefore still counts in the
        // map's size, and a missing tag can be tested with at().
        out[sn] = value;
    }
    return out;
}

struct HeaderText {
    std::string text;
    // Parsed into a write descriptor on a scratch path; the caller frees it.
    cram_fd* open(const std::string& path) const {
        cram_fd* fd = cram_open(path.c_str(), "w");
        if (!fd) return nullptr;
        // The version is chosen before the header is set and anything is written.
        cram_set_option(fd, CRAM_OPT_VERSION, "3.0");
        if (cram_set_header(fd, sam_header_parse(text.c_str(), int64_t(text.size()))) != 0) {
            // A refused header closes the descriptor here, so the caller gets either a usable one
            // or null with nothing to free.
            cram_close(fd);
            return nullptr;
        }
        return fd;
    }
};

std::string headerText(cram_fd* fd) {
    // Tags are added to the parsed form of the header. The text has to be rebuilt from it first,
    // or the new M5 and UR values would not show.
    sam_header_rebuild(fd->header);
    return std::string(sam_header_text(fd->header), sam_header_length(fd->header));
}

class CramRefChecksums : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // One contig longer than a checksum piece, a 15-base one, and others
        // to fill several groups.
        std::vector<cramreftest::Contig> contigs = {{"big", 4194304 + 1000}, {"c15", 15}};
        // Lengths go from 1000 to 19943, which together with the two above makes 22 contigs.
        for (int i = 0; i < 20; i++) contigs.push_back({"s" + std::to_string(i), uint32_t(1000 + 997 * i)});
        names = new std::vector<std::string>;
        for (const auto& c : contigs) names->push_back(c.name);
        bases = new std::vector<std::string>(cramreftest::writeFasta(dir->file("ref.fa"), contigs, 11));
    }
    static void TearDownTestSuite() {
        delete bases;
        delete names;
        delete dir;
    }

    static std::string sqLines(bool withM5) {
        std::string text = "@HD\tVN:1.6\n";
        for (size_t i = 0; i < names->size(); i++) {
            text += "@SQ\tSN:" + (*names)[i] + "\tLN:" + std::to_string((*bases)[i].size());
            // Even-numbered contigs get a fixed value that is not their checksum. If it were
            // computed anew, the difference would show.
            if (withM5 && i % 2 == 0) text += "\tM5:0123456789abcdef0123456789abcdef";
            text += "\n";
        }
        return text;
    }

    static TempDir* dir;
    static std::vector<std::string>* names;
    static std::vector<std::string>* bases;
};

TempDir* CramRefChecksums::dir = nullptr;
std::vector<std::string>* CramRefChecksums::names = nullptr;
std::vector<std::string>* CramRefChecksums::bases = nullptr;

TEST_F(CramRefChecksums, EqualSamtoolsDict) {
    REQUIRE_SAMTOOLS();
    // samtools computes its checksums from the same FASTA, which gives expected values that do not
    // depend on the code under test.
    const auto dict = sqTags(capture("samtools dict " + quote(dir->file("ref.fa"))), "M5");
    ASSERT_EQ(dict.size(), names->size());
    FAHandle fa(dir->file("ref.fa").c_str());
    cram_fd* fd = HeaderText{sqLines(false)}.open(dir->file("scratch.cram"));
    ASSERT_NE(fd, nullptr);
    fd->refs->provider = CramRef::forReference(&fa);
    EXPECT_EQ(addReferenceChecksums(fd, fd->header), 0);
    const auto ours = sqTags(headerText(fd), "M5");
    EXPECT_EQ(ours, dict);
    // Checks one contig against a direct digest as well. c15 is the short one, with 15 bases.
    EXPECT_EQ(ours.at("c15"), md5Hex((*bases)[1]));
    EXPECT_EQ(sqTags(headerText(fd), "UR").at("c15"), "");  // the file names no reference path
    // The descriptor still points at the cache as its provider, so it is closed before the cache
    // is forgotten.
    cram_close(fd);
    CramRef::forget(&fa);
}

TEST_F(CramRefChecksums, PresentM5IsKeptAndURIsMadeAbsolute) {
    FAHandle fa(dir->file("ref.fa").c_str());
    cram_fd* fd = HeaderText{sqLines(true)}.open(dir->file("scratch.cram"));
    ASSERT_NE(fd, nullptr);
    CramRef provider(&fa, false);
    fd->refs->provider = &provider;
    // A relative path, so the UR tag must come out with the working directory in front of it.
    fd->ref_fn = strdup("sub/ref.fa");
    EXPECT_EQ(addReferenceChecksums(fd, fd->header), 0);
    const auto m5 = sqTags(headerText(fd), "M5");
    const auto ur = sqTags(headerText(fd), "UR");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (size_t i = 0; i < names->size(); i++) {
        SCOPED_TRACE((*names)[i]);
        // Odd contigs had no M5 and must get the real digest; even ones keep the value from the
        // header.
        EXPECT_EQ(m5.at((*names)[i]),
                  i % 2 == 0 ? "0123456789abcdef0123456789abcdef" : md5Hex((*bases)[i]));
        EXPECT_EQ(ur.at((*names)[i]), std::string(cwd) + "/sub/ref.fa");
    }
    // Computed on private caches: the provider itself read nothing.
    EXPECT_EQ(provider.stats().gets, 0);
    cram_close(fd);
}

// A provider is missing, or a header names a contig the FASTA lacks: the
// pool threads' failures come back as -1 with the reason printed, and the
// process lives on.
TEST_F(CramRefChecksums, FailuresReturnMinusOne) {
    FAHandle fa(dir->file("ref.fa").c_str());
    struct Failure {
        std::string text;
        bool provider;
        std::string message;
    };
    const std::vector<Failure> failures = {
        {sqLines(false), false, "CramRef: missing reference"},
        {"@SQ\tSN:c15\tLN:15\n@SQ\tSN:absent\tLN:100\n", true, "CramRef: Unknow reference absent"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.message);
        cram_fd* fd = HeaderText{f.text}.open(dir->file("scratch.cram"));
        ASSERT_NE(fd, nullptr);
        CramRef provider(&fa, false);
        // The first case leaves the provider null and the second has one that lacks the contig, so
        // the two failures arise at different points of the fetch.
        fd->refs->provider = f.provider ? &provider : nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(addReferenceChecksums(fd, fd->header), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(f.message), std::string::npos);
        // Closed after a failure too. The descriptor stays the test's to free, and it has to go
        // before the provider declared in this scope.
        cram_close(fd);
    }
}

// The header writer fills M5 through the provider; samtools reads the file.
TEST_F(CramRefChecksums, HeaderOnlyFileWithProvider) {
    REQUIRE_SAMTOOLS();
    const std::string path = dir->file("h.cram");
    FAHandle fa(dir->file("ref.fa").c_str());
    cram_fd* fd = HeaderText{sqLines(false)}.open(path);
    ASSERT_NE(fd, nullptr);
    fd->refs->provider = CramRef::forReference(&fa);
    ASSERT_EQ(cram_write_header_container(fd, fd->header), 0);
    // Closing completes the file, so its result is checked before samtools reads it.
    ASSERT_EQ(cram_close(fd), 0);
    CramRef::forget(&fa);
    EXPECT_EQ(testsupport::run("samtools quickcheck " + quote(path)), 0);
    const auto dict = sqTags(capture("samtools dict " + quote(dir->file("ref.fa"))), "M5");
    // Has to come before the path is opened for writing again below, which replaces the file.
    EXPECT_EQ(sqTags(capture("samtools view -H --no-PG " + quote(path)), "M5"), dict);

    // Without a provider a header lacking M5 is refused.
    fd = HeaderText{sqLines(false)}.open(path);
    ASSERT_NE(fd, nullptr);
    testing::internal::CaptureStderr();
    // "big" is the first @SQ line, so it is the one named in the message.
    EXPECT_NE(cram_write_header_container(fd, fd->header), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No M5 checksum for reference big"),
              std::string::npos);
    cram_close(fd);
}

}  // namespace

}  // namespace plx
