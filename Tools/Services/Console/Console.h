// The on-screen console: a drop-down text console drawn over the frame with
// the 2D debug renderer. It shows every log message of the process (the
// first console created is the log console), takes a typed line with a
// history and hands it to its owner, pages back through old lines and, while
// hidden, shows the newest messages for two seconds as a fading overlay at
// the top of the screen.
//
// Printf and Render may meet from any threads (they share the console's
// lock); keys, characters, Show, Advance and the history belong to the
// thread that delivers input and frames.
#pragma once

#include <atomic>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Services/Handle/Handle.h"

class CGrDebugRender2d;

// Receives each line the user submits (UTF-16, terminated).
class IConsoleCallback {
public:
    virtual void OnLine(const wchar* line) = 0;

protected:
    ~IConsoleCallback() = default;
};

// Slot order after the reference counting: Advance, Unindent, Indent,
// IsVisible, OnChar, OnKeyDown, OnKeyUp, Printf, Render, Show.
class IConsole : public IRefCount {
public:
    // Advances the show/hide and overlay-scroll animations by the elapsed seconds.
    virtual void Advance(float seconds) = 0;
    // Indent of later lines, in steps of four spaces; unindenting at 0 is an
    // engine check ("m_indent").
    virtual void Unindent() = 0;
    virtual void Indent() = 0;
    virtual bool IsVisible() const = 0;
    // A typed character; true when the console used it.
    virtual bool OnChar(wchar c) = 0;
    // A key press (the engine's KEY_* codes); true when the console used it.
    virtual bool OnKeyDown(u32 key) = 0;
    // Always false.
    virtual bool OnKeyUp(u32 key) = 0;
    // Appends one line (wide printf format), indented, cut to 511 units.
    virtual void Printf(const wchar* format, ...) = 0;
    // Draws the console for this frame into the viewport (unit coordinates).
    virtual void Render(float x0, float y0, float x1, float y1) = 0;
    virtual void Show(bool visible) = 0;
};

// A new hidden console with one reference; callback may be null (typed lines
// are then printed as lines). It draws on `device` (null: the active device);
// the caller keeps that device open while the console lives.
IConsole* ConsoleCreate(IConsoleCallback* callback, HHandle device = nullptr);

namespace NConsole {

constexpr u32 CONSOLE_INPUT_CHARS = 512;  // 511 characters and the terminator
constexpr u32 CONSOLE_LINE_CHARS = 512;   // a printed line with its indent
constexpr u32 CONSOLE_PAGE_LINES = 16;
constexpr u32 CONSOLE_OVERLAY_MS = 2000;  // how long a line stays on the overlay
constexpr wchar CONSOLE_TOGGLE_CHAR = 96; // the backtick

// A value eased from start to start + delta while t runs from 0 to 1.
struct CAnimated {
    float value = 0, delta = 0, start = 0, delay = 0, rate = 0, t = 1;

    void StartTo(float target, float newRate);
    void Advance(float seconds);
    // Jumps to a value with no animation running.
    void Snap(float to);
};

// The easing curve: slow in, slow out, over t in 0..1.
float ConsoleEase(float start, float delta, float t);

class CConsole final : public IConsole {
public:
    explicit CConsole(IConsoleCallback* callback, HHandle device = nullptr);
    ~CConsole() override;

    void Release() override;
    void AddRef() override;
    u32  RefCount() const override;
    void Advance(float seconds) override;
    void Unindent() override;
    void Indent() override;
    bool IsVisible() const override { return m_visible; }
    bool OnChar(wchar c) override;
    bool OnKeyDown(u32 key) override;
    bool OnKeyUp(u32) override { return false; }
    void Printf(const wchar* format, ...) override;
    void Render(float x0, float y0, float x1, float y1) override;
    void Show(bool visible) override;

    // Read-outs for the owner's tools and tests.
    const wchar* InputLine() const { return m_input; }
    u32  LineCount();
    // A copy of line `index` (cut to fit chars); false when there is none.
    bool CopyLine(u32 index, wchar* out, u32 chars);
    u32  HistoryCount() const { return m_history.Count(); }
    const wchar* HistoryEntry(u32 index) const { return m_history[index]; }
    u32  HistoryPosition() const { return m_historyPos; }
    u32  ScrollOffset() const { return m_scroll; }
    u32  IndentSpaces() const { return m_indent; }
    const CAnimated& Visibility() const { return m_visibility; }
    const CAnimated& OverlayScroll() const { return m_overlay; }
    CGrDebugRender2d* Renderer() const { return m_render; }

private:
    void SetInput(const wchar* text);
    void Submit();
    u32  PageLimit();
    void RenderOverlay(u32 alphaShown, u32 now);
    void RenderConsole(u32 alphaShown, u32 now);
    void DrawLine(i32 x, i32 y, const wchar* text, u32 alpha);

    std::atomic<u32>   m_refCount{0};
    CAnimated          m_visibility;
    wchar              m_input[CONSOLE_INPUT_CHARS] = {};
    IConsoleCallback*  m_callback;
    HHandle            m_device = nullptr;  // drawn on; null: the active device
    CCritSect          m_lock;  // guards m_lines and m_times
    TArray<wchar*, 16> m_history;
    u32                m_historyPos = 0;
    u32                m_indent = 0;
    TArray<wchar*, 16> m_lines;
    TArray<u32, 64>    m_times;
    u32                m_scroll = 0;
    CGrDebugRender2d*  m_render;
    CAnimated          m_overlay;
    bool               m_visible = false;
};

// The console that receives the log's messages, or null.
IConsole* ConsoleGetLogConsole();

// Lets the next console created take the log console role again when none
// holds it now (the role otherwise goes to the first console of the process
// only). For tests.
void ConsoleResetLogRoleForTest();

// The millisecond tick the console stamps lines with and fades and blinks
// by; null restores the system tick. For tests.
typedef u32 (*FConsoleTick)();
void ConsoleSetTickSource(FConsoleTick tick);

}  // namespace NConsole
