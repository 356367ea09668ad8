// A window of hand-made reads on chr1 and chr2 behind an empty read cache,
// for the tests of score files and duplicate detection.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "support/testreads.h"

namespace plx::testsupport {

struct NamedRead : TextRead {
    using TextRead::TextRead;
    std::string nameText;
};

struct WindowFixture {
    WindowFixture() {
        header.contigs = {Contig{"chr1", 0, 1000000}, Contig{"chr2", 0, 1000000}};
        header.contigIndex = {{"chr1", 0}, {"chr2", 1}};
        cache.mergedHeader = &header;
        context.reads = &cache;
    }
    ~WindowFixture() { cache.mergedHeader = nullptr; }
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    // Appends a read to the window list.
    NamedRead* addRead(const std::string& name, int32_t tid, int32_t pos, const std::string& cigar,
                       uint16_t flag, int32_t mateTid, int32_t matePos, uint8_t qual) {
        auto read = std::make_unique<NamedRead>(pos, cigar, std::string(), qual);
        read->nameText = name;
        read->name = read->nameText.c_str();
        read->tid = tid;
        read->mateTid = mateTid;
        read->matePos = matePos;
        read->flag = flag;
        owned.push_back(std::move(read));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }

    MergedBamHeader header;
    ReadCache cache;
    AlgoContext context;
    std::vector<std::unique_ptr<NamedRead>> owned;
    std::list<Read*> reads;
};

}  // namespace plx::testsupport
