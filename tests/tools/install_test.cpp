// Installs and updates of yt-dlp and Deno against a loopback stand-in for GitHub, with fake
// tools that really run.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/messages.hpp"
#include "player/player.hpp"
#include "tests/support/dispatch.hpp"
#include "tests/tools/fixture.hpp"

namespace {

using namespace toolfix;

// Waits for `done`, polling a file-system state the background work changes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    // The deadline uses the steady clock, so a change of the system time can't stretch or cut the
    // wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline: the state may have turned true during the final 20 ms
    // sleep.
    return done();
}

// Whether a start left work behind: every task it starts keeps a copy of the tools it was
// given until it ends, and a task that ended has asked the server. Checked in that order, no
// task can slip between the two.
bool leaves_a_task(const ytdlp::Tools& given) {
    // The count of this pointer's owners shows whether a copy of the tools is still alive.
    auto token = std::make_shared<int>();
    ytdlp::Tools watched = given;
    // The wrapped clock still returns the given time, but it owns a share of the token, so each
    // copy of `watched` raises the count by one.
    watched.now = [token, now = given.now] { return now(); };
    ytdlp::startup(watched);
    // Drops the share held by `watched` itself. Without this the count would be at least 2 even
    // when no task had started.
    watched.now = {};
    // A count of 1 means only the local `token` is left. Anything above that is a clock still held
    // by a task's copy of the tools.
    return token.use_count() > 1;
}

using Install = ToolTest;

// Starts from a folder without tools and follows one successful ensure through its answer, its
// events, the files on disk and the version files.
TEST_F(Install, EnsureInstallsBothToolsWithTheirEvents) {
    github.good_ytdlp("2025.06.30");
    github.good_deno("2.1.4");
    auto answer = ytdlp::ytdlp_ensure(tools);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["installed"], true);
    EXPECT_EQ((*answer)["version"], "2025.06.30");
    EXPECT_EQ((*answer)["path"], bin("yt-dlp").string());
    EXPECT_TRUE((*answer)["checkedAt"].is_number_integer());
    EXPECT_EQ((*answer)["busy"], false);
    // The answer keeps the order in which its keys were added. With sorted keys "busy" would come
    // first.
    EXPECT_EQ(answer->begin().key(), "installed");

    // One ensure covers both tools: Deno's stages follow yt-dlp's verify, and "ready" comes only
    // once both are done. Its message is the yt-dlp version, not Deno's.
    EXPECT_EQ(app.stages(), (std::vector<std::string>{"check", "download", "verify",
                                                      "download:deno", "verify:deno", "ready"}));
    EXPECT_EQ(app.events().back()["message"], "2025.06.30");
    // A known length gives fractions, none below the last by less than 0.02.
    double last = 0;
    // Counts the steps above zero, so that the loop can't pass just because no fraction was ever
    // reported.
    int fractions = 0;
    for (auto& e : app.events()) {
        if (e["stage"] != "download")
            continue;
        double p = e["progress"].get<double>();
        if (p > 0) {
            // The small slack is for rounding: the difference of two doubles such as 0.06 and 0.04
            // can come out a hair under 0.02.
            EXPECT_GE(p - last, 0.02 - 1e-12);
            ++fractions;
        }
        last = p;
    }
    EXPECT_GT(fractions, 0);

    // The full listing also proves that no staged ".new" file or downloaded archive stays behind.
    EXPECT_EQ(files(), (std::vector<std::string>{"deno", "deno.json", "yt-dlp", "yt-dlp.json"}));
    struct stat st {};
    ASSERT_EQ(::stat(bin("yt-dlp").c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries, leaving only the permissions
    // to compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(store::load_deno_meta(tools.dir).version, "2.1.4");
    EXPECT_EQ(store::load_ytdlp_meta(tools.dir).version, "2025.06.30");
}

// Both tools are put in place without version files. The answer's version is then null although
// the fake yt-dlp could print one: it is read from the version file, not from the tool.
TEST_F(Install, EnsureWithWorkingToolsAsksNothing) {
    put("yt-dlp", ytdlp_tool("2025.01.01"));
    put("deno", deno_tool());
    auto answer = ytdlp::ytdlp_ensure(tools);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["installed"], true);
    EXPECT_TRUE((*answer)["version"].is_null()); // no version file
    EXPECT_TRUE((*answer)["checkedAt"].is_null());
    EXPECT_TRUE(app.events().empty());
    // No request at all: an ensure that finds working tools doesn't look for a newer release. That
    // is left to the update functions.
    EXPECT_TRUE(github.server.seen().empty());
}

