// Tests of the CRAM library's SAM header model, with samtools as the oracle
// on the htslib test SAM files.
#include "readdata/cram/sam_header.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

struct HeaderFree {
    void operator()(sam_header* h) const { sam_header_free(h); }
};
using Header = std::unique_ptr<sam_header, HeaderFree>;

Header parse(const std::string& text) {
    return Header(sam_header_parse(text.data(), static_cast<int64_t>(text.size())));
}

std::string text(const sam_header* h) {
    return std::string(sam_header_text(h), sam_header_length(h));
}

std::string rebuilt(sam_header* h) {
    EXPECT_EQ(sam_header_rebuild(h), 0);
    return text(h);
}

std::vector<std::string> tagTexts(const sam_header_line* line) {
    std::vector<std::string> out;
    for (const sam_header_tag* t = line ? line->tag : nullptr; t; t = t->next)
        out.emplace_back(t->str, t->len);
    return out;
}

int lineCount(sam_header* h, const char* type) {
    const sam_header_line* first = sam_header_find_line(h, type, nullptr, nullptr);
    return first ? first->prev->order + 1 : 0;
}

std::vector<int> chainEnds(const sam_header* h) {
    return std::vector<int>(h->pg_end, h->pg_end + h->npg_end);
}

TEST(SamHeader, ParsesHdAndSqWithOrWithoutLineEnd) {
    for (const std::string& t : {std::string("@HD\tVN:1.4\n@SQ\tSN:chr1\tLN:1000\n"),
                                 std::string("@HD\tVN:1.4\n@SQ\tSN:chr1\tLN:1000"),
                                 std::string("@HD\tVN:1.4\r\n@SQ\tSN:chr1\tLN:1000\r\n")}) {
        Header h = parse(t);
        ASSERT_TRUE(h) << t;
        EXPECT_EQ(text(h.get()), t);  // the text is kept as given
        EXPECT_EQ(lineCount(h.get(), "HD"), 1);
        EXPECT_EQ(tagTexts(sam_header_find_line(h.get(), "HD", nullptr, nullptr)),
                  std::vector<std::string>{"VN:1.4"});
        ASSERT_EQ(h->nref, 1);
        EXPECT_STREQ(h->ref[0].name, "chr1");
        EXPECT_EQ(h->ref[0].len, 1000u);
        EXPECT_EQ(sam_header_ref_index(h.get(), "chr1"), 0);
        EXPECT_EQ(sam_header_find_line(h.get(), "SQ", "SN", "chr1"), h->ref[0].line);
        EXPECT_EQ(rebuilt(h.get()), "@HD\tVN:1.4\n@SQ\tSN:chr1\tLN:1000\n");
    }
}

TEST(SamHeader, ParseErrorsNameTheLine) {
    struct Case {
        std::string text;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"HD\tVN:1.4\n", "Header line does not start with '@' at line 1: \"HD\tVN:1.4\"\n"},
             {"@HD\tVN:1.4\n\n", "Header line does not start with '@' at line 2: \"\"\n"},
             {"@S1\tSN:a\n",
              "Header line does not have a two character key at line 1: \"@S1\tSN:a\"\n"},
             {"@", "Header line does not have a two character key at line 1: \"@\"\n"},
             {"@S", "Header line does not have a two character key at line 1: \"@S\"\n"},
             {"@SQ SN:a\n", "Missing tab at line 1: \"@SQ SN:a\"\n"},
             {"@CO text\n", "Missing tab at line 1: \"@CO text\"\n"},
             {"@SQ\tSN\tLN:5\n", "Malformed key:value pair at line 1: \"@SQ\tSN\tLN:5\"\n"},
             {"@SQ\tSN:a\t\tLN:5\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\t\tLN:5\"\n"},
             {"@SQ\tSN:a\t\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\t\"\n"},
             {"@SQ\tSNa\n", "Malformed key:value pair at line 1: \"@SQ\tSNa\"\n"},
             {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID\n",
              "Malformed key:value pair at line 3: \"@RG\tID\"\n"},
         }) {
        testing::internal::CaptureStderr();
        Header h = parse(c.text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(h) << c.text;
        EXPECT_EQ(err, c.message);
    }
}

