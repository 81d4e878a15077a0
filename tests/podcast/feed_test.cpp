// Feed reading: dates, durations, HTML to text, and whole RSS documents.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "i18n/i18n.hpp"
#include "podcast/podcast.hpp"
#include "tests/support/deep.hpp"

namespace {

using podcast::FeedEpisode;

// Milliseconds since the Unix epoch. The day itself starts at 1'704'153'600'000, and 03:04:05 adds
// 11'045 seconds. The date cases are written as this value or as a small step away from it, so a
// form without seconds expects 5'000 less.
constexpr std::int64_t kInstant = 1'704'164'645'000; // 2024-01-02 03:04:05 UTC

// A date that can't be read gives 0, which is also the value of the epoch itself, so a caller
// can't tell the two apart. Dates before 1970 are valid and come out negative, as the last case
// shows, so a negative result must not be taken for a failure.
TEST(FeedDates, ReadsEveryForm) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    // Zones are subtracted to reach UTC: 12:04:05 at +0900 is 03:04:05, and 22:04:05 EST on 1
    // January is 03:04:05 on the 2nd. CET is not shifted by its hour but read as UTC. A two-digit
    // 24 means 2024. A bare date is midnight UTC, yet the same date followed by a zone and no time
    // is refused.
    const auto cases = std::to_array<Case>({
        {"Tue, 02 Jan 2024 03:04:05 +0000", kInstant},
        {"Tue, 02 Jan 2024 03:04:05 GMT", kInstant},
        {"  Tue, 02 Jan 2024 03:04:05 GMT \n", kInstant},
        {"Tue, 02 Jan 2024 12:04:05 KST", kInstant},
        {"Tue, 02 Jan 2024 12:04:05 kst", kInstant},
        {"Tue, 02 Jan 2024 12:04:05 +0900", kInstant},
        {"Mon, 01 Jan 2024 22:04:05 EST", kInstant},
        {"Tue, 2 Jan 2024 03:04:05 Z", kInstant},
        {"Tue, 02 Jan 24 03:04:05 +0000", kInstant},
        {"Tue, 02 Jan 2024 03:04:05 CET", kInstant},
        {"02 Jan 2024 03:04:05", kInstant},
        {"2024-01-02 03:04:05", kInstant},
        {"2024-01-02T03:04:05Z", kInstant},
        {"2024-01-02 12:04:05+09:00", kInstant},
        {"2024-01-02T03:04:05.250Z", kInstant + 250},
        {"Tue, 02 Jan 2024 03:04", kInstant - 5'000},
        {"Tuesday, 02 January 2024 03:04:05", kInstant},
        {"2024-01-02", kInstant - (3 * 3600 + 4 * 60 + 5) * 1000},
        {"2024-01-02 KST", 0},
        {"yesterday", 0},
        {"", 0},
        {"Tue, 02 Jan 2024 03:04:05 +2400", 0}, // an offset beyond a day
        {"Tue, 30 Feb 2024 03:04:05 +0000", 0}, // no such day
        {"Tue, 02 Jan 2024 03:04:05 +0160", 0}, // minutes past 59
        {"1969-12-31 23:59:59", -1'000},
    });
    for (const auto& c : cases)
        EXPECT_EQ(podcast::parse_date(c.text), c.ms) << c.text;
}

// Forms real feeds write beyond RFC 2822 and RFC 3339: asctime, "+hh:mm" offsets after a
// space, and fixed zones written with GMT. An unknown zone still reads as UTC, or not at all
// when it is no word of letters.
TEST(FeedDates, FormsFeedsUse) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    // The sign flips with the spelling. Etc/GMT-2 lies two hours ahead of UTC, and so does GMT+2,
    // so both turn 05:04:05 into 03:04:05. UTC-4 lies behind: 23:04:05 plus four hours is 03:04:05
    // on the next day. Europe/Paris holds a slash, so it is no word of letters and the whole date
    // is refused rather than read as UTC.
    const auto cases = std::to_array<Case>({
        {"Tue Jan  2 03:04:05 2024", kInstant},
        {"Tue Jan 02 03:04:05 2024", kInstant},
        {"Tue, 02 Jan 2024 12:04:05 +09:00", kInstant},
        {"Mon, 01 Jan 2024 22:04:05 -05:00", kInstant},
        {"2024-01-02 12:04:05 +09:00", kInstant},
        {"2024-01-02 08:34:05 +0530", kInstant},
        {"Tue, 02 Jan 2024 03:04:05 Etc/GMT", kInstant},
        {"Tue, 02 Jan 2024 05:04:05 Etc/GMT-2", kInstant}, // the tz database's sign
        {"Tue, 02 Jan 2024 05:04:05 GMT+2", kInstant},
        {"Tue, 02 Jan 2024 05:04:05 GMT+02:00", kInstant},
        {"Mon, 01 Jan 2024 23:04:05 UTC-4", kInstant},
        {"Tue, 02 Jan 2024 03:04:05 CET", kInstant},
        {"Tue, 02 Jan 2024 03:04:05 Europe/Paris", 0},
        {"Tue, 02 Jan 2024 03:04:05 GMT+25", 0},
        {"Tue, 02 Jan 2024 03:04:05 Etc/+2", 0},
        {"Tue, 02 Jan 2024 03:04:05 +09:0", 0},
    });
    for (const auto& c : cases)
        EXPECT_EQ(podcast::parse_date(c.text), c.ms) << c.text;
}

TEST(FeedDurations, ReadsPartsAndRefusesTheRest) {
    struct Case {
        const char* text;
        double seconds;
    };
    // Parts are folded in base 60 from the left: 1:02:03 is (1 * 60 + 2) * 60 + 3 = 3723. A fourth
    // part goes on the same way, 3723 * 60 + 4 = 223'384, so a leading part is never taken as
    // days. The first part may exceed 59, as in 62:03. For 1e307:0 the multiplication by 60 passes
    // the largest double, and the result is 0 instead of infinity.
    const auto cases = std::to_array<Case>({
        {"3723", 3723},    {"62:03", 3723},
        {"1:02:03", 3723}, {"  1 : 02 : 03  ", 3723},
        {"45.5", 45.5},    {"1:02:03:04", 223'384},
        {"+5", 5},         {"-0", 0},
        {"1e3", 1000},     {"1::2", 0},
        {"1:-2", 0},       {"abc", 0},
        {"inf", 0},        {"NaN", 0},
        {"", 0},           {"1e307:0", 0}, // each part finite, the sum not
        {"1e400", 0},      {"0x10", 0},
        {"1 2", 0},
    });
    for (const auto& c : cases) {
        double d = podcast::parse_duration(c.text);
        // Checked apart from the value so that an infinity or NaN is reported as what it is.
        // Refused text gives 0, the same as a real length of zero.
        EXPECT_TRUE(std::isfinite(d)) << c.text;
        EXPECT_EQ(d, c.seconds) << c.text;
    }
}

TEST(FeedText, HtmlBecomesLines) {
    struct Case {
        std::string html, text;
    };
    // Tags go first and entities are decoded after them, once: escaped tags survive as visible
    // text, and &amp;lt; stops at &lt;. A '<' opens a tag that runs to the next '>', so "3 < 5 and
    // 6 > 2" loses its middle and keeps both spaces around it. A lone '>' is plain text, and an
    // unclosed tag swallows the rest. Lines are trimmed and blank ones dropped. Entities outside
    // the known set, such as &#40;, stay as written.
    const auto cases = std::to_array<Case>({
        {"one<br>two", "one\ntwo"},
        {"one<br/>two", "one\ntwo"},
        {"one<BR />two", "one\ntwo"},
        {"<p>one</p><p>two</p>", "one\ntwo"},
        {"<b>bold</b>text", "boldtext"},
        {"&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"},
        {"&amp;lt;", "&lt;"},
        {"&#40; &copy; &#39; &apos; &quot;", "&#40; &copy; ' ' \""},
        {"3 < 5 and 6 > 2", "3  2"},
        {"a > b", "a > b"},
        {"  x \r\n\r\n  y  ", "x\ny"},
        {"<li>a<li>b</ul>", "a\nb"},
        {"<div\tclass=x>a</div>b", "a\nb"},
        {"<h4>t</h4><h5>u</h5>", "t\nu"},
        {"a<<br>b", "a\nb"},
        {"open <b", "open"},
        {"a&nbsp;&nbsp;b", "a  b"},
    });
    for (const auto& c : cases)
        EXPECT_EQ(podcast::html_to_text(c.html), c.text) << c.html;
}

// The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so 12'000
// bytes of the 15'000 are kept and no character is split.
TEST(FeedText, LongTextIsCutAtFourThousandCharacters) {
    std::string title;
    for (int i = 0; i < 5000; ++i)
        title += "가";
    auto text = podcast::html_to_text(title);
    std::string expected;
    for (int i = 0; i < 4000; ++i)
        expected += "가";
    // The ellipsis comes on top of the limit, so a cut text has 4001 characters.
    EXPECT_EQ(text, expected + "\u2026");
    // A text of exactly the limit is left whole and gets no ellipsis.
    EXPECT_EQ(podcast::html_to_text(std::string(4000, 'a')), std::string(4000, 'a'));
}

// ---- Documents --------------------------------------------------------------------------

struct English {
    English() { i18n::ui_language = 1; }
    ~English() { i18n::ui_language = 0; }
};

// Builds one item whose guid also gives its title and, when no url is passed, its audio address.
// Items with the same guid therefore share an address too. Nothing is escaped: extra is placed as
// raw XML, and a special character in the other arguments becomes markup. The spaces around the
// enclosure address are deliberate, so that each test using this also relies on trimming.
std::string item(std::string_view guid, std::string_view date, std::string_view extra = "",
                 std::string_view url = "") {
    // Only an empty url selects the default. A single space is not empty and passes through, which
    // is how a test gets an item with a blank address.
    std::string enclosure =
        url.empty() ? fmt::format("https://cdn.test/{}.mp3", guid) : std::string(url);
    return fmt::format(R"(<item><title>T {0}</title><guid>{0}</guid><pubDate>{1}</pubDate>
      <enclosure url=" {2} " type="audio/mpeg"/>{3}</item>)",
                       guid, date, enclosure, extra);
}

// Wraps the items in a whole document, with the channel's own elements before them. By default the
// iTunes namespace is bound to the prefix pod, so a reader that looked for the literal "itunes:"
// would fail these tests. An empty ns leaves the namespace undeclared.
std::string rss(std::string_view items, std::string_view channel = "<title>Show</title>",
                std::string_view ns = R"(xmlns:pod="http://www.itunes.com/dtds/podcast-1.0.dtd")") {
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" {}><channel>{}{}</channel></rss>)",
                       ns, channel, items);
}

