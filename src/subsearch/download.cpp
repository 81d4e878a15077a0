/*
 * Fetches one chosen subtitle from its provider and saves it. fetch_subtitle checks the provider's
 * reference and builds the request, and download then passes the bytes to the blocking pool, where
 * save_subtitle stores them. OpenSubtitles.com takes two requests, a POST that yields a link and
 * the fetch of that link. A failure at any step goes to the done callback and ends the chain.
 */
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "net/net.hpp"
#include "subsearch/subsearch.hpp"

namespace subsearch {
namespace {

constexpr std::string_view kGestdownPrefix = "/subtitles/download/";

bool all_digits(std::string_view s) {
    // True for an empty string as well, which parse_u64 then refuses.
    return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole string has to be one number in range: "12a" stops early, and 18446744073709551616
    // is one past the largest value, so both give nothing.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

void fetch(const std::shared_ptr<const net::Client>& client, net::Request request,
           std::string label, Done<std::string> done) {
    get_bytes(*client, std::move(request), std::move(label), std::move(done));
}

void fetch_oscom(std::shared_ptr<const net::Client> client, const std::string& reference,
                 const std::string& api_key, Done<std::string> done) {
    if (api_key.empty())
        return done(std::unexpected(cannot_open_text()));
    auto file_id = parse_u64(reference);
    if (!file_id)
        return done(std::unexpected(cannot_open_text()));
    net::Request r;
    r.method = "POST";
    r.url = oscom_base() + "/download";
    r.headers.push_back({"Api-Key", api_key, true});
    r.user_agent = user_agent();
    r.headers.push_back({"Accept", "application/json"});
    r.headers.push_back({"Content-Type", "application/json"});
    // The parsed value is sent rather than the text, so the id is a JSON number: "0042" goes out
    // as 42.
    r.body = json::compact(Json{{file_id_key(), *file_id}});
    // Copied before r is moved into the call, because the callback still needs it for the log.
    std::string label = r.url;
    get_json(*client, std::move(r), label,
             [client, label, done = std::move(done)](Result<Json> answer) {
                 if (!answer)
                     return done(std::unexpected(answer.error()));
                 const Json* link = nullptr;
                 if (answer->is_object())
                     if (auto it = answer->find("link"); it != answer->end())
                         link = &*it;
                 // A missing, non-string or empty link is reported to the user as the download
                 // limit, and what json_message makes of the answer goes to the log.
                 if (!link || !link->is_string() || link->get_ref<const std::string&>().empty()) {
                     qlog::warn(kLogTarget, "{}: no link ({})", label, json_message(*answer));
                     return done(std::unexpected(download_limit_text()));
                 }
                 const std::string& address = link->get_ref<const std::string&>();
                 // Only web links are fetched; anything else would reach past the service.
                 if (!uri::is_http_address(address))
                     return done(std::unexpected(cannot_open_text()));
                 // A fresh request with nothing but the address: the link may name another host,
                 // and the API key is not sent there.
                 net::Request file;
                 file.url = address;
                 fetch(client, std::move(file), "OpenSubtitles.com file", std::move(done));
             });
}

} // namespace

void fetch_subtitle(std::shared_ptr<const net::Client> client, const SubResult& result,
                    const std::string& api_key, Done<std::string> done) {
    if (!client)
        client = net::client();
    const std::string& ref = result.download;
    switch (result.provider) {
    case Provider::Gestdown: {
        // The reference is a path that gets appended to gestdown_base(), not a full address.
        if (ref.size() < 20 || !ref.starts_with(kGestdownPrefix))
            return done(std::unexpected(cannot_open_text()));
        net::Request r;
        r.url = gestdown_base() + ref;
        std::string label = r.url;
        return fetch(client, std::move(r), std::move(label), std::move(done));
    }
    case Provider::Oscom:
        if (!all_digits(ref))
            return done(std::unexpected(cannot_open_text()));
        return fetch_oscom(std::move(client), ref, api_key, std::move(done));
    case Provider::Osorg: {
        std::string host = osorg_download_host();
        // The slash after the host belongs to the test. Without it a longer host name that merely
        // begins with this one would pass.
        if (!ref.starts_with("https://" + host + "/") && !ref.starts_with("http://" + host + "/"))
            return done(std::unexpected(cannot_open_text()));
        net::Request r;
        // Both schemes are accepted above, but the request goes out over https.
        r.url = text::replace_all(ref, "http://", "https://");
        r.user_agent = "TemporaryUserAgent";
        std::string label = r.url;
        return fetch(client, std::move(r), std::move(label), std::move(done));
    }
    }
}

void download(DownloadInput input, Done<Ordered> done) {
    // The callbacks run after this function has returned, so they share one heap copy of the input
    // that lives as long as they do.
    auto shared = std::make_shared<DownloadInput>(std::move(input));
    fetch_subtitle(
        shared->client, shared->result, shared->api_key,
        [shared, done = std::move(done)](Result<std::string> bytes) mutable {
            if (!bytes)
                return done(std::unexpected(bytes.error()));
            // Unpacking, decoding and writing are blocking work.
            auto body = std::make_shared<std::string>(std::move(*bytes));
            // The body is held by pointer, so copying the closure does not copy the subtitle. From
            // here done is called from the pool's task, while a failed fetch calls it from the
            // fetch callback.
            rt::spawn_blocking([shared, body, done = std::move(done)] {
                auto saved = save_subtitle(*body, shared->result, shared->media,
                                           shared->beside_media, shared->fallback_folder);
                if (!saved)
                    return done(std::unexpected(saved.error()));
                std::string path = uri::path_text(saved->native());
                qlog::info(kLogTarget, "subtitle saved: {}", path);
                done(Ordered{
                    {"path", path}, {"lang", shared->result.lang}, {"title", shared->result.name}});
            });
        });
}

} // namespace subsearch
