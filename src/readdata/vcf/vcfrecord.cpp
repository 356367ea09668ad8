#include "readdata/vcf/vcfrecord.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/check.h"
#include "base/errorformat.h"

namespace plx {

const char symbolicAlleleCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

const char* const symbolicAlleleTexts[32] = {
    "", "", "", "", "<*:DEL>", "", "", "", "", "", "", "", "", "", "<NON_REF>", "",
    "", "", "", "", "",        "", "", "", "", "", "", "", "", "", "",          ""};

const Allele nonRefAllele{&symbolicAlleleCodes[14], 1, 0};
const Allele starAllele{"*", 1, 0};
const Allele emptyAllele{&symbolicAlleleCodes[0], 0, 0};
const std::vector<std::string> emptyValues;

const char* symbolicAllele(const char* text, int len) {
    for (int code = 0; code < 32; ++code) {
        const char* row = symbolicAlleleTexts[code];
        if (row[0] && std::strlen(row) == size_t(len) && std::memcmp(row, text, size_t(len)) == 0)
            return &symbolicAlleleCodes[code];
    }
    return &symbolicAlleleCodes[0];
}

namespace {

// Gathers one output line in a stack buffer and hands it to the handle in
// one piece: a virtual write per field would dominate the cost of a short
// record, and nothing is allocated per line.
class LineWriter {
  public:
    explicit LineWriter(IOHandle* handle) : handle_(handle) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void put(char c) {
        if (used_ == kSize) flush();
        buf_[used_++] = c;
    }
    void put(const char* text, size_t n) {
        if (n == 0) return;  // text may then be null
        if (n > kSize - used_) {
            flush();
            if (n >= kSize) {
                handle_->write(text, n);
                return;
            }
        }
        std::memcpy(buf_ + used_, text, n);
        used_ += n;
    }
    void put(const std::string& text) { put(text.data(), text.size()); }
    void putText(const char* text) { put(text, std::strlen(text)); }
    template <class Int>
    void putInt(Int value) {
        char* at = room(24);
        used_ = size_t(std::to_chars(at, at + 24, value).ptr - buf_);
    }
    // "%4.2f": with two decimals every finite value is at least four
    // characters wide, so only the infinities are padded.
    void putQual(double value) {
        if (std::isfinite(value)) {
            char* at = room(kSize);
            auto r = std::to_chars(at, buf_ + kSize, value, std::chars_format::fixed, 2);
            if (r.ec == std::errc()) {
                used_ = size_t(r.ptr - buf_);
                return;
            }
        }
        char text[512];
        const int n = std::snprintf(text, sizeof text, "%4.2f", value);
        put(text, size_t(std::min(n, int(sizeof text) - 1)));
    }
    // The values joined with ','.
    void putValues(const std::vector<std::string>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) put(',');
            put(values[i]);
        }
    }
    void flush() {
        if (used_) handle_->write(buf_, used_);
        used_ = 0;
    }

  private:
    static constexpr size_t kSize = 4096;

    // At least n free bytes at the returned position (n <= kSize).
    char* room(size_t n) {
        if (kSize - used_ < n) flush();
        return buf_ + used_;
    }

    IOHandle* handle_;
    size_t used_ = 0;
    char buf_[kSize];
};

