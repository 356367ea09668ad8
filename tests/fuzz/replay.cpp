// Runs a fuzz entry point once over given inputs without libFuzzer, so that
// the sanitized test build replays the seeds and the reproducers of fixed
// crashes: "-max_len=N" (first) cuts longer inputs as the fuzzer would,
// then files and directories (their files in name order). A crash ends the
// process with the sanitizer's report after the input's name.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void replay(const std::filesystem::path& file, size_t maxLen) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        std::exit(2);
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > maxLen) bytes.resize(maxLen);
    std::fprintf(stderr, "replay: %s\n", file.c_str());
    // A copy of exactly the input's size, as the fuzzer passes, so that a
    // read past its end is caught.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(data, bytes.size());
    std::free(data);
}

}  // namespace

int main(int argc, char** argv) {
    size_t maxLen = SIZE_MAX;
    int first = 1;
    if (argc > 1 && std::strncmp(argv[1], "-max_len=", 9) == 0) {
        maxLen = std::strtoull(argv[1] + 9, nullptr, 10);
        first = 2;
    }
    size_t count = 0;
    for (int i = first; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& f : files) replay(f, maxLen), ++count;
        } else {
            replay(path, maxLen), ++count;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs\n", count);
    return 0;
}
