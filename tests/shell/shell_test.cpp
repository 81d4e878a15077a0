// The display-free parts of the shell.
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "shell/bridge.hpp"
#include "shell/fake.hpp"
#include "shell/grants.hpp"
#include "shell/instance.hpp"
#include "shell/protocol.hpp"

namespace shell {
namespace {

using testing::TableFixture;

// Checks the shell's logic without opening a window: answers to page calls, serving of assets with
// their policy, permission checks, message encoding, event batching and the handover between two
// launches. Asset tests build their table from page(), whose document is the text below: one style
// with a nonce placeholder, two inline scripts and one script loaded by address. The
// single-instance tests use real sockets and a folder of their own per process, which is removed
// before and after each test.
const std::string kDocument =
    "<!doctype html><html><head><style nonce=\"__QUEN_STYLE_NONCE__\">body{}</style>"
    "<script>boot()</script></head><body><script type=\"module\" src=\"/a.js\"></script>"
    "<script type=\"module\">start()</script></body></html>";

// The third field holds a file's script hashes, separated by blanks, so index.html contributes
// two. The font's explicit length of 10 keeps its two NUL bytes, where a plain literal would end
// at the first.
TableFixture page() {
    return TableFixture(
        std::vector<testing::PlainFile>{{"index.html", kDocument, "'sha256-B' 'sha256-S'"},
                                        {"assets/app.js", "export const a = 1;", "'sha256-A'"},
                                        {"assets/app.css", "body{color:red}"},
                                        {"fonts/f.woff2", std::string("wOF2\0\0rest", 10)},
                                        {"icon.svg", "<svg/>"},
                                        {"settings/index.html", "<p>settings</p>"}});
}

TEST(Responder, AnswersExactlyOnce) {
    std::vector<std::pair<bool, std::string>> answers;
    {
        // The inner block destroys the responder before the count is checked, so a destructor that
        // answered a second time would be noticed too.
        Responder responder([&](bool ok, std::string json) { answers.emplace_back(ok, json); });
        responder.resolve(Json{{"a", 1}});
        responder.reject("late");
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(true, std::string(R"({"a":1})")));
}

TEST(Responder, DroppedOrOverwrittenAnswersFallback) {
    std::vector<std::string> errors;
    // Each responder here shares this recorder, so the order of errors shows which one answered
    // when.
    auto record = [&](bool ok, std::string text) {
        EXPECT_FALSE(ok);
        errors.push_back(text);
    };
    { Responder dropped(record); }
    Responder target(record);
    target = Responder(record); // the replaced one answers; the new one still waits
    // One text comes from the dropped responder and one from the replaced target.
    EXPECT_EQ(errors.size(), 2u);
    Responder moved(std::move(target));
    // A moved-from responder counts as answered, otherwise its destructor would send the fallback
    // for a call that moved still has to answer.
    EXPECT_TRUE(target.answered());
    EXPECT_FALSE(moved.answered());
    moved.reject("boom");
    EXPECT_EQ(errors, (std::vector<std::string>{std::string(Responder::kDroppedText),
                                                std::string(Responder::kDroppedText), "boom"}));
}

// The registry test finds this by type with get, and with has by the text that kStateName holds.
struct Counter {
    static constexpr std::string_view kStateName = "Counter";
    int value = 0;
};

TEST(StateRegistry, SecondRegistrationIsRefused) {
    StateRegistry states;
    EXPECT_EQ(states.get<Counter>(), nullptr);
    EXPECT_TRUE(states.manage(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(states.manage(std::make_shared<Counter>(Counter{2})));
    // The value is still 1, so the refused second object did not replace the first.
    EXPECT_EQ(states.get<Counter>()->value, 1);
    EXPECT_TRUE(states.has("Counter"));
}

TEST(AssetKey, PathsBecomeKeys) {
    // Query and fragment are cut off, slashes at both ends go, and valid escapes are decoded. A
    // broken escape stays as written: "zz" is not hexadecimal and "%2" lacks a digit.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/index.html?x=1#top", "index.html"},
        {"/assets/app.js", "assets/app.js"},
        {"/settings/", "settings"},
        {"/a%20b.js", "a b.js"},
        {"/bad%zz", "bad%zz"},
        {"/end%2", "end%2"},
    };
    for (const auto& [path, key] : cases)
        EXPECT_EQ(asset_key(path), key) << path;
}

TEST(ResolveAsset, FallsBackToTheDocument) {
    const auto fixture = page();
    // The lookup tries the key itself, then the key as a folder with index.html in it, then the
    // top document. So "settings" finds its own page while "videos" gets the main one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"assets/app.js", "assets/app.js"},
        {"settings", "settings/index.html"},
        {"videos", "index.html"},
        {"assets/missing.js", "index.html"},
    };
    for (const auto& [key, served] : cases)
        EXPECT_EQ(resolve_asset(fixture.table(), key)->key, served) << key;
    // Without an index.html there is nothing to fall back to, so the result is empty and callers
    // must check it before use.
    const TableFixture empty(std::vector<testing::PlainFile>{{"a.js", "1"}});
    EXPECT_FALSE(resolve_asset(empty.table(), "b.js"));
}

TEST(ContentType, ByContentThenExtension) {
    // Recognised bytes win over the extension: x.bin with a PNG signature is image/png, while
    // x.bin with "zzz" ends at the generic type.
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"a.js", "x", "text/javascript"},
        {"a.mjs", "x", "text/javascript"},
        {"a.css", "x", "text/css"},
        {"index.html", "<p>", "text/html"},
        {"v.json", "{}", "application/json"},
        {"f.woff2", "wOF2....", "application/font-woff"},
        {"x.svg", "<svg/>", "image/svg+xml"},
        {"x.bin", "\x89PNG\r\n\x1a\n..", "image/png"},
        {"x.bin", "zzz", "application/octet-stream"},
    };
    for (const auto& [key, bytes, mime] : cases)
        EXPECT_EQ(content_type(key, bytes), mime) << key;
}

