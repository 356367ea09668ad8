/*
 * Two strategies turn the haplotypes behind each variant into phase strings on the buffered
 * records. Both collect one entry per usable variant in add(), taking the size of the record list
 * as the record number, and write only in phase(). The first turns haplotypes into 0/1 rows and
 * has solve() find how often each row must be taken to add up to the called genotypes. The second
 * compares carrier sets pairwise and joins equal or complementary ones into signed groups.
 */
#include "algo/vcall/phaser.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/check.h"

namespace plx {

namespace {

// <NON_REF> and dropped ALTs carry no evidence of a chromosome copy.
bool isCounted(const Allele& allele) {
    // The length test comes first so that bases[0] is read only from a non-empty allele.
    if (allele.length == 0) return false;
    return !(allele.isSymbolic() && allele.bases[0] == nonRefAllele.bases[0]);
}

}  // namespace

GraphPhaser::GraphPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records)
    : Phaser(haplotypes, records), hap_var_allele(haplotypes.size()) {}

void GraphPhaser::add(const std::vector<Allele>& alts,
                      const std::vector<std::vector<int32_t>>& allelehaps) {
    // The record is already appended, so the size is its index plus one; phase() subtracts the one
    // again.
    vars.push_back(int32_t(records.size()));
    PLX_ASSERT((alts.size() + 1) >= allelehaps.size());
    int32_t n = 0;
    for (size_t i = 0; i < allelehaps.size(); ++i) {
        // An uncounted ALT uses up no local number: with one real ALT followed by <NON_REF>, REF
        // is 0, the ALT is 1 and n ends at 2.
        if (i > 0 && !isCounted(alts[i - 1])) continue;
        for (int32_t hidx : allelehaps[i]) {
            PLX_ASSERT((hidx >= 0) && (hidx < (int)hap_var_allele.size()));
            hap_var_allele[hidx].push_back(n);
        }
        ++n;
    }
    alleleCounts.push_back(n);
    // Haplotypes listed under no counted allele get a filler that is at least n, so the range test
    // in phase() leaves their columns at 0. The assert also catches a haplotype listed twice,
    // whose row would be one entry too long.
    for (size_t i = 0; i < hap_var_allele.size(); ++i) {
        if (hap_var_allele[i].size() < vars.size())
            hap_var_allele[i].push_back(int32_t(alts.size() + 1));
        PLX_ASSERT(hap_var_allele[i].size() == vars.size());
    }
}

void GraphPhaser::phase(const char* sample) {
    const size_t nVars = vars.size();
    if (nVars < 2) return;

    // Prefix sums give each variant its block of columns: allele counts 2 and 3 give 0, 2, 5, so
    // allele 1 of the second variant is column 3.
    std::vector<int32_t> locusIndex(nVars + 1, 0);
    for (size_t v = 0; v < nVars; ++v) locusIndex[v + 1] = locusIndex[v] + alleleCounts[v];
    const size_t nAlleles = size_t(locusIndex[nVars]);

    std::vector<std::vector<int32_t>> paths;
    paths.reserve(hap_var_allele.size());
    for (const auto& alleles : hap_var_allele) {
        std::vector<int32_t> row(nAlleles, 0);
        for (size_t v = 0; v < nVars; ++v) {
            if (alleles[v] < alleleCounts[v]) row[locusIndex[v] + alleles[v]] = 1;
        }
        paths.push_back(std::move(row));
    }
    // Haplotypes that agree at all these variants give equal rows, which would make the system in
    // solve() singular; sorting brings them together for unique and also fixes the order used for
    // the output.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    // Copies of each allele in the called genotype, in the same columns as the paths: "0/1" at a
    // variant whose block starts at 2 adds one to b[2] and one to b[3].
    std::vector<int32_t> b(nAlleles, 0);
    for (size_t v = 0; v < nVars; ++v) {
        const std::vector<std::string>& gts = records[vars[v] - 1].getFormat(sample, "GT");
        PLX_ASSERT(gts.size() == 1);
        const char* p = gts[0].c_str();
        for (;;) {
            // strtol stops at the separator; a piece without digits reads 0.
            const long a = std::strtol(p, nullptr, 10);
            if (a >= 0 && a < alleleCounts[v]) ++b[locusIndex[v] + a];
            p += std::strcspn(p, "/|");
            if (*p == 0) break;
            ++p;
        }
    }

    std::vector<int32_t> x;
    if (solve(paths, b, x) != 1) return;

    std::vector<const std::vector<int32_t>*> chosen;
    for (size_t c = 0; c < paths.size(); ++c) {
        for (int32_t k = 0; k < x[c]; ++k) chosen.push_back(&paths[c]);
    }
    // Ascending order puts rows with REF at the first variant last, as their first column is 1.
    // Reversing brings them to the front: rows 0101 and 1010 become 1010, 0101, and the first
    // variant reads "0|1".
    std::reverse(chosen.begin(), chosen.end());

    char pid[32];
    std::snprintf(pid, sizeof pid, "%u_%u", records[vars.front() - 1].pos + 1,
                  records[vars.back() - 1].pos + 1);
    std::string pgt;
    for (size_t v = 0; v < nVars; ++v) {
        pgt.clear();
        for (size_t t = 0; t < chosen.size(); ++t) {
            const std::vector<int32_t>& path = *chosen[t];
            for (int32_t j = 0; j < alleleCounts[v]; ++j) {
                if (path[locusIndex[v] + j] != 0) {
                    if (t > 0) pgt += '|';
                    pgt += std::to_string(j);
                    break;
                }
            }
        }
        VCFRecord& record = records[vars[v] - 1];
        record.appendFormat(sample, "PID", "%s", pid);
        record.appendFormat(sample, "PGT", "%s", pgt.c_str());
    }
}

