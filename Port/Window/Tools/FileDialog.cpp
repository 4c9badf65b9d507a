// The open and save file choosers: a window of ours with the folder's
// entries, a name field and the filter, and the rules a chosen name goes
// through (must-exist, default extension, capacity), shared with the
// scripted answers.
//
// [SECTION] Paths and filters
// [SECTION] The chooser's rules
// [SECTION] The window
// [SECTION] Entry points
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Port/Window/Tools/FileChooser.h"
#include "Port/Window/Tools/ToolPaint.h"

namespace {

// [SECTION] Paths and filters

constexpr u32 MAX_FILTER_PAIRS = 64;
// Counts units over the whole list, the zero units between texts included, so a list that lacks
// its end mark stops the parser here.
constexpr u32 MAX_FILTER_UNITS = 4096;

// The buffer is sized first and then cut to the length the conversion reports. Reading goes
// through c_str(), so a zero unit inside the text ends it.
std::string Utf8(const std::u16string& text) {
    std::string out(StrUtf8Size(text.c_str()), '\0');
    out.resize(StrWideToUtf8(out.data(), text.c_str(), u32(out.size()), STR_UTF_SYSTEM));
    return out;
}

// UTF-8 never needs more UTF-16 units than it has bytes (4 bytes become a pair of units), so
// size() units are enough, plus one for the terminator.
std::u16string Wide(const std::string& text) {
    std::u16string out(text.size() + 1, u'\0');
    out.resize(StrUtf8ToWide(out.data(), text.c_str(), u32(out.size()), STR_UTF_REPLACE));
    return out;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as neither folder nor file.
bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for whatever exists and is not a folder, devices and pipes included.
bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The pieces of text between separators (empty ones too).
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t i = 0;
    // The test is <= so that a separator at the end still yields its empty last piece: "a;" gives
    // "a" and "", and an empty text gives one empty piece. After the last piece i is size() + 1,
    // which ends the loop.
    while (i <= text.size()) {
        size_t j = text.find(separator, i);
        if (j == std::string::npos)
            j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// "." and ".." and repeated separators folded out of an absolute path.
std::string Normalise(const std::string& path) {
    // Works on the text alone and never asks the file system, so links are not resolved.
    // "/a/./b//../c" becomes "/a/c", and a ".." at the root is dropped. The result has no slash at
    // its end, except for the root itself.
    std::vector<std::string> parts;
    for (const std::string& part : Split(path, '/')) {
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// A name that starts with a slash replaces the folder, which lets a full path be typed into the
// name field.
std::string Join(const std::string& folder, const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return Normalise(name);
    return Normalise(folder + "/" + name);
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string, which
// MakeRequest reads as "no folder given".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Filter {
    std::u16string text;
    std::vector<std::string> patterns;  // UTF-8, matched without case
};

// Reads the pairs of a filter list, never past the bounds.
std::vector<Filter> ParseFilters(const wchar* list) {
    // The list runs text, zero, patterns, zero, and so on, up to an empty text: u"Text\0*.txt;
    // *.md\0\0" gives one filter with the patterns "*.txt" and "*.md". A pair cut off by a bound
    // is dropped whole, and the pairs before it are kept.
    std::vector<Filter> out;
    if (!list)
        return out;
    u32 used = 0;
    auto next = [&](std::u16string* text) {
        text->clear();
        while (used < MAX_FILTER_UNITS && list[used])
            text->push_back(list[used++]);
        if (used >= MAX_FILTER_UNITS)
            return false;
        ++used;  // the zero unit
        return true;
    };
    while (out.size() < MAX_FILTER_PAIRS) {
        Filter f;
        std::u16string patterns;
        // An empty text ends the list, where a pattern is due as well.
        if (!next(&f.text) || f.text.empty() || !next(&patterns) || patterns.empty())
            break;
        for (std::string p : Split(Utf8(patterns), ';')) {
            // For a piece made of blanks alone the search gives npos, and erase then removes the
            // whole piece, so the next test skips it.
            p.erase(0, p.find_first_not_of(' '));
            // To fnmatch "*.*" demands a dot, which would hide names such as "Makefile"; "*" takes
            // them too.
            if (!p.empty())
                f.patterns.push_back(p == "*.*" ? "*" : p);
        }
        out.push_back(std::move(f));
    }
    return out;
}

// No filter, or one whose patterns were all blank, lets each name through. fnmatch answers 0 for a
// match.
bool Matches(const Filter* filter, const std::string& name) {
    if (!filter || filter->patterns.empty())
        return true;
    for (const std::string& p : filter->patterns)
        if (fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0)
            return true;
    return false;
}

// Guards the three variables below, which all threads share. It is not recursive, so it must be
// free before Answer or a foreign chooser runs.
std::mutex s_lock;
FPortFileChooser s_chooser = nullptr;
// Scripted answers, taken from the front, one for each chooser call. An empty optional stands for
// a cancel.
std::deque<std::optional<std::u16string>> s_answers;
std::string s_lastFolder;  // of the last confirmed path

std::string CurrentFolder() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

// [SECTION] The chooser's rules

struct Request {
    // Borrowed from the caller; Answer writes the chosen path into its buffer.
    PortOpenFileName* ofn;
    bool save;
    std::vector<Filter> filters;
    std::string startFolder;
    std::u16string initialName;
};

Request MakeRequest(PortOpenFileName* ofn, bool save) {
    Request r{ofn, save, ParseFilters(ofn->filter), {}, {}};
    std::u16string initial;
    // Stops at fileChars as well as at the zero unit, so a buffer without a terminator is not read
    // past its end.
    for (u32 i = 0; i < ofn->fileChars && ofn->file[i]; ++i)
        initial.push_back(ofn->file[i]);
    const std::string path = Utf8(initial);
    std::string folder = FolderOf(path);
    if (!folder.empty()) {
        // A relative folder counts from the current folder: "maps/a.txt" while in "/home" starts
        // in "/home/maps" with the name "a.txt".
        folder = Join(CurrentFolder(), folder);
        if (IsDir(folder)) {
            r.startFolder = folder;
            r.initialName = Wide(NameOf(path));
        }
    }
    // Without a usable folder in the initial name, the last confirmed folder comes next, and the
    // current folder if that one is unset or gone.
    if (r.startFolder.empty()) {
        {
            std::lock_guard<std::mutex> guard(s_lock);
            r.startFolder = s_lastFolder;
        }
        if (r.startFolder.empty() || !IsDir(r.startFolder))
            r.startFolder = CurrentFolder();
        // If the initial name had a folder that does not exist, just its last part is kept;
        // otherwise the name would lead back to the missing folder.
        r.initialName = folder.empty() ? initial : Wide(NameOf(path));
    }
    return r;
}

enum class Verdict { Accept, Folder, Refuse };

// Applies the rules to a typed name in a folder: the full path to answer, a
// folder to go into, or a refusal with its reason.
Verdict Resolve(const Request& req, const std::string& folder, const std::u16string& typed, std::string* path,
                std::u16string* reason) {
    if (typed.empty()) {
        *reason = u"Type a file name.";
        return Verdict::Refuse;
    }
    // The order of the steps below matters: folder test, default extension, existence, then
    // length. The later checks must see the path exactly as it will be answered.
    std::string full = Join(folder, Utf8(typed));
    // Comes before the extension is added, so that typing "docs" enters the folder "docs" rather
    // than naming "docs.txt".
    if (IsDir(full)) {
        *path = full;
        return Verdict::Folder;
    }
    const std::string name = NameOf(full);
    // Any dot in the name keeps the extension off: with defExt "txt", "map" becomes "map.txt",
    // while "map.old" stays. defExt is given without its dot.
    if (req.ofn->defExt && req.ofn->defExt[0] && name.find('.') == std::string::npos)
        full += "." + Utf8(req.ofn->defExt);
    const u32 flags = req.ofn->flags;
    // OFN_FILEMUSTEXIST asks for the folder too, so that a missing folder is reported as such and
    // not as a missing file.
    if ((flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && !IsDir(FolderOf(full))) {
        *reason = u"The folder does not exist: " + Wide(FolderOf(full));
        return Verdict::Refuse;
    }
    if ((flags & OFN_FILEMUSTEXIST) && !IsFile(full)) {
        *reason = u"File not found: " + Wide(NameOf(full));
        return Verdict::Refuse;
    }
    // Measured in UTF-16 units with the terminator, as the caller's buffer is: with fileChars 8,
    // the 7 units of "/a/b.tx" just fit.
    if (Wide(full).size() + 1 > req.ofn->fileChars) {
        *reason = u"The path is too long.";
        return Verdict::Refuse;
    }
    *path = full;
    return Verdict::Accept;
}

// Copies without a length check, so the path must be one that Resolve accepted for the same
// request. It takes s_lock, so the caller must not hold it.
void Answer(const Request& req, const std::string& path) {
    const std::u16string wide = Wide(path);
    std::copy(wide.begin(), wide.end(), req.ofn->file);
    req.ofn->file[wide.size()] = 0;
    std::lock_guard<std::mutex> guard(s_lock);
    s_lastFolder = FolderOf(path);
}

// [SECTION] The window

constexpr const wchar* CHOOSER_CLASS = u"ZentorixFileChooser";
constexpr i32 WIDTH = 560, HEIGHT = 400;
constexpr i32 CAPTION_HEIGHT = 22;
constexpr i32 MARGIN = 8;
constexpr i32 LABEL_W = 96;
constexpr i32 BUTTON_W = 78, BUTTON_H = 24;

struct Entry {
    std::u16string name;
    bool folder;
};

// Handles no input: ToolDialogLoop passes keys and mouse to CChooser. The close must not reach the
// default handling, because CChooser owns the window and destroys it in its destructor.
PortLParam ChooserProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_CLOSE)
        return 0;  // the loop answers the close as a cancel
    return PortWindowDefProc(window, message, wParam, lParam);
}

// One modal chooser. The constructor lays out the parts, Open creates and shows the window, Run
// blocks until the user has decided, and the destructor removes the window. Run needs an Open that
// succeeded.
class CChooser {
public:
    explicit CChooser(Request& req) : m_req(req), m_font(ToolFontCreate(12)) {
        // filterIndex counts from 1: with three filters, 2 selects index 1, while 0 or 4 falls
        // back to the first.
        const u32 index = req.ofn->filterIndex;
        m_filter = index >= 1 && index <= req.filters.size() ? index - 1 : 0;
        m_name = req.initialName;
        m_caret = u32(m_name.size());
        // Must be set before the parts, since the top of the list is derived from it.
        m_rowHeight = ToolLineHeight(m_font.get()) + 4;
        // The layout grows upwards from the bottom edge, each part placed against one already set.
        // bottom is 400 - 8 - 24 = 368, so the filter spans 338 to 360, the name field 310 to 332,
        // and the list ends at 284. The 18 pixels left under the list hold the status line.
        const i32 bottom = HEIGHT - MARGIN - BUTTON_H;
        m_parts[4] = {WIDTH - MARGIN - BUTTON_W, bottom, WIDTH - MARGIN, HEIGHT - MARGIN};
        m_parts[3] = {m_parts[4].left - MARGIN - BUTTON_W, bottom, m_parts[4].left - MARGIN, HEIGHT - MARGIN};
        m_parts[2] = {LABEL_W, bottom - MARGIN - 22, WIDTH - MARGIN, bottom - MARGIN};
        m_parts[0] = {LABEL_W, m_parts[2].top - 6 - 22, WIDTH - MARGIN, m_parts[2].top - 6};
        m_parts[1] = {MARGIN, CAPTION_HEIGHT + 2 * MARGIN + m_rowHeight, WIDTH - MARGIN, m_parts[0].top - MARGIN - 18};
    }
    ~CChooser() {
        if (m_window)
            PortWindowDestroy(m_window);
    }

    bool Open() {
        PortRect ownerRect;
        PortPoint centre;
        if (m_req.ofn->owner && PortWindowGetWindowRect(m_req.ofn->owner, &ownerRect)) {
            centre = {(ownerRect.left + ownerRect.right) / 2, (ownerRect.top + ownerRect.bottom) / 2};
        } else {
            i32 sw, sh;
            PortWindowGetScreenSize(&sw, &sh);
            centre = {sw / 2, sh / 2};
        }
        PortRect work;
        PortWindowGetWorkArea(centre, &work);
        // The inner min keeps the right edge inside the work area, the outer max the left one. In
        // a work area from 0 to 800 with the centre at 700, 420 is pulled back to 240. If the area
        // is narrower than the window, the left edge wins, which keeps the start of the caption in
        // view.
        const i32 x = std::max(work.left, std::min(centre.x - WIDTH / 2, work.right - WIDTH));
        const i32 y = std::max(work.top, std::min(centre.y - HEIGHT / 2, work.bottom - HEIGHT));
        ToolRegisterClass(CHOOSER_CLASS, ChooserProc, CS_DBLCLKS);
        const wchar* title = m_req.ofn->title ? m_req.ofn->title : m_req.save ? u"Save As" : u"Open";
        m_title = title;
        m_window = PortWindowCreate(CHOOSER_CLASS, title, WS_POPUP, WS_EX_TOPMOST, x, y, WIDTH, HEIGHT,
                                    PortWindowIsWindow(m_req.ofn->owner) ? m_req.ofn->owner : nullptr);
        if (!m_window)
            return false;
        // Fills the list before the window is shown, so the first Paint already has its entries.
        GoTo(m_req.startFolder);
        PortWindowShow(m_window, SW_SHOW);
        PortWindowSetForeground(m_window);
        Paint();
        return true;
    }

    // True with the answer written, false on cancel.
    bool Run() {
        // Escape, Cancel and the close callback set m_done and leave m_accepted false; Accept sets
        // both. If the loop itself reports failure, that counts as a cancel too.
        if (!ToolDialogLoop(
                m_window, [&] { return m_done; }, [&](const PortMsg& m) { OnKey(m); },
                [&](const PortMsg& m) { OnMouse(m); }, [&] { m_done = true; }, [&] { Paint(); }))
            return false;
        return m_accepted;
    }

    PortWnd Window() const { return m_window; }
    // Answers in screen coordinates. Just the top left corner is converted, and the part's size is
    // added to it. The part numbers are the indices of m_parts.
    bool PartRect(u32 part, PortRect* rect) const {
        if (part > 4)
            return false;
        PortPoint tl = {m_parts[part].left, m_parts[part].top};
        PortWindowClientToScreen(m_window, &tl);
        *rect = {tl.x, tl.y, tl.x + (m_parts[part].right - m_parts[part].left),
                 tl.y + (m_parts[part].bottom - m_parts[part].top)};
        return true;
    }

private:
    // Null means no filtering. m_filter stays a valid index because the constructor checks its
    // range and OnMouse wraps it.
    const Filter* CurrentFilter() const { return m_req.filters.empty() ? nullptr : &m_req.filters[m_filter]; }

    // Reads the folder anew and resets selection and scrolling, since old row numbers mean nothing
    // in the new list. It is also called with m_folder itself, to apply a changed filter.
    void GoTo(const std::string& folder) {
        m_folder = folder;
        m_entries.clear();
        m_selected = -1;
        m_top = 0;
        // The root has no parent to go to. Elsewhere ".." is an ordinary folder row, and Resolve
        // folds it out of the path.
        if (folder != "/")
            m_entries.push_back({u"..", true});
        std::vector<std::pair<std::string, bool>> found;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                // Names that start with a dot are not listed, but typing one into the name field
                // still works.
                if (name == "." || name == ".." || name[0] == '.')
                    continue;
                const bool isDir = IsDir(Join(folder, name));
                // Folders stay visible whatever the filter says, or the user could not walk
                // through them.
                if (isDir || Matches(CurrentFilter(), name))
                    found.push_back({name, isDir});
            }
            closedir(dir);
        } else {
            m_status = u"The folder cannot be read.";
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            // Folders first, then by the bytes of the UTF-8 names, so "Zed" stands before "abc".
            return a.second != b.second ? a.second : a.first < b.first;
        });
        for (const auto& f : found)
            m_entries.push_back({Wide(f.first), f.second});
    }

    // The 4 is the 2 pixel border above and below. With rows of 16 pixels the list spans 54 to 284
    // and shows 226 / 16 = 14 rows. It is at least 1, so paging always moves.
    i32 VisibleRows() const { return std::max(1, (m_parts[1].bottom - m_parts[1].top - 4) / m_rowHeight); }

    void Select(i32 index) {
        if (m_entries.empty())
            return;
        // Clamping lets the key handlers pass any index: with nothing selected (-1), Up and Down
        // both land on row 0.
        m_selected = std::clamp(index, 0, i32(m_entries.size()) - 1);
        if (m_selected < m_top)
            m_top = m_selected;
        // Scrolls just far enough to show the row: with 14 visible rows, selecting row 20 from the
        // top sets m_top to 7.
        if (m_selected >= m_top + VisibleRows())
            m_top = m_selected - VisibleRows() + 1;
        const Entry& e = m_entries[size_t(m_selected)];
        // The parent row leaves the name field alone, so a typed name survives passing over it.
        if (!e.folder || e.name != u"..") {
            m_name = e.name;
            m_caret = u32(m_name.size());
        }
    }

    void Accept() {
        std::u16string typed = m_name;
        // The typed name wins over the selection. The selected folder counts when the field is
        // empty, which is how Enter on ".." works after nothing was typed.
        if (typed.empty() && m_selected >= 0 && m_entries[size_t(m_selected)].folder)
            typed = m_entries[size_t(m_selected)].name;
        std::string path;
        std::u16string reason;
        switch (Resolve(m_req, m_folder, typed, &path, &reason)) {
            case Verdict::Folder:
                GoTo(path);
                // The folder's name must not stay in the field, or the next Accept would look for
                // it inside the folder just entered.
                m_name.clear();
                m_caret = 0;
                m_status.clear();
                break;
            case Verdict::Refuse: m_status = reason; break;
            case Verdict::Accept:
                // Asked after Resolve, so it concerns the path with its default extension. Any
                // reply but yes leaves the chooser open with the name unchanged.
                if (m_req.save && (m_req.ofn->flags & OFN_OVERWRITEPROMPT) && IsFile(path)) {
                    const std::u16string question = Wide(NameOf(path)) + u" already exists.\nReplace it?";
                    if (PortMessageBox(m_window, question.c_str(), m_title.c_str(), PORT_MB_YESNO) != PORT_ID_YES)
                        break;
                }
                Answer(m_req, path);
                m_accepted = true;
                m_done = true;
                return;
        }
        Paint();
    }

    void OnKey(const PortMsg& msg) {
        if (msg.message == WM_CHAR) {
            const char16_t c = char16_t(msg.wParam);
            // Drops control characters; Backspace, Enter and Escape act through WM_KEYDOWN below.
            // m_caret never exceeds the length of m_name, as insert requires.
            if (c >= 0x20 && c != 0x7F) {
                m_name.insert(m_caret++, 1, c);
                Paint();
            }
            return;
        }
        if (msg.message != WM_KEYDOWN)
            return;
        switch (msg.wParam) {
            case VK_ESCAPE: m_done = true; return;
            case VK_RETURN: Accept(); return;
            case VK_BACK:
                if (m_caret > 0)
                    m_name.erase(--m_caret, 1);
                break;
            case VK_DELETE:
                if (m_caret < m_name.size())
                    m_name.erase(m_caret, 1);
                break;
            case VK_LEFT: m_caret = m_caret ? m_caret - 1 : 0; break;
            case VK_RIGHT: m_caret = std::min<u32>(m_caret + 1, u32(m_name.size())); break;
            case VK_HOME: m_caret = 0; break;
            case VK_END: m_caret = u32(m_name.size()); break;
            // Moving through the list also replaces the name field, by way of Select.
            case VK_UP: Select(m_selected - 1); break;
            case VK_DOWN: Select(m_selected + 1); break;
            case VK_PRIOR: Select(m_selected - VisibleRows()); break;
            case VK_NEXT: Select(m_selected + VisibleRows()); break;
            default: return;
        }
        Paint();
    }

    void OnMouse(const PortMsg& msg) {
        if (msg.window != m_window)
            return;  // the other windows wait while the chooser is open
        const i32 x = PortLParamX(msg.lParam), y = PortLParamY(msg.lParam);
        switch (msg.message) {
            case WM_LBUTTONDOWN:
            case WM_LBUTTONDBLCLK: {
                m_pressed = -1;
                if (ToolInside(m_parts[1], x, y)) {
                    // Rows start 2 pixels below the top of the list: with the top at 54 and rows
                    // of 16, a click at y = 90 is 34 / 16 = row 2, plus the rows scrolled away.
                    const i32 row = m_top + (y - m_parts[1].top - 2) / m_rowHeight;
                    if (row < i32(m_entries.size())) {
                        Select(row);
                        if (msg.message == WM_LBUTTONDBLCLK) {
                            // Select does not put ".." into the name field, so a double-clicked
                            // folder is written there before Accept resolves it.
                            if (m_entries[size_t(row)].folder) {
                                m_name = m_entries[size_t(row)].name;
                                m_caret = u32(m_name.size());
                            }
                            Accept();
                            return;
                        }
                    }
                } else if (ToolInside(m_parts[2], x, y) && !m_req.filters.empty()) {
                    // Each click moves on to the next filter and from the last back to the first.
                    // The folder is then read again, as filtering happens while reading.
                    m_filter = (m_filter + 1) % u32(m_req.filters.size());
                    GoTo(m_folder);
                } else if (ToolInside(m_parts[3], x, y)) {
                    // A press only arms the button; the action comes on release, and only if the
                    // pointer is still on the same button. Sliding off before releasing takes it
                    // back.
                    m_pressed = 3;
                } else if (ToolInside(m_parts[4], x, y)) {
                    m_pressed = 4;
                }
                Paint();
                return;
            }
            case WM_LBUTTONUP: {
                const i32 pressed = m_pressed;
                m_pressed = -1;
                if (pressed >= 0 && ToolInside(m_parts[pressed], x, y)) {
                    if (pressed == 4) {
                        m_done = true;
                        return;
                    }
                    Accept();
                    return;
                }
                Paint();
                return;
            }
            case WM_MOUSEWHEEL:
                // The high word is signed: a positive turn scrolls up, 3 rows for each
                // WHEEL_DELTA. The upper bound keeps the last page full: 20 entries with 14
                // visible rows stop at 6. The selection stays where it is, even out of view.
                m_top = std::clamp(m_top - i32(i16(PortHiWord(msg.wParam))) / WHEEL_DELTA * 3, 0,
                                   std::max(0, i32(m_entries.size()) - VisibleRows()));
                Paint();
                return;
            default: return;
        }
    }

    // Draws the whole window from the current state, so handlers change the fields first and call
    // this last.
    void Paint() {
        if (!m_canvas.Begin(m_window))
            return;
        CGdiDc& dc = m_canvas.Dc();
        CGdiFont* font = m_font.get();
        const i32 lh = ToolLineHeight(font);
        dc.FillRect({0, 0, WIDTH, HEIGHT}, TOOL_FACE);
        dc.FillRect({0, 0, WIDTH, CAPTION_HEIGHT}, TOOL_CAPTION);
        ToolText(dc, font, MARGIN, (CAPTION_HEIGHT - lh) / 2, m_title, TOOL_LIGHT);
        dc.FrameRect({0, 0, WIDTH, HEIGHT}, TOOL_DARK);
        ToolText(dc, font, MARGIN, CAPTION_HEIGHT + MARGIN, u"Look in: " + Wide(m_folder), TOOL_TEXT);
        // The list.
        const PortRect& list = m_parts[1];
        dc.FillRect({list.left, list.top, list.right, list.bottom}, TOOL_LIGHT);
        ToolBevel(dc, {list.left, list.top, list.right, list.bottom}, false);
        dc.SaveClip();
        // Keeps long names and a partly visible last row inside the border. RestoreClip must
        // follow, or the parts drawn later would be cut off.
        dc.IntersectClipRect({list.left + 2, list.top + 2, list.right - 2, list.bottom - 2});
        for (i32 row = 0; row < VisibleRows() && m_top + row < i32(m_entries.size()); ++row) {
            const Entry& e = m_entries[size_t(m_top + row)];
            const i32 y = list.top + 2 + row * m_rowHeight;
            const bool selected = m_top + row == m_selected;
            if (selected)
                dc.FillRect({list.left + 2, y, list.right - 2, y + m_rowHeight}, TOOL_HOT);
            ToolText(dc, font, list.left + 6, y + 2, e.folder ? e.name + u"/" : e.name,
                     selected ? TOOL_HOT_TEXT : TOOL_TEXT);
        }
        dc.RestoreClip();
        // The status line under the list.
        if (!m_status.empty())
            ToolText(dc, font, MARGIN, list.bottom + 2, m_status, GdiRgb(192, 0, 0));
        // The name field with its caret.
        const PortRect& field = m_parts[0];
        ToolText(dc, font, MARGIN, field.top + (22 - lh) / 2, u"File name:", TOOL_TEXT);
        dc.FillRect({field.left, field.top, field.right, field.bottom}, TOOL_LIGHT);
        ToolBevel(dc, {field.left, field.top, field.right, field.bottom}, false);
        dc.SaveClip();
        dc.IntersectClipRect({field.left + 2, field.top + 2, field.right - 2, field.bottom - 2});
        const i32 caretX = field.left + 4 + ToolTextWidth(font, m_name.substr(0, m_caret));
        // Shifts the text left once the caret would pass the right edge: the field ends at 552, so
        // the limit is 546, and a caret at 600 shifts all by 54 and is drawn at 546.
        const i32 shift = std::max(0, caretX - (field.right - 6));
        ToolText(dc, font, field.left + 4 - shift, field.top + (22 - lh) / 2, m_name, TOOL_TEXT);
        dc.FillRect({caretX - shift, field.top + 4, caretX - shift + 1, field.bottom - 4}, TOOL_TEXT);
        dc.RestoreClip();
        // The filter.
        const PortRect& filter = m_parts[2];
        ToolText(dc, font, MARGIN, filter.top + (22 - lh) / 2, u"Files of type:", TOOL_TEXT);
        ToolBevel(dc, {filter.left, filter.top, filter.right, filter.bottom}, true);
        const Filter* f = CurrentFilter();
        ToolText(dc, font, filter.left + 6, filter.top + (22 - lh) / 2, f ? f->text : u"All files", TOOL_TEXT);
        ToolButton(dc, font, {m_parts[3].left, m_parts[3].top, m_parts[3].right, m_parts[3].bottom},
                   m_req.save ? u"Save" : u"Open", true, m_pressed == 3);
        ToolButton(dc, font, {m_parts[4].left, m_parts[4].top, m_parts[4].right, m_parts[4].bottom}, u"Cancel",
                   false, m_pressed == 4);
        m_canvas.Present();
    }

    // A reference, so the request must outlive the chooser; Choose declares it first.
    Request& m_req;
    std::unique_ptr<CGdiFont> m_font;
    CToolCanvas m_canvas;
    PortWnd m_window = nullptr;
    std::u16string m_title;
    std::string m_folder;
    std::vector<Entry> m_entries;
    // m_selected is an index into m_entries and m_pressed one into m_parts, with -1 for none.
    // m_top is the entry shown in the first row.
    i32 m_selected = -1, m_top = 0, m_rowHeight = 16, m_pressed = -1;
    u32 m_filter = 0;
    std::u16string m_name, m_status;
    u32 m_caret = 0;
    // In client coordinates: 0 the name field, 1 the list, 2 the filter, 3 the Open or Save
    // button, 4 Cancel.
    PortRect m_parts[5];
    bool m_done = false, m_accepted = false;
};

// Set while Run is going, so that code called from its loop can find the window. Other threads see
// null here.
thread_local CChooser* t_chooser = nullptr;
thread_local bool t_other = false;  // another chooser is open on this thread

bool Refused(const char* why) {
    LogPrintf(LOG_ERROR, "FileDialog: %s; cancelled", why);
    return false;
}

// Copies the pointer and lets go of the lock, because the chooser's answer callback locks s_lock
// again through Answer.
FPortFileChooser CurrentChooser() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_chooser;
}

