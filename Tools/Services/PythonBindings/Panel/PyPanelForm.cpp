// panel.Form: a form window laid out by calls (buttons, labels, check boxes,
// colours, curves and sliders under roll-outs, columns and scroll views)
// whose fields are bound to Binds.
#include <vector>

#include "Core/Basics/Mem.h"
#include "Core/Common/Thread.h"
#include "Tools/Services/Panel/PnCtlSlider.h"
#include "Tools/Services/Panel/PnForm.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

// The form as the host's object tracking sees it: dropping the tracked
// reference releases the form's reference.
class CFormTrack final : public IRefCount {
public:
    // Takes a reference of its own on the form, so the creator can give up the one it got from
    // PanelFormCreate.
    explicit CFormTrack(IPanelForm* form) : m_form(form) { m_form->AddRef(); }
    void Release() override {
        if (--m_refs == 0) {
            m_form->Release();
            // The destructor is private, which leaves the final Release as the way to destroy the
            // object.
            delete this;
        }
    }
    void AddRef() override { ++m_refs; }
    u32 RefCount() const override { return m_refs; }

private:
    ~CFormTrack() override = default;
    IPanelForm* m_form;
    // The first reference belongs to whoever called new; FormRelease gives it back.
    u32 m_refs = 1;
};

// What the form's controls reach: released when the form is.
struct SFormCore {
    // Not counted by the core itself: the reference held by track keeps the form alive.
    IPanelForm* form;
    CFormTrack* track;
    // Nodes hold the script objects the controls need: callbacks, their user data and Binds.
    // Controls may keep pointers to nodes, so the nodes must outlive the form.
    SPanelNode* nodes;
    // Shared with the cells of the bound Binds, which may hold it longer than the form exists.
    SBindTarget* target;
    u32 depth;  // layouts pushed and not popped
};

struct PyFormObject {
    PyObject_HEAD
    SFormCore* core;
    // Links of the list that starts at s_liveForms. They do not count as references, so a form has
    // to unlink itself before its memory goes.
    PyFormObject* liveNext;
    PyFormObject* livePrev;
};

PyFormObject* s_liveForms = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_formType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

SFormCore* Core(PyObject* self) { return reinterpret_cast<PyFormObject*>(self)->core; }

// The owner is the core, not the Python object. FormDealloc clears the target's refresh pointer
// before the core is handed over for release, so no Bind gets here with a stale core.
void RefreshForm(void* owner) {
    SFormCore* c = static_cast<SFormCore*>(owner);
    PanelRefresh(c->form->GetPanel(), nullptr);
}

// The form and what its controls reach go once its panel is the form's
// alone (a Panel from getPanel keeps it, and its controls, alive).
bool FormReady(void* data) {
    SFormCore* c = static_cast<SFormCore*>(data);
    return NPanel::PanelFromHandle(c->form->GetPanel())->GetRefCount() <= 1;
}

void FormRelease(void* data) {
    SFormCore* c = static_cast<SFormCore*>(data);
    // The form's references go before the nodes, because its controls were given pointers to nodes
    // and to bound values. The core is freed last, as the steps before it read from it.
    PyTrackRemoveObject(c->track);
    c->track->Release();
    PanelNodesFree(&c->nodes);
    MemFree(c);
}

// Bound fields write straight into the Bind's cell, so a change needs no script call.
int NoChange(void*, const char*, int) { return 0; }

// Fits CurveEvaluate to the form's callback signature, so a curve field uses the same
// interpolation as Bind.evaluateCurve.
float EvaluatePoints(void*, float time, u32 count, const CurvePoint* points) {
    return CurveEvaluate(time, count, points);
}

// The head has no predecessor, so s_liveForms moves on when the head is removed. The links are
// cleared at the end, and a second call on the same form therefore changes nothing.
void LiveUnlink(PyFormObject* f) {
    if (f->livePrev)
        f->livePrev->liveNext = f->liveNext;
    else if (s_liveForms == f)
        s_liveForms = f->liveNext;
    if (f->liveNext)
        f->liveNext->livePrev = f->livePrev;
    f->liveNext = f->livePrev = nullptr;
}

