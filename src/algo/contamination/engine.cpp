// The ContaminationAssessment engine: per step window the population sites
// where the sample is homozygous for the minor allele, the read bases at
// them, and one log-likelihood curve per site and category; also the parsing
// of the two VCFs' fields and the site likelihood terms.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/contamination/contamination.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Unmapped, secondary, QC-failed and duplicate reads.
constexpr uint32_t kExcludedReads = 0x704;
// Reserved per event list before the reads are walked; a deeper pileup still fits, the vector just
// grows.
constexpr size_t kObservationRoom = 1000;
// Bits of flags_, one entry per window position. kUsableSite is only set where kPopulationSite
// already is, so a usable site has its population alleles in records_.
constexpr int32_t kPopulationSite = 1;
constexpr int32_t kUsableSite = 2;
// Indexed by an observation's slot, so its order must match the slots set in Tables; slot 4 prints
// as N.
constexpr char kSlotLetters[] = "ACGTN";
// One row for each value a uint8_t quality can take, so a quality can index the term table without
// a range check.
constexpr int kQualities = 256;

// Lookup tables filled once. Letters other than upper case A, C, G and T, lower case included,
// keep slot 4. An error entry is 10^(-q/10), so q = 20 gives 0.01 and q = 0 gives 1.
struct Tables {
    std::array<uint8_t, 256> slot{};
    std::array<double, 257> error{};
    Tables() {
        slot.fill(4);
        slot['A'] = 0;
        slot['C'] = 1;
        slot['G'] = 2;
        slot['T'] = 3;
        for (int q = 0; q <= 256; ++q) error[size_t(q)] = std::pow(10.0, -q / 10.0);
    }
};

// A function-local static is built on first use, and C++ guarantees one initialization even when
// several threads arrive together.
const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

double baseErrorProbability(uint8_t quality) {
    return tables().error[quality];
}

uint8_t baseSlot(char base) {
    return tables().slot[static_cast<uint8_t>(base)];
}

// Finds the braces that follow the key, takes the letter after '{' and the letter after the comma
// as the two alleles, and reads only the first frequency. The second is taken as its complement.
// *out is written only on success, so a caller's old values survive a false return.
bool parsePopulationFrequency(const char* info, const char* population, PopulationFrequency* out) {
    const size_t keyLength = std::strlen(population);
    if (keyLength == 0) return false;
    const char* open = nullptr;
    for (const char* from = info;;) {
        const char* key = std::strstr(from, population);
        if (!key) return false;
        const char* brace = std::strchr(key, '{');
        if (!brace) return false;
        // "<key>={": the key, one character, then the brace.
        if (brace == key + keyLength + 1) {
            open = brace;
            break;
        }
        // Resuming at least one character further on makes the loop end even when the brace found
        // is the start of the key itself.
        from = brace > key ? brace + 1 : key + 1;
    }
    const char* close = std::strchr(open, '}');
    if (!close) return false;
    // Two alleles are required: an entry without a comma before its closing brace is rejected.
    const char* comma = std::find(open, close, ',');
    if (comma == close) return false;
    const char* equals = std::find(open, comma, '=');
    if (equals == comma) return false;
    char first = open[1];
    char second = comma[1];
    double frequency = std::strtod(equals + 1, nullptr);
    // The first allele is the minor one unless its frequency is above one half.
    // "CEU={A=0.8,G=0.2}" reads 0.8, so the letters swap and the minor allele becomes G with 1 -
    // 0.8 = 0.2. At exactly 0.5 the first allele stays minor.
    if (frequency > 0.5) {
        std::swap(first, second);
        frequency = 1 - frequency;
    }
    out->major = second;
    out->minor = first;
    out->minorFrequency = frequency;
    return true;
}

