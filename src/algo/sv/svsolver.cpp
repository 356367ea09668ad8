// The SVSolver algo: loading single breakends, joining them by reverse
// complement haplotype overlap, and writing the call set back with the joined
// ALTs rewritten; registered as "SVSolver".
#include "algo/sv/svsolver.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>

#include "algo/optiontable.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/inputrefused.h"
#include "base/profile.h"
#include "readdata/bam/cigar.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfinput.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

namespace {

const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "Input VCF file\n"},
    {"min_support", 1, 0, nullptr},
    {"min_match", 1, 0, nullptr},
    {"max_insertion", 1, 0, nullptr},
    {"max_overlap", 1, 0, nullptr},
    {"dump_matches", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Window width of walkInput: it bounds how many bases of a contig one fetch asks for, and does not
// affect which records are visited.
constexpr uint32_t kWindow = 1000;

TemplateAlgoBuilder<SVSolver> svSolverBuilder("SVSolver", "SVSolver");

// Every base and IUPAC code maps to its complement, anything else to '='.
constexpr std::array<char, 256> kComplement = [] {
    // The two strings are read in parallel, so position k of one answers position k of the other:
    // M at 3 gives K. The table is filled with '=' first, so characters missing from codes,
    // lower-case letters among them, come out as '='.
    std::array<char, 256> t{};
    const char* codes = "=ACMGRSVTWYHKDBN";
    const char* complements = "=TGKCYWBASRDMHVN";
    for (char& c : t) c = '=';
    for (int k = 0; codes[k]; ++k) t[uint8_t(codes[k])] = complements[k];
    return t;
}();

// s[from, from + length) clamped to s.
std::string_view piece(std::string_view s, int64_t from, int64_t length) {
    // The start is clamped first because the room left for the length depends on it. With five
    // bases, from 7 and length 3 become 5 and 0, an empty view; a negative start moves to 0
    // without shortening the length. The view borrows the caller's text.
    from = std::clamp<int64_t>(from, 0, int64_t(s.size()));
    length = std::clamp<int64_t>(length, 0, int64_t(s.size()) - from);
    return s.substr(size_t(from), size_t(length));
}

bool isBreakendAlt(std::string_view alt) {
    // A lone "." means no ALT, hence the size test. It also guarantees the two characters that
    // load() strips from either end of the text.
    return alt.size() > 1 && (alt.front() == '.' || alt.back() == '.');
}

// Empty pieces are kept, so n separators give n + 1 pieces and a piece's index stays the allele's
// index. The views point into text, which must outlive them.
std::vector<std::string_view> splitText(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (size_t from = 0;;) {
        const size_t at = text.find(separator, from);
        out.push_back(text.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

int32_t toInt(std::string_view text) {
    // The copy supplies the terminating zero strtol needs, which a view into a longer column
    // lacks. Text without a leading number, such as ".", counts as 0.
    return int32_t(std::strtol(std::string(text).c_str(), nullptr, 10));
}

// Calls visit for every record of the input once, contig by contig in index
// order and in file order within a contig, walking windows of 1000 bases up
// to the contig's length (from the index or header, else the reference's);
// one last window takes what lies past it.
template <class Begin, class Visit, class End>
void walkInput(VCFCache& input, FAHandle* reference, Begin&& begin, Visit&& visit, End&& finish) {
    std::vector<Contig> referenceContigs;
    std::map<std::string, int> referenceIndex;
    if (reference) reference->getContigs(referenceContigs, referenceIndex);
    const std::vector<Contig> contigs = input.getContigs();
    std::vector<const VCFRecordView*> views;
    constexpr uint32_t last = 0x7FFFFFFFu;
    for (const Contig& contig : contigs) {
        // The all-ones length counts as 0 here, so the reference's length can replace it. If that
        // is missing too, the whole contig is taken in the one last window.
        uint32_t end = contig.length == 0xFFFFFFFFu ? 0 : contig.length;
        if (auto it = referenceIndex.find(contig.name); it != referenceIndex.end())
            end = std::max(end, referenceContigs[size_t(it->second)].length);
        end = std::min(end, last);
        input.setContig(contig.name.c_str());
        begin(contig);
        // With end at 2500 the windows are [0, 1000), [1000, 2000), [2000, 2500) and then [2500,
        // last). That final step sets l to last, which ends the loop.
        for (uint32_t l = 0; l < last;) {
            const uint32_t r = l < end ? std::min(l + kWindow, end) : last;
            input.fetch(l, r);
            views.clear();
            input.getOverlapping(l, r, views);
            // A record reaching over a window's edge overlaps several windows; only the one
            // holding its start visits it, so it is neither loaded nor written twice.
            for (const VCFRecordView* view : views)
                if (view->pos >= l && view->pos < r) visit(*view);
            l = r;
        }
        finish(contig);
    }
}

// Where hap2 of a second breakend is searched for a seed of seedLen bases
// when the first breakend's seed starts o bases into its haplotype: [from, to).
struct Window {
    int from = 0;
    int to = 0;
};

Window searchWindow(const SVSolver::Breakend& b2, int64_t maxOverlap, int64_t maxInsertion, int seedLen,
                    int o) {
    // A haplotype begins with its inserted bases and goes on into the aligned ones, so both limits
    // are counted from ins2. With len2 200, ins2 10, max_overlap 50, max_insertion 4, seedLen 20
    // and o 5, m is 60 and e is 6, and the window is [1, 75). The inner minima stop either end
    // from going below 0.
    const int len2 = int(b2.hap.size());
    const int ins2 = b2.insertedLength();
    const int m = int(std::min<int64_t>(maxOverlap + ins2, len2));
    const int e = int(ins2 - std::min<int64_t>(ins2, maxInsertion));
    return {e - std::min(e, o), std::min(m - std::min(m, o) + seedLen, len2)};
}

ProfileCounter* solveCounter() {
    // The static makes the lookup happen once; buildSeedTable and solveRange add their time to the
    // same counter.
    static ProfileCounter* const counter = getProfileCounter("svsolver_solve");
    return counter;
}

constexpr uint64_t kHashBase = 0x100000001B3ull;

// Folds high bits into the low ones, since a bucket is chosen by the low bits alone.
uint64_t mixHash(uint64_t h) { return h ^ (h >> 29); }

// Polynomial hash of length bases, the same value a rolling update gives.
uint64_t seedHash(const char* s, int length) {
    // Bytes are taken as unsigned and the arithmetic wraps at 64 bits, just as in buildSeedTable.
    // If the two sums ever differed, lookups would go to the wrong buckets and matches would be
    // lost.
    uint64_t h = 0;
    for (int k = 0; k < length; ++k) h = h * kHashBase + uint8_t(s[k]);
    return mixHash(h);
}

}  // namespace

// These four fields are the whole identity of a breakend: save() finds an entry with a key that
// has only them filled in. Contigs compare as text, so the map's order need not be the file's
// contig order.
bool SVSolver::BreakendLess::operator()(const Breakend& a, const Breakend& b) const {
    if (const int c = a.contig.compare(b.contig)) return c < 0;
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.end != b.end) return a.end < b.end;
    return a.altIndex < b.altIndex;
}

// Turns n haplotype bases counted from the breakend into a signed distance on the reference. The
// walk starts at the breakend's end of the cigar and skips the outermost operation there. With
// 5S10M2D20M, orientation 0 and n 15, 10M leaves 5 bases to place, 2D raises the total to 12 and
// 20M ends the walk at 17. Orientation 1 walks backwards and negates the result.
int SVSolver::Breakend::refOffset(int n) const {
    if (n <= 0 || cigar.empty()) return 0;
    const Cigar ops = parseCigarString(cigar);
    if (ops.empty()) return 0;
    int64_t a = n, total = 0;
    auto step = [&](uint32_t element, int64_t& result) {
        const uint32_t op = cigarOp(element);
        const int64_t length = cigarLength(element);
        if (consumesQuery(op)) {
            // Strictly greater: when an operation uses up n exactly, the walk goes on, so a
            // deletion right after it is still counted. In the example above, n 10 gives 12 and
            // not 10.
            if (length > a) {
                result = total + (consumesReference(op) ? a : 0);
                return true;
            }
            a -= length;
        }
        if (consumesReference(op)) total += length;
        return false;
    };
    int64_t result = 0;
    bool stopped = false;
    if (orientation == 0) {
        for (size_t k = 1; k < ops.size() && !stopped; ++k) stopped = step(ops[k], result);
    } else {
        for (size_t k = ops.size() - 1; k-- > 0 && !stopped;) stopped = step(ops[k], result);
    }
    // The cigar ended before n bases were placed, so the answer is all the reference it covers.
    if (!stopped) result = total;
    return int(orientation == 0 ? result : -result);
}

char SVSolver::complementBase(char c) { return kComplement[uint8_t(c)]; }

std::string SVSolver::reverseComplement(std::string_view s) {
    std::string out(s.size(), '=');
    for (size_t k = 0; k < s.size(); ++k) out[s.size() - 1 - k] = complementBase(s[k]);
    return out;
}

// Tests only the start of s, where a stored haplotype has its breakend, for a repeated unit of 1
// to 6 bases with at least three copies and 20 bases. Empty text is not low complexity; load()
// drops it by length instead.
bool SVSolver::isLowComplexity(std::string_view s) {
    constexpr size_t copies = 3, span = 20, units = 6;
    const size_t n = s.size();
    for (size_t i = 1; i <= n / copies && i <= units; ++i) {
        const size_t limit = std::max(span, copies * i);
        size_t j = 1;
        for (size_t e = 2 * i;; e += i) {
            const size_t from = e - i;
            // The last unit may be cut off by the end of s and still counts as a copy. Nineteen
            // A's fail as single bases, 19 being under the span, but pass with unit 2: nine full
            // copies and a tenth of one base make 20.
            const size_t length = std::min(i, n - from);
            if (s.substr(0, length) != s.substr(from, length)) break;
            ++j;
            if (!(e < limit && e < n)) break;
        }
        if (j >= copies && i * j >= span) return true;
    }
    return false;
}

SVSolver::SVSolver(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kOptions});
    // Returning here leaves outputPath empty, which init() and done() read as help mode.
    if (printHelp(options, "-r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]"))
        return;
    OptionBindings bindings(name);
    // Text that is not a number is read as 0, so a malformed min_match is caught by the range
    // check below, while the other options accept the 0.
    auto number = [](int64_t& field) {
        return [&field](const char* value) { field = int32_t(std::strtol(value, nullptr, 10)); };
    };
    bindings.text("vcf", inputPath)
        .on("min_support", number(minSupport))
        .on("min_match", number(minMatch))
        .on("max_insertion", number(maxInsertion))
        .on("max_overlap", number(maxOverlap))
        .flag("dump_matches", dumpMatches);
    bindings.whenUnknown(
        [this](int) { throwUntranslated<std::invalid_argument>(name + optiontext::kUnknownOption); });
    options.parse(argc, argv, bindings);
    // Depends on optind as left by the parsing, so it has to come after parse().
    outputPath = outputArgument(argc, argv, optind, true);
    if (!context->reference)
        throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);
    // Found here rather than after the whole traversal.
    if (inputPath.empty()) throwUntranslated<std::invalid_argument>(name + ": missing input vcf");
    // The seed is at most min_match bases; an empty one would match anywhere.
    if (minMatch < 1)
        throwUntranslated<std::invalid_argument>(name + ": invalid min_match " +
                                                 std::to_string(minMatch));
}

