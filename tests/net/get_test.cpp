/*
 * Sends GET requests to a local test server and compares the returned text or error, the log and
 * the request as the server saw it. The NetGet fixture holds three clients that differ in their
 * total time limit, and a test picks one through the options it passes. Errors come back in the
 * language of the global i18n::ui_language, while log lines keep one wording. The fixture sets
 * that global to English before a test and back to 0 after it, so the tests that compare English
 * messages depend on its set-up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/log.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using testnet::Answer;
using testnet::Server;

// The four texts of each message, in the order Korean, English, Japanese, Chinese.
struct Texts {
    const char* ko;
    const char* en;
    const char* ja;
    const char* zh;
    // Numbers outside 1 to 3 give Korean, so 0 and an unknown language such as 7 expect the same
    // text.
    std::string in(int language) const {
        switch (language) {
        case 1:
            return en;
        case 2:
            return ja;
        case 3:
            return zh;
        default:
            return ko;
        }
    }
};

const Texts kNoConnection{"네트워크에 연결할 수 없습니다", "Can't connect to the network",
                          "ネットワークに接続できません", "无法连接网络"};
const Texts kTimedOut{"서버 응답이 없습니다 (시간 초과)", "The server isn't responding (timed out)",
                      "サーバーから応答がありません (タイムアウト)", "服务器无响应（超时）"};
const Texts kUnread{"응답을 읽지 못했습니다", "Couldn't read the response",
                    "応答を読み取れませんでした", "无法读取响应"};
const Texts kBadFormat{"응답 형식이 올바르지 않습니다", "Invalid response format",
                       "応答の形式が正しくありません", "响应格式无效"};
// The status messages carry only the number. The reason phrase, such as "Not Found", is expected
// in the log line instead.
const Texts k404{"서버 오류 (404)", "Server error (404)", "サーバーエラー (404)",
                 "服务器错误 (404)"};
const Texts k503{"서버 오류 (503)", "Server error (503)", "サーバーエラー (503)",
                 "服务器错误 (503)"};
const Texts k302{"서버 오류 (302)", "Server error (302)", "サーバーエラー (302)",
                 "服务器错误 (302)"};

class NetGet : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's log. The
        // file is removed first, so lines left by an earlier process with the same id cannot
        // satisfy a search.
        log_path_ = std::filesystem::temp_directory_path() /
                    ("quen-net-test-" + std::to_string(getpid()) + ".log");
        std::filesystem::remove(log_path_);
        ASSERT_TRUE(qlog::configure({log_path_, false}));
        patient_ = build(60s);
        head_limit_ = build(400ms);
        body_limit_ = build(3s);
        i18n::ui_language = 1;
    }
    void TearDown() override {
        qlog::reset();
        std::filesystem::remove(log_path_);
        i18n::ui_language = 0;
    }
    // Flushes before reading, so that lines still buffered by the logger are in the file. The
    // whole file is returned, including the lines of earlier requests in the same test.
    std::string log() const {
        qlog::flush();
        std::ifstream in(log_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::shared_ptr<net::Client> build(std::chrono::milliseconds total) {
        net::ClientConfig config;
        config.total_timeout = total;
        return *net::Client::build(config);
    }
    // Answers that come: a limit that only a real hang reaches.
    net::GetOptions patient() const { return {net::kDefaultBodyLimit, patient_}; }
    // A head that never comes: any limit gives the same outcome, so a short one.
    net::GetOptions head_limit() const { return {net::kDefaultBodyLimit, head_limit_}; }
    // A body that stalls after its head: the limit must leave the head time to arrive on a
    // loaded machine.
    net::GetOptions body_limit() const { return {net::kDefaultBodyLimit, body_limit_}; }

    std::filesystem::path log_path_;
    // Has to stay declared above the clients: members are destroyed in reverse order of
    // declaration, so the clients go first.
    Server server; // stops after the clients have closed their kept-alive connections
    std::shared_ptr<net::Client> patient_, head_limit_, body_limit_;
};

// Success becomes a text that no message equals, so a request that unexpectedly succeeds fails the
// comparison and says so.
template <class T> std::string error_of(const net::Result<T>& r) {
    return r ? std::string("(success)") : r.error();
}

// Which client a row uses: Head takes the 400 ms one, Body the 3 s one and None the 60 s one.
enum class Limit { None, Head, Body };

struct FailureCase {
    const char* name;
    // Called again for each language, so the "refused" row asks for a closed port each time.
    std::function<std::string(Server&)> prepare; // gives the url to fetch
    // True sends the request through get_json, false through get, which does not parse the body.
    bool json;
    Limit limit;
    const Texts* message;
    // Expected directly after the url in the warning, so it starts with the separating space or
    // colon.
    const char* log_part;
};

TEST_F(NetGet, EveryFailureIsOneMessageInEachLanguage) {
    // The last argument of stall_body is the length that the head claims: 100 against the seven
    // bytes of "partial", so the client is still waiting for the rest when its limit ends.
    server.hang("/hang")
        .stall_body("/stall", "partial", 100)
        .cut_body("/cut", "only this", 1000)
        .status("/missing", 404)
        .status("/busy", 503)
        .answer("/found", Answer{302, "", "text/plain", {}})
        .text("/notjson", "{\"a\": 1} trailing", "application/json")
        .text("/empty", "")
        .broken_gzip("/badgzip");
    // The stage decides the message. Without a connection it is kNoConnection, and a limit that
    // ends before the head is kTimedOut. Once the head is in, a stalled, cut or damaged body is
    // kUnread, even when time ran out. The 503 row asks for JSON but expects the status message,
    // so the status counts before the format of the body.
    const auto cases = std::to_array<FailureCase>({
        {"refused",
         [](Server&) { return fmt::format("http://127.0.0.1:{}/", testnet::closed_port()); }, false,
         Limit::None, &kNoConnection, " failed: "},
        // A label longer than DNS allows fails in the local resolver, without asking any name
        // server, so the outcome does not hang on the network's.
        {"dns", [](Server&) { return "http://" + std::string(64, 'q') + ".invalid/x"; }, false,
         Limit::None, &kNoConnection, " failed: "},
        {"no url", [](Server&) { return std::string("not a url"); }, false, Limit::None,
         &kNoConnection, " failed: "},
        // Not "http:///path": like browsers, libcurl reads that as the host "path".
        {"no host", [](Server&) { return std::string("http://:80/path"); }, false, Limit::None,
         &kNoConnection, " failed: "},
        {"head timeout", [](Server& s) { return s.url("/hang"); }, false, Limit::Head, &kTimedOut,
         " failed: "},
        {"body timeout", [](Server& s) { return s.url("/stall"); }, false, Limit::Body, &kUnread,
         " body failed: "},
        {"cut body", [](Server& s) { return s.url("/cut"); }, false, Limit::None, &kUnread,
         " body failed: "},
        {"damaged gzip", [](Server& s) { return s.url("/badgzip"); }, false, Limit::None, &kUnread,
         " body failed: "},
        {"404", [](Server& s) { return s.url("/missing"); }, false, Limit::None, &k404,
         " -> 404 Not Found"},
        {"503", [](Server& s) { return s.url("/busy"); }, true, Limit::None, &k503,
         " -> 503 Service Unavailable"},
        {"302 without location", [](Server& s) { return s.url("/found"); }, false, Limit::None,
         &k302, " -> 302 Found"},
        {"trailing text", [](Server& s) { return s.url("/notjson"); }, true, Limit::None,
         &kBadFormat, ": bad JSON: "},
        {"empty json", [](Server& s) { return s.url("/empty"); }, true, Limit::None, &kBadFormat,
         ": bad JSON: "},
    });
    for (const auto& c : cases) {
        // Five languages for each row make the body timeout the slowest, at about 5 x 3 s.
        for (int language : {0, 1, 2, 3, 7}) {
            SCOPED_TRACE(testing::Message() << c.name << " in language " << language);
            i18n::ui_language = static_cast<std::uint8_t>(language);
            std::string url = c.prepare(server);
            auto options = c.limit == Limit::Head   ? head_limit()
                           : c.limit == Limit::Body ? body_limit()
                                                    : patient();
            std::string error = c.json ? error_of(net::get_json<nlohmann::json>(url, {}, options))
                                       : error_of(net::get(url, {}, options));
            EXPECT_EQ(error, c.message->in(language));
            // Lets go of requests the server still holds after the client gave up. The hanging
            // routes hold again afterwards, which the next language needs.
            server.release();
            // The log part is the same for each language; only the returned error is translated.
            EXPECT_NE(log().find(fmt::format("[WARN] GET {}{}", url, c.log_part)),
                      std::string::npos)
                << log();
        }
    }
}

TEST_F(NetGet, AnswersAreDecodedByMarkOrCharset) {
    const std::string euc_kr = "\xc7\xd1\xb1\xb9"; // 한국
    // A byte order mark outranks the declared charset: "/utf16" claims euc-kr, but FF FE marks
    // little-endian UTF-16 and leaves "hi". Its length of 6 is given because the literal contains
    // zero bytes, where a plain C string would end. In "/latin1", byte 80 is expected as the euro
    // sign, so iso-8859-1 is read as windows-1252, as browsers do.
    server.text("/euc", euc_kr, "text/plain; charset=euc-kr")
        .text("/euc-quoted", euc_kr, "text/html; foo=bar; CHARSET=\"EUC-KR\"")
        .text("/raw", euc_kr, "text/plain")
        .text("/unknown", euc_kr, "text/plain; charset=no-such-thing")
        .text("/latin1", "caf\xe9 \x80", "text/plain; charset=iso-8859-1")
        .text("/utf16", std::string("\xff\xfeh\0i\0", 6), "text/plain; charset=euc-kr")
        .text("/utf8bom", "\xef\xbb\xbfok", "text/plain; charset=euc-kr")
        .gzip("/gz", "gzipped text")
        .answer("/nocontent", Answer{204, "", "text/plain", {}});
    // U+FFFD in UTF-8, which stands for a broken sequence. Without a known charset the EUC-KR
    // bytes are read as UTF-8: C7 opens a two-byte sequence, but D1 cannot continue it, and B9
    // continues nothing.
    const std::string fffd = "\xef\xbf\xbd";
    const auto cases = std::to_array<std::pair<const char*, std::string>>({
        {"/euc", "한국"},
        {"/euc-quoted", "한국"},
        {"/raw", fffd + "\xd1\xb1" + fffd}, // C7 and B9 are broken; D1 B1 is U+0471
        {"/unknown", fffd + "\xd1\xb1" + fffd},
        {"/latin1", "café €"},
        {"/utf16", "hi"},
        {"/utf8bom", "ok"},
        {"/gz", "gzipped text"},
        {"/nocontent", ""},
    });
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        auto text = net::get(server.url(path), {}, patient());
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, expected);
    }
    // The last request seen is the one for "/nocontent", so these are the headers of a plain get
    // without any set by the caller.
    EXPECT_EQ(server.seen().back().header("Accept-Encoding"), "gzip");
    EXPECT_EQ(server.seen().back().header("User-Agent"), "QuenPlayer/" QUEN_VERSION);
    EXPECT_EQ(server.seen().back().header("Accept"), "*/*");
}

