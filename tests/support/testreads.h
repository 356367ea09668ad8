// Reads for tests, built from CIGAR text: the CIGAR words, their reference
// and query lengths, and a Read over its own bases and qualities.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reads/read.h"

namespace plx {

namespace testsupport {

// Appends to ops the packed words (length << 4 | op) of CIGAR text such as
// "2S5M2D3M" and returns the reference length its operations cover. An
// unknown letter fails the test and is skipped.
inline int32_t parseCigarText(const std::string& text, std::vector<uint32_t>& ops) {
    int32_t refLength = 0;
    uint32_t len = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            len = len * 10 + uint32_t(c - '0');
            continue;
        }
        const int code = cigarOpCodes[uint8_t(c)];
        if (code < 0) {
            ADD_FAILURE() << "unknown CIGAR letter '" << c << "' in " << text;
        } else {
            ops.push_back(len << 4 | uint32_t(code));
            if (consumesReference(uint32_t(code))) refLength += int32_t(len);
        }
        len = 0;
    }
    return refLength;
}

// The read bases the CIGAR words cover.
inline int32_t cigarQueryLength(const std::vector<uint32_t>& ops) {
    int32_t n = 0;
    for (uint32_t w : ops)
        if (consumesQuery(cigarOp(w))) n += int32_t(cigarLength(w));
    return n;
}

// A Read named "r" over its own bases, qualities and CIGAR, which is given as
// text. Bases default to 'A' over the CIGAR's query length; every quality is
// qual. Other fields are set directly; after editing ops, point cigar and
// cigarCount at them again.
class TextRead : public Read {
  public:
    TextRead(int32_t start, const std::string& cigarText, const std::string& readBases = {},
             uint8_t qual = 30) {
        pos = start;
        end = start + parseCigarText(cigarText, ops);
        cigar = ops.data();
        cigarCount = int32_t(ops.size());
        baseText = readBases.empty() ? std::string(size_t(cigarQueryLength(ops)), 'A') : readBases;
        qualData.assign(baseText.size(), qual);
        name = "r";
        bases_ = baseText.data();
        quals_ = qualData.data();
        length = int32_t(baseText.size());
    }

    std::string baseText;
    std::vector<uint8_t> qualData;
    std::vector<uint32_t> ops;
};

}  // namespace testsupport

}  // namespace plx
