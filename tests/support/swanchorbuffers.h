// The anchored aligner's matrices owned by a test or benchmark: one vector
// per matrix, every cell set to fill, then the state a batch starts from.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/smithwaterman/smithwaterman.h"

namespace plx::testsupport {

struct SWAnchorBuffers {
    SWAnchorBuffers(int32_t n, int32_t maxM, int32_t fill) {
        const size_t cells = (size_t(n) + 1) * (size_t(maxM) + 1), scratch = size_t(n) + size_t(maxM) + 1;
        for (auto* v : {&F, &FT, &FI, &FL, &B, &BT, &BI, &BC, &BL, &RS, &RT}) v->assign(cells, fill);
        flags.assign(cells, 0);
        cand.assign(3 * scratch, 0);
        view = {F.data(),  FT.data(), FI.data(), FL.data(),   B.data(),
                BT.data(), BI.data(), BL.data(), BC.data(),   RS.data(),
                RT.data(), flags.data(), cand.data(), cand.data() + scratch, cand.data() + 2 * scratch,
                scratch};
        startAnchorBatch(view, n, maxM);
    }

    std::vector<int32_t> F, FT, FI, FL, B, BT, BI, BC, BL, RS, RT, cand;
    std::vector<uint8_t> flags;
    SWAnchorMatrices view;
};

}  // namespace plx::testsupport
