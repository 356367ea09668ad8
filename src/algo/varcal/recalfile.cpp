// The recalibration VCF, indexed while it is written, and the plot file of
// model scores over every pair of annotations.
#include "algo/varcal/recalfile.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "algo/varcal/variantdatum.h"
#include "base/errorformat.h"
#include "base/strformat.h"
#include "base/tempfile.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

namespace {

// Formats one record line into line and writes it, indexed over
// [start, end) with the output's offset after it; false on a write error.
[[nodiscard]] bool printRecalRecord(VCFWriter& writer, std::string& line, uint32_t start,
                                    uint32_t end, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

bool printRecalRecord(VCFWriter& writer, std::string& line, uint32_t start, uint32_t end,
                      const char* format, ...) {
    // The caller passes the same buffer for each record, so the text of the previous record has to
    // go before vappendf adds the new one at the end.
    line.clear();
    va_list ap;
    va_start(ap, format);
    vappendf(line, format, ap);
    va_end(ap);
    return writer.writeLine(line.data(), line.size(), start, end);
}

}  // namespace

void addRecalInfoDefinitions(VCFHeader& header) {
    // The descriptions carry their own double quotes. The number and type must agree with what
    // writeRecalFile puts in INFO: the two flags have number 0 because they are written as bare
    // keys without a value.
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained "
                   "gaussian mixture model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, "
                   "likely the reason why the variant was filtered out\"");
}

// Searches the whole path, directories included, and the first match in the order below wins:
// /ref/hg19/b37.fa gives hg19, not b37. A name such as human_g1k_v37.fasta gives b37, and a path
// that matches nothing, even an empty one, falls back to hg19. The result is a string literal, so
// the caller frees nothing; the argument must not be null.
const char* guessAssembly(const char* referencePath) {
    const auto has = [referencePath](const char* text) {
        return std::strstr(referencePath, text) != nullptr;
    };
    if (has("hg18")) return "hg18";
    if (has("hg19")) return "hg19";
    if (has("b36")) return "b36";
    if (has("b37") || has("v37")) return "b37";
    if (has("hg38")) return "hg38";
    return "hg19";
}

// Writes header and records in one pass, in the order of the list. Sites of one contig must stand
// together, because a change of contigId closes one contig in the writer and begins the next. The
// scores, flags and culprit must be final before the call.
void writeRecalFile(const RecalFileInfo& info, const std::vector<Datum*>& sites) {
    static const std::vector<Contig> kNoContigs;
    const std::vector<Contig>& contigs = info.contigs ? *info.contigs : kNoContigs;

    VCFWriter writer(info.algoName);
    writer.setParam(GenomeIndex::Param{"vcf", false, false, false});
    writer.open(info.path.c_str());

    VCFHeader header;
    addRecalInfoDefinitions(header);
    const char* assembly = guessAssembly(info.referencePath.c_str());
    for (const Contig& contig : contigs) {
        const std::string length = std::to_string(contig.length);
        // The null pointer marks the end of the key and value pairs.
        header.addDefinition("contig", contig.name.c_str(), "length", length.c_str(), "assembly",
                             assembly, static_cast<const char*>(nullptr));
    }
    header.addMeta("reference", ("file://" + info.referencePath).c_str());
    header.addCommandLine(info.algoName, info.commandLine);
    writer.setContigs(contigs);
    writer.writeHeader(header);

    std::string infoText;
    std::string line;
    // -1 means that no contig has been begun yet.
    int32_t contigId = -1;
    for (const Datum* d : sites) {
        const VariantDatum& site = *static_cast<const VariantDatum*>(d);
        // fillVariantDatum stores -1 for a chromosome name it can't find in the contig index. Such
        // a site stops the run here, before its id is used as an index.
        if (site.contigId < 0 || size_t(site.contigId) >= contigs.size()) {
            PLX_THROW(std::logic_error, "%s: site on contig %d outside the reference\n",
                      info.algoName, site.contigId);
        }
        // position counts from 0, so this sum is both the exclusive end for the index and the
        // inclusive 1-based END. A site at position 99 with a three-base REF is written with POS
        // 100 and END=102 and indexed over [99, 102).
        const int32_t end = site.position + site.refLength;
        infoText.clear();
        appendf(infoText, "END=%d", end);
        if (site.bad) appendf(infoText, ";%s", "NEGATIVE_TRAIN_SITE");
        if (site.training) appendf(infoText, ";%s", "POSITIVE_TRAIN_SITE");
        appendf(infoText, ";VQSLOD=%.4f", site.lod);
        // culprit is an index into the annotations in their final order, so that list must be the
        // reordered one. A negative or too large index is written as the text NULL.
        const char* culprit = site.culprit >= 0 && size_t(site.culprit) < info.annotations.size()
                                  ? info.annotations[size_t(site.culprit)].c_str()
                                  : "NULL";
        appendf(infoText, ";culprit=%s", culprit);

        const std::string& name = contigs[size_t(site.contigId)].name;
        if (site.contigId != contigId) {
            if (contigId >= 0) writer.endContig();
            writer.beginContig(name.c_str());
            contigId = site.contigId;
        }
        // The site's REF and ALT tell apart the records of one position and
        // END; "N" and "<VQSR>" stand for alleles not known.
        const char* alleles = site.alleles.empty() ? "N\t<VQSR>" : site.alleles.c_str();
        // alleles already holds the tab between REF and ALT, so one %s fills two columns. ID, QUAL
        // and FILTER are always a dot.
        if (!printRecalRecord(writer, line, uint32_t(site.position), uint32_t(end),
                              "%s\t%d\t.\t%s\t.\t.\t%s\n", name.c_str(), site.position + 1, alleles,
                              infoText.c_str())) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", info.algoName,
                      info.path, writer.errorText());
        }
    }
    // Ends the last contig, which no later site would do. With an empty list no contig was begun
    // and the file holds only its header.
    if (contigId >= 0) writer.endContig();
    writer.close();
}

