// The `midi` script module: one subscriber called for each short message of
// the first MIDI input, with the interpreter lock held; `unsubscribe` drops
// it (the input stays open for a later subscriber).
#pragma once

#include <Python.h>

class IMidiSource;

PyObject* PyMidiInit();

// What `subscribe` opens: the device by default; tests put in a maker of
// fake sources (null restores the device).
typedef IMidiSource* (*FMidiOpenSource)();
void PyMidiSetSourceMaker(FMidiOpenSource maker);

// True while a script subscriber is set (interpreter lock held): it keeps the
// run going, as a bound event handler does, until midi.unsubscribe().
bool PyMidiIsSubscribed();

// Closes the input (interpreter lock not held, the interpreter still alive
// or already gone): no message reaches a script after this. The subscriber's
// reference is dropped only while the interpreter is alive.
void PyMidiShutdown();
