/*
 * Stands in for the graphics back ends: it takes the command buffers a device sends, checks their
 * layout, writes each record to a text trace and answers with results a test has scripted.
 * InstallOnly resets both doubles and registers the wanted ones, after which the device reaches
 * them through plain function entries. Execute walks a buffer record by record and RunRecord
 * checks and answers a single one. CREATE_CONTEXT has to come first for most commands, as it
 * supplies the table through which the double calls back into the device. Broken rules are
 * collected as violations instead of stopping the run.
 */
#include "RecordingDdi.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/Img/ImgFmt.h"

namespace GrTest {

namespace {

// Indexed directly by interface id. InstallOnly pairs the external id with index 1 and the other
// with index 2, so these numbers must agree with the id constants, or For would return a different
// double from the one that runs.
RecordingDdi s_doubles[3];

// The driver entry is a plain function pointer with no room for an object, so the double's index
// is built into the function as a template argument.
template <u32 N>
u32 Entry(u32 deviceId, u32 bytes, const void* buffer) {
    return s_doubles[N].Execute(deviceId, bytes, buffer);
}

// Reads startable when the driver is created, not when it is registered, so a test can still clear
// it after InstallOnly. The null entry then plays a driver that fails to start.
template <u32 N>
FGrDdiEntry Create() {
    return s_doubles[N].startable ? Entry<N> : nullptr;
}

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
    // Text beyond 511 characters is cut, since vsnprintf keeps the last byte for the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// Traces show only whether a pointer is set, because real addresses would differ from run to run.
const char* Ptr(const void* p) { return p ? "ptr" : "null"; }

// Views the buffer in place without a copy, so the caller must first make sure that enough bytes
// are left for the type.
template <typename T>
const T& As(const byte* record) {
    return *reinterpret_cast<const T*>(record);
}

}  // namespace

// The id is stored on each access, because a double in the static array does not know its own
// index.
RecordingDdi& RecordingDdi::For(u32 interfaceId) {
    if (interfaceId != GR_DDI_EXTERNAL && interfaceId != GR_DDI_BUILTIN)
        std::abort();
    s_doubles[interfaceId].m_interfaceId = interfaceId;
    return s_doubles[interfaceId];
}

// Both doubles are reset, even one that is not registered, so nothing recorded earlier remains.
// Settings such as startable or capabilities must therefore be made after this call.
void RecordingDdi::InstallOnly(std::initializer_list<u32> interfaceIds) {
    GrDdiUnregisterAll();
    For(GR_DDI_EXTERNAL).Reset();
    For(GR_DDI_BUILTIN).Reset();
    for (u32 id : interfaceIds)
        GrDdiRegister(GrDdiDriver{id, nullptr, id == GR_DDI_EXTERNAL ? Create<1> : Create<2>});
}

void RecordingDdi::Reset() {
    // Assigning a fresh object clears the trace, scripted results, contexts and callback table in
    // one step. The id is the one value that has to survive.
    const u32 id = m_interfaceId;
    *this = RecordingDdi();
    m_interfaceId = id;
}

std::string RecordingDdi::TraceText() const {
    std::string text;
    for (const std::string& line : m_trace)
        text += line + "\n";
    return text;
}

void RecordingDdi::Violation(const std::string& text) { m_violations.push_back(text); }

// These commands are valid without a context: one makes it, one ends it, and the two queries run
// before a device exists.
bool RecordingDdi::NeedsContext(u32 id) const {
    return id != DDI_CMD_CREATE_CONTEXT && id != DDI_CMD_GET_ADAPTER && id != DDI_CMD_GET_DISPLAY_MODE &&
           id != DDI_CMD_DESTROY_CONTEXT;
}

// Each record overwrites the result, so the caller gets that of the last one. A failure followed
// by a successful record is visible only in the trace.
u32 RecordingDdi::Execute(u32 deviceId, u32 bytes, const void* buffer) {
    ++m_calls;
    m_trace.push_back(Fmt("call dev=%u bytes=%u", deviceId, bytes));
    const byte* at = static_cast<const byte*>(buffer);
    const byte* end = at + bytes;
    u32 result = DDI_OK;
    if (!bytes)
        Violation("empty buffer");
    while (at < end) {
        const u32 left = u32(end - at);
        // The header may be read only when it fits completely, so this test has to come first.
        if (left < sizeof(GrDdiCommand)) {
            Violation(Fmt("%u stray bytes at the end", left));
            break;
        }
        const GrDdiCommand& hdr = As<GrDdiCommand>(at);
        // A wrong size leaves no way to find the next record, so the walk ends here. The lower
        // bound also rules out a size of zero, which would keep the loop on the same record.
        if (hdr.size < sizeof(GrDdiCommand) || hdr.size % 4 || hdr.size > left) {
            Violation(Fmt("record size %u with %u bytes left", hdr.size, left));
            break;
        }
        // The size has already been checked, so an unknown command can be skipped. This must
        // happen before the id is used as an index into the name table.
        if (hdr.id >= DDI_CMDS) {
            Violation(Fmt("command id %u", hdr.id));
            result = DDI_UNSUPPORTED;
            at += hdr.size;
            continue;
        }
        // Sizes need only be multiples of 4, so a 20-byte record must be followed by 4 bytes that
        // its own size includes, or the next one starts at 20 instead of 24. The address is
        // tested, so the buffer must begin on a multiple of 8 too.
        if (reinterpret_cast<std::uintptr_t>(at) % 8)
            Violation(Fmt("%s record at an offset that is not a multiple of 8", DDI_CMD_NAMES[hdr.id]));
        u32 advance = hdr.size;
        std::string line;
        // The header size of a batch covers only the batch record. Its total counts that record
        // and the members behind it, so the total decides how far the walk moves on.
        if (hdr.id == DDI_CMD_DRAW_BATCH) {
            const DdiCmdDrawBatch& batch = As<DdiCmdDrawBatch>(at);
            if (hdr.size != sizeof(DdiCmdDrawBatch) || batch.totalBytes < sizeof(DdiCmdDrawBatch) ||
                batch.totalBytes > left) {
                Violation(Fmt("DRAW_BATCH size %u total %u with %u left", hdr.size, batch.totalBytes, left));
                break;
            }
            m_trace.push_back(Fmt("  DRAW_BATCH ambient=0x%08x total=%u", batch.ambient, batch.totalBytes));
            ++m_records;
            const byte* member = at + sizeof(DdiCmdDrawBatch);
            const byte* batchEnd = at + batch.totalBytes;
            while (member < batchEnd) {
                const GrDdiCommand& m = As<GrDdiCommand>(member);
                // Only the contiguous id range from SET_COLLAGE to SET_SHADER may appear inside a
                // batch, each with its exact size. A bad member ends the inner walk, but the outer
                // one still continues behind the batch.
                if (m.id < DDI_CMD_SET_COLLAGE || m.id > DDI_CMD_SET_SHADER || m.size != DDI_CMD_SIZES[m.id] ||
                    m.size > u32(batchEnd - member)) {
                    Violation(Fmt("batch member id %u size %u", m.id, m.size));
                    break;
                }
                ++m_records;
                if (m.id == DDI_CMD_SET_SHADER) {
                    const auto& c = As<DdiCmdSetShader>(member);
                    m_trace.push_back(Fmt("    SET_SHADER shader=%u flags=0x%x", c.shaderId, c.shaderFlags));
                } else if (m.id == DDI_CMD_SET_COLLAGE) {
                    m_trace.push_back(Fmt("    SET_COLLAGE collage=%u", As<DdiCmdSetCollage>(member).collageId));
                } else {
                    const auto& c = As<DdiCmdDraw>(member);
                    std::string draw = Fmt("    %s model=%u sub=%u set=%u constants=%s/%u", DDI_CMD_NAMES[m.id],
                                           c.modelId, c.submodel, c.setId, Ptr(c.constants), c.constantCount);
                    // The longer form is optional, so tests that compare whole traces need not
                    // spell out each draw field.
                    if (traceDrawDetail)
                        draw += Fmt(" geometry=%u frustum=%u flags=0x%x color=0x%08x barrier=%u lights=0x%x pass=%u",
                                    c.geometryId, c.frustumId, c.materialFlags, c.color, c.barrier, c.lightMask,
                                    c.pass);
                    m_trace.push_back(draw);
                }
                member += m.size;
            }
            advance = batch.totalBytes;
            // A batch succeeds regardless of its members. Scripted results and actions are looked
            // up only for records outside batches.
            result = DDI_OK;
        } else {
            // A missing context is noted, but the record is still run and traced.
            if (NeedsContext(hdr.id) && !m_contexts.count(deviceId))
                Violation(Fmt("%s for device %u without a context", DDI_CMD_NAMES[hdr.id], deviceId));
            result = RunRecord(deviceId, at, left, &line);
            // The record has already run, so its checks and side effects happen even when the
            // answer is replaced. One-time results are used up first, then the permanent one
            // applies: 5 and 7 queued over a permanent 9 give 5, 7, 9, 9.
            if (auto once = m_once.find(hdr.id); once != m_once.end() && !once->second.empty()) {
                result = once->second.front();
                once->second.erase(once->second.begin());
            } else if (auto always = m_always.find(hdr.id); always != m_always.end()) {
                result = always->second;
            }
            // Tested after the scripted results, so a scripted failure leaves the device without a
            // context and its later records count as violations.
            if (hdr.id == DDI_CMD_CREATE_CONTEXT && result == DDI_OK) {
                m_contexts.insert(deviceId);
                if (reportOnCreate) {
                    // What the built-in back end reports when it makes its device.
                    for (u32 mode = 0; mode < GR_MODES; ++mode) {
                        // The values are reported for each mode, so the device finds them
                        // whichever mode it is in.
                        m_table.DdiDeviceSetMetric(deviceId, mode, GR_METRIC_ADAPTER_DEVICE, 0x1234, false);
                        m_table.DdiDeviceSetMetric(deviceId, mode, GR_METRIC_ADAPTER_VENDOR, 0x5678, false);
                        m_table.DdiDeviceSetMetric(deviceId, mode, GR_METRIC_CAPABILITIES, capabilities, false);
                        m_table.DdiDeviceSetMetric(deviceId, mode, 19, 2, false);
                        m_table.DdiDeviceSetMetric(deviceId, mode, 20, 2, false);
                        m_table.DdiDeviceSetMetric(deviceId, mode, GR_METRIC_VIDEO_MEMORY, videoMemory, false);
                    }
                }
            }
            // Written only now because the line ends with the final result, after any scripted
            // replacement.
            m_trace.push_back("  " + line + Fmt(" -> %u", result));
            ++m_records;
            // The action runs after the record is traced, so whatever it sends appears behind it.
            // It needs the callback table, which a CREATE_CONTEXT record has already stored by
            // this point.
            if (auto action = m_actions.find(hdr.id); action != m_actions.end() && m_hasTable)
                action->second(m_table, deviceId);
        }
        at += advance;
    }
    // A lost device or a refused batch is not passed on as a return value: the trace shows the
    // code while the caller receives DDI_OK.
    return result == DDI_DEVICE_LOST || result == DDI_BATCH_REFUSED ? u32(DDI_OK) : result;
}

// Checks one record outside a batch, carries out its effect on the double and appends its fields
// to the line. The size is settled before the fields are read, so the cases below can cast freely.
u32 RecordingDdi::RunRecord(u32 deviceId, const byte* record, u32 left, std::string* line) {
    const GrDdiCommand& hdr = As<GrDdiCommand>(record);
    const char* name = DDI_CMD_NAMES[hdr.id];
    u32 expected = DDI_CMD_SIZES[hdr.id];
    // The size of this record depends on its plane count, which is read only if the fixed part is
    // present. Counts of 4 or more give an expected size of 0, which no record can have, so they
    // fail the comparison below.
    if (hdr.id == DDI_CMD_SET_CLIP_PLANES) {
        const u32 count = hdr.size >= sizeof(DdiCmdSetClipPlanes) ? As<DdiCmdSetClipPlanes>(record).count : 0;
        expected = count < 4 ? DdiClipPlanesBytes(count) : 0;
    } else if (hdr.id == DDI_CMD_TEXTURES_NEEDED) {
        // Zero words and counts from 1048576 up are turned into an expected size of 0 as well,
        // which keeps a huge count out of the size calculation.
        const u32 count = hdr.size >= sizeof(DdiCmdTexturesNeeded) ? As<DdiCmdTexturesNeeded>(record).count : 0;
        expected = count && count < (1u << 20) ? DdiTexturesNeededBytes(count) : 0;
    }
    *line = name;
    if (hdr.id == DDI_CMD_DESTROY_WINDOW || hdr.id == DDI_CMD_RESERVED_21 || hdr.id == DDI_CMD_RESERVED_35) {
        Violation(Fmt("%s has no writer", name));
        return DDI_UNSUPPORTED;
    }
    // Draw members belong inside a batch, where Execute handles them itself, so reaching this
    // point means that one was sent on its own.
    if (hdr.id >= DDI_CMD_SET_COLLAGE && hdr.id <= DDI_CMD_SET_SHADER) {
        Violation(Fmt("%s outside a draw batch", name));
        return hdr.id == DDI_CMD_SET_SHADER ? u32(DDI_UNSUPPORTED) : u32(DDI_OK);
    }
    // Returns before the fields are touched, so the trace shows only the name. The mismatch is a
    // violation, not an error for the caller.
    if (hdr.size != expected) {
        Violation(Fmt("%s is %u bytes, expected %u", name, hdr.size, expected));
        return DDI_OK;
    }
    // True when no bytes follow this record in the buffer.
    const bool alone = hdr.size == left;
    switch (hdr.id) {
        case DDI_CMD_BIND_TEXTURE: {
            const auto& c = As<DdiCmdBindTexture>(record);
            if (c.slot >= 3)
                Violation(Fmt("BIND_TEXTURE slot %u", c.slot));
            *line += Fmt(" texture=%d slot=%u", c.textureId, c.slot);
            break;
        }
        case DDI_CMD_CLEAR: {
            const auto& c = As<DdiCmdClear>(record);
            // Only the lowest three bits are defined, so 7 is the largest valid value.
            if (c.flags & ~7u)
                Violation(Fmt("CLEAR flags 0x%x", c.flags));
            *line += Fmt(" flags=%u color=0x%08x", c.flags, c.color);
            break;
        }
        case DDI_CMD_SET_CLIP_PLANES: {
            const auto& c = As<DdiCmdSetClipPlanes>(record);
            if (c.applyNow > 1)
                Violation("SET_CLIP_PLANES apply word");
            *line += Fmt(" now=%u count=%u", c.applyNow, c.count);
            break;
        }
        case DDI_CMD_COPY_TEXTURE: {
            const auto& c = As<DdiCmdCopyTexture>(record);
            *line += Fmt(" source=%d dest=%d", c.sourceId, c.destId);
            break;
        }
        case DDI_CMD_SET_CURSOR: {
            const auto& c = As<DdiCmdSetCursor>(record);
            *line += Fmt(" texture=%d hot=%d,%d", c.textureId, c.hotX, c.hotY);
            // Follows the current capabilities, so the answer changes when a DISABLE_CAPS record
            // has removed the hardware bit.
            if (!(capabilities & DDI_CAPS_HARDWARE))
                return DDI_NOT_AVAILABLE;
            break;
        }
        case DDI_CMD_DESTROY_CONTEXT:
            // Later records for this device are violations until a new context is made. A scripted
            // result does not bring the context back.
            m_contexts.erase(deviceId);
            break;
        case DDI_CMD_DISABLE_CAPS: {
            const auto& c = As<DdiCmdDisableCaps>(record);
            // One allowed bit is enough, and further bits in the word are accepted with it.
            if (!(c.disabledDevCaps & DDI_CAPS_ALLOW_DISABLE))
                Violation(Fmt("DISABLE_CAPS 0x%x names no allowed bit", c.disabledDevCaps));
            *line += Fmt(" caps=0x%x", c.disabledDevCaps);
            // The change belongs to the double rather than to one device, so later adapter queries
            // report the reduced set too.
            capabilities &= ~c.disabledDevCaps;
            u32 mode = 0;
            // The device is told only for its current mode, and not at all while it has none.
            if (m_hasTable && m_table.DdiDeviceGetMode(deviceId, &mode))
                m_table.DdiDeviceSetMetric(deviceId, mode, GR_METRIC_CAPABILITIES, capabilities, false);
            break;
        }
        case DDI_CMD_SET_FOG: {
            const auto& c = As<DdiCmdSetFog>(record);
            if (c.hazeMode > 2)
                Violation(Fmt("SET_FOG mode %u", c.hazeMode));
            *line += Fmt(" mode=%u range0=%g,%g cue=%g", c.hazeMode, c.range0[0], c.range0[1], c.depthCue);
            break;
        }
        case DDI_CMD_GET_DESCRIPTION: {
            const auto& c = As<DdiCmdGetDescription>(record);
            // The first pointer is required. The vendor buffer may be null only when its length is
            // zero.
            if (!c.current || (c.vendorChars && !c.vendor))
                Violation("GET_DESCRIPTION pointers");
            *line += Fmt(" chars=%u", c.vendorChars);
            if (c.current)
                *c.current = descriptionCurrent;
            if (c.vendorChars && c.vendor) {
                u32 n = 0;
                // Room is kept for the terminator: a length of 4 copies at most three characters.
                // Adding 1 on the left avoids subtracting from an unsigned length.
                for (; n + 1 < c.vendorChars && n < vendor.size(); ++n)
                    c.vendor[n] = vendor[n];
                c.vendor[n] = 0;
            }
            break;
        }
        case DDI_CMD_GET_WINDOW: {
            const auto& c = As<DdiCmdGetWindow>(record);
            if (!c.window)
                Violation("GET_WINDOW without an out pointer");
            else
                *c.window = window;
            break;
        }
        case DDI_CMD_WINDOW_COMMAND: {
            const auto& c = As<DdiCmdWindowCommand>(record);
            if (c.command >= DDI_WINDOW_COMMANDS)
                Violation(Fmt("WINDOW_COMMAND %u", c.command));
            *line += Fmt(" op=%u a=%u b=%u", c.command, c.a, c.b);
            break;
        }
        case DDI_CMD_CREATE_CONTEXT: {
            const auto& c = As<DdiCmdCreateContext>(record);
            *line += Fmt(" adapter=%u table=%s", c.adapter, Ptr(c.table));
            if (!c.table) {
                Violation("CREATE_CONTEXT without a table");
                return DDI_NO_DEVICE;
            }
            // The table is copied, so the sender's need not outlive the call. It is stored before
            // the adapter check, so a refused adapter still leaves the callbacks usable.
            std::memcpy(&m_table, c.table, sizeof(m_table));
            m_hasTable = true;
            // The refusal keeps Execute from recording a context for this device.
            if (c.adapter >= adapterCount)
                return DDI_NO_DEVICE;
            break;
        }
        case DDI_CMD_SET_INSTANCING:
            *line += Fmt(" allowed=%u", As<DdiCmdSetInstancing>(record).allowed);
            break;
        case DDI_CMD_MINIMIZE:
        case DDI_CMD_RESET:
            if (!alone)
                Violation(Fmt("%s not sent alone", name));
            break;
        case DDI_CMD_SET_OVERLAY:
            *line += Fmt(" on=%u", As<DdiCmdSetOverlay>(record).on);
            break;
        case DDI_CMD_PRESENT: {
            const auto& c = As<DdiCmdPresent>(record);
            if (c.wasReset > 1)
                Violation("PRESENT reset word");
            *line += Fmt(" reset=%u", c.wasReset);
            break;
        }
        case DDI_CMD_READ_COLOR_BUFFER: {
            const auto& c = As<DdiCmdReadColorBuffer>(record);
            // The format is validated before it is classified, and compressed formats are rejected
            // as a target.
            if (!c.callback || !c.bits || !ImgFmtIsValid(i32(c.format)) ||
                (ImgFmtClassify(EGrFormat(c.format)) & IMG_FMT_COMPRESSED))
                Violation("READ_COLOR_BUFFER fields");
            *line += Fmt(" format=%u size=%ux%u", c.format, c.width, c.height);
            if (c.callback && c.bits) {
                const u32 destDims[2] = {c.width, c.height};
                const u32 sourceDims[2] = {colorWidth, colorHeight};
                // The callback runs before this record returns. With no colour data prepared it
                // receives a null source, while the source size and pitch are still passed.
                c.callback(c.bits, c.format, destDims, colorBits.empty() ? nullptr : colorBits.data(), colorFormat,
                           sourceDims, colorPitch);
            }
            break;
        }
        case DDI_CMD_APPLY_SETTINGS: {
            const auto& c = As<DdiCmdApplySettings>(record);
            *line += Fmt(" dirty=0x%x", c.dirty);
            u32 mode = 0;
            // Reports windowed mode only while the device has no mode, so one that is already set
            // is left alone.
            if (reportModeOnApply && m_hasTable && !m_table.DdiDeviceGetMode(deviceId, &mode))
                m_table.DdiDeviceSetMode(deviceId, GR_MODE_WINDOWED, false);
            break;
        }
        case DDI_CMD_SET_RENDER_TARGET: {
            const auto& c = As<DdiCmdSetRenderTarget>(record);
            if (c.useDepthBuffer > 1)
                Violation("SET_RENDER_TARGET depth word");
            *line += Fmt(" color=%d depth=%d useDepth=%u", c.colorId, c.depthId, c.useDepthBuffer);
            break;
        }
        case DDI_CMD_SET_VIEWPORT: {
            const auto& c = As<DdiCmdSetViewport>(record);
            // The rectangle lies within 0 to 1 with ordered corners, and an empty one such as x0
            // equal to x1 is accepted. The test is written as a negated success, so a NaN, which
            // fails each comparison, is a violation too.
            if (!(0 <= c.x0 && c.x0 <= c.x1 && c.x1 <= 1 && 0 <= c.y0 && c.y0 <= c.y1 && c.y1 <= 1) || c.applyNow > 1)
                Violation("SET_VIEWPORT fields");
            *line += Fmt(" %g,%g,%g,%g now=%u", c.x0, c.y0, c.x1, c.y1, c.applyNow);
            break;
        }
        case DDI_CMD_SET_SHADER_VECTOR: {
            const auto& c = As<DdiCmdSetShaderVector>(record);
            *line += Fmt(" %g,%g,%g,%g", c.v[0], c.v[1], c.v[2], c.w);
            break;
        }
        case DDI_CMD_GET_ADAPTER: {
            const auto& c = As<DdiCmdGetAdapter>(record);
            // Adapter queries come before a device exists, so they use id 0.
            if (deviceId != 0 || !alone)
                Violation("GET_ADAPTER not alone with device id 0");
            *line += Fmt(" adapter=%u chars=%u name=%s caps=%s vidmem=%s", c.adapter, c.nameChars, Ptr(c.name),
                         Ptr(c.capabilities), Ptr(c.videoMemory));
            // The range check comes before the scripted probe result, and either failure leaves
            // the output pointers untouched.
            if (c.adapter >= adapterCount)
                return DDI_NO_DEVICE;
            if (probeResult != DDI_OK)
                return probeResult;
            if (c.capabilities)
                *c.capabilities = capabilities;
            if (c.videoMemory)
                *c.videoMemory = videoMemory;
            if (c.name && c.nameChars) {
                // Cut the same way as the vendor text: a buffer of 8 holds up to seven characters
                // and the terminator.
                u32 n = 0;
                for (; n + 1 < c.nameChars && n < adapterName.size(); ++n)
                    c.name[n] = adapterName[n];
                c.name[n] = 0;
            }
            break;
        }
        case DDI_CMD_GET_DISPLAY_MODE: {
            const auto& c = As<DdiCmdGetDisplayMode>(record);
            if (deviceId != 0 || !alone)
                Violation("GET_DISPLAY_MODE not alone with device id 0");
            *line += Fmt(" adapter=%u mode=%u", c.adapter, c.mode);
            if (c.adapter >= adapterCount)
                return DDI_NO_DEVICE;
            // Marks the end of the list for a caller that counts upwards: with two modes, 0 and 1
            // succeed and 2 is out of range.
            if (c.mode >= modes.size())
                return DDI_OUT_OF_RANGE;
            *c.width = modes[c.mode].width;
            *c.height = modes[c.mode].height;
            *c.colorBits = modes[c.mode].colorBits;
            *c.refreshRate = modes[c.mode].refreshRate;
            break;
        }
        case DDI_CMD_RELEASE_ID: {
            const auto& c = As<DdiCmdReleaseId>(record);
            // Ids start at 1 here, so a zero is a violation.
            if (c.type >= DDI_IDS || !c.id)
                Violation("RELEASE_ID fields");
            *line += Fmt(" type=%u id=%u", c.type, c.id);
            break;
        }
        case DDI_CMD_SET_LIGHT: {
            const auto& c = As<DdiCmdSetLight>(record);
            // Slots run from 0 to 31 and the type is 0 or 1.
            if (c.slot >= 32 || c.type > 1)
                Violation("SET_LIGHT fields");
            *line += Fmt(" slot=%u type=%u", c.slot, c.type);
            break;
        }
        case DDI_CMD_PERF_GRAPH_SAMPLE: {
            const auto& c = As<DdiCmdPerfGraphSample>(record);
            *line += Fmt(" graph=%u sample=%s", c.graphId, Ptr(c.sample));
            break;
        }
        case DDI_CMD_PREPARE_SHADER:
            *line += Fmt(" shader=%u", As<DdiCmdPrepareShader>(record).shaderId);
            break;
        case DDI_CMD_TEXTURE_STATE: {
            const auto& c = As<DdiCmdTextureState>(record);
            *line += Fmt(" state=0x%02x texture=%u", c.state & 0xff, c.textureId);
            break;
        }
        case DDI_CMD_TEXTURES_NEEDED: {
            const auto& c = As<DdiCmdTexturesNeeded>(record);
            // The words follow the fixed part directly. The size check above has matched the count
            // to the record, so the loop stays inside it.
            const u32* words = reinterpret_cast<const u32*>(record + sizeof(DdiCmdTexturesNeeded));
            *line += Fmt(" words=%u", c.count);
            for (u32 i = 0; i < c.count; ++i)
                *line += Fmt(" 0x%x", words[i]);
            break;
        }
        case DDI_CMD_TEXTURE_UPDATE: {
            const auto& c = As<DdiCmdTextureUpdate>(record);
            *line += Fmt(" texture=%u rect=%u,%u,%u,%u", c.textureId, c.x0, c.y0, c.x1, c.y1);
            break;
        }
        default:
            // Reached by a known command of the right size that has no case above.
            Violation(Fmt("unexpected command %s", name));
            break;
    }
    return DDI_OK;
}

}  // namespace GrTest
