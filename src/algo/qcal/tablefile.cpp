// The recalibration table writer: the "Arguments" rows, the quantization map
// and the three recalibration tables, each row repeated under every read-group
// ID of its slot.
#include "algo/qcal/tablefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/qcal/alignqualbase.h"
#include "algo/qcal/partialtable.h"
#include "base/check.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/settings.h"
#include "base/strformat.h"
#include "base/tempfile.h"

namespace plx {

namespace {

// Fixed point: a raw sum of 25165824 stands for 1.5 errors.
constexpr double kErrorScale = 16777216.0;  // errors carry 24 fractional bits
// Buffered output goes to the file in pieces of about this many bytes (65536), so that a short row
// costs no system call of its own.
constexpr size_t kFlushSize = size_t(1) << 16;
constexpr const char* kTableTag = kRecalTableTag;

// Quality keys of insertions and deletions are their BI/BD characters.
int32_t qualityOffset(int e) {
    // The cell index q minus this is the reported quality: insertion cell 78 is written as quality
    // 45, mismatch cell 45 as 45. The writers below subtract it wherever they print a quality or
    // use it as a prior.
    return e == RecalEvent::kMismatch ? 0 : 33;
}

// Number of bases packed into a context key of event e, two bits per base. The context rows decode
// exactly this many letters.
int32_t contextSize(const RecalArguments& a, int e) {
    return e == RecalEvent::kMismatch ? a.mismatches_context_size : a.indels_context_size;
}

// The result points into s or to a literal, so it is only good while s lives; the callers print it
// within the same statement.
const char* textOrNull(const std::string& s) {
    return s.empty() ? "null" : s.c_str();
}

const char* boolText(bool b) {
    return b ? "true" : "false";
}

// The names a slot's rows are written under: the IDs registered under its
// key, or the key itself when it has no list (PacBio read groups).
std::vector<std::string> slotNames(const AlignQualBase& counts, size_t slot) {
    // An ID list that is registered but empty yields no names, and the slot then adds neither rows
    // nor row counts.
    const std::string& key = counts.groups[slot].key;
    const auto it = counts.keyMembers.find(key);
    if (it == counts.keyMembers.end()) return {key};
    return it->second;
}

// Scans the cells of the filled slots for the largest error sum and reports its whole part with
// the bits that part needs. A raw sum of 83886080 is 5 errors, printed as 5 and 3 bits.
void printMaxError(const AlignQualBase& counts) {
    uint64_t largest = 0;
    for (const auto& cells : counts.cells) {
        if (!cells) continue;
        for (int64_t c = 0; c < counts.cellsPerReadGroup; ++c)
            largest = std::max(largest, cells[c].errors);
    }
    // The conversion drops the fraction, so a sum below one error reports 0 and 0 bits.
    const uint64_t whole = uint64_t(double(largest) / kErrorScale);
    std::fprintf(stderr, "maxError = %ld, %d bits\n", long(whole), int(std::bit_width(whole)));
}

double errorsOf(const QCalDataUnit& cell) {
    return double(cell.errors) / kErrorScale;
}

// The prior is the quality the estimate starts from: callers pass the reported quality of a cell,
// or the averaged one for an event total.
double empiricalQuality(const QCalDataUnit& cell, int32_t maxQuality, double prior) {
    return estimateEmpiricalQuality(int64_t(cell.observations), maxQuality, prior, errorsOf(cell))
        .quality;
}

// Starts the file with its version line, which carries the number of tables, and writes the first
// table. The order of the tables that follow is fixed by writeRecalTable.
void writeArguments(RecalOutputFile& out, const RecalArguments& a) {
    out.text("%s.V1:%d\n", kTableTag, int(kQualCalTableNames.size()));
    // Two columns and 17 rows: this count is a literal, so a row added or removed below must
    // change it too.
    out.text("%s:2:17;\n", kTableTag);
    out.text("%s:%s:Recalibration argument collection values used in this run\n", kTableTag,
             kQualCalTableNames[0]);
    out.text("Argument\tValue\n");
    out.text("binary_tag_name\t%s\n", textOrNull(a.binary_tag_name));
    out.text("covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n");
    out.text("default_platform\t%s\n", textOrNull(a.default_platform));
    // The int8_t cast prints the value as a signed byte: 45 stays 45, while 255 comes out as -1.
    out.text("deletions_default_quality\t%d\n", int(int8_t(a.deletions_default_quality)));
    out.text("force_platform\t%s\n", textOrNull(a.force_platform));
    out.text("indels_context_size\t%d\n", a.indels_context_size);
    out.text("insertions_default_quality\t%d\n", int(int8_t(a.insertions_default_quality)));
    out.text("low_quality_tail\t%d\n", int(int8_t(a.low_quality_tail)));
    out.text("maximum_cycle_value\t%d\n", a.maximum_cycle_value);
    out.text("mismatches_context_size\t%d\n", a.mismatches_context_size);
    out.text("mismatches_default_quality\t%d\n", int(int8_t(a.mismatches_default_quality)));
    out.text("no_standard_covs\t%s\n", boolText(a.no_standard_covs));
    out.text("quantizing_levels\t%d\n", a.quantizing_levels);
    out.text("recalibration_report\tnull\n");
    out.text("run_without_dbsnp\t%s\n", boolText(a.run_without_dbsnp));
    out.text("solid_nocall_strategy\tTHROW_EXCEPTION\n");
    out.text("solid_recal_mode\tSET_Q_ZERO\n");
    out.text("\n");
}

}  // namespace

// Opens either the path itself or a fresh part beside the final name. When no part could be
// created fd_ stays -1, and the errno left by that failure is the one reported.
RecalOutputFile::RecalOutputFile(const std::string& path, OpenError openError) : path_(path) {
    const bool inPlace = writesInPlace(path.c_str());
    if (!inPlace) part_ = createPartFile(path);
    if (inPlace || !part_.empty())
        fd_ = openForWriting(inPlace ? path : part_, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd_ >= 0) return;
    // Saved first, because removing the part may overwrite errno. The part has to go here: a
    // constructor that throws never reaches its destructor.
    const int err = errno;
    if (!part_.empty()) removeCreated(part_);
    if (openError == OpenError::kInvalidArgument)
        PLX_THROW(std::invalid_argument, "Failed to open file %s: %s\n", path, std::strerror(err));
    PLX_THROW(std::runtime_error, "Failed to open file %s: %s\n", path, std::strerror(err));
}

// After a successful close() both tests fail and nothing happens. On an earlier exit the buffered
// bytes are dropped along with the part.
RecalOutputFile::~RecalOutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!part_.empty()) removeCreated(part_);
}

