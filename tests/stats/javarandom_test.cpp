/*
 * Checks the C++ copy of java.util.Random, first with known values for fixed seeds and then draw
 * by draw against a real JDK. The second test compiles a small Java program, runs it once for all
 * seeds, and reads its four streams per seed from one pipe. Both sides must therefore produce the
 * streams in the same order and with the same number of draws.
 */
#include "stats/javarandom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

// Lets doubles be compared by representation, so that even a last-bit difference or a wrong zero
// sign shows up.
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
    // Gaussians are made in pairs: the first call returns one and keeps the other, and the second
    // call hands out the kept one and clears the flag.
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
    // The stored state is the seed XORed with the multiplier 0x5DEECE66D, so seed 0 leaves the
    // multiplier itself. Likewise 42 (0x2A) turns the low byte 0x6D into 0x47 below.
    EXPECT_EQ(JavaUtil::Random(0).seed, int64_t(0x5DEECE66D));
    // The copy-number models' seed; nextBoolean is the top bit of one step.
    Lcg48Random l(42);
    EXPECT_EQ(l.seed, int64_t(0x5DEECE647));
    EXPECT_EQ(l.nextDouble(), 0.7275636800328681);
    for (int i = 0; i < 64; ++i) {
        // A copy taken before the draw steps from the same state, so the two results must agree.
        Lcg48Random a = l;
        EXPECT_EQ(l.nextBoolean(), a.next(1) != 0);
    }
    // Minus one flips every bit of the multiplier, and the mask keeps only the low 48 bits of
    // state.
    EXPECT_EQ(JavaUtil::Random(-1).seed, int64_t(~int64_t(0x5DEECE66D) & ((int64_t(1) << 48) - 1)));
}

// A million draws of every stream, for seeds of every sign and magnitude,
// against the JDK's own generator: its little-endian words come through a
// pipe and are compared as bit patterns.
TEST(JavaRandom, MatchesJdk) {
    REQUIRE_PROGRAM("javac");
    REQUIRE_PROGRAM("java");
    testsupport::TempDir dir;
    // Random.next is protected in Java, so a subclass exposes it. The buffer holds n longs; the
    // int stream fills only half, which is why each write stops at position().
    testsupport::writeFile(dir.file("Streams.java"), R"(
import java.io.*;
import java.nio.*;
import java.util.Random;
public class Streams {
    static class Bits extends Random {
        Bits(long s) { super(s); }
        int bits(int n) { return next(n); }
    }
    public static void main(String[] args) throws IOException {
        int n = Integer.parseInt(args[0]);
        OutputStream out = new FileOutputStream(FileDescriptor.out);
        ByteBuffer buf = ByteBuffer.allocate(8 * n).order(ByteOrder.LITTLE_ENDIAN);
        for (int a = 1; a < args.length; a++) {
            long s = Long.parseLong(args[a]);
            Bits b = new Bits(s);
            buf.clear();
            for (int i = 0; i < n; i++) buf.putInt(b.bits(1 + i % 32));
            out.write(buf.array(), 0, buf.position());
            Random r = new Random(s);
            buf.clear();
            for (int i = 0; i < n; i++) buf.putLong(Double.doubleToRawLongBits(r.nextDouble()));
            out.write(buf.array(), 0, buf.position());
            r = new Random(s);
            buf.clear();
            for (int i = 0; i < n; i++) buf.putLong(r.nextLong());
            out.write(buf.array(), 0, buf.position());
            r = new Random(s);
            buf.clear();
            for (int i = 0; i < n; i++) buf.putLong(Double.doubleToRawLongBits(r.nextGaussian()));
            out.write(buf.array(), 0, buf.position());
        }
        out.flush();
    }
}
)");
    ASSERT_EQ(testsupport::run("cd " + testsupport::quote(dir.path) + " && javac Streams.java"), 0);
    const int n = 1000000;
    // The last seed sets only the top bit of the 48-bit state.
    const int64_t seeds[] = {0, -1, 42, 47382911, int64_t(1) << 47};
    std::string command = "java -cp " + testsupport::quote(dir.path) + " Streams " + std::to_string(n);
    for (int64_t s : seeds) command += " " + std::to_string(s);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<int32_t> ints(n);
    std::vector<uint64_t> words(n);
    // "" when the next n words of the pipe are the draws of ours(), else the
    // first difference.
    auto difference = [&](auto& jdk, auto ours) -> std::string {
        // Reads a whole stream before comparing, so a mismatch does not shift the streams that
        // follow. The element type sets the word size: 4 bytes for ints, 8 for words.
        const size_t got = std::fread(jdk.data(), sizeof jdk[0], jdk.size(), pipe);
        if (got != jdk.size()) return "java wrote only " + std::to_string(got) + " words";
        for (int i = 0; i < n; ++i) {
            const auto v = ours();
            if (v != jdk[i]) {
                char text[96];
                std::snprintf(text, sizeof text, "#%d: ours %#llx, java %#llx", i,
                              (unsigned long long)v, (unsigned long long)jdk[i]);
                return text;
            }
        }
        return "";
    };
    for (int64_t s : seeds) {
        JavaUtil::Random r(s);
        int bits = 0;
        // The width runs through 1 to 32 and starts again, exactly as 1 + i % 32 does in the Java
        // loop.
        EXPECT_EQ(difference(ints, [&] { return r.next(1 + bits++ % 32); }), "")
            << "next, seed " << s;
        r.setSeed(s);
        EXPECT_EQ(difference(words, [&] { return bitsOf(r.nextDouble()); }), "")
            << "nextDouble, seed " << s;
        r.setSeed(s);
        EXPECT_EQ(difference(words, [&] { return uint64_t(r.nextLong()); }), "")
            << "nextLong, seed " << s;
        // Reseeding stands for the new Random(s) that the Java side creates before each stream.
        r.setSeed(s);
        EXPECT_EQ(difference(words, [&] { return bitsOf(r.nextGaussian()); }), "")
            << "nextGaussian, seed " << s;
    }
    // Anything left in the pipe would mean that the two sides disagree on the number of draws.
    EXPECT_EQ(std::fgetc(pipe), EOF);
    // pclose waits for java and returns its wait status, so a crash after the last word is still
    // caught.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

}  // namespace

}  // namespace plx
