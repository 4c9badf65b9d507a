// The panel module through the real program, headless: registered with the
// other modules, every type, function and method with its doc string and its
// argument errors naming it, a bound control written by a synthesised click,
// misuse refused without ending the run, and every script object a panel
// held dropped while the interpreter still runs.
#include <cstdio>
#include <string>
#include <vector>

#include "../AppScriptRun.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Support/TestSupport.h"

namespace {

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

struct SDoc {
    const char* owner;  // "panel", "panel.Panel", ...
    const char* name;
    const char* first;  // first line of the doc string
};

const SDoc kDocs[] = {
    {"panel", "advanceAll", "advanceAll(block) -> bool"},
    {"panel", "setColorScheme", "setColorScheme(index)"},
    {"panel", "messageBox", "messageBox(title, message, yesNo=False, parentPanel=None) -> bool"},
    {"panel.Panel", "addButton", "addButton(id, parentId, label)"},
    {"panel.Panel", "addCheckBox", "addCheckBox(id, parentId, value, flags=0)"},
    {"panel.Panel", "addColor", "addColor(id, parentId, value, alpha=True)"},
    {"panel.Panel", "addColumnLayout", "addColumnLayout(id, parentId)"},
    {"panel.Panel", "addDropList", "addDropList(id, parentId, items, value, sort=False)"},
    {"panel.Panel", "addEdit", "addEdit(id, parentId, charCount, value, flags=0)"},
    {"panel.Panel", "addGrWindow", "addGrWindow(device, id, parentId)"},
    {"panel.Panel", "addLabel", "addLabel(id, parentId, label)"},
    {"panel.Panel", "addList", "addList(id, parentId, items, value, sort=False)"},
    {"panel.Panel", "addMenuBar", "addMenuBar(id, parentId, menuNames, callback, user=None)"},
    {"panel.Panel", "addPanel", "addPanel(id, parentId, eventCallback=None, user=None) -> panel.Panel"},
    {"panel.Panel", "addRollOut", "addRollOut(id, parentId, title)"},
    {"panel.Panel", "addRowLayout", "addRowLayout(id, parentId)"},
    {"panel.Panel", "addScrollView", "addScrollView(id, parentId)"},
    {"panel.Panel", "addSlider", "addSlider(id, parentId, min, max, value)"},
    {"panel.Panel", "addSliderGroup", "addSliderGroup(id, parentId, label, min, max, value)"},
    {"panel.Panel", "addSliderRange", "addSliderRange(id, parentId, min, max, value)"},
    {"panel.Panel", "addSliderRangeGroup", "addSliderRangeGroup(id, parentId, label, min, max, value)"},
    {"panel.Panel", "addSpinner", "addSpinner(id, parentId, min, max, value, decimalPlaces)"},
    {"panel.Panel", "addSplitter", "addSplitter(id, parentId, position, flags=0)"},
    {"panel.Panel", "addTabs", "addTabs(id, parentId, caption, tabNames, value)"},
    {"panel.Panel", "close", "close()"},
    {"panel.Panel", "getOpenFileName", "getOpenFileName(title, filter, suggested) -> string"},
    {"panel.Panel", "getPlacement", "getPlacement() -> (x, y, width, height, maximized)"},
    {"panel.Panel", "getSaveFileName", "getSaveFileName(title, filter, suggested) -> string"},
    {"panel.Panel", "menuPopup", "menuPopup(controlId, menu, x, y)"},
    {"panel.Panel", "place", "place(controlId, left, top, right, bottom)"},
    {"panel.Panel", "reset", "reset()"},
    {"panel.Panel", "setCallback", "setCallback(controlId, callback, userData)"},
    {"panel.Panel", "setFocus", "setFocus()"},
    {"panel.Panel", "setPlacement", "setPlacement(x, y, width, height, maximized)"},
    {"panel.Panel", "setTitle", "setTitle(title)"},
    {"panel.Bind", "evaluateCurve", "evaluateCurve(t) -> float"},
    {"panel.Bind", "getBool", "getBool() -> bool"},
    {"panel.Bind", "getColor", "getColor() -> float4"},
    {"panel.Bind", "getColorUint", "getColorUint() -> uint"},
    {"panel.Bind", "getFloat", "getFloat() -> float"},
    {"panel.Bind", "getFloat2", "getFloat2() -> float2"},
    {"panel.Bind", "getInt", "getInt() -> int"},
    {"panel.Bind", "getString", "getString() -> string"},
    {"panel.Bind", "setBool", "setBool(value)"},
    {"panel.Bind", "setColor", "setColor(value)"},
    {"panel.Bind", "setFloat", "setFloat(value)"},
    {"panel.Bind", "setFloat2", "setFloat2(value)"},
    {"panel.Bind", "setInt", "setInt(value)"},
    {"panel.Bind", "setString", "setString(value)"},
    {"panel.Curve", "addPoint", "addPoint(id, pos)"},
    {"panel.Curve", "clear", "clear()"},
    {"panel.Curve", "copySelection", "copySelection(x)"},
    {"panel.Curve", "evaluate", "evaluate(x)"},
    {"panel.Curve", "getPoints", "getPoints() -> List of (id, x, y)"},
    {"panel.Curve", "movePoint", "movePoint(id, pos)"},
    {"panel.Curve", "removePoint", "removePoint(id)"},
    {"panel.Curve", "setTimeRange", "setTimeRange(min, max)"},
    {"panel.Curve", "setValueRange", "setValueRange(min, max)"},
    {"panel.Form", "button", "button(label, callback=None, userData=None)"},
    {"panel.Form", "checkBox", "checkBox(label, var)"},
    {"panel.Form", "color", "color(label, var, alpha=True)"},
    {"panel.Form", "curve", "curve(label, var)"},
    {"panel.Form", "getPanel", "getPanel() -> panel.Panel"},
    {"panel.Form", "label", "label(label)"},
    {"panel.Form", "pushColumnLayout", "pushColumnLayout()"},
    {"panel.Form", "pushRollOut", "pushRollOut(title)"},
    {"panel.Form", "pushScrollView", "pushScrollView()"},
    {"panel.Form", "pop", "pop()"},
    {"panel.Form", "slider", "slider(name, min, max, var)"},
    {"panel.Menu", "addItem", "addItem(submenu, label, id, flags)"},
    {"panel.Menu", "addSubMenu", "addSubMenu(submenu, label, id, flags)"},
    {"panel.Timeline", "getTime", "getTime() -> float"},
    {"panel.Timeline", "setTime", "setTime(time)"},
};

TEST(AppPanel, TheModuleHasEveryTypeFunctionAndConstantWithItsDocAndArgumentNames) {
    std::string script =
        "import sys, panel\n"
        "names = list(sys.modules)\n"
        "print('order', names.index('loft') < names.index('panel') < names.index('post'))\n"
        "print('types', [t.__name__ for t in (panel.Panel, panel.Bind, panel.Curve, panel.Form, panel.Menu, "
        "panel.Timeline)], repr(panel.Curve), repr(panel.Menu), repr(panel.Timeline))\n"
        "old = lambda t: t.__doc__.split('\\n\\n', 1)[1]\n"
        "print('typedocs', old(panel.Panel).split('\\n')[0], '|', old(panel.Bind), '|', old(panel.Curve), "
        "'|', old(panel.Form), '|', old(panel.Menu), '|', old(panel.Timeline))\n"
        "print('typeorder', [n for n in vars(panel) if isinstance(getattr(panel, n), type)])\n"
        "print('consts', [getattr(panel, n) for n in ('FLAG_NO_RESIZE', 'FLAG_TOOL_WINDOW', 'EDIT_MULTILINE', "
        "'EDIT_READ_ONLY', 'EDIT_SCROLL_END', 'EDIT_TOKEN', 'CHECK_GROUP', 'CHECK_RADIO', 'LIST_ITEM_HOVER', "
        "'LIST_SORT', 'MENU_FLAG_CHECKED', 'MENU_FLAG_DISABLED', 'SPLIT_LOCKED', 'SPLIT_REL_MAX', "
        "'SPLIT_VERTICAL', 'PLACE_MIN', 'PLACE_MAX', 'PLACE_CENTER', 'PLACE_MIN_QUARTER', 'PLACE_MAX_QUARTER', "
        "'EVENT_CHAR', 'EVENT_CLOSE', 'EVENT_KEYDOWN', 'EVENT_KEYUP', 'EVENT_RIGHT_CLICK')])\n"
        "objs = {'panel': panel, 'panel.Panel': panel.Panel(), 'panel.Bind': panel.Bind(), "
        "'panel.Menu': panel.Menu()}\n"
        "objs['panel.Timeline'] = panel.Timeline(objs['panel.Panel'], 'time', '')\n"
        "objs['panel.Curve'] = panel.Curve(objs['panel.Panel'], 'curve', '')\n"
        "objs['panel.Form'] = panel.Form('form')\n"
        "def check(owner, name):\n"
        "    f = getattr(objs[owner], name)\n"
        "    print('doc', owner, name, f.__doc__.split('\\n')[0])\n"
        "    try:\n"
        "        f(*range(99))\n"
        "        print('args', owner, name, 'no error')\n"
        "    except TypeError as e:\n"
        "        print('args', owner, name, name + '()' in str(e))\n";
    for (const SDoc& d : kDocs)
        script += std::string("check('") + d.owner + "', '" + d.name + "')\n";
    const AppScriptResult r = AppRunScript(script);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "order True");
    EXPECT_HAS(r.out, "types ['Panel', 'Bind', 'Curve', 'Form', 'Menu', 'Timeline'] <class 'panel.Curve'> "
                      "<class 'panel.Menu'> <class 'panel.Timeline'>");
    EXPECT_HAS(r.out, "typedocs panel(title, width, height, callback=None, user=None, flags=0) -> Panel object | "
                      "Bind object | Curve object | Form object | Menu object | Timeline object");
    EXPECT_HAS(r.out, "typeorder ['Panel', 'Bind', 'Curve', 'Form', 'Menu', 'Timeline']");
    EXPECT_HAS(r.out, "consts [1, 2, 1, 2, 4, 8, 1, 2, 1, 2, 1, 2, 1, 2, 4, 0, 65536, 131072, 196608, 262144, "
                      "0, 1, 2, 3, 4]");
    for (const SDoc& d : kDocs) {
        EXPECT_HAS(r.out, std::string("doc ") + d.owner + " " + d.name + " " + d.first + "\n");
        EXPECT_HAS(r.out, std::string("args ") + d.owner + " " + d.name + " True\n");
    }
}