// The callbacks hold req by reference, so the chooser must not keep them, or a copy of the
// request, beyond its own call.
PortFileChooserRequest Handover(Request& req) {
    PortFileChooserRequest out;
    out.ofn = req.ofn;
    out.save = req.save;
    out.title = Utf8(req.ofn->title ? std::u16string(req.ofn->title) : req.save ? u"Save As" : u"Open");
    for (const Filter& f : req.filters)
        out.filters.push_back({Utf8(f.text), f.patterns});
    const u32 index = req.ofn->filterIndex;
    out.filter = index >= 1 && index <= req.filters.size() ? index - 1 : 0;
    out.folder = req.startFolder;
    out.name = Utf8(req.initialName);
    out.matches = [&req](u32 filter, const std::string& name) {
        // An index past the end, which includes any index when there are no filters, lets each
        // name pass.
        return filter >= req.filters.size() || Matches(&req.filters[filter], name);
    };
    out.resolve = [&req](const std::string& chosen, std::string* path, std::string* reason) {
        std::u16string why;
        // An absolute path makes Join ignore startFolder. path is written for Accept and Folder
        // but left untouched on a refusal.
        const Verdict v = Resolve(req, req.startFolder, Wide(chosen), path, &why);
        *reason = Utf8(why);
        return v == Verdict::Accept ? PortFileVerdict::Accept
               : v == Verdict::Folder ? PortFileVerdict::Folder
                                      : PortFileVerdict::Refuse;
    };
    out.answer = [&req](const std::string& path) { Answer(req, path); };
    return out;
}