SVSolver::~SVSolver() = default;

std::vector<std::string> SVSolver::outputs() const {
    if (outputPath.empty()) return {};
    return {outputPath};
}

std::vector<AlgoInput> SVSolver::inputs() const {
    if (inputPath.empty()) return {};
    return {{"--vcf file", inputPath}};
}

// Regions carry no work: the engine hands back empty results that processResult discards, and the
// joining runs in done() over the whole call set at once.
void SVSolver::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    (void)stepStart;
    start = stepEnd;  // no reads are kept
}

std::unique_ptr<Algo::Result> SVSolver::Engine::endRegion() {
    return std::make_unique<Algo::Result>();
}

std::unique_ptr<Algo::Engine> SVSolver::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void SVSolver::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    result.reset();
}

void SVSolver::init() {
    Algo::init();
    if (outputPath.empty()) return;  // help mode
    // Breakends of another reference would be joined and written as this one's.
    if (!checkVcfContigs(context->reference, inputPath.c_str(), true)) {
        throwUntranslated<InputRefused>(name + ": Contigs in vcf " + inputPath +
                                        " are not compatible with reference");
    }
}

void SVSolver::done() {
    if (outputPath.empty()) return;  // help mode
    // The order is fixed: load() fills breakends, solve() hangs adjacencies on them, and save()
    // reads the input a second time and looks up each ALT's partner.
    load();
    solve();
    save();
}

