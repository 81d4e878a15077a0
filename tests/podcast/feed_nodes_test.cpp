// The node count a feed is held to before its tree is built.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "podcast/feed_nodes.hpp"
#include "podcast/podcast.hpp"

namespace {

TEST(FeedNodes, CountsWhatTheReaderBuilds) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t nodes;
    };
    const std::vector<Case> cases = {
        {"element, attributes, text", R"(<rss a="1" b='2'>text</rss>)", 4},
        {"white space between tags builds nothing", "<a>\n  <b/>\t\r\n</a>", 2},
        {"markup inside CDATA is one node", "<d><![CDATA[<p>x</p><b>y</b>]]></d>", 2},
        {"comments and instructions build nothing", "<?xml version='1.0'?><!-- <a/> --><r/>", 1},
        {"quoted '>' and '=' stay in their attribute", R"(<a href="x?y=1&amp;z=>2" c='='/>)", 3},
        {"a doctype is skipped", "<!DOCTYPE rss><rss/>", 1},
        {"unclosed markup counts to the end", "<a b=\"<c/>", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(podcast::count_feed_nodes(c.text, 100), c.nodes) << c.name;
    EXPECT_EQ(podcast::count_feed_nodes(std::string(1000, 'x') + "<a/><a/><a/>", 1), 2u);
}

std::string channel(const std::string& inside) {
    return R"(<rss version="2.0"><channel><title>Show</title>)" + inside + "</channel></rss>";
}

// Show notes of thousands of tags inside CDATA cost one node each; a document of more nodes
// than the budget is refused before its tree is built.
TEST(FeedNodes, RealFeedsAreReadAndTinyElementsRefused) {
    std::string notes;
    for (int i = 0; i < 3000; ++i)
        notes += "<p>line</p>";
    std::string items;
    for (int i = 0; i < 400; ++i)
        items += fmt::format(R"(<item><guid>{0}</guid><title>Ep {0}</title>)"
                             R"(<description><![CDATA[{1}]]></description>)"
                             R"(<enclosure url="https://cdn.test/{0}.mp3" length="1"/></item>)",
                             i, notes);
    auto feed = podcast::parse_rss(channel(items));
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->episodes.size(), podcast::kMaxEpisodes);

    // rss and its attribute, channel, title and its text, then empty elements up to the budget
    // and one past it.
    auto elements = [](std::size_t count) {
        std::string out;
        out.reserve(count * 4);
        for (std::size_t i = 0; i < count; ++i)
            out += "<a/>";
        return out;
    };
    const std::size_t own = 5;
    EXPECT_TRUE(podcast::parse_rss(channel(elements(podcast::kFeedNodeBudget - own))));
    i18n::ui_language = 1;
    auto refused = podcast::parse_rss(channel(elements(podcast::kFeedNodeBudget - own + 1)));
    i18n::ui_language = 0;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Can't read the podcast feed");
}

} // namespace
