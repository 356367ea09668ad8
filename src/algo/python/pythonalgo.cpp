// The "Python" algo: a user's class run over the shards in a sub-interpreter
// of its own, with one interpreter thread state per walker thread.
//
// Thread states: a thread holds the interpreter lock exactly while one of
// ours is current on it, so every entry below takes the lock with a thread
// state made current and drops both before returning.

// Python.h may set feature macros, so it comes before every other header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "algo/python/pythonalgo.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "algo/optiontable.h"
#include "algo/python/scriptmodule.h"
#include "base/check.h"
#include "base/errorformat.h"
#include "base/profile.h"

namespace plx {

namespace {

PythonAlgoBuilder pythonAlgoBuilder("Python", "Python");

constexpr int32_t kEngineModes = (int32_t(1) << kModeTraversal) | (int32_t(1) << kModeSharded);
constexpr int32_t kRunModes = int32_t(1) << kModeNonTraversal;

// Every failed script call ends the run, while the other walkers' scripts
// run on. Only the first failure is printed, and the others wait for it to
// be complete before the run ends.
enum : int { kNoFailure, kReporting, kReported };
std::atomic<int> failureReport{kNoFailure};

// The interpreter's own report of the pending error (its traceback), written
// to standard error in one piece: written as it is made, it would interleave
// with the walkers' progress lines.
void printPendingError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* io = PyImport_ImportModule("io");
    PyObject* buffer = io ? PyObject_CallMethod(io, "StringIO", nullptr) : nullptr;
    Py_XDECREF(io);
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    Py_XINCREF(stream);
    if (!buffer || !stream || PySys_SetObject("stderr", buffer) != 0) {
        PyErr_Clear();
        Py_XDECREF(buffer);
        Py_XDECREF(stream);
        PyErr_Restore(type, value, traceback);
        // No sys.last_traceback: it would keep the failed frames alive.
        PyErr_PrintEx(0);
        return;
    }
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    PySys_SetObject("stderr", stream);
    PyObject* text = PyObject_CallMethod(buffer, "getvalue", nullptr);
    PyObject* bytes = text ? PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace") : nullptr;
    if (bytes) {
        std::fwrite(PyBytes_AS_STRING(bytes), 1, size_t(PyBytes_GET_SIZE(bytes)), stderr);
        std::fflush(stderr);
    }
    PyErr_Clear();
    Py_XDECREF(bytes);
    Py_XDECREF(text);
    Py_DECREF(buffer);
    Py_DECREF(stream);
}

// Reports the pending Python error. SystemExit is the script asking to stop:
// it gets no traceback, and printing it would end the process.
void reportScriptError() {
    int expected = kNoFailure;
    if (!failureReport.compare_exchange_strong(expected, kReporting)) {
        PyErr_Clear();
        return;
    }
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
    } else {
        printPendingError();
    }
    failureReport = kReported;
}

