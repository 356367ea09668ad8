// The ApplyVarCal algo: options and models, the merged output header, and
// the engines that rewrite each shard's records into a temporary VCF.
#include "algo/varcal/applyvarcal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/redact.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strformat.h"
#include "base/system.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfinput.h"

namespace plx {

namespace {

TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal", "VarCal");

// The constructor binds a handler to each name, the five model options through kModelOptions. A
// new option needs both a row and a handler.
const OptionSpec kApplyOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The options that make up the one model of a run without --vqsr_model.
const char* const kModelOptions[] = {"var_type", "recal", "tranches_file", "sensitivity",
                                     "vqslod_cutoff"};

// A text shorter than the prefix compares as unequal, so short and empty lines need no length
// check.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The "PlenarixCommandLine.<algo>" definition as a header line.
std::string commandLineHeaderLine(const std::string& algoName, const std::string& commandLine) {
    // A header object holding just this definition is filled and then spelled out, which leaves
    // the ID and attributes to addCommandLine. The result has the form
    // ##section=<ID=id,attribute,...> with a newline at the end.
    VCFHeader header;
    header.addCommandLine(algoName, "\"" + commandLine + "\"");
    std::string line;
    for (const auto& [section, definitions] : header.sections) {
        for (const VCFHeader::Definition& d : definitions) {
            line += "##" + section + "=<ID=" + d.id;
            for (const std::string& a : d.attributes) line += "," + a;
            line += ">\n";
        }
    }
    return line;
}

}  // namespace

// Takes the models in one of two ways: as --vqsr_model, which may be repeated for different
// variant types, or as separate options that together describe a single model. Both end up in
// models, and the later steps make no difference between them.
ApplyVarCal::ApplyVarCal(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kApplyOptions});
    // Leaving here keeps outputPath empty. That is the mark of help mode which outputs(),
    // filesPerEngine(), init() and done() test for.
    if (printHelp(options, "-r reference.fasta [driver_options]",
                  "--vcf input.vcf --var_type SNP \\\n"
                  "         --recal recal.vcf --sensitivity 99 \\\n"
                  "         --tranches_file tranches_file [algo_options] output.recal.vcf"))
        return;

    // argv[0] is the algo's name, so it belongs right after --algo. The text is redacted as a
    // whole once it is complete, because it is later written into the output header.
    commandLine = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    commandLine = redactCommandLine(commandLine);

    // Holds the separate model options as text until the parse is over, since a model can be built
    // from them only as a set. A repeated option overwrites its earlier value.
    std::map<std::string, std::string> plain;
    OptionBindings bindings(name);
    bindings.on("vcf", [&](const char* value) {
        inputPath = value;
        if (!checkVcfContigs(this->context->reference, value, true)) {
            throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + value +
                                                     " are not compatible with reference");
        }
    });
    for (const char* option : kModelOptions) {
        // The loop variable is captured by value because the handler runs later, during the parse,
        // when the loop has long moved on. The map is captured by reference and must outlive that
        // parse.
        bindings.on(option, [&plain, option](const char* value) { plain[option] = value; });
    }
    bindings.on("vqsr_model", [&](const char* value) {
        std::map<std::string, std::string> values;
        parseKeyValueMap(value, ",", "=", values);
        auto model = std::make_unique<VqsrModel>();
        if (!model->parseParams(values)) {
            PLX_THROW(std::invalid_argument, "%s: Failed to parse recal model \"%s\"\n", name,
                      value);
        }
        // The at() call relies on parseParams having left a var_type in params. The name built
        // from it is what init() reports if the model fails to load.
        const std::string& typeText = model->params.at("var_type");
        model->name = "vqsl_model_" + typeText;
        for (const auto& other : models) {
            // varType is a set of bits. Equal sets also overlap, so equality is tested first to
            // give the more exact message. Sets 3 and 1 share bit 1 and conflict, while 1 and 2
            // may stand together. As a result, no more than one model applies to a record.
            if (other->varType == model->varType) {
                PLX_THROW(std::invalid_argument, "%s: Duplicated vqsr model for var_type %s\n",
                          name, typeText);
            }
            if (other->varType & model->varType) {
                PLX_THROW(std::invalid_argument,
                          "%s: vqsr model for var_type %s is conflicting with some other vqsr "
                          "model var_type %s\n",
                          name, typeText, other->params.at("var_type"));
            }
        }
        models.push_back(std::move(model));
    });
    bindings.on("ignore_input_filters", [&](const char* value) {
        std::vector<std::string> pieces;
        splitString(value, ",", pieces);
        for (std::string& piece : pieces) {
            // A dot is VCF's mark for a missing value and no filter name, so it is left out:
            // "LowQual,.,q10" adds LowQual and q10.
            if (piece != ".") ignoredFilters.insert(std::move(piece));
        }
    });
    options.parse(argc, argv, bindings);

    outputPath = outputArgument(argc, argv, optind);
    if (!context->reference)
        throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);
    if (inputPath.empty())
        throwUntranslated<std::invalid_argument>(name + ": missing input vcf file");

    // No --vqsr_model was given, so the separate options form the one model, even if there are
    // none. emplace supplies SNP just where var_type is absent and does not replace a given value.
    if (models.empty()) {
        plain.emplace("var_type", "SNP");
        auto model = std::make_unique<VqsrModel>();
        model->name = name;
        if (!model->parseParams(plain))
            PLX_THROW(std::invalid_argument, "%s: Failed to parse recal model\n", name);
        models.push_back(std::move(model));
    } else if (!plain.empty()) {
        PLX_THROW(std::invalid_argument,
                  "%s: --vqsr_model and other options in [var_type, recal, tranches_file, "
                  "sensitivity, vqslod_cutoff] are exclusive\n",
                  name);
    }

    // Placed after the model list is complete, so that it covers both ways of giving a model. A
    // model without a recalibration path has nothing to compare.
    for (const auto& model : models) {
        if (!model->recalPath.empty() && namesSameFile(inputPath, model->recalPath)) {
            PLX_THROW(std::invalid_argument,
                      "%s: the --vcf file %s is the --recal file %s: a call set is never its own "
                      "recalibration file\n",
                      name, inputPath, model->recalPath);
        }
    }

    context->reference->getContigs(contigs, contigIndex);
    writer = std::make_unique<VCFWriter>(name);
    writer->setParam(GenomeIndex::Param{"vcf", context->mode == kModeSharded, false, false});
}

