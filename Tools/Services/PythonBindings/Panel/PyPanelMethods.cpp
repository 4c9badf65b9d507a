// The methods of panel.Panel: controls added by id under a parent id, their
// placement and callbacks, the window's title, placement and focus, popup
// menus and the file dialogs.
#include <cmath>
#include <cstring>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/GrDev.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlButton.h"
#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlColumnLayout.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlMenuBar.h"
#include "Tools/Services/Panel/PnCtlRollOut.h"
#include "Tools/Services/Panel/PnCtlRowLayout.h"
#include "Tools/Services/Panel/PnCtlScrollView.h"
#include "Tools/Services/Panel/PnCtlSplitter.h"
#include "Tools/Services/Panel/PnCtlTabs.h"
#include "Tools/Services/Panel/PnCtlWindow.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"

namespace {

// Turns script calls on a panel object into toolkit calls. An adder parses its arguments, fetches
// the native handle, runs its checks and only then creates the control, so a refused call raises
// without adding one. Bound controls get a pointer into a Bind's cell or into a node of the
// panel's core, and that memory must stay valid while the control can reach it. Callbacks travel
// the other way: the toolkit hands a trampoline its node, which holds the script objects. Calls
// that open a dialog or a popup hold a dispatch guard while it runs and close pending panels
// afterwards.
SPanelCore* CoreOf(PyObject* self) { return reinterpret_cast<PyPanelObject*>(self)->core; }

// Menu bar trampoline: (node, menu index, x, y).
void MenuBarTrampoline(void* user, int index, i32 x, i32 y) {
    // The node is the user pointer given to PanelAddMenuBar. This first look at the callback is
    // made without the interpreter lock and only spares the cost of entering the script host when
    // there is nothing to call.
    SPanelNode* node = static_cast<SPanelNode*>(user);
    if (!node->callback)
        return;
    PyGILState_STATE state;
    // A false return means the host was not entered, so there is no state to give back and
    // ScriptHostLeave must not run.
    if (!ScriptHostEnter(&state))
        return;
    // Tested again because another thread may have dropped the callback while this one waited for
    // the interpreter. The tuple takes its own references ("O"), so the node's user object or None
    // can be passed as borrowed. PanelCallScript takes over the tuple and also accepts the null of
    // a failed build.
    if (node->callback)
        PanelCallScript(node->callback,
                        Py_BuildValue("(OIii)", node->user ? node->user : Py_None, unsigned(index), int(x), int(y)));
    // Pairs with the successful ScriptHostEnter above. PanelCallScript reports a raised error
    // itself, so control reaches this line in that case too.
    ScriptHostLeave(state);
}

// Declares `panel` in the calling function and returns null from it when there is no handle, with
// the RuntimeError already set by PanelOf. It needs `self` in scope and cannot be wrapped in a
// block of its own, because the rest of the function uses `panel`. Used after argument parsing, so
// malformed arguments are reported first.
#define PANEL_OF(method)                    \
    HPanel panel = PanelOf(self, method);   \
    if (!panel)                             \
        return nullptr

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

PyObject* AddButton(PyObject* self, PyObject* args) {
    // The strings that "s" yields are borrowed from the argument tuple: they stay valid until the
    // method returns and are not freed here.
    const char *id, *parentId, *label;
    if (!PyArg_ParseTuple(args, "sss:addButton", &id, &parentId, &label))
        return nullptr;
    PANEL_OF("addButton");
    if (!PanelCheckIds(panel, id, parentId, "addButton"))
        return nullptr;
    wchar wide[256];
    // Cuts the label to 255 characters and a terminator; a longer label is shortened without an
    // error.
    PanelWiden(wide, label, 256);
    PanelAddButton(panel, id, parentId, wide);
    Py_RETURN_NONE;
}

PyObject* AddCheckBox(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    PyObject* value;
    // Keeps its 0 when the script leaves the argument out, since the parser does not touch the
    // variables of missing optional arguments.
    u32 flags = 0;
    if (!PyArg_ParseTuple(args, "ssO|O&:addCheckBox", &id, &parentId, &value, PyArgU32, &flags))
        return nullptr;
    PANEL_OF("addCheckBox");
    PyBindObject* bind = PanelExpectBind(value);
    // The order decides which error a script sees: a value that is not a Bind gives the TypeError
    // before the ids are looked at.
    if (!bind || !PanelCheckIds(panel, id, parentId, "addCheckBox"))
        return nullptr;
    // Comes after the last check, so a refused call leaves the Bind's links as they were.
    PanelAttachBind(self, bind);
    // The control receives the address of the cell's integer, not of anything in the Bind object,
    // so it depends on the cell staying alive. Flag bits other than CHECK_GROUP and CHECK_RADIO
    // are dropped without an error.
    PanelAddCheckBox(panel, id, parentId, &bind->cell->boolValue, int(flags & (CHECK_GROUP | CHECK_RADIO)));
    Py_RETURN_NONE;
}

PyObject* AddColumnLayout(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    if (!PyArg_ParseTuple(args, "ss:addColumnLayout", &id, &parentId))
        return nullptr;
    PANEL_OF("addColumnLayout");
    if (!PanelCheckIds(panel, id, parentId, "addColumnLayout"))
        return nullptr;
    PanelAddColumnLayout(panel, id, parentId);
    Py_RETURN_NONE;
}

PyObject* AddEdit(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    u32 charCount, flags = 0;
    PyObject* value;
    // "O&" passes the argument to the converter PyArgU32 together with the variable's address; a
    // converter that fails makes the whole parse fail with its error set.
    if (!PyArg_ParseTuple(args, "ssO&O|O&:addEdit", &id, &parentId, PyArgU32, &charCount, &value, PyArgU32, &flags))
        return nullptr;
    PANEL_OF("addEdit");
    PyBindObject* bind = PanelExpectBind(value);
    if (!bind)
        return nullptr;
    // Refused here because the clamp further down only lowers the count: 1000 becomes 520 and 64
    // stays 64, but 0 would reach the control as it is.
    if (charCount == 0) {
        PyErr_SetString(PyExc_ValueError, "addEdit: charCount must be at least 1");
        return nullptr;
    }
    // Tests the flags as the script gave them, before they are masked for the control.
    if ((flags & PANEL_EDIT_TOKEN) && (flags & PANEL_EDIT_MULTILINE)) {
        PyErr_SetString(PyExc_ValueError, "addEdit: EDIT_TOKEN cannot be combined with EDIT_MULTILINE");
        return nullptr;
    }
    if (!PanelCheckIds(panel, id, parentId, "addEdit"))
        return nullptr;
    // The Bind's string holds 520 characters with its terminator: a larger
    // count edits that much.
    if (charCount > PYPANEL_BIND_CHARS)
        charCount = PYPANEL_BIND_CHARS;
    PanelAttachBind(self, bind);
    // The control edits the cell's string in place, so charCount must never exceed the array's
    // PYPANEL_BIND_CHARS. Only the low four flag bits are passed on: 17 arrives as 1.
    PanelAddEdit(panel, id, parentId, charCount, bind->cell->string, int(flags & 15));
    Py_RETURN_NONE;
}

// Embeds a device's window in the panel. The table at the end wraps this function in
// PyGrOnDeviceThread, so it is not registered directly as the other adders are. The steps build on
// each other: the panel's window is given to the device, then the window the device reports is
// added as the control.
PyObject* AddGrWindow(PyObject* self, PyObject* args) {
    PyObject* device;
    const char *id, *parentId;
    if (!PyArg_ParseTuple(args, "Oss:addGrWindow", &device, &id, &parentId))
        return nullptr;
    PANEL_OF("addGrWindow");
    HGrDevice h = PyGrDeviceGetHandle(device);
    if (!h) {
        PyErr_SetString(PyExc_TypeError, "addGrWindow expected a gr.Device.");
        return nullptr;
    }
    // A panel without a window of its own has nothing to give the device, so it is turned away
    // here.
    PortWnd window = PanelGetWindow(panel);
    if (!window) {
        PyErr_SetString(PyExc_RuntimeError, "addGrWindow: the panel has no window of its own");
        return nullptr;
    }
    // Must come before GrDeviceSetWindow, which would otherwise change the device's window in the
    // middle of a frame.
    if (IGrDeviceFromHandle(h)->InSubFrame()) {
        PyErr_SetString(PyExc_ValueError, "addGrWindow: not allowed while a frame is being drawn (call present() first).");
        return nullptr;
    }
    // Checked before the device is touched, so a duplicate id or an unknown parent leaves its
    // window unchanged.
    if (!PanelCheckIds(panel, id, parentId, "addGrWindow"))
        return nullptr;
    GrDeviceSetWindow(h, GrWindowHandle(uintptr_t(window)));
    // Asks the device for its window instead of reusing `window`: this is the handle that becomes
    // the control.
    PortWnd deviceWindow = reinterpret_cast<PortWnd>(uintptr_t(GrDeviceGetWindow(h)));
    if (!deviceWindow) {
        PyErr_SetString(PyExc_RuntimeError, "addGrWindow: the device has no window");
        return nullptr;
    }
    // An empty parent id is passed as null here, whereas the other adders hand the string on as it
    // is.
    PanelAddWindow(panel, deviceWindow, id, parentId[0] ? parentId : nullptr);
    Py_RETURN_NONE;
}

PyObject* AddLabel(PyObject* self, PyObject* args) {
    const char *id, *parentId, *label;
    if (!PyArg_ParseTuple(args, "sss:addLabel", &id, &parentId, &label))
        return nullptr;
    PANEL_OF("addLabel");
    if (!PanelCheckIds(panel, id, parentId, "addLabel"))
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, label, 256);
    PanelAddLabel(panel, id, parentId, wide);
    Py_RETURN_NONE;
}

