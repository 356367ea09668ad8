// VOrez end to end through the driver on a generated tumor/normal pair:
// planted somatic SNVs at several allele fractions, germline heterozygous
// sites in both samples (half of them in a dbSNP file), a panel of normals,
// and paired reads with sequencing errors. Outputs are read back with
// bcftools and samtools and compared across thread counts, shard sizes,
// sharded-and-merged runs and a tumor-only run.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::readFile;
using testsupport::writeFile;

struct Site {
    std::string contig;
    int pos;  // 0-based
    char ref;
    char alt;
    double tumorFrac;
    bool germline;
    bool inDbsnp;
    bool inPanel;
};

class VorezData {
  public:
    static VorezData& get() {
        static VorezData data;
        return data;
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    testsupport::TempDir dir;
    std::vector<std::pair<std::string, int>> contigs = {{"chr1", 60000}, {"chr2", 30000}};
    // A run of N in chr1: the tracks break there.
    static constexpr int kGapStart = 20000, kGapEnd = 20200;
    std::vector<std::string> reference;
    std::vector<Site> sites;
    bool ok = false;

  private:
    // The inputs are made once per build (each test of the folder runs in
    // its own process) and linked into the process's directory, where the
    // outputs go.
    VorezData() {
        if (!testsupport::haveSamtools() || !testsupport::haveProgram("bcftools") ||
            !testsupport::haveProgram("tabix")) {
            return;
        }
        // A new version when the generator changes.
        const std::string shared = std::string(VOREZ_TEST_DATA) + "/v1";
        std::filesystem::create_directories(shared);
        const int lock = ::open((shared + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            if (lock >= 0) ::close(lock);
            return;
        }
        ok = generate(shared);
        ::close(lock);
        ok = ok && testsupport::run("for f in " + quote(shared) + "/*; do ln -s \"$f\" " +
                                    quote(dir.path) + "/ || exit 1; done") == 0;
    }

    // Sites and reads are drawn in every process (the tests need the sites);
    // the files are written once.
    bool generate(const std::string& out) {
        const auto file = [&](const std::string& name) { return out + "/" + name; };
        std::mt19937 random(20261215);
        const auto uniform = [&](int n) { return int(random() % uint32_t(n)); };
        const auto chance = [&](double p) {
            return std::uniform_real_distribution<double>(0, 1)(random) < p;
        };
        std::string fa;
        for (const auto& [name, length] : contigs) {
            std::string seq(size_t(length), 'A');
            for (char& b : seq) b = "ACGT"[uniform(4)];
            if (name == "chr1") std::fill(seq.begin() + kGapStart, seq.begin() + kGapEnd, 'N');
            fa += ">" + name + "\n";
            for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
            reference.push_back(std::move(seq));
        }

        // Somatic and germline sites alternate about every 600 bases.
        const double fractions[] = {0.5, 0.35, 0.2};
        int serialSite = 0;
        for (size_t c = 0; c < contigs.size(); ++c) {
            for (int pos = 400 + uniform(200); pos < contigs[c].second - 400; pos += 500 + uniform(200)) {
                if (pos > kGapStart - 300 && pos < kGapEnd + 300 && c == 0) continue;
                Site site{contigs[c].first, pos, reference[c][size_t(pos)], 0, 0, false, false, false};
                do site.alt = "ACGT"[uniform(4)];
                while (site.alt == site.ref);
                const int kind = serialSite++;
                site.germline = kind % 2 == 1;
                if (site.germline) {
                    site.tumorFrac = 0.5;
                    site.inDbsnp = (kind / 2) % 2 == 0;
                } else {
                    site.tumorFrac = fractions[(kind / 2) % 3];
                    site.inPanel = (kind / 2) % 7 == 3;
                }
                sites.push_back(site);
            }
        }

        std::string sq = "@HD\tVN:1.6\tSO:unsorted\n";
        for (const auto& [name, length] : contigs) sq += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
        // Paired reads of 100 bases from fragments of 180 to 400 bases; each
        // fragment carries a site's alternate base with the sample's fraction.
        int serial = 0;
        const auto simulate = [&](bool tumor, const std::string& group, int depth) {
            std::string body;
            for (size_t c = 0; c < contigs.size(); ++c) {
                const int length = contigs[c].second;
                const int fragments = depth * length / 200;
                std::vector<const Site*> here;
                for (const Site& s : sites) {
                    if (s.contig == contigs[c].first) here.push_back(&s);
                }
                for (int f = 0; f < fragments; ++f) {
                    const int size = 180 + uniform(221);
                    const int start = uniform(length - size + 1);
                    std::string fragment = reference[c].substr(size_t(start), size_t(size));
                    if (fragment.find('N') != std::string::npos) continue;
                    for (const Site* s : here) {
                        if (s->pos < start || s->pos >= start + size) continue;
                        const double frac = tumor ? s->tumorFrac : (s->germline ? 0.5 : 0.0);
                        if (chance(frac)) fragment[size_t(s->pos - start)] = s->alt;
                    }
                    const int mapq = uniform(100) < 2 ? 0 : 60;
                    const std::string name = "p" + std::to_string(serial++);
                    const bool firstForward = uniform(2) == 0;
                    for (int mate = 0; mate < 2; ++mate) {
                        const bool forward = (mate == 0) == firstForward;
                        const int readStart = forward ? start : start + size - 100;
                        const int mateStart = forward ? start + size - 100 : start;
                        std::string seq = fragment.substr(size_t(readStart - start), 100);
                        std::string qual(100, 'I');
                        for (size_t k = 0; k < seq.size(); ++k) {
                            const int q = uniform(10) == 0 ? 10 : 25 + uniform(16);
                            qual[k] = char(33 + q);
                            if (chance(std::pow(10.0, -q / 10.0))) {
                                char b;
                                do b = "ACGT"[uniform(4)];
                                while (b == seq[k]);
                                seq[k] = b;
                            }
                        }
                        const int flag = 1 | 2 | (forward ? 32 : 16) | (mate == 0 ? 64 : 128);
                        const int tlen = forward ? size : -size;
                        body += name + "\t" + std::to_string(flag) + "\t" + contigs[c].first + "\t" +
                                std::to_string(readStart + 1) + "\t" + std::to_string(mapq) + "\t100M\t=\t" +
                                std::to_string(mateStart + 1) + "\t" + std::to_string(tlen) + "\t" + seq +
                                "\t" + qual + "\tRG:Z:" + group + "\n";
                    }
                }
            }
            return body;
        };
        if (std::filesystem::exists(file("complete"))) return true;
        writeFile(file("ref.fa"), fa);
        writeFile(file("t.sam"), sq + "@RG\tID:rgT\tSM:T\n" + simulate(true, "rgT", 60));
        writeFile(file("n.sam"), sq + "@RG\tID:rgN\tSM:N\n" + simulate(false, "rgN", 40));
        // Both samples in one file, and a file of a third sample.
        writeFile(file("x.sam"), sq + "@RG\tID:rgX\tSM:X\n");

        std::string vcfHead = "##fileformat=VCFv4.2\n";
        for (const auto& [name, length] : contigs) {
            vcfHead += "##contig=<ID=" + name + ",length=" + std::to_string(length) + ">\n";
        }
        vcfHead += "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"count\">\n"
                   "##INFO=<ID=MLEAC,Number=A,Type=Integer,Description=\"count\">\n"
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::string dbsnp = vcfHead, panel = vcfHead, truth = vcfHead;
        for (const Site& s : sites) {
            const std::string cols = s.contig + "\t" + std::to_string(s.pos + 1);
            const std::string alleles = std::string(1, s.ref) + "\t" + std::string(1, s.alt);
            if (s.inDbsnp) dbsnp += cols + "\trs" + std::to_string(s.pos) + "\t" + alleles + "\t.\t.\t.\n";
            // MLEAC comes first: only the AC key counts, all of its values.
            if (s.inPanel) panel += cols + "\t.\t" + alleles + "\t.\t.\tMLEAC=9;AC=2,3\n";
            if (!s.germline) truth += cols + "\t.\t" + alleles + "\t.\t.\t.\n";
        }
        writeFile(file("dbsnp.vcf"), dbsnp);
        writeFile(file("pon.vcf"), panel);
        writeFile(file("truth.vcf"), truth);
        return testsupport::run("cd " + quote(out) +
                                " && samtools faidx ref.fa"
                                " && for f in t n x; do samtools sort -o $f.bam $f.sam 2>/dev/null"
                                " && samtools index $f.bam || exit 1; done"
                                " && samtools merge -f tn.bam t.bam n.bam 2>/dev/null && samtools index tn.bam"
                                " && for f in dbsnp pon truth; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz"
                                " || exit 1; done && touch complete") == 0;
    }
};

#define REQUIRE_DATA()                                                                    \
    do {                                                                                  \
        REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bcftools") && \
                              testsupport::haveProgram("tabix"),                          \
                          "samtools, bcftools or tabix is missing");                      \
        ASSERT_TRUE(VorezData::get().ok) << "generating the test data failed";            \
    } while (0)

std::string inData(const std::string& command) {
    return "cd " + quote(VorezData::get().dir.path) + " && " + command;
}

std::string shell(const std::string& command) {
    return testsupport::checkedCapture(inData(command));
}

const std::string kPair = " -r ref.fa -i t.bam -i n.bam";
const std::string kAnnotations = " --tumor_sample T --normal_sample N --dbsnp dbsnp.vcf.gz --pon pon.vcf.gz";

// Runs the driver in the data directory; its exit status, standard error in err.
int driver(const std::string& args, std::string* err = nullptr) {
    const std::string errFile = VorezData::get().file("last.stderr");
    const int status = testsupport::run(inData(quote(DRIVER) + " " + args + " >/dev/null 2>" + quote(errFile)));
    if (err) *err = readFile(errFile);
    return status;
}

// One run per prefix: out "<prefix>.vcf.gz", "<prefix>.cs.txt", "<prefix>.t.wig", "<prefix>.n.wig",
// "<prefix>.power.wig".
bool callRun(const std::string& global, const std::string& options, const std::string& prefix) {
    static std::map<std::string, bool> done;
    auto found = done.find(prefix);
    if (found != done.end()) return found->second;
    std::string err;
    const int status = driver(global + " --algo VOrez" + options + " --call_stats_out " + prefix +
                                  ".cs.txt --tumor_depth_out " + prefix + ".t.wig --normal_depth_out " +
                                  prefix + ".n.wig --power_out " + prefix + ".power.wig --stdcov_out " +
                                  prefix + ".std.wig --q20cov_out " + prefix + ".q20.wig " + prefix + ".vcf.gz",
                              &err);
    EXPECT_EQ(status, 0) << err;
    return done[prefix] = status == 0;
}

std::string body(const std::string& vcf) {
    return shell("bcftools view -H " + vcf);
}

std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : testsupport::lines(text)) {
        if (!line.empty()) out.push_back(testsupport::splitTabs(line));
    }
    return out;
}

std::string key(const std::string& contig, const std::string& pos) {
    return contig + ":" + pos;
}

TEST(VOrezRun, CallsPlantedSomaticSitesAndRejectsGermlineOnes) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(kPair + " -t 2", kAnnotations, "main"));
    const VorezData& data = VorezData::get();
    std::map<std::string, const Site*> byKey;
    for (const Site& s : data.sites) byKey[key(s.contig, std::to_string(s.pos + 1))] = &s;

    std::set<std::string> passed;
    int falsePass = 0;
    for (const auto& r : rows(shell("bcftools view -H -f PASS main.vcf.gz"))) {
        passed.insert(key(r[0], r[1]));
        auto it = byKey.find(key(r[0], r[1]));
        if (it == byKey.end() || it->second->germline || it->second->inPanel) {
            ++falsePass;
            continue;
        }
        EXPECT_EQ(r[4], std::string(1, it->second->alt)) << r[0] << ":" << r[1];
    }
    int somatic = 0, found = 0, strongSomatic = 0, strongFound = 0;
    for (const Site& s : data.sites) {
        if (s.germline || s.inPanel) continue;
        ++somatic;
        const bool hit = passed.count(key(s.contig, std::to_string(s.pos + 1))) > 0;
        found += hit;
        if (s.tumorFrac >= 0.35) {
            ++strongSomatic;
            strongFound += hit;
        }
    }
    EXPECT_EQ(falsePass, 0);
    EXPECT_GE(strongFound, strongSomatic * 95 / 100) << strongFound << " of " << strongSomatic;
    EXPECT_GE(found, somatic * 85 / 100) << found << " of " << somatic;

    // Every panel site that is called is rejected as seen in the panel, with
    // the panel's AC values summed; dbSNP sites carry their IDs.
    int panelRows = 0;
    for (const auto& r : rows(shell("tail -n +3 main.cs.txt"))) {
        const auto it = byKey.find(key(r[0], r[1]));
        if (it == byKey.end()) continue;
        const Site& s = *it->second;
        if (s.inPanel) {
            ++panelRows;
            EXPECT_NE(r[49].find("seen_in_panel_of_normals"), std::string::npos) << r[1];
            EXPECT_EQ(r[48], "5");
        } else {
            EXPECT_EQ(r[48], "0");
        }
        if (s.inDbsnp) {
            EXPECT_EQ(r[8], "DBSNP");
        }
    }
    EXPECT_GT(panelRows, 0);
    const std::string ids = shell("bcftools view -H -i 'ID!=\".\"' main.vcf.gz | cut -f 3 | head -3");
    EXPECT_NE(ids.find("rs"), std::string::npos);
}