ApplyVarCal::~ApplyVarCal() = default;

std::vector<std::string> ApplyVarCal::outputs() const {
    if (outputPath.empty()) return {};
    return {outputPath};
}

std::vector<AlgoInput> ApplyVarCal::inputs() const {
    std::vector<AlgoInput> files;
    if (!inputPath.empty()) files.push_back({"--vcf file", inputPath});
    for (const auto& model : models) {
        if (!model->recalPath.empty()) files.push_back({"--recal file", model->recalPath});
        if (!model->tranchesPath.empty())
            files.push_back({"--tranches_file file", model->tranchesPath});
    }
    return files;
}

size_t ApplyVarCal::filesPerEngine() const {
    if (outputPath.empty()) return 0;  // help mode
    return 1 + models.size();
}

// The order matters: the header takes its FILTER lines from the loaded tranches, and the writer
// must be open and know the contigs before lines go out. The engines later copy inputCache, so it
// has to exist before they are created.
void ApplyVarCal::init() {
    Algo::init();
    if (outputPath.empty()) return;  // help mode
    inputCache = std::make_unique<VCFCache>(inputPath.c_str());
    for (const auto& model : models) {
        if (!model->load())
            PLX_THROW(std::invalid_argument, "%s: Failed to load vqsr model\n", model->name);
    }
    writer->open(outputPath.c_str());
    writer->setContigs(contigs);
    writeHeader();
}

void ApplyVarCal::writeText(const std::string& text) {
    if (!writer->writeLine(text.data(), text.size())) {
        PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name, outputPath,
                  writer->errorText());
    }
}

