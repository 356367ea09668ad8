// Fuzz entry point: a recalibration table file. The input is loaded as the
// driver loads a --qual_cal table and prepared into its lookup arrays, then
// read groups are looked up with a platform; a second load keeps it raw, as
// the plot does.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "algo/qcal/readqualcal.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const plx::fuzz::MemoryFile file(plx::fuzz::asText(data, size));
    try {
        plx::ReadQualCal table(file.path(), false);
        // Well inside the fuzzer's memory limit; refusals say so.
        table.lookupLimit = int64_t(1) << 26;
        table.init(true);
        std::vector<std::string> names;
        for (const auto& [name, index] : table.readGroupIndex) names.push_back(name);
        table.delayed_init(nullptr);
        for (const std::string& name : names) {
            (void)table.getReadGroupIndex(name.c_str(), "ILLUMINA");
            (void)table.getReadGroupIndex(name.c_str(), "LS454");
        }
    } catch (const std::exception&) {
    }
    try {
        plx::ReadQualCal raw(file.path(), true);
        raw.init(false);
    } catch (const std::exception&) {
    }
    return 0;
}