// Walks to the sample's column, then to the GT field inside it. With format "DP:GT", samples
// "12:0/1<TAB>30:1/1" and index 1, gt is 1, the column is "30:1/1" and the value "1/1", so the
// result is true.
bool isHomAltGenotype(const char* format, const char* samples, int32_t index) {
    // The position of GT among the FORMAT keys.
    int gt = -1;
    // Counts the colons passed, which gives the index of the value to look up in each sample
    // column.
    int field = 0;
    for (const char* p = format;; ++field) {
        const char* colon = std::strchr(p, ':');
        const size_t length = colon ? size_t(colon - p) : std::strlen(p);
        if (length == 2 && p[0] == 'G' && p[1] == 'T') {
            gt = field;
            break;
        }
        if (!colon) break;
        p = colon + 1;
    }
    // Without a GT key there is no genotype, and the site is not taken as homozygous.
    if (gt < 0) return false;
    if (index < 0) index = 0;
    const char* column = samples;
    for (int32_t i = 0; i < index; ++i) {
        column = std::strchr(column, '\t');
        if (!column) return false;
        ++column;
    }
    // The column's end bounds the searches below, so a short column cannot borrow fields from the
    // next sample.
    const char* columnEnd = std::strchr(column, '\t');
    if (!columnEnd) columnEnd = column + std::strlen(column);
    const char* value = column;
    for (int i = 0; i < gt; ++i) {
        value = std::find(value, columnEnd, ':');
        // The column has fewer fields than FORMAT has keys, and GT is among the absent ones.
        if (value == columnEnd) return false;
        ++value;
    }
    const char* valueEnd = std::find(value, columnEnd, ':');
    // The length test rejects longer values that merely begin with "1/1".
    return valueEnd - value == 3 && std::strncmp(value, "1/1", 3) == 0;
}

// Counts each event one slot after its own position, then sums up, so that an entry holds the
// events strictly before it. For the window 100 to 105 with events 101 and 103 the counts become
// 0,0,1,1,2,2. The events must come in ascending order: nothing here sorts them, and the counts
// are later used as indexes into positions.
void SparseEvents::build(uint32_t from, uint32_t to, const std::vector<int32_t>& events) {
    start = from;
    end = to;
    counts.assign(size_t(to - from) + 1, 0);
    positions.clear();
    for (int32_t p : events) {
        if (p < int64_t(from) || p > int64_t(to)) {
            throwUntranslated<std::out_of_range>("in SparseEvents::getEventCntBefore");
        }
        // An event equal to the end passes the range check but is not stored, since the window is
        // half open.
        if (p < int64_t(to)) {
            ++counts[size_t(p - int64_t(from)) + 1];
            positions.push_back(p);
        }
    }
    for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    if (counts.back() != positions.size()) throwUntranslated<std::runtime_error>("assertion fail");
}

// The end itself is a valid argument, so a half-open range can be looked up with both its bounds.
// In the example of build, 101 gives 0 and 104 gives 2, so the range from 101 up to 104 holds
// positions[0] and positions[1].
uint64_t SparseEvents::getEventCntBefore(int64_t p) const {
    if (p < int64_t(start) || p > int64_t(end)) {
        throwUntranslated<std::out_of_range>("in SparseEvents::getEventCntBefore");
    }
    return counts[size_t(p - int64_t(start))];
}

// Starts a new site without clearing the table: raising the stamp makes every filled row stale at
// once. A change of bins alters the row length, so then the table is laid out anew.
void SiteLikelihoodTerms::reset(double minorFrequency, int32_t bins) {
    frequency_ = minorFrequency;
    if (bins != bins_) {
        bins_ = bins;
        table_.assign(size_t(2 * kQualities) * size_t(bins), 0.0);
        filled_.assign(size_t(2 * kQualities), 0);
        stamp_ = 0;
    }
    // Stamp 0 means "not filled". When the counter wraps round, the old stamps are wiped and
    // counting restarts at 1, or a row from long ago could pass for a current one.
    if (++stamp_ == 0) {
        std::fill(filled_.begin(), filled_.end(), 0);
        stamp_ = 1;
    }
}

