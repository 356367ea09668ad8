#include "readdata/bam/mdnm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/bam/samhandle.h"
#include "support/bam_fixtures.h"

namespace plx {

namespace {

// A reference with N, IUPAC codes and soft-masked bases.
const char kRef[] = "ACGTNNACGTRYacgtACGTACGTACGTACGT";

// The aux fields of rec as SAM text, in their order.
std::string auxText(const BamRecord* rec) {
    std::vector<uint8_t*> fields;
    bam_aux_list(rec, fields);
    std::string text;
    for (const uint8_t* field : fields) {
        char buf[256];
        bam_aux_format(buf, sizeof buf, field);
        text += (text.empty() ? "" : " ") + std::string(buf);
    }
    return text;
}

// The values are those samtools calmd gives these records (it appends the
// fields it changes; here they stay in place).
TEST(RefreshMdNm, GivesTheFieldsSamtoolsCalmdGives) {
    const std::string header = "@SQ\tSN:c1\tLN:32\n";
    const auto sam = parseSamHeaderText(header.data(), header.size());
    const struct {
        const char* line;
        const char* tags;
    } cases[] = {
        {"r1\t0\tc1\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\tMD:Z:0\tNM:i:5", "MD:Z:4 NM:i:0"},
        // N matches nothing, not even N.
        {"r2\t0\tc1\t1\t60\t8M\t*\t0\t0\tACGTNNAC\tIIIIIIII\tNM:i:0\tMD:Z:8", "NM:i:2 MD:Z:4N0N2"},
        // IUPAC codes compare as codes, soft-masked bases as upper case; no
        // MD is added.
        {"r4\t0\tc1\t9\t60\t8M\t*\t0\t0\tACGTAGAC\tIIIIIIII\tNM:i:0", "NM:i:7"},
        {"r5\t0\tc1\t3\t60\t2M2D2M\t*\t0\t0\tGTAC\tIIII\tMD:Z:1", "MD:Z:2^NN2"},
        // Hard clips and skips; fields around MD keep their places.
        {"r6\t0\tc1\t3\t60\t3H2M2N2M5H\t*\t0\t0\tGTAC\tIIII\tMD:Z:1\tXA:Z:x\tNM:i:9",
         "MD:Z:4 XA:Z:x NM:i:0"},
        // A read '=' matches; inserted bases count.
        {"r7\t0\tc1\t1\t60\t2M1I2M\t*\t0\t0\tA=GGT\tIIIII\tNM:i:0\tMD:Z:0", "NM:i:1 MD:Z:4"},
        // Past the reference's end nothing is compared.
        {"r8\t0\tc1\t31\t60\t4M\t*\t0\t0\tACGT\tIIII\tMD:Z:4\tNM:i:0", "MD:Z:0G0T0 NM:i:2"},
        // Without bases there is nothing to compare: the fields go.
        {"r3\t256\tc1\t1\t60\t8M\t*\t0\t0\t*\t*\tMD:Z:8\tXS:i:1\tNM:i:0", "XS:i:1"},
        // Unmapped, or without the fields: as it was.
        {"r9\t4\tc1\t1\t0\t*\t*\t0\t0\tACGT\tIIII\tMD:Z:1\tNM:i:7", "MD:Z:1 NM:i:7"},
        {"r10\t0\tc1\t1\t60\t4M\t*\t0\t0\tTTTT\tIIII\tRG:Z:g", "RG:Z:g"},
    };
    std::string text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = std::string(c.line) + "\n";
        bamtest::RecordPtr rec = bamtest::newRecord();
        ASSERT_EQ(parseSamRecord(sam.get(), line.data(), rec.get()), 1);
        const int64_t available = int64_t(sizeof kRef - 1) - rec->pos;
        ASSERT_EQ(refreshMdNm(rec.get(), kRef + rec->pos, available, text), 0);
        EXPECT_EQ(auxText(rec.get()), c.tags);
        EXPECT_EQ(rec->data_len, int32_t(bam_get_aux(rec.get()) - rec->data) + rec->l_aux);
    }
}

}  // namespace

}  // namespace plx
