// GlDevice: the Direct3D-9-shaped device on OpenGL through EGL.
//
// Without a window (tests, CI, servers) it renders off-screen through
// surfaceless EGL on whatever GL driver Mesa offers (llvmpipe on machines
// without a GPU); the back buffer is a framebuffer object. Given an X11 window
// (GlX11Window as the device window), the same drawing is presented into it.
// Render targets are stored with D3D's row 0 in GL's row 0, so read-back is
// top-down and viewports, scissors and clears use D3D's coordinates unchanged;
// vertex positions are mirrored in y and moved by half a pixel so that pixel
// centres fall where D3D9 puts them.
//
// Shader bytecode is translated by MojoShader and the device advertises
// vertex and pixel shader model 3.0: vs_3_0 outputs meet ps_3_0 inputs by
// semantic (texture coordinates 0-7 and the colours through GL's varyings,
// so that shader model 3 stages also meet the fixed-function ones; registers
// carrying several semantics in their components are unpacked), vertex
// textures sit on samplers 257-260, predicated instructions become branches,
// ps_1_4 goes through as the ps_2_0 it amounts to, ps_1_1-1_3's texreg2ar,
// texreg2gb, texreg2rgb (2D only), texdp3 and texdp3tex get GLSL of our own.
// Not translated: ps_1_4's bem, texdepth and _dz (refused at creation). ps_1_4 is translated for the 2D or cube textures bound when it
// draws, and again when they change.
// Fog follows D3D9: pixel (table) fog by eye depth after the stages or a
// shader model 1-2 pixel shader; with FOGTABLEMODE NONE vertex fog whose
// factor is the vertex shader's oFog (1 when it writes none) or the specular
// alpha of pre-transformed vertices; none after ps_3_0, which fogs itself.
// FOGVERTEXMODE and RANGEFOGENABLE steer the fixed-function vertex pipeline's
// own fog computation, which does not exist here (untransformed vertices
// without a vertex shader are not drawn). SRGBWRITEENABLE encodes the colour
// before blending, as Direct3D 9 hardware did. Points take POINTSIZE (its
// magic values aside), a per-vertex size or oPts, clamped to POINTSIZE_MIN and
// _MAX; POINTSCALEENABLE has no effect (it needs camera-space vertices);
// sprites spread texture coordinates from the top left. The gamma ramp applies
// when presenting into a window in full screen, never to read-back. Display
// modes come from XRandR when DISPLAY names a display. DEPTHBIAS maps to a
// polygon offset, which is close but not exact. Presents into a window honour
// the presentation interval: the default and ONE show at most one frame a
// refresh of the window's output (the driver's swap waits for it; frames put
// as images are held to the refresh's deadlines, 60 Hz where RandR knows no
// rate), IMMEDIATE shows each frame at once.
#pragma once

#include "Port/D3d9/D3d9.h"
#include "Port/D3d9/Mem/MemDevice.h"

// An X11 window handed in by the window layer: a Display* and a Window id.
struct GlX11Window {
    void* display;
    unsigned long window;
};

// Tells whether a display's connection has broken (a present on it would
// not return: the swap waits on a connection that takes no more requests).
// Set by the program; null: never asked.
typedef bool (*FGlDisplayLost)(void* display);
void GlSetDisplayLostTest(FGlDisplayLost test);

// Every wait on the GL driver's work is bounded (10 s; 2 s more once a stop
// is pending): a device whose driver did not finish a frame in that time,
// or its first small piece of work when it was made (a driver that could not
// start all its threads never does), is lost, and nothing more is given to
// that driver; its context is left to the process's end. The first time
// one line says so and the handler is called (the program ends the run).
// No device is made after that. Null: the line only.
typedef void (*FGlDriverLost)();
void GlSetDriverLostHandler(FGlDriverLost handler);

// The GL implementation's object, or null for another SDK version. Device
// windows (focus window or D9PresentParams::deviceWindow) are GlX11Window
// pointers or null for an off-screen device.
ID9Object* GlCreateObject(u32 sdkVersion);

// Switches the GL driver's on-disk shader cache off, with one line in the
// log, when the folder it would use has no room for it (the driver would
// fault writing into its mapped index). Once per process, before the driver
// loads: the program calls it at its start, while it has one thread, and
// GlCreateObject calls it too.
void GlGuardDriverCache();

// How a device shows its frames in its window.
enum : u32 {
    GLPRESENT_NONE,          // no window: off-screen
    GLPRESENT_SWAP,          // the GL driver's window surface (a GPU)
    GLPRESENT_SHARED_IMAGE,  // images put through shared memory (software rasteriser)
    GLPRESENT_IMAGE,         // images sent over the connection (software rasteriser, remote server)
};

// What the GL driver says about itself (after a device exists).
struct GlDriverInfo {
    char renderer[128];
    char version[128];
    u32 maxTextureSize;
    u32 maxSamples;
    i32 glObjects;  // GL textures, buffers, queries and translated shaders the device's objects hold
    u32 framesInFlight;     // presented frames without a window whose work may still run (at most 2)
    u32 framesInFlightMax;  // the most there were since the device was made
    u32 windowPresent;      // GLPRESENT_*
    // Frames put as images (GLPRESENT_SHARED_IMAGE, GLPRESENT_IMAGE):
    double pacedRate;       // the refresh rate (Hz) they are held to; 0 while the interval is IMMEDIATE
    u32 pacedWaits;         // presents that waited for their refresh's deadline
    u32 framesTurned;       // frames read as RGBA and turned to the window's BGRA in software
    u32 framesFilled;       // frames of one colour put as that colour, with no read-back
    u32 framesNowhere;      // frames with no window to show them (gone, or of no size), paced all the same
};
bool GlGetDriverInfo(ID9Device* device, GlDriverInfo* info);

// The clock of frames put as images, for tests: `now` gives the monotonic
// time in nanoseconds, `waitUntil` waits until a deadline on it (a stop ends
// it early). Null: the monotonic clock and StopWaitUntil.
struct GlPresentClock {
    u64 (*now)(void* user);
    void (*waitUntil)(void* user, u64 deadline);
    void* user;
};
void GlSetPresentClockTest(const GlPresentClock* clock);
