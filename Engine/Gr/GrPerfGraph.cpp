// Performance graphs: creation, samples as command 34, the toggle mask and
// the two up-calls the driver's overlay uses.
#include "Engine/Gr/GrPerfGraph.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrServices.h"

namespace {

// A graph referenced by a sample command waiting in a device's queue.
struct PendingGraph {
    // The device whose flush ends the wait; the same graph can wait on several devices, with one
    // entry and one reference for each.
    u32 deviceId;
    CIGrPerfGraph* graph;  // one reference
};
// Holds at most one entry per pair of device and graph, however many samples are queued.
// IGrPerfGraphAddSampleTo fills it and IGrPerfGraphFlushDone empties it.
TArray<PendingGraph> s_pending;

}  // namespace

// The graph owns the title and every name as separate StrDup copies, so these go first, while the
// arrays that hold their pointers still exist.
CIGrPerfGraph::~CIGrPerfGraph() {
    MemFree(m_title);
    for (wchar* name : m_seriesNames)
        MemFree(name);
    for (wchar* name : m_toggleNames)
        MemFree(name);
    m_sample.Free();
    m_toggleNames.Free();
    m_seriesColors.Free();
    m_seriesNames.Free();
}

CIGrPerfGraph* IGrPerfGraphCreate(const wchar* title, u32 seriesCount, const wchar* const* seriesNames,
                                  const u32* seriesColors, const float range[2], u32 toggleCount,
                                  const wchar* const* toggleNames) {
    auto* graph = new CIGrPerfGraph;
    // This is the reference the caller receives and has to release.
    graph->AddRef();
    graph->m_title = StrDup(title);
    graph->m_seriesNames.SetCount(seriesCount);
    graph->m_seriesColors.SetCount(seriesCount);
    // The array gets its final size here and is not resized later, which keeps the address carried
    // by queued commands valid for the life of the graph.
    graph->m_sample.SetCount(seriesCount);
    for (u32 i = 0; i < seriesCount; ++i) {
        graph->m_seriesNames[i] = StrDup(seriesNames[i]);
        graph->m_seriesColors[i] = seriesColors[i];
        graph->m_sample[i] = 0.0f;
    }
    graph->m_range[0] = range[0];
    graph->m_range[1] = range[1];
    graph->m_toggleNames.SetCount(toggleCount);
    for (u32 i = 0; i < toggleCount; ++i)
        graph->m_toggleNames[i] = StrDup(toggleNames[i]);
    return graph;
}

void IGrPerfGraphAddSample(CIGrPerfGraph* graph, const float* values) {
    const i32 device = IGrDeviceGetActiveId();
    // A negative id means that no device is active; the check has to come before the cast, which
    // would turn it into a large unsigned id.
    ASSERTMSG(device >= 0, "device");
    IGrPerfGraphAddSampleTo(u32(device), graph, values);
}

void IGrPerfGraphAddSampleTo(u32 device, CIGrPerfGraph* graph, const float* values) {
    // The length fixed at creation decides how much is read, so values must hold one float for
    // each series.
    const u32 count = graph->m_sample.Count();
    for (u32 i = 0; i < count; ++i)
        graph->m_sample[i] = values[i];
    auto* cmd = static_cast<DdiCmdPerfGraphSample*>(
        IGrDeviceAllocCommandById(device, GR_QUEUE_RENDER, sizeof(DdiCmdPerfGraphSample)));
    cmd->hdr.id = DDI_CMD_PERF_GRAPH_SAMPLE;
    cmd->graphId = u32(graph->m_id);
    cmd->pad = 0;
    // Commands share the one array instead of carrying their own copy. Two samples queued before a
    // flush, say 1.0 and then 2.0, leave both commands pointing at 2.0.
    cmd->sample = graph->m_sample.Ptr();
    // An entry from an earlier sample already keeps the graph alive until this device's flush, so
    // a second reference is not needed.
    for (const PendingGraph& p : s_pending)
        if (p.deviceId == device && p.graph == graph)
            return;
    // Taken for the list entry, and given back by IGrPerfGraphFlushDone for the same device.
    graph->AddRef();
    s_pending.Add(PendingGraph{device, graph});
}

u32 IGrPerfGraphKeptCount() { return s_pending.Count(); }

// Works in two passes: the first moves the device's graphs from the pending list to a local one,
// the second releases them. The list is therefore consistent again before any graph destructor can
// run.
void IGrPerfGraphFlushDone(u32 deviceId) {
    // Taken out of the list first: a graph let go here releases its id,
    // which queues a command for the next flush.
    TArray<CIGrPerfGraph*> done;
    for (u32 i = 0; i < s_pending.Count();) {
        if (s_pending[i].deviceId == deviceId) {
            done.Add(s_pending[i].graph);
            // Fills the gap with the last entry and leaves i where it is, so the moved entry is
            // examined too. With A and C waiting on device 0 and B on device 1, a flush of device
            // 0 turns [A, B, C] into [C, B] and then [B].
            s_pending[i] = s_pending[s_pending.Count() - 1];
            s_pending.SetCount(s_pending.Count() - 1);
        } else {
            ++i;
        }
    }
    for (CIGrPerfGraph* graph : done)
        graph->Release();
    done.Free();
    // Gives the storage back once no device has a sample waiting; the next sample allocates it
    // again.
    if (!s_pending.Count())
        s_pending.Free();
}

