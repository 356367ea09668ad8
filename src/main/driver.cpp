#include "main/driver.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/optiontable.h"
#include "algo/redact.h"
#include "base/cleanup.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/settings.h"
#include "base/system.h"
#include "base/tempfile.h"
#include "base/version.h"
#include "main/driveroptions.h"
#include "main/progress.h"
#include "main/runend.h"
#include "main/sharder.h"
#include "main/walker.h"
#include "readdata/io/iohandle.h"
#include "readdata/regions/shardcover.h"

namespace plx {

namespace {

// Failure texts name inputs, which may be URLs with a password or signed
// credentials: they are shown as the command line is. A failure while a
// signal that ends the run is pending is the signal's doing (network waits
// give up on it): the run ends as interrupted instead.
void printFailure(const std::exception& e) {
    endIfInterrupted();
    std::fprintf(stderr, "%s\n", redactCommandLine(e.what()).c_str());
}

constexpr int kThreadsPerProcessor = 8;

const OptionSpec kGlobalOptions[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads (at most 8 per processor online)"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_chr_num", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"list_read_filter", 0, 0, "List read filters"},
    {"help_read_filter", 1, 0, "Help read filter"},
    {nullptr, 0, 0, nullptr},
};

// Ends the driver with a status, unwinding what set-up built.
struct DriverExit {
    int status;
};

[[noreturn]] void exitWith(int status) {
    throw DriverExit{status};
}

// text as a whole decimal number in [min, max] (no base prefixes, no blanks,
// nothing after the digits).
bool parseDecimal(const char* text, int64_t min, int64_t max, int64_t* out,
                  const char** rest = nullptr) {
    const char* p = text;
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno == ERANGE || value < min || value > max) return false;
    if (rest) {
        *rest = end;
    } else if (*end != '\0') {
        return false;
    }
    *out = value;
    return true;
}

[[noreturn]] void invalidValue(const char* option, const char* value) {
    std::fprintf(stderr, "Invalid %s %s\n", (std::string("--") + option).c_str(), value);
    exitWith(1);
}

int64_t decimalOption(const char* option, const char* value, int64_t min, int64_t max) {
    int64_t v = 0;
    if (!parseDecimal(value, min, max, &v)) invalidValue(option, value);
    return v;
}

// A decimal byte count with an optional K, M or G suffix (either case).
int64_t memoryCapacityOption(const char* option, const char* value) {
    int64_t v = 0;
    const char* rest = nullptr;
    if (!parseDecimal(value, 0, INT64_MAX, &v, &rest)) invalidValue(option, value);
    int shift = 0;
    switch (*rest) {
        case '\0':
            break;
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            invalidValue(option, value);
    }
    if (*rest != '\0' && rest[1] != '\0') invalidValue(option, value);
    if (v > (INT64_MAX >> shift)) invalidValue(option, value);
    return v << shift;
}

// "size/step": either may be left out to keep its default; both must be at
// least 1 for the traversal to move forward.
void traverseParamOption(const char* option, const char* value, DriverOptions& opts) {
    std::string size;
    std::string step;
    splitOnce(value, "/", size, step);
    int64_t v = 0;
    if (!size.empty()) {
        if (!parseDecimal(size.c_str(), 1, UINT32_MAX, &v)) invalidValue(option, value);
        opts.shardSize = uint32_t(v);
    }
    if (!step.empty()) {
        if (!parseDecimal(step.c_str(), 1, UINT32_MAX, &v)) invalidValue(option, value);
        opts.step = uint32_t(v);
    }
}

bool equalsIgnoreCase(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// Every algo segment: [index of its "--algo", index of the next or argc).
std::vector<std::pair<int, int>> findSegments(int argc, char** argv) {
    std::vector<std::pair<int, int>> segments;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--algo") != 0) continue;
        if (!segments.empty()) segments.back().second = i;
        segments.emplace_back(i, argc);
    }
    return segments;
}

std::string joinArguments(int from, int to, char** argv) {
    std::string line;
    for (int i = from; i < to; ++i) {
        if (i > from) line += ' ';
        line += argv[i];
    }
    return line;
}

void listReadFilters() {
    std::fprintf(stderr, "Available read filters:\n");
    for (const auto& [name, builder] : readFilterRegistry()) {
        if (builder->isListed()) std::fprintf(stderr, "  %s\n", name.c_str());
    }
}

// The run's temporary directory, private to this user: created 0700, or an
// existing one used only when this user owns it and nobody else can write it.
// True when this run made it.
bool makeTemporaryDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        registerCreated(dir, true);
        return true;
    }
    if (errno != EEXIST) {
        std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        exitWith(1);
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        PLX_PRINT_ERROR(
            "Temporary directory %s exists and is not a directory of this user that only it can "
            "write\n",
            dir.c_str());
        exitWith(1);
    }
    return false;
}

// Waits for a future, looking at the interrupt flag meanwhile: a signal's
// handler only raises the flag, and the waiting main thread acts on it.
template <class Future>
void awaitInterruptibly(Future& f) {
    while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        endIfInterrupted();
    }
}

// Prepares a loaded table, with tasks on pool when given. A table that
// cannot be prepared ends the run as a set-up error.
void runQualCalInit(ReadQualCal* table, thread_coop* pool) {
    try {
        table->delayed_init(pool);
    } catch (const std::exception& e) {
        endRunAfterFailure(std::string(e.what()) + " (QualCal table file " + table->path + ")", 1);
    }
}

template <class Futures>
void awaitAll(Futures& futures) {
    // The main thread runs no pool task: it only blocks, in submission order.
    for (auto& f : futures) {
        awaitInterruptibly(f);
        f.get();
    }
    futures.clear();
}

// A file as the system sees it: its name with every link resolved (a link
// to an input is the input) and, when it exists, its device and inode (a
// second hard link is the same file too).
struct FileIdentity {
    std::string resolved;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;

