#include "desktop/assoc.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include "core/diag.hpp"
#include "core/dispatcher.hpp"
#include "desktop/glib_ref.hpp"
#include "core/lib.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "desktop/jumplist.hpp"
#include "settings/i18n.hpp"
#include "store/store.hpp"

namespace assoc {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quen_lib::assoc::imp";

constexpr auto kVideo = std::to_array<std::string_view>(
    {"mp4", "mkv", "avi", "mov", "webm", "flv", "wmv", "m4v", "ts", "m2ts", "mts", "mpg", "mpeg",
     "3gp", "ogv", "vob", "rmvb", "asf"});
constexpr auto kAudio = std::to_array<std::string_view>(
    {"mp3", "flac", "wav", "aac", "ogg", "opus", "m4a", "wma", "ape", "aiff", "alac", "mka"});
constexpr auto kPlaylist = std::to_array<std::string_view>({"m3u", "m3u8", "pls", "cue"});

const std::array<KindRow, 3> kKinds{{
    {Kind::Video, "Quen.Video", kVideo},
    {Kind::Audio, "Quen.Audio", kAudio},
    {Kind::Playlist, "Quen.Playlist", kPlaylist},
}};

constexpr std::string_view kFolderType = "inode/directory";

constexpr i18n::LocalizedText kDescription{
    "영상·음악·라디오·라이브 TV를 한 곳에서 — Quen Player",
    "Video, music, radio and live TV in one place — Quen Player",
    "動画・音楽・ラジオ・ライブ TV をひとつに — Quen Player",
    "视频、音乐、电台、直播电视，一站搞定 — Quen Player"};

constexpr i18n::LocalizedText kWriteFailed{
    "데스크톱 항목을 기록하지 못했어요", "Couldn't write the desktop entry",
    "デスクトップ項目を書き込めませんでした", "无法写入桌面项"};

struct Action {
    std::string_view id;
    std::string_view arguments;
    std::string_view label; // a jump-list label key
};
constexpr auto kActions = std::to_array<Action>({
    {"open-file", "--open-dialog", "파일 열기"},
    {"music", "--view music", "음악"},
    {"radio", "--view radio", "라디오"},
    {"podcast", "--view podcast", "팟캐스트"},
});

constexpr auto kIconSizes = std::to_array<int>({32, 64, 256});

// The desktops whose default-apps panel we know, started with an argument vector.
struct Panel {
    std::string_view desktop;
    std::array<const char*, 3> argv;
};
constexpr auto kPanels = std::to_array<Panel>({
    {"GNOME", {"gnome-control-center", "default-apps", nullptr}},
    {"KDE", {"systemsettings", "kcm_componentchooser", nullptr}},
    {"XFCE", {"xfce4-mime-settings", nullptr, nullptr}},
    {"X-Cinnamon", {"cinnamon-settings", "default", nullptr}},
    {"MATE", {"mate-default-applications-properties", nullptr, nullptr}},
});

using desktop::GChars;
using desktop::GRef;
struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_unref(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;
struct StrvFree {
    void operator()(char** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<char*, StrvFree>;

std::mutex icons_mutex;                                // guards icon_pngs
std::vector<std::span<const unsigned char>> icon_pngs; // static data of the executable

constexpr auto kQuiet =
    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);

fs::path data_home() {
    return g_get_user_data_dir();
}

using Globs = std::map<std::string, std::vector<std::string>, std::less<>>;

// shared-mime-info's "*.{ext}" glob lines, read once per question: extension to its candidate
// types in file order.
Globs read_globs() {
    std::vector<fs::path> files{data_home() / "mime" / "globs2"};
    for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir)
        files.push_back(fs::path(*dir) / "mime" / "globs2");
    Globs globs;
    for (const fs::path& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            auto first = line.find(':');
            auto second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos)
                continue;
            std::string_view glob = std::string_view(line).substr(second + 1);
            if (auto flags = glob.find(':'); flags != std::string_view::npos)
                glob = glob.substr(0, flags);
            if (!glob.starts_with("*.") || glob.find_first_of("*?[", 2) != std::string_view::npos)
                continue;
            auto& types = globs[text::ascii_lower(glob.substr(2))];
            std::string type = line.substr(first + 1, second - first - 1);
            if (std::find(types.begin(), types.end(), type) == types.end())
                types.push_back(std::move(type));
        }
    }
    return globs;
}

