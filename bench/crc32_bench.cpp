// Throughput of the CRC-32 computations over 64 KiB blocks, the BGZF block
// size: the folding kernel, the table engine and zlib's crc32, each for about
// one second. Run from a plain (non-sanitizer) build:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLX_SANITIZE=
//   cmake --build build/rel --target crc32_bench && build/rel/bench/crc32_bench
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "base/crc32.h"

using namespace plx;

namespace {

constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kBlocks = 16;

// Keeps the checksums from being optimised away.
volatile unsigned long sink;

template <typename Crc>
void run(const char* name, const std::vector<unsigned char>& data, Crc crc) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    double seconds = 0;
    size_t bytes = 0;
    while (seconds < 1.0) {
        for (size_t b = 0; b < kBlocks; ++b) sink = crc(data.data() + b * kBlockBytes);
        bytes += kBlocks * kBlockBytes;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("%-12s %6.2f GB/s\n", name, double(bytes) / seconds / 1e9);
}

}  // namespace

int main() {
    std::vector<unsigned char> data(kBlocks * kBlockBytes);
    std::mt19937 rng(1);
    for (auto& b : data) b = static_cast<unsigned char>(rng());

    if (crcFoldSupported) {
        run("fold kernel", data, [](const unsigned char* p) -> unsigned long {
            return crc32_pclmul_fold(p, kBlockBytes);
        });
    } else {
        std::printf("fold kernel  not supported by this processor\n");
    }
    run("engine", data,
        [](const unsigned char* p) { return crc32_crcutil(0, p, int(kBlockBytes)); });
    run("zlib", data, [](const unsigned char* p) { return crc32(0, p, uInt(kBlockBytes)); });
    return 0;
}
