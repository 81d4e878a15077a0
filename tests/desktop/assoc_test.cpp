#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "app/icons.hpp"
#include "app/lib.hpp"
#include "desktop/assoc.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/xdg_desktop.hpp"

namespace {
namespace fs = std::filesystem;
using testdesktop::read;
using testdesktop::recording_script;
using testdesktop::recording_script_nul;
using testdesktop::run;
using testdesktop::wait_for_args;
using testdesktop::wait_for_lines;
using testdesktop::write;

// Each test process gets its own desktop: a file manager and another player installed
// system-wide, the system's media types, and "quen" on the PATH as a package installs it.
struct Desktop {
    testdesktop::TempDesktop desktop{"quen-desktop"};
    fs::path root = desktop.root;
    fs::path other_log = root / "other-player-opened";
    Desktop() {
        desktop.install("files.desktop", "inode/directory;",
                        recording_script(desktop.bin(), "files", root / "files-opened"));
        desktop.install("other-player.desktop",
                        "audio/ogg;audio/x-vorbis+ogg;audio/x-opus+ogg;video/x-matroska;",
                        recording_script(desktop.bin(), "other-player", other_log));
        desktop.install("other-editor.desktop", "text/plain;",
                        recording_script(desktop.bin(), "other-editor", root / "editor-opened"));
        recording_script(desktop.bin(), "quen", root / "installed-quen-opened");
        ::setenv("PATH", (desktop.bin().string() + ":" + std::getenv("PATH")).c_str(), 1);
    }
};
const Desktop desktop;

std::string validate(const fs::path& file) {
    return run("desktop-file-validate " + testdesktop::shell_quoted(file) + " 2>&1");
}

std::vector<std::string> all_extensions() {
    std::vector<std::string> out;
    for (const auto& row : assoc::kinds())
        for (auto ext : row.extensions)
            out.emplace_back(ext);
    return out;
}

// GIO in this process learns of file changes from its monitors: wait until it agrees.
template <class P> bool eventually(P done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

std::string gio_default(const std::string& type) {
    GAppInfo* info = g_app_info_get_default_for_type(type.c_str(), FALSE);
    std::string id = info && g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
    if (info)
        g_object_unref(info);
    return id;
}

// The real tools' answers, asked as a user would.
std::string tool_default(const std::string& type) {
    return run("xdg-mime query default " + type);
}
std::string gio_mime_default(const std::string& type) {
    std::string out = run("gio mime " + type + " 2>&1");
    auto line = out.substr(0, out.find('\n'));
    auto colon = line.rfind(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
}
std::string content_type(const fs::path& file) {
    std::string out =
        run("gio info -a standard::content-type " + testdesktop::shell_quoted(file) + " 2>&1");
    auto at = out.find("standard::content-type: ");
    if (at == std::string::npos)
        return out;
    at += std::string_view("standard::content-type: ").size();
    return out.substr(at, out.find('\n', at) - at);
}

std::string key(const std::string& entry, const std::string& name) {
    auto at = entry.find("\n" + name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return entry.substr(at, entry.find('\n', at) - at);
}

TEST(AssocTypes, PinnedAgainstSharedMimeInfo) {
    struct Row {
        const char* ext;
        std::vector<std::string> types;
    };
    const std::vector<Row> expected{
        {"mp4", {"video/mp4"}},
        {"mkv", {"video/x-matroska"}},
        {"avi", {"video/x-msvideo"}},
        {"mov", {"video/quicktime"}},
        {"webm", {"video/webm"}},
        {"flv", {"video/x-flv"}},
        {"wmv", {"video/x-ms-wmv"}},
        {"m4v", {"video/mp4"}},
        {"ts", {"video/mp2t"}}, // not the translation files that share it
        {"m2ts", {"video/mp2t"}},
        {"mts", {"video/mp2t"}},
        {"mpg", {"video/mpeg"}},
        {"mpeg", {"video/mpeg"}},
        {"3gp", {"video/3gpp"}},
        {"ogv", {"video/ogg"}},
        {"vob", {"video/mpeg"}},
        {"rmvb", {"application/vnd.rn-realmedia"}},
        {"asf", {"application/vnd.ms-asf"}},
        {"mp3", {"audio/mpeg"}},
        {"flac", {"audio/flac"}},
        {"wav", {"audio/x-wav"}},
        {"aac", {"audio/aac"}},
        // Real files get the codec's type, sniffed from their content.
        {"ogg",
         {"audio/ogg", "video/ogg", "audio/x-vorbis+ogg", "audio/x-flac+ogg", "audio/x-speex+ogg",
          "video/x-theora+ogg"}},
        {"opus", {"audio/ogg", "audio/x-opus+ogg"}},
        {"m4a", {"audio/mp4"}},
        {"wma", {"audio/x-ms-wma"}},
        {"ape", {"audio/x-ape"}},
        {"aiff", {"audio/x-aiff"}},
        // No glob of its own: the types its files' content gives (MP4 with either brand).
        {"alac", {"audio/mp4", "video/mp4"}},
        {"mka", {"audio/x-matroska"}},
        {"m3u", {"audio/x-mpegurl", "application/vnd.apple.mpegurl"}},
        {"m3u8", {"audio/x-mpegurl", "application/vnd.apple.mpegurl"}},
        {"pls", {"audio/x-scpls"}},
        {"cue", {"application/x-cue"}},
    };
    std::size_t i = 0;
    for (const auto& row : assoc::kinds()) {
        for (auto ext : row.extensions) {
            ASSERT_LT(i, expected.size());
            EXPECT_EQ(ext, expected[i].ext);
            auto types = assoc::mime_types(ext);
            EXPECT_EQ(types, expected[i].types) << ext;
            for (const auto& type : types)
                EXPECT_FALSE(type.starts_with("text/")) << ext;
            ++i;
        }
    }
    EXPECT_EQ(i, expected.size());
    // Tools that do not resolve aliases ask for these names.
    auto defaults = assoc::default_types();
    for (const char* alias : {"audio/x-flac", "audio/x-m4a", "audio/x-vorbis", "video/x-theora"})
        EXPECT_NE(std::find(defaults.begin(), defaults.end(), alias), defaults.end()) << alias;
    for (const auto& type : defaults)
        EXPECT_FALSE(type.starts_with("text/") || type == "inode/directory") << type;
}

// The package's entry is built from the same tables: the same types and actions as the user's,
// the program by its name, valid, and what the install rules install.
TEST(AssocEntry, InstalledCopyMatchesTheUserEntryAndIsValid) {
    std::string installed = assoc::installed_entry();
    EXPECT_EQ(installed, read(QUEN_INSTALLED_ENTRY));
    fs::path file = desktop.root / "installed" / "net.tarnwick.quen.desktop";
    write(file, installed);
    EXPECT_EQ(validate(file), "");
    auto user = assoc::desktop_entry(desktop.root / "bin" / "quen");
    ASSERT_TRUE(user) << user.error();
    for (const char* name : {"MimeType", "Actions", "Categories", "Icon", "StartupWMClass"})
        EXPECT_EQ(key(installed, name), key(*user, name)) << name;
    EXPECT_EQ(key(installed, "Exec"), "quen %U");
    EXPECT_NE(installed.find("Exec=quen --view podcast\n"), std::string::npos);
    EXPECT_NE(installed.find("Comment=Video, music, radio and live TV in one place"),
              std::string::npos);
    EXPECT_NE(installed.find("Name[ko]=파일 열기\n"), std::string::npos);
    auto types = key(installed, "MimeType");
    EXPECT_EQ(types.find("inode/"), std::string::npos);
    for (const char* type : {"audio/x-vorbis+ogg", "audio/x-opus+ogg", "video/x-theora+ogg",
                             "audio/x-matroska", "audio/mp4", "audio/x-mpegurl"})
        EXPECT_NE(types.find(std::string(type) + ";"), std::string::npos) << type;
}

// What menus and software centres list and search: a generic name and search words in each
// language the entry is translated into, in the package's entry and the user's alike.
TEST(AssocEntry, GenericNameAndKeywordsInEveryLanguage) {
    auto user = assoc::desktop_entry(desktop.root / "bin" / "quen");
    ASSERT_TRUE(user) << user.error();
    struct Case {
        const char* locale; // nullptr: the key without a language
        const char* generic_name;
        const char* keyword;
    };
    const Case cases[] = {{nullptr, "Media Player", "video"},
                          {"ko", "미디어 플레이어", "동영상"},
                          {"en", "Media Player", "podcast"},
                          {"ja", "メディアプレーヤー", "音楽"},
                          {"zh", "媒体播放器", "电台"}};
    // The user's entry has its keys without a language in the interface's, not in English.
    for (auto [text, unlocalised_in_english] :
         {std::pair{assoc::installed_entry(), true}, std::pair{*user, false}}) {
        g_autoptr(GKeyFile) k = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(k, text.data(), text.size(),
                                              G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
        fs::path file = desktop.root / "keywords" / "net.tarnwick.quen.desktop";
        write(file, text);
        EXPECT_EQ(validate(file), "");
        for (const Case& c : cases) {
            if (!c.locale && !unlocalised_in_english)
                continue;
            const char* where = c.locale ? c.locale : "no language";
            g_autofree char* name = g_key_file_get_locale_string(k, G_KEY_FILE_DESKTOP_GROUP,
                                                                 "GenericName", c.locale, nullptr);
            gsize count = 0;
            g_auto(GStrv) words = g_key_file_get_locale_string_list(
                k, G_KEY_FILE_DESKTOP_GROUP, "Keywords", c.locale, &count, nullptr);
            EXPECT_STREQ(name, c.generic_name) << where;
            ASSERT_NE(words, nullptr) << where;
            EXPECT_GE(count, 5u) << where;
            EXPECT_TRUE(g_strv_contains(words, c.keyword)) << where;
        }
    }
}

// The software centres' record is the one the install rules install, and AppStream's own
// validator accepts it.
TEST(AssocEntry, InstalledMetainfoIsTheBuiltOneAndValid) {
    std::string metainfo = assoc::installed_metainfo();
    EXPECT_EQ(metainfo, read(QUEN_INSTALLED_METAINFO));
    fs::path file = desktop.root / "metainfo" / "net.tarnwick.quen.metainfo.xml";
    write(file, metainfo);
    EXPECT_EQ(run("appstreamcli validate --no-net --no-color " + testdesktop::shell_quoted(file) +
                  " >/dev/null 2>&1 && echo ok"),
              "ok\n");
    EXPECT_NE(
        metainfo.find("<summary xml:lang=\"ko\">영상·음악·라디오·라이브 TV를 한 곳에서</summary>"),
        std::string::npos);
    EXPECT_NE(
        metainfo.find("<launchable type=\"desktop-id\">net.tarnwick.quen.desktop</launchable>"),
        std::string::npos);
}

TEST(AssocExec, QuotesByTheDesktopEntryRules) {
    struct Case {
        const char* path;
        const char* quoted;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/usr/bin/quen", "/usr/bin/quen"},
             {"/opt/Quen Player/quen", "\"/opt/Quen Player/quen\""},
             {"/a\"b/quen", "\"/a\\\"b/quen\""},
             {"/a$b/quen", "\"/a\\$b/quen\""},
             {"/a\\b/quen", "\"/a\\\\b/quen\""},
             {"/a`b/quen", "\"/a\\`b/quen\""},
             {"/100%/quen", "/100%%/quen"},
             {"/영상/quen", "/영상/quen"},
         })
        EXPECT_EQ(assoc::exec_quote(c.path), c.quoted) << c.path;
}

// The entry launched through GIO gives the program exactly its path and the file, or the action.
TEST(AssocEntry, LaunchesTheExecutableWithTheFileAndEachAction) {
    fs::path dir = desktop.root / "bin";
    for (std::string name :
         {"plain", "with space", "quote\"d", "dollar$x", "back\\slash", "한글 이름"}) {
        fs::path log = desktop.root / ("argv-" + std::to_string(std::hash<std::string>{}(name)));
        fs::path script = recording_script(dir, name, log);
        auto entry = assoc::desktop_entry(script);
        ASSERT_TRUE(entry) << entry.error();
        fs::path file = desktop.root / "entries" / "net.tarnwick.quen.desktop";
        write(file, *entry);
        EXPECT_EQ(validate(file), "") << name;

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        ASSERT_NE(info, nullptr) << name;
        fs::path media = desktop.root / "a movie.mkv";
        write(media, "x");
        char* uri = g_filename_to_uri(media.c_str(), nullptr, nullptr);
        GList uris{uri, nullptr, nullptr};
        ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, nullptr)) << name;
        auto argv = wait_for_lines(log);
        // GIO hands a local file on as its path (a file:// URI is read as one at launch).
        EXPECT_EQ(argv, std::vector<std::string>{media.string()}) << name;
        g_free(uri);

        fs::remove(log);
        g_desktop_app_info_launch_action(info, "music", nullptr);
        EXPECT_EQ(wait_for_lines(log), (std::vector<std::string>{"--view", "music"})) << name;
        fs::remove(log);
        g_desktop_app_info_launch_action(info, "open-file", nullptr);
        EXPECT_EQ(wait_for_lines(log), std::vector<std::string>{"--open-dialog"}) << name;
        fs::remove(log);
        g_object_unref(info);
    }
}

// GIO looks for the Exec's first word before it expands "%%": such a path cannot be launched.
TEST(AssocEntry, PathGioCannotReadBackFailsTheEntry) {
    fs::path dir = desktop.root / "bin";
    fs::path script = recording_script(dir, "per%cent", desktop.root / "unused");
    auto entry = assoc::desktop_entry(script);
    ASSERT_FALSE(entry);
    EXPECT_NE(entry.error().find(script.string()), std::string::npos);
    EXPECT_FALSE(assoc::desktop_entry(desktop.root / "no such program"));
}

constexpr const char* kOurs = "net.tarnwick.quen.desktop";

// Our icons in the user's hicolor theme, each with the size ImageMagick draws it at (an SVG
// through its renderer).
std::vector<std::pair<fs::path, std::string>> icon_files() {
    const fs::path theme = desktop.root / "data" / "icons" / "hicolor";
    std::vector<std::pair<fs::path, std::string>> out;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string side = std::to_string(size);
        out.emplace_back(theme / (side + "x" + side) / "apps" / "net.tarnwick.quen.png",
                         side + " " + side);
    }
    out.emplace_back(theme / "scalable" / "apps" / "net.tarnwick.quen.svg", "256 256");
    return out;
}

struct AssocFixture : ::testing::Test {
    fs::path entry = assoc::desktop_file();
    fs::path mimeapps = desktop.root / "config" / "mimeapps.list";
    fs::path system_copy = desktop.desktop.system() / "applications" / kOurs;
    void SetUp() override { assoc::set_icons(app::window_icons(), app::scalable_icon()); }
    void TearDown() override {
        assoc::unregister();
        fs::remove(mimeapps);
        if (fs::remove(system_copy)) {
            desktop.desktop.index();
            EXPECT_TRUE(eventually([] { return !g_desktop_app_info_new(kOurs); }));
        }
    }
    // The package's copy in the system folder, as an installation leaves it.
    void install_system_copy() {
        write(system_copy, assoc::installed_entry());
        desktop.desktop.index();
        ASSERT_TRUE(eventually([] {
            GDesktopAppInfo* info = g_desktop_app_info_new(kOurs);
            if (info)
                g_object_unref(info);
            return info != nullptr;
        }));
    }
    fs::path audio(const std::string& name, const std::string& codec) {
        fs::path file = desktop.root / "media" / name;
        fs::create_directories(file.parent_path());
        run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=0.5 -c:a " + codec + " " +
            testdesktop::shell_quoted(file));
        return file;
    }
};