TEST(SamHeader, LinesWithoutTagsStayInTheTextOnly) {
    Header h = parse("@SQ\n@HD\tVN:1.4\n@CO\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->nref, 0);
    EXPECT_EQ(sam_header_find_line(h.get(), "SQ", nullptr, nullptr), nullptr);
    EXPECT_EQ(text(h.get()), "@SQ\n@HD\tVN:1.4\n@CO\n");
    EXPECT_EQ(rebuilt(h.get()), "@HD\tVN:1.4\n");
}

TEST(SamHeader, CommentIsOneTag) {
    const std::string t = "@CO\tfree text\twith:tabs\tand: colons\n@CO\t\n@CO\tx\n";
    Header h = parse(t);
    ASSERT_TRUE(h);
    const sam_header_line* first = sam_header_find_line(h.get(), "CO", nullptr, nullptr);
    EXPECT_EQ(tagTexts(first), std::vector<std::string>{"free text\twith:tabs\tand: colons"});
    EXPECT_EQ(tagTexts(first->next), std::vector<std::string>{""});
    EXPECT_EQ(lineCount(h.get(), "CO"), 3);
    EXPECT_EQ(rebuilt(h.get()), t);
    EXPECT_EQ(sam_header_find_tag(h.get(), first->next, "CO"), nullptr);  // shorter than a key
}

TEST(SamHeader, DuplicateNamesLeadToTheLastEntry) {
    Header h =
        parse("@SQ\tSN:c\tLN:5\n@SQ\tSN:c\tLN:7\n@SQ\tSN:x\tSN:y\tLN:99999999999\n@SQ\tLN:3\n");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->nref, 4);
    EXPECT_EQ(sam_header_ref_index(h.get(), "c"), 1);
    EXPECT_EQ(sam_header_find_line(h.get(), "SQ", "SN", "c"), h->ref[1].line);
    EXPECT_EQ(h->ref[1].len, 7u);
    EXPECT_STREQ(h->ref[2].name, "y");  // the last SN wins
    EXPECT_EQ(sam_header_ref_index(h.get(), "x"), -1);
    EXPECT_EQ(h->ref[2].len, 4294967295u);  // too large for 32 bits: saturated
    EXPECT_EQ(h->ref[3].name, nullptr);
    EXPECT_EQ(h->ref[3].len, 3u);
    EXPECT_EQ(sam_header_find_line(h.get(), "SQ", "SN", "zz"), nullptr);

    // A blank inside a value is part of the value.
    Header blank = parse("@SQ\tSN:a LN:5\n");
    ASSERT_TRUE(blank);
    EXPECT_STREQ(blank->ref[0].name, "a LN:5");
}

TEST(SamHeader, PgChains) {
    Header h = parse("@PG\tID:A\tPN:a\n@PG\tID:B\tPP:A\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pg[1].prev_id, h->pg[0].id);
    EXPECT_EQ(h->pg[0].prev_id, -1);
    EXPECT_EQ(chainEnds(h.get()), std::vector<int>{1});

    // A PP naming a later @PG is resolved by the link after the parse.
    Header forward = parse("@PG\tID:B\tPP:A\n@PG\tID:A\n@PG\tID:C\n");
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->pg[0].prev_id, 1);
    EXPECT_EQ(chainEnds(forward.get()), (std::vector<int>{0, 2}));
    EXPECT_EQ(sam_header_link_pg(forward.get()), 0);

    Header dangling = parse("@PG\tID:A\n@PG\tID:B\tPP:nowhere\n");
    ASSERT_TRUE(dangling);
    EXPECT_EQ(dangling->pg[1].prev_id, -1);
    EXPECT_EQ(sam_header_link_pg(dangling.get()), -1);
    EXPECT_EQ(chainEnds(dangling.get()), (std::vector<int>{0, 1}));

    // PP tags in a loop: the walk from the chain end stops after every @PG.
    Header loop = parse("@PG\tID:A\tPP:B\n@PG\tID:B\tPP:A\n@PG\tID:C\tPP:A\n");
    ASSERT_TRUE(loop);
    EXPECT_EQ(chainEnds(loop.get()), std::vector<int>{2});
    testing::internal::CaptureStdout();
    sam_header_dump(loop.get());
    std::fflush(stdout);
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("@PG chains:  0: 2(C)->0(A)->1(B)\n"), std::string::npos) << dump;
}