namespace {

// The line of the first record on contig in the input at path, for a
// refusal's message; 0 when the file cannot be read to it.
int64_t firstLineOn(const std::string& path, const std::string& contig) {
    std::unique_ptr<IOHandle> in = openVcfInput(path.c_str());
    if (!in) return 0;
    std::string line;
    // The tab keeps chr1 from matching a line of chr10.
    const std::string start = contig + "\t";
    // Header lines are counted too, so the number is the 1-based line of the file as a text editor
    // shows it.
    for (int64_t number = 1; readLine(in.get(), line) > 0; ++number) {
        if (line.compare(0, start.size(), start) == 0) return number;
    }
    return 0;
}

}  // namespace

// Builds one Breakend for each ALT with a leading or trailing dot: the haplotype comes from INFO
// BNDHAP and the support from the samples' AD. Other ALTs get no entry, and save() copies them
// unchanged.
void SVSolver::load() {
    static ProfileCounter* const counter = getProfileCounter("svsolver_load");
    ProfileTimer timer(counter);
    VCFCache input(inputPath.c_str());
    // The header's contigs were checked against the reference; a record may
    // still lie on a contig the header does not list, which no breakend of
    // this reference can join.
    if (context->reference) {
        std::vector<Contig> known;
        std::map<std::string, int> knownIndex;
        context->reference->getContigs(known, knownIndex);
        for (const Contig& contig : input.getContigs()) {
            if (knownIndex.count(contig.name)) continue;
            PLX_THROW(std::invalid_argument,
                      "%s: line %ld of %s is on contig %s, which is not in the reference\n",
                      name, long(firstLineOn(inputPath, contig.name)), inputPath, contig.name);
        }
    }
    VCFHeader header;
    input.readHeader(header);
    const size_t sampleCount = header.samples.size();
    std::vector<Breakend> candidates;
    auto visit = [&](const VCFRecordView& view) {
        const std::string_view altColumn = view.column(VCFRecordView::kAlt);
        if (altColumn == ".") return;
        candidates.clear();
        const std::vector<std::string_view> alts = splitText(altColumn, ',');
        for (size_t k = 0; k < alts.size(); ++k) {
            if (!isBreakendAlt(alts[k])) continue;
            Breakend b;
            b.contig = view.chrom();
            b.pos = view.pos;
            b.end = view.end;
            b.alt = alts[k];
            // The index counts all ALTs of the record, breakends or not, because the BNDHAP and AD
            // values are matched by it and save() rebuilds the same key.
            b.altIndex = int(k);
            // 0 when the dot leads, as in ".TTG", and 1 when it trails, as in "GTT.". The
            // haplotype continues to the right of the position for 0 and to the left for 1.
            b.orientation = alts[k].front() != '.';
            candidates.push_back(std::move(b));
        }
        if (candidates.empty()) return;
        auto candidate = [&](size_t index) -> Breakend* {
            for (Breakend& b : candidates)
                if (size_t(b.altIndex) == index) return &b;
            return nullptr;
        };
        VCFFieldIterator it;
        for (it.init(&view, -1); it.count > 0; it.next()) {
            const std::string_view key(it.key, size_t(it.keyLength));
            const std::string_view value(it.value, size_t(it.valueLength));
            if (key == "BNDHAP") {
                const std::vector<std::string_view> items = splitText(value, ',');
                // A list shorter than the ALTs leaves the remaining haplotypes empty, and the
                // length filter below then drops those breakends.
                for (size_t k = 0; k < items.size(); ++k) {
                    Breakend* b = candidate(k);
                    if (!b) continue;
                    std::string_view item = items[k];
                    // An item is the sequence, optionally followed by a bar and its cigar. Without
                    // a cigar, refOffset gives 0.
                    if (const size_t bar = item.find('|'); bar != std::string_view::npos) {
                        b->cigar = item.substr(bar + 1);
                        item = item.substr(0, bar);
                    }
                    // Drops the dot and the base at the other end: both ".TTG" and "GTT." leave
                    // "TT". With two characters the result is empty.
                    const std::string inserted = b->alt.substr(1, b->alt.size() - 2);
                    // Either way the stored haplotype starts with the inserted bases and reads
                    // away from the breakend, which the seed search and formatMateAlt rely on.
                    // ".TTG" with item GCA gives TTGCA; "GTT." with item ACG gives the reverse
                    // complement of ACGTT, AACGT.
                    b->hap = b->orientation == 1 ? reverseComplement(std::string(item) + inserted)
                                                 : inserted + std::string(item);
                }
            } else if (key == "MQ") {
                const double mq = std::strtod(std::string(value).c_str(), nullptr);
                for (Breakend& b : candidates) b.mapq = mq;
            } else if (key == "DP") {
                const int32_t dp = toInt(value);
                for (Breakend& b : candidates) b.depth = dp;
            }
        }
        for (size_t sample = 0; sample < sampleCount; ++sample) {
            for (it.init(&view, int(sample)); it.count > 0; it.next()) {
                if (std::string_view(it.key, size_t(it.keyLength)) != "AD") continue;
                const std::vector<std::string_view> values =
                    splitText(std::string_view(it.value, size_t(it.valueLength)), ',');
                // The first AD value belongs to the reference allele, so value k goes to ALT k -
                // 1. Support adds up over the samples: 10,4 in one and 8,3 in another give the
                // first ALT 7.
                for (size_t k = 1; k < values.size(); ++k)
                    if (Breakend* b = candidate(k - 1)) b->support += toInt(values[k]);
                break;
            }
        }
        for (Breakend& b : candidates) {
            // The length test also ensures that a haplotype can hold a full seed, since the seed
            // is never longer than min_match; solveRange asserts this.
            if (isLowComplexity(b.hap) || int64_t(b.hap.size()) < minMatch || b.support < minSupport)
                continue;
            // The null pointer is the partner slot that solve() fills. When two records share the
            // same key, the first one loaded is kept.
            breakends.emplace(std::move(b), nullptr);
        }
    };
    walkInput(input, context->reference, [](const Contig&) {}, visit, [](const Contig&) {});
}

