/*
 * Runs HTTP requests through libcurl, either on the calling thread (`perform`) or queued to one
 * driver thread that runs many at once (`start`). Both ways build a Transfer with `make_transfer`,
 * then repeat the same cycle: `setup_hop` configures the handle, libcurl runs it and fills the
 * Transfer through `on_header` and `on_body`, and `finish_hop` decides between an end and another
 * hop. Problems found on the way are parked in the Transfer's `early_failure`, which takes
 * precedence over any response when the result is made. A share object with its own mutexes lets
 * the handles use common DNS, TLS session and connection caches. `Client::build` must have set all
 * this up before a request is made, and the Impl destructor stops the driver thread before the
 * members it uses go away.
 */
#include "base/text.hpp"
#include "net/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/mman.h>

#include "base/fd.hpp"
#include "base/rt.hpp"
#include "net/curl_loader.hpp"
#include "net/endpoint.hpp"

namespace net {
namespace {

// Header and parameter values are trimmed of these only.
constexpr std::string_view kHttpSpace = " \t\r\n";

// A long, because curl_multi_setopt is variadic and reads this option as a long; a plain int would
// be passed wrongly.
constexpr long kMaxHostConnections = 6;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The deleters here let unique_ptr own libcurl's handles, so that early returns release them with
// the matching cleanup call.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
    void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get must go back through curl_free, not free or delete.
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;
using Clock = std::chrono::steady_clock;

// Goes through call_once because requests may first arrive on several threads at the same time.
// `with_query` calls it too, as it can be used before any Client exists.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Why libcurl gave no handle: it could not be opened, or it is out of memory.
std::string no_handle() {
    const auto loaded = load_curl();
    return loaded ? "out of memory" : loaded.error();
}

// The lower-case name wins, and a variable that is set but empty counts as unset: with
// http_proxy="" and HTTP_PROXY=p the result is p.
std::string env_value(const char* lower, const char* upper) {
    for (const char* name : {lower, upper})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return {};
}

// libcurl ignores upper-case HTTP_PROXY on purpose; we take both cases, so we pick the proxy
// ourselves and hand it to every request.
struct Proxies {
    std::string http, https, no_proxy;
};

// The all_proxy value only fills the gaps: with all_proxy=a and https_proxy=b, http requests use a
// and https requests use b.
Proxies read_proxies() {
    std::string all = env_value("all_proxy", "ALL_PROXY");
    Proxies p{env_value("http_proxy", "HTTP_PROXY"), env_value("https_proxy", "HTTPS_PROXY"),
              env_value("no_proxy", "NO_PROXY")};
    if (p.http.empty())
        p.http = all;
    if (p.https.empty())
        p.https = all;
    return p;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("can't read {}", path));
    std::ostringstream out;
    // An empty file sets the fail bit on `out`, but str() still gives an empty text, so an empty
    // file is not an error.
    out << in.rdbuf();
    return out.str();
}

// Headers that carry credentials whatever the caller marked.
constexpr auto kSecretHeaders = std::to_array<std::string_view>(
    {"authorization", "proxy-authorization", "cookie", "x-api-key", "api-key"});

// Matches by the caller's mark or by name in any letter case. `follow` uses it to choose what is
// dropped when a redirect leaves the origin.
bool is_secret(const Header& h) {
    return h.secret || std::ranges::any_of(kSecretHeaders, [&](auto name) {
               return text::iequals_ascii(name, h.name);
           });
}

struct UrlParts {
    std::string scheme, host, port;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK)
        return std::nullopt;
    // Takes ownership before the copy is made, so the text is freed even if building the
    // std::string throws.
    CurlString owned(out);
    return std::string(out);
}

