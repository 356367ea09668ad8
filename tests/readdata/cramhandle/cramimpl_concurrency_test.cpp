// Eight clones of one CRAM handle, each on its own thread with its own
// reference handle, walk consecutive 1000-base windows of their share of the
// genome as the read cache does; together they give samtools' records, and
// a window that continues the previous one costs no seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cramhandle_fixtures.h"

namespace plx {
namespace {

using namespace cramhandletest;

struct Segment {
    int tid, from, to;
};

TEST(CramClones, WindowsOfEightClonesGiveSamtoolsRecords) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const GeneratedCram made = generateCram(dir, "3.0");
    ASSERT_FALSE(made.cram.empty()) << "samtools could not make the CRAM";

    constexpr int kClones = 8;
    constexpr int kWindow = 1000;
    // Shares of about equal length, cut at contig ends too; the last clone
    // also takes the unplaced reads.
    const auto& contigs = generatedContigs();
    int64_t total = 0;
    for (const GeneratedContig& c : contigs) total += c.length;
    std::vector<std::vector<Segment>> shares(kClones);
    {
        const int64_t share = (total + kClones - 1) / kClones;
        int64_t used = 0;
        for (int tid = 0; tid < int(contigs.size()); ++tid) {
            for (int from = 0; from < contigs[size_t(tid)].length;) {
                const size_t who = size_t(std::min<int64_t>(used / share, kClones - 1));
                const int64_t room = share - used % share;
                const int to = int(std::min<int64_t>(contigs[size_t(tid)].length, from + room));
                shares[who].push_back({tid, from, to});
                used += to - from;
                from = to;
            }
        }
    }

    Reference ref(made.fasta);
    std::unique_ptr<BAMHandle> parent = openBAMHandle(made.cram.c_str(), ref.get(), true);
    parent->readHeader();
    std::vector<std::unique_ptr<FAHandle>> fastas;
    std::vector<std::unique_ptr<BAMHandle>> clones;
    for (int k = 0; k < kClones; ++k) {
        fastas.push_back(std::make_unique<FAHandle>(*ref.get()));
        clones.push_back(parent->clone());
        clones.back()->setReference(fastas.back().get());
    }

    std::vector<std::vector<std::string>> found(kClones);
    std::vector<int64_t> seeks(kClones), windows(kClones);
    std::vector<std::string> errors(kClones);
    std::vector<std::thread> threads;
    for (int k = 0; k < kClones; ++k) {
        threads.emplace_back([&, k] {
            try {
                BAMHandle& h = *clones[size_t(k)];
                std::unique_ptr<BAMHandle::FetchState> it = h.newFetchState();
                auto take = [&] {
                    for (; it->record; it->advance()) found[size_t(k)].push_back(bamtest::samColumns(it->record, parent->header));
                };
                for (const Segment& s : shares[size_t(k)]) {
                    for (int b = s.from; b < s.to; b += kWindow) {
                        it->seek(s.tid, b, std::min(b + kWindow, s.to), b);
                        ++windows[size_t(k)];
                        take();
                    }
                }
                if (k == kClones - 1) {
                    it->seek(-1, 0, 0, 0);
                    take();
                }
                seeks[size_t(k)] = h.counters.seeks;
            } catch (const std::exception& e) {
                errors[size_t(k)] = e.what();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < kClones; ++k) {
        EXPECT_EQ(errors[size_t(k)], "") << "clone " << k;
        // One seek where each segment begins (and one for the unplaced
        // reads); every other window reads on.
        const int64_t expected = int64_t(shares[size_t(k)].size()) + (k == kClones - 1 ? 1 : 0);
        EXPECT_EQ(seeks[size_t(k)], expected) << "clone " << k << " over " << windows[size_t(k)] << " windows";
    }
    clones.clear();
    for (auto& fa : fastas) CramRef::forget(fa.get());
    fastas.clear();

    std::vector<std::string> ours;
    for (const auto& f : found) ours.insert(ours.end(), f.begin(), f.end());
    std::vector<std::string> want =
        lines(checkedCapture(cramtest::offlineSamtoolsEnv(dir) + "samtools view -T " + quote(made.fasta) + " " +
                             quote(made.cram) + " | cut -f1-11"));
    std::sort(ours.begin(), ours.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ours.size(), want.size());
    EXPECT_TRUE(ours == want) << firstDifference(ours, want);
}

}  // namespace
}  // namespace plx