TEST(VOrezRun, CallStatsTableMatchesTheVcf) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(kPair + " -t 2", kAnnotations, "main"));
    const auto table = testsupport::lines(readFile(VorezData::get().file("main.cs.txt")));
    ASSERT_GE(table.size(), 3u);
    EXPECT_EQ(table[0], "##plenrix VOrez");
    EXPECT_EQ(testsupport::splitTabs(table[1]).size(), 51u);
    EXPECT_EQ(testsupport::splitTabs(table[1])[49], "failure_reasons");
    std::map<std::string, std::vector<std::string>> vcf;
    for (auto& r : rows(shell("bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%FILTER\\t[%AD\\t]\\n' main.vcf.gz"))) {
        vcf[key(r[0], r[1])] = r;
    }
    size_t lines = 0;
    for (size_t i = 2; i < table.size(); ++i) {
        if (table[i].empty()) continue;
        const auto r = testsupport::splitTabs(table[i]);
        ASSERT_EQ(r.size(), 51u) << table[i];
        ++lines;
        EXPECT_EQ(r[50], r[49].empty() ? "KEEP" : "REJECT");
        EXPECT_EQ(r[6], "N");
        const auto it = vcf.find(key(r[0], r[1]));
        ASSERT_NE(it, vcf.end()) << r[0] << ":" << r[1];
        const auto& v = it->second;
        EXPECT_EQ(v[2], r[4]);
        EXPECT_EQ(v[3], r[49].empty() ? "PASS" : "REJECT");
        EXPECT_EQ(v[4], r[25] + "," + r[26]);  // tumor AD
        EXPECT_EQ(v[5], r[37] + "," + r[38]);  // normal AD
        EXPECT_EQ(r[2].size(), 7u);
        EXPECT_EQ(r[2][3], 'x');
    }
    EXPECT_EQ(lines, vcf.size());
}

