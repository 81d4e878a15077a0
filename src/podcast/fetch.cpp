// Fetching a feed (the partner's shows through the KBOX client, RSS over HTTP parsed on the
// blocking pool) and merging it into its show.
#include <malloc.h>

#include <array>
#include <unordered_set>

#include "base/rt.hpp"
#include "base/uri.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "podcast/podcast.hpp"
#include "radio/kbox.hpp"
#include "radio/podcasts.hpp"

namespace podcast {
namespace {

// Fetches a feed by its address and, as a separate step for the caller, merges the result into the
// list of shows. fetch_feed chooses between the KBOX client and plain HTTP, and both report
// through the `done` callback with a feed or an error. Only the HTTP path takes a slot from
// FeedSlots: it is held across request and parse, and each way out has to give it back once.
// apply_feed then updates the show and returns the episodes it did not have before.
std::optional<std::string> http_text(const nlohmann::json& object, std::string_view key) {
    auto text = kbox::json_text(object, key);
    if (text && uri::is_http_address(*text))
        return text;
    return std::nullopt;
}

Result<FetchedFeed> read_kbox_show(const kbox::Json& answer) {
    if (!answer.is_object())
        return std::unexpected(message(Message::BadKboxAnswer));
    FetchedFeed feed;
    for (const kbox::Json* object : kbox::object_items(answer, "episodes"))
        if (auto episode = read_kbox_episode(*object))
            feed.episodes.push_back(std::move(*episode));
    // The name is the one required field: without it the whole answer is refused, even if episodes
    // were read. The other fields may be missing.
    auto name = kbox::json_text(answer, "name");
    if (!name)
        return std::unexpected(message(Message::BadKboxAnswer));
    feed.title = std::move(*name);
    feed.author = kbox::json_text(answer, "author").value_or("");
    feed.artwork = http_text(answer, "art");
    feed.description = kbox::json_text(answer, "desc").value_or("");
    return feed;
}

void fetch_kbox(const FetchSources& sources, std::string_view rest, Done<FetchedFeed> done) {
    // Decoded first, so that path_segment judges the real characters, a "%2F" as "/" for instance.
    // On refusal `done` runs before this function returns.
    auto segment = kbox::path_segment(kbox::percent_decode(rest));
    if (!segment)
        return done(std::unexpected(message(Message::BadAddress)));
    kbox::get(sources.kbox, "/podcasts/" + *segment, {{"offset", "0"}, {"limit", "100"}},
              [done = std::move(done)](kbox::Result<kbox::Answer> answer) {
                  if (!answer)
                      return done(std::unexpected(answer.error()));
                  done(read_kbox_show(**answer));
              });
}

// A large body and its tree leave glibc's arenas holding the freed pages; they go back to
// the system so a refused feed does not keep the process that much larger.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

Result<FetchedFeed> parse_owned(std::string bytes, std::string_view feed_url) {
    Result<FetchedFeed> feed;
    // An exception becomes an error result here, so the caller still reaches `finish` and the slot
    // is released.
    try {
        feed = parse_rss(bytes, feed_url);
    } catch (const std::exception& e) {
        feed = std::unexpected(std::string("feed parse task failed: ") + e.what());
    }
    // The size is taken before the swap empties the string. Swapping with a temporary frees the
    // buffer at once, which clear() need not do, and it must happen before malloc_trim for those
    // pages to be returnable.
    const bool large = bytes.size() >= kTrimAfterBytes;
    std::string().swap(bytes);
    if (large)
        ::malloc_trim(0);
    return feed;
}

void fetch_rss(const FetchSources& sources, std::string url, Done<FetchedFeed> done) {
    net::GetOptions options;
    options.via = sources.client;
    auto slots = sources.slots;
    auto finish = [slots, done = std::move(done)](Result<FetchedFeed> feed) {
        // Released before `done`, so a waiting fetch is not held up by whatever the callback does.
        slots->release();
        done(std::move(feed));
    };
    // The job may run after this call has returned, so it owns copies of everything and holds no
    // reference to `sources`.
    slots->run([slots, url = std::move(url), options = std::move(options),
                finish = std::move(finish)]() mutable {
        try {
            // Copied because `url` is moved into the request, while the parser needs the address
            // to resolve relative links.
            std::string base = url;
            net::get_bytes(
                std::move(url),
                [base = std::move(base),
                 finish = std::move(finish)](net::Result<std::string> body) mutable {
                    if (!body)
                        return finish(std::unexpected(body.error()));
                    // The blocking task's lambda is not mutable, so a string captured by value
                    // would be const and get copied. Through the pointer it can be moved into
                    // parse_owned and freed there.
                    auto bytes = std::make_shared<std::string>(std::move(*body));
                    rt::spawn_blocking([bytes, base = std::move(base), finish = std::move(finish)] {
                        finish(parse_owned(std::move(*bytes), base));
                    });
                },
                std::move(options));
        } catch (...) {
            slots->release(); // the request never started
            throw;
        }
    });
}

} // namespace

std::optional<FeedEpisode> read_kbox_episode(const nlohmann::json& object) {
    auto audio = http_text(object, "audioUrl");
    if (!audio)
        return std::nullopt;
    auto title = kbox::json_text(object, "title");
    if (!title)
        return std::nullopt;
    FeedEpisode e;
    // Must precede the move of `audio` on the next line, as the address stands in for a missing
    // id.
    e.id = kbox::json_text(object, "id").value_or(*audio);
    e.audio_url = std::move(*audio);
    e.title = std::move(*title);
    e.description = kbox::json_text(object, "desc").value_or("");
    // A date that is text but cannot be parsed gives 0; a missing one leaves the default.
    if (auto at = object.find("publishedAt"); at != object.end() && at->is_string())
        e.pub_date = parse_rfc3339(at->get_ref<const std::string&>()).value_or(0);
    if (auto d = object.find("duration"); d != object.end() && d->is_number()) {
        double seconds = d->get<double>();
        e.duration = std::isfinite(seconds) ? seconds : 0;
    }
    return e;
}

void FeedSlots::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // A queued job does not raise busy_; it later inherits the slot of a finished one.
        if (busy_ == kSlots)
            return waiting_.push_back(std::move(job));
        ++busy_;
    }
    // Runs on the caller's thread with the mutex unlocked, so the job may itself call release()
    // without deadlock.
    job();
}

