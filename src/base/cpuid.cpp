/*
 * Turns CPUID registers and the XCR0 state mask into feature flags, decoding leaf 1 before leaf 7
 * because the later flags build on avx.
 */
#include "base/cpuid.h"

#include <cpuid.h>

namespace plx {

CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegs r;
    // Basic and extended leaves have separate maxima, so the top bit of leaf picks the range:
    // 0x80000001 is checked against the maximum reported for 0x80000000.
    unsigned maxLeaf = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (maxLeaf == 0 || leaf > maxLeaf) return r;
    __cpuid_count(leaf, subleaf, r.a, r.b, r.c, r.d);
    return r;
}

CPUFeatures CPUFeatures::fromLeaf1(uint32_t maxLeaf, uint32_t ecx, uint64_t xcr0) {
    CPUFeatures f;
    if (maxLeaf == 0) return f;
    f.pclmul = ecx & (1u << 1);
    f.ssse3 = ecx & (1u << 9);
    f.sse41 = ecx & (1u << 19);
    f.sse42 = ecx & (1u << 20);
    f.aes = ecx & (1u << 25);
    bool osxsave = ecx & (1u << 27);
    // Bits 1 and 2 of xcr0 must both be set: 3 & 6 is 2, so avx stays false. An xcr0 of 0 clears
    // only avx and fma.
    f.avx = (ecx & (1u << 28)) && osxsave && (xcr0 & 6) == 6;
    f.fma = f.avx && (ecx & (1u << 12));
    return f;
}

// Call after fromLeaf1: with avx still false, every flag set here is false.
void CPUFeatures::addLeaf7(uint32_t ebx, uint64_t xcr0) {
    avx2 = avx && (ebx & (1u << 5));
    // XMM, YMM, the mask registers and both halves of the ZMM registers.
    const bool zmmState = avx && (xcr0 & 0xE6) == 0xE6;
    avx512f = zmmState && (ebx & (1u << 16));
    avx512bw = zmmState && (ebx & (1u << 30));
    avx512vl = zmmState && (ebx & (1u << 31));
}

namespace {

uint64_t readXcr0(uint32_t ecx) {
    if (!(ecx & (1u << 27))) return 0;  // no XGETBV without OSXSAVE
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

}  // namespace

const CPUFeatures& cpuFeatures() {
    static const CPUFeatures features = [] {
        uint32_t maxLeaf = __get_cpuid_max(0, nullptr);
        CpuidRegs leaf1 = cpuid(1);
        const uint64_t xcr0 = readXcr0(leaf1.c);
        CPUFeatures f = CPUFeatures::fromLeaf1(maxLeaf, leaf1.c, xcr0);
        if (maxLeaf >= 7) f.addLeaf7(cpuid(7).b, xcr0);
        return f;
    }();
    return features;
}

}  // namespace plx
