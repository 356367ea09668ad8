// plenarix.Context: a script's view of an AlgoContext (current contig and
// shard, reference, read window, temporary directory). A walker's context
// fetches reads and reference bases and counts coverage with the
// interpreter lock released when the work is large; the run's own window
// and reference, shared by every algo's context, are used under the lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/python/scriptmodule.h"
#include "algo/python/scriptobjects.h"
#include "base/check.h"
#include "base/cleanup.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx::python {

namespace {

struct TempFiles {
    std::mutex mutex;
    std::vector<std::string> paths;
};

struct ContextObject {
    PyObject ob_base;  // the object header
    AlgoContext* run;  // not owned
    // The extension of an engine's read window.
    uint32_t before;
    uint32_t after;
    uint32_t advance;      // the read-window start needed after a step
    PyObject* readGroups;  // tuple, or null without read input
    // One vector per fetch from a window the context does not move (a
    // walker's); constructed in place.
    std::deque<std::shared_ptr<ReadVector>> fetched;
    // Whether it ever moved a window itself (see movedWindows).
    bool movedWindow;
    // The files tempfile made, shared by an algo's context and its engines'
    // ones; constructed in place.
    std::shared_ptr<TempFiles> tempFiles;
};

// Filled when readied; a static object is never freed.
PyTypeObject contextType{};

// The reads' default flag mask: unmapped, secondary, QC-failed, duplicate.
constexpr uint32_t kDefaultReadMask = 0x4 | 0x100 | 0x200 | 0x400;

// Work below this many units (bases, or reads weighted by their cost) is
// done with the lock held: while other walkers run scripts, handing the lock
// over and waiting for it again costs more than such work, and a step's
// usual fetch and count are that small.
constexpr size_t kLockFreeWork = size_t(1) << 16;
constexpr size_t kReadWork = 16;

ContextObject* asContext(PyObject* self) {
    PLX_ASSERT(Py_TYPE(self) == &contextType);
    return reinterpret_cast<ContextObject*>(self);
}

// The reads fetched by moving a window: by a context without a current
// contig, which moves the run's own window, shared by the contexts of every
// algo (each in its own sub-interpreter). A move drops the window's reads,
// so it purges what any context fetched from that window. Used under the
// interpreter lock, which all interpreters share.
struct MovedWindowReads {
    const ContextObject* context;
    std::shared_ptr<ReadVector> reads;
};
std::map<const ReadCache*, std::vector<MovedWindowReads>>& movedWindows() {
    static std::map<const ReadCache*, std::vector<MovedWindowReads>> windows;
    return windows;
}

// Lets go of every read vector the context holds.
void releaseReads(ContextObject* c) {
    c->fetched.clear();
    if (!c->movedWindow) return;
    for (auto& [cache, lent] : movedWindows()) {
        std::erase_if(lent, [c](const MovedWindowReads& m) { return m.context == c; });
    }
}

void contextDealloc(PyObject* self) {
    ContextObject* c = reinterpret_cast<ContextObject*>(self);
    releaseReads(c);
    Py_XDECREF(c->readGroups);
    c->fetched.~deque();
    c->tempFiles.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

PyObject* noneObject() {
    Py_RETURN_NONE;
}

// One mapping per read group of the merged header, in header order, from
// each tag of its header line to the value.
PyObject* makeReadGroupTuple(const MergedBamHeader& header) {
    PyObject* tuple = PyTuple_New(Py_ssize_t(header.readGroups.size()));
    if (!tuple) return nullptr;
    for (size_t k = 0; k < header.readGroups.size(); ++k) {
        PyObject* dict = PyDict_New();
        if (!dict) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (const auto& [tag, value] : header.readGroups[k].tags) {
            PyObject* key = textObject(tag.data(), tag.size());
            PyObject* text = key ? textObject(value.data(), value.size()) : nullptr;
            const int rc = text ? PyDict_SetItem(dict, key, text) : -1;
            Py_XDECREF(key);
            Py_XDECREF(text);
            if (rc < 0) {
                Py_DECREF(dict);
                Py_DECREF(tuple);
                return nullptr;
            }
        }
        // Read-only for scripts: every Read of the group hands out this
        // same object.
        PyObject* proxy = PyDictProxy_New(dict);
        Py_DECREF(dict);
        if (!proxy) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, Py_ssize_t(k), proxy);
    }
    return tuple;
}

// "O&" converter of a position: an int in 0..2^32-1. Others are refused
// rather than wrapped, which made huge buffers of a negative or reversed
// range.
int positionArgument(PyObject* object, void* out) {
    PyObject* index = PyNumber_Index(object);
    if (!index) return 0;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) return 0;
    if (overflow || value < 0 || value > 0xFFFFFFFFLL) {
        PyErr_Format(PyExc_ValueError, "Position %S is outside 0 to 4294967295", object);
        return 0;
    }
    *static_cast<uint32_t*>(out) = uint32_t(value);
    return 1;
}