// Every failure leaves no tool behind and reports the same text as event and answer.
TEST_F(Install, FailuresLeaveTheToolFolderWithoutTools) {
    auto good = ytdlp_tool();
    // One byte over the cap. The address gets its own allowed prefix below, so that this case
    // fails on size and not on its link.
    github.server.generated("/big/yt-dlp_linux", ytdlp::kMaxToolBody + 1);
    const auto big = github.server.url("/big/yt-dlp_linux");
    tools.endpoints.prefixes.push_back(github.server.url("/big/"));
    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string error; // a prefix
        // Handed on as `version_limit`. A generous default keeps a slow machine from failing the
        // other cases with a timeout; only the hanging tool shortens it.
        std::chrono::milliseconds limit = 60s;
    };
    const std::vector<Case> cases = {
        {"no checksum asset", [&] { github.ytdlp("1", good, std::nullopt); }, "No checksum file"},
        {"tampered binary",
         [&] {
             // Flips a single bit in the middle and keeps the length, while the list still holds
             // the digest of the untouched file. Only the digest comparison can notice.
             auto bad = good;
             bad[bad.size() / 2] ^= 1;
             github.ytdlp("1", bad, sums_line(good));
         },
         "Checksum mismatch ("},
        {"not listed", [&] { github.ytdlp("1", good, sums_line(good, "yt-dlp")); },
         "yt-dlp_linux isn't in the checksum list"},
        {"foreign checksum link",
         [&] {
             // The binary's own link is fine here, so the refusal shows that the checksum link has
             // to pass the same host check.
             github.release(
                 "/repos/yt-dlp/yt-dlp/releases/latest",
                 {{"tag_name", "1"},
                  {"assets", Json::array({github.asset("yt-dlp_linux", github.dl("yt-dlp_linux")),
                                          github.asset("SHA2-256SUMS",
                                                       "https://example.com/SHA2-256SUMS")})}});
             github.text("/dl/yt-dlp_linux", good);
         },
         "unexpected download host: https://example.com/SHA2-256SUMS"},
        {"too small",
         [&] {
             // One byte under the minimum, listed with its own correct digest, so the checksum
             // passes and the size check has to refuse it.
             auto small = ytdlp_tool("1", ytdlp::kMinSize - 1);
             github.ytdlp("1", small, sums_line(small));
         },
         "The downloaded file is invalid"},
        {"exits 1",
         [&] {
             // The tool prints something that could pass for a version but ends with status 1, so
             // output alone must not count as working.
             auto bad = fake_tool("out=1\\n\nexit=1", ytdlp::kMinSize);
             github.ytdlp("1", bad, sums_line(bad));
         },
         "yt-dlp isn't running correctly"},
        {"hangs",
         [&] {
             // Never answers, so the run is cut off at this case's limit of 1 s, which the message
             // repeats.
             auto bad = fake_tool("hang=1", ytdlp::kMinSize);
             github.ytdlp("1", bad, sums_line(bad));
         },
         "Couldn't run yt-dlp: timed out after 1 s", 1s},
        {"asset on another host",
         [&] {
             // The host is github.com but the scheme is plain http. The release lists no checksum
             // either, yet the error is about the link, so the link is checked before a missing
             // checksum is reported.
             github.release(
                 "/repos/yt-dlp/yt-dlp/releases/latest",
                 {{"tag_name", "1"},
                  {"assets", Json::array({github.asset("yt-dlp_linux", "http://github.com/x")})}});
         },
         "unexpected download host: http://github.com/x"},
        {"over the cap",
         [&] {
             // The cap in the message, 268435456 bytes, is 256 MiB; the served body is one byte
             // longer.
             github.release("/repos/yt-dlp/yt-dlp/releases/latest",
                            {{"tag_name", "1"},
                             {"assets", Json::array({github.asset("yt-dlp_linux", big),
                                                     github.asset("SHA2-256SUMS",
                                                                  github.dl("SHA2-256SUMS"))})}});
         },
         "Download failed: the body is larger than 268435456 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case begins without the tool folder, so a leftover from the case before can neither
        // satisfy the ensure nor spoil the listing below.
        fs::remove_all(tools.dir, ec);
        // A fresh recorder for each case: the last event checked below must come from this run.
        Recorder recorder;
        // The recorder and the limit go into a copy, so a case's settings don't reach the next
        // one.
        auto t = tools;
        t.app = &recorder;
        t.version_limit = c.limit;
        // The cases share the release path and the file names, so each one replaces what the
        // server offered before.
        c.serve();
        auto answer = ytdlp::ytdlp_ensure(t);
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        ASSERT_FALSE(recorder.events().empty());
        EXPECT_EQ(recorder.events().back()["stage"], "error");
        EXPECT_EQ(recorder.events().back()["message"], answer.error());
        // The folder may hold other files, but no tool and no staged yt-dlp. Deno's absence shows
        // that it isn't installed when yt-dlp fails.
        for (auto& f : files())
            EXPECT_TRUE(f != "yt-dlp" && f != "yt-dlp.new" && f != "deno") << f;
    }
}

