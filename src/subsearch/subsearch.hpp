#pragma once
// Subtitle search: release names into title, year, season and episode; three providers asked
// at once and their results ranked; the chosen subtitle fetched, unpacked, decoded and saved.
// Nothing lives on between calls.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "net/http.hpp"

namespace subsearch {

inline constexpr std::string_view kLogTarget = "subsearch";

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
template <class T> using Result = std::expected<T, std::string>;
template <class T> using Done = std::function<void(Result<T>)>;

// ---- Release names ----------------------------------------------------------------------

struct Parsed {
    std::string title;
    std::optional<std::uint16_t> year;
    std::optional<std::uint32_t> season;
    std::optional<std::uint32_t> episode;
    bool operator==(const Parsed&) const = default;
};

Parsed parse_name(std::string_view name);
std::optional<std::uint32_t> small_number(std::string_view text);
// Keys title, year, season, episode; absent numbers as null.
Ordered parsed_json(const Parsed& parsed);
// The search text the probe suggests for a parsed name.
std::string probe_query(const Parsed& parsed);
// The probe answer: query, parsed, local.
Ordered probe(std::string_view media);

// Pieces of 2 bytes or more between characters that are not letters or digits, lower-cased.
std::vector<std::string> release_tokens(std::string_view text);

// ---- Results ----------------------------------------------------------------------------

enum class Provider : std::uint8_t { Osorg, Oscom, Gestdown };
std::string_view provider_text(Provider provider);

struct SubResult {
    std::string id;
    Provider provider = Provider::Osorg;
    std::string name;
    std::string title;
    std::optional<std::uint16_t> year;
    std::optional<std::uint32_t> season;
    std::optional<std::uint32_t> episode;
    std::string lang;
    std::string format;
    std::uint64_t downloads = 0;
    float rating = 0;
    bool hash_match = false;
    bool hi = false;
    std::string download;
    std::string encoding;
    double score = 0;