TEST_F(NetGet, QueryPairsAreAppendedButNeverLogged) {
    server.status("/q", 500);
    auto result = net::get(server.url("/q?a=1"), {{"b", "x y"}, {"c", "é&*-._~"}}, patient());
    ASSERT_FALSE(result.has_value());
    // Form encoding: a space becomes +, é becomes its two UTF-8 bytes C3 A9, and & and ~ are
    // escaped, while * - . _ stay. The a=1 already in the url is left as it is.
    EXPECT_EQ(server.seen().back().target, "/q?a=1&b=x+y&c=%C3%A9%26*-._%7E");
    auto line = log();
    // The url is logged with the query it came with; only the pairs passed separately are kept
    // out.
    EXPECT_NE(line.find(fmt::format("GET {} -> 500 Internal Server Error", server.url("/q?a=1"))),
              std::string::npos);
    EXPECT_EQ(line.find("x+y"), std::string::npos);
}

TEST(NetQuery, FormEncodedAfterAnyExistingQuery) {
    // A bare ? at the end is dropped when there are no pairs and takes no & before the first one.
    // An empty name with an empty value still counts as a pair: after q=a%2Fb%3Fc it adds &=.
    const auto cases = std::to_array<std::tuple<const char*, net::Query, const char*>>({
        {"http://h/p", {}, "http://h/p"},
        {"http://h/p?", {}, "http://h/p"},
        {"http://h/p?a=1", {{"b", "x y"}}, "http://h/p?a=1&b=x+y"},
        {"http://h/p?", {{"k", "v"}}, "http://h/p?k=v"},
        {"https://h:8443/p", {{"q", "a/b?c"}, {"", ""}}, "https://h:8443/p?q=a%2Fb%3Fc&="},
    });
    for (const auto& [url, query, expected] : cases) {
        SCOPED_TRACE(url);
        auto out = net::with_query(url, query);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, expected);
    }
    // The url is checked even when there is nothing to append, so a missing scheme or a file url
    // is an error here too.
    EXPECT_FALSE(net::with_query("no scheme", {}).has_value());
    EXPECT_FALSE(net::with_query("file:///etc/passwd", {}).has_value());
}