// The digest is worked out while the body arrives; it must be the digest of what arrived, with
// and without a stated length, and the cap holds for a body that states none.
TEST_F(Install, DownloadHashesExactlyWhatArrived) {
    // The first term repeats every 256 bytes; the second adds one for each 4096-byte block, so
    // byte 0 is 0 and byte 4096 is 1. Neighbouring blocks differ, and one that was swapped, lost
    // or doubled changes the digest.
    auto bytes_of = [](std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
        return out;
    };
    // Serves the body in chunks, which carry no total length. The handler shares ownership of the
    // body because the server calls it later, from its own thread.
    auto serve_chunked = [&](const std::string& path, std::shared_ptr<std::string> body) {
        github.server.handle(path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                    // Ends the chunked body once everything is out. An empty body gets here on the
                    // first call.
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    // Uneven pieces, so no handed-on step falls on a piece's edge.
                    auto n = std::min<std::size_t>(body->size() - offset, 70'001);
                    // The fifteenth piece spans 980,014 to 1,050,015 and so straddles the 1 MiB
                    // mark at 1,048,576. The sink's result is passed on, so sending stops when the
                    // client has gone.
                    return sink.write(body->data() + offset, n);
                });
        });
    };
    // Nothing, a single byte, both sides of the 1 MiB mark, and a longer body with an odd tail of
    // 7 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, (std::size_t{1} << 20) - 1,
                             std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
        SCOPED_TRACE(size);
        auto body = std::make_shared<std::string>(bytes_of(size));
        github.text("/dl/stated-" + std::to_string(size), *body);
        serve_chunked("/raw/" + std::to_string(size), body);
        for (const auto& url : {github.dl("stated-" + std::to_string(size)),
                                github.server.url("/raw/" + std::to_string(size))}) {
            SCOPED_TRACE(url);
            auto got = ytdlp::download(tools, url, nullptr);
            ASSERT_TRUE(got) << got.error();
            // Compared as a plain bool, so that a mismatch doesn't print megabytes of binary data.
            EXPECT_TRUE(got->bytes.view() == *body);
            // The expected digest is worked out in one go from the served body, apart from the one
            // built up during the download.
            EXPECT_EQ(got->sha256, ytdlp::sha256_hex(*body));
        }
    }
    // This body never calls `done`, so only the client's cap can end the transfer; the failing
    // write then stops the provider.
    github.server.handle("/raw/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t, httplib::DataSink& sink) {
                                             // Each call sends 1 MiB. 256 blocks fill the cap
                                             // exactly and the next one goes over it.
                                             static const std::string block(1 << 20, 'q');
                                             return sink.write(block.data(), block.size());
                                         });
    });
    auto over = ytdlp::download(tools, github.server.url("/raw/endless"), nullptr);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Download failed: the body is larger than 268435456 bytes");
}

