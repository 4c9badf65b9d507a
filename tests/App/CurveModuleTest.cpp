// The `curve` module through the real program: start scripts make curves,
// evaluate them, read them from and save them to XML elements, and try every
// misuse a script can make (each raises a Python exception and the run goes
// on to its normal end).
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Port/Window/X11/XvfbFixture.h"
#include "Support/TestSupport.h"

namespace {

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

// The helpers every script here starts with.
const char* const kPrelude =
    "import curve, xml, math\n"
    "def ok(name, cond): print(name, 'ok' if cond else 'BAD')\n"
    "def err(f):\n"
    "    try: f(); return 'none'\n"
    "    except Exception as e: return type(e).__name__ + ': ' + str(e)\n"
    "def near(a, b): return abs(a - b) < 1e-5\n"
    // A curve read from an element with the given type and keys.
    "def made(kind, keys, mod=None):\n"
    "    e = xml.XmlNode('curve'); e.attributeSet('type', kind)\n"
    "    if mod:\n"
    "        m = e.childCreate('modifier')\n"
    "        for k, v in mod.items(): m.attributeSet(k, v)\n"
    "    ks = e.childCreate('keys')\n"
    "    for t, v in keys:\n"
    "        k = ks.childCreate('key'); k.attributeSet('time', str(t)); k.attributeSet('value', str(v))\n"
    "    c = curve.Curve(); c.read(e)\n"
    "    return c\n";

class CurveModuleTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-curve-\xc3\xa9-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        int code;
        TestShell("rm -rf '" + m_dir + "'", &code);
    }
    // The script ends the run at its end, or (frames) from its last frame.
    std::string Run(const std::string& text, int* code, const std::string& env = "-u DISPLAY",
                    bool frames = false) {
        std::ofstream(m_dir + "/start.py", std::ios::binary)
            << kPrelude << text << (frames ? "" : "import event\nevent.shutdown()\n");
        return TestShell("cd '" + m_dir + "' && env -u WAYLAND_DISPLAY " + env + " timeout " +
                             std::to_string(3 * TEST_WAIT_MS / 1000) + " '" ZX_PROGRAM_PATH "' start.py 2>&1",
                         code);
    }
    std::string m_dir;
};

// Every "name ok" line and no "BAD" one.
void ExpectOks(const std::string& out, std::initializer_list<const char*> names) {
    for (const char* name : names)
        EXPECT_HAS(out, std::string(name) + " ok\n");
    EXPECT_EQ(out.find(" BAD"), std::string::npos) << out;
}

TEST_F(CurveModuleTest, TypeMethodsDocStringsAndArgumentErrors) {
    int code = -1;
    const std::string out = Run(
        "C = curve.Curve\n"
        "ok('module', [n for n in dir(curve) if not n.startswith('__')] == ['Curve'])\n"
        "ok('type name', C.__module__ + '.' + C.__name__ == 'curve.Curve' or repr(C) == \"<class 'curve.Curve'>\")\n"
        "ok('type doc', C.__doc__.split('\\n\\n', 1)[1] == 'Curve object')\n"
        "docs = {'bindAudio': 'bindAudio()',\n"
        "        'edit': 'edit(title, minValue=0, maxValue=1) -> panel.Panel',\n"
        "        'evaluate': 'evaluate(time) -> float\\n\\nEvaluate the curve.',\n"
        "        'read': 'read(xml)\\n\\nRead curve from XML.',\n"
        "        'save': 'save(xml)\\n\\nSave curve to XML.'}\n"
        "for name, doc in docs.items():\n"
        "    ok('doc ' + name, getattr(C, name).__doc__ == doc)\n"
        "ok('methods', sorted(n for n in dir(C) if not n.startswith('__')) == sorted(docs))\n"
        // Arguments to the constructor are ignored.
        "c = curve.Curve(1, 'two', three=3)\n"
        "ok('new is zero', c.evaluate(0) == 0.0 and c.evaluate(-5) == 0.0 and c.evaluate(1e6) == 0.0)\n"
        "ok('evaluate float', type(c.evaluate(1)) is float)\n"
        "ok('read None', c.read(None) is None)\n"
        // Each misuse raises, with the argument format's name.
        "print('e1', err(lambda: c.evaluate('x')))\n"
        "print('e2', err(lambda: c.evaluate()))\n"
        "print('e3', err(lambda: c.read(5)))\n"
        "print('e4', err(lambda: c.save(None)))\n"
        "print('e5', err(lambda: c.save(xml)))\n"
        "print('e6', err(lambda: c.read()))\n"
        "print('e7', err(lambda: c.bindAudio(1)))\n"
        "print('e8', err(lambda: c.edit()))\n"
        "print('e9', err(lambda: c.edit(5)))\n"
        "print('e10', err(lambda: c.edit('t', 'a')))\n"
        "print('e13', err(lambda: c.edit('t', 1, 1)))\n"
        "print('e14', err(lambda: c.edit('t', 2, float('nan'))))\n"
        "print('e15', err(lambda: c.edit('t\\0u')))\n"
        "print('e11', err(lambda: c.evaluate(1, 2)))\n"
        "print('e12', err(lambda: c.save('x', 'y')))\n"
        "print('bind without editor', err(lambda: c.bindAudio()))\n"
        "ok('alive', c.evaluate(0) == 0.0)\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"module", "type name", "type doc", "doc bindAudio", "doc edit", "doc evaluate", "doc read",
                    "doc save", "methods", "new is zero", "evaluate float", "read None", "alive"});
    for (const char* line :
         {"e1 TypeError: must be real number, not str", "e2 TypeError: evaluate() takes exactly 1 argument (0 given)",
          "e3 TypeError: read expected an xml.XmlNode.", "e4 TypeError: save expected an xml.XmlNode.",
          "e5 TypeError: save expected an xml.XmlNode.", "e6 TypeError: read() takes exactly 1 argument (0 given)",
          "e7 TypeError: Curve.bindAudio() takes no arguments (1 given)",
          "e11 TypeError: evaluate() takes exactly 1 argument (2 given)",
          "e12 TypeError: save() takes exactly 1 argument (2 given)", "bind without editor none",
          "e8 TypeError: edit() takes at least 1 argument (0 given)",
          "e9 TypeError: edit() argument 1 must be str, not int", "e10 TypeError: must be real number, not str",
          "e13 ValueError: curve.Curve.edit: minValue must be below maxValue",
          "e14 ValueError: curve.Curve.edit: minValue must be below",
          "e15 ValueError: embedded null character"})
        EXPECT_HAS(out, line);
}

