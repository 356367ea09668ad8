// The "plenarix" module seen from Python: snippets run against Context and
// Read objects over a small BAM and FASTA (the run's and a walker's read
// window) and over hand-made records for the auxiliary data.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/python/scriptmodule.h"
#include "algo/python/scriptobjects.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/readcache.h"
#include "support/bam_fixtures.h"
#include "support/testreads.h"

// The interpreter keeps its objects until the process ends and is never
// finalised here; its allocations, made inside libpython, are not leaks of
// this code (whose Python objects the RepeatedUseHoldsNothing test counts).
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    // The sanitizer runtime finds this hook by its unmangled name, and nothing in the program
    // calls it. The text after "leak:" is matched as a substring against the frames of a leak's
    // stack, so a libpython3 of any minor version matches.
    return "leak:libpython3\n";
}

namespace plx {

using namespace bamtest;
using python::makeContextObject;

namespace {

// A dictionary of script globals in the current interpreter, with the
// results of expressions as their repr, or "Type: message" when they raise.
class Script {
  public:
    // Needs the interpreter lock, and takes the builtins of whichever interpreter is current. A
    // Script for a sub-interpreter must therefore be made while that interpreter is swapped in.
    Script() : globals_(PyDict_New()) {
        PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    }
    ~Script() {
        // A function defined by a snippet refers back to this dictionary as its globals, which
        // makes a cycle that dropping one reference would not free. Clearing first breaks the
        // cycle, so Context and Read objects bound here go now and not at some later garbage
        // collection.
        PyDict_Clear(globals_);
        Py_DECREF(globals_);
    }
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Binds name to object (a new reference, taken over).
    void set(const char* name, PyObject* object) {
        // On null this returns from set() only, not from the calling test: the name stays unbound
        // and later snippets that use it raise NameError.
        ASSERT_NE(object, nullptr) << name << ": " << pendingError();
        // The dictionary takes a reference of its own, so the caller's is dropped next and the
        // dictionary keeps the object alive. Binding a name again releases what it held before.
        PyDict_SetItemString(globals_, name, object);
        Py_DECREF(object);
    }

    // A name's object (borrowed), or null.
    PyObject* get(const char* name) { return PyDict_GetItemString(globals_, name); }

    // Runs statements; "" or the error they raised.
    std::string exec(const std::string& code) { return run(code, Py_file_input, false); }
    // Takes a single expression; a statement comes back as a SyntaxError text. As the result is a
    // repr, strings keep their quotes: a read name is expected as "'r1'", not "r1".
    std::string operator()(const std::string& expression) {
        return run(expression, Py_eval_input, true);
    }

  private:
    // One dictionary serves as both globals and locals, so names assigned by exec() are visible to
    // later expressions and also inside lambdas and comprehensions, which look names up in the
    // globals.
    std::string run(const std::string& code, int start, bool repr) {
        PyObject* result = PyRun_String(code.c_str(), start, globals_, globals_);
        // Fetching the error also clears it, so a snippet that raises leaves nothing pending for
        // the next one.
        if (!result) return pendingError();
        std::string text;
        if (repr) {
            PyObject* r = PyObject_Repr(result);
            text = r ? PyUnicode_AsUTF8(r) : pendingError();
            Py_XDECREF(r);
        }
        Py_DECREF(result);
        return text;
    }

    // Turns the pending exception into "Type: message" and leaves no exception set. PyErr_Fetch
    // hands over references to all three parts, any of which may be null, hence the Py_XDECREF
    // calls at the end.
    static std::string pendingError() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (!type) return "(no error)";
        // Errors raised from C may still carry a bare string or tuple as their value; normalising
        // makes it an exception instance, whose str() is the message a script would see.
        PyErr_NormalizeException(&type, &value, &trace);
        // For a built-in exception tp_name is the bare name, such as ValueError, which is the form
        // the expected texts use.
        std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
            text += std::string(": ") + PyUnicode_AsUTF8(s);
            Py_DECREF(s);
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return text;
    }

    PyObject* globals_;
};

// An expression and the exact repr, or error text, it must give.
struct Case {
    const char* expression;
    std::string expected;
};

// Cases run in order in the same script, so one may depend on state left by an earlier one. A
// mismatch does not stop the rest, and the expression is printed with it.
void expectCases(Script& script, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(script(c.expression), c.expected) << c.expression;
}

// A seeded reference of two contigs with lower-case stretches, its reads as
// SAM records made into an indexed BAM by samtools, and the driver's read
// window over it. Made once for all tests.
struct RunData {
    // Members stand in order of dependence: the handles read files under dir, and cache holds a
    // raw pointer to input, so cache has to be the first of them to go.
    TempDir dir;
    std::string chr1, chr2;  // as written, mixed case
    // Stays false when samtools fails, and then input and cache are null. ScriptRunTest::SetUp
    // checks it before it touches either.
    bool ok = false;
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;

    RunData() {
        // The output of mt19937 is fixed by the C++ standard, and taking it modulo 8 avoids the
        // library's distributions, which are not. The same seed thus gives the same contigs on
        // every platform, as long as chr1 is drawn before chr2.
        std::mt19937 rng(32);
        auto bases = [&](int n) {
            std::string s;
            // Half of the eight letters are lower case, so a long sequence mixes cases and shows
            // whether fetch_ref folds them.
            for (int i = 0; i < n; ++i) s += "ACGTacgt"[rng() % 8];
            return s;
        };
        chr1 = bases(1000);
        chr2 = bases(300);
        std::string fasta, fai;
        for (const auto& [name, seq] : {std::pair{"chr1", &chr1}, {"chr2", &chr2}}) {
            fasta += ">" + std::string(name) + "\n";
            // The .fai row needs the byte offset of the contig's first base, so it is taken after
            // the header line. For chr1 that is 6, the length of ">chr1" and its newline; its 1000
            // bases fill 17 lines, 1017 bytes, so chr2 starts at 6 + 1017 + 6 = 1029.
            const size_t offset = fasta.size();
            // Lines hold 60 bases and take 61 bytes with the newline, as the index row says.
            // substr shortens the last one: 40 bases for chr1.
            for (size_t at = 0; at < seq->size(); at += 60) fasta += seq->substr(at, 60) + "\n";
            fai += std::string(name) + "\t" + std::to_string(seq->size()) + "\t" +
                   std::to_string(offset) + "\t60\t61\n";
        }
        writeFile(dir.file("ref.fa"), fasta);
        writeFile(dir.file("ref.fa.fai"), fai);
        reference = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());

