// A text-services framework as the input-method client reaches it: document
// focus, the current input language, the open-state compartments, UI
// elements (candidate lists and readings) by id, composition termination,
// the framework's message pump and keystroke manager. On Linux the
// input-method daemons take its place (Port/Ime/Daemon: IBus, Fcitx 5); tests
// install a fake.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Port/Window/Window.h"

constexpr u32 PORT_TSF_ELEMENT_OTHER = 0;
constexpr u32 PORT_TSF_ELEMENT_CANDIDATES = 1;
constexpr u32 PORT_TSF_ELEMENT_READING = 2;
constexpr u32 PORT_TSF_COMPARTMENT_OPEN = 0;    // the keyboard open/close state
constexpr u32 PORT_TSF_COMPARTMENT_KOREAN = 1;  // Korean input mode
constexpr u32 TF_CLUIE_PAGEINDEX = 8;

// What a daemon back end reports to the client, on the window thread (from
// the back end's Peek, Get, KeyDown and KeyUp): the calls the framework's own
// sinks make, and the edits its text service would make through the text
// store (the pre-edit replaces the composition, a commit ends it).
class IPortTextServicesSink {
public:
    virtual void OnCompartmentChange(u32 which) = 0;
    virtual void OnActivated(bool textProcessor, u32 langId) = 0;
    virtual void BeginUIElement(u32 id, bool* show) = 0;
    virtual void UpdateUIElement(u32 id) = 0;
    virtual void EndUIElement(u32 id) = 0;
    // The pre-edit (empty: none) with the caret in it.
    virtual void Preedit(const wchar* text, u32 count, u32 caret) = 0;
    virtual void Commit(const wchar* text, u32 count) = 0;
    // The daemon deletes text around the caret: `chars` characters (a
    // surrogate pair is one) from `offset` characters off the caret.
    virtual void DeleteSurrounding(i32 offset, u32 chars) = 0;
    // The daemon went away: every element it had open is ended first.
    virtual void Lost() = 0;

protected:
    ~IPortTextServicesSink() = default;
};

class IPortTextServices {
public:
    // The sink of a back end that reports through one (null: none).
    virtual void Advise(IPortTextServicesSink*) {}
    // The text around the caret for the daemon (UTF-16 positions).
    virtual void SurroundingText(const wchar*, u32 /*count*/, u32 /*cursor*/, u32 /*anchor*/) {}
    // The managers and sinks; false: the framework does not start.
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Activation for the window (UI elements only: the engine draws them).
    virtual bool Activate(PortWnd window) = 0;
    // Focus on the text document (entry on) or the empty one (entry off).
    virtual void FocusDocument(bool text) = 0;
    virtual bool CurrentLanguage(u32* langId) = 0;
    virtual bool Compartment(u32 which, i32* value) = 0;
    virtual u32 ElementKind(u32 id) = 0;
    // The candidate element is the one of the Simplified Chinese system
    // method that shows its own selection.
    virtual bool ElementIsSystemPinyin(u32 id) = 0;
    virtual bool CandidateUpdatedFlags(u32 id, u32* flags) = 0;
    virtual bool CandidateCount(u32 id, u32* count) = 0;
    virtual bool CandidateSelection(u32 id, u32* selection) = 0;
    virtual bool CandidateCurrentPage(u32 id, u32* page) = 0;
    virtual bool CandidatePageIndex(u32 id, TArray<u32>* starts) = 0;
    virtual bool CandidateSetPageIndex(u32 id, const u32* starts, u32 count) = 0;
    virtual bool CandidateString(u32 id, u32 index, TArray<wchar>* text) = 0;
    virtual bool CandidateAbort(u32 id) = 0;
    virtual bool CandidateSelect(u32 id, u32 index) = 0;
    // The reading: null string (false), vertical order, error index.
    virtual bool Reading(u32 id, TArray<wchar>* text, bool* vertical, i32* error) = 0;
    virtual bool TerminateComposition() = 0;
    virtual bool Peek(PortMsg* msg, int* found) = 0;
    virtual bool Get(PortMsg* msg, int* result) = 0;
    virtual bool KeyDown(const PortMsg* msg, bool* eaten) = 0;
    virtual bool KeyUp(const PortMsg* msg, bool* eaten) = 0;

protected:
    ~IPortTextServices() = default;
};

void PortTextServicesSetBackend(IPortTextServices* backend);
IPortTextServices* PortTextServicesGetBackend();