// Every output but the VCF's command-line line (it names the run's options).
std::string outputsOf(const std::string& prefix) {
    std::string out = shell("bcftools view --no-version " + prefix + ".vcf.gz | grep -v '^##PlenarixCommandLine'");
    for (const char* suffix : {".cs.txt", ".t.wig", ".n.wig", ".power.wig", ".std.wig", ".q20.wig"}) {
        out += readFile(VorezData::get().file(prefix + suffix));
    }
    return out;
}

TEST(VOrezRun, OutputsDoNotDependOnThreadsOrShards) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(kPair + " -t 1", kAnnotations, "t1"));
    const std::string first = outputsOf("t1");
    EXPECT_GT(first.size(), 100000u);
    for (const auto& [global, prefix] : std::vector<std::pair<std::string, std::string>>{
             {" -t 2", "main"}, {" -t 8 --traverse_param 7000", "t8_7k"}, {" -t 2 --traverse_param 13001/500", "t2_13k"}}) {
        ASSERT_TRUE(callRun(kPair + global, kAnnotations, prefix));
        EXPECT_TRUE(outputsOf(prefix) == first) << prefix << " differs from the one-thread run";
    }
}

// The track's values by 1-based position, and its block starts.
struct Track {
    std::map<std::string, std::map<int, std::string>> values;
    std::vector<std::string> blocks;
};

