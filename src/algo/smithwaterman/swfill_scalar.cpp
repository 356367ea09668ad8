// The scalar fills: one recurrence, four scorings (plain, floored for local
// alignment, substitution table, tie markers).
#include <array>
#include <stdexcept>
#include <vector>

#include "algo/smithwaterman/swkernels.h"
#include "base/errorformat.h"

namespace plx::swkernel {

namespace {

// Row 0 and column 0: gap scores where leading gaps count, else 0.
inline int32_t boundaryScore(OverhangStrategy strategy, const SWParameters& p, int32_t k) {
    // The origin is 0 under every strategy. A leading gap of k bases opens once and extends k - 1
    // times: with open -11 and extend -1, k = 3 gives -11 + 2 * -1 = -13.
    if (k == 0 || (strategy != GAP_AT_BOTH_ENDS && strategy != GAP_AT_START)) return 0;
    return p.gapOpen + (k - 1) * p.gapExtend;
}

// kFloor and kMarkers are compile-time constants, so each variant gets its own loop. Row 0 and
// column 0 of T are left unwritten; a reader may take steps only from cells with i and j of at
// least 1.
template <bool kFloor, bool kMarkers, class Substitution>
void fill(int32_t* H, int32_t* T, const char* reference, int32_t n, const char* alternate,
          int32_t m, const SWParameters& p, OverhangStrategy strategy, Substitution sub) {
    const size_t stride = size_t(m) + 1;
    for (int32_t j = 0; j <= m; ++j) H[j] = boundaryScore(strategy, p, j);
    for (int32_t i = 1; i <= n; ++i) H[i * stride] = boundaryScore(strategy, p, i);

    // Deletion state per column, insertion state along the row; a tie of
    // open and extend keeps the extension.
    std::vector<int32_t> down(stride, kGapStateStart), downLength(stride, 0);
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t* up = H + (i - 1) * stride;
        int32_t* row = H + i * stride;
        int32_t* trace = T + i * stride;
        const char r = reference[i - 1];
        int32_t right = kGapStateStart, rightLength = 0;
        for (int32_t j = 1; j <= m; ++j) {
            const int32_t diag = up[j - 1] + sub(r, alternate[j - 1]);
            // down[j] still holds the state of the row above here; the branch below replaces it.
            int32_t open = up[j] + p.gapOpen, extend = down[j] + p.gapExtend;
            if (open > extend) {
                down[j] = open;
                downLength[j] = 1;
            } else {
                down[j] = extend;
                ++downLength[j];
            }
            // row[j - 1] is already final, and for j = 1 it is the boundary cell, so the row has
            // to run left to right.
            open = row[j - 1] + p.gapOpen;
            extend = right + p.gapExtend;
            if (open > extend) {
                right = open;
                rightLength = 1;
            } else {
                right = extend;
                ++rightLength;
            }
            int32_t h, t;
            // The larger gap state meets the diagonal. The diagonal wins a tie with it, and an
            // insertion wins a tie with a deletion. With diag 5, down 5 and right 3, h is 5 and t
            // is 0, or kTieMarker when markers are on.
            if (down[j] > right) {
                if (diag >= down[j]) {
                    h = diag;
                    t = kMarkers && diag == down[j] ? kTieMarker : 0;
                } else {
                    h = down[j];
                    t = downLength[j];
                }
            } else if (diag >= right) {
                h = diag;
                t = kMarkers && diag == right ? kTieMarker : 0;
            } else {
                h = right;
                // With markers, an insertion step carries one whether tied or not: length 3 gives
                // -3 - 1073741824 = -1073741827.
                t = -rightLength - (kMarkers ? kTieMarker : 0);
            }
            // Only the stored score is raised: t keeps the step chosen before the floor, and
            // down[j] and right stay as they were.
            if (kFloor && h < 0) h = 0;
            row[j] = h;
            trace[j] = t;
        }
    }
}

}  // namespace

void fillScalar(ScalarFill kind, int32_t* H, int32_t* T, const char* reference, int32_t n,
                const char* alternate, int32_t m, const SWParameters& p,
                OverhangStrategy strategy, const char* alphabet, int32_t alphabetLength) {
    if (n == 0) throwUntranslated<std::runtime_error>("strlen(reference) == 0");
    if (m == 0) throwUntranslated<std::runtime_error>("strlen(alternate) == 0");
    auto equal = [&p](char r, char a) { return r == a ? p.match : p.mismatch; };
    switch (kind) {
        case ScalarFill::kPlain:
            fill<false, false>(H, T, reference, n, alternate, m, p, strategy, equal);
            return;
        case ScalarFill::kFloored:
            fill<true, false>(H, T, reference, n, alternate, m, p, strategy, equal);
            return;
        case ScalarFill::kMarkers:
            fill<false, true>(H, T, reference, n, alternate, m, p, strategy, equal);
            return;
        case ScalarFill::kTable: {
            // Letters index the table; every other byte takes the last index,
            // which mismatches everything, itself included.
            const int32_t k = alphabetLength > 0 ? alphabetLength : 0;
            std::array<int32_t, 256> index;
            index.fill(k);
            // The unsigned cast keeps bytes above 127 from indexing before the array. With k = 0
            // alphabet is not read, and every pair scores p.mismatch.
            for (int32_t c = 0; c < k; ++c) index[uint8_t(alphabet[c])] = c;
            std::vector<int32_t> table(size_t(k + 1) * size_t(k + 1), p.mismatch);
            // Four letters give a 5 x 5 table with p.match at entries 0, 6, 12 and 18; entry 24,
            // for two unlisted bytes, keeps p.mismatch.
            for (int32_t c = 0; c < k; ++c) table[size_t(c) * (k + 1) + c] = p.match;
            auto score = [&](char r, char a) {
                return table[size_t(index[uint8_t(r)]) * (k + 1) + index[uint8_t(a)]];
            };
            fill<false, false>(H, T, reference, n, alternate, m, p, strategy, score);
            return;
        }
    }
}

}  // namespace plx::swkernel