TEST(SamHeader, AddReadGroup) {
    Header h = parse("@RG\tID:r1\tSM:s\n@RG\tID:r2\tSM:s\n");
    ASSERT_TRUE(h);
    const sam_header_line* first = sam_header_find_line(h.get(), "RG", nullptr, nullptr);
    EXPECT_EQ(sam_header_add(h.get(), "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr), 2);
    EXPECT_EQ(sam_header_find_line(h.get(), "RG", nullptr, nullptr), first);
    const sam_header_rg* rg = sam_header_find_rg(h.get(), "UNKNOWN");
    ASSERT_NE(rg, nullptr);
    EXPECT_EQ(rg->id, 2);
    EXPECT_EQ(rg->name_len, 7);
    EXPECT_EQ(rg->line->order, 2);
    EXPECT_EQ(text(h.get()), "@RG\tID:r1\tSM:s\n@RG\tID:r2\tSM:s\n@RG\tID:UNKNOWN\tSM:UNKNOWN\n");
    EXPECT_EQ(sam_header_find_line(h.get(), "RG", "SM", "UNKNOWN"), rg->line);
    EXPECT_EQ(sam_header_find_rg(h.get(), "r3"), nullptr);

    // Pairs that would break the line apart are refused and change nothing.
    const std::string before = text(h.get());
    EXPECT_EQ(sam_header_add(h.get(), "RG", "ID", "a\tb", nullptr), -1);
    EXPECT_EQ(sam_header_add(h.get(), "RG", "ID", "a\nb", nullptr), -1);
    EXPECT_EQ(sam_header_add(h.get(), "RG", "IDX", "a", nullptr), -1);
    EXPECT_EQ(sam_header_add(h.get(), "R", "ID", "a", nullptr), -1);
    EXPECT_EQ(text(h.get()), before);
    EXPECT_EQ(h->nrg, 3);

    // A new type starts its own ring.
    Header empty(sam_header_new());
    EXPECT_EQ(sam_header_add(empty.get(), "HD", "VN", "1.6", nullptr), 0);
    EXPECT_EQ(sam_header_add(empty.get(), "SQ", "SN", "c", "LN", "12", nullptr), 0);
    EXPECT_EQ(sam_header_ref_index(empty.get(), "c"), 0);
    EXPECT_EQ(empty->ref[0].len, 12u);
    EXPECT_EQ(text(empty.get()), "@HD\tVN:1.6\n@SQ\tSN:c\tLN:12\n");
}

TEST(SamHeader, UpdateTagsKeepsPlacesAndAppends) {
    Header h = parse("@HD\tVN:1.6\n@SQ\tSN:c\tM5:old\tLN:5\n");
    ASSERT_TRUE(h);
    sam_header_line* sq = sam_header_find_line(h.get(), "SQ", "SN", "c");
    ASSERT_EQ(sam_header_update_tags(h.get(), sq, "M5", "0123456789abcdef0123456789abcdef", "UR",
                                     "file:/r.fa", nullptr),
              0);
    EXPECT_EQ(text(h.get()), "@HD\tVN:1.6\n@SQ\tSN:c\tM5:old\tLN:5\n");  // stale until rebuilt
    EXPECT_EQ(rebuilt(h.get()),
              "@HD\tVN:1.6\n@SQ\tSN:c\tM5:0123456789abcdef0123456789abcdef\tLN:5\tUR:file:/r.fa\n");
    EXPECT_EQ(sam_header_set_tag(h.get(), sq, "LN", "6"), 0);
    EXPECT_EQ(sam_header_set_tag(h.get(), sq, "AS", "x"), 0);
    EXPECT_EQ(sam_header_set_tag(h.get(), sq, "AS", "bad\tvalue"), -1);
    EXPECT_EQ(sam_header_set_tag(h.get(), sq, "A", "x"), -1);
    EXPECT_EQ(
        rebuilt(h.get()),
        "@HD\tVN:1.6\n@SQ\tSN:c\tM5:0123456789abcdef0123456789abcdef\tLN:6\tUR:file:/r.fa\tAS:x\n");

    sam_header_tag* previous = reinterpret_cast<sam_header_tag*>(1);
    EXPECT_EQ(sam_header_find_tag(h.get(), sq, "SN", &previous), sq->tag);
    EXPECT_EQ(previous, nullptr);
    sam_header_tag* ln = sam_header_find_tag(h.get(), sq, "LN", &previous);
    ASSERT_NE(ln, nullptr);
    EXPECT_EQ(previous, sq->tag->next);
    EXPECT_EQ(sam_header_find_tag(h.get(), sq, "ZZ", &previous), nullptr);
    EXPECT_EQ(std::string(previous->str), "AS:x");  // the last tag
}

TEST(SamHeader, RebuildPutsTheFirstHdFirstAndKeepsEachTypesOrder) {
    Header h = parse(
        "@SQ\tSN:a\tLN:1\n@RG\tID:g1\n@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:b\tLN:2\n@HD\tVN:1.0\n@"
        "CO\tc1\n"
        "@RG\tID:g2\n@SQ\tSN:c\tLN:3\n");
    ASSERT_TRUE(h);
    const std::string out = rebuilt(h.get());
    EXPECT_EQ(out,
              "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN:2\n@SQ\tSN:c\tLN:3\n"
              "@RG\tID:g1\n@RG\tID:g2\n@CO\tc1\n");
    Header empty = parse("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(rebuilt(empty.get()), "");
    Header none(sam_header_parse(nullptr, 0));
    ASSERT_TRUE(none);
    EXPECT_EQ(rebuilt(none.get()), "");
}

TEST(SamHeader, FindLine) {
    Header h = parse(
        "@SQ\tSN:a\tLN:1\tAS:x\n@SQ\tSN:b\tLN:2\tAS:y\n@CO\tone\n@CO\ttwo\n@XY\tAB:1\n@XY\tAB:2\n");
    ASSERT_TRUE(h);
    struct Case {
        const char* type;
        const char* key;
        const char* value;
        std::string expected;  // the line's first tag, "" for none
    };
    for (const Case& c : std::vector<Case>{
             {"SQ", "SN", "b", "SN:b"},
             {"SQ", "SN", "q", ""},
             {"SQ", "AS", "y", "SN:b"},
             {"SQ", "AS", "yy", ""},
             {"SQ", "LN", "1", "SN:a"},
             {"SQ", nullptr, nullptr, "SN:a"},
             {"CO", nullptr, nullptr, "one"},
             {"XY", "AB", "2", "AB:2"},
             {"RG", nullptr, nullptr, ""},
             {"RG", "ID", "a", ""},
             {"PG", "ID", "a", ""},
             {"S", nullptr, nullptr, ""},
             {"1Q", nullptr, nullptr, ""},
         }) {
        const sam_header_line* line = sam_header_find_line(h.get(), c.type, c.key, c.value);
        EXPECT_EQ(line ? tagTexts(line)[0] : "", c.expected)
            << c.type << " " << (c.key ? c.key : "-");
    }
    char* lineText = sam_header_line_text(h.get(), "SQ", "SN", "b");
    ASSERT_NE(lineText, nullptr);
    EXPECT_STREQ(lineText, "@SQ\tSN:b\tLN:2\tAS:y");
    std::free(lineText);
    EXPECT_EQ(sam_header_line_text(h.get(), "SQ", "SN", "none"), nullptr);
}

TEST(SamHeader, StaysInsideTheGivenLength) {
    const std::string t = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:12\n@CO\tend";
    // Exactly sized heap copies without a NUL: a read past them is caught by
    // the address sanitizer.
    for (size_t n = 1; n <= t.size(); ++n) {
        auto copy = std::make_unique<char[]>(n);
        std::memcpy(copy.get(), t.data(), n);
        testing::internal::CaptureStderr();
        Header h(sam_header_parse(copy.get(), static_cast<int64_t>(n)));
        testing::internal::GetCapturedStderr();
        if (h) {
            EXPECT_EQ(text(h.get()), t.substr(0, n));
        }
    }
    // Padding NULs end the text, and so does any NUL.
    const std::string padded = "@SQ\tSN:a\tLN:1\n" + std::string(20, '\0');
    Header h = parse(padded);
    ASSERT_TRUE(h);
    EXPECT_EQ(text(h.get()), "@SQ\tSN:a\tLN:1\n");
    Header cut = parse(std::string("@SQ\tSN:a\tLN:1\n@SQ\tSN:b\0\tLN:2\n", 29));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->nref, 2);
    EXPECT_STREQ(cut->ref[1].name, "b");
    EXPECT_EQ(cut->ref[1].len, 0u);
    EXPECT_EQ(sam_header_parse("@SQ\tSN:a", -1), nullptr);

    // The header's own text added again: the lines are entered twice.
    Header twice = parse("@SQ\tSN:a\tLN:1\n");
    ASSERT_EQ(sam_header_add_lines(twice.get(), sam_header_text(twice.get()), 0), 0);
    EXPECT_EQ(text(twice.get()), "@SQ\tSN:a\tLN:1\n@SQ\tSN:a\tLN:1\n");
    EXPECT_EQ(twice->nref, 2);
}

TEST(SamHeader, HugeLines) {
    const std::string value(5 << 20, 'v');
    Header h = parse("@HD\tVN:1.6\n@SQ\tSN:" + value + "\tLN:9\n@RG\tID:r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(sam_header_ref_index(h.get(), value.c_str()), 0);
    EXPECT_EQ(h->ref[0].len, 9u);
    EXPECT_EQ(h->nrg, 1);

    testing::internal::CaptureStderr();
    Header bad = parse("@HD\tVN:1.6\n@SQ\tSN:a\t" + value + "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad);
    EXPECT_EQ(err.rfind("Malformed key:value pair at line 2: \"@SQ\tSN:a\tvvv", 0), 0u);
    EXPECT_EQ(
        err.size(),
        std::string("Malformed key:value pair at line 2: \"@SQ\tSN:a\t\"\n").size() + value.size());

    // Many lines: the pools and maps grow.
    std::string many;
    for (int i = 0; i < 50000; ++i)
        many += "@SQ\tSN:c" + std::to_string(i) + "\tLN:" + std::to_string(i + 1) + "\n";
    Header big = parse(many);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->nref, 50000);
    EXPECT_EQ(sam_header_ref_index(big.get(), "c31415"), 31415);
    EXPECT_EQ(big->ref[49999].len, 50000u);
    EXPECT_EQ(rebuilt(big.get()), many);
}

TEST(SamHeader, MutatedHeadersNeverCrash) {
    const std::string base =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\tM5:abc\n@SQ\tSN:chr2\tLN:20\n@RG\tID:"
        "g\tSM:s\n"
        "@PG\tID:a\tPN:a\n@PG\tID:b\tPP:a\n@PG\tID:c\tPP:b\n@CO\tfree\ttext\n";
    const char alphabet[] = "@\t\n\r:ABGHPQSZz0 ";
    std::mt19937 rng(11);
    int parsed = 0, rejected = 0;
    std::string once, again;
    // One capture for the whole run: every rejection prints one message.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (int round = 0; round < 300; ++round) {
        std::string t = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % t.size();
            switch (rng() % 3) {
                case 0:
                    t[at] = alphabet[rng() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    t.erase(at, 1 + rng() % 8);
                    break;
                default:
                    t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                    break;
            }
            if (t.empty()) t = "@";
        }
        auto copy = std::make_unique<char[]>(t.size());
        std::memcpy(copy.get(), t.data(), t.size());
        Header h(sam_header_parse(copy.get(), static_cast<int64_t>(t.size())));
        if (!h) {
            ++rejected;
            continue;
        }
        ++parsed;
        // The rebuilt text parses to the same model.
        once = rebuilt(h.get());
        Header reparsed = parse(once);
        ASSERT_TRUE(reparsed) << once;
        again = rebuilt(reparsed.get());
        EXPECT_EQ(again, once);
        EXPECT_EQ(reparsed->nref, h->nref);
        sam_header_dump(h.get());  // chains through PP loops end
    }
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    size_t messages = 0;
    for (size_t at = err.find(" at line "); at != std::string::npos;
         at = err.find(" at line ", at + 1))
        ++messages;
    EXPECT_EQ(messages, static_cast<size_t>(rejected));
    EXPECT_GT(parsed, 30);
}

TEST(SamHeader, UniquePgIdsAndAddPg) {
    Header h(sam_header_new());
    EXPECT_STREQ(sam_header_unique_pg_id(h.get(), "tool"), "tool");
    ASSERT_EQ(sam_header_add_pg(h.get(), "tool", "VN", "1.0", nullptr), 0);
    EXPECT_EQ(text(h.get()), "@PG\tID:tool\tPN:tool\tVN:1.0\n");
    ASSERT_EQ(sam_header_add_pg(h.get(), "tool", "CL", "tool -x", nullptr), 0);
    EXPECT_EQ(text(h.get()),
              "@PG\tID:tool\tPN:tool\tVN:1.0\n@PG\tID:tool.1\tPN:tool\tPP:tool\tCL:tool -x\n");
    EXPECT_EQ(chainEnds(h.get()), std::vector<int>{1});

    // The counter moves at every attempt, and taken ids are passed over.
    Header p = parse("@PG\tID:bwa\n@PG\tID:bwa.1\tPP:bwa\n@PG\tID:other\n");
    ASSERT_TRUE(p);
    EXPECT_STREQ(sam_header_unique_pg_id(p.get(), "bwa"), "bwa.2");
    EXPECT_STREQ(sam_header_unique_pg_id(p.get(), "bwa"), "bwa.3");
    EXPECT_STREQ(sam_header_unique_pg_id(p.get(), "new"), "new");
    const std::string longName(2000, 'n');
    Header l = parse("@PG\tID:" + longName + "\n");
    const char* id = sam_header_unique_pg_id(l.get(), longName.c_str());
    EXPECT_EQ(std::string(id), longName.substr(0, 1000) + ".1");

    // Two chains (bwa.1 and other) each gain a @PG.
    ASSERT_EQ(chainEnds(p.get()), (std::vector<int>{1, 2}));
    ASSERT_EQ(sam_header_add_pg(p.get(), "sort", nullptr), 0);
    ASSERT_EQ(p->npg, 5);
    EXPECT_EQ(tagTexts(p->pg[3].line),
              (std::vector<std::string>{"ID:sort", "PN:sort", "PP:bwa.1"}));
    EXPECT_EQ(tagTexts(p->pg[4].line),
              (std::vector<std::string>{"ID:sort.4", "PN:sort", "PP:other"}));
    EXPECT_EQ(p->pg[3].prev_id, 1);
    EXPECT_EQ(p->pg[4].prev_id, 2);
    EXPECT_EQ(chainEnds(p.get()), (std::vector<int>{3, 4}));
}

TEST(SamHeader, Dump) {
    Header h = parse("@HD\tVN:1.6\n@PG\tID:a\tPN:x\n@PG\tID:b\tPP:a\n@CO\thi\n@PG\tID:c\n");
    ASSERT_TRUE(h);
    testing::internal::CaptureStdout();
    sam_header_dump(h.get());
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "===DUMP===\n"
              "Type HD, count 1\n>>>0 \"VN\":\"1.6\"\t\n"
              "Type PG, count 3\n>>>0 \"ID\":\"a\"\t\"PN\":\"x\"\t\n>>>1 "
              "\"ID\":\"b\"\t\"PP\":\"a\"\t\n>>>2 \"ID\":\"c\"\t\n"
              "Type CO, count 1\n>>>0 \"hi\":\"\"\t\n"
              "\n@PG chains:  0: 1(b)->0(a)\n  1: 2(c)\n"
              "===END DUMP===\n");
}

TEST(SamHeader, DupAndReferenceCount) {
    Header h = parse("@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:g\n");
    ASSERT_TRUE(h);
    sam_header_set_tag(h.get(), sam_header_find_line(h.get(), "SQ", "SN", "a"), "M5", "m");
    Header copy(sam_header_dup(h.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(text(copy.get()), "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\tM5:m\n@RG\tID:g\n");
    EXPECT_EQ(text(h.get()),
              "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:g\n");  // the original is left alone
    EXPECT_NE(copy->ref[0].line, h->ref[0].line);

    sam_header* shared = sam_header_parse("@SQ\tSN:s\tLN:4\n", 0);
    sam_header_incr_ref(shared);
    sam_header_free(shared);
    EXPECT_EQ(shared->ref_count, 1);
    EXPECT_EQ(sam_header_ref_index(shared, "s"), 0);  // still there
    sam_header_free(shared);
    sam_header_free(nullptr);
}

// ---- samtools as the oracle on the htslib test SAM files ----

// Lines of a header text, grouped by type: the first @HD only, and no line
// without tags (the model keeps neither).
std::map<std::string, std::vector<std::string>> linesByType(const std::string& text) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : testsupport::lines(text)) {
        if (line.size() <= 3) continue;
        const std::string type = line.substr(1, 2);
        if (type == "HD" && !out[type].empty()) continue;
        out[type].push_back(line);
    }
    return out;
}

// What samtools makes of a SAM file's header: its text (the same as
// `samtools view -H --no-PG` prints) and its reference list, read back from
// the BAM header it writes.
struct SamtoolsHeader {
    std::string text;
    std::vector<std::pair<std::string, uint32_t>> refs;
};

// The bytes of a gzip stream of one or more members (BGZF).
std::string samHeaderGunzip(const std::string& in) {
    std::string out;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buffer[65536];
    while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_STREAM_END) {
            inflateReset(&z);
        } else if (rc != Z_OK) {
            ADD_FAILURE() << "bad gzip stream from samtools";
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

SamtoolsHeader samtoolsHeader(const std::string& sam) {
    const std::string bam = samHeaderGunzip(
        testsupport::checkedCapture("samtools view -H -u --no-PG " + testsupport::quote(sam)));
    SamtoolsHeader out;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        if (at + 4 <= bam.size()) std::memcpy(&v, bam.data() + at, 4);
        return v;
    };
    if (bam.size() < 12 || bam.compare(0, 4, std::string("BAM\1", 4)) != 0 ||
        8 + u32(4) + 4 > bam.size()) {
        ADD_FAILURE() << "no BAM header from samtools for " << sam;
        return out;
    }
    out.text = bam.substr(8, u32(4));
    size_t at = 8 + u32(4);
    const uint32_t n = u32(at);
    at += 4;
    for (uint32_t i = 0; i < n && at + 4 <= bam.size(); ++i) {
        const uint32_t nameLen = u32(at);
        if (nameLen == 0 || at + 8 + nameLen > bam.size()) {
            ADD_FAILURE() << "bad reference list from samtools for " << sam;
            break;
        }
        out.refs.emplace_back(std::string(bam.data() + at + 4, nameLen - 1), u32(at + 4 + nameLen));
        at += 8 + nameLen;
    }
    return out;
}

std::vector<std::string> htslibTestSams() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/htslib-test/test", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".sam") out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SamHeaderOracle, RebuildMatchesSamtoolsOnHtslibTestFiles) {
    REQUIRE_SAMTOOLS();
    const std::vector<std::string> sams = htslibTestSams();
    REQUIRE_AVAILABLE(!sams.empty(), "htslib-test SAM files are missing");
    int withSq = 0, rejectedComments = 0;
    for (const std::string& path : sams) {
        SCOPED_TRACE(path);
        // The file's leading @ lines are its header.
        std::string header;
        for (const std::string& line : testsupport::lines(testsupport::readFile(path))) {
            if (line.empty() || line[0] != '@') break;
            header += line + "\n";
        }
        testing::internal::CaptureStderr();
        Header h = parse(header);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!h) {
            // samtools lets a comment go with a blank after @CO; the model
            // wants the TAB there as on every other line.
            const auto headerLines = testsupport::lines(header);
            int lineno = 0;
            ASSERT_EQ(std::sscanf(err.c_str(), "Missing tab at line %d", &lineno), 1) << err;
            ASSERT_GE(lineno, 1);
            ASSERT_LE(static_cast<size_t>(lineno), headerLines.size());
            const std::string& bad = headerLines[lineno - 1];
            EXPECT_TRUE(bad.size() > 3 && bad.compare(0, 3, "@CO") == 0 && bad[3] != '\t') << bad;
            ++rejectedComments;
            continue;
        }
        const SamtoolsHeader theirs = samtoolsHeader(path);
        const std::string& expected = theirs.text;
        const std::string ours = rebuilt(h.get());
        EXPECT_EQ(linesByType(ours), linesByType(expected));
        // @HD first, and each type's lines together.
        const auto ourLines = testsupport::lines(ours);
        if (linesByType(expected).count("HD")) {
            ASSERT_FALSE(ourLines.empty());
            EXPECT_EQ(ourLines[0].substr(0, 3), "@HD");
        }
        std::vector<std::string> typeRuns;
        for (const std::string& line : ourLines) {
            if (typeRuns.empty() || typeRuns.back() != line.substr(1, 2))
                typeRuns.push_back(line.substr(1, 2));
        }
        std::vector<std::string> distinct = typeRuns;
        std::sort(distinct.begin(), distinct.end());
        EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());

        const auto& refs = theirs.refs;
        ASSERT_EQ(static_cast<size_t>(h->nref), refs.size());
        for (int i = 0; i < h->nref; ++i) {
            ASSERT_NE(h->ref[i].name, nullptr);
            EXPECT_EQ(h->ref[i].name, refs[i].first);
            EXPECT_EQ(h->ref[i].len, refs[i].second) << refs[i].first;
            EXPECT_EQ(sam_header_ref_index(h.get(), refs[i].first.c_str()), i);
        }
        withSq += h->nref > 0;
    }
    EXPECT_GT(withSq, 20);
    EXPECT_LE(rejectedComments, 1);
}

}  // namespace
}  // namespace plx
