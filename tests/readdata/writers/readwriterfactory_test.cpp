// The writer factories: the writer class each format gets, the option
// values they check, and the keys the CRAM writers take for themselves.
#include "readdata/writers/readwriterfactory.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <functional>

#include "readdata/cramhandle/cramwriter.h"
#include "support/bam_fixtures.h"

namespace plx {

using namespace bamtest;

namespace {

// Table-driven: each row goes through both factories, the single-stream one and the parallel one,
// which must agree on class, level, kept options and refusals. Writers are only constructed here,
// never opened, so a null reference is acceptable even for the cram rows.
TEST(ReadWriterFactoryTest, FormatsAndOptionValues) {
    struct Case {
        const char* format;
        std::map<std::string, std::string> options;
        // A row without bam_compression expects -1, which keeps "not given" distinct from an
        // explicit 0.
        int level;            // expected level; ignored when refused
        const char* message;  // null: accepted
    };
    // Format names match in any letter case. The bam row with bases_per_container "x" is accepted
    // because that key is checked for cram alone. Values must parse to their last character: "5x"
    // and "1e6" are refused instead of being read as 5 and 1. A level that parses but is out of
    // range, such as 12, gets a message of its own.
    const std::vector<Case> cases = {
        {"bam", {}, -1, nullptr},
        {"BAM", {{"bam_compression", "7"}}, 7, nullptr},
        {"Bam", {{"bam_compression", "0"}, {"bases_per_container", "x"}}, 0, nullptr},
        {"bam", {{"bam_compression", "abc"}}, 0, "Invalid bam_compression value abc"},
        {"bam", {{"bam_compression", ""}}, 0, "Invalid bam_compression value"},
        {"bam", {{"bam_compression", "5x"}}, 0, "Invalid bam_compression value 5x"},
        {"cram", {}, -1, nullptr},
        {"CRAM", {{"bam_compression", "3"}, {"bases_per_container", "1000000"}}, 3, nullptr},
        {"Cram", {{"output_index_file", "x.crai"}, {"compressor", "rans"}}, -1, nullptr},
        {"cram", {{"bam_compression", "9x"}}, 0, "Invalid bam_compression value 9x"},
        {"cram", {{"bam_compression", "12"}}, 0, "bam_compression 12 is outside 0-9"},
        {"cram", {{"bases_per_container", "1e6"}}, 0, "Invalid bases_per_container value 1e6"},
        {"cram", {{"bases_per_container", "lots"}}, 0, "Invalid bases_per_container value lots"},
        {"cram", {{"bases_per_container", "0"}}, 0, "Invalid bases_per_container value 0"},
        {"sam", {}, 0, "Invalid output format value sam"},
        {"", {}, 0, "Invalid output format value"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.options.size()));
        const bool cram = strcasecmp(c.format, "cram") == 0;
        // What reaches the CRAM file: everything but the writers' own keys.
        std::map<std::string, std::string> fileOptions = c.options;
        // For cram, {output_index_file, compressor} shrinks to {compressor}. A bam row keeps its
        // map whole, even bases_per_container, and bam_compression stays in the map for both
        // formats although it also sets the level.
        if (cram) {
            fileOptions.erase("bases_per_container");
            fileOptions.erase("output_index_file");
        }
        const std::string path = dir.file("out");
        // The lambdas capture the row's locals by reference, so they must run within this
        // iteration.
        const std::vector<std::function<void()>> makers = {
            [&] {
                std::unique_ptr<ReadWriter> w = newReadWriter(path, nullptr, c.options, c.format);
                // The two casts together pin the class: exactly one of them may succeed, and which
                // one depends on the format.
                EXPECT_EQ(dynamic_cast<BamWriter*>(w.get()) != nullptr, !cram);
                EXPECT_EQ(dynamic_cast<CramWriter*>(w.get()) != nullptr, cram);
                EXPECT_EQ(w->level, c.level);
                EXPECT_EQ(w->options, fileOptions);
                EXPECT_EQ(w->outputPath, path);
            },
            [&] {
                std::unique_ptr<ParallelReadWriter> w =
                    newParallelReadWriter(path, nullptr, c.options, c.format, dir.path);
                EXPECT_EQ(dynamic_cast<ParallelBamWriter*>(w.get()) != nullptr, !cram);
                EXPECT_EQ(dynamic_cast<ParallelCramWriter*>(w.get()) != nullptr, cram);
                EXPECT_EQ(w->level, c.level);
                EXPECT_EQ(w->options, fileOptions);
            },
        };
        for (const auto& make : makers) {
            // An accepted row runs outside the try block, so an unexpected exception fails the
            // test.
            if (!c.message) {
                make();
                continue;
            }
            // Only std::invalid_argument counts as a refusal; another exception type escapes and
            // fails the test.
            try {
                make();
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                // The expected text is matched as a substring, so wording around it may change.
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
}

// CRAM writers without a reference are refused when opened, before any
// file is made.
TEST(ReadWriterFactoryTest, CramNeedsReference) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 5000}});
    const std::string out = dir.file("out.cram");
    // Both factories must succeed with the null reference, since the refusal belongs to open().
    // The writers can share one path because neither may create it.
    std::unique_ptr<ParallelReadWriter> all = newParallelReadWriter(out, nullptr, {}, "cram", dir.path);
    std::unique_ptr<ReadWriter> one = newReadWriter(out, nullptr, {}, "cram");
    for (const std::function<void()>& open :
         std::vector<std::function<void()>>{[&] { all->open(header.get()); },
                                            [&] { one->open(nullptr, header.get(), true, true); }}) {
        try {
            open();
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("CramWriter: cram output requires reference"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The level reaches the stream: level 0 stores the data uncompressed.
TEST(ReadWriterFactoryTest, LevelReachesTheFile) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 500000}});
    std::vector<RecordPtr> reads = makeReads(header.get(), 2000, 0, 3);
    int64_t bytes = 0;
    // Approximate uncompressed size of the records, used as the dividing line between the two
    // levels: a record with data_len 200 adds 236.
    for (const RecordPtr& r : reads) bytes += r->data_len + 36;
    int64_t sizes[2];
    for (int level : {0, 9}) {
        const std::string out = dir.file("level" + std::to_string(level) + ".bam");
        std::unique_ptr<ReadWriter> w =
            newReadWriter(out, nullptr, {{"bam_compression", std::to_string(level)}}, "bam");
        w->open(nullptr, header.get(), true, true);
        for (const RecordPtr& r : reads) w->write(r.get());
        // Close before measuring, so that buffered data and the end of the file are on disk.
        w->close();
        // Slot 0 holds the level 0 size, slot 1 the level 9 size.
        sizes[level ? 1 : 0] = int64_t(std::filesystem::file_size(out));
        // Reading the records back shows that a small file comes from compression and not from
        // lost reads.
        EXPECT_EQ(readBam(out).records.size(), reads.size());
    }
    // Stored blocks still carry framing, and the file has a header too, so level 0 must exceed the
    // plain record bytes.
    EXPECT_GT(sizes[0], bytes);
    EXPECT_LT(sizes[1], bytes);
}

}  // namespace

}  // namespace plx
