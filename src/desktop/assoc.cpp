#include "desktop/assoc.hpp"
#include "commands/bodies.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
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

#include "base/diag.hpp"
#include "base/endings.hpp"
#include "base/glib.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/mimeapps.hpp"
#include "desktop/recent.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "platform/install.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

namespace assoc {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "desktop::assoc";

constexpr auto kVideo = endings::select<endings::kDesktop, endings::Kind::Video>();
constexpr auto kAudio = endings::select<endings::kDesktop, endings::Kind::Audio>();
constexpr auto kPlaylist = endings::select<endings::kDesktop, endings::Kind::Playlist>();

const std::array<KindRow, 3> kKinds{{
    {Kind::Video, "Quen.Video", kVideo},
    {Kind::Audio, "Quen.Audio", kAudio},
    {Kind::Playlist, "Quen.Playlist", kPlaylist},
}};

constexpr std::string_view kFolderType = "inode/directory";
// The installed copy's program: the package puts it on the PATH.
constexpr std::string_view kInstalledProgram = "quen";

// Names an earlier version gave the verb files, removed with the current ones.
constexpr auto kOldVerbLabels = std::to_array<std::string_view>({"Quen로 재생"});

struct Action {
    std::string_view id;
    std::string_view arguments;
    std::string_view label; // a recent-files label key
};
constexpr auto kActions = std::to_array<Action>({
    {"open-file", "--open-dialog", "파일 열기"},
    {"music", "--view music", "음악"},
    {"radio", "--view radio", "라디오"},
    {"podcast", "--view podcast", "팟캐스트"},
});

// The hicolor theme's usual sizes, each written from the embedded PNG of its width.
constexpr auto kIconSizes = std::to_array<int>({16, 22, 24, 32, 48, 64, 128, 256, 512});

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

using glib::GChars;
using glib::GRef;
using glib::KeyFile;
using glib::Strv;

std::mutex icons_mutex;                                // guards icon_pngs, icon_svg
std::vector<std::span<const unsigned char>> icon_pngs; // static data of the executable
std::string_view icon_svg;                             // static data of the executable

// update-desktop-database over one folder takes well under a second.
constexpr auto kDatabaseLimit = std::chrono::seconds(30);

constexpr auto kQuiet =
    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);

fs::path data_home() {
    return g_get_user_data_dir();
}

using Globs = std::map<std::string, std::vector<std::string>, std::less<>>;
using Aliases = std::multimap<std::string, std::string, std::less<>>; // canonical to alias

std::vector<fs::path> mime_dirs() {
    std::vector<fs::path> dirs{data_home() / "mime"};
    for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir)
        dirs.push_back(fs::path(*dir) / "mime");
    return dirs;
}

// What the player opens: audio, video and container types; never text or unknown bytes.
bool media_type(std::string_view type) {
    return type.starts_with("video/") || type.starts_with("audio/") ||
           (type.starts_with("application/") && type != "application/octet-stream");
}

// shared-mime-info's "*.{ext}" glob lines, read once per question: extension to its media
// types in file order (a real file of the extension has one of them, sniffed by content).
Globs read_globs() {
    Globs globs;
    for (const fs::path& dir : mime_dirs()) {
        std::ifstream in(dir / "globs2");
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
            std::string type = line.substr(first + 1, second - first - 1);
            if (!media_type(type))
                continue;
            auto& types = globs[text::ascii_lower(glob.substr(2))];
            if (std::find(types.begin(), types.end(), type) == types.end())
                types.push_back(std::move(type));
        }
    }
    return globs;
}

// The other names of media types ("audio/x-flac" for "audio/flac"), which tools that do not
// resolve aliases (xdg-mime, `file`) ask for.
Aliases read_aliases() {
    Aliases aliases;
    for (const fs::path& dir : mime_dirs()) {
        std::ifstream in(dir / "aliases");
        for (std::string alias, canonical; in >> alias >> canonical;)
            if (media_type(alias))
                aliases.emplace(canonical, alias);
    }
    return aliases;
}

// Extensions shared-mime-info gives no type of their own: the types GIO finds in their files'
// content. ALAC is an MP4 container, with the M4A brand or the ISO one.
struct ContentTypes {
    std::string_view extension;
    std::array<std::string_view, 2> types;
};
constexpr auto kByContent = std::to_array<ContentTypes>({
    {"alac", {"audio/mp4", "video/mp4"}},
});

