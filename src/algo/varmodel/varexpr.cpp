// The expression language's parser (recursive descent emitting stack-machine
// code as it goes), the binding of field references to a header, and the two
// evaluation paths: the text of an input line and an output record.
#include "algo/varmodel/varexpr.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

#include "base/errorformat.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

namespace ast {
// slotOf treats two references as the same variable when neither orders before the other, so all
// three parts have to take part. Without the index, AD<0>[0] and AD<0>[1] would share one slot and
// one value.
bool operator<(const Variable& a, const Variable& b) {
    return std::tie(a.sample, a.name, a.index) < std::tie(b.sample, b.name, b.index);
}
}  // namespace ast

// The divisor is tested before dividing, so 3 / 0 gives 0.5 instead of infinity and 0 / 0 gives
// 0.5 instead of NaN.
double divideOp(double a, double b) { return b == 0 ? 0.5 : a / b; }

// For example -7 % 3 is -1 and 7.5 % 2 is 1.5. The zero test comes first because fmod with a zero
// divisor would return NaN.
double moduloOp(double a, double b) { return b == 0 ? 0.5 : std::fmod(a, b); }

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Parentheses and unary signs nest at most this deep: deeper texts would
// exhaust the parser's own stack long before the machine's.
constexpr int kMaxNesting = 256;
// Stands for an absent optional once bind has flattened an ast::Variable into a FieldRef.
constexpr uint32_t kNoValue = 0xFFFFFFFFu;

// Texts are echoed in messages up to this length: a longer expression or
// name (a damaged list) is cut, and its length said.
constexpr size_t kEchoLimit = 160;

// A text of 500 characters comes back as its first 160 followed by "... (500 characters)"; one of
// exactly 160 is returned whole.
std::string echoed(std::string_view text) {
    if (text.size() <= kEchoLimit) return std::string(text);
    return std::string(text.substr(0, kEchoLimit)) + "... (" + std::to_string(text.size()) +
           " characters)";
}