// Asks `latest_release` directly, without an install around it, so each error is that of the query
// alone.
TEST_F(Install, ReleaseQueryFailures) {
    const std::string path = "/repos/yt-dlp/yt-dlp/releases/latest";
    auto url = github.dl("yt-dlp_linux");
    struct Case {
        std::function<void()> serve;
        std::string error;
    };
    // The cases go from the outside in: the HTTP status, the JSON itself, the tag, the list of
    // assets, the wanted asset and finally its link.
    const std::vector<Case> cases = {
        {[&] { github.status(path, 404); }, "GitHub response error (404)"},
        {[&] { github.text(path, "{not json"); }, "Couldn't read the GitHub response: "},
        {[&] { github.release(path, Json::array()); }, "release has no tag"},
        {[&] {
             // A tag that is a number counts as missing; it is not turned into text.
             github.release(path, {{"tag_name", 5}});
         },
         "release has no tag"},
        {[&] {
             github.release(path, {{"tag_name", "1"}});
         },
         "release has no assets"},
        {[&] {
             // An empty list is told apart from a missing one: here the error names the asset that
             // wasn't found.
             github.release(path, {{"tag_name", "1"}, {"assets", Json::array()}});
         },
         "release has no yt-dlp_linux"},
        // The first of two matching assets counts, even when its link is not a string.
        {[&] {
             github.release(path, {{"tag_name", "1"},
                                   {"assets", Json::array({github.asset("yt-dlp_linux", 7),
                                                           github.asset("yt-dlp_linux", url)})}});
         },
         "release has no yt-dlp_linux"},
        {[&] {
             // A refused link on the first match ends the query. The good second asset is not
             // tried instead.
             github.release(
                 path,
                 {{"tag_name", "1"},
                  {"assets", Json::array({github.asset("yt-dlp_linux", "https://evil.example/a"),
                                          github.asset("yt-dlp_linux", url)})}});
         },
         "unexpected download host: https://evil.example/a"},
    };
    for (const auto& c : cases) {
        c.serve();
        auto got = ytdlp::latest_release(tools, ytdlp::release_spec());
        ASSERT_FALSE(got) << c.error;
        EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
    // The tag comes back untouched, with its "v" and its trailing space. The bad link of the
    // second asset does no harm, since the first match was already usable.
    github.release(path, {{"tag_name", "v1 "},
                          {"assets", Json::array({github.asset("yt-dlp_linux", url),
                                                  github.asset("yt-dlp_linux", 1)})}});
    auto got = ytdlp::latest_release(tools, ytdlp::release_spec());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->tag, "v1 ");
    EXPECT_EQ(got->asset_url, url);
    // A release without a checksum asset is no error at this stage; the install is what refuses
    // it, with "No checksum file".
    EXPECT_FALSE(got->checksum_url);

    // A port nobody listens on makes the connection itself fail, which has its own message, apart
    // from a bad HTTP status.
    auto closed = tools;
    closed.endpoints.api = "http://127.0.0.1:" + std::to_string(testnet::closed_port());
    auto refused = ytdlp::latest_release(closed, ytdlp::release_spec());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Can't connect to GitHub: ")) << refused.error();
}

TEST_F(Install, AFailedReplaceKeepsWhatWasThere) {
    auto good = ytdlp_tool();
    github.ytdlp("1", good, sums_line(good));
    // A non-empty directory sits where the tool belongs. A file can't be renamed over it, so
    // download, checksum and trial run all succeed and only the last step fails.
    fs::create_directories(bin("yt-dlp") / "inside");
    auto answer = ytdlp::ytdlp_ensure(tools);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Couldn't replace yt-dlp: ")) << answer.error();
    EXPECT_TRUE(fs::is_directory(bin("yt-dlp") / "inside"));
    EXPECT_FALSE(fs::exists(bin("yt-dlp.new")));
    // The version file must not claim a version that was never put in place.
    EXPECT_FALSE(fs::exists(bin("yt-dlp.json")));
}

// A tool that would eat into the free-space reserve is not written: the installed one stays
// and no staged file is left. Before, only a write that failed outright stopped it.
TEST_F(Install, AStagedToolKeepsTheFreeSpaceReserve) {
    fs::create_directories(bin("x").parent_path());
    std::ofstream(bin("tool")) << "old";
    bool ran = false;
    // In order: the staged path, the final path, the message for a failed save, and the check that
    // runs the staged file and returns its version.
    ytdlp::Staging staging{bin("tool.new"), bin("tool"), &i18n::msg::tools::not_saved,
                           [&](const fs::path&) -> ytdlp::Result<std::string> {
                               ran = true;
                               return "1";
                           }};
    // Asks for 1 TiB more than the disk has free, so the reserve can't be met even if other
    // programs free some space during the test.
    staging.keep_free = fs::space(bin("tool").parent_path()).available + (1ull << 40);
    auto answer = ytdlp::stage_and_replace("new tool", staging);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Couldn't save: ")) << answer.error();
    // The refusal comes before the staged file is run.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(bin("tool.new")));
    EXPECT_EQ(read_file(bin("tool")), "old");
    // The same staging succeeds once the reserve is gone, so nothing else caused the refusal. The
    // result is the string its check returned.
    staging.keep_free = 0;
    EXPECT_EQ(ytdlp::stage_and_replace("new tool", staging), "1");
    EXPECT_EQ(read_file(bin("tool")), "new tool");
}

