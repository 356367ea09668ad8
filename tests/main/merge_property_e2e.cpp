// Merges of drawn scatter-gather pipelines against the unsharded run: from a
// seed, a shard layout over a small repeat-rich genome, the partials' order,
// compression and index, and a merge in one to three levels, for the
// Rivavozeze VCF and gVCF, a DAROdovov joint genotyping and a ZAvuzevuredo
// VCF. Shards are cut down to one base, a few bases before a SNP, where the
// job before calls on past its end. A merge without
// one partial is refused, also among partials of jobs run with --interval
// alone, which record no shard and may call their edges otherwise. The program's
// options (scripts/merge_property passes them): --merge_seeds=<first>-<last>
// or a comma list, else the fixed seeds below; --merge_dir=<dir> makes the
// data there, or uses what an earlier run made, and keeps it with the files
// of failed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;
using testsupport::readFile;

// Together they draw every kind of layout, form and plan (see kFeatures).
const std::vector<unsigned> kCiSeeds = {10, 39, 123, 195};

struct ContigSpec {
    const char* name;
    long length;
};
const ContigSpec kContigs[] = {{"ctgA", 30000}, {"ctgB", 20000}, {"ctgC", 24000}, {"ctgD", 12000}};
constexpr size_t kContigCount = sizeof kContigs / sizeof kContigs[0];
// ctgC:15001-19000 gets no reads.
constexpr size_t kHoleContig = 2;
constexpr long kHoleStart = 15000, kHoleEnd = 19000;

struct Target {
    size_t contig;
    long start, end;  // 0-based, half-open
};
// Gaps wide enough that some shards hold no target; none on ctgC before
// 20 kb.
const Target kTargets[] = {{0, 1000, 3000}, {0, 6000, 6600},  {0, 14000, 18000}, {0, 25000, 29500},
                           {1, 500, 2500},  {1, 9000, 15000}, {2, 20000, 22000}, {3, 3000, 9000}};

// SNPs put into the genome the reads come from, each sample homozygous for
// them: the short shards are cut a few bases before them, where the job
// before calls on past its end. Away from contig ends, the hole, the
// duplicated segments; some inside targets.
struct Planted {
    size_t contig;
    long pos;  // 0-based
};
const Planted kPlanted[] = {{0, 2000},  {0, 6550},  {0, 11000}, {0, 16000}, {0, 27000},
                            {1, 1500},  {1, 5000},  {1, 10500}, {2, 3000},  {2, 21000},
                            {3, 4000},  {3, 8500}};

long contigOffset(size_t c) {
    long at = 0;
    for (size_t i = 0; i < c; ++i) at += kContigs[i].length;
    return at;
}
long genomeLength() {
    return contigOffset(kContigCount);
}

// The value of the program's option that begins with flag; "" when none.
std::string option(const std::string& flag) {
    for (const std::string& arg : testsupport::programArguments())
        if (arg.starts_with(flag)) return arg.substr(flag.size());
    return "";
}

// ---------------------------------------------------------------- the data

// A contig's bases: random, strewn with tandem repeats of short units (1-6
// bases) and of longer ones (15-60 bases), and AT-rich low-complexity runs.
std::string repeatRichBases(std::mt19937& random, size_t length) {
    const auto bases = [&](size_t n, const char* alphabet, unsigned size) {
        std::string s(n, 'A');
        for (char& b : s) b = alphabet[random() % size];
        return s;
    };
    std::string s;
    while (s.size() < length) {
        const unsigned r = random() % 1000;
        if (r < 4) {
            const std::string unit = bases(1 + random() % 6, "ACGT", 4);
            for (unsigned k = 6 + random() % 25; k > 0; --k) s += unit;
        } else if (r < 5) {
            const std::string unit = bases(15 + random() % 46, "ACGT", 4);
            for (unsigned k = 3 + random() % 6; k > 0; --k) s += unit;
        } else if (r < 6) {
            for (unsigned k = 100 + random() % 201; k > 0; --k)
                s += random() % 10 ? "AT"[random() % 2] : "CG"[random() % 2];
        } else {
            s += "ACGT"[random() % 4];
        }
    }
    s.resize(length);
    return s;
}

