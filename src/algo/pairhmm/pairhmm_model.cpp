#include "algo/pairhmm/pairhmm_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "base/errorformat.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

std::string paramHead(const std::string& name, double v) {
    char value[512];
    std::snprintf(value, sizeof value, "%f", v);
    return "PairHMM param " + name + " value " + value;
}

// Integer parameters must be within 1e-9 of an integer inside [lo, hi].
template <typename Field>
void takeInteger(const std::map<std::string, double>& params, const char* name, double lo,
                 double hi, Field& field) {
    auto it = params.find(name);
    if (it == params.end()) return;
    const double v = it->second;
    const double r = std::round(v);
    if (!(std::fabs(r - v) <= 1e-9))
        throwUntranslated<std::domain_error>(paramHead(name, v) + " is not an integer");
    if (r < lo || r > hi) throwUntranslated<std::out_of_range>(paramHead(name, r) + " is out of range");
    field = static_cast<Field>(r);
}

// Real parameters: anything but the infinities.
bool takeReal(const std::map<std::string, double>& params, const char* name, double& field) {
    auto it = params.find(name);
    if (it == params.end()) return false;
    const double v = it->second;
    if (v < -DBL_MAX || v > DBL_MAX)
        throwUntranslated<std::out_of_range>(paramHead(name, v) + " is out of range");
    field = v;
    return true;
}

// Runs one parameter's update; a refusal is printed and counted, and the
// remaining names are still processed.
template <typename Update>
void applyParam(bool& ok, Update update) {
    try {
        update();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ok = false;
    }
}

constexpr uint8_t kDefaultIndelQual = 'N' - 33;

bool isDefaultIndelQuals(const char* text) {
    return text == defaultIndelQuals(0);
}

// The three qualities of every read position, filled by a model and handed
// to the engine in one call; the calling thread's, grown only.
struct ReadPositionQuals {
    uint8_t *base, *ins, *del;
};

ReadPositionQuals readPositionQuals(int n) {
    thread_local std::vector<uint8_t> bytes;
    const size_t len = size_t(std::max(n, 0));
    if (bytes.size() < 3 * len) bytes.resize(3 * len);
    uint8_t* p = bytes.data();
    return {p, p + len, p + 2 * len};
}

}  // namespace

std::vector<uint8_t> makePcrCapTable(double rate) {
    std::vector<uint8_t> table;
    if (!(rate > 0)) return table;
    table.resize(21);
    for (int k = 0; k <= 20; ++k) {
        const double v = std::round(1 + (40 - std::exp(k / (std::numbers::pi * rate))));
        table[k] = uint8_t(std::max(10.0, v));
    }
    return table;
}

bool PairHMM::Model::setParams(const std::map<std::string, double>&) {
    return true;
}

void PairHMM::Model::finishRead(const ReadClip&, double*, int, int) const {}