// Evaluation as read from XML: no keys, one key, before the first and after
// the last key for every type, Step at a key's time, equal times, the spline
// value between keys, and the modifiers.
TEST_F(CurveModuleTest, EvaluationFollowsTheKeysTypesAndModifiers) {
    int code = -1;
    const std::string out = Run(
        "for kind in ('Step', 'Linear', 'Spline'):\n"
        "    c = made(kind, [])\n"
        "    ok('none ' + kind, c.evaluate(3) == 0.0)\n"
        "    c = made(kind, [(2, 7)])\n"
        "    ok('one ' + kind, all(c.evaluate(t) == 7.0 for t in (-10, 2, 2.5, 99)))\n"
        "    c = made(kind, [(1, 3), (2, 5), (4, -1)])\n"
        "    ok('before ' + kind, c.evaluate(0) == 3.0 and c.evaluate(-1e9) == 3.0)\n"
        "    ok('after ' + kind, c.evaluate(4.001) == -1.0 and c.evaluate(1e9) == -1.0)\n"
        "    ok('first key ' + kind, c.evaluate(1) == 3.0)\n"
        "s = made('Step', [(0, 0), (1, 5)])\n"
        "ok('step at key', s.evaluate(1) == 0.0 and s.evaluate(1.001) == 5.0)\n"
        "l = made('Linear', [(0, 0), (1, 5), (3, 1)])\n"
        "ok('linear at key', l.evaluate(1) == 5.0 and near(l.evaluate(2), 3.0))\n"
        "sp = made('Spline', [(0, 0), (1, 1), (2, 0)])\n"
        "ok('spline', near(sp.evaluate(0.5), 0.5625) and sp.evaluate(1) == 1.0)\n"
        "eq = made('Linear', [(0, 0), (1, 4), (1, 8), (2, 8)])\n"
        "ok('equal times', eq.evaluate(1) == 4.0)\n"
        // Type names ignore case; an unknown name is Step; none is Step.
        "ok('lower case', near(made('linear', [(0, 0), (1, 2)]).evaluate(0.5), 1.0))\n"
        "ok('unknown type', made('Bezier', [(0, 0), (1, 2)]).evaluate(0.5) == 0.0)\n"
        // Keys written out of order are put in order.
        "u = made('Linear', [(2, 20), (0, 0), (1, 10)])\n"
        "ok('unsorted', near(u.evaluate(0.5), 5.0) and near(u.evaluate(1.5), 15.0))\n"
        // Modifiers.
        "sine = made('Linear', [(0, 0), (10, 0)], {'op': 'Add', 'function': 'Sine', 'min': '0', 'max': '1',\n"
        "                                          'frequency': '1'})\n"
        "ok('sine', near(sine.evaluate(0), 0) and near(sine.evaluate(0.25), 0.5) and near(sine.evaluate(0.5), 1))\n"
        "sq = made('Linear', [(0, 2)], {'op': 'multiply', 'function': 'Square', 'min': '1', 'max': '3'})\n"
        "ok('square', sq.evaluate(0.5) == 2.0 and sq.evaluate(0.75) == 6.0 and sq.evaluate(1.25) == 2.0)\n"
        "fft = made('Step', [(0, 5)], {'op': 'Subtract', 'function': 'FFT', 'min': '2', 'max': '9'})\n"
        "ok('fft', fft.evaluate(0.3) == 3.0)\n"
        "saw = made('Step', [(0, 1)], {'op': 'Add', 'function': 'Saw', 'frequency': '2'})\n"
        "ok('saw', near(saw.evaluate(0.2), 1.4))\n"
        // The random signal: smooth, in 0 ... 1, and finite however far out.
        "r = made('Step', [(0, 0)], {'op': 'Add', 'function': 'Random', 'frequency': '1'})\n"
        "vals = [r.evaluate(i / 100) for i in range(400)]\n"
        "ok('random range', all(-0.5 < v < 1.5 for v in vals) and len(set(vals)) > 300)\n"
        "ok('random smooth', max(abs(a - b) for a, b in zip(vals, vals[1:])) < 0.2)\n"
        "far = made('Step', [(0, 0)], {'op': 'Add', 'function': 'Random', 'frequency': '1e30'})\n"
        "ok('random far', all(math.isfinite(far.evaluate(t)) for t in (1e30, -1e30, 12345.678)))\n"
        "ok('nan time', type(made('Spline', [(0, 0), (1, 1), (2, 0)]).evaluate(float('nan'))) is float)\n"
        "ok('inf time', made('Linear', [(0, 0), (1, 1)]).evaluate(float('inf')) == 1.0)\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"none Step", "one Step", "before Step", "after Step", "first key Step", "none Linear",
                    "one Linear", "before Linear", "after Linear", "first key Linear", "none Spline", "one Spline",
                    "before Spline", "after Spline", "first key Spline", "step at key", "linear at key", "spline",
                    "equal times", "lower case", "unknown type", "unsorted", "sine", "square", "fft", "saw",
                    "random range", "random smooth", "random far", "nan time", "inf time"});
}

