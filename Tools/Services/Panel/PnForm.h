// The form builder: a tool window built as a sequence of calls (add a
// labelled button, push a roll-out, add a slider, pop). A form owns one
// panel, invents a unique id for every control it adds ("<label>_btn_<n>"
// and the like, n counting every id the form made), places each control
// with fixed default sizes under the container on top of its layout stack,
// binds curve editors to caller-owned point arrays, and (top-level forms)
// grows its window to fit the content after each addition.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlImageList.h"
#include "Tools/Services/Panel/PnCurve.h"

// Containers that can be open at once, plus the panel itself.
constexpr u32 MAX_LAYOUT_STACK_DEPTH = 8;
// Generated ids are at most this long (characters, terminator not counted).
constexpr u32 PANEL_FORM_MAX_ID = 63;

// The reference-counted form interface (slot order as declared).
class IPanelForm {
public:
    virtual void Release() = 0;
    virtual void AddRef() = 0;
    virtual i32 GetRefCount() const = 0;
    virtual ~IPanelForm() = default;

    // A nested form on a child panel "form_<n>" (reference count 1, not
    // fitted); the caller releases it.
    virtual IPanelForm* AddForm() = 0;
    virtual void AddButton(const wchar* label, NPanel::FPnChangeCallback callback, void* user) = 0;
    virtual void AddCheckBox(const wchar* label, int flags, i32* bound, NPanel::FPnChangeCallback callback,
                             void* user) = 0;
    virtual void AddColor(const wchar* label, u32* bound, int alpha, NPanel::FPnChangeCallback callback,
                          void* user) = 0;
    // points: the caller's array, kept alive as long as the form; edits in
    // the editor are applied to it (at most maxPoints points).
    virtual void AddCurve(const wchar* label, u32 maxPoints, TPlainArray<CurvePoint>* points, PnCurveEvalFunc eval,
                          NPanel::FPnChangeCallback callback, void* user) = 0;
    virtual void AddDropList(const wchar* label, u32 count, const wchar* const* texts, i32* bound, int sort,
                             NPanel::FPnChangeCallback callback, void* user) = 0;
    virtual void AddEdit(const wchar* label, u32 characters, wchar* buffer, int flags,
                         NPanel::FPnChangeCallback callback, void* user) = 0;
    virtual void AddFileEdit(const wchar* label, u32 characters, wchar* buffer, int flags,
                             NPanel::FPnChangeCallback callback, void* user) = 0;
    virtual void AddSlider(const wchar* label, float minValue, float maxValue, float* bound,
                           NPanel::FPnChangeCallback callback, void* user) = 0;
    virtual void AddSliderRange(const wchar* label, float minValue, float maxValue, float* bound,
                                NPanel::FPnChangeCallback callback, void* user) = 0;
    virtual void AddImage(const wchar* label, NPanel::PnSize size, const u32* pixels) = 0;
    virtual void AddImageList(const wchar* label, NPanel::PnSize cell, i32* bound, u32 count,
                              NPanel::IImageList::FPnImagePixels pixels, void* user) = 0;
    virtual void AddLabel(const wchar* text) = 0;
    virtual void AddList(u32 count, const wchar* const* texts, i32* bound, i32 height, int sort,
                         NPanel::FPnChangeCallback callback, NPanel::FPnChangeCallback doubleClick, void* user) = 0;
    virtual void PushColumnLayout() = 0;
    virtual void PushRollOut(const wchar* title) = 0;
    virtual void PushRowLayout() = 0;
    virtual void PushScrollView() = 0;
    virtual void PopLayout() = 0;
    virtual void ReloadCurves() = 0;
    virtual void Refresh() = 0;
    virtual HPanel GetPanel() = 0;
    // The current parent id, null for the panel itself.
    virtual const char* GetParentId() = 0;
    // Bit i: the i-th roll-out (creation order, the first 32) is expanded.
    virtual u32 GetRollOutStates() = 0;
    virtual int IsClosed() = 0;
    // Removes every control (closing the curve editors first); the id
    // counter, the layout stack and the roll-out ids stay.
    virtual void Clear() = 0;
    virtual void SetRollOutStates(u32 mask) = 0;
    virtual void Update() = 0;
};

// A top-level form: a panel window 256 wide and 0 high (a tool window,
// owned by the parent window when one is given) that grows with its content.
IPanelForm* PanelFormCreate(const wchar* title, PortWnd parent, FPanelEventCallback callback, void* user);
// A form on a child panel added to a panel under id and parent id; it is not
// fitted to its content.
IPanelForm* PanelFormCreateChild(HPanel panel, const char* id, const char* parentId, FPanelEventCallback callback,
                                 void* user);

// The point id counter shared by all form curves: a new point gets the
// counter plus one.
i32 PanelFormPointIdCounter();
