// The "Python" algo through the driver on a small hand-made BAM: the errors
// of loading and running a script with their messages and exit statuses,
// the help text, the calls a script gets in each mode, and the engines' read
// windows widened by the context's extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Mapped reads of 30 bases on chr1 (3000 bases) and chr2 (1500), named
// <contig>_<start>; two unplaced reads come after them.
struct Placed {
    const char* contig;
    // Zero-based, like the start the scripts see in step. The SAM text needs one-based positions,
    // so SetUpTestSuite writes start + 1 there: 10 becomes POS 11.
    int start;
};
// Within a contig the starts must rise, since the extension test builds its expected names in this
// order while fetched reads come from a sorted BAM. With shards of 1000 bases, 880, 950 and 1950
// on chr1 and 960 on chr2 lie wholly before the shard edge that follows them, so only a widened
// window can bring them into the next shard.
const Placed kReads[] = {{"chr1", 10},   {"chr1", 880},  {"chr1", 950},
                         {"chr1", 1500}, {"chr1", 1950}, {"chr1", 2950},
                         {"chr2", 100},  {"chr2", 960},  {"chr2", 1200}};
// The CIGAR string in SetUpTestSuite spells this length out as 30M, so both must change together.
// It also sets the end of a read in the overlap check of the extension test.
constexpr int kReadLength = 30;

// A script of one engine class and one algo class; each hook is one
// statement or block indented for a method body.
struct Hooks {
    // Runs in Algo.__init__, where ctx and the script arguments as args are in scope. The template
    // does not keep ctx on the instance, so a hook that needs it later must store it itself.
    std::string init = "pass";
    // Runs in Engine.step with start and end in scope. As in every hook, the lines after the first
    // need their own eight spaces, because the template indents only the first one.
    std::string step = "pass";
    // What this returns is handed to the accumulate hook as value.
    std::string stop = "return None";
    std::string accumulate = "pass";
    // Must return an object with start, step and stop. The default passes on the context given to
    // this engine, not the one the algo was built with.
    std::string engine = "return Engine(ctx)";
    std::string open = "pass";
    std::string close = "pass";
};

// Fills the Python template by replacing each {name} mark with the hook of that name. Hooks left
// at their defaults give a script that loads and runs but does nothing, so a test changes only the
// call it is about.
std::string engineScript(const Hooks& hooks) {
    std::string text = R"(import plenarix
class Engine:
    def __init__(self, ctx):
        self.ctx = ctx
        self.kept = None
    def start(self):
        pass
    def step(self, start, end):
        {step}
    def stop(self):
        {stop}
class Algo:
    def __init__(self, ctx, *args):
        {init}
    def open(self):
        {open}
    def engine(self, ctx):
        {engine}
    def accumulate(self, value):
        {accumulate}
    def close(self):
        {close}
)";
    // The pointers refer into the caller's Hooks and are used only within this call. A new hook
    // needs a field, a mark in the template and a row here.
    const std::pair<const char*, const std::string*> hooked[] = {
        {"{step}", &hooks.step},
        {"{stop}", &hooks.stop},
        {"{init}", &hooks.init},
        {"{engine}", &hooks.engine},
        {"{accumulate}", &hooks.accumulate},
        {"{open}", &hooks.open},
        {"{close}", &hooks.close}};
    // Only the first occurrence of a mark is replaced. A mark absent from the template makes find
    // return npos, and replace then throws std::out_of_range, so a misspelt row cannot pass
    // unnoticed. Hook code must not contain a mark that is still to be filled, or it could be
    // replaced in the wrong place.
    for (const auto& [mark, code] : hooked) text.replace(text.find(mark), std::strlen(mark), *code);
    return text;
}

// The reference and the BAM are made once for the suite and shared by its tests through static
// members. The tests also write their scripts and outputs to that one directory, so a file name
// used twice is overwritten.
class PythonAlgoTest : public ::testing::Test {
  protected:
    struct Run {
        int status;
        std::string err;
    };

