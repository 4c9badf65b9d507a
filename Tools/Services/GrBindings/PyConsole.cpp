// The `console` script module over the on-screen console.
//
// A typed line reaches the script as a call of the named function with the
// line as one str (every character kept). The name is resolved in the main
// module at each call (a name, or dotted names through attributes); the typed
// text is never turned into script source.
#include "Tools/Services/GrBindings/PyConsole.h"

#include <cmath>
#include <cstring>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Event/EventContext.h"
#include "Engine/Gr/GrDev.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Console/Console.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/PythonBindings/PyCallable.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

struct PyConsoleObject {
    PyObject_HEAD
    IConsole* console;
    PyObject* device;  // the gr.Device it draws on: kept while the console is
};

IConsole* Console(PyObject* obj) { return reinterpret_cast<PyConsoleObject*>(obj)->console; }

// The hooked console, the name its typed lines go to (UTF-8, null for none)
// and the event context its handlers were added to (null: none was current).
IConsole*     s_console = nullptr;
char*         s_callbackName = nullptr;
EventContext* s_hookContext = nullptr;

// Hands the hooked console's typed lines to the named script function.
class CConsoleCallback final : public IConsoleCallback {
public:
    void OnLine(const wchar* line) override {
        if (!s_callbackName)
            return;  // the line stays in the console's history only
        PyGILState_STATE state;
        if (!ScriptHostEnter(&state))
            return;
        PyObject* function = PyCallableResolve("console", s_callbackName);
        if (function) {
            int order = -1;  // little endian, no byte-order mark
            PyObject* text = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(line),
                                                   Py_ssize_t(StrLen(line)) * 2, "surrogatepass", &order);
            PyObject* result = text ? PyObject_CallOneArg(function, text) : nullptr;
            Py_XDECREF(result);
            Py_XDECREF(text);
            Py_DECREF(function);
        }
        // Reported; the program carries on.
        if (PyErr_Occurred())
            ScriptErrorReport();
        ScriptHostLeave(state);
    }
};
CConsoleCallback s_callback;

void SetHandled(const EventInfo* info, bool handled) {
    if (handled && info && info->handled)
        *info->handled = 1;
}

u32 PayloadWord(const EventInfo* info, const void* payload) {
    u32 word = 0;
    if (payload && info && info->bytes >= 4)
        std::memcpy(&word, payload, 4);
    return word;
}

// ---------------------------------------------------------------------------
// console.Console

PyObject* ConsoleNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if (kwds && PyDict_Size(kwds)) {
        PyErr_SetString(PyExc_TypeError, "Console() takes no keyword arguments");
        return nullptr;
    }
    PyObject* deviceObj;
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "O|s:Console", &deviceObj, &name))
        return nullptr;
    HHandle device = PyGrDeviceGetHandle(deviceObj);
    if (!device) {
        PyErr_SetString(PyExc_TypeError, "Console expected a gr.Device.");
        return nullptr;
    }
    if (name && !PyCallableCheckName("Console", name))
        return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj)
        return nullptr;
    auto* self = reinterpret_cast<PyConsoleObject*>(obj);
    // The script object, not a second engine handle: the device goes through
    // the gr.Device's own end (its thread rule and its records) when the
    // last of its users lets it go.
    Py_INCREF(deviceObj);
    self->device = deviceObj;
    const bool hook = !s_console;
    self->console = ConsoleCreate(hook ? &s_callback : nullptr, device);
    PyTrackAddObject(self->console);
    if (hook) {
        s_console = self->console;
        s_hookContext = EventContextCurrent();
        if (s_hookContext) {
            EventHandlerAdd(Event::CHAR, PyConsoleOnChar, 0);
            EventHandlerAdd(Event::KEYDOWN, PyConsoleOnKeyDown, 0);
            EventHandlerAdd(Event::KEYUP, PyConsoleOnKeyUp, 0);
        }
        if (name && name[0])
            s_callbackName = StrDup(name);
    }
    return obj;
}