u32 IGrPerfGraphGetToggle(const CIGrPerfGraph* graph) { return graph->GetToggle(); }

// ---------------------------------------------------------------------------
// Handle forms
// ---------------------------------------------------------------------------

static CIGrPerfGraph* FromHandle(HGrPerfGraph handle) {
    auto* ptr = HandleGetAs<CIGrPerfGraph>(handle, HANDLE_KEY_PERF_GRAPH);
    ASSERTMSG(ptr, "ptr");
    return ptr;
}

HGrPerfGraph GrPerfGraphCreate(const wchar* title, u32 seriesCount, const wchar* const* seriesNames,
                               const u32* seriesColors, const float range[2], u32 toggleCount,
                               const wchar* const* toggleNames) {
    // The engine form below copies without looking, so bad arguments must stop here. The toggle
    // names are not checked, because a graph with a toggle count of 0 never reads them.
    ASSERTMSG(title, "title");
    ASSERTMSG(seriesCount, "seriesCount");
    ASSERTMSG(seriesNames, "seriesName");
    ASSERTMSG(seriesColors, "seriesColor");
    // The toggle state is a single 32-bit mask, which has no room for more.
    ASSERTMSG(toggleCount <= GR_PERF_GRAPH_MAX_TOGGLES, "toggleCount <= 32");
    CIGrPerfGraph* graph =
        IGrPerfGraphCreate(title, seriesCount, seriesNames, seriesColors, range, toggleCount, toggleNames);
    // Has to come before the Release: the creation reference is what keeps the graph alive until
    // the handle holds its own.
    HGrPerfGraph handle = HandleCreate(graph, HANDLE_TYPE_PERF_GRAPH, HANDLE_KEY_PERF_GRAPH, nullptr, nullptr);
    graph->Release();  // the handle holds the only reference
    return handle;
}

void GrPerfGraphAddSample(HGrPerfGraph graph, const float* values) { IGrPerfGraphAddSample(FromHandle(graph), values); }

u32 GrPerfGraphGetToggle(HGrPerfGraph graph) { return FromHandle(graph)->GetToggle(); }

// ---------------------------------------------------------------------------
// Up-calls
// ---------------------------------------------------------------------------

void DdiPerfGraphGetInfo(u32 graphId, const wchar** title, u32* seriesCount, const wchar* const** seriesNames,
                         const u32** seriesColors, float range[2], u32* toggleCount,
                         const wchar* const** toggleNames, u32* toggleMask) {
    // For an unknown id only the two counts are written. The caller must look at them before using
    // the title, the range, the mask or the name pointers, which keep whatever they held.
    if (!IdMgrIsValid(DDI_ID_PERFGRAPH, graphId)) {
        *seriesCount = 0;
        *toggleCount = 0;
        return;
    }
    auto* graph = IGrIdObjectFromIdAs<CIGrPerfGraph>(DDI_ID_PERFGRAPH, graphId);
    *title = graph->m_title;
    *seriesCount = graph->m_seriesNames.Count();
    *seriesNames = graph->m_seriesNames.Ptr();
    *seriesColors = graph->m_seriesColors.Ptr();
    // The range is copied by value, unlike the title and the arrays, whose pointers hold only as
    // long as the graph lives.
    range[0] = graph->m_range[0];
    range[1] = graph->m_range[1];
    *toggleCount = graph->m_toggleNames.Count();
    *toggleNames = graph->m_toggleNames.Ptr();
    *toggleMask = graph->m_toggleMask;
}

// Replaces the whole mask, so the caller passes the state of all toggles and not only the changed
// one. The id must name a live graph, as it is looked up without the test that the info call
// makes.
void DdiPerfGraphSetToggle(u32 graphId, u32 toggleMask) {
    IGrIdObjectFromIdAs<CIGrPerfGraph>(DDI_ID_PERFGRAPH, graphId)->SetToggle(toggleMask);
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

static CRefObject* ServiceCreate(const wchar* title, u32 seriesCount, const wchar* const* seriesNames,
                                 const u32* seriesColors, const float range[2], u32 toggleCount,
                                 const wchar* const* toggleNames) {
    // Goes to the engine form, so the arguments are not checked, and the device owns the one
    // reference it gets back.
    return IGrPerfGraphCreate(title, seriesCount, seriesNames, seriesColors, range, toggleCount, toggleNames);
}
// The device's own graphs go with the frame of the device that ended it: its
// next flush lets them go. Sent to the active device instead, they (and the
// commands) would wait for that one's flush, which a device kept open and
// not drawn on never makes, however many devices come and go meanwhile.
static void ServiceAddSample(u32 deviceId, CRefObject* graph, const float* values) {
    // The cast is not verified at run time: the object must be one that ServiceCreate returned.
    IGrPerfGraphAddSampleTo(deviceId, static_cast<CIGrPerfGraph*>(graph), values);
}
static u32 ServiceGetToggle(CRefObject* graph) { return static_cast<CIGrPerfGraph*>(graph)->GetToggle(); }

void GrPerfGraphInstall() {
    // Starts from a copy of the current table and changes three entries, so services installed by
    // others stay in place.
    GrServices services = GrServicesGet();
    services.perfGraphCreate = ServiceCreate;
    services.perfGraphAddSample = ServiceAddSample;
    services.perfGraphGetToggle = ServiceGetToggle;
    GrServicesSet(&services);
}
