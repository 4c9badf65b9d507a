// The `ui` module: constants only.
#include "Tools/Services/PythonBindings/Viewport/PyUi.h"

const char PYUI_MODULE_NAME[] = "ui";

namespace {

// There is no method table; PyUiInit adds the constants after the module is made.
PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "ui", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

const struct {
    const char* name;
    long value;
} s_constants[] = {
    {"BUTTON_LEFT", 0},    {"BUTTON_MIDDLE", 1}, {"BUTTON_RIGHT", 2},  {"KEY_BACKSPACE", 18},
    {"KEY_DELETE", 19},    {"KEY_RETURN", 20},   {"KEY_SPACE", 21},    {"KEY_TAB", 22},
    {"KEY_END", 23},       {"KEY_HOME", 24},     {"KEY_INSERT", 25},   {"KEY_PAGEDOWN", 26},
    {"KEY_PAGEUP", 27},    {"KEY_DOWN", 28},     {"KEY_LEFT", 29},     {"KEY_RIGHT", 30},
    {"KEY_UP", 31},
};

}  // namespace

PyObject* PyUiInit() {
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    // A failure part way drops the module together with the constants already in it, so the caller
    // gets either the full set or null with the error pending, and not a module that lacks some
    // names.
    for (const auto& c : s_constants)
        if (PyModule_AddIntConstant(module, c.name, c.value) != 0) {
            Py_DECREF(module);
            return nullptr;
        }
    return module;
}