std::expected<UrlParts, std::string> parse_origin(const std::string& url) {
    Url u(curl_url());
    if (!u)
        return std::unexpected(no_handle());
    // The flag lets libcurl parse schemes it does not support, so those URLs reach the scheme
    // check below and get its clearer message.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return std::unexpected(fmt::format("invalid URL {:?}: {}", url, curl_url_strerror(rc)));
    UrlParts parts{url_part(u.get(), CURLUPART_SCHEME).value_or(""),
                   url_part(u.get(), CURLUPART_HOST).value_or(""),
                   url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
    if (parts.scheme != "http" && parts.scheme != "https")
        return std::unexpected(fmt::format("scheme {:?} is not allowed", parts.scheme));
    if (parts.host.empty())
        return std::unexpected(fmt::format("URL {:?} has no host", url));
    return parts;
}

// Other 3xx answers, such as 300 and 304, are not followed and reach the caller as ordinary
// responses.
constexpr auto kRedirectStatuses = std::to_array({301, 302, 303, 307, 308});

// One request with its redirects, run hop by hop: we follow redirects ourselves so that every
// hop is checked for its scheme, its proxy and which headers may go along.
struct Transfer {
    Request request;
    std::string url;
    int redirects = 0;
    // Set once for the whole request, so the redirects share one time budget: each hop gets only
    // what is left of it.
    std::optional<Clock::time_point> deadline;

    Head head;
    // Set only by the head of the final answer, not by a 1xx or a followed redirect. `finish_hop`
    // reads it to tell a failure before the answer from one in the body.
    bool head_done = false;
    bool redirecting = false;
    bool too_large = false;
    bool sink_stopped = false;
    std::uint64_t received = 0;
    std::string body;
    // Borrowed, and null when the body is to be collected in `body`.
    const Sink* sink = nullptr;
    // libcurl keeps a pointer to this list instead of a copy, so it must live until the hop has
    // ended.
    Slist header_list;
    std::array<char, CURL_ERROR_SIZE> error{};
    // Once set, it is what the caller gets, even if a head or part of a body has already arrived.
    // `reset_hop` leaves it alone.
    std::optional<Failure> early_failure;

    // Clears what belongs to one answer. The request, URL, redirect count and deadline carry over
    // to the next hop.
    void reset_hop() {
        head = Head{};
        head_done = redirecting = too_large = sink_stopped = false;
        received = 0;
        body.clear();
        error.fill('\0');
    }
};

} // namespace

// `config` and `proxies` are filled in by `build` and only read afterwards, which lets blocking
// callers and the driver thread use them without a lock.
struct Client::Impl {
    ClientConfig config;
    Proxies proxies;
    // The system bundle plus the test CA, when one is added: a file of its own, as the GnuTLS
    // build of libcurl reads CAs only from files. In memory, so nothing is left behind.
    fd::Unique ca_file;
    Share share;
    // One mutex for each kind of shared data, picked by `lock_share`, so that a DNS lookup does
    // not wait for a thread busy with the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // The transfer thread and its queue; started with the first asynchronous request.
    struct Job {
        Transfer transfer;
        // Declared after `transfer` so that it is destroyed first: the handle holds pointers to
        // the transfer's header list, error buffer and body.
        Easy easy;
        std::function<void(Outcome<Response>)> done;
    };
    std::once_flag driver_started;
    // Belongs to the driver thread once that runs. Other threads may only call curl_multi_wakeup
    // on it, which libcurl allows from any thread.
    Multi multi;
    std::thread driver;
    std::mutex queue_lock; // guards incoming and stopping
    std::deque<std::unique_ptr<Job>> incoming;
    bool stopping = false;

    ~Impl();
    void start_driver();
    void drive();
    void submit(std::unique_ptr<Job> job);
    // False means the hop must not run and `early_failure` says why.
    bool setup_hop(CURL* easy, Transfer& t) const;
    // Redirect means `follow` has already moved the transfer to its new URL, and `setup_hop` has
    // to run again before the handle is used.
    enum class Next { Done, Redirect };
    Next finish_hop(CURL* easy, Transfer& t, CURLcode rc) const;
    Outcome<Head> run_blocking(Transfer& t) const;
};