std::vector<std::string> types_of(const Globs& globs, std::string_view extension) {
    const std::string ext = text::ascii_lower(extension);
    if (auto found = globs.find(ext); found != globs.end())
        return found->second;
    for (const ContentTypes& row : kByContent)
        if (row.extension == ext)
            return {row.types.begin(), row.types.end()};
    return {};
}

void add_once(std::vector<std::string>& out, const std::string& type) {
    if (std::find(out.begin(), out.end(), type) == out.end())
        out.push_back(type);
}

std::vector<std::string> all_types() {
    Globs globs = read_globs();
    std::vector<std::string> out;
    for (const KindRow& row : kKinds)
        for (std::string_view ext : row.extensions)
            for (const std::string& type : types_of(globs, ext))
                add_once(out, type);
    return out;
}

// `program` is the Exec's first word, quoted already.
std::string exec_line(std::string_view program, std::string_view arguments) {
    std::string line(program);
    if (!arguments.empty())
        line += fmt::format(" {}", arguments);
    return line;
}

// GIO's desktop-file index and its mimeapps.list learn of our writes through its monitors,
// which watch in its own worker thread: wait until it agrees.
void wait_for_gio(const std::function<bool()>& agrees) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!agrees() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The id GIO opens a type with; empty when none.
std::string default_for(const std::string& type) {
    GRef<GAppInfo> chosen(g_app_info_get_default_for_type(type.c_str(), FALSE));
    const char* id = chosen ? g_app_info_get_id(chosen.get()) : nullptr;
    return id ? std::string(id) : std::string();
}

// GIO reads our entry from the user's own file.
bool gio_reads_user_entry() {
    std::string id(kDesktopId);
    GRef<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
    const char* file = info ? g_desktop_app_info_get_filename(info.get()) : nullptr;
    return file && desktop_file() == fs::path(file);
}

fs::path icon_file(int size) {
    return data_home() / "icons" / "hicolor" / fmt::format("{0}x{0}", size) / "apps" /
           fmt::format("{}.png", kIconName);
}

fs::path scalable_icon_file() {
    return data_home() / "icons" / "hicolor" / "scalable" / "apps" /
           fmt::format("{}.svg", kIconName);
}

// The width in a PNG's header; 0 when the bytes are not a PNG.
int png_width(std::span<const unsigned char> png) {
    static constexpr unsigned char kMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 24 || !std::equal(std::begin(kMagic), std::end(kMagic), png.begin()))
        return 0;
    return (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
}

store::Status write_icon(const fs::path& file, std::string_view bytes) {
    if (auto ok = store::write_atomic(file, bytes); !ok)
        return std::unexpected(
            i18n::localize_paren(i18n::msg::desktop::assoc_write_failed, file.string()));
    return {};
}

store::Status write_icons() {
    std::lock_guard lock(icons_mutex);
    for (int size : kIconSizes) {
        auto png = std::find_if(icon_pngs.begin(), icon_pngs.end(),
                                [size](auto bytes) { return png_width(bytes) == size; });
        if (png == icon_pngs.end())
            continue;
        std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
        if (auto ok = write_icon(icon_file(size), bytes); !ok)
            return ok;
    }
    if (!icon_svg.empty())
        return write_icon(scalable_icon_file(), icon_svg);
    return {};
}

void update_database() {
    GChars tool(g_find_program_in_path("update-desktop-database"));
    if (!tool)
        return;
    // Its outcome changes nothing for us: GIO reads the entry itself.
    (void)process::run({tool.get(), {"-q", (data_home() / "applications").string()}, {}, {}},
                       kDatabaseLimit);
}

