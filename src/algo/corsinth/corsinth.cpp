/*
 * Runs a small-variant stage and an SV evidence stage over one traversal, then calls SVs and
 * merges the outputs. The constructor parses the arguments and builds the stages the settings call
 * for, and init prepares them. Each Engine drives one engine per stage over the same shard, and
 * processResult hands the two halves of its result back to their stages. done then finishes the
 * stages, keeps their paths and parameters, and runs SV calling and the merge. A merge of partial
 * files bypasses this and completes in the constructor, while an SV-solver run starts from
 * evidence files it is given.
 */
#include "algo/corsinth/corsinth.h"

#include <algorithm>
#include <stdexcept>

#include "algo/corsinth/svmerge.h"
#include "base/errorformat.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

TemplateAlgoBuilder<Corsinth> corsinthBuilder("Corsinth", "Corsinth");

}  // namespace

Corsinth::Corsinth(AlgoContext* context, int argc, char** argv)
    : Algo(context, argc > 0 && argv[0] ? argv[0] : "Corsinth") {
    supportedModes = int32_t(1) << kModeTraversal;
    // A null context is read as a plain traversal with an empty driver command line; init and done
    // use the same fallback.
    const int32_t mode = context ? context->mode : kModeTraversal;
    settings_ = parseCorsinthOptions(mode, context ? context->commandLine : std::string(), argc, argv);
    if (settings_.help) {
        supportedModes |= int32_t(1u << kModeHelp);
        return;
    }
    const CorsinthSettings& s = settings_;
    // A merge run joins the partial files of sharded runs and is done.
    if (s.mergeMode != CorsinthSettings::kNoMerge) {
        // The parser admits a merge only in kModeNonTraversal, where init and done return at once,
        // so the outputs are checked and written before the constructor returns.
        checkOutputsNow();
        mergeSVPartialFiles(s.mergeMode, s.partialFiles, s.output, name);
        return;
    }
    // The small stage is built even when snv_indel is disabled: done still takes smallVcfPath_
    // from it, and only its engines are left out.
    if (!s.svSolver) {
        small_ = std::make_unique<ZAvuzevuredoNovo>(context, "Corsinth", s.param, s.inputs,
                                                     s.tmpOutput);
        if (!s.svDisabled) sv_ = std::make_unique<TNsv>(context, "Corsinth", s.sv, s.svStrings);
    }
    supportedModes |= int32_t(1) << kModeSharded;
}

Corsinth::~Corsinth() = default;

void Corsinth::init() {
    const int32_t mode = context ? context->mode : kModeTraversal;
    if (mode == kModeNonTraversal || mode == kModeHelp) return;
    Algo::init();
    if (small_) small_->init();
    if (sv_) sv_->init();
}

void Corsinth::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    // A null result fails the cast as well, so it throws just like a result of a foreign type.
    auto* parts = dynamic_cast<Result*>(result.get());
    if (!parts) {
        PLX_THROW(std::logic_error, "%s: a shard result that is not a Corsinth result", name);
    }
    if (settings_.svSolver) return;
    // Ownership of each part moves to its stage. A part is null when its engine was left out, and
    // that stage then gets no call for the shard.
    if (parts->small && small_) small_->processResult(shard, std::move(parts->small));
    if (parts->sv && sv_) sv_->processResult(shard, std::move(parts->sv));
}