// Returns the row for one allele kind and quality, computing it on first use within the site. The
// pointer leads into table_ and holds until a reset with another number of bins; later resets may
// overwrite its values.
const double* SiteLikelihoodTerms::terms(int kind, uint8_t quality) {
    const size_t key = size_t(kind) * kQualities + quality;
    double* t = table_.data() + key * size_t(bins_);
    if (filled_[key] == stamp_) return t;
    filled_[key] = stamp_;
    const double e = baseErrorProbability(quality);
    const double J = frequency_;
    const double nb = bins_;
    for (int32_t k = 0; k < bins_; ++k) {
        // Bin 0 is full contamination and the last bin is 1/bins, so f never reaches 0.
        const double f = 1 - double(k) / nb;
        // With share 1 - f the base comes from the sample, which carries only the minor allele,
        // and with share f from a foreigner who shows that allele with frequency J. An error
        // yields one particular wrong base with probability e/3. For q = 20, J = 0.2 and f = 0.5,
        // a minor base has 0.5*0.99 + 0.5*(0.198 + 0.00267) = 0.595, and a major base has 0.00167
        // + 0.5*(0.00067 + 0.792) = 0.398.
        t[k] = kind == 0 ? std::log((1 - f) * (1 - e) + f * ((1 - e) * J + (1 - J) * e / 3))
                         : std::log((1 - f) * e / 3 + f * (J * e / 3 + (1 - J) * (1 - e)));
    }
    return t;
}

const double* SiteLikelihoodTerms::minorTerms(uint8_t quality) {
    return terms(0, quality);
}

const double* SiteLikelihoodTerms::majorTerms(uint8_t quality) {
    return terms(1, quality);
}

// Adding logs multiplies the probabilities of the bases, treated as independent. Terms must have
// been reset with the same number of bins as the site's curve, as that length bounds the inner
// loop.
void addSiteLikelihoods(const std::vector<ContaminationObservation>& observations, int32_t category,
                        char minor, char major, SiteLikelihoodTerms& terms, ContaminationSite& site) {
    double* ll = site.logLikelihood.data();
    const size_t bins = site.logLikelihood.size();
    for (const ContaminationObservation& o : observations) {
        // The same filter as the counting in siteLikelihoods, so the curve and the counts describe
        // the same bases.
        if (!o.usable || o.slot > 3 || o.category != category) continue;
        const char b = kSlotLetters[o.slot];
        const double* t = b == minor ? terms.minorTerms(o.quality)
                          : b == major ? terms.majorTerms(o.quality)
                                       : nullptr;
        // A base that is neither allele adds nothing to the curve; it shows up only in otherCount.
        if (!t) continue;
        for (size_t k = 0; k < bins; ++k) ll[k] += t[k];
    }
}

// Each engine works on its own VCFCache objects, while s_ refers to the algorithm's settings, so
// the algorithm must outlive its engines.
ContaminationAssessment::Engine::Engine(AlgoContext* context, ContaminationAssessment* algo)
    : Algo::Engine(context, algo), owner_(algo), s_(algo->s_) {
    if (algo->genotypes_) genotypes_ = std::make_unique<VCFCache>(*algo->genotypes_);
    if (algo->population_) population_ = std::make_unique<VCFCache>(*algo->population_);
}

// Closes a report left open when a region stops before endRegion, for instance by an exception.
ContaminationAssessment::Engine::~Engine() {
    if (report_) std::fclose(report_);
}

// Prepares a fresh result with one site list per category, and opens the shard's report part when
// a base report was asked for. It must run before processReads, which writes to result_.
void ContaminationAssessment::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    const char* contig = context->shard.contig;
    if (genotypes_) genotypes_->setContig(contig);
    if (population_) population_->setContig(contig);
    result_ = std::make_unique<Result>();
    result_->sites.resize(owner_->categories_.size());
    reportPath_.clear();
    if (owner_->baseReportPath_.empty()) return;
    reportPath_ = tempfile(owner_->baseReportPath_, 0);
    // In the run's temporary directory the name was just made for us;
    // without one it must not exist yet.
    const AlgoContext* run = algo->context ? algo->context : context;
    // Decides the open mode. A file already made in the temporary directory is truncated;
    // otherwise O_EXCL makes the open fail if the name exists. O_NOFOLLOW refuses a symbolic link
    // as the last path component in both cases.
    const bool made = !run->tempDir.empty();
    const int fd = ::open(reportPath_.c_str(),
                          O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (made ? O_TRUNC : O_CREAT | O_EXCL),
                          0600);
    // Only a file that this open created is registered.
    if (fd >= 0 && !made) registerCreated(reportPath_);
    report_ = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!report_) {
        // Saved first, because close may overwrite errno. When fdopen fails the descriptor is
        // still ours to close.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        PLX_THROW(std::runtime_error, "%s: Failed to open file %s: %s\n", owner_->name,
                  reportPath_, std::strerror(err));
    }
    result_->reportPath = reportPath_;
}

