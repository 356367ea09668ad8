// The output files of a CNV run, written under hidden part names and given
// their final names with the run's other outputs once the run's work is
// done, so that a failed or interrupted run leaves nothing under a final
// name and an earlier file there unchanged. A final name that cannot be
// taken throws std::runtime_error naming the file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plx {

class CnvOutputs {
public:
    CnvOutputs() = default;
    CnvOutputs(const CnvOutputs&) = delete;
    CnvOutputs& operator=(const CnvOutputs&) = delete;
    // Removes the parts not committed.
    ~CnvOutputs();

    // Where to write the output path: a new part beside it, or path itself
    // when it names something other than a regular file (a device, a pipe).
    // A path asked for again gets its part again, which a new write replaces:
    // the run commits one part per final name.
    std::string aside(const std::string& path);
    // Hands every part to the run's commit (base/cleanup.h), in the order
    // made.
    void commit();

private:
    std::vector<std::pair<std::string, std::string>> parts_;  // (part, final)
};

// Where to write the output path: aside through outputs when given, else
// path itself.
std::string cnvOutputPath(const std::string& path, CnvOutputs* outputs);

}  // namespace plx
