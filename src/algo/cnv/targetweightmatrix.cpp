/*
 * Keeps coverage as one vector per target row, reads and writes it as tab-separated text, and
 * turns raw coverage into centred log2 ratios. Two flags say whether the cached row and column
 * medians still match the values: set clears them, code that writes rowData directly has to clear
 * them itself, and computeMedians refills just what is stale. Edits that add or drop rows or
 * columns keep the counts, caches, names and targets in step, since the loops rely on those
 * lengths without checks. The panel filters depend on their order, because each step takes its
 * limits from what the step before left. Names and targets are plain pointers, and a matrix read
 * from a file also holds the labels they point into.
 */
#include "algo/cnv/targetweightmatrix.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/errorformat.h"
#include "stats/cnvmath/debuglevel.h"
#include "stats/cnvmath/orderstats.h"

namespace plx {

namespace {

// A tolerance rather than an exact test, so a leftover such as 5e-11 counts as zero. The zero
// filters and the imputation share it and so agree on which elements are zero.
bool isZero(double x) { return std::fabs(x) < 1e-10; }

// Throws instead of returning null, so callers write without a check. The handle is then theirs,
// to be ended with closeWritten.
FILE* openWritten(const char* path) {
    FILE* out = fopenForWriting(path, "w");
    if (!out) PLX_THROW(std::runtime_error, "%s: Failed to open file %s: %s\n", "CNV", path, std::strerror(errno));
    return out;
}

// Buffered text may reach the disk only in fclose, so a full disk can first show up here; ignoring
// the result would pass off a cut file as complete.
void closeWritten(FILE* out, const char* path) {
    if (std::fclose(out) != 0)
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", "CNV", path, std::strerror(errno));
}

}  // namespace

double roundCoverage(double x) {
    if (x > 1e-10 && x < 1) {
        double f = 1;
        while (x > 1e-10 && x < 1) {
            x *= 10;
            f *= 10;
        }
        return std::round(x * 1000) / 1000 / f;
    }
    return std::round(x * 1000) / 1000;
}

// The zeros in the caches are the true medians of an all-zero matrix, so both flags may start as
// true. Names and targets stay null until the caller fills them.
TargetWeightMatrix::TargetWeightMatrix(int rows, int cols)
    : Matrix(rows, cols),
      rowData(rows, std::vector<double>(cols, 0.0)),
      rowMedianCache(rows, 0.0),
      columnMedianCache(cols, 0.0),
      rowMediansValid(true),
      columnMediansValid(true),
      sampleNames(cols, nullptr),
      targets(rows, nullptr) {}

// The base class is initialised before rowData, so both sizes are read before rowArrays is moved
// from. The width comes from the first row, and the others must have the same length. Both flags
// start false, so medians are computed on first request.
TargetWeightMatrix::TargetWeightMatrix(std::vector<std::vector<double>> rowArrays)
    : Matrix(static_cast<int>(rowArrays.size()), rowArrays.empty() ? 0 : static_cast<int>(rowArrays[0].size())),
      rowData(std::move(rowArrays)),
      rowMedianCache(rows, 0.0),
      columnMedianCache(cols, 0.0),
      sampleNames(cols, nullptr),
      targets(rows, nullptr) {}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& values)
    : Matrix(values.rows, values.cols),
      rowData(values.rows),
      rowMedianCache(values.rows, 0.0),
      columnMedianCache(values.cols, 0.0),
      sampleNames(values.cols, nullptr),
      targets(values.rows, nullptr) {
    // Row i is the slice from i * cols up to (i + 1) * cols; with 3 columns, row 2 is elements 6
    // to 8. The cast makes the product size_t, which an int could overflow on a large panel.
    for (int i = 0; i < rows; ++i)
        rowData[i].assign(values.data.begin() + static_cast<size_t>(i) * cols,
                          values.data.begin() + static_cast<size_t>(i + 1) * cols);
    computeMedians("all");
}

// Element (i, j) lands at index i * cols + j, the same layout the RowMajorMatrix constructor takes
// apart.
std::vector<double> TargetWeightMatrix::rowMajorArray() const {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(rows) * cols);
    for (const auto& row : rowData) out.insert(out.end(), row.begin(), row.end());
    return out;
}

