# Music-driven capture: plays a 440 Hz tone (written here into a temporary
# folder), reads the music time and spectrum on every ADVANCE, draws the
# spectrum as a 64 x 32 frame and captures ten frames into capture.01.avi
# there; prints the folder, the music time and the spectrum's peak bin.
import math, os, struct, sys, tempfile, wave
import audio, event, gr, image, video

# The music follows the captured frames, not the wall clock: its time moves
# by audio.advance alone (read when the player first starts).
os.environ.setdefault("ZX_AUDIO_OUTPUT", "advance")

folder = tempfile.mkdtemp(prefix="zx-capture-")
music = os.path.join(folder, "tone.wav")
with wave.open(music, "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<hh", *(2 * [int(16384 * math.sin(2 * math.pi * 440 * i / 44100))]))
                           for i in range(44100)))

audio.setFilename(music)
audio.setPaused(False)
WIDTH, HEIGHT, FRAMES = 64, 32, 10
writer = video.AviWriter()
if not writer.begin(os.path.join(folder, "capture.avi"), 25.0, WIDTH, HEIGHT):
    sys.exit("cannot write the capture")
frames = 0

def frame_from(spectrum):
    # One column per spectrum bin, lit from the bottom to the bin's height.
    frame = image.create(gr.FORMAT_ARGB_8888, WIDTH, HEIGHT)
    for y in range(HEIGHT):
        for x in range(WIDTH):
            lit = spectrum[x] * HEIGHT * 2 > HEIGHT - 1 - y
            frame.setPixel(x, y, 0xFFFFFFFF if lit else 0xFF000000)
    return frame

def advance(seconds):
    global frames
    audio.advance(1.0 / 25.0)  # one frame of music per captured frame
    spectrum = audio.getSpectrum()
    writer.writeFrame(frame_from(spectrum))
    frames += 1
    if frames == FRAMES:
        writer.end()
        print("folder", folder)
        print("music time %.2f" % audio.getTime())
        print("peak bin", spectrum.index(max(spectrum)))
        event.shutdown()

event.register(event.ADVANCE, advance)
