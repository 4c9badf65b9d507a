/*
 * Runs one interpreter for the whole test process and evaluates script snippets in it. The
 * registered environment starts it through PyTestStart, and s_started makes repeated calls
 * harmless and tells TearDown whether there is anything to finalize. The snippet helpers each
 * build a new namespace, so a name one snippet assigns is not visible to the next, while imported
 * modules stay shared.
 */
#include "PyTestEnv.h"

#include "Tools/Services/PythonBindings/PyCore.h"
#include "Tools/Services/PythonBindings/PyHost.h"

#ifdef ZX_SANITIZE
// The interpreter keeps some blocks of its own past Py_FinalizeEx; the same
// lines as tests/Tools/lsan-python.supp, built in so that plain test runs use it.
extern "C" const char* __lsan_default_suppressions() {
    return PY_LSAN_SUPPRESSIONS;
}
#endif

namespace {

bool s_started = false;

class CPyEnvironment : public testing::Environment {
public:
    void SetUp() override { PyTestStart(); }
    void TearDown() override {
        if (s_started) {
            Py_FinalizeEx();
            s_started = false;
        }
    }
};

// Registration happens during static initialization, ahead of the test run; googletest takes
// ownership of the environment and deletes it.
const bool s_registered = (testing::AddGlobalTestEnvironment(new CPyEnvironment), true);

}  // namespace

void PyTestStart() {
    if (s_started)
        return;
    // The program's own interpreter configuration.
    ASSERT_TRUE(ScriptHostInitialize(nullptr));
    PyObject* module = PyCoreInit();
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), PYCORE_MODULE_NAME, module), 0);
    // The dictionary holds its own reference, so the one from PyCoreInit is dropped here.
    Py_DECREF(module);
    // Set last: an assertion above returns early and leaves this false, so TearDown skips
    // finalizing.
    s_started = true;
}

PyObject* PyTestNamespace() {
    PyObject* ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String("from core import *\nimport core\n", Py_file_input, ns, ns);
    if (!r) {
        PyErr_Print();
        ADD_FAILURE() << "from core import * failed";
    }
    Py_XDECREF(r);
    return ns;
}

bool PyTestExec(const char code[]) {
    CPyRef ns(PyTestNamespace());
    CPyRef r(PyRun_String(code, Py_file_input, ns.get(), ns.get()));
    if (!r) {
        PyErr_Print();
        return false;
    }
    return true;
}

PyObject* PyTestEval(const char expr[]) {
    CPyRef ns(PyTestNamespace());
    return PyRun_String(expr, Py_eval_input, ns.get(), ns.get());
}

std::string PyTestStr(const char expr[]) {
    CPyRef value(PyTestEval(expr));
    if (!value) {
        PyObject *type, *val, *tb;
        // Fetching clears the pending error and hands over three references, released below.
        // Normalizing makes val an exception instance, so "1/0" yields "<error: ZeroDivisionError:
        // division by zero>".
        PyErr_Fetch(&type, &val, &tb);
        PyErr_NormalizeException(&type, &val, &tb);
        std::string text = "<error: ";
        text += type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?";
        CPyRef s(val ? PyObject_Str(val) : nullptr);
        if (s)
            text += std::string(": ") + PyUnicode_AsUTF8(s.get());
        text += ">";
        Py_XDECREF(type);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        PyErr_Clear();
        return text;
    }
    CPyRef s(PyObject_Str(value.get()));
    return s ? PyUnicode_AsUTF8(s.get()) : "<str failed>";
}

double PyTestFloat(const char expr[]) {
    CPyRef value(PyTestEval(expr));
    if (!value) {
        PyErr_Print();
        ADD_FAILURE() << "raised: " << expr;
        return -12345.0;
    }
    double d = PyFloat_AsDouble(value.get());
    // A failed conversion returns -1.0, which is also a valid result, so only the error indicator
    // tells them apart.
    if (PyErr_Occurred()) {
        PyErr_Print();
        ADD_FAILURE() << "not a float: " << expr;
        return -12345.0;
    }
    return d;
}

bool PyTestRaises(const char code[], PyObject* type) {
    CPyRef ns(PyTestNamespace());
    PyObject* r = PyRun_String(code, Py_eval_input, ns.get(), ns.get());
    // A statement such as "x = 1" does not compile as an expression, so it is run again as a file.
    // Code that really has bad syntax raises SyntaxError again there.
    if (!r && PyErr_ExceptionMatches(PyExc_SyntaxError)) {
        PyErr_Clear();
        r = PyRun_String(code, Py_file_input, ns.get(), ns.get());
    }
    if (r) {
        Py_DECREF(r);
        return false;
    }
    const bool matches = PyErr_ExceptionMatches(type);
    if (!matches)
        PyErr_Print();
    PyErr_Clear();
    return matches;
}
