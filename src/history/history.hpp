#pragma once
// The watch history (history.json): what was played, where it stopped, and the commands
// that update and look it up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "store/document.hpp"

namespace shell {
class App;
}

namespace history {

struct HistoryItem {
    std::string id; // fnv1a64 key of `url` exactly as sent
    std::string url;
    std::string title;
    std::string kind;
    double position = 0;
    double duration = 0;
    std::int64_t updated_at = 0; // Unix ms
    std::optional<std::string> source;
    std::optional<std::string> artwork;
    std::optional<json::Json> extra;

    bool operator==(const HistoryItem&) const = default;
    static const json::Record<HistoryItem>& json_record();
};

// Newest first; the commands keep ids unique and at most kMaxItems entries, loading does not.
struct History {
    std::vector<HistoryItem> items;

    static const json::Record<History>& json_record();
};

// The page's `item` argument of history_upsert.
struct HistoryInput {
    std::string url;
    std::string title;
    std::string kind = "video";
    double position = 0;
    double duration = 0;
    std::optional<std::string> source;
    std::optional<std::string> artwork;
    std::optional<json::Json> extra;

    static const json::Record<HistoryInput>& json_record();
};

inline constexpr std::size_t kMaxItems = 500;
inline constexpr std::uint64_t kDefaultListLimit = 50;
inline constexpr std::size_t kMaxExtraBytes = 16'384;
inline constexpr std::chrono::milliseconds kSaveDebounce{3000};
static_assert(kSaveDebounce < store::kLongestSaveWait, "a burst must end in one write");

using HistoryStore = store::DocumentStore<History>;

struct HistoryState {
    static constexpr std::string_view kStateName = "HistoryState";
    std::shared_ptr<HistoryStore> store;
};

// The file form: history.json's pretty text.
std::string file_text(const History& history);
json::Result<History> read_history(std::string_view text);

// The compact form of one entry, appended to `out`.
void write_item(const HistoryItem& item, std::string& out);
json::Ordered item_json(const HistoryItem& item);

// The title of an entry that has none: the url's last path part without query or fragment.
std::string title_from_url(std::string_view url);
// `incoming` merged key by key into `previous`; null values remove keys.
std::optional<json::Json> merge_extra(const std::optional<json::Json>& incoming,
                                      const std::optional<json::Json>& previous);

// The operations on the list, under the caller's lock. `now_ms` stamps the entry.
std::expected<HistoryItem, std::string> upsert(History& history, const HistoryInput& input,
                                               std::int64_t now_ms);
void remove(History& history, std::string_view id);
std::vector<HistoryItem> first(const History& history, std::size_t count);
std::optional<HistoryItem> find(const History& history, std::string_view url);
// One element per url, without `extra`; a repeated id resolves to its last (oldest) entry.
std::vector<std::optional<HistoryItem>> lookup(const History& history,
                                               const std::vector<std::string>& urls);
// Where to resume, or nothing to start from the beginning.
std::optional<double> resume_position(const History& history, std::string_view url);

// Loads history.json from the data directory, builds its store with its saver and manages
// it as HistoryState. Once, at setup.
void manage_state(shell::App& app, const std::filesystem::path& data_dir);

// Connects what every change of the list tells (the setup connects the recent files); false when
// one was connected.
bool on_change(std::function<void()> receiver);

} // namespace history

namespace store {

store::Loaded<history::History> load_history(const fs::path& data_dir);
// Writes history.json when it has unsaved changes.
Status save_history(history::HistoryState& state);

} // namespace store
