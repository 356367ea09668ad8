// A Rivavozeze engine over a small seeded reference, for the tests of region
// calling and reference confidence: haplotypes and reads made in memory, the
// engine's buffers and written records in view.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/haplotype/cigar.h"
#include "algo/rivavozeze/brevalt.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/readcache.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx::testsupport {

// What a written record showed: site, ALTs, first sample's GT, END of a
// reference block, the INFO values.
struct WrittenRecord {
    uint32_t pos = 0;
    std::string ref;
    std::vector<std::string> alts;
    std::string gt;
    std::string end;
    std::string pgt;
    std::map<std::string, std::vector<std::string>> info;
};

class TestEngine : public Rivavozeze::Engine {
  public:
    using Rivavozeze::Engine::activityDeque;
    using Rivavozeze::Engine::alleleBytes;
    using Rivavozeze::Engine::bufferRecords;
    using Rivavozeze::Engine::confidenceDepths;
    using Rivavozeze::Engine::confidenceRow;
    using Rivavozeze::Engine::depthDeque;
    using Rivavozeze::Engine::Engine;
    using Rivavozeze::Engine::metrics;
    using Rivavozeze::Engine::pile;
    using Rivavozeze::Engine::prevRegionEnd;
    using Rivavozeze::Engine::prevRegionStart;
    using Rivavozeze::Engine::profile;
    using Rivavozeze::Engine::recordBuffer;
    using Rivavozeze::Engine::refBuffer;
    using Rivavozeze::Engine::refEnd;
    using Rivavozeze::Engine::refStart;
    using Rivavozeze::Engine::tasks;

    void writeRecord(VCFRecord& record) override {
        // Held while phasing, as the engine does; region calling writes
        // them again once the phaser is done. A held record owns its allele
        // bytes: a reference block's REF points into the block being built,
        // which the next block reuses.
        if (bufferRecords) {
            recordBuffer.push_back(record);
            VCFRecord& held = recordBuffer.back();
            auto own = [this](Allele& a) {
                if (a.length == 0 || a.isSymbolic()) return;
                a.bases = heldBases.emplace_back(a.bases, size_t(a.length)).data();
            };
            own(held.ref);
            for (Allele& a : held.alts) own(a);
            return;
        }
        WrittenRecord w;
        w.pos = record.pos;
        w.ref.assign(record.ref.bases, size_t(record.ref.length));
        for (const Allele& a : record.alts) {
            w.alts.push_back(a.isSymbolic() ? symbolicAlleleTexts[uint8_t(a.bases[0])]
                                            : std::string(a.bases, size_t(a.length)));
        }
        if (!record.formats.empty()) {
            const auto& sample = record.formats.begin()->second;
            if (auto gt = sample.find("GT"); gt != sample.end() && !gt->second.empty())
                w.gt = gt->second[0];
            if (auto pgt = sample.find("PGT"); pgt != sample.end() && !pgt->second.empty())
                w.pgt = pgt->second[0];
        }
        if (auto end = record.info.find("END"); end != record.info.end() && !end->second.empty())
            w.end = end->second[0];
        w.info = record.info;
        written.push_back(w);
        VariantCallAlgo::Engine::writeRecord(record);
    }

    std::vector<WrittenRecord> written;
    std::deque<std::string> heldBases;
};

// Either caller, with its header in view.
template <class Caller>
class ProbeOf : public Caller {
  public:
    using Caller::Caller;
    using VariantCallAlgo::header;
};
using ProbeAlgo = ProbeOf<Rivavozeze>;

// A haplotype over its own bases at start with the CIGAR text.
inline std::unique_ptr<Haplotype> makeHaplotype(const std::string& bases, int32_t start,
                                                const std::string& cigarText, bool isRef = false) {
    auto h = std::make_unique<Haplotype>();
    h->bases = copyBases(bases.data(), bases.size());
    h->ownsBases = true;
    h->length = bases.size();
    h->cigar = parseCigarString(cigarText);
    h->location = {0, start, start + int32_t(cigarReferenceLength(h->cigar)), "chr1"};
    h->isRef = isRef;
    return h;
}