// These tests compare plain char ranges, so they do not depend on the locale, and bytes with a
// negative char value simply fail them.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The word must be given in lower case, since only the text is folded. The caller must keep at <=
// text.size(), or the unsigned subtraction would wrap and let the loop read past the end.
bool startsWithNoCase(std::string_view text, size_t at, const char* word) {
    const size_t n = std::strlen(word);
    if (text.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// One field reference bound to a header, found by its field name.
struct FieldRef {
    std::string name;
    uint32_t sample;  // kNoValue: an INFO field
    uint32_t index;   // kNoValue: the sum of all values
    // Position in the value array that run reads; it equals the operand of the kOpLoad
    // instructions for this variable.
    int32_t slot;
};

// The leading number of the piece [begin, end), as strtod reads the piece on
// its own (an output record's values are separate strings): an empty or
// blank piece is 0. strtod skips white space, so started on such a piece it
// would read on past a tab into the next sample column; from a piece's first
// other character it stops at the separators that end the piece.
double pieceValue(const char* begin, const char* end) {
    while (begin < end && isSpace(*begin)) ++begin;
    // strtod is not told where the piece ends. It relies on the byte at end being a comma,
    // semicolon, colon, tab or the final NUL, none of which continues a number. A missing value
    // "." converts to 0.
    return begin < end ? std::strtod(begin, nullptr) : 0.0;
}

// Reads a value list "v1,v2,..." of length n into the reference's slot: the
// piece at its index, or the sum without one.
void loadValues(const FieldRef& ref, const char* text, const char* end, double* values) {
    // For the list "12,30,5" a reference with index 1 stores 30, and one without an index stores
    // 12 + 30 + 5 = 47.
    double sum = 0;
    uint32_t piece = 0;
    const char* p = text;
    while (true) {
        // The search is bounded by end, so a comma in the next INFO entry or sample value is not
        // taken for one of this list.
        const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
        const char* stop = comma ? comma : end;
        const double v = pieceValue(p, stop);
        if (ref.index == kNoValue) {
            sum += v;
        } else if (piece == ref.index) {
            values[ref.slot] = v;
            return;
        }
        if (!comma) break;
        p = stop + 1;
        ++piece;
    }
    // Reached after the last piece. A subscript beyond the list stores nothing, so index 3 on
    // "12,30,5" leaves the slot as it was, normally the NaN that evaluate put there.
    if (ref.index == kNoValue) values[ref.slot] = sum;
}

// Compiles all expressions in its constructor and then only reads what it built: the const
// evaluate methods write to nothing but out and the scratch. Both fill one value per distinct
// variable and hand the array to run, so the two input forms share the arithmetic.
class StackEvaluator : public VariantExpression::Evaluator {
  public:
    StackEvaluator(const VCFHeader& header, const std::vector<std::string>& expressions);

    // Convenience form whose scratch lives for one call, so its vectors are allocated anew each
    // time.
    bool evaluate(const VCFRecordView* view, std::vector<double>* out) const override {
        VariantExpression::Scratch scratch;
        return evaluate(view, out, scratch);
    }
    bool evaluate(const VCFRecord* record, std::vector<double>* out) const override {
        VariantExpression::Scratch scratch;
        return evaluate(record, out, scratch);
    }
    bool evaluate(const VCFRecordView* view, std::vector<double>* out,
                  VariantExpression::Scratch& scratch) const override;
    bool evaluate(const VCFRecord* record, std::vector<double>* out,
                  VariantExpression::Scratch& scratch) const override;

  private:
    // The parser: each rule emits its code after its operands.
    class Parser {
      public:
        // The parser keeps a view of the text, which must therefore outlive it. Code and constants
        // go straight into the owner, so no syntax tree is built.
        Parser(StackEvaluator& owner, const std::string& text) : owner_(owner), text_(text) {}
        bool parseAll();

      private:
        void skip() {
            while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
        }
        bool peek(char c) {
            skip();
            return pos_ < text_.size() && text_[pos_] == c;
        }
        // The position reported is a zero-based offset into the whole expression, even when its
        // text is shortened in the message.
        [[noreturn]] void expected(const char* what) {
            PLX_THROW(ExpectationError, "Expected %s at position %d of expression %s", what,
                      int(pos_), echoed(text_));
        }
        // Contract of the rules below: false means nothing matched, with at most white space
        // skipped and no code emitted, so the caller may try an alternative. Once an operator or
        // opening bracket has been consumed there is no way back, and a missing part throws.
        bool additive();
        bool multiplicative();
        bool unary();
        bool primary();
        bool number();
        bool variable();
        bool unsignedValue(uint32_t& value);

        StackEvaluator& owner_;
        std::string_view text_;
        size_t pos_ = 0;
        int nesting_ = 0;
    };

    void emit(int32_t op) { code_.push_back(op); }
    void emit(int32_t op, int32_t operand) {
        code_.push_back(op);
        code_.push_back(operand);
    }
    int32_t slotOf(ast::Variable&& variable);
    void bind(const VCFHeader& header);
    void run(double* values, std::vector<double>* out, VariantExpression::Scratch& scratch) const;

    const VCFHeader* header_;
    // The code of all expressions lies here back to back, each piece closed by kOpEnd; entries_
    // holds where each one starts.
    std::vector<int32_t> code_;
    std::vector<double> constants_;
    // Shared by all expressions, so a field used in several of them is bound and loaded once per
    // record.
    std::map<ast::Variable, int32_t> variables_;
    std::vector<int32_t> entries_;
    std::vector<FieldRef> fieldRefs_;  // sorted by name
    std::vector<int32_t> qualSlots_;
    size_t maxDepth_ = 1;
};

// Text left over after a complete expression, as in "DP 3", is a failure too and is reported by
// the constructor.
bool StackEvaluator::Parser::parseAll() {
    if (!additive()) return false;
    skip();
    return pos_ == text_.size();
}

// The operator is emitted right after its right operand and before the loop looks for another,
// which makes it left-associative: "a - b - c" becomes a, b, sub, c, sub, that is (a - b) - c.
bool StackEvaluator::Parser::additive() {
    if (!multiplicative()) return false;
    while (true) {
        skip();
        if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) return true;
        const int32_t op = text_[pos_] == '+' ? kOpAdd : kOpSub;
        ++pos_;
        if (!multiplicative()) expected("an operand");
        owner_.emit(op);
    }
}

// Operands of + and - are parsed through this rule, so *, / and % bind tighter: "a + b * c" emits
// a, b, c, mul, add.
bool StackEvaluator::Parser::multiplicative() {
    if (!unary()) return false;
    while (true) {
        skip();
        if (pos_ >= text_.size()) return true;
        const char c = text_[pos_];
        int32_t op;
        if (c == '*') {
            op = kOpMul;
        } else if (c == '/') {
            op = kOpDiv;
        } else if (c == '%') {
            op = kOpMod;
        } else {
            return true;
        }
        ++pos_;
        if (!unary()) expected("an operand");
        owner_.emit(op);
    }
}

// The primary goes first because a number takes its own sign: "-2" becomes one literal, while
// "-DP" fails there and becomes a load followed by kOpNeg. One sign is accepted here, so "--2" is
// the literal -2 negated, but "--DP" throws. The sign binds before any operator: "-DP * 2" is
// (-DP) * 2.
bool StackEvaluator::Parser::unary() {
    if (primary()) return true;
    skip();
    if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) return false;
    const bool negative = text_[pos_] == '-';
    ++pos_;
    if (!primary()) expected("an operand");
    if (negative) owner_.emit(kOpNeg);
    return true;
}

