// Records per second through the variant-calling engine on one thread: 1M
// gVCF reference positions (reference blocks cut by GQ bands) and 100k
// three-sample variant records (QUAL, genotypes, the default annotations
// over a 12-read pileup), each in shards of 100k bases merged into one
// output as the driver's merger does.
//
// usage: vcall_bench [directory]   (default: a fresh directory under /tmp)
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "support/runcommit.h"

using namespace plx;

namespace {

constexpr uint32_t kContigLength = 1000000;
constexpr uint32_t kShard = 100000;
constexpr uint32_t kVariantSpacing = 10;  // 100k variants over the contig
constexpr int kReadsPerSample = 4;
constexpr int kReadLength = 100;

class BenchCaller : public VariantCallAlgo {
  public:
    class Engine : public VariantCallAlgo::Engine {
      public:
        using VariantCallAlgo::Engine::Engine;
        // The settings the bench calls calcQual with.
        using VariantCallAlgo::Engine::callConf;
        using VariantCallAlgo::Engine::emitConf;
        using VariantCallAlgo::Engine::emitMode;
        void processReads(uint32_t, uint32_t) override {}
    };

    BenchCaller(AlgoContext* context, int mode, const std::string& output,
                const std::vector<std::string>& samples)
        : VariantCallAlgo(context, "VcallBench") {
        emitMode = mode;
        outputPath = output;
        for (const std::string& s : samples) header.addSample(s.c_str());
        addCommandLineHeader("\"vcall_bench\"");
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override {
        return std::make_unique<Engine>(context, this);
    }
};

class BenchRead : public Read {
  public:
    BenchRead() {
        name = "bench";
        text.assign(kReadLength, 'A');
        qualData.assign(kReadLength, 30);
        bases_ = text.data();
        quals_ = qualData.data();
        length = kReadLength;
        mapq = 60;
        cigarWord = uint32_t(kReadLength) << 4;  // 100M
        cigar = &cigarWord;
        cigarCount = 1;
    }
    std::string text;
    std::vector<uint8_t> qualData;
    uint32_t cigarWord;
};

struct Bench {
    AlgoContext context;
    Interval interval;
    std::string directory;

    // Runs the shards of [0, kContigLength) through one engine and merges
    // them; returns the seconds taken.
    template <class F>
    double run(BenchCaller& algo, F&& callShard) {
        const auto begin = std::chrono::steady_clock::now();
        algo.init();
        std::unique_ptr<Algo::Engine> engine = algo.createEngine(&context);
        auto* vc = static_cast<BenchCaller::Engine*>(engine.get());
        int32_t seq = 0;
        for (uint32_t start = 0; start < kContigLength; start += kShard) {
            Shard& shard = context.shard;
            shard.contig = interval.contig;
            shard.start = start;
            shard.end = std::min(start + kShard, kContigLength);
            shard.seq = seq++;
            shard.interval = &interval;
            vc->beginRegion();
            callShard(*vc, shard.start, shard.end);
            algo.processResult(&context.shard, vc->endRegion());
        }
        engine.reset();
        algo.done();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
};

long recordCount(const std::string& path) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty() && line[0] != '#';
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    if (argc > 1) {
        directory = argv[1];
    } else {
        char pattern[] = "/tmp/vcall_bench.XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            return 1;
        }
        directory = pattern;
    }

    std::mt19937 random(7);
    std::string reference(kContigLength, 'A');
    for (char& b : reference) b = "ACGT"[random() % 4];
    {
        std::ofstream fa(directory + "/bench.fa");
        fa << ">chrB\n";
        for (size_t i = 0; i < reference.size(); i += 60) fa << reference.substr(i, 60) << "\n";
        std::ofstream(directory + "/bench.fa.fai") << "chrB\t" << kContigLength << "\t6\t60\t61\n";
    }

    FAHandle fasta((directory + "/bench.fa").c_str());
    Bench bench;
    bench.directory = directory;
    bench.context.mode = kModeTraversal;
    bench.context.reference = &fasta;
    bench.context.tempDir = directory;
    bench.interval = Interval{"chrB", 0, kContigLength};

