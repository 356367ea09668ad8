// Sequencing-artifact metrics: options and set-up, the engines' counting of
// every qualifying aligned base into its forward and reverse cells, and the
// merge of shard counts.
#include "algo/metrics/sequenceartifact.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/flagoptions.h"
#include "algo/metrics/metricsreads.h"
#include "algo/metrics/readmetrics.h"
#include "algo/optiontable.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/system.h"
#include "base/tempfile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

using namespace metricsreads;

TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> sequenceArtifactBuilder("SequenceArtifactMetricsAlgo",
                                                                         "Metrics");

// The names here must match the bindings made in the constructor. The row with a null name ends
// the table.
const OptionSpec kArtifactOptions[] = {
    {"dbsnp", 1, 0, "exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "the minimum base quality score for a base to be included (default: 20)"},
    {"min_map_qual", 1, 0, "the minimum mapping quality to include a read (default: 30)"},
    {"min_insert_size", 1, 0, "the minimum insert size to include a read (default: 60)"},
    {"max_insert_size", 1, 0, "the maximum insert size to include a read (default: 600)"},
    {"include_unpaired", 1, 0, "include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "if mate pairs are being sequenced from the same strand (default: false)"},
    {"context_size", 1, 0, "the number of context bases to include on each side (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// Qualities are bytes; insert sizes are 32-bit magnitudes.
constexpr int64_t kMaxQuality = 255;

// Base letter -> index 0..3, 4 for every other byte ('N', lower case, IUPAC).
constexpr std::array<uint8_t, 256> kBaseIndex = [] {
    std::array<uint8_t, 256> table{};
    // Filled first, so that a byte not set below stays outside 0..3.
    for (auto& v : table) v = 4;
    // The order makes 3 - index the complement: A is 0 and T is 3, C is 1 and G is 2. contextCodes
    // and countRead both rely on it.
    table['A'] = 0;
    table['C'] = 1;
    table['G'] = 2;
    table['T'] = 3;
    return table;
}();

}  // namespace

// The position of a suffix is also the index of its file in files_. Each is appended to the output
// argument as it stands.
const char* const SequenceArtifactMetricsAlgo::kReportSuffixes[kReports] = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics",
};

// --- context codes ---

void artifact::contextCodes(const char* ref, int32_t n, int k, int8_t* refIndex, int32_t* code,
                            int32_t* rcCode) {
    // Without context every known base shares code 0. The general path cannot serve here, as its
    // topShift would be negative.
    if (k == 0) {
        for (int32_t j = 0; j < n; ++j) {
            const uint8_t r = kBaseIndex[uint8_t(ref[j])];
            refIndex[j] = r < 4 ? int8_t(r) : -1;
            code[j] = rcCode[j] = r < 4 ? 0 : -1;
        }
        return;
    }
    // The k-mer ending at each buffer position, read forward and as its
    // reverse complement, rolled one base at a time. Window position j has
    // its centre at buffer position j + k; its context is the k-mers ending
    // at j + k - 1 and j + 2k, which a ring of k + 1 entries holds.
    const uint32_t kmerMask = (uint32_t(1) << (2 * k)) - 1;
    // A base takes two bits. With k = 2 a k-mer has 4 bits and topShift is 2, the place of its
    // first base.
    const int topShift = 2 * (k - 1);
    const int kmerBits = 2 * k;
    uint32_t forward = 0, reverse = 0;
    // Below every window position, so nothing is rejected until an unknown base turns up.
    int32_t lastBad = -1;
    // Sized for the largest context; the constructor refuses a larger context_size, so k + 1
    // entries fit.
    uint32_t ringForward[SequenceArtifactMetricsAlgo::kMaxContextSize + 1] = {};
    uint32_t ringReverse[SequenceArtifactMetricsAlgo::kMaxContextSize + 1] = {};
    const int ringSize = k + 1;
    // ref must hold k bases before the first window position and k after the last.
    const int32_t span = n + 2 * k;
    int slot = 0;
    for (int32_t i = 0; i < span; ++i) {
        uint32_t b = kBaseIndex[uint8_t(ref[i])];
        if (b > 3) {
            lastBad = i;
            b = 0;  // the k-mers holding it are never used
        }
        // The new base enters at the low end and the mask drops the oldest one.
        forward = ((forward << 2) | b) & kmerMask;
        // The complement enters at the high end, which reverses the order. With k = 2, the bases
        // AC give forward 1 and reverse 11, which spells GT.
        reverse = (reverse >> 2) | ((3 - b) << topShift);
        // The slot is read before it is overwritten below: with k + 1 entries, it still holds what
        // was stored k + 1 steps ago.
        const uint32_t olderForward = ringForward[slot];  // the k-mer ending at i - k - 1
        const uint32_t olderReverse = ringReverse[slot];
        ringForward[slot] = forward;
        ringReverse[slot] = reverse;
        slot = slot + 1 == ringSize ? 0 : slot + 1;
        const int32_t j = i - 2 * k;
        // The first 2k bases only fill the k-mers and the ring; the first full window ends at i =
        // 2k.
        if (j < 0) continue;
        // The window covers j to i, so an unknown base anywhere in it, centre included, spoils the
        // position. With k = 1, one at buffer position 5 rejects j = 3, 4 and 5.
        if (lastBad >= j) {
            refIndex[j] = -1;
            code[j] = rcCode[j] = -1;
            continue;
        }
        refIndex[j] = int8_t(kBaseIndex[uint8_t(ref[j + k])]);
        // The left k-mer takes the high bits and the right one the low bits; the centre base is
        // left out. With k = 1, ACG has A (0) and G (2) around C and gets code 2.
        code[j] = int32_t((olderForward << kmerBits) | forward);
        // On the other strand the sides change places: ACG becomes CGT, so C (1) and T (3) give 1
        // * 4 + 3 = 7.
        rcCode[j] = int32_t((reverse << kmerBits) | olderReverse);
    }
}

// --- engine ---

SequenceArtifactMetricsAlgo::Engine::Engine(AlgoContext* context, SequenceArtifactMetricsAlgo* algo)
    : Algo::Engine(context, algo),
      param_(algo->param()),
      groupLibrary_(algo->groupLibrary_),
      k_(algo->param().context_size),
      cells_(int32_t(1) << (4 * k_)) {
    // Each engine has its own cache, because setContig and fetch move it to the engine's current
    // shard.
    if (algo->dbsnp_) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnp_);
    // One table and one site list per library, at the index that groupLibrary_ gives for a read
    // group.
    tables_.resize(algo->libraryNames_.size());
    sites_.resize(algo->libraryNames_.size());
    allocateTables();
}

SequenceArtifactMetricsAlgo::Engine::~Engine() = default;

void SequenceArtifactMetricsAlgo::Engine::allocateTables() {
    for (size_t lib = 0; lib < tables_.size(); ++lib) {
        // Vectors handed over by endRegion are empty and need new memory; those still held are
        // only zeroed.
        if (tables_[lib].empty()) {
            // Four reference bases times three alternates make 12 blocks of cells_ counters. With
            // a context size of 1 that is 12 * 16 = 192 counters per library, with 5 it is 12 *
            // 1048576.
            tables_[lib].assign(size_t(12) * size_t(cells_), Counters{});
            sites_[lib].assign(size_t(cells_), 0);
        } else {
            std::fill(tables_[lib].begin(), tables_[lib].end(), Counters{});
            std::fill(sites_[lib].begin(), sites_[lib].end(), 0);
        }
    }
}

void SequenceArtifactMetricsAlgo::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    // After a region without counted bases the tables are still here and still zero, so they are
    // used again as they are.
    if (counted_ || (!tables_.empty() && tables_[0].empty())) allocateTables();
    counted_ = false;
    if (dbsnp_) dbsnp_->setContig(context->shard.contig);
}