bool checkRange(uint32_t start, uint32_t end) {
    if (end >= start) return true;
    PyErr_Format(PyExc_ValueError, "End %lu is below start %lu", static_cast<unsigned long>(end),
                 static_cast<unsigned long>(start));
    return false;
}

// Runs work, with the interpreter lock released when releaseLock: a C++
// exception inside is kept and raised as RuntimeError (MemoryError) once the
// lock is back. The lock stays held for work on the run's own reference and
// read window, which the contexts of several algos share: it is what keeps
// their threads from using them at once.
template <class Work>
bool runWork(bool releaseLock, Work work) {
    std::string failure;
    bool failed = false;
    PyThreadState* saved = releaseLock ? PyEval_SaveThread() : nullptr;
    try {
        work();
    } catch (const std::bad_alloc&) {
        failed = true;
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
        if (failure.empty()) failure = "unknown error";
    }
    if (saved) PyEval_RestoreThread(saved);
    if (!failed) return true;
    if (failure.empty()) {
        PyErr_NoMemory();
    } else {
        while (!failure.empty() && failure.back() == '\n') failure.pop_back();
        PyErr_SetString(PyExc_RuntimeError, failure.c_str());
    }
    return false;
}

PyObject* unknownContig(const char* name) {
    PyErr_Format(PyExc_ValueError, "Unknown contig %s", name);
    return nullptr;
}

PyObject* contextAdvanceMethod(PyObject* self, PyObject* args) {
    uint32_t position = 0;
    if (!PyArg_ParseTuple(args, "O&:advance", positionArgument, &position)) return nullptr;
    asContext(self)->advance = position;
    return noneObject();
}

PyObject* contextFetchRef(PyObject* self, PyObject* args) {
    ContextObject* c = asContext(self);
    const char* contig = nullptr;
    uint32_t start = 0, end = 0;
    if (c->run->contig) {
        if (!PyArg_ParseTuple(args, "O&O&:fetch_ref", positionArgument, &start, positionArgument,
                              &end))
            return nullptr;
        contig = c->run->contig->name.c_str();
    } else if (!PyArg_ParseTuple(args, "sO&O&:fetch_ref", &contig, positionArgument, &start,
                                 positionArgument, &end)) {
        return nullptr;
    }
    if (!checkRange(start, end)) return nullptr;
    FAHandle* reference = c->run->reference;
    if (!reference) return noneObject();
    const auto entry = reference->index->entries.find(std::string_view(contig));
    if (entry == reference->index->entries.end()) return unknownContig(contig);
    // Only the bases the contig has are fetched.
    const uint32_t stop = std::min(end, entry->second.length);
    std::string bases;
    int got = 0;
    // A walker's reference is its own; the run's is shared.
    const bool longWork = stop > start && stop - start >= kLockFreeWork;
    if (!runWork(c->run->contig != nullptr && longWork, [&] {
            bases.resize(stop > start ? stop - start : 0);
            got = bases.empty() ? 0 : reference->fetch(contig, start, stop, bases.data());
        }))
        return nullptr;
    if (got < 0) {
        PyErr_Format(PyExc_RuntimeError, "Failed to fetch the reference bases %s:%lu-%lu", contig,
                     static_cast<unsigned long>(start), static_cast<unsigned long>(stop));
        return nullptr;
    }
    return textObject(bases.data(), size_t(got));
}

