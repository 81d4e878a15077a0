// Reveal in the file manager against a fake org.freedesktop.FileManager1 on a private bus.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/show_in_folder.hpp"
#include "shell/fake.hpp"
#include "tests/support/dbus_service.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/xdg_desktop.hpp"

namespace {

namespace fs = std::filesystem;

// A file manager installed for folders, and the player itself made the folders' default: the
// fallback must still open the folder in the file manager.
struct Desktop {
    testdesktop::TempDesktop desktop{"quen-reveal-desktop"};
    fs::path folder_log = desktop.root / "folder-opened";
    fs::path player_log = desktop.root / "player-opened";
    Desktop() {
        desktop.install("files.desktop", "inode/directory;",
                        testdesktop::recording_script(desktop.bin(), "files", folder_log));
        fs::path player = testdesktop::recording_script(desktop.bin(), "player", player_log);
        testdesktop::write(desktop.data() / "applications" / "net.tarnwick.quen.desktop",
                           "[Desktop Entry]\nType=Application\nName=Quen Player\nExec=" +
                               player.string() + " %U\nMimeType=inode/directory;video/mp4;\n");
        testdesktop::write(desktop.config() / "mimeapps.list",
                           "[Default Applications]\ninode/directory=net.tarnwick.quen.desktop;\n");
        testdesktop::run("update-desktop-database -q " +
                         testdesktop::shell_quoted(desktop.data() / "applications"));
    }
    // What the folder program was started with; the log is gone afterwards.
    std::vector<std::string> folder_opened(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto lines = testdesktop::wait_for_lines(folder_log, limit);
        fs::remove(folder_log);
        return lines;
    }
};
Desktop desktop;

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new testbus::PrivateBus);

constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg direction="in" type="as"/><arg direction="in" type="s"/></method>
</interface></node>)XML";

// The file manager: owns the name and records what it was asked to show. A silent one never
// answers.
struct FileManager {
    bool silent = false;
    std::mutex mutex; // guards shown and unanswered
    std::condition_variable asked;
    std::vector<std::vector<std::string>> shown;
    std::vector<GDBusMethodInvocation*> unanswered;

