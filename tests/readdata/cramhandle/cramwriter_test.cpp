// CramWriter on its own: containers end at contig changes and at the base
// limit, with and without a pool (which keeps the order they were
// finished in), samtools reads the records back in order, and a failing
// write is raised.
#include "readdata/cramhandle/cramwriter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "cramhandle_fixtures.h"

namespace plx {
namespace {

using namespace cramhandletest;
using bamtest::makeRecord;
using bamtest::RecordPtr;

TEST(CramWriter, ContainersEndAtContigChangesAndTheBaseLimit) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    {
        std::ofstream out(fa);
        std::mt19937 rng(3);
        for (const char* name : {"c1", "c2"}) {
            out << ">" << name << "\n";
            for (int i = 0; i < 5000; ++i) out << "ACGT"[rng() & 3] << (i % 60 == 59 ? "\n" : "");
            out << "\n";
        }
    }
    ASSERT_EQ(run("samtools faidx " + quote(fa)), 0);
    bamtest::HeaderPtr header = bamtest::makeHeader({{"c1", 5000}, {"c2", 5000}});
    // 20 reads of 150 bases on c1, then 3 on c2: with a limit of 1000
    // bases the 7th and 14th reads end containers (1050 >= 1000), the
    // change of contig the third.
    std::mt19937 rng(9);
    std::vector<RecordPtr> reads;
    std::string names;
    for (int i = 0; i < 23; ++i) {
        reads.push_back(makeRecord("r" + std::to_string(i), i < 20 ? 0 : 1, 10 * i, 150, 0, &rng));
        names += "r" + std::to_string(i) + "\n";
    }
    Reference reference(fa);
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        bamtest::Pool pool(threads);
        const std::string out = dir.file("out" + std::to_string(threads) + ".cram");
        CramWriter writer(out, {}, -1, reference.get(), 1000, std::nullopt);
        writer.open(nullptr, header.get(), true, true);
        writer.setThreads(threads ? &pool.coop : nullptr);
        for (const RecordPtr& r : reads) writer.write(r.get());
        writer.close();
        EXPECT_EQ(writer.data, nullptr);

        // One slice per container: tid and container offset per .crai line.
        std::vector<int> tids;
        std::vector<int64_t> offsets;
        for (const std::string& l : lines(checkedCapture("gzip -dc " + quote(out + ".crai")))) {
            const std::vector<std::string> f = splitTabs(l);
            ASSERT_EQ(f.size(), 6u) << l;
            tids.push_back(std::stoi(f[0]));
            offsets.push_back(std::stoll(f[3]));
        }
        EXPECT_EQ(tids, (std::vector<int>{0, 0, 0, 1}));
        EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()) &&
                    std::adjacent_find(offsets.begin(), offsets.end()) == offsets.end());
        EXPECT_EQ(checkedCapture(cramtest::offlineSamtoolsEnv(dir) + "samtools view -T " + quote(fa) + " " +
                                 quote(out) + " | cut -f 1"),
                  names);
        EXPECT_TRUE(std::filesystem::exists(out + ".bai"));

        // A full disk is raised by write or close, with or without a pool;
        // many reads make containers that reach the file before close.
        CramWriter full("/dev/full", {}, -1, reference.get(), 1000, std::string());
        const std::string error = errorOf([&] {
            full.open(nullptr, header.get(), false, true);
            full.setThreads(threads ? &pool.coop : nullptr);
            for (int i = 0; i < 40; ++i) {
                for (const RecordPtr& r : reads) full.write(r.get());
            }
            full.close();
        });
        EXPECT_TRUE(error.find("CramWriter: Failed to flush container") != std::string::npos ||
                    error.find("Failed to write to cram file /dev/full: No space left on device") !=
                        std::string::npos)
            << error;
    }
}

}  // namespace
}  // namespace plx
