#pragma once
// The settings document: the record of its keys, its JSON forms, sanitizing, patching and
// the settings commands.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "platform/fonts.hpp"
#include "store/document.hpp"

namespace shell {
class App;
}
namespace settings {

using Json = json::Json;
using Status = std::expected<void, std::string>;

// The equalizer's bands, lowest first, and the gain each may take, in dB.
inline constexpr std::size_t kEqBands = 10;
inline constexpr double kEqGainMin = -12, kEqGainMax = 12;

// Members are named by their keys and declared in the order the forms write them; each
// initial value is the key's default.
struct Settings {
    std::string startMode = "ask";
    std::string language = "auto";
    bool resume = true;
    bool autoplayNext = true;
    double autoplayDelay = 5;
    bool rememberWindow = true;
    bool normalizeVolume = true;
    bool autoSubtitles = true;
    bool keepPitch = true;
    std::string theme = "midnight";
    std::string keymap = "quen";
    std::string wheel = "volume";
    double seekStep = 10;
    double seekStepShort = 1;
    double seekStepLong = 60;
    double wheelStep = 5;
    double volume = 100;
    double subtitleScale = 1;
    // Stored as the Windows family's name, which stands for "the default font": where it is not
    // installed, the record in memory and its answers carry fontconfig's Korean sans-serif.
    std::string subFont{fonts::kWindowsSubFont};
    std::string subColor = "#FFFFFF";
    double subBorder = 3;
    bool subBox = false;
    bool subBold = true;
    double subPos = 100;
    bool subAssOverride = false;
    std::string subDict = "off";
    std::string hwdec = "auto";
    std::string kboxApiKey;
    std::string opensubtitlesApiKey;
    std::vector<std::string> radioFavorites;
    std::vector<std::string> radioOrder;
    std::vector<std::string> podcastOrder;
    std::vector<std::string> stationHidden;
    std::vector<std::string> channelHidden;
    std::map<std::string, Json> stationEdits;
    std::map<std::string, Json> channelEdits;
    std::vector<std::string> liveFavorites;
    std::vector<std::string> folders;
    std::vector<std::string> musicFolders;
    std::vector<double> eq = std::vector<double>(kEqBands, 0.0);
    bool eqEnabled = false;
    bool enhance = false;
    std::string audioDevice = "auto";
    std::string liveClick = "preview";
    bool liveClickHintSeen = false;

    static const json::Record<Settings>& json_record();
};

Settings default_settings();

// Brings every value into its allowed set or range; never fails.
void sanitize(Settings& settings);

// The answer form: the keys in declaration order.
json::Ordered settings_to_json(const Settings& settings);
// What the page's copy of the settings must agree with: every key with its stored default (the
// declared one, before the subtitle font is swapped for an installed one), the allowed texts of
// the choice settings and the ranges of the numbers.
json::Ordered settings_facts();
// The object form: a JSON object of the keys (members in byte order).
Json serialize_settings(const Settings& settings);
// The file form: the answer form pretty-printed.
std::string settings_file_text(const Settings& settings);

// The reading rules on the file text (messages with positions) or on an object value.
std::expected<Settings, std::string> deserialize_settings(std::string_view bytes);
std::expected<Settings, std::string> settings_from_value(const Json& value);

// Lays a patch object over `stored`, reads it back and sanitizes it; all or nothing.
// Fails with "Invalid settings format" or "Invalid settings value: {reader's text}".
Status apply_patch(Settings& stored, const Json& patch);

using SettingsStore = store::DocumentStore<Settings>;
inline constexpr auto kSettingsDebounce = std::chrono::milliseconds(300);
static_assert(kSettingsDebounce < store::kLongestSaveWait, "a burst must end in one write");

std::shared_ptr<SettingsStore> make_settings_store(const std::filesystem::path& path,
                                                   Settings settings, bool writable = true);

struct SettingsState {
    static constexpr std::string_view kStateName = "SettingsState";

    explicit SettingsState(std::shared_ptr<SettingsStore> s) : store(std::move(s)) {}
    SettingsState(const SettingsState&) = delete;
    SettingsState& operator=(const SettingsState&) = delete;
    // Releasing the state closes its store, which ends its saver.
    ~SettingsState() { store->close(); }

    std::shared_ptr<SettingsStore> store;

    // Service keys the page's key fields hold while their send timer runs: kept beside the
    // record, which takes them only when the program ends first.
    std::mutex staged_mutex;
    Json staged = Json::object();
};

// Keeps a key field's text aside: a patch object of "kboxApiKey" and "opensubtitlesApiKey"
// texts only, else "Invalid settings format" and nothing kept.
Status stage_keys(SettingsState& state, const Json& patch);
// Forgets the staged keys that `patch` names (every one for a null patch).
void unstage_keys(SettingsState& state, const Json& patch);
// At exit: the staged keys go into the record, and settings.json is written if it changed.
void save_at_exit(shell::App& app);

// Loads settings.json from the data directory, starts its saver, sanitizes the record in
// memory, publishes the partner key, manages SettingsState and applies the language.
void manage_state(shell::App& app, const std::filesystem::path& data_dir);

// A full copy, taken under the document lock.
Settings current_settings(const SettingsState& state);

// After a change of the record: the partner key, the language and the window placement.
void apply_side_effects(shell::App& app, SettingsState& state, const Settings& copy);
// Connects what turning "remember the window" off runs (the setup connects the saved
// placement's reset); false when one was connected.
bool on_remember_window_off(std::function<void(shell::App&)> forget);

// Command bodies.
std::expected<json::Ordered, std::string> settings_get(SettingsState& state);
std::expected<json::Ordered, std::string> settings_set(shell::App& app, SettingsState& state,
                                                       const Json& patch);
std::expected<json::Ordered, std::string> i18n_resolve(std::string_view setting);

} // namespace settings

namespace store {
// settings.json through the document loader: defaults when missing, unreadable or corrupt.
Loaded<settings::Settings> load_settings(const fs::path& path);
} // namespace store