        // Qualities are Phred+33 text, so "A" to "J" are the values 32 to 41 that ReadAttributes
        // expects.
        const std::string q10 = "ABCDEFGHIJ", seq10 = "ACGTACGTAC";
        auto rec = [](const std::string& fields) { return fields + "\n"; };
        // The @SQ lengths have to agree with the sequences made above. The order of the @RG lines
        // fixes the indices in read_groups: g1 is 0 and g2 is 1.
        std::string sam =
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:300\n"
            "@RG\tID:g1\tSM:s1\tLB:lib1\n@RG\tID:g2\tSM:s2\tPL:ILLUMINA\n";
        // SAM positions count from 1 and Python sees them from 0, so 101 becomes start 100. 7M2D3M
        // uses 10 read bases but spans 12 on the reference: the read ends at 112, with the
        // deletion over 107 to 109.
        sam += rec("r1\t99\tchr1\t101\t60\t7M2D3M\t=\t301\t210\t" + seq10 + "\t" + q10 +
                   "\tNM:i:3\tRG:Z:g1");
        // Covers 105 to 115, so it overlaps r1 from 105 on. The coverage tests rely on this
        // overlap, and the missing mate gives the stored position of -1.
        sam += rec("r2\t0\tchr1\t106\t30\t10M\t*\t0\t0\t" + seq10 + "\t" + q10 + "\tRG:Z:g2");
        // One read for each of the flags 0x400, 0x100 and 0x200, all at the same place, so that
        // each bit of the fetch mask can be told apart from the others.
        for (const auto& [name, flag] : {std::pair{"dup", "1024"}, {"sec", "256"}, {"qcf", "512"}})
            sam += rec(std::string(name) + "\t" + flag + "\tchr1\t201\t60\t10M\t*\t0\t0\t" + seq10 +
                       "\t" + q10 + "\tRG:Z:g1");
        // An unmapped read that is still given a position, so it sorts among its neighbours and a
        // window over 200 can return it when the mask allows.
        sam += rec("unm\t4\tchr1\t201\t0\t*\t*\t0\t0\t" + seq10 + "\t" + q10 + "\tRG:Z:g1");
        sam += rec("keep\t0\tchr1\t206\t60\t10M\t*\t0\t0\t" + seq10 + "\t" + q10 + "\tRG:Z:g1");
        // The position is that of the first aligned base, so the five clipped bases lie before
        // start 300 and take up no reference. Flag 81 is paired, reverse strand and first of pair,
        // with the mate on the other contig.
        sam += rec("r3\t81\tchr1\t301\t60\t5S10M\tchr2\t51\t-210\t" + seq10 + "ACGTA\t" + q10 +
                   "ABCDE\tRG:Z:g1");
        // Without sequence and qualities, bases and quals must be None, while the CIGAR still
        // gives an end of 410.
        sam += rec("noseq\t0\tchr1\t401\t60\t10M\t*\t0\t0\t*\t*\tRG:Z:g1");
        sam += rec("r4\t0\tchr2\t51\t60\t10M\t*\t0\t0\t" + seq10 + "\t" + q10 + "\tRG:Z:g2");
        writeFile(dir.file("in.sam"), sam);
        // The steps are chained with &&, so a failure of any of them gives a non-zero status and
        // leaves ok false. Sorting also converts the text to BAM, and the index needs sorted
        // input.
        ok = run("cd " + quote(dir.path) +
                 " && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam") == 0;
        if (!ok) return;
        input = openBAMHandle(dir.file("in.bam").c_str(), nullptr, true);
        // The cache borrows the handle; input stays its owner.
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
    }

    // The cast matters because toupper is undefined for a negative char.
    static std::string upper(std::string s) {
        for (char& c : s) c = char(std::toupper(uint8_t(c)));
        return s;
    }
};

// The interpreter, started once for the whole program as the scripted algo
// starts it (no signal handlers), with the module registered; every test
// holds the lock.
class ScriptModuleTest : public ::testing::Test {
  protected:
    // Runs once for each suite, so also for the derived ScriptRunTest. The checks on
    // Py_IsInitialized() and data keep the interpreter and the files from being made twice; the
    // module registration is repeated on the same interpreter.
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) Py_InitializeEx(0);
        // Works whether or not this thread already holds the lock, which it does right after
        // initialisation. Each Ensure needs its own Release.
        const PyGILState_STATE gil = PyGILState_Ensure();
        ASSERT_TRUE(python::registerScriptModule());
        PyGILState_Release(gil);
        if (!data) data = new RunData;  // outlives every Python object
    }

    // The lock comes first, since the Script constructor already calls into Python.
    void SetUp() override {
        gil_ = PyGILState_Ensure();
        script = std::make_unique<Script>();
    }
    // The reverse of SetUp: the globals go while the lock is still held. In ScriptRunTest this
    // also comes before the fixture's runs and caches are destroyed, so the Context objects bound
    // in the script go before what they point to.
    void TearDown() override {
        script.reset();
        PyGILState_Release(gil_);
    }

    // Shared by both suites and never deleted here. Tests that fetch through "ctx" move the window
    // of its cache, so no test may count on where an earlier one left it.
    static RunData* data;
    // The state to hand back to the matching PyGILState_Release.
    PyGILState_STATE gil_;
    std::unique_ptr<Script> script;
};

RunData* ScriptModuleTest::data = nullptr;

