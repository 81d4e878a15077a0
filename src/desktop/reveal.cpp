/*
 * Turns a path into a canonical file URI and asks the desktop's file manager over D-Bus to show
 * that file selected. When the call fails or times out, the parent folder is opened through the
 * app instead. The D-Bus call is synchronous, so the command handler gets its answer only after
 * the file manager replied or the fallback was tried. Failures the user sees are localized texts,
 * while the D-Bus error only decides that the fallback runs.
 */
#include "desktop/reveal.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gio/gio.h>

#include "core/dispatcher.hpp"
#include "settings/i18n.hpp"

namespace reveal {
namespace {

constexpr i18n::LocalizedText kNotFound{"파일을 찾을 수 없어요", "File not found",
                                        "ファイルが見つかりません", "找不到文件"};
constexpr i18n::LocalizedText kCannotOpen{
    "파일 관리자를 열지 못했어요", "Couldn't open the file manager",
    "ファイルマネージャーを開けませんでした", "无法打开文件管理器"};

// A call that no file manager answers in this time falls back to the folder.
constexpr int kCallTimeoutMs = 3000;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct UnrefDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// ShowItems([uri], "") on the session bus; the error text when nobody showed it.
shell::Status show_items(const std::string& uri) {
    // GLib wants the error pointer null on entry. It is still null at the second call, because a
    // failed bus lookup has already returned.
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, UnrefDeleter> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    if (!bus)
        return std::unexpected(std::string(error ? error->message : "no session bus"));
    // The "^as" part of the format reads a null-terminated string array, hence the closing
    // nullptr.
    const char* items[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
    error.reset(raw);
    if (!reply)
        return std::unexpected(std::string(error ? error->message : "no answer"));
    g_variant_unref(reply);
    return {};
}

} // namespace

std::expected<std::string, std::string> file_uri(std::string_view path) {
    const std::string text(path);
    struct stat info {};
    if (text.empty() || ::stat(text.c_str(), &info) != 0)
        return std::unexpected(i18n::localize(kNotFound));
    // realpath allocates with malloc, so std::free releases it, while GLib's strings need g_free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), std::free);
    // When the links cannot be resolved although stat succeeded, the path is only made absolute
    // and tidied as text.
    std::string absolute = real ? std::string(real.get())
                                : std::filesystem::absolute(text).lexically_normal().string();
    std::unique_ptr<char, GFreeDeleter> uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
    if (!uri)
        return std::unexpected(i18n::localize(kNotFound));
    return std::string(uri.get());
}

shell::Status reveal_in_file_manager(shell::App& app, std::string_view path) {
    auto uri = file_uri(path);
    if (!uri)
        return std::unexpected(uri.error());
    if (show_items(*uri))
        return {};
    // No file manager speaks the interface: the folder alone, without the selection.
    std::unique_ptr<char, GFreeDeleter> file(g_filename_from_uri(uri->c_str(), nullptr, nullptr));
    const auto folder = std::filesystem::path(file ? file.get() : std::string(path)).parent_path();
    if (auto opened = app.open_with_system(folder.string()); !opened)
        return std::unexpected(i18n::localize_with(kCannotOpen, opened.error()));
    return {};
}

void register_commands(lib::Dispatcher& dispatcher) {
    dispatcher.set_handler("reveal_in_explorer", [](lib::Args& args) -> lib::Reply {
        if (auto ok = reveal_in_file_manager(args.app(), args.str("path")); !ok)
            return std::unexpected(ok.error());
        return nullptr;
    });
}

} // namespace reveal
