// The TNModelApply algo: options, the output header and the engines that
// score each shard's records into a temporary VCF.
#include "algo/varmodel/tnmodelapplyalgo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

TemplateAlgoBuilder<TNModelApplyAlgo> tnModelApplyBuilder("TNModelApply", "Corsinth");

// The long names are the ones the constructor binds handlers to, and the row of nulls closes the
// table.
const OptionSpec kApplyOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "input vcf file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// Help mode returns early with outputPath still empty and no input, header or model created;
// outputs(), init() and done() test for that empty path. Otherwise the constructor either throws
// or leaves the paths, the input header and the model ready, so a bad argument stops the run
// before init() opens the output.
TNModelApplyAlgo::TNModelApplyAlgo(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    // A mask with one bit per mode: setting this single bit leaves traversal as the only mode
    // supported.
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kApplyOptions});
    if (helpRequested()) {
        std::fprintf(stderr,
                     "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n"
                     "        --algo %s [algo_options] --vcf/v input.vcf \\\n"
                     "        --model/-m model.file output.vcf \n\n",
                     name.c_str(), name.c_str());
        options.printUsage(stderr, ("Options for " + name + ":").c_str());
        return;
    }

    OptionBindings bindings(name);
    // F_OK asks only whether the path exists, so a file that exists but cannot be read gets past
    // this check.
    bindings.on("model", [&](const char* value) {
        modelPath = value;
        if (::access(value, F_OK) != 0) {
            throwUntranslated<std::invalid_argument>(name + ": Cannot access the model file " +
                                                     value + ": " + std::strerror(errno));
        }
    });
    bindings.on("vcf", [&](const char* value) {
        inputPath = value;
        // Every record is written: one on a contig the reference lacks, which
        // no traversal reaches, is refused.
        if (!checkVcfRecordContigs(this->context->reference, value)) {
            throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + value +
                                                     " are not compatible with reference");
        }
    });
    bindings.whenUnknown([this](int) {
        throwUntranslated<std::invalid_argument>(name + ": unkown option");
    });
    options.parse(argc, argv, bindings);

    // Parsing leaves optind at the first argument that is not an option, and exactly one must
    // remain. For "TNModelApply --vcf in.vcf --model m out.vcf", argc is 6 and optind 5, so the
    // difference of 1 passes and argv[5] is the output.
    if (optind >= argc) throwUntranslated<std::invalid_argument>(name + ":missing output file");
    if (argc - optind > 1) {
        throwUntranslated<std::invalid_argument>(name + optiontext::kExtraArgument);
    }
    outputPath = argv[optind];
    if (!context->reference)
        throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);
    if (inputPath.empty())
        throwUntranslated<std::invalid_argument>(name + ": no vcf file for analysis");
    if (modelPath.empty())
        throwUntranslated<std::invalid_argument>(name + ": no model file is provided");

    // The order matters: the header must be read before sources_ points at it, and sources_ filled
    // before the model receives its address. Both have to stay in place while the model is in use.
    input_ = std::make_unique<VCFCache>(inputPath.c_str());
    header_ = std::make_unique<VCFHeader>();
    input_->readHeader(*header_);
    sources_.push_back(ModelSource{header_.get()});
    model_ = std::make_unique<TNModelApply>(&sources_, modelPath);
}

TNModelApplyAlgo::~TNModelApplyAlgo() = default;

std::vector<std::string> TNModelApplyAlgo::outputs() const {
    if (outputPath.empty()) return {};
    return {outputPath};
}

std::vector<AlgoInput> TNModelApplyAlgo::inputs() const {
    std::vector<AlgoInput> files;
    if (!inputPath.empty()) files.push_back({"--vcf file", inputPath});
    if (!modelPath.empty()) files.push_back({"--model file", modelPath});
    return files;
}