void SequenceArtifactMetricsAlgo::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    // No read before this step is needed again.
    start = stepEnd;
    const Locus k = Locus(k_);
    // Positions below k lack a full left context, and from - k would wrap around in unsigned
    // arithmetic.
    const Locus from = std::max(stepStart, k);
    if (stepEnd <= from) return;
    // Room for the window and k bases on each side. For a step from 0 to 1000 with k = 1, from is
    // 1 and the buffer holds 1001 bases.
    refBases_.resize(stepEnd + 2 * k - from);
    int fetched;
    {
        static ProfileCounter* const counter = getProfileCounter("fetch_ref");
        ProfileTimer timer(counter);
        fetched = context->reference->fetch(context->shard.contig, from - k, stepEnd + k, refBases_.data());
    }
    if (fetched < 0) {
        PLX_THROW(std::runtime_error, "%s: Failed to read the reference at %s:%u-%u\n", algo->name,
                  context->shard.contig, from - k, stepEnd + k);
    }
    // Positions closer than k to the contig's end have no full context.
    if (fetched - 2 * int(k) <= 0) return;
    // A short fetch at the contig's end shortens the window. With from 1 and k = 1, 500 fetched
    // bases give a to of 499, so the last position, 498, still has its right neighbour.
    const Locus to = from + Locus(fetched) - 2 * k;

    // Stays null without a dbsnp file, which countRead takes as nothing masked.
    const uint8_t* masked = nullptr;
    if (dbsnp_) {
        mask_.assign(to - from, 0);
        records_.clear();
        dbsnp_->fetch(stepStart, stepEnd);
        dbsnp_->getOverlapping(stepStart, stepEnd, records_);
        for (const VCFRecordView* record : records_) {
            // A record can reach past either end of the window, and q - from would then fall
            // outside the mask. With from at 100, a record from 95 to 103 masks entries 0 to 2.
            const Locus lo = std::max(record->pos, from);
            const Locus hi = std::min(record->end, to);
            for (Locus q = lo; q < hi; ++q) mask_[q - from] = 1;
        }
        masked = mask_.data();
    }
    {
        static ProfileCounter* const counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        reads_.clear();
        // A read that spans two windows is fetched for both; no base is counted twice, as
        // countRead asks only for the blocks within its window. Unmapped and secondary reads are
        // named here because countRead does not test for them.
        context->reads->getReads(from, to, kUnmapped | kSecondary, reads_);
    }
    countWindow(refBases_.data(), from, to, masked, reads_);
}

