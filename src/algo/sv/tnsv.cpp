// The TNsv algo: options, sample checks, per-shard evidence files and their
// sorting into the two evidence files; registered hidden as "TNsv".
#include "algo/sv/tnsv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/sv/evidence.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/tempfile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/regions/interval.h"
#include "readdata/vcf/vcfsort.h"

namespace plx {

namespace {

// Turns the reads of a tumor sample and an optional normal sample into two sorted evidence files,
// working shard by shard. A constructor fills the parameters and checkSamples ties read groups to
// sample ids; init then creates the sorters if there is an output path. For each shard an engine
// opens two files in beginRegion, processReads adds evidence over windows that lag behind the
// steps, and endRegion closes the files and returns their paths. processResult feeds each file to
// its sorter and removes it, and done closes the sorters and keeps the written paths.
const OptionSpec kTnsvOptions[] = {
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"data_tmp_output", 1, 0, nullptr},
    {"bam_tmp_output", 1, 0, nullptr},
    {"mate_tmp_output", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Bases by which a shard is widened on both sides, and also how far processReads lets its windows
// lag behind a step.
constexpr uint32_t kReadPadding = 150;
constexpr int kSorterRecords = 1000000;
constexpr int kSorterGroups = 256;
// Unmapped, QC-failed, duplicate and mapping quality 255.
constexpr uint32_t kTnsvReadMask = 0x40604;

TemplateAlgoBuilder<TNsv> tnsvBuilder("TNsv", "__INTERNAL__");

[[noreturn]] void cannotOpen(const std::string& algo, const std::string& path, int err) {
    throwUntranslated<std::invalid_argument>(algo + ": cannot open file " + path + ", " +
                                             std::strerror(err));
}

// Positions are unsigned, so a difference below zero is held at 0: minus(100, 150) is 0, not a
// value near the top of the range.
uint32_t minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

void nop(TNsvParams* params) { (void)params; }

TNsv::TNsv(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    // Help returns before parsing and before checkSamples, so both sample ids stay -1 and the
    // sharded mode is not offered.
    if (helpRequested()) return;
    OptionTable options({kTnsvOptions});
    // Values are collected by option name and applied after parsing, so an option given twice
    // keeps its last value. The callbacks hold this map by reference, so it must live until parse
    // returns.
    std::map<std::string, std::string> given;
    OptionBindings bindings(name);
    for (const OptionSpec* row = kTnsvOptions; row->name; ++row) {
        const std::string option = row->name;
        bindings.on(row->name, [&given, option](const char* value) { given[option] = value; });
    }
    bindings.whenUnknown([this](int c) {
        char text[32];
        std::snprintf(text, sizeof text, "option %c", c);
        std::perror(text);
        throwUntranslated<std::invalid_argument>(name + ": unknown option ");
    });
    options.parse(argc, argv, bindings);
    auto number = [](const std::string& text) { return int32_t(std::strtol(text.c_str(), nullptr, 10)); };
    for (const auto& [option, value] : given) {
        if (option == "normal_sample") normalSample = value;
        else if (option == "tumor_sample") tumorSample = value;
        else if (option == "max_locus_gap") param.max_locus_gap = number(value);
        else if (option == "min_read_support") param.min_read_support = number(value);
        else if (option == "max_seq_padding") param.max_seq_padding = number(value);
        else if (option == "min_mut_len") param.min_mut_len = number(value);
        else if (option == "init_min_read_support") param.init_min_read_support = number(value);
        else if (option == "min_maq_sv") param.min_mapQ = number(value);
        else if (option == "data_tmp_output") dataTmpOutput = value;
        else if (option == "mate_tmp_output") mateTmpOutput = value;
    }
    outputPath = outputArgument(argc, argv, optind);
    checkSamples();
}

// The block is copied into param, so later changes to the caller's block do not reach this object.
TNsv::TNsv(AlgoContext* context, const char* algoName, const OncoSVAlgoParam& block,
           const std::string strings[5])
    : Algo(context, algoName), param(block) {
    supportedModes = int32_t(1) << kModeTraversal;
    normalSample = strings[0];
    tumorSample = strings[1];
    outputPath = strings[2];
    dataTmpOutput = strings[3];
    mateTmpOutput = strings[4];
    checkSamples();
}

// An unfinished run leaves no evidence file that looks complete.
TNsv::~TNsv() {
    // done resets each sorter once it is closed, so only a run that did not get that far has
    // something to discard here.
    if (dataSorter) dataSorter->discard();
    if (mateSorter) mateSorter->discard();
}

void TNsv::checkSamples() {
    requireReferenceAndReads();
    for (const ReadGroupInfo& group : context->reads->mergedHeader->readGroups) {
        const int32_t sample = group.sampleIndex;
        // Several read groups may belong to one sample. Groups with indexes 0, 0, 1 named tumor,
        // tumor, normal give ids 0 and 1; a second index under the tumor name would throw.
        if (sample == tumorSampleId || sample == normalSampleId) continue;
        if (group.sample == tumorSample) {
            if (tumorSampleId != -1)
                throwUntranslated<std::invalid_argument>(name + ": multiple tumor sample id");
            tumorSampleId = sample;
        } else if (group.sample == normalSample) {
            if (normalSampleId != -1)
                throwUntranslated<std::invalid_argument>(name + ": multiple normal sample id");
            normalSampleId = sample;
        } else {
            throwUntranslated<std::invalid_argument>(name + ": unmatched sample name");
        }
    }
    if (tumorSampleId == -1)
        throwUntranslated<std::invalid_argument>(name + ": tumor sample id not initialized");
    // The normal sample is optional: with no name given its id may stay -1, while a tumor id is
    // required.
    if (!normalSample.empty() && normalSampleId == -1)
        throwUntranslated<std::invalid_argument>(name + ": normal sample id not initialized");
    supportedModes |= int32_t(1) << kModeSharded;
}

std::vector<std::string> TNsv::outputs() const {
    std::vector<std::string> out;
    if (!dataTmpOutput.empty()) out.push_back(dataTmpOutput);
    if (!mateTmpOutput.empty()) out.push_back(mateTmpOutput);
    return out;
}

void TNsv::init() {
    Algo::init();
    if (outputPath.empty()) return;
    const std::vector<Contig>& contigs = context->reads->mergedHeader->contigs;
    // The tuples hold pointers to members, so a temporary name chosen here is stored in the path
    // member itself, where outputs and the engines' shard file names pick it up.
    for (auto [path, sorter, suffix] :
         {std::tuple{&dataTmpOutput, &dataSorter, ".data.vcf.gz"},
          std::tuple{&mateTmpOutput, &mateSorter, ".mat.vcf.gz"}}) {
        if (path->empty()) *path = Algo::tempfile(context->tempDir, outputPath + suffix, 7);
        *sorter = std::make_unique<VcfSorter>(name, contigs, *path, kSorterRecords, kSorterGroups);
        (*sorter)->pool = context->pool;
        (*sorter)->tmpDir = context->tempDir;
    }
}

void TNsv::done() {
    for (auto [sorter, written] :
         {std::pair{&dataSorter, &dataWrittenPath}, std::pair{&mateSorter, &mateWrittenPath}}) {
        if (!*sorter) continue;
        (*sorter)->close();
        *written = (*sorter)->writtenPath();
        // The reset comes last because the written path is read from the sorter, and the
        // destructor discards any sorter still set.
        sorter->reset();
    }
}

void TNsv::feed(VcfSorter* sorter, const std::string& path) {
    if (path.empty()) return;
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (!in) cannotOpen(name, path, errno);
    try {
        // Without an output path there is no sorter: the lines go nowhere.
        if (sorter) sorter->addStream(in);
    } catch (...) {
        std::fclose(in);
        // The shard file is closed and removed on failure as on success, so a failed sort does not
        // leave it behind.
        removeCreated(path);
        throw;
    }
    std::fclose(in);
    removeCreated(path);
}

void TNsv::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    auto* files = dynamic_cast<Result*>(result.get());
    if (!files) return;
    feed(dataSorter.get(), files->dataPath);
    feed(mateSorter.get(), files->matePath);
}

std::unique_ptr<Algo::Engine> TNsv::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// The engine keeps a plain pointer to its owner and reads its parameters and paths at each step,
// so the owner must outlive it.
TNsv::Engine::Engine(AlgoContext* context, TNsv* owner)
    : Algo::Engine(context, owner), tnsv(owner), scratch_(std::make_unique<SvEvidenceScratch>()) {}

TNsv::Engine::~Engine() {
    // closeShardFile clears the pointers, so a file is still open here only if the region did not
    // reach its end.
    if (dataFile) std::fclose(dataFile);
    if (mateFile) std::fclose(mateFile);
}

std::FILE* TNsv::Engine::openShardFile(const std::string& evidencePath, std::string& path) {
    path = tempfile(evidencePath, 0);
    // In the run's temporary directory the name was just made for us;
    // without one it must not exist yet.
    const AlgoContext* run = algo->context ? algo->context : context;
    const bool made = !run->tempDir.empty();
    // Without O_CREAT the first case needs the file to exist already, and O_EXCL makes the second
    // fail if it does. O_NOFOLLOW refuses a symbolic link as the last part of the path, and 0600
    // limits a new file to its owner.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (made ? O_TRUNC : O_CREAT | O_EXCL), 0600);
    if (fd >= 0 && !made) registerCreated(path);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!file) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        cannotOpen(algo->name, path, err);
    }
    return file;
}