PyObject* AddMenuBar(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    PyObject *names, *callback, *user = Py_None;
    if (!PyArg_ParseTuple(args, "ssOO|O:addMenuBar", &id, &parentId, &names, &callback, &user))
        return nullptr;
    PANEL_OF("addMenuBar");
    CPanelNames wide;
    // With asList false the names must be a tuple; a list raises the TypeError. The wide copies
    // belong to `wide` and are freed when this method returns, on the error paths as well.
    if (!wide.Set(names, false, "addMenuBar", "menuNames"))
        return nullptr;
    if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "Parameter must be callable");
        return nullptr;
    }
    if (!PanelCheckIds(panel, id, parentId, "addMenuBar"))
        return nullptr;
    // Made only after every check, so a refused call leaves no unused node in the core. The node
    // takes references on the callback and the user object, which are only borrowed from the
    // arguments, and MenuBarTrampoline gets it back as its user pointer.
    SPanelNode* node = PanelNodeAdd(&CoreOf(self)->nodes, callback, user, nullptr);
    PanelAddMenuBar(panel, id, parentId, wide.Count(), wide.Ptrs(), MenuBarTrampoline, node);
    Py_RETURN_NONE;
}

PyObject* AddPanel(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    // Both stay null when left out, which the core reads as no event callback and no user object.
    PyObject *callback = nullptr, *user = nullptr;
    if (!PyArg_ParseTuple(args, "ss|OO:addPanel", &id, &parentId, &callback, &user))
        return nullptr;
    PANEL_OF("addPanel");
    if (!PanelCheckIds(panel, id, parentId, "addPanel"))
        return nullptr;
    // A child is a live panel like the others: its script objects are
    // dropped before the interpreter goes.
    PyObject* child = PyPanelAlloc();
    // The object is allocated before the toolkit is asked for a panel, so a failed allocation
    // leaves no child panel without an owner.
    if (!child)
        return nullptr;
    // The core is filled in before PanelAddPanel receives it as the trampoline's user pointer, so
    // an event sent during creation would already find its callback and user. The core takes its
    // own references, because the argument tuple only lends them.
    SPanelCore* core = CoreOf(child);
    Py_XINCREF(callback);
    core->callback = callback;
    Py_XINCREF(user);
    core->user = user;
    core->eventOwner = true;
    // Gives the new object its handle; PanelOf refuses a panel that has none. The reference from
    // PyPanelAlloc then passes to the caller.
    PyPanelSetHandle(child, PanelAddPanel(panel, PyPanelEventTrampoline, core, id, parentId));
    return child;
}