void dumpPairHMMRead(const ReadClip& clip, const uint8_t* quals, const char* insQuals,
                     const char* delQuals) {
    const int n = clip.qend - clip.qbeg;
    char head[64];
    std::snprintf(head, sizeof head, "\t%u-%u\t", clip.rbeg + 1, clip.rend);
    std::string line = clip.read->name ? clip.read->name : "";
    line += head;
    if (n > 0) line.append(clip.read->bases() + clip.qbeg, size_t(n));
    line += '\t';
    for (int k = 0; k < n; ++k) line += char(quals[k] + 33);
    line += '\t';
    if (n > 0) line.append(insQuals, size_t(n));
    line += '\t';
    if (n > 0) line.append(delQuals, size_t(n));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// --- IndelModel ---

IndelModel::IndelModel(int gop, int gcp)
    : homopolymerGOP(20), indelGOP(uint8_t(gop)), indelGCP(uint8_t(gcp)) {
    for (int k = 0; k < 20; ++k)
        homopolymerGOP[k] = uint8_t(k < 4 ? gop : std::max(30, gop - (k - 3)));
}

bool IndelModel::setParams(const std::map<std::string, double>& params) {
    bool ok = true;
    applyParam(ok, [&] { takeInteger(params, "indelGOP", 0, 255, indelGOP); });
    applyParam(ok, [&] { takeInteger(params, "indelGCP", 0, 255, indelGCP); });
    return ok;
}

void IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    Read* read = clip.read;
    const int n = clip.qend - clip.qbeg;
    const uint8_t* quals = read->quals() + clip.qbeg;
    const char* bi = read->insertionQuals();
    const char* bd = read->deletionQuals();
    const uint8_t gcp = indelGCP & 127;
    const ReadPositionQuals pos = readPositionQuals(n);
    for (int k = 0; k < n; ++k) pos.base[k] = quals[k] & 127;
    if (!isDefaultIndelQuals(bi) && !isDefaultIndelQuals(bd)) {
        bi += clip.qbeg;
        bd += clip.qbeg;
        for (int k = 0; k < n; ++k) {
            pos.ins[k] = uint8_t(bi[k] - 33) & 127;
            pos.del[k] = uint8_t(bd[k] - 33) & 127;
        }
    } else {
        // Gap-opens from the homopolymer run each base lies in.
        char* built = reinterpret_cast<char*>(engine.scratch().data());
        const char* bases = read->bases() + clip.qbeg;
        for (int start = 0; start < n;) {
            int end = start + 1;
            while (end < n && bases[end] == bases[start]) ++end;
            const char q = char(homopolymerGOP[std::min(end - start, 19)] + 33);
            std::fill(built + start, built + end, q);
            start = end;
        }
        for (int k = 0; k < n; ++k) pos.ins[k] = pos.del[k] = uint8_t(built[k] - 33) & 127;
        bi = bd = built;
    }
    engine.setReadPositions(n, pos.base, pos.ins, pos.del, gcp);
    if (debug) dumpPairHMMRead(clip, quals, bi, bd);
}

// --- HaploModel ---