// Made once for all seeds, in one directory: ref.fa (+ .fai, bwa index) of
// the four contigs with two duplicated segments, s1.bam and s2.bam (20x
// wgsim pairs of two samples, each with its own mutations and the planted
// SNPs, aligned with bwa mem; none from the hole of ctgC), targets.bed, and
// the unsharded runs: whole.vcf.gz, whole.g.vcf.gz and whole.z.vcf.gz
// (ZAvuzevuredo, tumour alone) of s1, the same under the targets
// (twhole.*), s2.g.vcf.gz, and DAROdovov over the two gVCFs (joint.vcf.gz,
// tjoint.vcf.gz under the targets).
class PropertyData {
  public:
    static PropertyData& get() {
        static PropertyData data;
        return data;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
    std::string error;  // empty when the data was made

  private:
    PropertyData() : path(option("--merge_dir=")) {
        if (path.empty()) {
            temporary = std::make_unique<testsupport::TempDir>();
            path = temporary->path;
        }
        std::filesystem::create_directories(path);
        path = std::filesystem::canonical(path).string();
        if (!std::filesystem::exists(file("tjoint.vcf.gz")) ||
            !std::filesystem::exists(file("twhole.z.vcf.gz")))
            make();
    }

    std::unique_ptr<testsupport::TempDir> temporary;

    bool step(const std::string& command) {
        const std::string log = file("make.log");
        if (testsupport::run("cd " + quote(path) + " && (" + command + ") >" + quote(log) +
                             " 2>&1") == 0)
            return true;
        error = command + ":\n" + readFile(log);
        return false;
    }

    void make() {
        std::mt19937 random(20250917);
        std::vector<std::string> seqs;
        for (const ContigSpec& c : kContigs)
            seqs.push_back(repeatRichBases(random, size_t(c.length)));
        // A segment of ctgA again in ctgC with 1% of its bases changed, and
        // another one in ctgB unchanged.
        for (size_t i = 0; i < 1500; ++i) {
            const char b = seqs[0][5000 + i];
            seqs[2][8000 + i] = random() % 100 ? b : "ACGT"[random() % 4];
        }
        seqs[1].replace(12000, 800, seqs[0], 20000, 800);
        std::vector<std::string> simSeqs = seqs;
        for (const Planted& v : kPlanted) {
            char& b = simSeqs[v.contig][size_t(v.pos)];
            b = "ACGT"[(std::string("ACGT").find(b) + 1) % 4];
        }
        std::string ref, sim;
        for (size_t c = 0; c < kContigCount; ++c) {
            ref += ">" + std::string(kContigs[c].name) + "\n" + seqs[c] + "\n";
            if (c == kHoleContig) {
                sim += ">ctgC_left\n" + simSeqs[c].substr(0, size_t(kHoleStart)) +
                       "\n>ctgC_right\n" + simSeqs[c].substr(size_t(kHoleEnd)) + "\n";
            } else {
                sim += ">" + std::string(kContigs[c].name) + "\n" + simSeqs[c] + "\n";
            }
        }
        testsupport::writeFile(file("ref.fa"), ref);
        testsupport::writeFile(file("sim.fa"), sim);
        std::string bed;
        for (const Target& t : kTargets) {
            bed += std::string(kContigs[t.contig].name) + "\t" + std::to_string(t.start) + "\t" +
                   std::to_string(t.end) + "\n";
        }
        testsupport::writeFile(file("targets.bed"), bed);
        const std::string pairs = std::to_string(genomeLength() * 20 / 200);
        const std::string driver = quote(DRIVER) + " -t 2 -r ref.fa";
        // A fixed batch size (-K) keeps bwa's output whatever its threads.
        if (!step("samtools faidx ref.fa && bwa index ref.fa")) return;
        for (const std::string s : {"1", "2"}) {
            if (!step("wgsim -S 1" + s + " -N " + pairs +
                      " -1 100 -2 100 -e 0.002 -r 0.003 sim.fa " + "s" + s + "_1.fq s" + s +
                      "_2.fq && bwa mem -t 2 -K 10000000 -R " + "'@RG\\tID:s" + s + "\\tSM:sample" +
                      s + "\\tPL:ILLUMINA' ref.fa s" + s + "_1.fq s" + s +
                      "_2.fq | samtools sort -o s" + s + ".bam - && samtools index s" + s +
                      ".bam && rm s" + s + "_1.fq s" + s + "_2.fq"))
                return;
        }
        const std::string zav = " --algo ZAvuzevuredo --tumor_sample sample1 ";
        if (!step(driver + " -i s1.bam --algo Rivavozeze whole.vcf.gz --algo Rivavozeze" +
                  " --emit_mode gvcf whole.g.vcf.gz" + zav + "whole.z.vcf.gz") ||
            !step(driver + " -i s1.bam --interval targets.bed --algo Rivavozeze twhole.vcf.gz" +
                  " --algo Rivavozeze --emit_mode gvcf twhole.g.vcf.gz" + zav +
                  "twhole.z.vcf.gz") ||
            !step(driver + " -i s2.bam --algo Rivavozeze --emit_mode gvcf s2.g.vcf.gz") ||
            !step(driver + " --algo DAROdovov -v whole.g.vcf.gz -v s2.g.vcf.gz joint.vcf.gz") ||
            !step(driver + " --interval targets.bed --algo DAROdovov -v whole.g.vcf.gz" +
                  " -v s2.g.vcf.gz tjoint.vcf.gz"))
            return;
    }
};

// The data lines of a VCF, plain or compressed; the status of the read.
std::vector<std::string> records(const std::string& path, int* status = nullptr) {
    const std::string text = testsupport::capture((path.ends_with(".gz") ? "bgzip -dc " : "cat ") +
                                                      quote(path) + " | { grep -v '^#' || true; }",
                                                  status);
    return testsupport::lines(text);
}

// ---------------------------------------------------------------- a draw

// What a draw can hold; a seed's draw lists the ones it has, and the fixed
// seeds hold all of them together.
const char* const kFeatures[] = {
    "cut across contigs",
    "whole contig",
    "shard of ranges on two contigs",
    "shard of ranges on one contig",
    "shard without reads",
    "empty partial before an earlier one",
    "targets",
    "shard without targets",
    "partial left out (no targets)",
    "--interval only",
    "--interval only under targets",
    "gz own index",
    "gz tabix index",
    "gz no index",
    "plain own index",
    "plain no index",
    "bgzip -d",
    "1 level",
    "2 levels",
    "3 levels",
    "plain merged file",
    "merged files meeting inside a contig",
    "missing piece refused",
    "missing piece among --interval only partials",
    "one-base shard before a SNP",
    "short shard before a SNP",
    "shard of ranges around a short shard",
    "short last piece of a contig",
};

enum Form { kGzOwn, kGzTabix, kGzNone, kPlainOwn, kPlainNone, kDecompressed, kForms };
const char* const kFormNames[] = {"gz own index",    "gz tabix index", "gz no index",
                                  "plain own index", "plain no index", "bgzip -d"};

// The four merged outputs of every draw.
enum Kind { kVcf, kGvcf, kJoint, kZav, kKinds };
const char* const kKindNames[] = {"Rivavozeze VCF", "Rivavozeze gVCF", "DAROdovov",
                                  "ZAvuzevuredo"};
const char* const kKindPrefix[] = {"v", "g", "j", "z"};

// A stretch of the genome in linear coordinates: [start, end).
struct Piece {
    long start = 0, end = 0;
    bool work = true;  // holds targets (always, without a target list)
};

struct Shard {
    std::vector<size_t> pieces;  // in genome order
    // Its ranges ran again as a job restricted by --interval alone, whose
    // partial stands for the shard's in the merges of pieces mixed.
    bool intervalJob = false;
    bool leftOut = false;  // not merged: held no target
    Form forms[kKinds] = {};
};

// A file of the merge plan: a partial (shard) or a merged file (step).
struct Item {
    std::vector<size_t> pieces;
    int shard = -1;
    int step = -1;
};

struct Step {
    int level = 1;
    std::vector<size_t> inputs;         // items
    size_t output = 0;                  // item
    bool plain = false;                 // the merged file is .vcf (the last is always .vcf.gz)
    std::vector<size_t> order[kKinds];  // the inputs as each merge gives them
};

struct Draw {
    unsigned seed = 0;
    bool targeted = false;
    std::vector<Piece> pieces;
    std::vector<Shard> shards;
    std::vector<Item> items;
    std::vector<Step> steps;  // in order; the last gives the final output
    int levels = 1;
    int holed = -1;  // the shard missing from the merge that must be refused
    std::vector<size_t> holedOrder[kKinds];  // the shards that merge gives
    std::vector<size_t> mixedOrder[kKinds];  // every shard, in the merge of pieces mixed
    std::set<std::string> features;
};

// "ctgA:1-500" pieces of [start, end) per contig, a whole contig by name.
std::vector<std::string> rangesOf(const Piece& p) {
    std::vector<std::string> out;
    for (size_t c = 0; c < kContigCount; ++c) {
        const long at = contigOffset(c), from = std::max(p.start, at),
                   to = std::min(p.end, at + kContigs[c].length);
        if (from >= to) continue;
        out.push_back(from == at && to == at + kContigs[c].length
                          ? std::string(kContigs[c].name)
                          : std::string(kContigs[c].name) + ":" + std::to_string(from - at + 1) +
                                "-" + std::to_string(to - at));
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

std::string pieceText(const Piece& p) {
    return joined(rangesOf(p), ",");
}

size_t contigAt(long linear) {
    size_t c = 0;
    while (c + 1 < kContigCount && linear >= contigOffset(c + 1)) ++c;
    return c;
}

bool overlapsTargets(long start, long end) {
    for (const Target& t : kTargets) {
        const long at = contigOffset(t.contig);
        if (at + t.start < end && start < at + t.end) return true;
    }
    return false;
}

// The pieces of the items, in genome order, grouped into the shortest runs
// that no item reaches out of: the sets of items a merge can join with no
// hole. Each run lists its items in the order of their first piece.
std::vector<std::vector<size_t>> closedRuns(const Draw& d, const std::vector<size_t>& items) {
    std::map<size_t, size_t> itemOfPiece;  // ordered by piece: genome order
    for (size_t id : items)
        for (size_t p : d.items[id].pieces) itemOfPiece[p] = id;
    const std::vector<std::pair<size_t, size_t>> order(itemOfPiece.begin(), itemOfPiece.end());
    std::map<size_t, size_t> lastAt;  // item: index in order of its last piece
    for (size_t i = 0; i < order.size(); ++i) lastAt[order[i].second] = i;
    std::vector<std::vector<size_t>> runs;
    for (size_t i = 0; i < order.size();) {
        std::vector<size_t> run;
        size_t reach = lastAt[order[i].second];
        for (; i <= reach; ++i) {
            reach = std::max(reach, lastAt[order[i].second]);
            if (std::find(run.begin(), run.end(), order[i].second) == run.end())
                run.push_back(order[i].second);
        }
        runs.push_back(run);
    }
    return runs;
}

size_t addStep(Draw& d, int level, std::vector<size_t> inputs, bool plain) {
    Item merged;
    merged.step = int(d.steps.size());
    for (size_t id : inputs)
        merged.pieces.insert(merged.pieces.end(), d.items[id].pieces.begin(),
                             d.items[id].pieces.end());
    std::sort(merged.pieces.begin(), merged.pieces.end());
    d.items.push_back(merged);
    Step step;
    step.level = level;
    step.inputs = std::move(inputs);
    step.output = d.items.size() - 1;
    step.plain = plain;
    d.steps.push_back(std::move(step));
    return d.items.size() - 1;
}

Draw drawOf(unsigned seed) {
    Draw d;
    d.seed = seed;
    std::mt19937 random(seed * 7919u + 17u);
    const auto chance = [&](unsigned n) { return random() % n == 0; };  // 1 in n
    d.targeted = chance(2);
    if (d.targeted) d.features.insert("targets");

    // Cuts: at contig ends, around a stretch inside the hole of ctgC, in
    // the gaps between targets and anywhere, no two within 100 bases but
    // those of the short shards below.
    const long genome = genomeLength();
    const size_t pieceCount = 4 + random() % 7;
    std::set<long> cuts;
    const auto tryCut = [&](long at) {
        if (at <= 100 || at >= genome - 100) return;
        for (long c : cuts)
            if (std::labs(c - at) < 100) return;
        cuts.insert(at);
    };
    // Short shards, drawn apart from the rest: one of 1 to 40 bases between
    // two others, cut a few bases before a planted SNP, where the job before
    // calls on past its end, over it (one base) or into the one after; and
    // a contig's last piece as short as the remainder of a scatter cut at a
    // fixed size.
    std::mt19937 shortRandom(seed * 104729u + 3u);
    long shortStart = -1;
    if (shortRandom() % 3 != 0) {
        const Planted& v = kPlanted[shortRandom() % (sizeof kPlanted / sizeof kPlanted[0])];
        const long length = shortRandom() % 2 ? 1 : 2 + long(shortRandom() % 39);
        shortStart = contigOffset(v.contig) + v.pos - 1 - long(shortRandom() % 5);
        cuts.insert(shortStart);
        cuts.insert(shortStart + length);
        d.features.insert(length == 1 ? "one-base shard before a SNP" : "short shard before a SNP");
    }
    if (shortRandom() % 4 == 0) {
        const size_t c = shortRandom() % kContigCount;
        const long end = contigOffset(c) + kContigs[c].length;
        cuts.insert(end - 1 - long(shortRandom() % 40));
        if (end < genome) cuts.insert(end);
        d.features.insert("short last piece of a contig");
    }
    while (cuts.size() + 1 < pieceCount) {
        switch (random() % 8) {
            case 0:
            case 1:
                cuts.insert(contigOffset(1 + random() % (kContigCount - 1)));
                break;
            case 2:
                tryCut(contigOffset(kHoleContig) + kHoleStart + 300);
                tryCut(contigOffset(kHoleContig) + kHoleEnd - 300);
                break;
            case 3: {
                const Target& t = kTargets[random() % (sizeof kTargets / sizeof kTargets[0])];
                tryCut(contigOffset(t.contig) + t.end + 1 + long(random() % 400));
                break;
            }
            default:
                tryCut(1 + long(random() % uint32_t(genome - 1)));
        }
    }
    long from = 0;
    cuts.insert(genome);
    for (long at : cuts) {
        Piece p{from, at, !d.targeted || overlapsTargets(from, at)};
        d.pieces.push_back(p);
        if (contigAt(from) != contigAt(at - 1)) d.features.insert("cut across contigs");
        for (const std::string& r : rangesOf(p))
            if (r.find(':') == std::string::npos) d.features.insert("whole contig");
        const long hole = contigOffset(kHoleContig);
        if (from >= hole + kHoleStart + 200 && at <= hole + kHoleEnd - 200)
            d.features.insert("shard without reads");
        if (!p.work) d.features.insert("shard without targets");
        from = at;
    }

    // One shard a piece, and up to two shards of pieces that are not
    // neighbours, half of them on one contig when there are such; some
    // times one of the pieces on both sides of the short shard and the
    // other.
    for (size_t i = 0; i < d.pieces.size(); ++i) d.shards.push_back(Shard{{i}});
    if (shortStart >= 0 && shortRandom() % 3 == 0) {
        size_t p = 0;
        while (d.pieces[p].start != shortStart) ++p;
        d.shards[p - 1].pieces.push_back(p + 1);
        d.shards.erase(d.shards.begin() + long(p + 1));
        d.features.insert("shard of ranges around a short shard");
    }
    for (unsigned joins = random() % 3; joins > 0; --joins) {
        std::vector<size_t> singles;
        for (size_t s = 0; s < d.shards.size(); ++s)
            if (d.shards[s].pieces.size() == 1) singles.push_back(s);
        if (singles.empty()) break;
        const size_t a = singles[random() % singles.size()], pa = d.shards[a].pieces[0];
        std::vector<size_t> later, sameContig;
        for (size_t b : singles) {
            const size_t pb = d.shards[b].pieces[0];
            if (pb < pa + 2) continue;
            later.push_back(b);
            if (contigAt(d.pieces[pa].end - 1) == contigAt(d.pieces[pb].start))
                sameContig.push_back(b);
        }
        const std::vector<size_t>& from = !sameContig.empty() && chance(2) ? sameContig : later;
        if (from.empty()) continue;
        const size_t b = from[random() % from.size()], pb = d.shards[b].pieces[0];
        d.shards[a].pieces.push_back(pb);
        d.shards.erase(d.shards.begin() + long(b));
        const bool oneContig = contigAt(d.pieces[pa].start) == contigAt(d.pieces[pb].end - 1);
        d.features.insert(oneContig ? "shard of ranges on one contig"
                                    : "shard of ranges on two contigs");
    }

    // Some jobs run again restricted by --interval alone (under targets:
    // only jobs that hold some).
    if (chance(3)) {
        for (unsigned n = 1 + random() % 2; n > 0; --n) {
            Shard& s = d.shards[random() % d.shards.size()];
            bool work = false;
            for (size_t p : s.pieces) work = work || d.pieces[p].work;
            if (work) s.intervalJob = true;
        }
    }
    for (const Shard& s : d.shards) {
        if (s.intervalJob)
            d.features.insert(d.targeted ? "--interval only under targets" : "--interval only");
    }

    // Under targets, jobs that held none may be left out of the merges
    // when the jobs beside them record their ranges.
    const auto shardOfPiece = [&](size_t p) {
        for (size_t s = 0; s < d.shards.size(); ++s)
            for (size_t q : d.shards[s].pieces)
                if (q == p) return s;
        return size_t(0);
    };
    if (d.targeted && chance(2)) {
        for (Shard& s : d.shards) {
            bool work = false, recordedBeside = true;
            for (size_t p : s.pieces) {
                work = work || d.pieces[p].work;
                if (p > 0 && d.shards[shardOfPiece(p - 1)].intervalJob) recordedBeside = false;
                if (p + 1 < d.pieces.size() && d.shards[shardOfPiece(p + 1)].intervalJob)
                    recordedBeside = false;
            }
            if (!work && recordedBeside && chance(2)) s.leftOut = true;
        }
    }
    for (const Shard& s : d.shards)
        if (s.leftOut) d.features.insert("partial left out (no targets)");

    for (Shard& s : d.shards) {
        for (Form& f : s.forms) {
            f = Form(random() % kForms);
            d.features.insert(kFormNames[f]);
        }
    }

    // The plan: at each level below the last, runs of files with no hole
    // between them, some merged, some passed on; the last level joins all.
    std::vector<size_t> current;
    for (size_t s = 0; s < d.shards.size(); ++s) {
        if (d.shards[s].leftOut) continue;
        Item item;
        item.pieces = d.shards[s].pieces;
        item.shard = int(s);
        d.items.push_back(item);
        current.push_back(d.items.size() - 1);
    }
    const int levels = 1 + int(random() % 3);
    for (int level = 1; level < levels; ++level) {
        const std::vector<std::vector<size_t>> runs = closedRuns(d, current);
        std::vector<std::vector<size_t>> groups;
        for (const auto& run : runs) {
            if (groups.empty() || chance(2)) groups.emplace_back();
            groups.back().insert(groups.back().end(), run.begin(), run.end());
        }
        std::vector<size_t> next;
        bool merged = false;
        for (size_t g = 0; g < groups.size(); ++g) {
            // The last group is merged when none was, so that the level is one.
            const bool last = g + 1 == groups.size();
            if (groups[g].size() >= 2 && groups.size() >= 2 && (!chance(4) || (last && !merged))) {
                next.push_back(addStep(d, level, groups[g], chance(3)));
                merged = true;
            } else {
                next.insert(next.end(), groups[g].begin(), groups[g].end());
            }
        }
        current = next;
        if (!merged) break;
        d.levels = level + 1;
    }
    addStep(d, d.levels, current, false);
    d.features.insert(std::to_string(d.levels) + (d.levels == 1 ? " level" : " levels"));
    for (const Step& step : d.steps)
        if (step.plain) d.features.insert("plain merged file");
    for (size_t p = 0; p + 1 < d.pieces.size(); ++p) {
        if (d.pieces[p + 1].start == contigOffset(contigAt(d.pieces[p + 1].start))) continue;
        for (const Step& step : d.steps) {
            int sides = 0, merged = 0;
            for (size_t id : step.inputs) {
                for (size_t q : d.items[id].pieces) {
                    if (q != p && q != p + 1) continue;
                    ++sides;
                    merged += d.items[id].shard < 0;
                }
            }
            if (sides < 2) continue;
            if (merged > 0) d.features.insert("merged files meeting inside a contig");
            break;
        }
    }

    // The merge that must be refused: every partial but one with a piece
    // that held work between pieces of the others (a merge cannot tell a
    // partial missing before the first range or after the last).
    std::vector<int> candidates;
    for (size_t s = 0; s < d.shards.size(); ++s) {
        if (d.shards[s].leftOut) continue;
        size_t first = d.pieces.size(), last = 0;
        for (size_t o = 0; o < d.shards.size(); ++o) {
            if (o == s || d.shards[o].leftOut) continue;
            for (size_t p : d.shards[o].pieces) {
                // The list of a job restricted by --interval alone holds
                // only its targets.
                if (d.shards[o].intervalJob && !d.pieces[p].work) continue;
                first = std::min(first, p);
                last = std::max(last, p);
            }
        }
        bool between = false;
        for (size_t p : d.shards[s].pieces)
            between = between || (d.pieces[p].work && first < p && p < last);
        if (between) candidates.push_back(int(s));
    }
    if (!candidates.empty()) {
        d.holed = candidates[random() % candidates.size()];
        d.features.insert("missing piece refused");
        for (size_t s = 0; s < d.shards.size(); ++s) {
            if (int(s) != d.holed && d.shards[s].intervalJob && !d.shards[s].leftOut)
                d.features.insert("missing piece among --interval only partials");
        }
    }

    // The order of every merge's files, for each kind of output.
    const auto shuffled = [&](std::vector<size_t> v) {
        for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[random() % i]);
        return v;
    };
    for (int k = 0; k < kKinds; ++k) {
        for (Step& step : d.steps) step.order[k] = shuffled(step.inputs);
        bool mixed = false;
        for (size_t s = 0; s < d.shards.size(); ++s) {
            if (d.shards[s].leftOut) continue;
            if (d.holed >= 0 && int(s) != d.holed) d.holedOrder[k].push_back(s);
            d.mixedOrder[k].push_back(s);
            mixed = mixed || d.shards[s].intervalJob;
        }
        d.holedOrder[k] = shuffled(d.holedOrder[k]);
        d.mixedOrder[k] = mixed ? shuffled(d.mixedOrder[k]) : std::vector<size_t>();
    }
    // A partial of the VCF that holds no record (no reads, or no targets)
    // given before one that lies earlier.
    const auto empty = [&](const Item& it) {
        if (it.shard < 0) return false;
        const long hole = contigOffset(kHoleContig);
        for (size_t p : it.pieces) {
            const Piece& pc = d.pieces[p];
            if (pc.work &&
                !(pc.start >= hole + kHoleStart + 200 && pc.end <= hole + kHoleEnd - 200))
                return false;
        }
        return true;
    };
    for (const Step& step : d.steps) {
        for (size_t i = 0; i < step.order[kVcf].size(); ++i) {
            const Item& it = d.items[step.order[kVcf][i]];
            for (size_t j = i + 1; j < step.order[kVcf].size(); ++j) {
                if (empty(it) && d.items[step.order[kVcf][j]].pieces[0] < it.pieces[0])
                    d.features.insert("empty partial before an earlier one");
            }
        }
    }
    return d;
}

// The partial a job writes: of the shard's ranges, or (interval) of the same
// ranges given as --interval alone.
std::string partialName(const Draw& d, size_t shard, Kind kind, bool interval = false) {
    const Form f = d.shards[shard].forms[kind];
    const std::string base = std::string(interval ? "i" : "") +
                             (kind == kJoint ? "j" : kind == kZav ? "z" : "p") +
                             std::to_string(shard) + (kind == kGvcf ? ".g" : "");
    return base + (f == kPlainOwn || f == kPlainNone ? ".vcf" : ".vcf.gz");
}

// The name the merges read: what bgzip -d leaves.
std::string mergedName(const Draw& d, size_t shard, Kind kind, bool interval = false) {
    const std::string name = partialName(d, shard, kind, interval);
    return d.shards[shard].forms[kind] == kDecompressed ? name.substr(0, name.size() - 3) : name;
}

std::string itemName(const Draw& d, size_t item, Kind kind) {
    const Item& it = d.items[item];
    if (it.shard >= 0) return mergedName(d, size_t(it.shard), kind);
    const Step& step = d.steps[size_t(it.step)];
    const bool last = size_t(it.step) + 1 == d.steps.size();
    return std::string(kKindPrefix[kind]) + (last ? "final" : "m" + std::to_string(it.step)) +
           (step.plain ? ".vcf" : ".vcf.gz");
}

std::string describe(const Draw& d) {
    std::string text = "draw of seed " + std::to_string(d.seed) + ": " +
                       (d.targeted ? "--interval targets.bed on every run, " : "no target list, ") +
                       std::to_string(d.levels) + (d.levels == 1 ? " level\n" : " levels\n");
    text += "pieces:";
    for (size_t i = 0; i < d.pieces.size(); ++i)
        text += " [" + std::to_string(i) + "] " + pieceText(d.pieces[i]) +
                (d.pieces[i].work ? "" : " (no targets)");
    text += "\nshards (vcf / gvcf / joint / zav forms):\n";
    for (size_t s = 0; s < d.shards.size(); ++s) {
        const Shard& sh = d.shards[s];
        std::vector<std::string> values;
        for (size_t p : sh.pieces) values.push_back(pieceText(d.pieces[p]));
        text += "  p" + std::to_string(s) + ": --shard " + joined(values, " --shard ") +
                (sh.intervalJob ? " (again as i" + std::to_string(s) + ": --interval " +
                                      joined(values, ",") + ")"
                                : "") +
                "  [" + kFormNames[sh.forms[0]] + " / " + kFormNames[sh.forms[1]] + " / " +
                kFormNames[sh.forms[2]] + " / " + kFormNames[sh.forms[3]] + "]" +
                (sh.leftOut ? "  left out" : "") +
                (int(s) == d.holed ? "  (the missing piece)" : "") + "\n";
    }
    text += "plan (files as given to the vcf / gvcf / joint / zav merges):\n";
    const auto names = [&](const std::vector<size_t>& items) {
        std::vector<std::string> out;
        for (size_t id : items) {
            const Item& it = d.items[id];
            out.push_back(std::string(it.shard >= 0 ? "p" : "m") +
                          std::to_string(it.shard >= 0 ? it.shard : it.step));
        }
        return joined(out, " ");
    };
    for (const Step& step : d.steps) {
        text += "  level " + std::to_string(step.level) + ": m" +
                std::to_string(d.items[step.output].step) + (step.plain ? " (plain)" : "") + " = " +
                names(step.order[kVcf]) + " / " + names(step.order[kGvcf]) + " / " +
                names(step.order[kJoint]) + " / " + names(step.order[kZav]) + "\n";
    }
    text += "features: " +
            joined(std::vector<std::string>(d.features.begin(), d.features.end()), ", ") + "\n";
    return text;
}

// ---------------------------------------------------------------- checks

struct GvcfLine {
    std::vector<std::string> cols;
    long end = 0;
    bool block = false;
    long pos() const { return std::stol(cols[1]); }
};

GvcfLine parseGvcf(const std::string& line) {
    GvcfLine g;
    g.cols = testsupport::splitTabs(line);
    if (g.cols.size() < 10) return g;
    g.block = g.cols[4] == "<NON_REF>" && g.cols[7].rfind("END=", 0) == 0;
    g.end = g.block ? std::stol(g.cols[7].substr(4)) : g.pos();
    return g;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        const size_t next = text.find(separator, at);
        out.push_back(text.substr(at, next == std::string::npos ? next : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

// A sample field of a record by its FORMAT key; "" when absent.
std::string sampleField(const GvcfLine& g, const std::string& key) {
    const std::vector<std::string> names = split(g.cols[8], ':'), values = split(g.cols[9], ':');
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == key) return values[i];
    return "";
}

// The GQ bands of a gVCF header: [min, max) of each ##GVCFBlock line.
std::vector<std::pair<long, long>> gqBands(const std::string& path) {
    std::vector<std::pair<long, long>> bands;
    const std::string text =
        testsupport::capture("bgzip -dc " + quote(path) + " | grep '^##GVCFBlock'");
    for (const std::string& line : testsupport::lines(text)) {
        long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "##GVCFBlock%*[^=]=minGQ=%ld(inclusive),maxGQ=%ld", &lo,
                        &hi) == 2)
            bands.emplace_back(lo, hi);
    }
    return bands;
}

int bandOf(const std::vector<std::pair<long, long>>& bands, const std::string& gq) {
    const long g = std::atol(gq.c_str());
    for (size_t i = 0; i < bands.size(); ++i)
        if (bands[i].first <= g && g < bands[i].second) return int(i);
    return -1;
}

// Up to three lines of each side from line i on.
std::string around(const std::vector<std::string>& got, size_t gi,
                   const std::vector<std::string>& want, size_t wi) {
    std::string text =
        "got (line " + std::to_string(gi + 1) + " of " + std::to_string(got.size()) + "):\n";
    for (size_t k = gi; k < got.size() && k < gi + 3; ++k) text += "  " + got[k] + "\n";
    text += "want (line " + std::to_string(wi + 1) + " of " + std::to_string(want.size()) + "):\n";
    for (size_t k = wi; k < want.size() && k < wi + 3; ++k) text += "  " + want[k] + "\n";
    return text;
}

// "" when equal, else the first difference.
std::string compareExactly(const std::vector<std::string>& got,
                           const std::vector<std::string>& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "";
    return "records differ from the unsharded run's at record " + std::to_string(i + 1) + "\n" +
           around(got, i, want, i);
}

// As compareExactly, but a reference block of want that runs over a loose
// seam (contig, first position after it) may come as blocks that abut at
// such seams, cover its span and keep its GT and GQ band.
std::string compareGvcf(const std::vector<std::string>& got, const std::vector<std::string>& want,
                        const std::set<std::pair<std::string, long>>& seams,
                        const std::vector<std::pair<long, long>>& bands) {
    size_t gi = 0, wi = 0;
    const auto fail = [&](const std::string& why) {
        return "records differ from the unsharded run's at record " + std::to_string(wi + 1) + why +
               "\n" + around(got, gi, want, wi);
    };
    for (; wi < want.size(); ++wi) {
        const GvcfLine w = parseGvcf(want[wi]);
        bool loose = false;
        if (w.block) {
            for (const auto& [contig, at] : seams)
                loose = loose || (contig == w.cols[0] && w.pos() < at && at <= w.end);
        }
        if (!loose || (gi < got.size() && got[gi] == want[wi])) {
            if (gi >= got.size() || got[gi] != want[wi]) return fail("");
            ++gi;
            continue;
        }
        for (long pos = w.pos(); pos <= w.end; ++gi) {
            if (gi >= got.size()) return fail("");
            const GvcfLine g = parseGvcf(got[gi]);
            const bool fits =
                g.block && g.cols[0] == w.cols[0] && g.pos() == pos && g.end <= w.end &&
                (pos != w.pos() || g.cols[3] == w.cols[3]) &&
                sampleField(g, "GT") == sampleField(w, "GT") &&
                bandOf(bands, sampleField(g, "GQ")) == bandOf(bands, sampleField(w, "GQ")) &&
                (g.end == w.end || seams.count({w.cols[0], g.end + 1}) > 0);
            if (!fits) {
                return fail(
                    " (a block there may be cut only at a seam of merged files, in blocks "
                    "that abut and keep its GQ band)");
            }
            pos = g.end + 1;
        }
    }
    if (gi < got.size()) return fail(" (records beyond the unsharded run's)");
    return "";
}

// ---------------------------------------------------------------- a seed

class SeedRun {
  public:
    SeedRun(const Draw& draw, const std::string& dir) : d(draw), dir(dir) {}

    // The failures of the seed, one paragraph each; empty when it holds.
    std::vector<std::string> failures;

    void run() {
        if (!runShards()) return;
        for (int k = 0; k < kKinds; ++k) {
            mergePlan(Kind(k));
            holedMerge(Kind(k));
            mixedMerge(Kind(k));
        }
    }

    // Every command run, in order, for the report.
    std::string log;

  private:
    const Draw& d;
    const std::string dir;
    struct Outcome {
        int status = -1;
        std::string err;
    };

    Outcome sh(const std::string& command) {
        log += "  " + command + "\n";
        Outcome o;
        const std::string err = dir + "/err.txt";
        o.status =
            testsupport::run("cd " + quote(dir) + " && " + command + " >/dev/null 2>" + quote(err));
        o.err = messages(readFile(err));
        return o;
    }

    // What a run says but its report of the machine and of its times: up to
    // ten lines.
    static std::string messages(const std::string& err) {
        static const char* const report[] = {
            "cmdline:",    "sw version:", "os version:",      "cpu vendor:",       " signature:",
            "  features:", "  extended:", "  amd bits:",      "     brand:",       "threads:",
            "algo:",       "reads:",      "input file size:", "output file size:", "overall:"};
        std::string out;
        int kept = 0;
        for (const std::string& line : testsupport::lines(err)) {
            bool noise = line.find(" calls ") != std::string::npos;
            for (const char* r : report) noise = noise || line.starts_with(r);
            if (noise) continue;
            if (++kept > 10) return out + "  ...\n";
            out += "  " + line + "\n";
        }
        return out;
    }

    // A merge leaves no hidden part behind, whatever its end.
    void noLeftovers(const std::string& what) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().starts_with(".")) {
                failures.push_back(what + " left " + entry.path().filename().string());
                std::filesystem::remove_all(entry.path());
            }
        }
    }

    bool shOk(const std::string& command) {
        const Outcome o = sh(command);
        if (o.status == 0) return true;
        failures.push_back("failed (" + std::to_string(o.status) + "): " + command + "\n" + o.err);
        return false;
    }

    static std::string driver() { return quote(DRIVER); }

    // The global options of shard s: its --shard values, or (interval) its
    // ranges as --interval alone.
    std::string placement(size_t s, bool interval) {
        const Shard& sh = d.shards[s];
        std::string options;
        if (!interval) {
            if (d.targeted) options += " --interval ../targets.bed";
            for (size_t p : sh.pieces) options += " --shard " + pieceText(d.pieces[p]);
            return options;
        }
        if (!d.targeted) {
            std::vector<std::string> values;
            for (size_t p : sh.pieces) values.push_back(pieceText(d.pieces[p]));
            return " --interval " + joined(values, ",");
        }
        // The targets within the job's ranges.
        std::string bed;
        for (const Target& t : kTargets) {
            const long at = contigOffset(t.contig);
            for (size_t p : sh.pieces) {
                const long from = std::max(at + t.start, d.pieces[p].start),
                           to = std::min(at + t.end, d.pieces[p].end);
                if (from < to)
                    bed += std::string(kContigs[t.contig].name) + "\t" + std::to_string(from - at) +
                           "\t" + std::to_string(to - at) + "\n";
            }
        }
        const std::string name = "p" + std::to_string(s) + ".bed";
        testsupport::writeFile(dir + "/" + name, bed);
        return " --interval " + name;
    }

    bool reform(size_t s, Kind kind, bool interval) {
        const std::string name = partialName(d, s, kind, interval);
        switch (d.shards[s].forms[kind]) {
            case kGzTabix:
                return shOk("tabix -f -p vcf " + name);
            case kGzNone:
                return shOk("rm " + name + ".tbi");
            case kPlainNone:
                return shOk("rm " + name + ".idx");
            case kDecompressed:
                return shOk("bgzip -d " + name + " && rm " + name + ".tbi");
            default:
                return true;
        }
    }

    bool runShards() {
        for (size_t s = 0; s < d.shards.size(); ++s) {
            for (const bool interval : {false, true}) {
                if (interval && !d.shards[s].intervalJob) continue;
                const std::string where = placement(s, interval);
                if (!shOk(driver() + " -t 2 -r ../ref.fa -i ../s1.bam" + where +
                          " --algo Rivavozeze " + partialName(d, s, kVcf, interval) +
                          " --algo Rivavozeze --emit_mode gvcf " +
                          partialName(d, s, kGvcf, interval) +
                          " --algo ZAvuzevuredo --tumor_sample sample1 " +
                          partialName(d, s, kZav, interval)) ||
                    !shOk(driver() + " -t 2 -r ../ref.fa" + where +
                          " --algo DAROdovov -v ../whole.g.vcf.gz -v ../s2.g.vcf.gz " +
                          partialName(d, s, kJoint, interval)))
                    return false;
                for (int k = 0; k < kKinds; ++k)
                    if (!reform(s, Kind(k), interval)) return false;
            }
        }
        return true;
    }

    // The unsharded run's output of the kind.
    std::string wholeOf(Kind kind) const {
        return PropertyData::get().file(std::string(d.targeted ? "t" : "") +
                                        (kind == kVcf    ? "whole.vcf.gz"
                                         : kind == kGvcf ? "whole.g.vcf.gz"
                                         : kind == kZav  ? "whole.z.vcf.gz"
                                                         : "joint.vcf.gz"));
    }

    std::string algoOf(Kind kind) const {
        return kind == kVcf    ? "Rivavozeze"
               : kind == kGvcf ? "Rivavozeze --emit_mode gvcf"
               : kind == kZav  ? "ZAvuzevuredo"
                               : "DAROdovov";
    }

    // A merged file reads back, as many records to bcftools as to us.
    bool readsBack(const std::string& name, const std::string& what) {
        if (name.ends_with(".gz") && !shOk("tabix -l " + name)) return false;
        int status = -1;
        const std::vector<std::string> ours = records(dir + "/" + name);
        const std::string counted = testsupport::capture(
            "cd " + quote(dir) + " && bcftools view -H " + name + " | wc -l", &status);
        if (status != 0 || std::atol(counted.c_str()) != long(ours.size())) {
            failures.push_back(what + ": bcftools view reads " + counted + " records of " + name +
                               ", the file holds " + std::to_string(ours.size()));
            return false;
        }
        return true;
    }

    // Where a merged gVCF may cut a reference block in two: where a merge
    // first joins two pieces that meet on one contig while one of them lies
    // in a merged file. Its blocks are final, ending where its jobs stopped
    // (a shard's job runs its last block on past its end), so the cut is
    // where the file on the left ends or, when that is a partial, where the
    // file on the right begins: (contig, the first position after the cut).
    std::set<std::pair<std::string, long>> looseSeams() {
        std::set<std::pair<std::string, long>> seams;
        const auto itemHolding = [&](const Step& step, size_t piece) -> const Item* {
            for (size_t id : step.inputs)
                for (size_t p : d.items[id].pieces)
                    if (p == piece) return &d.items[id];
            return nullptr;
        };
        const auto final = [&](const Item& it) { return it.shard < 0; };
        for (size_t p = 0; p + 1 < d.pieces.size(); ++p) {
            const long at = d.pieces[p + 1].start;
            const size_t c = contigAt(at);
            const long offset = contigOffset(c);
            if (at == offset) continue;
            for (const Step& step : d.steps) {
                const Item* left = itemHolding(step, p);
                const Item* right = itemHolding(step, p + 1);
                if (!left || !right) continue;
                if (!final(*left) && !final(*right)) break;
                // Only the records of the side's pieces next to the cut.
                long from = 0, to = kContigs[c].length + 1;
                for (size_t q : left->pieces)
                    if (q > p && contigAt(d.pieces[q].start) == c)
                        to = std::min(to, d.pieces[q].start - offset + 1);
                for (size_t q : right->pieces)
                    if (q < p + 1 && contigAt(d.pieces[q].end - 1) == c)
                        from = std::max(from, d.pieces[q].end - offset);
                const Item& side = final(*left) ? *left : *right;
                long cut = 0;
                for (const std::string& line :
                     records(dir + "/" + itemName(d, size_t(&side - d.items.data()), kGvcf))) {
                    const GvcfLine g = parseGvcf(line);
                    if (g.cols.size() < 10 || g.cols[0] != kContigs[c].name || g.pos() <= from ||
                        g.pos() >= to)
                        continue;
                    if (&side == left) cut = g.end + 1;
                    if (&side == right && cut == 0) cut = g.pos();
                }
                if (cut > 0) seams.insert({kContigs[c].name, cut});
                break;
            }
        }
        return seams;
    }

    // The plan's merges, each read back; the last one's records against the
    // unsharded run's.
    void mergePlan(Kind kind) {
        const std::string what = std::string(kKindNames[kind]);
        std::vector<std::string> emptyOnes;
        for (size_t s = 0; s < d.shards.size(); ++s)
            if (records(dir + "/" + mergedName(d, s, kind)).empty())
                emptyOnes.push_back("p" + std::to_string(s));
        for (const Step& step : d.steps) {
            std::vector<std::string> inputs;
            for (size_t id : step.order[kind]) inputs.push_back(itemName(d, id, kind));
            const std::string output = itemName(d, step.output, kind);
            const std::string given = joined(inputs, " ");
            const Outcome o =
                sh(driver() + " --algo " + algoOf(kind) + " --merge " + output + " " + given);
            noLeftovers(what + ": the merge into " + output);
            if (o.status != 0) {
                failures.push_back(what + ": merge of level " + std::to_string(step.level) +
                                   " into " + output + " of " + given + " failed (" +
                                   std::to_string(o.status) + "):\n" + o.err);
                return;
            }
            if (!readsBack(output, what)) return;
        }
        const std::string final = itemName(d, d.steps.back().output, kind);
        const std::vector<std::string> got = records(dir + "/" + final);
        const std::string whole = wholeOf(kind);
        const std::string wholeName = std::filesystem::path(whole).filename().string();
        const std::vector<std::string> want = records(whole);
        const std::string difference = kind == kGvcf
                                           ? compareGvcf(got, want, looseSeams(), gqBands(whole))
                                           : compareExactly(got, want);
        if (!difference.empty()) {
            failures.push_back(
                what + ": " + final + " against " + wholeName + " (" + std::to_string(got.size()) +
                " records, want " + std::to_string(want.size()) + "; partials without records: " +
                (emptyOnes.empty() ? "none" : joined(emptyOnes, " ")) + "): " + difference);
        }
    }

    // Every partial but the holed one, merged: refused, no output left; a
    // merge that cannot tell may go on only with a warning naming the
    // stretch.
    void holedMerge(Kind kind) {
        if (d.holed < 0) return;
        std::vector<std::string> inputs;
        for (size_t s : d.holedOrder[kind])
            inputs.push_back(mergedName(d, s, kind, d.shards[s].intervalJob));
        const std::string output = std::string(kKindPrefix[kind]) + "holed.vcf.gz";
        const std::string given = joined(inputs, " ");
        const Outcome o =
            sh(driver() + " --algo " + algoOf(kind) + " --merge " + output + " " + given);
        noLeftovers(std::string(kKindNames[kind]) + ": the merge into " + output);
        const Shard& missing = d.shards[size_t(d.holed)];
        // Judged from recorded ranges when the jobs on both sides of a piece
        // that held work ran with --shard.
        bool judged = false;
        for (size_t p : missing.pieces) {
            bool recorded = d.pieces[p].work;
            for (const Shard& sh : d.shards)
                for (size_t r : sh.pieces)
                    if ((r + 1 == p || r == p + 1) &&
                        (sh.intervalJob || sh.leftOut || &sh == &missing))
                        recorded = false;
            judged = judged || recorded;
        }
        const std::string what = std::string(kKindNames[kind]) + ": merge without p" +
                                 std::to_string(d.holed) + " (" + given + ")";
        const bool named = o.err.find("no partial file covers") != std::string::npos;
        // A job restricted by --interval alone calls its list's edges
        // otherwise, also where a shard's job beside called on past its end:
        // the two overlap, which is refused before a stretch that cannot be
        // judged is warned about.
        bool overlap = false;
        const size_t files = o.err.find("partial files "), at = o.err.find(" overlap at ");
        if (!judged && o.status == 1 && files != std::string::npos && at != std::string::npos) {
            for (const std::string& name : split(o.err.substr(files + 14, at - files - 14), ' '))
                overlap = overlap || name.starts_with("i");
        }
        if (o.status == 0) {
            if (judged || !named || o.err.find("arning") == std::string::npos) {
                failures.push_back(
                    what + " exits 0" +
                    (judged ? " though recorded ranges show the hole" : " with no warning") + "; " +
                    std::to_string(records(dir + "/" + output).size()) + " records\n" + o.err);
            }
        } else if ((!named && !overlap) || std::filesystem::exists(dir + "/" + output)) {
            failures.push_back(what + " refused without naming the stretch, or left its output:\n" +
                               o.err);
        }
        for (const char* index : {"", ".tbi"}) std::filesystem::remove(dir + "/" + output + index);
    }

    // Every partial, those of --interval-only jobs for their shards: a
    // merge that is refused says why and leaves nothing; one that is not
    // holds the unsharded run's records but within 1 kb of those jobs'
    // ranges, where they may call otherwise and their blocks end.
    void mixedMerge(Kind kind) {
        if (d.mixedOrder[kind].empty()) return;
        std::vector<std::string> inputs;
        std::vector<std::pair<std::string, std::pair<long, long>>> near;  // contig, [from, to]
        for (size_t s : d.mixedOrder[kind]) {
            const Shard& sh = d.shards[s];
            inputs.push_back(mergedName(d, s, kind, sh.intervalJob));
            if (!sh.intervalJob) continue;
            for (size_t p : sh.pieces) {
                for (size_t c = contigAt(d.pieces[p].start); c <= contigAt(d.pieces[p].end - 1);
                     ++c) {
                    const long at = contigOffset(c);
                    near.push_back(
                        {kContigs[c].name,
                         {std::max(d.pieces[p].start, at) - at + 1 - 1000,
                          std::min(d.pieces[p].end, at + kContigs[c].length) - at + 1000}});
                }
            }
        }
        const std::string output = std::string(kKindPrefix[kind]) + "mixed.vcf.gz";
        const std::string given = joined(inputs, " ");
        const Outcome o =
            sh(driver() + " --algo " + algoOf(kind) + " --merge " + output + " " + given);
        const std::string what = std::string(kKindNames[kind]) + ": merge of " + given;
        noLeftovers(what);
        if (o.status != 0) {
            if (o.status != 1 || o.err.find("Error") == std::string::npos ||
                std::filesystem::exists(dir + "/" + output))
                failures.push_back(what + " failed (" + std::to_string(o.status) +
                                   ") with no error, or left its output:\n" + o.err);
            return;
        }
        if (!readsBack(output, what)) return;
        const auto away = [&](const std::vector<std::string>& lines) {
            std::vector<std::string> out;
            for (const std::string& line : lines) {
                const GvcfLine g = parseGvcf(line);
                bool close = false;
                for (const auto& [contig, span] : near)
                    close = close ||
                            (g.cols[0] == contig && g.pos() <= span.second && g.end >= span.first);
                if (!close) out.push_back(line);
            }
            return out;
        };
        const std::string difference =
            compareExactly(away(records(dir + "/" + output)), away(records(wholeOf(kind))));
        if (!difference.empty())
            failures.push_back(what + ", away from the --interval jobs' ranges: " + difference);
        for (const char* index : {"", ".tbi"}) std::filesystem::remove(dir + "/" + output + index);
    }
};

