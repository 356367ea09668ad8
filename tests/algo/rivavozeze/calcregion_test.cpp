#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/rivavozeze/enginefixture.h"
#include "base/coop.h"

namespace plx {
namespace {

using testsupport::EngineFixture;
using testsupport::makeHaplotype;
using testsupport::NamedRead;
using testsupport::readFromHaplotype;
using testsupport::WrittenRecord;

constexpr Locus kCalcregionSite = 150;

char otherBase(char b, int k) {
    static constexpr char kBases[] = "ACGT";
    const int i = int(std::string("ACGT").find(b));
    return kBases[(i + k) % 4];
}

// One active region [100, 200), trimmed [120, 180), extended [20, 280),
// over the reference haplotype of the padded window [0, 300).
struct CalcregionRegion {
    explicit CalcregionRegion(const EngineFixture& f) : reference(f.reference.substr(0, 300)) {
        haplotypes.push_back(makeHaplotype(reference, 0, "300M", true));
    }

    // A haplotype from the reference with bases replaced and CIGAR given.
    void addHaplotype(const std::string& bases, const std::string& cigar) {
        haplotypes.push_back(makeHaplotype(bases, 0, cigar));
    }
    std::string withBase(Locus pos, char base) const {
        std::string s = reference;
        s[pos] = base;
        return s;
    }

    // count reads of 60 bases, every one over the site, from the haplotypes
    // in turn by weight.
    void addReads(const std::vector<int>& weights, int count = 24) {
        std::vector<size_t> turn;
        for (size_t h = 0; h < weights.size(); ++h)
            for (int w = 0; w < weights[h]; ++w) turn.push_back(h);
        for (int i = 0; i < count; ++i) {
            const Haplotype& h = *haplotypes[turn[size_t(i) % turn.size()]];
            auto read = readFromHaplotype(h, 96 + (2 * i) % 50, 60, "read" + std::to_string(i));
            reads.push_back(read.get());
            owned.push_back(std::move(read));
        }
    }

    // SNPs at 130 and 170 on one haplotype beside the reference one, and 24
    // reads of 80 bases from the two in turn, each holding both sites.
    void addPhasedSnpPair() {
        std::string both = withBase(130, otherBase(reference[130], 1));
        both[170] = otherBase(reference[170], 1);
        addHaplotype(both, "300M");
        for (int i = 0; i < 24; ++i) {
            const Haplotype& h = *haplotypes[size_t(i % 2)];
            auto read = readFromHaplotype(h, 110 + i, 80, "read" + std::to_string(i));
            reads.push_back(read.get());
            owned.push_back(std::move(read));
        }
    }

    void call(EngineFixture& f) {
        std::vector<ReadClip> taskClips;
        makeReadClips(0, 300, 10, reads, taskClips, kClipOverhang);
        pairOverlappingMates(taskClips);
        f.engine->calcRegion(Interval{"chr1", 100, 200}, Interval{"chr1", 120, 180},
                             Interval{"chr1", 20, 280}, haplotypes, taskClips, reads, varMap);
    }

