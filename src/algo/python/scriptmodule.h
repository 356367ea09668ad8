// The "plenarix" module that scripts import, with its Context and Read
// types: the script's view of an AlgoContext and of the reads in its window.
// Python.h stays in the .cpp files; objects pass as PyObject*. Every call
// here needs the interpreter lock held by the calling thread.
#pragma once

#include <cstdint>

struct _object;
typedef struct _object PyObject;

namespace plx {
struct AlgoContext;
}

namespace plx::python {

// Readies both types and registers module "plenarix" in the current
// (sub-)interpreter; false, with no message, when that failed.
bool registerScriptModule();

// A new reference to a plenarix.Context over run (not owned). With a parent
// context the extension and read-group tuple are copied from it; without
// one the extension is (0, 0) and the read groups come from run's read
// window. Null with a Python error set on failure.
PyObject* makeContextObject(PyObject* parent, AlgoContext* run);

// Removes the files that tempfile made through context, its parent or any
// context made from either: they do not outlive the script.
void removeContextTempfiles(PyObject* context);

// Bases before the shard start and after its end that an engine's read
// window reaches, as the script set them.
struct ContextExtension {
    uint32_t before = 0;
    uint32_t after = 0;
};
ContextExtension contextExtension(PyObject* context);

// The read-window start an engine still needs after the current step.
uint32_t contextAdvance(PyObject* context);
void setContextAdvance(PyObject* context, uint32_t position);

// Lets go of every read vector the context holds; their Read objects are
// purged from then on. Reads stay valid only while the walker's window
// holds them: besides after each step, an engine's context needs this
// after "start" and after "stop" too, for the walker moves (or clears) its
// window after "start" and before the next shard, and "stop"'s value goes
// to the merger thread.
void releaseContextReads(PyObject* context);

}  // namespace plx::python
