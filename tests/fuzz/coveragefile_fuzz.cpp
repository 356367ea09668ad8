// Fuzz entry point: a coverage file (the CNV's counts, TNcnv's tangent-
// normalised ".tn.tsv"), read with 0-based and with 1-based starts. What the
// reader accepts is finite, and each sample's column is taken as TNcnv
// takes its tumour's. Refusals are std::invalid_argument.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "algo/cnv/targetweightmatrix.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const plx::fuzz::MemoryFile file(plx::fuzz::asText(data, size));
    for (const bool oneBased : {false, true}) {
        try {
            auto m = plx::readCoverageFile(file.path().c_str(), oneBased);
            if (m->rows != int(m->targets.size()) || m->cols != int(m->sampleNames.size())) std::abort();
            for (int j = 0; j < m->cols; ++j) {
                for (double v : m->column(j)) {
                    if (!std::isfinite(v)) std::abort();
                }
            }
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
