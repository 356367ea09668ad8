// The recalibration models of ApplyVarCal (parameters, loading, the FILTER
// decision, matching records by position and END) and the editable record
// they work on.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/varcal/applyvarcal.h"
#include "algo/varcal/varcal.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Both names are literals with static storage, so a view of either stays valid whatever happens to
// the model.
constexpr std::string_view kPass = "PASS";
constexpr std::string_view kLowVqslod = "LOW_VQSLOD";

// The views are not terminated, so the sizes are compared first; equal sizes keep strncasecmp
// within both texts.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "", "." or "PASS" in any case: no filter has failed.
bool isPassing(std::string_view name) {
    return name.empty() || name == "." || equalsNoCase(name, kPass);
}

// The pieces between separators; an empty last piece is not one.
template <class Emit>
void forEachPiece(std::string_view text, char sep, Emit emit) {
    // "a;b;" gives "a" and "b", "a;;b" gives "a", "" and "b", and an empty text gives nothing.
    size_t from = 0;
    for (;;) {
        const size_t hit = text.find(sep, from);
        if (hit == std::string_view::npos) break;
        emit(text.substr(from, hit - from));
        from = hit + 1;
    }
    if (from < text.size()) emit(text.substr(from));
}

// The recalibration record repeats the alleles of its site, so that split
// multi-allelic records, which share a position and END, each find their
// own; one that names none ("<VQSR>") is matched by position and END alone.
bool sameAlleles(const VCFRecordView& input, const VCFRecordView& recal) {
    // ALT is compared as the whole column text, case included, so "C,T" does not match "T,C".
    const char* alt = recal.column(VCFRecordView::kAlt);
    if (std::strcmp(alt, "<VQSR>") == 0) return true;
    return std::strcmp(alt, input.column(VCFRecordView::kAlt)) == 0 &&
           std::strcmp(recal.column(VCFRecordView::kRef), input.column(VCFRecordView::kRef)) == 0;
}

}  // namespace

// --- EditableRecord ---

void EditableRecord::parse(const VCFRecordView* line) {
    // The record keeps this pointer and views into the line's columns, so the line must stay alive
    // and unchanged until write has run.
    view = line;
    varTypeBits = classifyVariant(line->column(VCFRecordView::kRef),
                                  line->column(VCFRecordView::kAlt), nullptr);
    filters.clear();
    forEachPiece(line->column(VCFRecordView::kFilter), ';',
                 [this](std::string_view piece) { filters.push_back(piece); });
    info.clear();
    const std::string_view text = line->column(VCFRecordView::kInfo);
    // A lone "." stands for no INFO; without this test it would become a key of that name.
    if (text == ".") return;
    uint32_t order = 0;
    forEachPiece(text, ';', [&](std::string_view piece) {
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            // A flag such as "DB" gets a default view, whose data pointer is null as well as its
            // size zero; code that reads a value as a C string must test for empty first.
            info.push_back({piece, std::string_view(), order++});
        } else {
            info.push_back({piece.substr(0, eq), piece.substr(eq + 1), order++});
        }
    });
    // std::sort is not stable, so order breaks ties and keeps equal keys in input order.
    // "DP=3;AC=1;DP=5" becomes AC=1, DP=3, DP=5, and the loop below then drops DP=3.
    std::sort(info.begin(), info.end(), [](const InfoEntry& a, const InfoEntry& b) {
        return a.key != b.key ? a.key < b.key : a.order < b.order;
    });
    // A repeated key keeps its last value.
    size_t kept = 0;
    // Compacts in place: kept never passes i, so no entry is overwritten before it has been looked
    // at.
    for (size_t i = 0; i < info.size(); ++i) {
        if (i + 1 < info.size() && info[i + 1].key == info[i].key) continue;
        info[kept++] = info[i];
    }
    info.resize(kept);
}

// The binary search needs info in ascending key order, as parse and copyInfo leave it. The pointer
// returned goes into the vector, so do not keep it across a call that changes info.
const std::string_view* EditableRecord::findInfo(std::string_view key) const {
    const auto at = std::lower_bound(info.begin(), info.end(), key,
                                     [](const InfoEntry& e, std::string_view k) { return e.key < k; });
    return at != info.end() && at->key == key ? &at->value : nullptr;
}