PyObject* FormNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"title", "parent", nullptr};
    const char* title = "";
    PyObject* parent = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:panel.Form", const_cast<char**>(keywords), &title, &parent))
        return nullptr;
    PortWnd owner = nullptr;
    if (parent != Py_None) {
        if (!PyPanelCheck(parent)) {
            PyErr_SetString(PyExc_TypeError, "panel.Form expected a panel.Panel or None for parent.");
            return nullptr;
        }
        HPanel h = PanelOf(parent, "Form");
        if (!h)
            return nullptr;
        // The parent's window is just passed on as the owner; the form keeps no reference to the
        // parent Panel object.
        owner = PanelGetWindow(h);
    }
    wchar wide[256];
    PanelWiden(wide, title, 256);
    // Unlike tp_alloc, this does not zero the object's fields, so core and both links must be set
    // before the collector starts tracking it.
    PyFormObject* self = PyObject_GC_New(PyFormObject, type);
    if (!self)
        return nullptr;
    // Zeroing starts the core with an empty node list and no open layouts.
    SFormCore* c = static_cast<SFormCore*>(MEMALLOCZ(sizeof(SFormCore)));
    c->form = PanelFormCreate(wide, owner, nullptr, nullptr);
    // The tracker takes its reference before the creation reference is released; in the other
    // order the form could be destroyed in between.
    c->track = new CFormTrack(c->form);
    c->form->Release();  // the tracking's reference holds it
    PyTrackAddObject(c->track);
    c->target = BindTargetCreate(RefreshForm, c);
    self->core = c;
    self->livePrev = nullptr;
    self->liveNext = s_liveForms;
    if (s_liveForms)
        s_liveForms->livePrev = self;
    s_liveForms = self;
    // Comes last because the collector may call FormTraverse from here on, and that reads core.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

void FormDealloc(PyObject* obj) {
    PyFormObject* self = reinterpret_cast<PyFormObject*>(obj);
    // The collector must not visit the object while it is being taken apart. Unlinking follows
    // before script objects are dropped, since their destructors may run Python code that walks or
    // changes the live list.
    PyObject_GC_UnTrack(obj);
    LiveUnlink(self);
    if (SFormCore* c = self->core) {
        // Cleared before references are dropped, so code that runs as a result finds a form
        // without a core.
        self->core = nullptr;
        // The Binds forget the form; the script objects go now, the values
        // with the form's controls.
        c->target->refresh = nullptr;
        // Cells that still point at the target keep it allocated; with refresh cleared they pass
        // over it.
        BindTargetRelease(c->target);
        c->target = nullptr;
        PanelNodesDrop(c->nodes);
        // The core stays until FormReady reports that nothing but the form holds the panel;
        // FormRelease then frees it.
        PanelReleaseLater(FormReady, FormRelease, c);
    }
    // Must match PyObject_GC_New, as the collector keeps its own header in front of the object.
    PyObject_GC_Del(obj);
}

// Reports the script objects held by the nodes, so the collector can find cycles such as a button
// callback that refers back to its own form.
int FormTraverse(PyObject* obj, visitproc visit, void* arg) {
    if (SFormCore* c = Core(obj))
        for (SPanelNode* n = c->nodes; n; n = n->next) {
            Py_VISIT(n->callback);
            Py_VISIT(n->user);
            Py_VISIT(n->bind);
        }
    return 0;
}

// Breaks cycles by dropping the script objects; the form, its controls and the core stay until the
// object is deallocated.
int FormClear(PyObject* obj) {
    if (SFormCore* c = Core(obj))
        PanelNodesDrop(c->nodes);
    return 0;
}

// A Bind for a bound field: attached to the form.
PyBindObject* FieldBind(PyObject* self, PyObject* var, const char* method) {
    // The type is checked before the node is added, so a wrong argument leaves the form unchanged.
    if (!PyBindCheck(var)) {
        PyErr_Format(PyExc_TypeError, "%s expected a panel.Bind.", method);
        return nullptr;
    }
    PyBindObject* bind = reinterpret_cast<PyBindObject*>(var);
    SFormCore* c = Core(self);
    // The node holds on to the Bind for the field, since the control will work on an address
    // inside its cell. The pointer returned here is borrowed.
    PanelNodeAdd(&c->nodes, nullptr, nullptr, var);
    // From now on the Bind's setters refresh this form. A Bind used in two forms refreshes the one
    // attached last, while its panel slot is separate and unaffected.
    BindAttach(&bind->cell->form, c->target);
    return bind;
}