namespace {

// libcurl passes one complete header line per call. Returning anything but the line's size aborts
// the transfer, which is how a sink's refusal or a too large body stops it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new head, so the headers of an earlier 1xx answer do not mix
        // with those of the final one.
        t.head = Head{};
        auto sp = line.find(' ');
        // For "HTTP/1.1 200 OK" the space is at 8, so the line needs at least 12 characters and
        // the digits at 9 to 11 are parsed. "HTTP/2 200" works the same way with its space at 6.
        if (sp != std::string_view::npos && line.size() >= sp + 4)
            std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t.head.status);
        return line.size();
    }
    if (text::trim_ascii(line, kHttpSpace).empty()) {
        // An interim answer such as 100 or 103 ends with a blank line too; the real head is still
        // to come.
        if (t.head.status / 100 == 1)
            return line.size();
        // A redirect status without a Location header is treated as the final answer, and its body
        // is kept.
        bool redirect =
            std::ranges::find(kRedirectStatuses, t.head.status) != kRedirectStatuses.end() &&
            t.head.header("location").has_value();
        if (redirect) {
            t.redirecting = true;
            return line.size();
        }
        t.head_done = true;
        t.head.url = t.url;
        // With a sink, `max_body` is not applied to the final answer: the sink itself decides when
        // to stop. Otherwise a declared length over the limit ends the transfer before any of the
        // body is read. `on_body` still counts, as the length may be missing or unparsable, or the
        // body may grow when it is unpacked.
        if (t.sink) {
            if (t.sink->on_head && !t.sink->on_head(t.head)) {
                t.sink_stopped = true;
                return 0;
            }
        } else if (auto length = t.head.content_length(); length && *length > t.request.max_body) {
            t.too_large = true;
            return 0;
        }
        return line.size();
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos)
        t.head.headers.emplace_back(
            std::string(text::trim_ascii(line.substr(0, colon), kHttpSpace)),
            std::string(text::trim_ascii(line.substr(colon + 1), kHttpSpace)));
    return line.size();
}

// As with headers, returning less than was offered makes libcurl abort. `finish_hop` then learns
// from the flags set here that the stop was deliberate.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    // A redirect's own body is dropped, but no more of it is read than of any other body.
    if (t.redirecting || !t.head_done) {
        if (t.received + n > t.request.max_body) {
            t.too_large = true;
            return 0;
        }
        t.received += n;
        return n;
    }
    if (t.sink) {
        if (t.sink->on_data && !t.sink->on_data(std::string_view(data, n))) {
            t.sink_stopped = true;
            return 0;
        }
        t.received += n;
        return n;
    }
    // Checked before appending, so `body` never grows past the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 is taken and a piece of 3 ends the transfer.
    if (t.received + n > t.request.max_body) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    t.received += n;
    return n;
}

// The access mode is ignored: readers take the mutex exclusively too. The modulo keeps the index
// inside the array, and `unlock_share` must compute it the same way to release the same mutex.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto& locks = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    locks[static_cast<size_t>(data) % locks.size()].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    auto& locks = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    locks[static_cast<size_t>(data) % locks.size()].unlock();
}

// For failures with no answer to show, so no head is attached.
Failure send_failure(std::string text, bool timed_out = false) {
    return Failure{Stage::Send, timed_out, std::move(text), std::nullopt, false};
}

long as_ms(std::chrono::milliseconds d) {
    return static_cast<long>(d.count());
}

// A hop that an https-only client may not take.
std::optional<std::string> insecure_hop(const ClientConfig& config, const UrlParts& to) {
    // Plain http to a loopback host is let through even for an https-only client.
    if (!config.https_only || to.scheme == "https" || is_loopback_host(to.host))
        return std::nullopt;
    return fmt::format("{}://{} is not https", to.scheme, to.host);
}

// Does not report errors itself: a bad or refused URL is left in `early_failure`, for
// `run_blocking` or the driver to turn into the result. The deadline starts here, so time spent
// waiting in the queue counts against it; a total timeout of zero or less sets none.
Transfer make_transfer(Request request, const ClientConfig& config) {
    Transfer t;
    t.request = std::move(request);
    if (config.total_timeout.count() > 0)
        t.deadline = Clock::now() + config.total_timeout;
    auto url = with_query(t.request.url, t.request.query);
    if (!url) {
        t.early_failure = send_failure(url.error());
        return t;
    }
    t.url = std::move(*url);
    auto origin = parse_origin(t.url);
    if (!origin)
        t.early_failure = send_failure(origin.error());
    else if (auto insecure = insecure_hop(config, *origin))
        t.early_failure = send_failure(fmt::format("refused: {}", *insecure));
    return t;
}