bool of_class(std::string_view type, Kind kind) {
    bool video = type.starts_with("video/"), audio = type.starts_with("audio/");
    bool application = type.starts_with("application/") && type != "application/octet-stream";
    switch (kind) {
    case Kind::Video:
        return video || application;
    case Kind::Audio:
        return audio;
    case Kind::Playlist:
        return audio || application;
    }
    return false;
}

std::string guess_type(std::string_view extension) {
    std::string name = fmt::format("x.{}", extension);
    GChars type(g_content_type_guess(name.c_str(), nullptr, 0, nullptr));
    return type ? std::string(type.get()) : std::string();
}

std::vector<std::string> types_of(const Globs& globs, std::string_view extension, Kind kind) {
    std::vector<std::string> types;
    std::string guessed = guess_type(extension);
    if (of_class(guessed, kind))
        types.push_back(guessed);
    auto found = globs.find(extension);
    if (found == globs.end())
        return types;
    for (const std::string& type : found->second) {
        if (!of_class(type, kind) || std::find(types.begin(), types.end(), type) != types.end())
            continue;
        // One type an extension, but for playlists, which list every type they go by.
        if (!types.empty() && kind != Kind::Playlist)
            break;
        types.push_back(type);
    }
    return types;
}

std::vector<std::string> all_types() {
    Globs globs = read_globs();
    std::vector<std::string> out;
    for (const KindRow& row : kKinds)
        for (std::string_view ext : row.extensions)
            for (std::string& type : types_of(globs, ext, row.kind))
                if (std::find(out.begin(), out.end(), type) == out.end())
                    out.push_back(std::move(type));
    return out;
}

std::string exec_line(const fs::path& exe, std::string_view arguments) {
    std::string line = exec_quote(exe.string());
    if (!arguments.empty())
        line += fmt::format(" {}", arguments);
    return line;
}

// GIO's desktop-file index learns of our writes through its monitors: wait until it agrees.
void wait_for_gio(bool present) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string id(kDesktopId);
    for (;;) {
        GRef<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
        if (static_cast<bool>(info) == present || std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

fs::path icon_file(int size) {
    return data_home() / "icons" / "hicolor" / fmt::format("{0}x{0}", size) / "apps" /
           fmt::format("{}.png", kIconName);
}

// The width in a PNG's header; 0 when the bytes are not a PNG.
int png_width(std::span<const unsigned char> png) {
    static constexpr unsigned char kMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 24 || !std::equal(std::begin(kMagic), std::end(kMagic), png.begin()))
        return 0;
    return (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
}

store::Status write_icons() {
    std::lock_guard lock(icons_mutex);
    for (int size : kIconSizes) {
        auto png = std::find_if(icon_pngs.begin(), icon_pngs.end(),
                                [size](auto bytes) { return png_width(bytes) == size; });
        if (png == icon_pngs.end())
            continue;
        fs::path file = icon_file(size);
        std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
        if (auto ok = store::write_atomic(file, bytes); !ok)
            return std::unexpected(i18n::localize_paren(kWriteFailed, file.string()));
    }
    return {};
}

void update_database() {
    GChars tool(g_find_program_in_path("update-desktop-database"));
    if (!tool)
        return;
    std::string folder = (data_home() / "applications").string();
    const char* argv[] = {tool.get(), "-q", folder.c_str(), nullptr};
    // Its outcome changes nothing for us: GIO reads the entry itself.
    g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, kQuiet, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr);
}

std::optional<std::string> stored_exec() {
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), desktop_file().c_str(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    GChars exec(g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                      G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    return exec ? std::optional<std::string>(exec.get()) : std::string();
}

void open_default_apps_panel() {
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    if (!current || !*current)
        return;
    Strv desktops(g_strsplit(current, ":", -1));
    for (char** d = desktops.get(); *d; ++d) {
        for (const Panel& panel : kPanels) {
            if (panel.desktop != *d)
                continue;
            GChars program(g_find_program_in_path(panel.argv[0]));
            if (!program)
                continue;
            std::array<const char*, 3> argv = panel.argv;
            argv[0] = program.get();
            g_spawn_async(nullptr, const_cast<char**>(argv.data()), nullptr, kQuiet, nullptr,
                          nullptr, nullptr, nullptr);
            return;
        }
    }
}

// GIO expands "%%" and splits Exec as the shell does: the first word must be the path again.
bool reads_back(const std::string& path) {
    std::string quoted = exec_quote(path), expanded;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        expanded += quoted[i];
        if (quoted[i] == '%' && i + 1 < quoted.size() && quoted[i + 1] == '%')
            ++i;
    }
    int argc = 0;
    char** argv = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr))
        return false;
    Strv words(argv);
    return argc == 1 && path == argv[0];
}

