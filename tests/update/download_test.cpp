// The package download: resume, the range answers, the checks, reuse and the busy flag.
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "net/update.hpp"
#include "shell/fake.hpp"
#include "tests/support/http_server.hpp"
#include "tests/update/fixture.hpp"

namespace {

using namespace updfix;
using namespace std::chrono_literals;

// Also part of the package file name below, so the two must change together.
const std::string kVersion = "8.6.0";
// Before the installers' client is built, which happens once per process.
const bool kTrustsTestCa = (testnet::trust_test_ca(), true);

// Keeps only the update-progress payloads. The lock lets a test read them while a download on
// another thread is still emitting.
class Recorder : public shell::FakeApp {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        if (event == "update-progress")
            events_.push_back(payload);
    }
    std::vector<nlohmann::ordered_json> events() {
        // A copy is returned, so callers can loop over it without holding the lock.
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Goes through events() and takes no lock of its own, because locking a std::mutex twice on
    // one thread is undefined.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (auto& e : events())
            out.push_back(e["stage"]);
        return out;
    }

  private:
    std::mutex mutex_; // guards events_
    std::vector<nlohmann::ordered_json> events_;
};

struct UpdateDownload : ::testing::Test {
    testnet::Server server;
    Recorder app;
    update::UpdateState state;
    fs::path package = folder() / "Quen-8.6.0-amd64.deb";
    // input() copies this value, so a test that wants another interval must set it before calling
    // input().
    std::chrono::milliseconds interval{250};

    // A package or partial file left by an earlier test would be reused or resumed and change
    // which requests are made.
    void SetUp() override {
        home();
        std::error_code ec;
        fs::remove_all(folder(), ec);
    }

    // Describes an update from 8.5.0 to 8.6.0 whose package sits at the given path of the test
    // server. The lambda owns its copy of the link, as it runs after this function has returned.
    update::DownloadInput input(const std::string& path = "/pkg.deb") {
        update::DownloadInput in(app, state);
        std::string link = server.url(path);
        in.manifest = [link]() -> update::Result<update::UpdateInfo> {
            return update::UpdateInfo{"8.5.0", "page", kVersion, link, true};
        };
        in.progress_interval = interval;
        return in;
    }
    std::vector<nlohmann::ordered_json> downloads() {
        std::vector<nlohmann::ordered_json> out;
        for (auto& e : app.events())
            if (e["stage"] == "download")
                out.push_back(e);
        return out;
    }
};

TEST_F(UpdateDownload, ResumesAndUsesEachRangeAnswer) {
    const auto content = deb(10'000'000);
    struct Case {
        std::string name;
        testnet::RangeMode mode;
        std::size_t partial; // bytes of a matching prefix on disk; more than the file: foreign
        // No value means no download event is expected at all, because the partial file is already
        // complete.
        std::optional<std::uint64_t> first_received;
    };
    // A 200 carries the whole body, so appending it to the partial file would corrupt the package.
    // A 416 is only good news when the stated total equals the size on disk: 10,000,000 goes
    // straight to the check, while 11,000,000 on disk is thrown away and fetched from 0.
    const std::vector<Case> cases = {
        {"206 appends", testnet::RangeMode::Honour, 1'000'000, 1'000'000},
        {"200 after a range starts again", testnet::RangeMode::Ignore, 1'000'000, 0},
        {"416 with the partial's total", testnet::RangeMode::Honour, 10'000'000, std::nullopt},
        {"416 with a foreign total", testnet::RangeMode::Honour, 11'000'000, 0},
        {"fresh", testnet::RangeMode::Honour, 0, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/pkg" + std::to_string(i) + ".deb";
        server.ranged(path, content, c.mode);
        std::error_code ec;
        // Without this the finished package of the previous case would be verified and reused, and
        // nothing would be downloaded.
        fs::remove_all(folder(), ec);
        if (c.partial > 0) {
            auto prefix = content.substr(0, std::min(c.partial, content.size()));
            // The foreign case asks for 11,000,000 bytes: the prefix stops at the 10,000,000 of
            // the content and 1,000,000 'z' follow. For the smaller sizes the padding is empty.
            write(net::partial_path(package), prefix + std::string(c.partial - prefix.size(), 'z'));
        }
        Recorder recorder;
        auto in = input(path);
        // input() binds the fixture's app, which would collect the events of all cases. Only its
        // manifest and interval are carried over to an input with a recorder of its own.
        update::DownloadInput mine(recorder, state);
        mine.manifest = in.manifest;
        mine.progress_interval = in.progress_interval;
        auto got = update::update_download(mine);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, package.string());
        EXPECT_EQ(read(package), content);
        EXPECT_FALSE(fs::exists(net::partial_path(package)));
        auto events = recorder.events();
        ASSERT_GE(events.size(), 2u);
        if (c.first_received) {
            EXPECT_EQ(events.front()["stage"], "download");
            // The first event tells where writing starts: the size of the kept part after a 206, 0
            // after a fresh start.
            EXPECT_EQ(events.front()["received"], *c.first_received);
            EXPECT_EQ(events.front()["total"], 10'000'000u);
        } else {
            EXPECT_EQ(recorder.stages(), (std::vector<std::string>{"verify", "ready"}));
        }
        // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
        // inserted.
        EXPECT_EQ(events.back().dump(),
                  R"({"stage":"ready","received":10000000,"total":10000000,"version":"8.6.0"})");
        if (c.partial == 1'000'000 && c.mode == testnet::RangeMode::Honour) {
            auto seen = server.seen();
            // The bytes on disk are 0 to 999,999, so the open range starts at 1,000,000.
            EXPECT_EQ(seen.back().header("Range"), "bytes=1000000-");
        }
    }
    EXPECT_FALSE(state.busy.load());
    // The cases share one state, so this sees what the last successful download stored.
    std::lock_guard lock(state.ready_mutex);
    ASSERT_TRUE(state.ready);
    EXPECT_EQ(state.ready->second, package);
}