    std::string reference;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<std::unique_ptr<NamedRead>> owned;
    std::list<Read*> reads;
    Rivavozeze::VarMap varMap;
};

std::vector<WrittenRecord> variants(const std::vector<WrittenRecord>& written) {
    std::vector<WrittenRecord> out;
    for (const WrittenRecord& w : written)
        if (w.end.empty()) out.push_back(w);
    return out;
}

TEST(CalcRegion, AllelesOfOnePosition) {
    struct Case {
        const char* name;
        // Builds the haplotypes beyond the reference and the read weights.
        void (*build)(CalcregionRegion& r, std::vector<int>& weights);
        // Expected REF and ALTs as functions of the reference.
        std::string (*ref)(const std::string& s);
        std::vector<std::string> (*alts)(const std::string& s);
        const char* gt;
    };
    const Case cases[] = {
        {"SNP",
         [](CalcregionRegion& r, std::vector<int>& w) {
             r.addHaplotype(r.withBase(kCalcregionSite, otherBase(r.reference[kCalcregionSite], 1)), "300M");
             w = {1, 1};
         },
         [](const std::string& s) { return s.substr(kCalcregionSite, 1); },
         [](const std::string& s) {
             return std::vector<std::string>{std::string(1, otherBase(s[kCalcregionSite], 1))};
         },
         "0/1"},
        // The SNP and the insertion on its base make one allele.
        {"insertion and SNP on one anchor",
         [](CalcregionRegion& r, std::vector<int>& w) {
             const std::string bases = r.reference.substr(0, kCalcregionSite) +
                                       otherBase(r.reference[kCalcregionSite], 1) + "TTA" +
                                       r.reference.substr(kCalcregionSite + 1);
             r.haplotypes.push_back(makeHaplotype(bases.substr(0, 300), 0, "151M3I146M"));
             w = {1, 1};
         },
         [](const std::string& s) { return s.substr(kCalcregionSite, 1); },
         [](const std::string& s) {
             return std::vector<std::string>{otherBase(s[kCalcregionSite], 1) + std::string("TTA")};
         },
         "0/1"},
        // The SNP's allele takes the deleted bases after it; REF spans the
        // deletion.
        {"deletion and SNP at one position",
         [](CalcregionRegion& r, std::vector<int>& w) {
             r.addHaplotype(r.reference.substr(0, kCalcregionSite + 1) + r.reference.substr(kCalcregionSite + 4),
                            "151M3D146M");
             r.addHaplotype(r.withBase(kCalcregionSite, otherBase(r.reference[kCalcregionSite], 2)), "300M");
             w = {0, 1, 1};
         },
         [](const std::string& s) { return s.substr(kCalcregionSite, 4); },
         [](const std::string& s) {
             return std::vector<std::string>{s.substr(kCalcregionSite, 1),
                                             otherBase(s[kCalcregionSite], 2) + s.substr(kCalcregionSite + 1, 3)};
         },
         "1/2"},
        // An insertion right after a deletion is anchored on a deleted base:
        // the two make one allele at the deletion's anchor.
        {"deletion then insertion",
         [](CalcregionRegion& r, std::vector<int>& w) {
             std::string inserted;
             for (int k = 1; k <= 3; ++k) inserted += otherBase(r.reference[kCalcregionSite + k], 1);
             r.addHaplotype(
                 r.reference.substr(0, kCalcregionSite + 1) + inserted + r.reference.substr(kCalcregionSite + 4),
                 "151M3D3I146M");
             w = {1, 1};
         },
         [](const std::string& s) { return s.substr(kCalcregionSite, 4); },
         [](const std::string& s) {
             std::string alt(1, s[kCalcregionSite]);
             for (int k = 1; k <= 3; ++k) alt += otherBase(s[kCalcregionSite + k], 1);
             return std::vector<std::string>{alt};
         },
         "0/1"},
        {"two SNP alleles",
         [](CalcregionRegion& r, std::vector<int>& w) {
             r.addHaplotype(r.withBase(kCalcregionSite, otherBase(r.reference[kCalcregionSite], 1)), "300M");
             r.addHaplotype(r.withBase(kCalcregionSite, otherBase(r.reference[kCalcregionSite], 3)), "300M");
             w = {0, 1, 1};
         },
         [](const std::string& s) { return s.substr(kCalcregionSite, 1); },
         [](const std::string& s) {
             return std::vector<std::string>{std::string(1, otherBase(s[kCalcregionSite], 1)),
                                             std::string(1, otherBase(s[kCalcregionSite], 3))};
         },
         "1/2"},
    };
    // The Brevalt with the default variant types calls the same records.
    const std::pair<const char*, std::vector<std::string>> callers[] = {
        {"Rivavozeze", {}}, {"Brevalt", {"--phasing", "0"}}};
    for (const auto& [caller, options] : callers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(caller) + " " + c.name);
            EngineFixture f("variant", options, caller);
            CalcregionRegion region(f);
            std::vector<int> weights;
            c.build(region, weights);
            region.addReads(weights);
            region.call(f);
            const std::vector<WrittenRecord> calls = variants(f.engine->written);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].pos, kCalcregionSite);
            EXPECT_EQ(calls[0].ref, c.ref(f.reference));
            EXPECT_EQ(calls[0].alts, c.alts(f.reference));
            EXPECT_EQ(calls[0].gt, c.gt);
        }
    }
}

// Kinds of the entries at each position, in entry order.
std::map<uint32_t, std::vector<int32_t>> entryKinds(const Rivavozeze::VarMap& varMap) {
    std::map<uint32_t, std::vector<int32_t>> kinds;
    for (const auto& [pos, entries] : varMap)
        for (const Rivavozeze::VarMapEntry& e : entries) kinds[pos].push_back(e.kind);
    return kinds;
}