    // Reference confidence: depth 20..40, hom-ref most of the time, now and
    // then a noisy stretch of low GQ.
    const std::string gvcfPath = directory + "/bench.g.vcf";
    double gvcfSeconds = 0;
    {
        BenchCaller algo(&bench.context, VariantCallAlgo::kEmitGVCF, gvcfPath, {"S1"});
        std::vector<int32_t> depths(1000);
        std::vector<double> likelihoods(3 * depths.size());
        gvcfSeconds = bench.run(algo, [&](BenchCaller::Engine& engine, uint32_t from, uint32_t to) {
            for (uint32_t at = from; at < to; at += uint32_t(depths.size())) {
                const uint32_t n = std::min(to - at, uint32_t(depths.size()));
                for (uint32_t i = 0; i < n; ++i) {
                    const int depth = 20 + int(random() % 21);
                    const bool noisy = (at + i) % 5000 < 40;
                    const double perRead = noisy ? 0.01 * double(random() % 30) : 0.5;
                    depths[i] = depth;
                    likelihoods[3 * i] = 0;
                    likelihoods[3 * i + 1] = -perRead * depth;
                    likelihoods[3 * i + 2] = -4.0 * perRead * depth;
                }
                engine.addRefConfidence(at, at + n, reference.data() + at, depths.data(),
                                        likelihoods.data(), 2);
            }
        });
    }

    // Variants: per sample hom-ref, het or hom-alt, four reads each.
    const std::string vcfPath = directory + "/bench.vcf";
    double vcfSeconds = 0;
    {
        const std::vector<std::string> samples = {"S1", "S2", "S3"};
        BenchCaller algo(&bench.context, VariantCallAlgo::kEmitVariant, vcfPath, samples);
        std::vector<ReadGroupInfo> groups(samples.size());
        std::vector<std::unique_ptr<BenchRead>> reads;
        for (size_t s = 0; s < samples.size(); ++s) {
            groups[s].id = samples[s];
            groups[s].sample = samples[s];
            groups[s].sampleIndex = int32_t(s);
            for (int k = 0; k < kReadsPerSample; ++k) {
                reads.push_back(std::make_unique<BenchRead>());
                reads.back()->readGroup = &groups[s];
                reads.back()->flag = k % 2 ? 16 : 0;
            }
        }
        static const char kAlts[] = "CGTA";
        std::vector<GenotypeLikelihoods> likelihoods(samples.size());
        std::vector<Allele> alts;
        std::list<Read*> pileup;
        vcfSeconds = bench.run(algo, [&](BenchCaller::Engine& engine, uint32_t from, uint32_t to) {
            for (uint32_t pos = from + kVariantSpacing / 2; pos < to; pos += kVariantSpacing) {
                const int refIndex = int(std::string("ACGT").find(reference[pos]));
                const char alt = kAlts[refIndex];
                alts.assign(1, Allele{&kAlts[refIndex], 1, 0});
                pileup.clear();
                for (size_t r = 0; r < reads.size(); ++r) {
                    BenchRead& read = *reads[r];
                    const int offset = 5 + 7 * int(r);
                    read.pos = int32_t(pos) - offset;
                    read.end = read.pos + kReadLength;
                    const size_t s = r / kReadsPerSample;
                    const int copies = int((pos / kVariantSpacing + s) % 3);
                    const bool carriesAlt = copies == 2 || (copies == 1 && r % 2 == 0);
                    read.text[size_t(offset)] = carriesAlt ? alt : reference[pos];
                    read.qualData[size_t(offset)] = uint8_t(20 + r);
                    if (read.pos >= 0) pileup.push_back(&read);
                }
                pileup.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
                for (size_t s = 0; s < samples.size(); ++s) {
                    const int copies = int((pos / kVariantSpacing + s) % 3);
                    likelihoods[s].ploidy = 2;
                    likelihoods[s].gl = copies == 0   ? std::vector<double>{0, -1.2, -6}
                                        : copies == 1 ? std::vector<double>{-5, 0, -5}
                                                      : std::vector<double>{-7, -1.5, 0};
                }
                double qual = 0;
                if (engine.calcQual(alts, likelihoods, qual, engine.emitMode, true, engine.callConf,
                                    engine.emitConf) > 0) {
                    const Allele ref{reference.data() + pos, 1, 0};
                    engine.emitVariant(pos, ref, alts, likelihoods, &pileup, qual, nullptr,
                                       nullptr);
                }
            }
        });
    }

    // The outputs take their names as at the end of a driver run.
    if (!commitRunOutputs("vcall_bench")) return 1;
    const long gvcfRecords = recordCount(gvcfPath);
    const long vcfRecords = recordCount(vcfPath);
    std::printf("gVCF: %u positions into %ld records in %.3f s: %.0f positions/s\n", kContigLength,
                gvcfRecords, gvcfSeconds, double(kContigLength) / gvcfSeconds);
    std::printf("VCF: %ld variant records in %.3f s: %.0f records/s\n", vcfRecords, vcfSeconds,
                double(vcfRecords) / vcfSeconds);
    if (argc <= 1) std::filesystem::remove_all(directory);
    return vcfRecords > 0 && gvcfRecords > 0 ? 0 : 1;
}
