// Subscriptions, episode lists and podcast search, and their commands.
#include <unordered_set>

#include <sys/stat.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "commands/bodies.hpp"
#include "net/endpoint.hpp"
#include "net/net.hpp"
#include "podcast/podcast_dl.hpp"
#include "radio/podcasts.hpp"

namespace podcast {
namespace {

using State = std::shared_ptr<PodcastState>;

Show new_show(std::string feed_url, std::int64_t now) {
    Show show;
    show.feed_url = std::move(feed_url);
    show.last_refreshed = now;
    show.last_listed = now;
    return show;
}

// The result points into db.shows, so it is good only until that list changes; callers use it
// inside with_document.
const Show* find_show(const PodcastDb& db, std::string_view feed_url) {
    for (const auto& show : db.shows)
        if (show.feed_url == feed_url)
            return &show;
    return nullptr;
}

// The cast removes only the const that as_const added for the shared lookup; db itself can be
// written here.
Show* find_show(PodcastDb& db, std::string_view feed_url) {
    return const_cast<Show*>(find_show(std::as_const(db), feed_url));
}

void store_subscription(PodcastState& state, const std::string& feed_url, FetchedFeed&& feed,
                        Done<Ordered>& done) {
    std::int64_t now = state.now();
    // Subscribing again to a known address adds no second show; the fetched feed is applied to the
    // one already there. Adding the show before apply_feed also gives the lookup at the end a show
    // to find.
    auto record = state.store->with_document([&](PodcastDb& db) {
        if (!find_show(db, feed_url))
            db.shows.push_back(new_show(feed_url, now));
        (void)apply_feed(db.shows, feed_url, std::move(feed), now);
        return list_record(*find_show(db, feed_url), db.states);
    });
    state.store->mark_dirty();
    // The caller is answered after with_document has returned, so the callback does not run inside
    // the document's lock.
    done(std::move(record));
}

// ---- Episode lists ----------------------------------------------------------------------

struct Listed {
    // An episode with its own copy of the listener's state, so the answer can be built after the
    // document is released.
    FeedEpisode episode;
    EpisodeState state;
};

bool is_file(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a file counts; a failed stat, as for a deleted
    // download, counts as no file.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Ordered episode_items(PodcastState& state, const std::string& feed_url,
                      std::vector<FeedEpisode>&& list) {
    // Two passes: the states are collected inside with_document, then the JSON is built and the
    // disk asked outside it.
    std::vector<Listed> listed;
    listed.reserve(list.size());
    state.store->with_document([&](const PodcastDb& db) {
        for (auto& e : list) {
            // The state is looked up before the episode is moved from, since the lookup needs its
            // id.
            auto st = episode_state(db.states, feed_url, e.id);
            listed.push_back({std::move(e), std::move(st)});
        }
    });
    std::optional<fs::path> folder;
    // Without a download directory, folder stays empty and no episode gets a "localPath".
    if (state.download_dir)
        folder = podcast_dl::show_dir(*state.download_dir, feed_url);
    Ordered out = Ordered::array();
    for (auto& [e, st] : listed) {
        Ordered o = Ordered::object();
        o["id"] = std::move(e.id);
        o["feedUrl"] = feed_url;
        o["title"] = std::move(e.title);
        o["description"] = std::move(e.description);
        o["pubDate"] = e.pub_date;
        o["duration"] = e.duration;
        o["audioUrl"] = std::move(e.audio_url);
        o["played"] = st.played;
        o["position"] = st.position;
        // Checked outside the document lock: a stat may wait on a slow disk.
        if (folder && st.file)
            if (fs::path path = *folder / *st.file; is_file(path))
                o["localPath"] = path_text(path);
        out.push_back(std::move(o));
    }
    return out;
}

// Only a list the user opens counts as seen: preloads and reloads leave the "new" marks.
void answer_episodes(const State& state, const std::string& feed_url,
                     std::vector<FeedEpisode>&& list, bool stamp, std::int64_t now,
                     Done<Ordered>& done) {
    if (stamp) {
        state->store->with_document([&](PodcastDb& db) {
            // The show is looked up again because this may run after a fetch, and an unsubscribe
            // may have removed it meanwhile.
            if (Show* show = find_show(db, feed_url))
                show->last_listed = now;
        });
        state->store->mark_dirty();
    }
    done(episode_items(*state, feed_url, std::move(list)));
}

// ---- Search -------------------------------------------------------------------------------

struct Hit {
    std::string feed_url, title, author;
    std::optional<std::string> artwork;
};

// A missing key, a value that is not a string and a blank string all come back as nullopt, so
// callers need a single test.
std::optional<std::string> trimmed_string(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    std::string_view s = text::trim(it->get_ref<const std::string&>());
    if (s.empty())
        return std::nullopt;
    return std::string(s);
}

std::optional<Hit> read_itunes_result(const nlohmann::json& element,
                                      std::unordered_set<std::string>& taken) {
    if (!element.is_object())
        return std::nullopt;
    auto feed = trimmed_string(element, "feedUrl");
    // Only http and https: any other address would make a subscribe take another road.
    if (!feed || !uri::is_http_address(*feed))
        return std::nullopt;
    // The set spans the whole answer, so a later result with an address already seen is dropped.
    if (!taken.insert(*feed).second)
        return std::nullopt;
    auto title = trimmed_string(element, "collectionName");
    if (!title)
        title = trimmed_string(element, "trackName");
    if (!title)
        return std::nullopt;
    Hit hit{std::move(*feed), std::move(*title), trimmed_string(element, "artistName").value_or(""),
            std::nullopt};
    // The keys are tried in this order and the first that is not blank wins; with none, artwork is
    // left unset.
    for (auto key : {"artworkUrl600", "artworkUrl100", "artworkUrl60"})
        if ((hit.artwork = trimmed_string(element, key)))
            break;
    return hit;
}

// An answer of an unexpected shape gives an empty list, not an error, and an unusable element is
// skipped without losing the others.
std::vector<Hit> itunes_hits(const nlohmann::json& answer) {
    std::vector<Hit> hits;
    if (!answer.is_object())
        return hits;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array())
        return hits;
    std::unordered_set<std::string> taken;
    for (const auto& element : *results)
        if (auto hit = read_itunes_result(element, taken))
            hits.push_back(std::move(*hit));
    return hits;
}

// The term must already be lower-case, as only the title and author are folded here. A failed list
// counts as no matches, so the search goes on with iTunes alone.
std::vector<Hit> kbox_matches(const kbox::Result<std::vector<kbox::KboxPodcast>>& list,
                              const std::string& term) {
    std::vector<Hit> hits;
    if (!list)
        return hits;
    for (const auto& p : *list) {
        if (unicode::to_lower_full(p.title).find(term) == std::string::npos &&
            unicode::to_lower_full(p.author).find(term) == std::string::npos)
            continue;
        hits.push_back({p.feed_url, p.title, p.author, p.artwork});
    }
    return hits;
}

Ordered hits_json(const std::vector<Hit>& hits) {
    Ordered out = Ordered::array();
    for (const auto& h : hits) {
        Ordered o = {{"feedUrl", h.feed_url}, {"title", h.title}, {"author", h.author}};
        if (h.artwork)
            o["artwork"] = *h.artwork;
        out.push_back(std::move(o));
    }
    return out;
}

// The kbox hits come first in the answer and iTunes results are appended to them, so the callback
// owns the list and extends it in place.
void search_itunes(const SearchSources& sources, std::string term, std::vector<Hit> kbox_hits,
                   Done<Ordered> done) {
    net::GetOptions options;
    options.max_body = kAnswerLimit;
    options.via = sources.client;
    net::Query query{{"media", "podcast"}, {"limit", "25"}, {"country", "KR"}, {"term", term}};
    net::get_json<nlohmann::json>(
        sources.itunes_base + "/search", std::move(query),
        [kbox_hits = std::move(kbox_hits),
         done = std::move(done)](net::Result<nlohmann::json> answer) mutable {
            // A failed iTunes request is reported only when there is nothing else to show;
            // otherwise the kbox hits are the whole answer.
            if (!answer) {
                if (kbox_hits.empty())
                    return done(std::unexpected(answer.error()));
                return done(hits_json(kbox_hits));
            }
            // Holds the kbox titles alone and is not extended in the loop: an iTunes hit with
            // exactly such a title is dropped, while two iTunes hits sharing a title both stay.
            std::unordered_set<std::string> kbox_titles;
            for (const auto& h : kbox_hits)
                kbox_titles.insert(h.title);
            for (auto& hit : itunes_hits(*answer))
                if (!kbox_titles.contains(hit.title))
                    kbox_hits.push_back(std::move(hit));
            done(hits_json(kbox_hits));
        },
        options);
}

// The state may be null; the address then comes from net::endpoint, as it does when the state sets
// none of its own.
std::string itunes_base(const PodcastState* state) {
    if (state && state->itunes_base)
        return *state->itunes_base;
    return net::endpoint(kItunesVariable, kItunesBase);
}

} // namespace

