// Every command id through the back end's entry into the recording device: one
// row per id, each with the result, the Direct3D calls and the context state
// only its own handler produces, so a missing or misrouted case fails here.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Support/TestSupport.h"
#include "Dx9DrawSupport.h"
#include "Dx9TestSupport.h"
#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

// The state a row's check looks at after its command ran.
struct Outcome {
    // The id the command was executed against. For the create-context row this is the free id
    // picked by the test, not the fixture device's own context.
    u32 contextId;
    DxDeviceContext* context;  // null when the command removed it
    // Text of the calls recorded since the list was cleared just before execution, so device
    // creation and the row's own fill step never show up here. Empty as well when there is no
    // Direct3D device left to ask.
    std::string calls;
};

// The out-parameters the query commands write into.
struct Answers {
    // The start value 7 for current matters: the description row expects 1, so neither an
    // untouched field nor one zeroed by the handler can pass. The others start at 0 and are
    // checked for a set bit, a positive number or an exact count.
    u32 caps = 0, width = 0, current = 7, readBacks = 0;
    GrWindowHandle window = 0;
    // Sized for the 64 by 48 image the read-back row asks for. That row passes the vector's data
    // pointer in its record, so the vector must not be resized or reassigned between fill and
    // execution.
    std::vector<u32> pixels = std::vector<u32>(64 * 48);
} g_answers;

// Counts only calls that bring source bits; a call with a null source leaves the count alone, so
// the row's expected count of 1 means one delivery of real data.
void CountReadBack(void*, u32, const u32*, const void* sourceBits, u32, const u32*, u32) {
    if (sourceBits)
        ++g_answers.readBacks;
}

// One table entry. A null fill marks a command that cannot be run on its own: the main test skips
// such a row before touching its check, which is null too, and the death test takes it over.
struct Row {
    // Must equal the row's index in the table, because both tests look rows up by command id.
    u32 id;
    u32 bytes;  // 0: the record's fixed size
    // Receives a zeroed record whose size and id are already set, so it writes only the fields
    // that matter. It may also change the context directly, as the settings row does.
    std::function<void(byte* record, DxDeviceContext* context)> fill;
    u32 result;
    std::function<void(const Outcome&)> check;
};

// No size check is made: the record must have been allocated with at least the bytes of T, which
// is why variable-length commands state their own byte count in the row.
template <class T>
T* As(byte* record) {
    return reinterpret_cast<T*>(record);
}

// For rows that pin down one call and leave the rest of the list open. Rows that compare the whole
// text also fail on an extra or reordered call.
bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Leaves the record zeroed after its header. It is not the same as a null fill: a row with this
// one is still executed.
const auto kNothing = [](byte*, DxDeviceContext*) {};
const auto kNoCalls = [](const Outcome& o) { EXPECT_EQ(o.calls, ""); };