// The XML form: attributes, the modifier only when it does something, one
// key per child in order, a round trip, two saves into one element, an
// element without a modifier leaving the reader's own, defaults for
// missing and malformed attributes, and names outside ASCII.
TEST_F(CurveModuleTest, SaveAndReadKeepTheCurve) {
    int code = -1;
    const std::string out = Run(
        "src = xml.XmlNode('c'); src.attributeSet('id', '7'); src.attributeSet('name', 'K\\u00fcrve \\u2713')\n"
        "src.attributeSet('type', 'SPLINE'); src.attributeSet('min', '-2'); src.attributeSet('max', '3.5')\n"
        "m = src.childCreate('modifier'); m.attributeSet('op', 'Add'); m.attributeSet('function', 'square')\n"
        "m.attributeSet('min', '0.25'); m.attributeSet('max', '0.75'); m.attributeSet('frequency', '4')\n"
        "m.attributeSet('fftPos', '12')\n"
        "ks = src.childCreate('keys')\n"
        "for t, v in ((0, 1), (0.5, 2.25), (1.75, -3)):\n"
        "    k = ks.childCreate('anything'); k.attributeSet('time', str(t)); k.attributeSet('value', str(v))\n"
        "c = curve.Curve(); ok('read true', c.read(src) is True)\n"
        "out = xml.XmlNode('saved'); ok('save none', c.save(out) is None)\n"
        "a = lambda n, k, d='?': n.attributeGet(k, d)\n"
        "print('attrs', a(out, 'id'), a(out, 'name'), a(out, 'type'), a(out, 'min'), a(out, 'max'))\n"
        "mo = out.child('modifier')\n"
        "print('modifier', a(mo, 'op'), a(mo, 'function'), a(mo, 'min'), a(mo, 'max'), a(mo, 'frequency'),\n"
        "      a(mo, 'fftPos'))\n"
        "keys = out.child('keys')\n"
        "print('keys', keys.childCount(), [(keys.child(i).nameGet(), a(keys.child(i), 'time'),\n"
        "      a(keys.child(i), 'value')) for i in range(keys.childCount())])\n"
        "print('order', [out.child(i).nameGet() for i in range(out.childCount())])\n"
        "back = curve.Curve(); back.read(out)\n"
        "ok('round trip', all(back.evaluate(t) == c.evaluate(t) for t in (-1, 0, 0.3, 0.5, 0.6, 1, 1.75, 9)))\n"
        // A curve without a modifier writes none, and an element without
        // one leaves the reader's modifier as it was.
        "plain = curve.Curve(); p = xml.XmlNode('p'); plain.save(p)\n"
        "print('plain', a(p, 'id'), repr(a(p, 'name')), a(p, 'type'), a(p, 'min'), a(p, 'max'),\n"
        "      [p.child(i).nameGet() for i in range(p.childCount())], p.child('keys').childCount())\n"
        "c.read(p)\n"
        "ok('modifier kept', c.evaluate(0.2) == 0.75 and c.evaluate(0.1) == 0.25)\n"
        // Two saves into one element: two key lists, the first one read.
        "one = made('Linear', [(0, 1), (1, 1)]); two = made('Linear', [(0, 5)])\n"
        "e = xml.XmlNode('twice'); one.save(e); two.save(e)\n"
        "print('twice', [e.child(i).nameGet() for i in range(e.childCount())])\n"
        "r = curve.Curve(); r.read(e); ok('first keys', r.evaluate(0.5) == 1.0)\n"
        // Missing and malformed attributes read as their defaults.
        "bad = xml.XmlNode('bad'); bad.attributeSet('min', 'abc'); bad.attributeSet('id', 'zz')\n"
        "bk = bad.childCreate('keys'); bk.childCreate('key'); k = bk.childCreate('key')\n"
        "k.attributeSet('time', 'x1'); k.attributeSet('value', '\\u00e9')\n"
        "bm = bad.childCreate('modifier'); bm.attributeSet('op', 'Divide')\n"
        "b = curve.Curve(); ok('bad read', b.read(bad) is True and b.evaluate(0) == 0.0)\n"
        "bo = xml.XmlNode('o'); b.save(bo)\n"
        "print('bad', a(bo, 'id'), a(bo, 'type'), a(bo, 'min'), bo.child('keys').childCount(),\n"
        "      bo.child('modifier') is None)\n"
        // A document that does not parse reaches read as None.
        "open('broken.xml', 'w').write('<curve type=\"Linear\"><keys><key time=')\n"
        "ok('broken', c.read(xml.load('broken.xml')) is None)\n"
        "n = xml.XmlNode('n'); made('Step', []).save(n); ok('saved none keys', n.child('keys').childCount() == 0)\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"read true", "save none", "round trip", "modifier kept", "first keys", "bad read", "broken",
                    "saved none keys"});
    for (const char* line :
         {"attrs 7 K\xc3\xbcrve \xe2\x9c\x93 Spline -2 3.5", "modifier Add Square 0.25 0.75 4 12",
          "keys 3 [('key', '0', '1'), ('key', '0.5', '2.25'), ('key', '1.75', '-3')]", "order ['modifier', 'keys']",
          "plain ? '' Spline 0 1 ['keys'] 0", "twice ['keys', 'keys']", "bad 0 Step 0 2 True"})
        EXPECT_HAS(out, line);
}

