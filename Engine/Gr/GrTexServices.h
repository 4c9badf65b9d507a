// The texture code's entries of the graphics core's service table.
#pragma once

struct GrServices;

// Fills the texture entries (the end-of-frame pumps, the flush hook, flush,
// id, aspect and fallback formats); the other entries are left as they are.
void GrTextureFillServices(GrServices* services);