TEST_F(AssocFixture, StatusFollowsRegisterSetupAndUnregister) {
    static constexpr std::string_view kOtherDefault =
        "[Default Applications]\ntext/plain=other-editor.desktop\n";
    write(desktop.root / "data" / "applications" / "other-editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Other\nExec=true %f\nMimeType=text/plain;\n");
    write(mimeapps, kOtherDefault);

    auto before = assoc::status();
    EXPECT_FALSE(before.registered);
    EXPECT_FALSE(before.verbs);
    EXPECT_TRUE(before.quen.empty());
    EXPECT_EQ(before.other, all_extensions());

    ASSERT_TRUE(assoc::register_entry());
    EXPECT_EQ(validate(entry), "");
    auto registered = assoc::status();
    EXPECT_TRUE(registered.registered);
    EXPECT_TRUE(registered.verbs);
    EXPECT_EQ(read(mimeapps), kOtherDefault);
    for (const auto& [icon, picture] : icon_files())
        EXPECT_EQ(run("identify -format '%w %h' " + testdesktop::shell_quoted(icon) + " 2>&1"),
                  picture)
            << icon;

    ASSERT_TRUE(assoc::set_defaults());
    auto defaults = assoc::status();
    EXPECT_EQ(defaults.quen, all_extensions());
    EXPECT_TRUE(defaults.other.empty());
    EXPECT_EQ(run("xdg-mime query default video/x-matroska"), "net.tarnwick.quen.desktop\n");
    EXPECT_EQ(run("xdg-mime query default text/plain"), "other-editor.desktop\n");
    EXPECT_EQ(assoc::status_json(defaults).substr(0, 24), R"({"registered":true,"quen)");

    assoc::unregister();
    EXPECT_FALSE(fs::exists(entry));
    for (const auto& [icon, picture] : icon_files())
        EXPECT_FALSE(fs::exists(icon)) << icon;
    EXPECT_EQ(read(mimeapps), kOtherDefault); // only what named us went
    auto removed = assoc::status();
    EXPECT_FALSE(removed.registered);
    EXPECT_FALSE(removed.verbs);
    EXPECT_EQ(removed.other, all_extensions());
}