// Hands the lines of a VCF header to the callback one at a time, up to and including the #CHROM
// line, and reads no further. The callback gets the reused line buffer, so it has to copy what it
// wants to keep. A file that ends earlier throws.
void ApplyVarCal::readHeaderLines(const std::string& path,
                                  const std::function<void(std::string&)>& each) {
    std::unique_ptr<IOHandle> handle = openVcfInput(path.c_str());
    if (!handle) {
        throwUntranslated<std::runtime_error>(name + ": Failed to open file " + path + ", " +
                                              std::strerror(errno));
    }
    std::string line;
    bool columns = false;
    while (!columns) {
        // A negative result is a failed read, 0 the end of the file, and a positive one a line.
        // The call to back() below is valid because a line is not empty.
        const int got = readLine(handle.get(), line);
        if (got < 0) {
            throwUntranslated<std::runtime_error>(name + ": Failed to read from file " + path +
                                                  ", " + std::strerror(errno));
        }
        if (got == 0) break;
        // The last line of a file may lack its newline. Callers write lines out unchanged, so
        // without this the next line would be joined to it.
        if (line.back() != '\n') line.push_back('\n');
        columns = startsWith(line, "#CHROM");
        each(line);
    }
    // A stream that broke off can look like one that ended. Asking for the error here, before the
    // handle is closed, keeps it from being reported as a missing #CHROM line.
    if (handle->error()) throwUntranslated<std::runtime_error>(name + ": " + handle->strerror());
    handle->close();
    if (!columns) {
        // A header without its column line would be no VCF.
        PLX_THROW(std::runtime_error, "%s: %s ends before its #CHROM header line\n", name, path);
    }
}

// Merges three sources: INFO and command lines of the recalibration files, FILTER lines made from
// the models, and the input's own header. Because emplace keeps the first line of an ID, a
// definition from the first two replaces the input's line of the same ID.
void ApplyVarCal::writeHeader() {
    // Definitions by ID: the first line of an ID is the one kept.
    std::map<std::string, std::string> filterLines;
    std::map<std::string, std::string> infoLines;
    std::vector<std::string> commandLines;

    for (const auto& model : models) {
        readHeaderLines(model->recalPath, [&](std::string& line) {
            if (startsWith(line, "##INFO")) {
                infoLines.emplace(headerLineId(line), line);
            } else if (startsWith(line, "##PlenarixCommandLine")) {
                commandLines.push_back(line);
            }
        });
        std::string text;
        // appendf adds to the end of text, so the buffer is emptied after each definition;
        // otherwise the next one would contain the previous.
        const auto add = [&] {
            filterLines.emplace(headerLineId(text), text);
            text.clear();
        };
        if (model->truthSensitivityMode()) {
            const auto& t = model->tranches;
            // Neighbouring tranches bound a half-open band, named after the lower one. With
            // minVQSLod -2, 0 and 3 the bands are -2 <= x < 0 and 0 <= x < 3. From 3 upwards no
            // filter is defined, so the last tranche gives no line of its own.
            for (size_t i = 0; i + 1 < t.size(); ++i) {
                appendf(text,
                        "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s "
                        "model at VQS Lod: %f <= x < %f\">\n",
                        t[i]->name.c_str(), variantTypeName(t[i]->model).c_str(), t[i]->minVQSLod,
                        t[i + 1]->minVQSLod);
                add();
            }
            // Scores below the lowest tranche get that tranche's name with a plus sign, x < -2 in
            // the example. A single tranche has no band and yields just this line.
            if (!t.empty()) {
                appendf(text,
                        "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s "
                        "model at VQS Lod < %f\">\n",
                        t[0]->name.c_str(), variantTypeName(t[0]->model).c_str(), t[0]->minVQSLod);
                add();
            }
        } else {
            appendf(text, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n",
                    model->vqslodCutoff);
            add();
        }
        // Added once per model, but the map keeps a single PASS line.
        text = "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n";
        add();
    }

    // The input's lines in order, its definitions merged with those above,
    // and the command lines after the input's own.
    const std::string ownLine = commandLineHeaderLine(name, commandLine);
    // These two flags find the end of the input's block of command lines. The first such line sets
    // commandsBegun, and the first other line after it makes writeCommands() run ahead of it. If
    // the block reaches #CHROM, or there is none, the commands are written just before #CHROM.
    bool commandsBegun = false;
    bool commandsWritten = false;
    const auto writeCommands = [&] {
        for (const std::string& line : commandLines) writeText(line);
        writeText(ownLine);
        commandsWritten = true;
    };
    readHeaderLines(inputPath, [&](std::string& line) {
        if (startsWith(line, "#CHROM")) {
            // This is the first point at which all definitions are known. They come out sorted by
            // ID, FILTER before INFO, wherever they stood in the input.
            for (const auto& entry : filterLines) writeText(entry.second);
            for (const auto& entry : infoLines) writeText(entry.second);
            if (!commandsWritten) writeCommands();
            writeText(line);
            return;
        }
        if (line.find("CommandLine.") != std::string::npos) {
            commandsBegun = true;
        } else if (commandsBegun && !commandsWritten) {
            writeCommands();
        }
        // INFO and FILTER lines are held back instead of written, since a later line must still be
        // checked against their IDs. Other lines, command lines among them, pass straight through
        // in their order.
        if (startsWith(line, "##INFO")) {
            infoLines.emplace(headerLineId(line), line);
        } else if (startsWith(line, "##FILTER")) {
            filterLines.emplace(headerLineId(line), line);
        } else {
            writeText(line);
        }
    });
}

