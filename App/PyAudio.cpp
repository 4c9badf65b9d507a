/*
 * Exposes the audio player to Python scripts as the `audio` module. PyAudioInit creates the module
 * from a static definition whose method table leads to the wrappers here. A wrapper with
 * parameters parses them, calls the player's function and converts the result; when parsing fails
 * it returns null with the Python error already set. The wrappers keep no state of their own:
 * file, time, speed and flags live in the player, so all scripts act on the same playback.
 */
#include "App/PyAudio.h"

#include "App/Gfx/AudioPlayer.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// Returns a new list that the caller owns, or null with the Python error set.
PyObject* FloatList(const float* values, u32 count) {
    PyObject* list = PyList_New(count);
    if (!list)
        return nullptr;
    for (u32 i = 0; i < count; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (!item) {
            // Slots not filled yet are null, which list deallocation accepts, so this frees the
            // floats made so far along with the list.
            Py_DECREF(list);
            return nullptr;
        }
        // The macro takes over the reference to item, so no release follows. It doesn't release an
        // old entry either, which is right only for a fresh list.
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

PyObject* AdvanceMethod(PyObject*, PyObject* args) {
    float elapsed;
    // The text after the colon is the function name Python puts into its error messages. The "f"
    // format takes integers as well as floats.
    if (!PyArg_ParseTuple(args, "f:advance", &elapsed))
        return nullptr;
    AudioAdvance(elapsed);
    Py_RETURN_NONE;
}

// A narrow disk path (UTF-8) as a wide one; false, with ValueError, when it
// does not fit.
bool DiskPath(const char* method, const char* name, wchar (&path)[AUDIO_NAME_CHARS + 1]) {
    // A count equal to AUDIO_NAME_CHARS is already refused, so the longest accepted path has
    // AUDIO_NAME_CHARS - 1 characters, as the message says.
    if (StrUtf8ToWide(path, name, AUDIO_NAME_CHARS + 1) >= AUDIO_NAME_CHARS) {
        PyErr_Format(PyExc_ValueError, "%s: the path is longer than %u characters", method, AUDIO_NAME_CHARS - 1);
        return false;
    }
    return true;
}

PyObject* CacheSamplesMethod(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:cacheSamples", &name))
        return nullptr;
    wchar path[AUDIO_NAME_CHARS + 1];
    if (!DiskPath("cacheSamples", name, path))
        return nullptr;
    // Runs with the interpreter lock held, unlike the save in saveImage, so other Python threads
    // wait until it returns.
    AudioCacheSamples(path);  // failures are logged
    Py_RETURN_NONE;
}

PyObject* SaveImageMethod(PyObject*, PyObject* args) {
    const char *input, *output;
    unsigned int mode;
    // "O&" hands the third argument to the PyArgU32 converter, which fills mode. The value isn't
    // compared with the IMAGE_MODE_* constants here but goes on to the player as given.
    if (!PyArg_ParseTuple(args, "ssO&:saveImage", &input, &output, PyArgU32, &mode))
        return nullptr;
    wchar in[AUDIO_NAME_CHARS + 1], out[AUDIO_NAME_CHARS + 1];
    // The second path is converted only if the first one fits, so at most one ValueError is
    // raised.
    if (!DiskPath("saveImage", input, in) || !DiskPath("saveImage", output, out))
        return nullptr;
    // Declared outside the macros because Py_BEGIN_ALLOW_THREADS opens a block that
    // Py_END_ALLOW_THREADS closes. Between them the interpreter lock is released, so no Python
    // object may be touched; the call uses only the local path copies and mode.
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    ok = AudioSaveImage(in, out, mode);
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(ok);  // a failure is logged with its reason
}

// These getters don't look at their argument tuple, and their results are new objects that pass to
// the caller.
PyObject* GetLengthMethod(PyObject*, PyObject*) { return PyFloat_FromDouble(AudioGetLength()); }
PyObject* GetLevelMethod(PyObject*, PyObject*) { return PyFloat_FromDouble(AudioGetLevel()); }
PyObject* GetLoopingMethod(PyObject*, PyObject*) { return PyBool_FromLong(AudioGetLooping()); }
PyObject* GetPausedMethod(PyObject*, PyObject*) { return PyBool_FromLong(AudioGetPaused()); }
PyObject* GetSpeedMethod(PyObject*, PyObject*) { return PyFloat_FromDouble(AudioGetSpeed()); }
PyObject* GetTimeMethod(PyObject*, PyObject*) { return PyFloat_FromDouble(AudioGetTime()); }

PyObject* GetSamplesMethod(PyObject*, PyObject*) {
    float values[AUDIO_SAMPLE_COUNT];
    // The list built from this has AUDIO_SAMPLE_COUNT entries on success, whatever is playing.
    AudioGetSamples(values);
    return FloatList(values, AUDIO_SAMPLE_COUNT);
}

PyObject* GetSpectrumMethod(PyObject*, PyObject*) {
    float values[AUDIO_SAMPLE_COUNT];
    AudioGetSpectrum(values);
    return FloatList(values, AUDIO_SAMPLE_COUNT);
}

PyObject* SetPausedMethod(PyObject*, PyObject* args) {
    PyObject* value;
    if (!PyArg_ParseTuple(args, "O:setPaused", &value))
        return nullptr;
    AudioSetPaused(value == Py_True);
    Py_RETURN_NONE;
}

PyObject* SetLoopingMethod(PyObject*, PyObject* args) {
    PyObject* value;
    if (!PyArg_ParseTuple(args, "O:setLooping", &value))
        return nullptr;
    AudioSetLooping(value == Py_True);
    Py_RETURN_NONE;
}

// The name as a wide path (UTF-8 decoded); a name that does not fit loads
// nothing rather than another file.
PyObject* SetFilenameMethod(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:setFilename", &name))
        return nullptr;
    wchar path[AUDIO_NAME_CHARS + 1];
    if (StrUtf8ToWide(path, name, AUDIO_NAME_CHARS + 1) < AUDIO_NAME_CHARS)
        AudioSetFile(path);
    // Also reached when the name was too long: the script gets None and the player keeps its file,
    // where cacheSamples would raise ValueError.
    Py_RETURN_NONE;
}

PyObject* SetSpeedMethod(PyObject*, PyObject* args) {
    float speed;
    if (!PyArg_ParseTuple(args, "f:setSpeed", &speed))
        return nullptr;
    AudioSetSpeed(speed);
    Py_RETURN_NONE;
}

PyObject* SetTimeMethod(PyObject*, PyObject* args) {
    float time;
    if (!PyArg_ParseTuple(args, "f:setTime", &time))
        return nullptr;
    AudioSetTime(time);
    Py_RETURN_NONE;
}

// Python's function objects keep pointing into this table, so it must be static, and the null
// entry marks its end.
PyMethodDef s_audioMethods[] = {
    {"advance", AdvanceMethod, METH_VARARGS, "advance(elapsed)\n\nAdvance the audio system."},
    {"cacheSamples", CacheSamplesMethod, METH_VARARGS,
     "cacheSamples(filename)\n\n"
     "cacheSamples()\n\nDecompresses all audio samples so they are available for random sampling with "
     "sample(time)."},
    {"getLength", GetLengthMethod, METH_VARARGS,
     "getLength() -> float\n\nReturns the length of the audio stream in seconds."},
    {"getLevel", GetLevelMethod, METH_VARARGS, "getLevel() -> float\n\nReturns the amplitude scaled 0 to 1."},
    {"getLooping", GetLoopingMethod, METH_VARARGS, "getLooping() -> bool"},
    {"getPaused", GetPausedMethod, METH_VARARGS, "getPaused() -> bool"},
    {"getSamples", GetSamplesMethod, METH_VARARGS, "getSamples() -> float list"},
    {"getSpectrum", GetSpectrumMethod, METH_VARARGS, "getSpectrum() -> float list"},
    {"getSpeed", GetSpeedMethod, METH_VARARGS, "getSpeed()"},
    {"getTime", GetTimeMethod, METH_VARARGS, "getTime()"},
    {"saveImage", SaveImageMethod, METH_VARARGS,
     "saveImage(input, output, mode) -> bool\n\nSave audio data to image.  mode = IMAGE_MODE_*  False (logged) when "
     "the image could not be written."},
    {"setPaused", SetPausedMethod, METH_VARARGS, "setPaused(paused)"},
    {"setFilename", SetFilenameMethod, METH_VARARGS, "setFilename(filename)\n\nSet filename for music."},
    {"setLooping", SetLoopingMethod, METH_VARARGS, "setLooping(looping)"},
    {"setSpeed", SetSpeedMethod, METH_VARARGS, "setSpeed(speed)"},
    {"setTime", SetTimeMethod, METH_VARARGS, "setTime(time)"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in globals and doesn't support
// sub-interpreters.
PyModuleDef s_audioModule = {
    PyModuleDef_HEAD_INIT, "audio", nullptr, -1, s_audioMethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* PyAudioInit() {
    PyObject* module = PyModule_Create(&s_audioModule);
    if (!module)
        return nullptr;
    // The values scripts pass as the mode of saveImage. If either can't be added, the half-built
    // module is dropped and the import fails with the error already set.
    if (PyModule_AddIntConstant(module, "IMAGE_MODE_AMPLITUDE", 0) < 0 ||
        PyModule_AddIntConstant(module, "IMAGE_MODE_FREQUENCY", 1) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