PyObject* AddRollOut(PyObject* self, PyObject* args) {
    const char *id, *parentId, *title;
    if (!PyArg_ParseTuple(args, "sss:addRollOut", &id, &parentId, &title))
        return nullptr;
    PANEL_OF("addRollOut");
    if (!PanelCheckIds(panel, id, parentId, "addRollOut"))
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, title, 256);
    PanelAddRollOut(panel, id, parentId, wide);
    Py_RETURN_NONE;
}

PyObject* AddRowLayout(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    if (!PyArg_ParseTuple(args, "ss:addRowLayout", &id, &parentId))
        return nullptr;
    PANEL_OF("addRowLayout");
    if (!PanelCheckIds(panel, id, parentId, "addRowLayout"))
        return nullptr;
    PanelAddRowLayout(panel, id, parentId);
    Py_RETURN_NONE;
}

PyObject* AddScrollView(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    if (!PyArg_ParseTuple(args, "ss:addScrollView", &id, &parentId))
        return nullptr;
    PANEL_OF("addScrollView");
    if (!PanelCheckIds(panel, id, parentId, "addScrollView"))
        return nullptr;
    PanelAddScrollView(panel, id, parentId);
    Py_RETURN_NONE;
}

PyObject* AddSplitter(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    u32 position, flags;
    if (!PyArg_ParseTuple(args, "ssO&O&:addSplitter", &id, &parentId, PyArgU32, &position, PyArgU32, &flags))
        return nullptr;
    PANEL_OF("addSplitter");
    // The value is unsigned, so one upper limit covers the whole range: 65535 is accepted and
    // 65536 raises. It also keeps the later conversion to i32 from changing the value.
    if (position > 65535) {
        PyErr_SetString(PyExc_ValueError, "addSplitter: position outside 0..65535");
        return nullptr;
    }
    if (!PanelCheckIds(panel, id, parentId, "addSplitter"))
        return nullptr;
    // Only the three SPLIT_* bits named here reach the control; other bits are dropped without an
    // error.
    PanelAddSplitter(panel, id, parentId, i32(position), int(flags & (SPLIT_LOCKED | SPLIT_REL_MAX | SPLIT_VERTICAL)));
    Py_RETURN_NONE;
}

