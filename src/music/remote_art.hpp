#pragma once
// Pictures from outside (station and channel logos, podcast and episode artwork) fetched by
// the backend and handed to the web view through the cover scheme, checked from their header
// and reduced to the size the page shows, so the web view never decodes an outside picture.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class SchemeResponder;
}

namespace music {

// "voduzer://remote/<size>/<the percent-encoded http or https address>".
inline constexpr std::string_view kRemoteRoot = "voduzer://remote/";
// A remote picture's body is cut off past this: logos are a few hundred KB and podcast
// artwork (3000 px) a few MB; an endless answer never fills the memory.
inline constexpr std::uint64_t kRemotePictureByteCap = std::uint64_t{16} << 20;
// Addresses longer than this are refused; real ones stay under 2 KB.
inline constexpr std::size_t kRemoteAddressCap = 8192;
// The reduced pictures kept for the run, most recently used first: a 96 px logo is a few
// tens of KB, so a list of hundreds scrolls back without a fetch.
inline constexpr std::size_t kRemoteCacheBytes = std::size_t{32} << 20;

struct RemoteRequest {
    std::string url;
    unsigned bucket = 320; // 96, 320 or 640, as the covers'
};
// None unless the address is http or https and within the cap.
std::optional<RemoteRequest> parse_remote_uri(std::string_view uri);

// Answers one scheme request, at once from the cache or once the fetch and the reduction are
// done; the fetch runs on the client's transfer thread and the decoding on the blocking pool.
void serve_remote_art(std::string_view uri, std::shared_ptr<shell::SchemeResponder> responder);

} // namespace music
