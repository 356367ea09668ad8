// What the evaluation modules share: counters kept as fixed arrays that
// merge by adding element-wise, and the ratio conventions of the report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "algo/vareval/vareval.h"

namespace plx::vareval {

using Cell = VariantEvaluator::Cell;

template <class T, size_t N>
struct FixedCounters : VariantEvaluator::Evaluation {
    std::array<T, N> v{};
};

// A module whose counters are one FixedCounters type C.
template <class C>
class FixedModule : public VariantEvaluator::Evaluator {
  public:
    void merge(Cell& into, Cell& from) const override {
        auto& a = static_cast<C&>(*into);
        const auto& b = static_cast<const C&>(*from);
        for (size_t i = 0; i < a.v.size(); ++i) a.v[i] += b.v[i];
    }

  protected:
    // The cell's counters, created zeroed in an empty cell.
    static C& counters(Cell& cell) {
        if (!cell) cell = std::make_unique<C>();
        return static_cast<C&>(*cell);
    }
    static const C& counters(const VariantEvaluator::Evaluation& cell) {
        return static_cast<const C&>(cell);
    }
};

// x / (y|1): y, or 1 when y is 0.
inline double ratio(double x, double y) {
    return x / (y == 0 ? 1.0 : y);
}

inline unsigned long long llu(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace plx::vareval
