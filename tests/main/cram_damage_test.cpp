// Damaged CRAM inputs read through the path the driver takes (the opener with
// the .crai, region windows along each contig, then the unplaced reads):
// seeded bit flips, cuts and cuts between containers of CRAMs the driver
// wrote and of a sample CRAM. In 3.0, where containers and blocks carry
// CRCs, every mutant either fails with a message naming the file or gives
// exactly the records samtools reads from the undamaged file. 2.1 has no
// CRCs: a mutant may then read differently, but only when samtools too
// reads it without a word.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <set>

#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cramhandle/cramhandle_fixtures.h"
#include "support/damage.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using namespace testsupport;
using namespace damagetest;

const std::vector<std::string> kMadeTags = {"MD", "NM"};  // added on reading

// Records of the CRAM at path walked as the driver does, with fasta as its
// reference, one normalised SAM line each.
std::vector<std::string> walkCram(const std::string& path, const std::string& fasta) {
    cramhandletest::Reference ref(fasta);
    return walkIndexed(
        path, ref.get(),
        [](const BamRecord* r, const BamHeader* h) { return cramtest::normaliseSamLine(samLine(r, h), kMadeTags); },
        50000);
}

// Where a cut leaves whole pieces: after the file definition, after the
// header container and before every container, the end-of-file one included.
std::vector<size_t> containerStarts(const std::string& path) {
    std::set<size_t> at = {26};
    cram_fd* fd = cram_open(path.c_str(), "rb");
    if (!fd) return {};
    at.insert(size_t(ftello(fd->fp)));
    while (cram_container* c = cram_read_container(fd)) {
        at.insert(size_t(c->file_position));
        fseeko(fd->fp, c->file_position + int64_t(c->offset) + c->length, SEEK_SET);
        cram_free_container(c);
    }
    cram_close(fd);
    return {at.begin(), at.end()};
}

struct Subject {
    std::string what;
    std::string cram;  // with its .crai
    std::string fasta;
    bool checksums;  // 3.0
    int mutants;
};

// The driver's CRAMs of a small generated BAM in both versions, and
// htslib-test's range.cram (3.0) with its reference.
class CramDamageData {
  public:
    static CramDamageData& get() {
        static CramDamageData data;
        return data;
    }
    TempDir dir;
    std::string env;
    std::vector<Subject> subjects;
    bool ok = false;

  private:
    CramDamageData() {
        if (!haveSamtools()) return;
        env = cramtest::offlineSamtoolsEnv(dir);
        // Small references (a window walk of a contig reads its bases).
        const cramtest::SamFile made = cramtest::syntheticSam(dir, 7, 200);
        const std::string bam = dir.file("in.bam");
        // The driver wants a read group on every read, unplaced ones too.
        if (run(env + "samtools addreplacerg -R rg1 -m overwrite_all " + quote(made.sam) +
                " | samtools sort -o " + quote(bam) + " && samtools index " + quote(bam)) != 0) {
            return;
        }
        for (const char* version : {"3.0", "2.1"}) {
            const std::string out = dir.file(std::string("driver") + version + ".cram");
            if (run("cd " + quote(dir.path) + " && " + env + quote(DRIVER) + " -t 2 -r " + quote(made.fa) +
                    " -i " + quote(bam) + " --algo ReadWriter --cram_write_options version=" + version +
                    ",reads_per_slice=100 " + quote(out) + " >/dev/null 2>" + quote(out + ".log")) != 0) {
                ADD_FAILURE() << "the driver could not write " << out << ": " << readFile(out + ".log");
                return;
            }
            subjects.push_back({std::string("driver's ") + version, out, made.fa, version[0] == '3',
                                60});
        }
        const std::string sample = dir.file("range.cram");
        std::filesystem::copy_file(cramtest::kHtsData + "range.cram", sample);
        if (run(env + "samtools index " + quote(sample)) != 0) return;
        subjects.push_back({"range.cram", sample, cramtest::kHtsData + "ce.fa", true, 45});
        ok = true;
    }
};

