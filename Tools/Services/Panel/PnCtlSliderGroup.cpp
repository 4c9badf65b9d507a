// The slider group, and the register of live composites.
#include "Tools/Services/Panel/PnCtlSliderGroup.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/Panel/PnCtlCommon.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlSlider.h"

namespace NPanel {

namespace {
// Keeps a label, a number edit and a slider in step over one float, and holds the list of live
// composites that late callbacks are checked against. The slider is bound to the group's own
// m_value and the edit works on m_text; the callback of each brings the other into line, passes
// the value through Store to the caller's float and notifies under the group's id. A group is in
// the list from the end of its constructor to its destructor.
TArray<const void*>& LiveSet() {
    static TArray<const void*> s_live;
    return s_live;
}
}  // namespace

void PnLiveAdd(const void* object) { LiveSet().Add(object); }

// The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B. An
// object that is not listed changes nothing.
void PnLiveRemove(const void* object) {
    TArray<const void*>& live = LiveSet();
    for (u32 i = 0; i < live.Count(); ++i)
        if (live[i] == object) {
            live[i] = live.Top();
            live.SetCount(live.Count() - 1);
            return;
        }
}

// Compares addresses without reading the object, so it can be asked about one that has been
// destroyed.
bool PnLiveHas(const void* object) {
    const TArray<const void*>& live = LiveSet();
    for (u32 i = 0; i < live.Count(); ++i)
        if (live[i] == object)
            return true;
    return false;
}

namespace ISliderGroup {

CSliderGroup::CSliderGroup(float minValue, float maxValue, const wchar* label, float* bound, i32 labelWidth,
                           i32 editWidth)
    : CControl(PN_KIND_SLIDER_GROUP), m_value(bound ? *bound : minValue),
      m_bound(bound) {
    ASSERTMSG(minValue <= maxValue, "minValue <= maxValue");
    StrPrintf(m_text, SLIDER_GROUP_TEXT, u"%g", double(m_value));
    const i32 L = labelWidth, E = editWidth;
    char id[32];

    m_label = NLabel::Create(label);
    AddChild(m_label);
    m_label->SetPlacement(PLACE_MIN, PLACE_MIN, PlaceWord(PLACE_MIN, L), PLACE_MAX);

    m_edit = new IEdit::CEdit(SLIDER_GROUP_TEXT, m_text, 0);
    PnGenerateId(id, sizeof id);
    m_edit->SetId(id);
    AddChild(m_edit);
    // With a label of 60 and an edit of 40 pixels, the edit runs from 62 to 102 and the slider
    // starts at 104.
    m_edit->SetPlacement(PlaceWord(PLACE_MIN, L + 2), PLACE_MIN, PlaceWord(PLACE_MIN, L + E + 2), PLACE_MAX);
    m_edit->SetCallback(OnEditChange, this);

    // Bound to m_value and not to the caller's float: a drag changes m_value first, and Store in
    // OnSliderChange carries it on.
    m_slider = ISlider::Create(minValue, maxValue, &m_value);
    PnGenerateId(id, sizeof id);
    m_slider->SetId(id);
    AddChild(m_slider);
    m_slider->SetPlacement(PlaceWord(PLACE_MIN, L + E + 4), PLACE_MIN, PLACE_MAX, PLACE_MAX);
    m_slider->SetCallback(OnSliderChange, this);
    PnLiveAdd(this);
}

CSliderGroup::~CSliderGroup() { PnLiveRemove(this); }

void CSliderGroup::Store(float value) {
    m_value = value;
    if (m_bound)
        *m_bound = value;
}

void CSliderGroup::ShowValue() {
    StrPrintf(m_text, SLIDER_GROUP_TEXT, u"%g", double(m_value));
    m_edit->Refresh();
    m_slider->Refresh();
}

int CSliderGroup::OnEditChange(void* user, const char*, int final) {
    // The liveness test has to come before any use of the group, as user may point to one already
    // destroyed.
    if (!final || !PnLiveHas(user))
        return 0;
    CSliderGroup* g = static_cast<CSliderGroup*>(user);
    const wchar* end = nullptr;
    // The typed text stays as it is, and the value is not limited: 15 typed on a range of 0 to 10
    // is stored as 15, while the slider draws its thumb at the right end.
    g->Store(StrToFloat(g->m_text, &end));
    g->Notify(1);
    // The callback run by Notify may have destroyed the group, so it is looked up again before a
    // member is touched.
    if (PnLiveHas(user))
        g->m_slider->Refresh();
    return 0;
}

int CSliderGroup::OnSliderChange(void* user, const char*, int final) {
    CSliderGroup* g = static_cast<CSliderGroup*>(user);
    // m_value is already new here, since the slider writes its binding before it notifies.
    StrPrintf(g->m_text, SLIDER_GROUP_TEXT, u"%g", double(g->m_value));
    g->m_edit->Refresh();
    g->Store(g->m_value);
    g->Notify(final);
    return 0;
}

int CSliderGroup::GetText(wchar* buffer, u32 capacity) {
    StrPrintf(buffer, capacity, u"%g", double(m_value));
    return 1;
}

int CSliderGroup::SetText(const wchar* text) {
    const wchar* end = nullptr;
    Store(StrToFloat(text, &end));
    // The edit shows the caller's text and not a reformatted one: "1.50" stays "1.50", while
    // GetText gives "1.5". Nobody is notified.
    StrCopy(m_text, text, SLIDER_GROUP_TEXT);
    m_edit->Refresh();
    m_slider->Refresh();
    return 1;
}

void CSliderGroup::Refresh() {
    if (m_bound) {
        m_value = *m_bound;
        ShowValue();
    }
    Invalidate();
}

void CSliderGroup::SetValue(float value, int final) {
    // The value is stored first because ShowValue formats m_value and the slider reloads from it.
    Store(value);
    ShowValue();
    Notify(final);
}

CSliderGroup* Create(float minValue, float maxValue, const wchar* label, float* bound, i32 labelWidth,
                     i32 editWidth) {
    return new CSliderGroup(minValue, maxValue, label, bound, labelWidth, editWidth);
}

}  // namespace ISliderGroup
}  // namespace NPanel

void PanelAddSliderGroup(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue,
                         const wchar* label, float* bound, i32 labelWidth, i32 editWidth) {
    PanelAddControl(panel, id, parentId,
                    NPanel::ISliderGroup::Create(minValue, maxValue, label, bound, labelWidth, editWidth));
}