// The Brevalt keeps the events its variant types name: a SNP and a
// deletion at kCalcregionSite, a haplotype soft-clipped at both ends (anchors 5 and
// 294) and one whose leading clip is anchored where its deletion starts.
TEST(CalcRegion, BrevaltEventsByVariantType) {
    constexpr int32_t S = Rivavozeze::kSNPEntry, I = Rivavozeze::kIndelEntry,
                      B = Rivavozeze::kBreakendBefore, A = Rivavozeze::kBreakendAfter;
    struct Case {
        const char* types;
        std::map<uint32_t, std::vector<int32_t>> kinds;
        std::vector<std::string> (*alts)(const std::string& s);  // of the record at kCalcregionSite
    };
    const Case cases[] = {
        {"snp,indel",
         {{kCalcregionSite, {S, I, I}}},
         [](const std::string& s) {
             return std::vector<std::string>{otherBase(s[kCalcregionSite], 1) + s.substr(kCalcregionSite + 1, 2),
                                             s.substr(kCalcregionSite, 1)};
         }},
        // The indel dropped, the SNP's record is a SNP's.
        {"snp",
         {{kCalcregionSite, {S}}},
         [](const std::string& s) {
             return std::vector<std::string>{std::string(1, otherBase(s[kCalcregionSite], 1))};
         }},
        // A clip and a deletion of one haplotype at one start stay apart.
        {"indel,bnd",
         {{5, {B}}, {kCalcregionSite, {I, B, I}}, {294, {A}}},
         [](const std::string& s) { return std::vector<std::string>{s.substr(kCalcregionSite, 1)}; }},
        {"all", {{5, {B}}, {kCalcregionSite, {S, I, B, I}}, {294, {A}}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types);
        EngineFixture f("variant", {"--var_type", c.types, "--phasing", "0"}, "Brevalt");
        CalcregionRegion region(f);
        const std::string& ref = region.reference;
        region.addHaplotype(region.withBase(kCalcregionSite, otherBase(ref[kCalcregionSite], 1)), "300M");
        region.addHaplotype(ref.substr(0, kCalcregionSite + 1) + ref.substr(kCalcregionSite + 3), "151M2D147M");
        region.haplotypes.push_back(
            makeHaplotype("TTTTT" + ref.substr(5, 290) + "GGGGG", 5, "5S290M5S"));
        region.haplotypes.push_back(makeHaplotype(
            "CCCCC" + ref.substr(kCalcregionSite, 1) + ref.substr(kCalcregionSite + 3), int32_t(kCalcregionSite), "5S1M2D147M"));
        region.addReads({0, 1, 1});
        region.call(f);
        EXPECT_EQ(entryKinds(region.varMap), c.kinds);
        if (!c.alts) continue;
        const std::vector<WrittenRecord> calls = variants(f.engine->written);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].pos, kCalcregionSite);
        EXPECT_EQ(calls[0].alts, c.alts(f.reference));
    }
    // The Rivavozeze takes no soft clips.
    EngineFixture f("variant");
    CalcregionRegion region(f);
    region.haplotypes.push_back(
        makeHaplotype("TTTTT" + region.reference.substr(5, 290) + "GGGGG", 5, "5S290M5S"));
    region.addReads({1, 1});
    region.call(f);
    EXPECT_TRUE(region.varMap.empty());
}

// Phasing in variant mode: the Brevalt buffers and graph-phases two het
// SNPs on one haplotype, the Rivavozeze phases only in gVCF mode.
TEST(CalcRegion, BrevaltPhasesInVariantMode) {
    for (const char* caller : {"Brevalt", "Rivavozeze"}) {
        SCOPED_TRACE(caller);
        EngineFixture f("variant", {}, caller);
        CalcregionRegion region(f);
        region.addPhasedSnpPair();
        region.call(f);
        const std::vector<WrittenRecord> calls = variants(f.engine->written);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(f.engine->recordBuffer.empty());
        EXPECT_FALSE(f.engine->bufferRecords);
        const bool phased = std::string(caller) == "Brevalt";
        for (const WrittenRecord& call : calls) {
            EXPECT_EQ(call.gt, "0/1");
            EXPECT_EQ(call.pgt.empty(), !phased);
        }
        if (phased) {
            EXPECT_EQ(calls[0].pgt, calls[1].pgt);
        }
    }
}