struct Record {
    std::string name;
    int count = 0;
};
// The JSON library finds this through argument-dependent lookup, so it has to stay in the
// namespace of Record. at() throws for a missing key and get_to() for a wrong type; get_json is
// expected to turn that into an error result, as "/wrong" checks with its count of "two".
void from_json(const nlohmann::json& j, Record& r) {
    j.at("name").get_to(r.name);
    j.at("count").get_to(r.count);
}

TEST_F(NetGet, JsonRecordsAfterAnyNumberOfMarks) {
    // Both sides of the nesting limit: 128 open arrays are accepted, and one more is a format
    // error.
    std::string deep_ok(128, '['), deep_bad(129, '[');
    deep_ok += std::string(128, ']');
    deep_bad += std::string(129, ']');
    server
        .text("/rec", "\xef\xbb\xbf\xef\xbb\xbf{\"name\":\"a\",\"count\":2} \r\n\t",
              "application/json")
        .text("/wrong", "{\"name\":\"a\",\"count\":\"two\"}", "application/json")
        .text("/deep-ok", deep_ok, "application/json")
        .text("/deep-bad", deep_bad, "application/json");
    // Two byte order marks before the object and the white space after it are both skipped. Other
    // text after the value is an error, which the "trailing text" row above covers.
    auto record = net::get_json<Record>(server.url("/rec"), {}, patient());
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->name, "a");
    EXPECT_EQ(record->count, 2);
    EXPECT_EQ(net::get_json<Record>(server.url("/wrong"), {}, patient()).error(),
              "Invalid response format");
    EXPECT_TRUE(net::get_json<nlohmann::json>(server.url("/deep-ok"), {}, patient()).has_value());
    EXPECT_EQ(net::get_json<nlohmann::json>(server.url("/deep-bad"), {}, patient()).error(),
              "Invalid response format");
}