// With the BAM and the reference: "ctx" is a context over the driver's run,
// "eng" one over a walker's run with its own window on chr1 and the shard
// [100, 200).
class ScriptRunTest : public ScriptModuleTest {
  protected:
    // The base SetUp goes first, because it takes the lock and makes the script that the contexts
    // are bound in.
    void SetUp() override {
        ScriptModuleTest::SetUp();
        REQUIRE_SAMTOOLS();
        ASSERT_TRUE(data->ok);
        // The driver's run borrows the shared reference and cache. It gets neither contig nor
        // shard, which is why "ctx" names a contig in its fetch calls and has None for fragment
        // and contig.
        driverRun.reference = data->reference.get();
        driverRun.reads = data->cache.get();
        driverRun.mode = kModeSharded;
        // The walker has its own handle and its own clone of the cache, so moving the window
        // through "ctx" leaves the reads of "eng" alone. PurgedReads depends on this separation.
        walkerReference = std::make_unique<FAHandle>(*data->reference);
        walkerCache = data->cache->clone(walkerReference.get());
        // Copies the mode and the driver's pointers; reference and reads must then be replaced, or
        // both contexts would share one window.
        walkerRun = driverRun;
        walkerRun.reference = walkerReference.get();
        walkerRun.reads = walkerCache.get();
        // Having a current contig is what makes "eng" a walker's context: its fetch methods take
        // only a start and an end.
        walkerRun.contig = walkerCache->setContig("chr1");
        ASSERT_NE(walkerRun.contig, nullptr);
        walkerRun.shard = Shard{"chr1", 100, 200, 0, 0, nullptr};
        // Loads all of chr1 into the window, since eng.fetch_reads reads from the window as it
        // stands and does not move it.
        walkerCache->advance(0, 1000);
        script->set("ctx", makeContextObject(nullptr, &driverRun));
        // "ctx" must be bound by now, because it is passed as the parent from which the new
        // context takes its extension and read groups.
        script->set("eng", makeContextObject(script->get("ctx"), &walkerRun));
    }

    // The Context objects are given the addresses of these runs, so the runs live in the fixture
    // and not in SetUp.
    AlgoContext driverRun, walkerRun;
    std::unique_ptr<FAHandle> walkerReference;
    // Declared after walkerReference and so destroyed before it, as the clone was made with a raw
    // pointer to that handle.
    std::unique_ptr<ReadCache> walkerCache;
};

// Every Read attribute of reads fetched with the default mask, in window
// order, over the run's window moved by the algo's own context.
TEST_F(ScriptRunTest, ReadAttributes) {
    // Unpacking into five names also checks the number of reads: with any of dup, sec, qcf or unm
    // let through, the statement would raise.
    ASSERT_EQ(script->exec("reads = ctx.fetch_reads('chr1', 0, 1000)\n"
                           "r1, r2, keep, r3, noseq = reads\n"),
              "");
    // A CIGAR block is the operation, its reference start and end, then its start and end within
    // the read. In r1 the deletion moves 107 to 109 on the reference but stays at 7 in the read;
    // in r3 the soft clip stays at 300 while the read goes from 0 to 5.
    expectCases(
        *script,
        {
            {"[r.name for r in reads]", "['r1', 'r2', 'keep', 'r3', 'noseq']"},
            {"r1.flags, r1.map_qual, r1.cigar", "(99, 60, '7M2D3M')"},
            {"r1.chr, r1.start, r1.end", "('chr1', 100, 112)"},
            {"r1.mate_chr, r1.mate_start, r1.insert_size", "('chr1', 300, 210)"},
            {"r1.bases, list(r1.quals)",
             "('ACGTACGTAC', [32, 33, 34, 35, 36, 37, 38, 39, 40, 41])"},
            {"type(r1.quals).__name__", "'bytearray'"},
            {"r1.cigar_blocks",
             "[('M', 100, 107, 0, 7), ('D', 107, 109, 7, 7), ('M', 109, 112, 7, 10)]"},
            {"r3.cigar_blocks", "[('S', 300, 300, 0, 5), ('M', 300, 310, 5, 15)]"},
            {"r3.flags, r3.mate_chr, r3.mate_start, r3.insert_size", "(81, 'chr2', 50, -210)"},
            // No mate: the stored -1 reads as the unsigned 32-bit value.
            {"r2.mate_chr, r2.mate_start, r2.map_qual", "(None, 4294967295, 30)"},
            {"noseq.bases, noseq.quals, noseq.cigar, noseq.end", "(None, None, '10M', 410)"},
            {"r1.aux(), r1.aux('NM'), r2.aux('NM'), r2.aux('RG')",
             "([('NM', 3), ('RG', 'g1')], 3, None, 'g2')"},
            {"r1.aux('N'), r1.aux('NMX')", "(None, 3)"},
            {"r1.group['SM'], r2.group['SM'], r1.group is ctx.read_groups[0]",
             "('s1', 's2', True)"},
            {"dict(ctx.read_groups[1])", "{'ID': 'g2', 'PL': 'ILLUMINA', 'SM': 's2'}"},
            {"r1.bases is r1.bases, r1.quals is r1.quals, "
             "r1.cigar_blocks is r1.cigar_blocks",
             "(True, True, True)"},
        });
    // Read groups are shared by all contexts and reads of the run, so scripts get them as
    // read-only views.
    EXPECT_EQ(script->exec("ctx.read_groups[0]['SM'] = 'x'"),
              "TypeError: 'mappingproxy' object does not support item assignment");
    EXPECT_EQ(script->exec("r1.name = 'x'"),
              "AttributeError: attribute 'name' of 'plenarix.Read' objects is not writable");
}

// The flag mask: the default drops unmapped, secondary, QC-failed and
// duplicate reads; 0 keeps them all. A walker's window is read where it
// stands.
TEST_F(ScriptRunTest, FetchReadsMask) {
    // A read is dropped when it has any of the mask's bits, so 0x400 removes only dup and 4 only
    // unm. An explicit mask replaces the default instead of adding to it. Names are sorted where
    // several reads share position 200, so that the order of ties does not matter.
    expectCases(
        *script,
        {
            {"sorted(r.name for r in ctx.fetch_reads('chr1', 195, 220))", "['keep']"},
            {"sorted(r.name for r in ctx.fetch_reads('chr1', 195, 220, 0))",
             "['dup', 'keep', 'qcf', 'sec', 'unm']"},
            {"sorted(r.name for r in ctx.fetch_reads('chr1', 195, 220, 0x400))",
             "['keep', 'qcf', 'sec', 'unm']"},
            {"sorted(r.name for r in eng.fetch_reads(195, 220, 4))",
             "['dup', 'keep', 'qcf', 'sec']"},
            {"[r.name for r in eng.fetch_reads(100, 110)]", "['r1', 'r2']"},
            {"ctx.fetch_reads('chr1', 600, 700), eng.fetch_reads(5, 5)", "([], [])"},
            {"[r.name for r in ctx.fetch_reads('chr2', 0, 300)]", "['r4']"},
            {"[(r.name, r.chr) for r in ctx.fetch_reads('chr2', 0, 300, 0)]", "[('r4', 'chr2')]"},
        });
}

