// The VCF write and read paths on their own, timed by bench/vcf_io.sh:
//
//   vcf_io write N out.vcf[.gz]  N generated records (3 contigs, one sample)
//                                through VCFRecord::write and the VCF writer,
//                                with the index
//   vcf_io read in.vcf[.gz]      every record through the record cache in
//                                100 kb windows, printed as its text line
//
// The records are those vcf_io.sh also hands bcftools as text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/runcommit.h"

using namespace plx;

namespace {

const char* const kContigs[] = {"chr1", "chr2", "chr3"};

// splitmix64: the same stream on every run.
uint64_t nextRandom(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int write(long n, const char* path) {
    const long perContig = (n + 2) / 3;
    // Steps are 1 to 19 bases: every record lies within the length.
    const uint32_t length = uint32_t(std::min<long>(perContig * 19 + 1000, 0x7FFFFFFF));
    VCFHeader header;
    for (const char* c : kContigs) {
        header.addDefinition("contig", c, "length", std::to_string(length).c_str(), nullptr);
    }
    header.addInfo("DP", "1", "Integer", "\"Read depth\"");
    header.addInfo("AF", "A", "Float", "\"Allele frequency\"");
    header.addStandardFormat("GT");
    header.addStandardFormat("GQ");
    header.addStandardFormat("DP");
    header.addStandardFormat("PL");
    header.addSample("S1");

    VCFWriter writer("vcf_io");
    writer.open(path);
    std::vector<Contig> contigs;
    for (const char* c : kContigs) contigs.push_back(Contig{c, 0, length});
    writer.setContigs(contigs);
    writer.writeHeader(header);

    static const char kBases[] = "ACGT";
    const std::vector<std::string> samples = {"S1"};
    uint64_t state = 20261212;
    VCFRecord record;
    long written = 0;
    for (const char* contig : kContigs) {
        writer.beginContig(contig);
        uint32_t pos = 0;
        for (long i = 0; i < perContig && written < n; ++i, ++written) {
            const uint64_t r = nextRandom(state);
            pos += 1 + uint32_t(r % 19);
            // REF points into a static text, as callers point into the
            // reference window.
            static char ref[2] = {0, 0};
            static char alt[2] = {0, 0};
            ref[0] = kBases[r >> 8 & 3];
            alt[0] = kBases[((r >> 8 & 3) + 1 + (r >> 10) % 3) & 3];
            record.clear();
            record.chrom = contig;
            record.pos = pos;
            record.end = pos + 1;
            record.ref = Allele{ref, 1, 0};
            record.alts.push_back(Allele{alt, 1, 0});
            record.qual = double(r >> 20 & 0xFFFF) / 100.0;
            const int dp = int(r >> 40 & 63);
            record.appendInfoInt("DP", dp);
            record.appendInfo("AF", "%.3f", double(r >> 48 & 1023) / 1023.0);
            record.appendFormat("S1", "GT", "%s", (r >> 58 & 1) ? "0/1" : "1/1");
            record.appendFormatInt("S1", "GQ", int(r >> 12 & 99));
            record.appendFormatInt("S1", "DP", dp);
            record.appendFormat("S1", "PL", "%d,%d,%d", int(r >> 16 & 255), 0, int(r >> 24 & 1023));
            if (!writer.writeRecord(record, samples)) {
                std::fprintf(stderr, "vcf_io: write to %s failed: %s\n", path, writer.errorText());
                return 1;
            }
        }
        writer.endContig();
    }
    writer.close();
    return commitRunOutputs("vcf_io") ? 0 : 1;
}

int read(const char* path) {
    VCFCache cache(path);
    const std::vector<Contig> contigs = cache.getContigs();
    std::vector<const VCFRecordView*> views;
    // Buffered stdout: the line text with its column separators restored.
    std::vector<char> out;
    out.reserve(1 << 20);
    auto flush = [&out] {
        if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
            throw std::runtime_error("write to standard output failed");
        out.clear();
    };
    constexpr Locus kWindow = 100000;
    for (const Contig& contig : contigs) {
        cache.setContig(contig.name.c_str());
        const Locus length = contig.length ? contig.length : 0xFFFFFFFFu;
        for (uint64_t w = 0; w < length; w += kWindow) {
            const Locus beg = Locus(w);
            const Locus end = Locus(std::min<uint64_t>(length, w + kWindow));
            cache.fetch(beg, end);
            views.clear();
            cache.getOverlapping(beg, end, views);
            for (const VCFRecordView* v : views) {
                if (v->pos < beg) continue;  // printed with its first window
                // Columns up to FORMAT were cut at their TABs; the samples
                // run to the line's end.
                const char* last = v->line + v->columns[VCFRecordView::kSamples];
                const char* stop = last + std::strlen(last);
                for (const char* p = v->line; p < stop; ++p) out.push_back(*p ? *p : '\t');
                out.push_back('\n');
                if (out.size() > (1 << 20) - 65536) flush();
            }
            if (contig.length == 0 && views.empty() && w > 0) break;
        }
    }
    flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "write") == 0)
            return write(std::atol(argv[2]), argv[3]);
        if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vcf_io: %s", e.what());
        removeEverythingCreated();
        return 1;
    }
    std::fprintf(stderr, "usage: vcf_io write N out.vcf[.gz] | vcf_io read in.vcf[.gz]\n");
    return 2;
}
