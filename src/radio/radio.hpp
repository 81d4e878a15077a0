#pragma once
// Radio stations from the KBOX partner and the Radio Browser directory: the records, their
// readers, the station list with its fallback, and radio search.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/names.hpp"
#include "radio/kbox.hpp"
#include "radio/states.hpp"

namespace radio {

inline constexpr std::string_view kLogTarget = "radio";
inline constexpr std::string_view kBrowserBase = "https://de1.api.radio-browser.info/json";
inline constexpr std::string_view kBrowserVariable = "QUEN_RADIO_BROWSER";

using Stations = std::vector<Station>;
template <class T> using Result = kbox::Result<T>;
template <class T> using Done = kbox::Done<T>;

// One element of a Radio Browser list (an object, or an array of these ten in order).
struct RbStation {
    std::optional<std::string> stationuuid;
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::optional<std::string> url_resolved;
    std::optional<std::string> homepage;
    std::optional<std::string> favicon;
    std::optional<std::string> tags;
    std::optional<std::string> countrycode;
    std::optional<std::string> codec;
    std::optional<double> bitrate;
};

enum class Message { BadList, ListFailed };
std::string message(Message which);

// The text trimmed of Unicode white space; none when nothing is left.
std::optional<std::string> non_blank(std::string_view text);
// A KBOX "freq" text (trimmed, not empty) with its MHz or kHz unit normalised.
std::string normalise_frequency(std::string_view freq);

// One KBOX radio channel as a station; none when it is skipped. `taken` holds the ids of
// the stations of this list so far.
std::optional<Station> from_kbox_channel(const kbox::Json& channel, std::set<std::string>& taken);
Stations from_kbox_channels(const kbox::Json& answer);

// A directory answer holds at most this many stations; a longer one is refused whole.
inline constexpr std::size_t kMaxDirectoryStations = 1'000;
// The strict read of a Radio Browser answer into its elements.
Result<std::vector<RbStation>> read_rb_list(std::string_view text);
// One element as a station; `names` holds the name keys of this list so far.
std::optional<Station> from_rb_station(RbStation&& element, std::unordered_set<std::string>& names);
// A whole answer as stations, or "Invalid radio list format" (logged).
Result<Stations> parse_rb_list(std::string_view text);

nlohmann::ordered_json stations_json(const Stations& stations);

// The directory's base address: the state's, QUEN_RADIO_BROWSER, else the built-in one.
std::string browser_base(const RadioState& state);

// The KBOX radio channels as stations (600 s answer cache).
void kbox_stations(const kbox::State& kbox, Done<Stations> done);
// KBOX first; Radio Browser's 80 most clicked "KR" stations when KBOX fails or lists none,
// kept for six hours.
void station_list(const kbox::State& kbox, const std::shared_ptr<RadioState>& radio,
                  Done<Stations> done);
// KBOX stations whose name holds the query, then Radio Browser's finds not named alike.
void search(const kbox::State& kbox, const std::shared_ptr<RadioState>& radio, std::string query,
            std::optional<std::string> country, Done<Stations> done);

} // namespace radio
