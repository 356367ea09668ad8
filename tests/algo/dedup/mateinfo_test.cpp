// Mate information: score-file lines loaded for a window and looked up from
// the mate's side.
#include "algo/dedup/mateinfo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/vcf/vcfcache.h"
#include "support/testreads.h"

namespace plx {

namespace {

// Parsed score-file lines, kept alive for the views.
struct Lines {
    explicit Lines(const std::vector<std::string>& text) {
        for (const std::string& line : text) buffers.emplace_back(line.begin(), line.end());
        views.resize(buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            buffers[i].push_back('\0');
            EXPECT_EQ(parseVcfLine(views[i], buffers[i].data()), 0) << text[i];
            pointers.push_back(&views[i]);
        }
    }
    std::vector<std::vector<char>> buffers;
    std::vector<VCFRecordView> views;
    std::vector<const VCFRecordView*> pointers;
};

struct LookupRead : testsupport::TextRead {
    LookupRead(const char* readName, int32_t at, uint16_t readFlag) : TextRead(at, "10M") {
        name = readName;
        flag = readFlag;
    }
};

const MateInfoRecord* find(const MateInfoByVcf& info, const char* name, int32_t pos,
                           uint16_t flag) {
    const LookupRead read(name, pos, flag);
    return info.lookup(&read);
}

}  // namespace

TEST(MateInfo, FindsTheMatesLineFromTheOtherEnd) {
    // Lines of mates filed at 1001 (0-based 1000) under the read's position.
    Lines lines({
        "chr1\t1001\t*\t*\t*\t*\t*\t990;1080;300;97;2;pair1",     // first in pair
        "chr1\t1001\t*\t*\t*\t*\t*\t1079;1080;200;145;3;pair2",   // second in pair
        "chr1\t1001\t*\t*\t*\t*\t*\t5;6;7;145;4;pair2",           // same again: ignored
        "chr1\t1001\t*\t*\t*\t*\t*\t1;2;3;65;5;run;7:1",          // a name with ';'
        "chr1\t2001\t*\t*\t*\t*\t*\t11;12;13;65;6;pair3",
    });
    MateInfoByVcf info;
    info.load(lines.pointers);
    EXPECT_EQ(info.size(), 4u);

    // pair1's line (0x40 set) answers its second-in-pair mate at 1000.
    const MateInfoRecord* r = find(info, "pair1", 1000, 0x81);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->unclippedPos, 990);
    EXPECT_EQ(r->alignEnd, 1080);
    EXPECT_EQ(r->score, 300);
    EXPECT_EQ(r->flagWord, 97);
    EXPECT_EQ(r->ordinal, 2);
    EXPECT_EQ(find(info, "pair1", 1000, 0x41), nullptr);
    EXPECT_EQ(find(info, "pair1", 1001, 0x81), nullptr);

    // Of equal lines the first stays.
    r = find(info, "pair2", 1000, 0x41);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->score, 200);

    r = find(info, "run;7:1", 1000, 0x81);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ordinal, 5);
    EXPECT_EQ(find(info, "run", 1000, 0x81), nullptr);
    EXPECT_EQ(find(info, "pair9", 1000, 0x81), nullptr);
    ASSERT_NE(find(info, "pair3", 2000, 0x81), nullptr);

    // A load replaces everything.
    Lines next({"chr1\t51\t*\t*\t*\t*\t*\t1;2;3;65;1;pair4"});
    info.load(next.pointers);
    EXPECT_EQ(info.size(), 1u);
    EXPECT_EQ(find(info, "pair3", 2000, 0x81), nullptr);
    EXPECT_NE(find(info, "pair4", 50, 0x81), nullptr);
}

// Names fill the store's 1 MiB blocks, and a name longer than a block gets
// one of its own; a later load fills the same blocks again, so the names of
// each load must be found whole.
TEST(MateInfo, NamesStayWholeOverLoadsThatReuseTheStore) {
    const auto line = [](int pos, const std::string& name) {
        return "chr1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t1;2;3;65;1;" + name;
    };
    const std::string a(700000, 'a'), b(700000, 'b'), c(900000, 'c'), d(1500000, 'd');
    const std::vector<std::vector<std::string>> loads = {
        {a, b, "short1"},           // two blocks
        {c, d, "short2", b},        // the first block, then a large one, then more
        {"short3", a + "x", c, d},  // again over blocks of both sizes
    };
    MateInfoByVcf info;
    for (const auto& names : loads) {
        std::vector<std::string> text;
        for (size_t i = 0; i < names.size(); ++i) text.push_back(line(int(i) + 1, names[i]));
        Lines lines(text);
        info.load(lines.pointers);
        ASSERT_EQ(info.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_NE(find(info, names[i].c_str(), int32_t(i), 0x81), nullptr) << i;
            EXPECT_EQ(find(info, names[i].substr(1).c_str(), int32_t(i), 0x81), nullptr) << i;
        }
    }
}

TEST(MateInfo, KeyIsTheNameHashWithThePairBit) {
    EXPECT_EQ(mateInfoKey("ab", 2, 0) | 1, mateInfoKey("ab", 2, 1));
    EXPECT_EQ(mateInfoKey("", 0, 1), 1);
    const int32_t h = int32_t('a') * 131 + int32_t('b');
    EXPECT_EQ(mateInfoKey("ab", 2, 0), h << 1);
    // Bytes above 127 count as negative.
    EXPECT_EQ(mateInfoKey("\xff", 1, 0), -2);
}

// A bad line fails the load with the fixed text, the file and the line's
// place; what was loaded before it stays.
TEST(MateInfo, FormatErrorsNameTheFileAndLine) {
    const std::string kChanged =
        "Zorar: score_info format changed. Please rerun algo LocusCollector.";
    const std::string kCorrupt = "Zorar: score info file is in incorrect format or corrupted";
    const struct {
        const char* line;
        std::string message;
    } cases[] = {
        {"chr1\t202\t*\t*\t*\t*\t*\t1;2;3;65;old", kChanged + " (b.txt.gz, line at chr1:202)"},
        {"chr1\t202\t*\t*\t*\t*\t*\t1;2;x;65;1;n", kCorrupt + " (b.txt.gz, line at chr1:202)"},
        // A column after INFO: not a line the writer makes.
        {"chr1\t202\t*\t*\t*\t*\t*\t1;2;3;65;1;n\t7", kCorrupt + " (b.txt.gz, line at chr1:202)"},
        {"chr1\t202\t*\t*\t*\t*\t*\t1;2;3;65;1;n\t", kCorrupt + " (b.txt.gz, line at chr1:202)"},
        {"chr1\t202\t*\t*", kCorrupt + " (b.txt.gz, line at chr1:202)"},
    };
    for (const auto& c : cases) {
        Lines lines({"chr1\t101\t*\t*\t*\t*\t*\t1;2;3;65;1;good",
                     "chr1\t101\t*\t*\t*\t*\t*\t1;2;3;65;2;good2", c.line});
        MateInfoByVcf info;
        try {
            info.load(lines.pointers, {{1, "a.txt.gz"}, {3, "b.txt.gz"}});
            ADD_FAILURE() << c.line << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.line;
        }
        EXPECT_NE(find(info, "good", 100, 0x81), nullptr);
    }
    // Without sources the line's place alone.
    Lines lines({"chr1\t101\t*\t*\t*\t*\t*\t1;2;3;65;old"});
    MateInfoByVcf info;
    try {
        info.load(lines.pointers);
        ADD_FAILURE() << "the earlier form was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), kChanged + " (line at chr1:101)");
    }
}

}  // namespace plx