// Moves the transfer to the redirect's target; fails when that target may not be followed.
std::optional<Failure> follow(CURL* easy, Transfer& t, const ClientConfig& config) {
    const int max_redirects = config.max_redirects;
    char* target = nullptr;
    // libcurl gives the target as an absolute URL, with a relative Location already resolved. The
    // text belongs to the handle, so it is copied into `next` before `setup_hop` resets that
    // handle.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    if (!target)
        return send_failure(fmt::format("redirect without a usable location from {}", t.url));
    std::string next = target;
    // `redirects` counts those already followed: with a limit of 3 the fourth is refused, and with
    // 0 the first is.
    if (t.redirects >= max_redirects)
        return send_failure(fmt::format("too many redirects (more than {})", max_redirects));
    auto from = parse_origin(t.url);
    auto to = parse_origin(next);
    if (!to)
        return send_failure(fmt::format("redirect refused: {}", to.error()));
    if (auto insecure = insecure_hop(config, *to))
        return send_failure(fmt::format("redirect refused: {}", *insecure));
    // Any change of scheme, host or port counts as another origin, even http to https on the same
    // host. The headers are removed from the request itself, so they stay gone if a later hop
    // leads back to the first origin.
    if (!from || from->scheme != to->scheme || from->host != to->host || from->port != to->port)
        std::erase_if(t.request.headers, is_secret);
    int status = t.head.status;
    // 303 turns everything but HEAD into GET, while 301 and 302 do so only for POST. A PUT
    // answered with 301, or a POST answered with 307 or 308, is sent again with its method and
    // body.
    bool to_get = (status == 303 && t.request.method != "HEAD") ||
                  ((status == 301 || status == 302) && t.request.method == "POST");
    if (to_get) {
        t.request.method = "GET";
        t.request.body.clear();
        // These describe the body just dropped and would be wrong on a GET without one.
        std::erase_if(t.request.headers, [](const Header& h) {
            return text::iequals_ascii(h.name, "content-type") ||
                   text::iequals_ascii(h.name, "content-length");
        });
    }
    t.url = std::move(next);
    ++t.redirects;
    return std::nullopt;
}

} // namespace

// Returns the first match when a header is repeated. The view points into this Head, so it is
// valid only while the headers are unchanged.
std::optional<std::string_view> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (text::iequals_ascii(key, name))
            return value;
    return std::nullopt;
}

std::optional<std::uint64_t> Head::content_length() const {
    auto text = header("content-length");
    if (!text || text->empty())
        return std::nullopt;
    std::uint64_t value = 0;
    // The whole value must be a number that fits: "12x", "12, 12", "-1" and an overflowing value
    // all give nullopt, as if the header were missing.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// Prepares the handle from scratch for the current `t.url`. The handle keeps pointers into `t`, so
// the Transfer must stay at its address, with its request unchanged, until the hop has ended.
bool Client::Impl::setup_hop(CURL* easy, Transfer& t) const {
    // Drops the options of the hop before, such as its method and body, but keeps live
    // connections, so a redirect to the same host can reuse one.
    curl_easy_reset(easy);
    t.reset_hop();
    long remaining = 0;
    if (t.deadline) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
        // libcurl takes a timeout of 0 as no limit, so a spent budget has to be caught here. The
        // cast cuts off fractions: 0.4 ms left becomes 0 and fails. Without a deadline,
        // `remaining` stays 0 on purpose.
        if (left.count() <= 0) {
            t.early_failure = send_failure("the total time limit was reached", true);
            return false;
        }
        remaining = as_ms(left);
    }
    bool https = t.url.starts_with("https:");
    const std::string& proxy = https ? proxies.https : proxies.http;

    Slist list;
    // curl_slist_append returns the list's head, which is the same pointer as before once the list
    // has an entry. The old pointer is therefore released before the reset, which would otherwise
    // free the list just extended.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
    };
    bool has_accept = std::ranges::any_of(
        t.request.headers, [](const Header& h) { return text::iequals_ascii(h.name, "accept"); });
    if (!has_accept)
        add("Accept: */*");
    // libcurl reads "Name:" with nothing after it as an order to leave that header out. "Name;" is
    // its form for sending a header with an empty value.
    for (const auto& h : t.request.headers)
        add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    t.header_list = std::move(list);

    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error.data());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, as_ms(config.connect_timeout));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining);
    // The read timeout becomes a minimum speed: the transfer ends when it stays below the limit
    // for that many seconds. Both values are raised to at least 1 because 0 would switch the check
    // off, and whole seconds are used: 1500 ms becomes 1, and so does 400 ms.
    if (config.read_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, config.low_speed_bytes));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, as_ms(config.read_timeout) / 1000));
    }
    // libcurl then unpacks the answer itself, so `on_body` sees unpacked bytes and `max_body`
    // limits those.
    if (config.gzip)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT,
                     t.request.user_agent ? t.request.user_agent->c_str()
                                          : config.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());
    // Tries HTTP/2 over https only; plain http stays with HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(config.idle_connection.count()));
    // An empty text keeps libcurl from reading the proxy variables itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (!proxies.no_proxy.empty())
        curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    // Without this the head of a proxy's answer to CONNECT would reach `on_header` and be taken
    // for the server's final answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl copies the path.
    const std::string ca = ca_file.valid() ? fmt::format("/proc/self/fd/{}", ca_file.get())
                                           : std::string(kSystemBundle);
    // Opening the /proc path of the in-memory file starts at its beginning, although writing the
    // bundle left the original descriptor's offset at the end.
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);

    const auto& method = t.request.method;
    if (method == "HEAD") {
        // Tells libcurl not to wait for a body, which a HEAD answer lacks even when it declares a
        // length.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !t.request.body.empty()) {
        // Setting the post fields already makes the request a POST, so only other methods have to
        // be named, including a GET that has a body.
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // The explicit size lets a body contain NUL bytes. The body is not copied by libcurl, so
        // `t.request.body` must not change during the hop.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t.request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request.body.data());
    }
    return true;
}