// Parses without a feed address, so relative addresses have nothing to resolve against. A failure
// is recorded but doesn't stop the test, since gtest's ASSERT macros can't be used in a function
// that returns a value. The caller then gets an empty feed and must check the number of episodes
// before indexing.
podcast::FetchedFeed parsed(std::string_view bytes) {
    auto feed = podcast::parse_rss(bytes);
    EXPECT_TRUE(feed) << (feed ? "" : feed.error());
    return feed ? std::move(*feed) : podcast::FetchedFeed{};
}

// Reduces episodes to their ids in feed order, so that one comparison covers order, dropped items
// and duplicates together.
std::vector<std::string> ids(const std::vector<FeedEpisode>& episodes) {
    std::vector<std::string> out;
    for (const auto& e : episodes)
        out.push_back(e.id);
    return out;
}

TEST(FeedParse, Rss2WithItunesUnderAnotherPrefix) {
    // Several sources compete here. The iTunes author beats managingEditor, the iTunes image beats
    // the plain one, and a blank channel description gives way to the summary. The summary is
    // unescaped by XML into "<i>Sum</i> mary" and then loses its tags as HTML. The prefix itunes
    // is not bound in this document, so its author is passed over.
    auto feed = parsed(rss(
        item("a", "Tue, 02 Jan 2024 03:04:05 GMT",
             "<pod:duration>1:02:03</pod:duration><description><![CDATA[<p>Hi <b>there</b></p><p>x"
             "</p>]]></description>"),
        R"(<title>My &amp; Show</title><pod:author> Ann </pod:author><managingEditor>m</managingEditor>
           <pod:image href=" https://img.test/a.jpg "/><image><url>https://img.test/b.jpg</url></image>
           <description>  </description><pod:summary>&lt;i&gt;Sum&lt;/i&gt; mary</pod:summary>
           <itunes:author>not this one</itunes:author>)"));
    EXPECT_EQ(feed.title, "My & Show");
    EXPECT_EQ(feed.author, "Ann");
    EXPECT_EQ(feed.artwork, "https://img.test/a.jpg");
    EXPECT_EQ(feed.description, "Sum mary");
    ASSERT_EQ(feed.episodes.size(), 1u);
    const auto& e = feed.episodes[0];
    EXPECT_EQ(e.id, "a");
    EXPECT_EQ(e.title, "T a");
    EXPECT_EQ(e.audio_url, "https://cdn.test/a.mp3");
    EXPECT_EQ(e.pub_date, kInstant);
    EXPECT_EQ(e.duration, 3723);
    EXPECT_EQ(e.description, "Hi there\nx");
}

TEST(FeedParse, ItunesNamespaceAsFeedsSpellIt) {
    // The namespace address is matched without regard to case and with either http or https,
    // although XML itself compares such names exactly.
    const auto spellings = std::to_array<std::string_view>({
        "http://www.itunes.com/DTDs/Podcast-1.0.dtd",
        "https://www.itunes.com/dtds/podcast-1.0.dtd",
        "HTTP://WWW.ITUNES.COM/DTDS/PODCAST-1.0.DTD",
    });
    for (auto uri : spellings) {
        auto feed = parsed(rss(
            item("a", "", "<itunes:duration>62:03</itunes:duration>"),
            R"(<title>S</title><itunes:author>Ann</itunes:author><itunes:image href="https://i/a.jpg"/>)",
            fmt::format(R"(xmlns:itunes="{}")", uri)));
        EXPECT_EQ(feed.author, "Ann") << uri;
        EXPECT_EQ(feed.artwork, "https://i/a.jpg") << uri;
        ASSERT_EQ(feed.episodes.size(), 1u) << uri;
        EXPECT_EQ(feed.episodes[0].duration, 3723) << uri;
    }
    // Another address is another namespace.
    auto other = parsed(rss("", "<title>S</title><itunes:author>Ann</itunes:author>",
                            R"(xmlns:itunes="http://www.itunes.com/dtds/podcast-2.0.dtd")"));
    EXPECT_EQ(other.author, "");
}

// The enclosure's stated length bounds its download: plain digits only, else unknown (0).
TEST(Feed, EnclosureLengthIsReadWhenPlain) {
    // The whole attribute is spliced in, so the last row stands for an enclosure without a length.
    // The long run of nines exceeds the 64-bit maximum of about 1.8e19 and reads as 0 rather than
    // wrapping or being capped.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {R"(length="1048576")", 1048576},
        {R"(length=" 77 ")", 77},
        {R"(length="-5")", 0},
        {R"(length="12MB")", 0},
        {R"(length="99999999999999999999999")", 0},
        {"", 0},
    };
    for (const auto& [attribute, expected] : cases) {
        auto feed = parsed(rss(fmt::format(
            R"(<item><guid>g</guid><enclosure url="https://cdn.test/a.mp3" {}/></item>)",
            attribute)));
        // A length that can't be read costs only the length: the episode itself is kept.
        ASSERT_EQ(feed.episodes.size(), 1u) << attribute;
        EXPECT_EQ(feed.episodes[0].length, expected) << attribute;
    }
}

// Relative enclosure and image addresses are resolved against the feed's address; what they
// resolve to must still be http or https.
TEST(FeedParse, RelativeAddressesFollowTheFeed) {
    struct Case {
        std::string_view written, feed_url;
        std::optional<std::string> resolved; // none: the episode is dropped
    };
    // For "../media/1.mp3" under /show/rss/feed, the last segment "feed" goes first, then ".."
    // removes "rss", leaving /show/media/1.mp3. An address that starts with "//" takes only the
    // scheme from the feed. A complete address is returned as written, with its capitals and "./"
    // intact. A relative one under an ftp feed resolves to ftp and is refused.
    const auto cases = std::to_array<Case>({
        {"episodes/1.mp3", "https://pod.test/show/feed.xml",
         "https://pod.test/show/episodes/1.mp3"},
        {"../media/1.mp3?x=1", "https://pod.test/show/rss/feed",
         "https://pod.test/show/media/1.mp3?x=1"},
        {"/1.mp3", "http://pod.test:8080/a/b?q", "http://pod.test:8080/1.mp3"},
        {"//cdn.test/1.mp3", "https://pod.test/feed", "https://cdn.test/1.mp3"},
        {"HTTPS://cdn.test/./1.mp3", "https://pod.test/feed", "HTTPS://cdn.test/./1.mp3"},
        {"episodes/1.mp3", "", std::nullopt},
        {"ftp://files.test/1.mp3", "https://pod.test/feed", std::nullopt},
        {"1.mp3", "ftp://pod.test/feed.xml", std::nullopt},
    });
    for (const auto& c : cases) {
        auto feed = podcast::parse_rss(
            rss(fmt::format(R"(<item><guid>g</guid><enclosure url="{}"/></item>)", c.written),
                R"(<title>S</title><image><url> art/cover.png </url></image>)"),
            c.feed_url);
        ASSERT_TRUE(feed) << c.written;
        // An unusable enclosure drops its episode, not the feed, so the parse must have succeeded
        // before this point.
        if (!c.resolved) {
            EXPECT_TRUE(feed->episodes.empty()) << c.written << " from " << c.feed_url;
            continue;
        }
        ASSERT_EQ(feed->episodes.size(), 1u) << c.written;
        EXPECT_EQ(feed->episodes[0].audio_url, *c.resolved) << c.written;
    }
    // Returns no artwork when the parse fails, which makes the comparisons below fail instead of
    // reading a missing feed.
    auto art = [](std::string_view image, std::string_view feed_url) {
        auto feed = podcast::parse_rss(
            rss("", fmt::format(R"(<title>S</title><pod:image href="{}"/>)", image)), feed_url);
        return feed ? feed->artwork : std::nullopt;
    };
    EXPECT_EQ(art("art/cover.png", "https://pod.test/show/feed.xml"),
              "https://pod.test/show/art/cover.png");
    // Images are treated more leniently than audio: a data address, or a relative one without a
    // feed address, is kept as written instead of being dropped.
    EXPECT_EQ(art("data:image/png;base64,AA", "https://pod.test/feed"), "data:image/png;base64,AA");
    EXPECT_EQ(art("art/cover.png", ""), "art/cover.png");
}

// The examples of RFC 3986, section 5.4.
TEST(FeedParse, AddressResolutionAsTheRfcGivesIt) {
    // The last segment is "d;p", semicolon included, and the query is "q". A relative path
    // replaces both, "?y" replaces only the query, and an empty reference or a bare fragment keeps
    // both.
    const std::string_view base = "http://a/b/c/d;p?q";
    const auto cases = std::to_array<std::pair<std::string_view, std::string_view>>({
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"g:h", "g:h"},
    });
    for (const auto& [reference, target] : cases)
        EXPECT_EQ(podcast::resolve_address(base, reference), target) << reference;
    EXPECT_EQ(podcast::resolve_address("http://a", "g"), "http://a/g");
}

TEST(FeedParse, TitlesAreTextNotHtml) {
    struct Case {
        std::string_view written, title;
    };
    // Titles keep their angle brackets, but entities are decoded once more after XML has done so:
    // "&amp;amp;" becomes "&amp;" in the parser and then "&", which mends feeds that escape twice.
    // Trimming still works line by line.
    const auto cases = std::to_array<Case>({
        {"1 &lt; 2", "1 < 2"},
        {"<![CDATA[Q&A: <b> vs <i>]]>", "Q&A: <b> vs <i>"},
        {"a > b", "a > b"},
        {"Tom &amp;amp; Jerry", "Tom & Jerry"},
        {"  two\n  lines  ", "two\nlines"},
    });
    for (const auto& c : cases) {
        auto feed = parsed(rss(fmt::format(R"(<item><title>{0}</title>
            <enclosure url="https://cdn.test/a.mp3"/><description>{0}</description></item>)",
                                           c.written),
                               fmt::format("<title>{}</title>", c.written)));
        EXPECT_EQ(feed.title, c.title) << c.written;
        ASSERT_EQ(feed.episodes.size(), 1u);
        EXPECT_EQ(feed.episodes[0].title, c.title) << c.written;
    }
    // Descriptions stay HTML.
    auto feed = parsed(rss(R"(<item><title>t</title><enclosure url="https://cdn.test/a.mp3"/>
        <description>1 &lt; 2 and 3 &gt; 2</description></item>)"));
    // The same kind of text in a description loses everything from '<' to '>', leaving "1 " and "
    // 2" with both spaces. The checked at() is used because no size assertion comes before it.
    EXPECT_EQ(feed.episodes.at(0).description, "1  2");
}

TEST(FeedParse, ChannelFallbacks) {
    auto blank_author = parsed(
        rss("", "<title>S</title><pod:author> </pod:author><managingEditor>m@x</managingEditor>"));
    // An iTunes author that is present but blank still wins, so managingEditor is used only when
    // that element is absent. The channel description behaves differently, falling back when it is
    // blank.
    EXPECT_EQ(blank_author.author, "");
    auto editor =
        parsed(rss("", "<title>S</title><managingEditor> m@x </managingEditor>"
                       "<image><url> https://i/x.png </url></image><description>d</description>"));
    EXPECT_EQ(editor.author, "m@x");
    EXPECT_EQ(editor.artwork, "https://i/x.png");
    EXPECT_EQ(editor.description, "d");
    // Without the iTunes namespace declared, "itunes:author" is just another element.
    auto undeclared = parsed(rss("", "<title>S</title><itunes:author>x</itunes:author>", ""));
    EXPECT_EQ(undeclared.author, "");
    EXPECT_FALSE(undeclared.artwork);
}

TEST(FeedParse, ItemsOrderDuplicatesAndSkips) {
    std::string items = item("old", "Mon, 01 Jan 2024 00:00:00 GMT") +
                        item("new", "Wed, 03 Jan 2024 00:00:00 GMT") + item("undated", "") +
                        item("dup", "Mon, 01 Jan 2024 00:00:00 GMT") +
                        item("dup", "Thu, 04 Jan 2024 00:00:00 GMT") +
                        "<item><title>article</title></item>" +
                        item("ftp", "", "", "ftp://files.test/a.mp3") + item("blank", "", "", " ") +
                        R"(<item><enclosure url="https://cdn.test/same.mp3"/></item>
                           <item><enclosure url="https://cdn.test/same.mp3"/></item>)";
    auto feed = parsed(rss(items));
    // Newest first, with undated items last in document order. Items without a guid take their
    // audio address as id, so the last two collapse into one. The article has no enclosure, and
    // the ftp and blank addresses are unusable, so those three are dropped.
    EXPECT_EQ(ids(feed.episodes), (std::vector<std::string>{"dup", "new", "old", "undated",
                                                            "https://cdn.test/same.mp3"}));
    // Of the two items named dup, the one from 4 January survives. The other would have placed it
    // beside "old" instead of first.
    EXPECT_EQ(feed.episodes[0].pub_date, podcast::parse_date("Thu, 04 Jan 2024 00:00:00 GMT"));
}

