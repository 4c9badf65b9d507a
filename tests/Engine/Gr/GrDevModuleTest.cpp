// The external driver module: looked for by its full path in the folder taken
// for the program's, loaded at the first send, asked before the built-in back
// end, tried again after it was missing or broken.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Engine/Gr/GrDev.h"
#include "RecordingDdi.h"
#include "Support/TestLogCapture.h"

namespace {

using GrTest::RecordingDdi;
namespace fs = std::filesystem;

struct GraphicsModuleState {
    u32 buffers;
    u32 probes;
    u32 probeResult;
    u32 capabilities;
};

class GrDevModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-program-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_folder = fs::path(tmpl) / "Programm-プログラム";
        fs::create_directories(m_folder);
        GrDdiExternalSetFolder(m_folder.c_str());
        // The recording doubles in probe order, then the module loader in the
        // external one's place (its record, and so its turn, stays).
        RecordingDdi::InstallOnly({GR_DDI_EXTERNAL, GR_DDI_BUILTIN});
        GrDdiRegister({GR_DDI_EXTERNAL, nullptr, GrDdiExternalCreate});
    }
    void TearDown() override {
        GrDdiExternalSetFolder(nullptr);
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        fs::remove_all(m_folder.parent_path());
    }
    fs::path Module() const { return m_folder / "libGraphics.so"; }
    void Place(const char* built) const { fs::copy_file(built, Module(), fs::copy_options::overwrite_existing); }
    // The state of the module loaded from the folder (null when not loaded).
    GraphicsModuleState* State() const {
        void* handle = dlopen(Module().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle)
            return nullptr;
        auto* state = static_cast<GraphicsModuleState*>(dlsym(handle, "g_graphicsModule"));
        dlclose(handle);  // the loader's reference keeps it
        return state;
    }
    static u32 Probe(u32 interfaceId, u32* capabilities) {
        DdiCmdGetAdapter cmd = {};
        cmd.hdr = {u32(sizeof cmd), DDI_CMD_GET_ADAPTER};
        cmd.capabilities = capabilities;
        return GrDdiExecute(interfaceId, 0, sizeof cmd, &cmd);
    }

    fs::path m_folder;
};

TEST_F(GrDevModuleTest, WithoutTheModuleTheBuiltInBackEndIsChosenAndTheNextSendLooksAgain) {
    u32 capabilities = 0;
    EXPECT_EQ(Probe(GR_DDI_EXTERNAL, &capabilities), u32(DDI_NO_INTERFACE));
    EXPECT_EQ(IGrDeviceSelectInterface(), GR_DDI_BUILTIN);
    EXPECT_EQ(RecordingDdi::For(GR_DDI_BUILTIN).CallCount(), 1u) << "the built-in one answered the probe";
    EXPECT_EQ(State(), nullptr);

    // The module arrives: the next send loads it and it answers.
    Place(ZX_GRAPHICS_MODULE);
    capabilities = 0;
    EXPECT_EQ(Probe(GR_DDI_EXTERNAL, &capabilities), u32(DDI_OK));
    EXPECT_EQ(capabilities, u32(DDI_CAPS_HARDWARE | DDI_CAPS_ALWAYS));
    GraphicsModuleState* state = State();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->probes, 1u);
    EXPECT_EQ(Probe(GR_DDI_EXTERNAL, &capabilities), u32(DDI_OK));
    EXPECT_EQ(state->buffers, 2u) << "loaded once, the entry remembered";
}

TEST_F(GrDevModuleTest, TheModuleIsAskedFirstAndChosenUnlessItIsTheReferenceRasteriser) {
    Place(ZX_GRAPHICS_MODULE);
    EXPECT_EQ(State(), nullptr) << "nothing is loaded before the first send";
    EXPECT_EQ(IGrDeviceSelectInterface(), GR_DDI_EXTERNAL);
    ASSERT_TRUE(State());
    EXPECT_EQ(State()->probes, 1u);
    EXPECT_EQ(RecordingDdi::For(GR_DDI_BUILTIN).CallCount(), 0u) << "the built-in one was not asked";

    // The same module as the reference rasteriser: the built-in one serves.
    State()->capabilities |= DDI_CAPS_REFERENCE;
    GrDdiUnregisterAll();
    RecordingDdi::InstallOnly({GR_DDI_EXTERNAL, GR_DDI_BUILTIN});
    GrDdiRegister({GR_DDI_EXTERNAL, nullptr, GrDdiExternalCreate});
    EXPECT_EQ(IGrDeviceSelectInterface(), GR_DDI_BUILTIN);
    EXPECT_EQ(State()->probes, 2u);
    State()->capabilities &= ~u32(DDI_CAPS_REFERENCE);
}

TEST_F(GrDevModuleTest, AFileThatIsNoModuleOrHasNoEntryIsRefusedWithALineAndTriedAgain) {
    CTestLogCapture log;
    { std::ofstream(Module()) << "not a shared library"; }
    u32 capabilities = 0;
    EXPECT_EQ(Probe(GR_DDI_EXTERNAL, &capabilities), u32(DDI_NO_INTERFACE));
    EXPECT_TRUE(log.Saw("Programm-プログラム/libGraphics.so cannot be loaded")) << log.All();

    Place(ZX_GRAPHICS_MODULE_NO_ENTRY);
    EXPECT_EQ(Probe(GR_DDI_EXTERNAL, &capabilities), u32(DDI_NO_INTERFACE));
    EXPECT_TRUE(log.Saw("has no entry GrDdi")) << log.All();

    // A module elsewhere (the working folder, a library path) is never taken.
    const fs::path other = m_folder.parent_path() / "anderswo";
    fs::create_directories(other);
    fs::copy_file(ZX_GRAPHICS_MODULE, other / "libGraphics.so");
    setenv("LD_LIBRARY_PATH", other.c_str(), 1);
    EXPECT_EQ(Probe(GR_DDI_EXTERNAL, &capabilities), u32(DDI_NO_INTERFACE));
    unsetenv("LD_LIBRARY_PATH");

    // The right one now: found at the next send.
    fs::remove(Module());
    Place(ZX_GRAPHICS_MODULE);
    EXPECT_EQ(Probe(GR_DDI_EXTERNAL, &capabilities), u32(DDI_OK));
}

}  // namespace
