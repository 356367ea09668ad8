// One path taken out of an assembly graph as a candidate haplotype: its
// bases, score and how it relates to the reference path.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace plx {

struct PathEntry {
    double score = 0;
    std::string bases;
    bool isRef = false;
    bool startsAtRef = true;  // the path starts where the reference starts
    bool endsAtRef = true;    // and ends where it ends
};

// The debug form of an entry: "bases=...,[R][S][E],score=<score x 1e8,
// rounded>*.00000001".
inline std::string formatPathEntry(const PathEntry& entry) {
    char score[32];
    std::snprintf(score, sizeof score, "%lld", static_cast<long long>(std::llround(entry.score * 1e8)));
    std::string text = "bases=" + entry.bases + ",";
    if (entry.isRef) text += 'R';
    if (entry.startsAtRef) text += 'S';
    if (entry.endsAtRef) text += 'E';
    return text + ",score=" + score + "*.00000001";
}

}  // namespace plx