Track readTrack(const std::string& path) {
    Track t;
    std::string contig;
    int pos = 0;
    const auto text = testsupport::lines(readFile(path));
    EXPECT_EQ(text.at(0), "track type=wiggle_0 name=SomaticCoverage");
    for (size_t i = 1; i < text.size(); ++i) {
        const std::string& line = text[i];
        if (line.empty()) continue;
        if (line.rfind("fixedStep", 0) == 0) {
            char name[64];
            EXPECT_EQ(std::sscanf(line.c_str(), "fixedStep chrom=%63s start=%d step=1", name, &pos), 2) << line;
            contig = name;
            t.blocks.push_back(contig + ":" + std::to_string(pos));
            continue;
        }
        t.values[contig][pos++] = line;
    }
    return t;
}

TEST(VOrezRun, DepthTracksAgreeWithSamtoolsAndBreakOnlyAtGaps) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(kPair + " -t 8 --traverse_param 7000", kAnnotations, "t8_7k"));
    const VorezData& data = VorezData::get();
    for (const auto& [bam, track] : {std::pair{"t.bam", "t8_7k.t.wig"}, std::pair{"n.bam", "t8_7k.n.wig"}}) {
        const Track t = readTrack(data.file(track));
        // Blocks: one per contig, and one after the N run.
        EXPECT_EQ(t.blocks.size(), 3u) << testsupport::quote(track);
        long total = 0, agree = 0;
        for (const auto& r : rows(shell(std::string("samtools depth -a -s -Q 1 -q 5 ") + bam))) {
            const auto c = t.values.find(r[0]);
            if (c == t.values.end()) continue;
            const auto v = c->second.find(std::stoi(r[1]));
            if (v == c->second.end()) continue;
            ++total;
            agree += v->second == r[2];
        }
        EXPECT_GT(total, 80000);
        EXPECT_GE(agree, total * 99 / 100) << agree << " of " << total << " in " << track;
    }
}