// Values and caches are duplicated, while names and targets remain pointers to the same objects.
// Sharing labels keeps those of a file-read matrix alive for as long as either copy exists.
std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
    return std::make_unique<TargetWeightMatrix>(*this);
}

// The other rows keep their values and thus their medians, so only the column medians go stale.
// The erases shift everything behind i; removeRows does many removals in one pass.
void TargetWeightMatrix::removeRow(int i) {
    rowData.erase(rowData.begin() + i);
    rowMedianCache.erase(rowMedianCache.begin() + i);
    targets.erase(targets.begin() + i);
    --rows;
    columnMediansValid = false;
}

// The remaining columns keep their medians, and the cache entry goes with the column.
// filterAndNormalize relies on this when it drops samples while walking columnMedianCache.
void TargetWeightMatrix::removeColumn(int j) {
    for (auto& row : rowData) row.erase(row.begin() + j);
    columnMedianCache.erase(columnMedianCache.begin() + j);
    sampleNames.erase(sampleNames.begin() + j);
    --cols;
    rowMediansValid = false;
}

// Drops the first column with this name and stops, since the removal shifts the columns behind it.
// Unnamed columns are passed over, and an unknown name changes nothing.
void TargetWeightMatrix::removeSample(const char* name) {
    for (int j = 0; j < cols; ++j) {
        if (sampleNames[j] && std::strcmp(sampleNames[j], name) == 0) {
            removeColumn(j);
            return;
        }
    }
}

// Compacts in place: for 5 rows and indices {1, 3}, row 2 moves to 1, row 4 moves to 2 and three
// rows are kept. An index out of ascending order would never be matched, and it would block those
// after it.
void TargetWeightMatrix::removeRows(const std::vector<int>& indices) {
    size_t next = 0, kept = 0;
    for (int i = 0; i < rows; ++i) {
        if (next < indices.size() && indices[next] == i) {
            ++next;
            continue;
        }
        // Until the first removal a row is already in its place; moving a vector onto itself could
        // lose its contents.
        if (kept != static_cast<size_t>(i)) {
            rowData[kept] = std::move(rowData[i]);
            rowMedianCache[kept] = rowMedianCache[i];
            targets[kept] = targets[i];
        }
        ++kept;
    }
    rowData.resize(kept);
    rowMedianCache.resize(kept);
    targets.resize(kept);
    rows = static_cast<int>(kept);
    columnMediansValid = false;
}

// Moves rows instead of copying them, so each can be used once: a name asked for a second time
// gets zeros, like an unknown one. Rows whose names are not in newTargets are dropped. The number
// of columns stays, so the column cache needs no resizing.
void TargetWeightMatrix::reorderTargets(const std::vector<const IntervalEntry*>& newTargets) {
    std::map<std::string, int> rowOf;
    // emplace keeps the first row of a repeated name.
    for (int i = 0; i < rows; ++i) rowOf.emplace(targets[i]->name, i);
    std::vector<std::vector<double>> reordered;
    reordered.reserve(newTargets.size());
    for (const IntervalEntry* t : newTargets) {
        auto it = rowOf.find(t->name);
        if (it != rowOf.end() && !rowData[it->second].empty() ) {
            reordered.push_back(std::move(rowData[it->second]));
            rowData[it->second].clear();
            rowOf.erase(it);
        } else {
            reordered.emplace_back(cols, 0.0);
        }
    }
    rowData = std::move(reordered);
    targets = newTargets;
    rows = static_cast<int>(newTargets.size());
    rowMedianCache.assign(rows, 0.0);
    rowMediansValid = columnMediansValid = false;
}

// Rows are joined by position, not by name, so both matrices need the same target order. Only the
// pointers to other's sample names are copied, so whatever owns those names has to outlive their
// use here.
void TargetWeightMatrix::appendSamples(const TargetWeightMatrix& other) {
    sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
    for (int i = 0; i < rows; ++i)
        rowData[i].insert(rowData[i].end(), other.rowData[i].begin(), other.rowData[i].end());
    columnMedianCache.resize(columnMedianCache.size() + other.cols, 0.0);
    cols += other.cols;
    rowMediansValid = columnMediansValid = false;
}