TEST(DecodeBrotli, CorruptStreamIsAnError) {
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
    const StoredFile broken{"x.js", "", junk, sizeof junk, 10, ""};
    EXPECT_FALSE(decode_brotli(broken));
    const auto fixture = page();
    auto truncated = fixture.table()[0];
    // Half of a good stream must be an error, not a shortened file. Only the copied entry's length
    // changes, and the fixture has to stay alive because it holds the bytes.
    truncated.brotli_size /= 2;
    EXPECT_FALSE(decode_brotli(truncated));
}

TEST(Policy, NoncesAndHashesAreAdded) {
    const std::vector<std::string> hashes{"'sha256-A'", "'sha256-B'"};
    // The generator adds one before returning, so the first nonce is 42 and the texts below can be
    // exact.
    std::uint64_t next = 41;
    const PolicyInputs inputs{.base = kBasePolicy,
                              .script_hashes = hashes,
                              .style_hashes = {},
                              .extra_media_sources = {"voduzer:"}};
    const auto policed = police_document(inputs, kDocument, [&] { return ++next; });
    EXPECT_NE(policed.body.find("nonce=\"42\""), std::string::npos);
    EXPECT_EQ(policed.body.find("__QUEN_STYLE_NONCE__"), std::string::npos);
    const auto directives = parse_policy(policed.header);
    // A directive that is absent gives an empty list, which makes the comparison fail instead of
    // ending the test run.
    auto sources = [&](std::string_view name) {
        for (const auto& d : directives)
            if (d.name == name)
                return d.sources;
        return std::vector<std::string>{};
    };
    EXPECT_EQ(sources("script-src"),
              (std::vector<std::string>{"'self'", "'sha256-A'", "'sha256-B'"}));
    EXPECT_EQ(sources("style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-42'"}));
    EXPECT_EQ(sources("connect-src"), (std::vector<std::string>{"ipc:", "quen://ipc"}));
    // Outside pictures reach the web view only through the cover scheme, which checks them.
    EXPECT_EQ(sources("img-src"),
              (std::vector<std::string>{"'self'", "data:", "blob:", "voduzer:"}));
    EXPECT_EQ(sources("default-src"), (std::vector<std::string>{"'self'"}));
}

