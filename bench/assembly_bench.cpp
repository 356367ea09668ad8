// Assembly time per active region on the simulated probe data (see
// tests/algo/assemblyprobe): runs a haplotype source over every 300-base
// window of the data set's BAM through the probe harness and prints the
// wall-clock time of the source per window (median, 99th percentile,
// maximum) with the windows' depth. Windows below --min-depth are left out,
// which selects the high-depth windows of the high-depth set.
//
// usage: assembly_bench [--source NAME] [--threads N] [--min-depth D] DATA_DIR
//   DATA_DIR as simulate_probe_data.py writes it (ref.fa, reads.bam, truth.vcf)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "assemblyprobe.h"

using namespace plx;

namespace {

struct Source {
    const char* name;
    std::function<HaplotypeSource(const std::vector<PlantedVariant>&)> make;
};

// The haplotype sources that can be timed.
const Source kSources[] = {
    {"planted", [](const std::vector<PlantedVariant>& v) { return plantedHaplotypeSource(v); }},
    {"single-graph", [](const std::vector<PlantedVariant>&) { return singleGraphAssemblerSource(); }},
    {"multi-kmer", [](const std::vector<PlantedVariant>&) { return multiKmerAssemblerSource(); }},
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

int usage() {
    std::fprintf(stderr,
                 "usage: assembly_bench [--source NAME] [--threads N] [--min-depth D] DATA_DIR\n"
                 "sources:");
    for (const Source& s : kSources) std::fprintf(stderr, " %s", s.name);
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const Source* source = &kSources[0];
    ProbeOptions options;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--source") == 0 && hasValue) {
            const char* name = argv[++i];
            source = nullptr;
            for (const Source& s : kSources) {
                if (std::strcmp(s.name, name) == 0) source = &s;
            }
            if (!source) return usage();
        } else if (std::strcmp(argv[i], "--threads") == 0 && hasValue) {
            options.threads = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--min-depth") == 0 && hasValue) {
            options.minDepth = std::atof(argv[++i]);
        } else if (argv[i][0] != '-' && dir.empty()) {
            dir = argv[i];
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();

    try {
        const HaplotypeSource run = source->make(loadPlantedVariants(dir + "/truth.vcf"));
        const ProbeRun probe = runAssemblyProbe(dir + "/reads.bam", dir + "/ref.fa", run, options);
        std::vector<double> micros, depths;
        size_t haplotypes = 0;
        for (const ProbeWindowResult& w : probe.windows) {
            micros.push_back(w.seconds * 1e6);
            depths.push_back(w.depth);
            haplotypes += size_t(std::count(w.report.begin(), w.report.end(), '\n'));
        }
        double total = 0;
        for (double m : micros) total += m;
        std::printf("source %s, %d thread(s), %zu windows of %u bases with depth >= %g, %zu "
                    "haplotypes\n",
                    source->name, options.threads, probe.windows.size(), options.windowLength,
                    options.minDepth, haplotypes);
        std::printf("depth per window:      median %8.1f  max %8.1f\n", percentile(depths, 0.5),
                    percentile(depths, 1.0));
        std::printf("us per window:         median %8.1f  p99 %8.1f  max %8.1f  total %.0f\n",
                    percentile(micros, 0.5), percentile(micros, 0.99), percentile(micros, 1.0),
                    total);
        if (!probe.spanFailures().empty()) {
            std::fprintf(stderr, "%zu haplotypes do not span their window, first: %s\n",
                         probe.spanFailures().size(), probe.spanFailures()[0].c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "assembly_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
