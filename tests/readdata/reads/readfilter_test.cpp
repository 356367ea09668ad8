/*
 * Exercises the read filters from option string to verdict. A spec goes through buildFilter to a
 * filter, settings() turns the filter's fields into text for comparison, and passes() runs it on a
 * read. Tables of cases cover parsing, error messages, the mode and mask a flag filter derives,
 * and small reads built from a CIGAR. The last test runs the same filters over whole BAM files and
 * requires the reads kept to equal what samtools view prints for the matching switches.
 */
#include "readdata/reads/readfilter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"
#include "support/testreads.h"

namespace plx {

using namespace bamtest;

namespace {

// "Name" or "Name,options" as the driver builds it: registered filters
// through their builder, FlagFilter (not registered) directly.
std::unique_ptr<ReadFilter> buildFilter(const std::string& spec) {
    // Without a comma find gives npos, and substr(0, npos) then takes the whole spec as the name.
    const size_t comma = spec.find(',');
    const std::string name = spec.substr(0, comma);
    const std::string options = comma == std::string::npos ? "" : spec.substr(comma + 1);
    // A spec without a comma passes a null pointer, while "MapQualFilter," passes an empty string,
    // so both forms of "no options" reach the parser. The pointer looks into options, which has to
    // stay alive until the filter is built.
    const char* params = comma == std::string::npos ? nullptr : options.c_str();
    if (name == "FlagFilter") {
        auto filter = std::make_unique<FlagFilter>();
        // A refused option string gives null here, the same result the table expects from a
        // registered builder, so callers need one check for both paths.
        if (!filter->init(params)) return nullptr;
        return filter;
    }
    const auto it = readFilterRegistry().find(name);
    if (it == readFilterRegistry().end()) {
        // The failure is recorded as well as returned as null. Otherwise a misspelt name in a case
        // that expects refusal would look like a correctly refused option string.
        ADD_FAILURE() << "no filter " << name;
        return nullptr;
    }
    return it->second->create(params);
}

// No padding and lower-case digits: 0 becomes "0x0" and 1536 becomes "0x600", which is how the
// expected strings in the tables are spelled.
std::string hex(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The settings of a filter, as the option tables state them.
std::string settings(const ReadFilter& filter) {
    // The casts find the concrete type behind the base reference. A type not handled here ends at
    // "?", which matches no expected string and so fails the comparison.
    if (auto* f = dynamic_cast<const MapQualFilter*>(&filter)) {
        return "min_map_qual=" + std::to_string(f->min_map_qual);
    }
    if (auto* f = dynamic_cast<const OverclippingFilter*>(&filter)) {
        return "min_align_len=" + std::to_string(f->min_align_len) +
               " count_both_ends=" + (f->count_both_ends ? "true" : "false");
    }
    if (auto* f = dynamic_cast<const FlagFilter*>(&filter)) {
        // The mode is part of the text because the same mask means opposite things in the two
        // modes: "drop 0x40" rejects first reads, "pass 0x40" keeps them.
        return std::string(f->dropMode ? "drop " : "pass ") + hex(f->mask);
    }
    return "?";
}

// A mapped read at 100 with the CIGAR's query length of bases.
std::unique_ptr<BAMRead> readfilterMakeRead(const std::string& cigarText, uint16_t flag = 0,
                                  uint8_t mapq = 60) {
    std::vector<uint32_t> cigar;
    // The returned span is added to the start to give the record's end. Bases and qualities follow
    // the query length instead, which counts soft-clipped bases: 10S15M needs 25 of them.
    const int span = testsupport::parseCigarText(cigarText, cigar);
    const int length = testsupport::cigarQueryLength(cigar);
    const std::string bases(size_t(length), 'A');
    const std::vector<uint8_t> quals(size_t(length), 30);
    RecordPtr rec = newRecord();
    // EXPECT rather than ASSERT, since a fatal assertion may only stand in a function returning
    // void.
    EXPECT_EQ(
        bam_record_set(rec.get(), "r", 1, flag, 0, 100, 100 + span, mapq, int(cigar.size()),
                       cigar.data(), -1, -1, 0, length, bases.c_str(), quals.data(), 0, nullptr),
        0);
    return std::make_unique<BAMRead>(rec.get(), nullptr, false, 0);
}

bool passes(const ReadFilter& filter, Read* read) {
    // A filter answers with the pointer it was given to keep the read, or null to drop it. A
    // different pointer is reported as a failure, though it would still count as kept.
    Read* got = filter.filter(read);
    EXPECT_TRUE(got == nullptr || got == read);
    return got != nullptr;
}

// ---- registry and builders ----

TEST(ReadFilterRegistryTest, ListsTheRegisteredFiltersAndBuildsThemWithDefaults) {
    auto& registry = readFilterRegistry();
    for (const char* name : {"MapQualFilter", "OverclippingFilter"}) {
        SCOPED_TRACE(name);
        // Fatal, because the lookups by name below need the entry to exist.
        ASSERT_EQ(registry.count(name), 1u);
        EXPECT_TRUE(registry.at(name)->isListed());
        // Null parameters ask for the defaults. The result is checked before its members are read.
        std::unique_ptr<ReadFilter> filter = registry.at(name)->create(nullptr);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->name, name);
        EXPECT_FALSE(filter->needsIndelQuals(nullptr));
    }
    EXPECT_EQ(registry.count("FlagFilter"), 0u);
    EXPECT_EQ(settings(*registry.at("MapQualFilter")->create(nullptr)), "min_map_qual=10");
    EXPECT_EQ(settings(*registry.at("OverclippingFilter")->create(nullptr)),
              "min_align_len=30 count_both_ends=true");
}

TEST(ReadFilterRegistryTest, UnderscoreNamesAreUnlistedAndALaterBuilderReplaces) {
    // Static: the registry keeps pointing at them until exit.
    static TemplateReadFilterBuilder<MapQualFilter> first("_TestFilter");
    // Constructing a builder is all it takes to register it: the registry holds the address of the
    // object itself, which is why the comparison is by pointer.
    ASSERT_EQ(readFilterRegistry().at("_TestFilter"), &first);
    EXPECT_FALSE(first.isListed());
    // Registering a name again swaps the stored pointer instead of keeping the first or failing.
    static TemplateReadFilterBuilder<OverclippingFilter> second("_TestFilter");
    EXPECT_EQ(readFilterRegistry().at("_TestFilter"), &second);
    // The built filter's own name tells which builder answered, as both were registered under the
    // same key.
    EXPECT_EQ(readFilterRegistry().at("_TestFilter")->create(nullptr)->name, "OverclippingFilter");
    static TemplateReadFilterBuilder<MapQualFilter> empty("");
    EXPECT_TRUE(empty.isListed());
}

// ---- option parsing ----

struct OptionCase {
    // Handed whole to buildFilter, and used as the trace label when a case fails.
    const char* spec;
    // False means that the build gives null and the messages say why.
    bool built;
    const char* settings;  // when built
    // Expected on stderr in this order. Each ends in its newline, so an invalid value is matched
    // to its end.
    std::vector<const char*> messages;
};

// Parsing goes on after a bad item, so one spec can yield several messages. The registered filters
// report in key order (bar before foo, although foo was written first), while FlagFilter reports
// in the order written.
TEST(ReadFilterOptionsTest, ParsesOptionsAndReportsEveryBadItem) {
    // For MapQualFilter a repeated key takes the last value. FlagFilter instead applies its items
    // left to right: drop=DUP,drop=DUP+UNMAP,pass=DUP goes 0x400, 0x404, 0x4. After drop=all the
    // mask lists what passes, so pass=READ1+READ2 gives 0xC0 and drop=READ2 takes out 0x80,
    // leaving "pass 0x40". Number bases differ too: 010 is ten as a mapping quality, but 02000 is
    // octal 0x400 as a flag.
    const OptionCase cases[] = {
        {"MapQualFilter,min_map_qual=20", true, "min_map_qual=20", {}},
        {"MapQualFilter,", true, "min_map_qual=10", {}},
        {"MapQualFilter,min_map_qual=5,min_map_qual=7", true, "min_map_qual=7", {}},
        {"MapQualFilter,min_map_qual=010", true, "min_map_qual=10", {}},  // decimal
        {"MapQualFilter,min_map_qual=255", true, "min_map_qual=255", {}},
        // Every value is checked: a number where one is meant, in its range.
        {"MapQualFilter,min_map_qual=abc",
         false,
         "",
         {"MapQualFilter: Invalid min_map_qual value abc\n"}},
        {"MapQualFilter,min_map_qual=",
         false,
         "",
         {"MapQualFilter: Invalid min_map_qual value \n"}},
        {"MapQualFilter,min_map_qual=20x",
         false,
         "",
         {"MapQualFilter: Invalid min_map_qual value 20x\n"}},
        {"MapQualFilter,min_map_qual=-1",
         false,
         "",
         {"MapQualFilter: min_map_qual val -1 is out of range [0, 255]\n"}},
        {"MapQualFilter,min_map_qual=256",
         false,
         "",
         {"MapQualFilter: min_map_qual val 256 is out of range [0, 255]\n"}},
        {"MapQualFilter,min_map_qual=99999999999999999999",
         false,
         "",
         {"MapQualFilter: min_map_qual val 99999999999999999999 is out of range [0, 255]\n"}},
        {"MapQualFilter,foo=1,bar",
         false,
         "",
         {"MapQualFilter: Unknown option bar\n", "MapQualFilter: Unknown option foo\n"}},
        {"OverclippingFilter,min_align_len=5,count_both_ends=FALSE",
         true,
         "min_align_len=5 count_both_ends=false",
         {}},
        {"OverclippingFilter,count_both_ends=True",
         true,
         "min_align_len=30 count_both_ends=true",
         {}},
        {"OverclippingFilter,min_align_len=-1",
         false,
         "",
         {"OverclippingFilter: min_align_len val -1 is out of range [0, 2147483647]\n"}},
        {"OverclippingFilter,min_align_len=2147483648",
         false,
         "",
         {"OverclippingFilter: min_align_len val 2147483648 is out of range [0, 2147483647]\n"}},
        {"OverclippingFilter,min_align_len=ten,count_both_ends=",
         false,
         "",
         // In key order.
         {"OverclippingFilter: Unknown count_both_ends val \n",
          "OverclippingFilter: Invalid min_align_len value ten\n"}},
        {"OverclippingFilter,count_both_ends=yes,x=1",
         false,
         "",
         {"OverclippingFilter: Unknown count_both_ends val yes\n",
          "OverclippingFilter: Unknown option x\n"}},
        {"FlagFilter", true, "drop 0x0", {}},
        {"FlagFilter,drop=DUP+qcfail,pass=SECONDARY", true, "drop 0x600", {}},
        {"FlagFilter,drop=0x400", true, "drop 0x400", {}},
        {"FlagFilter,drop=1024", true, "drop 0x400", {}},
        {"FlagFilter,drop=02000", true, "drop 0x400", {}},  // octal
        {"FlagFilter,drop=dup+Unmap", true, "drop 0x404", {}},
        {"FlagFilter,drop=DUP,drop=DUP+UNMAP,pass=DUP", true, "drop 0x4", {}},
        {"FlagFilter,pass=READ1", true, "drop 0x0", {}},
        {"FlagFilter,pass=all", true, "drop 0x0", {}},
        {"FlagFilter,drop=all", true, "pass 0x0", {}},
        {"FlagFilter,drop=all,pass=READ1", true, "pass 0x40", {}},
        {"FlagFilter,drop=all,pass=READ1+READ2,drop=READ2", true, "pass 0x40", {}},
        {"FlagFilter,drop=0x7fffffff", true, "pass 0x0", {}},  // every flag: as all
        {"FlagFilter,drop=all+DUP",
         false,
         "",
         {"FlagFilter: \"all\" cannot be combined with other flags with \"+\"\n"}},
        {"FlagFilter,drop=", false, "", {"FlagFilter: Empty drop\n"}},
        {"FlagFilter,pass", false, "", {"FlagFilter: Empty pass\n"}},
        {"FlagFilter,keep=DUP", false, "", {"FlagFilter: Unknown option keep\n"}},
        {"FlagFilter,drop=foo+0x80000000+-1+DUP",
         false,
         "",
         {"FlagFilter: Unknown bam flag value foo\n",
          "FlagFilter: Unknown bam flag value 0x80000000\n",
          "FlagFilter: Unknown bam flag value -1\n"}},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.spec);
        // The capture is closed before the first fatal check below. An early return with it still
        // open would swallow later output, and the next capture could not start.
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> filter = buildFilter(c.spec);
        const std::string err = testing::internal::GetCapturedStderr();
        // Fatal for the whole table, not just this case: later specs are not tried once one is
        // wrongly built or refused.
        ASSERT_EQ(filter != nullptr, c.built);
        if (filter) {
            EXPECT_EQ(settings(*filter), c.settings);
        }
        // Each message once, in order, and nothing else.
        EXPECT_EQ(lines(err).size(), c.messages.size()) << err;
        // Search position in the captured text. It moves past each match, so a message printed too
        // early is not found; the line count above catches repeats and extra output.
        size_t at = 0;
        for (const char* m : c.messages) {
            const size_t found = err.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << " in " << err;
            // After a miss the position stays where it was, so the remaining messages are still
            // looked for and reported one by one.
            if (found != std::string::npos) at = found + std::strlen(m);
        }
    }
}

// The entries are kept apart rather than merged, because their order decides the result and
// derive() has to apply them again to another starting mask.
TEST(ReadFilterOptionsTest, FlagFilterKeepsEntriesInOptionOrder) {
    FlagFilter f;
    ASSERT_TRUE(f.init("drop=DUP+QCFAIL,pass=SECONDARY,drop=all"));
    ASSERT_EQ(f.entries.size(), 3u);
    EXPECT_FALSE(f.entries[0].isPass);
    // DUP 0x400 and QCFAIL 0x200 joined by "+" make one entry.
    EXPECT_EQ(f.entries[0].mask, 0x600);
    EXPECT_TRUE(f.entries[1].isPass);
    EXPECT_EQ(f.entries[1].mask, 0x100);
    // "all" stands for the twelve SAM flag bits.
    EXPECT_EQ(f.entries[2].mask, 0xFFF);
    // A second init starts over.
    ASSERT_TRUE(f.init("pass=READ2"));
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0].mask, 0x80);
}

