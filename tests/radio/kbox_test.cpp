/*
 * Drives the KBOX GET client and its answer cache against a loopback HTTP server, checking the
 * failure texts, the log lines, the headers sent and what the cache stores. A test registers
 * answers under the partner prefix, then calls a small helper that turns the callback interface
 * into a returned result. The fixture gives the state a clock moved by hand, so cache ages are set
 * rather than waited for. The cache fixture adds one handler whose behaviour is switched between
 * calls through an atomic, so a single route can succeed, fail or stall in turn.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "radio/kbox.hpp"
#include "support.hpp"

namespace {

using namespace radiotest;
using testnet::Answer;
using testnet::Server;

// The client adds this prefix itself: a test asks for "/s401" while the server must register
// "/api/partner/v1/s401". Log lines and cache keys carry the short form.
constexpr std::string_view kPrefix = "/api/partner/v1";

std::string api(std::string_view path) {
    return std::string(kPrefix) + std::string(path);
}

// The lambda moves the arguments out through references, so it may run only once and must run
// before this function returns.
kbox::Result<kbox::Answer> get(const kbox::State& state, std::string path, net::Query query = {}) {
    return await<kbox::Answer>(
        [&](auto done) { kbox::get(state, std::move(path), std::move(query), std::move(done)); });
}

// The cache boundary test counts on the default of 600 s when it advances the clock by 599 s and
// then by 1 s.
kbox::Result<kbox::Answer> cached(const kbox::State& state, std::string path, net::Query query = {},
                                  std::chrono::seconds lifetime = 600s) {
    return await<kbox::Answer>([&](auto done) {
        kbox::get_cached(state, lifetime, std::move(path), std::move(query), std::move(done));
    });
}

// Order matters here: the state is built from the server's origin and the clock, so it comes after
// both, and it is destroyed before them.
struct KboxGet : testing::Test {
    Environment env;
    LogCapture log;
    ManualClock clock;
    Server server;
    kbox::State state = kbox_state(origin_of(server), clock);
};

// The path is without the prefix. The log part is only the beginning of the expected line where
// the rest is a parser or transport detail, as after "bad JSON: ".
struct FailureCase {
    const char* name;
    std::string path;
    std::string expected;
    std::string log_part;
};

TEST_F(KboxGet, EveryFailureIsOneOfTheKboxMessages) {
    // The huge body is one byte over the cap and all spaces; it must give the read failure, not
    // the JSON one, so the cap acts before parsing. The trailing body shows that a complete value
    // followed by a second one is refused.
    server.status(api("/s401"), 401)
        .status(api("/s404"), 404)
        .status(api("/s429"), 429)
        .status(api("/s500"), 500)
        .status(api("/s503"), 503)
        .text(api("/empty"), "", "application/json")
        .text(api("/notjson"), "<html>down</html>", "text/html")
        .text(api("/trailing"), "{} {}", "application/json")
        .text(api("/huge"), std::string(kbox::kBodyLimit + 1, ' '), "application/json")
        .cut_body(api("/cut"), "{\"a\"", 1000);
    const auto cases = std::to_array<FailureCase>({
        {"401", "/s401", "The KBOX key is invalid or suspended",
         "KBOX GET /s401 -> 401 Unauthorized"},
        {"404", "/s404", "Not found on KBOX", "KBOX GET /s404 -> 404 Not Found"},
        {"429", "/s429", "Too many KBOX requests — try again in a minute",
         "KBOX GET /s429 -> 429 Too Many Requests"},
        {"500", "/s500", "KBOX server error (500)", "KBOX GET /s500 -> 500 Internal Server Error"},
        {"503", "/s503", "KBOX server error (503)", "KBOX GET /s503 -> 503 Service Unavailable"},
        {"empty", "/empty", "Invalid KBOX response", "KBOX GET /empty: bad JSON: "},
        {"not json", "/notjson", "Invalid KBOX response", "KBOX GET /notjson: bad JSON: "},
        {"trailing", "/trailing", "Invalid KBOX response", "KBOX GET /trailing: bad JSON: "},
        {"over the cap", "/huge", "Couldn't read the KBOX response",
         "KBOX GET /huge body failed: "},
        {"cut body", "/cut", "Couldn't read the KBOX response", "KBOX GET /cut body failed: "},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The query is sent only so that the check after the loop can show it stays out of the
        // log.
        EXPECT_EQ(error_of(get(state, c.path, {{"q", "1"}})), c.expected);
        EXPECT_TRUE(log.has("[radio::kbox][WARN] " + c.log_part)) << log.text();
    }
    // Log lines name the path alone; neither the key nor the query may appear in them, whatever
    // the failure.
    EXPECT_FALSE(log.has(kDefaultKey));
    EXPECT_FALSE(log.has("q=1"));
}

TEST_F(KboxGet, KoreanIsTheDefaultLanguageOfTheMessages) {
    server.status(api("/s503"), 503);
    // Index 0 gives Korean and 2 gives Japanese. One state serves both calls, so the language is
    // taken per request and not fixed when the state is built.
    i18n::ui_language = 0;
    EXPECT_EQ(error_of(get(state, "/s503")), "KBOX 서버 오류 (503)");
    i18n::ui_language = 2;
    EXPECT_EQ(error_of(get(state, "/s503")), "KBOXサーバーエラー (503)");
}

TEST_F(KboxGet, EveryFailureReadsInKoreanAsThePageExpects) {
    server.status(api("/s401"), 401)
        .status(api("/s404"), 404)
        .status(api("/s429"), 429)
        .status(api("/s500"), 500)
        .text(api("/notjson"), "<html>down</html>", "text/html")
        .cut_body(api("/cut"), "{\"a\"", 1000)
        .hang(api("/slow"));
    // A short limit lets the hanging route end in a time-out quickly; the other routes answer at
    // once and are not affected.
    state->client = own_client(300ms);
    // This state points at a port where nothing listens, which gives the connection message
    // instead of the time-out one.
    auto closed = kbox_state(fmt::format("http://127.0.0.1:{}", testnet::closed_port()), clock);
    i18n::ui_language = 0;
    const auto cases = std::to_array<std::pair<std::string, std::string>>({
        {"/s401", "KBOX 키가 올바르지 않거나 중지됐어요"},
        {"/s404", "KBOX에 없는 항목이에요"},
        {"/s429", "KBOX 요청이 잠시 많아요 — 1분 뒤 다시 시도해 주세요"},
        {"/s500", "KBOX 서버 오류 (500)"},
        {"/notjson", "KBOX 응답 형식이 올바르지 않아요"},
        {"/cut", "KBOX 응답을 읽지 못했어요"},
        {"/slow", "KBOX 응답이 없어요 (시간 초과)"},
    });
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(error_of(get(state, path)), expected) << path;
    server.release();
    EXPECT_EQ(error_of(get(closed, "/channels")), "KBOX에 연결할 수 없어요");
}

TEST_F(KboxGet, SendFailuresAreConnectionOrTimeOut) {
    server.hang(api("/slow"));
    state->client = own_client(300ms);
    EXPECT_EQ(error_of(get(state, "/slow")), "KBOX isn't responding (timed out)");
    server.release();
    // Time-out and refused connection differ in the message returned but share the "failed: " form
    // in the log.
    EXPECT_TRUE(log.has("KBOX GET /slow failed: ")) << log.text();

    auto closed = kbox_state(fmt::format("http://127.0.0.1:{}", testnet::closed_port()), clock);
    EXPECT_EQ(error_of(get(closed, "/channels")), "Can't connect to KBOX");
    EXPECT_TRUE(log.has("KBOX GET /channels failed: ")) << log.text();
}

TEST_F(KboxGet, WithoutAnOriginNothingIsAsked) {
    auto off = kbox_state("", clock);
    EXPECT_EQ(error_of(get(off, "/channels", {{"kind", "tv"}})), "Can't connect to KBOX");
    // The caller gets the same text as for a refused connection; only the log tells that the
    // origin is empty.
    EXPECT_TRUE(log.has("KBOX GET /channels failed: no partner origin configured"));
}

TEST_F(KboxGet, AnyJsonValueAfterAnyNumberOfMarks) {
    // Two UTF-8 byte order marks in a row: all leading marks have to be skipped, since a single
    // skip would leave the parser three stray bytes.
    const std::string two_marks = "\xEF\xBB\xBF\xEF\xBB\xBF";
    server.text(api("/marks"), two_marks + "{}", "application/json")
        .text(api("/array"), " [1, {\"a\": 2}] ", "application/json")
        .text(api("/string"), "\"x\"", "application/json")
        .text(api("/number"), "5", "application/json")
        // 한국 in EUC-KR, named by the answer's charset.
        .text(api("/euc"), "\"\xC7\xD1\xB1\xB9\"", "application/json; charset=euc-kr");
    auto marks = get(state, "/marks");
    ASSERT_TRUE(marks) << marks.error();
    // The first star opens the result, the second the answer it holds, which acts as a pointer to
    // the JSON value.
    EXPECT_EQ(**marks, kbox::Json::object());
    EXPECT_EQ(**get(state, "/array"), kbox::Json::parse("[1, {\"a\": 2}]"));
    EXPECT_EQ(**get(state, "/string"), "x");
    EXPECT_EQ(**get(state, "/number"), 5);
    EXPECT_EQ(**get(state, "/euc"), "한국");
}

TEST_F(KboxGet, TheKeyHeaderAndQueryAsSent) {
    server.text(api("/channels"), "{}", "application/json");
    // Reads the latest request, so it has to be called right after the request it is meant to
    // check.
    auto sent_key = [&] { return server.seen().back().header("X-API-Key"); };

    ASSERT_TRUE(get(state, "/channels", {{"kind", "radio"}, {"x", "a b"}}));
    // Pairs keep their order, and the space in "a b" travels as a plus sign.
    EXPECT_EQ(server.seen().back().target, api("/channels?kind=radio&x=a+b"));
    EXPECT_EQ(sent_key(), kDefaultKey);

    // A published key wins over the state's default, is trimmed of the spaces and the tab, and
    // applies to a state that already exists.
    kbox::publish_api_key("  user-key\t");
    ASSERT_TRUE(get(state, "/channels"));
    EXPECT_EQ(sent_key(), "user-key");

    // U+3000, the ideographic space, counts as blank too. A key that trims to nothing brings the
    // default back instead of sending an empty header.
    kbox::publish_api_key(" \u3000 ");
    ASSERT_TRUE(get(state, "/channels"));
    EXPECT_EQ(sent_key(), kDefaultKey);

    // The blank key published above is still in force, so this state has no key from either source
    // and the header is left out altogether.
    auto keyless = kbox_state(origin_of(server), clock, "");
    ASSERT_TRUE(get(keyless, "/channels"));
    EXPECT_FALSE(server.seen().back().headers.contains("X-API-Key"));
}

TEST_F(KboxGet, AKeyAHeaderCannotCarryIsNeverSent) {
    server.text(api("/channels"), "{}", "application/json");
    // A carriage return and line feed would end the header line and start another. The request
    // fails before anything is sent, hence zero hits, and the key's text is not logged.
    kbox::publish_api_key("bad\r\nX-Injected: 1");
    EXPECT_EQ(error_of(get(state, "/channels")), "Can't connect to KBOX");
    EXPECT_EQ(server.hits(api("/channels")), 0u);
    EXPECT_FALSE(log.has("X-Injected"));
}

TEST_F(KboxGet, RedirectsElsewhereArriveWithoutTheKey) {
    Server other;
    other.text("/films", "{\"films\": []}", "application/json");
    // Both servers run at once on loopback, so a different port is enough to count as elsewhere.
    server.redirect(api("/films"), other.url("/films"));
    auto local = kbox_state(origin_of(server), clock); // closes before `other` stops
    ASSERT_TRUE(get(local, "/films"));
    ASSERT_EQ(other.hits("/films"), 1u);
    EXPECT_FALSE(other.seen().back().headers.contains("X-API-Key"));
    EXPECT_EQ(server.seen().back().header("X-API-Key"), kDefaultKey);

    testnet::trust_test_ca();
    Server secure(Server::Tls::On);
    // Second case: a redirect from HTTPS down to plain HTTP. The first hop carries the key, the
    // second must not.
    secure.redirect(api("/films"), server.url("/plain"));
    server.text("/plain", "{}", "application/json");
    auto tls = kbox_state(origin_of(secure), clock); // its client trusts the test CA
    ASSERT_TRUE(get(tls, "/films"));
    EXPECT_EQ(secure.seen().back().header("X-API-Key"), kDefaultKey);
    ASSERT_EQ(server.hits("/plain"), 1u);
    EXPECT_FALSE(server.seen().back().headers.contains("X-API-Key"));
}

// The question mark is there even without pairs. Values stay raw, unlike on the wire, and pairs
// keep the caller's order: offset stays ahead of limit.
TEST(KboxCacheKey, PathThenPairsUnencoded) {
    EXPECT_EQ(kbox::cache_key("/channels", {{"kind", "radio"}}), "/channels?kind=radio");
    EXPECT_EQ(kbox::cache_key("/podcasts", {}), "/podcasts?");
    EXPECT_EQ(kbox::cache_key("/p", {{"offset", "0"}, {"limit", "a b"}}), "/p?offset=0&limit=a b");
}

struct KboxCache : KboxGet {
    // 0 answers {"n": <count>}; any other value is that status, or a bad body for 1.
    std::atomic<int> mode{0};
    // Grows only in mode 0, so "n" tells which successful answer a caller was given.
    std::atomic<int> count{0};
    KboxCache() {
        server.handle(api("/channels"), [this](const httplib::Request&, httplib::Response& res) {
            // Read once, so a request still sleeping in mode 2 is not changed when the test sets
            // another mode.
            int m = mode;
            if (m == 0)
                res.set_content(fmt::format("{{\"n\": {}}}", ++count), "application/json");
            else if (m == 1)
                res.set_content("not json", "application/json");
            else if (m == 2) {
                // Longer than the 200 ms client used with this mode, so the client gives up before
                // the valid body is sent.
                std::this_thread::sleep_for(700ms);
                res.set_content("{}", "application/json");
            } else
                res.status = m;
        });
    }
    // Counts requests that reached the server; an unchanged count after a call means the cache
    // answered.
    std::size_t asked() const { return server.hits(api("/channels")); }
    kbox::Result<kbox::Answer> radio() { return cached(state, "/channels", {{"kind", "radio"}}); }
};

TEST_F(KboxCache, FreshBelowTheLifetimeAskedAtIt) {
    auto first = radio();
    ASSERT_TRUE(first);
    EXPECT_EQ((**first)["n"], 1);
    // Age 599 s is below the 600 s lifetime and still a hit; one second later the age equals the
    // lifetime and the server is asked again.
    clock.advance(599s);
    auto second = radio();
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(first->get(), second->get()) << "a hit hands out the stored answer itself";
    clock.advance(1s);
    EXPECT_EQ((**radio())["n"], 2);
    EXPECT_EQ(asked(), 2u);
    // Another kind is another entry.
    ASSERT_TRUE(cached(state, "/channels", {{"kind", "tv"}}));
    EXPECT_EQ(asked(), 3u);
}

TEST_F(KboxCache, EveryFailureServesTheStoredAnswerOfAnyAge) {
    ASSERT_TRUE(radio());
    // The stored time must survive each failure. If a failed refresh renewed it, the old answer
    // would count as fresh and the next call would not ask.
    const auto fetched = state->answers.at("/channels?kind=radio").fetched;
    clock.advance(100'000s);
    for (int m : {401, 404, 429, 500, 503, 1}) {
        SCOPED_TRACE(m);
        mode = m;
        auto served = radio();
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ((**served)["n"], 1);
        EXPECT_EQ(state->answers.at("/channels?kind=radio").fetched, fetched);
    }
    EXPECT_TRUE(log.has("KBOX server error (503); serving the cached KBOX answer for /channels"))
        << log.text();
    EXPECT_TRUE(log.has("Invalid KBOX response; serving the cached KBOX answer for /channels"));

    // A time-out, and no connection at all.
    mode = 2;
    state->client = own_client(200ms);
    auto slow = radio();
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_TRUE(log.has("KBOX isn't responding (timed out); serving the cached KBOX answer"));
    state->client = own_client();
    // The cache key holds path and query but no origin, so the entry is still found after the
    // origin changes.
    state->partner->origin = fmt::format("http://127.0.0.1:{}", testnet::closed_port());
    auto refused = radio();
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ((**refused)["n"], 1);
    EXPECT_TRUE(log.has("Can't connect to KBOX; serving the cached KBOX answer"));
    EXPECT_EQ(state->answers.at("/channels?kind=radio").fetched, fetched);

    state->partner->origin = origin_of(server);
    mode = 0;
    // Two, not more: the failures in between never raised the count.
    EXPECT_EQ((**radio())["n"], 2) << "the next call asks again";
}

TEST_F(KboxCache, WithoutAnEntryTheFailureIsTheAnswer) {
    mode = 429;
    EXPECT_EQ(error_of(radio()), "Too many KBOX requests — try again in a minute");
    // A failure is not stored, so it cannot be served later as an answer.
    EXPECT_TRUE(state->answers.empty());
}

} // namespace