TEST_F(ScriptRunTest, Coverage) {
    // The mask of 0 fetches all reads of the walker's window, and their unique names serve as
    // keys.
    ASSERT_EQ(script->exec("R = {r.name: r for r in eng.fetch_reads(0, 1000, 0)}\n"), "");
    // The result has one count for each position in [start, end). With r1 given twice and r2 once,
    // 105 and 106 get 2 + 1 = 3, the deleted 107 and 108 get only r2's 1, and 109 gets 3 again. In
    // the wide case the sum of 20 is ten aligned bases from each of two reads, and positions past
    // the contig's end count zero.
    expectCases(
        *script,
        {
            {"eng.coverage(100, 110, [R['r2']])", "(0, 0, 0, 0, 0, 1, 1, 1, 1, 1)"},
            // Deletions do not count.
            {"eng.coverage(100, 110, [R['r1']])", "(1, 1, 1, 1, 1, 1, 1, 0, 0, 1)"},
            // A read given twice counts twice; any sequence will do.
            {"eng.coverage(100, 110, (R['r1'], R['r2'], R['r1']))",
             "(2, 2, 2, 2, 2, 3, 3, 1, 1, 3)"},
            {"eng.coverage(108, 113, [R['r1']])", "(0, 1, 1, 1, 0)"},
            // Soft clips do not count.
            {"eng.coverage(295, 301, [R['r3']])", "(0, 0, 0, 0, 0, 1)"},
            {"eng.coverage(0, 3, []), eng.coverage(105, 105, [R['r1']])", "((0, 0, 0), ())"},
            // Wide enough to be counted with the lock released.
            {"(lambda c: (len(c), c[100:110], sum(c)))("
             "eng.coverage(0, 70000, [R['r1'], R['r2']]))",
             "(70000, (1, 1, 1, 1, 1, 2, 2, 1, 1, 2), 20)"},
            // Another context's reads count the same (under the lock).
            {"ctx.coverage(100, 110, [R['r1'], R['r2']])", "(1, 1, 1, 1, 1, 2, 2, 1, 1, 2)"},
            {"eng.coverage(100, 110, 5)", "TypeError: The third argument is not a sequence"},
            {"eng.coverage(100, 110, [R['r1'], 'r2'])",
             "TypeError: Element 1 is not a Read object"},
            {"eng.coverage(110, 100, [])", "ValueError: End 100 is below start 110"},
            {"eng.coverage(-1, 100, [])", "ValueError: Position -1 is outside 0 to 4294967295"},
            {"eng.coverage(0, 2**32, [])",
             "ValueError: Position 4294967296 is outside 0 to 4294967295"},
            {"eng.coverage(0, 10)", "TypeError: coverage() takes exactly 3 arguments (2 given)"},
        });
}

// A context's reads are purged when it lets their vector go: after a step
// (releaseContextReads), or when a context without a current contig moves
// the run's window, whichever algo's context that is.
TEST_F(ScriptRunTest, PurgedReads) {
    // A second context over the same run as "ctx", so the two share one window and either can move
    // it.
    script->set("other", makeContextObject(nullptr, &driverRun));
    // The order matters. The move to chr2 purges "old", going back to chr1 gives "mine", and the
    // fetch through "other" then purges "mine" as well. "kept.bases" and "old.name" are read while
    // the reads are alive, so the checks below also show that an attribute already fetched is not
    // served after the purge.
    ASSERT_EQ(script->exec("kept = eng.fetch_reads(100, 110)[0]\n"
                           "bases = kept.bases\n"
                           "old = ctx.fetch_reads('chr1', 0, 200)[0]\n"
                           "old.name\n"
                           "ctx.fetch_reads('chr2', 0, 300)\n"
                           "mine = ctx.fetch_reads('chr1', 0, 200)[0]\n"
                           "theirs = other.fetch_reads('chr1', 0, 120)\n"),
              "");
    // The latest fetch is still valid, and "kept" has outlived all the moves because it comes from
    // the walker's own window.
    EXPECT_EQ((*script)("[r.name for r in theirs], kept.name"), "(['r1', 'r2'], 'r1')");
    python::releaseContextReads(script->get("eng"));
    const std::string purged = "RuntimeError: The read has been purged";
    // The string in "bases" is a Python object of its own, so it outlives its read. The last case
    // shows that a released context can fetch again and gets fresh, usable reads.
    expectCases(*script, {
                             {"kept.bases", purged},
                             {"kept.name", purged},
                             {"kept.start", purged},
                             {"kept.cigar_blocks", purged},
                             {"kept.aux('NM')", purged},
                             {"eng.coverage(100, 110, [kept])", purged},
                             {"old.name", purged},
                             {"mine.name", purged},
                             {"bases", "'ACGTACGTAC'"},
                             {"[r.name for r in eng.fetch_reads(100, 110)]", "['r1', 'r2']"},
                         });
}

// Every operation, and every error, releases what it takes: after warming
// up, repeating them holds no more Python memory and no more references to
// the contexts and read groups.
TEST_F(ScriptRunTest, RepeatedUseHoldsNothing) {
    // Tracing starts before the warm-up, so blocks made during it are known when they are freed
    // later. Twenty rounds fill caches and other one-time allocations before the first
    // measurement. attempt() swallows only the three expected error types; any other exception
    // ends the script and fails this assertion.
    ASSERT_EQ(script->exec(R"(
import gc, sys, tracemalloc
def attempt(f):
    try:
        f()
    except (TypeError, ValueError, RuntimeError):
        pass
def work():
    for r in eng.fetch_reads(0, 1000, 0):
        (r.name, r.group, r.bases, r.quals, r.flags, r.cigar, r.cigar_blocks, r.chr, r.start,
         r.end, r.mate_chr, r.mate_start, r.insert_size, r.map_qual, r.aux(), r.aux('NM'))
    eng.coverage(0, 1000, eng.fetch_reads(0, 1000))
    ctx.coverage(0, 1000, ctx.fetch_reads('chr1', 0, 1000))
    old = ctx.fetch_reads('chr1', 0, 200)[0]
    ctx.fetch_reads('chr2', 0, 300)
    attempt(lambda: old.bases)
    attempt(lambda: eng.coverage(0, 10, [old]))
    attempt(lambda: eng.coverage(0, 10, [1]))
    attempt(lambda: eng.coverage(10, 0, []))
    attempt(lambda: ctx.fetch_ref('chrX', 0, 10))
    attempt(lambda: ctx.fetch_reads('chrX', 0, 10))
    attempt(lambda: eng.fetch_ref(-1, 10))
    attempt(lambda: setattr(eng, 'extension', (1, 'a')))
    ctx.fetch_ref('chr1', 0, 1000), eng.fetch_ref(0, 500)
    ctx.extension, eng.fragment, eng.contig, ctx.mode, ctx.read_groups
    eng.extension = (5, 6)
def held():
    gc.collect()
    return (tracemalloc.get_traced_memory()[0], sys.getrefcount(ctx), sys.getrefcount(eng),
            sys.getrefcount(ctx.read_groups), sys.getrefcount(ctx.read_groups[0]))
tracemalloc.start()
for _ in range(20):
    work()
before = held()
for _ in range(200):
    work()
after = held()
tracemalloc.stop()
)"),
              "");
    // Counts must match exactly: one reference leaked in each round would show as a difference of
    // 200. The extra reference getrefcount itself holds is the same on both sides.
    EXPECT_EQ((*script)("after[1:] == before[1:]"), "True") << (*script)("before, after");
    // The limit allows for small noise but not for a leak in each round: even a bare 16-byte
    // object header, lost 200 times, makes 3200 bytes. Only memory from Python's allocators is
    // traced, not C++ allocations.
    EXPECT_EQ((*script)("after[0] - before[0] < 2000"), "True") << (*script)("before, after");
}