// Every start x of a seed-length piece of a haplotype that lies inside the
// search window of its breakend for some seed offset o (0..seedLen), filed
// by the piece's hash; a bucket lists its entries by breakend, then by x.
struct SVSolver::SeedTable {
    struct Entry {
        uint32_t breakend;
        uint32_t at;
    };
    int seedLen = 0;
    // The bucket count is a power of two and the mask is one less, so the masking in bucket()
    // picks a valid bucket.
    uint64_t mask = 0;
    std::vector<const Breakend*> order;  // map order from the table's start
    std::vector<size_t> bucketStart;     // mask + 2 offsets into entries
    std::vector<Entry> entries;

    std::pair<const Entry*, const Entry*> bucket(uint64_t hash) const {
        // Entries of a bucket share only the low hash bits, so the caller must still compare the
        // bases.
        const size_t b = size_t(hash & mask);
        return {entries.data() + bucketStart[b], entries.data() + bucketStart[b + 1]};
    }
};

// Builds the table as a counting sort in two passes: the first hashes each seed start and counts
// the buckets, the second puts the entries in place. Only breakends from the given one to the end
// of the map are included.
SVSolver::SeedTable SVSolver::buildSeedTable(BreakendMap::const_iterator from) const {
    ProfileTimer timer(solveCounter());
    SeedTable table;
    table.seedLen = int(std::min(minMatch, seedCap));
    const int seedLen = table.seedLen;
    for (auto it = from; it != breakends.end(); ++it) table.order.push_back(&it->first);
    // Windows shrink as o grows at both ends: o = seedLen gives the lowest
    // start, o = 0 the highest end.
    std::vector<Window> spans(table.order.size());
    size_t total = 0;
    for (size_t k = 0; k < table.order.size(); ++k) {
        const Breakend& b = *table.order[k];
        spans[k] = {searchWindow(b, maxOverlap, maxInsertion, seedLen, seedLen).from,
                    searchWindow(b, maxOverlap, maxInsertion, seedLen, 0).to};
        // A span [2, 30) with a seed of 20 has 28 - 20 + 1 = 9 starts. This total must agree with
        // both loops below, as it sizes the entries.
        if (spans[k].to - spans[k].from >= seedLen)
            total += size_t(spans[k].to - spans[k].from - seedLen + 1);
    }
    // About four entries a bucket: each lookup checks its few strangers.
    uint64_t buckets = 1;
    while (buckets * 4 < total) buckets <<= 1;
    // With a total of 100 the doubling stops at 32 buckets, since 32 * 4 is no longer below 100,
    // and the mask is 31.
    table.mask = buckets - 1;
    uint64_t lead = 1;  // kHashBase^(seedLen - 1), to roll the first base out
    for (int k = 1; k < seedLen; ++k) lead *= kHashBase;
    std::vector<uint32_t> hashes;
    hashes.reserve(total);
    // Counts are stored two slots up, so that after the running sum slot b + 1 holds the start of
    // bucket b. Filling moves it to the bucket's end, which is the start of the next. Two buckets
    // with 2 and 3 entries go from 0,0,2,3 to 0,0,2,5 and end as 0,2,5,5, giving [0, 2) and [2,
    // 5).
    table.bucketStart.assign(size_t(buckets) + 2, 0);
    for (size_t k = 0; k < table.order.size(); ++k) {
        if (spans[k].to - spans[k].from < seedLen) continue;
        const auto* hap = reinterpret_cast<const uint8_t*>(table.order[k]->hap.data());
        uint64_t h = 0;
        for (int x = spans[k].from; x < spans[k].from + seedLen; ++x) h = h * kHashBase + hap[x];
        for (int x = spans[k].from;; ++x) {
            hashes.push_back(uint32_t(mixHash(h) & table.mask));
            ++table.bucketStart[hashes.back() + 2];
            // Leaves before the roll, which would otherwise read a base beyond the span.
            if (x + seedLen >= spans[k].to) break;
            // Takes out the base at x, shifts the sum by one power and adds the base entering on
            // the right. Unsigned wrap-around keeps this equal to hashing the new piece from
            // scratch.
            h = (h - hap[x] * lead) * kHashBase + hap[x + seedLen];
        }
    }
    for (size_t b = 2; b < table.bucketStart.size(); ++b)
        table.bucketStart[b] += table.bucketStart[b - 1];
    // Filled in breakend order, then x order, so each bucket comes out sorted.
    table.entries.resize(total);
    size_t next = 0;
    for (size_t k = 0; k < table.order.size(); ++k) {
        // Must visit the same starts in the same order as the hashing loop, because next pairs
        // each start with its stored hash. Spans shorter than a seed give no turns here, matching
        // the skip above.
        for (int x = spans[k].from; x + seedLen <= spans[k].to; ++x)
            table.entries[table.bucketStart[hashes[next++] + 1]++] = {uint32_t(k), uint32_t(x)};
    }
    return table;
}

void SVSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const {
    // The table runs to the end of the map, not to last, so breakends of this chunk can also be
    // matched with mates in later ones.
    const SeedTable table = buildSeedTable(first);
    solveRange(out, table, 0, size_t(std::distance(first, last)));
}

// For each first breakend, looks up the reverse complement of one seed from its haplotype, then
// checks the whole overlap that each hit implies. The table is only read, so several ranges can
// run on it at once.
void SVSolver::solveRange(std::vector<Adjacency>& out, const SeedTable& table, size_t first,
                          size_t last) const {
    ProfileTimer timer(solveCounter());
    const int seedLen = table.seedLen;
    std::string query(size_t(std::max(seedLen, 0)), '=');
    for (size_t k1 = first; k1 < last; ++k1) {
        const Breakend& b1 = *table.order[k1];
        assert(b1.hap.size() >= size_t(seedLen) && "b1.hap.size() >= seed_len");
        if (b1.hap.size() < size_t(seedLen)) continue;
        const int ins1 = b1.insertedLength();
        // The seed straddles the end of the insertion where it can: l1 inserted bases and o bases
        // after them. With a seed of 20, 8 inserted bases give l1 8, o 12 and g 0; 30 give l1 20,
        // o 0 and g 10.
        const int l1 = std::min(seedLen, ins1);
        const int o = seedLen - l1;
        const int g = ins1 - l1;
        // The reverse complement of b1.hap[g, g + seedLen).
        for (int k = 0; k < seedLen; ++k)
            query[size_t(seedLen - 1 - k)] = complementBase(b1.hap[size_t(g + k)]);
        const int len1 = int(b1.hap.size());
        auto [hit, hitEnd] = table.bucket(seedHash(query.data(), seedLen));
        // The second breakend runs from the first one to the end of the map.
        hit = std::lower_bound(hit, hitEnd, uint32_t(k1),
                               [](const SeedTable::Entry& e, uint32_t k) { return e.breakend < k; });
        size_t done = SIZE_MAX;  // a second breakend whose search ended
        for (; hit != hitEnd; ++hit) {
            if (hit->breakend == done) continue;
            const Breakend& b2 = *table.order[hit->breakend];
            const std::string& hap2 = b2.hap;
            const int len2 = int(hap2.size());
            const Window w = searchWindow(b2, maxOverlap, maxInsertion, seedLen, o);
            const int x = int(hit->at);
            // The table was built for the widest window over all seed offsets, so the window for
            // this o has to be applied here.
            if (x < w.from || x + seedLen > w.to) continue;
            if (hap2.compare(size_t(x), size_t(seedLen), query) != 0) continue;
            // Base j of hap2 faces base i of b1, and i + j stays constant along the overlap. These
            // lines step back from the seed to where the overlap begins. With g 0, seed 20, x 5
            // and both haplotypes 100 long, j is 0, i is 24 and the overlap is 25; with x 90, they
            // are 10, 99 and 90. The overlap is taken now because the loop moves both indices.
            int j = std::max(0, g + seedLen + x - len1);
            int i = std::min(len1, g + seedLen + x) - 1;
            const int overlap = std::min(i + 1, len2 - j);
            while (j < len2 && i >= 0 && hap2[size_t(j)] == complementBase(b1.hap[size_t(i)])) {
                ++j;
                --i;
            }
            // The loop stopped on a mismatch with bases left in both haplotypes. An accepted
            // overlap runs until one of them is used up.
            if (j < len2 && i >= 0) continue;  // not end to end
            if (overlap < minMatch) continue;
            Adjacency a;
            a.overlap = overlap;
            // Positive: aligned bases shared by both sides; negative: bases inserted between them;
            // 0: the sides meet exactly. The 4 makes up for the dot and the end base in each ALT.
            // In the first case above, 25, with ALTs of 6 and 5 characters, 25 + 4 - 6 - 5 gives
            // 18.
            a.offset = (i + 1) + j + 4 - int(b1.alt.size()) - int(b2.alt.size());
            if (a.offset > 0) {
                a.refOffset1 = b1.refOffset(a.offset);
                a.refOffset2 = b2.refOffset(a.offset);
            }
            // Only the reference joined again: nothing more from this mate.
            if (b1.contig == b2.contig && b1.orientation != b2.orientation &&
                a.refOffset1 == -a.refOffset2 &&
                int64_t(b2.pos) + 2 * b2.orientation == int64_t(a.refOffset1) + b1.pos + 1) {
                // For example, orientation 1 at 99 and orientation 0 at 100 with no offsets are
                // simply neighbouring bases. Bucket entries are sorted by breakend, so this mate's
                // remaining hits follow directly and remembering one index is enough.
                done = hit->breakend;
                continue;
            }
            a.b1 = &b1;
            a.b2 = &b2;
            out.push_back(a);
        }
    }
}

