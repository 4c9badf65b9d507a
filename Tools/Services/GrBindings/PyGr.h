// The `gr` script module: the graphics device (gr.Device: metrics, mode,
// validation, clear, present, read-back), the three global transform stacks,
// performance counters and the device-wide shadow projections.
//
// Every value the engine would refuse by assertion raises ValueError here, so
// that nothing a script passes ends the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Services/Handle/Handle.h"

// Creates the module (a new reference), or null with the error pending.
PyObject* PyGrInit();

// The device handle of a gr.Device object (exactly that type), or null for
// any other object. The handle stays the object's.
HHandle PyGrDeviceGetHandle(PyObject* obj);

// The script's name of an image format ("gr.FORMAT_L_8"), or null for a
// number that names none.
const char* PyGrFormatName(u32 format);

// The number of gr.Device objects alive: a live device keeps a run going.
u32 PyGrGetDeviceCount();

// A device exists and the object of the active one (the first created) has
// been validated: the colour buffer can be read.
bool PyGrActiveDeviceIsValidated();
// On the driving thread: destroys the devices whose script objects went on
// another thread since (the one-thread checks call it first, so that the
// call meets the devices as a drop on this thread would have left them).
void PyGrDestroyQueuedDevices();

// For modules outside `gr` that draw with the active device: true when it is
// the object of a validated gr.Device, the texture services are installed and
// no frame is being drawn (queued work is sent first); otherwise ValueError
// or RuntimeError naming `method`.
bool PyGrCheckActiveDevice(const char* method);