TEST_F(ScriptRunTest, Extension) {
    // Borrowed from the script's globals, so it is good only as long as no statement below rebinds
    // or deletes "ctx" itself.
    PyObject* ctx = script->get("ctx");
    // A statement, the error it must give ("" for none), and the values that must be stored after
    // it.
    struct Assignment {
        const char* statement;
        std::string error;
        uint32_t before, after;  // the extension afterwards
    };
    // The rows run in order on one context. The first stores (100, 50) and the refused ones after
    // it must leave both numbers as they were, even (0, 2**32), whose first value is in range.
    // True is accepted as 1 because bool is a subclass of int.
    const std::vector<Assignment> cases = {
        {"ctx.extension = (100, 50)", "", 100, 50},
        {"ctx.extension = (1, 2, 3)",
         "TypeError: The extension attribute value must be a tuple of size 2", 100, 50},
        {"ctx.extension = [1, 2]",
         "TypeError: The extension attribute value must be a tuple of size 2", 100, 50},
        {"ctx.extension = (1, 'a')", "TypeError: The extension attribute values must be integers",
         100, 50},
        {"ctx.extension = (1.0, 2)", "TypeError: The extension attribute values must be integers",
         100, 50},
        {"del ctx.extension", "TypeError: Cannot delete the extension attribute", 100, 50},
        {"ctx.extension = (-1, 0)",
         "ValueError: The extension attribute values must be 0 to 4294967295", 100, 50},
        {"ctx.extension = (0, 2**32)",
         "ValueError: The extension attribute values must be 0 to 4294967295", 100, 50},
        {"ctx.extension = (2**32 - 1, True)", "", 4294967295u, 1},
    };
    for (const Assignment& c : cases) {
        EXPECT_EQ(script->exec(c.statement), c.error) << c.statement;
        // Read through the C++ accessor, so this checks what the algo would see and not only what
        // the Python attribute returns.
        const python::ContextExtension e = python::contextExtension(ctx);
        EXPECT_EQ(e.before, c.before) << c.statement;
        EXPECT_EQ(e.after, c.after) << c.statement;
    }
    EXPECT_EQ((*script)("ctx.extension"), "(4294967295, 1)");

    // An engine's context starts from its parent's extension and read groups.
    ASSERT_EQ(script->exec("ctx.extension = (100, 50)"), "");
    script->set("child", makeContextObject(ctx, &walkerRun));
    EXPECT_EQ((*script)("child.extension, child.read_groups is ctx.read_groups"),
              "((100, 50), True)");

    // The position a script passes to advance() is kept on the context for the C++ side to read.
    // It is then set to 7 from C++, so the refused advance(-1) can be seen to leave that value in
    // place, not the earlier 500.
    EXPECT_EQ(script->exec("ctx.advance(500)"), "");
    EXPECT_EQ(python::contextAdvance(ctx), 500u);
    python::setContextAdvance(ctx, 7);
    EXPECT_EQ(python::contextAdvance(ctx), 7u);
    EXPECT_EQ(script->exec("ctx.advance(-1)"),
              "ValueError: Position -1 is outside 0 to 4294967295");
    EXPECT_EQ(python::contextAdvance(ctx), 7u);
}

TEST_F(ScriptModuleTest, Mode) {
    // The last entry is a number with no name of its own, for which the attribute is None and not
    // an error.
    const std::vector<std::pair<int32_t, std::string>> modes = {
        {kModeTraversal, "'unsharded'"},
        {kModeSharded, "'sharded'"},
        {kModeNonTraversal, "'passthru'"},
        {kModeHelp, "'help'"},
        {7, "None"},
    };
    for (const auto& [mode, text] : modes) {
        // A fresh run with no reference, reads or contig, living for one pass of the loop only.
        AlgoContext run;
        run.mode = mode;
        script->set("c", makeContextObject(nullptr, &run));
        EXPECT_EQ((*script)("c.mode"), text) << mode;
        // Without read input or reference there is nothing to fetch.
        EXPECT_EQ((*script)("c.fragment, c.contig, c.read_groups, c.fetch_ref('chr1', 0, 10), "
                            "c.fetch_reads('chr1', 0, 10)"),
                  "(None, None, None, None, None)");
        // Drops the Context before the run it points to goes out of scope at the end of this pass.
        script->exec("del c");
    }
}

TEST_F(ScriptRunTest, FragmentAndContig) {
    // The fragment is the shard with its own bounds, while the contig tuple covers the whole of
    // chr1 from 0 to its length.
    EXPECT_EQ((*script)("ctx.fragment, ctx.contig"), "(None, None)");
    EXPECT_EQ((*script)("eng.fragment, eng.contig"), "(('chr1', 100, 200), ('chr1', 0, 1000))");
}

