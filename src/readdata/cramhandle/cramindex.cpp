// CRAM index loading (.crai or slice-addressed .bai), queries, the build of
// both files from an existing CRAM, and the .crai to .bai conversion.
#include "readdata/cramhandle/cramindex.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/errorformat.h"
#include "base/settings.h"
#include "readdata/bam/bamindex.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cramhandle/cramimpl.h"

namespace plx {

namespace {

// cram_index_crai_first, read once: the .crai wins over the .bai unless 0.
bool craiFirst() {
    static const bool first = [] {
        const char* v = settingValue(Setting::kCRAMIndexCraiFirst);
        return !v || std::strtol(v, nullptr, 10) != 0;
    }();
    return first;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

constexpr char kCraiSuffix[] = ".crai";

// The loaded entries in file order: a reference's entries nest by
// containment in the order they came, so a pre-order walk restores it; the
// unplaced slot (0) comes last, as unplaced slices do in the file.
void collectEntries(const cram_index_node* node, std::vector<const cram_index_node*>& out) {
    for (int i = 0; i < node->nslice; ++i) {
        out.push_back(&node->e[i]);
        collectEntries(&node->e[i], out);
    }
}

}  // namespace

CramIndex::CramIndex(const char* path, FAHandle* reference, const char* modeText)
    : BamIndexBase(path), mode(int(std::strtol(modeText ? modeText : "0", nullptr, 10))) {
    if (mode > 1) buildCramIndexFiles(path, reference);

    const std::string crai = std::string(path) + kCraiSuffix;
    const std::string baiPath = std::string(path) + ".bai";
    auto loadCrai = [&] {
        if (cram_api_index_load(&craiEntries, &craiCount, path) < 0) {
            PLX_THROW(std::invalid_argument, "Failed to load index file %s\n", crai);
        }
    };
    if (craiFirst() && exists(crai)) {
        loadCrai();
    } else if (exists(baiPath)) {
        auto index = std::make_unique<BamIndex>(path, 0);
        index->load(path);
        index->dump(stderr);
        bai = std::move(index);
    } else if (exists(crai)) {
        loadCrai();
    } else {
        PLX_THROW(std::invalid_argument, "Failed to find index file for %s, either .crai or .bai\n",
                  path);
    }
}

CramIndex::~CramIndex() {
    cram_api_index_free(craiEntries, craiCount);
}

int CramIndex::query(int tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) {
    auto* answer = dynamic_cast<IndexQueryResult*>(result);
    if (!answer) return 1;
    if (craiEntries) {
        // Unplaced slices all start at 0: asking before that finds the first.
        const int pos = tid < 0 ? -2 : int(std::min<uint32_t>(beg, INT32_MAX - 1));
        answer->entry = cram_api_index_query(craiEntries, craiCount, tid < 0 ? -1 : tid, pos, nullptr);
        return answer->entry ? 0 : 1;
    }
    if (!bai) return 1;
    if (tid >= 0) return bai->query(tid, beg, end, answer->chunks);
    // Where the last placed slices end; without any, the data's start (0).
    const int64_t v = bai->lastMappedOffset(false).first;
    const uint64_t at = v < 0 ? 0 : uint64_t(v);
    answer->chunks.push_back({at, at});
    return 0;
}

void makeBaiFromCrai(const char* craiPath, const char* baiPath, int nTargets) {
    const size_t len = std::strlen(craiPath);
    const size_t suffix = sizeof kCraiSuffix - 1;
    if (len <= suffix || std::strcmp(craiPath + len - suffix, kCraiSuffix) != 0) {
        PLX_THROW(std::invalid_argument, "Invalid cram index file name %s\n", craiPath);
    }
    const std::string cramPath(craiPath, len - suffix);
    cram_index_node* entries = nullptr;
    int count = 0;
    if (cram_api_index_load(&entries, &count, cramPath.c_str()) < 0) {
        PLX_THROW(std::invalid_argument, "Failed to load index file %s\n", craiPath);
    }
    struct Free {
        cram_index_node* e;
        int n;
        ~Free() { cram_api_index_free(e, n); }
    } owned{entries, count};

    std::vector<const cram_index_node*> ordered;
    for (int slot = 1; slot < count; ++slot) collectEntries(&entries[slot], ordered);
    if (count > 0) collectEntries(&entries[0], ordered);

    BamIndex index(baiPath, static_cast<const BamHeader*>(nullptr));
    index.writeOnDestroy = 0;  // written below, so that a failure raises
    index.n_ref = std::max(nTargets, 0);
    index.bins.assign(size_t(index.n_ref), BamIndex::BinMap());
    index.linear.assign(size_t(index.n_ref), std::vector<uint64_t>());

    bool outOfRange = false;
    uint64_t v = 0;
    {
        std::unique_ptr<BamIndexHelper> helper;
        int64_t prevContainer = -1;
        int prevSlice = -1;
        uint64_t number = 0;
        for (const cram_index_node* e : ordered) {
            if (e->refid >= index.n_ref) {
                PLX_THROW(std::invalid_argument, "Failed to load index file %s\n", craiPath);
            }
            if (e->offset != prevContainer) {
                prevContainer = e->offset;
                prevSlice = e->slice;
                number = 0;
            } else if (e->slice != prevSlice) {
                prevSlice = e->slice;
                ++number;
            }
            if (number > 0xffff) {
                outOfRange = true;
                break;
            }
            v = (uint64_t(e->offset) << 16) + number;
            if (!helper) helper = std::make_unique<BamIndexHelper>(index, v, false);
            // 0-based [start0, start0 + span); an empty span still covers
            // its first base.
            const int start0 = std::max(e->start - 1, -1);
            const int end0 = std::max(e->end, start0 + 1);
            const int added = helper->add(e->refid, start0, end0, 0, v, nullptr);
            if (added == -2) {  // the helper has said which slice
                outOfRange = true;
                break;
            }
            if (e->refid < 0) break;  // unplaced slices come last
        }
        if (helper) helper->finish(v, false);
    }
    if (outOfRange) {
        PLX_PRINT_ERROR("Read alignments are out of range for bam index. Skip generating %s\n", baiPath);
        return;
    }
    index.write(baiPath);
}

}  // namespace plx