TEST(AppPanel, AClickOnABoundCheckBoxWritesTheBindAndCallsBack) {
    const AppScriptResult r = AppRunScript(
        "import panel, misc\n"
        "b = panel.Bind()\n"
        "p = panel.Panel('click', 160, 120)\n"
        "p.addCheckBox('box', '', b)\n"  // unplaced, it fills the panel
        "p.setCallback('box', lambda u, i, f: print('called', u, i, f, b.getBool()), 'user')\n"
        "for i in range(50):\n    panel.advanceAll(False)\n"
        "x, y, w, h, maxed = p.getPlacement()\n"
        "print('placement', w > 0, h > 0, maxed)\n"
        "misc.mouseDown(x + w // 2, y + h // 2)\n"
        "misc.mouseUp(x + w // 2, y + h // 2)\n"
        "for i in range(50):\n    panel.advanceAll(False)\n"
        "print('bind', b.getBool())\n"
        "p.close()\n"
        "while panel.advanceAll(False):\n    pass\n"
        "print('closed')\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "placement True True False");
    EXPECT_HAS(r.out, "called user box True True");
    EXPECT_HAS(r.out, "bind True");
    EXPECT_HAS(r.out, "closed");
}

// Without a display only the script (its own input, a script thread, a
// context's handler) can bring a message to panels that live in memory: a
// blocking advance handles what is queued and returns, and with nothing
// queued it sleeps until a message comes, also while no thread runs that
// could bring one (a loop over it sleeps instead of spinning). The run is
// guarded by the runner's timeout and waited for to its end.
TEST(AppPanel, ABlockingAdvanceWithoutADisplayHandlesWhatIsQueuedAndWaitsForTheNext) {
    const AppScriptResult r = AppRunScript(
        "import panel, misc\n"
        "p = panel.Panel('blocking', 160, 120)\n"
        "print('empty queue', panel.advanceAll(False), panel.advanceAll(False))\n"
        "b = panel.Bind()\n"
        "p.addCheckBox('box', '', b)\n"
        "p.setCallback('box', lambda u, i, f: print('called', i, b.getBool()), None)\n"
        "for i in range(50):\n    panel.advanceAll(False)\n"
        "x, y, w, h, maxed = p.getPlacement()\n"
        "misc.mouseDown(x + w // 2, y + h // 2)\n"
        "misc.mouseUp(x + w // 2, y + h // 2)\n"
        // Queued input: the blocking advance takes it without waiting.
        "print('queued input', panel.advanceAll(True))\n"
        "for i in range(50):\n    panel.advanceAll(False)\n"
        "print('bind', b.getBool())\n"
        // A script thread that ends without a message does not end the wait;
        // the message another one brings later does.
        "import threading, time\n"
        "t = threading.Thread(target=lambda: time.sleep(0.2))\nt.start()\n"
        "other = panel.Panel('other', 80, 60)\n"
        "for i in range(50):\n    panel.advanceAll(False)\n"
        "def close_other():\n"
        "    t.join()\n"
        "    time.sleep(0.2)\n"
        "    other.close()\n"
        "c = threading.Thread(target=close_other)\nc.start()\n"
        "print('after a quiet thread', panel.advanceAll(True), t.is_alive())\n"
        "c.join()\n"
        "q = panel.Panel('second', 80, 60)\n"
        "def closer():\n"
        "    time.sleep(0.2)\n"
        "    p.close()\n"
        "    q.close()\n"
        "threading.Thread(target=closer).start()\n"
        "n = 0\n"
        "while panel.advanceAll(True):\n    n += 1\n"
        // Waited, not spun: a few returns for the two closes, not thousands.
        "print('closed', panel.advanceAll(True), n < 100)\n",
        60);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "empty queue True True");
    EXPECT_HAS(r.out, "queued input True");
    EXPECT_HAS(r.out, "called box True");
    EXPECT_HAS(r.out, "bind True");
    EXPECT_HAS(r.out, "after a quiet thread True False");
    EXPECT_HAS(r.out, "closed False True");
}

