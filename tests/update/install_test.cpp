// Handing the package to the desktop's installer, and the whole road from the page's bridge.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "net/update.hpp"
#include "shell/fake.hpp"
#include "tests/support/dispatch.hpp"
#include "tests/support/http_server.hpp"
#include "tests/update/fixture.hpp"

namespace {

using namespace updfix;
using namespace std::chrono_literals;

// Polls every 10 ms. The last call after the deadline means the condition is tested at least once,
// even with a limit of zero, and a result that arrives during the final sleep still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The id of the default application for Debian packages as GIO sees it now; GIO learns of
// changed desktop files through its file monitors, a moment after they are written.
std::string default_handler() {
    GAppInfo* info =
        g_app_info_get_default_for_type("application/vnd.debian.binary-package", FALSE);
    // An empty string stands for no default at all, which lets a caller wait for a handler to
    // disappear as well as to appear.
    if (info == nullptr)
        return "";
    // The id belongs to `info` and may be null, so it is copied into a string before the object is
    // released.
    std::string id = g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
    g_object_unref(info);
    return id;
}

// The desktop's default application for Debian packages: a script that notes its argument,
// under the entry `id` with `categories`.
fs::path install_fake_installer(const std::string& id = "quen-fake-installer.desktop",
                                const std::string& categories = "System;PackageManager;") {
    const auto record = home() / "installer-got.txt";
    // A record left by an earlier launch would look like a delivery in this one.
    fs::remove(record);
    const auto script = home() / "fake-installer.sh";
    // The script writes its argument without a newline, so the record equals the package path
    // exactly. The shell creates the file before printf fills it, which is why the tests wait for
    // a size above zero and not just for the file to exist.
    write(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
    fs::permissions(script, fs::perms(0755));
    // Entries from an earlier call go away, so the only application registered in this home is the
    // one written next.
    fs::remove_all(home() / "share" / "applications");
    write(home() / "share" / "applications" / id,
          "[Desktop Entry]\nType=Application\nName=Fake installer\nExec=" + script.string() +
              " %f\nCategories=" + categories +
              "\nMimeType=application/vnd.debian.binary-package;\n");
    write(home() / "config" / "mimeapps.list",
          "[Default Applications]\napplication/vnd.debian.binary-package=" + id + "\n");
    // Returning sooner would let a test launch the package while GIO still holds the previous
    // default.
    EXPECT_TRUE(eventually([&] { return default_handler() == id; })) << id;
    return record;
}

// Makes the fallback fail too: when no desktop application takes the package, update_install turns
// to open_with_system, and here that gives an error.
class NoOpener : public shell::FakeApp {
  public:
    shell::Status open_with_system(std::string_view) override {
        return std::unexpected("no handler");
    }
};

// Puts the state where a finished download leaves it, with the version and path in `ready`,
// without any network. The file is written first, and `ready` is set under its mutex.
void make_ready(update::UpdateState& state, const fs::path& package, std::size_t size) {
    write(package, deb(size));
    std::lock_guard lock(state.ready_mutex);
    state.ready = std::make_pair(std::string("8.6.0"), package);
}

// Walks through the refusals in turn: nothing downloaded, a package deleted after the download,
// and a file of 1,000,000 bytes, which is below the accepted size. The 6,000,000 bytes used
// elsewhere pass that check.
TEST(UpdateInstall, NeedsAVerifiedDownload) {
    shell::FakeApp app;
    update::UpdateState state;
    EXPECT_EQ(update::update_install(app, state).error(), "Download the update first");
    const auto package = home() / "inst" / "Quen-8.6.0-amd64.deb";
    make_ready(state, package, 6'000'000);
    fs::remove(package);
    EXPECT_EQ(update::update_install(app, state).error(), "Installer not found");
    make_ready(state, package, 1'000'000);
    EXPECT_EQ(update::update_install(app, state).error(),
              "The installer is too small. Please download it again");
    // Checked once for all three refusals: none of them may reach the fallback opener or ask the
    // program to exit.
    EXPECT_TRUE(app.opened.empty());
    EXPECT_FALSE(app.exit_code);
}

// No desktop entry is written here, so GIO has no handler to offer from the private home, and
// NoOpener refuses the fallback. The error must carry the package path, so that the user can still
// open it by hand.
TEST(UpdateInstall, BothLaunchesFailingKeepTheProgramOpen) {
    home();
    NoOpener app;
    update::UpdateState state;
    make_ready(state, home() / "inst" / "Quen-8.6.0-amd64.deb", 6'000'000);
    auto got = update::update_install(app, state, 10ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Couldn't run the installer: " + (home() / "inst" / "Quen-8.6.0-amd64.deb").string());
    std::this_thread::sleep_for(100ms); // an exit would have come by now
    EXPECT_FALSE(app.exit_code);
    // The download stays ready after a failed launch, so another attempt needs no new download.
    std::lock_guard lock(state.ready_mutex);
    EXPECT_TRUE(state.ready);
}

// The successful path with the default delay, as no third argument is passed. The call returns
// first and the exit follows later, which leaves time for the answer to reach the caller.
TEST(UpdateInstall, TheDefaultInstallerGetsThePackageThenTheProgramExits) {
    home();
    const auto record = install_fake_installer();
    shell::FakeApp app;
    update::UpdateState state;
    const auto package = home() / "inst" / "Quen-8.6.0-amd64.deb";
    make_ready(state, package, 6'000'000);
    // Taken before the call, so the time measured below covers the launch as well as the delay.
    const auto started = std::chrono::steady_clock::now();
    auto got = update::update_install(app, state);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(app.exit_code);
    ASSERT_TRUE(eventually([&] {
        // The exit code is set after update_install has returned, while this thread polls, so it
        // is read under the app's mutex.
        std::lock_guard lock(app.mutex);
        return app.exit_code.has_value();
    }));
    // Only a lower bound is checked, since a busy machine may make the exit later but must not
    // make it earlier.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 390ms);
    EXPECT_EQ(*app.exit_code, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    EXPECT_EQ(read(record), package.string());
    EXPECT_TRUE(app.opened.empty()); // no fallback was needed
}

// Only a package installer makes the program step aside: a package opened by anything else
// (an archive viewer, or a handler the shell chose) installs nothing, so the program stays and
// says where the package is.
TEST(UpdateInstall, TheProgramStaysWhenNoInstallerTookThePackage) {
    home();
    const auto package = home() / "inst" / "Quen-8.6.0-amd64.deb";
    const std::string stays =
        "The package was not opened by a package installer. It is at " + package.string();
    struct Case {
        std::string id, categories;
        bool installer;
    };
    // The second and third cases differ only in their id, so gdebi.desktop has to be recognised by
    // name, while the last one is recognised by its PackageManager category. An archive viewer has
    // neither and must not end the program.
    const std::vector<Case> cases = {
        {"quen-archive-viewer.desktop", "Utility;Archiving;", false},
        {"quen-no-categories.desktop", "", false},
        {"gdebi.desktop", "", true},
        {"quen-other-installer.desktop", "Settings;PackageManager;", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto record = install_fake_installer(c.id, c.categories);
        shell::FakeApp app;
        update::UpdateState state;
        make_ready(state, package, 6'000'000);
        auto got = update::update_install(app, state, 10ms);
        // Checked before the cases part ways: the default application receives the package whether
        // or not it counts as an installer. What differs is only the result and the exit.
        ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
        if (c.installer) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(app.mutex);
                return app.exit_code.has_value();
            }));
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), stays);
        std::this_thread::sleep_for(100ms); // an exit would have come by now
        std::lock_guard lock(app.mutex);
        EXPECT_FALSE(app.exit_code);
    }
    // Without a default application the shell opens it with whatever it picks.
    fs::remove(home() / "config" / "mimeapps.list");
    // Both the default and the entries must go, as GIO can still offer a registered application
    // when mimeapps.list names none. The wait that follows keeps a remembered handler from taking
    // the package.
    fs::remove_all(home() / "share" / "applications");
    ASSERT_TRUE(eventually([] { return default_handler().empty(); }));
    shell::FakeApp app;
    update::UpdateState state;
    make_ready(state, package, 6'000'000);
    auto got = update::update_install(app, state, 10ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), stays);
    // The fallback was used exactly once and with the plain path. Its success still gives the
    // error, because nothing tells which application the shell picked.
    EXPECT_EQ(app.opened, std::vector<std::string>{package.string()});
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(app.mutex);
    EXPECT_FALSE(app.exit_code);
}

