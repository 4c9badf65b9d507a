// The display's modes through RandR, asked over a connection of our own.
//
// The connection is XCB's, not Xlib's: Xlib's extension library keeps the
// records of each extension's connections in lists shared by the process,
// and closing one connection on a thread while another thread's connection
// makes its first record there wrote into freed memory. XCB keeps an
// extension's state with the connection.
#include "Port/D3d9/Gl/GlDisplayModes.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

namespace {

// Divides the dot clock by the dots of one refresh: 148500000 / (2200 * 1125) gives 60.0. The
// result is not rounded, so that frame pacing can tell 59.94 from 60. A mode without timings gives
// 0 instead of a division by zero.
double ExactRefreshOf(const xcb_randr_mode_info_t& m) {
    if (!m.htotal || !m.vtotal) return 0;
    double lines = double(m.vtotal);
    // A double-scanned line is sent twice, which halves the rate; an interlaced refresh carries
    // half the lines, which doubles it.
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) lines *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) lines /= 2;
    return double(m.dot_clock) / (double(m.htotal) * lines);
}

// Adding a half before the cut rounds to the nearest whole hertz: 59.94 becomes 60, and an unknown
// rate stays 0.
u32 RefreshOf(const xcb_randr_mode_info_t& m) { return u32(ExactRefreshOf(m) + 0.5); }

// Replies are the caller's to free.
struct FreeReply {
    // XCB allocates replies with malloc, so they must go back through free, not delete.
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// The screen's outputs and modes: RandR 1.3's current configuration, or
// 1.2's (which may probe the outputs).
struct Resources {
    // Handed back with the later output and CRTC requests, to say which configuration their ids
    // were read from.
    xcb_timestamp_t config = 0;
    std::vector<xcb_randr_output_t> outputs;
    std::vector<xcb_randr_mode_info_t> modes;
};

// `current` may be true only where the server speaks RandR 1.3, which brought that request. On
// failure *out keeps what it had.
bool ReadResources(xcb_connection_t* c, xcb_window_t root, bool current, Resources* out) {
    if (current) {
        Reply<xcb_randr_get_screen_resources_current_reply_t> r(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, root), nullptr));
        if (!r) return false;
        // These pointers lead into the reply, which is freed on return, so both lists are copied
        // out.
        const xcb_randr_output_t* o = xcb_randr_get_screen_resources_current_outputs(r.get());
        const xcb_randr_mode_info_t* m = xcb_randr_get_screen_resources_current_modes(r.get());
        out->config = r->config_timestamp;
        out->outputs.assign(o, o + xcb_randr_get_screen_resources_current_outputs_length(r.get()));
        out->modes.assign(m, m + xcb_randr_get_screen_resources_current_modes_length(r.get()));
        return true;
    }
    Reply<xcb_randr_get_screen_resources_reply_t> r(
        xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr));
    if (!r) return false;
    const xcb_randr_output_t* o = xcb_randr_get_screen_resources_outputs(r.get());
    const xcb_randr_mode_info_t* m = xcb_randr_get_screen_resources_modes(r.get());
    out->config = r->config_timestamp;
    out->outputs.assign(o, o + xcb_randr_get_screen_resources_outputs_length(r.get()));
    out->modes.assign(m, m + xcb_randr_get_screen_resources_modes_length(r.get()));
    return true;
}

// An output's information where it is connected and shows a mode.
Reply<xcb_randr_get_output_info_reply_t> ShowingOutput(xcb_connection_t* c, xcb_randr_output_t output,
                                                       xcb_timestamp_t config) {
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, config), nullptr));
    // A connected output without a CRTC shows nothing. Dropping the reply here lets callers treat
    // it and a failed request alike, as null.
    if (info && (info->connection != XCB_RANDR_CONNECTION_CONNECTED || !info->crtc)) info.reset();
    return info;
}

