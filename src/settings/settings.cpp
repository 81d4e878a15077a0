/*
 * Converts the settings record to and from JSON, forces its values into their allowed sets and
 * ranges, and ties it to its store. Changes, whether from settings_set or from staged keys at
 * exit, pass through apply_patch, which serializes the record, lays the patch over it, reads it
 * back and sanitizes it. The choice and range tables feed both sanitize and settings_facts, so the
 * two agree. manage_state has to run first, since it registers the SettingsState that staging,
 * saving and the commands share. Staged keys have a mutex of their own, apart from the record's
 * lock.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "platform/fonts.hpp"
#include "settings/kbox_key.hpp"
#include "shell/app.hpp"

namespace settings {
namespace {

using json::field;

// The fallback for rejected values. Its subFont is still the Windows family, whereas
// default_settings passes that through the font lookup.
const Settings kDefaults{};

// ---- Sanitizing tables -----------------------------------------------------------------

constexpr std::string_view kStartModes[] = {"ask", "home", "music", "radio", "player", "tv"};
constexpr std::string_view kThemes[] = {"midnight", "graphite", "ocean", "latte",
                                        "mist",     "plum",     "sage",  "system"};
constexpr std::string_view kKeymaps[] = {"quen", "potplayer"};
constexpr std::string_view kLanguages[] = {"ko", "en", "ja", "zh", "auto"};
constexpr std::string_view kWheels[] = {"seek", "volume"};
constexpr std::string_view kHwdecs[] = {"off", "auto"};
constexpr std::string_view kLiveClicks[] = {"full", "preview"};
constexpr std::string_view kSubDicts[] = {"off", "daum", "naver", "google"};

// `key` is read only by settings_facts and `member` only by sanitize_choice, so nothing here
// notices if an entry pairs the wrong two. The member's default must itself be in `allowed`,
// because it is written back without a check.
struct Choice {
    std::string_view key;
    std::string Settings::*member;
    std::span<const std::string_view> allowed;
};
constexpr auto kChoices = std::to_array<Choice>({
    {"startMode", &Settings::startMode, kStartModes},
    {"theme", &Settings::theme, kThemes},
    {"keymap", &Settings::keymap, kKeymaps},
    {"language", &Settings::language, kLanguages},
    {"wheel", &Settings::wheel, kWheels},
    {"hwdec", &Settings::hwdec, kHwdecs},
    {"liveClick", &Settings::liveClick, kLiveClicks},
    {"subDict", &Settings::subDict, kSubDicts},
});

// Both bounds are inclusive, and as with Choice the key serves settings_facts alone.
struct Range {
    std::string_view key;
    double Settings::*member;
    double lo, hi;
};
constexpr auto kRanges = std::to_array<Range>({
    {"volume", &Settings::volume, 0, 150},
    {"subtitleScale", &Settings::subtitleScale, 0.1, 5},
    {"subBorder", &Settings::subBorder, 0, 8},
    {"subPos", &Settings::subPos, 50, 100},
    {"autoplayDelay", &Settings::autoplayDelay, 0, 60},
});

// Steps carry no key and so do not appear in settings_facts; their shared limits, 0.1 to 600, are
// in sanitize_step.
struct Step {
    double Settings::*member;
    bool zero_allowed;
};
constexpr auto kSteps = std::to_array<Step>({
    {&Settings::seekStep, false},
    {&Settings::seekStepShort, false},
    {&Settings::seekStepLong, false},
    {&Settings::wheelStep, true},
});

using List = std::vector<std::string> Settings::*;
// Lists whose entries must be unique. `eq` is left out because equal gains in several bands are
// normal.
constexpr auto kLists = std::to_array<List>({
    &Settings::radioFavorites,
    &Settings::radioOrder,
    &Settings::podcastOrder,
    &Settings::stationHidden,
    &Settings::channelHidden,
    &Settings::liveFavorites,
    &Settings::folders,
    &Settings::musicFolders,
});

// These two limits count bytes, the value's in its compact JSON form; the third counts entries in
// one map.
constexpr std::size_t kEditKeyLimit = 200;
constexpr std::size_t kEditValueLimit = 400;
constexpr std::size_t kEditEntryLimit = 2000;

// U+0000–U+001F and U+007F–U+009F, in UTF-8.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        // U+0080–U+009F are encoded as C2 followed by 80–9F, so C2 85 is a control character while
        // C2 A0, the no-break space, is not.
        if (b == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F)
                return true;
        }
    }
    return false;
}

void sanitize_choice(Settings& s, const Choice& c) {
    const std::string& value = s.*c.member;
    // The match is exact and case-sensitive: a theme of "Ocean" becomes the default "midnight".
    if (std::find(c.allowed.begin(), c.allowed.end(), value) == c.allowed.end())
        s.*c.member = kDefaults.*c.member;
}

void sanitize_range(Settings& s, const Range& r) {
    double& v = s.*r.member;
    // Finiteness is tested first because clamp would let a NaN through. A volume of 180 becomes
    // 150, a NaN volume becomes 100.
    v = std::isfinite(v) ? std::clamp(v, r.lo, r.hi) : kDefaults.*r.member;
}

void sanitize_step(Settings& s, const Step& step) {
    double& v = s.*step.member;
    // Zero has to be let through here, as the 0.1 minimum below would turn it into the default.
    if (step.zero_allowed && v == 0)
        return;
    // Rounds to one decimal: 2.34 gives 23.4, then 23, then 2.3. 700 is cut to 600, while 0.05, a
    // negative or a NaN takes the default.
    v = std::isfinite(v) && v >= 0.1 ? std::round(std::min(v, 600.0) * 10) / 10
                                     : kDefaults.*step.member;
}

// The trimmed text when `valid` accepts it, else the default.
void sanitize_text(std::string& value, const std::string& fallback, auto valid) {
    // `trimmed` is a view into `value`, so a new string is built from it before `value` is
    // overwritten.
    std::string_view trimmed = text::trim(value);
    value = valid(trimmed) ? std::string(trimmed) : fallback;
}

// "auto", or a device as the engine names one: "driver/name", the driver in lower-case letters,
// digits and '_'. A ':' would open the device's options, where an ALSA plugin can name a file or
// a program to pipe into.
bool is_device_name(std::string_view t) {
    if (t == "auto")
        return true;
    const auto slash = t.find('/');
    // Both sides of the first slash must be non-empty: "/name" and "driver/" are refused.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == t.size())
        return false;
    // Only the part before the first slash is held to the narrow character set; the name after it
    // may contain spaces, capitals and more slashes.
    const auto driver = t.substr(0, slash);
    return t.size() <= 512 && !has_control(t) && t.find(':') == std::string_view::npos &&
           std::ranges::all_of(driver, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// Drops unwanted bytes instead of rejecting the whole key, so "ab cd" becomes "abcd". The limit
// counts the bytes kept, not those read.
void sanitize_key(std::string& key, std::size_t limit, auto keep) {
    std::string out;
    for (char c : key) {
        if (out.size() == limit)
            break;
        if (keep(static_cast<unsigned char>(c)))
            out += c;
    }
    key = std::move(out);
}

void sanitize_edits(std::map<std::string, Json>& edits) {
    // Oversized or non-object entries are dropped whole, since cutting one short would change its
    // key or break its JSON.
    std::erase_if(edits, [](const auto& entry) {
        const auto& [key, value] = entry;
        return key.size() > kEditKeyLimit || !value.is_object() ||
               json::compact(value).size() > kEditValueLimit;
    });
    // The map is sorted by key, so the surplus goes from the low end: with 2003 entries the three
    // smallest keys are lost, whatever their age.
    while (edits.size() > kEditEntryLimit)
        edits.erase(edits.begin());
}

void sanitize_eq(std::vector<double>& eq) {
    // Forces exactly kEqBands values: three gains are padded with seven zeros, and twelve lose
    // their last two. Code that reads `eq` after sanitize can then index each band.
    eq.resize(kEqBands, 0.0);
    for (double& v : eq)
        v = std::isfinite(v) ? std::clamp(v, kEqGainMin, kEqGainMax) : 0.0;
}

// Keeps the first occurrence of each item and the order of the rest: a, b, a, c becomes a, b, c.
void dedupe(std::vector<std::string>& list) {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> out;
    out.reserve(list.size());
    for (auto& item : list) {
        // Copied, not moved: `seen` holds views into the strings of `list`, which must stay intact
        // until the loop ends.
        if (seen.insert(item).second)
            out.push_back(item);
    }
    list = std::move(out);
}

bool is_hex(char c) {
    return text::hex_value(c) >= 0;
}

} // namespace

const json::Record<Settings>& Settings::json_record() {
    // Built once, on the first call. The texts are the keys of the file, the answers and the
    // patches, so renaming one changes all three.
    static const json::Record<Settings> record{
        "Settings",
        {
            field("startMode", &Settings::startMode),
            field("language", &Settings::language),
            field("resume", &Settings::resume),
            field("autoplayNext", &Settings::autoplayNext),
            field("autoplayDelay", &Settings::autoplayDelay),
            field("rememberWindow", &Settings::rememberWindow),
            field("normalizeVolume", &Settings::normalizeVolume),
            field("autoSubtitles", &Settings::autoSubtitles),
            field("keepPitch", &Settings::keepPitch),
            field("theme", &Settings::theme),
            field("keymap", &Settings::keymap),
            field("wheel", &Settings::wheel),
            field("seekStep", &Settings::seekStep),
            field("seekStepShort", &Settings::seekStepShort),
            field("seekStepLong", &Settings::seekStepLong),
            field("wheelStep", &Settings::wheelStep),
            field("volume", &Settings::volume),
            field("subtitleScale", &Settings::subtitleScale),
            field("subFont", &Settings::subFont),
            field("subColor", &Settings::subColor),
            field("subBorder", &Settings::subBorder),
            field("subBox", &Settings::subBox),
            field("subBold", &Settings::subBold),
            field("subPos", &Settings::subPos),
            field("subAssOverride", &Settings::subAssOverride),
            field("subDict", &Settings::subDict),
            field("hwdec", &Settings::hwdec),
            field("kboxApiKey", &Settings::kboxApiKey),
            field("opensubtitlesApiKey", &Settings::opensubtitlesApiKey),
            field("radioFavorites", &Settings::radioFavorites),
            field("radioOrder", &Settings::radioOrder),
            field("podcastOrder", &Settings::podcastOrder),
            field("stationHidden", &Settings::stationHidden),
            field("channelHidden", &Settings::channelHidden),
            field("stationEdits", &Settings::stationEdits),
            field("channelEdits", &Settings::channelEdits),
            field("liveFavorites", &Settings::liveFavorites),
            field("folders", &Settings::folders),
            field("musicFolders", &Settings::musicFolders),
            field("eq", &Settings::eq),
            field("eqEnabled", &Settings::eqEnabled),
            field("enhance", &Settings::enhance),
            field("audioDevice", &Settings::audioDevice),
            field("liveClick", &Settings::liveClick),
            field("liveClickHintSeen", &Settings::liveClickHintSeen),
        }};
    return record;
}

Settings default_settings() {
    Settings s;
    s.subFont = fonts::subtitle_font(s.subFont);
    return s;
}

// Each field is handled on its own, so one bad value costs only that setting.
void sanitize(Settings& s) {
    // "light" and "dark" are not in kThemes, so they must be mapped before the choices are checked
    // or both would fall back to the default.
    if (s.theme == "light")
        s.theme = "latte";
    if (s.theme == "dark")
        s.theme = "midnight";
    for (const auto& c : kChoices)
        sanitize_choice(s, c);
    for (const auto& r : kRanges)
        sanitize_range(s, r);
    // Whole seconds, after the clamp: 4.6 becomes 5. The bounds 0 and 60 are whole numbers, so
    // rounding cannot leave the range.
    s.autoplayDelay = std::round(s.autoplayDelay);

    // At most 64 bytes after trimming, with no control characters, quotes or commas; otherwise the
    // default family is used, and the font lookup below sees only an accepted name.
    sanitize_text(s.subFont, kDefaults.subFont, [](std::string_view t) {
        return !t.empty() && t.size() <= 64 && !has_control(t) &&
               t.find_first_of("\",") == std::string_view::npos;
    });
    s.subFont = fonts::subtitle_font(s.subFont); // the Windows default, on a system without it
    sanitize_text(s.subColor, kDefaults.subColor, [](std::string_view t) {
        return t.size() == 7 && t[0] == '#' && std::all_of(t.begin() + 1, t.end(), is_hex);
    });
    // Gives each colour a single spelling, so "#ffcc00" is kept as "#FFCC00".
    for (char& c : s.subColor)
        c = text::ascii_upper(c);
    sanitize_text(s.audioDevice, kDefaults.audioDevice, is_device_name);

    // 0x21 to 0x7E is printable ASCII without the space, so line breaks and blanks pasted along
    // with a key disappear.
    sanitize_key(s.kboxApiKey, 200, [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
    sanitize_key(s.opensubtitlesApiKey, 100,
                 [](unsigned char c) { return text::is_ascii_alnum(c); });

    for (const auto& step : kSteps)
        sanitize_step(s, step);
    sanitize_edits(s.stationEdits);
    sanitize_edits(s.channelEdits);
    sanitize_eq(s.eq);
    for (List list : kLists)
        dedupe(s.*list);
}

json::Ordered settings_to_json(const Settings& settings) {
    return json::to_ordered(settings);
}

// Reads the same tables sanitize uses, so a bound changed there changes here too; volume comes out
// as min 0, max 150.
json::Ordered settings_facts() {
    json::Ordered choices = json::Ordered::object();
    for (const auto& c : kChoices)
        choices[std::string(c.key)] =
            json::Ordered(std::vector<std::string>(c.allowed.begin(), c.allowed.end()));
    json::Ordered ranges = json::Ordered::object();
    for (const auto& r : kRanges)
        ranges[std::string(r.key)] = {{"min", r.lo}, {"max", r.hi}};
    ranges["eq"] = {{"min", kEqGainMin}, {"max", kEqGainMax}}; // each band
    return {{"defaults", settings_to_json(kDefaults)},
            {"choices", std::move(choices)},
            {"ranges", std::move(ranges)}};
}

// Goes through the answer form, so both forms hold the same keys and values and differ only in
// member order.
Json serialize_settings(const Settings& settings) {
    return Json(settings_to_json(settings));
}

std::string settings_file_text(const Settings& settings) {
    return json::pretty(settings_to_json(settings));
}

std::expected<Settings, std::string> deserialize_settings(std::string_view bytes) {
    return json::from_text<Settings>(bytes);
}

std::expected<Settings, std::string> settings_from_value(const Json& value) {
    return json::from_value<Settings>(value);
}

Status apply_patch(Settings& stored, const Json& patch) {
    if (!patch.is_object())
        return std::unexpected(i18n::localize(i18n::msg::settings::invalid_format));
    // The patch is laid over the full JSON form, not the struct, so the reader's type checks apply
    // to patched values as they do to a file.
    Json object = serialize_settings(stored);
    if (!object.is_object())
        return std::unexpected(std::string("settings serialize to an object"));
    for (const auto& [key, value] : patch.items()) {
        auto slot = object.find(key);
        // Unknown keys and nulls are skipped without an error. Other values replace the old one
        // whole, so a patch for "folders" must carry the complete list. With {"volume": 180,
        // "theme": null}, only volume changes, and sanitize then makes it 150.
        if (slot != object.end() && !value.is_null())
            *slot = value;
    }
    auto read = settings_from_value(object);
    if (!read)
        return std::unexpected(
            i18n::localize_with(i18n::msg::settings::invalid_value, read.error()));
    // `stored` is assigned last, after the read has succeeded, so a single value of the wrong type
    // leaves the entire record as it was.
    sanitize(*read);
    stored = std::move(*read);
    return {};
}

Status stage_keys(SettingsState& state, const Json& patch) {
    if (!patch.is_object())
        return std::unexpected(i18n::localize(i18n::msg::settings::invalid_format));
    // The whole patch is checked before anything is kept, so one foreign key or non-text value
    // stages nothing.
    for (const auto& [key, value] : patch.items())
        if ((key != "kboxApiKey" && key != "opensubtitlesApiKey") || !value.is_string())
            return std::unexpected(i18n::localize(i18n::msg::settings::invalid_format));
    std::lock_guard lock(state.staged_mutex);
    // Merges with what is already staged: a newer text replaces the older one for the same key and
    // leaves the other key alone.
    for (const auto& [key, value] : patch.items())
        state.staged[key] = value;
    return {};
}

void unstage_keys(SettingsState& state, const Json& patch) {
    std::lock_guard lock(state.staged_mutex);
    if (patch.is_null()) {
        state.staged = Json::object();
        return;
    }
    if (patch.is_object())
        for (const auto& [key, value] : patch.items())
            state.staged.erase(key);
}

void save_at_exit(shell::App& app) {
    auto state = app.state<SettingsState>();
    if (!state)
        return;
    Json staged = Json::object();
    {
        std::lock_guard lock(state->staged_mutex);
        // Taken out under the lock and applied after it is released, so staged_mutex is never held
        // together with the document lock. A second call finds nothing staged.
        std::swap(staged, state->staged);
    }
    if (!staged.empty()) {
        auto applied = state->store->with_document(
            [&](Settings& stored) { return apply_patch(stored, staged); });
        // Marked dirty only if the patch went in; the save below runs either way, for changes made
        // earlier.
        if (applied)
            state->store->mark_dirty();
    }
    (void)state->store->save();
}

// settings_file_text is handed over as the store's writer, which fixes the pretty-printed form of
// the file.
std::shared_ptr<SettingsStore> make_settings_store(const std::filesystem::path& path,
                                                   Settings settings, bool writable) {
    return std::make_shared<SettingsStore>(path, std::move(settings), settings_file_text, writable);
}

Settings current_settings(const SettingsState& state) {
    return state.store->copy();
}

// The record is sanitized before its key and language are used, so neither comes from unchecked
// file text. apply_side_effects is not called here, so a record with rememberWindow off does not
// trigger the window reset at start.
void manage_state(shell::App& app, const std::filesystem::path& data_dir) {
    auto path = data_dir / "settings.json";
    auto loaded = store::load_settings(path);
    auto settings_store = make_settings_store(path, std::move(loaded.document), loaded.writable());
    store::start_saver(settings_store, kSettingsDebounce);
    // Corrected in memory only: the file keeps its text until the next saved change.
    settings_store->with_document([](Settings& s) { sanitize(s); });
    kbox::publish_api_key(settings_store->copy().kboxApiKey);
    app.states().manage(std::make_shared<SettingsState>(settings_store));
    if (auto state = app.state<SettingsState>())
        i18n::apply_language(current_settings(*state).language);
}

} // namespace settings

namespace store {

// default_settings is the fallback, so a record made from defaults already has its subtitle font
// looked up.
Loaded<settings::Settings> load_settings(const fs::path& path) {
    return load_document<settings::Settings>(path, settings::deserialize_settings,
                                             settings::default_settings);
}

} // namespace store