void ApplyVarCal::checkMatches() const {
    // A record the recalibration skipped (filtered, of another type, outside
    // its intervals) has no recalibration record and keeps its FILTER; but a
    // file that none of the records finds is another call set's, and would
    // leave every record as it was read.
    for (size_t m = 0; m < models.size() && m < counts.size(); ++m) {
        // A model that met no eligible record proves nothing and is passed over. One match is
        // enough: 5000 applied with 1 matched is accepted, 5000 with 0 throws.
        if (counts[m].applied == 0 || counts[m].matched > 0) continue;
        PLX_THROW(
            std::runtime_error,
            "%s: none of the %lld records of var_type %s in %s has a record in the "
            "recalibration file %s (at its position, with its END and alleles): the file was made "
            "from another call set\n",
            name, static_cast<long long>(counts[m].applied), variantTypeName(models[m]->varType),
            inputPath, models[m]->recalPath);
    }
}

// The check comes first because it needs the models and their totals, and because a mismatch
// should stop the run before the output is completed. Clearing models afterwards means that
// inputs() and filesPerEngine() no longer count them.
void ApplyVarCal::done() {
    if (outputPath.empty()) return;  // help mode
    checkMatches();
    inputCache.reset();
    for (const auto& model : models) model->release();
    models.clear();
    if (writer) {
        writer->close();
        writer.reset();
    }
    ignoredFilters.clear();
}

void ApplyVarCal::collectStats(std::map<std::string, std::vector<std::string>>& stats) {
    char size[32];
    std::snprintf(size, sizeof size, "%ld", static_cast<long>(getFileSize(outputPath.c_str())));
    stats["output file size"].push_back(size);
}

std::unique_ptr<Algo::Engine> ApplyVarCal::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// Joins one shard to the output: its temporary file is added to the writer and then removed, in
// that order since the file's content is still needed for the first step. The shard's counts are
// added to the run's totals, which checkMatches() judges at the end.
void ApplyVarCal::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    auto* shardResult = dynamic_cast<Result*>(result.get());
    if (!shardResult) {
        PLX_THROW(std::logic_error, "%s: a shard result that is not an ApplyVarCal result", name);
    }
    writer->addTempFile(shardResult, shardResult->path.c_str());
    removeCreated(shardResult->path);
    // The first result gives the totals their size; later calls leave it as it is. Index m means
    // the same model here and in the engines, because they clone the models in order.
    counts.resize(models.size());
    for (size_t m = 0; m < counts.size() && m < shardResult->counts.size(); ++m) {
        counts[m].applied += shardResult->counts[m].applied;
        counts[m].matched += shardResult->counts[m].matched;
    }
}

