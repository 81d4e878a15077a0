// The RSS 2.0 and RSS 1.0 reader over pugixml, the HTML-to-text conversion and the episode
// order of a parsed feed.
#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include <pugixml.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "podcast/feed_nodes.hpp"
#include "podcast/podcast.hpp"

namespace podcast {
namespace {

// Turns the raw bytes of an RSS document into a FetchedFeed. parse_rss converts them to UTF-8, has
// the nodes counted before pugixml builds a tree, then reads the channel and its items through
// Element, which finds iTunes children by whatever prefixes are in scope. HTML fields lose their
// tags first and then take the same path as titles: entities, lines, length. finish_episodes puts
// the collected items into their final order. The functions share no mutable state; the tree
// points into the decoded text, which has to outlive it.
constexpr auto kMessages = std::to_array<i18n::LocalizedText>({
    i18n::msg::podcast::feed_unreadable,
    i18n::msg::podcast::bad_address,
    i18n::msg::podcast::empty_address,
    i18n::msg::common::kbox_bad_answer,
});

// Compared without regard to case: published feeds write "DTDs" as often as "dtds".
constexpr auto kItunesNamespaces = std::to_array<std::string_view>(
    {"http://www.itunes.com/dtds/podcast-1.0.dtd", "https://www.itunes.com/dtds/podcast-1.0.dtd"});
constexpr std::size_t kMaxTextChars = 4'000;

// Opening and closing forms both break the line, because tag_name skips the leading slash:
// "<p>a</p>" gives "\na\n". The surplus blank lines vanish later in join_lines.
constexpr auto kLineTags =
    std::to_array<std::string_view>({"p", "br", "li", "tr", "div", "h1", "h2", "h3", "h4"});

struct Entity {
    std::string_view from, to;
};
// "&amp;" has to stay last, since the entries are applied one after another. "&amp;lt;" then ends
// as the text "&lt;"; with "&amp;" first it would be decoded twice, to "<".
constexpr auto kEntities = std::to_array<Entity>({{"&nbsp;", " "},
                                                  {"&lt;", "<"},
                                                  {"&gt;", ">"},
                                                  {"&quot;", "\""},
                                                  {"&#39;", "'"},
                                                  {"&apos;", "'"},
                                                  {"&amp;", "&"}});

// Builds the result in a second string, so many matches cost one pass instead of repeated
// shifting. Inserted text is not searched again. `from` must not be empty, or the search would
// never move forward.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t at = s.find(from);
    if (at == std::string::npos)
        return;
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    for (; at != std::string::npos; at = s.find(from, last)) {
        out.append(s, last, at - last);
        out.append(to);
        last = at + from.size();
    }
    out.append(s, last);
    s = std::move(out);
}

// The tag's name: lower-cased up to white space or "/", after leading slashes.
std::string tag_name(std::string_view tag) {
    std::size_t start = tag.find_first_not_of('/');
    if (start == std::string_view::npos)
        return {};
    std::string name;
    std::size_t pos = start;
    while (pos < tag.size()) {
        std::size_t at = pos;
        // next_char moves `pos` past the whole character, so the slice from `at` copies all the
        // bytes of a multi-byte one.
        char32_t c = unicode::next_char(tag, pos);
        if (c == '/' || text::is_unicode_space(c))
            break;
        name.append(tag.substr(at, pos - at));
    }
    return text::ascii_lower(name);
}

// Works byte by byte, which suits UTF-8: '<' and '>' never occur inside a multi-byte character. A
// '>' outside a tag is kept as text, while everything after a '<' with no closing '>' is left out.
std::string strip_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    std::size_t tag_start = 0;
    for (std::size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        if (c == '<') {
            in_tag = true;
            // A second '<' before any '>' restarts the tag here, so "<a <br>" is judged by "br"
            // alone.
            tag_start = i + 1;
        } else if (c == '>' && in_tag) {
            auto name = tag_name(html.substr(tag_start, i - tag_start));
            if (std::find(kLineTags.begin(), kLineTags.end(), name) != kLineTags.end())
                out.push_back('\n');
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    return out;
}

// Trims each line and drops the empty ones, so " a \r\n\n b" becomes "a\nb" with no newline at
// either end.
std::string join_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('\n', start);
        // Without a further newline `end` is npos and the count is huge; substr clamps it to the
        // rest of the text. The loop condition allows start == size(), where substr still gives a
        // valid empty line.
        std::string_view line = s.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = text::trim(line);
        if (!line.empty()) {
            if (!out.empty())
                out.push_back('\n');
            out.append(line);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Cuts to kMaxTextChars scalar values with "…" after.
void cap_chars(std::string& s) {
    // A character takes at least one byte, so a string this short in bytes cannot exceed the limit
    // and needs no counting.
    if (s.size() <= kMaxTextChars)
        return;
    auto prefix = unicode::prefix_chars(s, kMaxTextChars);
    // More bytes than the limit need not mean more characters: 4,000 two-byte letters are 8,000
    // bytes and stay uncut, without an ellipsis.
    if (prefix.size() == s.size())
        return;
    s.resize(prefix.size());
    s.append("\u2026");
}

// Titles are text: a '<' in them is a character. The entities are decoded as in the HTML
// fields, for the feeds that escape their titles twice.
std::string plain_text(std::string out) {
    for (const auto& entity : kEntities)
        replace_all(out, entity.from, entity.to);
    // Comes after the decoding, so that a line holding only "&nbsp;" has become a space and is
    // dropped. The cap is last and therefore counts the characters that are finally kept.
    out = join_lines(out);
    cap_chars(out);
    return out;
}

// ---- Reading the document --------------------------------------------------------------

// The document as UTF-8: a byte-order mark or the declared encoding decides; bytes that are
// not UTF-8 become U+FFFD.
std::string as_utf8(std::string_view bytes) {
    using encoding::Encoding;
    // The UTF-16 cases return at once, whereas a UTF-8 mark is only removed and the declaration
    // below is still read. The patterns for unmarked UTF-16 state their length because a plain
    // literal would end at its NUL byte.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    else if (bytes.starts_with("\xFE\xFF"))
        return encoding::decode_utf16(bytes.substr(2), true);
    else if (bytes.starts_with("\xFF\xFE"))
        return encoding::decode_utf16(bytes.substr(2), false);
    else if (bytes.starts_with(std::string_view("\0<", 2)))
        return encoding::decode_utf16(bytes, true);
    else if (bytes.starts_with(std::string_view("<\0", 2)))
        return encoding::decode_utf16(bytes, false);
    Encoding declared = Encoding::Utf8;
    if (bytes.starts_with("<?xml")) {
        std::string_view head = bytes.substr(0, bytes.find("?>"));
        if (auto at = head.find("encoding"); at != std::string_view::npos) {
            auto quote = head.find_first_of("\"'", at);
            if (quote != std::string_view::npos) {
                // Searches for the same quote character that opened the value, so both
                // encoding="x" and encoding='x' work. A label that for_label does not know falls
                // back to UTF-8.
                auto end = head.find(head[quote], quote + 1);
                if (end != std::string_view::npos)
                    declared = encoding::for_label(head.substr(quote + 1, end - quote - 1))
                                   .value_or(Encoding::Utf8);
            }
        }
    }
    // A declaration is read only when the text starts with "<?xml" in single bytes, which UTF-16
    // text cannot do.
    if (declared == Encoding::Utf16Be || declared == Encoding::Utf16Le ||
        declared == Encoding::Replacement)
        declared = Encoding::Utf8; // a declaration the bytes themselves contradict
    // Valid UTF-8 is copied as it is; only other input goes through the decoder.
    if (declared == Encoding::Utf8 && unicode::is_valid_utf8(bytes))
        return std::string(bytes);
    return encoding::decode(declared, bytes);
}

bool is_itunes_namespace(std::string_view uri) {
    return std::any_of(kItunesNamespaces.begin(), kItunesNamespaces.end(),
                       [&](std::string_view known) { return text::iequals_ascii(uri, known); });
}

// The iTunes prefixes in scope at a node: the innermost declaration of each prefix counts.
std::vector<std::string> itunes_prefixes(pugi::xml_node node) {
    // `seen` holds every prefix met on the way up, iTunes or not. If an item binds "itunes" to
    // some other address, the outer binding on the root is skipped and the prefix stays out of the
    // result.
    std::vector<std::string> seen, itunes;
    for (; node; node = node.parent()) {
        for (auto attr : node.attributes()) {
            std::string_view name = attr.name();
            if (!name.starts_with("xmlns:"))
                continue;
            std::string prefix(name.substr(6));
            if (std::find(seen.begin(), seen.end(), prefix) != seen.end())
                continue;
            seen.push_back(prefix);
            if (is_itunes_namespace(attr.value()))
                itunes.push_back(prefix);
        }
    }
    return itunes;
}

bool declares_namespaces(pugi::xml_node node) {
    for (auto attr : node.attributes())
        if (std::string_view(attr.name()).starts_with("xmlns:"))
            return true;
    return false;
}

// The node after `at` in document order inside `root`, descending into elements; none at the
// end. A walk without recursion: a feed can nest elements deeper than any thread's stack.
pugi::xml_node next_inside(pugi::xml_node at, pugi::xml_node root) {
    if (at.type() == pugi::node_element && at.first_child())
        return at.first_child();
    // Climbs until an ancestor has a next sibling, and stops at `root` so the walk never leaves
    // its subtree. In "<t>a<b>b</b>c</t>" the steps inside t are "a", the element b, "b", then
    // "c".
    for (; at && at != root; at = at.parent())
        if (auto sibling = at.next_sibling())
            return sibling;
    return {};
}

// The element's text: its character data and CDATA, and those of any markup inside it.
std::string text_of(pugi::xml_node node) {
    // A null node has no children and gives an empty string, so callers pass the result of a
    // failed child lookup without testing it.
    std::string out;
    for (auto at = node.first_child(); at; at = next_inside(at, node)) {
        auto type = at.type();
        if (type == pugi::node_pcdata || type == pugi::node_cdata)
            out.append(at.value());
    }
    // The document was valid UTF-8, but pugixml expands numeric references, and one such as
    // "&#xD800;" yields bytes that are not.
    if (!unicode::is_valid_utf8(out))
        out = unicode::to_valid_utf8(out);
    return out;
}

std::string trimmed(std::string_view s) {
    return std::string(text::trim(s));
}

// A missing attribute reads as an empty string, the same as an empty one.
std::string attribute(pugi::xml_node node, const char* name) {
    std::string value = node.attribute(name).value();
    if (!unicode::is_valid_utf8(value))
        value = unicode::to_valid_utf8(value);
    return value;
}

// Finds children by plain name or by iTunes local name.
class Element {
  public:
    // Keeps only a pointer to the prefix list, so the vector must outlive the Element and must not
    // be a temporary.
    Element(pugi::xml_node node, const std::vector<std::string>& itunes)
        : node_(node), itunes_(&itunes) {}

    // Compares the full name as written, prefix included, among direct children only; the first
    // match wins. "content:encoded" is therefore found only under that very prefix.
    pugi::xml_node child(std::string_view name) const {
        for (auto c = node_.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && name == c.name())
                return c;
        return {};
    }
    // Matches the part after the colon and then requires the prefix to be one bound to iTunes.
    // With xmlns:it bound to that namespace, "it:author" answers itunes("author").
    pugi::xml_node itunes(std::string_view local) const {
        for (auto c = node_.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element)
                continue;
            std::string_view name = c.name();
            auto colon = name.find(':');
            if (colon == std::string_view::npos || name.substr(colon + 1) != local)
                continue;
            auto prefix = name.substr(0, colon);
            for (const auto& p : *itunes_)
                if (p == prefix)
                    return c;
        }
        return {};
    }

  private:
    pugi::xml_node node_;
    const std::vector<std::string>* itunes_;
};

// An address as written, or resolved against the feed's when it is relative.
std::string address(std::string written, std::string_view feed_url) {
    if (written.empty() || uri::is_http_address(written) || feed_url.empty())
        return written;
    return resolve_address(feed_url, written);
}

// The enclosure's "length": plain digits only, anything else (or too large) unknown.
std::uint64_t stated_length(std::string_view written) {
    // from_chars accepts no sign or leading space for an unsigned type and reports overflow as an
    // error. "1234" gives 1234, while "1,234" stops at the comma before `end` and gives 0.
    std::uint64_t n = 0;
    const auto* end = written.data() + written.size();
    auto [at, error] = std::from_chars(written.data(), end, n);
    return error == std::errc() && at == end ? n : 0;
}

std::optional<FeedEpisode> map_item(const Element& item, std::string_view feed_url) {
    // An item without an enclosure has nothing to play and is left out of the feed by parse_rss.
    // Only the first enclosure is considered.
    auto enclosure = item.child("enclosure");
    if (!enclosure)
        return std::nullopt;
    FeedEpisode e;
    e.audio_url = address(trimmed(attribute(enclosure, "url")), feed_url);
    // Only http and https: another scheme is no audio the player or the download can take.
    if (e.audio_url.empty() || !uri::is_http_address(e.audio_url))
        return std::nullopt;
    e.length = stated_length(trimmed(attribute(enclosure, "length")));
    auto guid = trimmed(text_of(item.child("guid")));
    // The id is what finish_episodes and apply_feed compare, so an item without a guid borrows its
    // resolved audio address and still has a key.
    e.id = guid.empty() ? e.audio_url : guid;
    e.title = plain_text(text_of(item.child("title")));
    // Each fallback depends on the element being absent, not on its text: an empty description
    // element is still the one used. read_channel differs and tests for blank text.
    pugi::xml_node description = item.child("description");
    if (!description)
        description = item.child("content:encoded");
    if (!description)
        description = item.itunes("summary");
    e.description = html_to_text(text_of(description));
    if (auto date = item.child("pubDate"))
        e.pub_date = parse_date(text_of(date));
    if (auto duration = item.itunes("duration"))
        e.duration = parse_duration(text_of(duration));
    return e;
}

void read_channel(const Element& channel, pugi::xml_node image, std::string_view feed_url,
                  FetchedFeed& feed) {
    feed.title = plain_text(text_of(channel.child("title")));
    if (auto author = channel.itunes("author"))
        feed.author = trimmed(text_of(author));
    else
        feed.author = trimmed(text_of(channel.child("managingEditor")));
    std::string artwork;
    // The iTunes image carries its address in an attribute, the plain one in a child element. A
    // present iTunes image is decisive even when its href is empty.
    if (auto itunes_image = channel.itunes("image"))
        artwork = trimmed(attribute(itunes_image, "href"));
    else if (image)
        artwork = trimmed(text_of(image.child("url")));
    // Left unset when no address was found, which lets apply_feed keep the artwork the show
    // already has.
    if (!artwork.empty())
        feed.artwork = address(std::move(artwork), feed_url);
    std::string description = text_of(channel.child("description"));
    if (text::trim(description).empty())
        if (auto summary = channel.itunes("summary"))
            description = text_of(summary);
    feed.description = html_to_text(description);
}

// Newest first, each id once (the newest), at most kMaxEpisodes.
void finish_episodes(std::vector<FeedEpisode>& episodes) {
    // Sorting must precede the loop, which keeps the first episode of each id and stops at the
    // limit. With ids a, a, b dated 3, 1, 2 the order becomes a3, b2, a1, and a3 and b2 are kept.
    if (episodes.size() > 1)
        sort_episodes(episodes);
    std::unordered_set<std::string> seen;
    std::vector<FeedEpisode> kept;
    kept.reserve(std::min(episodes.size(), kMaxEpisodes));
    for (auto& e : episodes) {
        if (kept.size() == kMaxEpisodes)
            break;
        // The set stores its own copy of the id, so moving the episode away afterwards does not
        // disturb later lookups.
        if (seen.insert(e.id).second)
            kept.push_back(std::move(e));
    }
    episodes = std::move(kept);
}

Result<FetchedFeed> parse_failed(std::string_view why) {
    // The precise reason goes to the log only; the caller receives the general localized message.
    qlog::warn(kLogTarget, "RSS parse failed: {}", why);
    return std::unexpected(message(Message::FeedUnreadable));
}

} // namespace

std::string message(Message which) {
    // The enum value is the index, so the entries of kMessages must stand in the order of
    // Message's values.
    return i18n::localize(kMessages[static_cast<std::size_t>(which)]);
}

std::string html_to_text(std::string_view html) {
    // Tags go before entities are decoded, so an escaped "&lt;b&gt;" survives as the visible text
    // "<b>" instead of being removed as markup.
    return plain_text(strip_tags(html));
}

void sort_episodes(std::vector<FeedEpisode>& episodes) {
    // Stable, so episodes with equal dates keep the order the feed gave them.
    std::stable_sort(
        episodes.begin(), episodes.end(),
        [](const FeedEpisode& a, const FeedEpisode& b) { return a.pub_date > b.pub_date; });
}

Result<FetchedFeed> parse_rss(std::string_view bytes, std::string_view feed_url) {
    // Declared before `doc` and left untouched after loading: pugixml parses in place, rewriting
    // this buffer and pointing its names and values into it.
    std::string text = as_utf8(bytes);
    // The count stops soon after passing the budget, so only "more than" can be reported. A feed
    // with exactly the budget is accepted.
    if (count_feed_nodes(text, kFeedNodeBudget) > kFeedNodeBudget)
        return parse_failed(fmt::format("more than {} XML nodes", kFeedNodeBudget));
    pugi::xml_document doc;
    // The encoding is fixed because as_utf8 has already converted the text; the one named in the
    // XML declaration no longer describes these bytes.
    auto parsed = doc.load_buffer_inplace(
        text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        return parse_failed(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
    pugi::xml_node root = doc.document_element();
    std::string_view root_name = root.name();
    bool rdf = root_name == "rdf:RDF";
    if (root_name != "rss" && !rdf)
        return parse_failed(fmt::format("root element is {:?}, not rss or rdf:RDF", root_name));
    pugi::xml_node channel = root.child("channel");
    if (!channel)
        return parse_failed("no channel element");

    auto channel_scope = itunes_prefixes(channel);
    Element channel_el(channel, channel_scope);
    FetchedFeed feed;
    // In RSS 1.0 the image is a sibling of the channel under the root; in RSS 2.0 it is a child of
    // the channel.
    read_channel(channel_el, rdf ? root.child("image") : channel.child("image"), feed_url, feed);

    pugi::xml_node holder = rdf ? root : channel;
    // RSS 1.0 items sit beside the channel, so declarations made on the channel do not apply to
    // them and the scope is taken from the root.
    auto holder_scope = rdf ? itunes_prefixes(root) : channel_scope;
    for (auto item = holder.child("item"); item; item = item.next_sibling("item")) {
        // The ancestors are walked again only for an item with declarations of its own; the others
        // share holder_scope. `own` is a named variable outside the Element because the Element
        // points at it.
        std::vector<std::string> own;
        if (declares_namespaces(item))
            own = itunes_prefixes(item);
        Element el(item, declares_namespaces(item) ? own : holder_scope);
        if (auto episode = map_item(el, feed_url))
            feed.episodes.push_back(std::move(*episode));
    }
    finish_episodes(feed.episodes);
    return feed;
}

} // namespace podcast