// The order of the tests matters. A stop by a callback also makes `rc` an error, so the two flags
// are read first; otherwise a deliberate stop would be reported as a write error. A stop by the
// sink is not a failure: the caller gets the head.
Client::Impl::Next Client::Impl::finish_hop(CURL* easy, Transfer& t, CURLcode rc) const {
    if (t.sink_stopped)
        return Next::Done;
    if (t.too_large) {
        t.early_failure = Failure{
            Stage::Body, false, fmt::format("the body is larger than {} bytes", t.request.max_body),
            t.head, true};
        return Next::Done;
    }
    if (rc != CURLE_OK) {
        // The buffer was emptied by `reset_hop`, so any text in it is about this hop and more
        // precise than the general text for the code.
        std::string text = t.error[0] ? std::string(t.error.data()) : curl_easy_strerror(rc);
        bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        if (t.head_done)
            t.early_failure = Failure{Stage::Body, timed_out, std::move(text), t.head, false};
        else
            t.early_failure = send_failure(std::move(text), timed_out);
        return Next::Done;
    }
    if (t.redirecting) {
        if (auto refused = follow(easy, t, config)) {
            t.early_failure = std::move(refused);
            return Next::Done;
        }
        return Next::Redirect;
    }
    if (!t.head_done) // an answer with no final head
        t.early_failure = send_failure("the server sent no answer");
    return Next::Done;
}

// Runs the hops on the calling thread with one handle. The loop ends when `finish_hop` is done or
// `setup_hop` finds the time used up; either may have left a failure, so `early_failure` is read
// again after it.
Outcome<Head> Client::Impl::run_blocking(Transfer& t) const {
    if (t.early_failure)
        return std::unexpected(*t.early_failure);
    Easy easy(curl_easy_init());
    if (!easy)
        return std::unexpected(send_failure(no_handle()));
    while (setup_hop(easy.get(), t)) {
        CURLcode rc = curl_easy_perform(easy.get());
        if (finish_hop(easy.get(), t, rc) == Next::Done)
            break;
    }
    if (t.early_failure)
        return std::unexpected(*t.early_failure);
    // A copy, because the buffering `perform` still moves `t.head` into its Response afterwards.
    return t.head;
}

void Client::Impl::start_driver() {
    std::call_once(driver_started, [this] {
        multi.reset(curl_multi_init());
        // As browsers do: a feed refresh that asks one host for many things at once queues
        // behind a few connections instead of flooding it.
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
        driver = std::thread([this] {
            pthread_setname_np(pthread_self(), "quen-net");
            drive();
        });
    });
}

