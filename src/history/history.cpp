/*
 * Holds the watch history as a list with the newest entry first, and answers the commands that
 * read and change it. The plain functions work on a History they are given; the handlers run them
 * inside the store's with_document and build the JSON reply from copies afterwards. Entries are
 * found by a hash of their URL, which is also their id. Handlers that change the list then mark
 * the store dirty and notify the receiver connected by on_change. manage_state has to come before
 * the handlers, which take the store from HistoryState.
 */
#include "history/history.hpp"
#include "commands/bodies.hpp"

#include <cmath>
#include <unordered_map>

#include "base/hash.hpp"
#include "base/hook.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "shell/app.hpp"

namespace history {

namespace {

using json::Need;
using json::Omit;

// A clock set before 1970 gives 0, not a negative time.
std::int64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Finite and above zero, else 0.
double clean_seconds(double value) {
    return std::isfinite(value) && value > 0 ? value : 0;
}

// The pointer leads into `history.items`, so it must not be kept past a change to the list or
// outside the document's lock.
const HistoryItem* find_by_id(const History& history, std::string_view id) {
    for (const auto& item : history.items)
        if (item.id == id)
            return &item;
    return nullptr;
}

json::Json reply_of(const HistoryItem& item) {
    return json::Json(item_json(item));
}

} // namespace

const json::Record<HistoryItem>& HistoryItem::json_record() {
    static const json::Record<HistoryItem> record{
        "HistoryItem",
        {json::field("id", &HistoryItem::id, Need::Required),
         json::field("url", &HistoryItem::url, Need::Required),
         json::field("title", &HistoryItem::title, Need::Required),
         json::field("kind", &HistoryItem::kind, Need::Required),
         json::field("position", &HistoryItem::position, Need::Required),
         json::field("duration", &HistoryItem::duration, Need::Required),
         json::field("updatedAt", &HistoryItem::updated_at, Need::Required),
         json::field("source", &HistoryItem::source, Need::Optional, Omit::WhenEmpty),
         json::field("artwork", &HistoryItem::artwork, Need::Optional, Omit::WhenEmpty),
         json::field("extra", &HistoryItem::extra, Need::Optional, Omit::WhenEmpty)}};
    return record;
}

const json::Record<History>& History::json_record() {
    static const json::Record<History> record{"History", {json::field("items", &History::items)}};
    return record;
}

const json::Record<HistoryInput>& HistoryInput::json_record() {
    static const json::Record<HistoryInput> record{
        "HistoryInput",
        {json::field("url", &HistoryInput::url, Need::Required),
         json::field("title", &HistoryInput::title), json::field("kind", &HistoryInput::kind),
         json::field("position", &HistoryInput::position),
         json::field("duration", &HistoryInput::duration),
         json::field("source", &HistoryInput::source),
         json::field("artwork", &HistoryInput::artwork),
         json::field("extra", &HistoryInput::extra)}};
    return record;
}

std::string file_text(const History& history) {
    return json::pretty(json::to_ordered(history));
}

json::Result<History> read_history(std::string_view text) {
    return json::from_text<History>(text);
}

json::Ordered item_json(const HistoryItem& item) {
    return json::to_ordered(item);
}

void write_item(const HistoryItem& item, std::string& out) {
    out += json::compact(item_json(item));
}

std::string title_from_url(std::string_view url) {
    // The form a path that is not UTF-8 travels in: its name as the screen shows it.
    if (auto local = uri::local_path(url); local != url)
        return uri::display_basename(local);
    std::string_view rest = url;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\'))
        rest.remove_suffix(1);
    auto sep = rest.find_last_of("/\\");
    if (sep != std::string_view::npos)
        rest.remove_prefix(sep + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return std::string(rest.empty() ? url : rest);
}

// Applies `incoming` as a patch: null removes a key, any other value replaces it. {"a":1,"b":2}
// patched with {"a":null,"c":3} gives {"b":2,"c":3}. Without an incoming object the previous value
// stays.
std::optional<json::Json> merge_extra(const std::optional<json::Json>& incoming,
                                      const std::optional<json::Json>& previous) {
    if (!incoming || !incoming->is_object())
        return previous;
    json::Json merged = previous && previous->is_object() ? *previous : json::Json::object();
    for (const auto& [key, value] : incoming->items()) {
        if (value.is_null())
            merged.erase(key);
        else
            merged[key] = value;
    }
    // An empty object is stored as no value, so `extra` disappears from the entry.
    if (merged.empty())
        return std::nullopt;
    // The limit applies to the merged object's compact JSON. Above it the whole patch is dropped
    // and the previous value kept, so a stored object is never cut in half.
    if (json::compact(merged).size() > kMaxExtraBytes)
        return previous;
    return merged;
}

// Replaces the entry with the same URL, or adds one, and puts it at the front. Kind, position and
// duration come from the input each time; title, source, artwork and extra can carry over from the
// previous entry.
std::expected<HistoryItem, std::string> upsert(History& history, const HistoryInput& input,
                                               std::int64_t now_ms) {
    // Checked before the list is touched, so a blank address leaves the history as it was.
    if (text::trim(input.url).empty())
        return std::unexpected(i18n::localize(i18n::msg::history::empty_address));
    HistoryItem item;
    // The URL is hashed exactly as given, without trimming. find, lookup and resume_position hash
    // the same way and would miss the entry if this differed.
    item.id = hash::fnv1a64_key(input.url);

    std::optional<HistoryItem> previous;
    auto& items = history.items;
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->id == item.id) {
            // The old entry is moved out before the erase, since its fields are still needed
            // below. The loop must stop there, because the erase invalidates the iterator.
            previous = std::move(*it);
            items.erase(it);
            break;
        }
    }