// Called without the lock, which the first report may need.
[[noreturn]] void scriptFailed(const std::string& algoName) {
    while (failureReport == kReporting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throwUntranslated<std::runtime_error>(algoName + ": python execution error");
}

// The lock, with threadState current, for one scope.
class HeldLock {
  public:
    explicit HeldLock(PyThreadState* threadState) { PyEval_RestoreThread(threadState); }
    ~HeldLock() { PyEval_SaveThread(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
};

// One script call timed on counter. Its result is released, or handed to
// *kept. False after the error was reported.
template <class Call>
bool timedCall(ProfileCounter* counter, Call&& call, PyObject** kept = nullptr) {
    ProfileTimer timer(counter);
    PyObject* value = call();
    if (!value) {
        reportScriptError();
        return false;
    }
    if (kept) {
        *kept = value;
    } else {
        Py_DECREF(value);
    }
    return true;
}

// os._exit would end the whole run at once with the script's status, the
// other algos' outputs unfinished and the run's temporary files left behind:
// in a script it raises instead, which fails the run. False with the Python
// error pending.
bool guardProcessExit() {
    static const char* const kGuard =
        "import os, posix\n"
        "def _exit(status):\n"
        "    raise RuntimeError('os._exit(%r) would end the run without its outputs' % (status,))\n"
        "os._exit = posix._exit = _exit\n";
    PyObject* scope = PyDict_New();
    PyObject* ran = scope ? PyRun_String(kGuard, Py_file_input, scope, scope) : nullptr;
    const bool guarded = ran != nullptr;
    Py_XDECREF(ran);
    Py_XDECREF(scope);
    return guarded;
}

}  // namespace

// ---------------------------------------------------------------- builder

std::unique_ptr<Algo> PythonAlgoBuilder::create(AlgoContext* context, int argc, char** argv) {
    // Help needs no interpreter.
    if (!mainThreadState_ && context->mode != kModeHelp) {
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        // The driver's own handlers stay in place; the driver's command line
        // is not the interpreter's.
        config.install_signal_handlers = 0;
        config.parse_argv = 0;
        const PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            PLX_THROW(std::runtime_error, "%s: cannot start the Python interpreter: %s",
                      argc > 0 ? argv[0] : "Python", status.err_msg ? status.err_msg : "");
        }
        mainThreadState_ = PyEval_SaveThread();
    }
    return TemplateAlgoBuilder<PythonAlgo>::create(context, argc, argv);
}

void PythonAlgoBuilder::teardown() {
    if (!mainThreadState_) return;
    PyEval_RestoreThread(mainThreadState_);
    mainThreadState_ = nullptr;
    Py_FinalizeEx();
    failureReport = kNoFailure;
}

// ---------------------------------------------------------------- algo

PythonAlgo::PythonAlgo(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    supportedModes = 1;
    OptionTable options;  // no options of its own

    if (helpRequested()) {
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                     "         --algo %s script.py [class [args]]\n",
                     argv[0], argv[0]);
        std::fprintf(stderr, "Options for %s:\n", argv[0]);
        options.printUsage(stderr, nullptr);
        return;
    }

    // The scanner moves options forward, so one anywhere is found; script
    // arguments that look like options follow a "--".
    options.parse(argc, argv, OptionBindings(name));
    if (optind >= argc) throwUntranslated<std::invalid_argument>(name + ": missing script file");
    scriptPath_ = argv[optind];
    className_ = optind + 1 < argc ? argv[optind + 1] : "Algo";
    const int firstArgument = std::min(optind + 2, argc);

    PyThreadState* mainState = pythonAlgoBuilder.mainThreadState();
    PLX_ASSERT(mainState != nullptr);
    PyEval_RestoreThread(mainState);
    bool loaded = false;
    threadState_ = Py_NewInterpreter();
    if (threadState_) {
        // A module that failed to register shows as the script's failed
        // import.
        python::registerScriptModule();
        loaded = loadScript(argc - firstArgument, argv + firstArgument);
        // The destructor does not run for a constructor that throws.
        if (!loaded) endInterpreter();
    } else {
        std::fprintf(stderr, "%s: cannot create a Python sub-interpreter\n", name.c_str());
    }
    PyThreadState_Swap(mainState);
    PyEval_SaveThread();
    if (!loaded) throwUntranslated<std::runtime_error>(name + ": Error loading script file");
}

PythonAlgo::~PythonAlgo() {
    if (!threadState_) return;
    PyThreadState* mainState = pythonAlgoBuilder.mainThreadState();
    PyEval_RestoreThread(threadState_);
    endInterpreter();
    // Ending the sub-interpreter leaves the lock held with no thread state.
    PyThreadState_Swap(mainState);
    PyEval_SaveThread();
}

void PythonAlgo::endInterpreter() {
    Py_CLEAR(instance_);
    Py_CLEAR(contextObject_);
    // Also flushes what the script printed.
    Py_EndInterpreter(threadState_);
    threadState_ = nullptr;
}

