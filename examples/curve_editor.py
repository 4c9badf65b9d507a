# Curve editor: edits the curve kept in curve.xml beside this script (a new
# one when there is none) along the music in music.wav, ogg or mp3 (when one
# is there). Click on the line to add a key, drag keys, right-click a key to
# delete the selection, type a key's time and value at the left, pick the
# interpolation and a modifier. Space plays and pauses, Home rewinds, Left and
# Right step, + and - zoom, Down copies the selected keys to the music's
# time, Delete deletes them. Closing the window saves the curve and ends.
import os
import audio, curve, event, panel, xml

NAME = "curve.xml"

c = curve.Curve()
if os.path.exists(NAME):
    c.read(xml.load(NAME))

for music in ("music.wav", "music.ogg", "music.mp3"):
    if os.path.exists(music):
        audio.setFilename(music)
        audio.cacheSamples(music)
        break

window = c.edit("Curve editor - " + NAME, 0, 1)
c.bindAudio()

def frame(seconds):
    # Every waiting message; False once the window is closed.
    for i in range(100):
        if not panel.advanceAll(False):
            document = xml.XmlNode("curve")
            c.save(document)
            document.save(NAME)
            print("saved", NAME)
            event.shutdown()
            return

event.register(event.ADVANCE, frame)