TEST(AssetServer, ServesDocumentsWithAFreshPolicy) {
    const auto fixture = page();
    const AssetServer server(fixture.table(), {});
    // The table's sources, in its order: the module's, then the document's two inline scripts'.
    EXPECT_EQ(
        std::vector<std::string>(server.script_hashes().begin(), server.script_hashes().end()),
        (std::vector<std::string>{"'sha256-A'", "'sha256-B'", "'sha256-S'"}));
    // The address with and without the final slash must both give the document.
    const auto first = server.serve("quen://app/");
    const auto second = server.serve("quen://app");
    for (const auto* response : {&first, &second}) {
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->content_type, "text/html");
        ASSERT_EQ(response->headers.size(), 1u);
        EXPECT_EQ(response->headers[0].first, "Content-Security-Policy");
    }
    auto nonce_of = [](const SchemeResponse& r) {
        // The 7 is the length of nonce=" so the cut starts at the value and runs to the closing
        // quote.
        const auto at = r.body.find("nonce=\"") + 7;
        return r.body.substr(at, r.body.find('"', at) - at);
    };
    // Each response needs its own nonce, and the one in the header must equal the one in the body,
    // or the browser would not match the style to the policy.
    EXPECT_NE(nonce_of(first), nonce_of(second));
    EXPECT_NE(first.headers[0].second.find("'nonce-" + nonce_of(first) + "'"), std::string::npos);
    EXPECT_NE(first.headers[0].second.find("'sha256-S'"), std::string::npos);

    const auto module = server.serve("quen://app/assets/app.js?v=2");
    EXPECT_EQ(module.content_type, "text/javascript");
    EXPECT_EQ(module.body, "export const a = 1;");
    // The policy header goes out with documents; a script is sent without one.
    EXPECT_TRUE(module.headers.empty());
    EXPECT_EQ(server.serve("quen://app/videos").content_type, "text/html");
    EXPECT_EQ(server.serve("quen://other/index.html").status, 404);
    // "apple" starts with "app", so this fails if the host is compared as a prefix. An unknown
    // path under the right host gives the document, but a wrong host gives 404.
    EXPECT_EQ(server.serve("quen://apple/index.html").status, 404);
}

// The table here is in the heap, not in the executable: giving its pages back must not lose
// them. Its file spans many pages, which a byte pattern that does not compress ensures.
TEST(AssetServer, ServesTheSameBytesAfterGivingBackItsPages) {
    std::string noise(256 * 1024, '\0');
    // A xorshift generator with a fixed seed gives the same noise in each run. The seed must not
    // be zero, since shifts and exclusive-ors of zero stay zero.
    std::uint32_t state = 2463534242u;
    for (auto& byte : noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    const TableFixture fixture({{"noise.bin", noise}});
    const AssetServer server(fixture.table(), {});
    // Released before the first request, so serving has to read the bytes after their pages were
    // given back.
    server.release_pages();
    const auto served = server.serve("quen://app/noise.bin");
    EXPECT_EQ(served.status, 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 256 KiB.
    EXPECT_TRUE(served.body == noise) << "the bytes changed";
}

TEST(Grants, OnlyGrantedOperationsPass) {
    EXPECT_TRUE(is_granted("window.minimize"));
    EXPECT_TRUE(is_granted("dialog.open"));
    // A name must be granted itself: window.minimize passes, yet its neighbours under "window." do
    // not, and neither does an empty name.
    for (const auto refused : {"window.set_max_size", "window.set_icon", "window.set_shadow",
                               "window.create", "window.set_skip_taskbar", "shell.execute", ""})
        EXPECT_FALSE(is_granted(refused)) << refused;
    EXPECT_EQ(acl_refusal("window.set_icon"), "Command window.set_icon not allowed by ACL");
}

TEST(Grants, UrlScope) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://example.org/a?b", true},
        {"http://x", true},
        {"mailto:a@b.c", true},
        {"tel:123", true},
        {"ms-settings:defaultapps", false},
        {"file:///etc/passwd", false},
        {"/home/a/video.mp4", false},
        {"javascript:alert(1)", false},
        {"HTTPS://x", false},
        {"ftp://x", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(url_in_scope(url), allowed) << url;
    EXPECT_TRUE(glob_match("a*b*c", "aXbYc"));
    // The text after the last star must reach the end of the input: "aXbY" has no final c. A star
    // may also match nothing, as the next check shows.
    EXPECT_FALSE(glob_match("a*b*c", "aXbY"));
    EXPECT_TRUE(glob_match("*", ""));
}

TEST(Bridge, MessagesNeedTheToken) {
    const auto token = make_bridge_token();
    EXPECT_EQ(token.size(), 32u);
    // The keys are the token, the kind, the name and the arguments.
    const Json message{{"t", token}, {"k", "cmd"}, {"n", "app_launch_args"}, {"a", {{"x", 1}}}};
    const auto call = parse_bridge_message(message.dump(), token);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, BridgeCall::Kind::Command);
    EXPECT_EQ(call->name, "app_launch_args");
    EXPECT_EQ(call->args, (Json{{"x", 1}}));

    // Each text breaks one rule: wrong token, no token, unknown kind, a name that is a number,
    // text that is not JSON, and JSON that is not an object.
    const std::string refused[] = {
        Json{{"t", "wrong"}, {"k", "cmd"}, {"n", "x"}}.dump(),
        Json{{"k", "cmd"}, {"n", "x"}}.dump(),
        Json{{"t", token}, {"k", "eval"}, {"n", "x"}}.dump(),
        Json{{"t", token}, {"k", "op"}, {"n", 5}}.dump(),
        "not json",
        "[]",
    };
    for (const auto& text : refused)
        EXPECT_FALSE(parse_bridge_message(text, token)) << text;
    EXPECT_NE(bridge_script(token).find(token), std::string::npos);
}

TEST(Bridge, ReplyEnvelope) {
    // On success the text is already JSON and goes in as a value; on failure it is plain text and
    // becomes a JSON string, so its quotes must be escaped.
    EXPECT_EQ(Json::parse(reply_envelope(true, R"([1,"a"])")),
              (Json{{"ok", true}, {"value", {1, "a"}}}));
    EXPECT_EQ(Json::parse(reply_envelope(false, "bad \"thing\"")),
              (Json{{"ok", false}, {"error", "bad \"thing\""}}));
}

TEST(Bridge, AsciiReplyEnvelope) {
    const struct {
        std::string json;
        std::string value; // the value part of the envelope
    } cases[] = {
        {R"({"a":[1,2.5,null,"x\"y"]})", R"({"a":[1,2.5,null,"x\"y"]})"},
        {"\"한글\"", R"("\ud55c\uae00")"},
        {"\"abcdefghijklmnopq한rstuvwxyz0123456789\"",
         R"("abcdefghijklmnopq\ud55crstuvwxyz0123456789")"},
        {"\"é😀\"", R"("\u00e9\ud83d\ude00")"},
        {"\"\xe2\x80\xa8\"", R"("\u2028")"},
        // Bytes that are not UTF-8: a lone continuation, a cut sequence, a surrogate's code.
        {"\"\x80"
         "a\xe3\x81\"",
         R"("\ufffda\ufffd\ufffd")"},
        {"\"\xed\xa0\x80\"", R"("\ufffd")"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto envelope = ascii_reply_envelope(c.json);
        EXPECT_EQ(envelope, R"({"ok":true,"value":)" + c.value + "}") << c.json;
        // The cast matters where char is signed: a byte such as 0xed would be negative and pass
        // the test for less than 0x80.
        EXPECT_TRUE(std::ranges::all_of(envelope, [](char ch) {
            return static_cast<unsigned char>(ch) < 0x80;
        })) << c.json;
    }
    // The page reads the same value as from the plain envelope.
    const std::string json = R"({"t":"노래 😀 제목","n":[1,2]})";
    EXPECT_EQ(Json::parse(ascii_reply_envelope(json)), Json::parse(reply_envelope(true, json)));
}