// The editor helpers: pumping the panels, the curve's keys as saved, and the
// curve editor control of an editor window on the screen (the window's
// client area is 800 x 256; the control sits right of the 160-pixel property
// column, below the timeline's 37-row header, 639 x 205 pixels; `lo`, `hi`
// is its value window, t0 its left time).
const char* const kEditorPrelude =
    "import event, audio, panel, misc\n"
    "def pump(n=60):\n"
    "    for i in range(n): panel.advanceAll(False)\n"
    "def keys(c):\n"
    "    x = xml.XmlNode('c'); c.save(x); k = x.child('keys')\n"
    "    return [(float(k.child(i).attributeGet('time', '')), float(k.child(i).attributeGet('value', '')))\n"
    "            for i in range(k.childCount())]\n"
    "def element(kind, pts):\n"
    "    e = xml.XmlNode('curve'); e.attributeSet('type', kind); ks = e.childCreate('keys')\n"
    "    for t, v in pts:\n"
    "        k = ks.childCreate('key'); k.attributeSet('time', repr(t)); k.attributeSet('value', repr(v))\n"
    "    return e\n"
    "class View:\n"
    "    def __init__(self, p, lo=-1.5, hi=2.5, t0=0):\n"
    "        x, y, w, h, m = p.getPlacement()\n"
    "        fx = (w - 800) // 2\n"
    "        self.cx, self.cy = x + fx, y + h - 256 - fx\n"
    "        self.x0, self.y0 = self.cx + 161, self.cy + 37\n"
    "        self.lo, self.hi, self.t0 = lo, hi, t0\n"
    "    def col(self, t): return self.x0 + round((t - self.t0) * 16)\n"
    "    def row(self, v): return self.y0 + 204 - round(204 * (v - self.lo) / (self.hi - self.lo))\n"
    "def click(x, y):\n"
    "    misc.mouseDown(x, y); pump(); misc.mouseUp(x, y); pump()\n"
    "def drag(x0, y0, x1, y1):\n"
    "    misc.mouseDown(x0, y0); pump(); misc.mouseMove(x1, y1); pump(); misc.mouseUp(x1, y1); pump()\n"
    // One step per frame, then the end of the run.
    "steps = []\n"
    "def step(f): steps.append(f); return f\n"
    "frame = [0]\n"
    "def advance(dt):\n"
    "    pump()\n"
    "    if frame[0] < len(steps): steps[frame[0]]()\n"
    "    else: event.shutdown()\n"
    "    frame[0] += 1\n"
    "event.register(event.ADVANCE, advance)\n";