bool StackEvaluator::Parser::primary() {
    skip();
    if (number() || variable()) return true;
    if (!peek('(')) return false;
    // Counts the parentheses open at this moment, since each one recurses through additive; the
    // 257th open level throws. Closing one lowers the count, so a long row of separate groups does
    // not reach the limit.
    if (++nesting_ > kMaxNesting) {
        PLX_THROW(std::runtime_error, "Failed to parse expression %s", echoed(text_));
    }
    ++pos_;
    if (!additive()) expected("an expression");
    if (!peek(')')) expected("\")\"");
    ++pos_;
    --nesting_;
    return true;
}

// A decimal literal with an optional sign, or nan, inf, infinity in any
// case; the primary tries it before a name.
bool StackEvaluator::Parser::number() {
    size_t p = pos_;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    size_t end = p;
    if (startsWithNoCase(text_, p, "nan")) {
        end = p + 3;
    } else if (startsWithNoCase(text_, p, "infinity")) {
        end = p + 8;
    } else if (startsWithNoCase(text_, p, "inf")) {
        end = p + 3;
    } else {
        size_t digits = 0;
        while (end < text_.size() && isDigit(text_[end])) ++end, ++digits;
        if (end < text_.size() && text_[end] == '.') {
            ++end;
            while (end < text_.size() && isDigit(text_[end])) ++end, ++digits;
        }
        // At least one digit is required on either side of the point: "5." and ".5" are numbers, a
        // lone "." or a sign before a name is not. pos_ is still untouched here, so the other
        // rules start from the same place.
        if (digits == 0) return false;
        if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
            size_t e = end + 1;
            if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) ++e;
            // The exponent is taken only if a digit follows: "1e-3" is consumed whole, while "1e"
            // ends the number after the 1 and leaves the "e" unread.
            if (e < text_.size() && isDigit(text_[e])) {
                while (e < text_.size() && isDigit(text_[e])) ++e;
                end = e;
            }
        }
    }
    // The copy gives strtod a terminated string holding exactly the characters accepted above. Run
    // on the full text it could apply its wider grammar, such as reading "0x10" as hexadecimal.
    const std::string literal(text_.substr(pos_, end - pos_));
    const double value = std::strtod(literal.c_str(), nullptr);
    pos_ = end;
    owner_.constants_.push_back(value);
    owner_.emit(kOpLit, int32_t(owner_.constants_.size() - 1));
    return true;
}

bool StackEvaluator::Parser::unsignedValue(uint32_t& value) {
    skip();
    uint64_t v = 0;
    size_t p = pos_;
    while (p < text_.size() && isDigit(text_[p])) {
        v = v * 10 + uint64_t(text_[p] - '0');
        // Checked after each digit, so v stays far below the 64-bit limit however long the digit
        // string is; 4294967296 is refused and the caller throws.
        if (v > 0xFFFFFFFFull) return false;
        ++p;
    }
    if (p == pos_) return false;
    pos_ = p;
    value = uint32_t(v);
    return true;
}