bool PythonAlgo::loadScript(int count, char** args) {
    FILE* file = std::fopen(scriptPath_.c_str(), "r");
    int openError = file ? 0 : errno;
    struct stat st;
    // A directory opens for reading but holds no script.
    if (file && ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        file = nullptr;
        openError = EISDIR;
    }
    if (!file) {
        std::fprintf(stderr, "%s: Failed to open script file %s, %s\n", name.c_str(),
                     scriptPath_.c_str(), std::strerror(openError));
        return false;
    }

    PyObject* mainModule = PyImport_AddModule("__main__");  // borrowed
    if (!mainModule) {
        std::fclose(file);
        reportScriptError();
        return false;
    }
    PyObject* globals = PyModule_GetDict(mainModule);  // borrowed
    if (!guardProcessExit()) {
        std::fclose(file);
        reportScriptError();
        return false;
    }
    // Closes the file.
    PyObject* ran = PyRun_FileEx(file, scriptPath_.c_str(), Py_file_input, globals, globals, 1);
    if (!ran) {
        reportScriptError();
        return false;
    }
    Py_DECREF(ran);

    PyObject* scriptClass = PyObject_GetAttrString(mainModule, className_.c_str());
    if (!scriptClass) {
        reportScriptError();
        return false;
    }
    if (!PyCallable_Check(scriptClass)) {
        std::fprintf(stderr, "%s: %s is not callable\n", name.c_str(), className_.c_str());
        Py_DECREF(scriptClass);
        return false;
    }

    PyObject* arguments = PyTuple_New(Py_ssize_t(count) + 1);
    if (arguments) contextObject_ = python::makeContextObject(nullptr, context);
    bool built = arguments && contextObject_;
    if (built) {
        Py_INCREF(contextObject_);
        PyTuple_SET_ITEM(arguments, 0, contextObject_);
        for (int i = 0; i < count && built; ++i) {
            // As the interpreter's own sys.argv: bytes that are not UTF-8
            // pass through as surrogates.
            PyObject* text =
                PyUnicode_DecodeUTF8(args[i], Py_ssize_t(std::strlen(args[i])), "surrogateescape");
            built = text != nullptr;
            if (built) PyTuple_SET_ITEM(arguments, i + 1, text);
        }
    }
    PyObject* instance = built ? PyObject_Call(scriptClass, arguments, nullptr) : nullptr;
    Py_XDECREF(arguments);
    Py_DECREF(scriptClass);
    if (!instance) {
        reportScriptError();
        return false;
    }

    instance_ = instance;
    supportedModes &= ~(kEngineModes | kRunModes);
    if (PyObject_HasAttrString(instance_, "engine")) supportedModes |= kEngineModes;
    if (PyObject_HasAttrString(instance_, "run")) supportedModes |= kRunModes;
    return true;
}

std::vector<AlgoInput> PythonAlgo::inputs() const {
    if (scriptPath_.empty()) return {};
    return {{"script file", scriptPath_}};
}

void PythonAlgo::init() {
    const int32_t m = context->mode;
    if (m < 0 || m > 31 || !(supportedModes & (int32_t(1) << m))) {
        if (m < 0 || m > 2) {
            throwUntranslated<std::runtime_error>(className_ + " unknown mode " +
                                                  std::to_string(m));
        }
        throwUntranslated<std::runtime_error>(
            className_ + " does not support " + modeNames[m] + " mode, " + className_ + "." +
            (m == kModeNonTraversal ? "run" : "engine") + "() method is not defined");
    }
    Algo::init();

    static ProfileCounter* const openCounter = getProfileCounter("algo.open");
    bool ok;
    {
        HeldLock lock(threadState_);
        ok =
            timedCall(openCounter, [&] { return PyObject_CallMethod(instance_, "open", nullptr); });
    }
    if (!ok) scriptFailed(name);
}

void PythonAlgo::done() {
    static ProfileCounter* const runCounter = getProfileCounter("algo.run");
    static ProfileCounter* const closeCounter = getProfileCounter("algo.close");
    bool ok = true;
    {
        HeldLock lock(threadState_);
        if (context->mode == kModeNonTraversal) {
            ok = timedCall(runCounter,
                           [&] { return PyObject_CallMethod(instance_, "run", nullptr); });
        }
        if (ok) {
            ok = timedCall(closeCounter,
                           [&] { return PyObject_CallMethod(instance_, "close", nullptr); });
        }
        // The script is finished with its temporary files.
        if (ok) python::removeContextTempfiles(contextObject_);
    }
    if (!ok) scriptFailed(name);
}

void PythonAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    static ProfileCounter* const accumulateCounter = getProfileCounter("algo.accumulate");
    auto* held = static_cast<Result*>(result.get());
    bool ok;
    {
        HeldLock lock(threadState_);
        // Released here, under the lock, rather than by the result.
        PyObject* value = held->value;
        held->value = nullptr;
        // "(O)": exactly one argument, also when the value is a tuple.
        ok = timedCall(accumulateCounter, [&] {
            return PyObject_CallMethod(instance_, "accumulate", "(O)", value ? value : Py_None);
        });
        Py_XDECREF(value);
        result.reset();
    }
    if (!ok) scriptFailed(name);
}

