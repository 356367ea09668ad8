// Per-thread copies of a FASTA handle fetch in parallel and give what one
// handle gives alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// A half-open, zero-based range. end may lie past the contig end, but beg has to be inside the
// contig and below end.
struct Region {
    std::string contig;
    Locus beg;
    Locus end;
};

// The buffer holds the whole unclipped range, so a fetch clipped at the contig end still fits, and
// the returned count trims the rest.
std::string fetchString(FAHandle& fa, const Region& r) {
    std::string buf(r.end - r.beg, '\0');
    const int n = fa.fetch(r.contig.c_str(), r.beg, r.end, buf.data());
    return n < 0 ? "<fetch failed>" : buf.substr(0, n);
}

TEST(FAHandleConcurrency, CopiesOnEightThreadsMatchOneHandle) {
    testsupport::TempDir dir;
    const std::string path = dir.file("ref.fa");

    // Three contigs of mixed-case bases on lines of 61, with their index.
    std::mt19937 rng(3);
    FaiIndex fai;
    std::string text;
    for (const auto& [name, length] :
         std::vector<std::pair<std::string, uint32_t>>{{"c1", 200000}, {"c2", 50001}, {"c3", 7}}) {
        text += ">" + name + "\n";
        // text.size() is taken after the header line was added, so it is the offset of the first
        // base. The min gives c3 one line of 7 bases and 8 bytes.
        FaiEntry e{int32_t(fai.names.size()), length, std::min<uint32_t>(61, length), 0,
                   text.size()};
        e.bytesPerLine = e.basesPerLine + 1;
        for (uint32_t i = 0; i < length; ++i) {
            text += "ACGTacgtNn"[rng() % 10];
            // The two conditions share one newline, so a contig ending exactly on a full line gets
            // no blank line.
            if ((i + 1) % 61 == 0 || i + 1 == length) text += '\n';
        }
        fai.entries.emplace(name, e);
        fai.names.push_back(name);
    }
    // The temporary stream closes at the end of this statement, so the bases are on disk before a
    // handle opens the file.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(writeFaiIndex(fai, (path + ".fai").c_str()), 0);

    std::vector<Region> regions;
    for (int i = 0; i < 4000; ++i) {
        const std::string& name = fai.names[rng() % 3];
        const uint32_t length = fai.entries.at(name).length;
        const Locus beg = rng() % length;
        // beg is inside the contig, so at least one base comes back. Ends may overshoot, most
        // often in c3.
        regions.push_back({name, beg, beg + 1 + Locus(rng() % 3000)});
    }

    {
        FAHandle main(path.c_str());
        std::vector<std::string> expected;
        for (const Region& r : regions) {
            expected.push_back(fetchString(main, r));
            // Checks the clipping: c3 from 5 to 905 must give min(905, 7) - 5 = 2 bases.
            ASSERT_EQ(expected.back().size(),
                      std::min(r.end, fai.entries.at(r.contig).length) - r.beg);
        }

        // Each thread walks the regions from its own starting point, so the
        // copies read different places of the shared file at once.
        constexpr int kThreads = 8;
        // Sized before the threads start and written by one thread per slot, so no lock is needed.
        std::vector<std::vector<std::string>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference and outlives the join below.
            threads.emplace_back([&, t] {
                // Copied inside the thread, so the copying itself also runs in parallel. main is
                // not fetched from meanwhile.
                FAHandle copy(main);
                got[t].resize(regions.size());
                for (size_t k = 0; k < regions.size(); ++k) {
                    // With 4000 regions thread 3 starts at 1500 and wraps to 0 at k = 2500,
                    // visiting each region once.
                    const size_t i = (k + t * regions.size() / kThreads) % regions.size();
                    got[t][i] = fetchString(copy, regions[i]);
                }
            });
        }
        // Joining comes before the assertions, because a failed ASSERT returns at once and
        // destroying a joinable thread terminates the program.
        for (std::thread& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            for (size_t i = 0; i < regions.size(); ++i) {
                ASSERT_EQ(got[t][i], expected[i]) << "thread " << t << " region " << i;
            }
        }
    }
}

}  // namespace

}  // namespace plx