    static void SetUpTestSuite() {
        dir = new TempDir;
        std::string fasta;
        std::string sam =
            "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:1500\n"
            "@RG\tID:g\tSM:s\n";
        // These lengths have to equal the LN values of the SAM header above, because shards and
        // clipping are checked against contig ends of 3000 and 1500.
        for (const auto& [name, length] : {std::pair{"chr1", 3000}, std::pair{"chr2", 1500}}) {
            fasta += std::string(">") + name + "\n";
            // Walks an eight-base pattern by a step of 7, shifted by the contig length so that the
            // two contigs start differently: 3000 % 8 is 0 and begins chr1 with A, 1500 % 8 is 4
            // and begins chr2 with T.
            for (int i = 0; i < length; ++i) fasta += "ACGTTGCA"[(i * 7 + length) % 8];
            fasta += "\n";
        }
        for (const Placed& r : kReads) {
            sam += std::string(r.contig) + "_" + std::to_string(r.start) + "\t0\t" + r.contig +
                   "\t" + std::to_string(r.start + 1) + "\t60\t30M\t*\t0\t0\t" +
                   std::string(kReadLength, 'A') + "\t" + std::string(kReadLength, 'I') +
                   "\tRG:Z:g\n";
        }
        // Flag 4 with no contig and position 0 marks a read as unmapped and unplaced. Sorting puts
        // such reads after the placed ones, and they are what the NO_COOR shard of the call log
        // test stands for.
        sam += "unplaced1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
        sam += "unplaced2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
        writeFile(dir->file("ref.fa"), fasta);
        writeFile(dir->file("in.sam"), sam);
        // The commands are chained with &&, so ready is true only if indexing the reference,
        // sorting and indexing the BAM all succeeded. Without samtools nothing is run and ready
        // stays false.
        ready = testsupport::haveSamtools() &&
                testsupport::run("cd " + quote(dir->path) +
                                 " && samtools faidx ref.fa && samtools sort -o in.bam in.sam "
                                 "2>/dev/null && samtools index in.bam") == 0;
    }

    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        // Comes before the check of ready, which is false without samtools too, so that a missing
        // tool is reported as such and not as a failure to make the inputs.
        REQUIRE_SAMTOOLS();
        ASSERT_TRUE(ready) << "the test inputs could not be made";
    }

    // A script file in the shared directory.
    static std::string script(const std::string& name, const std::string& text) {
        // Rewrites a file of the same name, as happens with calls.py, which two tests write with
        // the same text.
        writeFile(dir->file(name), text);
        return dir->file(name);
    }

    // One driver run over the test inputs: global options, then the algo
    // segments. Standard error and the exit status; standard output goes to
    // the file "stdout.txt".
    static Run driver(const std::string& options, const std::string& segments) {
        // The status starts at -1, so a status that was never filled in does not look like
        // success.
        Run run{-1, ""};
        // The order of the redirections matters: 2>&1 first points standard error at the captured
        // pipe, then standard output alone is moved to the file. The other way round both would
        // land in the file and err would be empty. The options and segments go to the shell as
        // they are, so callers quote the paths in them.
        run.err = capture(std::string(DRIVER) + " -r " + quote(dir->file("ref.fa")) + " -i " +
                              quote(dir->file("in.bam")) + " " + options + " " + segments +
                              " 2>&1 >" + quote(dir->file("stdout.txt")),
                          &run.status);
        return run;
    }

    static TempDir* dir;
    static bool ready;
};

TempDir* PythonAlgoTest::dir = nullptr;
bool PythonAlgoTest::ready = false;

