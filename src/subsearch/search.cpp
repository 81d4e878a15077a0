/*
 * Runs one subtitle search from the user's input to a ranked JSON array. search fills a shared
 * context, obtains the movie hash when the media is a local file, and only then starts the
 * provider searches, since the hash decides which requests are made. run_searches waits for all of
 * them, aggregate merges and ranks the outcomes with score, and the answer goes to the done
 * callback.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/names.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "net/net.hpp"
#include "subsearch/join.hpp"
#include "subsearch/subsearch.hpp"
#include "subtitles/subcues.hpp"

namespace subsearch {
namespace {

std::string debug_text(const Parsed& p) {
    auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
    return fmt::format("Parsed {{ title: {:?}, year: {}, season: {}, episode: {} }}", p.title,
                       opt(p.year), opt(p.season), opt(p.episode));
}

// The opening bracket makes the size 1, so a comma is added only from the second item on: ["ko",
// "en"].
std::string langs_text(const std::vector<std::string>& langs) {
    std::string out = "[";
    for (const auto& l : langs)
        out += fmt::format("{}{:?}", out.size() > 1 ? ", " : "", l);
    return out + "]";
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// local file.
bool is_local_file(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// An episode missing on either side says nothing and gives 0. Seasons conflict only when both are
// known: for season 1 episode 2, a result with episode 2 and no season gets 200, one from season 2
// gets -300.
double episode_term(const SubResult& r, const Parsed& p) {
    if (!p.episode || !r.episode)
        return 0;
    bool seasons_agree = !(p.season && r.season) || *p.season == *r.season;
    return *p.episode == *r.episode && seasons_agree ? 200 : -300;
}

double title_term(const std::string& folded_query, const SubResult& r) {
    // Every string starts with the empty one, so without this guard an empty query would earn each
    // titled result 150.
    if (folded_query.empty())
        return 0;
    std::string folded = names::fold_name(r.title);
    if (folded.empty())
        return 0;
    // With folded texts, the query "dune" earns 150 for "dune part two". The query "dune part two"
    // gets 0 for "dune", which it contains, and -100 for an unrelated title.
    if (folded.starts_with(folded_query))
        return 150;
    if (folded.find(folded_query) == std::string::npos &&
        folded_query.find(folded) == std::string::npos)
        return -100;
    return 0;
}

// 80 points times the share of the media's tokens found in the release name: 4 of 5 gives 64. The
// empty check also prevents a division by zero.
double name_term(const std::vector<std::string>& media_tokens, const SubResult& r) {
    if (media_tokens.empty())
        return 0;
    auto tokens = release_tokens(r.name);
    auto matched = std::ranges::count_if(media_tokens, [&](const std::string& t) {
        return std::ranges::find(tokens, t) != tokens.end();
    });
    return 80.0 * static_cast<double>(matched) / static_cast<double>(media_tokens.size());
}

double rating_term(float rating) {
    // NaN would pass through min and max and spoil the whole score.
    if (std::isnan(rating))
        return 0;
    return 2.0 * std::min(std::max(static_cast<double>(rating), 0.0), 10.0);
}

// Two languages with a hash make six searches: two for each language and one for each of the other
// providers.
void run_searches(Context context, std::vector<std::string> media_tokens, Done<Ordered> done) {
    std::vector<std::function<void(Done<Results>)>> starts;
    for (const auto& lang : context->langs) {
        // The search by hash is queued before the one by name, so when both find a subtitle,
        // aggregate keeps the first copy, from the hash search.
        if (context->movie_hash)
            starts.push_back([context, lang](Done<Results> d) {
                search_osorg(context, lang, true, std::move(d));
            });
        starts.push_back(
            [context, lang](Done<Results> d) { search_osorg(context, lang, false, std::move(d)); });
    }
    starts.push_back([context](Done<Results> d) { search_oscom(context, std::move(d)); });
    starts.push_back([context](Done<Results> d) { search_gestdown(context, std::move(d)); });
    join_all<Result<Results>>(
        std::move(starts), [context, media_tokens = std::move(media_tokens),
                            done = std::move(done)](std::vector<Result<Results>> outcomes) {
            auto ranked = aggregate(*context, media_tokens, std::move(outcomes));
            if (!ranked)
                return done(std::unexpected(ranked.error()));
            Ordered answer = Ordered::array();
            for (const auto& r : *ranked)
                answer.push_back(result_json(r));
            done(std::move(answer));
        });
}

} // namespace

// Example without a hash match: episode 200, title 150, same year 60, half the tokens 40, 999
// downloads about 69 and a rating of 7 for 14 give about 533.
double score(const SubResult& r, const Parsed& parsed,
             const std::vector<std::string>& media_tokens) {
    double s = 0;
    if (r.hash_match)
        s += 1000;
    s += episode_term(r, parsed);
    s += title_term(names::fold_name(parsed.title), r);
    if (parsed.year && r.year)
        s += *parsed.year == *r.year ? 60 : -40;
    s += name_term(media_tokens, r);
    // log1p on the double: the count 2^64-1 plus one would wrap to zero in integers.
    s += 10.0 * std::log1p(static_cast<double>(r.downloads));
    s += rating_term(r.rating);
    return s;
}

Result<Results> aggregate(const SearchContext& context,
                          const std::vector<std::string>& media_tokens,
                          std::vector<Result<Results>> outcomes) {
    Results merged;
    std::vector<std::string> failures;
    for (auto& outcome : outcomes) {
        if (outcome)
            std::ranges::move(*outcome, std::back_inserter(merged));
        else
            failures.push_back(std::move(outcome.error()));
    }
    // An error is returned only when every search failed. If at least one succeeded but found
    // nothing, the answer is an empty list.
    if (merged.empty()) {
        if (!failures.empty() && failures.size() == outcomes.size())
            return std::unexpected(failures.front());
        return Results{};
    }
    // Runs after the failure check, so results lost to this filter lead to an empty answer and not
    // to an error.
    std::erase_if(merged, [&](const SubResult& r) {
        return std::ranges::find(context.langs, r.lang) == context.langs.end();
    });
    Results unique;
    for (auto& r : merged) {
        auto same = std::ranges::find(unique, r.id, &SubResult::id);
        if (same == unique.end()) {
            unique.push_back(std::move(r));
            continue;
        }
        // The first copy keeps its fields but gains what a later one knows: a hash match on either
        // counts, and downloads of 90 and 120 become 120.
        same->hash_match = same->hash_match || r.hash_match;
        same->downloads = std::max(same->downloads, r.downloads);
    }
    // Scored after the merge, because the score depends on the combined hash match and downloads.
    for (auto& r : unique)
        r.score = score(r, context.parsed, media_tokens);
    std::ranges::stable_sort(unique, [](const SubResult& a, const SubResult& b) {
        // strong_order ranks every double, even NaN, so the comparison stays valid for the sort.
        // Full ties keep their order of arrival.
        auto order = std::strong_order(a.score, b.score);
        if (order != 0)
            return order > 0;
        return a.downloads > b.downloads;
    });
    // Cut only after sorting, so the lowest ranked are the ones dropped.
    if (unique.size() > kAnswerLimit)
        unique.resize(kAnswerLimit);
    return unique;
}

void search(SearchInput input, Done<Ordered> done) {
    auto context = std::make_shared<SearchContext>();
    context->langs = normalize_langs(input.langs);
    context->parsed = parse_name(text::trim(input.query));
    context->api_key = std::move(input.api_key);
    context->client = input.client ? input.client : net::client();
    auto media_tokens = release_tokens(subcues::media_base_name(input.media));

    // Runs exactly once, as it moves its captures out. The hash is stored before run_searches
    // shares the context, which is read-only from there on.
    auto go = [context, media_tokens = std::move(media_tokens),
               done = std::move(done)](std::optional<MovieHash> hash) mutable {
        context->movie_hash = std::move(hash);
        qlog::info(kLogTarget, "subtitle search: {} langs={} hash={}", debug_text(context->parsed),
                   langs_text(context->langs), context->movie_hash.has_value());
        run_searches(context, std::move(media_tokens), std::move(done));
    };
    auto path = subcues::file_url_to_path(input.media);
    // Media that is no file URL has nothing to hash, so the searches start at once.
    if (!path) {
        go(std::nullopt);
        return;
    }
    // The file checks and the hash are blocking work; the searches start after them.
    rt::spawn_blocking([path = std::move(*path), go = std::move(go)]() mutable {
        std::optional<MovieHash> hash;
        if (is_local_file(path))
            hash = movie_hash(path);
        // Leaves the blocking worker, so the searches do not occupy it.
        rt::spawn([go = std::move(go), hash = std::move(hash)]() mutable { go(std::move(hash)); });
    });
}

} // namespace subsearch