void subscribe(const State& state, std::string raw_url, Done<Ordered> done) {
    // The trimmed address is the key the show is stored and looked up under.
    std::string feed_url(text::trim(raw_url));
    if (feed_url.empty())
        return done(std::unexpected(message(Message::EmptyAddress)));
    // Nothing is stored until the fetch succeeds, so a failed one leaves no show behind. The
    // captured shared_ptr keeps the state alive until the callback has run.
    fetch_feed(sources_of(*state), feed_url,
               [state, feed_url, done = std::move(done)](Result<FetchedFeed> feed) mutable {
                   if (!feed)
                       return done(std::unexpected(std::move(feed.error())));
                   store_subscription(*state, feed_url, std::move(*feed), done);
               });
}

void unsubscribe(PodcastState& state, const std::string& feed_url) {
    {
        // Running downloads of this feed are told to stop before its record and folder go. The
        // block ends the lock before the document is entered, so the two are not held together.
        std::lock_guard lock(state.downloads_mutex);
        for (auto& [key, handle] : state.downloads)
            if (handle->feed_url == feed_url)
                handle->cancel.store(true, std::memory_order_relaxed);
    }
    state.store->with_document([&](PodcastDb& db) {
        // The episode states go with the show, so a later subscription to the same address does
        // not find the old ones.
        std::erase_if(db.shows, [&](const Show& s) { return s.feed_url == feed_url; });
        db.states.erase(feed_url);
    });
    state.store->mark_dirty();
    if (!state.download_dir)
        return;
    fs::path folder = podcast_dl::show_dir(*state.download_dir, feed_url);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link still counts as present, and
    // remove_all then removes the link and not its target.
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return;
    fs::remove_all(folder, ec);
    // By now the subscription is already gone from the document, so a folder that cannot be
    // removed is logged and not reported to the caller.
    if (ec)
        qlog::warn(kDownloadTarget, "remove {}: {}", path_text(folder), ec.message());
}

