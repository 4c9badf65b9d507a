# Curve editor: edits a curve along a piece of music. Click on the line to add
# a key, drag keys, right-click a key to delete the selection, type a key's
# time and value at the left, pick the interpolation and a modifier. Space
# plays and pauses, Home rewinds, Left and Right step, + and - zoom, Down
# copies the selected keys to the music's time, Delete deletes them. Closing
# the window saves the curve and ends the run.
#
# The curve is kept in the user's cache folder (XDG_CACHE_HOME, else ~/.cache)
# as zentorix/examples/curve_editor/curve.xml, read back by the next run. The
# music is music.wav, .ogg or .mp3 beside this script when there is one, else
# the demo's tune (examples/demo.py plays it), synthesised into that folder
# on the first run.
#
# While the music is paused the editor waits for the next message and uses no
# processor time; while it plays, the timeline follows it about 60 times a
# second. ZX_EXAMPLE_FRAMES=n saves the curve and ends after n frames.
import os
import sys
import time

import audio, curve, event, panel, xml

FOLDER = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                      "zentorix", "examples", "curve_editor")
os.makedirs(FOLDER, exist_ok=True)
NAME = os.path.join(FOLDER, "curve.xml")


def find_music():
    for music in ("music.wav", "music.ogg", "music.mp3"):
        if os.path.exists(music):
            return music
    music = os.path.join(FOLDER, "music.wav")
    if not os.path.exists(music):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo"))
        import make_package
        make_package.write_music(music)
    return music


c = curve.Curve()
if os.path.exists(NAME):
    c.read(xml.load(NAME))

music = find_music()
audio.setFilename(music)
audio.cacheSamples(music)

window = c.edit("Curve editor - " + NAME, 0, 1)
c.bindAudio()
state = {"frames": 0, "limit": int(os.environ.get("ZX_EXAMPLE_FRAMES", "0"))}


def frame(seconds):
    # Handles every waiting message, first waiting for one while nothing
    # plays; False once the window is closed.
    state["frames"] += 1
    if state["limit"] and state["frames"] >= state["limit"]:
        window.close()
    if not panel.advanceAll(audio.getPaused() and not state["limit"]):
        document = xml.XmlNode("curve")
        c.save(document)
        document.save(NAME)
        print("saved", NAME)
        event.shutdown()
        return
    if not audio.getPaused():
        time.sleep(0.016)


event.register(event.ADVANCE, frame)