TEST(AppPanel, MisuseRaisesAndTheRunEndsNormally) {
    const AppScriptResult r = AppRunScript(
        "import panel, gr\n"
        "p = panel.Panel('misuse', 100, 100)\n"
        "b = panel.Bind()\n"
        "p.addButton('a', '', 'A')\n"
        "calls = [lambda: p.addButton('a', '', 'A'), lambda: p.addCheckBox('c', 'none', b),\n"
        "         lambda: p.place('a', 0x70000, 0, 0, 0), lambda: p.setCallback('x', print, None),\n"
        "         lambda: p.addEdit('e', '', 0, b), lambda: p.addGrWindow(b, 'g', ''),\n"
        "         lambda: panel.Menu().addItem(0, 'x', -1), lambda: panel.Timeline(None, 't', ''),\n"
        "         lambda: b.setBool('yes'), lambda: p.menuPopup('', b, 0, 0)]\n"
        "for c in calls:\n"
        "    try:\n        c()\n        print('no error')\n"
        "    except (TypeError, ValueError, KeyError, RuntimeError) as e:\n        print('refused', type(e).__name__)\n"
        "d = gr.Device()\n"
        "try:\n    p.addGrWindow(d, 'view', '')\n    print('hosted')\n"
        "except RuntimeError as e:\n    print('not hosted', e)\n"
        "print('done')\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("no error"), std::string::npos) << r.out;
    EXPECT_HAS(r.out, "done");
}

// Without a display no one sees a box: a question answers No (False) with
// one Warning line that no one could answer it; an OK box answers True.
TEST(AppPanel, AQuestionNoOneCanSeeAnswersNoWithAWarning) {
    const AppScriptResult r = AppRunScript("import panel\n"
                                           "print('question', panel.messageBox('Delete', 'Delete all?', yesNo=True))\n"
                                           "print('note', panel.messageBox('Done', 'All done'))\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "question False\n");
    EXPECT_HAS(r.out, "note True\n");
    const std::string warning = "Warning: no one could answer the message box 'Delete: Delete all?'";
    EXPECT_HAS(r.out, warning);
    EXPECT_EQ(r.out.find(warning), r.out.rfind(warning)) << r.out;
    EXPECT_EQ(r.out.find("Warning", r.out.find("question False")), std::string::npos) << r.out;
}

TEST(AppPanel, EveryScriptObjectAPanelHoldsIsDroppedBeforeTheInterpreterGoes) {
    // The panel itself is kept past the run on purpose (one reference too
    // many), so only the module's drop can release what it holds.
    const AppScriptResult r = AppRunScript(
        "import panel, ctypes\n"
        "class Held:\n"
        "    def __init__(self, name):\n        self.name = name\n"
        "    def __del__(self):\n        print('dropped', self.name, flush=True)\n"
        "def make():\n"
        "    b = panel.Bind()\n"
        "    cb, user = Held('callback'), Held('user')\n"
        "    p = panel.Panel('kept', 100, 100, lambda u, e, v: cb, user)\n"
        "    p.addCheckBox('c', '', b)\n"
        "    data = Held('data')\n"
        "    p.setCallback('c', lambda u, i, f: data, Held('userData'))\n"
        "    c = p.addPanel('child', '', None, Held('child'))\n"
        "    ctypes.pythonapi.Py_IncRef(ctypes.py_object(p))\n"
        "    ctypes.pythonapi.Py_IncRef(ctypes.py_object(c))\n"
        "make()\n"
        "print('script done', flush=True)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "script done");
    for (const char* name : {"callback", "user", "data", "userData", "child"})
        EXPECT_HAS(r.out, std::string("dropped ") + name + "\n");
    EXPECT_EQ(r.out.find("LeakSanitizer"), std::string::npos) << r.out;
}

// A panel whose own callbacks hold the last reference of a cycle through it
// (a closure over a dict that holds the panel): the drop at the run's end
// releases the panel in the middle of its walk. Each run ends cleanly and,
// under AddressSanitizer, reads no freed memory.
TEST(AppPanel, APanelFreedByItsOwnCallbacksReleaseAtTheEndIsNotReadAgain) {
    struct SCase {
        const char* name;
        const char* body;  // inside make(), with holder and cb defined
    };
    const SCase cases[] = {
        {"closed and pumped", "    p = panel.Panel('p', 200, 200, cb)\n    holder['p'] = p\n    p.close()\n"
                              "    panel.advanceAll(False)\n"},
        {"left open", "    p = panel.Panel('p', 200, 200, cb)\n    holder['p'] = p\n"},
        {"a control's callback", "    p = panel.Panel('p', 200, 200)\n    holder['p'] = p\n"
                                 "    p.addCheckBox('c', '', panel.Bind())\n    p.setCallback('c', cb, None)\n"},
        {"two panels", "    p = panel.Panel('p', 200, 200, cb)\n    q = panel.Panel('q', 200, 200, cb)\n"
                       "    holder['p'] = p\n    holder['q'] = q\n"},
        {"a form's button", "    f = panel.Form('f')\n    holder['f'] = f\n    f.button('b', cb)\n"},
    };
    for (const SCase& c : cases) {
        const AppScriptResult r = AppRunScript(std::string("import panel\n"
                                                           "def make():\n"
                                                           "    holder = {}\n"
                                                           "    def cb(*args):\n"
                                                           "        holder\n") +
                                               c.body + "make()\nprint('script done', flush=True)\n");
        EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out;
        EXPECT_HAS(r.out, "script done");
        EXPECT_EQ(r.out.find("AddressSanitizer"), std::string::npos) << c.name << "\n" << r.out;
    }
}

// What the scripts driven by xdotool share: the tests' guard, and whether
// the server shows a window of that name.
std::string PanelOnTheDisplay() {
    return "import subprocess\n"
           "GUARD = " + std::to_string(TEST_WAIT_MS / 1000) + "\n"
           "def shown(name):\n"
           "    return subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', name],\n"
           "                          capture_output=True).returncode == 0\n";
}

// On a virtual display: a start script's panel takes real clicks and typing
// (xdotool), which reach its Binds and its change callback. A key held past
// the server's repeat delay (xdotool slowed by a loaded machine) types its
// letter again: "typed" has no doubled letter, so a run of one letter is
// read as one.
TEST(AppPanel, APanelOnTheDisplayTakesRealClicksAndTyping) {
    if (!XvfbEnvironment::Get().Ok())
        XVFB_UNAVAILABLE("no virtual display: " + XvfbEnvironment::Get().Why());
    if (system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xdotool";
    const AppScriptResult r = AppRunScript(
        PanelOnTheDisplay() +
        "import panel, subprocess, threading, time\n"
        "text, box = panel.Bind(), panel.Bind()\n"
        "p = panel.Panel('real input', 300, 300)\n"
        "p.addEdit('edit', '', 64, text)\n"
        "p.place('edit', 20, 60, 280, 130)\n"
        "p.addCheckBox('box', '', box)\n"
        "p.place('box', 20, 180, 280, 290)\n"
        "changes = []\n"
        "p.setCallback('box', lambda u, i, f: changes.append((u, i, f)), 'user')\n"
        "p.setPlacement(100, 100, 340, 340, False)\n"
        "end = time.monotonic() + GUARD\n"
        "while time.monotonic() < end and not shown('real input'):\n"
        "    panel.advanceAll(False)\n"
        "x, y, w, h, m = p.getPlacement()\n"
        "def drive():\n"
        "    run = lambda *a: subprocess.run(['xdotool'] + [str(v) for v in a])\n"
        "    run('mousemove', x + 150, y + 265)\n"
        "    run('click', '1')\n"
        "    run('mousemove', x + 150, y + 125)\n"
        "    run('click', '1')\n"
        "    run('type', '--delay', '30', 'typed')\n"
        "t = threading.Thread(target=drive)\n"
        "t.start()\n"
        "end = time.monotonic() + GUARD\n"
        "def once(s):\n"
        "    return ''.join(c for i, c in enumerate(s) if i == 0 or s[i - 1] != c)\n"
        "while time.monotonic() < end and not (box.getBool() and once(text.getString()) == 'typed'):\n"
        "    panel.advanceAll(False)\n"
        "    time.sleep(0.002)\n"
        "t.join()\n"
        "print('box', box.getBool(), changes[:1])\n"
        "print('text', repr(once(text.getString())), repr(text.getString()))\n",
        3 * int(TEST_WAIT_MS / 1000), "DISPLAY=" + XvfbEnvironment::Get().Name());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "box True [('user', 'box', True)]");
    EXPECT_HAS(r.out, "text 'typed' ");
}

// A panel's callback hears the keys in the panel toolkit's numbering, which
// the README gives: the ui module's KEY_ numbers for the keys it names, 7
// (minus), 8 (plus) and 9 (Escape), and for every other key the window
// layer's virtual-key number (letters and digits as their character codes,
// Ctrl 17, F1 112). A key held past the server's repeat delay (xdotool
// slowed by a loaded machine) is heard again as it repeats: a repeat is
// counted once.
TEST(AppPanel, TheKeyCallbackHearsTheToolkitsKeyCodes) {
    if (!XvfbEnvironment::Get().Ok())
        XVFB_UNAVAILABLE("no virtual display: " + XvfbEnvironment::Get().Why());
    if (system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xdotool";
    const AppScriptResult r = AppRunScript(
        PanelOnTheDisplay() +
        "import panel, subprocess, threading, time, ui\n"
        "keys = []\n"
        "def heard(user, event, code):\n"
        "    if event == panel.EVENT_KEYDOWN and (not keys or keys[-1] != code):\n"
        "        keys.append(code)\n"
        "p = panel.Panel('keys', 300, 300, heard)\n"
        "p.setPlacement(100, 100, 340, 340, False)\n"
        "end = time.monotonic() + GUARD\n"
        "while time.monotonic() < end and not shown('keys'):\n"
        "    panel.advanceAll(False)\n"
        "x, y, w, h, m = p.getPlacement()\n"
        "def drive():\n"
        "    run = lambda *a: subprocess.run(['xdotool'] + [str(v) for v in a])\n"
        "    run('mousemove', x + 150, y + 150)\n"
        "    run('click', '1')\n"
        "    for key in ('ctrl+a', 'space', 'Home', 'Up', 'F1', 'F12', 'minus', 'equal', 'Escape', '7', 'shift',\n"
        "                'Insert'):\n"
        "        run('key', '--delay', '30', key)\n"
        "t = threading.Thread(target=drive)\n"
        "t.start()\n"
        "end = time.monotonic() + GUARD\n"
        "while time.monotonic() < end and len(keys) < 13:\n"
        "    panel.advanceAll(False)\n"
        "    time.sleep(0.002)\n"
        "t.join()\n"
        "print('keys', keys)\n"
        "print('ui', [ui.KEY_SPACE, ui.KEY_HOME, ui.KEY_UP])\n",
        3 * int(TEST_WAIT_MS / 1000), "DISPLAY=" + XvfbEnvironment::Get().Name());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "keys [17, 65, 21, 24, 31, 112, 123, 7, 8, 9, 55, 16, 45]");
    EXPECT_HAS(r.out, "ui [21, 24, 31]");
}

// The tool example runs its frames and ends, in memory and on a display.
TEST(AppPanel, TheToolExampleRunsItsFramesAndEnds) {
    std::string root = __FILE__;
    for (int i = 0; i < 4; ++i)
        root = root.substr(0, root.rfind('/'));
    std::vector<std::string> envs = {"-u DISPLAY"};
    if (XvfbEnvironment::Get().Ok())
        envs.push_back("DISPLAY=" + XvfbEnvironment::Get().Name());
    for (const std::string& env : envs) {
        const std::string out = "/tmp/zx-panel-example-" + std::to_string(getpid());
        const std::string line = "cd '" + root + "/examples' && env -u WAYLAND_DISPLAY " + env +
                                 " ZX_EXAMPLE_FRAMES=3 timeout 120 '" + ZX_PROGRAM_PATH + "' panel_tool.py >'" + out +
                                 "' 2>&1";
        const int status = system(line.c_str());
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(out.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << env << "\n" << text.str();
        EXPECT_HAS(text.str(), "frames 3 speed 0.8 light 1.0 background 0xff203040 paused False");
        EXPECT_EQ(text.str().find("draws on its own"), std::string::npos) << text.str();
    }
}

}  // namespace
