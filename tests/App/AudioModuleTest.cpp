// The `audio` module driven by start scripts through the real program: on
// the output that the script's advance moves (the own clock without music, a
// failed load retried under the same name, time, speed, pause, the
// spectrum's peak bin and the level of a 440 Hz sine); on the null output at
// the system clock's pace; the sample cache and the spectrum image.
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

// One script goes through two clocks in turn, the module's own until a file loads and then the
// music's, and prints a labelled value after each step. Since audio.advance is what moves time
// here, the times are exact and can be compared to three decimals.
TEST(AudioModule, ScriptPlaysMusicOnTheNullOutput) {
    char tmpl[] = "/tmp/zx-audio-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable array rather than a
    // string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The ofstream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before the shell starts the program. Inside it, later.wav is requested
    // before sine() writes it: the first load has to fail and the second has to look at the disk
    // again.
    std::ofstream(dir + "/start.py") <<
        "import audio, event, math, struct, wave\n"
        "def sine(name):\n"
        "    w = wave.open(name, 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)\n"
        "    w.writeframes(b''.join(struct.pack('<hh', *(2 * [int(16384 * math.sin(2 * math.pi * 440 * i / 44100))]))\n"
        "                           for i in range(44100)))\n"
        "    w.close()\n"
        "print('consts', audio.IMAGE_MODE_AMPLITUDE, audio.IMAGE_MODE_FREQUENCY)\n"
        "audio.setPaused(True); audio.advance(0.5); print('own paused %.3f' % audio.getTime())\n"
        "audio.setPaused(1); print('paused by 1', audio.getPaused())\n"
        "audio.advance(0.5); print('own %.3f' % audio.getTime())\n"
        "audio.setFilename('later.wav'); print('missing length', audio.getLength())\n"
        "sine('later.wav')\n"
        "audio.setFilename('later.wav'); print('retry length %.3f' % audio.getLength())\n"
        "print('loaded paused', audio.getPaused(), '%.3f' % audio.getTime())\n"
        "audio.advance(0.5); print('still %.3f' % audio.getTime())\n"
        "audio.setPaused(False); audio.advance(0.25); print('played %.3f' % audio.getTime())\n"
        "audio.setSpeed(2.0); audio.advance(0.1); print('fast %.3f' % audio.getTime())\n"
        "spectrum = audio.getSpectrum(); samples = audio.getSamples()\n"
        "print('lists', len(spectrum), len(samples))\n"
        "print('peak bin', spectrum.index(max(spectrum)))\n"
        "print('level %.2f' % audio.getLevel())\n"
        "event.shutdown()\n";
    int code = -1;
    // The script opens its files by bare name, hence the cd. A run that hangs is ended by timeout,
    // whose exit code 124 then fails the check for 0.
    std::string out =
        TestShell("cd '" + dir + "' && ZX_AUDIO_OUTPUT=advance timeout 60 '" ZX_PROGRAM_PATH "' start.py", &code);
    EXPECT_EQ(code, 0) << out;
    // From 0.250, 0.1 s at speed 2.0 adds 0.2 and gives 0.450. With 512 bins up to 22050 Hz a bin
    // is about 43.07 Hz wide, so 440 Hz lands at 10.2, in bin 10. An amplitude of 16384 out of
    // 32768 is level 0.50. The int 1 leaves the clock running, so the next advance reaches 0.500.
    // Each text may stand anywhere in the output, so log lines in between do no harm and the order
    // is not checked.
    for (const char* line : {"consts 0 1", "own paused 0.000", "paused by 1 False", "own 0.500",
                             "missing length 0.0", "retry length 1.000", "loaded paused True 0.000",
                             "still 0.000", "played 0.250", "fast 0.450", "lists 512 512", "peak bin 10",
                             "level 0.50"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    int rm;
    // No ASSERT follows the creation of the folder, so it is removed even after failed
    // expectations; the result of rm is ignored.
    TestShell("rm -rf '" + dir + "'", &rm);
}

// Time passes by itself on this output, so the script checks bounds while playing and exact values
// only while paused.
TEST(AudioModule, NullOutputPlaysAtTheClocksPaceAndFilesGiveCacheAndImage) {
    char tmpl[] = "/tmp/zx-audio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The wait loop gives up after 10 s, so a clock that stands still prints "moves False" instead
    // of hanging. The bound 0.4 is below the 0.5 that advance would add, yet leaves room for real
    // time between the two reads. Pausing before the seek keeps 1.500 from drifting, and it lies
    // within the 2 s file (88200 frames at 44100).
    std::ofstream(dir + "/start.py") <<
        "import audio, event, math, os, struct, time, wave\n"
        "w = wave.open('tön.wav', 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)\n"
        "w.writeframes(b''.join(struct.pack('<hh', *(2 * [int(16384 * math.sin(2 * math.pi * 440 * i / 44100))]))\n"
        "                       for i in range(88200)))\n"
        "w.close()\n"
        "audio.setFilename('tön.wav'); audio.setPaused(False)\n"
        "deadline = time.monotonic() + 10\n"
        "while audio.getTime() < 0.05 and time.monotonic() < deadline:\n"
        "    time.sleep(0.002)\n"
        "print('moves', audio.getTime() >= 0.05)\n"
        "t = audio.getTime(); audio.advance(0.5); print('advance leaves it', audio.getTime() - t < 0.4)\n"
        "audio.setPaused(True); t = audio.getTime(); time.sleep(0.05)\n"
        "print('frozen', audio.getTime() == t)\n"
        "audio.setTime(1.5); print('seek %.3f' % audio.getTime())\n"
        "audio.cacheSamples('missing.wav'); audio.cacheSamples('tön.wav')\n"
        "print('saved', audio.saveImage('tön.wav', 'spëctrum.tga', audio.IMAGE_MODE_FREQUENCY))\n"
        "head = open('spëctrum.tga', 'rb').read(18)\n"
        "print('image', *struct.unpack('<HH', head[12:16]))\n"
        "print('missing', audio.saveImage('missing.wav', 'none.tga', 0), 'no image', os.path.exists('none.tga'))\n"
        "print('no folder', audio.saveImage('tön.wav', 'no/such/x.tga', 0))\n"
        "try:\n"
        "    audio.saveImage('tön.wav', 'x.tga')\n"
        "except TypeError as e:\n"
        "    print('mode', type(e).__name__)\n"
        "event.shutdown()\n";
    int code = -1;
    std::string out =
        TestShell("cd '" + dir + "' && ZX_AUDIO_OUTPUT=null timeout 60 '" ZX_PROGRAM_PATH "' start.py", &code);
    EXPECT_EQ(code, 0) << out;
    // Bytes 12 to 15 of a TGA header are width and height, little-endian. The height fits 1024
    // frames a row: 88200 / 1024 is 86.1, rounded up to 87.
    for (const char* line : {"moves True", "advance leaves it True", "frozen True", "seek 1.500", "image 512 87",
                             "saved True", "missing False no image False", "no folder False", "mode TypeError"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    int rm;
    TestShell("rm -rf '" + dir + "'", &rm);
}

// A damaged Ogg Vorbis file (its identification header alone) is refused
// with the reason each time, and refusing it thousands of times does not
// grow the program (each refusal once left some 5.8 KB behind).
TEST(AudioModule, ADamagedOggVorbisFileIsRefusedWithoutGrowingTheProgram) {
    std::string root = __FILE__;  // the repository root: three folders above this file
    for (int i = 0; i < 3; ++i)
        root = root.substr(0, root.rfind('/'));
    const std::string ogg = TestReadFile(root + "/fuzz/corpus/fuzz_audio_decode/tiny-vorbis.ogg");
    // Byte 26 is read below, so a missing or tiny file has to stop the test here.
    ASSERT_GT(ogg.size(), 100u);
    ASSERT_EQ(ogg.compare(0, 4, "OggS"), 0);
    // Length of the first Ogg page: 27 fixed bytes, the last of them the segment count, then one
    // length byte per segment, then the data those lengths add up to. One segment of 30 bytes
    // gives 27 + 1 + 30 = 58. The casts matter because plain char may be signed, and a length of
    // 200 would then count as negative.
    size_t first = 27 + static_cast<unsigned char>(ogg[26]);
    for (size_t i = 0; i < static_cast<unsigned char>(ogg[26]); ++i)
        first += static_cast<unsigned char>(ogg[27 + i]);
    char tmpl[] = "/tmp/zx-audio-ogg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Cutting at the page's end keeps that page whole, so the file is still recognised as Ogg
    // Vorbis and fails on the headers that should follow.
    std::ofstream(dir + "/damaged.ogg", std::ios::binary) << ogg.substr(0, first);
    // One load comes before the first reading, so that one-time allocations do not count as
    // growth. VmRSS is given in kB, hence the 1024. Keeping 5.8 KB from each of 3000 loads would
    // add about 17 MB, well over the limit of 4 MiB (4 << 20).
    std::ofstream(dir + "/start.py") << "import audio, event\n"
                                        "def rss():\n"
                                        "    for line in open('/proc/self/status'):\n"
                                        "        if line.startswith('VmRSS:'):\n"
                                        "            return int(line.split()[1]) * 1024\n"
                                        "audio.setFilename('damaged.ogg')\n"
                                        "before = rss()\n"
                                        "for i in range(3000):\n"
                                        "    audio.setFilename('damaged.ogg')\n"
                                        "grown = rss() - before\n"
                                        "print('length', audio.getLength())\n"
                                        "print('grown', 'little' if grown < 4 << 20 else grown)\n"
                                        "event.shutdown()\n";
    int code = -1;
    const std::string out = TestShell(
        "cd '" + dir + "' && ZX_AUDIO_OUTPUT=null timeout 120 '" ZX_PROGRAM_PATH "' start.py", &code);
    // Under the sanitizers the program's leak check at its exit is the
    // measure (a leak gives another exit code); their allocator keeps freed
    // memory aside, so the process's size says nothing there.
    EXPECT_EQ(code, 0) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
#ifdef ZX_SANITIZE
    // This shorter text matches whatever amount is printed, so it only shows that the script got
    // past the loop.
    const char* grown = "grown ";
#else
    const char* grown = "grown little";
#endif
    // The error can appear once per load, so a failure shows just the last 2000 characters; the
    // size test keeps the unsigned subtraction from wrapping on short output.
    for (const char* line : {"Error loading audio 'damaged.ogg': an Ogg Vorbis file whose headers are damaged",
                             "length 0.0", grown})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    int rm;
    TestShell("rm -rf '" + dir + "'", &rm);
}
