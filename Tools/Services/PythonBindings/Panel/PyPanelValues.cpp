// The Panel methods of the value controls bound to a Bind: the colour
// swatch, the list and drop list, the sliders, slider groups and range
// sliders, and the spinner.
#include "Tools/Services/Panel/PnCtlColor.h"
#include "Tools/Services/Panel/PnCtlDropList.h"
#include "Tools/Services/Panel/PnCtlList.h"
#include "Tools/Services/Panel/PnCtlSlider.h"
#include "Tools/Services/Panel/PnCtlSliderGroup.h"
#include "Tools/Services/Panel/PnCtlSliderRange.h"
#include "Tools/Services/Panel/PnCtlSliderRangeGroup.h"
#include "Tools/Services/Panel/PnCtlSpinner.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// Adds controls that work directly on a field inside a Bind's cell. The adders follow one path:
// parse the arguments, find the panel, check the bind, the ids and any limits or item names,
// attach the bind to the panel object, and only then create the control with the field's address.
// A refused call therefore reaches neither the attach nor the creation. AddItems serves both list
// kinds and AddSliderKind the four slider forms, while the public functions just choose the
// variant.
bool CheckLimits(float minValue, float maxValue, bool spinner, const char* method) {
    if (spinner ? PanelSpinnerLimitsValid(minValue, maxValue) : PanelSliderLimitsValid(minValue, maxValue))
        return true;
    // The two kinds have separate limit tests and the wording follows them: a spinner needs min
    // below max, while a slider is told only that min may not be above max.
    PyErr_Format(PyExc_ValueError, "%s: the limits must be finite with min %s max", method,
                 spinner ? "below" : "not above");
    return false;
}

// Adds a list or a drop list. The two formats differ only in the method name that argument errors
// show.
PyObject* AddItems(PyObject* self, PyObject* args, bool dropList) {
    const char* method = dropList ? "addDropList" : "addList";
    const char *id, *parentId;
    PyObject *items, *value, *sort = Py_False;
    if (!PyArg_ParseTuple(args, dropList ? "ssOO|O:addDropList" : "ssOO|O:addList", &id, &parentId, &items, &value,
                          &sort))
        return nullptr;
    HPanel panel = PanelOf(self, method);
    if (!panel)
        return nullptr;
    // Holds the converted item names. It has to stay in scope until the control has been added,
    // because the pointers passed there come from it.
    CPanelNames names;
    if (!names.Set(items, true, method, "items"))
        return nullptr;
    PyBindObject* bind = PanelExpectBind(value);
    if (!bind || !PanelCheckIds(panel, id, parentId, method))
        return nullptr;
    PanelAttachBind(self, bind);
    // The control gets the address of the cell's integer, not its present value.
    i32* bound = &bind->cell->intValue;
    // sort is compared with the True object itself, so other truthy values such as 1 count as
    // unsorted. The drop list takes a plain 1 or 0, the list a flag.
    if (dropList)
        PanelAddDropList(panel, id, parentId, names.Count(), names.Ptrs(), bound, sort == Py_True ? 1 : 0);
    else
        PanelAddList(panel, id, parentId, names.Count(), names.Ptrs(), bound, sort == Py_True ? LIST_SORT : 0);
    Py_RETURN_NONE;
}