TEST_F(AssocFixture, RegisteringTwiceKeepsTheBytesAndOtherFiles) {
    fs::path neighbour = desktop.root / "data" / "applications" / "other.desktop";
    fs::path icon = desktop.root / "data" / "icons" / "hicolor" / "64x64" / "apps" / "other.png";
    write(neighbour, "[Desktop Entry]\nType=Application\nName=Other\nExec=true\n");
    write(icon, "png");
    ASSERT_TRUE(assoc::register_entry());
    std::string first = read(entry);
    ASSERT_TRUE(assoc::register_entry());
    EXPECT_EQ(read(entry), first);
    EXPECT_TRUE(fs::exists(neighbour));
    EXPECT_TRUE(fs::exists(icon));
    assoc::unregister();
    EXPECT_TRUE(fs::exists(neighbour));
    EXPECT_TRUE(fs::exists(icon));
}

TEST_F(AssocFixture, RefreshRepointsOnlyAnEntryForAnotherExecutable) {
    assoc::refresh();
    EXPECT_FALSE(fs::exists(entry)); // never registered: nothing written

    fs::path old = recording_script(desktop.root / "old place", "quen", desktop.root / "unused");
    auto elsewhere = assoc::desktop_entry(old);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    write(entry, *elsewhere);
    assoc::refresh();
    std::string text = read(entry);
    auto exe = lib::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(text.find("old place"), std::string::npos);
    EXPECT_NE(text.find("Exec=" + assoc::exec_quote(exe->string()) + " %U"), std::string::npos);

    auto stamp = fs::last_write_time(entry);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    assoc::refresh();
    EXPECT_EQ(fs::last_write_time(entry), stamp);
}