TEST(FeedParse, KeepsTheNewestThreeHundred) {
    std::string items;
    // Items are one second apart with the oldest first: e0 is 00:00:00 and e399 is 00:06:39. The
    // newest 300 are thus e399 down to e100. Cutting in document order before sorting would have
    // kept e0 to e299 instead.
    for (int i = 0; i < 400; ++i)
        items +=
            item(fmt::format("e{}", i), fmt::format("2020-01-01 00:{:02}:{:02}", i / 60, i % 60));
    auto feed = parsed(rss(items));
    ASSERT_EQ(feed.episodes.size(), 300u);
    EXPECT_EQ(feed.episodes.front().id, "e399");
    EXPECT_EQ(feed.episodes.back().id, "e100");
}

TEST(FeedParse, ItemDescriptionChoice) {
    // An item's description wins by being present, even when empty, and hides content:encoded.
    // Next comes content:encoded, then the iTunes summary. The content prefix is never declared
    // here, so that element must be found by its written name. All items are undated and so keep
    // their document order.
    auto feed = parsed(
        rss(item("empty", "", "<description></description><content:encoded>c</content:encoded>") +
            item("content", "", "<content:encoded>&lt;p&gt;c&lt;/p&gt;</content:encoded>") +
            item("summary", "", "<pod:summary>s</pod:summary>")));
    ASSERT_EQ(feed.episodes.size(), 3u);
    EXPECT_EQ(feed.episodes[0].description, "");
    EXPECT_EQ(feed.episodes[1].description, "c");
    EXPECT_EQ(feed.episodes[2].description, "s");
}