// Entries already present win over those of other. New ones are appended behind the first own
// entries, which stay sorted and are the only part searched; other has unique keys after parse, so
// the unsorted tail cannot gain duplicates.
void EditableRecord::copyInfo(const EditableRecord& other) {
    const size_t own = info.size();
    for (const InfoEntry& entry : other.info) {
        if (entry.key == "END") continue;
        // Recomputed on every pass because push_back may reallocate and invalidate iterators.
        const auto last = info.begin() + ptrdiff_t(own);
        const auto at = std::lower_bound(info.begin(), last, entry.key,
                                         [](const InfoEntry& e, std::string_view k) {
                                             return e.key < k;
                                         });
        if (at == last || at->key != entry.key) info.push_back(entry);
    }
    if (info.size() == own) return;
    // The order field is left out here: keys are unique by now, and the numbers of two different
    // lines do not compare.
    std::sort(info.begin(), info.end(),
              [](const InfoEntry& a, const InfoEntry& b) { return a.key < b.key; });
}

// A record without FILTER entries does not fail. The set's std::less<> lets a view be looked up
// without building a string.
bool EditableRecord::failsFilters(const FilterNameSet& ignored) const {
    for (std::string_view f : filters) {
        if (!isPassing(f) && ignored.find(f) == ignored.end()) return true;
    }
    return false;
}

// With "PASS" present, LOW_VQSLOD takes its place; with an ignored "q10" the result is
// "q10;LOW_VQSLOD". Only the view is stored, so a name owned by a model must outlive the writing
// of the record.
void EditableRecord::addFilter(std::string_view name) {
    if (filters.empty() || isPassing(filters.front())) {
        filters.assign(1, name);
        return;
    }
    // The names left are all ignored ones (any other keeps the record from
    // being recalibrated): a passing decision leaves them as they are.
    if (equalsNoCase(name, kPass)) return;
    if (std::find(filters.begin(), filters.end(), name) == filters.end()) filters.push_back(name);
}

void EditableRecord::write(std::string& out, bool asRead) const {
    out.clear();
    out.append(view->chrom());
    out.push_back('\t');
    // Sixteen characters are ample for a 32-bit number, which has at most ten digits, so to_chars
    // cannot run out of room. The stored position is zero-based: 99 is written as 100.
    char number[16];
    const auto pos = std::to_chars(number, number + sizeof number, view->pos + 1u);
    out.append(number, pos.ptr);

    // The columns ID to the samples; trailing empty ones are left out.
    constexpr int kLast = VCFRecordView::kSamples;
    // Steps back from the samples to the last column with text. A rebuilt line stops at INFO at
    // the latest, even if the input had nothing there; a line written as read may lose all of
    // these columns.
    int used = kLast;
    const bool rebuilt = !asRead;
    while (used >= 0) {
        const bool always = rebuilt && (used == VCFRecordView::kFilter || used == VCFRecordView::kInfo);
        if (always || *view->column(VCFRecordView::Column(used)) != '\0') break;
        --used;
    }
    for (int c = 0; c <= used; ++c) {
        out.push_back('\t');
        if (rebuilt && c == VCFRecordView::kFilter) {
            // This is the case of an empty FILTER column to which no decision was added. A "."
            // from the input is an entry of its own and is written back as ".".
            if (filters.empty()) {
                out.append(kPass);
            } else {
                for (size_t i = 0; i < filters.size(); ++i) {
                    if (i) out.push_back(';');
                    out.append(filters[i]);
                }
            }
        } else if (rebuilt && c == VCFRecordView::kInfo) {
            if (info.empty()) {
                out.push_back('.');
            } else {
                // Entries come out in key order, not in the order of the input.
                for (size_t i = 0; i < info.size(); ++i) {
                    if (i) out.push_back(';');
                    out.append(info[i].key);
                    // An empty value is written as a bare key, so flags keep their form and an
                    // input "KEY=" turns into "KEY".
                    if (!info[i].value.empty()) {
                        out.push_back('=');
                        out.append(info[i].value);
                    }
                }
            }
        } else {
            out.append(view->column(VCFRecordView::Column(c)));
        }
    }
    out.push_back('\n');
}

// --- VqsrModel ---

VqsrModel::VqsrModel() = default;
// Defined here, where vcfcache.h is included, because destroying the unique_ptr needs the complete
// VCFCache that the header only declares.
VqsrModel::~VqsrModel() = default;

