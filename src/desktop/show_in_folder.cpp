#include "desktop/show_in_folder.hpp"
#include "commands/bodies.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gio/gio.h>

#include "base/glib.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"

namespace show_in_folder {
namespace {

constexpr std::string_view kTarget = "desktop::show_in_folder";

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFolderType = "inode/directory";
// This player's desktop entries; a folder never opens in them.
constexpr std::string_view kOwnIdPrefix = identity::kIdentifier;
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// A running file manager that does not answer ShowItems in this time falls back to the folder.
constexpr int kCallTimeoutMs = 3000;
// The bus itself answers at once; a file manager that hangs cannot hold it.
constexpr int kBusTimeoutMs = 500;

using glib::GChars;
using glib::GErrorRef;
using glib::GRef;
using Variant = glib::VariantRef;

Variant ask_bus(GDBusConnection* bus, const char* method, GVariant* args) {
    return Variant(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr));
}

enum class FileManager { kAbsent, kRunning, kStartable };

// A file manager owns the name now, or the bus starts one when asked to.
FileManager find_file_manager(GDBusConnection* bus) {
    if (auto owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager))) {
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        if (has)
            return FileManager::kRunning;
    }
    auto listed = ask_bus(bus, "ListActivatableNames", nullptr);
    if (!listed)
        return FileManager::kAbsent;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    bool found = false;
    g_variant_get(listed.get(), "(as)", &names);
    while (!found && g_variant_iter_next(names, "&s", &name))
        found = std::string_view(name) == kFileManager;
    g_variant_iter_free(names);
    return found ? FileManager::kStartable : FileManager::kAbsent;
}

// The folder of the file the URI names.
std::string folder_of(const std::string& uri) {
    GChars file(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    return std::filesystem::path(file ? file.get() : "").parent_path().string();
}

bool is_player(GAppInfo* info) {
    const char* id = g_app_info_get_id(info);
    return id && std::string_view(id).starts_with(kOwnIdPrefix);
}

// The folders' default program unless that is this player (the user may have made it so),
// else the first other program that opens folders.
GRef<GAppInfo> file_manager_app() {
    GRef<GAppInfo> chosen(g_app_info_get_default_for_type(kFolderType, FALSE));
    if (chosen && !is_player(chosen.get()))
        return chosen;
    chosen.reset();
    GList* all = g_app_info_get_all_for_type(kFolderType);
    for (GList* l = all; l && !chosen; l = l->next)
        if (!is_player(G_APP_INFO(l->data)))
            chosen.reset(G_APP_INFO(g_object_ref(l->data)));
    g_list_free_full(all, g_object_unref);
    return chosen;
}

shell::Status open_folder(const std::string& uri) {
    GRef<GAppInfo> manager = file_manager_app();
    if (!manager)
        return std::unexpected(i18n::localize_with(i18n::msg::common::file_manager_failed,
                                                   "no program opens folders"));
    GChars folder(g_filename_to_uri(folder_of(uri).c_str(), nullptr, nullptr));
    GList uris{folder.get(), nullptr, nullptr};
    GError* raw = nullptr;
    if (!folder || !g_app_info_launch_uris(manager.get(), &uris, nullptr, &raw)) {
        GErrorRef error(raw);
        return std::unexpected(i18n::localize_with(i18n::msg::common::file_manager_failed,
                                                   error ? error->message : "invalid folder"));
    }
    return {};
}

struct PendingShow {
    std::string uri;
};

// In the main loop, once nobody waits for the command any more: a file manager that failed
// or never answered leaves the folder to a program that opens folders, and the failure is
// logged.
void fall_back(const PendingShow& pending, const GError* error) {
    qlog::warn(kTarget, "file manager: {}", error ? error->message : "no answer");
    if (auto opened = open_folder(pending.uri); !opened)
        qlog::warn(kTarget, "{}", opened.error());
}

// A finished call's answer, or nothing with the error that ended it.
Variant finish_call(GObject* source, GAsyncResult* result, GErrorRef& error) {
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    error.reset(raw);
    return reply;
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingShow> pending(static_cast<PendingShow*>(data));
    GErrorRef error;
    if (!finish_call(source, result, error))
        fall_back(*pending, error.get());
}

// ShowItems([uri], "") sent without waiting for it, as a program is started and left to run.
void show_items(GDBusConnection* bus, std::unique_ptr<PendingShow> pending) {
    const char* items[] = {pending->uri.c_str(), nullptr};
    g_dbus_connection_call(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                           g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, on_shown, pending.release());
}

// The bus answers once the started file manager owns its name, so the limit on ShowItems is
// for the file manager's answer alone, however long its start took on a busy machine.
void on_started(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingShow> pending(static_cast<PendingShow*>(data));
    GErrorRef error;
    if (!finish_call(source, result, error))
        return fall_back(*pending, error.get());
    show_items(G_DBUS_CONNECTION(source), std::move(pending));
}

// No limit of ours: the bus itself answers a start that fails or outlasts its own limit.
void start_file_manager(GDBusConnection* bus, std::unique_ptr<PendingShow> pending) {
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "StartServiceByName", g_variant_new("(su)", kFileManager, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_started, pending.release());
}

} // namespace

std::expected<std::string, std::string> file_uri(std::string_view path) {
    const std::string text(path);
    struct stat info {};
    if (text.empty() || ::stat(text.c_str(), &info) != 0)
        return std::unexpected(i18n::localize(i18n::msg::desktop::file_not_found));
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), std::free);
    std::string absolute = real ? std::string(real.get())
                                : std::filesystem::absolute(text).lexically_normal().string();
    GChars uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
    if (!uri)
        return std::unexpected(i18n::localize(i18n::msg::desktop::file_not_found));
    return std::string(uri.get());
}

shell::Status reveal_in_file_manager(std::string_view path) {
    auto uri = file_uri(path);
    if (!uri)
        return std::unexpected(uri.error());
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    switch (bus ? find_file_manager(bus.get()) : FileManager::kAbsent) {
    case FileManager::kRunning:
        show_items(bus.get(), std::make_unique<PendingShow>(*uri));
        return {};
    case FileManager::kStartable:
        start_file_manager(bus.get(), std::make_unique<PendingShow>(*uri));
        return {};
    case FileManager::kAbsent:
        break;
    }
    // No file manager speaks the interface: the folder alone, without the selection.
    return open_folder(*uri);
}

lib::Reply reveal_in_explorer(lib::Args& args) {
    if (auto ok = reveal_in_file_manager(args.path("path")); !ok)
        return std::unexpected(ok.error());
    return nullptr;
}

} // namespace show_in_folder