// [SECTION] Entry points

bool Choose(PortOpenFileName* ofn, bool save) {
    if (!ofn || !ofn->file || !ofn->fileChars) {
        LogPrintf(LOG_ERROR, "FileDialog: no buffer for the chosen name");
        return false;
    }
    Request req = MakeRequest(ofn, save);
    std::optional<std::u16string> scripted;
    bool hasScripted = false;
    {
        // The lock ends with this block, since Answer below takes it again. The answer is used up
        // even if the rules then refuse it.
        std::lock_guard<std::mutex> guard(s_lock);
        if (!s_answers.empty()) {
            scripted = s_answers.front();
            s_answers.pop_front();
            hasScripted = true;
        }
    }
    if (hasScripted) {
        if (!scripted)
            return false;
        std::string path;
        std::u16string reason;
        // A script goes through the same rules as a typed name, but a folder is a failure here, as
        // there is no window to walk into it. No question is asked before replacing a file.
        Verdict v = Resolve(req, req.startFolder, *scripted, &path, &reason);
        if (v != Verdict::Accept) {
            const std::string why = v == Verdict::Folder ? std::string("it is a folder") : Utf8(reason);
            LogPrintf(LOG_ERROR, "FileDialog: the scripted answer '%s' is refused: %s", Utf8(*scripted).c_str(),
                      why.c_str());
            return false;
        }
        Answer(req, path);
        return true;
    }
    // Messages handled during an open chooser may ask for another one. Scripted answers are served
    // before this test, so they work even then.
    if (t_chooser || t_other)
        return Refused("a chooser is already open on this thread");
    if (FPortFileChooser other = CurrentChooser()) {
        PortFileChooserRequest handover = Handover(req);
        // Marks this thread as busy for the length of the call, so a nested request is refused
        // instead of opening a second chooser.
        t_other = true;
        const PortFileChooserResult result = other(handover);
        t_other = false;
        if (result != PortFileChooserResult::Unavailable)
            return result == PortFileChooserResult::Accepted;
    }
    if (!ToolWindowsShown()) {
        LogPrintf(LOG_ERROR, "FileDialog: no display to choose a file on; cancelled");
        return false;
    }
    // Remembered before our window takes the foreground, and given back after the block below has
    // destroyed it.
    PortWnd restore = PortWindowGetActive();
    bool ok = false;
    {
        CChooser chooser(req);
        if (!chooser.Open())
            return false;
        // Set after Open has succeeded and cleared before the destructor runs, so the lookups
        // below never meet a chooser without a window.
        t_chooser = &chooser;
        ok = chooser.Run();
        t_chooser = nullptr;
    }
    if (PortWindowIsWindow(restore) && !PortWindowDisplayLost())
        PortWindowSetForeground(restore);
    return ok;
}

}  // namespace

