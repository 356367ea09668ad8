// Set-up shared by the record-cache tests: generated VCF text, ".idx"
// indexes written through LinearIndex, BGZF copies indexed by tabix, the
// records as bcftools sees them, and region sweeps checked against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/linearindex.h"
#include "readdata/vcf/vcfcache.h"
#include "support/testsupport.h"

namespace plx {

namespace vcfcachetest {

// One data line with the site bcftools gives it.
struct OracleRecord {
    std::string chrom;
    Locus pos = 0;
    Locus end = 0;  // exclusive
    std::string line;
};

// The line a view was parsed from, its NULs turned back into TABs.
inline std::string viewText(const VCFRecordView& view) {
    const char* last = view.line + view.columns[VCFRecordView::kSamples];
    std::string text(view.line, size_t(last - view.line) + std::strlen(last));
    std::replace(text.begin(), text.end(), '\0', '\t');
    return text;
}

inline std::vector<std::string> texts(const std::vector<const VCFRecordView*>& views) {
    std::vector<std::string> out;
    for (const VCFRecordView* view : views) out.push_back(viewText(*view));
    return out;
}

// What a caller does for one window.
inline std::vector<std::string> window(VCFCache& cache, Locus start, Locus end) {
    cache.fetch(start, end);
    std::vector<const VCFRecordView*> views;
    cache.getOverlapping(start, end, views);
    return texts(views);
}

inline std::string vcfHeader(const std::vector<std::pair<std::string, Locus>>& contigs,
                             const std::string& assembly = "") {
    std::string text = "##fileformat=VCFv4.2\n";
    for (const auto& [name, length] : contigs) {
        text += "##contig=<ID=" + name + ",length=" + std::to_string(length);
        if (!assembly.empty()) text += ",assembly=" + assembly;
        text += ">\n";
    }
    text +=
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##INFO=<ID=L,Number=1,Type=String,Description=\"Padding\">\n"
        "##INFO=<ID=LONG,Number=1,Type=String,Description=\"Padding\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    return text;
}

inline std::string dataLine(const std::string& chrom, Locus pos, const std::string& ref,
                            const std::string& alt, const std::string& info) {
    return chrom + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info +
           "\tGT\t0/1\n";
}

// The records of VCF text, read without the code under test.
inline std::vector<OracleRecord> parseRecords(const std::string& text) {
    std::vector<OracleRecord> out;
    for (const std::string& line : testsupport::lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> cols = testsupport::splitTabs(line);
        OracleRecord r;
        r.chrom = cols[0];
        r.pos = Locus(std::stoul(cols[1]) - 1);
        r.end = r.pos + Locus(cols.size() > 3 ? cols[3].size() : 0);
        if (cols.size() > 7) {
            size_t at = 0;
            for (;;) {
                const size_t semi = cols[7].find(';', at);
                const std::string pair = cols[7].substr(at, semi - at);
                if (pair.rfind("END=", 0) == 0) {
                    r.end = Locus(std::stoul(pair.substr(4)));
                    break;
                }
                if (semi == std::string::npos) break;
                at = semi + 1;
            }
        }
        r.line = line;
        out.push_back(std::move(r));
    }
    return out;
}

// The lines of one contig's records overlapping [start, end), in file order.
inline std::vector<std::string> overlapping(const std::vector<OracleRecord>& records,
                                            const std::string& contig, Locus start, Locus end) {
    std::vector<std::string> out;
    for (const OracleRecord& r : records) {
        if (r.chrom == contig && r.pos < end && r.end > start) out.push_back(r.line);
    }
    return out;
}

// Writes path.idx of the given kind for a file whose bytes are laid out as
// layout (the file may hold other bytes of the same size).
inline void writeIdx(const std::string& path, const std::string& layout, int32_t type) {
    LinearIndex index{GenomeIndex::Param{}};
    index.header.type = type;
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    int64_t offset = 0;
    while (offset < int64_t(layout.size())) {
        size_t nl = layout.find('\n', size_t(offset));
        const size_t lineEnd = nl == std::string::npos ? layout.size() : nl;
        const std::string line = layout.substr(size_t(offset), lineEnd - size_t(offset));
        const int64_t next = nl == std::string::npos ? int64_t(layout.size()) : int64_t(nl + 1);
        if (!line.empty() && line[0] != '#') {
            const std::vector<OracleRecord> rec = parseRecords(line);
            if (!ci || ci->name != rec[0].chrom) {
                if (ci) {
                    ci->finish();
                    index.addContigIndex(std::move(ci));
                }
                ci = index.newContigIndex(rec[0].chrom.c_str());
                ci->init(offset);
            }
            ci->add(rec[0].pos, rec[0].end, next);
        }
        offset = next;
    }
    if (ci) {
        ci->finish();
        index.addContigIndex(std::move(ci));
    }
    ASSERT_TRUE(index.save(path.c_str())) << path;
}

inline bool haveTools() {
    return std::system(
               "bcftools --version >/dev/null 2>&1 && bgzip --version >/dev/null 2>&1 && "
               "tabix --version >/dev/null 2>&1") == 0;
}

// BGZF copy of source at gz with a .tbi from tabix; false when tabix refuses.
inline bool compressAndIndex(const std::string& source, const std::string& gz) {
    using testsupport::quote;
    return testsupport::run("bgzip -c " + quote(source) + " > " + quote(gz)) == 0 &&
           testsupport::run("tabix -f -p vcf " + quote(gz) + " 2>/dev/null") == 0;
}

// Every record of gz: its site as bcftools computes it, its raw text.
inline std::vector<OracleRecord> oracleRecords(const std::string& gz) {
    using testsupport::quote;
    const std::vector<std::string> sites = testsupport::lines(testsupport::checkedCapture(
        "bcftools query -f '%CHROM\\t%POS0\\t%END\\n' " + quote(gz) + " 2>/dev/null"));
    const std::vector<std::string> raw = testsupport::lines(
        testsupport::checkedCapture("bgzip -dc " + quote(gz) + " | grep -v '^#'"));
    EXPECT_EQ(sites.size(), raw.size()) << gz;
    std::vector<OracleRecord> out;
    for (size_t i = 0; i < sites.size() && i < raw.size(); ++i) {
        const std::vector<std::string> cols = testsupport::splitTabs(sites[i]);
        out.push_back(
            OracleRecord{cols[0], Locus(std::stoul(cols[1])), Locus(std::stoul(cols[2])), raw[i]});
    }
    return out;
}

// The first five columns, which bcftools prints as they were.
inline std::vector<std::string> siteKeys(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::vector<std::string> cols = testsupport::splitTabs(line);
        cols.resize(5);
        out.push_back(cols[0] + " " + cols[1] + " " + cols[2] + " " + cols[3] + " " + cols[4]);
    }
    return out;
}

inline std::vector<std::string> htslibTestVcfs() {
    std::vector<std::string> out;
    const char* dir = "/usr/share/htslib-test/test";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".vcf") out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Walks every contig of records with windows of 1 base to 5 kb that
// overlap the last one or hop a few records on (continuations), jump past
// the skip distance or step back (index queries), comparing each window
// with the records; with gz, every fifth window also with
// `bcftools view -H -r`.
inline void sweepAll(VCFCache& cache, const std::vector<OracleRecord>& records, std::mt19937& rng,
                     const std::string* gz) {
    std::vector<std::string> contigs;
    for (const OracleRecord& r : records) {
        if (std::find(contigs.begin(), contigs.end(), r.chrom) == contigs.end())
            contigs.push_back(r.chrom);
    }
    int windows = 0;
    for (const std::string& contig : contigs) {
        std::vector<Locus> starts;  // sorted
        Locus hi = 0;
        for (const OracleRecord& r : records) {
            if (r.chrom != contig) continue;
            starts.push_back(r.pos);
            hi = std::max(hi, r.end);
        }
        std::sort(starts.begin(), starts.end());
        auto before = [&](Locus pos) { return pos - std::min<Locus>(pos, Locus(rng() % 30)); };
        cache.setContig(contig.c_str());
        Locus start = before(starts.front());
        const int steps = int(std::min<size_t>(150, 10 + 4 * starts.size()));
        for (int step = 0; step < steps; ++step) {
            static const Locus widths[] = {1, 20, 500, 5000};
            const Locus width = 1 + Locus(rng() % widths[rng() % 4]);
            const Locus end = start + width;
            SCOPED_TRACE(contig + ":" + std::to_string(start) + "-" + std::to_string(end));
            const std::vector<std::string> got = window(cache, start, end);
            const std::vector<std::string> want = overlapping(records, contig, start, end);
            ASSERT_EQ(got, want);
            if (gz && ++windows % 5 == 0) {
                const std::string region =
                    contig + ":" + std::to_string(start + 1) + "-" + std::to_string(end);
                const std::vector<std::string> oracle =
                    testsupport::lines(testsupport::checkedCapture(
                        "bcftools view -H -r " + testsupport::quote(region) + " " +
                        testsupport::quote(*gz) + " 2>/dev/null"));
                ASSERT_EQ(siteKeys(got), siteKeys(oracle));
            }
            const unsigned move = rng() % 100;
            const size_t next =
                size_t(std::lower_bound(starts.begin(), starts.end(), end) - starts.begin()) +
                rng() % 8;
            if (move < 45) {
                start += Locus(rng() % (width + 1));
            } else if (move < 75 && next < starts.size()) {
                start = before(starts[next]);
            } else if (move < 90 && end < hi) {
                start = end + VCFCache::minSkip() + Locus(rng() % 20000);
            } else {
                start = before(starts[rng() % starts.size()]);
            }
        }
    }
    cache.setContig("no-such-contig");
    EXPECT_TRUE(window(cache, 0, UINT32_MAX).empty());
}

// Sorted VCF text over three contigs with records (and one without): SNVs,
// several at one position, deletions, reference blocks with END, gaps
// longer than the skip distance, and a fraction of lines of 17 to 60 KiB.
inline std::string generateVcf(unsigned seed, int recordsPerContig, double longFraction) {
    std::mt19937 rng(seed);
    const std::vector<std::pair<std::string, Locus>> contigs = {
        {"chrA", 400000}, {"chrB", 80000}, {"chrC", 200000}, {"chrD", 1000}};
    std::string text = vcfHeader(contigs);
    static const char bases[] = "ACGT";
    for (size_t c = 0; c < 3; ++c) {
        Locus pos = 1 + Locus(rng() % 100);
        for (int i = 0; i < recordsPerContig; ++i) {
            const unsigned gap = rng() % 100;
            pos += gap < 10 ? 0 : gap < 95 ? 1 + Locus(rng() % 60) : 3000 + Locus(rng() % 20000);
            if (pos >= contigs[c].second - 4000) break;
            const unsigned kind = rng() % 100;
            std::string ref(1, bases[rng() % 4]), alt(1, bases[rng() % 4]),
                info = "DP=" + std::to_string(rng() % 90);
            if (kind < 15) {
                for (unsigned k = 1 + rng() % 30; k > 0; --k) ref += bases[rng() % 4];
            } else if (kind < 30) {
                alt = "<*>";
                info = "END=" + std::to_string(pos + rng() % 3000) + ";" + info;
            }
            if (std::uniform_real_distribution<double>(0, 1)(rng) < longFraction) {
                info += ";LONG=" + std::string(17000 + rng() % 44000, 'x');
            }
            text += dataLine(contigs[c].first, pos, ref, alt, info);
        }
    }
    return text;
}

}  // namespace vcfcachetest

}  // namespace plx