// Closes the report and hands the result over. Afterwards result_ is null, so beginRegion has to
// run before more reads are processed.
std::unique_ptr<Algo::Result> ContaminationAssessment::Engine::endRegion() {
    if (report_) {
        std::FILE* f = report_;
        // Cleared before fclose: the stream is gone even if closing fails, and the destructor must
        // not close it again. Closing flushes the buffer, so a late write error appears here.
        report_ = nullptr;
        if (std::fclose(f) != 0) {
            PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", owner_->name,
                      owner_->baseReportPath_, std::strerror(errno));
        }
    }
    return std::move(result_);
}

// Marks the window's sites in two passes. The population pass must come first, because the
// genotype pass skips positions not yet flagged. It expects flags_ and records_ freshly sized to
// the window.
void ContaminationAssessment::Engine::selectSites(uint32_t from, uint32_t to) {
    const Locus lo = from, hi = to;
    vcfRecords_.clear();
    populationAlleles_.clear();
    population_->fetch(lo, hi);
    population_->getOverlapping(lo, hi, vcfRecords_);
    PopulationFrequency frequency;
    for (const VCFRecordView* r : vcfRecords_) {
        // An overlapping record may start outside the window, and its offset would then fall
        // outside the arrays.
        if (r->pos < from || r->pos >= to) continue;
        const char* ref = r->column(VCFRecordView::kRef);
        const char* alt = r->column(VCFRecordView::kAlt);
        // Keeps single-base substitutions; indels and comma-separated ALT lists are longer than
        // one letter.
        if (std::strlen(ref) != 1 || std::strlen(alt) != 1) continue;
        if (!parsePopulationFrequency(r->column(VCFRecordView::kInfo), s_.population.c_str(),
                                      &frequency)) {
            continue;
        }
        const size_t i = r->pos - from;
        // The first record at a position supplies the default alleles. Later ones are only kept in
        // populationAlleles_, for choosePopulationAlleles to weigh once the sample's allele is
        // known.
        if (!(flags_[i] & kPopulationSite)) {
            records_[i].major = frequency.major;
            records_[i].minor = frequency.minor;
            records_[i].minorFrequency = frequency.minorFrequency;
        }
        flags_[i] |= kPopulationSite;
        populationAlleles_.push_back({uint32_t(i), frequency});
        ++result_->populationSites;
    }
    vcfRecords_.clear();
    genotypes_->fetch(lo, hi);
    genotypes_->getOverlapping(lo, hi, vcfRecords_);
    for (const VCFRecordView* r : vcfRecords_) {
        if (r->pos < from || r->pos >= to) continue;
        const char* ref = r->column(VCFRecordView::kRef);
        const char* alt = r->column(VCFRecordView::kAlt);
        if (std::strlen(ref) != 1 || std::strlen(alt) != 1) continue;
        const size_t i = r->pos - from;
        if (!(flags_[i] & kPopulationSite)) continue;
        if (!isHomAltGenotype(r->column(VCFRecordView::kFormat),
                              r->column(VCFRecordView::kSamples), owner_->genotypeSample_)) {
            continue;
        }
        flags_[i] |= kUsableSite;
        records_[i].genotypeAlt = alt[0];
        // Must follow the population pass, which has by now gathered all candidates of the window.
        choosePopulationAlleles(uint32_t(i), alt[0]);
        ++result_->homSites;
    }
}