// Each case runs the driver once on a broken script or command line and looks for pieces of text
// in its standard error. A script that cannot be loaded, its constructor included, ends with
// status 1; a failure after loading, such as a missing method for the mode or an exception in a
// later call, ends with 255.
TEST_F(PythonAlgoTest, ErrorsNameTheAlgoAndEndTheRunWithTheirStatus) {
    struct Case {
        const char* what;
        std::string scriptText;  // empty: the segment names no written script
        std::string segment;     // after "--algo Python"; {} is the script
        const char* options;
        int status;
        // Every one of these must occur somewhere in standard error, in any order. Those that end
        // in a newline also pin the end of the message.
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    };
    // Builds a script that differs from the default one only in its step hook.
    const auto withStep = [](const std::string& step) {
        Hooks h;
        h.step = step;
        return engineScript(h);
    };
    const auto withInit = [](const std::string& init) {
        Hooks h;
        h.init = init;
        return engineScript(h);
    };
    Hooks accumulateRaises;
    // Python prints the message of a KeyError as a repr, which is why the expected text has quotes
    // around merged.
    accumulateRaises.accumulate = "raise KeyError('merged')";
    // The reads a shard's "stop" hands on, read on the merger thread.
    Hooks readsPastStop;
    // The fragment is (contig, start, end), so the slice drops the contig and leaves the two
    // positions that fetch_reads takes.
    readsPastStop.stop = "return self.ctx.fetch_reads(*self.ctx.fragment[1:])";
    // Fetching the reads in stop succeeds; it is the access to name here, after the shard has
    // ended, that has to raise.
    readsPastStop.accumulate = "[read.name for read in value]";
    Hooks engineRaises;
    engineRaises.engine = "raise LookupError('no engine')";
    // No file of this name is ever written to the shared directory, so opening it fails.
    const std::string missing = dir->file("missing.py");
    // Has open and close, so the missing engine and run methods are what the driver reports, in
    // place of some other missing method.
    const std::string noMethods =
        "class Algo:\n"
        "    def __init__(self, ctx):\n"
        "        pass\n"
        "    def open(self):\n"
        "        pass\n"
        "    def close(self):\n"
        "        pass\n";
    // Keeps a read of the first step that had one, and reads it in the next.
    const std::string keepRead =
        "reads = self.ctx.fetch_reads(start, end)\n"
        "        if self.kept is not None:\n"
        "            self.kept.name\n"
        "        if reads:\n"
        "            self.kept = reads[0]";

    // A SystemExit raised by a script does not choose the exit status: SystemExit(3) in step still
    // ends with 255 and prints no traceback. The purged read case relies on steps of 250 bases:
    // chr1_10 is kept in step 0 250, and reading its name in step 250 500 of the same shard
    // raises.
    const std::vector<Case> cases = {
        {"no script path", "", "", "", 1, {"Python: missing script file"}, {}},
        {"an option", engineScript({}), "--verbose {}", "", 1, {"Python: unknown option"}, {}},
        {"unreadable script",
         "",
         quote(missing),
         "",
         1,
         {"Python: Failed to open script file " + missing + ", No such file or directory\n",
          "Python: Error loading script file"},
         {}},
        {"a directory",
         "",
         quote(dir->path),
         "",
         1,
         {"Python: Failed to open script file " + dir->path + ", Is a directory\n"},
         {}},
        {"syntax error",
         "class Algo(:\n    pass\n",
         "{}",
         "",
         1,
         {"line 1", "SyntaxError", "Python: Error loading script file"},
         {}},
        {"class missing",
         engineScript({}),
         "{} Nope",
         "",
         1,
         {"AttributeError: module '__main__' has no attribute 'Nope'",
          "Python: Error loading script file"},
         {}},
        // The first algo's interpreter is ended before the interpreter is
        // finalised.
        {"second algo not loadable",
         engineScript({}),
         "{} --algo Python {} Nope",
         "",
         1,
         {"AttributeError: module '__main__' has no attribute 'Nope'",
          "Python: Error loading script file"},
         {"Fatal Python error"}},
        {"not callable",
         "Algo = 3\n",
         "{}",
         "",
         1,
         {"Python: Algo is not callable\n", "Python: Error loading script file"},
         {}},
        {"exception in the constructor",
         withInit("raise ValueError('bad argument')"),
         "{}",
         "",
         1,
         {"Traceback (most recent call last)", "ValueError: bad argument",
          "Python: Error loading script file"},
         {}},
        {"SystemExit in the constructor",
         withInit("raise SystemExit('stopped early')"),
         "{}",
         "",
         1,
         {"Python: Error loading script file"},
         {"Traceback", "stopped early"}},
        {"neither engine nor run",
         noMethods,
         "{}",
         "",
         255,
         {"Algo does not support traversal mode, Algo.engine() method is not defined"},
         {}},
        {"no run in non-traversal mode",
         engineScript({}),
         "{}",
         "--passthru",
         255,
         {"Algo does not support non-traversal mode, Algo.run() method is not defined"},
         {}},
        {"exception in step",
         withStep("1 / 0"),
         "{}",
         "",
         255,
         {"Traceback (most recent call last)", "in step", "ZeroDivisionError",
          "Python: python execution error"},
         {}},
        {"SystemExit in step",
         withStep("raise SystemExit(3)"),
         "{}",
         "",
         255,
         {"Python: python execution error"},
         {"Traceback", "SystemExit"}},
        {"exception in engine",
         engineScript(engineRaises),
         "{}",
         "",
         255,
         {"LookupError: no engine", "Python: python execution error"},
         {}},
        {"exception in accumulate",
         engineScript(accumulateRaises),
         "{}",
         "",
         255,
         {"KeyError: 'merged'", "Python: python execution error"},
         {}},
        {"purged read",
         withStep(keepRead),
         "{}",
         "",
         255,
         {"RuntimeError: The read has been purged", "Python: python execution error"},
         {}},
        {"read kept past stop",
         engineScript(readsPastStop),
         "{}",
         "",
         255,
         {"RuntimeError: The read has been purged", "Python: python execution error"},
         {}},
        {"bad extension",
         withInit("ctx.extension = (1, 2, 3)"),
         "{}",
         "",
         1,
         {"TypeError: The extension attribute value must be a tuple of size 2",
          "Python: Error loading script file"},
         {}},
        {"bad coverage arguments",
         withStep("self.ctx.coverage(start, end, 5)"),
         "{}",
         "",
         255,
         {"TypeError: The third argument is not a sequence", "Python: python execution error"},
         {}},
    };
    // Counts only the cases that write a script and gives each its own file, error1.py, error2.py
    // and so on.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string segment = c.segment;
        // Cases without script text bring their own path or none, so their segment goes to the
        // driver unchanged.
        if (!c.scriptText.empty()) {
            const std::string path =
                script("error" + std::to_string(++serial) + ".py", c.scriptText);
            // Replaces every {} because a segment can name the script twice, as the one with a
            // second algo does. The loop ends only because the quoted path itself contains no {}.
            for (size_t at; (at = segment.find("{}")) != std::string::npos;)
                segment.replace(at, 2, quote(path));
        }
        // Three walkers: a failing script call on one of them ends the run
        // with one traceback, whatever the others do.
        const Run run = driver(std::string("-t 3 --traverse_param 500/250 ") + c.options,
                               "--algo Python " + segment);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& text : c.shown)
            EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
        for (const std::string& text : c.notShown)
            EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
        // Finding none is fine, since several cases expect no traceback; a second one means that
        // more than one walker reported the failure.
        const size_t first = run.err.find("Traceback");
        if (first != std::string::npos) {
            EXPECT_EQ(run.err.find("Traceback", first + 1), std::string::npos) << run.err;
        }
    }
}

