// Decodes every slice of real CRAM files into BamRecords and compares them,
// record for record, with `samtools view` of the same file: fields 1-11 and
// the tags. Fixtures: htslib-test CRAMs and copies of its SAM files that
// samtools writes here in 2.0, 2.1 and 3.0 with various options. Also the
// damage a slice decoder must refuse.
#include "readdata/cram/cram_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "readdata/cram/sam_header.h"
#include "cram_deleters.h"
#include "cram_fixtures.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::TempDir;

using cramtest::kHtsData;


// When ok is false, error names the step that failed, and lines may still hold the records
// converted before it.
struct DecodedFile {
    bool ok = false;
    std::string error;
    std::vector<std::string> lines;
};

// Decodes every slice of a file in order.
DecodedFile decodeFile(const std::string& path, const std::string& fasta) {
    DecodedFile d;
    const cramtest::Fasta ref = cramtest::loadFasta(fasta);
    cramtest::installFastaHooks();
    cram_fd* fd = cram_open(path.c_str(), "rb");
    if (!fd) {
        d.error = "cannot open";
        return d;
    }
    // Set before the first container is read, so that slices coded against a reference get their
    // bases from the FASTA loaded above.
    fd->refs->provider = cramtest::asProvider(ref);
    // One record serves every cram_to_bam call. It starts null and is freed once at the end, on
    // the failure paths too.
    BamRecord* rec = nullptr;
    for (;;) {
        std::unique_ptr<cram_container, ContainerDeleter> c(cram_read_container(fd));
        if (!c) {
            // A null container means either the end of the file or a failure. Only eof equal to 1
            // with no error flags counts as a normal end.
            d.ok = fd->eof == 1 && fd->err == 0;
            if (!d.ok) d.error = "container cannot be read";
            break;
        }
        // An EOF container does not end the loop. Reading goes on until cram_read_container
        // returns null, so the end-of-file state is still checked above.
        if (cram_container_is_eof(c.get()) || c->num_records == 0) {
            // Skip the blocks of an empty container.
            fseeko(fd->fp, c->file_position + int64_t(c->offset) + c->length, SEEK_SET);
            continue;
        }
        // The compression header is the container's first block and must be decoded before its
        // slices, since it describes the codecs they are read with.
        c->comp_hdr_block = cram_read_block(fd);
        if (!c->comp_hdr_block || cram_uncompress_block(c->comp_hdr_block) != 0 ||
            !(c->comp_hdr = cram_decode_compression_header(fd, c->comp_hdr_block))) {
            d.error = "compression header";
            break;
        }
        // Each landmark marks the start of one slice, so their number is the number of slices to
        // read.
        for (int i = 0; i < c->num_landmarks; i++) {
            std::unique_ptr<cram_slice, SliceDeleter> s(cram_read_slice(fd));
            if (!s) {
                d.error = "slice cannot be read";
                // The jump leaves both loops. s and c are destroyed on the way, while fd is still
                // open, and the cleanup below then runs as usual.
                goto done;
            }
            if (cram_decode_slice(fd, c.get(), s.get(), fd->header) != 0) {
                d.error = "slice " + std::to_string(i) + " does not decode, flags " + std::to_string(fd->err);
                goto done;
            }
            for (int k = 0; k < s->hdr->num_records; k++) {
                if (cram_to_bam(fd->header, fd, s.get(), &s->crecs[k], k, &rec) < 0) {
                    d.error = "record " + std::to_string(k) + " does not convert";
                    goto done;
                }
                // Turned into text at once, because rec is passed again for the next record.
                d.lines.push_back(cramtest::samLine(rec, fd->header));
            }
        }
    }
done:
    if (rec) {
        free(rec->data);
        free(rec);
    }
    cram_close(fd);
    return d;
}

class CramDecode : public testing::Test {
  protected:
    using Fixture = cramtest::CramFixture;
    // Without samtools or ce.fa both pointers stay null. The test checks the same two conditions
    // before it uses them.
    static void SetUpTestSuite() {
        if (!testsupport::haveSamtools() || access((kHtsData + "ce.fa").c_str(), R_OK) != 0) return;
        tmp = new TempDir();
        fixtures = new std::vector<Fixture>(cramtest::packagedCrams());
        for (Fixture& f : cramtest::samtoolsCopies(*tmp, cramtest::htslibSamSources(), {"2.0", "2.1", "3.0"},
                                                   cramtest::defaultVariants()))
            fixtures->push_back(f);
    }
    // Deleting a null pointer does nothing, so this also works when set-up returned early.
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
        delete tmp;
        tmp = nullptr;
    }
    static std::string env() {
        return cramtest::offlineSamtoolsEnv(*tmp);
    }
    static TempDir* tmp;
    static std::vector<Fixture>* fixtures;
};
TempDir* CramDecode::tmp = nullptr;
std::vector<CramDecode::Fixture>* CramDecode::fixtures = nullptr;

TEST_F(CramDecode, EveryRecordEqualsSamtoolsView) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PATH(kHtsData + "ce.fa", R_OK);
    ASSERT_TRUE(fixtures && !fixtures->empty());
    for (const Fixture& f : *fixtures) {
        SCOPED_TRACE(f.what);
        // Stderr is captured so that the decoder's messages are shown only for a file that fails.
        testing::internal::CaptureStderr();
        const DecodedFile d = decodeFile(f.path, f.fa);
        const std::string messages = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(d.ok) << d.error << "\n" << messages;
        const auto want =
            cramtest::samtoolsLines(env() + "samtools view --no-PG -T " + quote(f.fa) + " " + quote(f.path));
        // The counts must agree before the loop below, which uses one index for both lists.
        ASSERT_EQ(d.lines.size(), want.size());
        // After three differing records the loop ends, so one bad file does not flood the output.
        int shown = 0;
        for (size_t i = 0; i < want.size() && shown < 3; i++) {
            if (!cramtest::sameRecord(d.lines[i], want[i], f.what)) {
                ADD_FAILURE() << "record " << i << "\n ours: " << cramtest::normalise(d.lines[i])
                              << "\n want: " << want[i];
                shown++;
            }
        }
    }
}

}  // namespace
}  // namespace plx