namespace {
constexpr double kPcrRates[4] = {0.0, 1.0, 2.0, 3.0};

// Tandem repeats are found with eight byte lanes in a word, lane u - 1 for
// the unit of u bases (1..8).
constexpr uint64_t kOnes = 0x0101010101010101u, kLow7 = 0x7F7F7F7F7F7F7F7Fu;
constexpr uint64_t kHigh = kOnes << 7;
// Lane u - 1 holds 0x80 - u: adding it to a lane below 0x80 sets the high
// bit exactly when the lane is at least u.
constexpr uint64_t kUnitBias = 0x78797A7B7C7D7E7Fu;
// A lane's run is exact below 192 and between 192 and 255 beyond: from 192
// every unit has at least 20 copies, as many as the cap table tells apart.
// Lanes grow by one a position, unchecked, and are brought back to 192 every
// 32 positions, so none ever carries into the next.
constexpr int kRunCap = 192, kRunClampEvery = 32;
static_assert(kRunCap + kRunClampEvery <= 255);

uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Lanes where s[i] == s[i + u], 0xFF or 0. The bases end in 8 zero bytes,
// which no base equals, so units past the end never match.
uint64_t sameBasesAhead(const char* s, int i) {
    static_assert(std::endian::native == std::endian::little);
    const uint64_t x = load8(s + i + 1) ^ (kOnes * uint8_t(s[i]));
    // The high bit of each zero byte of x, without carries between bytes.
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    return (zero >> 7) * 0xFF;
}

// Lanes at kRunCap or more back to kRunCap.
uint64_t clampRuns(uint64_t runs) {
    static_assert(kRunCap == 0xC0);
    const uint64_t atCap = (runs >> 7) & (runs >> 6) & kOnes;
    return runs & ~(atCap * 0x3F);
}

int lane(uint64_t w, int u) {
    return int(w >> (8 * (u - 1)) & 0xFF);
}

// x / u for x <= 255 and u <= 8, by a multiply.
constexpr auto kUnitReciprocal = [] {
    std::array<uint32_t, 9> r{};
    for (uint32_t u = 1; u <= 8; ++u) r[u] = 65536 / u + 1;
    return r;
}();
int copiesIn(int run, int u) {
    return int((uint32_t(run) * kUnitReciprocal[u]) >> 16);
}
constexpr bool reciprocalsExact() {
    for (uint32_t u = 1; u <= 8; ++u)
        for (uint32_t x = 0; x <= 255; ++x)
            if (((x * kUnitReciprocal[u]) >> 16) != x / u) return false;
    return true;
}
static_assert(reciprocalsExact());

// The gap-open cap of each position k < n - 1, capByCount[c] for the c
// copies (at most 20) of a tandem-repeat unit around it; 255, no cap, for
// the last. The unit is the shortest (at most 8 bases) that the bases after k
// repeat at least twice; without one, the run of the base after k. Copies
// count forward from k + 1 and backward ending at k.
//
// A unit of u bases repeats c times from j when s[i] == s[i + u] for the
// (c - 1) * u positions from j on, so the runs of such positions, per u,
// forward from each j and backward from each k, give every count in two
// passes instead of a search per position. The caps are the calling
// thread's, valid until its next call; grown only.
const uint8_t* repeatCaps(const char* bases, int n, const uint8_t* capByCount) {
    thread_local std::vector<char> padded;
    thread_local std::vector<uint64_t> sameAhead, backRuns;
    thread_local std::vector<uint8_t> capBytes;
    if (capBytes.size() < size_t(n)) {
        padded.resize(size_t(n) + 8);
        sameAhead.resize(size_t(n));
        backRuns.resize(size_t(n));
        capBytes.resize(size_t(n));
    }
    uint8_t* caps = capBytes.data();
    if (n < 1) return caps;
    caps[n - 1] = 255;
    char* s = padded.data();
    std::memcpy(s, bases, size_t(n));
    std::memset(s + n, 0, 8);
    uint64_t* same = sameAhead.data();
    uint64_t* back = backRuns.data();
    uint64_t runs = 0;
    for (int k = 0; k < n; ++k) {
        same[k] = sameBasesAhead(s, k);
        runs = (runs + kOnes) & same[k];
        if (k % kRunClampEvery == kRunClampEvery - 1) runs = clampRuns(runs);
        back[k] = runs;
    }
    runs = 0;
    for (int j = n - 1; j >= 1; --j) {
        runs = (runs + kOnes) & same[j];
        if (j % kRunClampEvery == 0) runs = clampRuns(runs);
        // Units whose run from j holds a second copy.
        const uint64_t twice = (((runs & kLow7) + kUnitBias) | runs) & kHigh;
        // Without one, unit 1, whose run is then 0: one copy forward.
        const int unit = (std::countr_zero(twice) & 63) / 8 + 1;
        const int forward = copiesIn(lane(runs, unit), unit) + 1;
        const int backward = copiesIn(lane(back[j - 1], unit), unit);
        caps[j - 1] = capByCount[std::min(forward + backward, 20)];
    }
    return caps;
}
}  // namespace

HaploModel::HaploModel(int pcrModel_)
    : pcrModel(pcrModel_),
      pcrErrorRate(pcrModel_ >= 0 && pcrModel_ < 4 ? kPcrRates[pcrModel_] : 0.0),
      pcrCaps(makePcrCapTable(pcrErrorRate)) {}

bool HaploModel::setParams(const std::map<std::string, double>& params) {
    bool ok = true;
    applyParam(ok, [&] { takeInteger(params, "constantGCP", 0, 255, constantGCP); });
    applyParam(ok, [&] { takeInteger(params, "mapQualCap", 0, 255, mapQualCap); });
    applyParam(ok, [&] { takeInteger(params, "baseQualThresh", 0, 255, baseQualThresh); });
    applyParam(ok, [&] { takeReal(params, "log10MismapRate", log10MismapRate); });
    applyParam(ok, [&] { takeReal(params, "maxErrorRatePerBase", maxErrorRatePerBase); });
    applyParam(ok, [&] { takeReal(params, "maxErrorsForRead", maxErrorsForRead); });
    applyParam(ok, [&] { takeReal(params, "log10QualPerBase", log10QualPerBase); });
    applyParam(ok, [&] {
        const double before = pcrErrorRate;
        if (takeReal(params, "pcrErrorRate", pcrErrorRate) && pcrErrorRate != before)
            pcrCaps = makePcrCapTable(pcrErrorRate);
    });
    applyParam(ok, [&] {
        takeInteger(params, "filterPoorlyModeledRead", -2147483648.0, 2147483647.0,
                    filterPoorlyModeledRead);
    });
    return ok;
}

void HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    Read* read = clip.read;
    const int n = clip.qend - clip.qbeg;
    const uint8_t* quals = clip.getQuals(engine.scratch());
    const char* bases = read->bases() + clip.qbeg;
    const char* bi = read->insertionQuals();
    const char* bd = read->deletionQuals();
    // A missing tag is the constant default, never indexed.
    const bool noBI = isDefaultIndelQuals(bi), noBD = isDefaultIndelQuals(bd);
    const uint8_t mapCap = mapQualCap ? mapQualCap : read->mapq;
    const int len = std::max(n, 0);
    const ReadPositionQuals pos = readPositionQuals(n);
    for (int k = 0; k < len; ++k) {
        const uint8_t q = std::min<uint8_t>(quals[k] & 127, mapCap);
        pos.base[k] = q < baseQualThresh ? 6 : q;
    }
    // Gap-opens from the tag or the default, capped in tandem repeats, at
    // least 6: a plain loop per step, which the compiler vectorises.
    const uint8_t* caps = pcrCaps.empty() ? nullptr : repeatCaps(bases, len, pcrCaps.data());
    const auto gapOpens = [&](uint8_t* out, bool noTag, const char* tag) {
        if (noTag) {
            std::fill(out, out + len, kDefaultIndelQual);
        } else {
            for (int k = 0; k < len; ++k) out[k] = uint8_t(tag[clip.qbeg + k] - 33) & 127;
        }
        if (caps) {
            for (int k = 0; k < len; ++k) out[k] = std::min(out[k], caps[k]);
        }
        for (int k = 0; k < len; ++k) out[k] = std::max<uint8_t>(out[k], 6);
    };
    gapOpens(pos.ins, noBI, bi);
    gapOpens(pos.del, noBD, bd);
    engine.setReadPositions(n, pos.base, pos.ins, pos.del, constantGCP & 127);
    if (debug) dumpPairHMMRead(clip, quals, bi + clip.qbeg, bd + clip.qbeg);
}

void HaploModel::finishRead(const ReadClip& clip, double* row, int nHaps, int refIndex) const {
    const int n = clip.qend - clip.qbeg;
    const double threshold =
        std::min(std::ceil(n * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
    double best = -std::numeric_limits<double>::infinity();
    for (int h = 0; h < nHaps; ++h) {
        if (h != refIndex) best = std::max(best, row[h]);
    }
    if (nHaps >= 1) {
        const double floor = best + log10MismapRate;
        for (int h = 0; h < nHaps; ++h) {
            if (row[h] < floor) row[h] = floor;
        }
    }
    if (refIndex >= 0) best = std::max(best, row[refIndex]);
    if (threshold > best && filterPoorlyModeledRead != 0)
        row[0] = std::numeric_limits<double>::quiet_NaN();
}

// --- TumorNormalModel ---

TumorNormalModel::TumorNormalModel(int pcrModel, int sampleIndex)
    : normalSampleIndex(sampleIndex), tumor(pcrModel), normal(pcrModel) {
    normal.setParams({{"mapQualCap", 60}});
}

const HaploModel& TumorNormalModel::modelOf(const ReadClip& clip) const {
    const ReadGroupInfo* rg = clip.read->readGroup;
    const int sample = rg ? rg->sampleIndex : -1;
    return sample == normalSampleIndex ? normal : tumor;
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params) {
    std::map<std::string, double> forTumor, forNormal;
    for (const auto& [key, value] : params) {
        if (key.starts_with("normal:")) {
            forNormal[key.substr(7)] = value;
        } else if (key.starts_with("tumor:")) {
            forTumor[key.substr(6)] = value;
        } else {
            forTumor[key] = value;
            forNormal[key] = value;
        }
    }
    if (!tumor.setParams(forTumor)) return false;
    return normal.setParams(forNormal);
}

void TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine,
                                   bool debug) const {
    modelOf(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finishRead(const ReadClip& clip, double* row, int nHaps,
                                  int refIndex) const {
    modelOf(clip).finishRead(clip, row, nHaps, refIndex);
}

}  // namespace plx