void ConsoleDealloc(PyObject* obj) {
    auto* self = reinterpret_cast<PyConsoleObject*>(obj);
    if (self->console && self->console == s_console) {
        s_console = nullptr;
        MemFree(s_callbackName);
        s_callbackName = nullptr;
        // Removed from the context they were added to, when that one is the
        // caller's (at shut-down the context goes away with its handlers).
        if (s_hookContext && s_hookContext == EventContextCurrent()) {
            EventHandlerRemove(Event::CHAR, PyConsoleOnChar);
            EventHandlerRemove(Event::KEYDOWN, PyConsoleOnKeyDown);
            EventHandlerRemove(Event::KEYUP, PyConsoleOnKeyUp);
        }
        s_hookContext = nullptr;
    }
    if (self->console) {
        PyTrackRemoveObject(self->console);
        self->console->Release();
    }
    Py_CLEAR(self->device);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* ConsoleIsVisible(PyObject* self, PyObject*) { return PyBool_FromLong(Console(self)->IsVisible()); }

PyObject* ConsolePrintf(PyObject* self, PyObject* args) {
    const char* text;
    if (!PyArg_ParseTuple(args, "s:print", &text))
        return nullptr;
    wchar wide[NConsole::CONSOLE_LINE_CHARS];
    StrUtf8ToWide(wide, text, NConsole::CONSOLE_LINE_CHARS);
    Console(self)->Printf(u"%s", wide);
    Py_RETURN_NONE;
}

PyObject* ConsoleRender(PyObject* self, PyObject* args) {
    float elapsed;
    if (!PyArg_ParseTuple(args, "f:render", &elapsed))
        return nullptr;
    if (!(std::isfinite(elapsed) && elapsed >= 0)) {
        PyErr_SetString(PyExc_ValueError, "render: elapsed must be a finite number of seconds, 0 or more.");
        return nullptr;
    }
    if (!GrDeviceHasActive()) {
        PyErr_SetString(PyExc_RuntimeError, "render: make and validate a gr.Device first (the console draws on it).");
        return nullptr;
    }
    Console(self)->Advance(elapsed);
    Console(self)->Render(0, 0, 1, 1);
    Py_RETURN_NONE;
}

PyObject* ConsoleShow(PyObject* self, PyObject* args) {
    PyObject* visible;
    if (!PyArg_ParseTuple(args, "O:show", &visible))
        return nullptr;
    if (!PyBool_Check(visible)) {
        PyErr_SetString(PyExc_TypeError, "show expected bool.");
        return nullptr;
    }
    Console(self)->Show(visible == Py_True);
    Py_RETURN_NONE;
}

PyMethodDef s_consoleMethods[] = {
    {"isVisible", ConsoleIsVisible, METH_NOARGS, "isVisible()\n\nTest if the console is visible."},
    {"printf", ConsolePrintf, METH_VARARGS, "printf(string)\n\nPrints string to console."},
    {"render", PyGrOnDeviceThread<ConsoleRender>, METH_VARARGS, "render(elapsed)\n\nAnimate and render the console."},
    {"show", ConsoleShow, METH_VARARGS, "show(visible)\n\nHides or shows the console."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "console", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyConsoleType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// A console deleted from another event context than the one it hooked leaves
// its handlers there: they then find no hooked console and pass the event on.
void PyConsoleOnChar(const EventInfo* info, const void* payload) {
    if (!s_console)
        return;
    u16 c = 0;
    if (payload && info && info->bytes >= 2)
        std::memcpy(&c, payload, 2);
    // The backtick is the script's to use: it never reaches the input line
    // and does not toggle the console.
    SetHandled(info, c == NConsole::CONSOLE_TOGGLE_CHAR || s_console->OnChar(wchar(c)));
}

void PyConsoleOnKeyDown(const EventInfo* info, const void* payload) {
    if (s_console)
        SetHandled(info, s_console->OnKeyDown(PayloadWord(info, payload)));
}

void PyConsoleOnKeyUp(const EventInfo* info, const void* payload) {
    if (s_console)
        SetHandled(info, s_console->OnKeyUp(PayloadWord(info, payload)));
}

IConsole* PyConsoleGetHooked() { return s_console; }

IConsoleCallback* PyConsoleGetLineCallback() { return &s_callback; }

IConsole* PyConsoleGet(PyObject* obj) {
    return obj && Py_TYPE(obj) == &PyConsoleType ? Console(obj) : nullptr;
}

PyObject* PyConsoleInit() {
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    PyGrInitType(&PyConsoleType, "console.Console", sizeof(PyConsoleObject), "console.Console(device, functionName=None) -> console.Console over the gr.Device's frame; a typed "
                 "line goes to the script function of that name\n\nConsole object", s_consoleMethods,
                 ConsoleNew, ConsoleDealloc);
    if (PyType_Ready(&PyConsoleType) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(&PyConsoleType);
    if (PyModule_AddObject(module, "Console", reinterpret_cast<PyObject*>(&PyConsoleType)) != 0) {
        Py_DECREF(&PyConsoleType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