// A file's text, or none when it cannot be read; small files only (entries, menus, scripts).
std::optional<std::string> stored_text(const fs::path& file) {
    auto text = store::read_file(file, std::uint64_t{1} << 20);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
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
            // The desktop's settings window is the user's to close: it may outlive us.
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

// The four texts of a message as a key with its translations; the unlocalised key in
// `fallback`.
void set_localized(GKeyFile* k, const char* group, const char* key, const i18n::LocalizedText& text,
                   std::string_view fallback) {
    g_key_file_set_string(k, group, key, std::string(fallback).c_str());
    const std::array<std::pair<const char*, std::string_view>, 4> texts{
        {{"ko", text.ko}, {"en", text.en}, {"ja", text.ja}, {"zh", text.zh}}};
    for (auto [locale, value] : texts)
        g_key_file_set_locale_string(k, group, key, locale, std::string(value).c_str());
}

std::string to_text(GKeyFile* k) {
    gsize length = 0;
    GChars text(g_key_file_to_data(k, &length, nullptr));
    return std::string(text.get(), length);
}

// One entry for both copies: `program` starts it (quoted already), `pick` chooses the text of
// the keys without a language.
KeyFile entry_keyfile(std::string_view program,
                      const std::function<std::string(const i18n::LocalizedText&)>& pick) {
    KeyFile file(g_key_file_new());
    GKeyFile* k = file.get();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(k, group, "Type", "Application");
    g_key_file_set_string(k, group, "Name", identity::kProductName.data());
    set_localized(k, group, "GenericName", i18n::msg::desktop::generic_name,
                  pick(i18n::msg::desktop::generic_name));
    set_localized(k, group, "Comment", i18n::msg::desktop::description,
                  pick(i18n::msg::desktop::description));
    set_localized(k, group, "Keywords", i18n::msg::desktop::keywords,
                  pick(i18n::msg::desktop::keywords));
    g_key_file_set_string(k, group, "Icon", std::string(kIconName).c_str());
    g_key_file_set_string(k, group, "Exec", exec_line(program, "%U").c_str());
    g_key_file_set_string(k, group, "Terminal", "false");
    g_key_file_set_string(k, group, "Categories", "AudioVideo;Player;Video;Audio;");
    g_key_file_set_string(k, group, "StartupWMClass", std::string(kIconName).c_str());
    // No folder type: listing one would make the player the folders' program wherever no
    // folder default is declared. The folder verb lives in the file managers' menus instead.
    std::string types;
    for (const std::string& type : all_types())
        types += type + ";";
    g_key_file_set_string(k, group, "MimeType", types.c_str());
    std::string actions;
    for (const Action& a : kActions)
        actions += fmt::format("{};", a.id);
    g_key_file_set_string(k, group, "Actions", actions.c_str());
    for (const Action& a : kActions) {
        std::string action_group = fmt::format("Desktop Action {}", a.id);
        const i18n::LocalizedText& label = recent::label_text(a.label);
        set_localized(k, action_group.c_str(), "Name", label, pick(label));
        g_key_file_set_string(k, action_group.c_str(), "Exec",
                              exec_line(program, a.arguments).c_str());
    }
    return file;
}

// The folder verb: an entry in the file managers' own context menus, which no program
// lookup (GIO, xdg-mime, mimeapps.list) reads, so it can never become the folders' handler.
struct VerbFile {
    fs::path (*folder)();
    bool named_by_label; // the file's name is the verb label (the menu shows the name)
    std::string_view name;
    bool executable;
    std::string (*text)(const fs::path& exe);
};

std::string dolphin_menu(const fs::path& exe) {
    KeyFile file(g_key_file_new());
    GKeyFile* k = file.get();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(k, group, "Type", "Service");
    g_key_file_set_string(k, group, "MimeType", fmt::format("{};", kFolderType).c_str());
    g_key_file_set_string(k, group, "Actions", "play;");
    g_key_file_set_string(k, group, "X-KDE-ServiceTypes", "KonqPopupMenu/Plugin");
    g_key_file_set_string(k, group, "X-KDE-Priority", "TopLevel");
    // Once the program is gone (the package removed, the entry left behind) the menu hides it.
    g_key_file_set_string(k, group, "TryExec", exe.c_str());
    const char* action = "Desktop Action play";
    set_localized(k, action, "Name", i18n::msg::desktop::verb_label,
                  i18n::localize(i18n::msg::desktop::verb_label));
    g_key_file_set_string(k, action, "Icon", std::string(kIconName).c_str());
    g_key_file_set_string(k, action, "Exec", exec_line(exec_quote(exe.string()), "%F").c_str());
    return to_text(k);
}

std::string nemo_action(const fs::path& exe) {
    KeyFile file(g_key_file_new());
    GKeyFile* k = file.get();
    const char* group = "Nemo Action";
    set_localized(k, group, "Name", i18n::msg::desktop::verb_label,
                  i18n::localize(i18n::msg::desktop::verb_label));
    g_key_file_set_string(k, group, "Icon-Name", std::string(kIconName).c_str());
    GChars quoted(g_shell_quote(exe.c_str()));
    g_key_file_set_string(k, group, "Exec", fmt::format("{} %F", quoted.get()).c_str());
    // Nemo pastes each path into the command line and splits it as a shell would: without
    // quotes, a folder with a space would be two arguments.
    g_key_file_set_string(k, group, "Quote", "double");
    g_key_file_set_string(k, group, "Selection", "notnone");
    g_key_file_set_string(k, group, "Extensions", "dir;");
    // Nemo shows the action only while the program is there.
    g_key_file_set_string(k, group, "Dependencies", fmt::format("{};", exe.string()).c_str());
    return to_text(k);
}

std::string nautilus_script(const fs::path& exe) {
    GChars quoted(g_shell_quote(exe.c_str()));
    // A script outlives an uninstall; without its program it ends quietly.
    return fmt::format("#!/bin/sh\n[ -x {0} ] || exit 0\nexec {0} \"$@\"\n", quoted.get());
}

fs::path user_data() {
    return data_home();
}

const auto kVerbFiles = std::to_array<VerbFile>({
    {user_data, false, "kio/servicemenus/net.tarnwick.quen.play-folder.desktop", true,
     dolphin_menu},
    {user_data, false, "nemo/actions/net.tarnwick.quen.play-folder.nemo_action", false,
     nemo_action},
    {user_data, true, "nautilus/scripts", true, nautilus_script},
});

// Every name a verb file may have: one, or the label in each language.
std::vector<fs::path> verb_paths(const VerbFile& verb) {
    fs::path base = verb.folder() / verb.name;
    if (!verb.named_by_label)
        return {base};
    std::vector<fs::path> out;
    for (std::string_view label :
         {i18n::msg::desktop::verb_label.ko, i18n::msg::desktop::verb_label.en,
          i18n::msg::desktop::verb_label.ja, i18n::msg::desktop::verb_label.zh})
        out.push_back(base / std::string(label));
    for (std::string_view label : kOldVerbLabels)
        out.push_back(base / std::string(label));
    return out;
}

fs::path verb_path_now(const VerbFile& verb) {
    fs::path base = verb.folder() / verb.name;
    return verb.named_by_label ? base / i18n::localize(i18n::msg::desktop::verb_label) : base;
}

void remove_verbs() {
    std::error_code ignored;
    for (const VerbFile& verb : kVerbFiles)
        for (const fs::path& path : verb_paths(verb))
            fs::remove(path, ignored);
}

store::Status write_verbs(const fs::path& exe) {
    remove_verbs(); // a label of another language
    for (const VerbFile& verb : kVerbFiles) {
        fs::path path = verb_path_now(verb);
        if (auto ok = store::write_atomic(path, verb.text(exe)); !ok) {
            qlog::warn(kTarget, "folder verb {}: {}", path.string(), ok.error());
            return std::unexpected(
                i18n::localize_paren(i18n::msg::desktop::assoc_write_failed, path.string()));
        }
        std::error_code error;
        if (verb.executable)
            fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, error);
        if (error)
            return std::unexpected(
                i18n::localize_paren(i18n::msg::desktop::assoc_write_failed, path.string()));
    }
    return {};
}