TEST(EventQueue, BatchesInOrderWithOneDeliveryPending) {
    EventQueue queue;
    // True tells the caller to schedule a delivery. Later pushes return false while that one is
    // pending, so a burst of events schedules one run.
    EXPECT_TRUE(queue.push("a", 1));
    EXPECT_FALSE(queue.push("b", Json{{"k", "\u2028"}}));
    EXPECT_FALSE(queue.push("c", nullptr));
    // The limit of 2 leaves "c" in the queue, where "d" joins it for the next batch. U+2028 must
    // come out as an escape, since older script engines treat it as a line break inside a string.
    const auto first = queue.take_script(2);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              R"(window.__QUEN__&&window.__QUEN__._deliver([["a",1],["b",{"k":"\u2028"}]]);)");
    EXPECT_FALSE(queue.push("d", 4)); // still pending: the running delivery takes it next
    EXPECT_EQ(*queue.take_script(),
              R"(window.__QUEN__&&window.__QUEN__._deliver([["c",null],["d",4]]);)");
    // Finding the queue empty is what ends the pending state. A delivery must therefore keep
    // taking until it gets nothing, or later pushes would not schedule a new one.
    EXPECT_FALSE(queue.take_script());
    EXPECT_TRUE(queue.push("e", 5)); // idle again: a new delivery must be scheduled
}

TEST(EventQueue, ManyThreadsKeepEachThreadsOrder) {
    EventQueue queue;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                queue.push(fmt::format("t{}", t), i);
        });
    for (auto& thread : threads)
        thread.join();
    std::string all;
    // The threads have finished, so this drains a fixed 2000 events in batches of at most 64.
    while (auto script = queue.take_script(64))
        all += *script;
    for (int t = 0; t < 4; ++t) {
        std::size_t at = 0;
        for (int i = 0; i < 500; ++i) {
            // Searching from the previous match proves the order within one thread, while the
            // threads may interleave freely. The closing bracket keeps 1 from matching 10.
            const auto next = all.find(fmt::format("[\"t{}\",{}]", t, i), at);
            ASSERT_NE(next, std::string::npos) << t << " " << i;
            at = next;
        }
    }
}