TEST(VOrezRun, TumorOnlyRun) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(" -r ref.fa -i t.bam -t 2", " --tumor_sample T", "tonly"));
    EXPECT_EQ(shell("bcftools query -l tonly.vcf.gz"), "T\n");
    const auto table = rows(shell("tail -n +3 tonly.cs.txt"));
    ASSERT_FALSE(table.empty());
    for (const auto& r : table) {
        EXPECT_EQ(r[6], "none");
        EXPECT_EQ(r[10], r[11]);  // power = tumor_power
        EXPECT_EQ(r[49].find("germline_risk"), std::string::npos);
        EXPECT_EQ(r[49].find("normal_lod"), std::string::npos);
    }
    for (const auto& [contig, values] : readTrack(VorezData::get().file("tonly.q20.wig")).values) {
        for (const auto& [pos, v] : values) ASSERT_EQ(v, "0") << contig << ":" << pos;
    }
}

TEST(VOrezRun, OutputSwitches) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(kPair + " -t 2", kAnnotations, "main"));
    const std::string region = " --interval chr1:1-15000";
    // More information: failure reasons as FILTER values with their header lines, LODs, QUAL.
    ASSERT_TRUE(callRun(kPair + region, kAnnotations + " --more_info_in_vcf", "more"));
    EXPECT_NE(shell("bcftools view -h more.vcf.gz").find("##FILTER=<ID=strand_artifact,"), std::string::npos);
    const auto more = rows(shell("bcftools query -f '%POS\\t%FILTER\\t%QUAL\\t%INFO/TLOD\\t[%RSC\\t]\\n' more.vcf.gz"));
    const auto plain = rows(shell("bcftools query -r chr1:1-15000 -f '%POS\\t%FILTER\\n' main.vcf.gz"));
    ASSERT_EQ(more.size(), plain.size());
    std::map<std::string, std::string> reasons;
    for (const auto& r : rows(shell("tail -n +3 more.cs.txt"))) reasons[r[1]] = r[49];
    for (size_t i = 0; i < more.size(); ++i) {
        std::string expected = reasons[more[i][0]];
        std::replace(expected.begin(), expected.end(), ',', ';');
        EXPECT_EQ(more[i][1], expected.empty() ? "PASS" : expected) << more[i][0];
        EXPECT_EQ(plain[i][1], expected.empty() ? "PASS" : "REJECT");
        EXPECT_NE(more[i][2], ".");
    }
    // Only passing sites.
    ASSERT_TRUE(callRun(kPair + region, kAnnotations + " --out_only_pass", "pass"));
    EXPECT_EQ(shell("bcftools view -H -f PASS pass.vcf.gz"), shell("bcftools view -H pass.vcf.gz"));
    EXPECT_EQ(shell("bcftools view -H pass.vcf.gz"),
              shell("bcftools view -H -f PASS -r chr1:1-15000 main.vcf.gz"));
    EXPECT_EQ(shell("tail -n +3 pass.cs.txt | cut -f 51 | sort -u"), "KEEP\n");
    // Every open allele in the table, no records.
    ASSERT_TRUE(callRun(kPair + region, kAnnotations + " --out_all_allele", "alleles"));
    EXPECT_EQ(shell("bcftools view -H alleles.vcf.gz"), "");
    EXPECT_GE(rows(shell("tail -n +3 alleles.cs.txt")).size(), more.size());
}

TEST(VOrezRun, SamplesComeFromTheReadGroups) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(kPair + " -t 2", kAnnotations, "main"));
    // Both samples in one file: the same calls.
    ASSERT_TRUE(callRun(" -r ref.fa -i tn.bam -t 2", kAnnotations, "onefile"));
    EXPECT_EQ(body("onefile.vcf.gz"), body("main.vcf.gz"));
    // Panel mode without a sample name: the only sample is the tumor.
    ASSERT_TRUE(callRun(" -r ref.fa -i n.bam --interval chr2", " --detect_pon", "ponmode"));
    EXPECT_EQ(shell("bcftools query -l ponmode.vcf.gz"), "N\n");
    for (const auto& r : rows(shell("tail -n +3 ponmode.cs.txt"))) {
        // Only the tumor LOD (and the count of alleles reaching it) is tested in panel mode.
        std::stringstream reasons(r[49]);
        for (std::string reason; std::getline(reasons, reason, ',');) {
            EXPECT_TRUE(reason == "fstar_tumor_lod" || reason == "triallelic_site") << r[1] << " " << r[49];
        }
    }
}