// Collects every acceptable overlap, sorts them and joins greedily, so that each breakend ends up
// with at most one partner. Work goes to the pool only when there is more than one chunk.
void SVSolver::solve() {
    adjacencies.clear();
    const SeedTable table = buildSeedTable(breakends.cbegin());
    const size_t count = table.order.size();
    if (context->pool && int64_t(count) > chunkSize) {
        std::vector<std::vector<Adjacency>> parts;
        std::vector<std::pair<size_t, size_t>> ranges;
        for (size_t k = 0; k < count; k += size_t(chunkSize))
            ranges.emplace_back(k, std::min(count, k + size_t(chunkSize)));
        // Sized before any task is submitted, because the tasks hold references to its elements.
        // Each task writes only its own part, so no lock is needed.
        parts.resize(ranges.size());
        std::vector<std::future<void>> futures;
        futures.reserve(ranges.size());
        for (size_t k = 0; k < ranges.size(); ++k) {
            futures.push_back(context->pool->submit(
                [this, &parts, &ranges, &table, k] {
                    solveRange(parts[k], table, ranges[k].first, ranges[k].second);
                }));
        }
        try {
            context->pool->waitAll(futures.begin(), futures.end());
        } catch (...) {
            // Every task refers to parts and ranges: let all of them end first.
            for (std::future<void>& f : futures)
                if (f.valid()) f.wait();
            throw;
        }
        // Joined in range order, which gives the same sequence as the single-threaded branch.
        for (std::vector<Adjacency>& part : parts)
            adjacencies.insert(adjacencies.end(), part.begin(), part.end());
    } else {
        solveRange(adjacencies, table, 0, count);
    }
    const BreakendLess less;
    // Longest overlap first, then the order of the two breakends. Several overlaps of one pair
    // with equal length keep the order in which they were found, so the choice does not depend on
    // thread timing.
    std::stable_sort(adjacencies.begin(), adjacencies.end(), [&less](const Adjacency& a, const Adjacency& b) {
        if (a.overlap != b.overlap) return a.overlap > b.overlap;
        if (a.b1 != b.b1) return less(*a.b1, *b.b1);
        if (a.b2 != b.b2) return less(*a.b2, *b.b2);
        return false;
    });
    for (Adjacency& a : adjacencies) {
        // Printed before the partners are chosen, so the dump also lists overlaps that lose out
        // below.
        if (dumpMatches) {
            std::fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.offset,
                         a.b1->contig.c_str(), a.b1->pos + 1, a.b1->orientation ? 'R' : 'L',
                         a.b1->support, a.b2->contig.c_str(), a.b2->pos + 1,
                         a.b2->orientation ? 'R' : 'L', a.b2->support);
        }
        Adjacency*& first = breakends.find(*a.b1)->second;
        Adjacency*& second = breakends.find(*a.b2)->second;
        // With overlaps A-B 80, A-C 60 and C-D 50, A-B is joined, A-C is refused because A is
        // taken, and C-D is still joined.
        if (first || second) continue;
        // The map keeps pointers into adjacencies from here on, so the vector must not be sorted,
        // grown or cleared before save() is done.
        first = &a;
        second = &a;
    }
}

