// Helpers shared by the texture tests: converters registered once, a capture
// of the lines the log writes at severity Error, image blocks filled with a
// pattern, and devices on the recording driver that hold texture ids.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Engine/Gr/RecordingDdi.h"

namespace TexTest {

inline std::vector<std::u16string>& Errors() {
    static std::vector<std::u16string> s_lines;
    return s_lines;
}
inline std::mutex& ErrorsLock() {
    static std::mutex s_lock;
    return s_lock;
}
// Every severity: the throttled warnings of the graphics core are captured too.
inline void CaptureError(int, const wchar* text) {
    std::lock_guard<std::mutex> guard(ErrorsLock());
    Errors().push_back(text);
}
// How many captured lines contain the text.
inline u32 ErrorCount(const std::u16string& part) {
    std::lock_guard<std::mutex> guard(ErrorsLock());
    u32 n = 0;
    for (const auto& line : Errors())
        n += line.find(part) != std::u16string::npos;
    return n;
}

// Converters registered, the log captured, the throttled log emptied.
class CTexScope {
public:
    CTexScope() {
        ImgRegisterConverters();
        GrLogThrottledReset();
        Errors().clear();
        LogAddCallback(CaptureError);
        IGrTexture2dSetModificationBudget(true);
        IGrTexture2dBeginFrame();
    }
    ~CTexScope() {
        LogRemoveCallback(CaptureError);
        GrLogThrottledReset();
    }
};

// An image block of the format with every byte of every level set from a
// pattern that differs per byte and level.
inline ImgMemBlock PatternBlock(EGrFormat format, Coord2u dims, u32 levels, u32 variant = 1) {
    ImgMemBlock block = ImgMemAlloc(format, dims, levels, nullptr);
    for (u32 l = 0; l < levels; ++l) {
        const u64 bytes = ImgCalcFormatLevelSize(format, dims, l);
        for (u64 i = 0; i < bytes; ++i)
            block[l][i] = byte((i * 131 + l * 17 + variant * 7) >> 1);
    }
    return block;
}

inline u32 LevelBytes(EGrFormat format, Coord2u dims, u32 level) {
    return u32(ImgCalcFormatLevelSize(format, dims, level));
}

// Three devices on the recording driver.
class CDevices {
public:
    CDevices() {
        GrTest::RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        GrServicesSet(nullptr);
        for (HGrDevice& device : m_devices) {
            device = GrDeviceCreate(0, 0, nullptr);
            GrDeviceSetMode(device, GR_MODE_WINDOWED);
            GrDeviceValidate(device);
        }
        Ddi().ClearTrace();
    }
    ~CDevices() {
        for (HGrDevice device : m_devices)
            HandleClose(device);
        GrDdiUnregisterAll();
    }
    GrTest::RecordingDdi& Ddi() { return GrTest::RecordingDdi::For(GR_DDI_BUILTIN); }
    u32 Id(u32 i) { return u32(IGrDeviceFromHandle(m_devices[i])->m_id); }
    CIGrDevice* Dev(u32 i) { return IGrDeviceFromHandle(m_devices[i]); }
    // The trace lines of a flush of device i (its first line, the call, dropped).
    std::vector<std::string> Flush(u32 i) {
        Ddi().ClearTrace();
        Dev(i)->FlushQueues();
        std::vector<std::string> lines = Ddi().Trace();
        if (!lines.empty())
            lines.erase(lines.begin());
        return lines;
    }
    HGrDevice m_devices[3] = {};
};

}  // namespace TexTest
