// Fuzz entry point: the partial VCF files of a merge. The input is cut at its
// NUL bytes into up to four files, merged as a merge of algo "X" joins them:
// headers, shard records and command lines checked, every line (records and
// "#FGQB" edge lines) read into sections, the sections ordered, the stretches
// no file covers and the seams of unlike runs judged, and everything
// appended to a gVCF output. Refusals are std::runtime_error.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "algo/partialvcfs.h"
#include "base/cleanup.h"
#include "fuzzsupport.h"
#include "readdata/vcf/vcfwriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    std::string_view rest = plx::fuzz::asText(data, size);
    // A command line's interval list would be read from the disk.
    if (rest.find("--interval") != std::string_view::npos) return 0;
    const std::string& dir = plx::fuzz::scratchDirectory();
    std::vector<std::string> paths;
    while (paths.size() < 4) {
        const auto [file, after] = plx::fuzz::splitAtNul(rest);
        paths.push_back(dir + "/part" + std::to_string(paths.size()) + ".vcf");
        plx::fuzz::writeFile(paths.back(), file);
        if (after.data() == nullptr || after.empty()) break;
        rest = after;
    }
    // The output is the run's own file: written in place, removed after.
    const std::string output = dir + "/merged.vcf";
    plx::registerCreated(output);
    try {
        plx::GVCFWriter writer("X");
        writer.open(output.c_str());
        // Calls of active regions: the seams of unlike runs are judged too.
        plx::PartialVcfMerge merge("X", paths, true);
        merge.appendTo(writer);
        writer.close();
    } catch (const std::exception&) {
        // Files that cannot be one run's parts are refused.
    }
    plx::removeCreated(output + ".idx");
    plx::removeCreated(output);
    return 0;
}
