/*
 * Keeps bookmarks per file and intro and outro skips per folder, in one document saved as
 * marks.json. The set commands decode their argument, turn the path into a key, clean and store
 * the value inside with_document, mark the store dirty and reply with what was really kept. The
 * get commands build the same key and copy the entry out. At setup, manage_state loads the
 * document, starts its saver and registers the store that the commands later share. The records at
 * the top define the JSON keys for both reading and writing.
 */
#include "history/marks.hpp"
#include "commands/bodies.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "commands/dispatcher.hpp"
#include "shell/app.hpp"

namespace marks {

namespace {

// Built on the first call and shared from then on. `time` is the one field marked as required. The
// key texts are part of the saved file and of the page's data, so renaming one affects both.
const json::Record<Bookmark>& bookmark_record() {
    static const json::Record<Bookmark> record{
        "Bookmark",
        {json::field("time", &Bookmark::time, json::Need::Required),
         json::field("name", &Bookmark::name), json::field("created", &Bookmark::created)},
        json::Positional{1, 3}};
    return record;
}

const json::Record<FolderSkip>& folder_skip_record() {
    static const json::Record<FolderSkip> record{
        "FolderSkip",
        {json::field("introStart", &FolderSkip::intro_start),
         json::field("introEnd", &FolderSkip::intro_end),
         json::field("outroLen", &FolderSkip::outro_len),
         json::field("auto", &FolderSkip::auto_skip)},
        json::Positional{0, 4}};
    return record;
}

const json::Record<Marks>& marks_record() {
    static const json::Record<Marks> record{
        "Marks",
        {json::field("bookmarks", &Marks::bookmarks), json::field("folders", &Marks::folders)},
        json::Positional{0, 2}};
    return record;
}

} // namespace

// Different spellings of one path get one key: " /Films/Show/ " becomes "\films\show". Trimming
// comes first, since a trailing space would otherwise hide the final separator from the loop. A
// path of separators alone ends as an empty key. Saved keys have this form, so a change here would
// leave existing entries unreachable.
std::string normalize_key(std::string_view path) {
    std::string key(text::trim(path));
    std::replace(key.begin(), key.end(), '/', '\\');
    while (!key.empty() && key.back() == '\\')
        key.pop_back();
    return unicode::to_lower_full(key);
}

// Only decodes the text; the limits on times, names and counts are applied by the set functions.
json::Result<Marks> read_marks(std::string_view text) {
    return json::from_text<Marks>(text);
}

std::string file_text(const Marks& value) {
    return json::pretty(store::write_marks(value));
}

namespace {

// The upper bound itself is excluded, and NaN and the infinities are refused, so later sorting and
// subtraction work on finite numbers.
bool in_range(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds < kMaxSeconds;
}

// For example, 12.34567 becomes 12345.67, is rounded to 12346 and returns as 12.346.
double to_millis(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

// A value kept in whole milliseconds, or nothing when it is out of range.
std::optional<double> clean_value(std::optional<double> seconds) {
    if (!seconds || !in_range(*seconds))
        return std::nullopt;
    return to_millis(*seconds);
}

// strong_order gives a total order even for -0.0 and 0.0. Being stable, the sort leaves equal
// times in their incoming order, which decides which of them thin_out keeps.
void sort_by_time(std::vector<Bookmark>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Bookmark& a, const Bookmark& b) {
        return std::strong_order(a.time, b.time) < 0;
    });
}

// Keeps the first of every group of times closer than the gap to the last one kept.
void thin_out(std::vector<Bookmark>& list) {
    std::vector<Bookmark> kept;
    kept.reserve(list.size());
    for (auto& entry : list)
        if (kept.empty() || std::abs(entry.time - kept.back().time) >= kMinBookmarkGap)
            kept.push_back(std::move(entry));
    list = std::move(kept);
}

std::int64_t newest_created(const std::vector<Bookmark>& list) {
    if (list.empty())
        return 0;
    // Starts from a real entry rather than 0, so a list with only negative stamps still reports
    // its own newest.
    std::int64_t newest = list.front().created;
    for (const auto& entry : list)
        newest = std::max(newest, entry.created);
    return newest;
}

// Drops the key whose newest bookmark is oldest, the first in key order on a tie.
void drop_oldest_key(Marks& doc) {
    // The map must not be empty, because its first entry is read at once. The strict comparison
    // below is what lets the first key win a tie.
    auto oldest = doc.bookmarks.begin();
    std::int64_t oldest_created = newest_created(oldest->second);
    for (auto it = std::next(oldest); it != doc.bookmarks.end(); ++it) {
        std::int64_t created = newest_created(it->second);
        if (created < oldest_created) {
            oldest = it;
            oldest_created = created;
        }
    }
    doc.bookmarks.erase(oldest);
}

} // namespace

