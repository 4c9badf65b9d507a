// Completing the mip chain of a ztex container step by step.
#include "Engine/Gr/Img/ImgZtexBuild.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgMem.h"

// Completes the mip chain of a ztex texture in small steps that a caller can spread over many
// calls. The first step reads the source and prepares ARGB levels; later ones each scale one
// missing level from the level above, then convert one back to the source format, and the last
// writes the container and frees everything. With 1 of 9 levels provided in a compressed format
// that takes 1 + 8 + 8 + 1 = 18 steps. Progress between calls lives in the state object alone.
struct ImgZtexBuildState {
    ImgMemBlock source = nullptr;
    EGrFormat format = GR_FORMATS;
    Coord2u dims{0, 0};
    u32 provided = 0, full = 0, nextScale = 0, nextConvert = 0;
    ImgMemBlock argb = nullptr;  // the source itself when it is "ARGB 8888"
};

// Also the normal end of a build. It clears the caller's pointer, so a null *state after a step
// means the work is over.
void ImgZtexBuildAbort(ImgZtexBuildState** state) {
    if (!state || !*state)
        return;
    ImgZtexBuildState* s = *state;
    // argb may be the very block source points to, which must be freed only once.
    if (s->argb != s->source)
        ImgMemFree(s->argb);
    ImgMemFree(s->source);
    delete s;
    *state = nullptr;
}

namespace {

// One step; *done is set by the final one, which returns the writer's result.
u32 BuildStep(u64 bytes, const void* data, ImgFileData* out, ImgZtexBuildState** holder, bool* done) {
    *done = false;
    ImgZtexBuildState* s = *holder;
    if (!s) {
        s = new ImgZtexBuildState;
        if (!GrImageRead(bytes, data, &s->source, nullptr, &s->format, &s->dims, &s->provided) ||
            (s->provided != 1 && s->format != GR_FORMAT_DXTN)) {
            // Several levels of a format other than "DXTN" are outside what the builder takes.
            *holder = s;
            ImgZtexBuildAbort(holder);
            *done = true;
            return 0;
        }
        s->full = ImgCalcLevelCount(s->dims);
        s->nextScale = s->nextConvert = s->provided;
        if (s->format == GR_FORMAT_ARGB_8888) {
            s->argb = s->source;
        } else {
            s->argb = ImgMemAlloc(GR_FORMAT_ARGB_8888, s->dims, s->full, nullptr);
            if (!s->argb) {
                *holder = s;
                ImgZtexBuildAbort(holder);
                *done = true;
                return 0;
            }
            GrImageBlt(s->argb, nullptr, GR_FORMAT_ARGB_8888, s->source, nullptr, s->format, s->dims, s->provided,
                       0);
        }
        *holder = s;
        return 1;
    }
    if (s->nextScale < s->full) {
        // Levels are made in rising order because each one is scaled from level i - 1.
        const u32 i = s->nextScale++;
        GrImageScale(s->argb[i], nullptr, GR_FORMAT_ARGB_8888, ImgCalcLevelDims(s->dims, i), s->argb[i - 1], nullptr,
                     GR_FORMAT_ARGB_8888, ImgCalcLevelDims(s->dims, i - 1), 1.0f);
        return 1;
    }
    if (s->format != GR_FORMAT_ARGB_8888 && s->nextConvert < s->full) {
        const u32 i = s->nextConvert++;
        // One-element arrays present level i as an image of its own, with its own dimensions.
        byte* dest[1] = {s->source[i]};
        const byte* src[1] = {s->argb[i]};
        GrImageBlt(dest, nullptr, s->format, src, nullptr, GR_FORMAT_ARGB_8888, ImgCalcLevelDims(s->dims, i), 1, 0);
        return 1;
    }
    const u32 result = GrImageWrite(out, u"ztex", s->source, nullptr, s->format, s->dims, s->full);
    ImgZtexBuildAbort(holder);
    *done = true;
    return result;
}

}  // namespace

// With a state, one call does one step, and *state still set afterwards means more is to come.
// Without one, the steps run here to the end.
u32 ImgZtexBuildStep(u64 bytes, const void* data, ImgFileData* out, ImgZtexBuildState** state) {
    ASSERTMSG(out, "out");
    bool done = false;
    if (state)
        return BuildStep(bytes, data, out, state, &done);
    ImgZtexBuildState* local = nullptr;
    u32 result = 0;
    while (!done)
        result = BuildStep(bytes, data, out, &local, &done);
    return result;
}

u32 GrImageZtexBuildStep(u64 bytes, const void* data, ImgFileData* out, ImgZtexBuildState** state) {
    // The tag is checked only when a build starts; later steps work from the state and do not read
    // data.
    if ((!state || !*state) && (!data || bytes < 4 || std::memcmp(data, "ZTEX", 4)))
        return 0;
    return ImgZtexBuildStep(bytes, data, out, state);
}
