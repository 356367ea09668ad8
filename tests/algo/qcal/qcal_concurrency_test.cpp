// A recalibration table prepared on a pool's threads gives the same
// qualities as one prepared in the calling thread, and recalibrateRead run
// from many threads at once over the same prepared table gives what it gives
// on one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/qcal/readqualcal.h"
#include "base/coop.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

constexpr int kGroups = 4;

struct Random {
    uint32_t state = 2024;
    uint32_t operator()(uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    }
};

// A table of kGroups read groups "g0".. with rows at every level: qualities,
// contexts and cycles of all three events.
std::string tableText(Random& next) {
    std::vector<std::string> t0, t1, t2;
    const auto unit = [&]() {
        const uint32_t obs = 500 + next(50000);
        return std::to_string(obs) + "\t" + std::to_string(next(obs / 30 + 1)) + ".5";
    };
    for (int g = 0; g < kGroups; ++g) {
        const std::string rg = "g" + std::to_string(g);
        for (const char* e : {"M", "I", "D"}) {
            const bool m = *e == 'M';
            t0.push_back(rg + "\t" + e + "\t0\t" + (m ? "25" : "45") + "\t" + unit());
            for (int q = m ? 10 : 44; q <= (m ? 40 : 46); ++q) {
                const std::string qs = std::to_string(q);
                t1.push_back(rg + "\t" + qs + "\t" + e + "\t0\t" + unit());
                for (int c = 0; c < 4; ++c) {
                    std::string context;
                    for (int k = 0; k < (m ? 2 : 3); ++k) context += "ACGT"[next(4)];
                    t2.push_back(rg + "\t" + qs + "\t" + context + "\tContext\t" + e + "\t0\t" +
                                 unit());
                }
                for (int c = 0; c < 4; ++c)
                    t2.push_back(rg + "\t" + qs + "\t" + std::to_string(int(next(120)) - 60) +
                                 "\tCycle\t" + e + "\t0\t" + unit());
            }
        }
    }
    const auto table = [](int columns, const char* name, const std::vector<std::string>& rows,
                          bool first) {
        std::string out = "#:PLENARIX_QCAL_TABLE:" + std::to_string(columns) + ":" +
                          std::to_string(rows.size()) + (first ? ";\n" : "\n");
        out += std::string("#:PLENARIX_QCAL_TABLE:") + name + ":\nheader\n";
        for (const std::string& r : rows) out += r + "\n";
        return out + "\n";
    };
    return "#:PLENARIX_QCAL_TABLE.V1:5\n" +
           table(2, "Arguments", {"maximum_cycle_value\t100"}, true) +
           table(3, "Quantized", {}, false) + table(6, "RecalTable0", t0, false) +
           table(6, "RecalTable1", t1, false) + table(8, "RecalTable2", t2, false);
}

// A loaded table with every read group bound as ILLUMINA, prepared on a
// pool of `threads` threads (none: in the calling thread).
struct PreparedTable {
    PreparedTable(const std::string& path, int threads) : table(path, false) {
        table.init(true);
        for (int g = 0; g < kGroups; ++g) {
            const std::string rg = "g" + std::to_string(g);
            table.getReadGroupIndex(rg.c_str(), nullptr);
            bindings[g].groupIndex = table.getReadGroupIndex(rg.c_str(), "ILLUMINA");
        }
        if (threads == 0) {
            table.delayed_init(nullptr);
            return;
        }
        thread_coop pool;
        for (int i = 0; i < threads; ++i) pool.addThread([] {});
        table.delayed_init(&pool);
        pool.shutdown();
    }
    ReadQualCal table;
    QualCalBinding bindings[kGroups];
};

// One read to recalibrate: its group, flag, bases and three quality arrays.
struct ReadCase {
    int group;
    uint16_t flag;
    std::string bases;
    std::vector<uint8_t> quals;
    std::string bi, bd;
};

// The recalibrated arrays of every case, as one text.
std::string recalibrateAll(const PreparedTable& p, const std::vector<ReadCase>& cases,
                           ReadGroupInfo* groups) {
    std::string out;
    for (const ReadCase& c : cases) {
        testsupport::TextRead read(100, std::to_string(c.bases.size()) + "M", c.bases, 0);
        read.readGroup = &groups[c.group];
        read.flag = c.flag;
        read.qualData = c.quals;
        std::string bi = c.bi, bd = c.bd;
        out += std::to_string(p.table.recalibrateRead(read, read.qualData.data(), bi.data(),
                                                      bd.data(), p.bindings[c.group]));
        out.append(read.qualData.begin(), read.qualData.end());
        out += bi + bd + "\n";
    }
    return out;
}

}  // namespace

TEST(ReadQualCalConcurrencyTest, PoolPreparationAndConcurrentRecalibration) {
    Random next;
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("table.txt"), tableText(next));
    ReadGroupInfo groups[kGroups];
    for (int g = 0; g < kGroups; ++g) groups[g].id = "g" + std::to_string(g);

    std::vector<ReadCase> cases;
    const uint16_t flags[] = {0, 0x10, 0x1 | 0x40, 0x1 | 0x80 | 0x10};
    for (int k = 0; k < 200; ++k) {
        ReadCase c{int(next(kGroups)), flags[next(4)], {}, {}, {}, {}};
        for (uint32_t i = 0, n = 20 + next(81); i < n; ++i) {
            c.bases += next(40) ? "ACGT"[next(4)] : 'N';
            c.quals.push_back(uint8_t(next(10) ? 8 + next(35) : next(8)));
            c.bi += char(44 + next(3) + 33);
            c.bd += char(44 + next(3) + 33);
        }
        cases.push_back(std::move(c));
    }

    const PreparedTable serial(dir.file("table.txt"), 0);
    const std::string expected = recalibrateAll(serial, cases, groups);
    ASSERT_NE(expected.find('1'), std::string::npos);
    for (int threads : {1, 3}) {
        const PreparedTable pooled(dir.file("table.txt"), threads);
        EXPECT_EQ(recalibrateAll(pooled, cases, groups), expected) << threads << " pool threads";
    }

    // Eight threads over their own copies of the reads, one table.
    std::vector<std::string> results(8);
    std::vector<std::thread> workers;
    for (std::string& result : results)
        workers.emplace_back([&] { result = recalibrateAll(serial, cases, groups); });
    for (std::thread& t : workers) t.join();
    for (const std::string& result : results) EXPECT_EQ(result, expected);
}

}  // namespace plx
