// The on-screen console: lines, history, paging, the fading overlay and the
// log console role.
#include "Tools/Services/Console/Console.h"

#include <cstdarg>

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Input/Input.h"

namespace NConsole {

namespace {

// Clock override set by ConsoleSetTickSource; while it is null, Now falls back to ThreadTickMs.
FConsoleTick s_tick = nullptr;

u32 Now() { return s_tick ? s_tick() : ThreadTickMs(); }

// The log console: taken by the first console of the process, given up when
// it goes away and not taken over by later consoles.
CCritSect s_roleLock;
CConsole* s_logConsole = nullptr;
// Stays true after the holding console is destroyed, which is what keeps later consoles from
// taking the role.
bool s_roleTaken = false;

// The text goes in as an argument, not as the format, so percent signs in a log line are printed
// as they are.
void OnLog(int, const wchar* text) {
    // LogRemoveCallback waits for calls in flight, so the console is alive
    // while it is read here.
    if (CConsole* console = s_logConsole)
        console->Printf(u"%s", text);
}

// Characters the input line takes: none of the C0 and C1 controls nor DEL.
// Characters above 255 (surrogate halves too, so that a pair typed as two
// characters arrives whole) are taken.
bool IsPrintable(wchar c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

// floor(v) for a value that should lie in 0..limit, clamped there first so
// that rounding noise never reaches the floor's range check.
u32 FloorClamped(float v, float limit) {
    // Written as a negated test so that NaN, for which every comparison is false, also yields 0.
    if (!(v > 0))
        return 0;
    if (v > limit)
        v = limit;
    return BitMathFloorToUint(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Animated values
// ---------------------------------------------------------------------------

float ConsoleEase(float start, float delta, float t) {
    // Quadratic ease-in and ease-out: the first half accelerates, the second slows down. With
    // start 0 and delta 1, t = 0.25 gives 0.125, t = 0.5 gives 0.5 and t = 0.75 gives 0.875.
    const float s = 2 * t;
    if (s < 1)
        return start + s * s * delta / 2;
    const float s1 = s - 1;
    return start - (s1 * (s1 - 2) - 1) * delta / 2;
}

// Starts from the current value, so a move interrupted halfway turns round without a jump. The
// rate is in moves per second: 4 finishes in a quarter of a second.
void CAnimated::StartTo(float target, float newRate) {
    delay = 0;
    start = value;
    delta = target - value;
    t = 0;
    rate = newRate;
}

void CAnimated::Advance(float seconds) {
    // A delay of exactly 0 still counts as waiting, so the first Advance after StartTo only pushes
    // the delay below zero and the value begins to move on the next call.
    if (delay >= 0) {
        delay -= seconds;
        return;
    }
    if (t < 1) {
        t += seconds * rate;
        if (t > 1)
            t = 1;
        value = ConsoleEase(start, delta, t);
    }
}

// With t at 1 Advance leaves the value alone, and with delta at 0 value + delta is the value
// itself.
void CAnimated::Snap(float to) {
    value = start = to;
    delta = 0;
    t = 1;
}

void ConsoleSetTickSource(FConsoleTick tick) { s_tick = tick; }

// Does nothing while a console still holds the role; otherwise the next console would overwrite
// s_logConsole and the holder's destructor would no longer recognise itself.
void ConsoleResetLogRoleForTest() {
    CCritSectLock lock(s_roleLock);
    if (!s_logConsole)
        s_roleTaken = false;
}

// Null when no console holds the role. No reference is added for the caller.
IConsole* ConsoleGetLogConsole() {
    CCritSectLock lock(s_roleLock);
    return s_logConsole;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

CConsole::CConsole(IConsoleCallback* callback, HHandle device)
    : m_callback(callback), m_device(device), m_render(GrDebugRender2dCreate()) {
    bool takeRole = false;
    {
        CCritSectLock lock(s_roleLock);
        if (!s_roleTaken) {
            s_roleTaken = true;
            s_logConsole = this;
            takeRole = true;
        }
    }
    // s_logConsole is already set here, so the first log line to arrive finds its console.
    if (takeRole)
        LogAddCallback(OnLog);
}

CConsole::~CConsole() {
    bool hadRole;
    {
        CCritSectLock lock(s_roleLock);
        hadRole = s_logConsole == this;
    }
    if (hadRole) {
        // Not under a lock the callback takes: removal waits for calls in flight.
        LogRemoveCallback(OnLog);
        CCritSectLock lock(s_roleLock);
        s_logConsole = nullptr;
    }
    m_render->Release();
    // The lines and history entries are StrDup copies owned by the console; freeing the arrays
    // alone would leak them.
    for (wchar* line : m_lines)
        MemFree(line);
    for (wchar* entry : m_history)
        MemFree(entry);
    m_lines.Free();
    m_times.Free();
    m_history.Free();
}

void CConsole::Release() {
    u32 count = m_refCount.load();
    ASSERTMSG(count, "m_refCount.count");
    // The decision rests on the value fetch_sub returns, not on the earlier load, so when several
    // threads release at once exactly one of them sees 1 and deletes.
    if (m_refCount.fetch_sub(1) == 1)
        delete this;
}

void CConsole::AddRef() { m_refCount.fetch_add(1); }

u32 CConsole::RefCount() const { return m_refCount.load(); }

// ---------------------------------------------------------------------------
// Animation, indent, showing
// ---------------------------------------------------------------------------

void CConsole::Advance(float seconds) {
    m_visibility.Advance(seconds);
    m_overlay.Advance(seconds);
}

void CConsole::Unindent() {
    // m_indent is unsigned, so each Unindent needs an earlier Indent; going below zero would wrap
    // to a huge indent.
    ASSERTMSG(m_indent, "m_indent");
    m_indent -= 4;
}

void CConsole::Indent() { m_indent += 4; }

void CConsole::Show(bool visible) {
    // Repeating the current state must not restart the slide that may still be running.
    if (visible == m_visible)
        return;
    m_visible = visible;
    m_visibility.StartTo(visible ? 1.0f : 0.0f, 4.0f);
}

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

void CConsole::Printf(const wchar* format, ...) {
    wchar text[CONSOLE_LINE_CHARS];
    // Leaves room for at least the terminator, however deep the indent is; the formatted text gets
    // what remains of the buffer.
    u32 spaces = m_indent < CONSOLE_LINE_CHARS - 1 ? m_indent : CONSOLE_LINE_CHARS - 1;
    for (u32 i = 0; i < spaces; ++i)
        text[i] = u' ';
    text[spaces] = 0;
    va_list args;
    va_start(args, format);
    StrPrintfV(text + spaces, CONSOLE_LINE_CHARS - spaces, format, args);
    va_end(args);
    wchar* line = StrDup(text);
    const u32 now = Now();
    // Formatting and copying are done before the lock is taken. Both arrays grow under the same
    // lock, because m_times[i] is the time stamp of m_lines[i].
    CCritSectLock lock(m_lock);
    m_lines.Add(line);
    m_times.Add(now);
}

u32 CConsole::LineCount() {
    CCritSectLock lock(m_lock);
    return m_lines.Count();
}

bool CConsole::CopyLine(u32 index, wchar* out, u32 chars) {
    CCritSectLock lock(m_lock);
    if (index >= m_lines.Count())
        return false;
    StrCopy(out, m_lines[index], chars);
    return true;
}

// ---------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------

void CConsole::SetInput(const wchar* text) { StrCopy(m_input, text, CONSOLE_INPUT_CHARS); }

bool CConsole::OnChar(wchar c) {
    // Tested before visibility, since this character must also open a hidden console.
    if (c == CONSOLE_TOGGLE_CHAR) {
        Show(!m_visible);
        return true;
    }
    if (!m_visible || !IsPrintable(c))
        return false;
    const u32 length = StrLen(m_input);
    // When the buffer is full the character is dropped but still reported as handled, so it does
    // not go on to whoever gets unhandled input.
    if (length < CONSOLE_INPUT_CHARS - 1) {
        m_input[length] = c;
        m_input[length + 1] = 0;
    }
    return true;
}

// Largest scroll offset: it puts the oldest lines on the page. It is 0 when everything fits on one
// page.
u32 CConsole::PageLimit() {
    const u32 count = LineCount();
    return count > CONSOLE_PAGE_LINES ? count - CONSOLE_PAGE_LINES : 0;
}

void CConsole::Submit() {
    m_history.Add(StrDup(m_input));
    // Points at the entry just added, so the next KEY_UP recalls it first.
    m_historyPos = m_history.Count() - 1;
    // The line leaves the input before it is handed on: the owner may print
    // or type while it handles it.
    wchar line[CONSOLE_INPUT_CHARS];
    StrCopy(line, m_input, CONSOLE_INPUT_CHARS);
    m_input[0] = 0;
    // Without an owner the line is simply echoed, again as an argument so that a typed percent
    // sign is not taken as a format.
    if (m_callback)
        m_callback->OnLine(line);
    else
        Printf(u"%s", line);
}

bool CConsole::OnKeyDown(u32 key) {
    if (!m_visible)
        return false;
    switch (key) {
    case KEY_BACKSPACE: {
        const u32 length = StrLen(m_input);
        if (length)
            m_input[length - 1] = 0;
        return true;
    }
    case KEY_RETURN:
        Submit();
        return true;
    case KEY_TAB:
        return true;
    case KEY_END:
        m_scroll = 0;
        return true;
    case KEY_HOME:
        m_scroll = PageLimit();
        return true;
    case KEY_PAGEDOWN:
        // m_scroll counts lines back from the newest, so paging down lowers it; the comparison
        // keeps the unsigned subtraction from wrapping.
        m_scroll = m_scroll > CONSOLE_PAGE_LINES ? m_scroll - CONSOLE_PAGE_LINES : 0;
        return true;
    case KEY_PAGEUP: {
        const u32 limit = PageLimit();
        m_scroll = m_scroll + CONSOLE_PAGE_LINES < limit ? m_scroll + CONSOLE_PAGE_LINES : limit;
        return true;
    }
    case KEY_DOWN:
        if (m_history.Count()) {
            if (m_historyPos + 1 < m_history.Count()) {
                ++m_historyPos;
                SetInput(m_history[m_historyPos]);
            } else {
                // Past the newest entry the input is cleared but m_historyPos stays, so KEY_UP
                // brings that entry back.
                m_input[0] = 0;
            }
        }
        return true;
    case KEY_UP:
        if (m_history.Count()) {
            // Shows the entry first and steps back afterwards. With entries a, b, c and the
            // position at c, three presses give c, b, a, and further ones stay at a.
            SetInput(m_history[m_historyPos]);
            if (m_historyPos)
                --m_historyPos;
        }
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

void CConsole::DrawLine(i32 x, i32 y, const wchar* text, u32 alpha) {
    // White text with the alpha in the top byte, so alpha must not exceed 255: 191 gives
    // 0xBFFFFFFF.
    m_render->DrawText(x, y, text, (alpha << 24) | 0xFFFFFF);
}

// Reads m_lines and m_times directly, so the caller must hold m_lock. The whole part of
// m_overlay.value is the top line's index, the fraction how far that line has scrolled out.
void CConsole::RenderOverlay(u32 alphaShown, u32 now) {
    const u32 h = m_render->GetFontHeight();
    const u32 maxLines = m_render->GetHeight() / h;
    const u32 count = m_lines.Count();
    const float lineLimit = float(count);
    u32 first = FloorClamped(m_overlay.value, lineLimit);
    if (count - (first < count ? first : count) > maxLines) {
        m_overlay.Snap(float(count - maxLines));
        first = count - maxLines;
    }
    u32 live = first;
    // Stops at the first line that is still young, so the lines after it stay on screen whatever
    // their age.
    while (live < count && now - m_times[live] >= CONSOLE_OVERLAY_MS)
        ++live;
    if (live != FloorClamped(m_overlay.value + m_overlay.delta, lineLimit))
        m_overlay.StartTo(float(live), 2.0f);
    const u32 i0 = FloorClamped(m_overlay.value, lineLimit);
    float f = m_overlay.value - float(i0);
    f = f < 0 ? 0 : (f > 1 ? 1 : f);
    // Fades out as the console fades in: 191 when the console is hidden, 0 when it is fully shown.
    const u32 alpha = (255 - alphaShown) * 3 / 4;
    i32 y = -i32(FloorClamped(float(h) * f, float(h)));
    for (u32 i = i0; i < count; ++i, y += i32(h)) {
        u32 a = alpha;
        // Only the top line fades while it slides out. With f = 0.5 and alpha 191 it is drawn at
        // 191 * 127 / 255 = 95.
        if (i == i0)
            a = a * FloorClamped((1 - f) * 255, 255) / 255;
        DrawLine(0, y, m_lines[i], a);
    }
}

void CConsole::RenderConsole(u32 alphaShown, u32 now) {
    const u32 h = m_render->GetFontHeight();
    // Height of the part that has slid in; the prompt sits at this y and the lines stack upwards
    // from it.
    const i32 t = i32(FloorClamped(m_visibility.value * float(CONSOLE_PAGE_LINES * h), float(CONSOLE_PAGE_LINES * h)));
    m_render->DrawRect(0, 0, i32(m_render->GetWidth()), t + i32(h) + 4, (alphaShown / 2) << 24, true);
    // Blinks with a period of one second: blank for ticks 0 to 499, an underscore for 500 to 999.
    const wchar* cursor = (((now & 0x7FFFFFFF) / 500) & 1) ? u"_" : u"";
    wchar prompt[CONSOLE_INPUT_CHARS + 16];
    StrPrintf(prompt, CONSOLE_INPUT_CHARS + 16, m_scroll ? u"-- More -- >%s%s" : u">%s%s", m_input, cursor);
    DrawLine(0, t, prompt, alphaShown);
    const u32 count = m_lines.Count();
    // Keeps count - m_scroll below from wrapping, and covers a console without lines.
    if (m_scroll >= count)
        return;
    i32 y = t - i32(h);
    // Draws from the newest visible line upwards and stops once a line would lie wholly above the
    // screen. With 50 lines and a scroll of 20 it starts at index 29.
    for (u32 i = count - m_scroll; i-- > 0 && y >= -i32(h); y -= i32(h))
        DrawLine(0, y, m_lines[i], alphaShown);
}

void CConsole::Render(float x0, float y0, float x1, float y1) {
    // Its own device, for the drawing and the sizes read from "the active
    // device" on the way.
    CGrDeviceActiveScope onDevice(m_device);
    const float viewport[4] = {x0, y0, x1, y1};
    m_render->Begin(0, 0, viewport);
    const u32 now = Now();
    {
        // Held across both passes, as they index the line arrays without locking and other threads
        // may be printing.
        CCritSectLock lock(m_lock);
        const u32 a = FloorClamped(m_visibility.value * 255, 255);
        // During the slide both layers are drawn and cross-fade; at either end only one is.
        if (a < 255)
            RenderOverlay(a, now);
        if (a > 0)
            RenderConsole(a, now);
    }
    m_render->End();
}

}  // namespace NConsole

IConsole* ConsoleCreate(IConsoleCallback* callback, HHandle device) {
    auto* console = new NConsole::CConsole(callback, device);
    // This reference belongs to the caller, who gives it back with Release.
    console->AddRef();
    return console;
}