int GraphPhaser::solve(const std::vector<std::vector<int32_t>>& paths,
                       const std::vector<int32_t>& b, std::vector<int32_t>& x) {
    const size_t nPaths = paths.size();
    const size_t nRows = b.size();

    // Least squares through the normal equations: m = At A, y = At b, with
    // A(r, c) = paths[c][r]. All sums are of small integers, hence exact.
    std::vector<double> m(nPaths * nPaths, 0.0);
    std::vector<double> y(nPaths, 0.0);
    for (size_t i = 0; i < nPaths; ++i) {
        for (size_t j = 0; j < nPaths; ++j) {
            double sum = 0;
            for (size_t r = 0; r < nRows; ++r) sum += double(paths[i][r]) * paths[j][r];
            m[i * nPaths + j] = sum;
        }
        double sum = 0;
        for (size_t r = 0; r < nRows; ++r) sum += double(paths[i][r]) * b[r];
        y[i] = sum;
    }
    auto at = [&](size_t r, size_t c) -> double& { return m[r * nPaths + c]; };

    // LU with partial pivoting (first row of largest magnitude). Rounding
    // leaves a pivot of about 1e-16 instead of 0 when the haplotypes are
    // linearly dependent (then several sums may explain the genotypes), so a
    // pivot that small next to the matrix entries counts as singular.
    double largest = 0;
    for (double v : m) largest = std::max(largest, std::fabs(v));
    const double tolerance = largest * 1e-9;
    // Rows are swapped whole, including the multipliers already stored below the diagonal, so all
    // the swaps can be applied to y in one pass before substitution starts.
    std::vector<size_t> pivots(nPaths);
    for (size_t i = 0; i < nPaths; ++i) {
        size_t pivot = i;
        for (size_t r = i + 1; r < nPaths; ++r) {
            if (std::fabs(at(r, i)) > std::fabs(at(pivot, i))) pivot = r;
        }
        // A path with no counted allele at any variant also ends here, since its row and column of
        // m are all zero.
        if (std::fabs(at(pivot, i)) <= tolerance) return 0;
        pivots[i] = pivot;
        if (pivot != i) {
            for (size_t c = 0; c < nPaths; ++c) std::swap(at(i, c), at(pivot, c));
        }
        const double inverse = 1.0 / at(i, i);
        for (size_t r = i + 1; r < nPaths; ++r) at(r, i) *= inverse;
        for (size_t r = i + 1; r < nPaths; ++r) {
            for (size_t c = i + 1; c < nPaths; ++c) at(r, c) -= at(r, i) * at(i, c);
        }
    }
    for (size_t i = 0; i < nPaths; ++i) std::swap(y[i], y[pivots[i]]);
    // Forward substitution with L, whose unit diagonal is not stored, then backward with U; y is
    // overwritten by the solution.
    for (size_t i = 0; i < nPaths; ++i) {
        for (size_t j = 0; j < i; ++j) y[i] -= at(i, j) * y[j];
    }
    for (size_t i = nPaths; i-- > 0;) {
        for (size_t j = nPaths; --j > i;) y[i] -= at(i, j) * y[j];
        y[i] /= at(i, i);
    }

    x.assign(y.size(), 0);
    PLX_ASSERT(x.size() == paths.size());
    for (size_t c = 0; c < nPaths; ++c) {
        // Rounds to the nearest integer, so 0.9999999 becomes 1 and -0.3 becomes 0, while -0.7
        // becomes -1 and is rejected.
        const double rounded = std::floor(y[c] + 0.5);
        // A count beyond int32 cannot reproduce b either; NaN fails too.
        if (!(rounded >= 0 && rounded <= INT32_MAX)) return 2;
        x[c] = int32_t(rounded);
    }
    // Least squares yields an answer even when no exact sum exists, so the rounded counts are
    // checked against b in integers. x is meaningful only when 1 is returned.
    for (size_t r = 0; r < nRows; ++r) {
        int64_t sum = 0;
        for (size_t c = 0; c < nPaths; ++c) sum += int64_t(paths[c][r]) * x[c];
        if (sum != b[r]) return 2;
    }
    return 1;
}