// The wakeup comes after the push, so the driver finds the job when it looks. A wakeup sent while
// the driver is not polling makes its next poll return at once, so none is lost.
void Client::Impl::submit(std::unique_ptr<Job> job) {
    start_driver();
    {
        std::lock_guard lock(queue_lock);
        incoming.push_back(std::move(job));
    }
    curl_multi_wakeup(multi.get());
}

namespace {

// The outcome is moved out when the task runs, so the task may run only once.
void deliver(std::function<void(Outcome<Response>)> done, Outcome<Response> outcome) {
    auto shared = std::make_shared<Outcome<Response>>(std::move(outcome));
    rt::spawn([done = std::move(done), shared] { done(std::move(*shared)); });
}

// Empties the transfer, so it is called once, when no further hop will follow.
Outcome<Response> outcome_of(Transfer& t) {
    if (t.early_failure)
        return std::unexpected(std::move(*t.early_failure));
    return Response{std::move(t.head), std::move(t.body)};
}

} // namespace

// The driver thread's loop: take new jobs, let libcurl work, settle finished transfers, then sleep
// until there is more to do. `running` owns each job while its handle is in the multi handle.
void Client::Impl::drive() {
    std::map<CURL*, std::unique_ptr<Job>> running;
    auto begin = [&](std::unique_ptr<Job> job) {
        CURL* easy = job->easy.get();
        // `early_failure` is tested first because `setup_hop` does not look at it and would send a
        // request that was already refused. A redirected job passes through here again, so its
        // deadline is checked at every hop.
        if (!job->transfer.early_failure && setup_hop(easy, job->transfer)) {
            curl_multi_add_handle(multi.get(), easy);
            running.emplace(easy, std::move(job));
        } else {
            deliver(std::move(job->done), outcome_of(job->transfer));
        }
    };
    while (true) {
        std::deque<std::unique_ptr<Job>> fresh;
        {
            std::lock_guard lock(queue_lock);
            if (stopping)
                break;
            // Takes the whole queue in one swap, so the lock is not held while the transfers are
            // set up.
            fresh.swap(incoming);
        }
        for (auto& job : fresh)
            begin(std::move(job));
        int still = 0;
        curl_multi_perform(multi.get(), &still);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            // Both values are read before the handle is removed, as the message is no longer valid
            // after that.
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            curl_multi_remove_handle(multi.get(), easy);
            // Takes the job out of the map, so that `begin` can enter it again under the same
            // handle after a redirect.
            auto node = running.extract(easy);
            auto& job = node.mapped();
            if (finish_hop(easy, job->transfer, rc) == Next::Redirect)
                begin(std::move(job));
            else
                deliver(std::move(job->done), outcome_of(job->transfer));
        }
        // One second is only the longest sleep: socket activity, one of libcurl's own timers or a
        // wakeup ends it sooner.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    // Transfers still running at shutdown are cut off, not waited for, but their `done` is still
    // handed on with a failure. The same goes for the queued jobs below.
    for (auto& [easy, job] : running) {
        curl_multi_remove_handle(multi.get(), easy);
        deliver(std::move(job->done), std::unexpected(send_failure("the client was shut down")));
    }
    std::lock_guard lock(queue_lock);
    for (auto& job : incoming)
        deliver(std::move(job->done), std::unexpected(send_failure("the client was shut down")));
    incoming.clear();
}

// Without an asynchronous request there is no thread to stop. Otherwise the wakeup spares the wait
// for the poll to time out, and the join ensures that `drive` has left before the members it uses
// are destroyed.
Client::Impl::~Impl() {
    if (driver.joinable()) {
        {
            std::lock_guard lock(queue_lock);
            stopping = true;
        }
        curl_multi_wakeup(multi.get());
        driver.join();
    }
}