// The editor window, headless: it opens as a panel.Panel, a click on the
// line adds a key, a drag moves one (the keys stay in time order), a click
// in the timeline's cursor strip seeks the music, a read while the editor is
// open reloads it, a second edit and the curve's end close their windows,
// and the run ends normally (no handle left open) with an editor open.
// What the reader does not take is said, a line each with the line of the
// file it was written on, and the rest is read.
TEST_F(CurveModuleTest, ReadSaysWhatItDoesNotTake) {
    int code = -1;
    const std::string out = Run(
        "open('odd.xml', 'w').write('<curve type=\"Bogus\" colour=\"red\">\\n'\n"
        "    '  <banana/>\\n'\n"
        "    '  <modifier op=\"Divide\" function=\"Sine\"/>\\n'\n"
        "    '  <keys>\\n'\n"
        "    '    <key t=\"0\" v=\"1\"/>\\n'\n"
        "    '    <key time=\"1\" value=\"3\"/>\\n'\n"
        "    '  </keys>\\n'\n"
        "    '</curve>\\n')\n"
        "c = curve.Curve(); ok('read', c.read(xml.load('odd.xml')) is True)\n"
        "ok('keys read', c.evaluate(2) == 3 and c.evaluate(0) == 0)\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"read", "keys read"});
    for (const char* line : {
             "curve.Curve.read: line 1: attribute colour of <curve> is not read (it takes id, name, type, min, max)",
             "curve.Curve.read: line 2: element <banana> in <curve> is not read (it takes modifier, keys)",
             "curve.Curve.read: line 1: type=\"Bogus\" of <curve> is none of Step, Linear, Spline; Step is used",
             "curve.Curve.read: line 3: op=\"Divide\" of <modifier> is none of None, Add, Multiply, Subtract; None "
             "is used",
             "curve.Curve.read: line 5: attribute t of <key> is not read (it takes time, value)",
             "curve.Curve.read: line 5: attribute v of <key> is not read (it takes time, value)",
         })
        EXPECT_HAS(out, line);
    EXPECT_EQ(out.find("line 6"), std::string::npos) << out;
}

TEST_F(CurveModuleTest, EditorWindowTakesKeysFromTheMouse) {
    int code = -1;
    const std::string out = Run(std::string(kEditorPrelude) +
        "src = element('Linear', [(1, 0), (3, 1)])\n"
        "c = curve.Curve(); c.read(src)\n"
        "p = c.edit('K\\u00fcrve \\u2713')\n"
        "ok('panel', type(p) is panel.Panel)\n"
        "v = [None]\n"
        "@step\n"
        "def s1():\n"
        "    v[0] = View(p)\n"
        "    ok('size', p.getPlacement()[2:4] == (816, 304))\n"
        "@step\n"
        "def s2():\n"
        "    click(v[0].col(2), v[0].row(0.5))\n"
        "    k = keys(c)\n"
        "    ok('added', [t for t, _ in k] == [1, 2, 3] and abs(k[1][1] - 0.5) < 0.02 and k[0][1] == 0)\n"
        "@step\n"
        "def s3():\n"
        "    drag(v[0].col(1), v[0].row(0), v[0].col(5), v[0].row(1))\n"
        "    k = keys(c)\n"
        "    ok('moved', [t for t, _ in k] == [2, 3, 5] and k[2][1] == 1.0)\n"
        "@step\n"
        "def s4():\n"
        "    click(v[0].cx + 160 + 48, v[0].cy + 5)\n"
        "    ok('seek', audio.getTime() == 3.0)\n"
        "@step\n"
        "def s5():\n"
        "    ok('read reloads', c.read(src) is True and keys(c) == [(1, 0), (3, 1)])\n"
        "    click(v[0].col(2), v[0].row(0.5)); ok('added again', len(keys(c)) == 3)\n"
        "    audio.setTime(0)\n"
        "@step\n"
        "def s6():\n"
        "    global d, p2\n"
        "    d = curve.Curve(); p2 = d.edit('second', 0, 2)\n"
        "@step\n"
        "def s7():\n"
        "    global d\n"
        "    del d\n"
        "@step\n"
        "def s8():\n"
        "    print('closed with its curve', err(lambda: p2.setPlacement(0, 0, 100, 100, False)))\n"
        "    global p3\n"
        "    p3 = c.edit('again', 0, 1)\n"
        "@step\n"
        "def s9():\n"
        "    print('first closed', err(lambda: p.setPlacement(0, 0, 100, 100, False)))\n"
        "    V = View(p3); click(V.col(4), V.row(1))\n"
    "    print('third', keys(c))\n"
    "    ok('third window', keys(c)[3] == (4, 1) and len(keys(c)) == 4)\n"
        "    c.bindAudio()\n"
        "    p3.close()\n"
        "@step\n"
        "def s10():\n"
        "    ok('closed window', c.read(src) is True and c.evaluate(2) == 0.5)\n",
        &code, "-u DISPLAY ZX_AUDIO_OUTPUT=advance", true);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"panel", "size", "added", "moved", "seek", "read reloads", "added again", "third window",
                    "closed window"});
    EXPECT_HAS(out, "closed with its curve RuntimeError: setPlacement: the panel has no window of its own");
    EXPECT_HAS(out, "first closed RuntimeError: setPlacement: the panel has no window of its own");
}

