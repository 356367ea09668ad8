// The evidence statistics of ZAvuzevuredoNovo, the small-variant stage of
// Corsinth: its parameter block, the range-checked option parsers of its
// options, the process-wide syn threshold tables, and the per-site read
// statistics of its region call (likelihood summary, read counts, haplotype
// selection, Fisher tail test).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "algo/zavuzevuredo/zavuzevuredo.h"

namespace plx {

// The ZAvuzevuredo values plus the Novo members; no option sets the three
// doubles.
struct ZAvuzevuredoNovoParam : ZAvuzevuredoParam {
    double high_conf_factor = 0.5;   // scales the mean alt gap into the high-confidence threshold
    double tumor_frac_floor = 0.0;   // lowest fraction of the tumor likelihoods
    double normal_frac_floor = 0.2;  // lowest fraction of the normal likelihoods at tumor fraction
    int32_t syn_mode = 0;            // 0 off, 1..4 on
};

// value as an integer (C-style base) or a real in [low, high]; else
// std::runtime_error "<algo>: Invalid <option> value <value>" or
// "<algo>: <option> val <value> is <reason>".
int parseIntOption(const std::string& value, const std::string& option, const char* algo,
                   const int& low, const int& high);
double parseDoubleOption(const std::string& value, const std::string& option, const char* algo,
                         const double& low, const double& high);

// The stage's syn mode after the syndbgmode setting: its value when that is
// a whole decimal number from 0 to 4, else synMode unchanged (Corsinth has
// already refused other values).
int32_t synModeFromSetting(int32_t synMode);

// The syn threshold tables: one per variant class, values in suffix order.
enum SynClass : int { kSynSnv, kSynSnvChrx, kSynIndel, kSynIndelChrx, kSynClasses };
enum SynThreshold : int {
    kSynMinTlodLowmq,
    kSynMinTafLowmq,
    kSynMinNlodfLowmq,
    kSynMinNlodLowmqDb,
    kSynMaxPv,
    kSynMaxPv2,
    kSynAltInNormalQss,
    kSynAltInNormalNafhcLowmq,
    kSynAltInNormalNhcLowmq,
    kSynClusterEcnt,
    kSynClusterMinEd,
    kSynHomologuousEcnt,
    kSynMultieventsAltInNormalEcnt,
    kSynMultieventsAltInNormalNhcLowmq,
    kSynThresholds,
};
// "snv:", "snv:chrx:", "indel:", "indel:chrx:"; option name = prefix + suffix.
extern const char* const kSynClassPrefixes[kSynClasses];
extern const char* const kSynThresholdSuffixes[kSynThresholds];

// Process-wide: written only while Corsinth is constructed, then read by
// every walker without locks.
using SynThresholdTable = double[16];
SynThresholdTable& synThresholds(SynClass cls);
// Back to the starting values (a new run in the same process, tests).
void resetSynTables();
// The class of a record: chrx only for a contig named exactly X, x, chrX or
// chrx; SNV when REF and the first ALT have the same length.
SynClass synClassOf(std::string_view contig, int32_t refLength, int32_t firstAltLength);

// The likelihood summary of one read class at one site with K alternatives.
struct TNInfo {
    explicit TNInfo(int alternatives);

    int32_t normalGenotype[2] = {-1, -1};         // best normal genotype i <= j
    std::vector<double> fraction;                 // K, per alternative
    std::vector<uint32_t> refCount;               // K
    std::vector<uint32_t> altCount;               // K
    std::vector<double> tumorGL;                  // K + 1, index 0 the reference
    std::vector<double> normalGL;                 // K + 1
    std::vector<double> normalGLAtTumorFraction;  // K + 1
};

// One site of a region call: the read-versus-allele matrix (a row of
// `columns` log10 likelihoods per clip, column 0 the reference) and who is
// who. A clip takes part for mask m when its flag word has every bit of m.
struct TNSiteEvidence {
    const ZAvuzevuredoNovoParam* param = nullptr;
    const std::vector<ReadClip>* clips = nullptr;
    const std::vector<int>* flags = nullptr;
    std::vector<double>* likelihoods = nullptr;
    int columns = 0;
    int32_t tumorIndex = -1;
    int32_t normalIndex = -1;  // -1: no normal
    FILE* debugOut = stderr;
};

// Fills out (built for columns - 1 alternatives) from the clips that take
// part for mask. In syn modes 1..4 with a best normal genotype other than
// REF/REF, column 0 of every taking-part clip is overwritten with the
// genotype's likelihood, so later classes and counts compare with it.
void calcTNInfo(const TNSiteEvidence& site, int mask, TNInfo& out, int debugFlags);

// counts := tumor high-confidence alt and ref, normal alt and ref, normal
// high-confidence alt and ref of alternative alt (column alt + 1). The
// tumor counts take every tumor clip whatever its flags.
void calcAltRefCnt(const TNSiteEvidence& site, int mask, int alt, std::vector<int>& counts,
                   int debugFlags);

// Marks in selected (one int per haplotype, 0 on entry) the haplotypes that
// explain the reads: first those best for at least minSupport reads alone,
// then greedily the best-supported by reads not yet explained. likelihoods
// has nHaps log10 values per read; a read with NaN first is not scored.
void selectSupportedHaplotypes(int nReads, int nHaps, const double* likelihoods,
                               std::vector<int>& selected, int minSupport);

// The tail probability of the 2x2 table {a, b, c, d} on the side away from
// the mode (both sides, the smaller taken, when the table is the mode). A
// table of more than 4000 is first scaled to 2000 in place. The first
// argument is not read.
double fisherTailPValue(int targetSize, int table[4]);

}  // namespace plx