TEST(CramDamage, SeededFlipsAndCutsReadTheSameOrFailNamingTheFile) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PATH(cramtest::kHtsData + "range.cram", R_OK);
    CramDamageData& data = CramDamageData::get();
    ASSERT_TRUE(data.ok) << "making the test data failed";
    std::mt19937 rng(20241215);
    std::vector<std::string> silentIn21;
    for (const Subject& s : data.subjects) {
        SCOPED_TRACE(s.what);
        const std::string cram = readFile(s.cram), crai = readFile(s.cram + ".crai");
        const std::vector<std::string> expected = cramhandletest::normalisedLines(
            checkedCapture(data.env + "samtools view --no-PG -T " + quote(s.fasta) + " " + quote(s.cram)),
            kMadeTags);
        ASSERT_GT(expected.size(), 100u);
        const std::vector<std::string> ours = walkCram(s.cram, s.fasta);
        ASSERT_TRUE(ours == expected) << cramhandletest::firstDifference(ours, expected);
        const std::vector<size_t> starts = containerStarts(s.cram);
        ASSERT_GT(starts.size(), 4u);

        const std::string path = data.dir.file("damaged.cram");
        int read = 0, failed = 0;
        for (int k = 0; k < s.mutants; ++k) {
            std::string what;
            const Damage kind = std::array{Damage::kBitFlip, Damage::kCut, Damage::kCutAtBoundary}[k % 3];
            const std::string bytes = damaged(cram, kind, starts, rng, what);
            SCOPED_TRACE(what);
            // The index after the file, so that it is not older.
            writeFile(path, bytes);
            writeFile(path + ".crai", crai);
            const Outcome o = walkInChild([&] { return walkCram(path, s.fasta); }, data.dir.file("err"), 30);
            // A file that no longer ends as it did lost its end-of-file
            // container: opening it fails, whatever its index says, once
            // its header is whole.
            const size_t tail = s.checksums ? 38 : 30;
            const bool lostEnd =
                bytes.size() < tail || bytes.compare(bytes.size() - tail, tail, cram, cram.size() - tail, tail) != 0;
            const bool headerWhole = bytes.size() >= starts[1];
            const bool refusedAsCut = o.kind == Outcome::kFailed &&
                                      o.text.find("CRAM file " + path + " has no end-of-file marker: it was cut "
                                                  "short") != std::string::npos;
            EXPECT_EQ(refusedAsCut, lostEnd && headerWhole) << o.err << o.text;
            switch (o.kind) {
                case Outcome::kRead: {
                    ++read;
                    const std::vector<std::string> got = lines(o.text);
                    if (got == expected) break;
                    if (!s.checksums) {
                        // Without CRCs, a change samtools reads silently is allowed.
                        int status = -1;
                        const std::string err = data.dir.file("samtools.err");
                        capture(data.env + "samtools view --no-PG -T " + quote(s.fasta) + " " + quote(path) +
                                    " 2>" + quote(err),
                                &status);
                        if (status == 0 && readFile(err).empty()) {
                            silentIn21.push_back(what);
                            break;
                        }
                    }
                    ADD_FAILURE() << "read differently without a failure: "
                                  << cramhandletest::firstDifference(got, expected);
                    break;
                }
                case Outcome::kFailed:
                    ++failed;
                    EXPECT_NE(o.text.find(path), std::string::npos) << o.text;
                    break;
                case Outcome::kCrashed:
                    ADD_FAILURE() << "crashed: " << o.text;
                    break;
                case Outcome::kHung:
                    ADD_FAILURE() << "hung";
                    break;
            }
        }
        // Cuts always fail; a flip fails unless it hits bytes the reader
        // does not need, which in 3.0 only the file definition's id holds.
        EXPECT_GT(failed, s.mutants / 2);
        if (!s.checksums) {
            EXPECT_GT(read, 0);
        }
    }
    std::string silent;
    for (const std::string& w : silentIn21) silent += w + "; ";
    RecordProperty("silent_2_1_mutants", silent);
}

}  // namespace
}  // namespace plx
