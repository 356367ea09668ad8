#include "algo/haplotype/cigar.h"

#include <gtest/gtest.h>

#include <string>

namespace plx {

namespace {

Cigar C(const char* text) {
    Cigar c = parseCigarString(text);
    EXPECT_FALSE(c.empty()) << text;
    return c;
}

TEST(CigarLiftTest, ComposeThroughHaplotype) {
    struct Case {
        const char* hap;
        const char* read;
        int32_t w;
        const char* want;
        int32_t start;
    } cases[] = {
        {"10M", "5M", 3, "5M", 3},
        {"5M2D5M", "8M", 0, "5M2D3M", 0},
        {"5M2I5M", "8M", 0, "5M2I1M", 0},
        {"5M3D5M", "4M", 5, "4M", 8},
        {"10M", "2D4M", 0, "4M", 2},
        {"5M2I5M", "4M", 6, "1I3M", 5},
        {"5M2I5M", "3M1D2M", 2, "3M1I1M", 2},  // the read deletes one inserted base
        {"5M2I5M", "4M2D4M", 1, "8M", 1},      // the read deletes both
        {"3M2D3M", "2M1D3M", 0, "2M3D3M", 0},  // deletions of read and haplotype join
        {"4M", "2S6M", 0, "2S6M", 0},          // the haplotype ends: the read goes on
        {"4M", "3M", 6, "3M", 6},              // the read starts past the haplotype
    };
    for (const Case& t : cases) {
        Cigar out;
        const int32_t start = composeCigarThroughHaplotype(C(t.read), C(t.hap), out, t.w);
        EXPECT_EQ(cigarToString(out), t.want) << t.hap << " " << t.read << " @" << t.w;
        EXPECT_EQ(start, t.start) << t.hap << " " << t.read << " @" << t.w;
        Cigar lifted = C("9X");
        EXPECT_EQ(liftCigarToReference(lifted, C(t.hap), C(t.read), t.w), t.start);
        EXPECT_EQ(cigarToString(lifted), cigarToString(out));
    }
}

}  // namespace

}  // namespace plx
