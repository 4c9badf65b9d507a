// The program's interpreter configuration for the binding tests, started once per test
// process, with the `core` module in sys.modules, and helpers that run small
// script snippets in a fresh namespace holding "from core import *".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include <gtest/gtest.h>

// Starts the interpreter the first time it is called (the test environment
// does it before the first test).
void PyTestStart();

// A new namespace with "from core import *" run in it (new reference).
PyObject* PyTestNamespace();

// Runs statements; false (error printed and cleared) when they raise.
bool PyTestExec(const char code[]);
// Evaluates an expression (new reference), null with the error left pending.
PyObject* PyTestEval(const char expr[]);
// str() of the value of an expression, or "<error: Type: text>" when it raises
// (error cleared).
std::string PyTestStr(const char expr[]);
// The float value of an expression; fails the test when it raises.
double PyTestFloat(const char expr[]);
// True when evaluating the expression (or running the statement, when it is
// not an expression) raises an exception of `type`; the error is cleared.
bool PyTestRaises(const char code[], PyObject* type);

// Keeps a new reference and drops it at the end of the scope.
class CPyRef {
public:
    explicit CPyRef(PyObject* obj = nullptr) : m_obj(obj) {}
    ~CPyRef() { Py_XDECREF(m_obj); }
    CPyRef(const CPyRef&) = delete;
    CPyRef& operator=(const CPyRef&) = delete;
    PyObject* get() const { return m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }

private:
    PyObject* m_obj;
};
