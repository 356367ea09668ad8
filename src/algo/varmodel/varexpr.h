// Feature expressions of the variant model: arithmetic over a VCF record's
// numeric INFO and FORMAT fields and QUAL, compiled once against a header
// into stack-machine code and evaluated per record. Every failure is a
// std::runtime_error raised while compiling; evaluation never fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plx {

class VCFHeader;
class VCFRecord;
struct VCFRecordView;

// An operator, "(", "<" or "[" not followed by what it requires.
class ExpectationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace ast {
// One field reference: NAME, NAME<sample>, NAME[index], NAME<sample>[index].
struct Variable {
    std::string name;
    std::optional<uint32_t> sample;
    std::optional<uint32_t> index;
};
// Sample (absent first), then name, then index (absent first): the order
// references are bound and checked in.
bool operator<(const Variable& a, const Variable& b);
}  // namespace ast

enum StackOp : int32_t {
    kOpNeg = 0,
    kOpAdd = 1,
    kOpSub = 2,
    kOpMul = 3,
    kOpDiv = 4,
    kOpMod = 5,
    kOpLit = 6,
    kOpLoad = 7,
    kOpEnd = 8,
};

class VariantExpression {
  public:
    // What one evaluation works in; a caller that evaluates many records
    // keeps one so that evaluation allocates nothing.
    struct Scratch {
        std::vector<double> values;
        std::vector<double> stack;
        std::vector<std::pair<uint32_t, uint32_t>> keyRefs;  // FORMAT key -> references
    };

    class Evaluator {
      public:
        virtual ~Evaluator() = default;
        // Empties out, then appends one value per expression in list order;
        // absent fields are NaN. Always true.
        virtual bool evaluate(const VCFRecordView* view, std::vector<double>* out) const = 0;
        virtual bool evaluate(const VCFRecord* record, std::vector<double>* out) const = 0;
        virtual bool evaluate(const VCFRecordView* view, std::vector<double>* out,
                              Scratch& scratch) const = 0;
        virtual bool evaluate(const VCFRecord* record, std::vector<double>* out,
                              Scratch& scratch) const = 0;
    };

    // The header must outlive the expression.
    VariantExpression(const VCFHeader& header, const std::vector<std::string>& expressions);
    ~VariantExpression();
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    const Evaluator* evaluator() const { return evaluator_.get(); }

  private:
    std::unique_ptr<Evaluator> evaluator_;
};

// The remainder of "%": a - b * trunc(a / b) (C's fmod, the sign of a), with
// the same zero rule as division (any a % 0 is 0.5); NaN propagates.
double moduloOp(double a, double b);
// Division: b equal to zero (either sign) gives 0.5, also for a zero or NaN
// a; a NaN b divides normally.
double divideOp(double a, double b);

}  // namespace plx