// The editor follows the music frame by frame without seeking it (and draws
// the cached music level behind the curve meanwhile): the music
// runs at 0.7 s a frame (as a single-precision step) from the script's advance, and the timeline keeps
// the time in view. At 39.9 s the control still starts at 0 (a click one
// second in lands at 1 s); at 40.6 s, the first frame past the visible 40 s,
// the view starts at the music's time (the click lands at 41.6 s). The
// music's time stays the exact sum of the frames.
TEST_F(CurveModuleTest, EditorFollowsTheMusicFrameByFrame) {
    int code = -1;
    const std::string out = Run(std::string(kEditorPrelude) +
        "import struct\n"
        "f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]\n"
        "c = curve.Curve(); c.read(element('Step', [(0, 0)]))\n"
        "audio.setPaused(False)\n"
        "p = c.edit('music')\n"
        // The audio level behind the curve, from a cached 440 Hz sine.
        "import math, wave\n"
        "w = wave.open('sine.wav', 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)\n"
        "w.writeframes(b''.join(struct.pack('<hh', *(2 * [int(16384 * math.sin(i / 16))])) for i in range(88200)))\n"
        "w.close(); audio.cacheSamples('sine.wav')\n"
        "c.bindAudio()\n"
        "total = [0.0]\n"
        "def run():\n"
        "    audio.advance(0.7); total[0] += f32(0.7)\n"
        "for i in range(57): step(run)\n"
        "@step\n"
        "def before():\n"
    "    ok('exact time', audio.getTime() == total[0])\n"
        "    V = View(p); click(V.col(1), V.row(0))\n"
        "    ok('not scrolled', keys(c) == [(0, 0), (1, 0)])\n"
        "step(run)\n"
        "@step\n"
        "def after():\n"
        "    V = View(p); click(V.col(1), V.row(0))\n"
        "    k = keys(c)\n"
        "    print('scrolled', k[2][0], '%g' % (f32(f32(total[0]) + 1)))\n"
        "    ok('scrolled', len(k) == 3 and '%g' % k[2][0] == '%g' % f32(f32(total[0]) + 1))\n"
        "    ok('never seeked', audio.getTime() == total[0])\n",
        &code, "-u DISPLAY ZX_AUDIO_OUTPUT=advance", true);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"exact time", "not scrolled", "scrolled", "never seeked"});
}

