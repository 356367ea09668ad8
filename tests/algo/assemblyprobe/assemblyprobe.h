// The assembly probe: runs a haplotype source (an assembler, or the oracle
// of planted haplotypes) over every window of a BAM, checks that each
// haplotype spans its window, and measures how many planted variants the
// haplotypes' events recall once both sides are normalised by bcftools.
// Failures of the inputs or of bcftools throw std::runtime_error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "base/contig.h"

namespace plx {

// One window as an assembler takes it. Everything here stays valid for the
// duration of the haplotype source's call only.
struct ProbeWindow {
    int32_t index = 0;  // in genome order
    int32_t contigIndex = 0;
    std::string contig;
    Locus start = 0, end = 0;
    // The window's bases, isRef, located on the window, CIGAR <length>M.
    Haplotype reference;
    // The reads over the window cut to it and trimmed of poor ends, sorted,
    // overlapping mates linked.
    std::vector<ReadClip> clips;
    // Clip bases over the window length: the region's depth for the
    // assemblers' depth-dependent settings.
    double depth = 0;

    int32_t length() const { return int32_t(end - start); }
};

// Adds the window's haplotypes to the empty set.
using HaplotypeSource = std::function<void(const ProbeWindow&, AssemblyResultSet&)>;

struct ProbeOptions {
    int32_t threads = 1;
    Locus windowLength = 300;
    // Reads below this mapping quality stay out, as do unmapped, secondary,
    // supplementary, QC-failed and duplicate records.
    uint8_t minMappingQuality = 20;
    // Clip building as the haplotype callers do it.
    uint8_t minBaseQuality = 10;
    uint32_t clipFlags = kClipOverhang;
    // Windows of lower depth are left out (the high-depth benchmark).
    double minDepth = 0;
};

// One event of a window's haplotype as a VCF site (pos 1-based).
struct ProbeEvent {
    int32_t contigIndex = 0;
    int64_t pos = 0;
    std::string ref, alt;

    auto operator<=>(const ProbeEvent&) const = default;
};

struct ProbeWindowResult {
    std::string name;  // contig:start-end, 0-based half-open
    double depth = 0;
    int32_t clips = 0;
    double seconds = 0;  // spent in the haplotype source
    // Every haplotype (toString with score) with its events, one per line.
    std::string report;
    // Haplotypes that do not span the window (a partial haplotype spans it
    // when soft clips stand where its alignment stops short), as messages.
    std::vector<std::string> spanFailures;
    // Events of the spanning haplotypes, soft clips left out.
    std::vector<ProbeEvent> events;
};

struct ProbeRun {
    std::vector<std::string> contigs;
    std::vector<uint32_t> contigLengths;
    std::vector<ProbeWindowResult> windows;  // in genome order

    // The reports of all windows, each under its name: equal for equal
    // results.
    std::string report() const;
    std::vector<std::string> spanFailures() const;
    // The distinct events of all windows as a sites-only VCF, sorted.
    std::string eventsVCF() const;
};

// Tiles every contig of bamPath (indexed) into windows of
// options.windowLength from its start and runs source on each, on
// options.threads threads.
ProbeRun runAssemblyProbe(const std::string& bamPath, const std::string& refPath,
                          const HaplotypeSource& source, const ProbeOptions& options);

struct ProbeRecall {
    struct Class {
        std::string name;
        int32_t truth = 0, found = 0;
        double recall() const { return truth ? double(found) / truth : 1.0; }
    };
    Class snps{"SNP"}, indels{"indel"};
    // Indels by length: 1-5, 6-20, 21-50 and longer.
    std::vector<Class> indelLengths{{"indel 1-5"}, {"indel 6-20"}, {"indel 21-50"}, {"indel >50"}};
    // Normalised truth records not among the events, as "contig:pos REF>ALT".
    std::vector<std::string> missed;
    // Normalised events that are not planted variants.
    int32_t extraEvents = 0;

    // One line per class and the missed variants.
    std::string summary() const;
};

// Normalises the events and the truth with bcftools norm against refPath
// (indels left-aligned, exact duplicates dropped), working in workDir, and
// counts the truth records found among the events.
ProbeRecall measureRecall(const std::string& eventsVCF, const std::string& truthPath,
                          const std::string& refPath, const std::string& workDir);

// A variant of the simulated truth VCF (pos 0-based), with the haplotypes
// that carry it.
struct PlantedVariant {
    std::string contig;
    Locus pos = 0;
    std::string ref, alt;
    bool onHaplotype[2] = {false, false};
};

std::vector<PlantedVariant> loadPlantedVariants(const std::string& truthPath);

// The oracle: the window's reference haplotype and, for each haplotype of
// the diploid genome that differs from it, the window's bases with the
// planted variants that lie inside the window, placed on the window by
// alignToReferencePadded.
HaplotypeSource plantedHaplotypeSource(std::vector<PlantedVariant> variants);

// The local assemblers set up as the germline caller sets them up (k-mer
// sizes 10 and 25, prune factor 2, minimum base quality 10; the multi-k-mer
// one with ploidy 2, expected depth 1000 and the reads resampled to it).
// The multi-k-mer source sets the process-wide thresholds when made.
HaplotypeSource singleGraphAssemblerSource();
HaplotypeSource multiKmerAssemblerSource();

// The directory of the simulated probe data: generated by
// simulate_probe_data.py when absent (under a lock, so concurrent test
// programs generate it once). Empty when it cannot be made; why goes to
// *error.
std::string probeDataDir(std::string* error);

}  // namespace plx