// Of several population records at one position (multi-allelic sites split
// one ALT each), the one whose minor allele is the sample's, else one whose
// major allele is, else the first: whatever their order in the file.
void ContaminationAssessment::Engine::choosePopulationAlleles(uint32_t offset, char genotypeAlt) {
    // The records come in position order, as the indexed file holds them.
    const auto first =
        std::lower_bound(populationAlleles_.begin(), populationAlleles_.end(), offset,
                         [](const PopulationAlleles& a, uint32_t o) { return a.offset < o; });
    // The records of one position are adjacent, so the first other offset ends the group.
    const auto last =
        std::find_if(first, populationAlleles_.end(),
                     [offset](const PopulationAlleles& a) { return a.offset != offset; });
    // With a single record, selectSites has already stored the right alleles.
    if (last - first < 2) return;
    // For a sample allele T and records with minor alleles G and T, the second is chosen even
    // though the first was stored as the default.
    auto chosen = std::find_if(first, last, [genotypeAlt](const PopulationAlleles& a) {
        return a.frequency.minor == genotypeAlt;
    });
    // A record chosen this way, or by falling back to the first, has a minor allele other than the
    // sample's, so siteLikelihoods later drops the site.
    if (chosen == last) {
        chosen = std::find_if(first, last, [genotypeAlt](const PopulationAlleles& a) {
            return a.frequency.major == genotypeAlt;
        });
    }
    if (chosen == last) chosen = first;
    PositionRecord& record = records_[offset];
    record.major = chosen->frequency.major;
    record.minor = chosen->frequency.minor;
    record.minorFrequency = chosen->frequency.minorFrequency;
}

// Runs one window: reference and reads are fetched, sites selected, bases collected per site, and
// likelihoods computed. The order matters, as each step reads the members filled by the one
// before.
void ContaminationAssessment::Engine::processReads(uint32_t from, uint32_t to) {
    static ProfileCounter* const execCounter = getProfileCounter("Engine_exec");
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const estimateCounter = getProfileCounter("calcReadEst");
    ProfileTimer execTimer(execCounter);
    // Set before the early returns, so it also holds for an empty window or one without reads.
    start = to;
    if (from >= to) return;
    result_->windowBases += to - from;
    windowStart_ = from;
    const size_t width = to - from;
    flags_.assign(width, 0);
    records_.assign(width, PositionRecord{});
    {
        ProfileTimer timer(fetchRefCounter);
        reference_.assign(width, 'N');
        context->reference->fetch(context->shard.contig, from, to, reference_.data());
        for (size_t i = 0; i < width; ++i) records_[i].reference = reference_[i];
    }
    std::list<Read*> reads;
    {
        ProfileTimer timer(fetchCounter);
        context->reads->getReads(from, to, kExcludedReads, reads);
    }
    // A window without reads adds to windowBases but not to the site counts, since the VCFs are
    // not consulted.
    if (reads.empty()) return;
    selectSites(from, to);

    eventPositions_.clear();
    // Going through the offsets upwards gives the ascending order that SparseEvents relies on,
    // with one event per position however many records it has.
    for (size_t i = 0; i < width; ++i) {
        if (flags_[i] & kUsableSite) eventPositions_.push_back(int32_t(from + i));
    }
    events_.build(from, to, eventPositions_);
    // The outer vector only grows and the inner ones are cleared, which keeps their memory between
    // windows. Entries past the current event count may hold old data and must not be read.
    if (observations_.size() < eventPositions_.size()) observations_.resize(eventPositions_.size());
    for (size_t i = 0; i < eventPositions_.size(); ++i) {
        observations_[i].clear();
        observations_[i].reserve(kObservationRoom);
    }
    ProfileTimer timer(estimateCounter);
    collectObservations(from, to, reads, events_);
    siteLikelihoods(events_);
}