TEST(Handover, EncodingRoundTripsAndRejectsJunk) {
    // The argument with a blank and the empty one would be lost or split if the arguments were
    // simply joined by blanks.
    const Handover handover{{"/usr/bin/quen", "--view", "music", "a b.mp4", ""}, "/home/u"};
    const auto bytes = encode_handover(handover);
    // Decoding takes the body alone, so the four leading bytes are skipped.
    const auto decoded = decode_handover(std::string_view(bytes).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, handover.args);
    EXPECT_EQ(decoded->cwd, handover.cwd);
    const auto body = bytes.substr(4);
    // The body must be used up exactly: one byte too few and one too many are both refused.
    EXPECT_FALSE(decode_handover(body.substr(0, body.size() - 1)));
    EXPECT_FALSE(decode_handover(body + "x"));
    // Read low byte first, these bytes are 2147483647, far more than the input holds, so the
    // number must be checked before it is relied on.
    EXPECT_FALSE(decode_handover(std::string("\xff\xff\xff\x7f", 4)));
}

class SingleInstance : public ::testing::Test {
  protected:
    // The process id keeps parallel runs apart, and the removal clears what an earlier process
    // with the same id left. The folder is not created here.
    void SetUp() override {
        runtime_ =
            std::filesystem::temp_directory_path() / fmt::format("quen-shell-test-{}", ::getpid());
        std::filesystem::remove_all(runtime_);
    }
    void TearDown() override { std::filesystem::remove_all(runtime_); }
    std::filesystem::path runtime_;
};

TEST_F(SingleInstance, SecondLaunchHandsOver) {
    const auto dir = instance_dir(runtime_);
    ASSERT_TRUE(dir) << dir.error();
    // The folder must be open to its owner alone, because other launches find the socket through
    // it.
    EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    auto first = InstanceLock::acquire(*dir, "net.test.quen");
    // There are two levels to check: the outer result says whether the attempt worked, the inner
    // one whether the lock was obtained. A lock held elsewhere is a success with an empty inner
    // value.
    ASSERT_TRUE(first && *first);
    auto second = InstanceLock::acquire(*dir, "net.test.quen");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second); // held by the first
    auto other = InstanceLock::acquire(*dir, "net.test.quen.portable");
    ASSERT_TRUE(other && *other); // per identifier

    std::expected<void, std::string> sent;
    // The sender has its own thread so that this one can accept and read meanwhile.
    std::thread launcher([&] {
        sent = send_handover(*dir, "net.test.quen", {{"quen", "x.mp4"}, "/tmp"});
    });
    pollfd entry{(*first)->listen_fd(), POLLIN, 0};
    // A listening socket becomes readable when a connection waits. The limit of five seconds turns
    // a sender that never connects into a failure instead of a hang.
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    UniqueFd connection(::accept4((*first)->listen_fd(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto received = InstanceLock::receive(connection.get(), std::chrono::seconds(5));
    // The thread writes sent, so it may be read only after the join.
    launcher.join();
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(received->args, (std::vector<std::string>{"quen", "x.mp4"}));
    EXPECT_EQ(received->cwd, "/tmp");
    EXPECT_TRUE(sent) << sent.error();
}

TEST_F(SingleInstance, ReleasedLockCanBeTakenAgain) {
    const auto dir = instance_dir(runtime_);
    ASSERT_TRUE(dir);
    {
        // The lock is released when this block ends, with its folder left in place for the second
        // attempt.
        auto first = InstanceLock::acquire(*dir, "id");
        ASSERT_TRUE(first && *first);
    }
    auto again = InstanceLock::acquire(*dir, "id");
    ASSERT_TRUE(again && *again); // the stale socket file is replaced
}

TEST_F(SingleInstance, FolderOfAnotherKindIsRefused) {
    std::filesystem::create_directories(runtime_);
    // The link takes the name that the instance folder would have. Although it leads to a real
    // directory, it must be refused and not followed.
    std::filesystem::create_symlink("/tmp", runtime_ / "quen");
    EXPECT_FALSE(instance_dir(runtime_));
}

TEST(FakeApp, PostedWorkRunsOnRequest) {
    FakeApp app;
    int ran = 0;
    // The delay is not waited for: the work stays queued until run_posted, which runs it at once
    // and returns how many items ran.
    app.post_to_main([&] { ++ran; }, std::chrono::milliseconds(120));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(app.run_posted(), 1u);
    EXPECT_EQ(ran, 1);
    ASSERT_TRUE(app.notify("t", "b"));
    EXPECT_EQ(app.notifications.size(), 1u);
}

} // namespace
} // namespace shell
