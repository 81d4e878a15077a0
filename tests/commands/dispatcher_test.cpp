/*
 * Drives the command dispatcher through a fake app and checks what each call answers. A test
 * builds an invocation whose responder writes into an Answer, hands it to the dispatcher, then
 * reads the result as an error text or as parsed JSON. The answer may arrive from another thread,
 * so Answer carries its own lock and condition variable and must outlive the call. Managed states
 * and handlers are set before the call that needs them. Other tests compare the command table with
 * the page's sources, and the last one checks where the runtime lets a thread block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <thread>

#include "base/json/json.hpp"
#include "base/rt.hpp"
#include "commands/dispatcher.hpp"
#include "shell/fake.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using lib::Json;

// Holds no data: managing an instance is enough to get commands that need this state past the
// state check, so a test can reach their arguments.
struct HistoryState {
    static constexpr std::string_view kStateName = "HistoryState";
};
struct PlayerState {
    static constexpr std::string_view kStateName = "PlayerState";
};

// One call's answer, waited for when the command runs as a task.
struct Answer {
    // Guards the fields below while the answer may still arrive; ok and json mean nothing until
    // done is true.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string json;

    // The callback keeps a bare pointer to this Answer, so the Answer has to stay alive until the
    // responder has been used or destroyed.
    shell::Responder responder() {
        return shell::Responder([this](bool good, std::string text) {
            std::lock_guard lock(mutex);
            ok = good, json = std::move(text), done = true;
            // Notified with the lock still held: a waiter cannot return, and perhaps destroy this
            // Answer, before the callback has finished with cv.
            cv.notify_all();
        });
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The condition covers an answer that came before the wait began, as from a synchronous
        // handler, and wakeups without an answer.
        cv.wait(lock, [&] { return done; });
    }
    // Waits without a time limit. A success where an error was expected fails the test, shows the
    // JSON received and returns an empty string.
    std::string error() {
        wait();
        EXPECT_FALSE(ok) << json;
        return ok ? "" : json;
    }
    Json value() {
        wait();
        EXPECT_TRUE(ok) << json;
        return Json::parse(json);
    }
};

struct Fixture : ::testing::Test {
    shell::FakeApp app;
    // Declared after app, which it is built from, so it is also destroyed before app.
    lib::Dispatcher dispatcher{app};

    // The result says whether the dispatcher took the command, not whether it succeeded: bad
    // arguments still give true, and the error arrives in answer. Without with_window the
    // invocation has a null window.
    bool call(std::string name, Json body, Answer& answer, bool with_window = true) {
        shell::Invocation call;
        call.command = std::move(name);
        call.body = std::move(body);
        call.window = with_window ? &app.window : nullptr;
        call.responder = answer.responder();
        return dispatcher.invoke(std::move(call));
    }
};

// The names the page's gateway sends, read from its source: `call<…>("name"` in ui/src/lib/api.
std::set<std::string> page_command_names() {
    // A set, because one command may be sent from several places and the comparison with the table
    // needs sorted names.
    std::set<std::string> out;
    // Captures the quoted name after an optional type argument. In call<Record<string,
    // number>>("mpv_get") the lazy part first stops at the inner >, finds no parenthesis, and
    // extends to the outer one. A type containing parentheses does not match, nor does a name in
    // single quotes.
    const std::regex call(R"re(\bcall(?:<[^()]*?>)?\(\s*"([a-z0-9_]+)")re");
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(QUEN_SOURCE_DIR) / "ui" / "src" / "lib" / "api")) {
        const auto name = entry.path().filename().string();
        // A test source also ends in .ts, so it needs its own exclusion, or names used just in
        // tests would count as sent.
        if (!name.ends_with(".ts") || name.ends_with(".test.ts"))
            continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // The matches point into text, so text must live as long as the iterator. The
        // default-constructed end marks the end of the matches.
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
            out.insert((*it)[1].str());
    }
    return out;
}

TEST(CommandTable, MatchesTheCommandsThePageSends) {
    std::set<std::string> table;
    for (const auto& c : lib::commands())
        table.emplace(c.name);
    const auto page = page_command_names();
    std::vector<std::string> only_table, only_page;
    // set_difference needs both ranges sorted the same way, which the two sets give. It runs in
    // both directions so that a failure tells which side lacks the name.
    std::ranges::set_difference(table, page, std::back_inserter(only_table));
    std::ranges::set_difference(page, table, std::back_inserter(only_page));
    EXPECT_TRUE(only_table.empty()) << "never sent by the page: " << fmt::format("{}", only_table);
    EXPECT_TRUE(only_page.empty()) << "not in the table: " << fmt::format("{}", only_page);
}

TEST(CommandTable, RecognisesNamesByteForByte) {
    // Near misses: other case, surrounding whitespace, a prefix, an extra last letter, the empty
    // string and a name of repeated letters.
    for (std::string_view name :
         {"MPV_GET", "mpv_get ", " mpv_get", "mpv", "mpv_gets", "mpv_ge", "", "settings_get\n",
          "podcast_download_cancelx", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Mpv_get"})
        EXPECT_EQ(lib::find_command(name), nullptr) << '"' << name << '"';
    // Compares addresses, not just names, so a name listed twice in the table would fail: the
    // lookup can return one of the two entries at most.
    for (const auto& c : lib::commands())
        EXPECT_EQ(lib::find_command(c.name), &c) << c.name;
}

TEST_F(Fixture, UnknownNameIsLeftUnansweredForTheShell) {
    Answer answer;
    // Declared after answer, so it is destroyed first and its responder never outlives the Answer
    // it points to.
    shell::Invocation c;
    c.command = "nope";
    c.responder = answer.responder();
    EXPECT_FALSE(dispatcher.invoke(std::move(c)));
    EXPECT_FALSE(answer.done);
    EXPECT_EQ(lib::not_found_text("nope"), "Command nope not found");
}

struct ArgCase {
    const char* command;
    const char* body;
    const char* error; // empty: the arguments are accepted
};

// Joins the fixture's app and dispatcher with a table row, which GetParam returns.
class ArgumentKinds : public Fixture, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentKinds, ReadsOrRefusesByTheTable) {
    // Both states are managed first, since a missing state would be reported in place of the
    // argument error under test.
    app.states().manage(std::make_shared<HistoryState>());
    app.states().manage(std::make_shared<PlayerState>());
    const ArgCase& c = GetParam();
    Answer answer;
    ASSERT_TRUE(call(c.command, Json::parse(c.body), answer));
    // No handler is set here, so accepted arguments end in an error too: the one for a command
    // without a body.
    std::string error = answer.error();
    if (*c.error == 0)
        EXPECT_EQ(error, lib::not_available_text(c.command)); // reached the (absent) body
    else
        EXPECT_EQ(error, c.error);
}

// The rows separate cases that look alike. For history_list, a missing limit and a null one both
// pass; for mpv_set, a null value passes but a missing one is refused. A limit of -1 is an integer
// out of range, hence "invalid value", while 1.5 is an "invalid type". Unknown keys are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentKinds,
    ::testing::Values(
        ArgCase{"history_list", R"({})", ""}, ArgCase{"history_list", R"({"limit":null})", ""},
        ArgCase{"history_list", R"({"limit":-1})",
                "invalid args `limit` for command `history_list`: invalid value: integer `-1`, "
                "expected u64"},
        ArgCase{"history_list", R"({"limit":1.5})",
                "invalid args `limit` for command `history_list`: invalid type: floating point "
                "`1.5`, expected u64"},
        ArgCase{"history_get", R"({})", "command history_get missing required key url"},
        ArgCase{"history_get", R"({"url":null})",
                "invalid args `url` for command `history_get`: invalid type: null, expected a "
                "string"},
        ArgCase{"history_get", R"({"url":"a","extra":1})", ""},
        ArgCase{"mpv_set", R"({"name":"pause","value":null})", ""},
        ArgCase{"mpv_set", R"({"name":"pause"})", "command mpv_set missing required key value"},
        ArgCase{"window_state_hold", R"({"on":"yes"})",
                "invalid args `on` for command `window_state_hold`: invalid type: string "
                "\"yes\", expected a boolean"},
        ArgCase{"history_lookup", R"({"urls":["a",2]})",
                "invalid args `urls` for command `history_lookup`: invalid type: integer `2`, "
                "expected a string"},
        ArgCase{"screenshot_save", R"({"title":"t","time":3})", ""},
        ArgCase{"clip_export", R"({"path":"a","start":1,"end":2,"mode":"gif"})", ""},
        ArgCase{"clip_export", R"({"path":"a","start":1,"end":2,"mode":"avi"})",
                "invalid args `mode` for command `clip_export`: unknown variant `avi`, expected "
                "one of `copy`, `mp4`, `gif`"},
        ArgCase{"history_upsert", R"({"item":"x"})",
                "invalid args `item` for command `history_upsert`: invalid type: string \"x\", "
                "expected struct HistoryInput"},
        // The array form of a record goes on to its owner's reader.
        ArgCase{"history_upsert", R"({"item":[]})", ""},
        ArgCase{"sub_cues", R"({"path":"a","mkvTrack":null,"codepage":"cp949","fps":23.976})", ""},
        // A NUL ends a file's name for the system: the page and the backend would mean two files.
        ArgCase{"music_paths_exist", R"({"paths":["a.mp3","song.mp3\u0000/etc/passwd"]})",
                "invalid args `paths` for command `music_paths_exist`: invalid value: a string "
                "with a NUL byte, expected a path"},
        ArgCase{"music_m3u_read", R"({"path":"a.m3u\u0000.txt"})",
                "invalid args `path` for command `music_m3u_read`: invalid value: a string with "
                "a NUL byte, expected a path"},
        ArgCase{"subsearch_probe", R"({"media":"/v/a.mkv\u0000"})",
                "invalid args `media` for command `subsearch_probe`: invalid value: a string "
                "with a NUL byte, expected a path"},
        ArgCase{"music_paths_exist", R"({"paths":["song.mp3"]})", ""},
        // A NUL in other text is the text's own business.
        ArgCase{"text_save", R"({"path":"/s.srt","text":"a\u0000b"})", ""}));

// Every argument that names a file is read as a path, so none takes a NUL.
TEST(CommandTable, FileArgumentsAreReadAsPaths) {
    for (const auto& command : lib::commands()) {
        for (const auto& a : command.args()) {
            // Arguments are picked by key name, so a file argument under a new name is covered
            // once that name is added here.
            if (a.key == "path" || a.key == "paths" || a.key == "folder" || a.key == "folders" ||
                a.key == "media") {
                EXPECT_TRUE(a.kind == lib::Kind::Path || a.kind == lib::Kind::PathList)
                    << command.name << " " << a.key;
            }
        }
    }
}

TEST_F(Fixture, MissingStateIsReportedBeforeAnyArgument) {
    Answer answer;
    // The empty body also lacks url, so this call has two errors to report and shows which one
    // comes first.
    ASSERT_TRUE(call("history_get", Json::object(), answer));
    EXPECT_EQ(answer.error(), shell::state_not_managed("state", "history_get"));
}

TEST_F(Fixture, RawBodyIsRefused) {
    Answer answer;
    // Built by hand because call() always supplies a JSON body.
    shell::Invocation c;
    c.command = "text_save";
    c.raw_body = true;
    c.responder = answer.responder();
    ASSERT_TRUE(dispatcher.invoke(std::move(c)));
    EXPECT_EQ(answer.error(), "command text_save expected a value for key path but the IPC call "
                              "used a bytes payload");
}

// An argument nests exactly as deep as the JSON reader lets a document nest.
TEST_F(Fixture, NestingDepthFollowsTheJsonReader) {
    app.states().manage(std::make_shared<PlayerState>());
    dispatcher.set_handler("mpv_set", [](lib::Args&) -> lib::Reply { return nullptr; });
    // Builds from the inside out: nested(1) is [] and nested(3) is [[[]]]. Moving the inner array
    // at each step avoids copying the whole nest every time.
    auto nested = [](std::size_t levels) {
        Json deep = Json::array();
        for (std::size_t i = 1; i < levels; ++i) {
            Json outer = Json::array();
            outer.push_back(std::move(deep));
            deep = std::move(outer);
        }
        return deep;
    };
    // The same nest as JSON text: text(3) is "[[[]]]".
    auto text = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    const std::string refused =
        "invalid args `value` for command `mpv_set`: recursion limit exceeded";
    const std::size_t limit = json::kDepthLimit;
    // Values on both sides of the boundary: limit - 1 levels is the deepest nest accepted and
    // limit itself is refused. The count is of the value alone, without the body object around it.
    // The last value checks that a nest far past the limit gets the same message.
    for (std::size_t levels : {limit - 1, limit, limit + 1, std::size_t{100000}}) {
        Json body = Json::object();
        body["name"] = "x";
        body["value"] = nested(levels);
        Answer answer;
        ASSERT_TRUE(call("mpv_set", std::move(body), answer));
        const bool reader_takes_it = json::parse(text(levels)).has_value();
        if (levels < limit) {
            EXPECT_TRUE(reader_takes_it);
            EXPECT_TRUE(answer.value().is_null()) << levels;
        } else {
            EXPECT_FALSE(reader_takes_it);
            EXPECT_EQ(answer.error(), refused) << levels;
        }
    }
}

TEST_F(Fixture, SyncHandlerAnswersBeforeInvokeReturns) {
    dispatcher.set_handler("i18n_resolve", [](lib::Args& args) -> lib::Reply {
        return Json(args.str("setting") + "!");
    });
    Answer answer;
    ASSERT_TRUE(call("i18n_resolve", Json{{"setting", "auto"}}, answer));
    // Checked before value(), which would wait and so hide an answer that came late.
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(answer.value(), "auto!");
}

TEST_F(Fixture, AsyncArgumentErrorIsAnsweredByItsTask) {
    // Atomic because the handler, if it ran, could do so on another thread than the test's.
    std::atomic<bool> ran{false};
    dispatcher.set_handler("library_next", [&](lib::Args&) -> lib::Reply {
        ran = true;
        return Json(nullptr);
    });
    Answer answer;
    ASSERT_TRUE(call("library_next", Json::object(), answer));
    EXPECT_EQ(answer.error(), "command library_next missing required key path");
    // Read after error() has waited, when the call has already been answered.
    EXPECT_FALSE(ran);
}

TEST_F(Fixture, ThrowingHandlerStillAnswersOnce) {
    // The exception's own text does not reach the caller: the answer is the responder's fallback
    // for a call left unanswered.
    dispatcher.set_handler("record_status",
                           [](lib::Args&) -> lib::Reply { throw std::runtime_error("boom"); });
    Answer answer;
    ASSERT_TRUE(call("record_status", Json::object(), answer));
    EXPECT_EQ(answer.error(), shell::Responder::kDroppedText);
}

TEST_F(Fixture, WindowCommandNeedsTheCallingWindow) {
    Answer answer;
    ASSERT_TRUE(call("window_set_fullscreen", Json{{"on", true}}, answer, false));
    // Looks just for the command's name, leaving the rest of the wording free.
    EXPECT_NE(answer.error().find("window_set_fullscreen"), std::string::npos);
}

TEST_F(Fixture, NonFiniteNumbersAnswerNull) {
    // JSON has no NaN, so the number is written as null and the call still succeeds.
    dispatcher.set_handler("record_status",
                           [](lib::Args&) -> lib::Reply { return Json(std::nan("")); });
    Answer answer;
    ASSERT_TRUE(call("record_status", Json::object(), answer));
    EXPECT_TRUE(answer.value().is_null());
}

} // namespace

namespace {

// Blocking bodies wait on a gate as they would on a slow read.
using testgate::Gate;

// Unlike Answer::wait, gives up after limit and returns false, so a stuck runtime fails the test
// instead of hanging it.
bool wait_for(Answer& answer, std::chrono::seconds limit) {
    std::unique_lock lock(answer.mutex);
    return answer.cv.wait_for(lock, limit, [&] { return answer.done; });
}

TEST_F(Fixture, DeferredAnswerComesFromAnotherThreadOnce) {
    std::thread worker;
    dispatcher.set_deferred("storage_usage", [&](lib::Args, lib::Deferred answer) {
        worker = std::thread([answer] {
            answer.answer(nlohmann::ordered_json{{"b", 1}, {"a", 2}});
            // A second answer on the same call, which must leave the first one in place.
            answer.answer(std::unexpected(std::string("second")));
        });
    });
    Answer answer;
    ASSERT_TRUE(call("storage_usage", Json::object(), answer));
    ASSERT_TRUE(wait_for(answer, std::chrono::seconds(10)));
    // Joined before the checks, so the second answer has been tried by the time the result is
    // read.
    worker.join();
    EXPECT_TRUE(answer.ok);
    // Compares the raw text because key order matters here: b was inserted before a and must stay
    // first.
    EXPECT_EQ(answer.json, R"({"b":1,"a":2})");
}

TEST_F(Fixture, DroppedDeferredAnswersTheFallback) {
    // The handler returns without answering, and the fallback is sent once its Deferred is gone.
    dispatcher.set_deferred("storage_usage", [](lib::Args, lib::Deferred) {});
    Answer answer;
    ASSERT_TRUE(call("storage_usage", Json::object(), answer));
    EXPECT_EQ(answer.error(), shell::Responder::kDroppedText);
}

// Long bodies on the blocking pool must leave the runtime free for every other command.
TEST_F(Fixture, BlockingBodiesLeaveTheRuntimeFree) {
    Gate gate;
    auto stuck = [&](lib::Args&) -> lib::Reply {
        gate.wait();
        return nlohmann::ordered_json("late");
    };
    dispatcher.set_blocking("library_next", stuck);
    dispatcher.set_blocking("library_previous", stuck);
    dispatcher.set_handler("storage_usage",
                           [](lib::Args&) -> lib::Reply { return nlohmann::ordered_json("now"); });
    // Four calls alternate between the two blocking commands, so several bodies are stuck at once.
    std::array<Answer, 4> slow;
    for (std::size_t i = 0; i < slow.size(); ++i)
        ASSERT_TRUE(call(i % 2 ? "library_next" : "library_previous", {{"path", "/x"}}, slow[i]));
    Answer quick;
    ASSERT_TRUE(call("storage_usage", Json::object(), quick));
    EXPECT_TRUE(wait_for(quick, std::chrono::seconds(10)));
    std::atomic<bool> fired = false;
    // A timer must fire too while the bodies are stuck. The loop below gives it about ten seconds,
    // 1000 rounds of 10 ms.
    rt::after(std::chrono::milliseconds(1), [&] { fired = true; });
    for (int i = 0; i < 1000 && !fired; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fired);
    // Still unanswered, which shows that the quick command and the timer did not have to wait for
    // these.
    for (Answer& a : slow)
        EXPECT_FALSE(a.done);
    // Must come before the values are read: each stuck body waits for the gate, and value() would
    // wait for the body.
    gate.release();
    for (Answer& a : slow)
        EXPECT_EQ(a.value(), "late");
}

TEST(RuntimeDeathTest, BlockOnIsForThreadsOutsideTheRuntime) {
    EXPECT_EQ(rt::block_on([] { return 7; }), 7); // from a test thread: waits as meant
#ifdef NDEBUG
    GTEST_SKIP() << "a release build logs the misuse instead of stopping";
#else
    // This style runs the death test in a freshly started process instead of a plain fork, which
    // is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The spawned task makes the forbidden call on a runtime thread. The sleep keeps the child
    // process alive long enough for that; if it ends without dying, the test fails.
    EXPECT_DEATH(
        {
            rt::spawn([] { rt::block_on([] { return 0; }); });
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        "rt::block_on called on a runtime thread");
#endif
}

} // namespace