bool PortGetOpenFileName(PortOpenFileName* ofn) { return Choose(ofn, false); }
bool PortGetSaveFileName(PortOpenFileName* ofn) { return Choose(ofn, true); }

// Takes effect with the next request; a chooser already running goes on with the pointer it was
// called by.
void PortFileDialogSetChooser(FPortFileChooser chooser) {
    std::lock_guard<std::mutex> guard(s_lock);
    s_chooser = chooser;
}

// Null queues a cancel. The text is copied, so the caller's buffer may go at once.
void PortFileDialogQueueAnswer(const wchar* path) {
    std::lock_guard<std::mutex> guard(s_lock);
    if (path)
        s_answers.emplace_back(std::u16string(path));
    else
        s_answers.emplace_back(std::nullopt);
}

void PortFileDialogClearAnswers() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_answers.clear();
}

u32 PortFileDialogQueuedAnswers() {
    std::lock_guard<std::mutex> guard(s_lock);
    return u32(s_answers.size());
}

// Null as well while a registered chooser is open, since t_chooser covers the layer's own window
// alone.
PortWnd PortFileDialogWindow() { return t_chooser ? t_chooser->Window() : nullptr; }

// False, with rect untouched, when no chooser of ours runs on this thread, rect is null or part is
// above 4.
bool PortFileDialogPartRect(u32 part, PortRect* rect) { return t_chooser && rect && t_chooser->PartRect(part, rect); }
