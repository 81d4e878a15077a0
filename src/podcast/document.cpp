// podcasts.json: its record tables, its one-pass writer, loading into PodcastState, the page's
// show records and the running-downloads map.
#include <chrono>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "podcast/podcast.hpp"
#include "radio/states.hpp"
#include "shell/app.hpp"

namespace podcast {
namespace {

// Loads the podcast document into PodcastState, writes it back as indented JSON and builds the
// show records for the page. Reading goes through the record tables, which the Codec definitions
// at the end tie to their types, while saving goes through Writer, which appends to one string
// without building a JSON tree. Both spell out the same keys, so a field added to one must be
// added to the other or it is lost on a save or a load. manage_state() loads, attaches the kbox
// state, starts the debounced saver and then publishes the state.
constexpr auto kSaveDebounce = std::chrono::milliseconds(1000);
static_assert(kSaveDebounce < store::kLongestSaveWait, "a burst must end in one write");

// A field written only when `keep` says so.
template <class T, class M, class Keep>
json::Field<T> sparse(std::string_view key, M T::*member, Keep keep) {
    // Only writing is replaced; reading stays as json::field() set it up. Returning false leaves
    // the key out, so a zero length or a false dismissed does not appear in the JSON.
    auto f = json::field(key, member);
    f.write = [member, keep](const T& record, json::Ordered& out) {
        if (!keep(record.*member))
            return false;
        out = json::Codec<M>::write(record.*member);
        return true;
    };
    return f;
}

const json::Record<FeedEpisode>& episode_record() {
    using json::Need;
    static const json::Record<FeedEpisode> record{
        "FeedEpisode",
        {json::field("id", &FeedEpisode::id, Need::Required),
         json::field("title", &FeedEpisode::title, Need::Required),
         json::field("description", &FeedEpisode::description),
         json::field("pubDate", &FeedEpisode::pub_date, Need::Required),
         json::field("duration", &FeedEpisode::duration, Need::Required),
         json::field("audioUrl", &FeedEpisode::audio_url, Need::Required),
         sparse("length", &FeedEpisode::length, [](std::uint64_t n) { return n > 0; })}};
    return record;
}

const json::Record<Show>& show_record() {
    using json::Need;
    static const json::Record<Show> record{
        "Show",
        {json::field("feedUrl", &Show::feed_url, Need::Required),
         json::field("title", &Show::title, Need::Required), json::field("author", &Show::author),
         json::field("artwork", &Show::artwork), json::field("description", &Show::description),
         json::field("speed", &Show::speed), json::field("skipSilence", &Show::skip_silence),
         json::field("lastRefreshed", &Show::last_refreshed),
         json::field("lastListed", &Show::last_listed),
         json::field("autoDownload", &Show::auto_download),
         json::field("cleanupDays", &Show::cleanup_days), json::field("notify", &Show::notify),
         json::field("episodes", &Show::episodes)}};
    return record;
}

// The stored name is joined to the show's folder and deleted by cleanup: a document edited
// to hold "../x" must not reach a file outside the download folder.
json::Field<EpisodeState> file_field() {
    auto f = sparse("file", &EpisodeState::file,
                    [](const std::optional<std::string>& name) { return name.has_value(); });
    // The existing reader is moved into the wrapper before f.read is overwritten, so the wrapper
    // calls that reader and not itself.
    f.read = [read = std::move(f.read)](json::Source& src, EpisodeState& st) -> json::Status {
        if (auto s = read(src, st); !s)
            return s;
        // A bad name is dropped alone and the read still succeeds, so one edited entry does not
        // cost the user the rest of the document.
        if (st.file && !is_plain_file_name(*st.file)) {
            qlog::warn(kLogTarget, "ignoring the stored download name \"{}\"",
                       unicode::to_valid_utf8(*st.file));
            st.file.reset();
        }
        return {};
    };
    return f;
}

const json::Record<EpisodeState>& state_record() {
    static const json::Record<EpisodeState> record{
        "EpisodeState",
        {json::field("played", &EpisodeState::played),
         json::field("position", &EpisodeState::position),
         sparse("playedAt", &EpisodeState::played_at, [](std::int64_t t) { return t != 0; }),
         file_field(), sparse("dismissed", &EpisodeState::dismissed, [](bool d) { return d; })}};
    return record;
}

const json::Record<PodcastDb>& db_record() {
    static const json::Record<PodcastDb> record{
        "PodcastDb",
        {json::field("shows", &PodcastDb::shows), json::field("states", &PodcastDb::states)}};
    return record;
}

// ---- The one-pass writer ----------------------------------------------------------------

class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void open(char bracket) {
        out_.push_back(bracket);
        ++depth_;
        first_ = true;
    }
    void close(char bracket) {
        --depth_;
        // After at least one element the bracket goes on a line of its own, at the parent's indent
        // because depth_ was lowered first.
        if (!first_)
            newline();
        out_.push_back(bracket);
        first_ = false;
    }
    void key(std::string_view name) {
        // The key is the item: it places the comma and the line break, and the value that follows
        // must be written without another item().
        item();
        string(name);
        out_.append(": ");
    }
    // Starts an array element.
    void item() {
        if (!first_)
            out_.push_back(',');
        newline();
        first_ = false;
    }
    void string(std::string_view s) {
        // Bytes that are not valid UTF-8 are repaired first, because JSON text has to be UTF-8 for
        // the saved file to be read back.
        if (!unicode::is_valid_utf8(s))
            return escaped(unicode::to_valid_utf8(s));
        escaped(s);
    }
    // std::to_string would print six fixed decimals and so round a position of 1.23456789 to
    // 1.234568.
    void number(double d) { out_.append(json::Ordered(d).dump()); }
    void number(std::int64_t n) { out_.append(std::to_string(n)); }
    void number(std::uint32_t n) { out_.append(std::to_string(n)); }
    void number(std::uint64_t n) { out_.append(std::to_string(n)); }
    void boolean(bool b) { out_.append(b ? "true" : "false"); }
    void null() { out_.append("null"); }
    // After open(): the container stays empty.
    void empty_close(char bracket) {
        --depth_;
        out_.push_back(bracket);
        first_ = false;
    }