TEST_F(UpdateDownload, FailuresKeepThePartialFile) {
    server.status("/missing.deb", 404);
    // Promises 10,000,000 bytes and ends after 4,000,000.
    server.cut_body("/short.deb", deb(4'000'000), 10'000'000);
    // The page arrives with a good status, so only the check of the finished file can refuse it.
    // It fails on size before its format is looked at.
    server.text("/page.deb", "<html>error</html>", "text/html");
    server.text("/big.deb", deb(6'000'000, false), "text/html");
    struct Case {
        std::string path;
        // Empty for the short body, where either of two texts is accepted.
        std::string error;
        bool partial_left;
    };
    const std::vector<Case> cases = {
        {"/missing.deb", "Server error (404)", false},
        {"/short.deb", "", true},
        {"/page.deb", "The installer is too small. Please download it again", false},
        {"/big.deb", "Invalid installer format", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code ec;
        fs::remove_all(folder(), ec);
        auto got = update::update_download(input(c.path));
        ASSERT_FALSE(got);
        if (!c.error.empty())
            EXPECT_EQ(got.error(), c.error);
        else
            EXPECT_TRUE(got.error() == "Download failed. Check your internet connection" ||
                        got.error() == "The download was interrupted. Try again to resume it")
                << got.error();
        // The raw string ends just after the quote that opens the message, and the error text is
        // put in unescaped, so this form only works for texts without quotes or backslashes. The
        // events pile up over the cases, hence back().
        EXPECT_EQ(app.events().back().dump(),
                  R"({"stage":"error","received":0,"total":0,"version":"","message":")" +
                      got.error() + "\"}");
        EXPECT_FALSE(fs::exists(package));
        // Only an interrupted transfer leaves its partial file. Content that failed the check is
        // removed, or the next attempt would resume from it.
        EXPECT_EQ(fs::exists(net::partial_path(package)), c.partial_left);
        EXPECT_FALSE(state.busy.load());
    }
}