// Writes two blocks for each pair of annotations: the sampled sites, then a grid of model scores
// over the range the sample covers. The x values of the sample are changed in place, so each site
// may appear in the list only once.
void writePlotFile(const PlotFileInfo& info, const std::vector<Datum*>& sample) {
    const size_t n = info.annotations.size();
    std::vector<std::string> names(info.annotations);
    if (info.maxMq > 0) {
        for (std::string& name : names) {
            // With a positive maxMq, prepareAnnotations has replaced MQ by its logit. denormalize
            // undoes only the mean and deviation, so the plotted values stay on the logit scale
            // and the label has to say so.
            if (strcasecmp(name.c_str(), "MQ") == 0) name = "logit_MQ";
        }
    }
    std::vector<double> hi(n, -std::numeric_limits<double>::infinity());
    std::vector<double> lo(n, std::numeric_limits<double>::infinity());
    for (const Datum* d : sample) {
        for (size_t j = 0; j < n && j < d->x.size(); ++j) {
            if (d->x[j] > hi[j]) hi[j] = d->x[j];
            if (d->x[j] < lo[j]) lo[j] = d->x[j];
        }
    }
    // The ranges above must be taken first: the models score normalised values, so the grid is
    // laid out in those units. From here on the sample holds input units, ready for printing.
    if (info.denormalize) info.denormalize(sample);

    // One grid, refilled for every pair.
    const int side = info.steps + 1;
    std::vector<std::unique_ptr<VariantDatum>> owned;
    std::vector<Datum*> grid;
    if (side > 0) {
        owned.reserve(size_t(side) * size_t(side));
        grid.reserve(size_t(side) * size_t(side));
        for (int i = 0; i < side * side; ++i) {
            owned.push_back(std::make_unique<VariantDatum>());
            owned.back()->resize(int(n));
            grid.push_back(owned.back().get());
        }
    }

    PartOutput out;
    if (!out.open(info.path)) {
        // errno is saved at once, since building the message may change it.
        const int err = errno;
        throwUntranslated<std::invalid_argument>("cannot open file " + info.path + ", " +
                                                 std::strerror(err));
    }
    FILE* file = out.file();
    for (size_t p = 0; p < n; ++p) {
        // Each unordered pair comes once, with p below q: four annotations give six pairs, and a
        // single annotation gives no block at all.
        for (size_t q = p + 1; q < n; ++q) {
            std::fprintf(file, "#%s_vqsr_data_%zu_%zu\n", info.varTypeText.c_str(), p, q);
            std::fprintf(file, "%s,%s,outcome,traning,known\n", names[p].c_str(), names[q].c_str());
            for (const Datum* d : sample) {
                const VariantDatum& site = *static_cast<const VariantDatum*>(d);
                // Sites in neither training set are left out of the plot, though they did widen
                // the ranges in hi and lo.
                if (!site.training && !site.bad) continue;
                std::fprintf(file, "%.4f,%.4f,%d,%d,%d\n", site.x[p], site.x[q],
                             site.lod < info.badLodThresh ? -1 : 1, site.bad ? -1 : 1,
                             site.known ? 1 : -1);
            }
            std::fprintf(file, "#%s_vqsr_simu_%zu_%zu\n", info.varTypeText.c_str(), p, q);
            std::fprintf(file, "%s,%s,lod\n", names[p].c_str(), names[q].c_str());
            // No sample, no range to lay the grid over: the block keeps its
            // header lines only.
            if (sample.empty()) continue;
            const double dp = (hi[p] - lo[p]) / info.steps;
            const double dq = (hi[q] - lo[q]) / info.steps;
            for (int k = 0; k < side; ++k) {
                for (int l = 0; l < side; ++l) {
                    // Row k holds the values of p and column l those of q: with side 61, k = 2 and
                    // l = 5 is entry 127.
                    Datum& g = *grid[size_t(k) * size_t(side) + size_t(l)];
                    g.prior = 0.0;
                    std::fill(g.x.begin(), g.x.end(), 0.0);
                    // Everything is reset for each pair, because the previous pair left
                    // denormalised values and its own two columns unmarked. All annotations except
                    // p and q count as missing.
                    std::fill(g.missing.begin(), g.missing.end(), true);
                    g.missing[p] = false;
                    g.missing[q] = false;
                    g.x[p] = k * dp + lo[p];
                    g.x[q] = l * dq + lo[q];
                }
            }
            if (info.scoreGrid) info.scoreGrid(grid);
            // This must follow the scoring, which needs normalised values, and precede the
            // printing, so that the grid shares the units of the sample above it.
            if (info.denormalize) info.denormalize(grid);
            for (const Datum* g : grid) {
                // Limits the printed score to the range from -4 to 4: -7.2 becomes -4 and 5.1
                // becomes 4.
                const double lod = g->lod < -4.0 ? -4.0 : (g->lod <= 4.0 ? g->lod : 4.0);
                std::fprintf(file, "%.4f,%.4f,%.4f\n", g->x[p], g->x[q], lod);
            }
        }
    }
    if (const int err = out.close()) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", info.algoName, info.path,
                  std::strerror(err));
    }
}

}  // namespace plx