// Keeps the bytes in call order: what is already buffered goes out before a block that would not
// fit. With 60000 bytes waiting, a block of 10000 first causes a flush and is then buffered alone.
void RecalOutputFile::write(const void* data, size_t size) {
    if (buffer_.size() + size > kFlushSize) flush();
    if (size >= kFlushSize) {
        // The buffer is empty here, so assign loses nothing: a block this large pushes out
        // whatever was waiting, and only a block of exactly kFlushSize skips the flush above,
        // which it does only when nothing was waiting.
        buffer_.assign(static_cast<const char*>(data), size);
        flush();
        return;
    }
    buffer_.append(static_cast<const char*>(data), size);
}

void RecalOutputFile::text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vappendf(buffer_, fmt, ap);
    va_end(ap);
    // The check comes after formatting, since the length of the text is not known before. The
    // buffer may thus exceed kFlushSize for a moment.
    if (buffer_.size() > kFlushSize) flush();
}

// write may take only part of the buffer, so the loop resumes behind the bytes already accepted,
// and a call interrupted by a signal is repeated. The buffer is emptied only after the whole of it
// is written.
void RecalOutputFile::flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            PLX_THROW(std::runtime_error, "Failed to write to file %s: %s\n", path_,
                      std::strerror(errno));
        done += size_t(n);
    }
    buffer_.clear();
}

// The order matters: the last bytes are flushed while the descriptor is open, and the part is
// staged only after closing has succeeded.
void RecalOutputFile::close() {
    flush();
    // fd_ becomes -1 before the result is known, so that the destructor does not close the same
    // descriptor again when this throws.
    if (::close(std::exchange(fd_, -1)) != 0)
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", path_, std::strerror(errno));
    if (part_.empty()) return;
    std::string failedPart, failedPath;
    if (const int err = stageIntoPlace(part_, path_, "", "", &failedPart, &failedPath))
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", path_, std::strerror(err));
    // Cleared only once staging has succeeded: from here the destructor must leave the staged part
    // alone, while a failure above still has it removed.
    part_.clear();
}