bool verbs_present() {
    return std::all_of(kVerbFiles.begin(), kVerbFiles.end(), [](const VerbFile& verb) {
        auto paths = verb_paths(verb);
        return std::any_of(paths.begin(), paths.end(), [](const fs::path& p) {
            std::error_code ignored;
            return fs::is_regular_file(p, ignored);
        });
    });
}

// An extension is ours when GIO opens every type its files may have with our entry.
bool opens_with_us(const std::vector<std::string>& types) {
    return !types.empty() && std::all_of(types.begin(), types.end(), [](const std::string& t) {
        return default_for(t) == kDesktopId;
    });
}

} // namespace

std::span<const KindRow> kinds() {
    return kKinds;
}

std::vector<std::string> mime_types(std::string_view extension) {
    return types_of(read_globs(), extension);
}

std::vector<std::string> default_types() {
    std::vector<std::string> out = all_types();
    Aliases aliases = read_aliases();
    for (std::size_t i = 0, canonical = out.size(); i < canonical; ++i) {
        auto [from, to] = aliases.equal_range(out[i]);
        for (auto it = from; it != to; ++it)
            add_once(out, it->second);
    }
    return out;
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
    KeyFile file = entry_keyfile(exec_quote(exe.string()),
                                 [](const i18n::LocalizedText& t) { return i18n::localize(t); });
    // A path GIO reads back as another program would launch the wrong thing, and one it
    // cannot find (GIO looks for the Exec's first word before expanding "%%") would not load.
    GRef<GDesktopAppInfo> loaded(g_desktop_app_info_new_from_keyfile(file.get()));
    if (!loaded || !reads_back(exe.string()))
        return std::unexpected(i18n::localize_paren(i18n::msg::desktop::assoc_write_failed,
                                                    fmt::format("Exec {}", exe.string())));
    return to_text(file.get());
}