std::expected<std::shared_ptr<Client>, std::string> Client::build(ClientConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->proxies = read_proxies();
    // getenv needs a NUL-terminated name, which a string_view does not promise, hence the
    // std::string.
    if (const char* extra = std::getenv(std::string(kTestCaVariable).c_str()); extra && *extra) {
        auto system = read_file(kSystemBundle);
        // The added CA must be readable, while a missing system bundle counts as empty, so the
        // client then knows the added CA alone.
        auto added = read_file(extra);
        if (!added)
            return std::unexpected(added.error());
        impl->ca_file = fd::Unique(::memfd_create("quen-ca-bundle", MFD_CLOEXEC));
        // The newline between the two keeps the last line of the first bundle apart from the first
        // line of the second when the file does not end with one.
        if (!impl->ca_file.valid() ||
            !fd::write_all(impl->ca_file.get(), system.value_or("") + "\n" + *added))
            return std::unexpected(
                fmt::format("cannot hold the CA bundle: {}", std::strerror(errno)));
    }
    // Without libcurl the client is made all the same: each request then fails to send, with
    // the reason, and its caller shows the network error it shows for any failed connection.
    if (!load_curl())
        return std::shared_ptr<Client>(new Client(std::move(impl)));
    global_init();
    impl->share.reset(curl_share_init());
    if (!impl->share)
        return std::unexpected("curl_share_init failed");
    CURLSH* sh = impl->share.get();
    // The lock functions and their data are set before any handle can use the share, since libcurl
    // calls them around its use of the common caches.
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, &impl->share_locks);
    // Blocking requests each make a new handle; without the shared data each would look up the
    // host, connect and negotiate TLS again.
    for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT})
        if (auto rc = curl_share_setopt(sh, CURLSHOPT_SHARE, data); rc != CURLSHE_OK)
            return std::unexpected(
                fmt::format("curl share setup failed: {}", curl_share_strerror(rc)));
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as its unique_ptr needs in order to delete it.
Client::~Client() = default;

const ClientConfig& Client::config() const {
    return impl_->config;
}

Outcome<Response> Client::perform(const Request& request) const {
    Transfer t = make_transfer(request, impl_->config);
    if (auto head = impl_->run_blocking(t); !head)
        return std::unexpected(head.error());
    return Response{std::move(t.head), std::move(t.body)};
}

// `sink` is only borrowed, which works because the call returns after the last callback. Bodies of
// followed redirects do not reach it, and if it stops the transfer the result is still the head.
Outcome<Head> Client::perform(const Request& request, const Sink& sink) const {
    Transfer t = make_transfer(request, impl_->config);
    t.sink = &sink;
    return impl_->run_blocking(t);
}

void Client::start(Request request, std::function<void(Outcome<Response>)> done) const {
    auto job = std::make_unique<Impl::Job>();
    job->transfer = make_transfer(std::move(request), impl_->config);
    job->easy.reset(curl_easy_init());
    job->done = std::move(done);
    // Also the way out when libcurl could not be loaded: the failure goes to `done` without
    // starting the driver thread. A refused URL, by contrast, goes through the queue and is
    // delivered from there.
    if (!job->easy) {
        deliver(std::move(job->done), std::unexpected(send_failure(no_handle())));
        return;
    }
    impl_->submit(std::move(job));
}

// Encodes byte by byte, so "a b&é" in UTF-8 becomes "a+b%26%C3%A9". The loop variable is unsigned
// because a negative char would be formatted with a minus sign.
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (text::is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::expected<std::string, std::string> with_query(std::string_view url, const Query& query) {
    global_init();
    Url u(curl_url());
    if (!u)
        return std::unexpected(no_handle());
    std::string text(url);
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return std::unexpected(fmt::format("invalid URL {:?}: {}", text, curl_url_strerror(rc)));
    if (url_part(u.get(), CURLUPART_HOST).value_or("").empty())
        return std::unexpected(fmt::format("URL {:?} has no host", text));
    // The text is kept as given; only its query changes.
    std::string_view rest = url;
    std::string_view fragment;
    // The fragment is cut off before the query is looked for, as a question mark after the hash
    // belongs to the fragment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    std::string q;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        q = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    for (const auto& [name, value] : query) {
        if (!q.empty())
            q += '&';
        q += form_encode(name) + '=' + form_encode(value);
    }
    return std::string(rest) + (q.empty() ? "" : "?" + q) + std::string(fragment);
}

namespace {

struct Reason {
    int status;
    std::string_view phrase;
};

constexpr auto kReasons = std::to_array<Reason>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

} // namespace

// Codes not in the table, such as 306, get the fallback text. The views point to string literals,
// so they stay valid for the whole run.
std::string_view reason_phrase(int status) {
    auto it = std::ranges::find(kReasons, status, &Reason::status);
    return it == kReasons.end() ? "<unknown status code>" : it->phrase;
}

} // namespace net