    if (!text::trim(input.title).empty())
        item.title = input.title;
    else
        item.title = previous ? previous->title : title_from_url(input.url);
    item.url = input.url;
    item.kind = input.kind;
    item.position = clean_seconds(input.position);
    item.duration = clean_seconds(input.duration);
    item.updated_at = now_ms;
    item.source = input.source ? input.source : (previous ? previous->source : std::nullopt);
    item.artwork = input.artwork ? input.artwork : (previous ? previous->artwork : std::nullopt);
    item.extra = merge_extra(input.extra, previous ? previous->extra : std::nullopt);

    // Inserting at the front keeps the newest first, so the cut below drops the entries that went
    // longest without an update.
    items.insert(items.begin(), item);
    if (items.size() > kMaxItems)
        items.resize(kMaxItems);
    return item;
}

void remove(History& history, std::string_view id) {
    std::erase_if(history.items, [id](const HistoryItem& item) { return item.id == id; });
}

std::vector<HistoryItem> first(const History& history, std::size_t count) {
    // A count above the list's size is lowered to it, so the end iterator stays within the list.
    auto end =
        history.items.begin() + static_cast<std::ptrdiff_t>(std::min(count, history.items.size()));
    return {history.items.begin(), end};
}

std::optional<HistoryItem> find(const History& history, std::string_view url) {
    const HistoryItem* item = find_by_id(history, hash::fnv1a64_key(url));
    return item ? std::optional(*item) : std::nullopt;
}

std::vector<std::optional<HistoryItem>> lookup(const History& history,
                                               const std::vector<std::string>& urls) {
    // An index built once keeps many URLs from each scanning the whole list. Its keys are views of
    // the items' ids, so the history must not change while it is in use.
    std::unordered_map<std::string_view, const HistoryItem*> by_id;
    by_id.reserve(history.items.size());
    for (const auto& item : history.items)
        by_id.insert_or_assign(item.id, &item);

    std::vector<std::optional<HistoryItem>> found;
    found.reserve(urls.size());
    for (const auto& url : urls) {
        auto it = by_id.find(hash::fnv1a64_key(url));
        if (it == by_id.end()) {
            // An unknown URL still takes a slot, so result n belongs to URL n.
            found.emplace_back();
            continue;
        }
        HistoryItem copy = *it->second;
        // Only the copy loses its `extra`; history_get returns the entry with it.
        copy.extra.reset();
        found.push_back(std::move(copy));
    }
    return found;
}