std::string installed_entry() {
    KeyFile file = entry_keyfile(kInstalledProgram,
                                 [](const i18n::LocalizedText& t) { return std::string(t.en); });
    return to_text(file.get());
}

std::string installed_metainfo() {
    // The entry's comment without its trailing " — Quen Player": the centre shows the name.
    auto summary = [](std::string_view text) {
        std::string_view tagline = text.substr(0, text.rfind(" — "));
        GChars escaped(g_markup_escape_text(tagline.data(), static_cast<gssize>(tagline.size())));
        return std::string(escaped.get());
    };
    std::string out = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<component type=\"desktop-application\">\n"
                                  "  <id>{}</id>\n"
                                  "  <metadata_license>CC0-1.0</metadata_license>\n"
                                  "  <name>{}</name>\n"
                                  "  <summary>{}</summary>\n",
                                  identity::kIdentifier, identity::kProductName,
                                  summary(i18n::msg::desktop::description.en));
    const std::array<std::pair<const char*, std::string_view>, 3> translated{
        {{"ko", i18n::msg::desktop::description.ko},
         {"ja", i18n::msg::desktop::description.ja},
         {"zh", i18n::msg::desktop::description.zh}}};
    for (auto [locale, text] : translated)
        out += fmt::format("  <summary xml:lang=\"{}\">{}</summary>\n", locale, summary(text));
    out += fmt::format(
        "  <description>\n"
        "    <p>{} plays local and network video and music, internet radio, podcasts and live\n"
        "    channels, with subtitles, a music library and a player built on libmpv.</p>\n"
        "  </description>\n"
        "  <developer_name>{}</developer_name>\n"
        "  <launchable type=\"desktop-id\">{}</launchable>\n"
        "  <url type=\"homepage\">{}</url>\n"
        "  <provides>\n"
        "    <binary>{}</binary>\n"
        "  </provides>\n"
        "  <content_rating type=\"oars-1.1\"/>\n"
        "</component>\n",
        identity::kProductName, identity::kProductName, kDesktopId, identity::kHomepage,
        kInstalledProgram);
    return out;
}

fs::path desktop_file() {
    return data_home() / "applications" / std::string(kDesktopId);
}

std::vector<fs::path> folder_verb_files() {
    std::vector<fs::path> out;
    for (const VerbFile& verb : kVerbFiles)
        out.push_back(verb_path_now(verb));
    return out;
}

std::vector<std::string> folder_verb_texts(const fs::path& exe) {
    std::vector<std::string> out;
    for (const VerbFile& verb : kVerbFiles)
        out.push_back(verb.text(exe));
    return out;
}

void set_icons(std::vector<std::span<const unsigned char>> pngs, std::string_view svg) {
    std::lock_guard lock(icons_mutex);
    icon_pngs = std::move(pngs);
    icon_svg = svg;
}