void SequenceArtifactMetricsAlgo::Engine::countWindow(const char* ref, Locus from, Locus to,
                                                      const uint8_t* masked,
                                                      const std::list<Read*>& reads) {
    if (to <= from || reads.empty()) return;
    const int32_t n = int32_t(to - from);
    refIndex_.resize(size_t(n));
    code_.resize(size_t(n));
    rcCode_.resize(size_t(n));
    // The codes are worked out once per window, and every read looks them up by position minus
    // from.
    artifact::contextCodes(ref, n, k_, refIndex_.data(), code_.data(), rcCode_.data());
    // One mark per library and position, with the libraries' rows one after another: with n =
    // 1000, library 2 at position 5 is entry 2005. The marks of the previous window are cleared.
    touched_.assign(tables_.size() * size_t(n), 0);

    // All reads come before the site loop, so a position covered by many reads is still one site
    // per library.
    for (Read* read : reads) countRead(*read, from, to, masked);

    // Sites of each C-centred context: a C at its own code, a G at the code
    // of its reverse complement.
    for (size_t lib = 0; lib < tables_.size(); ++lib) {
        const uint8_t* touched = touched_.data() + lib * size_t(n);
        int64_t* sites = sites_[lib].data();
        for (int32_t j = 0; j < n; ++j) {
            // countRead marks a position only after finding its code non-negative, so the codes of
            // marked positions can be used as indices below.
            if (!touched[j]) continue;
            if (refIndex_[size_t(j)] == 1) {
                ++sites[code_[size_t(j)]];
            } else if (refIndex_[size_t(j)] == 2) {
                ++sites[rcCode_[size_t(j)]];
            }
        }
    }
}