PyObject* AddTabs(PyObject* self, PyObject* args) {
    const char *id, *parentId, *caption;
    PyObject *names, *value;
    if (!PyArg_ParseTuple(args, "sssOO:addTabs", &id, &parentId, &caption, &names, &value))
        return nullptr;
    PANEL_OF("addTabs");
    CPanelNames wide;
    if (!wide.Set(names, false, "addTabs", "tabNames"))
        return nullptr;
    // The selected tab is read by the control and written on a click: a
    // Bind's int, or the panel's own cell that starts at the given index.
    PyBindObject* bind = PyBindCheck(value) ? reinterpret_cast<PyBindObject*>(value) : nullptr;
    // Used only when value is not a Bind. PyBindCheck compares the exact type, so an instance of a
    // Bind subclass is treated as a plain value and fails the int test below.
    long index = 0;
    if (!bind) {
        // PyLong_AsLong returns -1 both for the number -1 and for a failure, and PyErr_Occurred
        // tells them apart. An int too large for a long therefore has its OverflowError replaced
        // by the TypeError, while a real -1 goes on to the range check. True passes as an int and
        // selects tab 1.
        index = PyLong_Check(value) ? PyLong_AsLong(value) : -1;
        if (!PyLong_Check(value) || (index == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "addTabs expected an int or a panel.Bind for value.");
            return nullptr;
        }
    }
    // With three names the indexes 0 to 2 pass, and 3 raises "tab 3 outside 0..2". Without names
    // there is no upper limit, but a negative index is still refused. The number held by a Bind is
    // not checked here.
    if (!bind && (index < 0 || (wide.Count() && index >= long(wide.Count())))) {
        PyErr_Format(PyExc_ValueError, "addTabs: tab %ld outside 0..%u", index, wide.Count() ? wide.Count() - 1 : 0);
        return nullptr;
    }
    if (!PanelCheckIds(panel, id, parentId, "addTabs"))
        return nullptr;
    wchar wideCaption[256];
    PanelWiden(wideCaption, caption, 256);
    i32* bound;
    if (bind) {
        PanelAttachBind(self, bind);
        bound = &bind->cell->intValue;
    } else {
        // A node without script objects, made only for its `cell`. The control keeps the address
        // of that field, so the index has to live in the core's nodes and not in a local variable.
        SPanelNode* node = PanelNodeAdd(&CoreOf(self)->nodes, nullptr, nullptr, nullptr);
        node->cell = i32(index);
        bound = &node->cell;
    }
    PanelAddTabs(panel, id, parentId, wideCaption, wide.Count(), wide.Ptrs(), bound);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Window and panel
// ---------------------------------------------------------------------------

PyObject* Close(PyObject* self, PyObject*) {
    PANEL_OF("close");
    PanelClose(panel);
    Py_RETURN_NONE;
}

// The filter: '$' separates the texts and patterns; the list always ends
// with two terminators, however the script's text ends.
void Filter(wchar out[262], const char* filter) {
    // Text fills at most elements 0 to 259, its terminator included, so the last two elements stay
    // zero even for the longest filter.
    MemZero(out, sizeof(wchar) * 262);
    PanelWiden(out, filter, 260);
    // Each '$' becomes a terminator and the loop steps past it before testing again, so it does
    // not stop at its own zeros. In "All files (*.*)$*.*$" the marks at 15 and 19 become zero;
    // element 20 is zero already and ends both the loop and the list.
    for (u32 i = 0; out[i]; ++i)
        if (out[i] == u'$')
            out[i] = 0;
}

// Shared by the open and save methods, which differ in the name used in errors and in the toolkit
// call. A null path from the toolkit becomes None, not an exception.
PyObject* FileName(PyObject* self, PyObject* args, bool save) {
    const char* method = save ? "getSaveFileName" : "getOpenFileName";
    const char *title, *filter, *suggested;
    if (!PyArg_ParseTuple(args, save ? "sss:getSaveFileName" : "sss:getOpenFileName", &title, &filter, &suggested))
        return nullptr;
    PANEL_OF(method);
    wchar wideTitle[256], wideFilter[262], wideName[260];
    PanelWiden(wideTitle, title, 256);
    Filter(wideFilter, filter);
    PanelWiden(wideName, suggested, 260);
    const wchar* path;
    {
        // Counts as a dispatch for as long as the dialog runs, so a script callback that runs
        // meanwhile cannot reset a panel. The block ends the guard's life before PanelClosePending
        // is called; with the guard still counted, this call itself would look like a running
        // dispatch.
        CPanelDispatch guard;
        path = save ? PanelGetSaveFileName(panel, wideTitle, wideFilter, wideName, nullptr)
                    : PanelGetOpenFileName(panel, wideTitle, wideFilter, wideName);
    }
    PanelClosePending();
    if (!path)
        Py_RETURN_NONE;
    // Room for three UTF-8 bytes for each of 260 UTF-16 units, and a terminator: 781 bytes. Three
    // is the most one unit needs, as a surrogate pair takes four bytes for two units.
    char utf8[260 * 3 + 1];
    StrWideToUtf8(utf8, path, sizeof utf8);
    return PyUnicode_FromString(utf8);
}

PyObject* GetOpenFileName(PyObject* self, PyObject* args) { return FileName(self, args, false); }
PyObject* GetSaveFileName(PyObject* self, PyObject* args) { return FileName(self, args, true); }

PyObject* GetPlacement(PyObject* self, PyObject*) {
    PANEL_OF("getPlacement");
    i32 x, y, w, h;
    int maximised;
    PanelGetPlacement(panel, &x, &y, &w, &h, &maximised);
    // A negative width or height is returned as 0, because the "I" format would turn -5 into a
    // number above four billion. "O" adds a reference to the shared True or False object.
    return Py_BuildValue("(iiIIO)", int(x), int(y), unsigned(w < 0 ? 0 : w), unsigned(h < 0 ? 0 : h),
                         maximised ? Py_True : Py_False);
}

PyObject* MenuPopup(PyObject* self, PyObject* args) {
    const char* controlId;
    PyObject* menu;
    int x, y;
    if (!PyArg_ParseTuple(args, "sOii:menuPopup", &controlId, &menu, &x, &y))
        return nullptr;
    PANEL_OF("menuPopup");
    // A null handle is the type test: it means the object is not a panel.Menu.
    HMenu m = PyPanelMenuGetHandle(menu);
    if (!m) {
        PyErr_SetString(PyExc_TypeError, "menuPopup expected a panel.Menu.");
        return nullptr;
    }
    if (!PanelGetWindow(panel)) {
        PyErr_SetString(PyExc_RuntimeError, "menuPopup: the panel has no window of its own");
        return nullptr;
    }
    int chosen;
    {
        // The same arrangement as for the file dialogs: the popup runs under the guard, and
        // pending panels are closed only after the guard's block has ended.
        CPanelDispatch guard;
        // An empty control id is passed as null. The result goes back to the script as a plain
        // int.
        chosen = PanelMenuPopup(panel, controlId[0] ? controlId : nullptr, m, x, y);
    }
    PanelClosePending();
    return PyLong_FromLong(chosen);
}

PyObject* Place(PyObject* self, PyObject* args) {
    const char* id;
    int left, top, right, bottom;
    if (!PyArg_ParseTuple(args, "siiii:place", &id, &left, &top, &right, &bottom))
        return nullptr;
    PANEL_OF("place");
    if (!PanelCheckControl(panel, id, "place"))
        return nullptr;
    // The edges are parsed as signed ints and passed on as the same 32 bits, so -1 is tested as
    // 0xFFFFFFFF. Nothing is placed unless all four are accepted together.
    if (!PanelPlacementValid(u32(left), u32(top), u32(right), u32(bottom))) {
        PyErr_SetString(PyExc_ValueError, "place: each edge must be a panel.PLACE_* relation plus an offset");
        return nullptr;
    }
    PanelPlace(panel, id, u32(left), u32(top), u32(right), u32(bottom));
    Py_RETURN_NONE;
}

PyObject* Reset(PyObject* self, PyObject*) {
    PANEL_OF("reset");
    // A reset deletes the panel's controls, including one whose callback may be running at this
    // moment, so it is refused with a RuntimeError during a dispatch.
    if (!PanelRefuseInDispatch("reset"))
        return nullptr;
    PanelReset(panel);
    Py_RETURN_NONE;
}

PyObject* SetCallback(PyObject* self, PyObject* args) {
    const char* id;
    PyObject *callback, *user;
    if (!PyArg_ParseTuple(args, "sOO:setCallback", &id, &callback, &user))
        return nullptr;
    PANEL_OF("setCallback");
    // Tested before the control is looked up and before any node changes, so None cannot be used
    // to remove a callback.
    if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "Parameter must be callable");
        return nullptr;
    }
    if (!PanelCheckControl(panel, id, "setCallback"))
        return nullptr;
    // A control that already calls this panel's script keeps its node, which
    // takes the new callback: rebinding in a loop does not grow the panel.
    SPanelCore* core = CoreOf(self);
    // PanelCheckControl has just found this id, which is why the result is used without a null
    // test.
    NPanel::CControl* control = NPanel::PanelFromHandle(panel)->FindControl(id);
    // The trampoline alone does not prove that the node belongs to this panel, so the control's
    // user pointer is also looked for in this core's list. Only a node found there is changed.
    if (control->GetCallback() == PanelChangeTrampoline) {
        for (SPanelNode* n = core->nodes; n; n = n->next) {
            if (n == control->GetUser()) {
                // The arguments are borrowed, so the references are taken first. Py_XSETREF stores
                // the new pointer before it drops the old object, so a finalizer run by that drop
                // finds the node already updated. The node's bind and values are left alone.
                Py_INCREF(callback);
                Py_INCREF(user);
                Py_XSETREF(n->callback, callback);
                Py_XSETREF(n->user, user);
                Py_RETURN_NONE;
            }
        }
    }
    // Reached when the control has no change trampoline yet, or has a node that is not in this
    // core's list. The new node becomes the control's user pointer.
    SPanelNode* node = PanelNodeAdd(&core->nodes, callback, user, nullptr);
    PanelSetCallback(panel, id, PanelChangeTrampoline, node);
    Py_RETURN_NONE;
}

