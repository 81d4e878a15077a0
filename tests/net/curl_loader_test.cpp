// libcurl is opened at the first request instead of being linked: the program maps it only
// then, each kind of option argument reaches it through the forwarders, and without it every
// request fails as a connection that could not be made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "net/curl_loader.hpp"
#include "net/endpoint.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"
#include "support/mapped.hpp"

// Programs have to declare this one themselves under POSIX. It is needed to copy the environment
// for the child process.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testnet::Server;

// Looks afresh at each call, so the answer can change from false to true once a request has
// brought the library in.
bool curl_mapped() {
    return testlib::mapped(net::kCurlLibrary);
}

// Taken before main, when nothing has asked for libcurl yet: mapped only if it was linked.
const bool kMappedAtStart = curl_mapped();

net::Request get(std::string url) {
    net::Request r;
    r.url = std::move(url);
    return r;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The easy, multi and share handles have different clean-up functions, so there is a deleter for
// each. unique_ptr doesn't call its deleter on null, so a failed init leaves nothing to free.
struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareFree {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// libcurl may deliver a body in several pieces and without a terminating zero, so each is appended
// by its length. Returning anything but size * count would make it end the transfer with a write
// error.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

TEST(CurlLoader, OpenedAtTheFirstRequestNotAtStart) {
    // Uses the value taken at start instead of asking now, because a test that ran earlier in this
    // process may have loaded libcurl already.
    EXPECT_FALSE(kMappedAtStart) << "the program is linked against libcurl";
    Server server;
    server.text("/a", "through the loader");
    auto client = net::Client::build({});
    ASSERT_TRUE(client.has_value()) << client.error();
    auto out = (*client)->perform(get(server.url("/a")));
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->body, "through the loader");
    EXPECT_TRUE(curl_mapped());
    // Asking again after the library is in must still report success.
    EXPECT_TRUE(net::load_curl().has_value());
}

TEST(CurlLoader, EachKindOfOptionArgumentReachesLibcurl) {
    Server server(Server::Tls::On);
    server.handle_post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/octet-stream");
    });
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    Easy easy(curl_easy_init());
    ASSERT_TRUE(easy);
    CURL* e = easy.get();
    std::string ca = read_file(testnet::test_ca().ca_cert);
    curl_blob blob{ca.data(), ca.size(), CURL_BLOB_COPY}; // for the unknown option below
    const std::string body("a\0b\0c", 5);                 // strlen would send one byte of it
    std::string received;
    // Each lands only when forwarded with its own type: the URL has no port, the test CA is
    // the only one trusted, and the body's length is given, not counted.
    EXPECT_EQ(curl_easy_setopt(e, CURLOPT_URL, "https://127.0.0.1/echo"), CURLE_OK);
    // libcurl reads this argument as a long, and a variadic call doesn't convert an int to one, so
    // the cast is needed.
    EXPECT_EQ(curl_easy_setopt(e, CURLOPT_PORT, static_cast<long>(server.port())), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(e, CURLOPT_CAINFO, testnet::test_ca().ca_cert.c_str()), CURLE_OK);
    // libcurl keeps this pointer without copying the bytes, so body has to live until the transfer
    // is over.
    EXPECT_EQ(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()), CURLE_OK);
    EXPECT_EQ(
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
        CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(e, CURLOPT_WRITEDATA, &received), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 60'000L), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
    EXPECT_EQ(received, body); // echoed
    // getinfo writes through the pointer with the type the option calls for: a long for the
    // status, a curl_off_t for the size. The variables must match it exactly.
    long status = 0;
    curl_off_t sent = 0;
    EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(sent, 5);
    // The number lies in the range for blob options but belongs to none of them. The error shows
    // that libcurl's own answer comes back through the forwarder.
    EXPECT_EQ(curl_easy_setopt(e, static_cast<CURLoption>(CURLOPTTYPE_BLOB + 999), &blob),
              CURLE_UNKNOWN_OPTION);
}

