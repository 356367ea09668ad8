// The "Python" algo: runs a user's Python class as an algo, one
// sub-interpreter per algo and one interpreter thread state per walker.
// Sub-interpreters keep the module state of two scripted algos apart; they
// are no security boundary: a script is the user's own code and runs with
// the driver's rights. Python.h stays in the .cpp files.
#pragma once

#include <memory>
#include <string>

#include "algo/algo.h"

struct _object;
typedef struct _object PyObject;
struct _ts;
typedef struct _ts PyThreadState;
struct _is;
typedef struct _is PyInterpreterState;

namespace plx {

class PythonAlgo : public Algo {
  public:
    class Result : public Algo::Result {
      public:
        // Takes over value, an object of interpreter.
        Result(PyObject* value, PyInterpreterState* interpreter)
            : value(value), interpreter(interpreter) {}
        ~Result() override;

        PyObject* value;  // owned; null once handed over
        PyInterpreterState* interpreter;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, PythonAlgo* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        friend class PythonAlgo;
        // Builds the engine's thread state, context and script engine
        // object; false after the script's error was reported.
        bool open();

        PyThreadState* threadState_ = nullptr;
        PyObject* scriptEngine_ = nullptr;   // owned
        PyObject* contextObject_ = nullptr;  // owned
    };

    PythonAlgo(AlgoContext* context, int argc, char** argv);
    ~PythonAlgo() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<AlgoInput> inputs() const override;

  private:
    // Runs the script in the current (the algo's) sub-interpreter and builds
    // the instance; false after printing why not. The lock is held.
    bool loadScript(int count, char** args);
    // Lets go of the instance and ends the sub-interpreter.
    void endInterpreter();

    PyThreadState* threadState_ = nullptr;  // of the algo's sub-interpreter
    PyObject* instance_ = nullptr;          // owned
    PyObject* contextObject_ = nullptr;     // owned
    std::string scriptPath_;
    std::string className_;
};

// Starts the interpreter for the first scripted algo and ends it in the
// driver's tear-down, once every algo is gone.
class PythonAlgoBuilder : public TemplateAlgoBuilder<PythonAlgo> {
  public:
    using TemplateAlgoBuilder<PythonAlgo>::TemplateAlgoBuilder;

    std::unique_ptr<Algo> create(AlgoContext* context, int argc, char** argv) override;
    void teardown() override;

    // The thread state the interpreter started with, or null while it is not
    // running. Held by no thread between the builder's own calls.
    PyThreadState* mainThreadState() const { return mainThreadState_; }

  private:
    PyThreadState* mainThreadState_ = nullptr;
};

}  // namespace plx
