#include "algo/pairhmm/pairhmm_model.h"

#include <algorithm>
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

// Units are at most 8 bases: a loop the compiler keeps inline beats a call
// to memcmp, which this ran millions of times per region.
bool sameUnit(const char* a, const char* b, int len) {
    for (int i = 0; i < len; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The shortest unit (at most maxU bases) that the bases from s repeat at
// least twice; 0 when there is none. Most units fail on their first base,
// which is tested before the whole unit.
int shortestUnit(const char* s, int maxU) {
    for (int u = 1; u <= maxU; ++u) {
        if (s[0] == s[u] && sameUnit(s, s + u, u)) return u;
    }
    return 0;
}

uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// shortestUnit(s, 8) where 16 bases from s are readable. One word compare
// finds the units whose second copy starts with s[0] (the zero bytes of
// s[1..8] ^ s[0]); only those are tested, shortest first, each whole.
int shortestUnitOf16(const char* s) {
    static_assert(std::endian::native == std::endian::little);
    constexpr uint64_t kOnes = 0x0101010101010101u, kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    const uint64_t x = load8(s + 1) ^ (kOnes * uint8_t(s[0]));
    // The high bit of each byte of x that is zero, without carries between
    // bytes.
    uint64_t candidates = ~(((x & kLow7) + kLow7) | x | kLow7);
    if (!candidates) return 0;
    const uint64_t head = load8(s);
    do {
        const int u = std::countr_zero(candidates) / 8 + 1;
        const uint64_t unitBytes = u == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * u)) - 1;
        if (((head ^ load8(s + u)) & unitBytes) == 0) return u;
        candidates &= candidates - 1;
    } while (candidates);
    return 0;
}

// Copies of a tandem-repeat unit around position k: the repeat count that
// picks the gap-open cap. The unit is the shortest (at most 8 bases) that the
// bases after k repeat at least twice.
int repeatCount(const char* bases, int n, int k) {
    const char* s = bases + k + 1;
    const int rest = n - 1 - k;  // bases from s on
    int unit = rest >= 16 ? shortestUnitOf16(s) : shortestUnit(s, std::min(8, rest / 2));
    int forward = 1;
    if (unit) {
        forward = 2;
        for (int p = 2 * unit; p + unit <= rest && sameUnit(s, s + p, unit); p += unit) ++forward;
    } else {
        unit = 1;
    }
    int backward = 0;
    if (unit == 1) {
        for (int p = k; p >= 0 && bases[p] == s[0]; --p) ++backward;
    } else {
        for (int p = k + 1 - unit; p >= 0 && sameUnit(s, bases + p, unit); p -= unit) ++backward;
    }
    return forward + backward;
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
    const ReadPositionQuals pos = readPositionQuals(n);
    for (int k = 0; k < n; ++k) {
        uint8_t q = quals[k] & 127;
        uint8_t ins = noBI ? kDefaultIndelQual : uint8_t(bi[clip.qbeg + k] - 33) & 127;
        uint8_t del = noBD ? kDefaultIndelQual : uint8_t(bd[clip.qbeg + k] - 33) & 127;
        if (!pcrCaps.empty() && k < n - 1) {
            const uint8_t cap = pcrCaps[std::min(repeatCount(bases, n, k), 20)];
            ins = std::min(ins, cap);
            del = std::min(del, cap);
        }
        ins = std::max<uint8_t>(ins, 6);
        del = std::max<uint8_t>(del, 6);
        q = std::min(q, mapCap);
        if (q < baseQualThresh) q = 6;
        pos.base[k] = q;
        pos.ins[k] = ins;
        pos.del[k] = del;
    }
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
