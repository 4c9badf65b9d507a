// Building the full mip chain of a ztex container. It reads through the
// reader table and writes through the writer table of GrImage, so it sits
// above both GrImage and the ztex coder.
#pragma once

#include "Engine/Gr/Img/ImgFile.h"

// Completing a container of one level (any number for "DXTN") into a full
// chain: decode, convert to "ARGB 8888", scale each missing level from the one
// before (sharpness 1.0), convert the new levels back, write "ztex" into out.
// With a state holder each call runs one step and returns 1 until the final
// step, which returns the writer's result and clears the holder; without one
// every step runs in this call. Input that does not decode, or several levels
// of another format, returns 0.
struct ImgZtexBuildState;
u32 ImgZtexBuildStep(u64 bytes, const void* data, ImgFileData* out, ImgZtexBuildState** state);
void ImgZtexBuildAbort(ImgZtexBuildState** state);
// The same for data starting with "ZTEX" only (0 for other data).
u32 GrImageZtexBuildStep(u64 bytes, const void* data, ImgFileData* out, ImgZtexBuildState** state);