PyObject* contextFetchReads(PyObject* self, PyObject* args) {
    ContextObject* c = asContext(self);
    const char* contig = nullptr;
    uint32_t start = 0, end = 0;
    unsigned int mask = kDefaultReadMask;
    if (c->run->contig) {
        if (!PyArg_ParseTuple(args, "O&O&|I:fetch_reads", positionArgument, &start,
                              positionArgument, &end, &mask))
            return nullptr;
    } else if (!PyArg_ParseTuple(args, "sO&O&|I:fetch_reads", &contig, positionArgument, &start,
                                 positionArgument, &end, &mask)) {
        return nullptr;
    }
    if (!checkRange(start, end)) return nullptr;
    ReadCache* cache = c->run->reads;
    if (!cache) return noneObject();
    std::vector<Read*> reads;
    if (!contig) {
        // A walker's window, read where it stands while the engine owning
        // the context keeps it in place.
        const bool longWork = cache->windowReads().size() * kReadWork >= kLockFreeWork;
        if (!runWork(longWork, [&] {
                std::list<Read*> found;
                cache->getReads(start, end, mask, found);
                reads.assign(found.begin(), found.end());
            }))
            return nullptr;
        return contextAdoptReads(self, std::move(reads));
    }
    // The context moves the window itself: every read fetched from it goes
    // first, this context's and others', for the move drops them.
    releaseReads(c);
    bool known = true;
    if (!runWork(false, [&] {
            movedWindows()[cache].clear();
            known = cache->setContig(contig) != nullptr;
            if (!known) return;
            cache->advance(start, end);
            std::list<Read*> found;
            cache->getReads(start, end, mask, found);
            reads.assign(found.begin(), found.end());
        }))
        return nullptr;
    if (!known) return unknownContig(contig);
    if (reads.empty()) return PyList_New(0);
    std::shared_ptr<ReadVector> shared;
    try {
        shared = std::make_shared<ReadVector>(std::move(reads));
        movedWindows()[cache].push_back({c, shared});
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    c->movedWindow = true;
    PyObject* list = newReadList(self, shared);
    if (!list) movedWindows()[cache].pop_back();
    return list;
}

PyObject* contextCoverage(PyObject* self, PyObject* args) {
    uint32_t start = 0, end = 0;
    PyObject* sequence = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&O:coverage", positionArgument, &start, positionArgument, &end,
                          &sequence))
        return nullptr;
    if (!checkRange(start, end)) return nullptr;
    if (!PySequence_Check(sequence)) {
        PyErr_SetString(PyExc_TypeError, "The third argument is not a sequence");
        return nullptr;
    }
    PyObject* items = PySequence_Fast(sequence, "The third argument is not a sequence");
    if (!items) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
    std::vector<const Read*> reads;
    reads.reserve(size_t(count));
    // Counted with the lock released only over reads of a walker's window
    // that this context fetched: another context's walker, or another
    // algo's context on the run's window, may move its window meanwhile.
    bool ownReads = asContext(self)->run->contig != nullptr;
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, k);
        if (!isReadObject(item)) {
            Py_DECREF(items);
            PyErr_Format(PyExc_TypeError, "Element %zd is not a Read object", k);
            return nullptr;
        }
        const Read* read = resolveRead(item);
        if (!read) {
            Py_DECREF(items);
            return nullptr;
        }
        ownReads = ownReads && readOwner(item) == self;
        reads.push_back(read);
    }
    Py_DECREF(items);

    const size_t width = size_t(end - start);
    std::vector<int32_t> depth;
    // Match blocks only (M, = and X), clipped to the window; the counts go
    // in as differences and are summed once.
    auto countDepth = [&] {
        depth.assign(width + 1, 0);
        for (const Read* read : reads) {
            if (read->pos < 0 || int64_t(read->pos) >= int64_t(end) ||
                int64_t(read->end) <= int64_t(start))
                continue;
            AlignmentBlockIter it;
            read->beginBlocks(it, start, end, kBlockMatch);
            while (read->nextBlock(it)) {
                ++depth[size_t(it.refBegin) - start];
                --depth[size_t(it.refEnd) - start];
            }
        }
        int32_t running = 0;
        for (size_t k = 0; k < width; ++k) {
            running += depth[k];
            depth[k] = running;
        }
    };
    const bool longWork = width + reads.size() * kReadWork >= kLockFreeWork;
    if (!runWork(ownReads && longWork, countDepth)) return nullptr;
    PyObject* tuple = PyTuple_New(Py_ssize_t(width));
    if (!tuple) return nullptr;
    for (size_t k = 0; k < width; ++k) {
        PyObject* value = PyLong_FromLong(depth[k]);
        if (!value) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, Py_ssize_t(k), value);
    }
    return tuple;
}