// Contigs are compared as text because equal names may be stored at different addresses. Unequal
// lengths fail at once in both modes.
bool TargetWeightMatrix::sameTargets(const std::vector<const IntervalEntry*>& list, bool inOrder) const {
    if (list.size() != targets.size()) return false;
    auto sameLocus = [](const IntervalEntry& a, const IntervalEntry& b) {
        return std::strcmp(a.contig, b.contig) == 0 && a.start == b.start && a.end == b.end;
    };
    if (inOrder) {
        for (size_t i = 0; i < list.size(); ++i)
            if (!sameLocus(*list[i], *targets[i]) || list[i]->name != targets[i]->name) return false;
        return true;
    }
    // Without regard to order, each listed target is looked up by name and must then agree in
    // contig, start and end.
    std::map<std::string, int> rowOf;
    for (int i = 0; i < rows; ++i) rowOf.emplace(targets[i]->name, i);
    for (const IntervalEntry* t : list) {
        auto it = rowOf.find(t->name);
        if (it == rowOf.end() || !sameLocus(*t, *targets[it->second])) return false;
    }
    return true;
}

// Fills only a cache whose flag is false, so repeated calls cost little, but a direct write to
// rowData without clearing the flags would return old medians. Any other word for which does
// nothing.
void TargetWeightMatrix::computeMedians(const char* which) {
    const bool all = std::strcmp(which, "all") == 0;
    if ((all || std::strcmp(which, "row") == 0) && !rowMediansValid) {
        for (int i = 0; i < rows; ++i) rowMedianCache[i] = median(rowData[i]);
        rowMediansValid = true;
    }
    if ((all || std::strcmp(which, "column") == 0) && !columnMediansValid) {
        for (int j = 0; j < cols; ++j) {
            // Storage is by row, so a column has to be gathered into a vector of its own first.
            std::vector<double> values = column(j);
            columnMedianCache[j] = median(values.data(), rows, true);
        }
        columnMediansValid = true;
    }
}

std::vector<double> TargetWeightMatrix::rowMedians() {
    computeMedians("row");
    return rowMedianCache;
}

std::vector<double> TargetWeightMatrix::columnMedians() {
    computeMedians("column");
    return columnMedianCache;
}

std::vector<double> TargetWeightMatrix::column(int j) const {
    std::vector<double> out(rows);
    for (int i = 0; i < rows; ++i) out[i] = rowData[i][j];
    return out;
}

// Adds up row by row, following the storage order, and divides at the end. With no rows the
// division is 0 / 0 and the means are NaN.
std::vector<double> TargetWeightMatrix::columnMeans() const {
    std::vector<double> out(cols, 0.0);
    for (const auto& row : rowData)
        for (int j = 0; j < cols; ++j) out[j] += row[j];
    for (double& v : out) v /= rows;
    return out;
}

std::vector<double> TargetWeightMatrix::filterLowMedianTargets(double p) {
    // set clears both flags, so the medians taken next are those of the rounded values.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) set(i, j, roundCoverage(rowData[i][j]));
    computeMedians("all");
    const double threshold = percentile(rowMedianCache, rows, p);
    if (cnvDebugLevel) {
        std::fprintf(stderr, "Column medians: ");
        for (double m : columnMedianCache) std::fprintf(stderr, "%g, ", m);
        std::fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int> low;
    for (int i = 0; i < rows; ++i) {
        // The relative margin keeps medians that miss the threshold by rounding alone: at
        // threshold 0.5, a median of 0.499999 gives -2e-6 and stays, while 0.4999 gives -2e-4 and
        // goes. At threshold 0, medians of zero or more yield NaN or infinity, neither of which is
        // below the bound, so nothing is dropped.
        if ((rowMedianCache[i] - threshold) / threshold < -1e-5) {
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove target #%d with median = %g.\n", i, rowMedianCache[i]);
            low.push_back(i);
        }
    }
    // Taken before removeRows lowers rows, as the message needs the earlier count.
    const unsigned long before = rows;
    removeRows(low);
    std::fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
                 static_cast<unsigned long>(low.size()), before, threshold);
    computeMedians("row");
    for (int i = 0; i < rows; ++i) {
        const double m = rowMedianCache[i];
        // A row 2, 4, 6 has median 4 and becomes 0.5, 1, 1.5. A median of 0 turns the whole row to
        // zeros rather than dividing by it.
        for (int j = 0; j < cols; ++j) rowData[i][j] = m == 0 ? 0.0 : rowData[i][j] / m;
    }
    rowMediansValid = columnMediansValid = false;
    // The cache still holds the divisors although its flag is now false; a recomputation before
    // this copy would replace them with medians of the divided rows.
    std::vector<double> factors = rowMedianCache;
    return factors;
}

