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
    bool fma = false;     // leaf 1 ECX bit 12, with avx
    bool avx2 = false;    // leaf 7 EBX bit 5, with avx
    // Leaf 7 EBX bits 16, 30 and 31, with OS-saved mask and ZMM state.
    bool avx512f = false, avx512bw = false, avx512vl = false;

    static CPUFeatures fromLeaf1(uint32_t maxLeaf, uint32_t ecx, uint64_t xcr0);
    // Adds the leaf-7 features to what leaf 1 gave.
    void addLeaf7(uint32_t ebx, uint64_t xcr0);
};

// The features of this processor, probed once.
const CPUFeatures& cpuFeatures();

}  // namespace plx
