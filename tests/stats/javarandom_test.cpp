#include "stats/javarandom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "support/testsupport.h"

namespace plx {

namespace {

uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(JavaRandom, KnownDrawsAndSeedDropsSpare) {
    JavaUtil::Random r;
    r.setSeed(0);
    EXPECT_EQ(r.nextDouble(), 0.730967787376657);
    EXPECT_EQ(r.nextDouble(), 0.24053641567148587);
    r.setSeed(0);
    EXPECT_EQ(r.nextGaussian(), 0.8025330637390305);
    EXPECT_TRUE(r.hasSpareGaussian);
    EXPECT_EQ(r.nextGaussian(), -0.9015460884175122);
    EXPECT_FALSE(r.hasSpareGaussian);

    // setSeed drops a waiting spare: the next deviate starts a new pair.
    r.setSeed(0);
    r.nextGaussian();
    r.setSeed(0);
    EXPECT_FALSE(r.hasSpareGaussian);
    EXPECT_EQ(r.nextGaussian(), 0.8025330637390305);
    EXPECT_EQ(JavaUtil::Random(0).seed, int64_t(0x5DEECE66D));
    EXPECT_EQ(JavaUtil::Random(-1).seed, int64_t(~int64_t(0x5DEECE66D) & ((int64_t(1) << 48) - 1)));
}

// Every stream against the JDK's own generator, compared bit for bit.
TEST(JavaRandom, MatchesJdk) {
    REQUIRE_PROGRAM("javac");
    REQUIRE_PROGRAM("java");
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("Streams.java"), R"(
import java.util.Random;
public class Streams {
    static class Bits extends Random {
        Bits(long s) { super(s); }
        int bits(int n) { return next(n); }
    }
    public static void main(String[] args) {
        int n = Integer.parseInt(args[0]);
        for (int a = 1; a < args.length; a++) {
            long s = Long.parseLong(args[a]);
            StringBuilder out = new StringBuilder();
            Random r = new Random(s);
            for (int i = 0; i < n; i++) out.append(Double.doubleToRawLongBits(r.nextDouble())).append('\n');
            r = new Random(s);
            for (int i = 0; i < n; i++) out.append(Double.doubleToRawLongBits(r.nextGaussian())).append('\n');
            r = new Random(s);
            for (int i = 0; i < n; i++) out.append(r.nextLong()).append('\n');
            Bits b = new Bits(s);
            for (int i = 0; i < n; i++) out.append(b.bits(1 + i % 32)).append('\n');
            System.out.print(out);
        }
    }
}
)");
    ASSERT_EQ(testsupport::run("cd " + testsupport::quote(dir.path) + " && javac Streams.java"), 0);
    const int n = 2000;
    const int64_t seeds[] = {0, 47382911, -8817263500123LL, INT64_MIN};
    std::string command = "java -cp " + testsupport::quote(dir.path) + " Streams " + std::to_string(n);
    for (int64_t s : seeds) command += " " + std::to_string(s);
    std::istringstream in(testsupport::checkedCapture(command));
    for (int64_t s : seeds) {
        JavaUtil::Random r(s);
        int64_t expected = 0;
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(in >> expected);
            ASSERT_EQ(int64_t(bitsOf(r.nextDouble())), expected) << "nextDouble seed " << s << " #" << i;
        }
        r.setSeed(s);
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(in >> expected);
            ASSERT_EQ(int64_t(bitsOf(r.nextGaussian())), expected) << "nextGaussian seed " << s << " #" << i;
        }
        r.setSeed(s);
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(in >> expected);
            ASSERT_EQ(r.nextLong(), expected) << "nextLong seed " << s << " #" << i;
        }
        r.setSeed(s);
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(in >> expected);
            ASSERT_EQ(r.next(1 + i % 32), expected) << "next seed " << s << " #" << i;
        }
    }
}

}  // namespace

}  // namespace plx