// Runs a script next to a ReadWriter algo that writes a BAM, then compares the complete listing of
// the output directory. The scripts are stored outside that directory, so whatever is listed was
// left by the run.
TEST_F(PythonAlgoTest, AScriptLeavesNoFilesAndNoOutputsOfAFailedRun) {
    // The run's hidden directory sits beside the BAM output.
    struct Case {
        const char* what;
        Hooks hooks;
        int status;
        std::string shown;
        std::string left;  // what the output directory holds afterwards
    };
    // The form in which ls prints the names when its output is not a terminal: sorted, one to a
    // line, with a final newline.
    const std::string bam = "out.bam\nout.bam.bai\n";
    // Files from tempfile in the algo's context and in the engines' ones.
    Hooks scratch;
    // The open hook below uses self.ctx, which the template sets for Engine but not for Algo.
    scratch.init = "self.ctx = ctx";
    scratch.open = "open(self.ctx.tempfile('algo.txt'), 'w').write('x')";
    scratch.step = "open(self.ctx.tempfile('step.txt', 4), 'w').write('x')";
    // Each designated initialiser sets one hook and leaves the rest at their defaults. A real
    // os._exit would end the process at once with status 0 and no cleanup, so the cases expect a
    // Python RuntimeError and status 255 instead. The call is tried through both os and posix,
    // since on POSIX systems os takes the function from there.
    const std::vector<Case> cases = {
        {"files from tempfile", scratch, 0, "", bam},
        {"exception in open",
         {.open = "raise OSError('cannot open')"},
         255,
         "OSError: cannot open",
         ""},
        {"sys.exit in close",
         {.close = "import sys; sys.exit(2)"},
         255,
         "Python: python execution error",
         ""},
        {"os._exit in step",
         {.step = "import os; os._exit(0)"},
         255,
         "RuntimeError: os._exit(0) would end the run without its outputs",
         ""},
        {"os._exit in close",
         {.close = "import posix; posix._exit(0)"},
         255,
         "RuntimeError: os._exit(0) would end the run without its outputs",
         ""},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            script("clean" + std::to_string(++serial) + ".py", engineScript(c.hooks));
        const std::string out = dir->file("clean");
        // Empties the directory between cases, so that the BAM of a successful run is not taken
        // for something a failed one left behind.
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        const Run run =
            driver("-t 3 --traverse_param 500/250", "--algo ReadWriter " + quote(out + "/out.bam") +
                                                        " --algo Python " + quote(path));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        // The option -A lists names that begin with a dot as well, so a hidden directory that was
        // not removed makes the comparison fail.
        EXPECT_EQ(capture("ls -A " + quote(out)), c.left);
    }
}

