#include <gtest/gtest.h>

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
#include "core/lib.hpp"
#include "desktop/assoc.hpp"

namespace {
namespace fs = std::filesystem;

// Each test process gets its own desktop: GLib reads these once, before the first use.
struct TempDesktop {
    fs::path root;
    TempDesktop() {
        char pattern[] = "/tmp/quen-desktop-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "data" / "applications");
        fs::create_directories(root / "config");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    ~TempDesktop() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};
const TempDesktop desktop;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string validate(const fs::path& file) {
    return run("desktop-file-validate '" + file.string() + "' 2>&1");
}

std::vector<std::string> all_extensions() {
    std::vector<std::string> out;
    for (const auto& row : assoc::kinds())
        for (auto ext : row.extensions)
            out.emplace_back(ext);
    return out;
}

// A script that records its arguments, one a line, into `log`.
fs::path recording_script(const fs::path& dir, const std::string& name, const fs::path& log) {
    fs::path script = dir / name;
    write(script,
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<std::string> wait_for_lines(const fs::path& log) {
    for (int i = 0; i < 500 && !fs::exists(log); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::istringstream in(read(log));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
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
        {"ts", {"video/mp2t"}},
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
        {"ogg", {"audio/ogg"}},
        {"opus", {"audio/ogg"}},
        {"m4a", {"audio/mp4"}},
        {"wma", {"audio/x-ms-wma"}},
        {"ape", {"audio/x-ape"}},
        {"aiff", {"audio/x-aiff"}},
        {"alac", {}},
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
            auto types = assoc::mime_types(ext, row.kind);
            // The first type is what a double click uses; its order matters, the rest not.
            EXPECT_EQ(types, expected[i].types) << ext;
            for (const auto& type : types)
                EXPECT_FALSE(type.starts_with("text/")) << ext;
            ++i;
        }
    }
    EXPECT_EQ(i, expected.size());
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

struct AssocFixture : ::testing::Test {
    fs::path entry = assoc::desktop_file();
    fs::path mimeapps = desktop.root / "config" / "mimeapps.list";
    void SetUp() override { assoc::set_icons(app::window_icons()); }
    void TearDown() override { assoc::unregister(); }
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
    for (int size : {32, 64, 256})
        EXPECT_TRUE(fs::exists(desktop.root / "data" / "icons" / "hicolor" /
                               (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                               "net.tarnwick.quen.png"))
            << size;

    ASSERT_TRUE(assoc::set_defaults());
    auto defaults = assoc::status();
    std::vector<std::string> typed = all_extensions();
    std::erase(typed, "alac");
    EXPECT_EQ(defaults.quen, typed);
    EXPECT_EQ(defaults.other, std::vector<std::string>{"alac"});
    EXPECT_EQ(run("xdg-mime query default video/x-matroska"), "net.tarnwick.quen.desktop\n");
    EXPECT_EQ(run("xdg-mime query default text/plain"), "other-editor.desktop\n");
    EXPECT_EQ(assoc::status_json(defaults).substr(0, 24), R"({"registered":true,"quen)");

    std::string after_setup = read(mimeapps);
    assoc::unregister();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(desktop.root / "data" / "icons" / "hicolor" / "64x64" / "apps" /
                            "net.tarnwick.quen.png"));
    EXPECT_EQ(read(mimeapps), after_setup);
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

} // namespace