// Answers from the stored list while it is fresh, otherwise fetches the feed. An unsubscribed feed
// can be listed too, but nothing about it is stored.
void episodes(const State& state, std::string feed_url, bool opened, Done<Ordered> done) {
    std::int64_t now = state->now();
    std::optional<std::pair<std::vector<FeedEpisode>, std::int64_t>> stored;
    // The list is copied out because the document cannot stay locked while a fetch runs.
    state->store->with_document([&](const PodcastDb& db) {
        if (const Show* show = find_show(db, feed_url))
            stored.emplace(show->episodes, show->last_refreshed);
    });
    // An empty stored list is fetched again however recent it is.
    if (stored && now - stored->second < kFreshMs && !stored->first.empty())
        return answer_episodes(state, feed_url, std::move(stored->first), opened, now, done);
    bool subscribed = stored.has_value();
    auto kept = subscribed ? std::move(stored->first) : std::vector<FeedEpisode>{};
    fetch_feed(
        sources_of(*state), feed_url,
        [state, feed_url, subscribed, opened, now, kept = std::move(kept),
         done = std::move(done)](Result<FetchedFeed> feed) mutable {
            if (!feed) {
                // Once a fetch fails, a stale list is better than none; the error reaches the
                // caller only if no episodes were kept.
                if (kept.empty())
                    return done(std::unexpected(std::move(feed.error())));
                qlog::warn(kLogTarget, "episodes {}: {}; using cache", feed_url, feed.error());
                return answer_episodes(state, feed_url, std::move(kept), opened, now, done);
            }
            // Copied first, because apply_feed below takes the feed by move and the list is still
            // needed for the answer.
            auto list = feed->episodes;
            if (subscribed) {
                state->store->with_document([&](PodcastDb& db) {
                    (void)apply_feed(db.shows, feed_url, std::move(*feed), now);
                });
                state->store->mark_dirty();
            }
            // The time `now` was read before the fetch and serves for both the refresh and the
            // seen mark. Without a subscription there is no show to mark.
            answer_episodes(state, feed_url, std::move(list), subscribed && opened, now, done);
        });
}