nlohmann::ordered_json status_value(const AssocStatus& s) {
    return {{"registered", s.registered}, {"quen", s.quen}, {"other", s.other}, {"verbs", s.verbs}};
}

lib::Reply status_reply() {
    return status_value(status());
}

} // namespace

std::span<const KindRow> kinds() {
    return kKinds;
}

std::vector<std::string> mime_types(std::string_view extension, Kind kind) {
    return types_of(read_globs(), extension, kind);
}

std::string exec_quote(std::string_view path) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    static constexpr std::string_view kEscaped = "\"`$\\";
    bool quote = path.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote)
        out += '"';
    for (char c : path) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && kEscaped.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    if (quote)
        out += '"';
    return out;
}

std::expected<std::string, std::string> desktop_entry(const fs::path& exe) {
    KeyFile file(g_key_file_new());
    GKeyFile* k = file.get();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(k, group, "Type", "Application");
    g_key_file_set_string(k, group, "Name", "Quen Player");
    g_key_file_set_string(k, group, "Comment", i18n::localize(kDescription).c_str());
    const std::array<std::pair<const char*, std::string_view>, 4> comments{
        {{"ko", kDescription.ko},
         {"en", kDescription.en},
         {"ja", kDescription.ja},
         {"zh", kDescription.zh}}};
    for (auto [locale, text] : comments)
        g_key_file_set_locale_string(k, group, "Comment", locale, std::string(text).c_str());
    g_key_file_set_string(k, group, "Icon", std::string(kIconName).c_str());
    g_key_file_set_string(k, group, "Exec", exec_line(exe, "%U").c_str());
    g_key_file_set_string(k, group, "Terminal", "false");
    g_key_file_set_string(k, group, "Categories", "AudioVideo;Player;Video;Audio;");
    g_key_file_set_string(k, group, "StartupWMClass", std::string(kIconName).c_str());
    std::string types;
    for (const std::string& type : all_types())
        types += type + ";";
    types += fmt::format("{};", kFolderType);
    g_key_file_set_string(k, group, "MimeType", types.c_str());
    std::string actions;
    for (const Action& a : kActions)
        actions += fmt::format("{};", a.id);
    g_key_file_set_string(k, group, "Actions", actions.c_str());
    for (const Action& a : kActions) {
        std::string action_group = fmt::format("Desktop Action {}", a.id);
        const i18n::LocalizedText& label = jumplist::label_text(a.label);
        g_key_file_set_string(k, action_group.c_str(), "Name", i18n::localize(label).c_str());
        const std::array<std::pair<const char*, std::string_view>, 4> names{
            {{"ko", label.ko}, {"en", label.en}, {"ja", label.ja}, {"zh", label.zh}}};
        for (auto [locale, text] : names)
            g_key_file_set_locale_string(k, action_group.c_str(), "Name", locale,
                                         std::string(text).c_str());
        g_key_file_set_string(k, action_group.c_str(), "Exec", exec_line(exe, a.arguments).c_str());
    }
    // A path GIO reads back as another program would launch the wrong thing, and one it
    // cannot find (GIO looks for the Exec's first word before expanding "%%") would not load.
    GRef<GDesktopAppInfo> loaded(g_desktop_app_info_new_from_keyfile(k));
    if (!loaded || !reads_back(exe.string()))
        return std::unexpected(
            i18n::localize_paren(kWriteFailed, fmt::format("Exec {}", exe.string())));
    gsize length = 0;
    GChars text(g_key_file_to_data(k, &length, nullptr));
    return std::string(text.get(), length);
}