// After an upgrade, an entry and a folder verb an older version wrote, with this executable's
// Exec, are rewritten as this version writes them.
TEST_F(AssocFixture, RefreshRewritesAnOlderVersionsEntryAndVerb) {
    ASSERT_TRUE(assoc::register_entry());
    const std::string now = read(entry);
    auto exe = lib::executable_path();
    ASSERT_TRUE(exe);
    auto cut = [](std::string text, const std::string& line) {
        auto at = text.find(line);
        return at == std::string::npos ? text : text.erase(at, line.size());
    };
    // The older entry: fewer types, no podcast action, the same Exec.
    std::string older = cut(cut(now, "audio/x-opus+ogg;"), "podcast;");
    ASSERT_NE(older, now);
    ASSERT_NE(older.find("Exec=" + assoc::exec_quote(exe->string()) + " %U\n"), std::string::npos);
    write(entry, older);
    const fs::path nemo = assoc::folder_verb_files()[1];
    const std::string verb = read(nemo);
    write(nemo, cut(verb, "Quote=double\n"));
    assoc::refresh();
    EXPECT_EQ(read(entry), now);
    EXPECT_EQ(read(nemo), verb);

    // Only the verb is older.
    write(nemo, cut(verb, "Quote=double\n"));
    assoc::refresh();
    EXPECT_EQ(read(nemo), verb);
}