TEST(FeedParse, Rss1) {
    // In RSS 1.0 the items and the image are siblings of the channel, not children of it, so both
    // places must be searched. The channel's own image element has no url child.
    auto feed = parsed(R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel rdf:about="https://x"><title>One</title><description>Desc</description>
    <image rdf:resource="https://i/1.png"/></channel>
  <image rdf:about="https://i/1.png"><url>https://i/1.png</url></image>
  <item rdf:about="https://x/1"><title>With</title><dc:date>2024-01-02T00:00:00Z</dc:date>
    <enclosure url="https://cdn/1.mp3"/></item>
  <item rdf:about="https://x/2"><title>Without</title></item>
</rdf:RDF>)");
    EXPECT_EQ(feed.title, "One");
    EXPECT_EQ(feed.description, "Desc");
    EXPECT_EQ(feed.artwork, "https://i/1.png");
    ASSERT_EQ(feed.episodes.size(), 1u);
    EXPECT_EQ(feed.episodes[0].title, "With");
    // The item's dc:date is not read as a publication date, so the episode counts as undated.
    EXPECT_EQ(feed.episodes[0].pub_date, 0);
}

TEST(FeedParse, RefusesWhatIsNoFeed) {
    // Must be a named object: an unnamed one would be destroyed at the end of this statement, and
    // the error text would no longer be the English one compared below.
    English english;
    // A truncated document is refused even though its title could be read, and so is an rss
    // element without a channel. RDF without its namespace prefix doesn't count as RSS 1.0.
    const auto cases = std::to_array<std::string_view>({
        "<html><body>nope</body></html>",
        R"(<RDF><channel><title>x</title></channel></RDF>)",
        "<rss><channel><title>x</title>",
        "<rss version=\"2.0\"></rss>",
        "not xml at all",
        "",
    });
    for (auto bytes : cases) {
        auto feed = podcast::parse_rss(bytes);
        ASSERT_FALSE(feed) << bytes;
        EXPECT_EQ(feed.error(), "Can't read the podcast feed");
    }
}