// Each archive has one flaw, and a fake Deno 2.1.4 is already installed. Every failure has to
// leave that file and its version file as they were.
TEST_F(Install, DenoFailuresKeepTheInstalledRuntime) {
    auto small = zip_of("deno", deno_tool("2.1.4", deno::kMinSize - 1));
    auto nested = zip_of("bin/deno", deno_tool());
    // Large enough, as it is 2 bytes over the minimum, but it starts with "MZ" instead of an ELF
    // header.
    auto not_elf = zip_of("deno", "MZ" + std::string(deno::kMinSize, '\0'));
    // Has a valid size and runs, but prints "Deno" with a capital letter, which the version check
    // doesn't accept.
    auto upper_d = zip_of("deno", fake_tool("out=Deno 2.2.0\\n", deno::kMinSize));
    auto good = zip_of("deno", deno_tool("2.2.0"));
    auto sum = [](const std::string& zip) { return ytdlp::sha256_hex(zip) + "  deno.zip\n"; };
    struct Case {
        std::string archive;
        std::optional<std::string> sum;
        std::string error;
    };
    // The second checksum is all hex digits but 128 long, twice the length of a SHA-256 digest, so
    // it is unreadable rather than a mismatch. The flawed archives come with their own correct
    // digest, so that the later checks are reached.
    const std::vector<Case> cases = {
        {good, std::nullopt, "No checksum file"},
        {good, "<html>404</html>", "Couldn't read the checksum"},
        {good, std::string(128, 'a'), "Couldn't read the checksum"},
        {good, sum(small), "Checksum mismatch ("},
        {nested, sum(nested), "deno isn't in the archive"},
        {small, sum(small), "The downloaded Deno is invalid"},
        {not_elf, sum(not_elf), "The downloaded Deno is invalid"},
        {upper_d, sum(upper_d), "Deno isn't running correctly"},
    };
    const auto old = deno_tool("2.1.4");
    put("deno", old);
    deno::write_deno_meta(tools.dir, {"2.1.4", 5});
    for (const auto& c : cases) {
        github.deno("v2.2.0", c.archive, c.sum);
        auto got = deno::install_latest(tools, false);
        ASSERT_FALSE(got) << c.error;
        EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        EXPECT_EQ(read_file(bin("deno")), old);
        EXPECT_FALSE(fs::exists(bin("deno.new")));
        // A failed install doesn't count as a check: the old time stays, and so the next check
        // stays due.
        EXPECT_EQ(store::load_deno_meta(tools.dir).checkedAt, 5);
    }
    EXPECT_TRUE(app.events().empty());
}

// Leading lower-case "v"s are stripped, however many, before the tag is compared with the
// installed version. "V2.1.4" keeps its capital, differs from "2.1.4" and so causes a download.
TEST_F(Install, DenoTagsLoseOnlyLowerCaseVs) {
    put("deno", deno_tool("2.1.4"));
    struct Case {
        std::string tag;
        bool downloads;
    };
    const std::vector<Case> cases = {{"v2.1.4", false},
                                     {"vv2.1.4", false},
                                     {"2.1.4", false},
                                     {"V2.1.4", true},
                                     {"v2.1.5", true}};
    for (const auto& c : cases) {
        // Puts the version and the old time back, as the case before has moved the time on.
        deno::write_deno_meta(tools.dir, {"2.1.4", 5});
        // The archive holds 2.1.4 whatever the tag says, which is what the version check at the
        // end of the loop relies on.
        auto archive = zip_of("deno", deno_tool("2.1.4"));
        // A bare digest without a file name after it is accepted too.
        github.deno(c.tag, archive, ytdlp::sha256_hex(archive));
        // The server's count runs on across the cases, so only the difference belongs to this one.
        auto before = github.server.hits("/dl/" + std::string(deno::kAsset));
        deno::deno_update(tools);
        auto meta = store::load_deno_meta(tools.dir);
        EXPECT_EQ(github.server.hits("/dl/" + std::string(deno::kAsset)) - before,
                  c.downloads ? 1u : 0u)
            << c.tag;
        EXPECT_GT(meta.checkedAt, 5) << c.tag;
        // Even after the download tagged "v2.1.5" the noted version is 2.1.4: it comes from what
        // the tool prints, not from the tag.
        EXPECT_EQ(meta.version, "2.1.4");
    }
    EXPECT_TRUE(app.events().empty());
}