    explicit FileIdentity(const std::string& path) {
        char buffer[PATH_MAX];
        resolved = ::realpath(path.c_str(), buffer) ? std::string(buffer) : resolvedFinalName(path);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            exists = true;
            device = st.st_dev;
            inode = st.st_ino;
        }
    }

    bool sameFile(const FileIdentity& other) const {
        if (exists && other.exists) return device == other.device && inode == other.inode;
        return resolved == other.resolved;
    }
};

// A file the run reads, described for messages ("input file in.bam").
struct ReadFile {
    std::string description;
    FileIdentity identity;
};

// Where the index of a file may lie: beside it, its name extended, or for
// BAM and CRAM also with the extension replaced.
std::vector<std::string> indexPaths(const std::string& path) {
    std::vector<std::string> paths;
    for (const char* suffix : {".bai", ".crai", ".csi", ".fai", ".gzi", ".tbi", ".idx"})
        paths.push_back(path + suffix);
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        const std::string stem = path.substr(0, dot);
        paths.push_back(stem + ".bai");
        paths.push_back(stem + ".crai");
    }
    return paths;
}

// The indexes a writer may put beside an output: its name extended.
std::vector<std::string> indexPathsOfOutput(const std::string& path) {
    std::vector<std::string> paths;
    for (const char* suffix : {".bai", ".crai", ".csi", ".tbi", ".idx"}) paths.push_back(path + suffix);
    return paths;
}

// A file the run writes, described for messages ("output file out.bam",
// "index m.txt of output file out.bam").
struct WrittenFile {
    enum Kind {
        kOutput,
        // An index a writer may put beside its output, named by a suffix:
        // not every writer puts every one there, so no other file may take
        // its name, but nothing needs to be written under it.
        kBeside,
        kNamed,  // named through an option
    };
    Kind kind;
    std::string path;
    std::string output;  // the output it belongs to: itself for an output
    std::string description;
};

// Every name algo commits: its outputs, the indexes its writers may put
// beside them, and the files they name through options.
std::vector<WrittenFile> filesWritten(const Algo& algo) {
    std::vector<WrittenFile> files;
    for (const std::string& output : algo.outputs()) {
        files.push_back({WrittenFile::kOutput, output, output, "output file " + output});
        for (const std::string& index : indexPathsOfOutput(output)) {
            files.push_back({WrittenFile::kBeside, index, output,
                             "index " + index + " of output file " + output});
        }
    }
    for (const NamedOutput& named : algo.namedOutputs()) {
        files.push_back({WrittenFile::kNamed, named.path, named.output,
                         named.kind + " " + named.path + " of output file " + named.output});
    }
    return files;
}

// A description as the first words of a message.
std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

class Driver {
  public:
    int run(int argc, char** argv);

    // Every step ran to its end; the status is then an algo's own.
    bool completed = false;

  private:
    void parseGlobalOptions(int count, char** argv);
    void decideMode();
    int helpMode(char** argv);
    void checkInputsDistinct() const;
    void openInputs();
    void loadQualCalTables();
    void buildContigs();
    void readRegions(const std::vector<Contig>& named);
    void buildAlgos(char** argv);
    void checkOutputs();
    void checkOutputsAgainstInputs();
    // The files the run reads: the driver's, those of the algos built so
    // far and, when not null, those of upTo, an algo being built.
    std::vector<ReadFile> filesRead(const Algo* upTo) const;
    // Ends the run when an output of algo would overwrite one of reads.
    void checkOutputsOf(const Algo& algo, const std::vector<ReadFile>& reads) const;
    void checkOpenFileLimit();
    void checkOutputsWritable();
    void makeRunDirectory();
    std::vector<Shard> traversalEntries();
    void checkReadsPastContigEnds(const std::vector<Shard>& entries) const;
    void execute(const std::vector<Shard>& entries);

    DriverOptions opts;
    OptionTable globalOptions;
    std::vector<std::pair<int, int>> segments;
    AlgoContext context;
    std::unique_ptr<thread_coop> pool;
    std::vector<std::unique_ptr<Algo>> algos;
    std::ostringstream runLog;
    std::map<std::string, std::vector<std::string>> stats;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<Interval> traversal;
    std::string tempBase;
    bool madeRunDirectory = false;
    int64_t openFileLimit = -1;  // the soft limit after raising it; -1 unknown
    std::string intervalText;    // the --interval value
    bool intervalGiven = false;
    std::vector<std::string> shardValues;  // the --shard values, in order
    int32_t mode = -1;
};

