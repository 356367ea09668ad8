// A call set planted for the variant recalibration: SNP sites on one
// contig whose annotations lie around one mean for good sites and around
// another for bad ones, a truth and training resource over most good sites
// and a known resource; compressed and indexed with bgzip and tabix.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "support/testsupport.h"

namespace plx::testsupport {

constexpr int kPlantedLength = 60000;
constexpr int kPlantedSites = 3000;

inline const char kPlantedHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=60000>\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"FS\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// ref.fa (+ .fai), calls.vcf.gz, truth.vcf.gz and known.vcf.gz (+ .tbi) in
// dir.
struct PlantedCallSet {
    TempDir dir;
    std::map<int, bool> good;  // 1-based position -> planted good
    // 1-based position -> "truth known snp ti" as 0/1 fields.
    std::map<int, std::string> flags;
    std::string calls;
    std::string truth;
    std::string known;

    // Every 37th site lacks FS, every 53rd QD, every 41st has two ALTs (no
    // SNP for the tranches' Ti/Tv); MQ lies around --max_mq 60. firstQd:
    // the first site is bad and its QD this text.
    explicit PlantedCallSet(int sites = kPlantedSites, const char* firstQd = nullptr) {
        std::mt19937 gen(12345);
        std::string bases(kPlantedLength, 'A');
        for (char& b : bases) b = "ACGT"[gen() % 4];
        std::string fasta = ">chr1\n";
        for (int i = 0; i < kPlantedLength; i += 60) fasta += bases.substr(size_t(i), 60) + "\n";
        writeFile(dir.file("ref.fa"), fasta);
        writeFile(dir.file("ref.fa.fai"),
                  "chr1\t" + std::to_string(kPlantedLength) + "\t6\t60\t61\n");

        std::set<int> positions;
        while (int(positions.size()) < sites)
            positions.insert(1 + int(gen() % (kPlantedLength - 1)));
        std::normal_distribution<double> unit(0.0, 1.0);
        std::uniform_real_distribution<double> mqShift(-0.5, 0.5);
        std::string callText = kPlantedHeader, truthText = kPlantedHeader,
                    knownText = kPlantedHeader;
        int index = 0;
        for (int pos : positions) {
            ++index;
            bool isGood = gen() % 10 < 7;
            if (firstQd && index == 1) isGood = false;
            good[pos] = isGood;
            const char ref = bases[size_t(pos - 1)];
            const char alt = "ACGT"[(std::string("ACGT").find(ref) + 1 + gen() % 3) % 4];
            std::string alts(1, alt);
            if (index % 41 == 0) {
                for (const char other : std::string("ACGT")) {
                    if (other != ref && other != alt) {
                        alts += std::string(",") + other;
                        break;
                    }
                }
            }
            const double qd = isGood ? 20 + 3 * unit(gen) : 5 + 2 * unit(gen);
            const double fs = isGood ? 2 + 1 * unit(gen) : 20 + 4 * unit(gen);
            const double mq = 60 + mqShift(gen);
            std::string info;
            char value[64];
            if (firstQd && index == 1) {
                info = std::string("QD=") + firstQd;
            } else if (index % 53 != 0) {
                std::snprintf(value, sizeof value, "QD=%.3f", qd);
                info = value;
            }
            if (index % 37 != 0) {
                std::snprintf(value, sizeof value, "%sFS=%.3f", info.empty() ? "" : ";", fs);
                info += value;
            }
            std::snprintf(value, sizeof value, ";MQ=%.3f", mq);
            info += value;
            char line[256];
            std::snprintf(line, sizeof line, "chr1\t%d\t.\t%c\t%s\t50\tPASS\t%s\n", pos, ref,
                          alts.c_str(), info.c_str());
            callText += line;
            std::snprintf(line, sizeof line, "chr1\t%d\t.\t%c\t%s\t.\tPASS\t.\n", pos, ref,
                          alts.c_str());
            const bool inTruth = isGood && gen() % 10 < 8;
            const bool inKnown = gen() % 2;
            if (inTruth) truthText += line;
            if (inKnown) knownText += line;
            const bool snp = alts.size() == 1;
            const int difference = std::abs(int(alt) - int(ref));
            const bool ti = snp && (difference == 6 || difference == 17);
            flags[pos] = std::to_string(inTruth) + " " + std::to_string(inKnown) + " " +
                         std::to_string(snp) + " " + std::to_string(ti);
        }
        calls = write("calls", callText);
        truth = write("truth", truthText);
        known = write("known", knownText);
    }

    std::string write(const std::string& name, const std::string& text) {
        writeFile(dir.file(name + ".vcf"), text);
        EXPECT_EQ(
            testsupport::run("cd " + quote(dir.path) + " && bgzip -f " + quote(name + ".vcf") +
                             " && tabix -f -p vcf " + quote(name + ".vcf.gz")),
            0);
        return dir.file(name + ".vcf.gz");
    }
};

}  // namespace plx::testsupport
