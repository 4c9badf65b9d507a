// Set-up of the back-end tests on the GL device (surfaceless EGL, llvmpipe
// on machines without a GPU) with the texture services of the core.
#pragma once

#include "Dx9TestSupport.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Port/D3d9/Gl/GlDevice.h"

class Dx9GlFixture : public Dx9Fixture {
protected:
    // A hidden device of width x height; false on a machine without a GL
    // device (the caller skips) and, as a failure, without a device handle.
    bool StartGl(u32 width, u32 height) {
        ImgRegisterConverters();
        Start(GlCreateObject);
        GrServices services{};
        GrTextureFillServices(&services);
        GrServicesSet(&services);
        m_device = Create(GR_MODE_HIDDEN, width, height);
        if (!m_device) {
            ADD_FAILURE() << "no device handle";
            return false;
        }
        return GrDeviceValidate(m_device);
    }
    void TearDown() override {
        Dx9Fixture::TearDown();
        GrServicesSet(nullptr);
    }

    HGrDevice m_device = nullptr;
};
