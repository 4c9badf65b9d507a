// The range slider group.
#include "Tools/Services/Panel/PnCtlSliderRangeGroup.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Tools/Services/Panel/PnCtlCommon.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlSliderRange.h"

namespace NPanel {
namespace ISliderRangeGroup {

// Keeps two number edits and a range slider in step over one pair of floats. The slider is bound
// to m_pair and each edit has its own text buffer; a drag rewrites both texts, and a typed number
// is parsed, put in order with its partner and shown on the slider. Either way Store passes the
// pair to the caller's floats before the group notifies. m_lastLow and m_lastHigh remember the
// last accepted pair, which is how a later edit is told apart, so every path that changes the pair
// must update them too.
CSliderRangeGroup::CSliderRangeGroup(float minValue, float maxValue, const wchar* label, float* bound,
                                     i32 labelWidth, i32 editWidth)
    : CControl(PN_KIND_SLIDER_GROUP),
      m_pair{bound ? bound[0] : minValue, bound ? bound[1] : maxValue}, m_bound(bound) {
    ASSERTMSG(minValue <= maxValue, "minValue <= maxValue");
    m_lastLow = m_pair[0];
    m_lastHigh = m_pair[1];
    StrPrintf(m_lowText, SLIDER_GROUP_TEXT, u"%g", double(m_pair[0]));
    StrPrintf(m_highText, SLIDER_GROUP_TEXT, u"%g", double(m_pair[1]));
    const i32 L = labelWidth, E = editWidth;
    char id[32];
    PnGenerateId(id, sizeof id);

    m_label = NLabel::Create(label);
    AddChild(m_label);
    m_label->SetPlacement(PLACE_MIN, PLACE_MIN, PlaceWord(PLACE_MIN, L), PLACE_MAX);

    m_lowEdit = new IEdit::CEdit(SLIDER_GROUP_TEXT, m_lowText, 0);
    m_highEdit = new IEdit::CEdit(SLIDER_GROUP_TEXT, m_highText, 0);
    m_slider = ISliderRange::Create(minValue, maxValue, m_pair);
    // Left edges of the two edits and the slider. With a label of 60 and edits of 40 pixels they
    // are 62, 104 and 146, which leaves 2 pixels between neighbours.
    const i32 x0[3] = {L + 2, L + E + 4, L + 2 * E + 6};
    CControl* inner[3] = {m_lowEdit, m_highEdit, m_slider};
    for (int i = 0; i < 3; ++i) {
        inner[i]->SetId(id);
        AddChild(inner[i]);
        inner[i]->SetPlacement(PlaceWord(PLACE_MIN, x0[i]), PLACE_MIN,
                               i < 2 ? PlaceWord(PLACE_MIN, x0[i] + E) : PLACE_MAX, PLACE_MAX);
        inner[i]->SetCallback(i < 2 ? OnEditChange : OnSliderChange, this);
    }
    // The address listed here is the one given to the callbacks as user, so their lookups match.
    PnLiveAdd(this);
}

CSliderRangeGroup::~CSliderRangeGroup() { PnLiveRemove(this); }

// Writing m_pair also changes what the slider will load at its next Refresh, since it is bound to
// that array.
void CSliderRangeGroup::Store(float low, float high) {
    m_pair[0] = low;
    m_pair[1] = high;
    if (m_bound) {
        m_bound[0] = low;
        m_bound[1] = high;
    }
}

void CSliderRangeGroup::ShowTexts() {
    StrPrintf(m_lowText, SLIDER_GROUP_TEXT, u"%g", double(m_pair[0]));
    StrPrintf(m_highText, SLIDER_GROUP_TEXT, u"%g", double(m_pair[1]));
    m_lowEdit->Refresh();
    m_highEdit->Refresh();
}

int CSliderRangeGroup::OnEditChange(void* user, const char*, int final) {
    // Checked before the cast pointer is used, because the group may be gone by the time the
    // edit's message arrives.
    if (!final || !PnLiveHas(user))
        return 0;
    CSliderRangeGroup* g = static_cast<CSliderRangeGroup*>(user);
    const wchar* end = nullptr;
    // Both edits share this callback and it does not look at which one called, so both texts are
    // read again.
    float lo = StrToFloat(g->m_lowText, &end);
    float hi = StrToFloat(g->m_highText, &end);
    if (hi < lo) {
        // The end that differs from its last accepted value wins. From 2 and 5, typing 8 as low
        // gives 8 and 5, and high is raised to 8; typing 1 as high gives 2 and 1, low is
        // unchanged, and so low drops to 1.
        if (std::fabs(lo - g->m_lastLow) > CHANGE_EPSILON)
            hi = lo;
        else if (std::fabs(hi - g->m_lastHigh) > CHANGE_EPSILON)
            lo = hi;
        // The pair is set before ShowTexts, which formats from it; without this the edits would
        // show the old numbers.
        g->m_pair[0] = lo;
        g->m_pair[1] = hi;
        g->ShowTexts();
    }
    g->m_lastLow = lo;
    g->m_lastHigh = hi;
    g->Store(lo, hi);
    g->Notify(1);
    // Notify may have led to the group's destruction, so the slider is reached only if the group
    // is still listed.
    if (PnLiveHas(user))
        g->m_slider->Refresh();
    return 0;
}

int CSliderRangeGroup::OnSliderChange(void* user, const char*, int final) {
    CSliderRangeGroup* g = static_cast<CSliderRangeGroup*>(user);
    // The slider has already written the new pair into m_pair; only the texts, the remembered
    // values and the caller's floats are still behind.
    StrPrintf(g->m_lowText, SLIDER_GROUP_TEXT, u"%g", double(g->m_pair[0]));
    StrPrintf(g->m_highText, SLIDER_GROUP_TEXT, u"%g", double(g->m_pair[1]));
    g->m_lastLow = g->m_pair[0];
    g->m_lastHigh = g->m_pair[1];
    g->Store(g->m_pair[0], g->m_pair[1]);
    g->Notify(final);
    // The edits are redrawn after the callback, hence the lookup: the callback may have destroyed
    // the group.
    if (PnLiveHas(user)) {
        g->m_lowEdit->Refresh();
        g->m_highEdit->Refresh();
    }
    return 0;
}

int CSliderRangeGroup::GetLowText(wchar* buffer, u32 capacity) {
    StrPrintf(buffer, capacity, u"%g", double(m_pair[0]));
    return 1;
}

int CSliderRangeGroup::GetHighText(wchar* buffer, u32 capacity) {
    StrPrintf(buffer, capacity, u"%g", double(m_pair[1]));
    return 1;
}

// Index 0 is the low end and 1 the high end. The text is shown as given, the other end is left
// alone, and nobody is notified.
int CSliderRangeGroup::SetOne(int index, const wchar* text) {
    const wchar* end = nullptr;
    m_pair[index] = StrToFloat(text, &end);
    Store(m_pair[0], m_pair[1]);
    // Both ends are remembered, so the next typed number is compared with this pair and not with
    // an older one.
    m_lastLow = m_pair[0];
    m_lastHigh = m_pair[1];
    StrCopy(index ? m_highText : m_lowText, text, SLIDER_GROUP_TEXT);
    (index ? m_highEdit : m_lowEdit)->Refresh();
    m_slider->Refresh();
    return 1;
}

int CSliderRangeGroup::SetLowText(const wchar* text) { return SetOne(0, text); }
int CSliderRangeGroup::SetHighText(const wchar* text) { return SetOne(1, text); }

void CSliderRangeGroup::Refresh() {
    if (m_bound) {
        m_pair[0] = m_bound[0];
        m_pair[1] = m_bound[1];
        // Without this, a pair changed from outside would look like typed input at the next edit.
        m_lastLow = m_pair[0];
        m_lastHigh = m_pair[1];
        ShowTexts();
        m_slider->Refresh();
    }
    // With no binding there is nothing to reload, and a repaint is all that happens.
    Invalidate();
}

void CSliderRangeGroup::SetValue(float low, float high, int final) {
    Store(low, high);
    m_lastLow = low;
    m_lastHigh = high;
    ShowTexts();
    m_slider->Refresh();
    // Comes last, so nothing of the group is used after the callback has run.
    Notify(final);
}

CSliderRangeGroup* Create(float minValue, float maxValue, const wchar* label, float* bound, i32 labelWidth,
                          i32 editWidth) {
    return new CSliderRangeGroup(minValue, maxValue, label, bound, labelWidth, editWidth);
}

}  // namespace ISliderRangeGroup
}  // namespace NPanel

void PanelAddSliderRangeGroup(HPanel panel, const char* id, const char* parentId, float minValue, float maxValue,
                              const wchar* label, float* bound, i32 labelWidth, i32 editWidth) {
    PanelAddControl(panel, id, parentId,
                    NPanel::ISliderRangeGroup::Create(minValue, maxValue, label, bound, labelWidth, editWidth));
}