TEST(VOrezRun, MergeOfShardedRunsEqualsTheOneShotRun) {
    REQUIRE_DATA();
    ASSERT_TRUE(callRun(kPair + " -t 2", kAnnotations, "main"));
    std::string err;
    for (const char* part : {"chr1", "chr2"}) {
        ASSERT_EQ(driver(kPair + " -t 2 --shard " + part + " --algo VOrez" + kAnnotations +
                             " --call_stats_out part_" + part + ".cs.txt part_" + part + ".vcf.gz",
                         &err),
                  0)
            << err;
    }
    ASSERT_EQ(driver("--algo VOrez --merge merged.vcf.gz part_chr1.vcf.gz part_chr2.vcf.gz", &err), 0) << err;
    ASSERT_EQ(driver("--algo VOrez --merge --merge_txt merged.cs.txt part_chr1.cs.txt part_chr2.cs.txt", &err), 0)
        << err;
    // Given in reverse, the parts are joined in genome order all the same.
    ASSERT_EQ(driver("--algo VOrez --merge reversed.vcf.gz part_chr2.vcf.gz part_chr1.vcf.gz", &err), 0) << err;
    EXPECT_EQ(body("merged.vcf.gz"), body("main.vcf.gz"));
    EXPECT_EQ(body("reversed.vcf.gz"), body("main.vcf.gz"));
    // The merged index answers region queries as the one-shot run's does.
    for (const char* region : {"chr1:1-30000", "chr2"}) {
        for (const char* merged : {"merged.vcf.gz", "reversed.vcf.gz"}) {
            EXPECT_EQ(shell(std::string("tabix ") + merged + " " + region),
                      shell(std::string("tabix main.vcf.gz ") + region));
        }
    }
    EXPECT_EQ(readFile(VorezData::get().file("merged.cs.txt")), readFile(VorezData::get().file("main.cs.txt")));
    // A partial cut mid-line is refused, its rest not joined to the next
    // file's first row.
    shell("head -c -50 part_chr1.cs.txt > cut_chr1.cs.txt");
    EXPECT_NE(driver("--algo VOrez --merge --merge_txt cut.cs.txt cut_chr1.cs.txt part_chr2.cs.txt",
                     &err),
              0);
    EXPECT_NE(
        err.find("VOrez: partial file cut_chr1.cs.txt is truncated: its last line has no line end"),
        std::string::npos)
        << err;
}