bool StackEvaluator::Parser::variable() {
    size_t p = pos_;
    if (p >= text_.size() || !(isLetter(text_[p]) || text_[p] == '_')) return false;
    while (p < text_.size() && (isLetter(text_[p]) || isDigit(text_[p]) || text_[p] == '_')) ++p;
    ast::Variable v;
    v.name.assign(text_.substr(pos_, p - pos_));
    pos_ = p;
    uint32_t n = 0;
    // The language has no comparison operators, so "<" after a name can only open a sample index.
    // peek skips white space, so "AD <0> [1]" reads the same as "AD<0>[1]".
    if (peek('<')) {
        ++pos_;
        if (!unsignedValue(n)) expected("a sample index");
        if (!peek('>')) expected("\">\"");
        ++pos_;
        v.sample = n;
    }
    if (peek('[')) {
        ++pos_;
        if (!unsignedValue(n)) expected("a subscript");
        if (!peek(']')) expected("\"]\"");
        ++pos_;
        v.index = n;
    }
    owner_.emit(kOpLoad, owner_.slotOf(std::move(v)));
    return true;
}

int32_t StackEvaluator::slotOf(ast::Variable&& variable) {
    auto found = variables_.find(variable);
    if (found != variables_.end()) return found->second;
    // Slots are numbered from 0 in order of first use without gaps, so variables_.size() is also
    // the length of the value array.
    const int32_t slot = int32_t(variables_.size());
    variables_.emplace(std::move(variable), slot);
    return slot;
}

StackEvaluator::StackEvaluator(const VCFHeader& header, const std::vector<std::string>& expressions)
    : header_(&header) {
    for (const std::string& text : expressions) {
        const size_t start = code_.size();
        Parser parser(*this, text);
        if (!parser.parseAll()) {
            PLX_THROW(std::runtime_error, "Failed to parse expression %s", echoed(text));
        }
        emit(kOpEnd);
        entries_.push_back(int32_t(start));
        // The machine's stack is sized from the deepest expression.
        size_t depth = 0;
        // Replays the stack effect of the code just emitted: "a + b * c" reaches depth 3, "a * b +
        // c" only 2. The extra ++i steps over the operand of a literal or load, whose value could
        // otherwise be mistaken for an opcode.
        for (size_t i = start; i < code_.size(); ++i) {
            switch (code_[i]) {
                case kOpLit:
                case kOpLoad:
                    ++depth;
                    ++i;
                    break;
                case kOpAdd:
                case kOpSub:
                case kOpMul:
                case kOpDiv:
                case kOpMod:
                    --depth;
                    break;
                default:
                    break;
            }
            maxDepth_ = std::max(maxDepth_, depth);
        }
    }
    // Runs after the last expression is parsed, because only then is the set of variables
    // complete. Syntax errors are therefore reported before unknown fields.
    bind(header);
}

// Checks each variable against the header's declarations and splits them into QUAL slots and field
// references. A name with a sample is looked up as a FORMAT field, one without as INFO, so DP and
// DP<0> are different fields.
void StackEvaluator::bind(const VCFHeader& header) {
    for (const auto& [key, slot] : variables_) {
        const char* number = nullptr;
        const char* type = nullptr;
        const char* description = nullptr;
        if (key.sample) {
            if (!header.getFormat(key.name.c_str(), number, type, description)) {
                PLX_THROW(std::runtime_error, "Unknown genotype field %s", echoed(key.name));
            }
            if (*key.sample >= header.samples.size()) {
                PLX_THROW(std::runtime_error, "Invalid sample index %u", unsigned(*key.sample));
            }
        } else if (key.name == "QUAL") {
            qualSlots_.push_back(slot);
            // Skips the header lookup and the type checks below, as QUAL is a fixed column that
            // needs no INFO declaration.
            continue;
        } else if (!header.getInfo(key.name.c_str(), number, type, description)) {
            PLX_THROW(std::runtime_error, "Unknown info field %s", echoed(key.name));
        }
        if (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0) {
            PLX_THROW(std::runtime_error, "Non-numeric field %s", echoed(key.name));
        }
        if (key.index) {
            if (std::strcmp(number, "1") == 0) {
                PLX_THROW(std::runtime_error, "Subscript for scalar field %s", echoed(key.name));
            }
            // With a declared count of 2, subscripts 0 and 1 pass and 2 throws. Counts that are
            // not digits, such as "A" or ".", vary by record, so a subscript too large for a given
            // record shows up there as NaN.
            if (isDigit(number[0]) && *key.index >= std::strtoul(number, nullptr, 10)) {
                PLX_THROW(std::runtime_error, "Subscript out of bound for array field %s",
                          echoed(key.name));
            }
        }
        fieldRefs_.push_back(FieldRef{key.name, key.sample.value_or(kNoValue),
                                      key.index.value_or(kNoValue), slot});
    }
    // The map orders by sample first, so names arrive ungrouped, for example AF, DP, AD<0>, DP<0>.
    // Sorting by name puts DP and DP<0> side by side, which the equal_range lookups in evaluate
    // depend on.
    std::stable_sort(fieldRefs_.begin(), fieldRefs_.end(),
                     [](const FieldRef& a, const FieldRef& b) { return a.name < b.name; });
}