// On a virtual display, real input: a click selects a key and Delete removes
// it; Down copies the selection to the timeline's time (the music's, set
// while paused); Space, Home, Right, Left, plus and minus drive the music
// and the zoom; a time typed into the Time field moves the selected key (one
// outside the control's range, or no number, is refused), as a typed value
// does, and the Name field names the curve; the Interpolation and Modifier
// lists set the curve's type and operator (the modifier's other fields
// empty: zero), and after a reload the Min field sets its minimum; keys
// caught by a rubber band go to the music's time together with Down, and a
// right click on a selected key deletes the selection.
TEST_F(CurveModuleTest, EditorKeysFieldsAndListsOnAVirtualDisplay) {
    if (!XvfbEnvironment::Get().Ok())
        XVFB_UNAVAILABLE("no virtual display: " + XvfbEnvironment::Get().Why());
    if (system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xdotool";
    int code = -1;
    const std::string out = Run(std::string(kEditorPrelude) +
        "import subprocess, time\n"
        // A pixel read is a round trip on the window layer's connection: after
        // it, what the server sent before is there to pump, and what the
        // layer asked for in answer has reached the server (a list mapped, the
        // focus moved) before the next xdotool run.
        "def settle():\n"
        "    for i in range(3):\n"
        "        misc.getPixel(0, 0); pump()\n"
        "def xdo(*args): subprocess.run(['xdotool'] + [str(a) for a in args]); settle()\n"
        // Checks wait for their state, under the tests' guard.
        "def ok_when(name, cond):\n"
        "    end = time.monotonic() + " + std::to_string(TEST_WAIT_MS / 1000) + "\n"
        "    while not cond() and time.monotonic() < end:\n"
        "        time.sleep(0.002); settle()\n"
        "    ok(name, cond())\n"
        "def xclick(x, y): xdo('mousemove', x, y, 'click', 1)\n"
        "def key(*names): xdo('key', *names)\n"
        "def saved(c, child, names):\n"
        "    x = xml.XmlNode('c'); c.save(x); m = x.child(child) if child else x\n"
        "    return m and tuple(m.attributeGet(a, '?') for a in names)\n"
        "c = curve.Curve(); c.read(element('Linear', [(1, 0), (3, 1)]))\n"
        "p = c.edit('keys')\n"
        "v = [None]\n"
        "step(settle)\n"
        "@step\n"
        "def s1():\n"
        "    v[0] = V = View(p)\n"
        "    xclick(V.col(3), V.row(1)); key('Delete')\n"
        "    ok_when('delete', lambda: keys(c) == [(1, 0)])\n"
        "    xclick(V.col(1), V.row(0))\n"
        "    audio.setTime(2.5)\n"
        "@step\n"
        "def s2():\n"
        "    V = v[0]\n"
        "    xdo('mousemove', V.col(8), V.row(2)); key('Down')\n"
        "    ok_when('down', lambda: keys(c) == [(1, 0), (2.5, 0)])\n"
        "    was = audio.getPaused(); key('space'); ok_when('space', lambda: audio.getPaused() == (not was))\n"
        "    key('Home'); ok_when('home', lambda: audio.getTime() == 0)\n"
        "    key('Right'); ok_when('right', lambda: audio.getTime() == 1)\n"
        "    key('plus'); key('Right'); ok_when('zoom in', lambda: abs(audio.getTime() - (1 + 16 / 24)) < 1e-6)\n"
        "    key('minus'); key('Left'); ok_when('zoom out', lambda: abs(audio.getTime() - 16 / 24) < 1e-6)\n"
        "@step\n"
        "def s3():\n"
        "    V = v[0]\n"
        "    for text in ('7.5', '200000', 'abc'):\n"
        "        xclick(V.cx + 150, V.cy + 37 + 30)\n"
        "        key('End'); key(*(['BackSpace'] * 12)); xdo('type', text); key('Return')\n"
        "        ok_when('typed ' + text, lambda: keys(c) == [(1, 0), (7.5, 0)])\n"
        "    xclick(V.cx + 150, V.cy + 37 + 44)\n"
        "    key('End'); key(*(['BackSpace'] * 12)); xdo('type', '0.75'); key('Return')\n"
        "    ok_when('typed value', lambda: keys(c) == [(1, 0), (7.5, 0.75)])\n"
        "    xclick(V.cx + 150, V.cy + 37 + 10); xdo('type', 'Beat'); key('Return')\n"
        "    ok_when('typed name', lambda: saved(c, None, ('name',)) == ('Beat',))\n"
        "@step\n"
        "def s4():\n"
        "    V = v[0]\n"
        "    xclick(V.cx + 60, V.cy + 37 + 82); xclick(V.cx + 60, V.cy + 37 + 90 + 2 + 6)\n"
        "    ok_when('interpolation', lambda: saved(c, None, ('type',)) == ('Step',))\n"
        "    xclick(V.cx + 60, V.cy + 37 + 116); xclick(V.cx + 60, V.cy + 37 + 124 + 2 + 12 + 6)\n"
        "    names = ('op', 'function', 'min', 'max', 'frequency', 'fftPos')\n"
        "    ok_when('operator', lambda: saved(c, 'modifier', names) == ('Add', 'FFT', '0', '0', '0', '0') and c.evaluate(8) == 0.75)\n"
        "    x = xml.XmlNode('c'); c.save(x); c.read(x)\n"
        "@step\n"
        "def s5():\n"
        "    V = v[0]\n"
        "    xclick(V.cx + 120, V.cy + 37 + 168); xdo('type', '0.5'); key('Return')\n"
        "    ok_when('minimum', lambda: saved(c, 'modifier', ('op', 'min')) == ('Add', '0.5') and c.evaluate(8) == 1.25)\n"
        "    c.read(element('Linear', [(2, 0), (3, 1)])); audio.setTime(10)\n"
        "@step\n"
        "def s6():\n"
        // The zoom keys put the value window back to the editor's range.
        "    V = View(p, 0, 1)\n"
        "    drag(V.col(1.5), V.row(1), V.col(3.5), V.row(0) + 6); settle()\n"
        "    key('Down')\n"
        "    ok_when('band and down', lambda: keys(c) == [(2, 0), (3, 1), (10, 0), (11, 1)])\n"
        "    xdo('mousemove', V.col(11), V.row(1), 'click', 3)\n"
        "    ok_when('right click', lambda: keys(c) == [(2, 0), (3, 1)])\n",
        &code, "DISPLAY=" + XvfbEnvironment::Get().Name() + " ZX_AUDIO_OUTPUT=advance", true);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"delete", "down", "space", "home", "right", "zoom in", "zoom out", "typed 7.5", "typed 200000",
                    "typed abc", "typed value", "typed name", "interpolation", "operator", "minimum", "band and down",
                    "right click"});
}

