// The one music player of the process: a stream loaded through the package
// (or from disk), its clock, speed, pause and loop, level, samples and
// spectrum; the sample cache and spectrum images of music files on disk.
//
// The music plays from a thread of its own on the sound device, and its time
// is what the device has played. Without a device it plays on the null
// output at the pace of the system clock. The environment variable
// ZX_AUDIO_OUTPUT, read when the player starts, chooses otherwise: "null"
// takes the null output even when a device exists, and "advance" moves the
// music only by `AudioAdvance`, so that it follows a script's frames (frame
// by frame capture, tests).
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
// "alsa", "null" or "none" (moved by AudioAdvance).
const char* AudioGetOutputName();
// Frees the stream and stops the output; at exit.
void AudioPlayerDestroy();

// Decodes the music file on disk (never from the package) into the sample
// cache: one absolute 16-bit value / 32768 per sample, channels interleaved.
// A later call replaces the cache; a file that cannot be read or decoded
// logs an error and empties it. False then.
bool AudioCacheSamples(const wchar* path);
// The peak of the cache over `width` seconds from `time`: 0 for an empty
// cache or a time outside 0 ... duration (the duration itself included). The
// window is counted in frames at the file's own rate, 1 to 1024 of them, over
// all channels, and never takes in the last cached value.
float AudioSampleCached(float time, float width);
double AudioSampleCacheDuration();

// Writes the spectrum image of the stereo music file on disk to `output`,
// with the image writer its extension selects: 512 columns, one row per 1024
// frames (frames / 1024 + 1 rows; rows the data does not reach are zero).
// Each row holds the spectrum of its frames in red, green and blue, and its
// level as a bar of alpha from the left. Every mode gives the same image.
// False, with an error logged, when the input cannot be read or decoded, is
// not stereo, needs more than AUDIO_IMAGE_MAX_ROWS rows, or the image cannot
// be written.
constexpr u64 AUDIO_IMAGE_MAX_ROWS = 65535;  // about 25 minutes at 44100 Hz
bool AudioSaveImage(const wchar* input, const wchar* output, u32 mode);