TEST_F(ScriptRunTest, FetchRef) {
    // Builds the repr that fetch_ref must give: upper case, although the file has mixed case, and
    // in quotes.
    auto text = [](const std::string& s) { return "'" + RunData::upper(s) + "'"; };
    const std::string& chr1 = data->chr1;
    const std::string& chr2 = data->chr2;
    // The first range crosses a line break of the FASTA at 60, which must not show up in the
    // result. Ends past the contig are cut: 250 to 400 on the 300 bases of chr2 gives 50, and a
    // start at or beyond the length gives an empty string, not an error. The argument counts
    // differ because only a context without a current contig takes the contig's name.
    expectCases(
        *script,
        {
            {"ctx.fetch_ref('chr1', 0, 70)", text(chr1.substr(0, 70))},
            {"eng.fetch_ref(500, 600)", text(chr1.substr(500, 100))},
            // Clipped to the contig.
            {"ctx.fetch_ref('chr2', 250, 400)", text(chr2.substr(250))},
            {"eng.fetch_ref(990, 4294967295)", text(chr1.substr(990))},
            {"ctx.fetch_ref('chr2', 300, 310), ctx.fetch_ref('chr2', 400, 500), "
             "eng.fetch_ref(7, 7)",
             "('', '', '')"},
            {"ctx.fetch_ref('chrX', 0, 10)", "ValueError: Unknown contig chrX"},
            {"ctx.fetch_reads('chrX', 0, 10)", "ValueError: Unknown contig chrX"},
            {"ctx.fetch_ref('chr1', 10, 5)", "ValueError: End 5 is below start 10"},
            {"eng.fetch_ref(10, 5)", "ValueError: End 5 is below start 10"},
            {"ctx.fetch_reads('chr1', 10, 5)", "ValueError: End 5 is below start 10"},
            {"ctx.fetch_ref('chr1', -1, 5)", "ValueError: Position -1 is outside 0 to 4294967295"},
            {"eng.fetch_reads(0, 2**40)",
             "ValueError: Position 1099511627776 is outside 0 to 4294967295"},
            {"eng.fetch_ref('chr1', 0, 5)",
             "TypeError: fetch_ref() takes exactly 2 arguments (3 given)"},
            {"ctx.fetch_ref(0, 5)", "TypeError: fetch_ref() takes exactly 3 arguments (2 given)"},
        });
}

TEST_F(ScriptModuleTest, Tempfile) {
    TempDir dir;
    AlgoContext run;
    // The directory that tempfile() must put its files in.
    run.tempDir = dir.path;
    script->set("ctx", makeContextObject(nullptr, &run));
    // The second argument, 0 when left out, is how many characters at the end of the name stay
    // behind the random part. With 4, out.txt splits into "out_" and ".txt"; with none kept, the
    // whole last component comes first.
    for (const auto& [call, prefix, suffix] :
         {std::tuple{"ctx.tempfile('out.txt', 4)", "out_", ".txt"},
          {"ctx.tempfile('some/where/out.txt')", "out.txt_", ""},
          {"ctx.tempfile('x', 0)", "x_", ""}}) {
        const std::string repr = (*script)(call);
        // Keeps the size minus 2 below from wrapping round for an empty result.
        ASSERT_GE(repr.size(), 2u) << call;
        // Strips the quotes of the repr.
        const std::filesystem::path path = repr.substr(1, repr.size() - 2);
        // The directories in "some/where/out.txt" are discarded, so the file lands directly in the
        // run's directory.
        EXPECT_EQ(path.parent_path(), dir.path) << call;
        const std::string name = path.filename();
        // Six generated characters stand between prefix and suffix: 4 + 6 + 4 = 14 for the first
        // call.
        EXPECT_EQ(name.size(), std::strlen(prefix) + 6 + std::strlen(suffix)) << name;
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_TRUE(name.ends_with(suffix)) << name;
        // The call returns a path and also creates the file, empty, which reserves the name.
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
        EXPECT_EQ(std::filesystem::file_size(path), 0u) << path;
    }
    // A printf pattern, filled below with the count and the name just as the script passed them.
    const char* refusal =
        "ValueError: Cannot keep %d characters of the file name %s: 0 to one "
        "less than the length of its last component";
    // At least one character must be left in front of the kept ones. out.txt has 7, so 6 is the
    // most that can be kept and 7 is refused. The last component of "dir/" and of "" is empty, so
    // even the default of 0 is refused.
    for (const auto& [call, keep, name] : {std::tuple{"ctx.tempfile('out.txt', 7)", 7, "out.txt"},
                                           {"ctx.tempfile('a/out.txt', -1)", -1, "a/out.txt"},
                                           {"ctx.tempfile('dir/')", 0, "dir/"},
                                           {"ctx.tempfile('')", 0, ""}}) {
        char expected[256];
        std::snprintf(expected, sizeof expected, refusal, keep, name);
        EXPECT_EQ((*script)(call), expected) << call;
    }
    // Just the three files of the first loop: a refused call must not leave a file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3);

    // Without a run directory the file goes to the working directory.
    TempDir cwd;
    // The working directory belongs to the whole process, so it is restored right after the call
    // and before any assertion that could leave the test early.
    const std::filesystem::path back = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path);
    AlgoContext bare;
    script->set("bare", makeContextObject(nullptr, &bare));
    const std::string repr = (*script)("bare.tempfile('t.log', 4)");
    std::filesystem::current_path(back);
    ASSERT_EQ(repr.rfind("'./t_", 0), 0u) << repr;
    // Takes off the opening quote and the dot in front, and the closing quote at the end, so
    // "'./t_....log'" becomes "/t_....log" and can be appended to the directory.
    EXPECT_TRUE(std::filesystem::is_regular_file(cwd.path + repr.substr(2, repr.size() - 3)));
}