// The sliders: (id, parentId[, label], min, max, value).
PyObject* AddSliderKind(PyObject* self, PyObject* args, const char* method, bool labelled, bool range) {
    const char *id, *parentId, *label = "";
    float minValue, maxValue;
    PyObject* value;
    char format[64];
    // Builds for example "sssffO:addSliderGroup". The longest result, for addSliderRangeGroup, has
    // 26 characters and fits the buffer.
    PyOS_snprintf(format, sizeof format, "%s:%s", labelled ? "sssffO" : "ssffO", method);
    // The output pointers must match the format one for one, so the labelled form needs a call of
    // its own.
    const bool parsed = labelled ? PyArg_ParseTuple(args, format, &id, &parentId, &label, &minValue, &maxValue, &value)
                                 : PyArg_ParseTuple(args, format, &id, &parentId, &minValue, &maxValue, &value);
    if (!parsed)
        return nullptr;
    HPanel panel = PanelOf(self, method);
    if (!panel)
        return nullptr;
    PyBindObject* bind = PanelExpectBind(value);
    // The tests stop at the first failure, so one error at most is raised, and equal limits are
    // judged by the slider rule.
    if (!bind || !CheckLimits(minValue, maxValue, false, method) || !PanelCheckIds(panel, id, parentId, method))
        return nullptr;
    PanelAttachBind(self, bind);
    wchar wide[256];
    // Without a label this converts the empty default, and the unlabelled branches below ignore
    // the result.
    PanelWiden(wide, label, 256);
    SBindCell* cell = bind->cell;
    // A range control is bound to the cell's float2, a single slider to its floatValue, so both
    // use the same Bind type.
    if (range && labelled)
        PanelAddSliderRangeGroup(panel, id, parentId, minValue, maxValue, wide, cell->float2, 72, 64);
    else if (range)
        PanelAddSliderRange(panel, id, parentId, minValue, maxValue, cell->float2);
    else if (labelled)
        PanelAddSliderGroup(panel, id, parentId, minValue, maxValue, wide, &cell->floatValue, 72, 64);
    else
        PanelAddSlider(panel, id, parentId, minValue, maxValue, &cell->floatValue);
    Py_RETURN_NONE;
}

}  // namespace

PyObject* PyPanelAddColor(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    PyObject *value, *alpha;
    if (!PyArg_ParseTuple(args, "ssOO:addColor", &id, &parentId, &value, &alpha))
        return nullptr;
    HPanel panel = PanelOf(self, "addColor");
    if (!panel)
        return nullptr;
    PyBindObject* bind = PanelExpectBind(value);
    if (!bind || !PanelCheckIds(panel, id, parentId, "addColor"))
        return nullptr;
    PanelAttachBind(self, bind);
    // Only the True object itself turns alpha on; a truthy value such as 1 leaves it off.
    PanelAddColor(panel, id, parentId, &bind->cell->color, alpha == Py_True ? 1 : 0);
    Py_RETURN_NONE;
}

PyObject* PyPanelAddDropList(PyObject* self, PyObject* args) { return AddItems(self, args, true); }
PyObject* PyPanelAddList(PyObject* self, PyObject* args) { return AddItems(self, args, false); }

// In this wrapper and the three after it, the two flags are labelled and range, in that order.
PyObject* PyPanelAddSlider(PyObject* self, PyObject* args) {
    return AddSliderKind(self, args, "addSlider", false, false);
}
PyObject* PyPanelAddSliderGroup(PyObject* self, PyObject* args) {
    return AddSliderKind(self, args, "addSliderGroup", true, false);
}
PyObject* PyPanelAddSliderRange(PyObject* self, PyObject* args) {
    return AddSliderKind(self, args, "addSliderRange", false, true);
}
PyObject* PyPanelAddSliderRangeGroup(PyObject* self, PyObject* args) {
    return AddSliderKind(self, args, "addSliderRangeGroup", true, true);
}

PyObject* PyPanelAddSpinner(PyObject* self, PyObject* args) {
    const char *id, *parentId;
    float minValue, maxValue;
    PyObject* value;
    u32 decimals;
    // decimals goes through the PyArgU32 converter, which fails the whole parse when it rejects
    // the value.
    if (!PyArg_ParseTuple(args, "ssffOO&:addSpinner", &id, &parentId, &minValue, &maxValue, &value, PyArgU32,
                          &decimals))
        return nullptr;
    HPanel panel = PanelOf(self, "addSpinner");
    if (!panel)
        return nullptr;
    PyBindObject* bind = PanelExpectBind(value);
    // The true selects the spinner's stricter rule for the limits.
    if (!bind || !CheckLimits(minValue, maxValue, true, "addSpinner"))
        return nullptr;
    // MAX_DECIMALS itself is accepted. The test comes before the attach, so a bad count adds
    // nothing to the panel.
    if (decimals > NPanel::ISpinner::MAX_DECIMALS) {
        PyErr_Format(PyExc_ValueError, "addSpinner: decimalPlaces outside 0..%u", NPanel::ISpinner::MAX_DECIMALS);
        return nullptr;
    }
    if (!PanelCheckIds(panel, id, parentId, "addSpinner"))
        return nullptr;
    PanelAttachBind(self, bind);
    PanelAddSpinner(panel, id, parentId, &bind->cell->floatValue, minValue, maxValue, decimals);
    Py_RETURN_NONE;
}