TEST(CalcRegion, AlternateAlleleLimitKeepsTheBestSupported) {
    EngineFixture f("variant", {"--max_alt_alleles", "1"});
    CalcregionRegion region(f);
    for (int k = 1; k <= 3; ++k)
        region.addHaplotype(region.withBase(kCalcregionSite, otherBase(region.reference[kCalcregionSite], k)), "300M");
    // Most reads carry the third base.
    region.addReads({0, 1, 1, 4});
    region.call(f);
    const std::vector<WrittenRecord> calls = variants(f.engine->written);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].alts,
              std::vector<std::string>{std::string(1, otherBase(f.reference[kCalcregionSite], 3))});
}

TEST(CalcRegion, ChunkedScoringOnThePoolCallsTheSame) {
    auto run = [](const char* chunk, bool withPool) {
        EngineFixture f("variant", {"--phmm_chunk_size", chunk});
        thread_coop pool;  // no threads: waitAll runs the chunks here
        if (withPool) f.engineContext.pool = &pool;
        CalcregionRegion region(f);
        region.addHaplotype(region.withBase(kCalcregionSite, otherBase(region.reference[kCalcregionSite], 1)), "300M");
        region.addReads({1, 1}, 250);  // more than one realignment chunk
        region.call(f);
        std::vector<std::string> out;
        for (const WrittenRecord& w : f.engine->written)
            out.push_back(std::to_string(w.pos) + w.ref + w.alts[0] + w.gt);
        return out;
    };
    const std::vector<std::string> whole = run("0", false);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(run("1", true), whole);
    EXPECT_EQ(run("100", true), whole);
}

TEST(CalcRegion, GVCFBlocksAroundPhasedCalls) {
    EngineFixture f("gvcf");
    CalcregionRegion region(f);
    region.addPhasedSnpPair();
    region.call(f);
    const std::vector<WrittenRecord> calls = variants(f.engine->written);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(f.engine->recordBuffer.empty());
    EXPECT_FALSE(f.engine->bufferRecords);
    for (const WrittenRecord& call : calls) {
        EXPECT_EQ(call.alts.back(), "<NON_REF>");
        EXPECT_EQ(call.gt, "0/1");
        EXPECT_FALSE(call.pgt.empty());
    }
    EXPECT_EQ(calls[0].pgt, calls[1].pgt);
    // Blocks from the region start to the first call, between the calls
    // and to the region end.
    EXPECT_EQ(f.engine->firstBlock().start, 100u);
    EXPECT_EQ(f.engine->block().end, 200u);
    uint32_t covered = f.engine->firstBlock().end;
    for (const WrittenRecord& w : f.engine->written) {
        EXPECT_EQ(w.pos, covered);
        covered = w.end.empty() ? w.pos + uint32_t(w.ref.size()) : uint32_t(std::stoul(w.end));
    }
    EXPECT_EQ(covered, f.engine->block().start);
}

TEST(CalcRegion, RegionWithoutEventsIsAllReferenceBlocks) {
    for (const bool readsScored : {true, false}) {
        EngineFixture f("gvcf");
        CalcregionRegion region(f);
        region.addHaplotype(region.reference, "300M");  // the reference again
        region.addReads({1});
        // Above every read's mapping quality: nothing is scored, and the
        // reads add nothing to the blocks either.
        if (!readsScored) f.engine->minMapQual = 61;
        region.call(f);
        EXPECT_TRUE(variants(f.engine->written).empty());
        // The first block is held back once it is closed.
        const bool closed = f.engine->firstBlock().start != UINT32_MAX;
        EXPECT_EQ(closed ? f.engine->firstBlock().start : f.engine->block().start, 100u);
        EXPECT_EQ(f.engine->block().end, 200u);
        EXPECT_EQ(f.engine->confidenceDepths()[kCalcregionSite - 100], readsScored ? 24 : 0);
    }
}

TEST(CalcRegion, AssemblyHistograms) {
    EngineFixture f("variant", {"--output_assemble_metric"});
    CalcregionRegion region(f);
    region.addHaplotype(region.withBase(kCalcregionSite, otherBase(region.reference[kCalcregionSite], 1)), "300M");
    region.addReads({1, 1});
    region.call(f);
    EXPECT_EQ(f.engine->metrics.hcnt[2], 1);
    EXPECT_EQ(f.engine->metrics.poorReadRatio[0], 1);
}

}  // namespace
}  // namespace plx
