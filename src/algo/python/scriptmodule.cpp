// The "plenarix" module that scripts import: made anew in every
// sub-interpreter, so that each scripted algo has its own module globals.
// The two types are static, readied once per process and immutable, and
// are reached only through the objects the program hands out.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "algo/python/scriptmodule.h"
#include "algo/python/scriptobjects.h"

namespace plx::python {

namespace {

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "plenarix",
    "Plenarix builtin module",
    0,  // no state but the module's own dict, one per interpreter
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

bool registerScriptModule() {
    if (!readyContextType() || !readyReadType()) {
        PyErr_Clear();
        return false;
    }
    PyObject* module = PyModule_Create(&moduleDef);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    // Entered in this interpreter's own module table: "import plenarix"
    // finds it there.
    const int rc = PyDict_SetItemString(PyImport_GetModuleDict(), "plenarix", module);
    Py_DECREF(module);
    if (rc < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace plx::python