BuggyPhaser::BuggyPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records)
    : Phaser(haplotypes, records), workBits(haplotypes.size(), false) {
    // The first haplotype with a non-zero tail is taken as the reference; later ones are ignored.
    for (size_t h = 0; h < haplotypes.size(); ++h) {
        if (haplotypes[h].tail != 0) {
            refIndex = int32_t(h);
            break;
        }
    }
}

void BuggyPhaser::add(const std::vector<Allele>& alts,
                      const std::vector<std::vector<int32_t>>& allelehaps) {
    int32_t alt = -1;
    for (size_t k = 0; k < alts.size(); ++k) {
        if (!isCounted(alts[k])) continue;
        if (alt >= 0) return;  // multi-allelic: left unphased
        alt = int32_t(k);
    }
    if (alt < 0) return;
    PLX_ASSERT(size_t(alt) + 1 < allelehaps.size());
    const std::vector<int32_t>& carriers = allelehaps[alt + 1];

    // A fixed non-reference haplotype orients every pattern, so that equal
    // patterns mean equal or complementary carrier sets.
    const int32_t probe = refIndex == 0 ? 1 : 0;
    const bool carriedByProbe =
        std::find(carriers.begin(), carriers.end(), probe) != carriers.end();
    const int32_t nHaps = int32_t(workBits.size());
    // With four haplotypes, reference 0 and probe 1, carriers {1, 2} give 0001 with a positive
    // sign, and carriers {3} give 0001 with a negative one: equal patterns with opposite signs
    // mean complementary sets.
    workBits.assign(nHaps, carriedByProbe);
    for (int32_t hidx : carriers) {
        PLX_ASSERT((hidx >= 0) && (hidx < nHaps));
        workBits[hidx] = !carriedByProbe;
    }
    // Without a reference haplotype there is no bit to clear.
    if (refIndex >= 0) workBits[refIndex] = false;
    patterns.push_back(workBits);
    const int32_t recordNumber = int32_t(records.size());
    recordSigns.push_back(carriedByProbe ? recordNumber : -recordNumber);
}

void BuggyPhaser::phase(const char* sample) {
    const size_t nVars = patterns.size();
    std::vector<int32_t> group(nVars, 0);
    int32_t groups = 0;
    workBits.assign(workBits.size(), false);
    // An alias of the scratch bits, so workBits must stay unchanged while the pairs are compared.
    const std::vector<bool>& zero = workBits;

    for (size_t i = 0; i < nVars; ++i) {
        for (size_t j = i + 1; j < nVars; ++j) {
            const bool zi = patterns[i] == zero;
            const bool zj = patterns[j] == zero;
            const bool same = patterns[i] == patterns[j];
            const bool sameSign = (recordSigns[i] > 0) == (recordSigns[j] > 0);
            int32_t sign;
            // A pattern is all zero when every haplotype but the reference carries the ALT, or
            // none does; such a variant joins any other with the same orientation.
            if (zi || zj || (same && sameSign)) {
                sign = 1;
            } else if (same) {
                sign = -1;
            } else {
                continue;
            }
            // Returning here is still possible without a trace, because records are written only
            // after all pairs have been examined.
            if (group[i] == 0) {
                // The later variant already sits in a group the earlier one
                // does not: the region cannot be phased consistently.
                if (group[j] != 0) return;
                ++groups;
                group[i] = groups;
                group[j] = sign * groups;
            } else if (group[j] == 0) {
                // Multiplying by the sign keeps orientation relative to the group's first member:
                // opposite to a member at -2 gives 2. If both variants already have a group,
                // neither changes.
                group[j] = sign * group[i];
            }
        }
    }

    std::string pid;
    for (int32_t g = 1; g <= groups; ++g) {
        pid.clear();
        for (size_t k = 0; k < nVars; ++k) {
            // Group numbers start at 1, so ungrouped variants, which hold 0, never match.
            if (std::abs(group[k]) != g) continue;
            VCFRecord& record = records[std::abs(recordSigns[k]) - 1];
            // The group's earliest variant names it and the rest reuse the string: pos 99 with REF
            // A and ALT G gives "100_A_G".
            if (pid.empty()) {
                pid = std::to_string(record.pos + 1) + '_';
                if (record.ref.length > 0) pid.append(record.ref.bases, record.ref.length);
                pid += '_';
                if (!record.alts.empty() && record.alts[0].length > 0)
                    pid.append(record.alts[0].bases, record.alts[0].length);
            }
            record.appendFormat(sample, "PID", "%s", pid.c_str());
            record.appendFormat(sample, "PGT", "%s", group[k] > 0 ? "0|1" : "1|0");
            ++phased;
        }
    }
}

}  // namespace plx