TEST_F(NetGet, BytesComeUnconvertedAndOnlyFromHttp) {
    // The length is given because the first byte is zero, and the string would otherwise be empty.
    const std::string bytes("\x00\xff\xfe\xc7\xd1", 5);
    server.text("/bin", bytes, "text/plain; charset=euc-kr");
    // The charset is ignored here: get would convert the same answer from euc-kr.
    auto got = net::get_bytes(server.url("/bin"), patient());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
    // A file url is refused with the connection message and logged like a failed request, though
    // the path may well exist.
    EXPECT_EQ(net::get_bytes("file:///etc/hostname", patient()).error(),
              "Can't connect to the network");
    EXPECT_NE(log().find("GET file:///etc/hostname failed: "), std::string::npos);
}

TEST_F(NetGet, BodiesStopAtTheCallersLimit) {
    // The claimed length is 2^40 bytes, while the body has none.
    server.text("/big", std::string(5000, 'x')).stall_body("/claims", "", std::size_t(1) << 40);
    net::GetOptions small{1000, patient_};
    EXPECT_EQ(net::get_bytes(server.url("/big"), small).error(), "Couldn't read the response");
    // A claimed length beyond the limit fails at the head, without waiting for the body.
    EXPECT_EQ(net::get_bytes(server.url("/claims"), small).error(), "Couldn't read the response");
    EXPECT_NE(log().find("larger than 1000 bytes"), std::string::npos);
    // The limit is inclusive: 5000 bytes pass at a limit of 5000.
    small.max_body = 5000;
    EXPECT_TRUE(net::get_bytes(server.url("/big"), small).has_value());
}

