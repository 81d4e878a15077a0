#include "net/curl_loader.hpp"

#include <cstdarg>

#include <curl/curl.h>
#include <dlfcn.h>

#include "base/dynlib.hpp"
#include "base/log.hpp"
#include "net/net.hpp"

// curl.h may define these as macros (the type checks of its C interface); the definitions
// below are the functions themselves, as in libcurl's own sources.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt
#undef curl_share_setopt

namespace net {
namespace {

// Every curl function the program calls. A new call elsewhere fails to link until it is added
// here and given its forwarder below.
#define QUEN_CURL_FUNCTIONS(X)                                                                     \
    X(curl_global_init)                                                                            \
    X(curl_free)                                                                                   \
    X(curl_slist_append)                                                                           \
    X(curl_slist_free_all)                                                                         \
    X(curl_easy_init)                                                                              \
    X(curl_easy_cleanup)                                                                           \
    X(curl_easy_reset)                                                                             \
    X(curl_easy_setopt)                                                                            \
    X(curl_easy_getinfo)                                                                           \
    X(curl_easy_perform)                                                                           \
    X(curl_easy_strerror)                                                                          \
    X(curl_multi_init)                                                                             \
    X(curl_multi_cleanup)                                                                          \
    X(curl_multi_setopt)                                                                           \
    X(curl_multi_add_handle)                                                                       \
    X(curl_multi_remove_handle)                                                                    \
    X(curl_multi_perform)                                                                          \
    X(curl_multi_poll)                                                                             \
    X(curl_multi_wakeup)                                                                           \
    X(curl_multi_info_read)                                                                        \
    X(curl_share_init)                                                                             \
    X(curl_share_cleanup)                                                                          \
    X(curl_share_setopt)                                                                           \
    X(curl_share_strerror)                                                                         \
    X(curl_url)                                                                                    \
    X(curl_url_cleanup)                                                                            \
    X(curl_url_set)                                                                                \
    X(curl_url_get)                                                                                \
    X(curl_url_strerror)

struct Api {
#define QUEN_CURL_SLOT(name) decltype(&::name) name = nullptr;
    QUEN_CURL_FUNCTIONS(QUEN_CURL_SLOT)
#undef QUEN_CURL_SLOT
};

constexpr const char* kUnavailable = "libcurl could not be loaded";

// libcurl's global set-up has libssh2 load all of OpenSSL's engines, 1.7 MB of pages at rest,
// though requests speak only HTTP and HTTPS. libssh2 sets up once: taken first without its
// crypto, libcurl's own call changes nothing.
void skip_ssh_crypto() {
    constexpr int kNoCrypto = 0x0001; // LIBSSH2_INIT_NO_CRYPTO
    void* ssh = dlopen("libssh2.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!ssh)
        return;
    if (auto init = reinterpret_cast<int (*)(int)>(dlsym(ssh, "libssh2_init")))
        init(kNoCrypto);
    dlclose(ssh);
}

std::expected<Api, std::string> open_library() {
    // Never closed: libcurl keeps threads and handles of its own until the process ends.
    const auto opened = dynlib::open(kCurlLibrary);
    if (!opened)
        return std::unexpected(opened.error());
    skip_ssh_crypto();
    void* module = *opened;
    const std::string_view library = kCurlLibrary;
    Api api;
    QUEN_CURL_FUNCTIONS(QUEN_DYNLIB_RESOLVE)
    return api;
}

// The opened library's functions, or why it could not be opened; asked once.
const std::expected<Api, std::string>& opened() {
    static const std::expected<Api, std::string> once = [] {
        auto api = open_library();
        if (!api)
            qlog::error(kLogTarget, "{}: {}; no network request can be made", kUnavailable,
                        api.error());
        return api;
    }();
    return once;
}

// Calls the library's own function, or answers `failed` when libcurl could not be opened.
template <auto Slot, class R, class... A> R forward(R failed, A... args) {
    const auto& api = opened();
    return api ? ((*api).*Slot)(args...) : failed;
}

template <auto Slot, class... A> void forward_void(A... args) {
    if (const auto& api = opened())
        ((*api).*Slot)(args...);
}

// Any callback: all function pointers are passed alike, and libcurl reads the exact type back.
using AnyFunction = void (*)();

// Reads the one argument of a setopt call with the type its option number's range gives it,
// as libcurl reads it, and hands it to `call`.
template <class Call> auto with_option_argument(int option, va_list& args, Call call) {
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return call(va_arg(args, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT)
        return call(va_arg(args, void*));
    if (option < CURLOPTTYPE_OFF_T)
        return call(va_arg(args, AnyFunction));
    if (option < CURLOPTTYPE_BLOB)
        return call(va_arg(args, curl_off_t));
    return call(va_arg(args, curl_blob*));
}

// The share options have no ranges: which data to share goes as an int, the lock functions as
// functions, the user data as a pointer.
template <class Call> auto with_share_argument(CURLSHoption option, va_list& args, Call call) {
    switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
        return call(va_arg(args, int));
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
        return call(va_arg(args, AnyFunction));
    default:
        return call(va_arg(args, void*));
    }
}

} // namespace

std::expected<void, std::string> load_curl() {
    if (const auto& api = opened(); !api)
        return std::unexpected(api.error());
    return {};
}

} // namespace net

using net::forward;
using net::forward_void;
using Api = net::Api;

// Hidden: the executable is linked with --export-dynamic, and libcurl's calls to its own
// exported functions must never bind to these forwarders.
#pragma GCC visibility push(hidden)
extern "C" {

CURLcode curl_global_init(long flags) {
    return forward<&Api::curl_global_init>(CURLE_FAILED_INIT, flags);
}

void curl_free(void* p) {
    forward_void<&Api::curl_free>(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return forward<&Api::curl_slist_append>(static_cast<curl_slist*>(nullptr), list, text);
}

void curl_slist_free_all(curl_slist* list) {
    forward_void<&Api::curl_slist_free_all>(list);
}

CURL* curl_easy_init() {
    return forward<&Api::curl_easy_init>(static_cast<CURL*>(nullptr));
}

void curl_easy_cleanup(CURL* easy) {
    forward_void<&Api::curl_easy_cleanup>(easy);
}

void curl_easy_reset(CURL* easy) {
    forward_void<&Api::curl_easy_reset>(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLcode rc = net::with_option_argument(option, args, [&](auto value) {
        return forward<&Api::curl_easy_setopt>(CURLE_FAILED_INIT, easy, option, value);
    });
    va_end(args);
    return rc;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    // Every kind of information is written through a pointer.
    void* out = va_arg(args, void*);
    va_end(args);
    return forward<&Api::curl_easy_getinfo>(CURLE_FAILED_INIT, easy, info, out);
}

CURLcode curl_easy_perform(CURL* easy) {
    return forward<&Api::curl_easy_perform>(CURLE_FAILED_INIT, easy);
}

const char* curl_easy_strerror(CURLcode code) {
    return forward<&Api::curl_easy_strerror>(net::kUnavailable, code);
}

CURLM* curl_multi_init() {
    return forward<&Api::curl_multi_init>(static_cast<CURLM*>(nullptr));
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    return forward<&Api::curl_multi_cleanup>(CURLM_BAD_HANDLE, multi);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLMcode rc = net::with_option_argument(option, args, [&](auto value) {
        return forward<&Api::curl_multi_setopt>(CURLM_BAD_HANDLE, multi, option, value);
    });
    va_end(args);
    return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    return forward<&Api::curl_multi_add_handle>(CURLM_BAD_HANDLE, multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    return forward<&Api::curl_multi_remove_handle>(CURLM_BAD_HANDLE, multi, easy);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return forward<&Api::curl_multi_perform>(CURLM_BAD_HANDLE, multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned count, int timeout_ms,
                          int* ready) {
    return forward<&Api::curl_multi_poll>(CURLM_BAD_HANDLE, multi, extra, count, timeout_ms, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    return forward<&Api::curl_multi_wakeup>(CURLM_BAD_HANDLE, multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return forward<&Api::curl_multi_info_read>(static_cast<CURLMsg*>(nullptr), multi, left);
}

CURLSH* curl_share_init() {
    return forward<&Api::curl_share_init>(static_cast<CURLSH*>(nullptr));
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    return forward<&Api::curl_share_cleanup>(CURLSHE_INVALID, share);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLSHcode rc = net::with_share_argument(option, args, [&](auto value) {
        return forward<&Api::curl_share_setopt>(CURLSHE_INVALID, share, option, value);
    });
    va_end(args);
    return rc;
}

const char* curl_share_strerror(CURLSHcode code) {
    return forward<&Api::curl_share_strerror>(net::kUnavailable, code);
}

CURLU* curl_url() {
    return forward<&Api::curl_url>(static_cast<CURLU*>(nullptr));
}

void curl_url_cleanup(CURLU* url) {
    forward_void<&Api::curl_url_cleanup>(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned flags) {
    return forward<&Api::curl_url_set>(CURLUE_BAD_HANDLE, url, part, content, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned flags) {
    return forward<&Api::curl_url_get>(CURLUE_BAD_HANDLE, url, part, content, flags);
}

const char* curl_url_strerror(CURLUcode code) {
    return forward<&Api::curl_url_strerror>(net::kUnavailable, code);
}

} // extern "C"
#pragma GCC visibility pop