void TargetWeightMatrix::filterAndNormalize(double maxZeroSamplePct, double maxZeroTargetPct,
                                            double extremeMedianSamplePct, double truncatePct) {
    // Samples with many zeros.
    int maxZeros = static_cast<int>(std::ceil(rows * maxZeroSamplePct / 100));
    if (cnvDebugLevel) std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
    int removed = 0, visited = 0;
    // j advances only past a kept column, because a removal brings the next one to the same index.
    // visited counts on regardless, so messages give the position before this step's removals.
    for (int j = 0; j < cols;) {
        int zeros = 0;
        for (int i = 0; i < rows; ++i) zeros += isZero(rowData[i][j]);
        // The limit was rounded up and the test is strict: 250 targets at 5 percent give 12.5,
        // hence 13, and a sample with exactly 13 zeros stays.
        if (zeros > maxZeros) {
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", visited, zeros);
            removeColumn(j);
            ++removed;
        } else {
            ++j;
        }
        ++visited;
    }
    std::fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, visited, maxZeros);

    // Targets with many zeros.
    maxZeros = static_cast<int>(std::ceil(cols * maxZeroTargetPct / 100));
    if (cnvDebugLevel) std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
    removed = visited = 0;
    for (int i = 0; i < rows;) {
        int zeros = 0;
        for (int j = 0; j < cols; ++j) zeros += isZero(rowData[i][j]);
        // This limit was derived from the samples left by the first filter, so zeros in dropped
        // samples no longer count against a target.
        if (zeros > maxZeros) {
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", visited, zeros);
            removeRow(i);
            ++removed;
        } else {
            ++i;
        }
        ++visited;
    }
    std::fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", removed, visited, maxZeros);

    // Samples with extreme medians.
    computeMedians("column");
    // Both bounds are fixed before the first removal; taking them again inside the loop would
    // shift them with each dropped sample.
    const double hi = percentile(columnMedianCache, cols, 100 - extremeMedianSamplePct);
    const double lo = percentile(columnMedianCache, cols, extremeMedianSamplePct);
    if (cnvDebugLevel) std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lo, hi);
    removed = visited = 0;
    for (int j = 0; j < cols;) {
        // removeColumn erases the cached median as well, so entry j still belongs to column j.
        const double m = columnMedianCache[j];
        if (m < lo || m > hi) {
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", visited, sampleNames[j], m);
            removeColumn(j);
            ++removed;
        } else {
            ++j;
        }
        ++visited;
    }
    std::fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, visited, hi,
                 lo);

    // Zero imputation with the row's non-zero median.
    if (cnvDebugLevel) std::fprintf(stderr, "Impute the elements of zero values with non-zero sample median.\n");
    int imputed = 0;
    std::vector<double> nonZero;
    for (int i = 0; i < rows; ++i) {
        nonZero.clear();
        bool hasZero = false;
        for (double v : rowData[i]) {
            if (isZero(v)) {
                hasZero = true;
            } else {
                nonZero.push_back(v);
            }
        }
        if (!hasZero) continue;
        // The zeros themselves are left out of the median: a row 0, 2, 4, 9 has its zero replaced
        // by 4, the median of 2, 4 and 9. A zero left in place would become minus infinity in the
        // log2 below.
        const double m = median(nonZero);
        for (int j = 0; j < cols; ++j) {
            if (!isZero(rowData[i][j])) continue;
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, rowData[i][j], m);
            set(i, j, m);
            ++imputed;
        }
    }
    std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);

    // Truncation of outliers.
    std::vector<double> all = rowMajorArray();
    // Bounds are taken over the whole matrix, not per target or sample, and after imputation so
    // that the replaced zeros do not pull the lower one down.
    const double low = percentile(all, static_cast<int>(all.size()), truncatePct);
    const double high = percentile(all, static_cast<int>(all.size()), 100 - truncatePct);
    if (cnvDebugLevel) std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", low, high);
    int truncated = 0;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double v = rowData[i][j];
            // With bounds 0.2 and 5, a value of 7 becomes 5 and 0.1 becomes 0.2; a value equal to
            // a bound is left alone and not counted.
            const double t = v > high ? high : v < low ? low : v;
            if (t == v) continue;
            if (cnvDebugLevel >= 2) std::fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, v, t);
            set(i, j, t);
            ++truncated;
        }
    }
    std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, low, high);

    // Log ratio to the column median, centred on the median of the column medians.
    computeMedians("column");
    if (cnvDebugLevel) std::fprintf(stderr, "Normalize by column median and apply log_2.\n");
    // In a sample with median 4, a coverage of 8 becomes 1 and a coverage of 2 becomes -1. This
    // evens out sequencing depth between samples.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) rowData[i][j] = std::log2(rowData[i][j] / columnMedianCache[j]);
    rowMediansValid = columnMediansValid = false;
    computeMedians("column");
    // One constant is subtracted from all elements, so differences between samples and between
    // targets are unchanged.
    const double mm = median(columnMedianCache);
    if (cnvDebugLevel) std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", mm);
    for (auto& row : rowData)
        for (double& v : row) v -= mm;
    rowMediansValid = columnMediansValid = false;
}

