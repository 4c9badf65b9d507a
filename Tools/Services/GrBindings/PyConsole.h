// The `console` script module: console.Console puts the on-screen console
// over a gr.Device; the script prints to it, shows and hides it and animates
// and draws it each frame. The first console created while none is hooked
// gets the keyboard (CHAR, KEYDOWN and KEYUP handlers of the creating
// thread's event context) and hands each typed line to the script function
// named at its creation, called with the line as one str.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Engine/Event/Event.h"

class IConsole;

// Creates the module (a new reference), or null with the error pending.
PyObject* PyConsoleInit();

// The event handlers of the hooked console (the event system calls them;
// tests may too).
void PyConsoleOnChar(const EventInfo* info, const void* payload);
void PyConsoleOnKeyDown(const EventInfo* info, const void* payload);
void PyConsoleOnKeyUp(const EventInfo* info, const void* payload);

// What the hooked console hands each submitted line to.
class IConsoleCallback;
IConsoleCallback* PyConsoleGetLineCallback();

// The console that takes the keyboard, or null.
IConsole* PyConsoleGetHooked();
// The console of a console.Console object, or null for any other object.
IConsole* PyConsoleGet(PyObject* obj);
