/*
 * Feeds CPUFeatures made-up register values, so the outcome does not depend on the processor
 * running the test. fromLeaf1 builds the object from the leaf 1 bits and XCR0, then addLeaf7 adds
 * the leaf 7 features to it.
 */
#include "base/cpuid.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

// Leaf-7 features count only where the processor has AVX and the operating
// system saves the registers they use.
TEST(CPUFeaturesTest, Leaf7FeaturesNeedTheirRegisterState) {
    const uint32_t osxsave = 1u << 27, avx = 1u << 28, fma = 1u << 12;
    const uint32_t avx2 = 1u << 5, f = 1u << 16, bw = 1u << 30, vl = 1u << 31;
    struct Case {
        uint32_t ecx, ebx;
        // In XCR0, bit 2 stands for the YMM state and bits 5 to 7 for the AVX-512 state: 0xE7 has
        // them all, 0x07 lacks bits 5 to 7, and 0x03 lacks bit 2 as well.
        uint64_t xcr0;
        bool fma, avx2, avx512f, avx512bw, avx512vl;
    };
    const Case cases[] = {
        {osxsave | avx | fma, avx2 | f | bw | vl, 0xE7, true, true, true, true, true},
        {osxsave | avx | fma, avx2 | f | bw | vl, 0x07, true, true, false, false, false},  // no ZMM
        {osxsave | avx | fma, avx2 | f, 0xE7, true, true, true, false, false},
        {osxsave | avx, avx2, 0x07, false, true, false, false, false},
        {osxsave | avx | fma, avx2 | f | bw | vl, 0x03, false, false, false, false, false},  // no YMM
        {avx | fma, avx2 | f | bw | vl, 0xE7, false, false, false, false, false},  // no OSXSAVE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ecx << " " << c.ebx << " " << c.xcr0);
        CPUFeatures got = CPUFeatures::fromLeaf1(13, c.ecx, c.xcr0);
        got.addLeaf7(c.ebx, c.xcr0);
        EXPECT_EQ(got.fma, c.fma);
        EXPECT_EQ(got.avx2, c.avx2);
        EXPECT_EQ(got.avx512f, c.avx512f);
        EXPECT_EQ(got.avx512bw, c.avx512bw);
        EXPECT_EQ(got.avx512vl, c.avx512vl);
    }
}

}  // namespace
}  // namespace plx
