// Station records: the KBOX and Radio Browser mappings, the strict directory reader, the
// name key and the JSON form.
#include <array>

#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "radio/radio.hpp"

namespace json {

// An object by its keys, or an array of the ten values in declaration order.
template <> struct Codec<radio::RbStation> {
    // The order of this table is part of the format: the array form reads its value i with field
    // i, so moving an entry would put values into the wrong members.
    static const Record<radio::RbStation>& record() {
        using radio::RbStation;
        static const Record<RbStation> table{
            "RbStation",
            {field("stationuuid", &RbStation::stationuuid), field("name", &RbStation::name),
             field("url", &RbStation::url), field("url_resolved", &RbStation::url_resolved),
             field("homepage", &RbStation::homepage), field("favicon", &RbStation::favicon),
             field("tags", &RbStation::tags), field("countrycode", &RbStation::countrycode),
             field("codec", &RbStation::codec), field("bitrate", &RbStation::bitrate)}};
        return table;
    }

    static Status read(Source& src, radio::RbStation& out) {
        // The type of the next value picks the form; anything but an object or an array is an
        // error.
        auto type = src.peek();
        if (!type)
            return std::unexpected(type.error());
        if (*type == Type::Object)
            return read_record(src, record(), out);
        if (*type != Type::Array)
            return std::unexpected(src.invalid_type("struct RbStation"));
        const auto& fields = record().fields;
        // A shorter array is accepted: three values fill stationuuid, name and url, and the other
        // fields stay as they were. An eleventh value arrives with i = 10 and fails the read.
        return for_each_element(src, [&](std::size_t i) -> Status {
            if (i >= fields.size())
                return std::unexpected(src.located("invalid length, expected at most 10 values"));
            return fields[i].read(src, out);
        });
    }
};

} // namespace json

