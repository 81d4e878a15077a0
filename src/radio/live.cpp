#include "radio/live.hpp"
#include "base/uri.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace radio {

// taken collects the ids accepted so far across one list, so the first channel with an id wins and
// later ones are dropped.
std::optional<LiveChannel> read_live_channel(const kbox::Json& channel,
                                             std::set<std::string>& taken) {
    auto link = kbox::read_channel_link(channel, "tv");
    if (!link)
        return std::nullopt;

    LiveChannel c;
    auto status = channel.find("status");
    c.status = status != channel.end() && *status == "off-air" ? "down" : "ok";
    // Keeps the low 32 bits: 4294967297 becomes 1. A missing number stays at the value
    // number_channels fills in.
    if (auto no = kbox::json_unsigned(channel, "no"))
        c.number = static_cast<std::uint32_t>(*no & 0xFFFF'FFFFu);
    c.category = kbox::json_text(channel, "group").value_or("");
    if (auto logo = kbox::json_text(channel, "logo"); logo && uri::is_http_address(*logo))
        c.logo = std::move(logo);
    c.now = kbox::json_text(channel, "now");
    // The id is claimed only after the link was read, so an entry without a usable stream does not
    // block a later one with the same id.
    if (!taken.insert(link->id).second)
        return std::nullopt;
    c.id = std::move(link->id);
    c.name = std::move(link->name);
    c.stream_url = std::move(link->stream_url);
    return c;
}

// Zero means unnumbered. Such channels continue after the highest number in the list, in list
// order: 3, 0, 7, 0 becomes 3, 8, 7, 9.
void number_channels(std::vector<LiveChannel>& channels) {
    constexpr std::uint64_t kHighest = 0xFFFF'FFFFu;
    std::uint64_t max = 0;
    for (const LiveChannel& c : channels)
        max = std::max<std::uint64_t>(max, c.number);
    for (LiveChannel& c : channels) {
        if (c.number != 0)
            continue;
        // max is 64 bits wide, so the addition cannot wrap. At the 32-bit limit it stops, and
        // further channels share that highest number.
        max = std::min(max + 1, kHighest);
        c.number = static_cast<std::uint32_t>(max);
    }
}

std::vector<LiveChannel> live_channel_list(const kbox::Json& answer) {
    std::vector<LiveChannel> channels;
    std::set<std::string> taken;
    for (const kbox::Json* object : kbox::object_items(answer, "channels"))
        if (auto c = read_live_channel(*object, taken))
            channels.push_back(std::move(*c));
    // Numbering waits until the whole list is read, because the highest number may come last.
    number_channels(channels);
    return channels;
}

nlohmann::ordered_json live_channels_json(const std::vector<LiveChannel>& channels) {
    auto out = nlohmann::ordered_json::array();
    for (const LiveChannel& c : channels) {
        nlohmann::ordered_json o = {{"id", c.id},
                                    {"number", c.number},
                                    {"name", c.name},
                                    {"category", c.category},
                                    {"streamUrl", c.stream_url}};
        // Absent values are left out of the object, not written as null.
        if (c.logo)
            o["logo"] = *c.logo;
        if (c.now)
            o["now"] = *c.now;
        o["status"] = c.status;
        out.push_back(std::move(o));
    }
    return out;
}

void live_channels(const kbox::State& kbox, kbox::Done<nlohmann::ordered_json> done) {
    kbox::channels(kbox, "tv", [done = std::move(done)](kbox::Result<kbox::Answer> answer) {
        if (!answer)
            return done(std::unexpected(answer.error()));
        done(live_channels_json(live_channel_list(**answer)));
    });
}

} // namespace radio