  private:
    void newline() {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    void escaped(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        for (char ch : s) {
            // A plain char may be negative, and a UTF-8 byte such as 0xC3 would then pass the c <
            // 0x20 test and be escaped.
            auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '"':
                out_.append("\\\"");
                break;
            case '\\':
                out_.append("\\\\");
                break;
            case '\b':
                out_.append("\\b");
                break;
            case '\f':
                out_.append("\\f");
                break;
            case '\n':
                out_.append("\\n");
                break;
            case '\r':
                out_.append("\\r");
                break;
            case '\t':
                out_.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    out_.append("\\u00");
                    out_.push_back(kHex[c >> 4]);
                    out_.push_back(kHex[c & 15]);
                } else {
                    out_.push_back(ch);
                }
            }
        }
        out_.push_back('"');
    }

    std::string& out_;
    // The number of open containers. Each adds two spaces of indent, so a key at depth 3 starts
    // after six.
    int depth_ = 0;
    // True while the innermost open container has no element yet. One flag serves all levels
    // because close() sets it to false: the container just closed is itself an element of its
    // parent.
    bool first_ = true;
};

void write_episode(Writer& w, const FeedEpisode& e) {
    // An episode is an array element and so calls item() itself; write_state() does not, since its
    // value follows a key.
    w.item();
    w.open('{');
    w.key("id");
    w.string(e.id);
    w.key("title");
    w.string(e.title);
    w.key("description");
    w.string(e.description);
    w.key("pubDate");
    w.number(e.pub_date);
    w.key("duration");
    w.number(e.duration);
    w.key("audioUrl");
    w.string(e.audio_url);
    if (e.length > 0) {
        w.key("length");
        w.number(e.length);
    }
    w.close('}');
}