// REF bytes upper-cased, anything but A, C, G and T printed as N.
struct RefTable {
    char map[256];
    constexpr RefTable() : map() {
        for (int i = 0; i < 256; ++i) map[i] = 'N';
        map['A'] = map['a'] = 'A';
        map['C'] = map['c'] = 'C';
        map['G'] = map['g'] = 'G';
        map['T'] = map['t'] = 'T';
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
    va_copy(again, args);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    if (n >= 0 && size_t(n) < sizeof buf) {
        values.emplace_back(buf, size_t(n));
    } else if (n >= 0) {
        std::string& value = values.emplace_back(size_t(n), '\0');
        std::vsnprintf(value.data(), size_t(n) + 1, fmt, again);
    }
    va_end(again);
}

void appendInt(std::vector<std::string>& values, int value) {
    char buf[16];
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
        if (a[i] != b[i]) return uint8_t(a[i]) < uint8_t(b[i]) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The FORMAT keys of one line: a handful is usual, so a stack array serves
// and only an unusually long list spills to the heap.
class KeyList {
  public:
    KeyList() = default;
    KeyList(const KeyList&) = delete;
    KeyList& operator=(const KeyList&) = delete;

    size_t size() const { return size_; }
    const std::string* operator[](size_t i) const { return data_[i]; }
    void insert(size_t at, const std::string* key) {
        if (size_ == capacity_) {
            heap_.resize(2 * capacity_);
            if (data_ == stack_) std::copy(stack_, stack_ + size_, heap_.begin());
            data_ = heap_.data();
            capacity_ = heap_.size();
        }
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
    if (r.ec == std::errc() && std::isfinite(value)) {
        info[key].emplace_back(buf, size_t(r.ptr - buf));
    } else {
        appendInfo(key, "%.2f", value);
    }
}

void VCFRecord::setInfoFlag(const char* key, bool on) {
    if (on) {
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
        const char* symbolic = alt.isSymbolic() ? symbolicAlleleTexts[uint8_t(alt.bases[0])] : "";
        if (symbolic[0]) {
            out.putText(symbolic);
        } else {
            out.put(alt.bases, size_t(std::max(alt.length, 0)));
        }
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
    KeyList keys;
    for (const auto& [sample, entry] : formats) {
        size_t i = 0;
        for (const auto& [key, values] : entry) {
            if (isGT(key)) {
                gtKey = &key;
                continue;
            }
            int c = 1;
            while (i < keys.size() && (c = compareKeys(*keys[i], key)) < 0) ++i;
            if (c != 0) keys.insert(i, &key);
            ++i;
        }
    }

    out.put('\t');
    if (gtKey || keys.size() == 0) out.put("GT", 2);
    for (size_t k = 0; k < keys.size(); ++k) {
        if (k || gtKey) out.put(':');
        out.put(*keys[k]);
    }

    for (const std::string& sample : samples) {
        out.put('\t');
        auto entry = formats.find(sample);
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
            int c = -1;
            while (it != values.end() && (c = compareKeys(it->first, *keys[k])) < 0) ++it;
            const bool first = k == 0 && !gtKey;
            if (!first) out.put(':');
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

void VCFRecord::fromGQBlock(GQBlock& block, const char* chromName, const char* sample) {
    PLX_ASSERT(block.start < block.end && !block.bases.empty() && !block.dp.empty());
    clear();
    chrom = chromName;
    pos = block.start;
    end = block.end;
    ref = Allele{block.bases.data(), 1, 0};
    alts.push_back(nonRefAllele);
    appendInfoInt("END", int(block.end));

    std::sort(block.dp.begin(), block.dp.end());
    std::sort(block.gq.begin(), block.gq.end());
    std::map<std::string, std::vector<std::string>>& f = formats[sample];
    appendInt(f["MIN_DP"], block.dp.front());
    appendInt(f["DP"], block.dp[block.dp.size() / 2]);

    const size_t genotypes = block.minPL.size();
    if (genotypes < 2) {
        // With fewer than two likelihoods no genotype can be preferred over
        // another: the call is missing and neither GQ nor a PL of the wrong
        // arity is printed (the depths still are).
        f["GT"].emplace_back(".");
        return;
    }
    std::vector<std::string>& pl = f["PL"];
    int32_t smallest = block.minPL[0];
    int32_t second = INT32_MAX;
    for (size_t i = 0; i < genotypes; ++i) {
        const int32_t v = block.minPL[i];
        appendInt(pl, v);
        if (i == 0) continue;
        if (v < smallest) {
            second = smallest;
            smallest = v;
        } else if (v < second) {
            second = v;
        }
    }
    std::string& gt = f["GT"].emplace_back();
    gt.reserve(2 * genotypes - 3);
    for (size_t i = 1; i < genotypes; ++i) {
        if (i > 1) gt += '/';
        gt += '0';
    }
    appendInt(f["GQ"], int(std::min<int64_t>(int64_t(second) - smallest, 99)));
}

// ---- gVCF reference blocks ----

namespace {

// The next byte, or -1 at the end of input or on a read error.
int nextByte(IOHandle* handle) {
    unsigned char c;
    return handle->read(&c, 1) == 1 ? c : -1;
}

void writeRuns(LineWriter& out, const std::vector<int>& list) {
    for (size_t i = 0; i < list.size();) {
        size_t j = i + 1;
        while (j < list.size() && list[j] == list[i]) ++j;
        if (i) out.put('+');
        out.putInt(list[i]);
        if (j - i > 1) {
            out.put('x');
            out.putInt(j - i);
        }
        i = j;
    }
    out.put('\t');
}

}  // namespace

int readSignedInt(IOHandle* handle, int& ch) {
    if (ch == 0) ch = nextByte(handle);
    bool negative = false;
    if (ch == '+' || ch == '-') {
        negative = ch == '-';
        ch = nextByte(handle);
    }
    // Unsigned accumulation wraps instead of overflowing, so a start above
    // 2^31 still comes back with its bits intact.
    uint32_t value = 0;
    while (ch >= '0' && ch <= '9') {
        value = value * 10 + uint32_t(ch - '0');
        ch = nextByte(handle);
    }
    return int(negative ? 0u - value : value);
}

void writeRunList(IOHandle* handle, const std::vector<int>& list) {
    LineWriter out(handle);
    writeRuns(out, list);
    out.flush();
}

bool readRunList(IOHandle* handle, std::vector<int>& list) {
    const size_t n = list.size();
    size_t filled = 0;
    int ch = nextByte(handle);
    while (ch != -1 && ch != '\t') {
        const int value = readSignedInt(handle, ch);
        int count = 1;
        if (ch == 'x') {
            ch = 0;
            count = readSignedInt(handle, ch);
        }
        if (count < 0 || size_t(count) > n - filled) return false;
        std::fill_n(list.begin() + ptrdiff_t(filled), count, value);
        filled += size_t(count);
        if (ch != '+') break;
        ch = nextByte(handle);
    }
    return ch == '\t' && filled == n;
}

void GQBlock::reset(uint32_t p) {
    bandLow = bandHigh = -1;
    start = end = p;
    minPL.clear();
    gq.clear();
    dp.clear();
    bases.clear();
}

void GQBlock::swap(GQBlock& other) {
    std::swap(bandLow, other.bandLow);
    std::swap(bandHigh, other.bandHigh);
    std::swap(start, other.start);
    std::swap(end, other.end);
    minPL.swap(other.minPL);
    gq.swap(other.gq);
    dp.swap(other.dp);
    bases.swap(other.bases);
}

bool GQBlock::write(IOHandle* handle, const char* contig) const {
    LineWriter out(handle);
    out.put("#FGQB\t", 6);
    out.putInt(int32_t(end - start));
    out.put('\t');
    out.putInt(bandLow);
    out.put('\t');
    out.putInt(bandHigh);
    out.put('\t');
    out.putText(contig);
    out.put('\t');
    out.putInt(uint32_t(start + 1));
    out.put('\t');
    for (size_t i = 0; i < bases.size();) {
        size_t j = i + 1;
        while (j < bases.size() && bases[j] == bases[i]) ++j;
        out.put(bases[i]);
        if (j - i > 1) out.putInt(j - i - 1);
        i = j;
    }
    out.put('\t');
    writeRuns(out, dp);
    writeRuns(out, gq);
    for (size_t i = 0; i < minPL.size(); ++i) {
        if (i) out.put(',');
        out.putInt(minPL[i]);
    }
    out.put('\n');
    out.flush();
    return handle->error() == 0;
}

bool GQBlock::read(IOHandle* handle, char* contig, int contigSize) {
    const int64_t offset = handle->seek(0, SEEK_CUR);
    char tag[6];
    const ssize_t got = handle->read_until(tag, sizeof tag, '\t');
    if (got != ssize_t(sizeof tag) || std::memcmp(tag, "#FGQB\t", sizeof tag) != 0) {
        handle->seek(offset, SEEK_SET);
        reset(end);
        if (contigSize > 0) contig[0] = '\0';
        return true;
    }

    int ch = 0;
    const int length = readSignedInt(handle, ch);
    if (ch != '\t') return false;
    ch = 0;
    bandLow = readSignedInt(handle, ch);
    if (ch != '\t') return false;
    ch = 0;
    bandHigh = readSignedInt(handle, ch);
    if (ch != '\t') return false;

    if (contigSize < 2) return false;
    const ssize_t nameBytes = handle->read_until(contig, size_t(contigSize - 1), '\t');
    if (nameBytes <= 0 || contig[nameBytes - 1] != '\t') return false;
    contig[nameBytes - 1] = '\0';
    // A newline inside a field means the line was cut short; reading on
    // would take the next line for the rest of this one.
    if (std::memchr(contig, '\n', size_t(nameBytes - 1))) return false;

    ch = 0;
    start = uint32_t(readSignedInt(handle, ch)) - 1;
    if (ch != '\t') return false;
    end = start + uint32_t(length);
    const size_t n = length > 0 ? size_t(length) : 0;

    // The bases fill the list as they are decoded rather than after one
    // resize to the stated length, so a corrupt length cannot reserve memory
    // the line does not back.
    bases.clear();
    ch = nextByte(handle);
    while (ch != '\t' && ch != -1) {
        if (ch == '\n') return false;
        const char base = char(ch);
        ch = 0;
        const int count = readSignedInt(handle, ch);
        if (count < 0 || uint64_t(count) + 1 > n - bases.size()) return false;
        bases.insert(bases.end(), size_t(count) + 1, base);
    }
    if (ch != '\t' || bases.size() != n) return false;

    dp.assign(n, 0);
    gq.assign(n, 0);
    if (!readRunList(handle, dp) || !readRunList(handle, gq)) return false;

    minPL.clear();
    ch = nextByte(handle);
    if (ch == '\n') return true;
    for (;;) {
        minPL.push_back(readSignedInt(handle, ch));
        if (ch != ',') break;
        ch = 0;
    }
    return ch == '\n';
}

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    const uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    // b1 becomes an empty block at e2 and b2 takes b1's former content.
    auto resetAndSwap = [&] {
        b2.reset(e2);
        b1.swap(b2);
    };
    auto cutB1AtE2 = [&] {
        const size_t n = size_t(e2 - s1);
        b1.gq.resize(n);
        b1.dp.resize(n);
        b1.bases.resize(n);
        b1.end = e2;
    };
    auto trimB2To = [&](uint32_t p) {
        const auto drop = [&](auto& list) {
            list.erase(list.begin(),
                       list.begin() + ptrdiff_t(std::min<size_t>(p - s2, list.size())));
        };
        drop(b2.gq);
        drop(b2.dp);
        drop(b2.bases);
        b2.start = p;
    };

    if (s2 > e2) {
        if (s1 > e1) {
            if (e1 < e2 && s1 < s2) return;
            resetAndSwap();
        } else if (s1 <= e2 && e1 < e2) {
            return;
        } else if (s1 <= e2) {
            cutB1AtE2();
        } else {
            resetAndSwap();
        }
        return;
    }
    if (s1 > e1) {
        if (e2 <= s1) {
            resetAndSwap();
        } else if (s1 >= s2) {
            trimB2To(s1);
        }
        return;
    }
    if (e2 <= s1) {
        resetAndSwap();
        return;
    }
    if (e2 <= e1) {
        cutB1AtE2();
        resetAndSwap();
        return;
    }
    if (e1 < s2) return;  // a gap between the blocks
    if (b1.bandLow != b2.bandLow) {
        trimB2To(e1);
        return;
    }
    if (b1.minPL.size() != b2.minPL.size()) {
        PLX_THROW(std::runtime_error,
                  "Cannot join gVCF reference blocks at %u with %d and %d genotype likelihoods: "
                  "they come from runs of different ploidy\n",
                  e1 + 1, int(b1.minPL.size()), int(b2.minPL.size()));
    }
    const auto append = [&](auto& to, const auto& from) {
        to.insert(to.end(), from.begin() + ptrdiff_t(std::min<size_t>(e1 - s2, from.size())),
                  from.end());
    };
    append(b1.gq, b2.gq);
    append(b1.dp, b2.dp);
    append(b1.bases, b2.bases);
    for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
    b1.end = e2;
    resetAndSwap();
}

}  // namespace plx