PyObject* contextTempfile(PyObject* self, PyObject* args) {
    const char* name = nullptr;
    int keep = 0;
    if (!PyArg_ParseTuple(args, "s|i:tempfile", &name, &keep)) return nullptr;
    const std::string file(name);
    const size_t slash = file.rfind('/');
    const size_t baseLength = slash == std::string::npos ? file.size() : file.size() - slash - 1;
    if (keep < 0 || size_t(keep) >= baseLength) {
        PyErr_Format(PyExc_ValueError,
                     "Cannot keep %d characters of the file name %s: 0 to one less than the "
                     "length of its last component",
                     keep, name);
        return nullptr;
    }
    const std::string& tempDir = asContext(self)->run->tempDir;
    std::string path;
    try {
        path = Algo::tempfile(tempDir.empty() ? "." : tempDir, file, keep);
        TempFiles& made = *asContext(self)->tempFiles;
        std::lock_guard<std::mutex> lock(made.mutex);
        made.paths.push_back(path);
    } catch (const std::exception& e) {
        std::string text = e.what();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        PyErr_SetString(PyExc_OSError, text.c_str());
        return nullptr;
    }
    return textObject(path.data(), path.size());
}

PyObject* getExtension(PyObject* self, void*) {
    const ContextObject* c = asContext(self);
    return Py_BuildValue("(kk)", static_cast<unsigned long>(c->before),
                         static_cast<unsigned long>(c->after));
}

int setExtension(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete the extension attribute");
        return -1;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
        PyErr_SetString(PyExc_TypeError, "The extension attribute value must be a tuple of size 2");
        return -1;
    }
    uint32_t values[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        PyObject* item = PyTuple_GET_ITEM(value, k);
        if (!PyLong_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "The extension attribute values must be integers");
            return -1;
        }
        // Stored as 32 bits: anything outside is refused, not wrapped.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (overflow || v < 0 || v > 0xFFFFFFFFLL) {
            PyErr_SetString(PyExc_ValueError,
                            "The extension attribute values must be 0 to 4294967295");
            return -1;
        }
        values[k] = uint32_t(v);
    }
    ContextObject* c = asContext(self);
    c->before = values[0];
    c->after = values[1];
    return 0;
}

PyObject* getFragment(PyObject* self, void*) {
    const AlgoContext* run = asContext(self)->run;
    if (!run->contig) return noneObject();
    const Shard& shard = run->shard;
    const char* name = shard.contig ? shard.contig : run->contig->name.c_str();
    PyObject* text = textObject(name);
    if (!text) return nullptr;
    return Py_BuildValue("(Nkk)", text, static_cast<unsigned long>(shard.start),
                         static_cast<unsigned long>(shard.end));
}

PyObject* getContig(PyObject* self, void*) {
    const Contig* contig = asContext(self)->run->contig;
    if (!contig) return noneObject();
    PyObject* text = textObject(contig->name.data(), contig->name.size());
    if (!text) return nullptr;
    return Py_BuildValue("(Nkk)", text, static_cast<unsigned long>(contig->start),
                         static_cast<unsigned long>(contig->length));
}

PyObject* getMode(PyObject* self, void*) {
    switch (asContext(self)->run->mode) {
        case kModeTraversal:
            return textObject("unsharded");
        case kModeSharded:
            return textObject("sharded");
        case kModeNonTraversal:
            return textObject("passthru");
        case kModeHelp:
            return textObject("help");
        default:
            return noneObject();
    }
}

