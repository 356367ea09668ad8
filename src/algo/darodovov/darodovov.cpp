// The DAROdovov algo: its options, the gVCF input list, the opening and
// checking of the inputs spread over the pool, the merge of their headers
// and samples with per-sample ploidies, and its registration.
#include "algo/darodovov/darodovov.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/optiontable.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/inputrefused.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {

namespace {

// A row with a null name ends the table, here and in the two tables below.
const OptionSpec kInputRow[] = {
    {"vcf", 1, 'v', "Input gVCF file"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kAltAllelesRow[] = {
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kSampleRows[] = {
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Above this many inputs the header merge reports progress and the indexes
// keep a contig's data only while a reader uses it.
constexpr size_t kManyInputs = 100;

// The meta-line prefix that marks a gVCF's reference-block bands.
constexpr char kGVCFBlockPrefix[] = "GVCFBlock";
// sizeof counts the terminating NUL, so 10 - 1 leaves the 9 characters of the prefix.
constexpr size_t kGVCFBlockPrefixLength = sizeof kGVCFBlockPrefix - 1;

bool isGVCFBlockLine(const std::string& meta) {
    // Just the first 9 characters are compared, so a line such as "GVCFBlock0-1=..." matches
    // whatever follows the prefix. A shorter line compares unequal and does not throw.
    return meta.compare(0, kGVCFBlockPrefixLength, kGVCFBlockPrefix) == 0;
}

// Entries of a comma-separated value; 0 for a missing one (".", empty).
int32_t listLength(const char* text, int32_t length) {
    if (length <= 0 || (length == 1 && text[0] == '.')) return 0;
    // One more than the number of commas: "A,<NON_REF>" has one comma and gives 2, a PL of
    // "0,30,300" gives 3.
    return int32_t(std::count(text, text + length, ',')) + 1;
}

// The paths listed on standard input, one per line of any length; empty
// lines are passed over.
void readPathsFromStandardInput(std::vector<std::string>& paths) {
    char* line = nullptr;
    size_t capacity = 0;
    // getline returns -1 at end of input or on an error, so the result must stay signed. It grows
    // the buffer as needed and reuses it for the next line.
    for (ssize_t got; (got = ::getline(&line, &capacity, stdin)) >= 0;) {
        size_t length = size_t(got);
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
        // The bytes are copied into a new string because the next getline overwrites the buffer.
        if (length > 0) paths.emplace_back(line, length);
    }
    std::free(line);
}

// The message of a failure without its trailing newline.
std::string messageOf(const std::exception& e) {
    // Callers print the text with a newline of their own, so one carried by the exception would
    // leave a blank line.
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// What every input is checked against.
struct InputCheck {
    GenomeIndex::Param param;
    // Both pointers refer to locals of mergeVCFHeaders, which waits for its tasks before it
    // returns.
    const std::vector<Contig>* contigs = nullptr;
    const std::map<std::string, int>* contigIndex = nullptr;
};

// Opens and checks the inputs [first, last), merges their headers into
// merged and sets their samples' ploidies from the first data line.
void prepareInputs(const std::vector<std::string>& paths, size_t first, size_t last,
                   const InputCheck& check, std::vector<std::unique_ptr<VCFCache>>& caches,
                   std::vector<std::vector<int32_t>>& sampleMaps, VCFHeader& merged,
                   std::vector<int32_t>& mergedPloidies) {
    VCFHeader header;
    std::vector<char> buffer;
    for (size_t i = first; i < last; ++i) {
        const std::string& path = paths[i];
        // Ranges do not overlap and the vectors are sized beforehand, so tasks running in parallel
        // write different slots of caches and sampleMaps and need no lock.
        caches[i] = std::make_unique<VCFCache>(path.c_str(), check.param);
        VCFCache& cache = *caches[i];
        const VCFRecordView* record = cache.readFirstRecord(header, buffer);

        // This failure has its own exception type, which lets mergeVCFHeaders report a refused
        // input apart from other failures.
        if (!cache.checkHeaderContigs(header, *check.contigs, *check.contigIndex, true)) {
            throwUntranslated<InputRefused>("contigs in vcf " + path +
                                            " are not compatible with the reference");
        }
        // The lookup takes the cursor by reference, so it is set back to 0 before the second
        // search.
        size_t cursor = 0;
        const bool nonRef = header.findDefinition("ALT", "NON_REF", cursor) != nullptr;
        cursor = 0;
        const bool end = header.findDefinition("INFO", "END", cursor) != nullptr;
        const bool blocks =
            std::any_of(header.metaLines.begin(), header.metaLines.end(), isGVCFBlockLine);
        // All three marks are required: the <NON_REF> ALT, the INFO END key and at least one
        // GVCFBlock meta line. A plain VCF that lacks one of them stops the run.
        if (!nonRef || !end || !blocks) {
            throwUntranslated<std::invalid_argument>("Input file " + path + " is not a gvcf file");
        }

        std::vector<int> sampleMap;
        if (!merged.merge(header, sampleMap)) {
            throwUntranslated<std::invalid_argument>("Incompatible input file " + path);
        }
        // Entry j is the index in merged of this input's sample column j. With a pool, merged is
        // the range's own header, and mergeVCFHeaders translates the indexes again later.
        sampleMaps[i].assign(sampleMap.begin(), sampleMap.end());
        // An input without samples adds only its header. Going on would dereference the end
        // iterator that max_element returns for an empty list.
        if (sampleMap.empty()) continue;

        const int32_t largest = *std::max_element(sampleMap.begin(), sampleMap.end());
        // Samples new to the list start as diploid and keep that when no genotype below says
        // otherwise.
        if (mergedPloidies.size() <= size_t(largest)) mergedPloidies.resize(size_t(largest) + 1, 2);
        // Without a data line there is no genotype to read, so the ploidies stay as they are.
        if (!record) continue;
        const char* alt = record->column(VCFRecordView::kAlt);
        // <NON_REF> counts as an ALT here, because PL has values for its genotypes too.
        const int32_t nAlts = listLength(alt, int32_t(std::strlen(alt)));
        VCFFieldIterator field;
        for (size_t j = 0; j < sampleMap.size(); ++j) {
            const char* gt = nullptr;
            int32_t gtLength = 0;
            int32_t plCount = 0;
            // GT and PL are both collected before the ploidy is worked out, so their order in
            // FORMAT does not matter.
            for (field.init(record, int(j)); field.count > 0; field.next()) {
                const std::string_view key(field.key, size_t(field.keyLength));
                if (key == "GT") {
                    gt = field.value;
                    gtLength = field.valueLength;
                } else if (key == "PL") {
                    plCount = listLength(field.value, field.valueLength);
                }
            }
            if (!gt) continue;
            // The PL count matters when GT calls no allele. With "./." and two ALTs there are 3
            // alleles: 6 PL values mean ploidy 2, and 10 mean ploidy 3.
            const int32_t ploidy = genotypePloidy(gt, gtLength, plCount, nAlts);
            // A result of 0 or less means the ploidy could not be told, and the earlier value
            // stays.
            if (ploidy > 0) mergedPloidies[size_t(sampleMap[j])] = ploidy;
        }
    }
}

}  // namespace

static TemplateAlgoBuilder<DAROdovov> darodovovBuilder("DAROdovov", "Rivavozeze");

DAROdovov::DAROdovov(AlgoContext* context, int argc, char** argv)
    : VariantCallAlgo(context, argc, argv) {
    OptionTable options({kAnnotationRows, kInputRow, kConfidenceRows, kEmitModeRow, kAltAllelesRow,
                         kMergeRow, kSampleRows});
    // Help returns before parsing, so it needs neither inputs nor a reference.
    if (helpRequested()) {
        const char* n = argv[0];
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                     "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n",
                     n, n);
        std::fprintf(stderr, "Or,\n");
        std::fprintf(stderr,
                     "  driver -r reference.fasta [driver_options] \\\n"
                     "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                     n);
        std::fprintf(stderr, "Options for %s:\n", n);
        options.printUsage(stderr, nullptr);
        return;
    }

    bool merge = false;
    std::string givenPath;  // not among this algo's rows
    OptionBindings bindings(name);
    bindCallingOptions(bindings, annotations, givenPath, merge, 3);
    bindings
        .list("vcf", inputFiles)
        // A value beyond int32 would wrap into a negative limit.
        .bounded("max_alt_alleles", maxAltAlleles, 0, INT32_MAX)
        .on("split_by_sample", [this](const char* value) { loadSplitConfig(value); })
        .flag("uniquify_samples", uniquifySamples);
    options.parse(argc, argv, bindings);
    // When this returns true the constructor ends here, and the checks for gVCF inputs and a
    // reference below do not apply.
    if (takeOutputOrMerge(argc, argv, optind, merge, true)) return;

    auto fail = [&bindings](const std::string& text) { bindings.fail(text); };
    // argv[optind] is the output path, so inputs start one later. They follow those given with -v,
    // and this order decides the order of the merged samples.
    for (int i = optind + 1; i < argc; ++i) inputFiles.emplace_back(argv[i]);
    // "-" stands for standard input only as the last entry. It is removed and the listed paths
    // take its place; anywhere else it stays an ordinary path.
    if (!inputFiles.empty() && inputFiles.back() == "-") {
        inputFiles.pop_back();
        readPathsFromStandardInput(inputFiles);
    }
    if (inputFiles.empty()) fail(": missing input vcf files");

    // A repeated path only draws a warning here. Repeated sample names are dealt with in
    // mergeVCFHeaders.
    std::map<std::string, int> uses;
    for (const std::string& path : inputFiles) ++uses[path];
    for (const auto& [path, count] : uses) {
        if (count > 1) {
            std::fprintf(stderr, "Warning: %s: input file %s specified more than once\n",
                         name.c_str(), path.c_str());
        }
    }

    if (!context->reference) fail(": missing reference");
    if (context->mode == kModeTraversal || context->mode == kModeSharded) checkPartialInputs();
    // The samples are the inputs'; reads given to the driver are not used.
    header.samples.clear();
}

DAROdovov::~DAROdovov() = default;

std::vector<AlgoInput> DAROdovov::inputs() const {
    std::vector<AlgoInput> files = VariantCallAlgo::inputs();
    // A merge lists its partial files among the statistics' inputs.
    if (mergePartials.empty()) {
        for (const std::string& path : inputFiles) files.push_back({"gVCF input file", path});
    }
    return files;
}

void DAROdovov::init() {
    const int32_t mode = context ? context->mode : kModeTraversal;
    // The merge comes before the base's init, so the output header, ploidies and annotation names
    // are in place by then. Help and non-traversal runs open no gVCF.
    if (mode != kModeHelp && mode != kModeNonTraversal) {
        mergeVCFHeaders();
    }
    VariantCallAlgo::init();
}

// Without a pool, one range covering all inputs merges straight into the output header. With a
// pool, each range merges into a header of its own, and these are then joined in input order, so
// the sample order does not depend on which task ends first.
void DAROdovov::mergeVCFHeaders() {
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);

    const size_t n = inputFiles.size();
    const bool verbose = n > kManyInputs;
    InputCheck check;
    check.param = GenomeIndex::Param{"", false, true, verbose};
    check.contigs = &contigs;
    check.contigIndex = &contigIndex;

    // All per-input slots exist before any task starts; resizing while tasks run would move them.
    sampleMaps.assign(n, {});
    inputCaches.clear();
    inputCaches.resize(n);
    ploidies.clear();

    // Each range's outcome: its header and ploidies, or the first failure.
    struct Range {
        size_t first = 0;
        size_t last = 0;
        VCFHeader header;
        std::vector<int32_t> ploidies;
        std::string failure;
        bool failed = false;
        bool refused = false;  // an input not read in its form: a set-up error
    };
    // Exceptions are turned into fields of the range, so the other ranges run to their end and the
    // caller picks which failure to report.
    auto run = [&](Range& range, VCFHeader& into, std::vector<int32_t>& intoPloidies) {
        try {
            prepareInputs(inputFiles, range.first, range.last, check, inputCaches, sampleMaps, into,
                          intoPloidies);
        } catch (const std::exception& e) {
            range.failure = messageOf(e);
            range.failed = true;
            // Only the text of the exception is kept, so its type has to be noted here for raise.
            range.refused = dynamic_cast<const InputRefused*>(&e) != nullptr;
        }
    };
    // Prints the detailed cause, then throws a general message of the matching type. It does not
    // return.
    auto raise = [this](const Range& range) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), range.failure.c_str());
        const std::string text = name + ": Failed to open some input vcf files";
        if (range.refused) throwUntranslated<InputRefused>(text);
        throwUntranslated<std::runtime_error>(text);
    };

    thread_coop* pool = context->pool;
    if (!pool) {
        Range all;
        all.last = n;
        run(all, header, ploidies);
        if (all.failed) raise(all);
    } else {
        if (verbose) std::fprintf(stderr, "Preparing input files\n");
        // T contiguous ranges in input order, the first ones one input longer.
        const size_t threads = std::max<size_t>(pool->threadCount(), 1);
        // Rounded up. With 10 inputs and 4 threads, longer is 3 and longCount is 10 - 4 * 2 = 2,
        // giving ranges of 3, 3, 2 and 2. With 3 inputs and 8 threads, longer is 1 and the loop
        // stops after three ranges.
        const size_t longer = (n + threads - 1) / threads;
        const size_t longCount = n - threads * (longer - 1);
        std::vector<Range> ranges;
        for (size_t j = 0, at = 0; j < threads && at < n; ++j) {
            Range& range = ranges.emplace_back();
            range.first = at;
            at += j < longCount ? longer : longer - 1;
            range.last = at;
            // A copy of the output header before any input is merged. The constructor emptied its
            // sample list, so the range's sample indexes start at 0.
            range.header = header;
        }
        std::vector<std::future<void>> futures;
        futures.reserve(ranges.size());
        // Tasks hold references into ranges, so they are submitted only once the vector has its
        // final size.
        for (Range& range : ranges) {
            futures.push_back(pool->submit([&run, &range] { run(range, range.header, range.ploidies); }));
        }
        // The results may be read only after this, and the tasks use locals of this method until
        // then.
        pool->waitAll(futures.begin(), futures.end());
        // Checked in input order, so the failure reported is that of the earliest failing range,
        // not the first in time.
        for (const Range& range : ranges) {
            if (range.failed) raise(range);
        }

        if (verbose) std::fprintf(stderr, "Merging input headers\n");
        std::vector<int> map;
        for (const Range& range : ranges) {
            map.clear();
            // map[k] receives the output index of the range's sample k.
            if (!header.merge(range.header, map)) {
                throwUntranslated<std::invalid_argument>(name + ": Incompatible input file " +
                                                         inputFiles[range.first]);
            }
            for (size_t i = range.first; i < range.last; ++i) {
                // The second step of the translation: a column that prepareInputs mapped to range
                // sample 2 becomes map[2], say 7, in the output.
                for (int32_t& s : sampleMaps[i]) s = map[size_t(s)];
            }
            if (map.empty()) continue;
            const int largest = *std::max_element(map.begin(), map.end());
            if (ploidies.size() <= size_t(largest)) ploidies.resize(size_t(largest) + 1, 2);
            for (size_t k = 0; k < map.size(); ++k) {
                ploidies[size_t(map[k])] = k < range.ploidies.size() ? range.ploidies[k] : 2;
            }
        }
        if (verbose) std::fprintf(stderr, "Input files ready\n");
    }
    // Leaves exactly one entry per output sample; the engines size their likelihoods and
    // attributes by this vector.
    ploidies.resize(header.samples.size(), 2);

    std::map<std::string, int> uses;
    for (const std::string& sample : header.samples) ++uses[sample];
    // Fewer distinct names than samples means a repeat: A, B, A gives 2 names for 3 samples.
    if (uses.size() < header.samples.size()) {
        if (uniquifySamples) {
            header.uniquifySamples();
        } else {
            // Lists every input that holds a repeated name before throwing, so the user sees all
            // clashes in one run.
            for (size_t i = 0; i < n; ++i) {
                for (int32_t s : sampleMaps[i]) {
                    const std::string& sample = header.samples[size_t(s)];
                    if (uses[sample] < 2) continue;
                    std::fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(),
                                 sample.c_str(), inputFiles[i].c_str());
                }
            }
            throwUntranslated<std::invalid_argument>(name + ": Duplicate sample names");
        }
    }