std::unique_ptr<Algo::Engine> PythonAlgo::createEngine(AlgoContext* walkerContext) {
    auto engine = std::make_unique<Engine>(walkerContext, this);
    // A failed engine is deleted on the way out, which lets go of what it
    // made.
    if (!engine->open()) scriptFailed(name);
    return engine;
}

// ---------------------------------------------------------------- results

PythonAlgo::Result::~Result() {
    if (!value) return;
    // Never merged: the lock is taken with a thread state of its own, since
    // no other one is known to be free on this thread.
    PyThreadState* threadState = PyThreadState_New(interpreter);
    PyEval_RestoreThread(threadState);
    Py_DECREF(value);
    PyThreadState_Clear(threadState);
    PyThreadState_DeleteCurrent();
}

// ---------------------------------------------------------------- engine

PythonAlgo::Engine::Engine(AlgoContext* context, PythonAlgo* algo) : Algo::Engine(context, algo) {}

bool PythonAlgo::Engine::open() {
    auto* owner = static_cast<PythonAlgo*>(algo);
    threadState_ = PyThreadState_New(PyThreadState_GetInterpreter(owner->threadState_));
    if (!threadState_) {
        std::fprintf(stderr, "%s: cannot create a Python thread state\n", owner->name.c_str());
        return false;
    }
    HeldLock lock(threadState_);
    contextObject_ = python::makeContextObject(owner->contextObject_, context);
    if (contextObject_) {
        scriptEngine_ = PyObject_CallMethod(owner->instance_, "engine", "(O)", contextObject_);
    }
    if (!scriptEngine_) reportScriptError();
    return scriptEngine_ != nullptr;
}

PythonAlgo::Engine::~Engine() {
    if (!threadState_) return;
    PyEval_RestoreThread(threadState_);
    Py_CLEAR(scriptEngine_);
    Py_CLEAR(contextObject_);
    PyThreadState_Clear(threadState_);
    // Also releases the lock.
    PyThreadState_DeleteCurrent();
}

void PythonAlgo::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    static ProfileCounter* const startCounter = getProfileCounter("engine.start");
    bool ok;
    {
        HeldLock lock(threadState_);
        ok = timedCall(startCounter,
                       [&] { return PyObject_CallMethod(scriptEngine_, "start", nullptr); });
        if (ok) {
            // Read after "start", which may change it for this very shard.
            // Both ends in 64 bits: a wide extension must not wrap.
            const python::ContextExtension extension = python::contextExtension(contextObject_);
            const Shard& shard = context->shard;
            start = extension.before < shard.start ? shard.start - extension.before : 0;
            const uint64_t contigEnd =
                context->contig ? uint64_t(context->contig->start) + context->contig->length
                                : uint64_t(UINT32_MAX);
            end = uint32_t(std::min(uint64_t(shard.end) + extension.after, contigEnd));
            python::setContextAdvance(contextObject_, start);
        }
        // The walker moves its window before the first step, and may clear
        // it: reads fetched here would point into freed memory.
        python::releaseContextReads(contextObject_);
    }
    if (!ok) scriptFailed(algo->name);
}

void PythonAlgo::Engine::processReads(uint32_t windowStart, uint32_t windowEnd) {
    static ProfileCounter* const stepCounter = getProfileCounter("engine.step");
    bool ok;
    {
        HeldLock lock(threadState_);
        python::setContextAdvance(contextObject_, windowEnd);
        ok = timedCall(stepCounter, [&] {
            return PyObject_CallMethod(scriptEngine_, "step", "II", windowStart, windowEnd);
        });
        // The script may have asked for reads from further back.
        start = python::contextAdvance(contextObject_);
        python::releaseContextReads(contextObject_);
    }
    if (!ok) scriptFailed(algo->name);
}

std::unique_ptr<Algo::Result> PythonAlgo::Engine::endRegion() {
    static ProfileCounter* const stopCounter = getProfileCounter("engine.stop");
    PyObject* value = nullptr;
    bool ok;
    {
        HeldLock lock(threadState_);
        ok = timedCall(
            stopCounter, [&] { return PyObject_CallMethod(scriptEngine_, "stop", nullptr); },
            &value);
        // The value goes to the merger thread while this walker moves on to
        // its next shard: reads it may hold are purged here.
        python::releaseContextReads(contextObject_);
    }
    if (!ok) scriptFailed(algo->name);
    return std::make_unique<Result>(value, PyThreadState_GetInterpreter(threadState_));
}

}  // namespace plx