// A test read with a name of its own.
struct NamedRead : TextRead {
    using TextRead::TextRead;
    std::string nameText;
};

// The read of haplotype bases [offset, offset + length), placed and
// CIGAR'd as the haplotype's alignment says (indels cut at the read's ends
// are left out; the haplotype's clipped bases are clipped in the read).
inline std::unique_ptr<NamedRead> readFromHaplotype(const Haplotype& h, int32_t offset,
                                                    int32_t length, const std::string& name,
                                                    uint8_t qual = 30) {
    std::string cigar;
    int32_t pos = -1;
    int32_t query = 0, ref = h.location.start;
    const int32_t from = offset, to = offset + length;
    for (uint32_t e : h.cigar) {
        const uint32_t op = e & 0xf;
        const int32_t n = int32_t(e >> 4);
        const bool movesQuery = op == 0 || op == 1 || op == 4 || op == 7 || op == 8;
        const bool movesRef = op == 0 || op == 2 || op == 3 || op == 7 || op == 8;
        if (movesQuery) {
            const int32_t a = std::max(query, from), b = std::min(query + n, to);
            if (a < b) {
                if (pos < 0) pos = ref + (movesRef ? a - query : 0);
                cigar += std::to_string(b - a) + (op == 1 ? "I" : op == 4 ? "S" : "M");
            }
            query += n;
        } else if (movesRef && query > from && query < to) {
            cigar += std::to_string(n) + "D";
        }
        if (movesRef) ref += n;
    }
    auto read = std::make_unique<NamedRead>(pos, cigar,
                                            std::string(h.bases + offset, size_t(length)), qual);
    read->mapq = 60;
    read->nameText = name;
    read->name = read->nameText.c_str();
    return read;
}

// The engine of a Rivavozeze (or Brevalt) "--emit_mode <mode>" over a
// 400-base seeded reference "chr1", with the padded window [0, 300) in its
// buffer.
class EngineFixture {
  public:
    explicit EngineFixture(const std::string& emitMode, std::vector<std::string> extra = {},
                           const std::string& caller = "Rivavozeze") {
        std::mt19937 rng(19);
        static constexpr char kBases[] = "ACGT";
        for (int i = 0; i < 400; ++i) reference += kBases[rng() % 4];
        const std::string fasta = dir.file("ref.fa");
        writeFile(fasta, ">chr1\n" + reference + "\n");
        writeFile(fasta + ".fai", "chr1\t400\t6\t400\t401\n");
        fa = std::make_unique<FAHandle>(fasta.c_str());
        bam = openBAMHandle(PLX_TEST_DATA "/small.bam", nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
        context.reference = fa.get();
        context.reads = cache.get();

        std::vector<std::string> args{caller, "--emit_mode", emitMode};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir.file("out.vcf"));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        opterr = 0;
        if (caller == "Brevalt") {
            auto probe =
                std::make_unique<ProbeOf<Brevalt>>(&context, int(args.size()), argv.data());
            // One output sample, whatever the shared BAM says.
            probe->header.samples.assign(1, "S1");
            algo = std::move(probe);
        } else {
            auto probe = std::make_unique<ProbeAlgo>(&context, int(args.size()), argv.data());
            probe->header.samples.assign(1, "S1");
            algo = std::move(probe);
        }
        algo->init();

        contig = Contig{"chr1", 0, 400};
        interval = Interval{"chr1", 0, 400};
        engineContext = context;
        engineContext.contig = &contig;
        engineContext.shard = Shard{"chr1", 0, 400, 0, 0, &interval};
        engine = std::make_unique<TestEngine>(&engineContext, algo.get());
        engine->VariantCallAlgo::Engine::beginRegion();
        engine->refBuffer.assign(reference.begin(), reference.begin() + 300);
        engine->refStart = 0;
        engine->refEnd = 300;
    }

    ~EngineFixture() {
        if (engine) engine->VariantCallAlgo::Engine::endRegion();
    }

    TempDir dir;
    std::string reference;
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    AlgoContext context;
    AlgoContext engineContext;
    Contig contig;
    Interval interval;
    std::unique_ptr<Rivavozeze> algo;
    std::unique_ptr<TestEngine> engine;
};

}  // namespace plx::testsupport