// Goes on after an error so that one run reports the problems of all keys. Fields whose key is
// absent keep their defaults.
bool VqsrModel::parseParams(const std::map<std::string, std::string>& values) {
    params = values;
    bool ok = true;
    for (const auto& [key, value] : params) {
        const char* k = key.c_str();
        const char* v = value.c_str();
        if (key == "var_type") {
            static const char* const kTypes[] = {"SNP", "INDEL", "BOTH"};
            int found = 0;
            for (int i = 0; i < 3 && !found; ++i) {
                // The index plus one is the varType code: INDEL at index 1 gives 2. BOTH gives 3,
                // the bits of SNP and INDEL together.
                if (strcasecmp(v, kTypes[i]) == 0) found = i + 1;
            }
            if (found) {
                varType = found;
            } else {
                PLX_PRINT_ERROR("%s: Invalid %s value %s\n", name.c_str(), k, v);
                ok = false;
            }
        } else if (key == "recal") {
            recalPath = value;
        } else if (key == "tranches_file") {
            tranchesPath = value;
        } else if (key == "sensitivity") {
            // The range check keeps a given sensitivity at zero or above, which is how the
            // negative kUnset can be told from a real 0.
            const int rc = parseDoubleInRange(v, 0.0, 100.0, &sensitivity);
            if (rc == EINVAL) {
                PLX_PRINT_ERROR("%s: Invalid %s value %s\n", name.c_str(), k, v);
            } else if (rc == ERANGE) {
                char low[32], high[32];
                std::snprintf(low, sizeof low, "%f", 0.0);
                std::snprintf(high, sizeof high, "%f", 100.0);
                PLX_PRINT_ERROR("%s: %s val %s is out of range [%s, %s]\n", name.c_str(), k, v,
                                low, high);
            }
            if (rc != 0) ok = false;
        } else if (key == "vqslod_cutoff") {
            if (parseDouble(v, &vqslodCutoff) != 0) {
                PLX_PRINT_ERROR("%s: Invalid %s value %s\n", name.c_str(), k, v);
                ok = false;
            }
        } else {
            PLX_PRINT_ERROR("%s: Unknown param %s\n", name.c_str(), k);
            ok = false;
        }
    }
    for (const char* required : {"recal", "var_type", "tranches_file"}) {
        if (!params.count(required)) {
            PLX_PRINT_ERROR("%s: Missing param %s\n", name.c_str(), required);
            ok = false;
        }
    }
    return ok;
}

bool VqsrModel::load() {
    bool ok = true;
    // A conflict is reported but does not end the loading; the caller learns of it from the
    // result.
    if (sensitivity >= 0 && vqslodCutoff != kUnset) {
        PLX_PRINT_ERROR("%s: Cannot set both --sensitivity and --vqslod_cutoff\n", name.c_str());
        ok = false;
    } else if (sensitivity < 0 && vqslodCutoff == kUnset) {
        // With neither option given, the model filters by cut-off and passes a VQSLOD of 0 or
        // more.
        vqslodCutoff = 0.0;
    }
    tranches.clear();
    // The reader hands out raw pointers; from here on the vector owns them.
    for (Tranche* t : vqsr::readTranches(tranchesPath.c_str())) tranches.emplace_back(t);
    if (tranches.empty()) {
        std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
    } else {
        // For targets 100, 99.9, 99 and 90 and a sensitivity of 99, only 90 goes. The last tranche
        // left is then 99, and its minVQSLod is the threshold for PASS. In cut-off mode
        // sensitivity is -DBL_MAX, so the tranches stay.
        std::erase_if(tranches, [this](const std::unique_ptr<Tranche>& t) {
            return t->targetTruthSensitivity < sensitivity;
        });
        if (tranches.empty()) {
            std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n",
                         tranchesPath.c_str());
        }
    }
    lowestName = tranches.empty() ? std::string() : tranches.front()->name + "+";
    // Without a path recalCache stays null, which clone and fetchRecal allow for.
    if (!recalPath.empty()) {
        recalCache = std::make_unique<VCFCache>(recalPath.c_str(), GenomeIndex::Param());
    }
    return ok;
}

// Names returned by filterFor may be views into the tranches, so records that carry them must be
// written before this call.
void VqsrModel::release() {
    recalRecords.clear();
    recalCache.reset();
    tranches.clear();
}

// recalRecords is not copied, since its pointers come from this model's cache; the copy fills its
// own through fetchRecal.
std::unique_ptr<VqsrModel> VqsrModel::clone() const {
    auto copy = std::make_unique<VqsrModel>();
    copy->name = name;
    copy->params = params;
    copy->varType = varType;
    copy->recalPath = recalPath;
    copy->tranchesPath = tranchesPath;
    for (const auto& t : tranches) copy->tranches.push_back(std::make_unique<Tranche>(*t));
    if (recalCache) copy->recalCache = std::make_unique<VCFCache>(*recalCache);
    copy->sensitivity = sensitivity;
    copy->vqslodCutoff = vqslodCutoff;
    copy->lowestName = lowestName;
    return copy;
}