void write_show(Writer& w, const Show& s) {
    w.item();
    w.open('{');
    w.key("feedUrl");
    w.string(s.feed_url);
    w.key("title");
    w.string(s.title);
    w.key("author");
    w.string(s.author);
    w.key("artwork");
    // A missing artwork is written as null here, while list_record() leaves the key out.
    if (s.artwork)
        w.string(*s.artwork);
    else
        w.null();
    w.key("description");
    w.string(s.description);
    w.key("speed");
    w.number(s.speed);
    w.key("skipSilence");
    w.boolean(s.skip_silence);
    w.key("lastRefreshed");
    w.number(s.last_refreshed);
    w.key("lastListed");
    w.number(s.last_listed);
    w.key("autoDownload");
    w.number(s.auto_download);
    w.key("cleanupDays");
    w.number(s.cleanup_days);
    w.key("notify");
    w.boolean(s.notify);
    w.key("episodes");
    w.open('[');
    if (s.episodes.empty()) {
        w.empty_close(']');
    } else {
        for (const auto& e : s.episodes)
            write_episode(w, e);
        w.close(']');
    }
    w.close('}');
}

void write_state(Writer& w, const EpisodeState& st) {
    w.open('{');
    w.key("played");
    w.boolean(st.played);
    w.key("position");
    w.number(st.position);
    if (st.played_at != 0) {
        w.key("playedAt");
        w.number(st.played_at);
    }
    if (st.file) {
        w.key("file");
        w.string(*st.file);
    }
    if (st.dismissed) {
        w.key("dismissed");
        w.boolean(true);
    }
    w.close('}');
}

// The callback writes just the value, right after its key. This lets maps nest: document_text()
// passes a second write_map() for the episodes of each feed.
template <class Map, class Each> void write_map(Writer& w, const Map& map, Each each) {
    w.open('{');
    if (map.empty())
        return w.empty_close('}');
    for (const auto& [key, value] : map) {
        w.key(key);
        each(value);
    }
    w.close('}');
}

std::string_view outcome_name(store::LoadOutcome outcome) {
    switch (outcome) {
    case store::LoadOutcome::Loaded:
        return "loaded";
    case store::LoadOutcome::Missing:
        return "missing";
    case store::LoadOutcome::Corrupt:
        return "corrupt";
    case store::LoadOutcome::Unreadable:
        return "unreadable";
    }
    // Reached only by a value outside the listed cases; without a default case the compiler can
    // point out a new enumerator left unhandled.
    return "?";
}

} // namespace

std::int64_t system_now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which is returned as 0.
    return ms < 0 ? 0 : ms;
}

Result<PodcastDb> read_document(std::string_view text) {
    return json::from_text<PodcastDb>(text);
}

std::string document_text(const PodcastDb& db) {
    std::string out;
    out.reserve(4096);
    Writer w(out);
    w.open('{');
    w.key("shows");
    w.open('[');
    if (db.shows.empty()) {
        w.empty_close(']');
    } else {
        for (const auto& show : db.shows)
            write_show(w, show);
        w.close(']');
    }
    w.key("states");
    write_map(w, db.states, [&](const FeedStates& feed) {
        write_map(w, feed, [&](const EpisodeState& st) { write_state(w, st); });
    });
    w.close('}');
    return out;
}

Ordered document_json(const PodcastDb& db) {
    return json::to_ordered(db);
}

std::shared_ptr<PodcastState> load_state(const fs::path& data_dir) {
    fs::path path = data_dir / kDocumentName;
    auto loaded = store::load_document<PodcastDb>(path, read_document, [] { return PodcastDb{}; });
    auto state = std::make_shared<PodcastState>();
    state->load_outcome = loaded.outcome;
    // Reading writable() beside the move is fine: std::move only makes a reference, and the store
    // is built after all arguments have been evaluated.
    state->store = std::make_shared<PodcastStore>(path, std::move(loaded.document), document_text,
                                                  loaded.writable());
    // A bare file name has no parent path. download_dir is then not set here, and prepare()
    // refuses downloads while it is unset.
    if (path.has_parent_path())
        state->download_dir = path.parent_path() / kDownloadFolder;
    qlog::debug(kLogTarget, "podcasts.json {}", outcome_name(loaded.outcome));
    return state;
}

