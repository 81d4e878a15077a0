/*
 * Turns JSON requests into GTK file choosers and message boxes, shows a page's alert and confirm
 * popups, opens a path or URL with the default handler and sends desktop notifications. Dialogs do
 * not block: their state goes on the heap in a call struct, answer_through ties it to both the
 * response signal and the application's end, and the response handler passes on the answer and
 * frees struct and dialog. Launching and notifying instead report failure through the returned
 * Status.
 */
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gio/gio.h>

#include <fmt/format.h>

#include "base/uri.hpp"
#include "shell/gtk/shell.hpp"

namespace shell::gtk {
namespace {

// A missing key and a value of another type both give the empty string, so a malformed argument
// reads as one not given.
std::string text_arg(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A path the page names: a file:// URI is the form of one that is not UTF-8.
std::string path_arg(const Json& args, const char* key) {
    return uri::local_path(text_arg(args, key));
}

bool bool_arg(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// GTK 3's glob patterns are case-sensitive; each letter becomes a class of both its cases.
std::string extension_pattern(std::string_view extension) {
    // With the prefix below, a lone "*" would become "*.*" and miss names without a dot.
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    // "mp4" gives "*.[mM][pP]4": the digit has no second case and is added as it is. The casts to
    // unsigned char are needed because tolower and toupper are undefined for negative char values.
    for (const char c : extension) {
        const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (lower == upper)
            pattern += c;
        else
            pattern += fmt::format("[{}{}]", lower, upper);
    }
    return pattern;
}

// Answers one path or null when multiple is off, an array when it is on. In folder mode, entries
// that are not existing directories are dropped first, so a missing "/a" followed by an existing
// "/b" answers "/b" with multiple off.
Json chooser_answer(const std::vector<std::string>& paths, bool multiple, bool folders) {
    Json chosen = Json::array();
    for (const auto& path : paths) {
        std::error_code error;
        if (!folders || std::filesystem::is_directory(path, error))
            chosen.push_back(path);
    }
    if (!multiple)
        return chosen.empty() ? Json(nullptr) : chosen.front();
    // Folders that all turned out missing answer as cancelled.
    return folders && chosen.empty() ? Json(nullptr) : chosen;
}

// Tries defaultPath itself, then its parent, then the folder named by startIn, then home. For
// "/home/u/clip.mp4", a file or not yet there, an existing "/home/u" is returned. Relative paths
// are passed over, as they would depend on the working directory.
std::string start_folder(const Json& args) {
    const auto is_folder = [](const std::filesystem::path& path) {
        std::error_code error;
        return !path.empty() && path.is_absolute() && std::filesystem::is_directory(path, error);
    };
    const std::filesystem::path given(path_arg(args, "defaultPath"));
    if (is_folder(given))
        return given.string();
    if (is_folder(given.parent_path()))
        return given.parent_path().string();
    static constexpr std::pair<std::string_view, GUserDirectory> kUserFolders[] = {
        {"music", G_USER_DIRECTORY_MUSIC}, {"videos", G_USER_DIRECTORY_VIDEOS}};
    const auto hint = text_arg(args, "startIn");
    // g_get_user_special_dir returns null where no such folder is configured, and a configured one
    // may be gone; both cases fall through to home.
    for (const auto& [name, folder] : kUserFolders)
        if (hint == name)
            if (const char* path = g_get_user_special_dir(folder); path && is_folder(path))
                return path;
    return g_get_home_dir();
}

namespace {

// filters: [{name, extensions: ["mp4", …]}], matched without regard to case

void add_filters(GtkFileChooser* chooser, const Json& args) {
    const auto it = args.find("filters");
    if (it == args.end() || !it->is_array())
        return;
    for (const auto& entry : *it) {
        if (!entry.is_object())
            continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_arg(entry, "name").c_str());
        if (const auto ext = entry.find("extensions"); ext != entry.end() && ext->is_array())
            for (const auto& pattern : *ext)
                if (pattern.is_string())
                    gtk_file_filter_add_pattern(
                        filter, extension_pattern(pattern.get<std::string>()).c_str());
        // A new filter carries a floating reference, which the chooser takes over here, so nothing
        // is left to unreference.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A defaultPath that is itself a folder needs only the first step. When saving, its last component
// is proposed as the name even if no such file exists: "/home/u/clip.mp4" opens an existing
// "/home/u" with "clip.mp4" filled in. When opening, only an existing file is preselected.
void apply_default_path(GtkFileChooser* chooser, const Json& args, bool saving) {
    gtk_file_chooser_set_current_folder(chooser, start_folder(args).c_str());
    const auto path = path_arg(args, "defaultPath");
    std::error_code error;
    if (path.empty() || std::filesystem::is_directory(path, error))
        return;
    const std::filesystem::path file(path);
    if (saving)
        gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
    else if (std::filesystem::exists(file, error))
        gtk_file_chooser_set_filename(chooser, path.c_str());
}

// What a response handler needs once the function that opened the dialog has returned. The handler
// deletes it, so it must run only once per dialog. app is held by reference and must outlive the
// open dialog.
struct DialogCall {
    GtkApp& app;
    Responder responder;
    bool multiple = false;
    bool folders = false;
    bool saving = false;
};

// Connects `respond` to the dialog's answer. Ending the application answers the still open
// dialog "cancelled" through the same handler, so its caller always hears back.
template <typename Dialog>
void answer_through(GtkApp& app, Dialog* dialog, void (*respond)(Dialog*, gint, gpointer),
                    gpointer call) {
    g_signal_connect(dialog, "response", G_CALLBACK(respond), call);
    app.keep_dialog(dialog, [dialog, respond, call] {
        // respond frees call, so the signal is disconnected first; a later response would arrive
        // with a dangling pointer.
        g_signal_handlers_disconnect_by_data(dialog, call);
        // The native dialog's handler only drops a reference, so hiding is done here; the
        // GtkDialog handlers destroy their widget.
        if constexpr (std::is_same_v<Dialog, GtkNativeDialog>)
            gtk_native_dialog_hide(dialog);
        respond(dialog, GTK_RESPONSE_CANCEL, call);
    });
}

// Leaving the guarded body early on a cancel still reaches the cleanup after it, so call and
// dialog are released on that path too.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    call->app.drop_dialog(dialog);
    guarded("file dialog", [&] {
        if (response != GTK_RESPONSE_ACCEPT)
            return call->responder.resolve(Json(nullptr));
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        // paths keeps the file names as GTK gave them; texts holds the form that goes into the
        // JSON answer.
        std::vector<std::string> paths, texts;
        for (GSList* it = files; it; it = it->next) {
            paths.emplace_back(static_cast<char*>(it->data));
            texts.push_back(uri::path_text(paths.back()));
        }
        g_slist_free_full(files, g_free);
        const auto answer = chooser_answer(texts, call->multiple, call->folders);
        // Grants and records are made before resolve, so they are in place when the page hears the
        // answer. The grant is for the path itself, converted back from its text form.
        if (call->saving && answer.is_string())
            call->app.write_grants().grant(uri::local_path(answer.get<std::string>()));
        if (!call->saving && !call->folders)
            for (const auto& path : paths)
                call->app.opened_files().record(path);
        call->responder.resolve(answer);
    });
    delete call;
    g_object_unref(dialog);
}

// Serves opening, folder choice and saving, told apart by action alone. Once call is handed to
// answer_through, the response handler owns it and nothing here may free it.
void run_chooser(GtkApp& app, const Json& args, Responder responder, GtkFileChooserAction action) {
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    const auto title = text_arg(args, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), app.window() ? app.window()->gtk() : nullptr,
        action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // A save names one file, so a multiple flag is ignored there.
    const bool multiple = !saving && bool_arg(args, "multiple");
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (saving)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, args);
    apply_default_path(chooser, args, saving);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* call = new DialogCall{app, std::move(responder), multiple,
                                action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, saving};
    answer_through(app, GTK_NATIVE_DIALOG(dialog), on_chooser_response, call);
    // Shown without a nested main loop: the answer comes with the response signal.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Cancel, closing the box and the application's end all resolve to false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    call->app.drop_dialog(dialog);
    guarded("message dialog", [&] {
        call->responder.resolve(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
    });
    delete call;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Carries a page popup to its response handler. script is a counted reference, taken in
// on_script_dialog and given back by the handler after its last use.
struct ScriptCall {
    GtkApp& app;
    WebKitScriptDialog* script;
};

void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<ScriptCall*>(data);
    auto* script = call->script;
    call->app.drop_dialog(dialog);
    delete call;
    guarded("page dialog", [&] {
        // An alert has no result to set; a confirm's must be set before close, which lets the
        // page's script go on.
        if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK);
        webkit_script_dialog_close(script);
    });
    webkit_script_dialog_unref(script);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

} // namespace

// TRUE tells WebKit the popup is handled here, FALSE leaves it to WebKit's default, as for
// prompts. handled turns true only after the dialog is shown.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
    const auto type = webkit_script_dialog_get_dialog_type(script);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;
    bool handled = false;
    guarded("page dialog", [&] {
        auto* app = static_cast<GtkApp*>(data);
        // The page's text goes in through "%s", so a percent sign in it is shown and not read as a
        // format.
        GtkWidget* dialog = gtk_message_dialog_new(
            app->window() ? app->window()->gtk() : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
            webkit_script_dialog_get_message(script));
        gtk_window_set_title(GTK_WINDOW(dialog), kProductName.data());
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        // Answered later, from the response signal: the page is not held in a nested loop.
        webkit_script_dialog_ref(script);
        auto* call = new ScriptCall{*app, script};
        answer_through(*app, GTK_DIALOG(dialog), on_script_dialog_response, call);
        gtk_widget_show(dialog);
        handled = true;
    });
    return handled;
}

void open_dialog(GtkApp& app, const Json& args, Responder responder) {
    run_chooser(app, args, std::move(responder),
                bool_arg(args, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN);
}

void save_dialog(GtkApp& app, const Json& args, Responder responder) {
    run_chooser(app, args, std::move(responder), GTK_FILE_CHOOSER_ACTION_SAVE);
}

// {message, title, kind: "info"|"warning"|"error", buttons: "ok"|"okCancel"} → true on OK.
void message_dialog(GtkApp& app, const Json& args, Responder responder) {
    const auto kind = text_arg(args, "kind");
    // A missing or unknown kind shows as info; likewise, buttons other than "okCancel" give a
    // single OK.
    const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "error" ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
    const bool cancel = text_arg(args, "buttons") == "okCancel";
    GtkWidget* dialog = gtk_message_dialog_new(
        app.window() ? app.window()->gtk() : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
        cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text_arg(args, "message").c_str());
    if (const auto title = text_arg(args, "title"); !title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* call = new DialogCall{app, std::move(responder), false};
    answer_through(app, GTK_DIALOG(dialog), on_message_response, call);
    gtk_widget_show(dialog);
}

Status launch_default(std::string_view path_or_url) {
    const std::string target(path_or_url);
    std::string uri;
    if (gchar* scheme = g_uri_parse_scheme(target.c_str())) {
        g_free(scheme);
        uri = target;
    } else {
        GFile* file = g_file_new_for_path(target.c_str());
        gchar* text = g_file_get_uri(file);
        uri = text ? text : "";
        g_free(text);
        g_object_unref(file);
    }
    GError* error = nullptr;
    // One URI, handed to the default handler: never a command line.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "cannot open";
        if (error)
            g_error_free(error);
        return std::unexpected(message);
    }
    return {};
}

Status send_notification(std::string_view app_name, std::string_view title, std::string_view body) {
    // Waits for the service's answer (called from a worker, never the main thread), so that a
    // service that refuses or is missing is reported rather than taken as shown.
    constexpr int kAnswerTimeoutMs = 10'000;
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error), &g_object_unref);
    // Reads error at the time of the call, so it serves both failures below. It also frees error,
    // so each use must return at once.
    auto failure = [&error](const char* fallback) {
        std::string message = error ? error->message : fallback;
        if (error)
            g_error_free(error);
        return std::unexpected(message);
    };
    if (!bus)
        return failure("no session bus");
    const std::string name(app_name), summary(title), text(body);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // g_variant_new uses up both empty builders and the call consumes the floating tuple, so only
    // the reply needs an owner. 0u replaces no earlier notification, and -1 leaves the display
    // time to the service.
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> reply(
        g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, "", summary.c_str(), text.c_str(),
                          &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, &error),
        &g_variant_unref);
    if (!reply)
        return failure("no answer from the notification service");
    return {};
}

} // namespace shell::gtk