// The seeds the command line names (--merge_seeds=1-200 or =3,7,12), else
// the fixed ones.
std::vector<unsigned> seedsToRun() {
    const std::string value = option("--merge_seeds=");
    if (value.empty()) return kCiSeeds;
    std::vector<unsigned> seeds;
    unsigned first = 0, last = 0;
    char dash = 0;
    if (std::sscanf(value.c_str(), "%u%c%u", &first, &dash, &last) == 3 && dash == '-') {
        for (unsigned s = first; s <= last; ++s) seeds.push_back(s);
        return seeds;
    }
    for (const std::string& s : split(value, ',')) seeds.push_back(unsigned(std::stoul(s)));
    return seeds;
}

TEST(MergeProperty, DrawnPipelinesMergeToTheUnshardedRecords) {
    for (const char* tool : {"samtools", "bcftools", "tabix", "bgzip", "bwa", "wgsim"})
        REQUIRE_PROGRAM(tool);
    const PropertyData& data = PropertyData::get();
    ASSERT_EQ(data.error, "") << "making the data in " << data.path << " failed";
    for (const char* name :
         {"whole.vcf.gz", "twhole.vcf.gz", "joint.vcf.gz", "tjoint.vcf.gz", "whole.z.vcf.gz"})
        ASSERT_GT(records(data.file(name)).size(), size_t(40)) << name;

    std::vector<unsigned> failed;
    for (unsigned seed : seedsToRun()) {
        const Draw d = drawOf(seed);
        const std::string dir = data.file("seed" + std::to_string(seed));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        SeedRun run(d, dir);
        run.run();
        if (run.failures.empty()) {
            std::printf("seed %u: ok\n", seed);
            std::fflush(stdout);
            std::filesystem::remove_all(dir);
            continue;
        }
        failed.push_back(seed);
        std::string first = run.failures[0].substr(0, run.failures[0].find('\n'));
        std::printf("seed %u: FAILED: %s\n", seed, first.c_str());
        std::string all;
        for (const std::string& f : run.failures) all += "- " + f + "\n";
        ADD_FAILURE() << describe(d) << "commands (in " << dir << "):\n" << run.log << all;
        std::fflush(stdout);
    }
    std::string list;
    for (unsigned s : failed) list += " " + std::to_string(s);
    std::printf("failed seeds:%s\n", list.empty() ? " none" : list.c_str());
}

// The fixed seeds draw every kind of layout, form and plan between them.
TEST(MergeProperty, FixedSeedsDrawEveryKind) {
    std::set<std::string> seen;
    for (unsigned seed : kCiSeeds)
        for (const std::string& f : drawOf(seed).features) seen.insert(f);
    for (const char* feature : kFeatures) EXPECT_TRUE(seen.count(feature)) << feature;
}

}  // namespace
}  // namespace plx