void SequenceArtifactMetricsAlgo::Engine::countRead(Read& read, Locus from, Locus to,
                                                    const uint8_t* masked) {
    const Param& p = param_;
    const uint16_t flag = read.flag;
    if ((flag & kQcFail) && !p.include_non_pf_reads) return;
    if ((flag & kDuplicate) && !p.include_duplicates) return;
    if (int32_t(read.mapq) < p.min_map_qual) return;
    if (!p.include_unpaired) {
        // The sign only tells the direction to the mate, so the magnitude is compared. Widening to
        // 64 bits first keeps the smallest 32-bit value representable.
        const int64_t size = std::abs(int64_t(read.insertSize));
        if (size < p.min_insert_size) return;
        // A maximum of 0 means no upper limit.
        if (p.max_insert_size != 0 && size > p.max_insert_size) return;
    }
    // The group index leads to the library, so a read without a usable one has no table to go to
    // and is left out.
    if (!read.readGroup || read.readGroup->index < 0 ||
        size_t(read.readGroup->index) >= groupLibrary_.size())
        return;
    const size_t lib = size_t(groupLibrary_[size_t(read.readGroup->index)]);

    // o: the read shows the strand of the first read of its pair (PRO).
    const bool reverse = flag & kReverse;
    int64_t o;
    if (p.tandem_reads) {
        // With both mates sequenced from the same strand, the read's own direction decides,
        // whichever mate it is.
        o = !reverse;
    } else {
        const bool second = (flag & kPaired) && (flag & kSecondOfPair);
        // A forward first read and a reverse second read both give 1; a reverse first read gives
        // 0. Unpaired reads are treated like first reads.
        o = second == reverse;
    }
    // The two always sum to 1, so each base lands in exactly one of the pro and con counters of a
    // cell.
    const int64_t ob = 1 - o;

    const int64_t cells = cells_;
    Counters* table = tables_[lib].data();
    uint8_t* touched = touched_.data() + lib * size_t(to - from);
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    const int32_t minQual = p.min_base_qual;
    AlignmentBlockIter it;
    read.beginBlocks(it, from, to, kBlockMatch);
    while (read.nextBlock(it)) {
        // A record may hold fewer bases than its CIGAR claims.
        const int32_t length = std::max(0, std::min(it.refEnd - it.refBegin, read.length - it.queryBegin));
        // The index j built from this is used for the codes, the mask and the marks alike, so the
        // blocks must stay within [from, to), the range given to beginBlocks.
        const int32_t at = it.refBegin - int32_t(from);
        for (int32_t t = 0; t < length; ++t) {
            const int32_t j = at + t;
            const int32_t q = it.queryBegin + t;
            // 255 is no quality at all, not a high one.
            if (quals[q] < minQual || !isQuality(quals[q])) continue;
            // Tested before use as an index: the code is -1 where the window holds an unknown
            // base. A non-negative code also means that refIndex_ and rcCode_ are valid there.
            const int32_t x = code_[size_t(j)];
            if (x < 0 || (masked && masked[j])) continue;
            const int b = kBaseIndex[uint8_t(bases[q])];
            // An unknown read base supports neither the reference nor an alternate.
            if (b > 3) continue;
            const int r = refIndex_[size_t(j)];
            const int32_t xr = rcCode_[size_t(j)];
            if (b == r) {
                // A match speaks against all three alternates, so the loop adds it to each slot of
                // the reference base; the slots lie cells entries apart.
                Counters* forward = table + artifact::cellIndex(r, 0, x, cells);
                // The same base seen from the other strand: complemented reference and
                // reverse-complemented context.
                Counters* back = table + artifact::cellIndex(3 - r, 0, xr, cells);
                for (int s = 0; s < 3; ++s) {
                    Counters& f = forward[s * cells];
                    f.proRef += o;
                    f.conRef += ob;
                    ++f.fwdRef;
                    Counters& v = back[s * cells];
                    // o and ob change places, because what supports one strand's artifact opposes
                    // it on the other.
                    v.proRef += ob;
                    v.conRef += o;
                    ++v.revRef;
                }
            } else {
                // A mismatch names one alternate and so touches one cell per strand. An A read
                // over a reference C has r = 1 and b = 0, counted here as C>A and below, with 2
                // and 3, as G>T.
                Counters& f = table[artifact::cellIndex(r, artifact::alternateSlot(r, b), x, cells)];
                f.proAlt += o;
                f.conAlt += ob;
                ++f.fwdAlt;
                Counters& v = table[artifact::cellIndex(3 - r, artifact::alternateSlot(3 - r, 3 - b), xr, cells)];
                v.proAlt += ob;
                v.conAlt += o;
                ++v.revAlt;
            }
            // An OxoG site holds a base of its TOTAL_BASES: the reference
            // or the oxidation alternate (C>A, or G>T on the other strand).
            if (b == r || (r == 1 && b == 0) || (r == 2 && b == 3)) touched[j] = 1;
            // Tells endRegion that there is something to hand over, and beginRegion that the
            // tables need renewing.
            counted_ = true;
        }
    }
}

