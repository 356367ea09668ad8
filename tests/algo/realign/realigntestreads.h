// Reads and text captures shared by the realigner's unit tests: BAM-backed
// reads made in memory with chosen aux fields, and what a stdio writer
// printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"
#include "support/testreads.h"

namespace plx::realigntest {

// What fn wrote to the stream it was given.
inline std::string printed(const std::function<void(FILE*)>& fn) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    fn(f);
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

struct AuxField {
    const char* tag;
    char type;
    std::vector<uint8_t> value;
};

inline AuxField auxInt(const char* tag, int32_t v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return {tag, 'i', {p, p + 4}};
}
inline AuxField auxText(const char* tag, const std::string& text) {
    std::vector<uint8_t> value(text.begin(), text.end());
    value.push_back(0);
    return {tag, 'Z', value};
}

struct ReadFields {
    std::string name = "r1";
    int32_t pos = 0;
    std::string cigar;
    std::string bases;
    std::vector<uint8_t> quals;  // empty: 30 each
    uint8_t mapq = 60;
    uint16_t flag = 0;
    int32_t tid = 0;
    std::vector<AuxField> aux;
};

// A BAM-backed read with these fields.
inline std::unique_ptr<BAMRead> makeBamRead(const ReadFields& fields) {
    std::vector<uint32_t> ops;
    const int32_t refLength = testsupport::parseCigarText(fields.cigar, ops);
    std::vector<uint8_t> quals = fields.quals;
    if (quals.empty()) quals.assign(fields.bases.size(), 30);
    std::vector<uint8_t> aux;
    for (const AuxField& f : fields.aux) {
        aux.push_back(uint8_t(f.tag[0]));
        aux.push_back(uint8_t(f.tag[1]));
        aux.push_back(uint8_t(f.type));
        aux.insert(aux.end(), f.value.begin(), f.value.end());
    }
    BamRecord rec{};
    const int rc = bam_record_set(
        &rec, fields.name.c_str(), int(fields.name.size()), fields.flag, fields.tid, fields.pos,
        fields.pos + std::max(refLength, 1), fields.mapq, int(ops.size()), ops.data(), -1, -1, 0,
        int(fields.bases.size()), fields.bases.c_str(), quals.data(), int(aux.size()), aux.data());
    EXPECT_EQ(rc, 0);
    auto read = std::make_unique<BAMRead>(&rec, nullptr, false, 0);
    std::free(rec.data);
    return read;
}

inline std::vector<uint32_t> cigarOf(const std::string& text) {
    std::vector<uint32_t> ops;
    testsupport::parseCigarText(text, ops);
    return ops;
}

inline std::string cigarText(const std::vector<uint32_t>& ops) {
    return ops.empty() ? "" : cigarToString(int(ops.size()), ops.data());
}

}  // namespace plx::realigntest