PyObject* getReadGroups(PyObject* self, void*) {
    PyObject* groups = asContext(self)->readGroups;
    if (!groups) return noneObject();
    Py_INCREF(groups);
    return groups;
}

PyMethodDef contextMethods[] = {
    {"advance", contextAdvanceMethod, METH_VARARGS, "Advance the read cache"},
    {"fetch_ref", contextFetchRef, METH_VARARGS, "Fetch the reference sequence"},
    {"fetch_reads", contextFetchReads, METH_VARARGS, "Fetch reads"},
    {"coverage", contextCoverage, METH_VARARGS, "Compute depth coverage"},
    {"tempfile", contextTempfile, METH_VARARGS, "Create tempory file"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef contextGetSet[] = {
    {"extension", getExtension, setExtension, "Read cache extension", nullptr},
    {"fragment", getFragment, nullptr, "Current fragment", nullptr},
    {"contig", getContig, nullptr, "Current contig", nullptr},
    {"mode", getMode, nullptr, "Job mode", nullptr},
    {"read_groups", getReadGroups, nullptr, "List of all read groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

bool readyContextType() {
    if (contextType.tp_flags & Py_TPFLAGS_READY) return true;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&contextType), 1);
    contextType.tp_name = "plenarix.Context";
    contextType.tp_doc = "Context objects";
    contextType.tp_basicsize = sizeof(ContextObject);
    contextType.tp_dealloc = contextDealloc;
    // The program hands contexts out; scripts neither make nor derive them.
    contextType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    contextType.tp_methods = contextMethods;
    contextType.tp_getset = contextGetSet;
    return PyType_Ready(&contextType) == 0;
}

AlgoContext* contextRun(PyObject* context) {
    return asContext(context)->run;
}

PyObject* contextReadGroups(PyObject* context) {
    return asContext(context)->readGroups;
}

PyObject* contextAdoptReads(PyObject* context, std::vector<Read*> reads) {
    ContextObject* c = asContext(context);
    if (reads.empty()) return PyList_New(0);
    std::shared_ptr<ReadVector> shared;
    try {
        shared = std::make_shared<ReadVector>(std::move(reads));
        c->fetched.push_back(shared);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* list = newReadList(context, shared);
    if (!list) c->fetched.pop_back();
    return list;
}

PyObject* makeContextObject(PyObject* parent, AlgoContext* run) {
    PLX_ASSERT(run);
    if (!readyContextType()) return nullptr;
    ContextObject* c = PyObject_New(ContextObject, &contextType);
    if (!c) return nullptr;
    c->run = run;
    c->before = c->after = 0;
    c->advance = 0;
    c->readGroups = nullptr;
    new (&c->fetched) std::deque<std::shared_ptr<ReadVector>>();
    new (&c->tempFiles) std::shared_ptr<TempFiles>();
    c->movedWindow = false;
    PyObject* self = reinterpret_cast<PyObject*>(c);
    try {
        c->tempFiles = parent ? asContext(parent)->tempFiles : std::make_shared<TempFiles>();
    } catch (const std::bad_alloc&) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    if (parent) {
        const ContextObject* p = asContext(parent);
        c->before = p->before;
        c->after = p->after;
        c->readGroups = p->readGroups;
        Py_XINCREF(c->readGroups);
    } else if (run && run->reads && run->reads->mergedHeader) {
        c->readGroups = makeReadGroupTuple(*run->reads->mergedHeader);
        if (!c->readGroups) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    return self;
}

void removeContextTempfiles(PyObject* context) {
    TempFiles& made = *asContext(context)->tempFiles;
    std::lock_guard<std::mutex> lock(made.mutex);
    for (const std::string& path : made.paths) removeCreated(path);
    made.paths.clear();
}

ContextExtension contextExtension(PyObject* context) {
    const ContextObject* c = asContext(context);
    return {c->before, c->after};
}

uint32_t contextAdvance(PyObject* context) {
    return asContext(context)->advance;
}

void setContextAdvance(PyObject* context, uint32_t position) {
    asContext(context)->advance = position;
}

void releaseContextReads(PyObject* context) {
    releaseReads(asContext(context));
}

}  // namespace plx::python