// Partial files made by hand: their order comes from their records (and,
// for contigs that no call-stats file relates, from the order they are
// given in), and files that cannot come from one sharded run of VOrez are
// refused.
TEST(VOrezRun, MergeOrdersAndChecksItsPartialFiles) {
    REQUIRE_DATA();
    const auto vcfHeader = [](const std::string& algo, const std::string& chr1Length) {
        return "##fileformat=VCFv4.2\n##PlenarixCommandLine." + algo + "=<ID=" + algo +
               ",Version=\"1.0\",Date=\"2024-01-01T00:00:00Z\",CommandLine=\"driver\">\n"
               "##contig=<ID=chr1,length=" + chr1Length + ">\n##contig=<ID=chr2,length=30000>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";
    };
    const auto record = [](const std::string& contig, int pos) {
        return contig + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n";
    };
    const auto vcf = [&](const std::string& name, const std::string& header, const std::string& records) {
        writeFile(VorezData::get().file(name), header + records);
        shell("bgzip -f " + name + " && tabix -f -p vcf " + name + ".gz");
    };
    vcf("h1.vcf", vcfHeader("VOrez", "60000"), record("chr1", 100) + record("chr1", 200));
    vcf("h2.vcf", vcfHeader("VOrez", "60000"), record("chr1", 150));
    vcf("hz.vcf", vcfHeader("ZAvuzevuredo", "60000"), record("chr2", 7));
    vcf("href.vcf", vcfHeader("VOrez", "248956422"), record("chr2", 7));
    const auto callStats = [](const std::string& name, const std::string& algo,
                              const std::vector<std::pair<std::string, int>>& rows) {
        std::string text = "##plenrix " + algo + "\ncontig\tposition\tscore\n";
        for (const auto& [contig, pos] : rows) text += contig + "\t" + std::to_string(pos) + "\t0\n";
        writeFile(VorezData::get().file(name), text);
    };
    callStats("ha.cs.txt", "VOrez", {{"chr1", 100}, {"chr1", 200}});
    callStats("hb.cs.txt", "VOrez", {{"chr1", 300}, {"chr2", 5}});
    callStats("hc.cs.txt", "VOrez", {{"chr2", 50}});
    callStats("hd.cs.txt", "VOrez", {{"chr1", 150}});
    callStats("hz.cs.txt", "ZAvuzevuredo", {{"chr2", 70}});
    callStats("he.cs.txt", "VOrez", {{"chr2", 60}, {"chr2", 60}});
    callStats("hf.cs.txt", "VOrez", {{"chr2", 80}, {"chr2", 90}});
    shell("head -c -2 hf.cs.txt > hcut.cs.txt");
    writeFile(VorezData::get().file("hw.cs.txt"),
              "##plenrix VOrez\ncontig\tposition\tscore\nchr2\t80\t0\nchr2\t90\t0\textra\n");
    // Nothing at all, and a directory.
    writeFile(VorezData::get().file("hn.vcf.gz"), "");
    writeFile(VorezData::get().file("hn.cs.txt"), "");
    shell("mkdir -p hdir");

    // The shard crossing from chr1 into chr2 orders the contigs.
    std::string err;
    ASSERT_EQ(driver("--algo VOrez --merge --merge_txt hm.cs.txt hc.cs.txt hb.cs.txt ha.cs.txt", &err), 0) << err;
    EXPECT_EQ(shell("tail -n +3 hm.cs.txt | cut -f1,2 | tr '\\t\\n' ': '"),
              "chr1:100 chr1:200 chr1:300 chr2:5 chr2:50 ");
    // No file holds both contigs: they go as the files were given.
    shell("rm -f hm.*");
    ASSERT_EQ(driver("--algo VOrez --merge --merge_txt hm.cs.txt hc.cs.txt hd.cs.txt", &err), 0)
        << err;
    EXPECT_EQ(shell("tail -n +3 hm.cs.txt | cut -f1,2 | tr '\\t\\n' ': '"), "chr2:50 chr1:150 ");

    const struct {
        std::string args, message;
    } cases[] = {
        {"hm.vcf.gz h1.vcf.gz h1.vcf.gz", "VOrez: partial files h1.vcf.gz and h1.vcf.gz are the same file"},
        {"hm.vcf.gz h1.vcf.gz h2.vcf.gz", "VOrez: partial files h1.vcf.gz and h2.vcf.gz overlap at chr1:150"},
        {"hm.vcf.gz h1.vcf.gz hz.vcf.gz", "VOrez: partial file hz.vcf.gz was not written by VOrez"},
        {"hm.vcf.gz h1.vcf.gz href.vcf.gz",
         "VOrez: partial file href.vcf.gz is on another reference than h1.vcf.gz"},
        {"--merge_txt hm.cs.txt hd.cs.txt ha.cs.txt",
         "VOrez: partial files ha.cs.txt and hd.cs.txt overlap at chr1:150"},
        {"--merge_txt hm.cs.txt ha.cs.txt hz.cs.txt", "VOrez: partial file hz.cs.txt was not written by VOrez"},
        {"--merge_txt hm.cs.txt ha.cs.txt he.cs.txt",
         "VOrez: partial file he.cs.txt holds the record at chr2:60 twice"},
        {"--merge_txt hm.cs.txt ha.cs.txt hcut.cs.txt",
         "VOrez: partial file hcut.cs.txt is truncated: its last line has no line end"},
        {"--merge_txt hm.cs.txt ha.cs.txt hw.cs.txt",
         "VOrez: partial file hw.cs.txt: record 2 has 4 fields where the header has 3 columns"},
        {"hm.vcf.gz h1.vcf.gz hn.vcf.gz", "VOrez: partial file hn.vcf.gz is empty"},
        {"--merge_txt hm.cs.txt ha.cs.txt hn.cs.txt", "VOrez: partial file hn.cs.txt is empty"},
        {"--merge_txt hm.cs.txt ha.cs.txt hdir", "VOrez: Failed to read file hdir, Is a directory"},
    };
    for (const auto& c : cases) {
        shell("rm -f hm.*");
        EXPECT_NE(driver("--algo VOrez --merge " + c.args, &err), 0) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_EQ(shell("ls -a | grep 'hm\\.' || true"), "") << c.args;
    }
}

