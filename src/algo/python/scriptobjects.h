// What the units of the "plenarix" module share: the read vectors a context
// holds, the Read objects made over them, and the text conversion every
// attribute uses. Internal to this folder; objects pass as PyObject*, and
// every call needs the interpreter lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

struct _object;
typedef struct _object PyObject;

namespace plx {
class Read;
struct AlgoContext;
}  // namespace plx

namespace plx::python {

// The reads of one fetch. The context owns it; its Read objects hold weak
// references, so letting it go purges them all at once.
using ReadVector = std::vector<Read*>;

// Each readies its type once per process; false with a Python error set.
bool readyContextType();
bool readyReadType();

// The str of n bytes, decoded as UTF-8 without ever raising (undecodable
// bytes become lone surrogates).
PyObject* textObject(const char* text, size_t n);
PyObject* textObject(const char* text);

// A new list of one plenarix.Read per read, in order, each owned by context
// and pointing into reads. Null with a Python error set.
PyObject* newReadList(PyObject* context, const std::shared_ptr<ReadVector>& reads);

bool isReadObject(PyObject* object);
// The context that made a Read object (borrowed).
PyObject* readOwner(PyObject* read);
// The read behind a Read object; null with RuntimeError "The read has been
// purged" set once its vector is gone.
Read* resolveRead(PyObject* read);

// The context's run context and read-group tuple (borrowed, may be null).
AlgoContext* contextRun(PyObject* context);
PyObject* contextReadGroups(PyObject* context);

// Makes reads one fetched vector of context, as a fetch does: a new list of
// their Read objects (an empty list holds no vector). Null with a Python
// error set.
PyObject* contextAdoptReads(PyObject* context, std::vector<Read*> reads);

}  // namespace plx::python
