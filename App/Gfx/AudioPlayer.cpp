#include "App/Gfx/AudioPlayer.h"

#include "App/Gfx/Package.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Array.h"

namespace {

// The level window: about what a player's level meter shows.
constexpr double LEVEL_WINDOW_SECONDS = 0.02;

struct CAudioPlayer {
    CAudioStream stream;
    wchar fileName[AUDIO_NAME_CHARS] = {};
    bool looping = false;
    bool paused = true;
    double ownClock = 0.0;
    float speed = 1.0f;
};

CAudioPlayer& Player() {
    static CAudioPlayer player;
    return player;
}

}  // namespace

bool AudioSetFile(const wchar* path) {
    CAudioPlayer& p = Player();
    if (p.fileName[0] && !StrCmpI(p.fileName, path))
        return p.stream.IsLoaded();
    p.fileName[0] = 0;
    p.stream.Free();
    TArray<u8> bytes;
    if (!PackageReadFile(path, &bytes)) {
        LogPrintf(LOG_ERROR, "Error loading audio '%S'", path);
        return false;
    }
    const char* error = nullptr;
    if (!p.stream.Load(bytes.Ptr(), bytes.Count(), &error)) {
        LogPrintf(LOG_ERROR, "Error loading audio '%S': %s", path, error ? error : "");
        return false;
    }
    StrCopy(p.fileName, path, AUDIO_NAME_CHARS);
    p.stream.looping = p.looping;
    p.stream.speed = p.speed;
    p.stream.paused = true;
    p.paused = true;
    p.ownClock = 0.0;
    return true;
}

double AudioGetTime() {
    CAudioPlayer& p = Player();
    return p.stream.IsLoaded() ? p.stream.GetTime() : p.ownClock;
}

void AudioSetTime(double seconds) {
    CAudioPlayer& p = Player();
    if (!(seconds >= 0.0))
        seconds = 0.0;
    p.ownClock = seconds;
    p.stream.SetTime(seconds);
}

bool AudioGetPaused() { return Player().paused; }

void AudioSetPaused(bool paused) {
    Player().paused = paused;
    Player().stream.paused = paused;
}

float AudioGetSpeed() { return Player().speed; }

void AudioSetSpeed(float speed) {
    Player().speed = speed;
    Player().stream.speed = speed;
}

bool AudioGetLooping() { return Player().looping; }
void AudioSetLooping(bool looping) { Player().looping = looping; }

void AudioAdvance(double elapsed) {
    CAudioPlayer& p = Player();
    if (!p.paused)
        p.ownClock += double(p.speed) * elapsed;
    // The null output: the stream moves by the caller's clock.
    p.stream.Advance(elapsed);
}

double AudioGetLength() { return Player().stream.GetLength(); }

float AudioGetLevel() { return Player().stream.GetPeak(LEVEL_WINDOW_SECONDS); }

void AudioGetSamples(float out[AUDIO_SAMPLE_COUNT]) { Player().stream.GetSamples(out); }

void AudioGetSpectrum(float out[AUDIO_SAMPLE_COUNT]) { Player().stream.GetSpectrum(out); }
