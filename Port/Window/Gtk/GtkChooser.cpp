// The open and save choosers as GtkFileChooserDialog, run modally on the
// calling thread: GTK's main context and the layer's own messages are
// served by one loop, so the caller's windows keep painting and its timers
// keep running while their input waits.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>

#include "Core/Basics/Log.h"
#include "Core/Common/Stop.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Gtk/GtkChooser.h"
#include "Port/Window/Tools/FileChooser.h"
#include "Port/Window/Tools/ToolPaint.h"
#include "Port/Window/X11/X11Window.h"

namespace {

std::mutex s_lock;
bool s_tried = false, s_started = false;
std::thread::id s_gtkThread;
std::string s_display;  // the display GTK runs on

// GTK's own diagnostics go to our log.
GLogWriterOutput LogWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    const char* domain = "";
    const char* text = "";
    for (gsize i = 0; i < count; ++i) {
        if (!strcmp(fields[i].key, "GLIB_DOMAIN") && fields[i].length < 0)
            domain = static_cast<const char*>(fields[i].value);
        else if (!strcmp(fields[i].key, "MESSAGE") && fields[i].length < 0)
            text = static_cast<const char*>(fields[i].value);
    }
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO))
        return G_LOG_WRITER_HANDLED;
    LogPrintf(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL) ? LOG_ERROR : LOG_DEBUG, "Gtk: %s: %s", domain,
              text);
    return G_LOG_WRITER_HANDLED;
}

void LogHandler(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
    if (!(level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)))
        LogPrintf(LOG_DEBUG, "Gtk: %s: %s", domain ? domain : "", text ? text : "");
}

void OnGtkConnectionLost(Display* display, void*) {
    // Xlib took the display's lock for an exit that does not come.
    XUnlockDisplay(display);
}

// GTK starts once, on the first thread that asks, on the display of the X11
// backend; true when it runs, this is its thread and the X11 backend runs on
// the same display.
bool StartGtk() {
    std::lock_guard<std::mutex> guard(s_lock);
    Display* ours = PortX11GetDisplay();
    if (!ours)
        return false;  // tried again once the X11 backend runs
    std::string display = DisplayString(ours);
    if (s_tried)
        return s_started && s_gtkThread == std::this_thread::get_id() && display == s_display;
    s_tried = true;
    s_display = display;
    // Without a session bus: no portal, no accessibility bus, no remote
    // file systems, settings kept in memory. A desktop session keeps its own.
    setenv("GTK_USE_PORTAL", "0", 1);
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) {
        setenv("NO_AT_BRIDGE", "1", 0);
        setenv("GIO_USE_VFS", "local", 0);
        setenv("GSETTINGS_BACKEND", "memory", 0);
    }
    g_log_set_writer_func(LogWriter, nullptr, nullptr);
    g_log_set_default_handler(LogHandler, nullptr);
    GdiFontShareMatcher();  // GTK's text goes through the same font matcher
    gdk_set_allowed_backends("x11");
    char arg0[] = "zentorix", arg1[] = "--display";
    char* args[] = {arg0, arg1, display.data(), nullptr};
    char** argv = args;
    int argc = 3;
    // GDK puts in handlers for a broken connection and a failed request
    // that end the process; the layer's own are put back, GTK's connection
    // only goes dead (the layer reports the display's loss through its own),
    // and GTK's failed requests go on to GDK's handler.
    s_started = gtk_init_check(&argc, &argv);
    Display* gtkDisplay = s_started ? GDK_DISPLAY_XDISPLAY(gdk_display_get_default()) : nullptr;
    PortX11TakeBackHandlers(gtkDisplay);
    if (s_started)
        XSetIOErrorExitHandler(gtkDisplay, OnGtkConnectionLost, nullptr);
    if (!s_started) {
        LogPrintf(LOG_ERROR, "FileDialog: GTK could not start on %s; the layer's own chooser is used",
                  display.c_str());
        return false;
    }
    s_gtkThread = std::this_thread::get_id();
    return true;
}

// The innermost modal window of this thread's chooser, with the response
// that confirms it.
struct Modal {
    GtkWidget* dialog;
    gint accept;
    gint response;
    bool done;
    Modal* outer;
};
thread_local Modal* t_modal = nullptr;
thread_local PortFileChooserRequest* t_request = nullptr;

gboolean CustomMatch(const GtkFileFilterInfo* info, gpointer data) {
    if (!t_request || !info->display_name)
        return TRUE;
    return t_request->matches(GPOINTER_TO_UINT(data), info->display_name);
}

void OnResponse(GtkDialog*, gint response, gpointer data) {
    auto* modal = static_cast<Modal*>(data);
    modal->response = response;
    modal->done = true;
}

// The layer's messages while a chooser is open: input for the layer's
// windows waits (is dropped), the rest is dispatched. False when the loop
// must end (display lost, WM_QUIT).
bool PumpLayer(const Modal& modal) {
    // A stop (Ctrl-C, SIGTERM) cancels the chooser: the run ends.
    if (StopPending())
        return false;
    PortMsg msg;
    while (!modal.done && !PortWindowDisplayLost() && PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PortWindowPostQuit(int(i64(msg.wParam)));
            return false;
        }
        if (!ToolIsKey(msg.message) && !ToolIsMouse(msg.message))
            PortWindowDispatch(&msg);
    }
    return !PortWindowDisplayLost();
}

// Also run by GTK's own nested loops (the chooser's error boxes), so the
// layer is served there too; a loop that must end cancels the chooser.
gboolean Tick(gpointer) {
    if (t_modal && !t_modal->done && !PumpLayer(*t_modal)) {
        t_modal->response = GTK_RESPONSE_NONE;
        t_modal->done = true;
    }
    return G_SOURCE_CONTINUE;
}