TEST_F(Install, UpdateReplacesAnOutdatedYtdlpAndNotesACurrentOne) {
    put("yt-dlp", ytdlp_tool("2025.01.01"));
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.01.01", 5});
    github.good_ytdlp("2025.06.30");
    // The update returns no result, so success and failure can only be seen in the files.
    ytdlp::ytdlp_update(tools);
    auto meta = store::load_ytdlp_meta(tools.dir);
    EXPECT_EQ(meta.version, "2025.06.30");
    EXPECT_GT(meta.checkedAt, 5);
    // The same tag again: only the time changes.
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.06.30", 7});
    auto hits = github.server.hits("/dl/yt-dlp_linux");
    ytdlp::ytdlp_update(tools);
    EXPECT_EQ(github.server.hits("/dl/yt-dlp_linux"), hits);
    EXPECT_GT(store::load_ytdlp_meta(tools.dir).checkedAt, 7);
    // A failing update keeps the tool and its version file as they were.
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.06.30", 7});
    const auto installed = read_file(bin("yt-dlp"));
    auto other = ytdlp_tool("2025.07.01");
    // The newer tag makes the update download, but the list holds the digest of the installed
    // file, so the new one fails its checksum.
    github.ytdlp("2025.07.01", other, sums_line(installed));
    ytdlp::ytdlp_update(tools);
    EXPECT_EQ(read_file(bin("yt-dlp")), installed);
    EXPECT_EQ(store::load_ytdlp_meta(tools.dir).checkedAt, 7);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(Install, StartupChecksOnlyWhatIsDue) {
    const std::int64_t now = ytdlp::now_ms();
    // Seven days in milliseconds: 7 × 86,400,000.
    const std::int64_t week = 604'800'000;
    github.good_ytdlp("2025.06.30");
    github.good_deno("2.2.0");
    // Without yt-dlp nothing happens, even with a stale Deno.
    put("deno", deno_tool("2.1.4"));
    deno::write_deno_meta(tools.dir, {"2.1.4", now - 2 * week});
    EXPECT_FALSE(leaves_a_task(tools));
    EXPECT_TRUE(github.server.seen().empty());

    // Both fresh: nothing is asked either.
    put("yt-dlp", ytdlp_tool("2025.01.01"));
    // One minute short of a week: still fresh, with enough room that it doesn't fall due while the
    // test runs.
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.01.01", now - week + 60'000});
    deno::write_deno_meta(tools.dir, {"2.1.4", now - 6 * 86'400'000});
    EXPECT_FALSE(leaves_a_task(tools));
    EXPECT_TRUE(github.server.seen().empty());

    // Week-old files: both tools are brought up to date, with no event.
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.01.01", now - week});
    deno::write_deno_meta(tools.dir, {"2.1.4", now - week});
    ytdlp::startup(tools);
    EXPECT_TRUE(eventually([&] {
        return store::load_ytdlp_meta(tools.dir).version == "2025.06.30" &&
               store::load_deno_meta(tools.dir).version == "2.2.0";
    }));
    EXPECT_TRUE(app.events().empty());
}

// With nothing to play the engine's start stays held: the start's checks, a background install
// and an ensure all run without loading it, and its own start hooks what is there by then.
TEST_F(Install, TheStartsChecksNeverLoadAHeldEngine) {
    auto player = std::make_shared<player::PlayerState>();
    app.states().manage(player);
    // Atomic because the held start may be run by another thread than the one that reads this.
    std::atomic<bool> engine_started = false;
    player->defer_start([&] {
        engine_started = true;
        player->finish_starting();
    });
    put("yt-dlp", ytdlp_tool("2025.01.01"));
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.01.01", ytdlp::now_ms() - 604'800'000});
    github.good_ytdlp("2025.06.30");
    github.good_deno("2.1.4");

    ytdlp::startup(tools); // a week-old yt-dlp and no Deno: both tasks start
    // The version file can appear while the install still holds Deno's lock, so the lock must be
    // free as well. `try_lock` takes it only when nobody has it, and the comma expression gives it
    // straight back and yields true.
    EXPECT_TRUE(eventually([&] {
        return store::load_ytdlp_meta(tools.dir).version == "2025.06.30" &&
               store::load_deno_meta(tools.dir).version == "2.1.4" &&
               deno::deno_lock().try_lock() && (deno::deno_lock().unlock(), true);
    }));
    EXPECT_EQ(github.server.hits("/repos/yt-dlp/yt-dlp/releases/latest"), 1u);
    ASSERT_TRUE(ytdlp::ytdlp_ensure(tools));
    EXPECT_FALSE(engine_started);
    EXPECT_TRUE(player->start_held());
}

TEST_F(Install, StatusIsBusyOnlyWhileAnInstallRuns) {
    // Only requests under "/hung" are held back, so the delayed check, which uses the normal
    // address, isn't caught by it.
    github.server.hang("/hung/repos/yt-dlp/yt-dlp/releases/latest");
    EXPECT_EQ(ytdlp::ytdlp_status(tools)["busy"], false);
    auto t = tools;
    t.ytdlp_delay = 2s;
    ytdlp::spawn_update_check(t); // its wait holds nothing
    EXPECT_EQ(ytdlp::ytdlp_status(tools)["busy"], false);
    auto hung = tools;
    hung.endpoints.api = github.server.url("/hung");
    auto ensure = std::async(std::launch::async, [&] { return ytdlp::ytdlp_ensure(hung); });
    // Waits until the ensure is really inside its request. Without this the status could be read
    // before the install had begun.
    github.server.await_held(1);
    // Asked through `tools`, a different copy from the one the ensure was given, so being busy
    // doesn't depend on which copy asks.
    auto status = ytdlp::ytdlp_status(tools);
    EXPECT_EQ(status["busy"], true);
    EXPECT_EQ(status["installed"], false);
    github.server.release();
    // The released request brings no usable release, so the ensure fails. Getting its result also
    // makes sure that its thread has finished.
    EXPECT_FALSE(ensure.get());
    // The delayed check (404 here) still runs: let it end before the folder goes.
    EXPECT_TRUE(eventually([&] {
        return github.server.hits("/repos/yt-dlp/yt-dlp/releases/latest") >= 1 &&
               ytdlp::ytdlp_status(tools)["busy"] == false;
    }));
}

TEST_F(Install, AnEnsureMeetingTheStartupDenoInstallDownloadsOnce) {
    // A yt-dlp that was checked just now leaves Deno as the only thing the start and the ensure
    // can both want.
    put("yt-dlp", ytdlp_tool("2025.06.30"));
    ytdlp::write_ytdlp_meta(tools.dir, {"2025.06.30", ytdlp::now_ms()});
    github.good_deno("2.1.4");
    ytdlp::startup(tools); // no Deno: its install starts at once here
    auto answer = ytdlp::ytdlp_ensure(tools);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(eventually([&] { return store::load_deno_meta(tools.dir).version == "2.1.4"; }));
    // Whichever came second found Deno working.
    EXPECT_TRUE(eventually(
        [&] { return deno::deno_lock().try_lock() && (deno::deno_lock().unlock(), true); }));
    // Counted only once the lock is free, as a second install could otherwise still be about to
    // download.
    EXPECT_EQ(github.server.hits("/dl/" + std::string(deno::kAsset)), 1u);
}

TEST_F(Install, CommandsAnswerThroughTheDispatcher) {
    github.good_ytdlp("2025.06.30");
    github.good_deno("2.1.4");
    // The commands take no tools from the test: the data folder, the API address and the allowed
    // prefixes reach them through the environment, which must be set before the first call.
    testnet::ScopedEnv data("QUEN_DATA_DIR", root.c_str());
    testnet::ScopedEnv api("QUEN_GITHUB_API", github.server.url("").c_str());
    // Prefixes are separated by spaces. The first one matches nothing here and must not keep the
    // second from being used.
    testnet::ScopedEnv prefixes("QUEN_DOWNLOAD_PREFIXES",
                                ("https://nowhere.invalid/ " + github.server.url("/dl/")).c_str());
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(ytdlp::kCommands);
    auto before = testcall::call<nlohmann::ordered_json>(dispatcher, "ytdlp_status");
    ASSERT_TRUE(before.ok) << before.error;
    // Comparing the whole text fixes the order of the keys, and that unknown values are sent as
    // null instead of being left out.
    EXPECT_EQ(before.value.dump(),
              R"({"installed":false,"version":null,"path":null,"checkedAt":null,"busy":false})");
    auto ensured = testcall::call<nlohmann::ordered_json>(dispatcher, "ytdlp_ensure");
    ASSERT_TRUE(ensured.ok) << ensured.error;
    EXPECT_EQ(ensured.value["version"], "2025.06.30");
    EXPECT_EQ(ensured.value["path"], (root / "bin" / "yt-dlp").string());
    EXPECT_TRUE(fs::exists(root / "bin" / "deno"));
}

TEST(ToolEndpoints, OverridesAreHttpsOrLoopbackHttp) {
    {
        // Plain http to a host that isn't loopback is ignored, so the API address stays at its
        // default.
        testnet::ScopedEnv api("QUEN_GITHUB_API", "http://api.example.com");
        testnet::ScopedEnv prefixes("QUEN_DOWNLOAD_PREFIXES",
                                    "http://mirror.example.com/ http://127.0.0.1:9/dl/ "
                                    "https://mirror.example.org/");
        auto e = ytdlp::endpoints();
        EXPECT_EQ(e.api, "https://api.github.com");
        // Each prefix is judged on its own: the bad one is dropped, and the others keep their
        // order and replace the defaults.
        EXPECT_EQ(e.prefixes, (std::vector<std::string>{"http://127.0.0.1:9/dl/",
                                                        "https://mirror.example.org/"}));
    }
    // When no given prefix is acceptable the two built-in ones apply, instead of an empty list
    // that would refuse every download.
    testnet::ScopedEnv prefixes("QUEN_DOWNLOAD_PREFIXES", "http://mirror.example.com/");
    auto e = ytdlp::endpoints();
    EXPECT_EQ(e.prefixes.size(), 2u);
    EXPECT_TRUE(ytdlp::allowed_link(e, "https://github.com/yt-dlp/yt-dlp/releases/x"));
    EXPECT_FALSE(ytdlp::allowed_link(e, "http://github.com/yt-dlp/yt-dlp/releases/x"));
    EXPECT_FALSE(ytdlp::allowed_link(e, "https://github.com.evil.example/x"));
}

// A releases API that sends one byte every five seconds: the install fails within the short
// requests' time limit instead of minutes later, and the page hears of it.
TEST_F(Install, ATricklingReleasesApiFailsWithinAMinute) {
    // Declared before the server, so it is destroyed after it and the handler never reads a dead
    // flag.
    std::atomic<bool> stop{false};
    testnet::Server api;
    api.handle(R"(/repos/.*)", [&stop](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json",
                                         [&stop](std::size_t, httplib::DataSink& sink) {
                                             // 50 sleeps of 100 ms make the five seconds. The
                                             // short slices let `stop` end the wait within about
                                             // 100 ms.
                                             for (int i = 0; i < 50 && !stop; ++i)
                                                 std::this_thread::sleep_for(100ms);
                                             // A space is legal before a JSON value, so the body
                                             // stays incomplete rather than wrong. Returning false
                                             // ends the transfer.
                                             return !stop && sink.write(" ", 1);
                                         });
    });
    tools.endpoints.api = api.url("");
    const auto start = std::chrono::steady_clock::now();
    // Runs on its own thread so that the test can give up waiting after 60 s.
    auto ensure = std::async(std::launch::async, [this] { return ytdlp::ytdlp_ensure(tools); });
    const bool ended = ensure.wait_for(60s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    stop = true; // lets a transfer still running end
    // Fetched before the first ASSERT, because a failing ASSERT leaves the test at once and the
    // call must have ended by then.
    auto answer = ensure.get();
    std::printf("ytdlp_ensure against a trickling API: failed after %lld ms\n",
                static_cast<long long>(took.count()));
    ASSERT_TRUE(ended) << "still waiting after 60 s";
    ASSERT_FALSE(answer);
    // The connection and the status were fine, so the time limit shows up as a failure to read the
    // response, not as a failure to connect.
    EXPECT_TRUE(answer.error().starts_with("Couldn't read the GitHub response: "))
        << answer.error();
    ASSERT_FALSE(app.stages().empty());
    EXPECT_EQ(app.stages().back(), "error");
    EXPECT_FALSE(fs::exists(bin("yt-dlp")));
}

} // namespace