void Driver::parseGlobalOptions(int count, char** argv) {
    int longIndex = -1;
    int c;
    while ((c = globalOptions.parse(count, argv, &longIndex)) != -1) {
        const char* name = c == 0 ? globalOptions.rows[size_t(longIndex)].name : "";
        const auto is = [&](const char* row) { return std::strcmp(name, row) == 0; };
        switch (c) {
            case 'r':
                opts.referencePath = optarg;
                continue;
            case 'i':
                opts.inputPaths.push_back(optarg);
                continue;
            case 'q':
                opts.tablePaths.push_back(optarg);
                continue;
            case 't': {
                int64_t v = 0;
                if (!parseDecimal(optarg, 1, INT32_MAX, &v)) {
                    std::fprintf(stderr, "Invalid thread count %s\n", optarg);
                    exitWith(1);
                }
                // Every thread gets a stack and a walker: a mistyped count
                // would exhaust memory before the run starts.
                const int64_t limit = int64_t(kThreadsPerProcessor) * get_nprocs();
                if (v > limit) {
                    PLX_PRINT_ERROR(
                        "Invalid thread count %s: at most %lld (%d per processor online)\n", optarg,
                        static_cast<long long>(limit), kThreadsPerProcessor);
                    exitWith(1);
                }
                opts.threads = int32_t(v);
                continue;
            }
            case 'h':
                mode = kModeHelp;
                continue;
            case 0:
                break;
            default:
                std::fprintf(stderr, "Unknown option\n");
                printDriverUsage(argv[0], globalOptions);
                exitWith(1);
        }
        if (is("interval")) {
            // Read once the contigs that its strings name are known.
            intervalText = optarg;
            intervalGiven = true;
        } else if (is("interval_padding")) {
            opts.intervalPadding = int32_t(decimalOption(name, optarg, 0, INT32_MAX));
        } else if (is("skip_no_coor")) {
            opts.skipNoCoor = true;
        } else if (is("passthru")) {
            mode = kModeNonTraversal;
        } else if (is("scheduler_capacity")) {
            opts.schedulerCapacity = uint32_t(decimalOption(name, optarg, 0, UINT32_MAX));
        } else if (is("traverse_group_ref_len")) {
            opts.groupRefLen = int32_t(decimalOption(name, optarg, INT32_MIN, INT32_MAX));
        } else if (is("traverse_group_chr_num")) {
            opts.groupChrNum = int32_t(decimalOption(name, optarg, INT32_MIN, INT32_MAX));
        } else if (is("inter_traverse_group_steal_policy")) {
            if (equalsIgnoreCase(optarg, "least")) {
                opts.interPolicy = kStealLeast;
            } else if (equalsIgnoreCase(optarg, "most")) {
                opts.interPolicy = kStealMost;
            } else if (equalsIgnoreCase(optarg, "random")) {
                opts.interPolicy = kStealRandomQueue;
            } else {
                std::fprintf(
                    stderr,
                    "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n",
                    optarg);
                exitWith(1);
            }
        } else if (is("intra_traverse_group_steal_policy")) {
            if (equalsIgnoreCase(optarg, "first")) {
                opts.intraPolicy = kStealFirst;
            } else if (equalsIgnoreCase(optarg, "last")) {
                opts.intraPolicy = kStealLast;
            } else if (equalsIgnoreCase(optarg, "random")) {
                opts.intraPolicy = kStealRandomShard;
            } else {
                std::fprintf(
                    stderr,
                    "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n",
                    optarg);
                exitWith(1);
            }
        } else if (is("scheduler_memory_capacity")) {
            opts.schedulerMemoryCapacity = memoryCapacityOption(name, optarg);
        } else if (is("shard")) {
            shardValues.push_back(optarg);
        } else if (is("traverse_param")) {
            traverseParamOption(name, optarg, opts);
        } else if (is("temp_dir")) {
            tempBase = optarg;
        } else if (is("progress")) {
            progressLevel = int32_t(decimalOption(name, optarg, 0, INT32_MAX));
        } else if (is("cram_read_options")) {
            parseKeyValueMap(optarg, ",", "=", opts.cramReadOptions);
        } else if (is("version")) {
            std::printf("%s\n", kReleaseIdentifier);
            exitWith(0);
        } else if (is("query_error_format")) {
            printErrorFormats(stderr);
            exitWith(0);
        } else if (is("read_filter")) {
            std::unique_ptr<ReadFilter> filter = createReadFilter(optarg);
            if (!filter) {
                PLX_PRINT_ERROR("Invalid read filter string \"%s\"\n", optarg);
                exitWith(1);
            }
            opts.readFilters.push_back(std::move(filter));
        } else if (is("list_read_filter")) {
            listReadFilters();
            exitWith(0);
        } else if (is("help_read_filter")) {
            std::unique_ptr<ReadFilter> filter = createReadFilter(optarg);
            if (!filter) {
                PLX_PRINT_ERROR("Invalid read filter string \"%s\"\n", optarg);
                exitWith(1);
            }
            filter->printUsage();
            exitWith(0);
        }
    }
    if (optind < count) {
        std::fprintf(stderr, "driver: extra argument \"%s\"\n", argv[optind]);
        exitWith(1);
    }
}

void Driver::decideMode() {
    const bool nothingToRead = opts.inputPaths.empty() && opts.referencePath.empty();
    if (mode < 0) {
        mode = nothingToRead          ? kModeNonTraversal
               : !shardValues.empty() ? kModeSharded
                                      : kModeTraversal;
    }
    if (nothingToRead && (mode == kModeTraversal || mode == kModeSharded)) {
        std::fprintf(stderr, "No input bam file or reference file is specified\n");
        exitWith(1);
    }
    if (!shardValues.empty() && mode != kModeSharded) {
        std::fprintf(stderr, "Non-sharded mode with --shard options\n");
        exitWith(1);
    }
    if (shardValues.empty() && mode == kModeSharded) {
        std::fprintf(stderr, "Sharded mode without any --shard option\n");
        exitWith(1);
    }
    opts.mode = mode;
    context.mode = mode;
}

int Driver::helpMode(char** argv) {
    AlgoContext helpContext;
    helpContext.mode = kModeHelp;
    // Every segment gets its text; a request naming no known algo still fails.
    int status = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
        if (s > 0) std::fprintf(stderr, "\n");
        const auto [from, to] = segments[s];
        if (to - from < 2) {
            std::fprintf(stderr, "Missing algo name\n");
            status = 1;
            continue;
        }
        auto found = algoRegistry().find(argv[from + 1]);
        if (found == algoRegistry().end()) {
            std::fprintf(stderr, "Unknown algo %s\n", argv[from + 1]);
            status = 1;
            continue;
        }
        optind = 1;
        try {
            found->second->create(&helpContext, to - from - 1, argv + from + 1).reset();
        } catch (const std::exception& e) {
            printFailure(e);
            return 1;
        }
    }
    return status;
}

// One file given twice as an input, under any name, would count every read
// twice. Remote objects compare by their names; a local file that does not
// exist is left to its open, which says so.
void Driver::checkInputsDistinct() const {
    std::vector<std::pair<const std::string*, FileIdentity>> seen;
    for (const std::string& path : opts.inputPaths) {
        const bool remote = isRemotePath(path.c_str());
        FileIdentity identity(path);
        for (const auto& [earlier, earlierIdentity] : seen) {
            const bool same = remote ? *earlier == path
                                     : identity.exists && earlierIdentity.exists &&
                                           identity.sameFile(earlierIdentity);
            if (!same) continue;
            // A remote name may carry credentials: shown as the command line is.
            PLX_PRINT_ERROR("Input files %s and %s are the same file\n",
                            redactCommandLine(*earlier).c_str(), redactCommandLine(path).c_str());
            exitWith(1);
        }
        seen.emplace_back(&path, std::move(identity));
    }
}