TEST_F(PythonAlgoTest, HelpTextNamesTheScriptArguments) {
    int status = -1;
    std::string command = DRIVER;
    // Standard error is captured and standard output dropped, so the comparison below holds only
    // if the help text goes to standard error. No reference or BAM is given, as the usage must be
    // available without them.
    command += " -h --algo Python 2>&1 >/dev/null";
    const std::string err = capture(command, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err,
              "Usage for Python:\n"
              "  driver -r reference.fasta [driver_options] \\\n"
              "         --algo Python script.py [class [args]]\n"
              "Options for Python:\n");
}

// Logs every call in the order it came; each shard's engine calls go back
// to the instance through "stop" and "accumulate", so the log is in genome
// order whatever the threads.
const char* const kCallLogScript = R"(import plenarix

class Engine:
    def __init__(self, ctx):
        self.ctx = ctx
    def start(self):
        self.calls = ['start']
    def step(self, start, end):
        self.calls.append('step %d %d' % (start, end))
    def stop(self):
        self.calls.append('stop')
        # A tuple reaches accumulate as one value.
        return (self.ctx.fragment, self.calls)

class Log:
    def __init__(self, ctx, path, *args):
        self.ctx = ctx
        self.path = path
        self.lines = ['init %s %s' % (ctx.mode, ' '.join(args))]
        self.engines = 0
    def open(self):
        self.lines.append('open')
    def engine(self, ctx):
        self.engines += 1
        return Engine(ctx)
    def run(self):
        self.lines.append('run')
        print('ran')
    def accumulate(self, value):
        (contig, start, end), calls = value
        self.lines.append('%s %d %d: %s' % (contig, start, end, ', '.join(calls)))
    def close(self):
        self.lines.append('close')
        with open(self.path, 'w', encoding='utf-8', errors='surrogateescape') as out:
            out.write('engines %d\n' % self.engines)
            out.write('\n'.join(self.lines) + '\n')
)";