TEST(FeedParse, LegacyEncodingsAndBrokenBytes) {
    // ISO-8859-1 "Café" and EUC-KR "한국".
    auto latin = parsed(std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>") +
                        "<rss><channel><title>Caf\xE9</title></channel></rss>");
    EXPECT_EQ(latin.title, "Café");
    auto korean = parsed(std::string("<?xml version='1.0' encoding='euc-kr'?>") +
                         "<rss><channel><title>\xC7\xD1\xB1\xB9</title></channel></rss>");
    EXPECT_EQ(korean.title, "한국");
    auto broken = parsed(rss(item("b\xFF", "", "<description>x\xC3(y</description>"),
                             "<title>bad \xFE bytes</title>"));
    EXPECT_TRUE(unicode::is_valid_utf8(broken.title));
    // The stray byte becomes a single replacement character, and the text around it survives.
    EXPECT_EQ(broken.title, "bad \uFFFD bytes");
    ASSERT_EQ(broken.episodes.size(), 1u);
    EXPECT_TRUE(unicode::is_valid_utf8(broken.episodes[0].id));
    EXPECT_TRUE(unicode::is_valid_utf8(broken.episodes[0].description));
    // UTF-16 with its byte-order mark.
    std::string utf16 = "\xFF\xFE";
    // The mark FF FE announces little-endian, so each ASCII character is written as its own byte
    // followed by a zero byte. This only works because the markup is plain ASCII.
    for (char c : std::string_view("<rss><channel><title>W</title></channel></rss>")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    EXPECT_EQ(parsed(utf16).title, "W");
}

TEST(FeedParse, MarkupNestedTwoHundredThousandDeepIsRead) {
    // Anything that recursed once per level, whether parsing, gathering text or freeing the tree,
    // could run out of stack here.
    const std::string deep = testdeep::nested("<b>", "x", "</b>");
    // Inside CDATA the nesting is plain text to the XML parser, so this one puts the load on the
    // HTML conversion instead.
    const std::string escaped = "<![CDATA[" + testdeep::nested("<i>", "y", "</i>") + "]]>";
    // The junk element is one the reader has no use for, but its depth must still be survived
    // while the document is read.
    auto feed = parsed(
        rss(item("a", "Tue, 02 Jan 2024 03:04:05 GMT", "<description>" + deep + "</description>"),
            "<title>" + deep + "</title><description>" + escaped + "</description><junk>" + deep +
                "</junk>"));
    EXPECT_EQ(feed.title, "x");
    EXPECT_EQ(feed.description, "y");
    ASSERT_EQ(feed.episodes.size(), 1u);
    EXPECT_EQ(feed.episodes[0].description, "x");
}

TEST(FeedParse, DoctypeEntitiesAreNotExpanded) {
    // The document must still parse: a refused feed would have an empty title and pass both
    // searches below, so the check inside parsed() is what gives them meaning.
    auto feed = parsed(R"(<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY boom "BOOM"><!ENTITY ext SYSTEM "file:///etc/passwd">]>
<rss><channel><title>a&boom;&ext;b</title></channel></rss>)");
    EXPECT_EQ(feed.title.find("BOOM"), std::string::npos);
    // On Unix systems the named file normally contains "root", so finding that word would show
    // that the external entity had been loaded.
    EXPECT_EQ(feed.title.find("root"), std::string::npos);
}

} // namespace