void Driver::openInputs() {
    checkInputsDistinct();
    if (!opts.referencePath.empty()) {
        opts.reference = std::make_unique<FAHandle>(opts.referencePath.c_str());
        context.reference = opts.reference.get();
    }
    if (opts.inputPaths.empty()) return;
    auto& sizes = stats["input file size"];
    std::vector<BAMHandle*> handles;
    for (const std::string& path : opts.inputPaths) {
        const InputOpening opening;
        // Right before the open: a remote input's handle serves both.
        sizes.push_back(std::to_string(getFileSize(path.c_str())));
        opts.inputs.push_back(openBAMHandle(path.c_str(), opts.reference.get(), true));
        if (!opts.inputs.back()->setOptions(opts.cramReadOptions)) exitWith(1);
        if (!opts.inputs.back()->isBAM()) opts.showReadCounts = 0;
        handles.push_back(opts.inputs.back().get());
    }
    opts.readCache = std::make_unique<ReadCache>(handles);
    context.reads = opts.readCache.get();
}

// The --qual_cal tables bind to the read cache's own transform; each
// QualCalFilter gives way to a transform over its own table. Tables are only
// loaded here: the init phase prepares them.
void Driver::loadQualCalTables() {
    if (!opts.readCache) return;
    std::vector<QualCalTable*> all;
    for (const std::string& path : opts.tablePaths) {
        opts.tables.push_back(std::make_unique<ReadQualCal>(path, false));
        opts.tables.back()->init(true);
        all.push_back(opts.tables.back().get());
    }
    if (!all.empty())
        opts.readCache->qualTransform->setTables(all, std::vector<int32_t>(all.size(), 0));
    bool replaced = false;
    for (std::unique_ptr<ReadFilter>& filter : opts.readFilters) {
        const auto* qualCal = dynamic_cast<const QualCalFilter*>(filter.get());
        if (!qualCal) continue;
        opts.tables.push_back(std::make_unique<ReadQualCal>(qualCal->table, false));
        ReadQualCal* table = opts.tables.back().get();
        qualCal->applySettings(table);
        table->init(true);
        all.push_back(table);
        auto transform = std::make_unique<QualTransform>(opts.readCache->mergedHeader);
        transform->setTables({table}, {qualCal->tableFlag()});
        filter = std::move(transform);
        replaced = true;
    }
    // Each transform saw only its own tables: a read group two of them know
    // shows only over all of them.
    if (replaced) {
        QualTransform check(opts.readCache->mergedHeader);
        check.setTables(all, std::vector<int32_t>(all.size(), 0));
    }
}

void Driver::buildContigs() {
    if (mode != kModeTraversal && mode != kModeSharded) {
        readRegions({});
        return;
    }
    const auto takeMergedContigs = [&] {
        contigs = opts.readCache->mergedHeader->contigs;
        contigIndex.clear();
        for (size_t i = 0; i < contigs.size(); ++i) contigIndex[contigs[i].name] = int(i);
    };
    if (opts.readCache && opts.reference) {
        opts.reference->getContigs(contigs, contigIndex);
        if (opts.readCache->mergedHeader->checkContigs(contigs, false) < 0) exitWith(1);
        readRegions(contigs);
        if (opts.intervals && !opts.intervals->checkContigs(contigs, false)) exitWith(1);
        takeMergedContigs();
    } else if (opts.readCache) {
        takeMergedContigs();
        readRegions(contigs);
    } else if (opts.reference) {
        opts.reference->getContigs(contigs, contigIndex);
        readRegions(contigs);
    }
    if (opts.readCache && opts.intervals && !opts.intervals->checkContigs(contigs, true))
        exitWith(1);
}

// The --interval and --shard values, read as the run's contigs (the
// reference's, else the inputs'; none outside a traversal) name them: a
// text whose whole is a contig's name is that contig. A shard on a contig
// the run does not have would traverse nothing: the run ends before it
// starts.
void Driver::readRegions(const std::vector<Contig>& named) {
    const ContigLengths lengths = contigLengthsOf(named);
    if (intervalGiven) {
        const char* text = intervalText.c_str();
        opts.intervals = std::make_unique<IntervalList>();
        const bool ok = ::access(text, R_OK) == 0 ? opts.intervals->load(text, lengths)
                                                  : opts.intervals->parse(text, lengths);
        if (!ok) exitWith(1);
        opts.intervals->pad(opts.intervalPadding);
        opts.intervals->merge();
        opts.intervals->toShardMap(opts.traversalIntervals);
        // Only empty intervals: an empty map would select the whole genome.
        if (opts.traversalIntervals.empty()) {
            PLX_PRINT_ERROR("Interval %s selects no bases\n", text);
            exitWith(1);
        }
    }
    for (std::string& value : shardValues) {
        if (!parseShardSpec(value.data(), lengths, opts.shards)) exitWith(1);
    }
    for (const auto& [contig, ranges] : opts.shards) {
        if (contig == "NO_COOR" || lengths.count(contig)) continue;
        PLX_PRINT_ERROR("Shard: Contig %s is not present in reference\n", contig.c_str());
        exitWith(1);
    }
}

void Driver::buildAlgos(char** argv) {
    for (const auto& [from, to] : segments) {
        if (to - from < 2) {
            std::fprintf(stderr, "Missing algo name\n");
            exitWith(1);
        }
        optind = 1;
        std::unique_ptr<Algo> algo = createAlgo(&context, to - from - 1, argv + from + 1);
        if (!algo) exitWith(1);
        runLog << "algo: " << algo->name << "\n";
        algos.push_back(std::move(algo));
    }
}