    static void show_items(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        const gchar** uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
        std::vector<std::string> items;
        for (auto** u = uris; u && *u; ++u)
            items.emplace_back(*u);
        g_free(uris);
        auto* fm = static_cast<FileManager*>(self);
        {
            std::lock_guard lock(fm->mutex);
            fm->shown.push_back(items);
            if (fm->silent)
                fm->unanswered.push_back(invocation);
        }
        fm->asked.notify_all();
        if (!fm->silent)
            g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static constexpr GDBusInterfaceVTable kVtable = {show_items, nullptr, nullptr, {}};

    std::optional<testbus::Service> service;

    explicit FileManager(bool silent = false) : silent(silent) {
        service.emplace(kXml, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                        &kVtable, this);
    }
    ~FileManager() {
        service.reset(); // stops the thread before the calls it kept are let go
        for (auto* invocation : unanswered)
            g_object_unref(invocation);
    }
    // What it was asked to show, once it has been asked (the call is not waited for).
    std::vector<std::vector<std::string>>
    take(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        asked.wait_for(lock, wait, [&] { return !shown.empty(); });
        return std::exchange(shown, {});
    }
};

// Runs the main loop's callbacks (the answers of calls not waited for) until `done`.
template <class P> bool pump_until(P done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

struct Reveal : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("quen-reveal-" + std::to_string(::getpid()));
    shell::FakeApp app;
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Reveal, TheFileManagerShowsTheCanonicalFile) {
    FileManager fm;
    const auto odd = dir / "a \"b\".mp4";
    std::ofstream(odd) << "x";
    fs::create_directory(dir / "folder");
    fs::create_symlink(odd, dir / "link.mp4");
    const std::string base = "file://" + dir.string();
    struct Case {
        fs::path path;
        std::string uri;
    };
    const std::vector<Case> cases = {
        {odd, base + "/a%20%22b%22.mp4"},
        {dir / "link.mp4", base + "/a%20%22b%22.mp4"}, // the link's target
        {dir / "folder", base + "/folder"},
        {dir / "folder" / ".." / "a \"b\".mp4", base + "/a%20%22b%22.mp4"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(show_in_folder::reveal_in_file_manager(c.path.string())) << c.path;
        EXPECT_EQ(fm.take(), std::vector<std::vector<std::string>>{{c.uri}}) << c.path;
    }
    pump_until([] { return false; }, std::chrono::milliseconds(200)); // the answers arrive
    EXPECT_TRUE(desktop.folder_opened(std::chrono::seconds(1)).empty());
}

// A file manager that owns the name but never answers holds neither the command nor the one
// thread that runs the page's commands; once its call times out, the folder opens.
TEST_F(Reveal, AFileManagerThatNeverAnswersHoldsNoCommand) {
    FileManager fm(/*silent=*/true);
    const auto file = dir / "a.mp4";
    std::ofstream(file) << "x";
    lib::Dispatcher dispatcher{app};
    dispatcher.bind(show_in_folder::kCommands);
    auto call = [&](const std::string& path) {
        std::string answer;
        shell::Invocation c;
        c.command = "reveal_in_explorer";
        c.body = {{"path", path}};
        c.responder = shell::Responder(
            [&](bool ok, std::string json) { answer = (ok ? "ok " : "err ") + json; });
        dispatcher.invoke(std::move(c));
        return answer;
    };
    using Clock = std::chrono::steady_clock;
    std::string first, second;
    Clock::duration first_took{}, both_took{};
    // One thread, one command after the other, as the page's commands are run.
    std::thread([&] {
        const auto start = Clock::now();
        first = call(file.string());
        first_took = Clock::now() - start;
        second = call((dir / "gone.mp4").string());
        both_took = Clock::now() - start;
    }).join();
    EXPECT_EQ(first, "ok null");
    EXPECT_TRUE(second.starts_with("err ")) << second;
    EXPECT_LT(first_took, std::chrono::milliseconds(1000));
    EXPECT_LT(both_took, std::chrono::milliseconds(1000));
    EXPECT_EQ(fm.take(),
              std::vector<std::vector<std::string>>{{"file://" + dir.string() + "/a.mp4"}});
    EXPECT_TRUE(
        pump_until([&] { return fs::exists(desktop.folder_log); }, std::chrono::seconds(30)));
    EXPECT_EQ(desktop.folder_opened(), std::vector<std::string>{dir.string()});
    EXPECT_FALSE(fs::exists(desktop.player_log));
}

TEST_F(Reveal, AMissingFileIsNotFoundAndNothingOpens) {
    FileManager fm;
    for (const std::string& path : {(dir / "gone.mp4").string(), std::string()}) {
        auto revealed = show_in_folder::reveal_in_file_manager(path);
        ASSERT_FALSE(revealed);
        EXPECT_TRUE(revealed.error() == "파일을 찾을 수 없어요" ||
                    revealed.error() == "File not found")
            << revealed.error();
    }
    EXPECT_TRUE(fm.take(std::chrono::milliseconds(200)).empty());
    EXPECT_TRUE(desktop.folder_opened(std::chrono::seconds(1)).empty());
}

// Even with the player as the folders' default, the folder opens in the file manager.
TEST_F(Reveal, WithoutAFileManagerTheFolderOpensInTheFileManager) {
    const auto file = dir / "a.mp4";
    std::ofstream(file) << "x";
    ASSERT_TRUE(show_in_folder::reveal_in_file_manager(file.string()));
    EXPECT_TRUE(
        pump_until([&] { return fs::exists(desktop.folder_log); }, std::chrono::seconds(30)));
    EXPECT_EQ(desktop.folder_opened(), std::vector<std::string>{dir.string()});
    EXPECT_FALSE(fs::exists(desktop.player_log));
}

// No program but the player opens folders: the reveal fails rather than start the player.
TEST_F(Reveal, WithOnlyThePlayerForFoldersTheRevealFails) {
    const fs::path files = desktop.desktop.system() / "applications" / "files.desktop";
    const std::string entry = testdesktop::read(files);
    auto folder_programs = [] {
        std::vector<std::string> ids;
        GList* all = g_app_info_get_all_for_type("inode/directory");
        for (GList* l = all; l; l = l->next)
            ids.emplace_back(g_app_info_get_id(G_APP_INFO(l->data)));
        g_list_free_full(all, g_object_unref);
        return ids;
    };
    fs::remove(files);
    desktop.desktop.index();
    ASSERT_TRUE(pump_until(
        [&] { return folder_programs() == std::vector<std::string>{"net.tarnwick.quen.desktop"}; },
        std::chrono::seconds(30)));
    const auto file = dir / "a.mp4";
    std::ofstream(file) << "x";
    auto revealed = show_in_folder::reveal_in_file_manager(file.string());
    ASSERT_FALSE(revealed);
    EXPECT_TRUE(revealed.error().starts_with("파일 관리자를 열지 못했어요: ") ||
                revealed.error().starts_with("Couldn't open the file manager: "))
        << revealed.error();
    EXPECT_FALSE(fs::exists(desktop.player_log));

    testdesktop::write(files, entry);
    desktop.desktop.index();
    EXPECT_TRUE(
        pump_until([&] { return folder_programs().size() == 2; }, std::chrono::seconds(30)));
}

} // namespace