// A script callback on the editor window's curve control (panel.Panel's
// setCallback) runs while the control dispatches: there, edit is refused,
// read takes effect on the curve at once and in the editor at the next
// frame, and a curve dropped there closes its window while its controls
// stay until the next frame. The module holds no reference to the curve,
// and the run ends normally with the editor open.
TEST_F(CurveModuleTest, ScriptCallbacksOnTheEditorWindowCannotPullItsControls) {
    int code = -1;
    const std::string out = Run(std::string(kEditorPrelude) +
        "import sys\n"
        "src = element('Linear', [(1, 0), (3, 1)])\n"
        "c = curve.Curve(); c.read(src)\n"
        "d = curve.Curve(); pd = d.edit('other')\n"
        "before = sys.getrefcount(c)\n"
        "p = c.edit('callbacks')\n"
        "ok('no reference', sys.getrefcount(c) == before)\n"
        "def cb(user, cid, final):\n"
        "    global d\n"
        "    print('edit in callback', err(lambda: c.edit('again')))\n"
        "    ok('read in callback', c.read(src) is True and keys(c) == [(1, 0), (3, 1)])\n"
        "    d = None\n"
        "p.setCallback('curve', cb, None)\n"
        "step(lambda: None)\n"
        "@step\n"
        "def s1():\n"
        "    V = View(p); click(V.col(2), V.row(0.5))\n"
        "    ok('called', d is None and keys(c) == [(1, 0), (3, 1)])\n"
        "@step\n"
        "def s2():\n"
        "    print('dropped', err(lambda: pd.setPlacement(0, 0, 10, 10, False)))\n"
        "    V = View(p); click(V.col(2), V.row(0.5))\n"
        "    ok('reloaded', keys(c) == [(1, 0), (3, 1)])\n",
        &code, "-u DISPLAY ZX_AUDIO_OUTPUT=advance", true);
    EXPECT_EQ(code, 0) << out;
    ExpectOks(out, {"no reference", "read in callback", "called", "reloaded"});
    EXPECT_HAS(out, "edit in callback RuntimeError: curve.Curve.edit cannot be called from a panel callback");
    EXPECT_HAS(out, "dropped RuntimeError: setPlacement: the panel has no window of its own");
}

// The example curve editor: it opens its window over the music beside it,
// and closing the window saves the curve into the user's cache folder (never
// beside the script, in the checkout), which the next run reads back.
TEST_F(CurveModuleTest, ExampleEditorSavesItsCurveWhenClosed) {
    std::string root = __FILE__;
    for (int i = 0; i < 3; ++i)
        root = root.substr(0, root.rfind('/'));
    int code = -1;
    TestShell("cp '" + root + "/examples/curve_editor.py' '" + m_dir + "/'", &code);
    ASSERT_EQ(code, 0);
    // Without a display nothing would wake a wait for the next message: with
    // a frame limit set the example does not wait (the script closes first).
    const std::string env =
        "-u DISPLAY ZX_AUDIO_OUTPUT=advance ZX_EXAMPLE_FRAMES=100000 XDG_CACHE_HOME='" + m_dir + "/cache'";
    const std::string closer =
        "import struct, wave\n"
        "w = wave.open('music.wav', 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)\n"
        "w.writeframes(struct.pack('<hh', 1000, -1000) * 44100); w.close()\n"
        "exec(open('curve_editor.py').read())\n"
        "n = [0]\n"
        "def closer(dt):\n"
        "    n[0] += 1\n"
        "    if n[0] == 3:\n"
        "        x = xml.XmlNode('c'); x.attributeSet('name', 'beat'); k = x.childCreate('keys').childCreate('k')\n"
        "        k.attributeSet('time', '0.5'); k.attributeSet('value', '0.25'); c.read(x)\n"
        "    if n[0] == 5:\n"
        "        window.close()\n"
        "event.register(event.ADVANCE, closer)\n";
    std::string out = Run(closer, &code, env, true);
    EXPECT_EQ(code, 0) << out;
    EXPECT_HAS(out, "saved " + m_dir + "/cache/zentorix/examples/curve_editor/curve.xml\n");
    EXPECT_NE(access((m_dir + "/curve.xml").c_str(), F_OK), 0) << "nothing written beside the script";
    out = Run("exec(open('curve_editor.py').read())\n"
              "print('again', c.evaluate(0), c.evaluate(9))\n"
              "window.close()\n",
              &code, env, true);
    EXPECT_EQ(code, 0) << out;
    EXPECT_HAS(out, "again 0.25 0.25");
}

// Without music beside it, the example edits against the demo's tune, made
// in the cache folder on the first run and reused on the next.
TEST_F(CurveModuleTest, ExampleEditorMakesTheMusicItEditsAgainst) {
    std::string root = __FILE__;
    for (int i = 0; i < 3; ++i)
        root = root.substr(0, root.rfind('/'));
    const std::string env = "-u DISPLAY ZX_AUDIO_OUTPUT=advance XDG_CACHE_HOME='" + m_dir + "/cache'";
    const std::string run =
        "g = {'__name__': '__main__', '__file__': '" + root + "/examples/curve_editor.py'}\n"
        "exec(open(g['__file__']).read(), g)\n"
        "import audio\n"
        "print('music %.2f' % audio.getLength())\n"
        "g['window'].close()\n";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        int code = -1;
        const std::string out = Run(run, &code, env, true);
        EXPECT_EQ(code, 0) << out;
        EXPECT_HAS(out, "music 8.00\n");
        EXPECT_HAS(out, "saved " + m_dir + "/cache/zentorix/examples/curve_editor/curve.xml\n");
        EXPECT_EQ(access((m_dir + "/cache/zentorix/examples/curve_editor/music.wav").c_str(), R_OK), 0);
    }
    EXPECT_NE(access((root + "/examples/curve.xml").c_str(), F_OK), 0) << "nothing written into the checkout";
}

}  // namespace
