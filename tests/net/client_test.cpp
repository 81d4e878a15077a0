/*
 * Runs the HTTP client and the resumable downloader against local test servers and judges them
 * from both ends: the outcome handed to the caller, and the requests, hits and connections the
 * server recorded. A test registers its routes first, then builds a client and performs requests,
 * so that settings taken from the environment are in place before the client exists. The download
 * tests share a fixture with a temporary directory; what they leave under the partial name before
 * a call decides where that call resumes. The file size limit and the environment variables are
 * held by scoped objects, which end before later steps that must run without them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <csignal>
#include <sys/resource.h>

#include <fmt/format.h>

#include "net/download.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using testnet::Answer;
using testnet::Server;

// The config comes in by value and is moved on, so a test can keep its own copy, change a limit
// and build another client from it, as the time-out test does.
std::shared_ptr<net::Client> make_client(net::ClientConfig config = {}) {
    auto built = net::Client::build(std::move(config));
    EXPECT_TRUE(built.has_value());
    return *built;
}

// Leaves everything but the address at its default; a test then sets just the fields it is about.
net::Request get(std::string url) {
    net::Request r;
    r.url = std::move(url);
    return r;
}

TEST(NetRedirects, FollowedWithinTheSameOriginKeepingHeaders) {
    Server server;
    // The second Location is relative and has a query: "new?x=1" resolved against /mid gives
    // /new?x=1, and the route /new still answers because the query is no part of the path.
    server.redirect("/old", "/mid", 301).redirect("/mid", "new?x=1", 307).text("/new", "here");
    auto request = get(server.url("/old"));
    request.headers = {{"X-API-Key", "k1"}, {"X-Trace", "t"}};
    auto out = make_client()->perform(request);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->body, "here");
    // The head carries the address of the last hop, not the one that was asked for.
    EXPECT_EQ(out->head.url, server.url("/new?x=1"));
    auto last = server.seen().back();
    EXPECT_EQ(last.header("X-API-Key"), "k1");
    EXPECT_EQ(last.header("X-Trace"), "t");
}

TEST(NetRedirects, KeysNeverGoToAnotherHost) {
    Server other;
    other.text("/landing", "other host");
    Server server;
    server.redirect("/go", other.url("/landing"));
    auto request = get(server.url("/go"));
    // The first two carry no mark and must still be withheld from the other server; X-Session is
    // given true as its third value. X-Plain has neither and must arrive, which shows that the
    // headers aren't simply all dropped at the redirect.
    request.headers = {{"X-API-Key", "secret-key"},
                       {"Authorization", "Bearer t"},
                       {"X-Session", "s", true},
                       {"X-Plain", "p"}};
    auto out = make_client()->perform(request);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->body, "other host");
    auto seen = other.seen().at(0);
    EXPECT_FALSE(seen.headers.contains("X-API-Key"));
    EXPECT_FALSE(seen.headers.contains("Authorization"));
    EXPECT_FALSE(seen.headers.contains("X-Session"));
    EXPECT_EQ(seen.header("X-Plain"), "p");
}

TEST(NetRedirects, OnlyHttpTargetsAndAtMostTenInARow) {
    Server server;
    server.redirect("/file", "file:///etc/passwd").redirect("/ftp", "ftp://127.0.0.1/x");
    // Makes a chain from /r0 to /r11 in which /r11 is the page itself, so /r0 is eleven redirects
    // away from it. /s1 enters at /r2: one redirect to get there and nine more from /r2 to /r11
    // make ten, the longest chain that may pass.
    for (int i = 0; i < 11; ++i)
        server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
    server.text("/r11", "end");
    server.redirect("/s1", "/r2"); // ten redirects from /s1 to /r11
    auto client = make_client();
    for (const char* path : {"/file", "/ftp"}) {
        auto out = client->perform(get(server.url(path)));
        ASSERT_FALSE(out.has_value()) << path;
        // A refused target is reported in the Send stage, as an untrusted certificate is further
        // down, so the text is what tells the two apart.
        EXPECT_EQ(out.error().stage, net::Stage::Send);
        EXPECT_NE(out.error().text.find("not allowed"), std::string::npos) << out.error().text;
    }
    auto eleven = client->perform(get(server.url("/r0")));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_NE(eleven.error().text.find("too many redirects"), std::string::npos);
    // The limit has to stop the eleventh redirect before its target is asked. This check comes
    // ahead of the /s1 run, which does reach /r11.
    EXPECT_EQ(server.hits("/r11"), 0u);
    auto ten = client->perform(get(server.url("/s1")));
    ASSERT_TRUE(ten.has_value()) << ten.error().text;
    EXPECT_EQ(ten->body, "end");
}

TEST(NetRedirects, SeeOtherTurnsAPostIntoAGet) {
    Server server;
    server.handle_post("/form", [](const httplib::Request&, httplib::Response& res) {
        res.status = 303;
        res.set_header("Location", "/result");
    });
    server.text("/result", "done");
    auto request = get(server.url("/form"));
    request.method = "POST";
    request.body = "a=1";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto out = make_client()->perform(request);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->body, "done");
    // The last recorded request is the hop to /result. A 303 asks for the result to be fetched,
    // not for the form to be sent again, so both the POST method and the body "a=1" have to be
    // gone by then.
    EXPECT_EQ(server.seen().back().method, "GET");
    EXPECT_EQ(server.seen().back().body, "");
}

TEST(NetRequest, MethodHeadersBodyAndOwnUserAgent) {
    Server server;
    server.handle_post("/login", [](const httplib::Request& req, httplib::Response& res) {
        // The request body is put unquoted inside the answer, so one comparison checks what was
        // sent and what came back.
        res.set_content("{\"got\":" + req.body + "}", "application/json");
    });
    auto request = get(server.url("/login"));
    request.method = "POST";
    request.body = "{\"file_id\":7}";
    request.user_agent = "QuenPlayer v8.5.0";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    auto out = make_client()->perform(request);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->head.status, 200);
    EXPECT_EQ(out->body, "{\"got\":{\"file_id\":7}}");
    auto seen = server.seen().back();
    EXPECT_EQ(seen.header("User-Agent"), "QuenPlayer v8.5.0");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");

    // The next request has the client's own user agent again.
    server.text("/plain", "x");
    ASSERT_TRUE(make_client()->perform(get(server.url("/plain"))).has_value());
    // QUEN_VERSION is a string literal, joined to the one before it when the test is compiled.
    EXPECT_EQ(server.seen().back().header("User-Agent"), "QuenPlayer/" QUEN_VERSION);
}

TEST(NetRequest, TimeOutsAreRecognisedAtTheHeadAndInTheBody) {
    Server server;
    server.hang("/hang").stall_body("/stall", "some", 100).stall_body("/idle", "", 100);
    // A head that never comes times out the same way at any limit.
    net::ClientConfig config;
    config.total_timeout = 400ms;
    auto head = make_client(config)->perform(get(server.url("/hang")));
    ASSERT_FALSE(head.has_value());
    EXPECT_TRUE(net::is_timeout(head.error()));
    // With no head received, the failure still belongs to the Send stage, although the request
    // itself went out.
    EXPECT_EQ(head.error().stage, net::Stage::Send);
    server.release();
    // A stalled body needs its head in first, even on a loaded machine.
    config.total_timeout = 3s;
    auto body = make_client(config)->perform(get(server.url("/stall")));
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(net::is_timeout(body.error()));
    // Once the head is in, the same kind of time-out counts as a Body failure, and the error keeps
    // the head so that the caller can still read the status 200.
    EXPECT_EQ(body.error().stage, net::Stage::Body);
    ASSERT_TRUE(body.error().head.has_value());
    EXPECT_EQ(body.error().head->status, 200);
    server.release();

    // A read limit of its own, with no total limit.
    config.total_timeout = 0ms;
    // The zero above means no total limit, not one that expires at once. It has to be set because
    // config is the object used before, which would otherwise bring its 3 s along.
    config.read_timeout = 1s;
    auto reader = make_client(config);
    auto idle = reader->perform(get(server.url("/idle")));
    ASSERT_FALSE(idle.has_value());
    EXPECT_TRUE(net::is_timeout(idle.error()));
}

TEST(NetTls, TestCaIsTrustedOnlyWhenAdded) {
    Server server(Server::Tls::On);
    server.text("/secure", "over tls");
    {
        // Unset on purpose, as the environment the tests run in may already name a CA. In both
        // halves the client is built after the variable is changed, so the new value is there
        // whenever the client reads it.
        testnet::ScopedEnv no_ca(std::string(net::kTestCaVariable), nullptr);
        auto out = make_client()->perform(get(server.url("/secure")));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().stage, net::Stage::Send);
        // An untrusted certificate fails in the same stage as a head that never came; this flag is
        // what tells them apart.
        EXPECT_FALSE(out.error().timed_out);
    }
    testnet::ScopedEnv with_ca(std::string(net::kTestCaVariable),
                               testnet::test_ca().ca_cert.c_str());
    auto out = make_client()->perform(get(server.url("/secure")));
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->body, "over tls");
    // localhost is in the certificate too; the mismatch of a wrong name is caught.
    auto wrong = get(server.url("/secure"));
    wrong.url = "https://127.0.0.2:" + std::to_string(server.port()) + "/secure";
    EXPECT_FALSE(make_client()->perform(wrong).has_value());
}

TEST(NetProxy, UpperAndLowerCaseVariablesAndNoProxy) {
    Server origin;
    origin.text("/via", "from origin");
    testnet::Proxy proxy;
    // These four are cleared for the whole test, so that values inherited for them can't mix with
    // what the two blocks set.
    testnet::ScopedEnv all(std::string("ALL_PROXY"), nullptr);
    testnet::ScopedEnv all_lower(std::string("all_proxy"), nullptr);
    testnet::ScopedEnv lower(std::string("http_proxy"), nullptr);
    testnet::ScopedEnv no_lower(std::string("no_proxy"), nullptr);
    {
        // libcurl by itself ignores HTTP_PROXY in upper case and reads just http_proxy, so this
        // block depends on the client's own handling of the name.
        testnet::ScopedEnv upper(std::string("HTTP_PROXY"), proxy.url().c_str());
        testnet::ScopedEnv none(std::string("NO_PROXY"), nullptr);
        auto out = make_client()->perform(get(origin.url("/via")));
        ASSERT_TRUE(out.has_value()) << out.error().text;
        EXPECT_EQ(out->body, "from origin");
        EXPECT_EQ(out->head.header("Via"), "1.1 quen-test-proxy");
        ASSERT_EQ(proxy.targets().size(), 1u);
        // A proxy for plain HTTP is given the absolute address as the request target, which is why
        // it equals the origin's full URL and not the path /via.
        EXPECT_EQ(proxy.targets()[0], origin.url("/via"));
    }
    {
        testnet::ScopedEnv upper(std::string("ALL_PROXY"), proxy.url().c_str());
        // The list is separated by commas, and its second entry matches the origin, so the request
        // has to go straight there although a proxy is set.
        testnet::ScopedEnv none(std::string("NO_PROXY"), "example.org,127.0.0.1");
        auto out = make_client()->perform(get(origin.url("/via")));
        ASSERT_TRUE(out.has_value()) << out.error().text;
        EXPECT_FALSE(out->head.header("Via").has_value());
        // The proxy lives for the whole test, so 1 is still the request from the first block and
        // nothing was added.
        EXPECT_EQ(proxy.targets().size(), 1u);
    }
}

TEST(NetClient, ConnectionsAreReused) {
    Server server;
    server.text("/a", "a");
    auto client = make_client();
    // Five blocking requests, then five started with a callback and waited for one by one. No two
    // overlap, so a single connection can serve all ten, provided both ways of sending draw on the
    // same pool.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(client->perform(get(server.url("/a"))).has_value());
    std::vector<std::future<void>> done;
    for (int i = 0; i < 5; ++i) {
        // The callback shares ownership of the promise. The wait below can end while set_value is
        // still returning in the callback, and the loop then drops its own pointer; the callback's
        // copy keeps the promise alive until it is done.
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        client->start(get(server.url("/a")), [p](auto) { p->set_value(); });
        done.back().wait();
    }
    EXPECT_EQ(server.hits("/a"), 10u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST(NetClient, SharedClientHasTheFixedSettings) {
    auto a = net::client();
    // It has to be the same client at both calls: connections are reused within a client, so a new
    // one per call would have to connect again.
    EXPECT_EQ(a, net::client());
    EXPECT_EQ(a->config().user_agent, "QuenPlayer/" QUEN_VERSION);
    EXPECT_EQ(a->config().connect_timeout, 8s);
    EXPECT_EQ(a->config().total_timeout, 15s);
    EXPECT_EQ(a->config().max_redirects, 10);
    EXPECT_TRUE(a->config().gzip);
}

// googletest makes a new fixture object for each test, so the directory, server and client aren't
// shared between tests. The members server and client exist before SetUp runs.
class NetDownload : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X in place, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/quen-net-dl-XXXXXX";
        dir_ = mkdtemp(pattern);
        file_ = dir_ / "episode.mp3";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write_partial(const std::string& bytes) const {
        // The name comes from the same function the tests use to look for the partial file
        // afterwards. The stream is a temporary, closed at the end of the statement, so the bytes
        // are in the file before a download starts.
        std::ofstream(net::partial_path(file_), std::ios::binary) << bytes;
    }
    static std::string read(const std::filesystem::path& p) {
        // A file that can't be opened reads as an empty string, so comparing with the expected
        // content also catches a missing file.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_, file_;
    Server server;
    std::shared_ptr<net::Client> client = make_client();
};

TEST_F(NetDownload, ResumesRestartsOrFinishesByTheAnswer) {
    const std::string content = "0123456789abcdefghij";
    server.ranged("/f", content)
        .ranged("/ignores", content, testnet::RangeMode::Ignore)
        .ranged("/wrong", content, testnet::RangeMode::WrongStart);
    // partial is what lies on disk before the call, and an empty one means that no file is
    // written. range_sent is compared with the last request of the attempt.
    struct Case {
        const char* path;
        std::string partial;
        bool was_complete;
        const char* range_sent;
    };
    // The content has 20 bytes. A partial file of 10 asks for "bytes=10-"; one of 20 asks for
    // "bytes=20-", which starts just past the end, and the total of 20 in the answer then confirms
    // that nothing is missing.
    const auto cases = std::to_array<Case>({
        {"/f", "", false, ""},
        {"/f", "0123456789", false, "bytes=10-"},
        {"/f", content, true, "bytes=20-"},
        // Larger than the file: the 416 states another total, so the partial file goes.
        {"/f", content + "stale", false, ""},
        // The whole file again, or a range from elsewhere: written from the start.
        {"/ignores", "0123456789", false, "bytes=10-"},
        {"/wrong", "0123456789", false, "bytes=10-"},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " from " << c.partial.size());
        // The cases share one target, so the result of the case before has to go. Its partial file
        // needs no removal, as each case checks at its end that none is left.
        std::filesystem::remove(file_);
        if (!c.partial.empty())
            write_partial(c.partial);
        std::vector<net::DownloadProgress> events;
        net::DownloadOptions options;
        options.progress_interval = 0ms;
        options.progress = [&](const auto& p) { events.push_back(p); };
        auto done = net::download_resumable(*client, server.url(c.path), file_, options);
        ASSERT_TRUE(done.has_value()) << done.error().detail;
        EXPECT_EQ(done->was_complete, c.was_complete);
        EXPECT_EQ(read(file_), content);
        EXPECT_FALSE(std::filesystem::exists(net::partial_path(file_)));
        // In the stale case the partial file has 25 bytes, and this looks at the request that
        // starts over, not at the one that drew the 416.
        EXPECT_EQ(server.seen().back().header("Range"), c.range_sent);
        if (!c.was_complete) {
            ASSERT_FALSE(events.empty());
            // Progress counts the bytes already on disk as well: resuming at 10 ends with received
            // at 20, not at the 10 that were transferred.
            EXPECT_EQ(events.back().received, content.size());
            EXPECT_EQ(events.back().total, content.size());
        }
    }
}

TEST_F(NetDownload, AnUnusableAnswerKeepsThePartialFile) {
    server.status("/gone", 404).cut_body("/cut", "half", 100);
    // A chunked answer states no length, so the missing last chunk is the one sign that it was
    // cut. /cut is the other kind: 4 bytes arrive of the 100 stated.
    server.handle("/chunked-cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0)
                                                 sink.write("some", 4);
                                             return offset == 0; // then drop, unterminated
                                         });
    });
    write_partial("0123");
    auto gone = net::download_resumable(*client, server.url("/gone"), file_, {});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, net::DownloadFailure::Status);
    EXPECT_EQ(gone.error().status, 404);
    // The body of an error answer is not file content, so it must neither be appended nor replace
    // the four bytes a later attempt can resume from.
    EXPECT_EQ(read(net::partial_path(file_)), "0123");

    // From here on the attempts have to start at the first byte, without the four bytes left
    // above.
    std::filesystem::remove(net::partial_path(file_));
    for (const char* path : {"/cut", "/chunked-cut"}) {
        SCOPED_TRACE(path);
        auto cut = net::download_resumable(*client, server.url(path), file_, {});
        ASSERT_FALSE(cut.has_value());
        EXPECT_EQ(cut.error().kind, net::DownloadFailure::Network) << cut.error().detail;
        // The target name must not appear before the body is whole; what did arrive stays under
        // the partial name.
        EXPECT_FALSE(std::filesystem::exists(file_));
        EXPECT_TRUE(std::filesystem::exists(net::partial_path(file_)));
        std::filesystem::remove(net::partial_path(file_));
    }
}

TEST_F(NetDownload, AShortAnswerIsInterruptedAndTheNextAttemptResumes) {
    const std::string content = "0123456789abcdefghij";
    // Claims the whole length but ends cleanly early: only the stated length tells.
    server.handle("/short", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Length", "20");
        res.set_content("0123456789", "application/octet-stream");
    });
    server.ranged("/f", content);
    auto first = net::download_resumable(*client, server.url("/short"), file_, {});
    ASSERT_FALSE(first.has_value()) << "a short body passed for the whole file";
    EXPECT_FALSE(std::filesystem::exists(file_));
    // The address differs but the target is the same. partial_path depends on the target alone, so
    // this call finds what the first one left.
    auto second = net::download_resumable(*client, server.url("/f"), file_, {});
    ASSERT_TRUE(second.has_value()) << second.error().detail;
    EXPECT_EQ(read(file_), content);
}

// Bytes of several write buffers, none repeating within a buffer, so a piece lost or moved
// shows in the comparison.
std::string large_content(std::size_t size) {
    std::string out(size, '\0');
    // Bits 13 to 20 of the product become the byte. It depends on the index alone, so a failing
    // run can be repeated with the same bytes.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
}

TEST_F(NetDownload, ACutInTheMiddleOfABufferLeavesTheFileWhereTheNextAttemptResumes) {
    const std::string content = large_content(5u << 20);
    // 3145728 + 12345 = 3158073, an uneven position, so that the connection ends while a write
    // buffer is partly filled.
    const std::size_t cut_at = (3u << 20) + 12345;
    server.cut_body("/cut", content.substr(0, cut_at), content.size()).ranged("/f", content);
    // Every report and count tells what is in the file at that moment.
    net::DownloadOptions options;
    options.progress_interval = 1ms;
    std::uint64_t last_written = 0;
    int mismatches = 0;
    // Asks the file system, so bytes still held in memory don't count. It throws when the partial
    // file doesn't exist, so a report made before the file is there fails the test too.
    auto on_disk = [&] { return std::filesystem::file_size(net::partial_path(file_)); };
    options.progress = [&](const net::DownloadProgress& p) {
        // The comparison adds 0 or 1, so one check after the download covers each report made
        // during it.
        mismatches += on_disk() != p.received;
    };
    options.piece_written = [&](const net::DownloadProgress& p) {
        mismatches += on_disk() != p.received;
        last_written = p.received;
    };
    auto cut = net::download_resumable(*client, server.url("/cut"), file_, options);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(last_written, cut_at);
    EXPECT_EQ(read(net::partial_path(file_)), content.substr(0, cut_at));
    // The same options again, so the callbacks go on comparing: received must now start from the
    // 3158073 bytes on disk, or mismatches would grow.
    auto second = net::download_resumable(*client, server.url("/f"), file_, options);
    ASSERT_TRUE(second.has_value()) << second.error().detail;
    EXPECT_EQ(server.seen().back().header("Range"), fmt::format("bytes={}-", cut_at));
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(read(file_), content);
}

// The file may grow no further than a limit: a write fails part-way through a buffer.
class FileSizeLimit {
  public:
    // The limit holds for the whole process, so other files written in this scope are bound by it
    // too.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // This has to come before the limit is lowered, as the default action of SIGXFSZ ends the
        // process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
        // Only the soft limit goes down. A process without privileges can't raise its hard limit
        // again, and the destructor would then fail to restore it.
        rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse: the limit is lifted before the handler returns, so the low
    // limit is not in force with the old signal action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(NetDownload, AFailedWriteKeepsWhatReachedTheFileAndCountsOnlyThat) {
    const std::string content = large_content(3u << 20);
    server.ranged("/f", content);
    // 1048576 + 524288 + 777 = 1573641, again an uneven position. The write that crosses it is cut
    // short at the limit, and the next one fails with EFBIG.
    const std::size_t limit = (1u << 20) + (1u << 19) + 777;
    std::uint64_t last_written = 0;
    net::DownloadOptions options;
    options.piece_written = [&](const net::DownloadProgress& p) { last_written = p.received; };
    {
        // The block ends before the second download, which still has 1572087 bytes to write. A
        // failed ASSERT returns from the test, and that runs the destructor as well.
        FileSizeLimit small(limit);
        auto failed = net::download_resumable(*client, server.url("/f"), file_, options);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind, net::DownloadFailure::Save);
        EXPECT_EQ(failed.error().stage, "write");
    }
    auto part = read(net::partial_path(file_));
    EXPECT_EQ(part.size(), limit);
    EXPECT_EQ(part, content.substr(0, part.size()));
    // The piece that was written in part has to be counted with the bytes that got through;
    // otherwise the count would fall behind the file, and the range asked for next is taken from
    // the file.
    EXPECT_EQ(last_written, part.size());
    auto second = net::download_resumable(*client, server.url("/f"), file_, options);
    ASSERT_TRUE(second.has_value()) << second.error().detail;
    EXPECT_EQ(server.seen().back().header("Range"), fmt::format("bytes={}-", limit));
    EXPECT_EQ(read(file_), content);
}

} // namespace