TEST_F(UpdateDownload, AShortBodyResumesFromWhatItKept) {
    const auto content = deb(10'000'000);
    // Sends the true first 4,000,000 bytes, so the remainder from another link must join them into
    // the same content.
    server.cut_body("/short.deb", content.substr(0, 4'000'000), 10'000'000);
    ASSERT_FALSE(update::update_download(input("/short.deb")));
    ASSERT_EQ(fs::file_size(net::partial_path(package)), 4'000'000u);
    // The second link has a different path. The partial file is found by the package name, so the
    // resume still works.
    server.ranged("/rest.deb", content);
    auto got = update::update_download(input("/rest.deb"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(server.seen().back().header("Range"), "bytes=4000000-");
    EXPECT_EQ(read(package), content);
}

TEST_F(UpdateDownload, WithoutALengthEveryEventHasNoTotal) {
    const auto content = deb(6'000'000);
    // A chunked answer states no length, and the events then report a total of 0. The server calls
    // the provider again with a growing offset until done() ends the body, at most 65,536 bytes at
    // a time.
    server.handle("/chunked.deb", [content](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [content](size_t offset, httplib::DataSink& sink) {
                if (offset < content.size())
                    sink.write(content.data() + offset,
                               std::min<std::size_t>(65536, content.size() - offset));
                else
                    sink.done();
                return true;
            });
    });
    auto got = update::update_download(input("/chunked.deb"));
    ASSERT_TRUE(got) << got.error();
    for (auto& e : downloads())
        EXPECT_EQ(e["total"], 0u);
    EXPECT_EQ(read(package), content);
}

// The package is unsigned: a hop in the clear could hand over anything. "pkg.localhost" is the
// loopback server under a name that is no loopback address, so a hop there counts as outside.
TEST_F(UpdateDownload, EveryHopStaysOnHttps) {
    // Starts on HTTPS and only redirects. The package itself is on the plain server, whose hit
    // count shows whether a hop was followed.
    testnet::Server secure(testnet::Server::Tls::On);
    server.ranged("/pkg.deb", deb(6'000'000));
    const auto clear = "http://pkg.localhost:" + std::to_string(server.port()) + "/pkg.deb";
    secure.redirect("/to-clear.deb", clear);
    secure.redirect("/to-loopback.deb", server.url("/pkg.deb"));
    struct Case {
        std::string link;
        bool taken;
    };
    const std::vector<Case> cases = {
        {secure.url("/to-clear.deb"), false},
        {clear, false},
        {secure.url("/to-loopback.deb"), true}, // the tests' own stand-in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        std::error_code ec;
        fs::remove_all(folder(), ec);
        // The server lives through all the cases, so the count is compared with its value just
        // before this download.
        const auto before = server.hits("/pkg.deb");
        update::DownloadInput in = input();
        in.manifest = [link = c.link]() -> update::Result<update::UpdateInfo> {
            return update::UpdateInfo{"8.5.0", "page", kVersion, link, true};
        };
        auto got = update::update_download(in);
        EXPECT_EQ(got.has_value(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(got.error(), "Download failed. Check your internet connection");
            EXPECT_EQ(server.hits("/pkg.deb"), before) << "no request went out in the clear";
        }
    }
}

// A package far past any real one, stated or only received, stops the download; nothing of it
// stays in the cache folder.
TEST_F(UpdateDownload, AnOversizePackageIsRefused) {
    // One byte over the limit is enough when the length is stated. The chunked body has no length
    // to check, so it can only be stopped while its 12,000,000 bytes come in.
    constexpr std::uint64_t kLimit = 8'000'000;
    server.generated("/stated.deb", kLimit + 1);
    const auto content = deb(12'000'000);
    server.handle("/unstated.deb", [content](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [content](size_t offset, httplib::DataSink& sink) {
                if (offset < content.size())
                    sink.write(content.data() + offset,
                               std::min<std::size_t>(65536, content.size() - offset));
                else
                    sink.done();
                return true;
            });
    });
    for (const auto* path : {"/stated.deb", "/unstated.deb"}) {
        SCOPED_TRACE(path);
        std::error_code ec;
        fs::remove_all(folder(), ec);
        update::DownloadInput in = input(path);
        in.max_size = kLimit;
        auto got = update::update_download(in);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Download failed. Check your internet connection");
        EXPECT_FALSE(fs::exists(package));
        // Unlike a broken transfer, this failure must not leave a partial file, although the error
        // text is the same.
        EXPECT_FALSE(fs::exists(net::partial_path(package)));
        for (auto& e : downloads())
            EXPECT_LE(e["received"].get<std::uint64_t>(), kLimit);
    }
}

TEST_F(UpdateDownload, AFastTransferSendsTwoDownloadEvents) {
    // No periodic event can fall due within an hour, which leaves just the one at the start and
    // the one at the end.
    interval = std::chrono::hours(1);
    server.ranged("/pkg.deb", deb(6'000'000));
    ASSERT_TRUE(update::update_download(input()));
    EXPECT_EQ(app.stages(), (std::vector<std::string>{"download", "download", "verify", "ready"}));
    EXPECT_EQ(downloads().front()["received"], 0u);
    EXPECT_EQ(downloads().back()["received"], 6'000'000u);
}

TEST_F(UpdateDownload, AVerifiedPackageIsReusedAndASmallOneReplaced) {
    server.ranged("/pkg.deb", deb(6'000'000));
    write(package, deb(6'000'000));
    ASSERT_TRUE(update::update_download(input()));
    EXPECT_EQ(app.stages(), (std::vector<std::string>{"verify", "ready"}));
    // The package on disk passed the check, so the server was not asked at all.
    EXPECT_EQ(server.hits("/pkg.deb"), 0u);

    // 500,000 bytes is below the smallest size accepted, so the file is fetched again instead of
    // ending the update with an error.
    write(package, deb(500'000));
    ASSERT_TRUE(update::update_download(input()));
    EXPECT_EQ(server.hits("/pkg.deb"), 1u);
    EXPECT_EQ(fs::file_size(package), 6'000'000u);
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // The mask drops the file type bits. What remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdateDownload, OneDownloadAtATime) {
    // Sends the first eight bytes and then holds the connection, so the first download stays busy
    // for as long as the test needs.
    server.stall_body("/slow.deb", "!<arch>\n", 6'000'000);
    auto first =
        std::async(std::launch::async, [&] { return update::update_download(input("/slow.deb")); });
    // Without this wait the second call could come first and take the busy flag itself.
    server.await_held(1);
    auto second = update::update_download(input());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already downloading");
    // The refused call must not clear a flag that belongs to the running download.
    EXPECT_TRUE(state.busy.load());
    // Must come before first.get(), which would otherwise wait on a body that is still held. The
    // body stays short, so that download fails and frees the flag.
    server.release();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(state.busy.load());
}

TEST_F(UpdateDownload, WhatTheManifestRules) {
    // Runs a download with a manifest of the test's choice. In these cases the manifest alone
    // decides, so the link is not fetched.
    auto with = [&](update::UpdateInfo info) {
        auto in = input();
        in.manifest = [info]() -> update::Result<update::UpdateInfo> { return info; };
        return update::update_download(in);
    };
    EXPECT_EQ(with({"8.5.0", "p", "8.5.0", "https://x/q.deb", false}).error(),
              "You're on the latest version");
    // A manifest without a newest version counts as being up to date, not as a failure of its own.
    EXPECT_EQ(with({"8.5.0", "p", std::nullopt, "https://x/q.deb", false}).error(),
              "You're on the latest version");
    // Here an update exists but has no link, which is told apart from having no update.
    EXPECT_EQ(with({"8.5.0", "p", "8.6.0", std::nullopt, true}).error(),
              "Installer not found. Please get it from the download page");
    // Each refusal sends exactly one error event and no download or verify stage before it.
    EXPECT_EQ(app.stages(), (std::vector<std::string>{"error", "error", "error"}));
    EXPECT_FALSE(state.busy.load());
}

TEST_F(UpdateDownload, TheFolderMayNotBeALink) {
    fs::create_directories(home() / "elsewhere");
    // The parent must exist before the link can be made in the folder's place.
    fs::create_directories(folder().parent_path());
    fs::create_directory_symlink(home() / "elsewhere", folder());
    server.ranged("/pkg.deb", deb(6'000'000));
    auto got = update::update_download(input());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Couldn't save to the temporary folder");
    // Nothing was written through the link, and the refusal comes before the first request.
    EXPECT_TRUE(fs::is_empty(home() / "elsewhere"));
    EXPECT_EQ(server.hits("/pkg.deb"), 0u);
    // Removes the link itself and not its target, so later tests can have a real folder here.
    fs::remove(folder());
}

TEST(VerifyInstaller, SizeAndMagic) {
    const auto dir = home() / "verify";
    struct Case {
        // No value means no file is written, so the path does not exist.
        std::optional<std::string> bytes;
        std::string error;
    };
    // The order of the checks shows here: one or seven bytes cannot fill the eight-byte magic and
    // count as unreadable, then the size is judged, then the format. 1,048,575 is one byte short
    // of 1 MiB and too small, while exactly 1 MiB passes.
    const std::vector<Case> cases = {
        {std::nullopt, "Installer not found"},
        {std::string("!"), "Couldn't read the installer"},
        {std::string("!<arch>"), "Couldn't read the installer"},
        {deb(1'048'575), "The installer is too small. Please download it again"},
        {deb(1'048'576, false), "Invalid installer format"},
        {deb(1'048'576), ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto path = dir / std::to_string(i);
        if (cases[i].bytes)
            write(path, *cases[i].bytes);
        auto got = update::verify_installer(path);
        EXPECT_EQ(got ? std::string() : got.error(), cases[i].error) << i;
    }
}

} // namespace