namespace kbox {
namespace {

using namespace std::chrono_literals;

// Must stay equal to the prefix that channel_stream_url writes, or its links would be refused
// here.
constexpr std::string_view kChannelLink = "kbox://channel/";
constexpr auto kDefaultStreamLifetime = 510s;
constexpr std::uint64_t kMargin = 90;

// Takes 90 s off so that a stored address is dropped before it runs out: 100 gives 10 s, and 90 or
// less gives 0 s. The test comes first because the unsigned subtraction would wrap, and the cap is
// applied before the conversion to signed seconds.
std::chrono::seconds lifetime_of(std::uint64_t expires_in) {
    if (expires_in < kMargin)
        return 0s;
    auto left = expires_in - kMargin;
    auto longest = static_cast<std::uint64_t>(kLongestStreamLifetime.count());
    return std::chrono::seconds(std::min(left, longest));
}

// Finds the top-level "expiresIn" and tells an integer of any length from every other value.
class ExpiresReader : public nlohmann::json_sax<Json> {
  public:
    // Stays at the default when no "expiresIn" is found. If the key occurs twice at the top level,
    // the later value counts.
    std::chrono::seconds lifetime = kDefaultStreamLifetime;

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t n) override {
        return n < 0 ? other() : set(lifetime_of(static_cast<std::uint64_t>(n)));
    }
    bool number_unsigned(number_unsigned_t n) override { return set(lifetime_of(n)); }
    // The parser also reports integers too long for 64 bits here, with their original text. Digits
    // alone mean such an integer and give the longest lifetime; 1.5, 1e3 or a negative one give
    // the default.
    bool number_float(number_float_t, const string_t& raw) override {
        bool integer =
            !raw.empty() && std::ranges::all_of(raw, [](char c) { return c >= '0' && c <= '9'; });
        return integer ? set(kLongestStreamLifetime) : other();
    }
    bool string(string_t&) override { return other(); }
    bool binary(binary_t&) override { return other(); }
    bool start_object(std::size_t) override {
        // Settles a pending "expiresIn" whose value is an object before the depth changes, so the
        // keys inside cannot be taken for its value.
        other();
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Depth 1 is the outermost object, so in {"a":{"expiresIn":5}} the key is ignored.
        pending_ = depth_ == 1 && k == "expiresIn";
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        other();
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Stops the parse; the lifetime found up to then stays.
        return false;
    }

  private:
    // The value callbacks all end here, which clears pending_ after one value. Returning true lets
    // the parser go on.
    bool set(std::chrono::seconds value) {
        if (pending_)
            lifetime = value;
        pending_ = false;
        return true;
    }
    bool other() { return set(kDefaultStreamLifetime); }

    int depth_ = 0;
    bool pending_ = false;
};

} // namespace

std::chrono::seconds stream_lifetime(std::string_view answer_text) {
    ExpiresReader reader;
    Json::sax_parse(answer_text, &reader);
    return reader.lifetime;
}

// Without fresh, a stored address is used until it expires. With fresh the lookup is skipped, but
// the new address is still stored for later calls.
void resolve(const State& state, std::string link, bool fresh, Done<std::string> done) {
    if (link.size() < kChannelLink.size() || !link.starts_with(kChannelLink))
        return done(std::unexpected(message(Message::BadAddress)));
    std::string_view rest = std::string_view(link).substr(kChannelLink.size());
    std::string id = percent_decode(rest.substr(0, rest.find_first_of("?#")));
    // Checked on the decoded id, so "%2E%2E" is refused just like "..". The encoded form goes into
    // the path; the decoded one is the key of the stored streams.
    auto segment = path_segment(id);
    if (!segment)
        return done(std::unexpected(message(Message::BadAddress)));
    if (!fresh) {
        auto now = state->now();
        std::optional<std::string> kept;
        {
            std::lock_guard lock(state->streams_mutex);
            if (auto it = state->streams.find(id);
                it != state->streams.end() && now < it->second.expires)
                kept = it->second.url;
        }
        if (kept)
            return done(std::move(*kept));
    }
    std::string path = fmt::format("/channels/{}/stream", *segment);
    // Uses fetch and not get, because stream_lifetime needs the raw text as well as the parsed
    // value.
    fetch(state, path, {},
          [state, id = std::move(id), path, done = std::move(done)](Result<std::string> text) {
              if (!text)
                  return done(std::unexpected(text.error()));
              auto answer = parse_answer(path, *text);
              if (!answer)
                  return done(std::unexpected(answer.error()));
              if (!(*answer)->is_object())
                  return done(std::unexpected(message(Message::BadAnswer)));
              auto url = json_text(**answer, "url");
              if (!url || !uri::is_http_address(*url))
                  return done(std::unexpected(message(Message::NoStream)));
              // Counted from the arrival of the answer. A lifetime of 0 s stores an entry that has
              // already expired, so the next call asks again.
              auto expires = state->now() + stream_lifetime(*text);
              {
                  std::lock_guard lock(state->streams_mutex);
                  state->streams.insert_or_assign(id, KboxState::CachedStream{expires, *url});
              }
              done(std::move(*url));
          });
}

} // namespace kbox