void manage_state(shell::App& app, const fs::path& data_dir) {
    auto state = load_state(data_dir);
    // Takes the app's kbox state if there is one, else makes its own, so state->kbox is not null
    // from here on.
    state->kbox = app.state<kbox::KboxState>();
    if (!state->kbox)
        state->kbox = std::make_shared<kbox::KboxState>();
    // Must come before the move below, which empties state.
    store::start_saver(state->store, kSaveDebounce);
    app.states().manage(std::move(state));
}

// Accepts a single path component: "a.mp3" passes, while "", ".", "..", "a/b" and a name with a
// NUL byte do not. The view is given its length of 2 because a plain literal would end at the NUL
// and test for the slash alone.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Returns a copy, which stays valid after the with_document call that lent the states. An unknown
// feed or episode gives the default state; find() is used because [] would add an entry and does
// not work on a const map.
EpisodeState episode_state(const States& states, std::string_view feed_url,
                           std::string_view episode_id) {
    auto feed = states.find(std::string(feed_url));
    if (feed == states.end())
        return {};
    auto it = feed->second.find(std::string(episode_id));
    return it == feed->second.end() ? EpisodeState{} : it->second;
}

Ordered list_record(const Show& show, const States& states) {
    const FeedStates* feed = nullptr;
    if (auto it = states.find(show.feed_url); it != states.end())
        feed = &it->second;
    std::uint32_t new_count = 0;
    for (const auto& e : show.episodes) {
        // With last_listed at 100 and episodes dated 90, 110 (played) and 120, newCount is 1: the
        // first is not newer, the second is played. An episode without a state entry counts as
        // unplayed.
        if (e.pub_date <= show.last_listed)
            continue;
        bool played = false;
        if (feed)
            if (auto st = feed->find(e.id); st != feed->end())
                played = st->second.played;
        if (!played)
            ++new_count;
    }
    std::uint32_t downloads = 0;
    // Counts over the feed's states and not over show.episodes, so a file still counts after its
    // episode has left the list.
    if (feed)
        for (const auto& [id, st] : *feed)
            downloads += st.file ? 1 : 0;
    Ordered o = Ordered::object();
    o["feedUrl"] = show.feed_url;
    o["title"] = show.title;
    o["author"] = show.author;
    if (show.artwork)
        o["artwork"] = *show.artwork;
    o["description"] = show.description;
    o["newCount"] = new_count;
    o["speed"] = show.speed;
    o["skipSilence"] = show.skip_silence;
    o["lastRefreshed"] = show.last_refreshed;
    o["autoDownload"] = show.auto_download;
    o["cleanupDays"] = show.cleanup_days;
    o["notify"] = show.notify;
    o["downloadCount"] = downloads;
    return o;
}

Ordered list_json(const PodcastDb& db) {
    Ordered out = Ordered::array();
    for (const auto& show : db.shows)
        out.push_back(list_record(show, db.states));
    return out;
}

} // namespace podcast

namespace json {

// Defines read and write for one type from its record table. The tables sit in an unnamed
// namespace, so these definitions have to stay in the same translation unit.
#define QUEN_PODCAST_CODEC(Type, record)                                                           \
    Status Codec<podcast::Type>::read(Source& src, podcast::Type& out) {                           \
        return read_record(src, podcast::record(), out);                                           \
    }                                                                                              \
    Ordered Codec<podcast::Type>::write(const podcast::Type& value) {                              \
        return write_record(podcast::record(), value);                                             \
    }

QUEN_PODCAST_CODEC(FeedEpisode, episode_record)
QUEN_PODCAST_CODEC(Show, show_record)
QUEN_PODCAST_CODEC(EpisodeState, state_record)
QUEN_PODCAST_CODEC(PodcastDb, db_record)

#undef QUEN_PODCAST_CODEC

} // namespace json
