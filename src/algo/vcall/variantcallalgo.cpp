// The calling algo's set-up and run phases: the output header, annotation
// selection, the gVCF bands' header lines, annotators, and the merge of the
// engines' per-shard temporary files into the output.
#include "algo/vcall/variantcallalgo.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/partialvcfs.h"
#include "algo/redact.h"
#include "base/check.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "stats/log10math.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/regions/interval.h"

namespace plx {

namespace {

// One bit per run mode, as in supportedModes. init adds these three to the traversal bit that the
// constructor sets.
constexpr int32_t kAllRunModes = (int32_t(1) << kModeTraversal) | (int32_t(1) << kModeSharded) |
                                 (int32_t(1) << kModeNonTraversal);

// The constructor passes these through addInfoAnnotation and ignores the answer, so a name the
// registry does not know is left out silently.
const char* const kDefaultInfoAnnotations[] = {
    "AC",
    "AF",
    "AN",
    "DP",
    "MLEAC",
    "MLEAF",
    "MQ",
    "MQ0",
    "QD",
    "FS",
    "SOR",
    "BaseQRankSum",
    "ClippingRankSum",
    "MQRankSum",
    "ReadPosRankSum",
    "InbreedingCoeff",
    "ExcessHet",
};

// Parsed by init only in gVCF mode, and only when the derived algo has left gqBands empty.
const char* const kDefaultGQBands = "1-60,60-99/10,99";

}  // namespace

// As in the row tables below, the second field is 1 for an option that takes a value and 0 for a
// plain flag such as merge, and a row of nulls ends the table.
const OptionSpec VariantCallAlgo::kAnnotationRows[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec VariantCallAlgo::kConfidenceRows[] = {
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {nullptr, 0, 0, nullptr},
};
// Goes with emitModes 3 in bindCallingOptions, so that the help text and the accepted names agree;
// the gVCF row below goes with 4.
const OptionSpec VariantCallAlgo::kEmitModeRow[] = {
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec VariantCallAlgo::kEmitModeGVCFRow[] = {
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec VariantCallAlgo::kGivenRow[] = {
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec VariantCallAlgo::kMergeRow[] = {
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

namespace {

// emit_mode's names, in the order of the emit modes.
const char* const kEmitModeNames[] = {"variant", "confident", "all", "gvcf"};

}  // namespace

// The bindings keep references to the caller's variables and to this object's fields, so all of
// them must outlive the option parsing. emitModes is the number of leading kEmitModeNames entries
// accepted: 3 leaves out gvcf, 4 takes it in, and more would run past the array.
void VariantCallAlgo::bindCallingOptions(OptionBindings& bindings,
                                         std::vector<std::string>& annotations,
                                         std::string& givenPath, bool& merge, int emitModes) {
    // Appends rather than replaces, so a repeated option adds its names after the earlier ones;
    // setAnnotations later applies them in that order.
    bindings.on("annotation", [&annotations](const char* value) {
                appendAnnotationNames(value, annotations);
            })
        .text("dbsnp", dbsnpPath)
        .real("call_conf", callConf)
        .real("emit_conf", emitConf)
        .choice("emit_mode", emitMode, std::span(kEmitModeNames, size_t(emitModes)),
                ": unknown emit mode ")
        .text("given", givenPath)
        .flag("merge", merge);
}

// Needs a context, whose mode is read without a null check once merge is set. Without merge it
// only stores the output path and returns false, and construction goes on.
bool VariantCallAlgo::takeOutputOrMerge(int argc, char** argv, int first, bool merge,
                                        bool inputsFollow) {
    outputPath = outputArgument(argc, argv, first, merge || inputsFollow);
    if (!merge) return false;
    if (context->mode != kModeNonTraversal) {
        throwUntranslated<std::invalid_argument>(
            name + ": --merge must not have input reference or bam files");
    }
    // argv[first] is the output, so at least one more argument is needed: with first 3 and argc 5
    // the difference is 2 and argv[4] is the single partial file.
    if (argc - first < 2) throwUntranslated<std::invalid_argument>(name + ": no partial files for merge");
    // Filled before the check of the outputs, because inputs() reports the partial files from this
    // list.
    mergePartials.assign(argv + first + 1, argv + argc);
    checkOutputsNow();
    mergePartialFiles(mergePartials);
    return true;
}

// Needs a context with a reference. It must run before init, which looks at givenAlleles to decide
// whether the LowQual filter is declared.
void VariantCallAlgo::openGivenAlleles(const std::string& path) {
    givenAllelesPath = path;
    givenAlleles = std::make_unique<VCFCache>(path.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> indexOf;
    context->reference->getContigs(contigs, indexOf);
    if (!givenAlleles->checkContigs(contigs, indexOf, false)) {
        throwUntranslated<std::invalid_argument>(
            name + ": contigs in vcf " + path + " are not compatible with the reference");
    }
}

// The delegated constructor runs first, so name and header are ready when setCommandLine writes
// the command line into the header.
VariantCallAlgo::VariantCallAlgo(AlgoContext* context, int argc, char** argv)
    : VariantCallAlgo(context, argv[0]) {
    setCommandLine(argc, argv);
}

// Works without a context, a reference or reads: the matching header lines are then simply
// missing. Only traversal is supported at this stage; init widens the set.
VariantCallAlgo::VariantCallAlgo(AlgoContext* context, const std::string& name)
    : Algo(context, name) {
    supportedModes = int32_t(1) << kModeTraversal;
    if (context && context->reference) {
        const FAHandle* reference = context->reference;
        std::vector<Contig> contigs;
        std::map<std::string, int> indexOf;
        reference->getContigs(contigs, indexOf);
        const std::string assembly = guessAssembly(reference->path);
        for (const Contig& contig : contigs) {
            const std::string length = std::to_string(contig.length);
            header.addDefinition("contig", contig.name.c_str(), "length", length.c_str(),
                                 "assembly", assembly.c_str(), static_cast<const char*>(nullptr));
        }
        // Pushed whole: addMeta's line limit would cut a long path.
        header.metaLines.push_back("reference=file://" + reference->path);
    }
    if (context && context->reads && context->reads->mergedHeader) {
        for (const std::string& sample : context->reads->mergedHeader->samples) {
            header.addSample(sample.c_str());
        }
    }
    for (const char* annotation : kDefaultInfoAnnotations) addInfoAnnotation(annotation);
}

VariantCallAlgo::~VariantCallAlgo() = default;

// The first rule found anywhere in the path wins, directories included: "/ref/hg19/b37.fa" gives
// "hg19" because that rule stands before "b37". "GRCh38.fa" holds no "hg38" but matches "h38" and
// so gives "hg38".
std::string VariantCallAlgo::guessAssembly(const std::string& path) {
    static const char* const kRules[][2] = {
        {"hg18", "hg18"}, {"hg19", "hg19"}, {"b36", "b36"},  {"b37", "b37"},
        {"v37", "b37"},   {"hg38", "hg38"}, {"h38", "hg38"},
    };
    for (const auto& rule : kRules) {
        if (path.find(rule[0]) != std::string::npos) return rule[1];
    }
    return "unknown";
}

// The registry is asked before the name is stored, here and in addFormatAnnotation; initAnnotators
// relies on this when it asserts that each selected name has a builder. Adding a name twice
// changes nothing.
bool VariantCallAlgo::addInfoAnnotation(const std::string& name) {
    if (!findInfoAnnotator(name)) return false;
    infoAnnotations_.insert(name);
    return true;
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& name) {
    if (!findFormatAnnotator(name)) return false;
    formatAnnotations_.insert(name);
    return true;
}

// The result tells whether the registry knows the name, not whether it was selected: removing a
// known but unselected name still returns true.
bool VariantCallAlgo::removeInfoAnnotation(const std::string& name) {
    if (!findInfoAnnotator(name)) return false;
    infoAnnotations_.erase(name);
    return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& name) {
    if (!findFormatAnnotator(name)) return false;
    formatAnnotations_.erase(name);
    return true;
}

// Splits at each comma and keeps empty pieces: "AC,,DP" gives "AC", "" and "DP", and an empty
// value gives one empty name. value must not be null.
void VariantCallAlgo::appendAnnotationNames(const char* value, std::vector<std::string>& names) {
    for (const char* p = value;;) {
        const char* comma = std::strchr(p, ',');
        names.emplace_back(p, comma ? size_t(comma - p) : std::strlen(p));
        if (!comma) return;
        p = comma + 1;
    }
}

// Applies the entries in order on top of the current selection, so the order matters: "none" then
// "DP" leaves DP alone, while "DP" then "none" leaves nothing. Empty entries are skipped.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& names) {
    int unknown = 0;
    for (const std::string& entry : names) {
        if (entry.empty()) continue;
        if (entry == "none") {
            infoAnnotations_.clear();
            formatAnnotations_.clear();
            continue;
        }
        const bool remove = entry[0] == '!';
        const std::string annotation = remove ? entry.substr(1) : entry;
        // INFO is tried first and || stops at the first success, so a name known to both
        // registries changes only the INFO selection.
        const bool known =
            remove ? removeInfoAnnotation(annotation) || removeFormatAnnotation(annotation)
                   : addInfoAnnotation(annotation) || addFormatAnnotation(annotation);
        // Counted instead of thrown at once, so that one run reports each unknown name. The known
        // entries have already been applied when the exception leaves.
        if (!known) {
            PLX_PRINT_ERROR("%s: unknown annotation %s\n", name.c_str(), annotation.c_str());
            ++unknown;
        }
    }
    if (unknown) PLX_THROW(std::invalid_argument, "%s: unknown annotations\n", name.c_str());
}

// Joins the arguments with single spaces and without quoting, so an argument that contains spaces
// cannot be told apart from several in the header line.
void VariantCallAlgo::setCommandLine(int argc, char** argv) {
    std::string command = (context ? context->commandLine : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) {
        command += ' ';
        command += argv[i];
    }
    // Inputs given as URLs may carry credentials: the header is no place for them.
    addCommandLineHeader("\"" + redactCommandLine(command) + "\"");
}

void VariantCallAlgo::addCommandLineHeader(const std::string& command) {
    header.addCommandLine(name, command);
    addShardRecord(header, context);
}

// Turns the selected names into annotators, one per builder however many of its names are
// selected. Meant to run once, after the selection and emitMode are final: a second call would
// build new annotators and list the earlier ones again.
void VariantCallAlgo::initAnnotators() {
    const bool gvcf = emitMode == kEmitGVCF;
    std::map<AnnotatorBuilder*, Annotator*> byBuilder;
    auto annotatorOf = [&](AnnotatorBuilder* builder) {
        // A reference to the map's slot, null on the first lookup of a builder; assigning to it
        // below records the new annotator for later names.
        Annotator*& annotator = byBuilder[builder];
        if (!annotator) {
            ownedAnnotators_.push_back(builder->create(gvcf));
            annotator = ownedAnnotators_.back().get();
        }
        return annotator;
    };
    for (const std::string& annotation : infoAnnotations_) {
        AnnotatorBuilder* builder = findInfoAnnotator(annotation);
        PLX_ASSERT(builder != nullptr);
        annotatorOf(builder)->infoNames.insert(annotation);
    }
    for (const std::string& annotation : formatAnnotations_) {
        AnnotatorBuilder* builder = findFormatAnnotator(annotation);
        PLX_ASSERT(builder != nullptr);
        annotatorOf(builder)->formatNames.insert(annotation);
    }
    // One annotator per builder, in order of first use; each writes only
    // its own keys, so the order carries no meaning.
    for (const std::unique_ptr<Annotator>& annotator : ownedAnnotators_) {
        // Called only after both loops, when the annotator holds its full sets of INFO and FORMAT
        // names.
        annotator->addHeaderLines(header);
        // A plain pointer into ownedAnnotators_, which keeps ownership; both vectors live as long
        // as the algo.
        annotators_.push_back(annotator.get());
    }
}

// Completes the header, then opens the output and writes it. Everything that adds header lines has
// to come before writeHeader at the end, and what a derived algo sets, such as emitMode, gqBands
// and outputPath, must be in place before the call.
void VariantCallAlgo::init() {
    // Widened before Algo::init, so the base sees the full set of modes.
    supportedModes |= kAllRunModes;
    Algo::init();
    const int32_t mode = context ? context->mode : kModeTraversal;
    // No writer is made in these modes; done then has nothing to close unless a merge made one.
    if (mode == kModeHelp || mode == kModeNonTraversal) return;

    // The diploid allele-count model reads these tables without a bound check.
    growLog10Caches(2 * int(header.samples.size()) + 1);

    // Wherever a record under the call confidence can be written: given
    // sites are written whatever their QUAL.
    if (callConf > emitConf || emitMode == kEmitAll || givenAlleles) {
        // With call_conf and emit_conf both 30 in variant mode the filter is not declared;
        // call_conf 30 with emit_conf 10 declares it, since a site of QUAL 20 may then be written.
        header.addDefinition("FILTER", "LowQual", "Description", "\"Low quality\"",
                             static_cast<const char*>(nullptr));
    }
    if (variantTypes & kAlleleBreakend) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpPath.empty()) {
        // Opened and checked before the output writer exists, so a mismatch with the reference
        // stops the run before any output is created. Without a reference the contigs are not
        // compared.
        dbsnp_ = std::make_unique<VCFCache>(dbsnpPath.c_str(), GenomeIndex::Param());
        if (context && context->reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> indexOf;
            context->reference->getContigs(contigs, indexOf);
            if (!dbsnp_->checkContigs(contigs, indexOf, false)) {
                PLX_THROW(std::invalid_argument,
                          "%s: contigs in vcf %s are not compatible with the reference\n",
                          name.c_str(), dbsnpPath.c_str());
            }
        }
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* format : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(format);
    if (emitMode == kEmitGVCF) {
        // Zero samples are refused as well as several.
        if (header.samples.size() != 1) {
            PLX_THROW(std::invalid_argument,
                      "%s: Only a single sample is allowed in GVCF emit mode\n", name.c_str());
        }
        header.addDefinition("ALT", "NON_REF", "Description",
                             "\"Represents any possible alternative allele at this location\"",
                             static_cast<const char*>(nullptr));
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        if (gqBands.empty()) parseGQBands(gqBands, kDefaultGQBands);
        int32_t low = 0;
        // Each bound ends one half-open band and starts the next, so the bounds must ascend.
        // Bounds 10 and 20 give GVCFBlock0-10 with minGQ 0 and maxGQ 10, then GVCFBlock10-20; no
        // line is written for GQ values from the last bound up.
        for (int32_t bound : gqBands) {
            char key[64];
            char value[256];
            std::snprintf(key, sizeof key, "GVCFBlock%d-%d", low, bound);
            std::snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", low,
                          bound);
            header.addMeta(key, value);
            low = bound;
        }
    }
    // Must precede the writer, since the annotators add their own header lines.
    initAnnotators();

    const GenomeIndex::Param param{"vcf", mode == kModeSharded, emitMode == kEmitGVCF, false};
    writer = createOutputWriter(name, outputPath, splitGroups, header, param);
    const auto assemblies = header.getContigsByAssembly();
    // Takes the first assembly group only. The constructor gives all reference contigs the same
    // assembly, so they fall into one group.
    if (!assemblies.empty()) writer->setContigs(assemblies.begin()->second);
    // Written after createOutputWriter, which may itself add a line to the header.
    writer->writeHeader(header);
}

// The written path is read after close and before the writer is released. With the writer gone, a
// second call does nothing.
void VariantCallAlgo::done() {
    if (!writer) return;
    writer->close();
    writtenPath_ = writer->writtenPath();
    writer.reset();
}

// Merges one shard's calls into the output. The calls must come in genome order, since each shard
// is compared with the one merged before it and its file is appended to the output.
void VariantCallAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    auto* shardResult = dynamic_cast<Result*>(result.get());
    if (!shardResult) {
        PLX_THROW(std::logic_error, "%s: a shard result that is not a variant-call result", name);
    }
    // A run that also rewrites reads traverses the unplaced ones, where
    // nothing is called: that shard's edge marks would name a contig no VCF
    // header lists.
    if (shard && std::strcmp(shard->contig, "NO_COOR") == 0) {
        // The temporary file still has to go although nothing is merged from it; lastShard_ stays
        // at the last placed shard.
        if (!shardResult->tempPath.empty()) removeCreated(shardResult->tempPath);
        return;
    }
    // A part of several --shard ranges: where one range ends, or the next
    // begins, inside a traversal interval, a reference block may run on in
    // the files of the ranges between. Where the calls of one range ran on
    // past the next one's start, the ranges between lie inside them and
    // hold nothing: the two join as neighbours.
    auto* gvcf = dynamic_cast<GVCFWriter*>(writer.get());
    // Only a sharded gVCF run with an earlier shard to compare with can have such a gap.
    if (gvcf && shard && lastShard_.contig && context && context->mode == kModeSharded) {
        const bool sameContig = std::strcmp(shard->contig, lastShard_.contig) == 0;
        // After a shard that ended at 2000, one starting at 2000 follows directly. One starting at
        // 5000 on the same contig follows only if the blocks written so far reach past 5000.
        const bool follows =
            sameContig && (shard->start == lastShard_.end || gvcf->reachesPast(shard->start));
        if (!follows) {
            // With a traversal interval of [0, 10000), a range ending at 2000 and the next
            // starting at 5000, both edges lie inside the interval and both flags are true. A
            // range that ends exactly at the interval's end leaves this one false.
            const bool edgeBefore = lastShard_.interval && lastShard_.end < lastShard_.interval->end;
            const bool edgeAfter =
                sameContig && shard->interval && shard->start > shard->interval->start;
            // Has to happen before addTempFile below, so that the break falls between the two
            // ranges' records.
            gvcf->breakPart(edgeBefore, edgeAfter);
        }
    }
    // Updated only after the comparison above, which needs the previous shard.
    if (shard) lastShard_ = *shard;
    if (writer) writer->addTempFile(shardResult, shardResult->tempPath.c_str());
    // Removed only after addTempFile has returned, as the writer reads the file by its path.
    if (!shardResult->tempPath.empty()) removeCreated(shardResult->tempPath);
}

// Standard output, given as "-", or an empty path yields an empty list, split groups included.
std::vector<std::string> VariantCallAlgo::outputs() const {
    std::vector<std::string> paths;
    if (outputPath.empty() || outputPath == "-") return paths;
    paths.push_back(outputPath);
    // A sharded run writes one partial file; the split comes with the merge.
    if (context && context->mode == kModeSharded) return paths;
    // The group key is itself the output path of that group's file.
    for (const auto& [group, samples] : splitGroups) paths.push_back(group);
    return paths;
}

// Lists only what has been set, each path with the option it came from. The given, split and merge
// paths are stored when those files are taken up, so the list grows during construction.
std::vector<AlgoInput> VariantCallAlgo::inputs() const {
    std::vector<AlgoInput> files;
    if (!dbsnpPath.empty()) files.push_back({"--dbsnp file", dbsnpPath});
    if (!givenAllelesPath.empty()) files.push_back({"--given file", givenAllelesPath});
    if (!splitConfigPath.empty()) files.push_back({"--split_by_sample file", splitConfigPath});
    for (const std::string& path : mergePartials) files.push_back({"--merge partial file", path});
    return files;
}

void VariantCallAlgo::collectStats(std::map<std::string, std::vector<std::string>>& stats) {
    // Indexing creates the entry, so the statistic appears with an empty list when there are no
    // input files.
    std::vector<std::string>& inputs = stats["input file size"];
    for (const std::string& file : inputFiles) {
        inputs.push_back(std::to_string(getFileSize(file.c_str())));
    }
    stats["output file size"].push_back(std::to_string(getFileSize(outputPath.c_str())));
}

// A rough size: a fixed 1024 bytes plus 16 for each position held in the two edge blocks. A first
// block over [100, 150) and an empty last one give 1024 + 800 = 1824.
int64_t VariantCallAlgo::Result::memoryEstimate() const {
    auto held = [](const GQBlock& block) {
        // A block may have start above end, when a variant covers the stretch or no block has
        // begun; the unsigned difference would then wrap to a huge value, so it counts as 0.
        return block.start < block.end ? int64_t(block.end - block.start) : int64_t(0);
    };
    return 1024 + 16 * held(first) + 16 * held(last);
}

}  // namespace plx