// To be called once for each started job; an extra call could wrap busy_ below zero.
void FeedSlots::release() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        // With a job waiting, busy_ stays as it is and the slot passes on directly: three busy and
        // one queued leaves three busy and none queued.
        if (waiting_.empty()) {
            --busy_;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    rt::spawn(std::move(next));
}

FetchSources sources_of(const PodcastState& state) {
    return {state.kbox, state.client, state.feed_slots};
}

void fetch_feed(const FetchSources& sources, std::string feed_url, Done<FetchedFeed> done) {
    // The view into `feed_url` suffices because fetch_kbox builds its path from it before
    // returning.
    if (std::string_view(feed_url).starts_with(kKboxPrefix))
        return fetch_kbox(sources, std::string_view(feed_url).substr(kKboxPrefix.size()),
                          std::move(done));
    fetch_rss(sources, std::move(feed_url), std::move(done));
}

std::vector<FeedEpisode> apply_feed(std::vector<Show>& shows, std::string_view feed_url,
                                    FetchedFeed&& feed, std::int64_t now) {
    auto show = std::find_if(shows.begin(), shows.end(),
                             [&](const Show& s) { return s.feed_url == feed_url; });
    if (show == shows.end())
        return {};
    std::vector<FeedEpisode> fresh;
    // A show without episodes reports nothing as new, so a first load does not announce the entire
    // back catalogue.
    if (!show->episodes.empty()) {
        // Holds views into the show's current ids, so it must be gone before the episodes are
        // replaced below. Known a and b against a feed of c, a, b gives c as fresh.
        std::unordered_set<std::string_view> known;
        known.reserve(show->episodes.size());
        for (const auto& e : show->episodes)
            known.insert(e.id);
        for (const auto& e : feed.episodes)
            if (!known.contains(e.id))
                fresh.push_back(e);
    }
    // Title, author and artwork survive a feed that omits them; description and episodes are
    // replaced even by empty ones.
    if (!feed.title.empty())
        show->title = std::move(feed.title);
    if (!feed.author.empty())
        show->author = std::move(feed.author);
    if (feed.artwork)
        show->artwork = std::move(feed.artwork);
    show->description = std::move(feed.description);
    show->episodes = std::move(feed.episodes);
    show->last_refreshed = now;
    return fresh;
}

} // namespace podcast