// Each file manager's own way of starting its verb, on a folder whose name a shell would split
// or expand: the program gets the folder as one argument, byte for byte.
TEST_F(AssocFixture, EveryFolderVerbPassesAnAwkwardFolderAsOneArgument) {
    const fs::path folder = desktop.root / "media" / "My \"Videos\" $HOME `x` 'y'\nz";
    fs::create_directories(folder);
    const fs::path log = desktop.root / "verb-argv";
    const fs::path program = recording_script_nul(desktop.root / "bin dir", "quen", log);
    const auto texts = assoc::folder_verb_texts(program);
    ASSERT_EQ(texts.size(), 3u);
    auto load = [](const std::string& text) {
        GKeyFile* k = g_key_file_new();
        EXPECT_TRUE(
            g_key_file_load_from_data(k, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
            << text;
        return k;
    };
    auto take = [&] {
        auto args = wait_for_args(log);
        fs::remove(log);
        return args;
    };
    const std::vector<std::string> expected{folder.string()};

    // Dolphin: its service menu's action, expanded by the desktop-entry rules (GIO's here).
    {
        GKeyFile* menu = load(texts[0]);
        char* exec = g_key_file_get_string(menu, "Desktop Action play", "Exec", nullptr);
        ASSERT_NE(exec, nullptr);
        GKeyFile* app = g_key_file_new();
        g_key_file_set_string(app, "Desktop Entry", "Type", "Application");
        g_key_file_set_string(app, "Desktop Entry", "Name", "verb");
        g_key_file_set_string(app, "Desktop Entry", "Exec", exec);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(app);
        ASSERT_NE(info, nullptr) << exec;
        GFile* file = g_file_new_for_path(folder.c_str());
        GList files{file, nullptr, nullptr};
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), &files, nullptr, nullptr));
        EXPECT_EQ(take(), expected) << "Dolphin: " << exec;
        g_object_unref(file);
        g_object_unref(info);
        g_key_file_unref(app);
        g_free(exec);
        g_key_file_unref(menu);
    }
    // Nemo: each path between the action's quotes, its double quotes escaped, then the line
    // split as a shell would (g_spawn_command_line_async).
    {
        GKeyFile* action = load(texts[1]);
        char* exec = g_key_file_get_string(action, "Nemo Action", "Exec", nullptr);
        char* quote = g_key_file_get_string(action, "Nemo Action", "Quote", nullptr);
        ASSERT_NE(exec, nullptr);
        const std::string q = quote == nullptr                      ? ""
                              : std::string_view(quote) == "double" ? "\""
                              : std::string_view(quote) == "single" ? "'"
                                                                    : "";
        std::string path;
        for (char c : folder.string())
            path += c == '"' ? std::string("\\\"") : std::string(1, c);
        std::string line(exec);
        line.replace(line.find("%F"), 2, q + path + q);
        GError* error = nullptr;
        EXPECT_TRUE(g_spawn_command_line_async(line.c_str(), &error))
            << (error ? error->message : "");
        if (error)
            g_error_free(error);
        EXPECT_EQ(take(), expected) << "Nemo: " << line;
        g_free(quote);
        g_free(exec);
        g_key_file_unref(action);
    }
    // Nautilus: the script with the selection as its arguments.
    {
        const fs::path script = desktop.root / "nautilus-script";
        write(script, texts[2]);
        fs::permissions(script, fs::perms::owner_all);
        const std::string s = script.string(), f = folder.string();
        char* argv[] = {const_cast<char*>(s.c_str()), const_cast<char*>(f.c_str()), nullptr};
        EXPECT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  nullptr, nullptr));
        EXPECT_EQ(take(), expected) << "Nautilus";
    }
}