// Names and targets must be set, as they are printed unchecked. Starts go out as stored, so such a
// file is read back with oneBasedStarts false. %g keeps six significant digits, so a value may
// come back slightly changed.
void TargetWeightMatrix::writeCoverageFile(const char* path) const {
    FILE* out = openWritten(path);
    std::fprintf(out, "##fileFormat  = tsv\n##title= Read counts per target and sample\n");
    std::fprintf(out, "contig\tstart\tstop\tname");
    for (const char* name : sampleNames) std::fprintf(out, "\t%s", name);
    std::fputc('\n', out);
    for (int i = 0; i < rows; ++i) {
        const IntervalEntry& t = *targets[i];
        std::fprintf(out, "%s\t%d\t%d\t%s\t", t.contig, static_cast<int>(t.start), static_cast<int>(t.end),
                     t.name.c_str());
        for (int j = 0; j < cols; ++j) std::fprintf(out, j + 1 < cols ? "%g\t" : "%g", rowData[i][j]);
        std::fputc('\n', out);
    }
    closeWritten(out, path);
}

namespace {

// A value field read whole as a finite number (white space around it aside).
bool parseFinite(const std::string& field, double* value) {
    // strtod leaves end at the first character it did not use, so "12abc" is refused for its rest,
    // and an overflowing "1e999" becomes infinity and is refused as well.
    char* end = nullptr;
    *value = std::strtod(field.c_str(), &end);
    // Nothing was consumed, as for an empty field; without this test it would pass as 0.
    if (end == field.c_str()) return false;
    while (*end == ' ') ++end;
    return *end == '\0' && std::isfinite(*value);
}

// Cuts a long field to 40 characters to keep the error message readable.
std::string shownField(const std::string& field) {
    return field.size() <= 40 ? field : field.substr(0, 40) + "...";
}

}  // namespace