void search(const SearchSources& sources, std::string raw_term, Done<Ordered> done) {
    std::string term(text::trim(raw_term));
    if (term.empty())
        return done(Ordered::array());
    // The two sources are asked in turn, iTunes from within the kbox callback, so the answer is
    // given once, with both lists joined.
    kbox::podcasts(sources.kbox, [sources, term, done = std::move(done)](
                                     kbox::Result<std::vector<kbox::KboxPodcast>> list) mutable {
        // Matching needs the lower-cased term; iTunes gets it as typed. This line must precede the
        // next, which moves the term away.
        auto hits = kbox_matches(list, unicode::to_lower_full(term));
        search_itunes(sources, std::move(term), std::move(hits), std::move(done));
    });
}

namespace {

// Wraps a command's deferred answer as the callback the functions above take; success and error
// both pass through it.
Done<Ordered> deferred(lib::Deferred answer) {
    return [answer = std::move(answer)](Result<Ordered> result) { answer.answer(result); };
}

} // namespace

lib::Reply podcast_list(lib::Args& args) {
    return args.state<PodcastState>().store->with_document(
        [](const PodcastDb& db) { return list_json(db); });
}

// Runs to its end before replying, the removal of the folder included.
lib::Reply podcast_unsubscribe(lib::Args& args) {
    unsubscribe(args.state<PodcastState>(), args.str("feedUrl"));
    return Ordered();
}

void podcast_subscribe(lib::Args args, lib::Deferred answer) {
    subscribe(args.state_ptr<PodcastState>(), args.str("feedUrl"), deferred(std::move(answer)));
}

void podcast_episodes(lib::Args args, lib::Deferred answer) {
    // A caller that leaves out "opened" is treated as a preload, so the "new" marks stay.
    episodes(args.state_ptr<PodcastState>(), args.str("feedUrl"),
             args.opt_boolean("opened").value_or(false), deferred(std::move(answer)));
}

void podcast_search(lib::Args args, lib::Deferred answer) {
    // The podcast state may be missing here: search then works with the default iTunes address and
    // a null client.
    auto podcasts = args.app().state<PodcastState>();
    SearchSources sources{args.state_ptr<kbox::KboxState>(), itunes_base(podcasts.get()),
                          podcasts ? podcasts->client : nullptr};
    search(sources, args.str("term"), deferred(std::move(answer)));
}

} // namespace podcast