// Built once, on the first call, and shared by both tests; nothing per run may be stored in it.
// Answers go to g_answers instead.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {DDI_CMD_BIND_TEXTURE, 0,
         [](byte* r, DxDeviceContext*) {
             // The record starts as zeros, so -1 has to be written explicitly; left alone, the
             // field would name id 0.
             As<DdiCmdBindTexture>(r)->textureId = -1;
             As<DdiCmdBindTexture>(r)->slot = 1;
         },
         DDI_OK, [](const Outcome& o) { EXPECT_TRUE(Has(o.calls, "SetTexture")) << o.calls; }},
        {DDI_CMD_CLEAR, 0,
         [](byte* r, DxDeviceContext*) {
             As<DdiCmdClear>(r)->flags = GR_CLEAR_COLOR;
             As<DdiCmdClear>(r)->color = 0xff000001;
         },
         DDI_OK, [](const Outcome& o) { EXPECT_EQ(o.calls, "BeginScene()\nClear(0, 0x1, 0xFF000001, 1, 0)\n"); }},
        {DDI_CMD_SET_CLIP_PLANES, DdiClipPlanesBytes(1),
         [](byte* r, DxDeviceContext*) {
             As<DdiCmdSetClipPlanes>(r)->applyNow = 1;
             As<DdiCmdSetClipPlanes>(r)->count = 1;
             // The plane's four floats follow directly after the fixed part of the record. The
             // row's byte count is computed for one plane, so it has to change together with count
             // if more are added.
             const float plane[4] = {1, 2, 3, 4};
             std::memcpy(r + sizeof(DdiCmdSetClipPlanes), plane, sizeof plane);
         },
         DDI_OK, [](const Outcome& o) { EXPECT_EQ(o.calls, "SetClipPlane(0, 1, 2, 3, 4)\nSetRenderState(152, 0x1)\n"); }},
        {DDI_CMD_DESTROY_WINDOW, 0, kNothing, DDI_OK, [](const Outcome& o) { EXPECT_FALSE(o.context->devWindow); }},
        {DDI_CMD_COPY_TEXTURE, 0, kNothing, DDI_NOT_AVAILABLE, kNoCalls},
        {DDI_CMD_SET_CURSOR, 0,
         [](byte* r, DxDeviceContext*) {
             As<DdiCmdSetCursor>(r)->textureId = -1;
             As<DdiCmdSetCursor>(r)->hotX = 5;
         },
         DDI_OK, [](const Outcome& o) { EXPECT_EQ(o.context->hotSpotX, 5); }},
        {DDI_CMD_DESTROY_CONTEXT, 0, kNothing, DDI_OK, [](const Outcome& o) { EXPECT_FALSE(o.context); }},
        {DDI_CMD_DISABLE_CAPS, 0,
         [](byte* r, DxDeviceContext*) { As<DdiCmdDisableCaps>(r)->disabledDevCaps = DDI_CAPS_PS_1_1; },
         DDI_OK, [](const Outcome& o) { EXPECT_FALSE(o.context->adapter.devCaps & DDI_CAPS_PS_1_1); }},
        {DDI_CMD_SET_FOG, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdSetFog>(r)->hazeMode = 2; }, DDI_OK,
         [](const Outcome& o) { EXPECT_EQ(o.context->hazeMode, 2u); }},
        {DDI_CMD_GET_DESCRIPTION, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdGetDescription>(r)->current = &g_answers.current; },
         DDI_OK, [](const Outcome&) { EXPECT_EQ(g_answers.current, 1u); }},
        {DDI_CMD_GET_WINDOW, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdGetWindow>(r)->window = &g_answers.window; },
         DDI_OK,
         [](const Outcome& o) {
             EXPECT_EQ(g_answers.window, GrWindowHandle(reinterpret_cast<uintptr_t>(o.context->devWindow)));
         }},
        {DDI_CMD_WINDOW_COMMAND, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdWindowCommand>(r)->command = 1; }, DDI_OK,
         kNoCalls},
        // A context no front-end device stands behind: an up-call table of its
        // own (the next device's creation brings the front end's back).
        {DDI_CMD_CREATE_CONTEXT, 0,
         [](byte* r, DxDeviceContext*) {
             // Static because the record keeps only its address and the command runs after this
             // function has returned.
             static const DdiCallbackTable kNone = {};
             As<DdiCmdCreateContext>(r)->table = &kNone;
         },
         DDI_OK,
         [](const Outcome& o) {
             // A failed assertion returns from this check only, which avoids the null dereference
             // below while the test loop still goes on to its cleanup.
             ASSERT_TRUE(o.context);
             EXPECT_TRUE(o.context->devWindow) << "a new context has its window";
         }},
        {DDI_CMD_SET_INSTANCING, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdSetInstancing>(r)->allowed = 1; }, DDI_OK,
         [](const Outcome& o) { EXPECT_EQ(o.context->instancing, 1u); }},
        {DDI_CMD_MINIMIZE, 0, kNothing, DDI_OK,
         [](const Outcome& o) { EXPECT_TRUE(PortWindowIsMinimized(o.context->devWindow)); }},
        {DDI_CMD_RESET, 0, kNothing, DDI_OK,
         [](const Outcome& o) { EXPECT_TRUE(o.calls.starts_with("TestCooperativeLevel()\nReset(")) << o.calls; }},
        {DDI_CMD_SET_OVERLAY, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdSetOverlay>(r)->on = 1; }, DDI_OK,
         [](const Outcome& o) { EXPECT_TRUE(o.context->overlay); }},
        {DDI_CMD_PRESENT, 0, kNothing, DDI_OK, [](const Outcome& o) { EXPECT_EQ(o.calls, "Present()\n"); }},
        {DDI_CMD_READ_COLOR_BUFFER, 0,
         [](byte* r, DxDeviceContext*) {
             auto* cmd = As<DdiCmdReadColorBuffer>(r);
             cmd->callback = CountReadBack;
             cmd->format = 3;
             // Width and height must match the pixel buffer in g_answers: 64 * 48 = 3072 entries.
             cmd->width = 64;
             cmd->height = 48;
             cmd->bits = g_answers.pixels.data();
         },
         DDI_OK,
         [](const Outcome& o) {
             EXPECT_TRUE(Has(o.calls, "GetRenderTargetData(")) << o.calls;
             EXPECT_EQ(g_answers.readBacks, 1u);
         }},
        {DDI_CMD_APPLY_SETTINGS, 0,
         [](byte* r, DxDeviceContext* c) {
             As<DdiCmdApplySettings>(r)->dirty = GR_DIRTY_SHADER;
             // A marker planted straight in the context rather than in the record. If the handler
             // did not store a fresh value, 77 would still be there and the check would fail.
             c->shaderQuality = 77;
         },
         DDI_OK, [](const Outcome& o) { EXPECT_NE(o.context->shaderQuality, 77u) << "the metric was read again"; }},
        {DDI_CMD_SET_RENDER_TARGET, 0,
         [](byte* r, DxDeviceContext*) {
             As<DdiCmdSetRenderTarget>(r)->colorId = -1;
             As<DdiCmdSetRenderTarget>(r)->depthId = -1;
         },
         DDI_OK, [](const Outcome& o) { EXPECT_TRUE(Has(o.calls, "SetRenderTarget(0, #")) << o.calls; }},
        {DDI_CMD_RESERVED_21, 16, kNothing, DDI_UNSUPPORTED, kNoCalls},
        {DDI_CMD_SET_VIEWPORT, 0,
         [](byte* r, DxDeviceContext*) {
             auto* cmd = As<DdiCmdSetViewport>(r);
             // The right edge is a fraction of the target width: the expected call has a width of
             // 16, which is 0.25 * 64, and a height of 48, which is 1 * 48. The left and top edges
             // stay 0 from the zeroed record.
             cmd->x1 = 0.25f;
             cmd->y1 = 1;
             cmd->applyNow = 1;
         },
         DDI_OK,
         [](const Outcome& o) {
             EXPECT_EQ(o.context->viewport[2], 0.25f);
             EXPECT_EQ(o.calls, "SetViewport(0, 0, 16, 48, 0, 1)\n");
         }},
        {DDI_CMD_SET_SHADER_VECTOR, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdSetShaderVector>(r)->w = 3.5f; },
         DDI_OK, [](const Outcome& o) { EXPECT_EQ(o.context->globalVector[3], 3.5f); }},
        {DDI_CMD_DRAW_BATCH, 0,
         [](byte* r, DxDeviceContext*) { As<DdiCmdDrawBatch>(r)->totalBytes = sizeof(DdiCmdDrawBatch); },
         DDI_OK, [](const Outcome& o) { EXPECT_EQ(o.calls, "BeginScene()\n") << "a batch opens the scene"; }},
        // 25 to 28 are draw records, which only a batch carries: the death test below.
        {DDI_CMD_SET_COLLAGE, 0, nullptr, 0, nullptr},
        {DDI_CMD_DRAW_DYNASET, 0, nullptr, 0, nullptr},
        {DDI_CMD_DRAW_GEOSET, 0, nullptr, 0, nullptr},
        {DDI_CMD_DRAW_RESERVED, 0, nullptr, 0, nullptr},
        {DDI_CMD_SET_SHADER, 0, kNothing, DDI_UNSUPPORTED, kNoCalls},
        {DDI_CMD_GET_ADAPTER, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdGetAdapter>(r)->capabilities = &g_answers.caps; },
         DDI_OK, [](const Outcome&) { EXPECT_TRUE(g_answers.caps & DDI_CAPS_HARDWARE); }},
        {DDI_CMD_GET_DISPLAY_MODE, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdGetDisplayMode>(r)->width = &g_answers.width; },
         DDI_OK, [](const Outcome&) { EXPECT_GT(g_answers.width, 0u); }},
        {DDI_CMD_RELEASE_ID, 0, [](byte* r, DxDeviceContext*) { As<DdiCmdReleaseId>(r)->type = DDI_ID_TEXTURE; }, DDI_OK,
         kNoCalls},
        {DDI_CMD_SET_LIGHT, 0,
         [](byte* r, DxDeviceContext*) {
             auto* cmd = As<DdiCmdSetLight>(r);
             cmd->slot = 5;
             cmd->type = 1;
             // Only the first channel is set, so the reversal is visible: 0.25 written at index 0
             // must come back at index 2.
             cmd->diffuse[0] = 0.25f;
             cmd->farDistance = 8;
         },
         DDI_OK,
         [](const Outcome& o) {
             EXPECT_EQ(o.context->lights[5].type, 1u);
             EXPECT_EQ(o.context->lights[5].diffuse[2], 0.25f) << "colours are stored reversed";
             // The far distance of 8 is stored as a scaled inverse: 32 / 8 = 4.
             EXPECT_EQ(o.context->lights[5].invFar32, 4.0f);
             // Setting a light only changes the context; no device call belongs to this command.
             EXPECT_EQ(o.calls, "");
         }},
        // A sample without an overlay: taken and dropped.
        {DDI_CMD_PERF_GRAPH_SAMPLE, 0, kNothing, DDI_OK, kNoCalls},
        {DDI_CMD_RESERVED_35, 16, kNothing, DDI_UNSUPPORTED, kNoCalls},
        {DDI_CMD_PREPARE_SHADER, 0,
         [](byte* r, DxDeviceContext* context) {
             // The shader has to exist before the command runs, and its id 3 must match the one
             // put in the record on the next line.
             new Dx9TestShader(context, 3, {});
             As<DdiCmdPrepareShader>(r)->shaderId = 3;
         },
         DDI_NOT_AVAILABLE, kNoCalls},
        {DDI_CMD_TEXTURE_STATE, 0, kNothing, DDI_OK, kNoCalls},  // no record for the id: ignored
        {DDI_CMD_TEXTURES_NEEDED, DdiTexturesNeededBytes(1), kNothing, DDI_OK, kNoCalls},
        {DDI_CMD_TEXTURE_UPDATE, 0, kNothing, DDI_OK, kNoCalls},  // no record for the id: ignored
    };
    return rows;
}

