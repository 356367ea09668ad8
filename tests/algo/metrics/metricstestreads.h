// Shared set-up of the metrics unit tests: BAM-backed reads made from a few
// fields over a fixed reference, and an algo built from its command line on a
// context with a tiny reference and reads, whose report is read back after
// done.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "support/bam_fixtures.h"
#include "support/testreads.h"

namespace plx::metricstest {

// The reference the reads are compared with: refStart is where it begins.
inline constexpr Locus kRefStart = 1000;
inline const std::string& reference() {
    static const std::string bases = [] {
        std::string s;
        uint32_t x = 7;
        for (int i = 0; i < 400; ++i) {
            x = x * 1103515245u + 12345u;
            s += "ACGT"[(x >> 16) & 3];
        }
        return s;
    }();
    return bases;
}

// One record. Bases default to the reference under an M-only CIGAR (else
// 'A' over the read length); qualities to 30 each; an empty quals with
// noQuals stores none (0xFF bytes).
struct ReadSpec {
    uint16_t flag = 0;
    uint8_t mapq = 60;
    std::string cigar = "10M";
    Locus pos = kRefStart;
    std::string bases = {};
    std::vector<uint8_t> quals = {};
    bool noQuals = false;
    int32_t tid = 0, mateTid = -1, matePos = -1, insertSize = 0;
    std::vector<uint8_t> aux = {};
};

inline std::vector<uint8_t> intTag(const char* tag, int32_t value) {
    std::vector<uint8_t> v = {uint8_t(tag[0]), uint8_t(tag[1]), 'i', 0, 0, 0, 0};
    std::memcpy(v.data() + 3, &value, 4);
    return v;
}

inline std::vector<uint8_t> textTag(const char* tag, const std::string& value) {
    std::vector<uint8_t> v(3 + value.size() + 1, 0);  // tag, type, text, NUL
    v[0] = uint8_t(tag[0]);
    v[1] = uint8_t(tag[1]);
    v[2] = 'Z';
    std::memcpy(v.data() + 3, value.data(), value.size());
    return v;
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bases of spec: the reference under the read for an M-only CIGAR.
inline std::string basesOf(const ReadSpec& s) {
    if (!s.bases.empty()) return s.bases;
    std::vector<uint32_t> ops;
    const int32_t span = testsupport::parseCigarText(s.cigar, ops);
    const int32_t length = testsupport::cigarQueryLength(ops);
    if (span == length && s.pos >= kRefStart &&
        s.pos + span <= kRefStart + Locus(reference().size()))
        return reference().substr(size_t(s.pos - kRefStart), size_t(length));
    return std::string(size_t(length), 'A');
}

inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s) {
    std::vector<uint32_t> ops;
    const int32_t span = testsupport::parseCigarText(s.cigar, ops);
    const std::string bases = basesOf(s);
    std::vector<uint8_t> quals = s.quals;
    if (quals.empty()) quals.assign(bases.size(), 30);
    bamtest::RecordPtr rec = bamtest::newRecord();
    const std::string name = "r";
    EXPECT_EQ(
        bam_record_set(rec.get(), name.data(), int(name.size()), s.flag, s.tid, int32_t(s.pos),
                       int32_t(s.pos) + std::max(span, 1), s.mapq, int(ops.size()), ops.data(),
                       s.mateTid, s.matePos, s.insertSize, int(bases.size()), bases.c_str(),
                       s.noQuals ? nullptr : quals.data(), int(s.aux.size()), s.aux.data()),
        0);
    return std::make_unique<BAMRead>(rec.get(), nullptr, false, 0);
}

// Every read of specs shown to metrics over the test reference.
inline void feed(ReadMetrics& metrics, const std::vector<ReadSpec>& specs) {
    for (const ReadSpec& s : specs) metrics.handleRead(*makeRead(s), reference(), kRefStart);
}

// The tables of a finalized accumulator, as the report shows them: title,
// then rows, per table.
inline std::vector<std::vector<std::string>> tablesOf(ReadMetrics& metrics) {
    metrics.finalize();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    metrics.getTitles(titles);
    metrics.getLines(lines);
    EXPECT_EQ(titles.size(), size_t(metrics.getTypeCount()));
    EXPECT_EQ(lines.size(), size_t(metrics.getTypeCount()));
    std::vector<std::vector<std::string>> tables;
    for (size_t t = 0; t < titles.size() && t < lines.size(); ++t) {
        tables.push_back({titles[t]});
        tables.back().insert(tables.back().end(), lines[t].begin(), lines[t].end());
    }
    return tables;
}

// An accumulator of another type than any algo's, for merges that must
// refuse it.
struct OtherMetrics : ReadMetrics {
    void handleRead(BAMRead&, const std::string&, Locus) override {}
    void merge(const ReadMetrics&) override {}
    void reset() override {}
    void finalize() override {}
    int getTypeCount() const override { return 0; }
    void getTitles(std::vector<std::string>&) const override {}
    void getLines(std::vector<std::vector<std::string>>&) const override {}
    int64_t getReadCount() const override { return 0; }
};

// A run context with a reference and reads, which only the constructors'
// checks look at, and the report the algo writes.
class AlgoRun {
  public:
    AlgoRun() {
        const std::string fasta = dir.file("ref.fa");
        testsupport::writeFile(fasta, ">c1\nACGTACGTAC\n");
        testsupport::writeFile(fasta + ".fai", "c1\t10\t4\t10\t11\n");
        fa = std::make_unique<FAHandle>(fasta.c_str());
        input = openBAMHandle(bamtest::smallBam().c_str(), nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
        context.reference = fa.get();
        context.reads = cache.get();
        context.commandLine = "driver -r ref.fa -i in.bam";
    }

    // X built from args (the algo name first); the report goes to
    // dir/report.txt unless args name it.
    template <class X>
    std::unique_ptr<X> build(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;  // as the driver does before every algo
        return std::make_unique<X>(&context, int(args.size()), argv.data());
    }

    std::string report() const { return testsupport::readFile(dir.file("report.txt")); }
    std::string reportPath() const { return dir.file("report.txt"); }

    testsupport::TempDir dir;
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext context;
};

}  // namespace plx::metricstest
