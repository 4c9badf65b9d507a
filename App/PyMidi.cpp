#include "App/PyMidi.h"

#include "App/AppStartup.h"

#include "Core/Basics/Log.h"
#include "Port/Midi/MidiInput.h"
#include "Tools/Services/PythonBindings/PyHost.h"

namespace {

// The subscriber: replaced and called only with the interpreter lock held,
// so a message never meets a replacement halfway.
struct CMidiSubscriber {
    IMidiSource* source = nullptr;
    PyObject* callable = nullptr;
};

CMidiSubscriber s_subscriber;
FMidiOpenSource s_openSource = MidiOpenDevice;

// The source's thread: the message to the script, whose exception is
// reported as a script error and cleared, and the input goes on.
void Deliver(void*, u32 message) {
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return;
    if (PyObject* callable = s_subscriber.callable) {
        Py_INCREF(callable);
        u32 status = message & 0xff;
        PyObject* result = PyObject_CallFunction(callable, "IIII", status & 0xf0, status & 0x0f,
                                                 (message >> 8) & 0xff, (message >> 16) & 0xff);
        if (result)
            Py_DECREF(result);
        else
            ScriptErrorReport();
        Py_DECREF(callable);
    }
    ScriptHostLeave(state);
}

PyObject* SubscribeMethod(PyObject*, PyObject* args) {
    PyObject* callable;
    if (!PyArg_ParseTuple(args, "O:subscribe", &callable))
        return nullptr;
    if (!PyCallable_Check(callable)) {
        PyErr_BadArgument();
        return nullptr;
    }
    if (!s_subscriber.source) {
        IMidiSource* source = s_openSource ? s_openSource() : nullptr;
        if (source && !source->Start(Deliver, nullptr)) {
            delete source;
            source = nullptr;
        }
        if (!source) {
            // No input on this machine: no subscription, and a later call
            // tries again.
            LogPrintf(LOG_ERROR, "midi.subscribe: no MIDI input device");
            Py_RETURN_NONE;
        }
        s_subscriber.source = source;
    }
    Py_INCREF(callable);
    Py_XSETREF(s_subscriber.callable, callable);
    Py_RETURN_NONE;
}

// Drops the subscriber; messages that arrive from then on reach nobody. Safe
// from inside the subscriber (the input and its thread stay). A run that the
// subscription alone kept going ends.
PyObject* UnsubscribeMethod(PyObject*, PyObject*) {
    Py_CLEAR(s_subscriber.callable);
    AppEndIfIdle();
    Py_RETURN_NONE;
}

PyMethodDef s_midiMethods[] = {
    {"subscribe", SubscribeMethod, METH_VARARGS, "subscribe(callback)"},
    {"unsubscribe", UnsubscribeMethod, METH_NOARGS, "unsubscribe()"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_midiModule = {
    PyModuleDef_HEAD_INIT, "midi", nullptr, -1, s_midiMethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* PyMidiInit() { return PyModule_Create(&s_midiModule); }

bool PyMidiIsSubscribed() { return s_subscriber.callable != nullptr; }

void PyMidiSetSourceMaker(FMidiOpenSource maker) { s_openSource = maker ? maker : MidiOpenDevice; }

void PyMidiShutdown() {
    // The source's thread may wait for the interpreter lock: the caller does
    // not hold it, so the thread can finish its message and end.
    delete s_subscriber.source;
    s_subscriber.source = nullptr;
    PyObject* callable = s_subscriber.callable;
    s_subscriber.callable = nullptr;
    PyGILState_STATE state;
    if (callable && ScriptHostEnter(&state)) {
        Py_DECREF(callable);
        ScriptHostLeave(state);
    }
}
