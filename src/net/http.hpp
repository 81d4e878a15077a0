#pragma once
// The HTTP client layer on libcurl: clients with fixed settings, requests, and two ways to run
// them: `perform` on the calling thread (blocking pool, downloads that stream to a file) and
// `start`, which runs the transfer on the client's own transfer thread and hands the outcome to
// the task runtime, so many transfers at once never tie up the runtime's threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/identity.hpp"

namespace net {

using namespace std::chrono_literals;

// Fixed settings of one client kind; read once when the client is built.
struct ClientConfig {
    std::string user_agent = std::string(identity::kUserAgent);
    std::chrono::milliseconds connect_timeout = 8s;
    // For the whole exchange, redirects included; zero: no total limit.
    std::chrono::milliseconds total_timeout = 15s;
    // Longest stretch in which fewer than `low_speed_bytes` a second arrive; zero: none.
    std::chrono::milliseconds read_timeout = 0ms;
    long low_speed_bytes = 1;
    bool gzip = true;
    int max_redirects = 10;
    std::chrono::seconds idle_connection = 90s;
    // Every hop, the first and each redirect, must be https; plain http only to a loopback host.
    bool https_only = false;
};

// The variable that adds a CA file to the system bundle. Only the tests set it: they serve
// HTTPS with a CA they make themselves.
inline constexpr std::string_view kTestCaVariable = "QUEN_TEST_CA_FILE";

inline constexpr std::uint64_t kDefaultBodyLimit = 32ull << 20;

struct Header {
    std::string name;
    std::string value;
    // Never sent on after a redirect to another origin (keys, tokens).
    bool secret = false;
};

using Query = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Query query;
    std::vector<Header> headers;
    std::string body;
    // Replaces the client's user agent for this request only.
    std::optional<std::string> user_agent;
    // Bodies collected in memory stop with a failure beyond this many bytes.
    std::uint64_t max_body = kDefaultBodyLimit;
};

struct Head {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // as received, names as sent
    std::string url;                                          // after redirects

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    // Content-Length when present and a plain number.
    std::optional<std::uint64_t> content_length() const;
};

struct Response {
    Head head;
    std::string body;
};

// Where a transfer failed: before the answer's head, or while its body was read.
enum class Stage { Send, Body };

struct Failure {
    Stage stage = Stage::Send;
    bool timed_out = false;
    std::string text;         // the technical description, for logs
    std::optional<Head> head; // set when the head had arrived
    bool body_too_large = false;
};

// The time-out test later callers use on a failure.
inline bool is_timeout(const Failure& f) {
    return f.timed_out;
}

template <class T> using Outcome = std::expected<T, Failure>;

// Receives a streamed answer: the head once, then the body in pieces. Returning false from
// either ends the transfer; the body is then not read further.
struct Sink {
    std::function<bool(const Head&)> on_head;
    std::function<bool(std::string_view)> on_data;
};

class Client {
  public:
    // Fails with a description when libcurl cannot be set up. When libcurl cannot be opened at
    // all, the client is made and each of its requests fails to send, saying why.
    static std::expected<std::shared_ptr<Client>, std::string> build(ClientConfig config);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientConfig& config() const;

    // Runs the request on the calling thread; the body is collected in memory.
    Outcome<Response> perform(const Request& request) const;
    // Runs the request on the calling thread, streaming the answer into `sink`. A sink that
    // stops the transfer gives success with what was received so far.
    Outcome<Head> perform(const Request& request, const Sink& sink) const;
    // Runs the request on the transfer thread; `done` runs on the task runtime.
    void start(Request request, std::function<void(Outcome<Response>)> done) const;

    struct Impl;

  private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Appends form-encoded pairs to the URL's query; fails when the text is no absolute URL with a
// host.
std::expected<std::string, std::string> with_query(std::string_view url, const Query& query);

// The application/x-www-form-urlencoded form of one text.
std::string form_encode(std::string_view text);

// The standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(int status);

} // namespace net