// GNOME's and KDE's layouts: the archive manager is the default for Debian packages (GNOME names
// the alias), the software centre is registered beside it. The software centre gets the package.
TEST(UpdateInstall, TheSoftwareCentreIsChosenOverAnArchiveManagerDefault) {
    home();
    // One desktop file to write. `types` holds its MimeType list, with the closing semicolon.
    struct Entry {
        std::string id, categories, types;
    };
    // The archive manager must come first in `entries`, since the test takes the front one as the
    // application that should lose. `installer` is the id that should win.
    struct Layout {
        std::string name;
        std::vector<Entry> entries;
        std::string defaults; // mimeapps.list's [Default Applications]
        std::string installer;
    };
    // Each layout closes a different shortcut. GNOME's software centre is registered for
    // application/x-deb only, so a search by the other type name would miss it. KDE's has no
    // PackageManager category, so the category alone would not find it.
    const std::vector<Layout> layouts = {
        {"GNOME",
         {{"org.gnome.FileRoller.desktop", "GTK;GNOME;Utility;Archiving;Compression;",
           "application/x-deb;application/vnd.debian.binary-package;application/zip;"},
          {"org.gnome.Software.desktop", "GNOME;GTK;System;PackageManager;",
           "application/x-deb;x-scheme-handler/appstream;"}},
         "application/x-deb=org.gnome.FileRoller.desktop\n",
         "org.gnome.Software.desktop"},
        {"KDE",
         {{"org.kde.ark.desktop", "Qt;KDE;Utility;Archiving;",
           "application/vnd.debian.binary-package;application/x-deb;application/zip;"},
          {"org.kde.discover.desktop", "Qt;KDE;System;",
           "application/vnd.debian.binary-package;x-scheme-handler/appstream;"}},
         "application/vnd.debian.binary-package=org.kde.ark.desktop\n",
         "org.kde.discover.desktop"},
    };
    const auto package = home() / "inst" / "Quen-8.6.0-amd64.deb";
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        fs::remove_all(home() / "share" / "applications");
        std::map<std::string, fs::path> records;
        for (const auto& e : layout.entries) {
            // Every application gets its own record and script, so the test can tell which of them
            // was started.
            const auto record = home() / (e.id + ".got");
            fs::remove(record);
            const auto script = home() / (e.id + ".sh");
            write(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
            fs::permissions(script, fs::perms(0755));
            write(home() / "share" / "applications" / e.id,
                  "[Desktop Entry]\nType=Application\nName=" + e.id + "\nExec=" + script.string() +
                      " %f\nCategories=" + e.categories + "\nMimeType=" + e.types + "\n");
            records[e.id] = record;
        }
        write(home() / "config" / "mimeapps.list", "[Default Applications]\n" + layout.defaults);
        // As the system's folders have it: GIO finds a type's handlers through this index.
        const auto index =
            "update-desktop-database '" + (home() / "share" / "applications").string() + "'";
        // The index has to be built after all entries are written. The command must be installed
        // on the machine, otherwise the test stops here.
        ASSERT_EQ(std::system(index.c_str()), 0) << index;
        const std::string archiver = layout.entries.front().id;
        ASSERT_TRUE(eventually([&] {
            // The type is the part of `defaults` before the equals sign, so GNOME is asked about
            // application/x-deb and KDE about application/vnd.debian.binary-package.
            GAppInfo* info = g_app_info_get_default_for_type(
                layout.defaults.substr(0, layout.defaults.find('=')).c_str(), FALSE);
            const bool seen = info != nullptr && g_app_info_get_id(info) == archiver;
            if (info != nullptr)
                g_object_unref(info);
            return seen;
        }));
        // GIO learns of the new entries through its file monitors.
        ASSERT_TRUE(eventually([&] {
            // Being listed under either type name is enough, as GNOME's software centre appears
            // under just one of them. Without this wait the launch could run before GIO knows the
            // software centre and fall to the archive manager.
            bool listed = false;
            for (const char* type :
                 {"application/x-deb", "application/vnd.debian.binary-package"}) {
                GList* all = g_app_info_get_all_for_type(type);
                for (GList* it = all; it != nullptr; it = it->next)
                    listed = listed || layout.installer == g_app_info_get_id(G_APP_INFO(it->data));
                // The caller owns both the list and a reference to each application in it, so both
                // are released on every poll.
                g_list_free_full(all, g_object_unref);
            }
            return listed;
        })) << layout.installer;
        shell::FakeApp app;
        update::UpdateState state;
        make_ready(state, package, 6'000'000);
        auto got = update::update_install(app, state, 10ms);
        ASSERT_TRUE(got) << got.error();
        const auto& installed = records[layout.installer];
        ASSERT_TRUE(
            eventually([&] { return fs::exists(installed) && fs::file_size(installed) > 0; }));
        EXPECT_EQ(read(installed), package.string());
        // Even an empty record would fail this, because the script's redirection creates the file
        // as soon as it starts.
        EXPECT_FALSE(fs::exists(records[archiver])) << "the archive manager got the package";
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(app.mutex);
            return app.exit_code.has_value();
        }));
    }
}

