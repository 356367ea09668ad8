// CRAM records compared with samtools: a decoded record's tags in SAM text
// and samtools lines brought to the same shape.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "support/testsupport.h"

namespace plx::cramtest {

// The record's tags as SAM text, tab-separated, in stored order.
inline std::string samTags(const BamRecord* b) {
    std::vector<uint8_t*> tags;
    bam_aux_list(b, tags);
    std::string out;
    for (uint8_t* t : tags) {
        std::string text;
        if (t[2] == 'Z') {
            text = std::string(reinterpret_cast<char*>(t), 2) + ":Z:" + bam_aux_to_string(t + 2);
        } else {
            std::vector<char> buf(1 << 16);
            if (t[2] == 'f') {
                std::snprintf(buf.data(), buf.size(), "%c%c:f:%g", t[0], t[1], bam_aux_to_float(t + 2));
            } else {
                bam_aux_format(buf.data(), buf.size(), t);
            }
            text = buf.data();
        }
        out += (out.empty() ? "" : "\t") + text;
    }
    return out;
}

// A SAM line with its tags sorted; B arrays are compared by tag and type
// only, and dropTags (two-letter names) are left out.
inline std::string normaliseSamLine(const std::string& line, const std::vector<std::string>& dropTags = {}) {
    const std::vector<std::string> f = testsupport::splitTabs(line);
    std::string out;
    for (size_t i = 0; i < 11 && i < f.size(); i++) out += (i ? "\t" : "") + f[i];
    std::vector<std::string> tags;
    for (size_t i = 11; i < f.size(); i++) {
        std::string t = f[i];
        if (t.empty()) continue;
        if (std::find(dropTags.begin(), dropTags.end(), t.substr(0, 2)) != dropTags.end()) continue;
        if (t.size() > 5 && t[3] == 'B') t = t.substr(0, 5) + "-";
        tags.push_back(t);
    }
    std::sort(tags.begin(), tags.end());
    for (const std::string& t : tags) out += "\t" + t;
    return out;
}

}  // namespace plx::cramtest
