// GlX11Image: shows finished frames in an X11 window as images, on the
// window's own connection (MIT-SHM where the server shares memory with us,
// plain image requests otherwise). The GL device presents this way when its
// context renders in software: the frame is read straight into the image's
// memory and put, with no window surface of the GL driver in between (whose
// swap would copy the frame once more and, on a connection the server closed,
// retry its upload inside the driver for as long as a minute).
//
// Every request goes out on the caller's Display: plain images through
// Xlib, so a broken connection reaches the program's own I/O-error handling,
// shared memory through the XCB connection under it (libxcb keeps MIT-SHM's
// state with the connection; Xlib's extension library keeps it in lists
// shared by all connections of the process, which a connection closed on
// another thread tears while a first use on this one writes into them). No
// error handler of the process is touched: a refused attach comes back as
// the request's own error. After a loss (the test returns true) no request is
// made at all. Calls on one GlX11Image come
// from one thread at a time; other threads may use the Display meanwhile
// (Xlib locks each call: the window layer opens it after XInitThreads).
#pragma once

#include "Core/Basics/Types.h"

class GlX11Image {
public:
    typedef bool (*FLost)(void* display);

    // Null where the window's visual is not 24-bit true colour with 8-bit
    // channels in xRGB order (the layout GL reads as BGRA).
    static GlX11Image* Create(void* display, unsigned long window, FLost lost);
    ~GlX11Image();

    // The window's size, asked of the server: the answer also tells that the
    // server has finished with the frame put before, so that its memory may
    // take the next one. False when the window or the connection is gone.
    bool WindowSize(u32* width, u32* height);
    // Memory for a frame of w x h: 32-bit pixels, row 0 at the top, `*pitch`
    // bytes apart. Null when none can be had.
    u32* Frame(u32 width, u32 height, u32* pitch);
    // Shows the frame written into Frame's memory; not waited for.
    bool Put();
    bool SharedMemory() const { return m_shm; }
    // The refresh rate (Hz) of the output that shows the window, asked of
    // the server through RandR; 0 where none is known or the connection is lost.
    double RefreshRate();

private:
    GlX11Image() = default;
    bool Lost() const;
    void Free();

    void* m_display = nullptr;
    void* m_connection = nullptr;  // xcb_connection_t* under m_display
    unsigned long m_window = 0;
    FLost m_lost = nullptr;
    void* m_visual = nullptr;
    void* m_gc = nullptr;
    void* m_image = nullptr;  // XImage* of a plain frame (none with a shared segment)
    bool m_shm = false;       // the server can share memory with us
    bool m_attached = false;  // the current image's segment is attached at the server
    int m_shmId = -1;
    char* m_shmAddr = nullptr;
    unsigned long m_shmSeg = 0;
    u32* m_plain = nullptr;  // the frame's memory without a shared segment
    u32 m_width = 0, m_height = 0;
};