    static const json::Record<SubResult>& json_record();
};

// The compact answer form: every field, as its key, in declaration order.
Ordered result_json(const SubResult& result);
// The record as the page sends it back.
Result<SubResult> read_result(const Json& value);

struct Language {
    std::string_view code, legacy, rest;
};
extern const std::array<Language, 19> LANGUAGE_TABLE;

std::optional<std::string_view> legacy_lang_code(std::string_view code);
std::optional<std::string_view> oscom_lang_code(std::string_view code);
// Known codes in order, repeats dropped; "en" when none is left.
std::vector<std::string> normalize_langs(const std::vector<std::string>& langs);

struct MovieHash {
    std::string hash; // 16 lower-case hexadecimal digits
    std::uint64_t size = 0;
    bool operator==(const MovieHash&) const = default;
};

// Size plus the 64-bit little-endian words of the first and last 64 KiB. Regular files of at
// least 65,536 bytes only; reads at most 131,072 bytes.
std::optional<MovieHash> movie_hash(const std::filesystem::path& path);

struct SearchContext {
    Parsed parsed;
    std::vector<std::string> langs;
    std::string api_key;
    std::optional<MovieHash> movie_hash;
    std::shared_ptr<const net::Client> client;
};
using Context = std::shared_ptr<const SearchContext>;
using Results = std::vector<SubResult>;

// ---- Endpoints --------------------------------------------------------------------------

inline constexpr std::string_view OSCOM_API_BASE = "https://api.opensubtitles.com/api/v1";
inline constexpr std::string_view OSORG_SEARCH_BASE = "https://rest.opensubtitles.org/search";
inline constexpr std::string_view GESTDOWN_API_BASE = "https://api.gestdown.info";
inline constexpr std::string_view OSORG_DOWNLOAD_HOST = "dl.opensubtitles.org";

// Each base, or its override from QUEN_OPENSUBTITLES_API, QUEN_OPENSUBTITLES_LEGACY and
// QUEN_GESTDOWN_API (http or https, a trailing "/" dropped).
std::string oscom_base();
std::string osorg_base();
std::string gestdown_base();
// The host (and port, when the override names one) of the legacy download links.
std::string osorg_download_host();

// ---- Requests ---------------------------------------------------------------------------

inline constexpr std::uint64_t kJsonBodyLimit = 4ull << 20;
inline constexpr std::uint64_t kSubtitleBodyLimit = 16ull << 20;

// The longest text kept of each field of a provider's answer, cut there before it is copied
// or ranked: one answer may repeat a field into every result of every language.
// Release and file names: real ones stay under 200 bytes.
inline constexpr std::size_t kMaxNameBytes = 512;
// Show and film titles: real ones stay under 100 bytes.
inline constexpr std::size_t kMaxTitleBytes = 256;
// Provider ids of subtitles and shows: numbers or UUIDs.
inline constexpr std::size_t kMaxIdBytes = 64;
// Language codes, formats, encodings.
inline constexpr std::size_t kMaxCodeBytes = 32;
// Download addresses; a longer one is no link at all and drops its result.
inline constexpr std::size_t kMaxLinkBytes = 2048;
// The answer to the page holds at most this many results (the best ranked)...
inline constexpr std::size_t kAnswerLimit = 80;
// ...so it stays under this size: every text field at its bound, with room for the keys.
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;
static_assert(kAnswerLimit * (kMaxNameBytes + kMaxTitleBytes + 2 * kMaxIdBytes + 3 * kMaxCodeBytes +
                              kMaxLinkBytes + 512) <
              kMaxAnswerBytes);

std::string user_agent();
std::string file_id_key();
std::string json_message(const Json& value);
std::string send_error_text(const net::Failure& failure);
std::string download_limit_text();
std::string cannot_open_text();

void get_json(const net::Client& client, net::Request request, std::string label, Done<Json> done);
void get_bytes(const net::Client& client, net::Request request, std::string label,
               Done<std::string> done);

// ---- Providers --------------------------------------------------------------------------

std::optional<double> json_number(const Json* value);
std::optional<std::uint32_t> json_positive_u32(const Json& object, std::string_view member);
// Saturating float to count: NaN and negatives give 0.
std::uint64_t to_count(double value);
std::string lower_extension(std::string_view text);

std::optional<SubResult> read_oscom_item(const Json& item);
std::optional<SubResult> read_osorg_item(const Json& item);
std::optional<SubResult> read_gestdown_item(const Json& item, std::string_view show,
                                            std::uint32_t season, std::uint32_t episode,
                                            std::string_view lang);
// The requests the searches send (empty: no request).
std::optional<net::Request> oscom_request(const SearchContext& context);
std::optional<net::Request> osorg_request(const SearchContext& context, std::string_view lang,
                                          bool by_hash);

void search_oscom(Context context, Done<Results> done);
void search_osorg(Context context, std::string lang, bool by_hash, Done<Results> done);
void search_gestdown(Context context, Done<Results> done);

// ---- Search -----------------------------------------------------------------------------

// Steps after the fan-out: merge in creation order, filter, de-duplicate, score, rank.
Result<Results> aggregate(const SearchContext& context,
                          const std::vector<std::string>& media_tokens,
                          std::vector<Result<Results>> outcomes);
double score(const SubResult& result, const Parsed& parsed,
             const std::vector<std::string>& media_tokens);

struct SearchInput {
    std::string media;
    std::string query;
    std::vector<std::string> langs;
    std::string api_key;
    std::shared_ptr<const net::Client> client; // the shared client when empty
};
// Answers the JSON array of at most 80 results, or the first failure when every search failed.
void search(SearchInput input, Done<Ordered> done);

// ---- Download and saving ----------------------------------------------------------------

// Checks the reference, resolves the address and fetches the body.
void fetch_subtitle(std::shared_ptr<const net::Client> client, const SubResult& result,
                    const std::string& api_key, Done<std::string> done);

struct SaveLimits {
    std::uint64_t max_content = 16ull << 20;
    std::size_t max_entries = 256;
};
Result<std::filesystem::path> save_subtitle(std::string_view bytes, const SubResult& result,
                                            std::string_view media, bool beside_media,
                                            const std::filesystem::path& fallback_folder,
                                            const SaveLimits& limits = {});
std::string name_token(std::string_view text);

struct DownloadInput {
    std::string media;
    // `media` is a file the user opened: the subtitle goes beside it, else in fallback_folder.
    bool beside_media = false;
    SubResult result;
    std::string api_key;
    std::filesystem::path fallback_folder;
    std::shared_ptr<const net::Client> client;
};
// The SavedSubtitle answer: path, lang, title.
void download(DownloadInput input, Done<Ordered> done);

} // namespace subsearch