// --- engine ---

ApplyVarCal::Engine::Engine(AlgoContext* context, ApplyVarCal* algo)
    : Algo::Engine(context, algo), owner_(algo) {
    // An engine works on its own writer, input cache and model clones, so setting a contig or
    // fetching a range in one does not move another. The originals must therefore be ready, which
    // init() sees to.
    writer_ = algo->writer->clone();
    inputCache_ = std::make_unique<VCFCache>(*algo->inputCache);
    for (const auto& model : algo->models) models_.push_back(model->clone());
    counts_.resize(models_.size());
}

ApplyVarCal::Engine::~Engine() = default;

// Starts a temporary file for the shard and points the writer, the input cache and the
// recalibration caches at its contig before the first fetch. A model may have no recalibration
// cache and is then skipped.
void ApplyVarCal::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    const char* contig = context->shard.contig;
    tempPath_ = tempfile(owner_->outputPath, 0);
    writer_->open(tempPath_.c_str());
    writer_->beginContig(contig);
    inputCache_->setContig(contig);
    for (const auto& model : models_) {
        if (model->recalCache) model->recalCache->setContig(contig);
    }
}

// The position and end are passed beside the text, taken from the record's view, so that view must
// still be valid when the record is written.
void ApplyVarCal::Engine::writeRecord(const EditableRecord& record, bool asRead) {
    record.write(line_, asRead);
    if (!writer_->writeLine(line_.data(), line_.size(), record.view->pos, record.view->end)) {
        PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", owner_->name,
                  tempPath_, writer_->errorText());
    }
}

// Handles one step of the shard. Recalibration records and input records are fetched for the same
// range, then each input record that starts in it is written once, in the order the cache returns
// them.
void ApplyVarCal::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    static ProfileCounter* const counter = getProfileCounter("fetch_db");
    ProfileTimer timer(counter);
    start = stepEnd;  // no reads are kept
    for (const auto& model : models_) model->fetchRecal(stepStart, stepEnd);
    records_.clear();
    inputCache_->fetch(stepStart, stepEnd);
    inputCache_->getOverlapping(stepStart, stepEnd, records_);

    for (const VCFRecordView* view : records_) {
        // A record that starts before the step was written by an earlier one.
        if (view->pos < stepStart || view->pos >= stepEnd) continue;
        record_.parse(view);
        // Nothing to recalibrate (no ALT, only REF, "."): written as read.
        if (record_.varTypeBits == 0) {
            writeRecord(record_, true);
            continue;
        }
        // Records that fail a filter outside ignoredFilters skip the models but are still written
        // below, so the output loses no record.
        if (!record_.failsFilters(owner_->ignoredFilters)) {
            // Bit 2 takes precedence: a record with both bits set (3) counts as type 2. A model
            // with varType 2 or 3 then handles it, and one with varType 1 does not.
            const int32_t type = (record_.varTypeBits & 2) ? 2 : 1;
            for (size_t m = 0; m < models_.size(); ++m) {
                if (!(models_[m]->varType & type)) continue;
                // applied counts the records offered to the model and matched those for which
                // apply() reported success. checkMatches() compares the two after all shards are
                // in.
                ++counts_[m].applied;
                if (models_[m]->apply(record_, recal_)) ++counts_[m].matched;
            }
        }
        writeRecord(record_, false);
    }
}

std::unique_ptr<Algo::Result> ApplyVarCal::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    result->path = tempPath_;
    // The swap leaves counts_ with the result's empty vector, so it is sized and zeroed again for
    // the engine's next region. Counts carried over would be added twice by processResult().
    result->counts.swap(counts_);
    counts_.assign(models_.size(), MatchCounts());
    // endContig() records the contig's details in the result, which addTempFile() later receives
    // with the path. The file is closed before the result is handed over, so it is complete when
    // it is read.
    writer_->endContig(result.get());
    writer_->close();
    return result;
}

}  // namespace plx