// Registering never changes which program opens folders: the folder verb lives in the file
// managers' menus, and the player is not even among the folders' programs.
TEST_F(AssocFixture, FoldersStillOpenInTheFileManager) {
    ASSERT_TRUE(assoc::register_entry());
    ASSERT_TRUE(assoc::set_defaults());
    EXPECT_EQ(gio_mime_default("inode/directory"), "files.desktop");
    EXPECT_EQ(tool_default("inode/directory"), "files.desktop\n");
    EXPECT_EQ(gio_default("inode/directory"), "files.desktop");
    GList* all = g_app_info_get_all_for_type("inode/directory");
    for (GList* l = all; l; l = l->next)
        EXPECT_STRNE(g_app_info_get_id(G_APP_INFO(l->data)), kOurs);
    g_list_free_full(all, g_object_unref);

    EXPECT_TRUE(assoc::status().verbs);
    auto exe = lib::executable_path();
    ASSERT_TRUE(exe);
    auto verbs = assoc::folder_verb_files();
    ASSERT_EQ(verbs.size(), 3u);
    for (const auto& file : verbs) {
        EXPECT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(file.string().find(desktop.root.string() + "/data/"), 0u) << file;
        EXPECT_EQ(file.string().find("/applications/"), std::string::npos) << file;
    }
    std::string dolphin = read(verbs[0]);
    EXPECT_NE(dolphin.find("MimeType=inode/directory;\n"), std::string::npos);
    EXPECT_NE(dolphin.find("\nExec=" + assoc::exec_quote(exe->string()) + " %F\n"),
              std::string::npos)
        << dolphin;
    EXPECT_NE(read(verbs[1]).find("Extensions=dir;\n"), std::string::npos);
    EXPECT_NE(read(verbs[2]).find("exec '" + exe->string() + "' \"$@\""), std::string::npos);
    // Once the program is gone, the menus hide the verb and the script ends quietly.
    EXPECT_NE(dolphin.find("\nTryExec=" + exe->string() + "\n"), std::string::npos) << dolphin;
    EXPECT_NE(read(verbs[1]).find("\nDependencies=" + exe->string() + ";\n"), std::string::npos);
    {
        const fs::path orphan = desktop.root / "orphan-script";
        std::string text = read(verbs[2]);
        for (std::size_t at; (at = text.find(exe->string())) != std::string::npos;)
            text.replace(at, exe->string().size(), (desktop.root / "gone" / "quen").string());
        write(orphan, text);
        fs::permissions(orphan, fs::perms::owner_all);
        EXPECT_EQ(std::system(("'" + orphan.string() + "' /tmp").c_str()), 0);
    }
    EXPECT_TRUE((fs::status(verbs[0]).permissions() & fs::perms::owner_exec) != fs::perms::none);

    assoc::unregister();
    EXPECT_FALSE(assoc::status().verbs);
    for (const auto& file : verbs)
        EXPECT_FALSE(fs::exists(file)) << file;
}