TEST_F(NetGet, AsynchronousGetsRunTogether) {
    for (int i = 0; i < 20; ++i)
        server.text("/feed" + std::to_string(i), "feed " + std::to_string(i));
    server.hang("/hang").text("/rec", "{\"name\":\"z\",\"count\":9}", "application/json");
    // Turns the callback form into a future. The callback shares ownership of the promise, which
    // has to live on after this function returns and until the answer comes.
    auto start = [](std::string url, net::GetOptions options) {
        auto p = std::make_shared<std::promise<net::Result<std::string>>>();
        net::get(
            std::move(url), {}, [p](net::Result<std::string> r) { p->set_value(std::move(r)); },
            std::move(options));
        return p->get_future();
    };
    // A hung request does not hold up the others: they all finish while it is still held.
    auto hung = start(server.url("/hang"), patient());
    // Waits until the server holds the hung request. Otherwise the others could finish before it
    // was under way, and the test would show nothing.
    server.await_held(1);
    // All twenty requests are started before the first result is awaited; waiting inside the first
    // loop would run them one by one.
    std::vector<std::future<net::Result<std::string>>> results;
    for (int i = 0; i < 20; ++i)
        results.push_back(start(server.url("/feed" + std::to_string(i)), patient()));
    for (int i = 0; i < 20; ++i) {
        auto r = results[i].get();
        ASSERT_TRUE(r.has_value()) << r.error() << " at " << i << "\n" << log();
        EXPECT_EQ(*r, "feed " + std::to_string(i));
    }
    // A wait of zero only polls: timeout means that the hung request has no result yet.
    EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
    server.release();
    auto released = hung.get();
    ASSERT_TRUE(released.has_value()) << released.error();
    EXPECT_EQ(*released, "");

    // The route holds requests again after the release, so the short limit ends this one.
    EXPECT_EQ(start(server.url("/hang"), head_limit()).get().error(),
              "The server isn't responding (timed out)");

    auto json = std::make_shared<std::promise<net::Result<Record>>>();
    net::get_json<Record>(
        server.url("/rec"), {}, [json](auto r) { json->set_value(std::move(r)); }, patient());
    // Taking the future after the request has started loses nothing, since a promise keeps a value
    // that was set earlier.
    auto record = json->get_future().get();
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->count, 9);
}

} // namespace