// A raw aux block: tag, type, value bytes.
struct Aux {
    std::vector<uint8_t> bytes;
    // tagAndType is exactly three characters, so "XAA" is tag XA with type A. The value is stored
    // as given: a string must bring its own terminating 0, and leaving it out makes a string cut
    // short.
    Aux& field(const char* tagAndType, std::initializer_list<uint8_t> value = {}) {
        bytes.insert(bytes.end(), tagAndType, tagAndType + 3);
        bytes.insert(bytes.end(), value);
        return *this;
    }
    // The type letter is not checked against T, so the caller has to pair them, as in "X1c" with
    // int8_t.
    template <class T>
    Aux& number(const char* tagAndType, T v) {
        bytes.insert(bytes.end(), tagAndType, tagAndType + 3);
        raw(v);
        return *this;
    }
    // count: the stored element count, when it is not that of values.
    template <class T>
    Aux& array(const char* tag, char element, std::initializer_list<T> values,
               std::optional<uint32_t> count = std::nullopt) {
        // The layout of a B field: tag, the letter B, the element type, a 32-bit count, then the
        // elements without padding.
        bytes.insert(bytes.end(), {uint8_t(tag[0]), uint8_t(tag[1]), 'B', uint8_t(element)});
        // An explicit count lets the header claim more elements than follow, which is how the
        // damaged arrays are made.
        raw(count.value_or(uint32_t(values.size())));
        for (T v : values) raw(v);
        return *this;
    }
    // Appends the bytes in the machine's own order, which is the order BAM uses on a little-endian
    // host. memcpy avoids any demand on alignment.
    template <class T>
    void raw(T v) {
        uint8_t b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        bytes.insert(bytes.end(), b, b + sizeof v);
    }
};

// Values of every aux type, arrays of every element type, and records the
// BAM reader would refuse: the walk stays inside the record's data.
TEST_F(ScriptModuleTest, AuxValues) {
    // A label for failure messages, the aux block, and an expression over a read "r" that carries
    // it.
    struct AuxCase {
        const char* what;
        Aux aux;
        const char* expression;
        std::string expected;
    };
    // A lookup by tag stops at the first match, so a bad field after NM does no harm, but a bad
    // array in front of it is an error. Listing all fields raises at an unknown type but ends
    // quietly at a field cut short, keeping those before it. In the huge count case 0x40000001
    // elements of 4 bytes make 0x100000004 bytes; in 32 bits that is 4, just what is present, so
    // the size must be worked out in a wider type.
    const std::vector<AuxCase> cases = {
        {"A", Aux().field("XAA", {'x'}), "r.aux()", "[('XA', 'x')]"},
        {"integers",
         Aux()
             .number("X1c", int8_t(-5))
             .number("X2C", uint8_t(200))
             .number("X3s", int16_t(-300))
             .number("X4S", uint16_t(40000))
             .number("X5i", int32_t(-70000))
             .number("X6I", uint32_t(3000000000u)),
         "[v for t, v in r.aux()]", "[-5, 200, -300, 40000, -70000, 3000000000]"},
        {"floats",
         Aux().number("XFf", 1.5f).number("XGF", -0.25f).number("XDd", 2.125).number("XED", -8.5),
         "[v for t, v in r.aux()]", "[1.5, -0.25, 2.125, -8.5]"},
        {"strings", Aux().field("XZZ", {'h', 'i', 0}).field("XHH", {'1', 'A', 0}).field("XYZ", {0}),
         "r.aux('XZ'), r.aux('XH'), r.aux('XY')", "('hi', '1A', '')"},
        {"undecodable text", Aux().field("XZZ", {'a', 0xFF, 0}), "r.aux('XZ')", "'a\\udcff'"},
        {"arrays",
         Aux()
             .array<int8_t>("Bc", 'c', {-1, 2})
             .array<uint8_t>("BC", 'C', {255})
             .array<int16_t>("Bs", 's', {-2, 300})
             .array<uint16_t>("BS", 'S', {65535})
             .array<int32_t>("Bi", 'i', {-70000})
             .array<uint32_t>("BI", 'I', {4000000000u})
             .array<float>("Bf", 'f', {0.5f, -1.0f})
             .array<uint8_t>("Be", 'C', {}),
         "r.aux()",
         "[('Bc', (-1, 2)), ('BC', (255,)), ('Bs', (-2, 300)), ('BS', (65535,)), "
         "('Bi', (-70000,)), ('BI', (4000000000,)), ('Bf', (0.5, -1.0)), ('Be', ())]"},
        {"first of a tag", Aux().number("NMC", uint8_t(3)).number("NMC", uint8_t(4)),
         "r.aux('NM'), r.aux('XX'), len(r.aux())", "(3, None, 2)"},
        {"unknown type", Aux().number("NMC", uint8_t(3)).field("XXX"), "r.aux()",
         "TypeError: Unknown auxiliary data type 'X'"},
        {"unknown type by tag", Aux().number("NMC", uint8_t(3)).field("XXX"),
         "r.aux('NM'), r.aux('ZZ')", "(3, None)"},
        {"unknown type found", Aux().field("XXX"), "r.aux('XX')",
         "TypeError: Unknown auxiliary data type 'X'"},
        // An array of arrays is not BAM: refused, never nested.
        {"array of arrays",
         Aux().number("NMC", uint8_t(3)).array<uint8_t>("XB", 'B', {'c', 1, 0, 0, 0, 7}, 1),
         "r.aux()", "TypeError: Unknown auxiliary data type 'B'"},
        {"array of arrays by tag",
         Aux().number("NMC", uint8_t(3)).array<uint8_t>("XB", 'B', {'c', 1, 0, 0, 0, 7}, 1),
         "r.aux('NM'), r.aux('XB')", "TypeError: Unknown auxiliary data type 'B'"},
        {"array of arrays before the tag",
         Aux().array<uint8_t>("XB", 'B', {}, 1).number("NMC", uint8_t(3)), "r.aux('NM')",
         "TypeError: Unknown auxiliary data type 'B'"},
        {"array of strings", Aux().array<uint8_t>("XB", 'Z', {'a', 0}, 1), "r.aux()",
         "TypeError: Unknown auxiliary data type 'Z'"},
        // Stored counts beyond the data: the field is not there.
        {"array cut short", Aux().number("NMC", uint8_t(3)).array<int32_t>("XB", 'i', {1, 2}, 1000),
         "r.aux(), r.aux('XB')", "([('NM', 3)], None)"},
        // Its byte count wraps to 4 in 32 bits.
        {"huge array count",
         Aux().number("NMC", uint8_t(3)).array<int32_t>("XB", 'i', {1}, 0x40000001u),
         "r.aux(), r.aux('XB')", "([('NM', 3)], None)"},
        {"string cut short", Aux().number("NMC", uint8_t(3)).field("XZZ", {'a', 'b'}),
         "r.aux(), r.aux('XZ')", "([('NM', 3)], None)"},
        {"number cut short", Aux().number("NMC", uint8_t(3)).field("XIi", {1, 2}),
         "r.aux(), r.aux('XI')", "([('NM', 3)], None)"},
        {"no aux", Aux(), "r.aux(), r.aux('NM')", "([], None)"},
    };
    AlgoContext run;
    script->set("ctx", makeContextObject(nullptr, &run));
    for (const AuxCase& c : cases) {
        RecordPtr record = newRecord();
        // A CIGAR entry in BAM has the length above the low four bits and the operation in them. M
        // is 0, so this is 4M, matching the four bases.
        const uint32_t cigar = 4u << 4;
        // The aux bytes go in as built, damaged or not, which is how the test gets past the
        // reader's checks. The missing qualities come out as 255 for each base, as checked below.
        ASSERT_EQ(bam_record_set(record.get(), "h", 1, 0, 0, 10, 14, 60, 1, &cigar, -1, -1, 0, 4,
                                 "ACGT", nullptr, int(c.aux.bytes.size()), c.aux.bytes.data()),
                  0);
        BAMRead read(record.get(), nullptr, false, 0);
        // The context is given the address of a local read, so the read and its record must stay
        // alive until the release at the end of the pass.
        script->set("r", python::contextAdoptReads(script->get("ctx"), {&read}));
        // Adopting gives back a sequence even for one read; from here on "r" is the Read itself.
        ASSERT_EQ(script->exec("r = r[0]"), "");
        EXPECT_EQ((*script)(c.expression), c.expected) << c.what;
        // Without a read group there is no group, and no contig name.
        EXPECT_EQ((*script)("r.group, r.chr, r.name, list(r.quals)"),
                  "(None, None, 'h', [255, 255, 255, 255])")
            << c.what;
        script->exec("del r");
        // Ends the context's hold on the read before read and record go out of scope, so that the
        // next case starts with none.
        python::releaseContextReads(script->get("ctx"));
    }

    // A read not backed by a BAM record has no aux data.
    testsupport::TextRead text(10, "4M");
    // None tells "no aux data possible" apart from a BAM record that just has no fields, for which
    // aux() gives an empty list.
    script->set("t", python::contextAdoptReads(script->get("ctx"), {&text}));
    EXPECT_EQ((*script)("t[0].aux(), t[0].aux('NM')"), "(None, None)");
}