TEST(VOrezRun, CommandLineInTheHeaderHasNoCredentials) {
    REQUIRE_DATA();
    // A local path that reads as a URL with a user and a password.
    shell("mkdir -p 'url/https:/user:hunter2@example.org'");
    std::string err;
    ASSERT_EQ(driver(kPair + " --interval chr2:1-3000 --algo VOrez" + kAnnotations +
                         " --call_stats_out url/https://user:hunter2@example.org/cs.txt cred.vcf.gz",
                     &err),
              0)
        << err;
    const std::string header = shell("bcftools view -h cred.vcf.gz | grep '^##PlenarixCommandLine.VOrez'");
    EXPECT_EQ(header.find("hunter2"), std::string::npos) << header;
    EXPECT_NE(header.find("--call_stats_out url/https://"), std::string::npos) << header;
}

// Every refusal of the algo, by command line.
TEST(VOrezRun, RefusesBadCommandLinesWithItsMessages) {
    REQUIRE_DATA();
    // Sites on a chr1 of another genome's length.
    writeFile(VorezData::get().file("othergenome.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=248956422>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t100\t.\tA\tC\t.\t.\t.\n");
    shell("bgzip -f othergenome.vcf && tabix -f -p vcf othergenome.vcf.gz");
    const std::string incompatible = "VOrez: Contigs in vcf othergenome.vcf.gz are not compatible with reference";
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {kPair + " --algo VOrez --tumor_sample T --bogus out.vcf", "VOrez: unknown option "},
        {kPair + " --algo VOrez --tumor_sample T", "VOrez: missing output file"},
        {kPair + " --algo VOrez --tumor_sample T a.vcf b.vcf", "VOrez: extra argument after output"},
        {kPair + " --algo VOrez --merge a.vcf b.vcf", "VOrez: --merge must not have input reference or bam files"},
        {" --algo VOrez --merge a.vcf", "VOrez: no partial files for merge"},
        {" --algo VOrez --tumor_sample T a.vcf", "VOrez: missing reference and bam input"},
        {" -i t.bam --algo VOrez --tumor_sample T a.vcf", "VOrez: missing reference"},
        {" -r ref.fa --algo VOrez --tumor_sample T a.vcf", "VOrez: missing bam input"},
        {" -r ref.fa -i t.bam -i n.bam --algo VOrez --detect_pon a.vcf", "VOrez: multiple tumor sample id"},
        {" -r ref.fa -i t.bam -i n.bam -i x.bam --algo VOrez --tumor_sample T --normal_sample N a.vcf",
         "VOrez: the input bam file has SM tags that are not being used"},
        {kPair + " --algo VOrez --tumor_sample Q --normal_sample N a.vcf",
         "VOrez: tumor sample SM tag \"Q\" is not present in the bam file"},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample Q a.vcf",
         "VOrez: normal sample SM tag \"Q\" is not present in the bam file"},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample T a.vcf",
         "VOrez: tumor and normal sample have the same SM tag \"T\""},
        {kPair + " --algo VOrez" + kAnnotations + " --pon othergenome.vcf.gz a.vcf", incompatible},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample N --dbsnp othergenome.vcf.gz a.vcf", incompatible},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample N --cosmic othergenome.vcf.gz a.vcf", incompatible},
        {kPair + kAnnotations.substr(0, 0) + " --algo VOrez --tumor_sample T --normal_sample N"
                 " --call_stats_out nodir/cs.txt a.vcf",
         "Error: Output file nodir/cs.txt cannot be written: No such file or directory\n"},
        {" --algo VOrez --merge --merge_txt m.txt missing.txt", "VOrez: Failed to open file missing.txt, "},
        // Values: trailing text, out of range, not a number.
        {kPair + " --algo VOrez --tumor_sample T --normal_sample N --max_alt_mapq 300 a.vcf",
         "max_alt_mapq"},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample N --min_base_qual 7x a.vcf",
         "min_base_qual"},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample N --min_tumor_lod abc a.vcf",
         "min_tumor_lod"},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample N --contamination_frac 1.5 a.vcf",
         "contamination_frac"},
        {kPair + " --algo VOrez --tumor_sample T --normal_sample N --max_normal_alt_frac 0.1x a.vcf",
         "max_normal_alt_frac"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_NE(driver(c.args, &err), 0) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
    }
    // A run that fails leaves no output behind, not even under a hidden name.
    std::string err;
    EXPECT_NE(driver(kPair + " --algo VOrez" + kAnnotations +
                         " --call_stats_out left.cs.txt --stdcov_out nodir/x.wig left.vcf.gz",
                     &err),
              0);
    EXPECT_EQ(shell("ls -a | grep left || true"), "");
}

}  // namespace

}  // namespace plx