void Driver::checkOutputs() {
    // Two writers of one file would interleave or clobber each other's
    // work, and only one of the two files could take the name: the other
    // would be lost. Nor may an output be an index written beside another:
    // the data would be left with an index that is no index.
    std::vector<WrittenFile> written;
    for (const auto& algo : algos) {
        for (WrittenFile& file : filesWritten(*algo)) written.push_back(std::move(file));
    }
    std::vector<std::string> names;
    for (const WrittenFile& file : written) names.push_back(resolvedFinalName(file.path));
    for (size_t i = 0; i < written.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const WrittenFile& later = written[i];
            const WrittenFile& earlier = written[j];
            const bool laterBeside = later.kind == WrittenFile::kBeside;
            const bool earlierBeside = earlier.kind == WrittenFile::kBeside;
            // Indexes beside two outputs share a name only when the outputs do.
            if (names[i] != names[j] || (laterBeside && earlierBeside)) continue;
            // An index named through an option as the one beside its own
            // output is that index.
            if ((laterBeside || earlierBeside) &&
                resolvedFinalName(later.output) == resolvedFinalName(earlier.output))
                continue;
            if (later.kind == WrittenFile::kOutput && earlier.kind == WrittenFile::kOutput) {
                PLX_PRINT_ERROR("Output file %s is named more than once\n", later.path.c_str());
                exitWith(1);
            }
            // The file certainly written would take the name.
            const bool laterOverwrites = !laterBeside;
            PLX_PRINT_ERROR("%s would overwrite the %s\n",
                            capitalised((laterOverwrites ? later : earlier).description).c_str(),
                            (laterOverwrites ? earlier : later).description.c_str());
            exitWith(1);
        }
    }
}

// An output written over an input, the reference, a table, a file an algo
// reads or an index of one of them would destroy what the run reads, and
// could succeed doing so. Remote names are no local files: no output can be
// one of them.
std::vector<ReadFile> Driver::filesRead(const Algo* upTo) const {
    std::vector<ReadFile> reads;
    const auto add = [&](const std::string& kind, const std::string& path) {
        if (path.empty() || isRemotePath(path.c_str())) return;
        reads.push_back({kind + " " + path, FileIdentity(path)});
        for (const std::string& index : indexPaths(path)) {
            FileIdentity identity(index);
            if (identity.exists)
                reads.push_back({"index " + index + " of " + kind + " " + path, identity});
        }
    };
    for (const std::string& path : opts.inputPaths) add("input file", path);
    add("reference file", opts.referencePath);
    for (const std::string& path : opts.tablePaths) add("QualCal table", path);
    for (const auto& table : opts.tables) add("QualCal table", table->path);
    if (!intervalText.empty() && ::access(intervalText.c_str(), R_OK) == 0)
        add("interval file", intervalText);
    const auto addInputsOf = [&](const Algo& algo) {
        for (const AlgoInput& input : algo.inputs()) add(algo.name + " " + input.kind, input.path);
    };
    for (const auto& algo : algos) addInputsOf(*algo);
    // An algo still being built is not in the list yet.
    if (upTo) addInputsOf(*upTo);
    return reads;
}

void Driver::checkOutputsOf(const Algo& algo, const std::vector<ReadFile>& reads) const {
    for (const WrittenFile& file : filesWritten(algo)) {
        // Nothing is made in /dev or /proc: a name there is written only
        // when it is there. Indexes beside an output are passed over.
        const std::string target = whereOutputLeads(file.path);
        struct stat st;
        if (file.kind != WrittenFile::kBeside && !target.empty() && liesUnderDevOrProc(target) &&
            ::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
            PLX_PRINT_ERROR("%s cannot be written: no file is made in /dev or /proc\n",
                            capitalised(file.description).c_str());
            exitWith(1);
        }
        const FileIdentity identity(file.path);
        for (const ReadFile& read : reads) {
            if (!identity.sameFile(read.identity)) continue;
            PLX_PRINT_ERROR("%s would overwrite the %s\n", capitalised(file.description).c_str(),
                            read.description.c_str());
            exitWith(1);
        }
    }
}

void Driver::checkOutputsAgainstInputs() {
    const std::vector<ReadFile> reads = filesRead(nullptr);
    for (const auto& algo : algos) checkOutputsOf(*algo, reads);
}

// Every walker holds every input open: a run that would run out of
// descriptors half-way is refused before it starts, with what it needs.
void Driver::checkOpenFileLimit() {
    if (openFileLimit < 0) return;
    // The reference, dbSNP, shard outputs and the like, per copy, and the
    // run's outputs, parts and indexes besides.
    constexpr int64_t kPerCopy = 4;
    constexpr int64_t kBesides = 32;
    int64_t inputs = int64_t(opts.inputPaths.size());
    for (const auto& algo : algos) inputs += int64_t(algo->filesPerEngine());
    const int64_t walkers = mode == kModeTraversal || mode == kModeSharded ? opts.threads : 0;
    // The set-up's own handles stay open beside the walkers' copies.
    const int64_t needed = (inputs + kPerCopy) * (walkers + 1) + kBesides;
    if (needed <= openFileLimit) return;
    PLX_PRINT_ERROR(
        "The run needs about %lld open files (%lld input files open in the set-up and in each of "
        "%lld walkers, %lld more files each and %lld besides), more than the hard limit of %lld "
        "on open files (ulimit -Hn)\n",
        static_cast<long long>(needed), static_cast<long long>(inputs),
        static_cast<long long>(walkers), static_cast<long long>(kPerCopy),
        static_cast<long long>(kBesides), static_cast<long long>(openFileLimit));
    exitWith(1);
}