class Dx9ReplayTest : public Dx9Fixture {
protected:
    // Devices created by the tests then sit on the recording implementation, whose call text the
    // rows compare.
    void SetUp() override { Start(RecordingCreateObject); }
};

// Each executed row gets a newly created device, so state left by one command cannot make the next
// row pass or fail.
TEST_F(Dx9ReplayTest, EveryCommandIdReachesItsOwnHandler) {
    // Checked first, as the loop indexes the table by command id and would run past its end if
    // rows were missing.
    ASSERT_EQ(Rows().size(), size_t(DDI_CMDS)) << "one row per command id";
    for (u32 i = 0; i < DDI_CMDS; ++i) {
        const Row& row = Rows()[i];
        ASSERT_EQ(row.id, i) << "rows in id order";
        if (!row.fill)
            continue;
        SCOPED_TRACE(DDI_CMD_NAMES[i]);
        // Must come before fill, which takes addresses inside g_answers, and keeps an earlier
        // row's answers from satisfying this one.
        g_answers = {};
        HGrDevice device = Create(GR_MODE_WINDOWED);
        ASSERT_TRUE(GrDeviceValidate(device));
        const u32 contextId = ContextId();
        // Valid for fill only. The command may remove the context, so the outcome looks it up
        // again by id.
        DxDeviceContext* context = IDxDeviceGetContext(contextId);
        // Command 12 makes a context of its own, on a free id.
        const u32 target = row.id == DDI_CMD_CREATE_CONTEXT ? IDxDeviceGetContextTableSize() + 3 : contextId;
        std::vector<byte> record(row.bytes ? row.bytes : DDI_CMD_SIZES[i], 0);
        reinterpret_cast<GrDdiCommand*>(record.data())->size = u32(record.size());
        reinterpret_cast<GrDdiCommand*>(record.data())->id = i;
        row.fill(record.data(), context);
        // Drops the calls made by device creation and by fill, leaving only those of the command
        // itself.
        D3d()->ClearCalls();
        EXPECT_EQ(IDxDdiExecute(target, u32(record.size()), record.data()), row.result);
        // The create row's target lies three past the old end of the table, so the id is compared
        // with the current size before the lookup; a table that did not grow gives a null context.
        Outcome outcome = {target, target < IDxDeviceGetContextTableSize() ? IDxDeviceGetContext(target) : nullptr, D3d() ? D3d()->CallsText() : std::string()};
        row.check(outcome);
        if (row.id == DDI_CMD_CREATE_CONTEXT || row.id == DDI_CMD_DESTROY_CONTEXT) {
            // Put the table back as the front end knows it: the new context
            // goes, the removed one comes back (without a Direct3D device).
            GrDdiCommand destroy = {8, DDI_CMD_DESTROY_CONTEXT};
            // Executed on the same target, so the context returns under the id the device already
            // uses.
            DdiCmdCreateContext create = {{u32(sizeof(DdiCmdCreateContext)), DDI_CMD_CREATE_CONTEXT}, 0, 0, nullptr};
            if (row.id == DDI_CMD_CREATE_CONTEXT)
                EXPECT_EQ(IDxDdiExecute(target, 8, &destroy), u32(DDI_OK));
            else
                EXPECT_EQ(IDxDdiExecute(target, u32(sizeof create), &create), u32(DDI_OK));
        }
        // Comes after the table is restored, since closing goes through the front end, which still
        // expects its context under the old id.
        Close(device);
    }
}

