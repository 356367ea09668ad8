// The small-variant stage of Corsinth run in process: its records and
// header lines by syn mode, their strand bias, and where init puts its
// output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "algo/zavuzevuredo/novo.h"
#include "algo/zavuzevuredo/tnpair.h"

namespace plx {

namespace {

using testsupport::checkedCapture;
using testsupport::quote;

#define REQUIRE_TOOLS()                                                                      \
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bcftools"), \
                      "samtools or bcftools is missing")

// The stage's parameters as Corsinth starts them.
ZAvuzevuredoNovoParam corsinthDefaults() {
    ZAvuzevuredoNovoParam p;
    p.setDefaults();
    p.filter_flags &= uint8_t(~ZAvuzevuredoParam::kFilterStrContraction);
    p.per_sample_rank_sums = true;
    p.filter_t_alt_frac = 0.015;
    p.max_normalAlt_active = 4;
    return p;
}

ZAvuzevuredo::Inputs pairInputs(const std::string& output) {
    ZAvuzevuredo::Inputs inputs;
    inputs.tumorSample = "T";
    inputs.normalSample = "N";
    inputs.output = output;
    return inputs;
}

// One VCF data line split at tabs; info(key) is "" without the key.
struct Line {
    std::string text;
    std::vector<std::string> fields;
    std::string info(const std::string& key) const {
        const std::string& column = fields[7];
        for (size_t at = 0;;) {
            const size_t semi = column.find(';', at);
            const std::string item = column.substr(at, semi - at);
            if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
            if (semi == std::string::npos) return "";
            at = semi + 1;
        }
    }
};

std::vector<Line> dataLines(const std::string& text) {
    std::vector<Line> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        Line line;
        line.text = text.substr(at, nl - at);
        for (size_t from = 0;;) {
            const size_t tab = line.text.find('\t', from);
            line.fields.push_back(line.text.substr(from, tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (line.text[0] != '#' && line.fields.size() >= 10) lines.push_back(line);
    }
    return lines;
}

TEST(ZAvuzevuredoNovo, RecordsAndHeaderBySynMode) {
    REQUIRE_TOOLS();
    testsupport::TumorNormalPair pair;
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    const std::regex fourDecimals("[0-9]\\.[0-9]{4}");
    for (const int syn : {0, 1, 3, 4}) {
        SCOPED_TRACE("syn mode " + std::to_string(syn));
        ZAvuzevuredoNovoParam p = corsinthDefaults();
        p.syn_mode = syn;
        const std::string out = pair.dir.file("novo" + std::to_string(syn) + ".vcf.gz");
        ZAvuzevuredoNovo stage(&pair.context, "Corsinth", p, pairInputs(out), "");
        pair.runShard(stage);

        const std::string header = checkedCapture("bcftools view -h " + quote(out));
        // The LOWMQ LODs are declared whenever they are written.
        const bool lowmq = syn >= 1;
        EXPECT_EQ(header.find("##INFO=<ID=TLODLOWMQ") != std::string::npos, lowmq) << header;
        EXPECT_EQ(header.find("##INFO=<ID=PVLOWMQ,") != std::string::npos, syn >= 3) << header;
        EXPECT_NE(header.find("##FORMAT=<ID=AFLOWMQ"), std::string::npos) << header;
        EXPECT_NE(header.find("\tFORMAT\tT\tN\n"), std::string::npos) << header;

        // Both planted SNVs, one record each, in their own regions; bcftools
        // reads every record, the text is checked as written.
        EXPECT_EQ(dataLines(checkedCapture("bcftools view -H " + quote(out))).size(), 2u);
        const std::vector<Line> records = dataLines(checkedCapture("bgzip -dc " + quote(out)));
        ASSERT_EQ(records.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const Line& r = records[i];
            SCOPED_TRACE(r.text);
            EXPECT_EQ(r.fields[1], i == 0 ? "500" : "650");
            // Syn mode 4 holds the Fisher p-values to its class thresholds
            // (0.0075 for SNVs): 7 of 13 tumor reads against 0 of 12 fail it.
            EXPECT_EQ(r.fields[6], syn == 4 ? "germline_risk" : "PASS");
            EXPECT_EQ(r.info("ECNT"), "1");
            // Syn modes 0 and 1 print PV with four decimals, from 3 on as INFO floats.
            if (syn <= 1) {
                EXPECT_TRUE(std::regex_match(r.info("PV"), fourDecimals));
            }
            EXPECT_EQ(!r.info("TLODLOWMQ").empty(), lowmq);
            EXPECT_EQ(!r.info("PVLOWMQ").empty(), syn >= 3);
            for (const char* key : {"AFDP", "ALTHC", "DPHC"}) {
                EXPECT_NE(r.fields[8].find(key), std::string::npos) << key;
            }
            EXPECT_EQ(r.fields[8].find("AFLOWMQ") != std::string::npos, lowmq);
        }
    }
}

// Two passing alleles at one site make one record each; alone in their
// region they count two events at distance 0, which syn mode 4 does not
// take for clustered events.
TEST(ZAvuzevuredoNovo, TwoPassingAllelesMakeTwoRecords) {
    REQUIRE_TOOLS();
    testsupport::TumorNormalPair pair(kModeTraversal, testsupport::TumorNormalPair::kTwoAltsAt650);
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    for (const int syn : {0, 4}) {
        SCOPED_TRACE("syn mode " + std::to_string(syn));
        ZAvuzevuredoNovoParam p = corsinthDefaults();
        p.syn_mode = syn;
        p.min_init_tumor_lod = 2.0f;
        const std::string out = pair.dir.file("two" + std::to_string(syn) + ".vcf.gz");
        ZAvuzevuredoNovo stage(&pair.context, "Corsinth", p, pairInputs(out), "");
        pair.runShard(stage);
        EXPECT_EQ(dataLines(checkedCapture("bcftools view -H " + quote(out))).size(), 3u);
        std::vector<Line> at650;
        for (const Line& r : dataLines(checkedCapture("bgzip -dc " + quote(out)))) {
            if (r.fields[1] == "650") at650.push_back(r);
        }
        ASSERT_EQ(at650.size(), 2u);
        EXPECT_NE(at650[0].fields[4], at650[1].fields[4]);
        for (const Line& r : at650) {
            SCOPED_TRACE(r.text);
            EXPECT_NE(r.fields[6].find("triallelic_site"), std::string::npos);
            EXPECT_EQ(r.fields[6].find("clustered_events"), std::string::npos);
            EXPECT_EQ(r.info("ECNT"), "2");
            EXPECT_EQ(r.info("MIN_ED"), "0");
            EXPECT_EQ(r.info("MAX_ED"), "0");
        }
    }
}

// Without a normal: no normal column, no PV values, no germline risk.
TEST(ZAvuzevuredoNovo, TumorOnly) {
    REQUIRE_TOOLS();
    testsupport::TumorNormalPair pair(kModeTraversal, testsupport::TumorNormalPair::kTumorOnly);
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    ZAvuzevuredo::Inputs inputs = pairInputs(pair.dir.file("tumor.vcf.gz"));
    inputs.normalSample.clear();
    ZAvuzevuredoNovoParam p = corsinthDefaults();
    p.syn_mode = 4;
    ZAvuzevuredoNovo stage(&pair.context, "Corsinth", p, inputs, "");
    pair.runShard(stage);
    const std::vector<Line> records = dataLines(checkedCapture("bgzip -dc " + quote(inputs.output)));
    ASSERT_FALSE(records.empty());
    for (const Line& r : records) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.fields.size(), 10u);
        EXPECT_EQ(r.info("PV"), "");
        EXPECT_EQ(r.fields[6].find("germline_risk"), std::string::npos);
        EXPECT_NE(r.fields[5], ".");
    }
}

// Fisher's exact test of {a, b; c, d}, two-sided: the probabilities of the
// tables with those margins that are no more likely than it, summed.
double fisherTwoSided(int a, int b, int c, int d) {
    const int r1 = a + b, r2 = c + d, c1 = a + c, n = r1 + r2;
    auto logChoose = [](int n, int k) {
        return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
    };
    auto prob = [&](int x) {
        return std::exp(logChoose(r1, x) + logChoose(r2, c1 - x) - logChoose(n, c1));
    };
    const double observed = prob(a);
    double p = 0;
    for (int x = std::max(0, c1 - r2); x <= std::min(r1, c1); ++x) {
        if (prob(x) <= observed * (1 + 1e-7)) p += prob(x);
    }
    return std::min(p, 1.0);
}

// The reads of one samtools mpileup column: each read's base ('.' and ','
// REF forward and reverse, other bases upper case forward and lower case
// reverse) and the insertion or deletion after it ("+3ACG"); the marks of
// read starts and ends are dropped.
struct PileupRead {
    char base;
    std::string indel;
};
std::vector<PileupRead> pileupReads(const std::string& column) {
    std::vector<PileupRead> reads;
    for (size_t i = 0; i < column.size(); ++i) {
        const char c = column[i];
        if (c == '^') {
            ++i;  // the mapping quality follows
        } else if ((c == '+' || c == '-') && !reads.empty()) {
            size_t j = i + 1, length = 0;
            for (; j < column.size() && std::isdigit(static_cast<unsigned char>(column[j])); ++j) {
                length = length * 10 + size_t(column[j] - '0');
            }
            reads.back().indel = column.substr(i, j + length - i);
            i = j + length - 1;
        } else if (c != '$' && c != '\n') {
            reads.push_back({c, ""});
        }
    }
    return reads;
}

// Corsinth's records carry FS and SOR of the reads at the site: here those
// samtools mpileup counts by strand. With the ALT on both strands; at a site
// of two ALTs, where each record counts the reads of its own ALT and those
// of the other for neither; and at an insertion, where the two reads that
// begin with it right after its site lie outside the pileup there and count
// for neither.
TEST(ZAvuzevuredoNovo, StrandBiasOfTheSiteReads) {
    REQUIRE_TOOLS();
    using Pair = testsupport::TumorNormalPair;
    const struct {
        const char* name;
        Pair::Variant variant;
        size_t records;
    } cases[] = {
        {"ALTs on both strands", Pair::kAltsOnBothStrands, 2},
        {"two ALTs at 650", Pair::kTwoAltsAt650, 3},
        {"insertion at 650", Pair::kInsertionAt650, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(kModeTraversal, c.variant);
        ASSERT_TRUE(pair.ok) << "making the inputs failed";
        const std::string out = pair.dir.file("sb.vcf.gz");
        ZAvuzevuredoNovoParam p = corsinthDefaults();
        // Both ALTs at 650 make a record.
        if (c.variant == Pair::kTwoAltsAt650) p.min_init_tumor_lod = 2.0f;
        ZAvuzevuredoNovo stage(&pair.context, "Corsinth", p, pairInputs(out), "");
        pair.runShard(stage);
        const std::vector<Line> records = dataLines(checkedCapture("bgzip -dc " + quote(out)));
        ASSERT_EQ(records.size(), c.records);
        for (const Line& r : records) {
            SCOPED_TRACE(r.text);
            const std::string site = "chr1:" + r.fields[1] + "-" + r.fields[1];
            const std::string pileup = checkedCapture(
                "cd " + quote(pair.dir.path) + " && samtools mpileup -B -Q 0 -q 0 -d 0" +
                " -f ref.fa -r " + site + " in.bam 2>/dev/null | cut -f5");
            // The ALT as mpileup writes it: a base, or an insertion after REF.
            const std::string& alt = r.fields[4];
            ASSERT_EQ(r.fields[3].size(), 1u);
            const bool insertion = alt.size() > 1;
            if (insertion) {
                EXPECT_EQ(alt, r.fields[3] + pair.inserted);
            }
            int t[4] = {0, 0, 0, 0};  // REF forward, REF reverse, ALT forward, ALT reverse
            int others = 0;
            for (const PileupRead& read : pileupReads(pileup)) {
                const unsigned char base = static_cast<unsigned char>(read.base);
                const bool reverse = base == ',' || std::islower(base);
                std::string indel = read.indel;
                for (char& b : indel) b = char(std::toupper(static_cast<unsigned char>(b)));
                const bool ref = (read.base == '.' || read.base == ',') && indel.empty();
                const bool isAlt =
                    insertion ? (read.base == '.' || read.base == ',') &&
                                    indel == "+" + std::to_string(alt.size() - 1) + alt.substr(1)
                              : std::toupper(base) == alt[0] && indel.empty();
                if (ref) ++t[reverse ? 1 : 0];
                if (isAlt) ++t[reverse ? 3 : 2];
                others += !ref && !isAlt;
            }
            ASSERT_GT(t[2] + t[3], 0);
            if (c.variant == Pair::kAltsOnBothStrands) {
                ASSERT_GT(t[2], 0);
                ASSERT_GT(t[3], 0);
            }
            EXPECT_EQ(others > 0, c.variant == Pair::kTwoAltsAt650 && r.fields[1] == "650");
            const double fs =
                std::max(0.0, -10 * std::log10(fisherTwoSided(t[0], t[1], t[2], t[3])));
            const double refF = t[0] + 1, refR = t[1] + 1, altF = t[2] + 1, altR = t[3] + 1;
            const double ratio = refF * altR / (refR * altF);
            const double refBalance = std::min(refF, refR) / std::max(refF, refR);
            const double altBalance = std::min(altF, altR) / std::max(altF, altR);
            const double sor = std::log((ratio + 1 / ratio) * refBalance / altBalance);
            ASSERT_FALSE(r.info("FS").empty());
            ASSERT_FALSE(r.info("SOR").empty());
            EXPECT_NEAR(std::stod(r.info("FS")), fs, 0.0011);
            EXPECT_NEAR(std::stod(r.info("SOR")), sor, 0.0011);
        }
    }
}

TEST(ZAvuzevuredoNovo, InitMakesAUniqueOutputOnlyWithoutOne) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools(), "samtools is missing");
    testsupport::TumorNormalPair pair;
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    const ZAvuzevuredoNovoParam p = corsinthDefaults();

    // A file of the user's under the temporary name stays as it is.
    const std::string named = pair.dir.file("out_pre.vcf.gz");
    testsupport::writeFile(named, "mine");
    ZAvuzevuredoNovo temporary(&pair.context, "Corsinth", p, pairInputs(""), named);
    pair.runShard(temporary);
    EXPECT_NE(temporary.output(), named);
    EXPECT_EQ(temporary.output().rfind(pair.dir.file("out_pre_"), 0), 0u) << temporary.output();
    EXPECT_EQ(temporary.output().substr(temporary.output().size() - 7), ".vcf.gz");
    EXPECT_EQ(testsupport::readFile(named), "mine");
    EXPECT_NE(checkedCapture("bcftools view -H " + quote(temporary.output())), "");

    const std::string given = pair.dir.file("given_pre.vcf.gz");
    ZAvuzevuredoNovo preOutput(&pair.context, "Corsinth", p, pairInputs(given), "");
    pair.runShard(preOutput);
    EXPECT_EQ(preOutput.output(), given);
}

}  // namespace

}  // namespace plx