std::string SVSolver::formatMateAlt(const Adjacency& adjacency, const Breakend& self) const {
    // Compares addresses, so self has to be the key stored in the map and not a copy of it.
    const bool selfFirst = adjacency.b1 == &self;
    const Breakend& mate = selfFirst ? *adjacency.b2 : *adjacency.b1;
    const int o = adjacency.offset;
    const int d = self.insertedLength();
    std::string bases;
    if (o >= 0) {
        // Nothing is inserted, so the ALT needs only the base right after self's own inserted
        // ones.
        bases = piece(self.hap, d, 1);
    } else if (o + d >= 0) {
        // Self's haplotype holds the whole insertion. With d 5 and o -3 this takes [2, 6): the
        // last three inserted bases and the one after them.
        bases = piece(self.hap, d + o, 1 - o);
    } else {
        // The insertion is longer than self's part, so the first e bases come from the mate,
        // turned to self's strand. With d 2 and o -5, three bases from the mate, two of self's own
        // and the base after them make six.
        const int e = -o - d;
        bases = reverseComplement(piece(mate.hap, mate.insertedLength() - e, e));
        bases += piece(self.hap, 0, d + 1);
    }
    // Shared bases could belong to either side. Self keeps its position and the mate alone is
    // shifted, so the shared stretch is not counted twice.
    const int mateOffset = selfFirst ? adjacency.refOffset2 : adjacency.refOffset1;
    char text[64];
    const char bracket = mate.orientation == 0 ? '[' : ']';
    std::snprintf(text, sizeof text, "%c", bracket);
    // The contig is added as a string, so a long name cannot be cut off by the 64-character
    // buffer.
    std::string mateText = text + mate.contig;
    std::snprintf(text, sizeof text, ":%u%c", uint32_t(int64_t(mate.pos) + mateOffset + 1), bracket);
    mateText += text;
    // Haplotypes of orientation 1 are stored reverse complemented, so the bases are turned back
    // and go before the mate; for 0 they follow it. For a mate of orientation 0 at 1003 on chr2, a
    // stored C gives "G[chr2:1003[" in the first case and "[chr2:1003[C" in the second.
    return self.orientation == 1 ? reverseComplement(bases) + mateText : mateText + bases;
}

