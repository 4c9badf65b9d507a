/*
 * Wraps a CAviWriter in a Python object so that scripts can write images to an AVI file. A script
 * calls begin, then writeFrame for each frame, then end; the writer's success or failure comes
 * back as True or False, while unsuitable arguments raise. begin and end give up the interpreter
 * lock while the writer works, and writeFrame keeps it.
 */
#include "App/PyVideo.h"

#include <new>

#include "App/Gfx/AviWriter.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Tools/Services/GrBindings/PyImage.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// The object owns the writer. The pointer is null only while AviWriterNew is still running,
// because tp_alloc returns zeroed memory.
struct PyAviWriter {
    PyObject_HEAD
    CAviWriter* writer;
};

PyObject* AviWriterNew(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<PyAviWriter*>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->writer = new (std::nothrow) CAviWriter;
    // The nothrow form turns a failed allocation into null, which becomes a MemoryError. Dropping
    // the object runs AviWriterDealloc, where deleting the null writer does nothing.
    if (!self->writer) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void AviWriterDealloc(PyObject* object) {
    auto* self = reinterpret_cast<PyAviWriter*>(object);
    delete self->writer;  // closes any output
    Py_TYPE(object)->tp_free(object);
}

PyObject* AviWriterBeginMethod(PyObject* object, PyObject* args) {
    const char* name;
    float fps;
    unsigned int width, height;
    if (!PyArg_ParseTuple(args, "sfO&O&:begin", &name, &fps, PyArgU32, &width, PyArgU32, &height))
        return nullptr;
    CAviWriter* writer = reinterpret_cast<PyAviWriter*>(object)->writer;
    bool ok;
    // name points into a string held by args, which the caller keeps for the whole call, so it
    // stays valid without the lock. No Python function may be called between the two macros; they
    // open and close a block, which is why ok is declared outside it.
    Py_BEGIN_ALLOW_THREADS
    ok = writer->Begin(name, fps, width, height);
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(ok);
}

PyObject* AviWriterEndMethod(PyObject* object, PyObject*) {
    CAviWriter* writer = reinterpret_cast<PyAviWriter*>(object)->writer;
    bool ok;
    // Other script threads can run while the file is being finished.
    Py_BEGIN_ALLOW_THREADS
    ok = writer->End();
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(ok);
}

// The frame is an image.Image of 32-bit pixels (GR_FORMAT_ARGB_8888); one of
// another size is read only inside it, the rest of the frame black.
PyObject* AviWriterWriteFrameMethod(PyObject* object, PyObject* args) {
    PyObject* image;
    if (!PyArg_ParseTuple(args, "O:writeFrame", &image))
        return nullptr;
    u32 format, width, height;
    const byte* bits;
    if (!PyImageGetLevel(image, &format, &width, &height, &bits)) {
        PyErr_SetString(PyExc_TypeError, "writeFrame expected an image.Image.");
        return nullptr;
    }
    // An image without pixels gets the same error as one of the wrong format.
    if (format != GR_FORMAT_ARGB_8888 || !bits) {
        PyErr_SetString(PyExc_ValueError, "writeFrame expected an image of format ARGB 8888.");
        return nullptr;
    }
    // Rows are taken as packed, four bytes a pixel with no padding: an image 640 wide has a row
    // step of 2560 bytes.
    CAviWriter* writer = reinterpret_cast<PyAviWriter*>(object)->writer;
    // The interpreter lock stays held: no other script thread may replace
    // the image's pixels while they are read.
    return PyBool_FromLong(writer->WriteImage(bits, width, height, width * 4));
}

PyMethodDef s_aviWriterMethods[] = {
    {"begin", AviWriterBeginMethod, METH_VARARGS,
     "begin(filename, fps, width, height) -> bool\n\nBegin AVI output to a file."},
    {"end", AviWriterEndMethod, METH_NOARGS,
     "end() -> bool\n\nFinish AVI output; False when no output was open or the file could not be completed."},
    {"writeFrame", AviWriterWriteFrameMethod, METH_VARARGS, "writeFrame(image) -> bool\n\nOutput one frame of video; False (logged) when it could not be written."},
    {nullptr, nullptr, 0, nullptr},
};

// The head and the name; the interpreter's type set-up wants the other members
// zero, as value-initialisation leaves them (PyVideoInit fills some).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_aviWriterType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "video.AviWriter",
};
#pragma GCC diagnostic pop

PyModuleDef s_videoModule = {
    PyModuleDef_HEAD_INIT, "video", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* PyVideoInit() {
    // These members have to be set before PyType_Ready, which works from them. The flags leave out
    // Py_TPFLAGS_BASETYPE, so scripts cannot derive from the type.
    s_aviWriterType.tp_basicsize = sizeof(PyAviWriter);
    s_aviWriterType.tp_flags = Py_TPFLAGS_DEFAULT;
    s_aviWriterType.tp_doc = "video.AviWriter() -> video.AviWriter (begin names its file)";
    s_aviWriterType.tp_new = AviWriterNew;
    s_aviWriterType.tp_dealloc = AviWriterDealloc;
    s_aviWriterType.tp_methods = s_aviWriterMethods;
    // This also fills in the inherited tp_alloc and tp_free that AviWriterNew and AviWriterDealloc
    // call.
    if (PyType_Ready(&s_aviWriterType) < 0)
        return nullptr;
    PyObject* module = PyModule_Create(&s_videoModule);
    if (!module)
        return nullptr;
    // PyModule_AddObject takes over a reference only when it succeeds, so one is made for it first
    // and given back on failure.
    Py_INCREF(&s_aviWriterType);
    if (PyModule_AddObject(module, "AviWriter", reinterpret_cast<PyObject*>(&s_aviWriterType)) < 0) {
        Py_DECREF(&s_aviWriterType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