// equal_range compares in both directions, hence two overloads. Taking a string_view lets a key be
// looked up in the line itself without building a string.
struct NameLess {
    bool operator()(const FieldRef& r, std::string_view n) const { return r.name < n; }
    bool operator()(std::string_view n, const FieldRef& r) const { return n < r.name; }
};

bool StackEvaluator::evaluate(const VCFRecordView* view, std::vector<double>* out,
                              VariantExpression::Scratch& scratch) const {
    // Also clears what the previous record left in a reused scratch, so a field missing from this
    // line cannot keep an old value.
    scratch.values.assign(variables_.size(), kNaN);
    double* values = scratch.values.data();
    if (!qualSlots_.empty()) {
        const double qual = std::strtod(view->column(VCFRecordView::kQual), nullptr);
        for (int32_t slot : qualSlots_) values[slot] = qual;
    }
    if (!fieldRefs_.empty()) {
        // INFO: "key=value" entries; flags and empty values carry nothing.
        const char* p = view->column(VCFRecordView::kInfo);
        const char* columnEnd = p + std::strlen(p);
        while (p < columnEnd) {
            const char* semi = static_cast<const char*>(std::memchr(p, ';', size_t(columnEnd - p)));
            const char* entryEnd = semi ? semi : columnEnd;
            const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(entryEnd - p)));
            // Requires at least one character after "=", so "DP=" leaves its slots NaN instead of
            // reading the empty piece as 0.
            if (eq && eq + 1 < entryEnd) {
                auto [first, last] = std::equal_range(fieldRefs_.begin(), fieldRefs_.end(),
                                                      std::string_view(p, size_t(eq - p)),
                                                      NameLess());
                for (auto r = first; r != last; ++r) {
                    // The range can also hold FORMAT references of the same name; those are filled
                    // from the sample columns below.
                    if (r->sample == kNoValue) loadValues(*r, eq + 1, entryEnd, values);
                }
            }
            p = entryEnd + 1;
        }

        // FORMAT: the references of each key, then the sample columns.
        const char* format = view->column(VCFRecordView::kFormat);
        const char* formatEnd = format + std::strlen(format);
        auto& keyRefs = scratch.keyRefs;
        keyRefs.clear();
        uint32_t lastSample = 0;
        bool anySample = false;
        for (p = format; p < formatEnd;) {
            const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(formatEnd - p)));
            const char* keyEnd = colon ? colon : formatEnd;
            auto [first, last] = std::equal_range(fieldRefs_.begin(), fieldRefs_.end(),
                                                  std::string_view(p, size_t(keyEnd - p)),
                                                  NameLess());
            // Keys that nobody refers to add an empty range too, because entry j must line up with
            // the j-th value of a sample column. For "GT:AD:DP" with only DP<0> used, the range
            // for DP has to be entry 2.
            keyRefs.emplace_back(uint32_t(first - fieldRefs_.begin()),
                                 uint32_t(last - fieldRefs_.begin()));
            for (auto r = first; r != last; ++r) {
                if (r->sample != kNoValue) {
                    anySample = true;
                    lastSample = std::max(lastSample, r->sample);
                }
            }
            p = keyEnd + 1;
        }
        if (anySample) {
            const char* column = view->column(VCFRecordView::kSamples);
            const char* lineEnd = column + std::strlen(column);
            // Stops after the highest sample referred to, so the remaining columns of a line with
            // many samples are not scanned.
            for (uint32_t s = 0; s <= lastSample && column < lineEnd; ++s) {
                const char* tab = static_cast<const char*>(std::memchr(column, '\t', size_t(lineEnd - column)));
                const char* columnEnd2 = tab ? tab : lineEnd;
                const char* v = column;
                for (size_t j = 0; j < keyRefs.size() && v <= columnEnd2; ++j) {
                    const char* colon = static_cast<const char*>(std::memchr(v, ':', size_t(columnEnd2 - v)));
                    const char* valueEnd = colon ? colon : columnEnd2;
                    for (uint32_t r = keyRefs[j].first; r < keyRefs[j].second; ++r) {
                        const FieldRef& ref = fieldRefs_[r];
                        // INFO references of the same name carry kNoValue as their sample and so
                        // match no column here.
                        if (ref.sample == s) loadValues(ref, v, valueEnd, values);
                    }
                    // A sample column may hold fewer values than FORMAT has keys; references to
                    // the dropped ones stay NaN.
                    if (!colon) break;
                    v = colon + 1;
                }
                if (!tab) break;
                column = tab + 1;
            }
        }
    }
    run(values, out, scratch);
    return true;
}