PyObject* Button(PyObject* self, PyObject* args) {
    const char* label = "";
    PyObject *callback = nullptr, *user = nullptr;
    if (!PyArg_ParseTuple(args, "s|OO:button", &label, &callback, &user))
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, label, 256);
    SPanelNode* node = PanelNodeAdd(&Core(self)->nodes, callback, user, nullptr);
    // The node is the trampoline's user pointer and leads it to the callback and user data. It
    // belongs to the core's list, so it stays valid while the button exists.
    Core(self)->form->AddButton(wide, PanelChangeTrampoline, node);
    Py_RETURN_NONE;
}

PyObject* CheckBox(PyObject* self, PyObject* args) {
    const char* label;
    PyObject* var;
    if (!PyArg_ParseTuple(args, "sO:checkBox", &label, &var))
        return nullptr;
    PyBindObject* bind = FieldBind(self, var, "checkBox");
    if (!bind)
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, label, 256);
    // The control edits the cell through this address, so getBool sees a click without a callback,
    // and setBool has to refresh the form to show its value.
    Core(self)->form->AddCheckBox(wide, 0, &bind->cell->boolValue, NoChange, Core(self)->nodes);
    Py_RETURN_NONE;
}

PyObject* Color(PyObject* self, PyObject* args) {
    const char* label;
    PyObject *var, *alpha = Py_True;
    if (!PyArg_ParseTuple(args, "sO|O:color", &label, &var, &alpha))
        return nullptr;
    PyBindObject* bind = FieldBind(self, var, "color");
    if (!bind)
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, label, 256);
    Core(self)->form->AddColor(wide, &bind->cell->color, alpha == Py_True ? 1 : 0, NoChange, nullptr);
    Py_RETURN_NONE;
}

PyObject* Curve(PyObject* self, PyObject* args) {
    const char* label;
    PyObject* var;
    if (!PyArg_ParseTuple(args, "sO:curve", &label, &var))
        return nullptr;
    PyBindObject* bind = FieldBind(self, var, "curve");
    if (!bind)
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, label, 256);
    Core(self)->form->AddCurve(wide, 16, &bind->cell->points, EvaluatePoints, NoChange, nullptr);
    Py_RETURN_NONE;
}

PyObject* GetPanel(PyObject* self, PyObject*) {
    PyObject* panel = PyPanelAlloc();
    if (!panel)
        return nullptr;
    // The Panel object closes the handle it is given, so it gets a duplicate and the form keeps
    // its own. While that duplicate is open, FormReady holds back the release of the form.
    PyPanelSetHandle(panel, HandleDuplicate(Core(self)->form->GetPanel()));
    return panel;
}

PyObject* Label(PyObject* self, PyObject* args) {
    const char* label;
    if (!PyArg_ParseTuple(args, "s:label", &label))
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, label, 256);
    Core(self)->form->AddLabel(wide);
    Py_RETURN_NONE;
}

// The layout stack holds the panel and at most seven containers.
bool Pushed(PyObject* self, const char* method) {
    SFormCore* c = Core(self);
    // The panel itself takes one stack entry, hence the + 1. With a depth limit of 8, a seventh
    // open layout is accepted (6 + 1 < 8) and an eighth is refused.
    if (c->depth + 1 >= MAX_LAYOUT_STACK_DEPTH) {
        PyErr_Format(PyExc_ValueError, "%s: at most %u layouts can be open", method, MAX_LAYOUT_STACK_DEPTH - 1);
        return false;
    }
    // Counted here before the form is told, so callers must push the layout straight after a true
    // result or the count and the form's stack drift apart.
    ++c->depth;
    return true;
}

PyObject* PushColumnLayout(PyObject* self, PyObject*) {
    if (!Pushed(self, "pushColumnLayout"))
        return nullptr;
    Core(self)->form->PushColumnLayout();
    Py_RETURN_NONE;
}

PyObject* PushRollOut(PyObject* self, PyObject* args) {
    const char* title;
    // The arguments are parsed first, so a bad title does not count as an open layout.
    if (!PyArg_ParseTuple(args, "s:pushRollOut", &title) || !Pushed(self, "pushRollOut"))
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, title, 256);
    Core(self)->form->PushRollOut(wide);
    Py_RETURN_NONE;
}

PyObject* PushScrollView(PyObject* self, PyObject*) {
    if (!Pushed(self, "pushScrollView"))
        return nullptr;
    Core(self)->form->PushScrollView();
    Py_RETURN_NONE;
}