// Greedy merging: one bin per quality at first, then the cheapest adjacent pair is joined until at
// most levels bins are left. Bins stay sorted and cover 0..maxQuality without gaps. With levels of
// maxQuality + 1 or more nothing merges and each quality maps to itself.
std::vector<uint8_t> quantizeQualities(const std::vector<uint64_t>& histogram, int32_t levels,
                                       int32_t floor, int32_t maxQuality) {
    if (levels < 1)
        PLX_THROW(std::invalid_argument, "Invalid quantizing_levels %d: it must be at least 1\n",
                  levels);
    PLX_ASSERT(maxQuality >= 0 && maxQuality <= 255 && histogram.size() == size_t(maxQuality) + 1);
    struct Bin {
        int32_t first, end;  // qualities [first, end)
        uint64_t count, errors;
        double rate;  // log10 of the error rate
    };
    const int32_t n = maxQuality + 1;
    std::vector<Bin> initial(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t count = histogram[size_t(i)];
        // Expected errors are cut to a whole number: quality 20 seen 1050 times gives 10, not
        // 10.5, and quality 30 seen 500 times gives 0.
        initial[size_t(i)] = {i, i + 1, count, uint64_t(std::pow(10.0, -i / 10.0) * double(count)),
                              -i / 10.0};
    }
    // Qualities up to the floor cost nothing, so the lowest merge first.
    const int64_t penaltyFrom = int64_t(floor) + 1;
    // The untouched copy in initial stays in use: penalties compare a merged rate with the rates
    // of the single qualities, not with those of earlier merges.
    std::vector<Bin> bins = initial;
    while (bins.size() > size_t(levels)) {
        size_t best = 0;
        Bin bestBin{};
        double bestPenalty = 0.;
        for (size_t j = 0; j + 1 < bins.size(); ++j) {
            const Bin& left = bins[j];
            const Bin& right = bins[j + 1];
            Bin merged{left.first, right.end, left.count + right.count, left.errors + right.errors, 0.};
            double penalty = 0.;
            // A pair without observations keeps penalty 0, so empty stretches of the histogram are
            // among the first to merge.
            if (merged.count > 0) {
                // Adding one to both sides keeps the logarithm finite when there are no errors: 0
                // errors in 999 observations give log10(1/1000) = -3.
                merged.rate = std::log10((double(merged.errors) + 1) / (double(merged.count) + 1));
                // Suppose a merge covers 20 to 30 and the only counts are 150 at 20 and 150 at 30,
                // with 1 and 0 errors. The rate is log10(2/301), about -2.18, and with a floor
                // below 20 the penalty is 150 * 0.18 + 150 * 0.82 = 150.
                for (int64_t k = std::max<int64_t>(merged.first, penaltyFrom); k < merged.end; ++k)
                    penalty += double(initial[size_t(k)].count) *
                               std::fabs(initial[size_t(k)].rate - merged.rate);
            }
            // The strict comparison leaves a tie with the lowest pair; j == 0 seeds the search,
            // since bestPenalty starts at 0 and could not be undercut.
            if (j == 0 || penalty < bestPenalty) {
                best = j;
                bestBin = merged;
                bestPenalty = penalty;
            }
        }
        // The merged bin replaces the left one, then the right one is erased, which preserves the
        // sorted order the next round relies on.
        bins[best] = bestBin;
        bins.erase(bins.begin() + std::ptrdiff_t(best) + 1);
    }
    std::vector<uint8_t> quantized(static_cast<size_t>(n));
    for (const Bin& bin : bins) {
        // Applies to a bin of several qualities without observations. A bin of one quality keeps
        // that quality even when empty; otherwise the rate decides, so -2.18 becomes 22. The lower
        // bound of 1 keeps a merged bin from mapping to 0.
        int32_t value = maxQuality;
        if (bin.end - bin.first == 1)
            value = bin.first;
        else if (bin.count > 0)
            value = std::clamp(int32_t(std::round(-10 * bin.rate)), 1, std::max(1, maxQuality));
        for (int32_t j = bin.first; j < bin.end; ++j) quantized[size_t(j)] = uint8_t(value);
    }
    return quantized;
}

