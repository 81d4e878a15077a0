// The feed reader and its date, duration and HTML readers, on outside bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "podcast/podcast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty() && bytes[0] == '\x01') {
        auto rest = bytes.substr(1);
        (void)podcast::parse_date(rest);
        if (!std::isfinite(podcast::parse_duration(rest)))
            std::abort();
        if (auto text = podcast::html_to_text(rest);
            unicode::is_valid_utf8(rest) && !unicode::is_valid_utf8(text))
            std::abort();
        return 0;
    }
    // With a base, so that relative addresses are resolved too.
    auto feed = podcast::parse_rss(bytes, "https://fuzz.test/a/b/feed.xml?x=1");
    if (!feed)
        return 0;
    // Everything taken from a feed is valid UTF-8 with finite durations, newest first.
    if (!unicode::is_valid_utf8(feed->title) || !unicode::is_valid_utf8(feed->description) ||
        feed->episodes.size() > podcast::kMaxEpisodes)
        std::abort();
    for (std::size_t i = 0; i < feed->episodes.size(); ++i) {
        const auto& e = feed->episodes[i];
        if (!unicode::is_valid_utf8(e.id) || !unicode::is_valid_utf8(e.title) ||
            !unicode::is_valid_utf8(e.audio_url) || !unicode::is_valid_utf8(e.description) ||
            !std::isfinite(e.duration))
            std::abort();
        if (i > 0 && feed->episodes[i - 1].pub_date < e.pub_date)
            std::abort();
    }
    return 0;
}