// Runs the commands in the order the page would use them, against a local server: install too
// early, check, download, then download again. The state is managed before the commands are
// called, and they share it.
TEST(UpdateCommands, FromThePagesBridge) {
    home();
    testnet::Server site;
    const auto package = deb(6'000'000);
    site.ranged("/files/q860.deb", package);
    // The 700 spaces keep the .exe's filePath too far from the .deb's fileName to be taken as its
    // pair. The manifest tests accept a gap of about 300 characters and refuse one of about 600.
    site.text("/programs/quen-player",
              R"(<script type="application/ld+json">{"softwareVersion":"8.6.0",)"
              R"("fileName":"Quen-8.6.0-setup.exe","filePath":"/files/q860.exe",)" +
                  std::string(700, ' ') +
                  R"("fileName":"Quen-8.6.0-amd64.deb","filePath":"/files/q860.deb"}</script>)",
              "text/html");
    testnet::ScopedEnv page("QUEN_UPDATE_PAGE", site.url("/programs/quen-player").c_str());
    std::error_code ec;
    // Starts without a package from before, so the download below really has to ask the server and
    // the hit count means something.
    fs::remove_all(folder(), ec);

    shell::FakeApp app;
    app.states().manage(std::make_shared<update::UpdateState>());
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(update::kCommands);

    auto first = testcall::call<nlohmann::ordered_json>(dispatcher, "update_install");
    EXPECT_EQ(first.error, "Download the update first");

    auto check = testcall::call<nlohmann::ordered_json>(dispatcher, "update_check");
    ASSERT_TRUE(check.ok) << check.error;
    // The whole text is compared, so the order of the keys is part of what is checked. The
    // relative filePath comes back as a full address on the test server.
    EXPECT_EQ(check.value.dump(), R"({"current":"8.5.0","latest":"8.6.0","newer":true,"url":")" +
                                      site.url("/programs/quen-player") + R"(","installer":")" +
                                      site.url("/files/q860.deb") + "\"}");

    auto got = testcall::call<nlohmann::ordered_json>(dispatcher, "update_download");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, (folder() / "Quen-8.6.0-amd64.deb").string());
    std::vector<std::string> stages;
    for (auto& [name, payload] : app.take_events())
        if (name == "update-progress")
            stages.push_back(payload["stage"]);
    // The number of progress events may vary, so only the ends are fixed: the first stage is the
    // download, and verification comes directly before ready.
    ASSERT_GE(stages.size(), 4u);
    EXPECT_EQ(stages.front(), "download");
    EXPECT_EQ((std::vector<std::string>(stages.end() - 2, stages.end())),
              (std::vector<std::string>{"verify", "ready"}));
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in place of the folder would show its own
    // mode. The folder must be open to its owner alone.
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto again = testcall::call<nlohmann::ordered_json>(dispatcher, "update_download");
    ASSERT_TRUE(again.ok) << again.error;
    // One hit after two downloads shows that the second call reused the package already on disk.
    EXPECT_EQ(site.hits("/files/q860.deb"), 1u);

    // An override with plain http to an outside host is ignored, and the built-in product page is
    // used in its place.
    testnet::ScopedEnv refused("QUEN_UPDATE_PAGE", "http://example.com/programs/quen-player");
    EXPECT_EQ(update::product_page(), update::kProductPage);
}

} // namespace
