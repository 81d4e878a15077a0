/*
 * Runs real HTTP servers on loopback inside the test process, plain or with a certificate from a
 * throwaway CA that openssl creates on first use. The constructor binds, starts the accept loop on
 * its own thread and sends one warm-up request; tests then add routes and point their client at
 * url(). A pre-routing hook logs each later request before its route runs, and seen(), hits() and
 * connections() read that log under the same mutex. Handlers that stall block a worker in
 * wait_released() until release() or the destructor frees them. Proxy puts a forwarding handler on
 * such a server, and the remaining helpers make gzip data, a port that refuses connections and
 * temporary environment changes.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <stdexcept>

#include <zlib.h>

extern char** environ;

namespace testnet {
namespace {

using namespace std::chrono_literals;

// Runs a program found through PATH and waits for it to end. Takes the arguments by value because
// argv needs writable pointers into strings that live until the spawn. `args` needs at least two
// entries, since the failure message reads args[1].
void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // posix_spawnp finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("can't start " + args[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so WIFEXITED is tested first and such an end
    // counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl failed: " + args[1]);
}

// Each step reads files the one before it wrote: the self-signed CA, then the server's key and
// signing request, then the extension file, then the server certificate signed with the CA's key.
TestCa make_ca() {
    TestCa ca;
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/quen-test-ca-XXXXXX";
    ca.dir = mkdtemp(pattern);
    ca.ca_cert = ca.dir / "ca.pem";
    ca.server_cert = ca.dir / "server.pem";
    ca.server_key = ca.dir / "server.key";
    auto p = [&](const char* name) { return (ca.dir / name).string(); };
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         p("ca.key"),
         "-out",
         p("ca.pem"),
         "-days",
         "2",
         "-subj",
         "/CN=Quen Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    // Without -x509 this gives a signing request, not a certificate; the CA signs it in the last
    // step.
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"});
    {
        // The inner scope closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream ext(p("server.ext"));
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
    }
    run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
         p("ca.key"), "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile",
         p("server.ext")});
    return ca;
}

// Answered by the server itself and never recorded.
constexpr const char* kWarmUpPath = "/.quen-warm-up";

// The first byte a Range header asks for; whatever follows that number is ignored. "bytes=100-199"
// gives 100. "bytes=-500" gives none, because from_chars takes no minus sign for an unsigned type,
// and a number too large for 64 bits gives none as well.
std::optional<std::uint64_t> range_start(const httplib::Request& req) {
    auto value = req.get_header_value("Range");
    if (!value.starts_with("bytes="))
        return std::nullopt;
    std::uint64_t start = 0;
    auto text = std::string_view(value).substr(6);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (ec != std::errc())
        return std::nullopt;
    return start;
}

// Writes `body` as given: no compression, no range handling of the server's own.
void send_exact(httplib::Response& res, std::string body, const std::string& type) {
    // An empty body gets no provider and no content type, only an explicit zero length.
    if (body.empty()) {
        res.set_header("Content-Length", "0");
        return;
    }
    // The library asks for the body after the handler has returned, so the provider must share
    // ownership of it.
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), type,
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Called again with a higher offset while bytes remain; passing
                                 // on the result of write ends the transfer when the client has
                                 // gone.
                                 return sink.write(shared->data() + offset, length);
                             });
}

} // namespace

// Created once per process on the first call; a concurrent caller waits for it. If make_ca throws,
// the next call tries again.
const TestCa& test_ca() {
    static const TestCa ca = make_ca();
    return ca;
}

// Changes the environment of the whole process, so call it before the code that reads the
// variable, and before other threads use the environment.
void trust_test_ca() {
    setenv("QUEN_TEST_CA_FILE", test_ca().ca_cert.c_str(), 1);
}

// A missing header and an empty one both give an empty string; look in `headers` to tell them
// apart.
std::string Seen::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Server::Server(Tls tls) : tls_(tls == Tls::On) {
    if (tls_) {
        const auto& ca = test_ca();
        server_ =
            std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Many clients at once, some of them held by hanging handlers.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Head and body go out in separate writes; Nagle would hold the second for the ACK.
    server_->set_tcp_nodelay(true);
    // A high cap keeps the server from closing a reused connection after some number of requests,
    // so connections() reflects what the client chose to do.
    server_->set_keep_alive_max_count(100000);
    // The library gives a client five seconds per read, the TLS handshake included; a client
    // on a loaded machine can take longer, and the server would drop it mid-handshake.
    server_->set_read_timeout(60s);
    server_->set_write_timeout(60s);
    // Runs before routing, so a request that matches no route is logged too. The warm-up returns
    // before the log is touched and shows up in neither seen_ nor ports_.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == kWarmUpPath) {
            res.status = 204;
            return httplib::Server::HandlerResponse::Handled;
        }
        // Answers are sent exactly as the handlers make them: the server's own range slicing
        // would hide what a handler meant to send.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::lock_guard lock(mutex_);
        seen_.push_back(Seen{req.method, req.target, req.path, req.body, req.headers});
        // A connection is known by the client's port: three requests over one kept-alive
        // connection add three entries to seen_ but one port.
        if (std::ranges::find(ports_, req.remote_port) == ports_.end())
            ports_.push_back(req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The library's listen backlog is five: a burst of connections while the accepting thread
    // waits for a processor overflows it, and each dropped connection costs a second of SYN
    // retransmission. The socket is kept to listen on it again with a deep queue.
    int listener = -1;
    // Replaces the library's own socket options, hence SO_REUSEADDR here. The reference to the
    // local is good because the callback runs inside bind_to_any_port below.
    server_->set_socket_options([&listener](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listener = sock;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A second listen() on a listening socket just changes its backlog.
    if (port_ <= 0 || listener < 0 || ::listen(listener, SOMAXCONN) != 0)
        throw std::runtime_error("can't listen on a loopback port");
    // Started after the check that throws: a running thread_ destroyed while the constructor
    // unwinds would terminate the process.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs is lost and the loop then never ends: a server that
    // no request reaches would hang its test's teardown.
    for (int i = 0; i < 10000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    warm_up();
}

// One request before any test's: the library's first-use set-up of its parsers then happens on
// one worker, ordered before every later request. Its guards are not instrumented, so without
// this ThreadSanitizer takes concurrent first requests for a race inside the library.
void Server::warm_up() {
    std::unique_ptr<httplib::ClientImpl> client;
    if (tls_) {
        auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
        // This client is not given the test CA and would reject the certificate; the request
        // matters here, not the trust.
        tls->enable_server_certificate_verification(false);
        client = std::move(tls);
    } else {
        client = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
    }
    // Closes the connection after the answer, so no worker stays waiting for a next request on it.
    client->set_keep_alive(false);
    (void)client->Get(kWarmUpPath);
}

// Held handlers are freed before the stop, because stopping waits for the workers and one stuck in
// wait_released() could delay it by up to 60 seconds. stopping_ stays set, so a handler that
// starts waiting later returns at once.
Server::~Server() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        released_cv_.notify_all();
    }
    server_->stop();
    thread_.join();
}

// `path` is appended as given and needs its leading slash; an empty one gives the bare origin,
// which Proxy::url() uses.
std::string Server::url(std::string_view path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
}

// The handler keeps its own copy of the answer and repeats it for each request. Routes go into the
// library's list without mutex_, so add them before a client starts sending.
Server& Server::answer(const std::string& path, Answer answer) {
    server_->Get(path, [answer](const httplib::Request&, httplib::Response& res) {
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name, value);
        send_exact(res, answer.body, answer.content_type);
    });
    return *this;
}

Server& Server::text(const std::string& path, std::string body, std::string content_type) {
    return answer(path, Answer{200, std::move(body), std::move(content_type), {}});
}

Server& Server::status(const std::string& path, int status) {
    return answer(path, Answer{status, {}, "text/plain", {}});
}

// The location is sent unchanged, so it may be relative or absolute.
Server& Server::redirect(const std::string& path, std::string location, int status) {
    return answer(path, Answer{status, "moved", "text/plain", {{"Location", std::move(location)}}});
}

// Blocks a handler until the next release(). Each waiter remembers the generation it arrived in:
// one that arrives at 3 leaves when release() makes it 4, while one arriving after that remembers
// 4 and waits for 5. A plain flag would have to be reset and could let later requests through.
// Returns false after 60 seconds without a release, true otherwise, also when the server is
// stopping.
bool Server::wait_released() {
    std::unique_lock lock(mutex_);
    auto generation = release_generation_;
    // Counted under the same lock that read the generation, so once await_held() has seen this
    // request, a following release() is sure to free it.
    ++held_;
    held_cv_.notify_all();
    bool released = released_cv_.wait_for(
        lock, 60s, [&] { return stopping_ || release_generation_ != generation; });
    --held_;
    return released;
}

// Call this before release(), which does nothing for requests that arrive later. There is no time
// limit. A freed request counts until its worker wakes, so straight after a release() the count
// can still include old ones.
void Server::await_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    held_cv_.wait(lock, [&] { return held_ >= count; });
}

void Server::release() {
    std::lock_guard lock(mutex_);
    ++release_generation_;
    released_cv_.notify_all();
}

// The library writes the response after the handler returns, so the client sees not even a status
// line until the release. Each held request occupies one worker of the pool.
Server& Server::hang(const std::string& path) {
    server_->Get(path, [this](const httplib::Request&, httplib::Response& res) {
        wait_released();
        res.status = 200;
    });
    return *this;
}

// Sends the head and `first` at once, then holds the rest of the promised length. `claimed` must
// be larger than first.size() for the client to keep waiting.
Server& Server::stall_body(const std::string& path, std::string first, std::size_t claimed) {
    server_->Get(path, [this, first, claimed](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(claimed, "text/plain",
                                 [this, first](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0)
                                         sink.write(first.data(), first.size());
                                     wait_released();
                                     // Reporting failure after the release makes the library drop
                                     // the connection, so the body stays short of `claimed`.
                                     return false;
                                 });
    });
    return *this;
}

// Like stall_body() without the hold: with 4 bytes in `sent` and 10 claimed, the client reads a
// Content-Length of 10, gets 4 bytes and then the end of the connection.
Server& Server::cut_body(const std::string& path, std::string sent, std::size_t claimed) {
    server_->Get(path, [sent, claimed](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(claimed, "application/octet-stream",
                                 [sent](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0)
                                         sink.write(sent.data(), sent.size());
                                     return false;
                                 });
    });
    return *this;
}

// Compressed once, when the route is added, and sent so whether or not the request accepts gzip.
Server& Server::gzip(const std::string& path, std::string body, std::string content_type) {
    return answer(
        path,
        Answer{200, gzip_bytes(body), std::move(content_type), {{"Content-Encoding", "gzip"}}});
}

Server& Server::broken_gzip(const std::string& path) {
    return answer(
        path, Answer{200, "this is not gzip at all", "text/plain", {{"Content-Encoding", "gzip"}}});
}

Server& Server::ranged(const std::string& path, std::string content, RangeMode mode) {
    server_->Get(path, [content, mode](const httplib::Request& req, httplib::Response& res) {
        auto start = range_start(req);
        std::string size = std::to_string(content.size());
        if (!start || mode == RangeMode::Ignore) {
            res.status = 200;
            send_exact(res, content, "application/octet-stream");
        } else if (*start >= content.size()) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + size);
        } else {
            // WrongStart answers 206 from byte 0 whatever was asked; header and body agree with
            // each other, so just the Content-Range start tells the client.
            std::uint64_t from = mode == RangeMode::WrongStart ? 0 : *start;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(content.size() - 1) + "/" + size);
            send_exact(res, content.substr(from), "application/octet-stream");
        }
    });
    return *this;
}

// Serves a body of any size from one 1 MiB block per request. A requested start must lie below
// `size`, as the remaining length is an unsigned difference. "bytes=0-" is treated like no range
// and gets a 200.
Server& Server::generated(const std::string& path, std::uint64_t size) {
    server_->Get(path, [size](const httplib::Request& req, httplib::Response& res) {
        std::uint64_t from = range_start(req).value_or(0);
        if (from > 0) {
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(size - 1) + "/" +
                                                std::to_string(size));
        }
        auto block = std::make_shared<std::string>(1 << 20, 'q');
        res.set_content_provider(size - from, "application/octet-stream",
                                 [block](size_t, size_t length, httplib::DataSink& sink) {
                                     // `length` is all that remains, so it is cut to the block and
                                     // the library calls again: 2.5 MiB goes out as 1, 1 and 0.5
                                     // MiB. The offset is ignored because all bytes are the same.
                                     return sink.write(block->data(),
                                                       std::min(length, block->size()));
                                 });
    });
    return *this;
}

// The handler runs on a worker thread, possibly several at once; what it captures by reference
// must outlive the server and guard itself.
Server& Server::handle(const std::string& pattern, httplib::Server::Handler handler) {
    server_->Get(pattern, std::move(handler));
    return *this;
}

Server& Server::handle_post(const std::string& pattern, httplib::Server::Handler handler) {
    server_->Post(pattern, std::move(handler));
    return *this;
}

// Returns a copy, so a test can go through it while further requests are logged.
std::vector<Seen> Server::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Compares the path without its query: a request for "/a?x=1" counts for "/a".
std::size_t Server::hits(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return std::ranges::count_if(seen_, [&](const Seen& s) { return s.path == path; });
}

std::size_t Server::connections() const {
    std::lock_guard lock(mutex_);
    return ports_.size();
}

// Forwards GET requests in absolute form to the origin they name. The target is logged first, so
// requests answered with 400 or 502 appear in targets() too.
Proxy::Proxy() {
    server_.handle(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
            // The lock ends before the upstream request, which may be slow and would otherwise
            // block targets() and other proxied requests.
            std::lock_guard lock(mutex_);
            targets_.push_back(req.target);
        }
        // Absolute form: "http://host:port/path?query".
        std::string_view target = req.target;
        if (!target.starts_with("http://")) {
            res.status = 400;
            return;
        }
        auto slash = target.find('/', 7);
        std::string origin(target.substr(0, slash));
        std::string rest(slash == std::string_view::npos ? "/" : target.substr(slash));
        httplib::Client upstream(origin);
        httplib::Headers headers;
        // The upstream client sets its own Host, and Proxy-Connection concerns this hop alone.
        // Accept-Encoding is dropped because Content-Encoding is not passed back below: a
        // compressed body would arrive unlabelled.
        for (const auto& [name, value] : req.headers)
            if (name != "Host" && name != "Proxy-Connection" && name != "Accept-Encoding")
                headers.emplace(name, value);
        auto answer = upstream.Get(rest, headers);
        if (!answer) {
            res.status = 502;
            return;
        }
        res.status = answer->status;
        // Lets a test see from the answer that it came through the proxy.
        res.set_header("Via", "1.1 quen-test-proxy");
        send_exact(res, answer->body, answer->get_header_value("Content-Type"));
    });
}

Proxy::~Proxy() = default;

std::string Proxy::url() const {
    return server_.url("");
}

std::vector<std::string> Proxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::string gzip_bytes(std::string_view data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 selects the gzip wrapper in place of zlib's own.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so the single deflate call with Z_FINISH completes and needs no
    // loop.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // zlib counts input in a uInt, so `data` must stay below 4 GiB.
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // total_out is the real size; it is read before deflateEnd releases the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

namespace {

// Bound but never listening: connections are refused, and while the socket is open the
// system hands the port to no one else.
int bind_unlistened_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and getsockname reports which. The
    // descriptor is kept open on purpose, to hold the port for the life of the process.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("can't bind a loopback port");
    return ntohs(addr.sin_port);
}

} // namespace

// All callers in the process share one port, bound on the first call.
int closed_port() {
    static const int port = bind_unlistened_port();
    return port;
}

// A null `value` removes the variable, while an empty string sets it to empty. The old value is
// copied before the change, since setenv may invalidate the pointer getenv returned.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

// An old_ without a value means the variable was not set, which differs from empty, so it is
// removed again. Objects for the same name must end in reverse order of creation, as nested scopes
// do.
ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

} // namespace testnet
