// Fuzz entry point: a panel of normals file of the CNV algo. The input is
// loaded as the calling mode loads --pon, then a sample is normalised
// against it and the panel is dumped as text, as --dump_pon does. Refusals
// are std::invalid_argument or std::runtime_error.
#include <cstdint>
#include <exception>
#include <string>

#include "algo/cnv/panel.h"
#include "algo/cnv/tangent.h"
#include "fuzzsupport.h"

// The HDF5 library (1.10) loses the memory of an object header that it
// cannot decode; that leak is the library's, on damaged files only. Blocks
// allocated by our own code are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    // The library resolves the path it opens, which a memory file's has none.
    const std::string path = plx::fuzz::scratchDirectory() + "/input.h5";
    plx::fuzz::writeFile(path, plx::fuzz::asText(data, size));
    try {
        plx::PanelOfNormals panel(path.c_str());
        // A flat sample over the panel's targets, in the panel's order.
        const plx::TargetWeightMatrix& logNormals = *panel.logNormals;
        plx::TargetWeightMatrix sample(logNormals.rows, 1);
        for (int i = 0; i < sample.rows; ++i) sample.set(i, 0, 1.0 + (i % 3));
        sample.targets = logNormals.targets;
        static const char* const kName = "sample";
        sample.sampleNames[0] = kName;
        auto result = plx::tangentNormalize(sample, panel);
        (void)plx::findSuspiciousSamples(*result);
        panel.dump((plx::fuzz::scratchDirectory() + "/pon").c_str());
    } catch (const std::exception&) {
    }
    return 0;
}