// Files each read's base at an event under the event's index, so observations_[e] belongs to
// events.positions[e]. Reads are dropped as early as possible, before their bases are fetched.
void ContaminationAssessment::Engine::collectObservations(uint32_t from, uint32_t to,
                                                          const std::list<Read*>& reads,
                                                          const SparseEvents& events) {
    if (events.positions.empty()) return;
    AlignmentBlockIter it;
    for (Read* read : reads) {
        // Clipping to the window also keeps the lookups below in range, as getEventCntBefore
        // throws outside it.
        const int64_t clipBegin = std::max<int64_t>(read->pos, from);
        const int64_t clipEnd = std::min<int64_t>(read->end, to);
        if (clipBegin >= clipEnd) continue;
        // Equal counts at both ends mean that the read spans no event.
        if (events.getEventCntBefore(clipBegin) == events.getEventCntBefore(clipEnd)) continue;

        read->beginBlocks(it, clipBegin, clipEnd, kBlockMatch);
        // Overlapping short pairs: the mates' shared bases are seen once.
        const uint16_t flag = read->flag;
        // Applies to paired reads with both mates mapped, on opposite strands. A forward read at
        // 1000 with insert size 60 is cut at 1060, and its reverse mate, spanning 960 to 1060, is
        // cut to begin at 1000. The max and min can only narrow the window, never widen it.
        if (read->insertSize != 0 && read->insertSize <= 100 && (flag & 0x1) && !(flag & 0xc) &&
            bool(flag & 0x10) != bool(flag & 0x20)) {
            if (flag & 0x10) {
                if (read->end > read->matePos + 1) {
                    it.windowBegin = std::max(it.windowBegin, read->matePos);
                }
            } else if (read->pos <= int64_t(read->matePos) + read->insertSize) {
                it.windowEnd = int32_t(
                    std::min<int64_t>(it.windowEnd, int64_t(read->pos) + std::abs(read->insertSize)));
            }
        }
        // The narrowing may have left nothing of the read.
        if (it.windowBegin >= it.windowEnd) continue;

        const int32_t category = owner_->categoryOf(*read);
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        const bool goodMapping = read->mapq >= s_.minMapQual;
        while (read->nextBlock(it)) {
            if (it.type != kBlockMatch) continue;
            const uint64_t first = events.getEventCntBefore(it.refBegin);
            const uint64_t last = events.getEventCntBefore(it.refEnd);
            if (first == last) continue;
            // Fetched once per read, and only when a matched block really holds an event.
            if (!bases) {
                bases = read->bases();
                quals = read->quals();
            }
            for (uint64_t e = first; e < last; ++e) {
                const int32_t h = events.positions[e];
                // A match block pairs read and reference base for base. With refBegin 1000 and
                // queryBegin 5, the event at 1003 is read base 8.
                const int32_t offset = it.queryBegin + h - it.refBegin;
                ContaminationObservation o;
                o.read = read;
                o.slot = baseSlot(bases[offset]);
                o.quality = quals[offset];
                // Bases that fail the thresholds are stored too: the trace prints the whole
                // pileup, and each later step filters on this flag.
                o.usable = o.quality >= s_.minBq && goodMapping;
                o.category = category;
                observations_[e].push_back(o);
            }
        }
    }
}

