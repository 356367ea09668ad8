/*
 * Holds one VCF data line as an editable record and prints it. The append methods format each
 * value at once and store it as text under its INFO key, or under sample and FORMAT key, so
 * write() only has to join texts and fill gaps. A key with an empty value list is a flag, and the
 * getters return a shared empty list for an absent key. Symbolic alleles travel as pointers to
 * one-byte codes, which write() turns back into their spelling. The FORMAT column is not stored
 * but worked out from the sample entries on each write.
 */
#include "readdata/vcf/vcfrecord.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "readdata/vcf/lineio.h"

namespace plx {

// Entries 0 to 25 hold their own index, so a pointer to entry 14 is a one-byte allele whose byte
// is the code 14. The array is static, so such pointers never dangle.
const char symbolicAlleleCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// Indexed by the code from symbolicAlleleCodes; an empty text marks a code without a spelling.
const char* const symbolicAlleleTexts[32] = {
    "", "", "", "", "<*:DEL>", "", "", "", "", "", "", "", "", "", "<NON_REF>", "",
    "", "", "", "", "",        "", "", "", "", "", "", "", "", "", "",          ""};

// The 14 has to stay the row of <NON_REF> in symbolicAlleleTexts.
const Allele nonRefAllele{&symbolicAlleleCodes[14], 1, 0};
const Allele starAllele{"*", 1, 0};
const Allele emptyAllele{&symbolicAlleleCodes[0], 0, 0};
const std::vector<std::string> emptyValues;

const char* symbolicAllele(const char* text, int len) {
    for (int code = 0; code < 32; ++code) {
        const char* row = symbolicAlleleTexts[code];
        // The lengths are compared first, so text needs no terminator. Empty rows are passed over,
        // which makes an empty or unknown text end at code 0.
        if (row[0] && std::strlen(row) == size_t(len) && std::memcmp(row, text, size_t(len)) == 0)
            return &symbolicAlleleCodes[code];
    }
    return &symbolicAlleleCodes[0];
}

bool isSymbolicOrBreakend(std::string_view allele) {
    if (allele.size() > 2 && allele.front() == '<' && allele.back() == '>') return true;
    if (allele.find_first_of("[]") != std::string_view::npos) return true;
    // A dot at either end of a longer text, as in .A or A., marks a single breakend; a lone dot
    // does not count.
    return allele.size() > 1 && (allele.front() == '.' || allele.back() == '.');
}

namespace {

// REF bytes upper-cased, anything but A, C, G and T printed as N.
struct RefTable {
    char map[256];
    constexpr RefTable() : map() {
        for (int i = 0; i < 256; ++i) map[i] = 'N';
        map[uint8_t('A')] = map[uint8_t('a')] = 'A';
        map[uint8_t('C')] = map[uint8_t('c')] = 'C';
        map[uint8_t('G')] = map[uint8_t('g')] = 'G';
        map[uint8_t('T')] = map[uint8_t('t')] = 'T';
    }
};
constexpr RefTable kRefTable;

// printf-style into a 64-byte stack buffer; a longer value is formatted a
// second time at its exact size, so nothing is cut.
void appendValue(std::vector<std::string>& values, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
void appendValue(std::vector<std::string>& values, const char* fmt, va_list args) {
    char buf[64];
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    // 63 characters fit beside the terminator; a result of 64 already takes the second pass.
    if (n >= 0 && size_t(n) < sizeof buf) {
        values.emplace_back(buf, size_t(n));
    } else if (n >= 0) {
        // A string of n characters also has room for the terminator at index n, so vsnprintf may
        // be told n + 1.
        std::string& value = values.emplace_back(size_t(n), '\0');
        std::vsnprintf(value.data(), size_t(n) + 1, fmt, again);
    }
    va_end(again);
}

void appendInt(std::vector<std::string>& values, int value) {
    char buf[16];
    // An int takes at most 11 characters, sign included, so the conversion cannot run out of room.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    values.emplace_back(buf, size_t(r.ptr - buf));
}

const std::string kGT = "GT";

inline bool isGT(const std::string& key) {
    return key.size() == 2 && key[0] == 'G' && key[1] == 'T';
}

// Byte-wise order of two keys; keys are a few bytes long, so a plain loop
// beats a call to memcmp.
inline int compareKeys(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes compare as unsigned, as std::string does. write() merges sorted maps with this
        // function, so its order must agree with theirs.
        if (a[i] != b[i]) return uint8_t(a[i]) < uint8_t(b[i]) ? -1 : 1;
    }
    // A key that begins another one sorts first: AD comes before ADF.
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The FORMAT keys of one line: a handful is usual, so a stack array serves
// and only an unusually long list spills to the heap.
class KeyList {
  public:
    KeyList() = default;
    // A copy's data_ would still point into the stack_ of the source, so copying is ruled out.
    KeyList(const KeyList&) = delete;
    KeyList& operator=(const KeyList&) = delete;

    size_t size() const { return size_; }
    const std::string* operator[](size_t i) const { return data_[i]; }
    void insert(size_t at, const std::string* key) {
        if (size_ == capacity_) {
            heap_.resize(2 * capacity_);
            // Only the first spill has to move keys over from the stack array; later resizes carry
            // the heap contents along. data_ is renewed each time because a resize may move them.
            if (data_ == stack_) std::copy(stack_, stack_ + size_, heap_.begin());
            data_ = heap_.data();
            capacity_ = heap_.size();
        }
        // Opens a gap at the insert position. The ranges overlap, so the copy runs from the back.
        std::copy_backward(data_ + at, data_ + size_, data_ + size_ + 1);
        data_[at] = key;
        ++size_;
    }

  private:
    static constexpr size_t kStack = 32;
    const std::string* stack_[kStack];
    std::vector<const std::string*> heap_;
    const std::string** data_ = stack_;
    size_t size_ = 0;
    size_t capacity_ = kStack;
};

}  // namespace

void VCFRecord::clear() {
    alts.clear();
    chrom.clear();
    pos = 0;
    end = 0;
    id.clear();
    filters.clear();
    // NaN stands for a missing quality, which write() prints as a dot.
    qual = __builtin_nan("");
    info.clear();
    formats.clear();
}

void VCFRecord::addFilter(const char* name) {
    filters.emplace_back(name);
}

bool VCFRecord::hasFilter(const char* name) const {
    for (const std::string& f : filters) {
        if (f == name) return true;
    }
    return false;
}

void VCFRecord::appendInfoV(const char* key, const char* fmt, va_list args) {
    // The lookup creates a missing key, and repeated calls add further values to the same list.
    appendValue(info[key], fmt, args);
}

void VCFRecord::appendInfo(const char* key, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    appendValue(info[key], fmt, args);
    va_end(args);
}

void VCFRecord::appendInfoInt(const char* key, int value) {
    appendInt(info[key], value);
}

void VCFRecord::appendInfoFloat(const char* key, double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    // Fixed notation of a huge value such as 1e70 needs 74 characters and does not fit the buffer;
    // it goes through the printf path, which has no such limit, and so do infinities and NaN.
    if (r.ec == std::errc() && std::isfinite(value)) {
        info[key].emplace_back(buf, size_t(r.ptr - buf));
    } else {
        appendInfo(key, "%.2f", value);
    }
}

void VCFRecord::setInfoFlag(const char* key, bool on) {
    if (on) {
        // Creates the key if needed and drops earlier values, so write() prints the key without an
        // equals sign.
        info[key].clear();
    } else {
        removeInfo(key);
    }
}

void VCFRecord::removeInfo(const char* key) {
    auto it = info.find(key);
    if (it != info.end()) info.erase(it);
}

const std::vector<std::string>& VCFRecord::getInfo(const char* key) const {
    auto it = info.find(key);
    // A flag and an absent key both give an empty list here, so this cannot tell them apart.
    return it == info.end() ? emptyValues : it->second;
}

void VCFRecord::appendFormatV(const char* sample, const char* key, const char* fmt, va_list args) {
    appendValue(formats[sample][key], fmt, args);
}

void VCFRecord::appendFormat(const char* sample, const char* key, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    appendValue(formats[sample][key], fmt, args);
    va_end(args);
}

void VCFRecord::appendFormatInt(const char* sample, const char* key, int value) {
    appendInt(formats[sample][key], value);
}

void VCFRecord::removeFormat(const char* sample, const char* key) {
    auto s = formats.find(sample);
    if (s == formats.end()) return;
    auto k = s->second.find(key);
    // The sample's entry stays even when its last key goes; write() treats an empty entry like an
    // absent one.
    if (k != s->second.end()) s->second.erase(k);
}

const std::vector<std::string>& VCFRecord::getFormat(const char* sample, const char* key) const {
    auto s = formats.find(sample);
    if (s == formats.end()) return emptyValues;
    auto k = s->second.find(key);
    return k == s->second.end() ? emptyValues : k->second;
}

void VCFRecord::write(IOHandle* handle, const std::vector<std::string>& samples) const {
    LineWriter out(handle);
    if (chrom.empty()) {
        out.put('.');
    } else {
        out.put(chrom);
    }
    out.put('\t');
    // pos is 0-based, the column 1-based.
    out.putInt(int32_t(pos + 1));
    out.put('\t');
    if (id.empty()) {
        out.put('.');
    } else {
        out.put(id);
    }
    out.put('\t');

    for (int32_t i = 0; i < ref.length; ++i) out.put(kRefTable.map[uint8_t(ref.bases[i])]);
    out.put('\t');

    if (alts.empty()) out.put('.');
    for (size_t a = 0; a < alts.size(); ++a) {
        const Allele& alt = alts[a];
        if (a) out.put(',');
        // A code without a spelling leaves this empty, and the allele's own bytes are printed
        // instead.
        const char* symbolic = alt.isSymbolic() ? symbolicAlleleTexts[uint8_t(alt.bases[0])] : "";
        if (symbolic[0]) {
            out.putText(symbolic);
        } else {
            // A negative length would turn into a huge size_t, so it is raised to 0.
            out.put(alt.bases, size_t(std::max(alt.length, 0)));
        }
        // tail counts the bases at the end of REF that the allele shares but does not store: with
        // REF ACGT, bases T and tail 3, the column reads TCGT.
        if (alt.tail > 0 && alt.tail < ref.length)
            out.put(ref.bases + (ref.length - alt.tail), size_t(alt.tail));
    }
    out.put('\t');

    if (std::isnan(qual)) {
        out.put('.');
    } else {
        out.putQual(qual);
    }
    out.put('\t');

    if (filters.empty()) out.put('.');
    for (size_t f = 0; f < filters.size(); ++f) {
        if (f) out.put(';');
        out.put(filters[f]);
    }
    out.put('\t');

    if (info.empty()) out.put('.');
    bool first = true;
    for (const auto& [key, values] : info) {
        if (!first) out.put(';');
        first = false;
        out.put(key);
        if (!values.empty()) {
            out.put('=');
            out.putValues(values);
        }
    }

    // Without samples the line ends after INFO, with no FORMAT column.
    if (samples.empty()) {
        out.put('\n');
        out.flush();
        return;
    }

    // The FORMAT column: GT first, then the union of every sample entry's
    // keys in byte order. The entries are sorted maps, so one merging pass per
    // entry builds the union; with the usual identical key sets it only
    // confirms each key.
    const std::string* gtKey = nullptr;
    // The list borrows pointers to keys inside formats, which this const method leaves unchanged.
    // Entries for samples outside the given list add their keys too.
    KeyList keys;
    for (const auto& [sample, entry] : formats) {
        size_t i = 0;
        for (const auto& [key, values] : entry) {
            if (isGT(key)) {
                gtKey = &key;
                continue;
            }
            // Starting at 1 makes an empty or used-up list count as no match, so the key is
            // inserted.
            int c = 1;
            while (i < keys.size() && (c = compareKeys(*keys[i], key)) < 0) ++i;
            // With AD and DP in the list, an entry holding AD and AF confirms AD and puts AF at
            // index 1, giving AD, AF, DP. Since i never goes back within an entry, both sides are
            // walked once.
            if (c != 0) keys.insert(i, &key);
            ++i;
        }
    }

    out.put('\t');
    // With no keys at all the column still needs one, and GT fits the ./. that the samples then
    // get.
    if (gtKey || keys.size() == 0) out.put("GT", 2);
    for (size_t k = 0; k < keys.size(); ++k) {
        if (k || gtKey) out.put(':');
        out.put(*keys[k]);
    }

    for (const std::string& sample : samples) {
        out.put('\t');
        auto entry = formats.find(sample);
        // The whole sample is written as ./. and its remaining fields are left off.
        if (entry == formats.end() || entry->second.empty()) {
            out.put("./.", 3);
            continue;
        }
        const auto& values = entry->second;
        if (gtKey) {
            const std::vector<std::string>* gt = nullptr;
            for (const auto& [key, list] : values) {
                const int c = compareKeys(key, kGT);
                if (c == 0) gt = &list;
                // Keys come in order, so nothing from here on can be GT.
                if (c >= 0) break;
            }
            if (!gt || gt->empty()) {
                out.put("./.", 3);
            } else {
                out.putValues(*gt);
            }
        }
        auto it = values.begin();
        for (size_t k = 0; k < keys.size(); ++k) {
            // Both sequences ascend, so one iterator serves all keys of the sample; it also steps
            // over GT, which keys never holds. With keys AD and DP, an entry of DP 8 and GT 0/1
            // prints 0/1:.:8.
            int c = -1;
            while (it != values.end() && (c = compareKeys(it->first, *keys[k])) < 0) ++it;
            const bool first = k == 0 && !gtKey;
            if (!first) out.put(':');
            // c is still negative when the entry has run out, so the test stops before it is
            // dereferenced at the end.
            if (c != 0 || it->second.empty()) {
                if (first) {
                    out.put("./.", 3);
                } else {
                    out.put('.');
                }
            } else {
                out.putValues(it->second);
            }
        }
    }
    out.put('\n');
    out.flush();
}

}  // namespace plx