namespace radio {
namespace {

// The order must match the Message enum, because message() uses the enum value as the index.
constexpr auto kMessages = std::to_array<i18n::LocalizedText>({
    i18n::msg::radio::bad_list,
    i18n::msg::radio::list_failed,
});

// Station::source is a view, so it must point at text that outlives each station; these constants
// do.
constexpr std::string_view kSourceKbox = "kbox";
constexpr std::string_view kSourceBrowser = "radio-browser";

// Just the two given spellings count; "MHZ" is not taken as a unit.
bool ends_with_unit(std::string_view text, std::string_view upper, std::string_view lower) {
    return text.size() >= 3 && (text.ends_with(upper) || text.ends_with(lower));
}

std::optional<std::string> non_blank_of(const std::optional<std::string>& text) {
    return text ? non_blank(*text) : std::nullopt;
}

// Only http and https addresses are taken from a directory.
std::optional<std::string> stream_of(const std::optional<std::string>& text) {
    auto url = non_blank_of(text);
    if (url && uri::is_http_address(*url))
        return url;
    return std::nullopt;
}

// Empty pieces are skipped, so ",, jazz,pop" gives "jazz". Text of commas and blanks alone gives
// none.
std::optional<std::string> first_tag(const std::optional<std::string>& tags) {
    if (!tags)
        return std::nullopt;
    std::string_view rest = *tags;
    while (true) {
        std::size_t comma = rest.find(',');
        // For the last piece comma is npos, and substr then takes all that is left.
        if (auto piece = non_blank(rest.substr(0, comma)))
            return piece;
        if (comma == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
}

} // namespace

std::string message(Message which) {
    return i18n::localize(kMessages[static_cast<std::size_t>(which)]);
}

std::optional<std::string> non_blank(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// MHz is the implied unit and is removed, while kHz is kept with one space before it: "91.9 MHz"
// becomes "91.9" and "603kHz" becomes "603 kHz". Text without a known unit is returned unchanged.
std::string normalise_frequency(std::string_view freq) {
    if (ends_with_unit(freq, "MHz", "mhz"))
        return std::string(text::trim(freq.substr(0, freq.size() - 3)));
    if (ends_with_unit(freq, "kHz", "khz"))
        return fmt::format("{} kHz", text::trim(freq.substr(0, freq.size() - 3)));
    return std::string(freq);
}

std::optional<Station> from_kbox_channel(const kbox::Json& channel, std::set<std::string>& taken) {
    // A channel without a status, or with any other value, is kept.
    if (auto status = channel.find("status"); status != channel.end() && *status == "off-air")
        return std::nullopt;
    auto link = kbox::read_channel_link(channel, "radio");
    if (!link)
        return std::nullopt;

    Station s;
    s.source = kSourceKbox;
    if (auto freq = kbox::json_text(channel, "freq"))
        s.frequency = normalise_frequency(*freq);
    // This group name is Korean for "radio", which tells nothing about the genre of a radio
    // station, so it is left out.
    if (auto group = kbox::json_text(channel, "group"); group && *group != "라디오")
        s.genre = std::move(group);
    if (auto logo = kbox::json_text(channel, "logo"); logo && uri::is_http_address(*logo))
        s.favicon = std::move(logo);
    s.now = kbox::json_text(channel, "now");
    // insert copies the id, so it can still be moved into the station below. A repeated id drops
    // the later channel.
    if (!taken.insert(link->id).second)
        return std::nullopt;
    s.id = std::move(link->id);
    s.name = std::move(link->name);
    s.stream_url = std::move(link->stream_url);
    return s;
}

Stations from_kbox_channels(const kbox::Json& answer) {
    Stations stations;
    std::set<std::string> taken;
    for (const kbox::Json* channel : kbox::object_items(answer, "channels"))
        if (auto s = from_kbox_channel(*channel, taken))
            stations.push_back(std::move(*s));
    return stations;
}

namespace {

// The page keeps favourites and hidden stations by id, and two directory entries can share one
// (a stream address named twice, a repeated uuid): the first keeps it, a later one gets an id
// of its own that stays the same on the next fetch.
void take_unique_id(Station& station, std::unordered_set<std::string>& ids) {
    // The new id is hashed from the old one and the name, and hashed again while it is still
    // taken. It depends only on the entry and the ids before it, with nothing random involved.
    while (!ids.insert(station.id).second)
        station.id = hash::fnv1a64_key(station.id + '\n' + station.name);
}

} // namespace

Result<std::vector<RbStation>> read_rb_list(std::string_view text) {
    json::TextSource src(text, {.values = json::kOutsideValues});
    std::vector<RbStation> list;
    // The directory is asked for at most 80: a list far longer is no answer to that.
    if (auto s = json::read_elements(src, list, json::ArrayCap{kMaxDirectoryStations, "stations"});
        !s)
        return std::unexpected(s.error());
    // A failure here refuses the whole answer, although its elements have already been read.
    if (auto s = src.finish(); !s)
        return std::unexpected(s.error());
    return list;
}

std::optional<Station> from_rb_station(RbStation&& e, std::unordered_set<std::string>& names) {
    auto name = non_blank_of(e.name);
    if (!name)
        return std::nullopt;
    // The resolved address is preferred; the plain one is used when the first is missing, blank or
    // not http or https.
    auto url = stream_of(e.url_resolved);
    if (!url)
        url = stream_of(e.url);
    if (!url)
        return std::nullopt;
    // The name is claimed after the address checks, so an entry without a usable stream does not
    // block a later one of the same name. The parameter does not hide the namespace here, since
    // lookup before "::" ignores variables.
    if (!names.insert(names::fold_name(*name)).second)
        return std::nullopt;

    Station s;
    s.source = kSourceBrowser;
    auto uuid = non_blank_of(e.stationuuid);
    // The hash must be taken before url is moved into stream_url below. An entry without a uuid
    // thus keeps its id as long as its address stays the same.
    s.id = uuid ? std::move(*uuid) : hash::fnv1a64_key(*url);
    s.name = std::move(*name);
    s.stream_url = std::move(*url);
    s.genre = first_tag(e.tags);
    s.country = non_blank_of(e.countrycode);
    s.favicon = non_blank_of(e.favicon);
    s.homepage = non_blank_of(e.homepage);
    s.codec = non_blank_of(e.codec);
    // Zero, negative and NaN values fail this comparison and leave the bitrate out. The upper
    // limit keeps the conversion in range, as a larger double would be undefined behaviour;
    // fractions are cut, so 128.7 gives 128.
    if (e.bitrate && *e.bitrate > 0.0)
        s.bitrate = static_cast<std::uint32_t>(std::min(*e.bitrate, 4294967295.0));
    return s;
}

Result<Stations> parse_rb_list(std::string_view text) {
    auto list = read_rb_list(text);
    if (!list) {
        // The exact parse error goes to the log, while the caller gets the localised message.
        qlog::warn(kLogTarget, "radio-browser JSON: {}", list.error());
        return std::unexpected(message(Message::BadList));
    }
    Stations stations;
    // This is an upper bound, since elements can still be dropped.
    stations.reserve(list->size());
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> ids;
    for (RbStation& element : *list)
        if (auto s = from_rb_station(std::move(element), names)) {
            // Ids are settled after the filter, so a dropped element does not use one up. Unlike a
            // repeated name, a repeated id does not cost the station its place.
            take_unique_id(*s, ids);
            stations.push_back(std::move(*s));
        }
    return stations;
}

nlohmann::ordered_json stations_json(const Stations& stations) {
    auto out = nlohmann::ordered_json::array();
    for (const Station& s : stations) {
        nlohmann::ordered_json o = {
            {"id", s.id}, {"name", s.name}, {"streamUrl", s.stream_url}, {"source", s.source}};
        // The generic parameter lets one helper take both the text fields and the numeric bitrate.
        // An empty field leaves its key out instead of writing null.
        auto put = [&](const char* key, const auto& value) {
            if (value)
                o[key] = *value;
        };
        put("frequency", s.frequency);
        put("genre", s.genre);
        put("country", s.country);
        put("favicon", s.favicon);
        put("homepage", s.homepage);
        put("codec", s.codec);
        put("bitrate", s.bitrate);
        put("now", s.now);
        out.push_back(std::move(o));
    }
    return out;
}

} // namespace radio