// OpenSSL still comes in with libssh2, but nothing sets it up: both libcurl's OpenSSL build and
// libssh2's own set-up load all of its engines.
TEST(CurlLoader, ATlsRequestLeavesOpenSslUnset) {
    Server server(Server::Tls::On);
    server.text("/a", "over tls");
    testnet::ScopedEnv with_ca(std::string(net::kTestCaVariable),
                               testnet::test_ca().ca_cert.c_str());
    auto client = net::Client::build({});
    ASSERT_TRUE(client.has_value()) << client.error();
    auto out = (*client)->perform(get(server.url("/a")));
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->body, "over tls");

    // RTLD_NOLOAD gives a handle just when the library is already mapped, so the check doesn't
    // bring OpenSSL in itself. The handle counts as a reference and is closed at the end.
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (!crypto)
        return; // not even mapped
    using EngineFn = void* (*)();
    using FreeFn = int (*)(void*);
    // Found by name, so the test needs no link to OpenSSL. Nothing looks inside an engine, so a
    // plain pointer is enough for it.
    auto first = reinterpret_cast<EngineFn>(dlsym(crypto, "ENGINE_get_first"));
    auto release = reinterpret_cast<FreeFn>(dlsym(crypto, "ENGINE_free"));
    ASSERT_TRUE(first && release);
    // A null result means that the engine list is empty. Otherwise the call hands out a reference,
    // which has to be given back through ENGINE_free.
    void* engine = first();
    EXPECT_EQ(engine, nullptr) << "OpenSSL's engines were loaded";
    if (engine)
        release(engine);
    dlclose(crypto);
}

// Filled by the callbacks below, which get its address back as their user pointer. An entry here
// therefore proves that both the function and its data pointer reached libcurl.
struct Seen {
    std::set<curl_lock_data> locked;
    int timers = 0;
};

// Records the kind of data and takes no real lock: the transfer is driven from one thread, so
// there is nothing to keep apart, and unlock can be empty.
void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Seen*>(user)->locked.insert(data);
}
void unlock(CURL*, curl_lock_data, void*) {}
// Zero tells libcurl that the timer was accepted. The requested delay isn't used, as the loop in
// the test keeps calling curl_multi_perform anyway.
int timer(CURLM*, long, void* user) {
    ++static_cast<Seen*>(user)->timers;
    return 0;
}

TEST(CurlLoader, ShareAndMultiOptionsReachLibcurl) {
    Server server;
    server.text("/a", "many");
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    // Declared ahead of the handles, so it is destroyed after them: libcurl may still call lock
    // with its address while they are cleaned up.
    Seen seen;
    std::unique_ptr<CURLSH, ShareFree> share(curl_share_init());
    ASSERT_TRUE(share);
    // The share has to be set up before an easy handle uses it; after that libcurl refuses
    // changes.
    EXPECT_EQ(curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, lock), CURLSHE_OK);
    EXPECT_EQ(curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, unlock), CURLSHE_OK);
    EXPECT_EQ(curl_share_setopt(share.get(), CURLSHOPT_USERDATA, &seen), CURLSHE_OK);
    EXPECT_EQ(curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
    // CURL_LOCK_DATA_LAST marks the end of the enumeration and can't be shared, so the refusal
    // must come from libcurl itself.
    EXPECT_EQ(curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_LAST),
              CURLSHE_BAD_OPTION);

    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    ASSERT_TRUE(multi);
    EXPECT_EQ(curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, timer), CURLM_OK);
    EXPECT_EQ(curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, &seen), CURLM_OK);
    EXPECT_EQ(curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L), CURLM_OK);

    Easy easy(curl_easy_init());
    ASSERT_TRUE(easy);
    std::string received;
    const std::string url = server.url("/a");
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share.get());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &received);
    ASSERT_EQ(curl_multi_add_handle(multi.get(), easy.get()), CURLM_OK);
    std::optional<CURLcode> result;
    // Each turn moves the transfer on and then looks for its final message; without one, the poll
    // waits at most 100 ms for the sockets. If the deadline passes, result stays empty and the
    // check below fails instead of the test hanging.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !result && std::chrono::steady_clock::now() < deadline;) {
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        // The message belongs to the multi handle and doesn't outlast the removal of the easy
        // handle, so the result is copied out of it here.
        if (CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
            msg && msg->msg == CURLMSG_DONE)
            result = msg->data.result;
        else
            curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    // An easy handle has to leave the multi handle before either of them is cleaned up.
    curl_multi_remove_handle(multi.get(), easy.get());
    ASSERT_EQ(result, CURLE_OK);
    EXPECT_EQ(received, "many");
    EXPECT_GT(seen.timers, 0);
    EXPECT_TRUE(seen.locked.contains(CURL_LOCK_DATA_DNS));
}