fs::path desktop_file() {
    return data_home() / "applications" / std::string(kDesktopId);
}

void set_icons(std::vector<std::span<const unsigned char>> pngs) {
    std::lock_guard lock(icons_mutex);
    icon_pngs = std::move(pngs);
}

std::expected<void, std::string> register_entry() {
    auto exe = lib::executable_path();
    if (!exe)
        return std::unexpected(std::string("the executable's path is unknown"));
    auto entry = desktop_entry(*exe);
    if (!entry)
        return std::unexpected(entry.error());
    fs::path file = desktop_file();
    if (auto ok = store::write_atomic(file, *entry); !ok) {
        qlog::warn(kTarget, "desktop entry {}: {}", file.string(), ok.error());
        return std::unexpected(i18n::localize_paren(kWriteFailed, file.string()));
    }
    if (auto ok = write_icons(); !ok)
        return ok;
    update_database();
    wait_for_gio(true);
    return {};
}

void refresh() {
    auto exe = lib::executable_path();
    if (!exe)
        return;
    auto stored = stored_exec();
    if (!stored)
        return; // never registered
    if (*stored == exec_line(*exe, "%U"))
        return;
    if (auto ok = register_entry(); !ok)
        qlog::warn(kTarget, "refreshing the file association failed: {}", ok.error());
}

AssocStatus status() {
    AssocStatus out;
    std::string id(kDesktopId);
    GRef<GDesktopAppInfo> ours(g_desktop_app_info_new(id.c_str()));
    out.registered = static_cast<bool>(ours);
    if (ours) {
        const char* const* types = g_app_info_get_supported_types(G_APP_INFO(ours.get()));
        for (; types && *types; ++types)
            if (kFolderType == *types)
                out.verbs = true;
    }
    Globs globs = read_globs();
    for (const KindRow& row : kKinds) {
        for (std::string_view ext : row.extensions) {
            auto types = types_of(globs, ext, row.kind);
            bool mine = false;
            if (!types.empty()) {
                GRef<GAppInfo> chosen(
                    g_app_info_get_default_for_type(types.front().c_str(), FALSE));
                mine = chosen && g_app_info_get_id(chosen.get()) &&
                       id == g_app_info_get_id(chosen.get());
            }
            (mine ? out.quen : out.other).emplace_back(ext);
        }
    }
    return out;
}

std::string status_json(const AssocStatus& s) {
    return status_value(s).dump();
}

std::expected<void, std::string> set_defaults() {
    std::string id(kDesktopId);
    GRef<GDesktopAppInfo> ours(g_desktop_app_info_new(id.c_str()));
    if (!ours)
        return std::unexpected(i18n::localize_paren(kWriteFailed, desktop_file().string()));
    for (const std::string& type : all_types()) {
        GError* error = nullptr;
        if (!g_app_info_set_as_default_for_type(G_APP_INFO(ours.get()), type.c_str(), &error)) {
            std::string why = error ? error->message : "unknown error";
            g_clear_error(&error);
            qlog::warn(kTarget, "default for {}: {}", type, why);
            return std::unexpected(i18n::localize_paren(kWriteFailed, "mimeapps.list"));
        }
    }
    return {};
}

void unregister() {
    std::error_code ignored;
    fs::remove(desktop_file(), ignored);
    for (int size : kIconSizes)
        fs::remove(icon_file(size), ignored);
    update_database();
    wait_for_gio(false);
}

void register_commands(lib::Dispatcher& dispatcher) {
    dispatcher.set_blocking("assoc_register", [](lib::Args&) -> lib::Reply {
        if (auto ok = register_entry(); !ok)
            return std::unexpected(ok.error());
        return status_reply();
    });
    dispatcher.set_blocking("assoc_setup", [](lib::Args&) -> lib::Reply {
        if (auto ok = register_entry(); !ok)
            return std::unexpected(ok.error());
        if (auto ok = set_defaults(); !ok)
            return std::unexpected(ok.error());
        open_default_apps_panel();
        return status_reply();
    });
    dispatcher.set_blocking("assoc_status", [](lib::Args&) { return status_reply(); });
    dispatcher.set_blocking("assoc_unregister", [](lib::Args&) -> lib::Reply {
        unregister();
        return status_reply();
    });
}

} // namespace assoc