// Appends the modes as the server lists them, unsorted and perhaps with duplicates;
// GlReadDisplayModes puts them in order. *have stays false when no listed mode is the active one,
// and *current is then left alone.
void ReadModes(xcb_connection_t* c, xcb_window_t root, u32 format, std::vector<D9DisplayMode>* modes,
               D9DisplayMode* current, bool* have) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
    if (!extension || !extension->present) return;  // a request of a missing extension closes the connection
    // 1.6 is the highest version asked for; the answer decides which of the requests below may be
    // sent.
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
    if (!version) return;
    const u32 major = version->major_version, minor = version->minor_version;
    Resources res;
    if ((major > 1 || (major == 1 && minor >= 2)) && ReadResources(c, root, major > 1 || minor >= 3, &res)) {
        // The primary output, else the first connected output with a mode set.
        Reply<xcb_randr_get_output_info_reply_t> out;
        // The primary output is a 1.3 request, so a 1.2 server goes straight to the search below.
        if (major > 1 || minor >= 3) {
            Reply<xcb_randr_get_output_primary_reply_t> primary(
                xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
            if (primary && primary->output) out = ShowingOutput(c, primary->output, res.config);
        }
        // Does not run when the primary output was found, and stops at the first output that shows
        // a mode.
        for (size_t i = 0; !out && i < res.outputs.size(); ++i) out = ShowingOutput(c, res.outputs[i], res.config);
        if (out) {
            // 0 is no mode's id, so if the CRTC request fails the modes are still listed but none
            // is taken as current.
            xcb_randr_mode_t active = 0;
            Reply<xcb_randr_get_crtc_info_reply_t> crtc(
                xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, out->crtc, res.config), nullptr));
            if (crtc) active = crtc->mode;
            const xcb_randr_mode_t* outModes = xcb_randr_get_output_info_modes(out.get());
            const int count = xcb_randr_get_output_info_modes_length(out.get());
            // The output names its modes by id only; sizes and timings are in the screen's list,
            // so the two are joined by id. An id without an entry there is skipped.
            for (int k = 0; k < count; ++k)
                for (const xcb_randr_mode_info_t& info : res.modes) {
                    if (info.id != outModes[k]) continue;
                    // With rates in whole hertz, a 59.94 and a 60.00 Hz mode of one size become
                    // equal, and the caller keeps one of them.
                    D9DisplayMode mode = {info.width, info.height, RefreshOf(info), format};
                    modes->push_back(mode);
                    if (info.id == active) *current = mode, *have = true;
                }
        }
    }
    // Reached with servers older than 1.2, and also when no output shows a mode or the resources
    // could not be read.
    if (modes->empty()) {
        // RandR 1.0: the screen's sizes at its current rate.
        Reply<xcb_randr_get_screen_info_reply_t> config(
            xcb_randr_get_screen_info_reply(c, xcb_randr_get_screen_info(c, root), nullptr));
        if (config) {
            const xcb_randr_screen_size_t* sizes = xcb_randr_get_screen_info_sizes(config.get());
            const int count = xcb_randr_get_screen_info_sizes_length(config.get());
            for (int i = 0; i < count; ++i) {
                D9DisplayMode mode = {u32(sizes[i].width), u32(sizes[i].height), u32(config->rate), format};
                modes->push_back(mode);
                // sizeID is the index of the size in use within this same list.
                if (i == config->sizeID) *current = mode, *have = true;
            }
        }
    }
}

}  // namespace