// Shows a dialog and serves GTK and the layer until it answers: its
// response, GTK_RESPONSE_NONE when the loop had to end first.
gint RunModal(GtkWidget* dialog, gint accept) {
    Modal modal = {dialog, accept, GTK_RESPONSE_NONE, false, t_modal};
    t_modal = &modal;
    const gulong handler = g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), &modal);
    // Escape and the close button answer GTK_RESPONSE_DELETE_EVENT; the
    // window stays until its owner destroys it.
    const gulong keep = g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    // GTK sleeps at most this long, so the layer's messages (posted from
    // other threads, timers) are seen soon.
    const guint tick = g_timeout_add(10, Tick, nullptr);
    while (!modal.done) {
        {
            CToolModalWait wait;
            g_main_context_iteration(nullptr, TRUE);
        }
        while (!modal.done && g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        if (!modal.done && !PumpLayer(modal))
            break;
        if (modal.done && modal.response == GTK_RESPONSE_NONE)
            break;
    }
    g_source_remove(tick);
    g_signal_handler_disconnect(dialog, handler);
    g_signal_handler_disconnect(dialog, keep);
    t_modal = modal.outer;
    return modal.done ? modal.response : GTK_RESPONSE_NONE;
}

// A message box over the chooser: its response.
gint Box(GtkWidget* parent, const std::string& title, GtkMessageType type, GtkButtonsType buttons,
         const std::string& text, gint accept) {
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    const gint answer = RunModal(box, accept);
    gtk_widget_destroy(box);
    return answer;
}

// The chosen name through the layer's rules: true when it is answered,
// false to keep the chooser open.
bool Confirm(GtkWidget* dialog, PortFileChooserRequest& req) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    if (!chosen)
        return false;
    std::string path, reason;
    const PortFileVerdict verdict = req.resolve(chosen, &path, &reason);
    g_free(chosen);
    if (verdict == PortFileVerdict::Folder) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return false;
    }
    if (verdict == PortFileVerdict::Refuse) {
        Box(dialog, req.title, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, reason, GTK_RESPONSE_OK);
        return false;
    }
    struct stat st;
    if (req.save && (req.ofn->flags & OFN_OVERWRITEPROMPT) && stat(path.c_str(), &st) == 0) {
        const std::string question = path.substr(path.rfind('/') + 1) + " already exists.\nReplace it?";
        if (Box(dialog, req.title, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, question, GTK_RESPONSE_YES) !=
            GTK_RESPONSE_YES)
            return false;
    }
    req.answer(path);
    return true;
}

// Makes the chooser a transient of the owner's X window.
void SetOwner(GtkWidget* dialog, PortWnd owner) {
    Display* display;
    Window xowner;
    if (!owner || !PortX11GetWindow(owner, &display, &xowner))
        return;
    GdkDisplay* gdisplay = gtk_widget_get_display(dialog);
    if (!GDK_IS_X11_DISPLAY(gdisplay))
        return;
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdisplay, xowner);
    if (!foreign)
        return;
    gtk_widget_realize(dialog);
    gdk_window_set_transient_for(gtk_widget_get_window(dialog), foreign);
    g_object_set_data_full(G_OBJECT(dialog), "zx-owner", foreign, g_object_unref);
}

PortFileChooserResult Choose(PortFileChooserRequest& req) {
    if (!StartGtk())
        return PortFileChooserResult::Unavailable;
    const bool save = req.save;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        req.title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog)
        return PortFileChooserResult::Unavailable;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);  // asked after the default extension
    gtk_file_chooser_set_current_folder(chooser, req.folder.c_str());
    if (!req.name.empty()) {
        const std::string full = req.folder + (req.folder == "/" ? "" : "/") + req.name;
        struct stat st;
        if (save)
            gtk_file_chooser_set_current_name(chooser, req.name.c_str());
        else if (stat(full.c_str(), &st) == 0)
            gtk_file_chooser_set_filename(chooser, full.c_str());
    }
    for (u32 i = 0; i < req.filters.size(); ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, req.filters[i].text.c_str());
        gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_DISPLAY_NAME, CustomMatch, GUINT_TO_POINTER(i), nullptr);
        gtk_file_chooser_add_filter(chooser, filter);
        if (i == req.filter)
            gtk_file_chooser_set_filter(chooser, filter);
    }
    PortFileChooserRequest* outer = t_request;
    t_request = &req;
    SetOwner(dialog, req.ofn->owner);
    bool accepted = false;
    while (RunModal(dialog, GTK_RESPONSE_ACCEPT) == GTK_RESPONSE_ACCEPT) {
        if (Confirm(dialog, req)) {
            accepted = true;
            break;
        }
    }
    t_request = outer;
    gtk_widget_destroy(dialog);
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    return accepted ? PortFileChooserResult::Accepted : PortFileChooserResult::Cancelled;
}

}  // namespace

void PortToolWindowsInstallGtk() { PortFileDialogSetChooser(Choose); }
void PortToolWindowsRemoveGtk() { PortFileDialogSetChooser(nullptr); }

unsigned long PortGtkChooserXWindow() {
    if (!t_modal || !gtk_widget_get_realized(t_modal->dialog))
        return 0;
    return GDK_WINDOW_XID(gtk_widget_get_window(t_modal->dialog));
}

bool PortGtkChooserRespond(bool accept) {
    if (!t_modal)
        return false;
    if (!accept) {
        // GTK's own boxes over the chooser (run in loops of their own) first.
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            if (GTK_IS_DIALOG(w->data) && w->data != t_modal->dialog && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
        }
        g_list_free(windows);
    }
    gtk_dialog_response(GTK_DIALOG(t_modal->dialog), accept ? t_modal->accept : GTK_RESPONSE_CANCEL);
    return true;
}
