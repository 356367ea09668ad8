// Processor identification: the raw CPUID registers and the feature bits
// that choose the SIMD kernels at run time.
#pragma once

#include <cstdint>

namespace plx {

struct CpuidRegs {
    uint32_t a = 0, b = 0, c = 0, d = 0;
};

// CPUID of leaf (and sub-leaf); all zero when the leaf is above the highest
// one the processor reports.
CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf = 0);

struct CPUFeatures {
    bool ssse3 = false;   // leaf 1 ECX bit 9
    bool sse41 = false;   // leaf 1 ECX bit 19
    bool sse42 = false;   // leaf 1 ECX bit 20
    bool pclmul = false;  // leaf 1 ECX bit 1
    bool aes = false;     // leaf 1 ECX bit 25
    bool avx = false;     // leaf 1 ECX bit 28 with OS-saved YMM state (XGETBV)

    static CPUFeatures fromLeaf1(uint32_t maxLeaf, uint32_t ecx, uint64_t xcr0);
};

// The features of this processor, probed once.
const CPUFeatures& cpuFeatures();

}  // namespace plx