// The order of steps matters: bad times go first, and rounding comes before thinning so that the
// gap is measured on the values that are stored. The result is sorted by time and holds at most
// kMaxBookmarks entries.
std::vector<Bookmark> clean_bookmarks(std::vector<Bookmark> list) {
    std::erase_if(list, [](const Bookmark& b) { return !in_range(b.time); });
    for (auto& entry : list) {
        entry.name = std::string(unicode::prefix_chars(text::trim(entry.name), kMaxNameChars));
        entry.time = to_millis(entry.time);
    }
    if (list.size() >= 2) {
        sort_by_time(list);
        thin_out(list);
    }
    // Over the limit, the most recently created bookmarks survive, and among equal stamps those
    // with the earlier time, since the list arrives sorted by time. The second sort restores the
    // time order.
    if (list.size() > kMaxBookmarks) {
        std::stable_sort(list.begin(), list.end(), [](const Bookmark& a, const Bookmark& b) {
            return a.created > b.created;
        });
        list.resize(kMaxBookmarks);
        sort_by_time(list);
    }
    return list;
}

std::vector<Bookmark> set_bookmarks(Marks& doc, const std::string& key,
                                    std::vector<Bookmark> list) {
    list = clean_bookmarks(std::move(list));
    // A list that is empty, or becomes empty through cleaning, removes the key, so this function
    // stores no empty lists.
    if (list.empty()) {
        doc.bookmarks.erase(key);
    } else {
        doc.bookmarks.insert_or_assign(key, std::move(list));
        if (doc.bookmarks.size() > kMaxBookmarkKeys)
            drop_oldest_key(doc);
    }
    // Looked up again because drop_oldest_key may have removed the very key just stored, when its
    // bookmarks are the oldest. The caller then gets an empty list.
    auto it = doc.bookmarks.find(key);
    return it == doc.bookmarks.end() ? std::vector<Bookmark>{} : it->second;
}

std::optional<FolderSkip> clean_skip(FolderSkip skip) {
    skip.intro_start = clean_value(skip.intro_start);
    skip.intro_end = clean_value(skip.intro_end);
    skip.outro_len = clean_value(skip.outro_len);
    // A skip needs an end for the intro or a length for the outro; a start alone, or the automatic
    // flag alone, describes nothing to skip.
    if (!skip.intro_end && !skip.outro_len)
        return std::nullopt;
    // A start at or after the end is dropped while the end stays: 95 and 90 leave only the end at
    // 90. The comparison uses rounded values, so two times within the same millisecond count as
    // equal.
    if (skip.intro_start && skip.intro_end && *skip.intro_start >= *skip.intro_end)
        skip.intro_start.reset();
    return skip;
}

std::optional<FolderSkip> set_folder_skip(Marks& doc, const std::string& key,
                                          std::optional<FolderSkip> skip) {
    if (skip)
        skip = clean_skip(*skip);
    // An absent skip and one that cleaning reduced to nothing both delete the folder's entry.
    if (skip)
        doc.folders.insert_or_assign(key, *skip);
    else
        doc.folders.erase(key);
    auto it = doc.folders.find(key);
    return it == doc.folders.end() ? std::nullopt : std::optional(it->second);
}

// The backup wins for each key it holds, replacing the whole list or skip rather than merging
// inside it. Keys found only in `doc` stay, and the backup's values are copied as they stand.
void merge_backup(Marks& doc, const Marks& backup) {
    for (const auto& [key, list] : backup.bookmarks)
        doc.bookmarks.insert_or_assign(key, list);
    for (const auto& [key, skip] : backup.folders)
        doc.folders.insert_or_assign(key, skip);
}