using Dx9ReplayDeathTest = Dx9ReplayTest;

// The suite name ends in DeathTest because GoogleTest runs suites named that way ahead of the
// others.
TEST_F(Dx9ReplayDeathTest, DrawRecordsOutsideABatchAreEngineChecks) {
    HGrDevice device = Create(GR_MODE_WINDOWED);
    ASSERT_TRUE(GrDeviceValidate(device));
    for (u32 id : {DDI_CMD_SET_COLLAGE, DDI_CMD_DRAW_DYNASET, DDI_CMD_DRAW_GEOSET, DDI_CMD_DRAW_RESERVED}) {
        // Guards the pairing of the two tests: if one of these rows gained a fill, the main test
        // would execute the command outside a batch.
        ASSERT_FALSE(Rows()[id].fill) << "the draw rows are here";
        // Full fixed size with a matching header, so the expected message concerns the missing
        // batch and not a malformed record.
        std::vector<byte> record(DDI_CMD_SIZES[id], 0);
        reinterpret_cast<GrDdiCommand*>(record.data())->size = u32(record.size());
        reinterpret_cast<GrDdiCommand*>(record.data())->id = id;
        EXPECT_ENGINE_ASSERT(IDxDdiExecute(ContextId(), u32(record.size()), record.data()),
                             "Encountered draw command outside of draw batch")
            << DDI_CMD_NAMES[id];
    }
}

}  // namespace
