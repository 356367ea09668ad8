// A FASTA reference and its .fai named by a remote scheme: found and read
// only through the opener, fetched as the local file is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "support/remotescheme.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;
using namespace testsupport;

// Two contigs of seeded bases, 60 to a line.
std::string fastaText() {
    std::mt19937 rng(3);
    std::string text;
    for (auto [name, length] : {std::pair{"c1", 5003}, {"c2", 777}}) {
        text += ">" + std::string(name) + " contig\n";
        for (int i = 0; i < length; ++i) {
            text += "ACGTacgtN"[rng() % 9];
            if (i % 60 == 59 || i == length - 1) text += '\n';
        }
    }
    return text;
}

std::string fetched(FAHandle& fa, const char* contig, Locus beg, Locus end) {
    std::string out(end - beg, '\0');
    if (fa.fetch(contig, beg, end, out.data()) != int(end - beg)) return "(failed)";
    return out;
}

TEST(RemoteFasta, FetchesAsTheLocalFile) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string local = dir.file("ref.fa");
    writeFile(local, fastaText());
    ASSERT_EQ(0, run("samtools faidx " + quote(local)));
    RemoteScheme scheme(dir.path);

    FAHandle near(local.c_str());
    FAHandle far(RemoteScheme::url("ref.fa").c_str());
    FAHandle copy(far);
    struct Range {
        const char* contig;
        Locus beg, end;
    };
    for (const Range& r : {Range{"c1", 0, 1},
                           {"c1", 59, 61},
                           {"c1", 1000, 4000},
                           {"c1", 4990, 5003},
                           {"c2", 0, 777},
                           {"c2", 120, 121}}) {
        SCOPED_TRACE(std::string(r.contig) + ":" + std::to_string(r.beg));
        const std::string want = fetched(near, r.contig, r.beg, r.end);
        ASSERT_NE(want, "(failed)");
        EXPECT_EQ(fetched(far, r.contig, r.beg, r.end), want);
        EXPECT_EQ(fetched(copy, r.contig, r.beg, r.end), want);
    }
    EXPECT_GT(scheme.reads(), 0);
}

// The index beside a remote FASTA is looked for with the opener's existence
// test, never on the local file system; without one the error names the
// input and nothing is written.
TEST(RemoteFasta, IndexLookup) {
    REQUIRE_SAMTOOLS();
    struct Case {
        const char* fasta;
        const char* indexAs;  // where the .fai is put; empty for none
        const char* error;    // empty when the FASTA opens
    };
    const Case cases[] = {
        {"a.fa", "a.fa.fai", ""},
        {"b.fa", "b.fai", ""},
        {"c.fa", "", "Failed to find FASTA index file for testremote://c.fa"},
        {"gone.fa", "", "Failed to open FASTA file testremote://gone.fa"},
    };
    TempDir dir;
    const std::string made = dir.file("made.fa");
    writeFile(made, fastaText());
    ASSERT_EQ(0, run("samtools faidx " + quote(made)));
    RemoteScheme scheme(dir.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fasta);
        if (std::string(c.fasta) != "gone.fa") writeFile(dir.file(c.fasta), fastaText());
        if (*c.indexAs) std::filesystem::copy_file(made + ".fai", dir.file(c.indexAs));
        const std::string url = RemoteScheme::url(c.fasta);
        if (*c.error) {
            EXPECT_THAT(errorOf([&] { FAHandle fa(url.c_str()); }), HasSubstr(c.error));
        } else {
            FAHandle fa(url.c_str());
            std::string first = fastaText().substr(fastaText().find("c2 contig\n") + 10, 5);
            for (char& b : first) b = char(std::toupper(static_cast<unsigned char>(b)));
            EXPECT_EQ(fetched(fa, "c2", 0, 5), first);
        }
    }
    EXPECT_EQ(scheme.writes(), 0);
    EXPECT_FALSE(std::filesystem::exists("testremote:"));
}

}  // namespace
}  // namespace plx
