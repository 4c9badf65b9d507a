// The one music player of the process: a stream loaded through the package
// (or from disk), its clock, speed, pause and loop, level, samples and
// spectrum. Without a sound device the stream plays on the null output,
// whose clock is the one `Advance` moves.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Audio/AudioStream.h"

constexpr u32 AUDIO_NAME_CHARS = 260;

// Loads the music; nothing when the name equals the loaded one (ignoring
// ASCII case). A failed load logs the reason and leaves no stream and no
// stored name, so the same name loads on the next try.
bool AudioSetFile(const wchar* path);
double AudioGetTime();
void AudioSetTime(double seconds);
bool AudioGetPaused();
void AudioSetPaused(bool paused);
float AudioGetSpeed();
void AudioSetSpeed(float speed);
bool AudioGetLooping();
void AudioSetLooping(bool looping);  // takes effect with the next load
void AudioAdvance(double elapsed);
double AudioGetLength();
float AudioGetLevel();
void AudioGetSamples(float out[AUDIO_SAMPLE_COUNT]);
void AudioGetSpectrum(float out[AUDIO_SAMPLE_COUNT]);
