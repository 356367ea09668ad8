/*
 * Keeps one list of pairs, a hidden part and its final path, which aside fills, commit drains from
 * the front and the destructor walks for what remains. Paths written in place never enter the
 * list, so neither of them touches those.
 */
#include "algo/cnv/outputfiles.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/tempfile.h"

namespace plx {

CnvOutputs::~CnvOutputs() {
    for (const auto& [part, path] : parts_) removeCreated(part);
}

std::string CnvOutputs::aside(const std::string& path) {
    for (const auto& [part, final] : parts_) {
        if (final == path) return part;
    }
    if (writesInPlace(path.c_str())) return path;
    std::string part = createPartFile(path);
    if (part.empty()) PLX_THROW(std::runtime_error, "%s: Failed to open file %s: %s\n", "CNV", path, std::strerror(errno));
    parts_.emplace_back(part, path);
    return part;
}

std::string cnvOutputPath(const std::string& path, CnvOutputs* outputs) {
    return outputs ? outputs->aside(path) : path;
}

void CnvOutputs::commit() {
    while (!parts_.empty()) {
        const auto [part, path] = parts_.front();
        std::string failedPart, failedPath;
        if (const int err = stageIntoPlace(part, path, "", "", &failedPart, &failedPath))
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", "CNV", path, std::strerror(err));
        // Erased only once staging has succeeded: after a throw above, the part is still listed
        // and the destructor removes it.
        parts_.erase(parts_.begin());
    }
}

}  // namespace plx