// The list is emptied first, so a false return leaves it empty, and *current is written only when
// the result is true.
bool GlReadDisplayModes(std::vector<D9DisplayMode>* modes, D9DisplayMode* current) {
    modes->clear();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    // xcb_connect reports failure through the connection's error state, not by null, and a failed
    // connection must still be released.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen named in DISPLAY: ":0.1" gives 1, hence one step. If the list ends
    // earlier, nothing is read and the result is false.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    bool have = false;
    if (screens.rem) {
        const u32 format = screens.data->root_depth == 16 ? u32(D9FMT_R5G6B5) : u32(D9FMT_X8R8G8B8);
        ReadModes(c, screens.data->root, format, modes, current, &have);
    }
    // The screen data belongs to the connection and is gone after this; the modes are copies.
    xcb_disconnect(c);
    // The format is left out because every mode of one call carries the same one. Width decides
    // first: 800x600 at 75 Hz sorts before 1024x768 at 60 Hz.
    auto key = [](const D9DisplayMode& m) { return std::make_tuple(m.width, m.height, m.refreshRate); };
    std::sort(modes->begin(), modes->end(), [&](const D9DisplayMode& a, const D9DisplayMode& b) { return key(a) < key(b); });
    // std::unique drops only neighbouring equals, so it depends on the sort above.
    modes->erase(std::unique(modes->begin(), modes->end(),
                             [&](const D9DisplayMode& a, const D9DisplayMode& b) { return key(a) == key(b); }),
                 modes->end());
    if (modes->empty()) return false;
    // After the sort the last entry is the widest, then the highest, then the fastest mode.
    if (!have) *current = modes->back();
    return true;
}

// Finds the window's middle in root coordinates, then the CRTC whose rectangle holds it. The
// connection stays the caller's and is not closed here.
double GlWindowRefreshRate(void* connectionPtr, unsigned long window) {
    auto* c = static_cast<xcb_connection_t*>(connectionPtr);
    if (!c || xcb_connection_has_error(c)) return 0;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
    if (!extension || !extension->present) return 0;
    // Every reply takes its error along: on the window's connection an error
    // left to the event queue would reach Xlib's handler.
    xcb_generic_error_t* error = nullptr;
    // To be called after each reply: it frees the error that came with it and clears the pointer
    // for the next request, then tells whether there was a reply.
    auto ok = [&](const void* reply) {
        std::free(error);
        error = nullptr;
        return reply != nullptr;
    };
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), &error));
    // The current configuration, which asks no output to be probed, is 1.3's.
    if (!ok(version.get()) || (version->major_version == 1 && version->minor_version < 3)) return 0;
    const xcb_window_t w = xcb_window_t(window);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), &error));
    if (!ok(geometry.get())) return 0;
    const xcb_window_t root = geometry->root;
    // The geometry's own position is relative to the parent, which may be a window manager's
    // frame, so the server converts the middle. A 1280x720 window at (1920, 0) on the root gives
    // (2560, 360).
    Reply<xcb_translate_coordinates_reply_t> middle(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, w, root, i16(geometry->width / 2), i16(geometry->height / 2)), &error));
    if (!ok(middle.get())) return 0;
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), &error));
    if (!ok(res.get())) return 0;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(res.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> asked;
    // All requests go out before the first reply is awaited, which costs about one round trip
    // instead of one for each CRTC.
    for (int i = 0; i < crtcCount; ++i) asked.push_back(xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp));
    double first = 0, shown = 0;
    bool anyShown = false, inside = false;
    // The loop skips but never breaks off, so each cookie's reply is collected and none stays
    // queued on the window's connection.
    for (xcb_randr_get_crtc_info_cookie_t cookie : asked) {
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(c, cookie, &error));
        if (!ok(crtc.get()) || !crtc->mode) continue;
        double rate = 0;
        for (int m = 0; m < modeCount; ++m)
            if (modes[m].id == crtc->mode) rate = ExactRefreshOf(modes[m]);
        // A flag marks the first active CRTC, since its rate may itself be 0.
        if (!anyShown) first = rate, anyShown = true;
        const int x = middle->dst_x, y = middle->dst_y;
        // The right and bottom edges are exclusive: an output 1920 wide at x 0 holds 0 to 1919,
        // and 1920 belongs to its neighbour. With mirrored outputs the first match counts.
        if (!inside && x >= crtc->x && x < crtc->x + int(crtc->width) && y >= crtc->y &&
            y < crtc->y + int(crtc->height))
            shown = rate, inside = true;
    }
    // An output that holds the middle but has no known rate gives 0, not the first output's rate.
    return inside ? shown : first;
}
