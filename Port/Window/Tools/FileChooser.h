// The file choosers' request as another chooser takes it over: the desktop's
// own chooser (a target of its own) registers here, and the layer hands it
// each chooser that no scripted answer took, keeping its own rules for the
// name that comes back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Port/Window/Tools/Dialogs.h"

struct PortFileChooserFilter {
    std::string text;                   // UTF-8
    std::vector<std::string> patterns;  // UTF-8, matched without case; "*" matches every name
};

enum class PortFileVerdict { Accept, Folder, Refuse };

struct PortFileChooserRequest {
    PortOpenFileName* ofn;
    bool save;
    std::string title;   // UTF-8, never empty
    std::vector<PortFileChooserFilter> filters;
    u32 filter;          // index of the filter shown first
    std::string folder;  // absolute folder to start in
    std::string name;    // the initial name (UTF-8, may be empty)
    // Whether a name (no folder) passes one of the filters.
    std::function<bool(u32 filter, const std::string& name)> matches;
    // The chooser's rules applied to a chosen absolute path: the path to
    // answer (default extension added), a folder, or a refusal with a
    // reason (UTF-8). Replacing an existing file is asked by the caller
    // where ofn->flags want it.
    std::function<PortFileVerdict(const std::string& chosen, std::string* path, std::string* reason)> resolve;
    // Writes the answer into ofn and remembers its folder.
    std::function<void(const std::string& path)> answer;
};

enum class PortFileChooserResult { Accepted, Cancelled, Unavailable };

// Unavailable sends the request on to the layer's own chooser.
typedef PortFileChooserResult (*FPortFileChooser)(PortFileChooserRequest& request);
// Null removes it.
void PortFileDialogSetChooser(FPortFileChooser chooser);