void VqsrModel::fetchRecal(uint32_t start, uint32_t end) {
    // Cleared before the null test, so that a model without a cache has an empty window and apply
    // finds no match.
    recalRecords.clear();
    if (!recalCache) return;
    // The window moves forward with the steps: only new text is read.
    recalCache->fetch(start, end);
    recalCache->getOverlapping(start, end, recalRecords);
}

// Expects fetchRecal to have covered the record's position and recalRecords to ascend by position,
// as the binary search needs.
bool VqsrModel::apply(EditableRecord& record, EditableRecord& scratch) const {
    const uint32_t pos = record.view->pos;
    bool matched = false;
    // Records of one position keep their file order.
    auto at = std::lower_bound(recalRecords.begin(), recalRecords.end(), pos,
                               [](const VCFRecordView* r, uint32_t p) { return r->pos < p; });
    // Several records may share the position, for example A to C and A to T from one split site,
    // so each is tried until END and alleles both agree; the first that does is taken.
    for (; at != recalRecords.end() && (*at)->pos == pos; ++at) {
        scratch.parse(*at);
        const std::string_view* end = scratch.findInfo("END");
        if (!end || !scratch.findInfo("VQSLOD")) continue;
        int64_t value = 0;
        // END is compared with view->end as it stands, without the shift that write applies to
        // pos. Text that is no number, or one that overflows, rules the candidate out.
        const auto r = std::from_chars(end->data(), end->data() + end->size(), value, 10);
        if (r.ec != std::errc() || r.ptr == end->data() || value != int64_t(record.view->end))
            continue;
        if (!sameAlleles(*record.view, **at)) continue;
        // The copied entries are views into the recalibration line, not into scratch, so scratch
        // can be reused at once, but the line must last until the record is written.
        record.copyInfo(scratch);
        matched = true;
        break;
    }
    // Looked up in the record itself, so a VQSLOD already in its INFO decides FILTER even without
    // a match, while the result still says false. An empty value counts as 0.0 and never reaches
    // strtod, as its data pointer may be null.
    const std::string_view* lod = record.findInfo("VQSLOD");
    if (!lod) return matched;
    // strtod needs a terminated text; the value ends at ';' or the column's
    // end, neither of which it reads as part of a number.
    const double v = lod->empty() ? 0.0 : std::strtod(lod->data(), nullptr);
    record.addFilter(filterFor(v));
    return matched;
}

// Say tranches 100, 99.9 and 99 have minVQSLod -5, -1 and 2. A VQSLOD of 3 passes, 0 gets the name
// of 99.9, -3 that of 100, and -9 gets lowestName. A value equal to a threshold counts as reaching
// it.
std::string_view VqsrModel::filterFor(double vqslod) const {
    std::string_view name;
    if (truthSensitivityMode() && !tranches.empty()) {
        const size_t n = tranches.size();
        if (vqslod >= tranches[n - 1]->minVQSLod) {
            name = kPass;
        } else {
            name = lowestName;
            // Walks from the second-last tranche to the first, strictest threshold first. Testing
            // before the decrement keeps the unsigned j from wrapping, and a single tranche skips
            // the loop.
            for (size_t j = n - 1; j-- > 0;) {
                if (vqslod >= tranches[j]->minVQSLod) {
                    name = tranches[j]->name;
                    break;
                }
            }
        }
    } else {
        // Also reached with a sensitivity set but no tranche left; the cut-off is then -DBL_MAX,
        // and no finite VQSLOD lies below it.
        name = vqslod < vqslodCutoff ? kLowVqslod : kPass;
    }
    // A tranche with an empty name yields PASS, so FILTER never receives an empty entry from here.
    return name.empty() ? kPass : name;
}

// --- header lines ---

std::string headerLineId(const std::string& line) {
    // For ##INFO=<ID=DP,Number=1,Description="a, b"> the result is "DP". ID need not be the first
    // piece.
    const size_t open = line.find("=<");
    if (open == std::string::npos) return std::string();
    std::string_view text(line);
    // The newline has to go first, or the closing '>' would not be the last character.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '>') text.remove_suffix(1);
    if (text.size() < open + 2) return std::string();
    text.remove_prefix(open + 2);
    // Commas inside double quotes do not end a piece.
    bool quoted = false;
    size_t from = 0;
    // Runs one step past the text so that its end closes the last piece, even inside an unclosed
    // quote. A quote after a backslash does not toggle the state.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
            if (text[i] != ',' || quoted) continue;
        }
        const std::string_view piece = text.substr(from, i - from);
        if (piece.substr(0, 3) == "ID=") return std::string(piece.substr(3));
        from = i + 1;
    }
    return std::string();
}

}  // namespace plx
