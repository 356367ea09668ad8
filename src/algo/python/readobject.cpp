// plenarix.Read: a script's read-only view of one read of the read window,
// pointing into a vector its context holds. Values are converted on first
// access; bases, qualities and CIGAR blocks are then kept.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "algo/algo.h"
#include "algo/python/scriptobjects.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx::python {

namespace {

struct ReadObject {
    PyObject ob_base;                 // the object header
    PyObject* owner;                  // the context that made it
    std::weak_ptr<ReadVector> reads;  // constructed in place
    size_t index;
    // Conversions kept after the first access.
    PyObject* bases;
    PyObject* quals;
    PyObject* blocks;
};

// Filled when readied; a static object is never freed.
PyTypeObject readType{};

ReadObject* asRead(PyObject* self) {
    return reinterpret_cast<ReadObject*>(self);
}

void readDealloc(PyObject* self) {
    ReadObject* r = asRead(self);
    Py_XDECREF(r->bases);
    Py_XDECREF(r->quals);
    Py_XDECREF(r->blocks);
    r->reads.~weak_ptr();
    Py_XDECREF(r->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject* readNoneObject() {
    Py_RETURN_NONE;
}

// The name of the read's contig, or of its mate's: a BAM read asks its read
// group's header, any other read the header of its context's read window.
const char* contigName(const Read* read, bool mate, PyObject* owner) {
    if (auto* bam = dynamic_cast<const BAMRead*>(read)) {
        return mate ? bam->getMateContigName() : bam->getContigName();
    }
    const int32_t tid = mate ? read->mateTid : read->tid;
    const AlgoContext* run = contextRun(owner);
    const MergedBamHeader* header = run && run->reads ? run->reads->mergedHeader : nullptr;
    if (tid < 0 || !header || size_t(tid) >= header->contigs.size()) return nullptr;
    return header->contigs[size_t(tid)].name.c_str();
}

PyObject* optionalText(const char* text) {
    return text ? textObject(text) : readNoneObject();
}

PyObject* getName(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? optionalText(read->name) : nullptr;
}

PyObject* getGroup(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    if (!read) return nullptr;
    PyObject* groups = contextReadGroups(asRead(self)->owner);
    if (!read->readGroup || !groups) return readNoneObject();
    const int32_t index = read->readGroup->index;
    if (index < 0 || index >= PyTuple_GET_SIZE(groups)) return readNoneObject();
    PyObject* group = PyTuple_GET_ITEM(groups, index);
    Py_INCREF(group);
    return group;
}

// Returns the kept conversion, making it first when there is none.
template <class Make>
PyObject* kept(PyObject*& slot, Make make) {
    if (!slot) slot = make();
    Py_XINCREF(slot);
    return slot;
}

PyObject* getBases(PyObject* self, void*) {
    Read* read = resolveRead(self);
    if (!read) return nullptr;
    if (read->length <= 0) return readNoneObject();
    return kept(asRead(self)->bases, [&]() -> PyObject* {
        const char* bases = read->bases();
        return bases ? textObject(bases, size_t(read->length)) : readNoneObject();
    });
}

PyObject* getQuals(PyObject* self, void*) {
    Read* read = resolveRead(self);
    if (!read) return nullptr;
    if (read->length <= 0) return readNoneObject();
    return kept(asRead(self)->quals, [&]() -> PyObject* {
        const uint8_t* quals = read->quals();
        return quals ? PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(quals),
                                                     read->length)
                     : readNoneObject();
    });
}

PyObject* getFlags(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? PyLong_FromLong(read->flag) : nullptr;
}

PyObject* getCigar(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    if (!read) return nullptr;
    const std::string text = read->getCigarString();
    return textObject(text.data(), text.size());
}

// Every block of the whole aligned span, of every type: (op letter,
// reference start, reference end, read start, read end).
PyObject* makeBlocks(const Read* read) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    AlignmentBlockIter it;
    read->beginBlocks(it, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
    while (read->nextBlock(it)) {
        const char letter = char(it.opLetter);
        PyObject* block = Py_BuildValue("(s#iiii)", &letter, Py_ssize_t(1), it.refBegin, it.refEnd,
                                        it.queryBegin, it.queryEnd);
        if (!block || PyList_Append(list, block) < 0) {
            Py_XDECREF(block);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(block);
    }
    return list;
}

PyObject* getCigarBlocks(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    if (!read) return nullptr;
    return kept(asRead(self)->blocks, [&] { return makeBlocks(read); });
}

PyObject* getChr(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? optionalText(contigName(read, false, asRead(self)->owner)) : nullptr;
}

PyObject* getMateChr(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? optionalText(contigName(read, true, asRead(self)->owner)) : nullptr;
}

PyObject* getStart(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? PyLong_FromUnsignedLong(uint32_t(read->pos)) : nullptr;
}

PyObject* getEnd(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? PyLong_FromUnsignedLong(uint32_t(read->end)) : nullptr;
}

PyObject* getMateStart(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? PyLong_FromUnsignedLong(uint32_t(read->matePos)) : nullptr;
}

PyObject* getInsertSize(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? PyLong_FromLong(read->insertSize) : nullptr;
}

PyObject* getMapQual(PyObject* self, void*) {
    const Read* read = resolveRead(self);
    return read ? PyLong_FromLong(read->mapq) : nullptr;
}

template <class T>
T loadValue(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

PyObject* unknownAuxType(uint8_t letter) {
    PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", int(letter));
    return nullptr;
}

// One numeric value of type letter at p: a field's value or an array
// element.
PyObject* numberObject(uint8_t letter, const uint8_t* p) {
    switch (letter) {
        case 'c':
            return PyLong_FromLong(loadValue<int8_t>(p));
        case 'C':
            return PyLong_FromLong(loadValue<uint8_t>(p));
        case 's':
            return PyLong_FromLong(loadValue<int16_t>(p));
        case 'S':
            return PyLong_FromLong(loadValue<uint16_t>(p));
        case 'i':
            return PyLong_FromLong(loadValue<int32_t>(p));
        case 'I':
            return PyLong_FromUnsignedLong(loadValue<uint32_t>(p));
        case 'f':
        case 'F':
            return PyFloat_FromDouble(double(loadValue<float>(p)));
        case 'd':
        case 'D':
            return PyFloat_FromDouble(loadValue<double>(p));
        default:
            return unknownAuxType(letter);
    }
}

// The value of the aux field whose type byte is at type. The field is one
// the record's aux walk listed, so it lies whole inside the record's data:
// a string has its NUL and an array its elements.
PyObject* auxToObject(const uint8_t* type) {
    const uint8_t letter = type[0];
    const uint8_t* value = type + 1;
    switch (letter) {
        case 'A':
            return textObject(reinterpret_cast<const char*>(value), 1);
        case 'Z':
        case 'H':
            return textObject(reinterpret_cast<const char*>(value));
        case 'B': {
            // The walk lists only arrays of an element type the format
            // allows, so each element is a plain number: no nesting.
            const uint8_t element = value[0];
            const size_t size = bam_aux_array_element_size(element);
            if (size == 0) return unknownAuxType(element);
            const uint32_t count = loadValue<uint32_t>(value + 1);
            PyObject* tuple = PyTuple_New(Py_ssize_t(count));
            if (!tuple) return nullptr;
            const uint8_t* p = value + 5;
            for (uint32_t k = 0; k < count; ++k, p += size) {
                PyObject* item = numberObject(element, p);
                if (!item) {
                    Py_DECREF(tuple);
                    return nullptr;
                }
                PyTuple_SET_ITEM(tuple, Py_ssize_t(k), item);
            }
            return tuple;
        }
        default:
            return numberObject(letter, value);
    }
}

// aux(): every field as (tag, value) in record order; aux(tag): the first
// field's value, or None. The walk stays inside the record's aux data; an
// array of an element type the format does not allow stops it, and what it
// hides cannot be answered: TypeError.
PyObject* readAux(PyObject* self, PyObject* args) {
    const char* tag = nullptr;
    if (!PyArg_ParseTuple(args, "|s:aux", &tag)) return nullptr;
    Read* read = resolveRead(self);
    if (!read) return nullptr;
    const auto* bam = dynamic_cast<const BAMRead*>(read);
    if (!bam) return readNoneObject();
    const BamRecord* record = &bam->record;
    const uint8_t* badArray = bam_aux_find_bad_array(record);

    if (tag) {
        if (std::strlen(tag) < 2) return readNoneObject();
        if (const uint8_t* type = bam_aux_find(record, tag)) return auxToObject(type);
        return badArray ? unknownAuxType(badArray[1]) : readNoneObject();
    }

    thread_local std::vector<uint8_t*> fields;
    bam_aux_list(record, fields);
    PyObject* list = PyList_New(Py_ssize_t(fields.size()));
    if (!list) return nullptr;
    for (size_t k = 0; k < fields.size(); ++k) {
        const uint8_t* field = fields[k];
        PyObject* value = auxToObject(field + 2);
        PyObject* name = value ? textObject(reinterpret_cast<const char*>(field), 2) : nullptr;
        PyObject* pair = name ? PyTuple_Pack(2, name, value) : nullptr;
        Py_XDECREF(name);
        Py_XDECREF(value);
        if (!pair) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(k), pair);
    }
    if (badArray) {
        Py_DECREF(list);
        return unknownAuxType(badArray[1]);
    }
    return list;
}

PyGetSetDef readGetSet[] = {
    {"name", getName, nullptr, "read name", nullptr},
    {"group", getGroup, nullptr, "read group", nullptr},
    {"bases", getBases, nullptr, "bases", nullptr},
    {"quals", getQuals, nullptr, "quals", nullptr},
    {"flags", getFlags, nullptr, "flags", nullptr},
    {"cigar", getCigar, nullptr, "cigar", nullptr},
    {"cigar_blocks", getCigarBlocks, nullptr, "cigar blocks", nullptr},
    {"chr", getChr, nullptr, "chr", nullptr},
    {"start", getStart, nullptr, "start", nullptr},
    {"end", getEnd, nullptr, "end", nullptr},
    {"mate_chr", getMateChr, nullptr, "mate_chr", nullptr},
    {"mate_start", getMateStart, nullptr, "mate_start", nullptr},
    {"insert_size", getInsertSize, nullptr, "insert_size", nullptr},
    {"map_qual", getMapQual, nullptr, "map_qual", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef readMethods[] = {
    {"aux", readAux, METH_VARARGS, "Auxiliary data"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool readyReadType() {
    if (readType.tp_flags & Py_TPFLAGS_READY) return true;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&readType), 1);
    readType.tp_name = "plenarix.Read";
    readType.tp_doc = "Read objects";
    readType.tp_basicsize = sizeof(ReadObject);
    readType.tp_dealloc = readDealloc;
    // Scripts get reads only from a context and cannot derive from them.
    readType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    readType.tp_getset = readGetSet;
    readType.tp_methods = readMethods;
    return PyType_Ready(&readType) == 0;
}

PyObject* newReadList(PyObject* context, const std::shared_ptr<ReadVector>& reads) {
    PyObject* list = PyList_New(Py_ssize_t(reads->size()));
    if (!list) return nullptr;
    for (size_t k = 0; k < reads->size(); ++k) {
        ReadObject* r = PyObject_New(ReadObject, &readType);
        if (!r) {
            Py_DECREF(list);
            return nullptr;
        }
        Py_INCREF(context);
        r->owner = context;
        new (&r->reads) std::weak_ptr<ReadVector>(reads);
        r->index = k;
        r->bases = r->quals = r->blocks = nullptr;
        PyList_SET_ITEM(list, Py_ssize_t(k), reinterpret_cast<PyObject*>(r));
    }
    return list;
}

bool isReadObject(PyObject* object) {
    return Py_TYPE(object) == &readType;
}

PyObject* readOwner(PyObject* read) {
    return asRead(read)->owner;
}

Read* resolveRead(PyObject* self) {
    const ReadObject* r = asRead(self);
    // Checked before any kept conversion is used: a purged read answers
    // nothing at all.
    const std::shared_ptr<ReadVector> reads = r->reads.lock();
    if (!reads) {
        PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
        return nullptr;
    }
    return (*reads)[r->index];
}

PyObject* textObject(const char* text, size_t n) {
    return PyUnicode_DecodeUTF8(text, Py_ssize_t(n), "surrogateescape");
}

PyObject* textObject(const char* text) {
    return textObject(text, std::strlen(text));
}

}  // namespace plx::python