// Walks the input a second time and copies each record, replacing the text of joined ALTs and
// adding to INFO. Records without a joined ALT keep their column values.
void SVSolver::save() {
    static ProfileCounter* const counter = getProfileCounter("svsolver_save");
    ProfileTimer timer(counter);
    VCFCache input(inputPath.c_str());
    VCFHeader header;
    input.readHeader(header);
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    const bool withSamples = !header.samples.empty();
    VCFWriter writer(name);
    writer.open(outputPath.c_str());
    writer.setContigs(input.getContigs());
    writer.writeHeader(header);

    std::string line, alt, info;
    Breakend key;
    auto visit = [&](const VCFRecordView& view) {
        const std::string_view altColumn = view.column(VCFRecordView::kAlt);
        int joined = 0;
        int lo = 0, hi = 0;
        std::vector<int> overlaps;
        alt.clear();
        if (altColumn != ".") {
            const std::vector<std::string_view> alts = splitText(altColumn, ',');
            // BNDOVL has one value per ALT, so unjoined ALTs keep a 0 in their place.
            overlaps.assign(alts.size(), 0);
            for (size_t k = 0; k < alts.size(); ++k) {
                if (k) alt += ',';
                const Adjacency* a = nullptr;
                const Breakend* self = nullptr;
                if (isBreakendAlt(alts[k])) {
                    key.contig = view.chrom();
                    key.pos = view.pos;
                    key.end = view.end;
                    key.altIndex = int(k);
                    auto found = breakends.find(key);
                    // An ALT without an entry was filtered out by load(); one with a null partner
                    // was never joined. Both are written as they came.
                    if (found != breakends.end() && found->second) {
                        a = found->second;
                        self = &found->first;
                    }
                }
                if (!a) {
                    alt += alts[k];
                    continue;
                }
                alt += formatMateAlt(*a, *self);
                overlaps[k] = a->overlap;
                ++joined;
                // Starting at 0, lo and hi widen to cover the shift of each joined ALT. Three
                // shared bases without gaps give 0,3 for orientation 0 and -3,0 for orientation 1.
                if (a->offset > 0) {
                    const int own = a->b1 == self ? a->refOffset1 : a->refOffset2;
                    lo = std::min(lo, own);
                    hi = std::max(hi, own);
                }
            }
        }
        line.assign(view.chrom());
        // Relies on the record's buffer holding the POS text directly after the zero that ends the
        // contig name.
        const char* pos = view.chrom() + std::strlen(view.chrom()) + 1;
        line += '\t';
        line += pos;
        for (VCFRecordView::Column c : {VCFRecordView::kId, VCFRecordView::kRef, VCFRecordView::kAlt,
                                        VCFRecordView::kQual, VCFRecordView::kFilter,
                                        VCFRecordView::kInfo}) {
            line += '\t';
            line += c == VCFRecordView::kAlt && joined ? std::string_view(alt) : view.column(c);
        }
        if (joined) {
            char text[64];
            if (lo != 0 || hi != 0) {
                std::snprintf(text, sizeof text, ";CIPOS=%d,%d", lo, hi);
                line += text;
            }
            line += ";BNDOVL";
            // The first value is preceded by '=' and the others by ',': overlaps 80 and 0 are
            // written as ";BNDOVL=80,0".
            for (size_t k = 0; k < overlaps.size(); ++k) {
                std::snprintf(text, sizeof text, "%c%d", k ? ',' : '=', overlaps[k]);
                line += text;
            }
        }
        // A sites-only input keeps its INFO as the last column.
        const std::string_view format = view.column(VCFRecordView::kFormat);
        if (withSamples || !format.empty()) {
            line += '\t';
            line += format;
        }
        if (withSamples) {
            line += '\t';
            line += view.column(VCFRecordView::kSamples);
        }
        line += '\n';
        if (!writer.writeLine(line.data(), line.size(), view.pos, view.end)) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", name, outputPath,
                      writer.errorText());
        }
    };
    // Uses the same walk as load(), and opens and closes every contig in the writer, even one
    // without records.
    walkInput(
        input, context->reference, [&](const Contig& contig) { writer.beginContig(contig.name.c_str()); },
        visit, [&](const Contig&) { writer.endContig(); });
    writer.close();
}

}  // namespace plx