std::expected<void, std::string> register_entry() {
    auto exe = install::executable_path();
    if (!exe)
        return std::unexpected(std::string("the executable's path is unknown"));
    auto entry = desktop_entry(*exe);
    if (!entry)
        return std::unexpected(entry.error());
    fs::path file = desktop_file();
    if (auto ok = store::write_atomic(file, *entry); !ok) {
        qlog::warn(kTarget, "desktop entry {}: {}", file.string(), ok.error());
        return std::unexpected(
            i18n::localize_paren(i18n::msg::desktop::assoc_write_failed, file.string()));
    }
    if (auto ok = write_icons(); !ok)
        return ok;
    if (auto ok = write_verbs(*exe); !ok)
        return ok;
    update_database();
    wait_for_gio(gio_reads_user_entry);
    return {};
}

void refresh() {
    auto exe = install::executable_path();
    if (!exe)
        return;
    auto stored = stored_text(desktop_file());
    if (!stored)
        return; // never registered
    // Another executable, or an older version's entry (types, actions, texts) or folder verb,
    // which would shadow what this version installs.
    auto entry = desktop_entry(*exe);
    bool current = entry && *stored == *entry;
    const auto verbs = folder_verb_files();
    const auto texts = folder_verb_texts(*exe);
    for (std::size_t i = 0; current && i < verbs.size(); ++i) {
        auto text = stored_text(verbs[i]);
        current = !text || *text == texts[i];
    }
    if (current)
        return;
    if (auto ok = register_entry(); !ok)
        qlog::warn(kTarget, "refreshing the file association failed: {}", ok.error());
}

AssocStatus status() {
    AssocStatus out;
    std::error_code ignored;
    GRef<GDesktopAppInfo> user(fs::is_regular_file(desktop_file(), ignored)
                                   ? g_desktop_app_info_new_from_filename(desktop_file().c_str())
                                   : nullptr);
    out.registered = static_cast<bool>(user);
    out.verbs = verbs_present();
    Globs globs = read_globs();
    for (const KindRow& row : kKinds)
        for (std::string_view ext : row.extensions)
            (opens_with_us(types_of(globs, ext)) ? out.quen : out.other).emplace_back(ext);
    return out;
}

std::string status_json(const AssocStatus& s) {
    return status_value(s).dump();
}

std::expected<void, std::string> set_defaults() {
    std::string id(kDesktopId);
    GRef<GDesktopAppInfo> ours(g_desktop_app_info_new(id.c_str()));
    if (!ours)
        return std::unexpected(
            i18n::localize_paren(i18n::msg::desktop::assoc_write_failed, desktop_file().string()));
    std::vector<std::string> types = default_types();
    if (auto ok = mimeapps::set_defaults(mimeapps::user_file(), kDesktopId, types); !ok)
        return ok;
    if (!types.empty())
        wait_for_gio([&] { return default_for(types.front()) == kDesktopId; });
    return {};
}

std::expected<void, std::string> setup() {
    // A list that would be refused is refused before anything is written: our entry alone
    // would already take types over where the list's defaults do not reach.
    if (auto ok = mimeapps::check(mimeapps::user_file()); !ok)
        return ok;
    if (auto ok = register_entry(); !ok)
        return ok;
    return set_defaults();
}

void unregister() {
    std::error_code ignored;
    // Before the entry goes: GIO sees the list's change first, then the entry's.
    if (auto ok = mimeapps::remove(mimeapps::user_file(), kDesktopId); !ok)
        qlog::warn(kTarget, "removing our defaults: {}", ok.error());
    fs::remove(desktop_file(), ignored);
    for (int size : kIconSizes)
        fs::remove(icon_file(size), ignored);
    fs::remove(scalable_icon_file(), ignored);
    remove_verbs();
    update_database();
    wait_for_gio([] { return !gio_reads_user_entry(); });
}

lib::Reply assoc_register(lib::Args&) {
    if (auto ok = register_entry(); !ok)
        return std::unexpected(ok.error());
    return status_reply();
}

lib::Reply assoc_setup(lib::Args&) {
    if (auto ok = setup(); !ok)
        return std::unexpected(ok.error());
    open_default_apps_panel();
    return status_reply();
}

lib::Reply assoc_status(lib::Args&) {
    return status_reply();
}

lib::Reply assoc_unregister(lib::Args&) {
    unregister();
    return status_reply();
}

} // namespace assoc