PyObject* Pop(PyObject* self, PyObject*) {
    SFormCore* c = Core(self);
    // Keeps the panel's own entry at the bottom of the stack: after two pushes, two pops succeed
    // and a third raises ValueError.
    if (!c->depth) {
        PyErr_SetString(PyExc_ValueError, "pop: no layout is open");
        return nullptr;
    }
    --c->depth;
    c->form->PopLayout();
    Py_RETURN_NONE;
}

PyObject* Slider(PyObject* self, PyObject* args) {
    const char* label;
    float minValue, maxValue;
    PyObject* var;
    if (!PyArg_ParseTuple(args, "sffO:slider", &label, &minValue, &maxValue, &var))
        return nullptr;
    // Tested before FieldBind, so refused limits leave neither a node nor an attachment behind.
    // Equal limits are accepted.
    if (!PanelSliderLimitsValid(minValue, maxValue)) {
        PyErr_SetString(PyExc_ValueError, "slider: the limits must be finite with min not above max");
        return nullptr;
    }
    PyBindObject* bind = FieldBind(self, var, "slider");
    if (!bind)
        return nullptr;
    wchar wide[256];
    PanelWiden(wide, label, 256);
    Core(self)->form->AddSlider(wide, minValue, maxValue, &bind->cell->floatValue, NoChange, Core(self)->nodes);
    Py_RETURN_NONE;
}

PyMethodDef s_formMethods[] = {
    {"button", Button, METH_VARARGS,
     "button(label, callback=None, userData=None)\nEx: def buttonCallback(self, userData, controlId, final)"},
    {"checkBox", CheckBox, METH_VARARGS, "checkBox(label, var)"},
    {"color", Color, METH_VARARGS, "color(label, var, alpha=True)"},
    {"curve", Curve, METH_VARARGS, "curve(label, var)"},
    {"getPanel", GetPanel, METH_NOARGS, "getPanel() -> panel.Panel"},
    {"label", Label, METH_VARARGS, "label(label)"},
    {"pushColumnLayout", PushColumnLayout, METH_NOARGS, "pushColumnLayout()"},
    {"pushRollOut", PushRollOut, METH_VARARGS, "pushRollOut(title)"},
    {"pushScrollView", PushScrollView, METH_NOARGS, "pushScrollView()"},
    {"pop", Pop, METH_NOARGS, "pop()"},
    {"slider", Slider, METH_VARARGS, "slider(name, min, max, var)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool PyPanelFormReady(PyObject* module) {
    s_formType.tp_name = "panel.Form";
    s_formType.tp_basicsize = sizeof(PyFormObject);
    // The collector flag goes with the traverse and clear slots below and with the GC allocation
    // calls in FormNew and FormDealloc; these have to change together.
    s_formType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    s_formType.tp_doc = "panel.Form(title, parent=None) -> panel.Form, a panel window filled from the top down\n\nForm object";
    s_formType.tp_methods = s_formMethods;
    s_formType.tp_new = FormNew;
    s_formType.tp_dealloc = FormDealloc;
    s_formType.tp_traverse = FormTraverse;
    s_formType.tp_clear = FormClear;
    if (PyType_Ready(&s_formType) < 0)
        return false;
    Py_INCREF(&s_formType);
    if (PyModule_AddObject(module, "Form", reinterpret_cast<PyObject*>(&s_formType)) < 0) {
        Py_DECREF(&s_formType);
        return false;
    }
    return true;
}

void PyPanelFormDropReferences() {
    // Held while their callbacks go, as the panels are (PyPanelDropReferences).
    std::vector<PyObject*> held;
    // References are taken on the whole list before a script object is dropped, because a
    // destructor may free forms and change the links being walked.
    for (PyFormObject* f = s_liveForms; f; f = f->liveNext) {
        Py_INCREF(f);
        held.push_back(reinterpret_cast<PyObject*>(f));
    }
    for (PyObject* obj : held)
        if (PyFormObject* f = reinterpret_cast<PyFormObject*>(obj); f->core)
            PanelNodesDrop(f->core->nodes);
    // Forms that scripts no longer use are deallocated here, after the list walk is over.
    for (PyObject* obj : held)
        Py_DECREF(obj);
}

// Counts Form objects that are not yet deallocated. A form whose object is gone but whose core
// still waits for its panel is not included, as it was unlinked first.
u32 PyPanelFormLiveCount() {
    u32 n = 0;
    for (PyFormObject* f = s_liveForms; f; f = f->liveNext)
        ++n;
    return n;
}