// Every file the run is sure to write can be written: made now under the
// hidden name its writer will give it, then removed. Writers that open
// their files only at the end would otherwise find out once every read has
// been read, and the run's other outputs would be lost with theirs. A file
// written in place (a pipe, a device) is left to its writer: opening a pipe
// waits for its reader.
void Driver::checkOutputsWritable() {
    for (const auto& algo : algos) {
        for (const WrittenFile& file : filesWritten(*algo)) {
            if (file.kind == WrittenFile::kBeside || writesInPlace(file.path.c_str())) continue;
            int err = 0;
            struct stat st;
            // The part goes beside where the name leads, a link's target.
            const std::string target = whereOutputLeads(file.path);
            if (!target.empty() && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // No rename replaces a directory.
                err = EISDIR;
            } else if (const std::string part = createPartFile(file.path); part.empty()) {
                err = errno;
            } else {
                removeCreated(part);
            }
            if (err == 0) continue;
            PLX_PRINT_ERROR("%s cannot be written: %s\n", capitalised(file.description).c_str(),
                            std::strerror(err));
            exitWith(1);
        }
    }
}

void Driver::makeRunDirectory() {
    if (!tempBase.empty()) {
        opts.tempDir = tempBase + "/job" + std::to_string(::getpid());
        madeRunDirectory = makeTemporaryDirectory(opts.tempDir);
    } else {
        // A hidden directory beside the first output: the shard files add up
        // to about the size of the output, so they belong on the file system
        // that has to hold the output anyway, not in a /tmp that may be
        // small; the part files of the outputs are there already, beside
        // where each name leads. Nothing is made in /dev or /proc: an output
        // there is passed over.
        const auto firstOutput = [&]() -> std::string {
            for (const auto& algo : algos) {
                for (const std::string& output : algo->outputs()) {
                    const std::string target = whereOutputLeads(output);
                    if (!target.empty() && !liesUnderDevOrProc(target)) return target;
                }
            }
            return {};
        };
        if (const std::string beside = firstOutput(); !beside.empty())
            opts.tempDir = createHiddenDirectory(beside);
        // No output, or its directory takes nothing (its writer then says
        // so, naming it): the system's temporary directory.
        if (opts.tempDir.empty()) {
            std::string base;
            try {
                base = systemTempDirectory();
            } catch (const std::exception& e) {
                printFailure(e);
                exitWith(1);
            }
            opts.tempDir = createHiddenDirectory(base + "/plenarix");
            if (opts.tempDir.empty()) {
                std::fprintf(stderr, "Failed to create temporary directory %s: %s\n",
                             (base + "/.plenarix.tmpXXXXXX").c_str(), std::strerror(errno));
                exitWith(1);
            }
        }
        madeRunDirectory = true;
    }
    context.tempDir = opts.tempDir;
}

std::vector<Shard> Driver::traversalEntries() {
    bool skipNoCoor = opts.skipNoCoor;
    bool everyAlgoIgnores = true;
    for (const auto& algo : algos) everyAlgoIgnores = everyAlgoIgnores && algo->ignoresNoCoor();
    if (everyAlgoIgnores) skipNoCoor = true;
    opts.skipNoCoor = skipNoCoor;
    if (!skipNoCoor) {
        contigIndex["NO_COOR"] = int(contigs.size());
        contigs.push_back(Contig{"NO_COOR", 0, 0});
    }

    // Contig names below point into the contig list, which stays as it is.
    ShardMap& wanted = opts.traversalIntervals;
    if (!wanted.empty()) {
        for (const Contig& contig : contigs) {
            auto found = wanted.find(contig.name);
            if (found == wanted.end()) continue;
            for (const Interval& iv : found->second) {
                const Locus end = std::min(iv.end, contig.length);
                const Locus start = std::min(std::max(iv.start, contig.start), end);
                traversal.push_back(Interval{contig.name.c_str(), start, end});
            }
            wanted.erase(found);
        }
        for (const auto& [name, intervals] : wanted) {
            std::fprintf(stderr, "Unknown contig %s, ignored\n", name.c_str());
        }
    } else {
        for (const Contig& contig : contigs) {
            traversal.push_back(
                Interval{contig.name.c_str(), contig.start, contig.start + contig.length});
        }
    }

    std::vector<Shard> entries;
    const auto addEntry = [&](size_t i, Locus start, Locus end) {
        Shard entry;
        entry.contig = traversal[i].contig;
        entry.start = start;
        entry.end = end;
        entry.ordinal = int32_t(i);
        entry.seq = 0;
        entry.interval = &traversal[i];
        entries.push_back(entry);
    };
    if (opts.shards.empty()) {
        for (size_t i = 0; i < traversal.size(); ++i) {
            addEntry(i, traversal[i].start, traversal[i].end);
        }
        return entries;
    }
    normalizeShards(opts.shards);
    std::map<std::string, size_t> nextRange;  // per contig, where the last interval stopped
    for (size_t i = 0; i < traversal.size(); ++i) {
        const Interval& iv = traversal[i];
        auto found = opts.shards.find(iv.contig);
        if (found == opts.shards.end()) continue;
        const std::vector<Interval>& ranges = found->second;
        size_t& r = nextRange[iv.contig];
        if (std::strcmp(iv.contig, "NO_COOR") == 0) {
            if (r < ranges.size()) {
                const Locus end = std::min(iv.end, ranges[r].end);
                addEntry(i, std::min(std::max(iv.start, ranges[r].start), end), end);
            } else {
                addEntry(i, iv.start, iv.end);
            }
            continue;
        }
        while (r < ranges.size()) {
            const Interval& range = ranges[r];
            if (range.end <= iv.start) {
                ++r;
                continue;
            }
            if (range.start >= iv.end) break;
            addEntry(i, std::max(range.start, iv.start), std::min(range.end, iv.end));
            if (range.end > iv.end) break;
            ++r;
        }
    }
    return entries;
}