// Live and radio entries have no place to resume, whatever position was stored.
std::optional<double> resume_position(const History& history, std::string_view url) {
    const HistoryItem* item = find_by_id(history, hash::fnv1a64_key(url));
    if (!item || item->kind == "live" || item->kind == "radio")
        return std::nullopt;
    double p = item->position;
    double d = item->duration;
    // Five seconds or less counts as not started. Written as a negation, the test also turns away
    // NaN.
    if (!(p > 5))
        return std::nullopt;
    // A duration of 0 means unknown, so the position is used as it is. With 100 s, 89 resumes,
    // while 90 falls in the last ten seconds and starts over.
    if (d <= 0 || p < d - 10)
        return p;
    return std::nullopt;
}

void manage_state(shell::App& app, const std::filesystem::path& data_dir) {
    auto loaded = store::load_history(data_dir);
    auto doc = std::make_shared<HistoryStore>(data_dir / "history.json", std::move(loaded.document),
                                              file_text, loaded.writable());
    // The saver gets its own share of the store before the pointer is moved into the state.
    store::start_saver(doc, kSaveDebounce);
    app.states().manage(std::make_shared<HistoryState>(HistoryState{std::move(doc)}));
}

namespace {

hook::Hook history_changed; // connected by on_change

// Every change: the store is marked after its lock is gone, then the notice is given.
void changed(HistoryStore& doc) {
    doc.mark_dirty();
    history_changed.notify();
}

} // namespace

lib::Reply history_list(lib::Args& args) {
    auto limit = args.opt_integer("limit").value_or(kDefaultListLimit);
    auto& doc = *args.state<HistoryState>().store;
    auto items = doc.with_document([&](const History& h) {
        // The cap at SIZE_MAX keeps a huge limit from wrapping to a small number where size_t is
        // narrower than 64 bits.
        return first(h, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
    });
    lib::Json out = lib::Json::array();
    for (const auto& item : items)
        out.push_back(reply_of(item));
    return out;
}

lib::Reply history_upsert(lib::Args& args) {
    auto input = args.record<HistoryInput>(
        "item", [](const json::Json& v) { return json::from_value<HistoryInput>(v); });
    if (!input)
        return std::unexpected(input.error());
    auto& doc = *args.state<HistoryState>().store;
    auto stored = doc.with_document([&](History& h) { return upsert(h, *input, now_unix_ms()); });
    changed(doc);
    if (!stored)
        return std::unexpected(stored.error());
    return reply_of(*stored);
}

lib::Reply history_remove(lib::Args& args) {
    auto id = args.str("id");
    auto& doc = *args.state<HistoryState>().store;
    doc.with_document([&](History& h) { remove(h, id); });
    changed(doc);
    return nullptr;
}

lib::Reply history_clear(lib::Args& args) {
    auto& state = args.state<HistoryState>();
    state.store->with_document([](History& h) { h.items.clear(); });
    // The mark comes before the save, which writes only when there are unsaved changes.
    changed(*state.store);
    if (auto saved = store::save_history(state); !saved)
        return std::unexpected(saved.error());
    return nullptr;
}

lib::Reply history_get(lib::Args& args) {
    auto url = args.str("url");
    auto item = args.state<HistoryState>().store->with_document(
        [&](const History& h) { return find(h, url); });
    // An unknown URL is answered with null, not with an error.
    return item ? reply_of(*item) : lib::Json(nullptr);
}

lib::Reply history_lookup(lib::Args& args) {
    auto urls = args.strings("urls");
    auto found = args.state<HistoryState>().store->with_document(
        [&](const History& h) { return lookup(h, urls); });
    lib::Json out = lib::Json::array();
    for (const auto& item : found)
        out.push_back(item ? reply_of(*item) : lib::Json(nullptr));
    return out;
}

lib::Reply history_position(lib::Args& args) {
    auto url = args.str("url");
    auto position = args.state<HistoryState>().store->with_document(
        [&](const History& h) { return resume_position(h, url); });
    return position ? lib::Json(*position) : lib::Json(nullptr);
}

bool on_change(std::function<void()> receiver) {
    return history_changed.connect(std::move(receiver));
}

} // namespace history

namespace store {

Loaded<history::History> load_history(const fs::path& data_dir) {
    return load_document<history::History>(data_dir / "history.json", history::read_history,
                                           [] { return history::History{}; });
}

Status save_history(history::HistoryState& state) {
    return state.store->save();
}

} // namespace store
