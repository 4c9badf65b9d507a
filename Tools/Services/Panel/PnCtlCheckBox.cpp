// The check box and its radio groups.
#include "Tools/Services/Panel/PnCtlCheckBox.h"

#include "Core/Basics/Error.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlButton.h"
#include "Tools/Services/Panel/PnCtlCommon.h"

namespace NPanel {
namespace ICheckBox {

namespace {

// The kind code stands in for a runtime type check, so no other class may pass PN_KIND_CHECK_BOX
// to the base constructor.
CCheckBox* AsCheckBox(CControl* c) {
    return c && c->GetKind() == PN_KIND_CHECK_BOX ? static_cast<CCheckBox*>(c) : nullptr;
}

}  // namespace

// Any nonzero bound value counts as checked and is held as 1, so -1 becomes 1. The pointer is kept
// and written through later, so the integer must outlive the box.
CCheckBox::CCheckBox(int flags, i32* bound)
    : CControl(PN_KIND_CHECK_BOX), m_flags(flags), m_checked(bound ? (*bound ? 1 : 0) : 0), m_bound(bound) {}

CCheckBox::~CCheckBox() { PnBitmapDestroy(m_face); }

void CCheckBox::DropFace() {
    PnBitmapDestroy(m_face);
    m_face = nullptr;
}

int CCheckBox::OnKeyDown(int key, int) {
    if (key != PN_KEY_SPACE)
        return 0;
    m_pressed = 1;
    DropFace();
    Invalidate();
    return 1;
}

int CCheckBox::OnKeyUp(int key, int) {
    if (key != PN_KEY_SPACE)
        return 0;
    m_pressed = 0;
    DropFace();
    // Toggle does not drop this box's own face. It was dropped just above, so the next paint
    // builds it in the colour of the new state.
    Toggle();
    Invalidate();
    return 1;
}

void CCheckBox::OnMouseDown(int button, int, PnPoint) {
    if (button != PN_BUTTON_LEFT)
        return;
    SetCapture(1);
    SetFocus(this);
    m_pressed = 1;
    DropFace();
    Invalidate();
}

void CCheckBox::OnDoubleClick(int button, int modifiers, PnPoint point) { OnMouseDown(button, modifiers, point); }

void CCheckBox::OnMouseUp(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT || !m_pressed)
        return;
    SetCapture(0);
    if (point.x >= 0 && point.x < m_size.cx && point.y >= 0 && point.y < m_size.cy)
        Toggle();
    m_pressed = 0;
    DropFace();
    Invalidate();
}

void CCheckBox::Paint(IPainter* painter) {
    // The checked state picks the face colour, so a change of m_checked makes the cached face
    // stale just as a press does.
    IButton::DrawFace(painter, &m_face, m_size, m_pressed, PanelGetColor(m_checked ? 4 : 0));
}

void CCheckBox::OnColorSchemeChanged() {
    DropFace();
    CControl::OnColorSchemeChanged();
}

void CCheckBox::OnResize(PnSize) { DropFace(); }

void CCheckBox::Refresh() {
    // Picks up a value the owner wrote to the bound integer; nothing is notified and the siblings
    // are left alone.
    if (m_bound) {
        m_checked = *m_bound ? 1 : 0;
        DropFace();
    }
    Invalidate();
}

// Sends no notification: the owner hears only from the box that was checked, after the whole group
// is updated.
void CCheckBox::Uncheck() {
    m_checked = 0;
    if (m_bound)
        *m_bound = 0;
    DropFace();
    Invalidate();
}

void CCheckBox::Toggle() {
    const bool radio = (m_flags & CHECK_RADIO) != 0;
    // Clicking a checked radio box does nothing, not even notify, so a click cannot leave its
    // group with no choice.
    if (radio && m_checked)
        return;
    m_checked = !m_checked;
    if (m_bound)
        *m_bound = m_checked;
    if (radio && m_radioVariable)
        *m_radioVariable = m_radioValue;
    if (radio && m_parent) {
        // The group's start: walking backwards over the siblings, other kinds
        // of control are passed over, a radio box moves the start and ends
        // the walk when it starts a group, a plain check box ends it. A box
        // that starts a group is its own start.
        CControl* start = this;
        if (!(m_flags & CHECK_GROUP)) {
            for (CControl* c = m_parent->GetRelative(PN_REL_PREV, this); c; c = m_parent->GetRelative(PN_REL_PREV, c)) {
                CCheckBox* box = AsCheckBox(c);
                if (!box) {
                    start = c;
                    continue;
                }
                // Stops before start moves, which keeps the plain check box out of the sweep.
                if (!(box->m_flags & CHECK_RADIO))
                    break;
                start = c;
                if (box->m_flags & CHECK_GROUP)
                    break;
            }
        }
        // The sweep up to the next group (or a plain check box, which belongs
        // to no group): the other checked members are unchecked.
        for (CControl* c = start; c; c = m_parent->GetRelative(PN_REL_NEXT, c)) {
            CCheckBox* box = AsCheckBox(c);
            if (!box || box == this)
                continue;
            // The start is exempt because it usually carries CHECK_GROUP itself and would end the
            // sweep at once.
            if (c != start && ((box->m_flags & CHECK_GROUP) || !(box->m_flags & CHECK_RADIO)))
                break;
            if (box->m_checked)
                box->Uncheck();
        }
    }
    // Comes last so that the bound integers, the radio variable and the siblings already agree
    // when the owner is told.
    NotifyDeferred(1);
}

// Only this box is brought in line with the variable: with 2 stored there, the box of value 2
// becomes checked and one of value 3 unchecked. A null variable unbinds and keeps the current
// state. CHECK_RADIO is not set here, and Toggle writes the variable only for boxes created with
// that flag.
void CCheckBox::SetRadio(i32* variable, i32 value) {
    m_radioVariable = variable;
    m_radioValue = value;
    if (!variable)
        return;
    const int checked = (value == *variable) ? 1 : 0;
    if (checked == m_checked)
        return;
    m_checked = checked;
    if (m_bound)
        *m_bound = checked;
    DropFace();
    Invalidate();
}

CCheckBox* Create(int flags, i32* bound) { return new CCheckBox(flags, bound); }

void SetRadio(CControl* control, i32* radioVariable, i32 radioValue) {
    // A null control and one of another kind both yield null, so the assertion covers either case.
    CCheckBox* box = AsCheckBox(control);
    ASSERTMSG(box, "check");
    box->SetRadio(radioVariable, radioValue);
}

}  // namespace ICheckBox
}  // namespace NPanel

void PanelAddCheckBox(HPanel panel, const char* id, const char* parentId, i32* bound, int flags) {
    PanelAddControl(panel, id, parentId, NPanel::ICheckBox::Create(flags, bound));
}

void PanelSetCheckRadio(HPanel panel, const char* id, i32* variable, i32 value) {
    NPanel::ICheckBox::SetRadio(NPanel::PnFindControl(panel, id), variable, value);
}
