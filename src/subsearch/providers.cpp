/*
 * Builds subtitle searches for three services from one SearchContext and reads their JSON answers
 * into the shared SubResult form. A search sends its request through get_json, then hands each
 * item of the answer to a reader, which returns nullopt to drop that item without failing the
 * rest. Two services need one request per search, while the Gestdown search first finds the show
 * and then asks once per language. An empty list means nothing could be asked or found, while an
 * error carries a message for the user. Text taken from answers is cut to fixed byte bounds on the
 * way in.
 */
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "net/net.hpp"
#include "subsearch/join.hpp"
#include "subsearch/subsearch.hpp"

namespace subsearch {
namespace {

constexpr std::size_t kHashBlock = 65536;
constexpr std::size_t kOscomLimit = 80;
constexpr std::size_t kListLimit = 40;

// Loops because pread may return fewer bytes than asked. End of file counts as failure, so a file
// that shrinks between the size check and the read gives no hash instead of one over zero padding.
bool read_exact(int fd, char* out, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Adds the block as 64-bit little-endian words, whatever the byte order of the host, and lets the
// sum wrap modulo 2^64. The size must be a multiple of 8, since the inner loop reads whole words;
// 65536 bytes make 8192 of them.
std::uint64_t sum_words(const std::string& block) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block.size(); i += 8) {
        std::uint64_t word = 0;
        // Goes from the highest byte down, so the first byte ends up lowest: bytes 01 02 followed
        // by six zeros give 0x0201, which is 513.
        for (int b = 7; b >= 0; --b)
            word = (word << 8) | static_cast<unsigned char>(block[i + static_cast<std::size_t>(b)]);
        sum += word;
    }
    return sum;
}

// The pointer leads into `object` and is valid only as long as that value lives unchanged. A value
// that is no object gives null just like a missing key, so callers can chain lookups without
// testing types first.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Compares in place: a huge value is never copied to be looked at.
bool member_is(const Json& object, std::string_view key, std::string_view value) {
    const Json* v = member(object, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == value;
}

// At most `max` bytes of `text`, cut before a character that would not fit whole.
std::string cut_text(std::string text, std::size_t max) {
    if (text.size() <= max)
        return text;
    // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx)
    // the cut would split a character, so it moves back. "aé" is 61 C3 A9: with max 2 the cut
    // starts at A9, moves to C3 and leaves "a".
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// A text field held to its bound; only the kept part is copied out of the answer.
std::optional<std::string> bounded_member(const Json& object, std::string_view key,
                                          std::size_t max) {
    const Json* v = member(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    const auto& text = v->get_ref<const std::string&>();
    // Takes up to 4 bytes more than the bound so that cut_text can see the byte after the cut.
    // With exactly `max` bytes it would return the text as it is, perhaps ending in half a
    // character.
    return cut_text(text.substr(0, std::min(text.size(), max + 4)), max);
}

// Missing, not a string and empty all come out as "", for fields where the difference does not
// matter.
std::string text_or_empty(const Json& object, std::string_view key, std::size_t max) {
    return bounded_member(object, key, max).value_or("");
}

// A download address, none when missing, empty or longer than any real one.
std::optional<std::string> link_member(const Json& object, std::string_view key) {
    // An overlong address is refused and not shortened, because a cut address would no longer lead
    // to the same file.
    const Json* v = member(object, key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty() ||
        v->get_ref<const std::string&>().size() > kMaxLinkBytes)
        return std::nullopt;
    return v->get<std::string>();
}

bool non_empty_object(const Json* v) {
    return v && v->is_object() && !v->empty();
}

bool is_true(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::uint64_t count_of(const Json& object, std::string_view key) {
    auto n = json_number(member(object, key));
    return n ? to_count(*n) : 0;
}

// Writing the test as !(n > 0) also turns away NaN, which fails every comparison. Values from
// 65535 up are held there, since casting a double outside the target's range is undefined; a
// fraction is dropped, so 1999.7 gives 1999.
std::optional<std::uint16_t> year_of(const Json& object, std::string_view key) {
    auto n = json_number(member(object, key));
    if (!n || !(*n > 0))
        return std::nullopt;
    return *n >= 65535.0 ? std::uint16_t{65535} : static_cast<std::uint16_t>(*n);
}

// NaN has to be caught first because clamp does not bound it. The limits lie just inside the range
// of float, which keeps the narrowing defined even for an infinite rating.
float rating_of(const Json& object, std::string_view key) {
    auto n = json_number(member(object, key));
    if (!n || std::isnan(*n))
        return 0;
    return static_cast<float>(std::clamp(*n, -3.4e38, 3.4e38));
}

// Maps the regional codes of the answer to the two-letter codes used in results: "zh-TW" is
// lowered to "zh-tw" and becomes "zt". Other codes pass through in lower case, and a missing
// language gives an empty string.
std::string oscom_lang(const Json& attributes) {
    auto lang = bounded_member(attributes, "language", kMaxCodeBytes);
    if (!lang)
        return {};
    std::string l = text::ascii_lower(*lang);
    if (l == "zh-cn")
        return "zh";
    if (l == "zh-tw")
        return "zt";
    if (l == "pt-pt")
        return "pt";
    if (l == "pt-br")
        return "pb";
    return l;
}

std::shared_ptr<const net::Client> client_of(const SearchContext& context) {
    return context.client ? context.client : net::client();
}

// The items of an array that give a record, at most `limit` of them.
template <class Read> Results read_list(const Json& array, std::size_t limit, Read read) {
    // The limit counts accepted records, not items looked at, so rejected items do not use up
    // places. The order of the answer is kept.
    Results out;
    for (const auto& item : array) {
        if (out.size() >= limit)
            break;
        if (auto r = read(item))
            out.push_back(std::move(*r));
    }
    return out;
}

} // namespace

// The hash is the file size plus the word sums of the first and last 65536 bytes, modulo 2^64, as
// 16 hex digits. A file of exactly 65536 zero bytes gives 0000000000010000. Shorter files have no
// hash; below two blocks the head and tail overlap, and the shared bytes count twice. The size is
// returned too because the legacy search sends both.
std::optional<MovieHash> movie_hash(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO does not hang the open; anything but a regular file is refused.
    fd::Unique fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st {};
    // Checks the open descriptor and not the path, so the file tested is the same one that is read
    // below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kHashBlock)
        return std::nullopt;
    std::string head(kHashBlock, '\0'), tail(kHashBlock, '\0');
    if (!read_exact(fd.get(), head.data(), kHashBlock, 0) ||
        !read_exact(fd.get(), tail.data(), kHashBlock, static_cast<off_t>(size - kHashBlock)))
        return std::nullopt;
    std::uint64_t hash = size + sum_words(head) + sum_words(tail);
    return MovieHash{fmt::format("{:016x}", hash), size};
}

// ---- OpenSubtitles REST ------------------------------------------------------------------

std::optional<net::Request> oscom_request(const SearchContext& context) {
    // Without a key or a language this service knows there is nothing to ask; search_oscom then
    // reports an empty list and no error.
    if (context.api_key.empty())
        return std::nullopt;
    std::vector<std::string> codes;
    for (const auto& lang : context.langs)
        if (auto code = oscom_lang_code(lang))
            codes.emplace_back(*code);
    if (codes.empty())
        return std::nullopt;
    // Sorting makes the joined list independent of the order of languages in the context.
    std::ranges::sort(codes);
    std::string joined;
    for (const auto& c : codes)
        joined += (joined.empty() ? "" : ",") + c;

    const Parsed& p = context.parsed;
    net::Request r;
    r.url = oscom_base() + "/subtitles";
    // Parameters are appended in alphabetical order of their names, and skipping optional ones
    // keeps that order. A new parameter belongs at its sorted place.
    if (p.episode)
        r.query.emplace_back("episode_number", std::to_string(*p.episode));
    r.query.emplace_back("languages", joined);
    if (context.movie_hash)
        r.query.emplace_back("moviehash", context.movie_hash->hash);
    if (!p.title.empty())
        r.query.emplace_back("query", unicode::to_lower_full(p.title));
    // A season goes out only together with an episode, while an episode number may go alone, as
    // for a title numbered without seasons.
    if (p.season && p.episode)
        r.query.emplace_back("season_number", std::to_string(*p.season));
    r.headers.push_back({"Api-Key", context.api_key, true});
    r.headers.push_back({"Accept", "application/json"});
    r.user_agent = user_agent();
    return r;
}

std::optional<SubResult> read_oscom_item(const Json& item) {
    if (!non_empty_object(&item))
        return std::nullopt;
    const Json* a = member(item, "attributes");
    if (!non_empty_object(a))
        return std::nullopt;
    const Json* files = member(*a, "files");
    // Only entries with exactly one file are kept, because a SubResult has room for a single
    // download and a single name.
    if (!files || !files->is_array() || files->size() != 1 || !non_empty_object(&(*files)[0]))
        return std::nullopt;
    const Json& f = (*files)[0];
    auto file_id = json_number(member(f, "file_id"));
    if (!file_id)
        return std::nullopt;
    // Stands in for missing details. It is a null value and no object, so the lookups below find
    // nothing and need no extra checks.
    static const Json no_details;
    const Json* d = member(*a, "feature_details");
    const Json& details = d ? *d : no_details;

    SubResult r;
    // The legacy number gives the same "os:" form that read_osorg_item builds: number 123 here and
    // IDSubtitle "123" there both become "os:123", so one subtitle found through both services has
    // one id. Without it the service's own id gets a different prefix and cannot collide.
    if (auto legacy = json_number(member(*a, "legacy_subtitle_id")))
        r.id = fmt::format("os:{}", to_count(*legacy));
    else
        r.id = "oscom:" + text_or_empty(item, "id", kMaxIdBytes);
    r.provider = Provider::Oscom;
    if (auto name = bounded_member(f, "file_name", kMaxNameBytes); name && !name->empty())
        r.name = *name;
    else
        r.name = text_or_empty(*a, "release", kMaxNameBytes);
    // The first non-empty title wins, so the parent title, where present, is taken before the
    // item's own.
    for (auto key : {"parent_title", "movie_name", "title"}) {
        if (auto t = bounded_member(details, key, kMaxTitleBytes); t && !t->empty()) {
            r.title = *t;
            break;
        }
    }
    r.year = year_of(details, "year");
    r.season = json_positive_u32(details, "season_number");
    r.episode = json_positive_u32(details, "episode_number");
    r.lang = oscom_lang(*a);
    // Reads the extension from r.name, so the name has to be settled first.
    r.format = lower_extension(r.name);
    r.downloads = count_of(*a, "download_count");
    r.rating = rating_of(*a, "ratings");
    r.hash_match = is_true(*a, "moviehash_match");
    r.hi = is_true(*a, "hearing_impaired");
    // Holds a file id in decimal digits and not an address, unlike the two other readers; code
    // that downloads must look at the provider first.
    r.download = std::to_string(to_count(*file_id));
    return r;
}

void search_oscom(Context context, Done<Results> done) {
    auto request = oscom_request(*context);
    if (!request)
        return done(Results{});
    // Copied before the request is moved away. The query parameters and headers are kept apart
    // from the URL, so neither they nor the key appear in the log label.
    std::string label = request->url;
    get_json(*client_of(*context), std::move(*request), std::move(label),
             [done = std::move(done)](Result<Json> answer) {
                 if (!answer)
                     return done(std::unexpected(answer.error()));
                 const Json* data = member(*answer, "data");
                 // A well-formed answer without a data array counts as no results; only transport,
                 // status and parse failures travel on as errors.
                 if (!data || !data->is_array())
                     return done(Results{});
                 done(read_list(*data, kOscomLimit, read_oscom_item));
             });
}

// ---- OpenSubtitles legacy ----------------------------------------------------------------

std::optional<net::Request> osorg_request(const SearchContext& context, std::string_view lang,
                                          bool by_hash) {
    // One request covers one language, and either the file hash or the title. A language without a
    // legacy code, a missing hash or an empty title gives no request.
    auto code = legacy_lang_code(lang);
    if (!code)
        return std::nullopt;
    std::vector<std::string> segments;
    const Parsed& p = context.parsed;
    if (by_hash) {
        if (!context.movie_hash)
            return std::nullopt;
        segments.push_back(fmt::format("moviebytesize-{}", context.movie_hash->size));
        segments.push_back(fmt::format("moviehash-{}", context.movie_hash->hash));
    } else {
        if (p.title.empty())
            return std::nullopt;
        // Season and episode are sent as a pair or not at all, so here, unlike in oscom_request, a
        // lone episode is left out.
        bool both = p.season && p.episode;
        if (both)
            segments.push_back(fmt::format("episode-{}", *p.episode));
        // Encoded because the title becomes part of the path, where a slash or space would change
        // its shape. Lowering comes first so that it works on the letters and not on the escapes.
        // The segments stay in alphabetical order: "Dark" season 1 episode 2 starts
        // "episode-2/query-dark/season-1".
        segments.push_back("query-" + uri::percent_encode(unicode::to_lower_full(p.title)));
        if (both)
            segments.push_back(fmt::format("season-{}", *p.season));
    }
    segments.push_back(fmt::format("sublanguageid-{}", *code));
    std::string path;
    for (const auto& s : segments)
        path += (path.empty() ? "" : "/") + s;
    net::Request r;
    r.url = fmt::format("{}/{}", osorg_base(), path);
    r.headers.push_back({"X-User-Agent", "TemporaryUserAgent"});
    return r;
}

std::optional<SubResult> read_osorg_item(const Json& item) {
    if (!non_empty_object(&item))
        return std::nullopt;
    // Drops subtitles split over several files, since one result holds one link. A missing count
    // is accepted.
    if (auto parts = json_number(member(item, "SubSumCD")); parts && *parts > 1)
        return std::nullopt;
    auto link = link_member(item, "SubDownloadLink");
    if (!link)
        return std::nullopt;
    // Entries flagged bad or machine-translated stay in the list but get rating 0 below. The flags
    // are compared as the string "1", so a JSON number 1 would not match.
    bool bad = member_is(item, "SubBad", "1") || member_is(item, "SubAutoTranslation", "1");

    SubResult r;
    r.id = "os:" + text_or_empty(item, "IDSubtitle", kMaxIdBytes);
    r.provider = Provider::Osorg;
    r.name = text_or_empty(item, "SubFileName", kMaxNameBytes);
    if (auto movie = bounded_member(item, "MovieName", kMaxTitleBytes); movie && !movie->empty()) {
        // Some names put the show in quotes before the episode title. For "Dark" Secrets the
        // closing quote is at index 5, so 4 characters from index 1 give Dark. The search starts
        // at 1 to pass the opening quote; without a closing one the whole name is kept.
        auto close = movie->find('"', 1);
        if (movie->front() == '"' && close != std::string::npos)
            r.title = movie->substr(1, close - 1);
        else
            r.title = *movie;
    }
    r.year = year_of(item, "MovieYear");
    r.season = json_positive_u32(item, "SeriesSeason");
    r.episode = json_positive_u32(item, "SeriesEpisode");
    r.lang = text_or_empty(item, "ISO639", kMaxCodeBytes);
    r.format = text::ascii_lower(text_or_empty(item, "SubFormat", kMaxCodeBytes));
    r.downloads = count_of(item, "SubDownloadsCnt");
    r.rating = bad ? 0.0f : rating_of(item, "SubRating");
    r.hash_match = member_is(item, "MatchedBy", "moviehash");
    r.hi = member_is(item, "SubHearingImpaired", "1");
    r.download = *link;
    r.encoding = text_or_empty(item, "SubEncoding", kMaxCodeBytes);
    return r;
}

void search_osorg(Context context, std::string lang, bool by_hash, Done<Results> done) {
    auto request = osorg_request(*context, lang, by_hash);
    if (!request)
        return done(Results{});
    // The label must be copied while the request still owns its URL. Here the search terms are
    // part of the path, so they show in the log.
    std::string label = request->url;
    get_json(*client_of(*context), std::move(*request), std::move(label),
             [done = std::move(done)](Result<Json> answer) {
                 if (!answer)
                     return done(std::unexpected(answer.error()));
                 if (!answer->is_array())
                     return done(Results{});
                 done(read_list(*answer, kListLimit, read_osorg_item));
             });
}

// ---- Gestdown ----------------------------------------------------------------------------

std::optional<SubResult> read_gestdown_item(const Json& item, std::string_view show,
                                            std::uint32_t season, std::uint32_t episode,
                                            std::string_view lang) {
    if (!item.is_object())
        return std::nullopt;
    // Only an explicit false rejects the item; a missing or non-boolean field lets it through.
    if (const Json* c = member(item, "completed"); c && c->is_boolean() && !c->get<bool>())
        return std::nullopt;
    auto uri = link_member(item, "downloadUri");
    if (!uri)
        return std::nullopt;
    SubResult r;
    r.id = "gd:" + text_or_empty(item, "subtitleId", kMaxIdBytes);
    r.provider = Provider::Gestdown;
    // The show name comes from another answer: it is held to its bound here too.
    const auto title = cut_text(std::string(show.substr(0, kMaxTitleBytes + 4)), kMaxTitleBytes);
    // The service gives no file name, so one is composed: "Dark", 1, 2 and version "WEB" give
    // "Dark S01E02 WEB". Trimming removes the space left by an empty version. Numbers above 99
    // keep all their digits.
    r.name = cut_text(
        std::string(text::trim(fmt::format("{} S{:02}E{:02} {}", title, season, episode,
                                           text_or_empty(item, "version", kMaxNameBytes)))),
        kMaxNameBytes);
    r.title = title;
    r.season = season;
    r.episode = episode;
    // Language, season and episode come from the request that was sent, not from the item.
    r.lang = std::string(lang);
    r.format = "srt";
    r.downloads = count_of(item, "downloadCount");
    r.hi = is_true(item, "hearingImpaired");
    r.download = *uri;
    return r;
}

namespace {

// Asks for one language of one episode. The strings are taken by value and moved into the handler,
// because the answer may arrive after the caller has returned.
void gestdown_episode(std::shared_ptr<const net::Client> client, std::string show_id,
                      std::string show, std::uint32_t season, std::uint32_t episode,
                      std::string lang, Done<Results> done) {
    std::string url = fmt::format("{}/subtitles/get/{}/{}/{}/{}", gestdown_base(),
                                  uri::percent_encode(show_id), season, episode, lang);
    net::Request r;
    r.url = url;
    get_json(*client, std::move(r), url,
             [show = std::move(show), season, episode, lang = std::move(lang),
              done = std::move(done)](Result<Json> answer) {
                 // A failed request also ends as an empty list, so one language going wrong does
                 // not spoil the others.
                 const Json* list = answer ? member(*answer, "matchingSubtitles") : nullptr;
                 if (!list || !list->is_array())
                     return done(Results{});
                 // Capturing by reference is fine here: read_list runs the reader before it
                 // returns and does not keep it.
                 done(read_list(*list, kListLimit, [&](const Json& item) {
                     return read_gestdown_item(item, show, season, episode, lang);
                 }));
             });
}

} // namespace

void search_gestdown(Context context, Done<Results> done) {
    const Parsed& p = context->parsed;
    // The later steps read season and episode without testing them again and rely on this check.
    if (!p.season || !p.episode || p.title.empty())
        return done(Results{});
    std::string url =
        fmt::format("{}/shows/search/{}", gestdown_base(), uri::percent_encode(p.title));
    net::Request r;
    r.url = url;
    auto client = client_of(*context);
    // The handler holds its own copies of context and client, which the second round of requests
    // needs. It is mutable so that `done` can be moved on into the final join.
    get_json(*client, std::move(r), url,
             [context, client, done = std::move(done)](Result<Json> answer) mutable {
                 if (!answer)
                     return done(std::unexpected(answer.error()));
                 const Json* shows = member(*answer, "shows");
                 if (!shows || !shows->is_array() || shows->empty())
                     return done(Results{});
                 // Only the first show of the answer is followed; further matches are ignored.
                 const Json& first = (*shows)[0];
                 std::string id = text_or_empty(first, "id", kMaxIdBytes);
                 std::string name = text_or_empty(first, "name", kMaxTitleBytes);
                 std::vector<std::string> langs;
                 // Only two-letter codes are asked for, without "zt" and "pb", the codes that
                 // oscom_lang gives for zh-tw and pt-br.
                 for (const auto& l : context->langs)
                     if (l.size() == 2 && l != "zt" && l != "pb")
                         langs.push_back(l);
                 if (langs.empty())
                     return done(Results{});
                 // All languages in flight at once; lists joined in language order.
                 std::vector<std::function<void(Done<Results>)>> starts;
                 // Each starter copies what it needs, so it does not depend on the answer or on
                 // this handler's locals.
                 for (auto& lang : langs)
                     starts.push_back([client, id, name, context, lang](Done<Results> one) {
                         gestdown_episode(client, id, name, *context->parsed.season,
                                          *context->parsed.episode, lang, std::move(one));
                     });
                 join_all<Result<Results>>(
                     std::move(starts),
                     [done = std::move(done)](std::vector<Result<Results>> lists) {
                         Results all;
                         // Failed lists are skipped and the rest joined, so after the show is
                         // found the search ends in a list, possibly empty, and not in an error.
                         for (auto& list : lists)
                             if (list)
                                 std::ranges::move(*list, std::back_inserter(all));
                         done(std::move(all));
                     });
             });
}

} // namespace subsearch