// "Quen" ends in a consonant: the Korean label takes "으로", and the script an earlier version
// named "Quen로 재생" goes when the verb is written again.
TEST_F(AssocFixture, FolderVerbTakesTheKoreanParticleAndReplacesTheOldScript) {
    ASSERT_TRUE(assoc::register_entry());
    auto verbs = assoc::folder_verb_files();
    ASSERT_EQ(verbs.size(), 3u);
    fs::path old_script = verbs[2].parent_path() / "Quen로 재생";
    write(old_script, "#!/bin/sh\n");
    ASSERT_TRUE(assoc::register_entry());
    EXPECT_FALSE(fs::exists(old_script));
    EXPECT_NE(read(verbs[0]).find("Name[ko]=Quen으로 재생\n"), std::string::npos) << read(verbs[0]);
    EXPECT_NE(read(verbs[1]).find("Name[ko]=Quen으로 재생\n"), std::string::npos);
    write(old_script, "#!/bin/sh\n");
    assoc::unregister();
    EXPECT_FALSE(fs::exists(old_script));
}

// What other programs and the user wrote stays; a list that does not parse is refused untouched.
TEST_F(AssocFixture, MimeappsListKeepsCommentsAndOtherDefaultsOrIsRefusedUntouched) {
    const std::string malformed = "# my own choices, keep them\n[Default Applications]\n"
                                  "text/plain=other-editor.desktop\nimage/png=viewer.desktop;\n"
                                  "this line is not key-file syntax\n";
    write(mimeapps, malformed);
    ASSERT_TRUE(assoc::register_entry());
    auto refused = assoc::set_defaults();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(mimeapps.string()), std::string::npos) << refused.error();
    EXPECT_EQ(read(mimeapps), malformed);

    const std::string mended = "# my own choices, keep them\n[Default Applications]\n"
                               "text/plain=other-editor.desktop\nimage/png=viewer.desktop;\n\n"
                               "[Added Associations]\naudio/ogg=other-player.desktop;\n";
    write(mimeapps, mended);
    ASSERT_TRUE(assoc::set_defaults());
    std::string text = read(mimeapps);
    for (const char* kept : {"# my own choices, keep them\n", "\ntext/plain=other-editor.desktop\n",
                             "\nimage/png=viewer.desktop;\n", "\naudio/ogg=other-player.desktop;\n",
                             "\naudio/x-vorbis+ogg=net.tarnwick.quen.desktop;\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_EQ(tool_default("text/plain"), "other-editor.desktop\n");

    assoc::unregister();
    // GLib's writer may set a group off with a blank line; every line of text stays.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(line);
        return out;
    };
    std::string after = read(mimeapps);
    EXPECT_EQ(lines(after), lines(mended));

    // A list linked from elsewhere stays a link, and its target gets the edit.
    fs::path kept = desktop.root / "dotfiles" / "mimeapps.list";
    write(kept, after);
    fs::remove(mimeapps);
    fs::create_symlink(kept, mimeapps);
    ASSERT_TRUE(assoc::register_entry());
    ASSERT_TRUE(assoc::set_defaults());
    EXPECT_TRUE(fs::is_symlink(mimeapps));
    EXPECT_NE(read(kept).find("audio/x-opus+ogg=net.tarnwick.quen.desktop;"), std::string::npos);
    assoc::unregister();
    EXPECT_TRUE(fs::is_symlink(mimeapps));
    EXPECT_EQ(read(kept), after);
    fs::remove(mimeapps);
    write(mimeapps, after);
    // Another round changes nothing more.
    ASSERT_TRUE(assoc::register_entry());
    ASSERT_TRUE(assoc::set_defaults());
    assoc::unregister();
    EXPECT_EQ(read(mimeapps), after);
}

// A list GLib cannot parse refuses setup before anything is written: no entry, icon or
// verb, and every media type opens where it opened before.
TEST_F(AssocFixture, RefusedSetupWritesNothingAndMovesNoType) {
    const std::string malformed = "[Default Applications]\nvideo/x-matroska=other-player.desktop\n"
                                  "this line is not key-file syntax\n";
    write(mimeapps, malformed);
    const auto types = assoc::default_types();
    std::vector<std::string> before;
    for (const auto& type : types)
        before.push_back(gio_mime_default(type));
    ASSERT_NE(std::count(before.begin(), before.end(), "other-player.desktop"), 0);

    auto refused = assoc::setup();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(mimeapps.string()), std::string::npos) << refused.error();
    EXPECT_EQ(read(mimeapps), malformed);
    EXPECT_FALSE(fs::exists(entry));
    for (const auto& file : assoc::folder_verb_files())
        EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& [icon, picture] : icon_files())
        EXPECT_FALSE(fs::exists(icon)) << icon;
    for (std::size_t i = 0; i < types.size(); ++i)
        EXPECT_EQ(gio_mime_default(types[i]), before[i]) << types[i];
}