void TNModelApplyAlgo::init() {
    Algo::init();
    if (outputPath.empty()) return;  // help mode
    // The header is read a second time into a local copy, so the definitions added for the output
    // do not reach header_, which the model's source points at.
    VCFHeader header;
    input_->readHeader(header);
    header.addDefinition("FILTER", "MLrejected", "Description",
                         "\"Rejected by machine learning model\"", nullptr);
    // These two definitions match what TNModel::predict puts into a record: one ML_PROB value, and
    // the MLrejected filter when the probability is not above the class's cutoff.
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning probability\"");
    writer_ = std::make_unique<VCFWriter>(name);
    writer_->setParam(GenomeIndex::Param{"vcf", context->mode != kModeTraversal, false, false});
    writer_->open(outputPath.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    writer_->setContigs(contigs);
    writer_->writeHeader(header);
    model_->resetShard();
}

std::unique_ptr<Algo::Engine> TNModelApplyAlgo::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void TNModelApplyAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    // The cast pointer only borrows: result keeps ownership until the method returns. A null
    // result or one of another type gives null here and throws.
    auto* shardResult = dynamic_cast<Result*>(result.get());
    if (!shardResult) {
        PLX_THROW(std::logic_error, "%s: a shard result that is not a TNModelApply result", name);
    }
    // The writer must be given the temporary file before its path goes to removeCreated. The
    // shard's model result is then merged into the algo's own model, whose summary done() prints.
    writer_->addTempFile(shardResult, shardResult->path.c_str());
    removeCreated(shardResult->path);
    model_->mergeResult(shardResult->model.get());
}

void TNModelApplyAlgo::done() {
    if (outputPath.empty()) return;  // help mode
    // The writer is closed before the message, so a close that throws never reports the output as
    // produced.
    writer_->close();
    writer_.reset();
    std::printf("Output File %s is produced\n%s\n", outputPath.c_str(), model_->summary().c_str());
    std::fflush(stdout);
}

// --- engine ---

TNModelApplyAlgo::Engine::Engine(AlgoContext* context, TNModelApplyAlgo* algo)
    : Algo::Engine(context, algo), owner_(algo) {
    // Each engine takes its own copy of the input and clones of the writer and model, and keeps
    // its reading position, temporary file and shard result there. Through owner_ it only reads
    // the name, output path and header.
    input_ = std::make_unique<VCFCache>(*algo->input_);
    if (algo->writer_) writer_ = algo->writer_->clone();
    model_ = algo->model_->clone();
}

TNModelApplyAlgo::Engine::~Engine() = default;

// Prepares one shard, which lies on a single contig: the input is set to that contig, a new
// temporary file is opened for its records, and the model's shard state is reset so that nothing
// carries over from the previous region.
void TNModelApplyAlgo::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    const char* contig = context->shard.contig;
    input_->setContig(contig);
    tempPath_ = tempfile(owner_->outputPath, 0);
    writer_->open(tempPath_.c_str());
    writer_->beginContig(contig);
    model_->resetShard();
}

// Scores and writes the records whose position lies in the half-open step from stepStart to
// stepEnd. With steps 0-1000 and 1000-2000, a record at 998 that reaches 1002 overlaps both but is
// written only by the first, and one at 1000 only by the second. This keeps records from appearing
// twice in the output.
void TNModelApplyAlgo::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    start = stepEnd;  // no reads are kept
    records_.clear();
    input_->fetch(stepStart, stepEnd);
    input_->getOverlapping(stepStart, stepEnd, records_);
    const std::vector<std::string>& samples = owner_->header_->samples;
    for (const VCFRecordView* view : records_) {
        // A record that starts before the step was written by an earlier one.
        if (view->pos < stepStart || view->pos >= stepEnd) continue;
        // The same record_ is filled anew for each view and written before the next one is scored.
        model_->scoreRecord(view, &record_);
        if (!writer_->writeRecord(record_, samples)) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", owner_->name,
                      tempPath_, writer_->errorText());
        }
    }
}

// Packs up what processResult needs: the temporary file's path, what endContig records in the
// result, and the model's shard result. The contig is ended while the writer is still open, and
// the file is closed before the result is handed over, so the merging side gets a finished file.
std::unique_ptr<Algo::Result> TNModelApplyAlgo::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    result->path = tempPath_;
    writer_->endContig(result.get());
    writer_->close();
    result->model = model_->takeResult();
    return result;
}

}  // namespace plx