void writeRecalTable(AlignQualBase& counts, const std::string& path, bool sharded,
                     const ShardRecord* record) {
    if (path.empty()) return;
    if (settingIsSet(Setting::kQualCalPrintMaxError)) printMaxError(counts);
    // A partial table takes the cells as they are: this returns before an empirical quality is
    // computed or the table file is opened.
    if (sharded) {
        writePartialTable(counts, path, record);
        return;
    }
    const RecalArguments& a = counts.args;
    const int32_t maxQuality = a.maxQuality;
    PLX_ASSERT(maxQuality >= 0 && maxQuality <= 255);
    // Opened before the cells are touched, so a path that cannot be opened throws before the
    // estimates below are stored.
    RecalOutputFile out(path, RecalOutputFile::OpenError::kInvalidArgument);
    writeArguments(out, a);

    // Empirical quality of every quality cell, the histogram they form and
    // each event's reported quality averaged over its error rates.
    const size_t slots = counts.cells.size();
    std::vector<double> estimatedReported(slots * RecalEvent::kCount, 0.);
    std::vector<uint64_t> histogram(size_t(maxQuality) + 1, 0);
    for (size_t s = 0; s < slots; ++s) {
        // A slot without cells is skipped in this and each later pass; its entries in
        // estimatedReported are never read.
        if (!counts.cells[s]) continue;
        for (int e = 0; e < RecalEvent::kCount; ++e) {
            const AlignQualBase::EventBlock b = counts.eventBlock(counts.cells[s].get(), e);
            double weighted = 0., observations = 0.;
            for (int32_t q = 0; q < AlignQualBase::kQualityCells; ++q) {
                // A reference on purpose: the estimate stored here is what the quality score table
                // prints later.
                QCalDataUnit& cell = b.quality[q];
                if (cell.observations == 0) continue;
                const double reported = q - qualityOffset(e);
                cell.empiricalQuality = empiricalQuality(cell, maxQuality, reported);
                // One histogram serves all three events. The index relies on the estimate lying in
                // 0..maxQuality after rounding.
                histogram[size_t(std::lround(cell.empiricalQuality))] += cell.observations;
                // Averages error rates rather than qualities: 100 observations at 20 and 100 at 30
                // give 1.1 expected errors in 200, a reported quality of about 22.6 instead of 25.
                weighted += double(cell.observations) * std::pow(10.0, -reported / 10.0);
                observations += double(cell.observations);
            }
            // No quality cell: every reported quality lay above the highest.
            estimatedReported[s * RecalEvent::kCount + size_t(e)] =
                observations > 0 ? -10 * std::log10(weighted / observations) : double(maxQuality);
        }
    }

    const std::vector<uint8_t> quantized =
        quantizeQualities(histogram, a.quantizing_levels, counts.quantizationFloor, maxQuality);
    out.text("%s:3:%d\n", kTableTag, maxQuality + 1);
    out.text("%s:%s:Quality quantization map\n", kTableTag, kQualCalTableNames[1]);
    out.text("QualityScore\tCount\tQuantizedScore\n");
    for (int32_t q = 0; q <= maxQuality; ++q)
        out.text("%d\t%lu\t%d\n", q, static_cast<unsigned long>(histogram[size_t(q)]),
                 int(quantized[size_t(q)]));
    out.text("\n");

    // Row counts first: the definition lines carry them.
    std::vector<std::vector<std::string>> names(slots);
    // The conditions in this pass must match those of the writing loops below, or a definition
    // line announces a wrong number of rows. Context and cycle rows share rows2 because they share
    // a table.
    int64_t rows0 = 0, rows1 = 0, rows2 = 0;
    for (size_t s = 0; s < slots; ++s) {
        if (!counts.cells[s]) continue;
        names[s] = slotNames(counts, s);
        // Rows repeat under each name, so a cell counts once per name: a slot with three IDs adds
        // three rows for one filled cell.
        const int64_t times = int64_t(names[s].size());
        for (int e = 0; e < RecalEvent::kCount; ++e) {
            const AlignQualBase::EventBlock b = counts.eventBlock(counts.cells[s].get(), e);
            if (b.total->observations > 0) rows0 += times;
            for (int32_t q = 0; q < AlignQualBase::kQualityCells; ++q) {
                if (b.quality[q].observations > 0) rows1 += times;
                // The last key of each quality is the missing one, never written.
                for (int64_t x = 0; x + 1 < b.contextKeys; ++x)
                    if (b.context[q * b.contextKeys + x].observations > 0) rows2 += times;
                for (int64_t y = 0; y + 1 < b.cycleKeys; ++y)
                    if (b.cycle[q * b.cycleKeys + y].observations > 0) rows2 += times;
            }
        }
    }

    out.text("%s:6:%ld\n", kTableTag, long(rows0));
    out.text("%s:%s:\n", kTableTag, kQualCalTableNames[2]);
    out.text("ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n");
    for (size_t s = 0; s < slots; ++s) {
        if (!counts.cells[s]) continue;
        for (const std::string& name : names[s])
            for (int e = 0; e < RecalEvent::kCount; ++e) {
                const AlignQualBase::EventBlock b = counts.eventBlock(counts.cells[s].get(), e);
                if (b.total->observations == 0) continue;
                const double reported = estimatedReported[s * RecalEvent::kCount + size_t(e)];
                // The event total is estimated here with the averaged reported quality as its
                // prior; the result is printed but not stored.
                out.text("%s\t%c\t%.4f\t%.4f\t%lu\t%.2f\n", name.c_str(), kRecalEventLetters[e],
                         empiricalQuality(*b.total, maxQuality, reported), reported,
                         static_cast<unsigned long>(b.total->observations), errorsOf(*b.total));
            }
    }
    out.text("\n");

    out.text("%s:6:%ld\n", kTableTag, long(rows1));
    out.text("%s:%s:\n", kTableTag, kQualCalTableNames[3]);
    out.text("ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n");
    for (size_t s = 0; s < slots; ++s) {
        if (!counts.cells[s]) continue;
        for (const std::string& name : names[s])
            for (int e = 0; e < RecalEvent::kCount; ++e) {
                const AlignQualBase::EventBlock b = counts.eventBlock(counts.cells[s].get(), e);
                for (int32_t q = 0; q < AlignQualBase::kQualityCells; ++q) {
                    const QCalDataUnit& cell = b.quality[q];
                    if (cell.observations == 0) continue;
                    // Prints the empirical quality stored by the first pass, so that pass has to
                    // run before this table.
                    out.text("%s\t%d\t%c\t%.2f\t%lu\t%.2f\n", name.c_str(), q - qualityOffset(e),
                             kRecalEventLetters[e], cell.empiricalQuality,
                             static_cast<unsigned long>(cell.observations), errorsOf(cell));
                }
            }
    }
    out.text("\n");

    out.text("%s:8:%ld\n", kTableTag, long(rows2));
    out.text("%s:%s:\n", kTableTag, kQualCalTableNames[4]);
    out.text("ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
             "Observations\tErrors\n");
    // Writes one kind of covariate for all slots. Both kinds lie in flat arrays with one run of
    // keys per quality cell, so cell (q, x) is at q * keys + x.
    const auto writeCovariateRows = [&](bool context) {
        // Leaves room for 31 context letters and the terminator.
        char value[32];
        for (size_t s = 0; s < slots; ++s) {
            if (!counts.cells[s]) continue;
            for (const std::string& name : names[s])
                for (int e = 0; e < RecalEvent::kCount; ++e) {
                    const AlignQualBase::EventBlock b = counts.eventBlock(counts.cells[s].get(), e);
                    const int32_t k = contextSize(a, e);
                    const int64_t keys = context ? b.contextKeys : b.cycleKeys;
                    const QCalDataUnit* const cells = context ? b.context : b.cycle;
                    for (int32_t q = 0; q < AlignQualBase::kQualityCells; ++q)
                        for (int64_t x = 0; x + 1 < keys; ++x) {
                            const QCalDataUnit& cell = cells[q * keys + x];
                            if (cell.observations == 0) continue;
                            // With k = 2, key 6 (binary 0110) yields letter 2 first and then
                            // letter 1 of kQualCalBaseLetters.
                            if (context) {
                                // Oldest base first, in the lowest two bits.
                                for (int32_t j = 0; j < k; ++j)
                                    value[j] = kQualCalBaseLetters[(x >> (2 * j)) & 3];
                                value[k] = '\0';
                            } else {
                                // Cycle keys count up from cycleMin: with a cycleMin of -500, key
                                // 0 is cycle -500 and key 501 is cycle 1.
                                std::snprintf(value, sizeof value, "%ld", long(counts.cycleMin + x));
                            }
                            const int32_t reported = q - qualityOffset(e);
                            out.text("%s\t%d\t%s\t%s\t%c\t%.2f\t%lu\t%.2f\n", name.c_str(), reported,
                                     value, context ? "Context" : "Cycle", kRecalEventLetters[e],
                                     empiricalQuality(cell, maxQuality, reported),
                                     static_cast<unsigned long>(cell.observations), errorsOf(cell));
                        }
                }
        }
    };
    // All context rows come before the first cycle row, under the single header above.
    writeCovariateRows(true);
    writeCovariateRows(false);
    out.text("\n");
    // Has to be called explicitly: leaving it to the destructor would discard the buffered rows
    // and delete the part.
    out.close();
}

}  // namespace plx
