// RecordingDdi: a driver interface for tests.
//
// It reads every buffer the graphics core sends the way a back end does,
// checks each record's size and fields against GrDdi.h, keeps a readable
// trace, answers the adapter probe and the queries as configured, calls chosen
// up-calls when chosen commands run, and returns chosen results. One instance
// per interface id (1 and 2), each behind its own entry function.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Engine/Gr/GrDdi.h"

namespace GrTest {

class RecordingDdi {
public:
    // The double registered under an interface id (1 or 2).
    static RecordingDdi& For(u32 interfaceId);
    // Forgets every driver, resets both doubles and registers the given ones
    // in this order (probe order).
    static void InstallOnly(std::initializer_list<u32> interfaceIds);

    void Reset();

    // Configuration.
    u32 probeResult = DDI_OK;                       // answer to command 30 within range
    u32 capabilities = DDI_CAPS_HARDWARE | DDI_CAPS_ALWAYS;
    u32 adapterCount = 1;
    u32 videoMemory = 256u << 20;
    std::u16string adapterName = u"Recording adapter";
    bool startable = true;                          // false: the entry cannot be resolved (answers 5)
    bool reportModeOnApply = true;                  // command 19 reports windowed when no mode is set
    bool reportOnCreate = true;                     // command 12 reports metrics 16-20 and 23 for every mode
    bool traceDrawDetail = false;                  // draw lines also show ids, flags, barrier, lights, pass
    GrWindowHandle window = 0x1234;
    u32 descriptionCurrent = 1;
    std::u16string vendor = u"recording";
    struct Mode { u32 width, height, colorBits, refreshRate; };
    std::vector<Mode> modes = {{640, 480, 24, 60}, {800, 600, 24, 60}};
    // Colour buffer command 18 reads from (empty: null source bits).
    u32 colorFormat = 3;                            // XRGB 8888
    u32 colorWidth = 0, colorHeight = 0, colorPitch = 0;
    std::vector<byte> colorBits;

    // The result the next command with this id answers (once), or always.
    void FailNext(u32 cmd, u32 result) { m_once[cmd].push_back(result); }
    void SetResult(u32 cmd, u32 result) { m_always[cmd] = result; }
    // Runs when a command with this id executes (after its own handling):
    // calls up-calls through the copied table.
    void OnCommand(u32 cmd, std::function<void(const DdiCallbackTable&, u32 deviceId)> action) {
        m_actions[cmd] = std::move(action);
    }

    // What happened.
    const std::vector<std::string>& Trace() const { return m_trace; }
    std::string TraceText() const;
    void ClearTrace() { m_trace.clear(); }
    const std::vector<std::string>& Violations() const { return m_violations; }
    u32 CallCount() const { return m_calls; }
    u32 RecordCount() const { return m_records; }
    bool HasContext(u32 deviceId) const { return m_contexts.count(deviceId) != 0; }
    u32 ContextCount() const { return u32(m_contexts.size()); }
    const DdiCallbackTable* Table() const { return m_hasTable ? &m_table : nullptr; }

    u32 Execute(u32 deviceId, u32 bytes, const void* buffer);

private:
    u32 RunRecord(u32 deviceId, const byte* record, u32 size, std::string* line);
    void Violation(const std::string& text);
    bool NeedsContext(u32 id) const;

    u32 m_interfaceId = 0;
    std::map<u32, std::vector<u32>> m_once;
    std::map<u32, u32> m_always;
    std::map<u32, std::function<void(const DdiCallbackTable&, u32)>> m_actions;
    std::vector<std::string> m_trace;
    std::vector<std::string> m_violations;
    std::set<u32> m_contexts;
    DdiCallbackTable m_table{};
    bool m_hasTable = false;
    u32 m_calls = 0;
    u32 m_records = 0;
};

}  // namespace GrTest