void manage_state(shell::App& app, const std::filesystem::path& data_dir) {
    auto loaded = store::load_marks(data_dir);
    auto doc = std::make_shared<MarksStore>(data_dir / "marks.json", std::move(loaded.document),
                                            file_text, loaded.writable());
    // The saver and the registered state share this one store. The call must come before the next
    // line, which moves `doc` away.
    store::start_saver(doc, kSaveDebounce);
    app.states().manage(std::make_shared<MarksState>(MarksState{std::move(doc)}));
}

namespace {

lib::Json reply_of(const std::vector<Bookmark>& list) {
    return lib::Json(json::to_ordered(list));
}

lib::Json reply_of(const std::optional<FolderSkip>& skip) {
    return skip ? lib::Json(json::to_ordered(*skip)) : lib::Json(nullptr);
}

} // namespace

lib::Reply bookmarks_get(lib::Args& args) {
    auto path = args.str("path");
    // The list is copied out inside the callback, so the reply is built without touching the
    // document again.
    auto list = args.state<MarksState>().store->with_document([&](const Marks& doc) {
        auto it = doc.bookmarks.find(normalize_key(path));
        return it == doc.bookmarks.end() ? std::vector<Bookmark>{} : it->second;
    });
    return reply_of(list);
}

lib::Reply bookmarks_set(lib::Args& args) {
    auto path = args.str("path");
    auto list = args.record<std::vector<Bookmark>>(
        "list", [](const json::Json& v) { return json::from_value<std::vector<Bookmark>>(v); });
    // A list that cannot be decoded ends the command here, before the document is changed or
    // marked dirty.
    if (!list)
        return std::unexpected(list.error());
    auto& doc = *args.state<MarksState>().store;
    auto stored = doc.with_document(
        [&](Marks& m) { return set_bookmarks(m, normalize_key(path), std::move(*list)); });
    doc.mark_dirty();
    return reply_of(stored);
}

lib::Reply folder_skip_get(lib::Args& args) {
    auto folder = args.str("folder");
    auto skip = args.state<MarksState>().store->with_document(
        [&](const Marks& doc) -> std::optional<FolderSkip> {
            auto it = doc.folders.find(normalize_key(folder));
            return it == doc.folders.end() ? std::nullopt : std::optional(it->second);
        });
    return reply_of(skip);
}

lib::Reply folder_skip_set(lib::Args& args) {
    auto folder = args.str("folder");
    // Two levels of absence: the outer result fails when the argument cannot be decoded, while an
    // empty inner optional is a valid request to clear the folder's skip.
    auto skip = args.record<std::optional<FolderSkip>>(
        "skip", [](const json::Json& v) { return json::from_value<std::optional<FolderSkip>>(v); });
    if (!skip)
        return std::unexpected(skip.error());
    auto& doc = *args.state<MarksState>().store;
    auto stored = doc.with_document(
        [&](Marks& m) { return set_folder_skip(m, normalize_key(folder), std::move(*skip)); });
    doc.mark_dirty();
    return reply_of(stored);
}

} // namespace marks

namespace json {

// Each codec uses one record for both directions, so a field added to the record is read and
// written alike.
Status Codec<marks::Bookmark>::read(Source& src, marks::Bookmark& out) {
    return json::read_record(src, marks::bookmark_record(), out);
}
Ordered Codec<marks::Bookmark>::write(const marks::Bookmark& value) {
    return write_record(marks::bookmark_record(), value);
}

Status Codec<marks::FolderSkip>::read(Source& src, marks::FolderSkip& out) {
    return json::read_record(src, marks::folder_skip_record(), out);
}
Ordered Codec<marks::FolderSkip>::write(const marks::FolderSkip& value) {
    return write_record(marks::folder_skip_record(), value);
}

Status Codec<marks::Marks>::read(Source& src, marks::Marks& out) {
    return json::read_record(src, marks::marks_record(), out);
}
Ordered Codec<marks::Marks>::write(const marks::Marks& value) {
    return write_record(marks::marks_record(), value);
}

} // namespace json

namespace store {

json::Ordered write_marks(const marks::Marks& value) {
    return json::to_ordered(value);
}

// The file name must match the one in manage_state, which gives the store its path; otherwise
// loading and saving would use different files.
Loaded<marks::Marks> load_marks(const fs::path& data_dir) {
    return load_document<marks::Marks>(data_dir / "marks.json", marks::read_marks,
                                       [] { return marks::Marks{}; });
}

Status save_marks(marks::MarksState& state) {
    return state.store->save();
}

} // namespace store