// The user's list keeps its mode and stays where it is: a link to nothing is refused, not
// replaced by a file.
TEST_F(AssocFixture, MimeappsListKeepsItsModeAndADanglingLinkIsRefused) {
    write(mimeapps, "[Default Applications]\ntext/plain=other-editor.desktop\n");
    fs::permissions(mimeapps, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(assoc::setup());
    EXPECT_NE(read(mimeapps).find("video/mp4=net.tarnwick.quen.desktop;"), std::string::npos);
    EXPECT_EQ(fs::status(mimeapps).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    assoc::unregister();
    EXPECT_EQ(fs::status(mimeapps).permissions() & fs::perms::all, static_cast<fs::perms>(0644));

    fs::remove(mimeapps);
    const fs::path nowhere = desktop.root / "unmounted" / "mimeapps.list";
    fs::create_symlink(nowhere, mimeapps);
    auto refused = assoc::setup();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(mimeapps.string()), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::is_symlink(mimeapps));
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_FALSE(fs::exists(entry));
    fs::remove(mimeapps);
}

// Real Ogg files carry their codec's type: setup makes those ours, and the status agrees with
// what GIO resolves for each extension.
TEST_F(AssocFixture, RealOggVorbisAndOpusFilesOpenInThePlayerAfterSetup) {
    fs::path vorbis = audio("vorbis.ogg", "libvorbis"), opus = audio("voice.opus", "libopus");
    ASSERT_EQ(content_type(vorbis), "audio/x-vorbis+ogg");
    ASSERT_EQ(content_type(opus), "audio/x-opus+ogg");
    ASSERT_TRUE(assoc::register_entry());
    // Ours for the extension's first type only, the user's Vorbis choice elsewhere: an Ogg
    // Vorbis file opens in the other player, so "ogg" is not ours.
    write(mimeapps, "[Default Applications]\naudio/ogg=net.tarnwick.quen.desktop;\n"
                    "audio/x-vorbis+ogg=other-player.desktop;\n");
    // Both types: before GIO has read the new list, "audio/ogg" may already fall back to us.
    ASSERT_TRUE(eventually([] {
        return gio_default("audio/ogg") == kOurs &&
               gio_default("audio/x-vorbis+ogg") == "other-player.desktop";
    }));
    auto partial = assoc::status();
    EXPECT_EQ(std::count(partial.other.begin(), partial.other.end(), "ogg"), 1);

    ASSERT_TRUE(assoc::set_defaults());
    for (const fs::path& file : {vorbis, opus}) {
        std::string type = content_type(file);
        EXPECT_EQ(gio_mime_default(type), kOurs) << file;
        EXPECT_EQ(tool_default(type), std::string(kOurs) + "\n") << file;
        EXPECT_EQ(gio_default(type), kOurs) << file;
    }
    auto status = assoc::status();
    for (const char* ext : {"ogg", "opus"})
        EXPECT_EQ(std::count(status.quen.begin(), status.quen.end(), ext), 1) << ext;
    EXPECT_TRUE(status.other.empty());
}

// shared-mime-info has no ".alac": real ALAC files are MP4 by content, which setup makes ours.
TEST_F(AssocFixture, RealAlacFilesOpenInThePlayerAfterSetup) {
    fs::path m4a = desktop.root / "media" / "lossless.alac";
    fs::create_directories(m4a.parent_path());
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=0.5 -c:a alac -f ipod " +
        testdesktop::shell_quoted(m4a));
    fs::path iso = desktop.root / "media" / "iso.alac";
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=0.5 -c:a alac -f mp4 " +
        testdesktop::shell_quoted(iso));
    ASSERT_EQ(content_type(m4a), "audio/mp4");
    ASSERT_EQ(content_type(iso), "video/mp4");
    ASSERT_TRUE(assoc::setup());
    for (const fs::path& file : {m4a, iso})
        EXPECT_EQ(gio_mime_default(content_type(file)), kOurs) << file;
    auto status = assoc::status();
    EXPECT_EQ(std::count(status.quen.begin(), status.quen.end(), "alac"), 1);
}

// With the package's entry in the system folder, removal still takes our defaults away and
// `registered` follows the user's own entry.
TEST_F(AssocFixture, UnregisterOnAnInstalledCopyRemovesOurDefaults) {
    install_system_copy();
    write(mimeapps, "[Default Applications]\ntext/plain=other-editor.desktop\n");
    EXPECT_FALSE(assoc::status().registered);
    ASSERT_TRUE(assoc::register_entry());
    ASSERT_TRUE(assoc::set_defaults());
    EXPECT_TRUE(assoc::status().registered);
    EXPECT_EQ(tool_default("audio/x-vorbis+ogg"), std::string(kOurs) + "\n");

    assoc::unregister();
    auto removed = assoc::status();
    EXPECT_FALSE(removed.registered);
    EXPECT_FALSE(removed.verbs);
    EXPECT_EQ(read(mimeapps), "[Default Applications]\ntext/plain=other-editor.desktop\n");
}

} // namespace
