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
// Shader bytecode is translated by MojoShader; the device advertises vertex
// and pixel shader model 2.0 (this MojoShader's GLSL for ps_3_0 leaves its
// inputs unmatched), and ps_1_4's texld is refused. Fog is pixel (table) fog
// by eye depth, after the stages or the pixel shader. Not drawn: untransformed
// vertices without a vertex shader (the back end's only fixed-function vertices
// are pre-transformed), vertex fog, point sprites, vertex textures,
// SRGBWRITEENABLE. DEPTHBIAS maps to a polygon
// offset, which is close but not exact.
#pragma once

#include "Port/D3d9/D3d9.h"
#include "Port/D3d9/Recording/MemDevice.h"

// An X11 window handed in by the window layer: a Display* and a Window id.
struct GlX11Window {
    void* display;
    unsigned long window;
};

// The GL implementation's object, or null for another SDK version. Device
// windows (focus window or D9PresentParams::deviceWindow) are GlX11Window
// pointers or null for an off-screen device.
ID9Object* GlCreateObject(u32 sdkVersion);

// What the GL driver says about itself (after a device exists).
struct GlDriverInfo {
    char renderer[128];
    char version[128];
    u32 maxTextureSize;
    u32 maxSamples;
    i32 glObjects;  // GL textures, buffers, queries and translated shaders the device's objects hold
};
bool GlGetDriverInfo(ID9Device* device, GlDriverInfo* info);