// A negative category lists every observation, otherwise only the counted ones of that category.
// Sorting the lines makes the output independent of read order. The base is printed as its
// character code, so A appears as 65.
void ContaminationAssessment::Engine::traceObservations(
    const std::vector<ContaminationObservation>& list, int32_t category) const {
    std::vector<std::string> lines;
    char line[512];
    for (const ContaminationObservation& o : list) {
        if (category >= 0 && (!o.usable || o.slot > 3 || o.category != category)) continue;
        std::snprintf(line, sizeof line, "%s %d %d %d", o.read->name, int(o.read->mapq),
                      int(kSlotLetters[o.slot]), int(o.quality));
        lines.emplace_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
    std::fprintf(stderr, "Total cnt = %lu\n", static_cast<unsigned long>(lines.size()));
}

// Turns the collected bases into one record per site and category. It relies on records_,
// windowStart_ and observations_ still belonging to the window that events was built from.
void ContaminationAssessment::Engine::siteLikelihoods(const SparseEvents& events) {
    const bool trace = owner_->debug_ & 1;
    const int32_t bins = owner_->bins_;
    const char* contig = context->shard.contig;
    for (size_t e = 0; e < events.positions.size(); ++e) {
        const std::vector<ContaminationObservation>& list = observations_[e];
        if (list.empty()) continue;
        const int32_t position = events.positions[e];
        const PositionRecord& r = records_[size_t(position) - windowStart_];
        if (trace) {
            std::fprintf(stderr, "Locus: %d\norg pileup:\n", position + 1);
            traceObservations(list, -1);
        }
        for (size_t c = 0; c < owner_->categories_.size(); ++c) {
            const int32_t category = int32_t(c);
            int64_t counts[5] = {};
            int64_t n = 0;
            for (const ContaminationObservation& o : list) {
                // Slot 4 is never counted, so counts[4] stays 0.
                if (o.usable && o.slot <= 3 && o.category == category) {
                    ++counts[o.slot];
                    ++n;
                }
            }
            if (trace) {
                std::fprintf(stderr, "Category: %s\nfiltered pileup:\n",
                             owner_->categories_[c].c_str());
                traceObservations(list, category);
            }
            // With a minimum depth of 0, a category without counted bases passes as well and
            // yields a flat curve of zeros.
            if (n < s_.minDepth) continue;
            // Counted per category, so one position can add several.
            ++result_->depthSites;
            // An allele letter outside ACGT maps to slot 4 and so reads a count of 0.
            const int64_t M = counts[baseSlot(r.major)];
            const int64_t m = counts[baseSlot(r.minor)];
            // The model assumes that the sample is homozygous for the minor allele, so a site
            // where its allele is another one is left out, after it was counted in depthSites.
            if (r.minor != r.genotypeAlt) continue;

            if (report_ || trace) {
                char line[512];
                // Positions are printed 1-based. The genotype column repeats the minor allele,
                // which equals the sample's allele once the check above has passed.
                std::snprintf(line, sizeof line,
                              "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d\n",
                              owner_->categories_[c].c_str(), contig, position + 1, r.reference,
                              r.major, r.minor, r.minor, r.minor, r.minorFrequency, int(M), int(m),
                              int(counts[0]), int(counts[1]), int(counts[2]), int(counts[3]));
                if (report_ && std::fputs(line, report_) == EOF) {
                    PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n",
                              owner_->name, reportPath_, std::strerror(errno));
                }
                if (trace) std::fputs(line, stderr);
            }

            auto site = std::make_unique<ContaminationSite>();
            site->contig = contig;
            site->position = position;
            site->logLikelihood.assign(size_t(bins), 0.0);
            site->minorCount = m;
            site->majorCount = M;
            site->otherCount = n - M - m;
            // Needed for every site, because the cached terms depend on its minor-allele
            // frequency.
            terms_.reset(r.minorFrequency, bins);
            addSiteLikelihoods(list, category, r.minor, r.major, terms_, *site);
            if (trace) {
                // The population fit grows once per counted allele base and bin.
                for (const ContaminationObservation& o : list) {
                    if (!o.usable || o.slot > 3 || o.category != category) continue;
                    const char b = kSlotLetters[o.slot];
                    const double e = baseErrorProbability(o.quality);
                    const double term = b == r.minor   ? std::log(e)
                                        : b == r.major ? std::log(r.minorFrequency + e)
                                                       : 0.0;
                    for (int32_t k = 0; k < bins; ++k) site->populationFit += term;
                }
            }
            // With a uniform prior, the major allele's share follows a Beta(M + 1, m + 1)
            // distribution, and ibeta gives its mass below one half. Four major and no minor bases
            // give 1 - 1/32 = 0.969; no bases at all give 0.5. A high value means the reads
            // contradict the genotype, and trimSites ranks by it.
            site->p = 1 - boost::math::ibeta(double(M + 1), double(m + 1), 0.5);
            if (trace) {
                std::fprintf(stderr, "pop fit: %1.4f\n", site->populationFit);
                for (double v : site->logLikelihood) std::fprintf(stderr, "%1.4f,", v);
                std::fputc('\n', stderr);
            }
            // The result takes ownership. Sites are appended window by window under their
            // category's index.
            result_->sites[c].push_back(std::move(site));
            ++result_->usedSites;
        }
    }
}

}  // namespace plx