void Corsinth::done() {
    const int32_t mode = context ? context->mode : kModeTraversal;
    if (mode == kModeNonTraversal || mode == kModeHelp) return;
    if (sv_) {
        // The parameters and tumor id are copied out first and the written paths after
        // sv_->done(), all before reset() destroys the stage that holds them.
        svStageParams_ = sv_->param;
        svTumorId_ = sv_->tumorSampleId;
        sv_->done();
        // A named evidence file is an output: until the run's commit it is
        // read where it was written.
        svDataPath_ = sv_->dataWrittenPath;
        svMatePath_ = sv_->mateWrittenPath;
        sv_.reset();
        svStageWanted_ = true;
    } else if (settings_.svSolver) {
        // The evidence files are the given ones; the stage is built only to
        // check the samples and settle its parameters. Its init is left out:
        // it would open sorters over those very files.
        TNsv stage(context, "Corsinth", settings_.sv, settings_.svStrings);
        svStageParams_ = stage.param;
        svTumorId_ = stage.tumorSampleId;
        // These are the --sv_data_tmp_output and --sv_mate_tmp_output values, which the parser
        // insists on for an SV-solver run.
        svDataPath_ = settings_.svStrings[3];
        svMatePath_ = settings_.svStrings[4];
        svStageWanted_ = true;
    }
    if (small_) {
        small_->done();
        smallVcfPath_ = small_->writtenPath();
        small_.reset();
    } else if (settings_.svSolver) {
        smallVcfPath_ = settings_.inputs.output;
    }
    // A sharded run leaves the small-variant VCF at the output and the
    // evidence files at their given paths; the merge runs and an SV-solver
    // run finish it.
    if (mode == kModeSharded) return;
    // Without the SV detector the small variants went to the output.
    if (settings_.svDisabled) return;
    SVOutputMerge merge;
    merge.name = name;
    merge.smallVcfPath = smallVcfPath_;
    merge.outputPath = settings_.output;
    merge.maskExt = settings_.sv_mask_ext;
    merge.reference = context ? context->reference : nullptr;
    merge.dataEvidencePath = svDataPath_;
    merge.mateEvidencePath = svMatePath_;
    // The three Given flags tell files the user named from temporary ones. Without --pre_output,
    // inputs.output is empty, so smallVcfGiven is false although smallVcfPath still comes from the
    // stage.
    merge.smallVcfGiven = !settings_.inputs.output.empty();
    merge.dataEvidenceGiven = !settings_.svStrings[3].empty();
    merge.mateEvidenceGiven = !settings_.svStrings[4].empty();
    merge.keepTmpOutput = settings_.keepTmpOutput;
    if (svStageWanted_) {
        SVStageRun run;
        run.name = name;
        run.pool = context ? context->pool : nullptr;
        run.outputPath = settings_.output;
        run.tempDir = context ? context->tempDir : std::string();
        run.dataEvidencePath = svDataPath_;
        run.mateEvidencePath = svMatePath_;
        // param holds the values as parsed, stageParam those read back from the evidence stage.
        run.param = settings_.sv;
        run.stageParam = svStageParams_;
        // Normal comes first, then tumor, as the parser fills svStrings[0] and [1].
        run.samples = {settings_.svStrings[0], settings_.svStrings[1]};
        run.mapCommand = settings_.sv_map_cmd;
        run.outputPileup = settings_.output_sv_pileup;
        run.debug = settings_.sv_debug;
        run.reference = context ? context->reference : nullptr;
        run.reads = context ? context->reads : nullptr;
        run.tumorSampleId = svTumorId_;
        merge.svVcfPath = runSVStage(run);
    }
    mergeSVOutputs(merge);
}

std::unique_ptr<Algo::Engine> Corsinth::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void Corsinth::collectStats(std::map<std::string, std::vector<std::string>>& stats) {
    stats["output file size"].push_back(std::to_string(getFileSize(settings_.output.c_str())));
}

std::vector<std::string> Corsinth::outputs() const {
    std::vector<std::string> files;
    if (settings_.help || settings_.output.empty()) return files;
    files.push_back(settings_.output);
    if (settings_.mergeMode == CorsinthSettings::kNoMerge) {
        for (const std::string& path : {settings_.svStrings[3], settings_.svStrings[4]}) {
            // In an SV-solver run these two files are read, so inputs() lists them instead; with
            // SV off there is no evidence stage to write them.
            if (!path.empty() && !settings_.svDisabled && !settings_.svSolver) files.push_back(path);
        }
        // The small variants of a run that goes on to the SV stage.
        const std::string& small = settings_.inputs.output;
        // In a sharded run or with SV off the parser sets inputs.output to the output itself; the
        // comparison keeps that path from being listed twice.
        if (!settings_.svSolver && !small.empty() && small != settings_.output) files.push_back(small);
    }
    return files;
}