std::unique_ptr<Algo::Result> SequenceArtifactMetricsAlgo::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    // The counts move into the result; beginRegion makes new tables. A shard
    // without counted bases hands over nothing to add.
    if (counted_) {
        // The swap hands over large tables without copying and leaves the engine with no entries.
        // The resize below restores one empty vector per library, which is what beginRegion looks
        // for.
        result->tables.swap(tables_);
        result->sites.swap(sites_);
        tables_.resize(result->tables.size());
        sites_.resize(result->sites.size());
    }
    return result;
}

int64_t SequenceArtifactMetricsAlgo::Result::memoryEstimate() const {
    int64_t bytes = int64_t(sizeof(*this));
    // Capacity counts rather than size, as that is the memory really held.
    for (const auto& table : tables) bytes += int64_t(table.capacity() * sizeof(Counters) + sizeof(table));
    for (const auto& counts : sites) bytes += int64_t(counts.capacity() * sizeof(int64_t) + sizeof(counts));
    return bytes;
}

// --- algo ---

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kArtifactOptions});
    // In help mode param_ stays null and outputBase_ empty, which inputs and outputs test for.
    if (printHelp(options, kDriverReadsAndReference, " artifact_metrics")) return;
    param_ = std::make_unique<Param>();
    Param& p = *param_;
    // Taken before parsing, which can reorder argv in the getopt manner.
    const std::string header = ReadMetricsAlgo::headerLine(*context, argc, argv);

    OptionBindings bindings(name);
    bindings.whenUnknown(optiontext::kInvalidOption)
        .on("dbsnp",
            [&](const char* value) {
                p.dbsnp = value;
                if (!checkVcfContigs(context->reference, value, true)) {
                    throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + p.dbsnp +
                                                             " are not compatible with reference");
                }
                dbsnp_ = std::make_unique<VCFCache>(value);
            })
        .integer("min_base_qual", p.min_base_qual, 0, kMaxQuality)
        .integer("min_map_qual", p.min_map_qual, 0, kMaxQuality)
        .integer("min_insert_size", p.min_insert_size, 0, INT32_MAX)
        .integer("max_insert_size", p.max_insert_size, 0, INT32_MAX)
        // Out of 0..5 gets the messages below; text is refused here.
        .integer("context_size", p.context_size, INT32_MIN, INT32_MAX);
    for (auto [option, field] : {std::pair{"include_unpaired", &p.include_unpaired},
                                 std::pair{"include_duplicates", &p.include_duplicates},
                                 std::pair{"include_non_pf_reads", &p.include_non_pf_reads},
                                 std::pair{"tandem_reads", &p.tandem_reads}}) {
        metricsflags::trueOrFalse(bindings, option, *field);
    }
    options.parse(argc, argv, bindings);
    const char* output = outputArgument(argc, argv, optind);
    requireReferenceAndReads();
    if (p.context_size < 0)
        throwUntranslated<std::invalid_argument>(name + ": context_size should be a positive number");
    // This limit keeps the fixed rings in contextCodes long enough and cells_ at no more than 2 to
    // the power of 20.
    if (p.context_size > kMaxContextSize)
        throwUntranslated<std::invalid_argument>(name + ": context_size above 5 is not supported");

    outputBase_ = output;
    // Every report is opened before a header is written, so a path that cannot be opened stops the
    // run first.
    for (int i = 0; i < kReports; ++i) {
        const std::string path = outputBase_ + kReportSuffixes[i];
        if (!files_[size_t(i)].open(path)) {
            throwUntranslated<std::invalid_argument>("cannot open file " + outputBase_ + ", " +
                                                     std::strerror(errno));
        }
    }
    for (const PartOutput& file : files_) std::fprintf(file.file(), "%s\n", header.c_str());

    // Libraries (LB, else "UnknownLibrary") numbered in order of first
    // appearance among the read groups; the sample alias lists the samples
    // the same way.
    const MergedBamHeader* merged = context->reads->mergedHeader;
    // Without a merged header there are no libraries, groupLibrary_ stays empty and countRead
    // passes over every read.
    if (merged) {
        std::vector<std::string> samples;
        for (const ReadGroupInfo& group : merged->readGroups) {
            const std::string library = group.library.empty() ? "UnknownLibrary" : group.library;
            // emplace leaves an existing entry alone, so groups of libraries A, B, A get the
            // numbers 0, 1, 0.
            const auto [entry, added] = libraryIndex_.emplace(library, int32_t(libraryNames_.size()));
            if (added) libraryNames_.push_back(library);
            if (group.index >= 0) {
                // Group indices may arrive in any order; entries not yet filled in stand at 0.
                if (groupLibrary_.size() <= size_t(group.index)) groupLibrary_.resize(size_t(group.index) + 1, 0);
                groupLibrary_[size_t(group.index)] = entry->second;
            }
            const std::string sample = group.sample.empty() ? "UnknownSample" : group.sample;
            if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
                if (!samples.empty()) sampleAlias_ += ',';
                sampleAlias_ += sample;
                samples.push_back(sample);
            }
        }
    }
    libraries_.reserve(libraryNames_.size());
    // Index i is the same library as in the engines' tables, which processResult depends on.
    for (size_t i = 0; i < libraryNames_.size(); ++i) libraries_.emplace_back(p.context_size);
}