// Lines starting with # are skipped, the header line supplies the samples, and each target line
// adds one row and one target. Everything collected is owned by locals, so a throw at any line
// releases it.
std::unique_ptr<TargetWeightMatrix> readCoverageFile(const char* path, bool oneBasedStarts) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path, "r"), &std::fclose);
    if (!in) PLX_THROW(std::invalid_argument, "Cannot open input target weights file %s: %s", path, std::strerror(errno));
    // A directory opens, then reads as nothing.
    if (struct stat st; ::fstat(::fileno(in.get()), &st) == 0 && S_ISDIR(st.st_mode))
        PLX_THROW(std::invalid_argument, "Input target weights file %s is a directory", path);
    // The pointers gathered below lead into the deques of labels, whose elements keep their
    // addresses as more are appended; in a vector, growth would move them.
    auto labels = std::make_shared<CnvLabels>();
    std::vector<const char*> samples;
    std::vector<const IntervalEntry*> targets;
    std::vector<std::vector<double>> rows;
    bool haveHeader = false;
    std::string line;
    std::vector<std::string> fields;
    char* buffer = nullptr;
    size_t capacity = 0;
    // getline may replace the buffer as it grows, so the owner holds the address of the pointer
    // and frees whichever buffer is current at the end.
    std::unique_ptr<char*, void (*)(char**)> owner(&buffer, [](char** p) { std::free(*p); });
    long lineNumber = 0;
    for (ssize_t got; (got = getline(&buffer, &capacity, in.get())) >= 0;) {
        ++lineNumber;
        if (got > 0 && buffer[0] == '#') continue;
        line.assign(buffer, got);
        const size_t first = line.find_first_not_of(" \t\r\n\f\v");
        const size_t last = line.find_last_not_of(" \t\r\n\f\v");
        // Trimming also takes off tabs at the end, so empty last fields vanish. A blank line
        // becomes one empty field: an error before the header, skipped as too short after it.
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        fields.clear();
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (fields[0] == "contig") {
            // Samples added after target lines would leave those rows short.
            if (!rows.empty())
                PLX_THROW(std::invalid_argument,
                          "Ill-constructed input data file %s: line %ld is a header line after target lines", path,
                          lineNumber);
            if (fields.size() < 5)
                PLX_THROW(std::invalid_argument,
                          "Incomplete header in the input file %s: line %ld has no sample column after contig, start, "
                          "stop and name",
                          path, lineNumber);
            // A further header line ahead of the first target line adds its samples to those
            // already listed.
            for (size_t f = 4; f < fields.size(); ++f) samples.push_back(labels->keep(fields[f]));
            haveHeader = true;
            continue;
        }
        if (!haveHeader)
            PLX_THROW(std::invalid_argument,
                      "Ill-constructed input data file %s: line %ld comes before the header line (contig, start, stop, "
                      "name and the samples)",
                      path, lineNumber);
        const size_t n = samples.size();
        // Lines with too few fields are skipped without a message, and fields beyond the last
        // sample are ignored.
        if (fields.size() < n + 4) continue;
        std::vector<double>& values = rows.emplace_back(n);
        for (size_t j = 0; j < n; ++j) {
            // One NaN or infinity would spoil every statistic taken over the column.
            if (!parseFinite(fields[4 + j], &values[j]))
                PLX_THROW(std::invalid_argument,
                          "Ill-constructed input data file %s: line %ld has the value %s for sample %s, not a finite "
                          "number",
                          path, lineNumber, shownField(fields[4 + j]), samples[j]);
        }
        IntervalEntry& t = labels->targets.emplace_back();
        t.contig = labels->keep(fields[0]);
        // One-based 101 to 200 becomes start 100 and end 200: an inclusive one-based end equals an
        // exclusive zero-based one, so only the start shifts.
        t.start = static_cast<Locus>(std::strtoul(fields[1].c_str(), nullptr, 0) - (oneBasedStarts ? 1 : 0));
        t.end = static_cast<Locus>(std::strtoul(fields[2].c_str(), nullptr, 0));
        t.name = fields[3];
        targets.push_back(&t);
    }
    if (rows.empty()) PLX_THROW(std::invalid_argument, "Incorrect input target weights file %s: no target line", path);
    const int cols = static_cast<int>(samples.size());
    auto matrix = std::make_unique<TargetWeightMatrix>(std::move(rows));
    matrix->cols = cols;
    matrix->columnMedianCache.assign(cols, 0.0);
    matrix->sampleNames = std::move(samples);
    matrix->targets = std::move(targets);
    // sampleNames and targets point into labels, so the matrix has to hold it for as long as they
    // are used.
    matrix->labels = std::move(labels);
    return matrix;
}

// The stored interval 100 to 200 is written as 101 and 200, the one-based form that includes its
// end.
void writeTargetListText(const char* path, const std::vector<const IntervalEntry*>& targets) {
    FILE* out = openWritten(path);
    for (const IntervalEntry* t : targets)
        std::fprintf(out, "%s\t%u\t%u\t%s\n", t->contig, static_cast<unsigned>(t->start + 1),
                     static_cast<unsigned>(t->end), t->name.c_str());
    closeWritten(out, path);
}

void writeDoubleColumn(const char* path, const double* values, int count) {
    FILE* out = openWritten(path);
    for (int i = 0; i < count; ++i) std::fprintf(out, "%g\n", values[i]);
    closeWritten(out, path);
}

}  // namespace plx
