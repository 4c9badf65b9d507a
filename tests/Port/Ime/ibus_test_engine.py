#!/usr/bin/python3
# A small IBus engine whose candidates are known, for the input-method tests.
#
# Typing letters builds the pre-edit; the auxiliary text shows the reading
# ("r:" and the letters). Space opens a lookup table of `count` candidates
# ("<letters>0" .. "<letters>N-1"), with a page of `page` (15 for the letters
# "big", else 9): Page_Down / Page_Up change the page, Down / Up move the
# selection, a digit chooses on the page, Return commits the selected one,
# Escape cancels; the letters "pg" give 12 candidates on pages of 5 (as
# libpinyin pages). "die" followed by space ends the engine's process.
#
# What a real engine does too: every key it gets (presses and releases) is
# written to its output as "key <keysym> <keycode> <state> down|up" (hex,
# the code as the daemon hands it, the state without the release bit); a key
# with Control, Alt or Super is no letter (returned unhandled); a comma
# while composing commits the letters and hands the comma back (as
# ibus-hangul hands back what ends a syllable); "q" is answered late (half a
# second), and composes as a letter.
import sys
import time

import gi

gi.require_version("IBus", "1.0")
from gi.repository import GLib, GObject, IBus  # noqa: E402


class TestEngine(IBus.Engine):
    __gtype_name__ = "ZxTestEngine"

    def __init__(self, **kw):
        super().__init__(**kw)
        self.letters = ""
        self.table = None

    def _reading(self):
        if self.letters:
            self.update_auxiliary_text(IBus.Text.new_from_string("r:" + self.letters), True)
        else:
            self.hide_auxiliary_text()

    def _preedit(self):
        text = IBus.Text.new_from_string(self.letters)
        self.update_preedit_text(text, len(self.letters), bool(self.letters))

    def _open(self):
        big = self.letters == "big"
        page = 15 if big else 5 if self.letters == "pg" else 9
        count = 20 if big else 12
        self.table = IBus.LookupTable.new(page, 0, True, False)
        for i in range(count):
            self.table.append_candidate(IBus.Text.new_from_string("%s%d" % (self.letters, i)))
        self.update_lookup_table(self.table, True)

    def _close(self):
        self.table = None
        self.hide_lookup_table()

    def _commit(self, text):
        self._close()
        self.letters = ""
        self._preedit()
        self._reading()
        self.commit_text(IBus.Text.new_from_string(text))

    def do_process_key_event(self, keyval, keycode, state):
        release = state & IBus.ModifierType.RELEASE_MASK
        print("key %x %x %x %s" % (keyval, keycode, state & ~IBus.ModifierType.RELEASE_MASK,
                                   "up" if release else "down"), flush=True)
        if release:
            return False
        if state & (IBus.ModifierType.CONTROL_MASK | IBus.ModifierType.MOD1_MASK | IBus.ModifierType.MOD4_MASK):
            return False
        if keyval == IBus.KEY_q:
            time.sleep(0.5)
        if keyval == IBus.KEY_comma and self.letters and self.table is None:
            self._commit(self.letters)
            self.forward_key_event(keyval, keycode, state)
            return True
        if self.table is not None:
            t = self.table
            if keyval == IBus.KEY_Page_Down:
                t.page_down()
            elif keyval == IBus.KEY_Page_Up:
                t.page_up()
            elif keyval == IBus.KEY_Down:
                t.cursor_down()
            elif keyval == IBus.KEY_Up:
                t.cursor_up()
            elif keyval == IBus.KEY_Return:
                self._commit(t.get_candidate(t.get_cursor_pos()).get_text())
                return True
            elif keyval == IBus.KEY_Escape:
                self._close()
                return True
            elif IBus.KEY_1 <= keyval <= IBus.KEY_9 or keyval == IBus.KEY_0:
                n = 9 if keyval == IBus.KEY_0 else keyval - IBus.KEY_1
                start = t.get_cursor_pos() - t.get_cursor_in_page()
                if start + n < t.get_number_of_candidates() and n < t.get_page_size():
                    self._commit(t.get_candidate(start + n).get_text())
                return True
            else:
                return True
            self.update_lookup_table(t, True)
            return True
        if IBus.KEY_a <= keyval <= IBus.KEY_z:
            self.letters += chr(keyval)
            self._preedit()
            self._reading()
            return True
        if keyval == IBus.KEY_BackSpace and self.letters:
            self.letters = self.letters[:-1]
            self._preedit()
            self._reading()
            return True
        if keyval == IBus.KEY_space and self.letters:
            if self.letters == "die":
                sys.stdout.flush()
                import os
                os._exit(0)
            self._open()
            return True
        if keyval == IBus.KEY_Return and self.letters:
            self._commit(self.letters)
            return True
        # Delete: the character before the caret; Home: a range reaching out
        # of the text on both sides.
        if keyval == IBus.KEY_Delete and not self.letters:
            self.delete_surrounding_text(-1, 1)
            return True
        if keyval == IBus.KEY_Home and not self.letters:
            self.delete_surrounding_text(-5, 10)
            return True
        # End: the character after the next one; while composing, the one
        # before the caret (a request the client refuses).
        if keyval == IBus.KEY_End:
            if self.letters:
                self.delete_surrounding_text(-1, 1)
            else:
                self.delete_surrounding_text(1, 1)
            return True
        return False

    def do_reset(self):
        self.letters = ""
        self.table = None
        self.hide_lookup_table()
        self.hide_auxiliary_text()
        self.update_preedit_text(IBus.Text.new_from_string(""), 0, False)

    def do_focus_out(self):
        pass


def main():
    IBus.init()
    bus = IBus.Bus()
    if not bus.is_connected():
        print("ibus_test_engine: no IBus bus", file=sys.stderr)
        sys.exit(1)
    bus.connect("disconnected", lambda *_: loop.quit())
    factory = IBus.Factory.new(bus.get_connection())
    factory.add_engine("zxtest", GObject.type_from_name("ZxTestEngine"))
    if "--ibus" in sys.argv:
        bus.request_name("org.zentorix.TestEngine", 0)
    else:
        component = IBus.Component(name="org.zentorix.TestEngine", description="test", version="1",
                                   license="MIT", author="zx", homepage="", textdomain="")
        component.add_engine(IBus.EngineDesc(name="zxtest", longname="Zx test", description="test",
                                             language="zh_CN", license="MIT", author="zx", icon="",
                                             layout="us"))
        bus.register_component(component)
    loop = GLib.MainLoop()
    loop.run()


if __name__ == "__main__":
    main()
