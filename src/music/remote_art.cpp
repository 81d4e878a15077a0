#include "music/remote_art.hpp"

#include <charconv>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/rt.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "music/art.hpp"
#include "music/image.hpp"
#include "net/http.hpp"
#include "net/net.hpp"
#include "shell/scheme.hpp"

namespace music {
namespace {

using Responder = std::shared_ptr<shell::SchemeResponder>;

// A reduced picture, or the refusal of one (empty bytes): a picture that is too large or
// is no picture stays refused without another fetch.
struct Picture {
    std::string bytes;
    bool png = false;
};

// Per-entry bookkeeping on top of the bytes, so refusals count too.
constexpr std::size_t kEntryOverhead = 128;

class PictureCache {
  public:
    // The cached picture; or none, after which the caller fetches (`fetch` true) or waits
    // for the fetch already running for the key (`fetch` false).
    std::optional<Picture> find_or_wait(const std::string& key, const Responder& responder,
                                        bool& fetch) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return it->second->second;
        }
        auto [pending, fresh] = pending_.try_emplace(key);
        pending->second.push_back(responder);
        fetch = fresh;
        return std::nullopt;
    }

    // Keeps the picture (unless `keep` is false) and hands back everyone waiting for it.
    std::vector<Responder> finish(const std::string& key, const Picture& picture, bool keep) {
        std::lock_guard lock(mutex_);
        if (keep && !index_.contains(key)) {
            order_.emplace_front(key, picture);
            index_.emplace(key, order_.begin());
            bytes_ += cost(order_.front());
            while (bytes_ > kRemoteCacheBytes && order_.size() > 1) {
                bytes_ -= cost(order_.back());
                index_.erase(order_.back().first);
                order_.pop_back();
            }
        }
        auto waiting = std::move(pending_[key]);
        pending_.erase(key);
        return waiting;
    }

  private:
    using Entry = std::pair<std::string, Picture>;
    static std::size_t cost(const Entry& e) {
        return e.first.size() + e.second.bytes.size() + kEntryOverhead;
    }

    std::mutex mutex_; // guards order_, index_, bytes_ and pending_
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::vector<Responder>> pending_;
};

PictureCache& cache() {
    static PictureCache instance;
    return instance;
}

shell::SchemeResponse found(const Picture& picture) {
    const char* type = picture.png ? "image/png" : "image/jpeg";
    // Outside pictures may change: the web view keeps them a day, the cache for the run.
    return {.status = 200,
            .content_type = type,
            .headers = {{"Access-Control-Allow-Origin", "*"},
                        {"Content-Type", type},
                        {"Cache-Control", "public, max-age=86400"}},
            .body = picture.bytes};
}

void answer(const std::vector<Responder>& responders, const Picture& picture) {
    for (const auto& r : responders) {
        if (r->answered())
            continue;
        r->respond(picture.bytes.empty() ? art_missing() : found(picture));
    }
}

void finish(const std::string& key, const Picture& picture, bool keep) {
    answer(cache().finish(key, picture, keep), picture);
}

// Decoding on the blocking pool; a picture that does not decode or lies above the pixel cap
// (read from its header) is kept as refused.
void reduce(std::string key, std::string body, unsigned bucket) {
    rt::spawn_blocking([key = std::move(key), body = std::move(body), bucket] {
        Picture picture;
        try {
            if (auto out = image::fitted(body, static_cast<int>(bucket)))
                picture = {std::move(out->bytes), out->png};
        } catch (...) {
            // Out of memory or a decoder fault: not kept, a later request tries again.
            return finish(key, {}, false);
        }
        finish(key, picture, true);
    });
}

void fetched(std::string key, unsigned bucket, net::Outcome<net::Response> outcome) {
    if (!outcome) {
        const net::Failure& f = outcome.error();
        // Too large, or refused by the server: kept. A lost connection may mend: not kept.
        const bool answered = f.body_too_large || (f.head && f.head->status >= 300);
        return finish(key, {}, answered);
    }
    if (outcome->head.status < 200 || outcome->head.status > 299)
        return finish(key, {}, true);
    reduce(std::move(key), std::move(outcome->body), bucket);
}

// Spaces and control characters never belong in an address; curl would read some of them as
// the end of one.
bool printable(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

std::optional<RemoteRequest> parse_remote_uri(std::string_view uri) {
    if (!uri.starts_with(kRemoteRoot))
        return std::nullopt;
    std::string_view rest = uri.substr(kRemoteRoot.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::uint32_t size = 0;
    const std::string_view digits = rest.substr(0, slash);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    std::string url = text::percent_decode(rest.substr(slash + 1));
    const auto after_scheme = uri::http_rest(url);
    if (url.size() > kRemoteAddressCap || !after_scheme || after_scheme->empty() || !printable(url))
        return std::nullopt;
    return RemoteRequest{std::move(url), size_bucket(size)};
}

void serve_remote_art(std::string_view uri, Responder responder) {
    auto request = parse_remote_uri(uri);
    if (!request)
        return responder->respond(art_missing());
    std::string key = std::to_string(request->bucket) + ' ' + request->url;
    bool fetch = false;
    if (auto picture = cache().find_or_wait(key, responder, fetch))
        return answer({responder}, *picture);
    if (!fetch)
        return;
    try {
        net::Request get;
        get.url = request->url;
        get.max_body = kRemotePictureByteCap;
        net::client()->start(std::move(get), [key, bucket = request->bucket](auto outcome) {
            fetched(key, bucket, std::move(outcome));
        });
    } catch (...) {
        finish(key, {}, false);
    }
}

} // namespace music