// The script writes its log in close, and the test compares the whole file. Since each shard's
// calls travel together in one value, the same text is expected with one walker and with three;
// only the count of engines differs.
TEST_F(PythonAlgoTest, ScriptSeesEveryShardInGenomeOrderWithUnmappedShardLast) {
    const std::string path = script("calls.py", kCallLogScript);
    // Script arguments that look like options follow a "--"; a non-ASCII
    // one arrives as text.
    const std::string expected =
        "init unsharded -x \xc3\xa9\n"
        "open\n"
        "chr1 0 1000: start, step 0 500, step 500 1000, stop\n"
        "chr1 1000 2000: start, step 1000 1500, step 1500 2000, stop\n"
        "chr1 2000 3000: start, step 2000 2500, step 2500 3000, stop\n"
        "chr2 0 1000: start, step 0 500, step 500 1000, stop\n"
        "chr2 1000 1500: start, step 1000 1500, stop\n"
        // Traversed for the metrics algo, which counts unmapped reads: no
        // steps.
        "NO_COOR 0 0: start, stop\n"
        "close\n";
    // One thread gives the plain order. With three, shards can finish out of order, and the log
    // matches only if accumulate still receives them in genome order.
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        const std::string out = dir->file("calls" + std::to_string(threads) + ".txt");
        const Run run = driver("-t " + std::to_string(threads) + " --traverse_param 1000/500",
                               "--algo Python " + quote(path) + " Log " + quote(out) +
                                   " -- -x \xc3\xa9 --algo QualityYield " +
                                   quote(dir->file("yield" + std::to_string(threads) + ".txt")));
        ASSERT_EQ(run.status, 0) << run.err;
        // One engine per walker.
        EXPECT_EQ(readFile(out), "engines " + std::to_string(threads) + "\n" + expected);
        // The counts follow from shards of 1000 and steps of 500: chr1 has three shards of two
        // steps, chr2 one of two steps and one of a single step, which makes 9 steps. NO_COOR adds
        // a sixth start, stop and accumulate but no step.
        for (const char* counter :
             {"algo.open: 1 calls", "engine.start: 6 calls", "engine.step: 9 calls",
              "engine.stop: 6 calls", "algo.accumulate: 6 calls", "algo.close: 1 calls"}) {
            EXPECT_NE(run.err.find(counter), std::string::npos) << counter << "\n" << run.err;
        }
    }
}

// Uses the same logging script without traversal, so the absence of shard lines and the count of 0
// engines show that engine, start, step, stop and accumulate were not called.
TEST_F(PythonAlgoTest, NonTraversalRunsOpenRunCloseAndNoEngine) {
    const std::string path = script("calls.py", kCallLogScript);
    const std::string out = dir->file("passthru.txt");
    const Run run = driver("--passthru", "--algo Python " + quote(path) + " Log " + quote(out));
    ASSERT_EQ(run.status, 0) << run.err;
    // The space after passthru is expected: the script formats the mode and its joined arguments
    // with a space between them, and here there are no arguments.
    EXPECT_EQ(readFile(out), "engines 0\ninit passthru \nopen\nrun\nclose\n");
    // What the script printed is not left in its interpreter's buffers.
    EXPECT_EQ(readFile(dir->file("stdout.txt")), "ran\n");
    EXPECT_NE(run.err.find("algo.run: 1 calls"), std::string::npos) << run.err;
}

// The reads a shard's first step finds before the shard start: those the
// extension keeps in the engine's window.
const char* const kExtensionScript = R"(import plenarix