void TNsv::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    const Shard& shard = context->shard;
    start = minus(shard.start, kReadPadding);
    // The right edge is widened no further than the interval or contig end, but not cut below the
    // shard's own end. A shard 1000 to 2000 in an interval ending at 2100, on a longer contig,
    // gets start 850 and end 2100.
    uint32_t limit = shard.interval ? uint32_t(shard.interval->end) : shard.end;
    if (context->contig) limit = std::min(limit, context->contig->start + context->contig->length);
    limit = std::max(limit, shard.end);
    // The sum is taken in 64 bits so that a shard end near the 32-bit limit cannot wrap.
    end = uint32_t(std::min<uint64_t>(uint64_t(shard.end) + kReadPadding, limit));
    widenedEnd_ = end;
    dataFile = openShardFile(tnsv->dataTmpOutput, dataPath);
    mateFile = openShardFile(tnsv->mateTmpOutput, matePath);
}

void TNsv::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    static ProfileCounter* const travCounter = getProfileCounter("SVTrav");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const detectCounter = getProfileCounter("SCDet");
    ProfileTimer timer(travCounter);
    const Shard& shard = context->shard;
    // Inner edges lag by the padding so that reads past them are already available. In a shard
    // 1000 to 3000 with steps of 1000, the first step covers 1000 to 1850 and fetches 850 to 2000;
    // the second covers 1850 to 3000 and fetches from 1700 to the widened end. The regions meet
    // without gap or overlap.
    regionStart = stepStart == shard.start ? stepStart : minus(stepStart, kReadPadding);
    regionEnd = stepEnd == shard.end ? stepEnd : minus(stepEnd, kReadPadding);
    fetchStart = minus(regionStart, kReadPadding);
    fetchEnd = stepEnd == shard.end ? widenedEnd_ : stepEnd;
    // This is where the next step's fetch begins, 1700 after a step ending at 2000. It is set
    // before the early returns so that it advances even when a step yields nothing.
    start = minus(stepEnd, 2 * kReadPadding);
    // A short step can leave an empty region: from 0 to 100 inside a longer shard both edges are
    // 0. The next step then starts at 0 again and covers those bases.
    if (regionStart >= regionEnd) return;
    reads_.clear();
    {
        ProfileTimer fetch(fetchCounter);
        context->reads->getReads(fetchStart, fetchEnd, kTnsvReadMask, reads_);
    }
    if (reads_.empty()) return;
    ProfileTimer detect(detectCounter);
    SvEvidenceStep step{shard.contig,  regionStart, regionEnd, fetchStart, fetchEnd, &tnsv->param,
                        tnsv->tumorSampleId, dataFile, mateFile, context->reads->mergedHeader,
                        algo->context ? algo->context->pool : context->pool};
    collectSvEvidence(step, reads_, *scratch_);
}

void TNsv::Engine::closeShardFile(std::FILE*& file, const std::string& path) {
    std::FILE* f = file;
    // Cleared before anything can throw, so the destructor does not close the same file twice.
    file = nullptr;
    // The stream's error flag remembers write failures from earlier steps. Their errno is taken
    // before fclose can change it, with EIO standing in when it is 0.
    const bool failed = std::ferror(f) != 0;
    const int err = errno ? errno : EIO;
    if (std::fclose(f) != 0 || failed) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", algo->name, path,
                  std::strerror(failed ? err : errno));
    }
}

std::unique_ptr<Algo::Result> TNsv::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    // Closing flushes the buffered lines, which must be on file before processResult opens the
    // paths by name.
    if (dataFile) closeShardFile(dataFile, dataPath);
    if (mateFile) closeShardFile(mateFile, matePath);
    result->dataPath = dataPath;
    result->matePath = matePath;
    return result;
}

}  // namespace plx