// A run that failed before done leaves no part of its reports.
SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() = default;

std::vector<AlgoInput> SequenceArtifactMetricsAlgo::inputs() const {
    if (!param_ || param_->dbsnp.empty()) return {};
    return {{"--dbsnp file", param_->dbsnp}};
}

std::vector<std::string> SequenceArtifactMetricsAlgo::outputs() const {
    std::vector<std::string> paths;
    if (outputBase_.empty()) return paths;
    for (const char* suffix : kReportSuffixes) paths.push_back(outputBase_ + suffix);
    return paths;
}

std::unique_ptr<Algo::Engine> SequenceArtifactMetricsAlgo::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void SequenceArtifactMetricsAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    const Result& counts = dynamic_cast<const Result&>(*result);
    // A shard that counted nothing brings empty lists, so no loop runs and the totals stay as they
    // are.
    for (size_t lib = 0; lib < counts.tables.size() && lib < libraries_.size(); ++lib) {
        std::vector<ContextCounts>& totals = libraries_[lib].totals;
        const std::vector<Counters>& table = counts.tables[lib];
        for (size_t c = 0; c < table.size() && c < totals.size(); ++c) totals[c].add(table[c]);
        std::vector<int64_t>& sites = libraries_[lib].sites;
        // endRegion hands over tables and sites together, so a library found in one is present in
        // the other.
        const std::vector<int64_t>& shardSites = counts.sites[lib];
        for (size_t x = 0; x < shardSites.size() && x < sites.size(); ++x) sites[x] += shardSites[x];
    }
}

}  // namespace plx