// A read placed at or past its contig's end lies where no traversal
// reaches, yet samtools keeps it: an algo that rewrites reads would lose it
// (and could not process it: no reference lies there). A run with such an
// algo refuses an input holding one on a contig whose end its traversal
// includes, so that no job of a sharded run loses it either: a local input
// here, before the first read; a CRAM input also as it decodes a slice that
// holds one (its index stops at the contig's end); a remote input as the
// walker that reaches the contig's end has fetched what the query needs,
// which a query here would fetch a second time.
void Driver::checkReadsPastContigEnds(const std::vector<Shard>& entries) const {
    if (!opts.readCache) return;
    bool rewrites = false;
    for (const auto& algo : algos) rewrites = rewrites || algo->rewritesReads();
    if (!rewrites) return;
    const MergedBamHeader& header = *opts.readCache->mergedHeader;
    // The contigs whose end the traversal includes, in traversal order.
    std::vector<int32_t> ends;
    std::vector<char> listed(header.contigs.size(), 0);
    for (const Shard& entry : entries) {
        const int32_t c = header.getContigIndex(entry.contig);
        if (c < 0 || listed[size_t(c)] || entry.end < header.contigs[size_t(c)].length) continue;
        listed[size_t(c)] = 1;
        ends.push_back(c);
    }
    if (ends.empty()) return;
    opts.readCache->refuseReadsPastEnds(ends);
    bool local = false;
    for (const std::string& path : opts.inputPaths) local = local || !isRemotePath(path.c_str());
    if (!local) return;

    // Each input answers through its index; a .bai query still reads the
    // records of the contig's last 16 kb window, every read of a short
    // contig. So the run's threads share the contigs out, each through its
    // own clone of the inputs. The first contig in traversal order that
    // holds such a read, or whose query failed, is the one reported,
    // whatever the thread count.
    std::vector<std::optional<ReadCache::ReadPastEnd>> found(ends.size());
    std::vector<std::exception_ptr> failed(ends.size());
    std::atomic<size_t> next{0};
    std::atomic<size_t> first{ends.size()};
    const auto settle = [&](size_t k) {
        size_t known = first.load();
        while (k < known && !first.compare_exchange_weak(known, k)) {
        }
    };
    const auto work = [&] {
        size_t k = next++;
        if (k >= ends.size()) return;
        try {
            std::unique_ptr<FAHandle> reference;
            if (opts.reference) reference = std::make_unique<FAHandle>(*opts.reference);
            const std::unique_ptr<ReadCache> reads = opts.readCache->clone(reference.get());
            for (; k < ends.size() && k < first.load(); k = next++) {
                found[k] = reads->firstReadPastEnd(ends[k], ReadCache::Inputs::kLocal);
                if (found[k]) settle(k);
            }
        } catch (...) {
            failed[k] = std::current_exception();
            settle(k);
        }
    };
    std::vector<std::thread> workers;
    const size_t count = std::min(ends.size(), size_t(opts.threads));
    for (size_t w = 0; w < count; ++w) workers.emplace_back(work);
    for (std::thread& worker : workers) worker.join();

    const size_t k = first.load();
    if (k == ends.size()) return;
    if (failed[k]) std::rethrow_exception(failed[k]);
    const Contig& contig = header.contigs[size_t(ends[k])];
    try {
        refuseReadPastEnd(opts.inputPaths[found[k]->input], found[k]->name, contig.name,
                          found[k]->pos, contig.length);
    } catch (const std::exception& e) {
        printFailure(e);
        exitWith(1);
    }
}

void Driver::execute(const std::vector<Shard>& entries) {
    static ProfileCounter* const executeCounter = getProfileCounter("execute");
    ProfileTimer timer(executeCounter);
    std::vector<Algo*> order;
    for (const auto& algo : algos) order.push_back(algo.get());

    Sharder scheduler(entries, opts);
    Merger merger;
    merger.scheduler = &scheduler;
    merger.algos = order;
    std::promise<void> merged;
    std::future<void> mergerDone = merged.get_future();
    std::thread mergerThread([&] {
        runMerger(&merger);
        merged.set_value();
    });

    std::vector<std::unique_ptr<Walker>> walkers;
    std::vector<std::future<void>> futures;
    for (int32_t i = 0; i < opts.threads; ++i) {
        auto walker = std::make_unique<Walker>();
        walker->scheduler = &scheduler;
        walker->contigs = &contigs;
        walker->contigIndex = &contigIndex;
        walker->options = &opts;
        walker->algos = order;
        walker->pool = pool.get();
        walker->index = i;
        Walker* w = walker.get();
        walkers.push_back(std::move(walker));
        futures.push_back(pool->submit([w] { runWalker(w); }));
    }
    awaitAll(futures);
    walkers.clear();
    awaitInterruptibly(mergerDone);
    mergerThread.join();
}

