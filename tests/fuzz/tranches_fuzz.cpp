// Fuzz entry point: a tranches file as ApplyVarCal loads it, in
// truth-sensitivity mode, with the FILTER decision asked for a few VQSLODs;
// what was read is written back and read again, which must give as many
// tranches. Refusals are std::invalid_argument and std::runtime_error.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/applyvarcal.h"
#include "algo/varcal/tranches.h"
#include "base/cleanup.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const plx::fuzz::MemoryFile file(plx::fuzz::asText(data, size));
    plx::VqsrModel model;
    if (!model.parseParams({{"var_type", "SNP"},
                            {"recal", ""},
                            {"sensitivity", "0"},
                            {"tranches_file", file.path()}})) {
        std::abort();
    }
    try {
        model.load();
    } catch (const std::exception&) {
        return 0;
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (double lod : {-inf, -1e9, -3.5, 0.0, 1.25, 1e9, inf, std::nan("")}) {
        (void)model.filterFor(lod);
    }

    std::vector<plx::Tranche*> read;
    for (const auto& t : model.tranches) read.push_back(t.get());
    const std::string path = plx::fuzz::scratchDirectory() + "/again.tranches";
    try {
        plx::vqsr::writeTranches(read, path.c_str());
        std::string part, final;  // the end of the run: the file takes its name
        if (plx::commitOutputs(&part, &final) != 0) std::abort();
        std::vector<std::unique_ptr<plx::Tranche>> again;
        for (plx::Tranche* t : plx::vqsr::readTranches(path.c_str())) again.emplace_back(t);
        if (again.size() != read.size()) std::abort();
    } catch (const std::exception&) {
        std::abort();  // what was read is written and read again
    }
    return 0;
}