    // The output is a plain VCF: no gVCF markers survive.
    std::erase_if(header.metaLines, isGVCFBlockLine);
    header.removeDefinition("ALT", "NON_REF");
    header.removeDefinition("FILTER", "LowQual");
    // END has to go before the loop below, which would otherwise add it as an annotation of the
    // output.
    header.removeDefinition("INFO", "END");

    // Computed at output: AC, AF, AN, what the inputs define, the user's
    // changes.
    setAnnotations({"none"});
    for (const char* id : {"AC", "AF", "AN"}) addInfoAnnotation(id);
    for (const char* section : {"INFO", "FORMAT"}) {
        const auto it = header.sections.find(section);
        if (it == header.sections.end()) continue;
        for (const VCFHeader::Definition& definition : it->second) {
            // The first letter is enough to tell INFO from FORMAT.
            if (section[0] == 'I') {
                addInfoAnnotation(definition.id);
            } else {
                addFormatAnnotation(definition.id);
            }
        }
    }
    // Applied last, so the user's choices act on the list built above.
    if (!annotations.empty()) setAnnotations(annotations);
}

std::unique_ptr<Algo::Engine> DAROdovov::createEngine(AlgoContext* engineContext) {
    // The engine copies sampleMaps and the input caches and keeps a pointer to ploidies, so init
    // must have filled them first and this object must outlive the engine.
    return std::make_unique<Engine>(engineContext, this);
}

}  // namespace plx