std::vector<AlgoInput> Corsinth::inputs() const {
    std::vector<AlgoInput> files;
    if (settings_.help) return files;
    const ZAvuzevuredo::Inputs& in = settings_.inputs;
    if (!in.dbsnp.empty()) files.push_back({"--dbsnp file", in.dbsnp});
    for (const std::string& path : in.cosmic) files.push_back({"--cosmic file", path});
    for (const std::string& path : in.pon) files.push_back({"--pon file", path});
    if (!in.givenAlleles.empty()) files.push_back({"--given file", in.givenAlleles});
    if (settings_.svSolver) {
        files.push_back({"--pre_output file", in.output});
        files.push_back({"--sv_data_tmp_output file", settings_.svStrings[3]});
        files.push_back({"--sv_mate_tmp_output file", settings_.svStrings[4]});
    }
    const int32_t merge = settings_.mergeMode;
    const char* partial = merge == CorsinthSettings::kMergeSvData   ? "--merge_sv_data partial file"
                          : merge == CorsinthSettings::kMergeSvMate ? "--merge_sv_mate partial file"
                                                                    : "--merge partial file";
    if (merge != CorsinthSettings::kNoMerge) {
        for (const std::string& path : settings_.partialFiles) files.push_back({partial, path});
    }
    return files;
}

Corsinth::Engine::Engine(AlgoContext* context, Corsinth* algo)
    : Algo::Engine(context, algo), svSolver_(algo->settings_.svSolver) {
    if (svSolver_) return;
    if (algo->small_ && !algo->settings_.snvDisabled) small_ = algo->small_->createEngine(context);
    if (algo->sv_) sv_ = algo->sv_->createEngine(context);
}

// Drops the small-variant engine first. Plain member destruction runs in reverse declaration order
// and would drop sv_ first.
Corsinth::Engine::~Engine() {
    small_.reset();
    sv_.reset();
}

void Corsinth::Engine::beginRegion() {
    if (svSolver_) {
        Algo::Engine::beginRegion();
        return;
    }
    // Starts from an empty range so that the first engine sets both ends and the second can only
    // widen it. Engines asking for 900 to 2100 and 1000 to 2500 give 900 to 2500.
    start = 0xFFFFFFFFu;
    end = 0;
    for (Algo::Engine* engine : {small_.get(), sv_.get()}) {
        if (!engine) continue;
        engine->beginRegion();
        start = std::min(start, engine->start);
        end = std::max(end, engine->end);
    }
}

void Corsinth::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    if (svSolver_) {
        start = stepStart;
        return;
    }
    // The engine that lags furthest decides: with stepEnd 5000 and engines at 4800 and 4950, start
    // becomes 4800. Without engines it stays at stepEnd.
    start = stepEnd;
    for (Algo::Engine* engine : {small_.get(), sv_.get()}) {
        if (!engine) continue;
        engine->processReads(stepStart, stepEnd);
        start = std::min(start, engine->start);
    }
}

std::unique_ptr<Algo::Result> Corsinth::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    if (svSolver_) return result;
    if (small_) {
        std::unique_ptr<Algo::Result> part = small_->endRegion();
        // A part of another type is not moved and dies with this block, leaving the field null,
        // which processResult skips.
        if (dynamic_cast<ZAvuzevuredo::Result*>(part.get())) result->small = std::move(part);
    }
    if (sv_) {
        std::unique_ptr<Algo::Result> part = sv_->endRegion();
        if (dynamic_cast<TNsv::Result*>(part.get())) result->sv = std::move(part);
    }
    return result;
}

}  // namespace plx
