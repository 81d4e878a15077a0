#pragma once
// Loopback HTTP and HTTPS servers that stand in for outside services in tests: canned answers,
// redirects, hung heads and bodies, cut connections, gzip, byte ranges, and a forward proxy.
// Every server listens on a free port of 127.0.0.1 and stops when it goes out of scope.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace testnet {

// A CA made for this test run, and a server certificate it signed for 127.0.0.1 and localhost.
struct TestCa {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
// Made once per process with the openssl tool, in a fresh temporary folder.
const TestCa& test_ca();
// Points the clients built afterwards at the test CA (the variable only tests set).
void trust_test_ca();

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
};

// One request as the server saw it.
struct Seen {
    std::string method;
    std::string target; // as on the request line (absolute form through a proxy)
    std::string path;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const;
};

// How a ranged resource treats a "Range: bytes=N-" request.
enum class RangeMode {
    Honour,     // 206 with the rest, 416 with "bytes */size" past the end
    Ignore,     // always 200 with the whole content
    WrongStart, // 206 that starts from byte 0
};

class Server {
  public:
    enum class Tls { Off, On };
    explicit Server(Tls tls = Tls::Off);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS on) followed by `path`.
    std::string url(std::string_view path = "/") const;

    Server& answer(const std::string& path, Answer answer);
    Server& text(const std::string& path, std::string body,
                 std::string content_type = "text/plain");
    Server& status(const std::string& path, int status);
    Server& redirect(const std::string& path, std::string location, int status = 302);
    // Accepts the request and sends nothing until the server is released or stopped.
    Server& hang(const std::string& path);
    // Sends the head and `first` of a body of `claimed` bytes, then waits to be released.
    Server& stall_body(const std::string& path, std::string first, std::size_t claimed);
    // Sends the head and `sent` of a body of `claimed` bytes, then closes the connection.
    Server& cut_body(const std::string& path, std::string sent, std::size_t claimed);
    // The body gzip-compressed, with Content-Encoding gzip.
    Server& gzip(const std::string& path, std::string body,
                 std::string content_type = "text/plain");
    // Content-Encoding gzip over bytes that are no gzip stream.
    Server& broken_gzip(const std::string& path);
    Server& ranged(const std::string& path, std::string content,
                   RangeMode mode = RangeMode::Honour);
    // `size` bytes made on the fly (large downloads), with byte ranges honoured.
    Server& generated(const std::string& path, std::uint64_t size);
    Server& handle(const std::string& pattern, httplib::Server::Handler handler);
    Server& handle_post(const std::string& pattern, httplib::Server::Handler handler);

    std::vector<Seen> seen() const;
    std::size_t hits(std::string_view path) const;
    // Number of distinct client connections seen so far.
    std::size_t connections() const;
    // Frees the handlers that hang or stall now; later requests hang again.
    void release();
    // Blocks until `count` requests are held by hanging or stalling handlers.
    void await_held(std::size_t count);

  private:
    bool wait_released();
    void warm_up();

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    // guards seen_, ports_, release_generation_, held_ and stopping_
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    std::condition_variable held_cv_;
    std::uint64_t release_generation_ = 0;
    std::size_t held_ = 0;
    bool stopping_ = false;
    std::vector<Seen> seen_;
    std::vector<int> ports_;
};

// A forward proxy for plain HTTP: takes absolute-form requests, forwards them and records
// what passed through.
class Proxy {
  public:
    Proxy();
    ~Proxy();
    std::string url() const;
    std::vector<std::string> targets() const;

  private:
    Server server_;
    mutable std::mutex mutex_; // guards targets_
    std::vector<std::string> targets_;
};

std::string gzip_bytes(std::string_view data);
// A loopback port with nothing listening on it. The port stays bound for the whole run, so no
// other server of a parallel test can take it.
int closed_port();

// Sets an environment variable for the scope, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace testnet
