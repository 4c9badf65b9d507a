// Performance graphs: id objects of driver-interface type 7 that describe one
// on-screen graph (a title, named and coloured series, the value range of its
// vertical axis and up to 32 named toggles). Each sample travels to the
// driver as command 34, which carries the address of the graph's own sample
// array; the driver's overlay draws it and writes toggle changes back
// through DdiPerfGraphSetToggle.
//
// Graphs belong to the thread that drives the graphics engine; the up-calls
// arrive on it inside a queue flush.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrId.h"
#include "Services/Handle/Handle.h"

typedef HHandle HGrPerfGraph;

constexpr u32 GR_PERF_GRAPH_MAX_TOGGLES = 32;

class CIGrPerfGraph : public CIGrIdObject {
public:
    CIGrPerfGraph() : CIGrIdObject(DDI_ID_PERFGRAPH) {}
    ~CIGrPerfGraph() override;

    u32  GetToggle() const { return m_toggleMask; }
    void SetToggle(u32 mask) { m_toggleMask = mask; }

    wchar*             m_title = nullptr;
    TArray<wchar*, 4>  m_seriesNames;
    TArray<u32, 4>     m_seriesColors;
    float              m_range[2] = {};
    TArray<wchar*, 4>  m_toggleNames;
    u32                m_toggleMask = 0xFFFFFFFFu;  // every bit on, whatever the toggle count
    TArray<float, 4>   m_sample;
};

// Engine form: a new graph with one reference; everything is copied and
// nothing is checked.
CIGrPerfGraph* IGrPerfGraphCreate(const wchar* title, u32 seriesCount, const wchar* const* seriesNames,
                                  const u32* seriesColors, const float range[2], u32 toggleCount,
                                  const wchar* const* toggleNames);
// Copies the values (series count floats) and queues command 34 to the
// active device (an engine check without one). The command points at the
// graph's own array, so the graph is kept (and its id with it) until that
// device's queues have been flushed: a graph closed in between cannot free
// the array, nor hand its id to a new graph that the driver would then read
// the old array for.
void IGrPerfGraphAddSample(CIGrPerfGraph* graph, const float* values);
// The same to a given device (an open one).
void IGrPerfGraphAddSampleTo(u32 deviceId, CIGrPerfGraph* graph, const float* values);
// The end of a queue flush of a device: the graphs kept for its samples are
// let go (the device calls it).
void IGrPerfGraphFlushDone(u32 deviceId);
// The graphs kept that way, over all devices (for tests).
u32  IGrPerfGraphKeptCount();
u32  IGrPerfGraphGetToggle(const CIGrPerfGraph* graph);

// Handle forms ("HGrPerfGraph", key 'grpg'); create checks its arguments.
HGrPerfGraph GrPerfGraphCreate(const wchar* title, u32 seriesCount, const wchar* const* seriesNames,
                               const u32* seriesColors, const float range[2], u32 toggleCount,
                               const wchar* const* toggleNames);
void GrPerfGraphAddSample(HGrPerfGraph graph, const float* values);
u32  GrPerfGraphGetToggle(HGrPerfGraph graph);

// Up-calls 22 and 23. GetInfo answers a series count and a toggle count of 0
// for an id that names no graph; the pointers point into the graph.
void DdiPerfGraphGetInfo(u32 graphId, const wchar** title, u32* seriesCount, const wchar* const** seriesNames,
                         const u32** seriesColors, float range[2], u32* toggleCount,
                         const wchar* const** toggleNames, u32* toggleMask);
void DdiPerfGraphSetToggle(u32 graphId, u32 toggleMask);

// Puts the graph operations into the device's service table (the device
// makes its three graphs through it).
void GrPerfGraphInstall();