PyObject* SetFocus(PyObject* self, PyObject*) {
    PANEL_OF("setFocus");
    PanelSetFocus(panel);
    Py_RETURN_NONE;
}

PyObject* SetPlacement(PyObject* self, PyObject* args) {
    int x, y;
    u32 w, h;
    PyObject* maximized;
    if (!PyArg_ParseTuple(args, "iiO&O&O:setPlacement", &x, &y, PyArgU32, &w, PyArgU32, &h, &maximized))
        return nullptr;
    PANEL_OF("setPlacement");
    // Only a real bool is accepted: 1 raises a TypeError. This is what lets the comparison with
    // Py_True below decide the state.
    if (!PyBool_Check(maximized)) {
        PyErr_SetString(PyExc_TypeError, "setPlacement expected a bool for maximized.");
        return nullptr;
    }
    // Both ends of each range are allowed: sizes from 0 to 16384 and positions from -32768 to
    // 32767. The limits also make the conversion of width and height to i32 exact.
    if (w > 16384 || h > 16384 || x < -32768 || y < -32768 || x > 32767 || y > 32767) {
        PyErr_SetString(PyExc_ValueError, "setPlacement: position or size out of range");
        return nullptr;
    }
    if (!PanelGetWindow(panel)) {
        PyErr_SetString(PyExc_RuntimeError, "setPlacement: the panel has no window of its own");
        return nullptr;
    }
    PanelSetPlacement(panel, x, y, i32(w), i32(h), maximized == Py_True);
    Py_RETURN_NONE;
}