// Works from parsed value lists instead of text. The header is consulted here because FORMAT
// values are fetched by sample name, while references hold the sample's index.
bool StackEvaluator::evaluate(const VCFRecord* record, std::vector<double>* out,
                              VariantExpression::Scratch& scratch) const {
    scratch.values.assign(variables_.size(), kNaN);
    double* values = scratch.values.data();
    for (int32_t slot : qualSlots_) values[slot] = record->qual;
    for (const FieldRef& ref : fieldRefs_) {
        const std::vector<std::string>& list =
            ref.sample == kNoValue
                ? record->getInfo(ref.name.c_str())
                : record->getFormat(header_->samples[ref.sample].c_str(), ref.name.c_str());
        // An absent field leaves its slot NaN; without this test a reference without a subscript
        // would get the empty sum 0.
        if (list.empty()) continue;
        if (ref.index == kNoValue) {
            double sum = 0;
            for (const std::string& v : list) sum += std::strtod(v.c_str(), nullptr);
            values[ref.slot] = sum;
        } else if (ref.index < list.size()) {
            values[ref.slot] = std::strtod(list[ref.index].c_str(), nullptr);
        }
    }
    run(values, out, scratch);
    return true;
}

// Runs each expression from its entry to kOpEnd and appends the one value left on the stack. "QUAL
// - 2 * 3" with QUAL 50 pushes 50, 2, 3, multiplies to 50, 6 and subtracts to 44. The result order
// is that of the expression list.
void StackEvaluator::run(double* values, std::vector<double>* out,
                         VariantExpression::Scratch& scratch) const {
    out->clear();
    scratch.stack.resize(maxDepth_ + 1);
    double* stack = scratch.stack.data();
    for (int32_t entry : entries_) {
        const int32_t* pc = code_.data() + entry;
        double* top = stack - 1;
        for (bool running = true; running;) {
            switch (*pc++) {
                case kOpNeg:
                    *top = -*top;
                    break;
                case kOpAdd:
                    // The left operand was pushed first, so it is top[-1]; the order matters for
                    // subtraction, division and remainder. The result replaces it and the stack
                    // shrinks by one.
                    top[-1] = top[-1] + top[0], --top;
                    break;
                case kOpSub:
                    top[-1] = top[-1] - top[0], --top;
                    break;
                case kOpMul:
                    top[-1] = top[-1] * top[0], --top;
                    break;
                case kOpDiv:
                    top[-1] = divideOp(top[-1], top[0]), --top;
                    break;
                case kOpMod:
                    top[-1] = moduloOp(top[-1], top[0]), --top;
                    break;
                case kOpLit:
                    *++top = constants_[size_t(*pc++)];
                    break;
                case kOpLoad:
                    *++top = values[*pc++];
                    break;
                default:  // kOpEnd
                    running = false;
                    break;
            }
        }
        out->push_back(*top);
    }
}

}  // namespace

VariantExpression::VariantExpression(const VCFHeader& header,
                                     const std::vector<std::string>& expressions)
    : evaluator_(std::make_unique<StackEvaluator>(header, expressions)) {}

VariantExpression::~VariantExpression() = default;

}  // namespace plx