// Tells the child apart from the parent. Without it the child would take the parent's branch and
// start a further child, and so on.
constexpr const char* kChildVariable = "QUEN_TEST_CURL_DAMAGED";

// Runs `test` of this program again, in a child whose loader finds an empty libcurl.so.4
// before the system's; answers its exit status.
int run_without_curl(const std::string& test) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("quen-no-curl-{}", ::getpid());
    std::filesystem::create_directories(dir);
    // The dynamic loader comes to this file first and fails on it for being no library, instead of
    // searching on to the system's copy.
    std::ofstream(dir / std::string(net::kCurlLibrary)).flush();
    std::vector<std::string> env;
    for (char** v = environ; *v; ++v)
        if (!std::string_view(*v).starts_with("LD_LIBRARY_PATH="))
            env.emplace_back(*v);
    env.push_back("LD_LIBRARY_PATH=" + dir.string());
    env.push_back(fmt::format("{}=1", kChildVariable));
    // These pointers lead into the strings of env, so they are taken after the last push_back: a
    // growing vector can move short strings together with their characters.
    std::vector<char*> envp;
    for (auto& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // The link names the running program itself, whatever the current directory is.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    pid_t child = 0;
    // Stays -1 if the spawn fails. WIFEXITED is false for that value, so the caller's assertion
    // reports it.
    int status = -1;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0)
        ::waitpid(child, &status, 0);
    // Waits for the child to end, because the child opens the library at its first use and not at
    // its start.
    std::filesystem::remove_all(dir);
    return status;
}

TEST(CurlLoader, WithoutLibcurlRequestsFailAsNoConnection) {
    // The parent may have libcurl mapped from earlier tests, so its absence can only be shown in a
    // new process. There the rest of this test runs, and its failures come back as the exit
    // status.
    if (!std::getenv(kChildVariable)) {
        int status = run_without_curl("CurlLoader.WithoutLibcurlRequestsFailAsNoConnection");
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are above";
        return;
    }
    const auto loaded = net::load_curl();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find(net::kCurlLibrary), std::string::npos) << loaded.error();

    Server server;
    server.text("/a", "never sent");
    // Building a client succeeds without the library; the failure belongs to the request.
    auto built = net::Client::build({});
    ASSERT_TRUE(built.has_value()) << built.error();
    std::shared_ptr<const net::Client> client = *built;
    auto out = client->perform(get(server.url("/a")));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().stage, net::Stage::Send);
    EXPECT_EQ(out.error().text, loaded.error());

    std::promise<net::Outcome<net::Response>> later;
    // The callback has to be called for this failure too. It may run before get_future below is
    // reached, which is fine, as the promise keeps the value.
    client->start(get(server.url("/a")), [&](auto outcome) { later.set_value(outcome); });
    auto future = later.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(future.get().has_value());

    // The language is a global: 1 gives the English text compared below. It is put back before the
    // assertions, so a failing one can't leave it set for other tests.
    i18n::ui_language = 1;
    auto text = net::get(server.url("/a"), {}, {net::kDefaultBodyLimit, client});
    i18n::ui_language = 0;
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "Can't connect to the network");
    // Handling an address needs libcurl as well. Without it no query is added, and an endpoint
    // that can't be examined counts as not allowed.
    EXPECT_FALSE(net::with_query(server.url("/a"), {{"q", "1"}}).has_value());
    EXPECT_FALSE(net::is_allowed_endpoint(server.url("/a")));
    EXPECT_EQ(server.hits("/a"), 0u);
}

} // namespace