int Driver::run(int argc, char** argv) {
    installCrashHandlers();
    installInterruptHandlers();
    watchForInterrupts();
    // Large cohorts hold many files open in every walker.
    openFileLimit = raiseOpenFileLimit();
    warmUpZlib();
    globalOptions.addOptions(kGlobalOptions);
    if (argc < 2) {
        printDriverUsage(argv[0], globalOptions);
        return 0;
    }

    const std::string fullCommandLine = joinArguments(0, argc, argv);
    segments = findSegments(argc, argv);
    const int globalEnd = segments.empty() ? argc : segments.front().first;
    opts.threads = get_nprocs();
    if (const char* base = settingValue(Setting::kPlenarixTmpdir)) tempBase = base;
    opts.commandLine = joinArguments(0, globalEnd, argv);

    parseGlobalOptions(globalEnd, argv);
    decideMode();

    if (opts.groupRefLen < 1) opts.groupRefLen = 1;

    if (mode == kModeHelp) {
        if (segments.empty()) {
            printDriverUsage(argv[0], globalOptions);
            return 0;
        }
        return helpMode(argv);
    }
    if (segments.empty()) {
        std::fprintf(stderr, "Please specify at least one algo.\n");
        printDriverUsage(argv[0], globalOptions);
        return 1;
    }

    std::fprintf(stderr, "cmdline: %s\n", redactCommandLine(fullCommandLine).c_str());
    runLog << "sw version: " << kReleaseIdentifier << "\n";
    runLog << getSystemInfo();
    runLog << "threads: " << opts.threads << " max " << get_nprocs() << "\n";
    if (const char* tag = settingValue(Setting::kPlenarixJobTag))
        runLog << "job tag: " << tag << "\n";

    pool = std::make_unique<thread_coop>(getProfileCounter("idle"));
    context.commandLine = opts.commandLine;
    context.pool = pool.get();
    context.checkOutputs = [this](const Algo& algo) { checkOutputsOf(algo, filesRead(&algo)); };

    try {
        openInputs();
        loadQualCalTables();
        if (opts.readCache && !opts.readFilters.empty()) {
            std::vector<ReadFilter*> filters;
            for (const auto& f : opts.readFilters) filters.push_back(f.get());
            opts.readCache->addFilters(filters);
        }
        buildContigs();
        context.intervals = opts.intervals.get();
        context.takesUnplacedReads =
            !opts.skipNoCoor && (!opts.intervals || opts.traversalIntervals.count("NO_COOR") != 0);
        if (mode == kModeSharded) {
            // What the partial files record of this run: the ranges as
            // parsed, and where its interval list held no work beside them.
            context.shardRecord = std::make_shared<const ShardRecord>(shardRecordOfRun(
                opts.shards, opts.intervals ? &opts.traversalIntervals : nullptr, contigs, true));
        } else if (mode == kModeTraversal && opts.intervals) {
            // Such a run records no ranges: a merge reads its list again,
            // and must know whether the list still reads as here.
            context.intervalsDigest = intervalsDigest(opts.traversalIntervals);
        }
        buildAlgos(argv);
    } catch (const std::exception& e) {
        printFailure(e);
        return 1;
    }

    if (opts.showReadCounts) {
        runLog << "reads: " << (opts.readCache ? opts.readCache->indexedReadCount() : 0) << "\n";
    }
    checkOutputs();
    checkOutputsAgainstInputs();
    checkOpenFileLimit();
    checkOutputsWritable();

    const bool traversal = mode == kModeTraversal || mode == kModeSharded;
    std::vector<Shard> entries;
    uint64_t bases = 0;
    if (traversal) {
        entries = traversalEntries();
        for (const Shard& e : entries) {
            if (e.start < e.end) bases += e.end - e.start;
        }
        if (bases == 0 && this->traversal.empty()) {
            std::fprintf(stderr, "Empty input intervals\n");
            exitWith(1);
        }
        checkReadsPastContigEnds(entries);
    }
    endIfInterrupted();
    makeRunDirectory();
    std::fputs(runLog.str().c_str(), stderr);
    runLog.str("");

    {
        static ProfileCounter* const initCounter = getProfileCounter("init");
        ProfileTimer timer(initCounter);
        if (traversal) {
            // A pool thread serves the pool until shutdown once its start
            // function returns.
            for (int32_t i = 0; i < opts.threads; ++i) pool->addThread([] {});
            std::vector<std::future<void>> futures;
            for (const auto& table : opts.tables) {
                ReadQualCal* t = table.get();
                thread_coop* p = pool.get();
                futures.push_back(pool->submit([t, p] { runQualCalInit(t, p); }));
            }
            awaitAll(futures);
            for (const auto& algo : algos) {
                Algo* a = algo.get();
                futures.push_back(pool->submit([a] { runAlgoInit(a); }));
            }
            awaitAll(futures);
        } else {
            for (const auto& table : opts.tables) {
                runQualCalInit(table.get(), nullptr);
                endIfInterrupted();
            }
            for (const auto& algo : algos) {
                runAlgoInit(algo.get());
                endIfInterrupted();
            }
        }
    }

    if (traversal) {
        if (bases != 0) {
            runLog << "contig: " << this->traversal.size() << " intervals " << bases << " bases\n";
        }
        execute(entries);
    }

    {
        static ProfileCounter* const doneCounter = getProfileCounter("done");
        ProfileTimer timer(doneCounter);
        if (traversal) {
            std::vector<std::future<void>> futures;
            for (const auto& algo : algos) {
                Algo* a = algo.get();
                futures.push_back(pool->submit([a] { runAlgoDone(a); }));
            }
            awaitAll(futures);
            pool->shutdown();
        } else {
            for (const auto& algo : algos) {
                endIfInterrupted();
                runAlgoDone(algo.get());
            }
        }
    }

    // Every output is complete: all take their final names at once.
    commitRun();

    // An algo that found nothing to report ends the run with its status,
    // after every algo has finished its outputs.
    int status = 0;
    for (auto& algo : algos) {
        if (status == 0) status = algo->exitStatus;
        algo->collectStats(stats);
        algo.reset();
    }
    algos.clear();
    opts.readCache.reset();
    opts.inputs.clear();
    opts.readFilters.clear();
    opts.tables.clear();
    opts.reference.reset();
    opts.intervals.reset();
    // Removed only when empty.
    if (madeRunDirectory) {
        removeCreated(opts.tempDir);
    } else if (!opts.tempDir.empty()) {
        ::rmdir(opts.tempDir.c_str());
    }

    std::string statLines;
    for (const auto& [key, values] : stats) {
        statLines += key + ":";
        for (const std::string& v : values) statLines += " " + v;
        statLines += "\n";
    }
    std::fputs(statLines.c_str(), stderr);
    reportProfile(runLog, false);
    std::fputs(runLog.str().c_str(), stderr);
    completed = true;
    return status;
}

}  // namespace

int driverMain(int argc, char** argv) {
    int status = 1;
    bool completed = false;
    {
        Driver driver;
        try {
            status = driver.run(argc, argv);
            completed = driver.completed;
        } catch (const DriverExit& e) {
            std::fflush(stdout);
            status = e.status;
        } catch (const std::exception& e) {
            // Set-up failures outside the guarded steps, such as an unreadable
            // interval file.
            printFailure(e);
        }
    }
    // The algos are gone with the driver: builders may now end what they
    // kept for them.
    teardownAlgoBuilders();
    // A step that gave up on a signal may have ended quietly.
    // A completed run keeps its outputs whatever its status.
    if (status != 0 && !completed) endIfInterrupted();
    if (status != 0 && !completed) removeEverythingCreated();
    return status;
}

}  // namespace plx