class Engine:
    def __init__(self, ctx, extension):
        self.ctx = ctx
        self.extension = extension
    def start(self):
        self.names = None
        if self.extension:
            self.ctx.extension = self.extension
    def step(self, start, end):
        contig, first, last = self.ctx.fragment
        if start == first:
            before = self.ctx.extension[0]
            reads = self.ctx.fetch_reads(max(0, first - before), first) if first > 0 else []
            self.names = [read.name for read in reads]
    def stop(self):
        if self.extension:
            # Set afresh by every shard's start.
            self.ctx.extension = (0, 0)
        contig, first, last = self.ctx.fragment
        return '%s %d:%s' % (contig, first, ''.join(' ' + name for name in self.names))

class Algo:
    # Set where: "init" for every engine through the algo's context, "start"
    # by each engine for its own shards.
    def __init__(self, ctx, path, before, after, where):
        extension = (int(before), int(after))
        self.engine_extension = extension if where == 'start' else None
        if where == 'init':
            ctx.extension = extension
        self.path = path
        self.lines = []
    def open(self):
        pass
    def engine(self, ctx):
        return Engine(ctx, self.engine_extension)
    def accumulate(self, line):
        self.lines.append(line)
    def close(self):
        with open(self.path, 'w') as out:
            out.write('\n'.join(self.lines) + '\n')
)";

// Computes from kReads which reads should appear before each shard's start and compares this with
// what the script fetched there. The script reads the extension back from its context, so a value
// that did not reach the engine shows up as missing names.
TEST_F(PythonAlgoTest, ExtensionWidensEveryEngineWindowClippedToTheContig) {
    const std::string path = script("extension.py", kExtensionScript);
    // Has to match the 1000-base shards of --traverse_param below, in genome order, since the
    // script writes one line per shard. No metrics algo runs here, so no NO_COOR line is expected.
    const std::vector<std::pair<std::string, int>> shards = {
        {"chr1", 0}, {"chr1", 1000}, {"chr1", 2000}, {"chr2", 0}, {"chr2", 1000}};
    struct Case {
        // Needs 64 bits, as 4294967295 does not fit in an int, and the subtraction from the shard
        // start must go negative and not wrap.
        int64_t before;
        // Passed to the script but not used for the expected text, because the script looks only
        // at reads before the shard start.
        int64_t after;
        // Compared as text by the script: init sets the extension once on the algo's context,
        // start sets it on the engine's own context for each shard.
        const char* where;
    };
    // The widest extension reaches back to the contig start and past its
    // end without wrapping around. One set in "start" counts for that very
    // shard.
    for (const Case& c : {Case{100, 50, "init"}, Case{0, 0, "init"},
                          Case{4294967295, 4294967295, "init"}, Case{100, 50, "start"}}) {
        SCOPED_TRACE(std::to_string(c.before) + " " + c.where);
        std::string expected;
        for (const auto& [contig, first] : shards) {
            expected += contig + " " + std::to_string(first) + ":";
            // The window start is clipped to the contig: shard 1000 with 100 before gives 900,
            // shard 0 gives 0 and not -100.
            const int64_t from = std::max<int64_t>(0, first - c.before);
            for (const Placed& r : kReads) {
                // Half-open overlap of the read with [from, first). With 100 before shard 1000,
                // chr1_880 ends at 910, past 900, and is listed along with chr1_950, while chr1_10
                // is not. For the widest extension from is 0, so chr1_10 is listed too. An
                // extension of 0 or a shard at 0 gives an empty window and a line without names.
                if (contig == r.contig && from < first && r.start < first &&
                    r.start + kReadLength > from)
                    expected += " " + contig + "_" + std::to_string(r.start);
            }
            expected += "\n";
        }
        const std::string out = dir->file("extension.txt");
        const Run run =
            driver("-t 2 --traverse_param 1000/500",
                   "--algo Python " + quote(path) + " Algo " + quote(out) + " " +
                       std::to_string(c.before) + " " + std::to_string(c.after) + " " + c.where);
        // Stops the test here because every case writes to the same file: after a failed run the
        // comparison could read the output of the case before.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(out), expected);
    }
}

}  // namespace

}  // namespace plx