// Scripts reach the types only through the objects they are given, and
// can neither make nor extend them.
TEST_F(ScriptRunTest, TypesAreClosed) {
    // The import succeeds because the module was registered with the interpreter, although there
    // is no file for it.
    ASSERT_EQ(script->exec("r = ctx.fetch_reads('chr1', 100, 110)[0]\nimport plenarix\n"), "");
    // The module does not expose the types, so the script reaches them through type() of an object
    // it holds, and even then calling them is refused.
    expectCases(*script,
                {
                    {"plenarix.__doc__, hasattr(plenarix, 'Context'), hasattr(plenarix, 'Read')",
                     "('Plenarix builtin module', False, False)"},
                    {"type(ctx).__module__, type(ctx).__name__, type(ctx).__doc__",
                     "('plenarix', 'Context', 'Context objects')"},
                    {"type(r).__module__, type(r).__name__, type(r).__doc__",
                     "('plenarix', 'Read', 'Read objects')"},
                    {"type(ctx)()", "TypeError: cannot create 'plenarix.Context' instances"},
                    {"type(r)()", "TypeError: cannot create 'plenarix.Read' instances"},
                });
    // The class statement must fail as it runs, so no subclass could add behaviour or attributes
    // to a Context.
    EXPECT_EQ(script->exec("class C(type(ctx)): pass"),
              "TypeError: type 'plenarix.Context' is not an acceptable base type");
    EXPECT_EQ(script->exec("class R(type(r)): pass"),
              "TypeError: type 'plenarix.Read' is not an acceptable base type");
    EXPECT_EQ(script->exec("type(ctx).shared = 1"),
              "TypeError: cannot set 'shared' attribute of immutable type 'plenarix.Context'");
    // Instances have no dictionary of their own, so scripts cannot hang state on a context that
    // other scripts would then see.
    EXPECT_EQ(script->exec("ctx.shared = 1"),
              "AttributeError: 'plenarix.Context' object has no attribute 'shared'");
}

// Each sub-interpreter gets a module of its own: globals a script sets in
// one are not seen in another, while the types serve both.
TEST_F(ScriptModuleTest, SeparateModulePerInterpreter) {
    // Kept so that the test can return to the main interpreter, to which the fixture's script and
    // lock state belong.
    PyThreadState* main = PyThreadState_Get();
    // Also makes the new interpreter current, so the calls that follow act on it and not on the
    // main one.
    PyThreadState* first = Py_NewInterpreter();
    ASSERT_NE(first, nullptr);
    // Registration belongs to one interpreter, so it is repeated after each Py_NewInterpreter.
    ASSERT_TRUE(python::registerScriptModule());
    AlgoContext run;
    run.mode = kModeNonTraversal;
    // On the heap so that it can be destroyed at a chosen point: its objects belong to the first
    // interpreter and must go before that one ends.
    auto firstScript = std::make_unique<Script>();
    firstScript->set("ctx", makeContextObject(nullptr, &run));
    EXPECT_EQ(firstScript->exec("import plenarix\nplenarix.counter = 1\n"), "");

    PyThreadState* second = Py_NewInterpreter();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(python::registerScriptModule());
    {
        // The block destroys this script while the second interpreter is still alive and current.
        Script secondScript;
        secondScript.set("ctx", makeContextObject(nullptr, &run));
        EXPECT_EQ(secondScript("hasattr(__import__('plenarix'), 'counter'), ctx.mode"),
                  "(False, 'passthru')");
    }
    // Must be called with the interpreter's own thread state current, and leaves none current, so
    // no Python call may come before the swap that follows.
    Py_EndInterpreter(second);

    PyThreadState_Swap(first);
    // The first interpreter still has its own counter after another was made and ended, and its
    // context still works.
    EXPECT_EQ((*firstScript)("__import__('plenarix').counter, ctx.mode"), "(1, 'passthru')");
    firstScript.reset();
    Py_EndInterpreter(first);
    // Without this no thread state would be current for the last check or for TearDown, which uses
    // the main interpreter's objects.
    PyThreadState_Swap(main);
    // The main interpreter's module, registered for the whole suite, has not picked up the
    // attribute either.
    EXPECT_EQ((*script)("hasattr(__import__('plenarix'), 'counter')"), "False");
}

}  // namespace
}  // namespace plx