PyObject* SetTitle(PyObject* self, PyObject* args) {
    const char* title;
    if (!PyArg_ParseTuple(args, "s:setTitle", &title))
        return nullptr;
    PANEL_OF("setTitle");
    wchar wide[520];
    // Titles get a larger buffer than labels: 519 characters are kept, and the rest is cut without
    // an error.
    PanelWiden(wide, title, 520);
    PanelSetTitle(panel, wide);
    Py_RETURN_NONE;
}

}  // namespace

// Python reads this table up to its null row, so new entries must go above that row. The entries
// are METH_VARARGS or METH_NOARGS, which take no keyword arguments: the defaults shown in the help
// texts can be overridden by position only. Each name is repeated in the method's parse format and
// error texts, so a rename has to change them together.
PyMethodDef g_pyPanelMethods[] = {
    {"addButton", AddButton, METH_VARARGS, "addButton(id, parentId, label)\n\nAdd a button control"},
    {"addCheckBox", AddCheckBox, METH_VARARGS, "addCheckBox(id, parentId, value, flags=0)\n\nAdd a check box control"},
    {"addColor", PyPanelAddColor, METH_VARARGS, "addColor(id, parentId, value, alpha=True)\n\nAdd a color control"},
    {"addColumnLayout", AddColumnLayout, METH_VARARGS,
     "addColumnLayout(id, parentId)\n\nAdd a column layout control.  All child controls will automatically be "
     "arranged vertically in a column."},
    {"addDropList", PyPanelAddDropList, METH_VARARGS,
     "addDropList(id, parentId, items, value, sort=False)\n\nAdd a drop list control.  Items should be a list of "
     "strings."},
    {"addEdit", AddEdit, METH_VARARGS, "addEdit(id, parentId, charCount, value, flags=0)\n\nAdd an edit control"},
    {"addGrWindow", PyGrOnDeviceThread<AddGrWindow>, METH_VARARGS, "addGrWindow(device, id, parentId)\n\nAdd Gr device window"},
    {"addLabel", AddLabel, METH_VARARGS, "addLabel(id, parentId, label)\n\nAdd a label control"},
    {"addList", PyPanelAddList, METH_VARARGS,
     "addList(id, parentId, items, value, sort=False)\n\nAdd a list control.  Items should be a list of strings."},
    {"addMenuBar", AddMenuBar, METH_VARARGS,
     "addMenuBar(id, parentId, menuNames, callback, user=None)\n\nAdd a menu bar control.  Example callback: def "
     "onMenu (user, index, x, y): ..."},
    {"addPanel", AddPanel, METH_VARARGS,
     "addPanel(id, parentId, eventCallback=None, user=None) -> panel.Panel\n\nAdd a panel"},
    {"addRollOut", AddRollOut, METH_VARARGS,
     "addRollOut(id, parentId, title)\n\nAdd a roll out control which can collapse and expand to reveal child "
     "controls"},
    {"addRowLayout", AddRowLayout, METH_VARARGS,
     "addRowLayout(id, parentId)\n\nAdd a row layout control.  All child controls will automatically be arranged "
     "horizontally in a row."},
    {"addScrollView", AddScrollView, METH_VARARGS,
     "addScrollView(id, parentId)\n\nAdd a scroll view control.  If child controls exceed the vertical size of the "
     "view a scroll bar will appear."},
    {"addSlider", PyPanelAddSlider, METH_VARARGS, "addSlider(id, parentId, min, max, value)\n\nAdd a slider control"},
    {"addSliderGroup", PyPanelAddSliderGroup, METH_VARARGS,
     "addSliderGroup(id, parentId, label, min, max, value)\n\nAdd a slider control, label, and edit group"},
    {"addSliderRange", PyPanelAddSliderRange, METH_VARARGS,
     "addSliderRange(id, parentId, min, max, value)\n\nAdd a range slider control"},
    {"addSliderRangeGroup", PyPanelAddSliderRangeGroup, METH_VARARGS,
     "addSliderRangeGroup(id, parentId, label, min, max, value)\n\nAdd a range slider control, label, and edit group"},
    {"addSpinner", PyPanelAddSpinner, METH_VARARGS,
     "addSpinner(id, parentId, min, max, value, decimalPlaces)\n\nAdd a spinner control"},
    {"addSplitter", AddSplitter, METH_VARARGS, "addSplitter(id, parentId, position, flags=0)\n\nAdd a splitter control"},
    {"addTabs", AddTabs, METH_VARARGS, "addTabs(id, parentId, caption, tabNames, value)\n\nAdd a tab control"},
    {"close", Close, METH_NOARGS, "close()\n\nClose the panel"},
    {"getOpenFileName", GetOpenFileName, METH_VARARGS,
     "getOpenFileName(title, filter, suggested) -> string\n\nPreset common dialog for picking a file to open.  "
     "Example filter: \"All files (*.*)$*.*$\""},
    {"getPlacement", GetPlacement, METH_NOARGS,
     "getPlacement() -> (x, y, width, height, maximized)\n\nGet the placement of a panel"},
    {"getSaveFileName", GetSaveFileName, METH_VARARGS,
     "getSaveFileName(title, filter, suggested) -> string\n\nPreset common dialog for picking a file to save.  "
     "Example filter: \"All files (*.*)$*.*$\""},
    {"menuPopup", MenuPopup, METH_VARARGS, "menuPopup(controlId, menu, x, y)\n\nDisplay pop up menu"},
    {"place", Place, METH_VARARGS, "place(controlId, left, top, right, bottom)\n\nPlace a control in the panel"},
    {"reset", Reset, METH_NOARGS, "reset()\n\nResets the contents of the panel"},
    {"setCallback", SetCallback, METH_VARARGS,
     "setCallback(controlId, callback, userData)\n\nSet a callback for when the data bound to the control changes"},
    {"setFocus", SetFocus, METH_NOARGS, "setFocus()\n\nGives focus to the panel's window"},
    {"setPlacement", SetPlacement, METH_VARARGS,
     "setPlacement(x, y, width, height, maximized)\n\nSet the placement of a panel"},
    {"setTitle", SetTitle, METH_VARARGS, "setTitle(title)\n\nSets the title for the panel's window"},
    {nullptr, nullptr, 0, nullptr},
};