// ---- derived flag filters ----

TEST(FlagFilterTest, DerivesModeAndMaskFromTheReadMask) {
    struct Case {
        const char* options;
        // Flags dropped before the options are applied. For the first row 0x504 gains DUP+QCFAIL
        // and becomes 0x704, then loses SECONDARY 0x100 and becomes 0x604. An "all" discards the
        // base: pass=all,drop=UNMAP ends at 0x4 whatever it was.
        uint32_t base;
        const char* expected;
    } cases[] = {
        {"drop=DUP+qcfail,pass=SECONDARY", 0x504, "drop 0x604"},
        {"drop=DUP", 0x104, "drop 0x504"},
        {"pass=DUP", 0x704, "drop 0x304"},
        {"drop=all,pass=READ1", 0x504, "pass 0x40"},
        {"pass=all", 0x504, "drop 0x0"},
        {"pass=all,drop=UNMAP", 0x504, "drop 0x4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        FlagFilter f;
        ASSERT_TRUE(f.init(c.options));
        // derive() returns a separate filter and takes the base as its argument, so the options
        // are parsed once.
        std::unique_ptr<FlagFilter> derived = f.derive(c.base);
        EXPECT_EQ(derived->name, "FlagFilter");
        // The derived filter carries just the final mode and mask; the entries stay with the
        // filter that parsed them.
        EXPECT_TRUE(derived->entries.empty());
        EXPECT_EQ(settings(*derived), c.expected);
    }
}

TEST(FlagFilterTest, DropsAndPassesByFlag) {
    FlagFilter drop, pass;
    ASSERT_TRUE(drop.init("drop=DUP+UNMAP"));
    ASSERT_TRUE(pass.init("drop=all,pass=READ1"));
    struct Case {
        // 0x441 is 0x400 + 0x40 + 0x1: the drop filter rejects it for DUP, the pass filter keeps
        // it for READ1. 0x81 holds READ2 and not READ1, so the verdicts are reversed.
        uint16_t flag;
        bool dropKeeps, passKeeps;
    } cases[] = {
        {0x0, true, false}, {0x400, false, false}, {0x441, false, true},
        {0x41, true, true}, {0x81, true, false},   {0x4, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        auto read = readfilterMakeRead("20M", c.flag);
        EXPECT_EQ(passes(drop, read.get()), c.dropKeeps);
        EXPECT_EQ(passes(pass, read.get()), c.passKeeps);
    }
    // Extended flags lie above the 12 bits a mask can name.
    auto read = readfilterMakeRead("20M");
    read->extFlags = badCigar;
    EXPECT_TRUE(passes(drop, read.get()));
}

// ---- mapping quality and clipping ----

TEST(MapQualFilterTest, DropsReadsBelowTheMinimum) {
    MapQualFilter atLeast20, any;
    ASSERT_TRUE(atLeast20.init("min_map_qual=20"));
    ASSERT_TRUE(any.init("min_map_qual=0"));
    // 19, 20 and 21 surround the limit and show that the minimum itself is kept. 255, which SAM
    // uses for "not available", is compared like any other number and passes.
    for (int mapq : {0, 19, 20, 21, 60, 255}) {
        SCOPED_TRACE(mapq);
        auto read = readfilterMakeRead("20M", 0, uint8_t(mapq));
        EXPECT_EQ(passes(atLeast20, read.get()), mapq >= 20);
        EXPECT_TRUE(passes(any, read.get()));
    }
}

TEST(OverclippingFilterTest, DropsShortReadsClippedAtOneOrBothEnds) {
    struct Case {
        // A read is dropped when it aligns fewer than 30 bases and is soft-clipped, at both ends
        // or at either one depending on the option. 25M is short but unclipped and stays;
        // 10S30M10S is clipped twice but reaches 30, while 10S29M10S does not. In 5H10S15M the
        // hard clip outside does not hide the soft clip.
        const char* cigar;
        bool keptBothEnds, keptEitherEnd;
    } cases[] = {
        {"10S15M10S", false, false}, {"10S15M", true, false},      {"15M10S", true, false},
        {"25M", true, true},         {"10S30M10S", true, true},    {"10S29M10S", false, false},
        {"5H10S15M", true, false},   {"3S2I10M1D4M", true, false},
    };
    // "both" is never initialised with options, so its column also checks that a freshly
    // constructed filter works with the defaults.
    OverclippingFilter both, either;
    ASSERT_TRUE(either.init("count_both_ends=false"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        auto read = readfilterMakeRead(c.cigar);
        EXPECT_EQ(passes(both, read.get()), c.keptBothEnds);
        EXPECT_EQ(passes(either, read.get()), c.keptEitherEnd);
    }
    OverclippingFilter shortOk;
    ASSERT_TRUE(shortOk.init("min_align_len=15"));
    // The temporary read lives until the end of the full expression, so the raw pointer is valid
    // for the whole call. 15 aligned bases meet a minimum of 15, 14 do not.
    EXPECT_TRUE(passes(shortOk, readfilterMakeRead("10S15M10S").get()));
    EXPECT_FALSE(passes(shortOk, readfilterMakeRead("10S14M10S").get()));
}

TEST(ReadFilterUsageTest, PrintsTheOptionHelp) {
    testing::internal::CaptureStderr();
    // Both texts go into one capture and are compared as a whole, so blank lines and tabs count.
    MapQualFilter().printUsage();
    OverclippingFilter().printUsage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MapQualFilter option:\n\n\t--read_filter MapQualFilter,min_map_qual=INT\n\n"
              "OverclippingFilter option:\n\n\t--read_filter "
              "OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n\n");

    testing::internal::CaptureStderr();
    FlagFilter().printUsage();
    const std::vector<std::string> usage = lines(testing::internal::GetCapturedStderr());
    // Fatal, since the lines below index up to 23. Rows 11 to 22 are the twelve flags from 0x1 to
    // 0x800, with the names right-aligned to 16 columns.
    ASSERT_EQ(usage.size(), 24u);
    EXPECT_EQ(usage[0], "FlagFilter option:");
    EXPECT_EQ(usage[2], "\t--read_filter FlagFilter,drop=xxx,pass=yyy");
    EXPECT_EQ(usage[9], "\t            abbr\tflag\tdescr");
    EXPECT_EQ(usage[11],
              "\t          PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing "
              "technology");
    EXPECT_EQ(usage[22], "\t   SUPPLEMENTARY\t0x800\tsupplementary alignment");
    EXPECT_EQ(usage[23], "");
}

// ---- against samtools view -q / -f / -F ----

// Unsorted reads with every flag bit and mapping qualities 0..60 and 255.
std::string generateFlagBam(const TempDir& dir, int reads, unsigned seed) {
    // The standard fixes the output of mt19937, so the same seed gives the same reads on each run.
    std::mt19937 rng(seed);
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100000\n";
    for (int k = 0; k < reads; ++k) {
        const uint32_t flag = rng() & 0xFFF;
        const int len = 20 + int(rng() % 60);
        std::string cigar = std::to_string(len) + "M", ref = "c1";
        // Positions up to 90000 with lengths up to 79 stay inside the 100000-base contig. About
        // one read in eight gets quality 255, the rest 0 to 60.
        int pos = 1 + int(rng() % 90000), mapq = rng() % 8 == 0 ? 255 : int(rng() % 61);
        // A read flagged unmapped gets no alignment, and every 17th read loses its reference and
        // position as well, whatever its flag says.
        if (flag & 0x4) cigar = "*";
        if (k % 17 == 0) ref = "*", pos = 0, cigar = "*";
        sam << "q" << k << '\t' << flag << '\t' << ref << '\t' << pos << '\t' << mapq << '\t'
            << cigar << "\t*\t0\t0\t" << std::string(size_t(len), "ACGT"[k & 3]) << "\t*\n";
    }
    const std::string samPath = dir.file("flags.sam"), bam = dir.file("flags.bam");
    writeFile(samPath, sam.str());
    // An empty path reports the failed conversion; the caller checks for it.
    if (run("samtools view --no-PG -b -o " + quote(bam) + " " + quote(samPath)) != 0) return "";
    return bam;
}

TEST(ReadFilterSamtoolsTest, MapQualAndFlagFiltersKeepWhatSamtoolsViewKeeps) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string generated = generateFlagBam(dir, 4000, 5);
    ASSERT_FALSE(generated.empty());
    std::vector<std::string> inputs = {generated, smallBam()};
    for (const std::string& bam : packageBams()) inputs.push_back(bam);

    const struct {
        // A pass mask of one bit corresponds to -f, a drop mask to -F, which rejects a read with
        // any of the bits: UNMAP+SECONDARY+QCFAIL+DUP is 0x4+0x100+0x200+0x400 = 0x704. In the
        // last pair QCFAIL is already dropped by "all", so the mask stays 0x400.
        const char* filter;
        const char* samtools;
    } pairs[] = {
        {"MapQualFilter", "-q 10"},
        {"MapQualFilter,min_map_qual=1", "-q 1"},
        {"MapQualFilter,min_map_qual=37", "-q 37"},
        {"FlagFilter,drop=all,pass=READ1", "-f 0x40"},
        {"FlagFilter,drop=all,pass=REVERSE", "-f 0x10"},
        {"FlagFilter,drop=0xFFF,pass=PROPER_PAIR", "-f 2"},
        {"FlagFilter,drop=UNMAP+SECONDARY+QCFAIL+DUP", "-F 0x704"},
        {"FlagFilter,drop=SECONDARY,drop=SUPPLEMENTARY", "-F 0x900"},
        {"FlagFilter,drop=all,pass=DUP,drop=QCFAIL", "-f 0x400"},
    };
    // Runs parallel to pairs: index f means the same entry in filters, pairs and kept.
    std::vector<std::unique_ptr<ReadFilter>> filters;
    for (const auto& p : pairs) {
        filters.push_back(buildFilter(p.filter));
        ASSERT_TRUE(filters.back()) << p.filter;
    }

    int compared = 0;
    for (const std::string& bam : inputs) {
        SCOPED_TRACE(bam);
        int status = 0;
        capture("samtools view " + quote(bam) + " >/dev/null 2>&1", &status);
        if (status != 0) continue;  // refused by samtools: nothing to compare with
        const BamContents contents = readBam(bam);
        std::vector<std::vector<std::string>> kept(filters.size());
        for (const RecordPtr& rec : contents.records) {
            BAMRead read(rec.get(), nullptr, false, 0);
            for (size_t f = 0; f < filters.size(); ++f) {
                // Flags and qualities come from the BAM, not from the generator, so anything
                // samtools changed while converting affects both sides alike. The key has to be
                // spelled like columns 1, 2 and 4 of the SAM text: name, flag and position.
                if (passes(*filters[f], &read)) kept[f].push_back(recordKey(rec.get()));
            }
        }
        for (size_t f = 0; f < filters.size(); ++f) {
            SCOPED_TRACE(pairs[f].filter);
            const std::vector<std::string> expected =
                lines(checkedCapture("samtools view " + std::string(pairs[f].samtools) + " " +
                                     quote(bam) + " 2>/dev/null | cut -f1,2,4"));
            // Compares the order too, so a filter run must keep the reads in file order.
            EXPECT_EQ(kept[f], expected);
        }
        ++compared;
    }
    // Files that samtools refuses are skipped, so a minimum count keeps the test from passing with
    // nothing compared. The generated and the small file must both count even without package
    // files.
    EXPECT_GE(compared, packageBams().empty() ? 2 : 10);
}

}  // namespace

}  // namespace plx
