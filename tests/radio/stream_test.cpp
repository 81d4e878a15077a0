// kbox://channel/ links resolved through a loopback partner, with the stream cache.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "radio/live.hpp"
#include "shell/fake.hpp"
#include "support.hpp"
#include "support/dispatch.hpp"

namespace {

using namespace radiotest;
using testnet::Server;

TEST(StreamLifetime, FromExpiresIn) {
    // The lifetime is expiresIn less 90 seconds, held between 0 and 86,400: 300 gives 210, 45
    // gives 0 and 86490 just reaches the cap. Anything but a whole number written as such gives
    // 510, the same as 600 would, and so do a negative value and one in a nested object. The
    // 40-digit number fits no integer type yet still gets the cap. Of repeated keys the last
    // counts.
    const std::array<std::pair<const char*, std::chrono::seconds>, 16> cases{{
        {R"({"expiresIn": 300})", 210s},
        {R"({"expiresIn": 90})", 0s},
        {R"({"expiresIn": 45})", 0s},
        {R"({"expiresIn": 0})", 0s},
        {R"({"expiresIn": -5})", 510s},
        {R"({"expiresIn": 300.5})", 510s},
        {R"({"expiresIn": 3e2})", 510s},
        {R"({"expiresIn": "300"})", 510s},
        {R"({"expiresIn": null})", 510s},
        {R"({"url": "x"})", 510s},
        {R"({"expiresIn": 9223372036854775807})", 86'400s},
        {R"({"expiresIn": 18446744073709551615})", 86'400s},
        {R"({"expiresIn": 1234567890123456789012345678901234567890})", 86'400s},
        {R"({"expiresIn": 86490})", 86'400s},
        {R"({"a": {"expiresIn": 300}})", 510s},
        {R"({"expiresIn": 1000, "expiresIn": 300})", 210s},
    }};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(kbox::stream_lifetime(text), expected) << text;
}

struct Resolve : testing::Test {
    Environment env;
    LogCapture log;
    ManualClock clock;
    Server server;
    // Built from the server and the clock, so it has to be declared after both; members are
    // initialised in the order of declaration.
    kbox::State state = kbox_state(origin_of(server), clock);
    std::atomic<int> served{0};

    // One scripted answer for each channel id. Each is made with the server, so the map is
    // declared after it and destroyed before it.
    std::map<std::string, std::unique_ptr<Scripted>> streams;

    // The first call for an id creates its Scripted; later calls set a new answer on the same one,
    // so a test can change what the partner says halfway through.
    void stream(const std::string& id, std::string body, int status = 200) {
        auto& slot = streams[id];
        if (!slot)
            slot = std::make_unique<Scripted>(server, "/api/partner/v1/channels/" + id + "/stream");
        slot->set(status, std::move(body));
    }
    // The number of requests that reached the partner for this channel, which tells a cached
    // address from one asked for again.
    std::size_t asked(const std::string& id) const {
        return server.hits("/api/partner/v1/channels/" + id + "/stream");
    }
    // Turns the callback form into a returned result. The lambda holds the parameters by reference
    // and moves the link out, so it must run once and before this method returns.
    kbox::Result<std::string> resolve(std::string link, bool fresh = false) {
        return await<std::string>(
            [&](auto done) { kbox::resolve(state, std::move(link), fresh, std::move(done)); });
    }
};

TEST_F(Resolve, KeptUntilNinetySecondsBeforeExpiry) {
    stream("abc", R"({"url": "  https://s/abc.m3u8 ", "expiresIn": 300})");
    EXPECT_EQ(resolve("kbox://channel/abc").value_or(""), "https://s/abc.m3u8");
    // 300 less 90 gives 210 seconds, so at 209 the address is still served. The query, the
    // fragment and the encoded b (%62) don't make another channel: the four links share one entry.
    clock.advance(209s);
    for (const char* same : {"kbox://channel/abc", "kbox://channel/abc?x=1", "kbox://channel/abc#t",
                             "kbox://channel/a%62c"})
        EXPECT_EQ(resolve(same).value_or(""), "https://s/abc.m3u8") << same;
    EXPECT_EQ(asked("abc"), 1u);
    // At exactly 210 seconds the entry counts as expired and the partner is asked again.
    clock.advance(1s);
    EXPECT_TRUE(resolve("kbox://channel/abc"));
    EXPECT_EQ(asked("abc"), 2u);
    EXPECT_EQ(server.seen().back().header("X-API-Key"), kDefaultKey);
}

TEST_F(Resolve, ShortLifetimesAreNeverServed) {
    for (const char* expires : {"90", "45"}) {
        stream("short", fmt::format(R"({{"url": "http://s", "expiresIn": {}}})", expires));
        // Both rounds use the same id and so the same counter, hence the comparison with the count
        // before. A lifetime of 0 makes each resolve ask, yet the address it receives is still
        // returned.
        auto before = asked("short");
        EXPECT_TRUE(resolve("kbox://channel/short"));
        EXPECT_TRUE(resolve("kbox://channel/short"));
        EXPECT_EQ(asked("short"), before + 2) << expires;
    }
}

TEST_F(Resolve, FreshAsksAndOnlySuccessReplaces) {
    stream("f", R"({"url": "http://one", "expiresIn": 600})");
    ASSERT_TRUE(resolve("kbox://channel/f"));
    stream("f", R"({"url": "http://two", "expiresIn": 600})");
    EXPECT_EQ(resolve("kbox://channel/f", true).value_or(""), "http://two");
    EXPECT_EQ(resolve("kbox://channel/f").value_or(""), "http://two");
    stream("f", "", 503);
    // The failed refresh is reported to its caller, but the entry from the earlier success stays
    // and answers the next plain call. The three requests are the first one and the two fresh
    // ones.
    EXPECT_EQ(error_of(resolve("kbox://channel/f", true)), "KBOX server error (503)");
    EXPECT_EQ(resolve("kbox://channel/f").value_or(""), "http://two");
    EXPECT_EQ(asked("f"), 3u);
}

TEST_F(Resolve, AnExpiredAddressIsNeverServed) {
    stream("e", R"({"url": "http://e", "expiresIn": 100})");
    ASSERT_TRUE(resolve("kbox://channel/e"));
    // The lifetime is 100 less 90, so 10 seconds; at 11 the entry is too old. Unlike after a
    // failed refresh, the old address isn't used in place of the error.
    clock.advance(11s);
    stream("e", "", 503);
    EXPECT_EQ(error_of(resolve("kbox://channel/e")), "KBOX server error (503)");
}

TEST_F(Resolve, AnswersWithoutAStream) {
    stream("rtmp", R"({"url": "rtmp://s/live"})");
    stream("blank", R"({"url": "  "})");
    stream("array", R"([{"url": "http://s"}])");
    stream("missing", "", 404);
    // An object without a usable address means that the channel has no stream, while an answer
    // that isn't an object is an invalid response.
    EXPECT_EQ(error_of(resolve("kbox://channel/rtmp")), "This channel has no stream right now");
    EXPECT_EQ(error_of(resolve("kbox://channel/blank")), "This channel has no stream right now");
    EXPECT_EQ(error_of(resolve("kbox://channel/array")), "Invalid KBOX response");
    EXPECT_EQ(error_of(resolve("kbox://channel/missing")), "Not found on KBOX");
    // None of the four failures leaves an entry, so the next resolve asks again.
    EXPECT_TRUE(state->streams.empty());
}

TEST_F(Resolve, LinkFailuresReadInKorean) {
    stream("rtmp", R"({"url": "rtmp://s/live"})");
    // With language 0 the same two failures read in Korean.
    i18n::ui_language = 0;
    EXPECT_EQ(error_of(resolve("kbox://channel/rtmp")), "이 채널은 지금 재생 주소가 없어요");
    EXPECT_EQ(error_of(resolve("kbox://channel/")), "재생 주소가 올바르지 않아요");
}

TEST_F(Resolve, RefusedLinksAskNothing) {
    // The id is checked after decoding, so %2e%2e and a%2Fb are refused like ".." and "a/b". The
    // prefix must match exactly, including its case and with no space before it.
    for (const char* link : {"kbox://channel/.", "kbox://channel/..", "kbox://channel/%2e%2e",
                             "kbox://channel/a%2Fb", "kbox://channel/", "kbox://channel/?x",
                             "KBOX://channel/x", "kbox://channel", " kbox://channel/x", "http://x"})
        EXPECT_EQ(error_of(resolve(link)), "Invalid stream address") << link;
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(Resolve, IdsAreEncodedAgainIntoThePath) {
    // The pattern answers for whichever id is asked, so the recorded target is what proves the
    // encoding.
    server.handle(R"(/api/partner/v1/channels/.+/stream)",
                  [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(R"({"url": "http://s"})", "application/json");
                  });
    ASSERT_TRUE(resolve("kbox://channel/a%20b"));
    EXPECT_EQ(server.seen().back().target, "/api/partner/v1/channels/a%20b/stream");
    ASSERT_TRUE(resolve("kbox://channel/%C3%A9"));
    EXPECT_EQ(server.seen().back().target, "/api/partner/v1/channels/%C3%A9/stream");
}

// The page's side: the commands answer through the dispatcher with ordered keys.
struct Commands : testing::Test {
    Environment env;
    LogCapture log;
    ManualClock clock;
    Server server;
    shell::FakeApp app;
    // Takes the app, so it is declared after it.
    lib::Dispatcher dispatcher{app};
    kbox::State kbox = kbox_state(origin_of(server), clock);

    // Both states are handed to the app before a test calls its first command. The kbox state is
    // shared, so a test can still change it afterwards.
    Commands() {
        app.states().manage(kbox);
        auto radio = std::make_shared<radio::RadioState>();
        // Nothing listens on this port, so requests to Radio Browser fail on this machine and the
        // stations found come from the KBOX list.
        radio->browser_base = fmt::format("http://127.0.0.1:{}/json", testnet::closed_port());
        radio->client = own_client();
        app.states().manage(radio);
        dispatcher.bind(radio::kCommands);
    }
    testcall::Answer<nlohmann::ordered_json> call(const std::string& command,
                                                  lib::Json body = lib::Json::object()) {
        return testcall::call<nlohmann::ordered_json>(dispatcher, command, std::move(body));
    }
};

TEST_F(Commands, EachCommandAnswersThroughTheDispatcher) {
    // Channel 1 has just an empty resolveUrl, which is enough for a kbox link, and it gets number
    // 5 because channel 2 holds 4. Neither has a kind, so both appear in the live list and among
    // the radio stations.
    server.text("/api/partner/v1/channels",
                R"({"channels": [{"id": "1", "name": "One", "stream": {"resolveUrl": ""}},
                                 {"id": "2", "name": "Two", "no": 4, "stream": {"url": "http://t"}}]})",
                "application/json");
    server.text("/api/partner/v1/channels/1/stream", R"({"url": "http://one"})",
                "application/json");
    // The answer starts with a byte order mark, which is accepted here although the Radio Browser
    // reader refuses one.
    server.text("/api/partner/v1/films",
                "\xEF\xBB\xBF"
                R"({"shows": [{"id": "s", "name": "S"}],
                                            "films": [{"title": "F", "videoId": "v"}]})",
                "application/json");
    server.text("/api/partner/v1/films/shows/s",
                R"({"episodes": [{"title": "E", "videoId": "e"}]})", "application/json");

    auto live = call("live_channels");
    ASSERT_TRUE(live.ok) << live.error;
    EXPECT_EQ(live.value.dump(),
              R"([{"id":"1","number":5,"name":"One","category":"","streamUrl":"kbox://channel/1",)"
              R"("status":"ok"},{"id":"2","number":4,"name":"Two","category":"",)"
              R"("streamUrl":"http://t","status":"ok"}])");
    auto stations = call("radio_stations");
    ASSERT_TRUE(stations.ok) << stations.error;
    EXPECT_EQ(stations.value.size(), 2u);
    // The search ignores case, and a null country is taken as none given. It still answers while
    // Radio Browser can't be reached.
    auto found = call("radio_search", {{"query", "two"}, {"country", nullptr}});
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value[0]["name"], "Two");
    auto resolved = call("kbox_resolve", {{"url", "kbox://channel/1"}, {"fresh", nullptr}});
    ASSERT_TRUE(resolved.ok) << resolved.error;
    EXPECT_EQ(resolved.value, "http://one");
    auto replay = call("kbox_replay");
    ASSERT_TRUE(replay.ok) << replay.error;
    EXPECT_EQ(replay.value.dump(),
              R"({"shows":[{"id":"s","name":"S","kind":"","episodes":0}],"films":[{"title":"F",)"
              R"("url":"https://www.youtube.com/watch?v=v","duration":0.0,"no":1}]})");
    auto episodes = call("kbox_show_episodes", {{"id", "s"}});
    ASSERT_TRUE(episodes.ok) << episodes.error;
    EXPECT_EQ(episodes.value[0]["title"], "E");
    // These ids can't be path segments, so they are refused without a request; the count after the
    // loop is still the 1 of the valid call.
    for (const char* refused : {"..", "a/b", ""}) {
        auto none = call("kbox_show_episodes", {{"id", refused}});
        EXPECT_EQ(none.error, "Not found on KBOX") << refused;
    }
    EXPECT_EQ(server.hits("/api/partner/v1/films/shows/s"), 1u);
    ASSERT_TRUE(call("kbox_show_episodes", {{"id", "s"}}).ok);
    EXPECT_EQ(server.hits("/api/partner/v1/films/shows/s"), 1u) << "cached for 1,800 s";
    // Three commands needed the channels but two requests were made: the live list has its own,
    // and the search reuses the one made for the stations.
    EXPECT_EQ(server.hits("/api/partner/v1/channels"), 2u) << "one request per kind";
}

TEST_F(Commands, WithoutAnOriginEveryKboxCommandSaysSo) {
    // Cleared after the state was handed over, so the commands have to read the origin when they
    // are called.
    kbox->partner->origin.clear();
    for (const char* command : {"live_channels", "kbox_replay"})
        EXPECT_EQ(call(command).error, "Can't connect to KBOX") << command;
    EXPECT_EQ(call("kbox_resolve", {{"url", "kbox://channel/1"}}).error, "Can't connect to KBOX");
    EXPECT_EQ(call("kbox_show_episodes", {{"id", "s"}}).error, "Can't connect to KBOX");
    // The server is still running, so an empty record shows that the commands stopped before
    // sending anything.
    EXPECT_TRUE(server.seen().empty());
}

} // namespace
