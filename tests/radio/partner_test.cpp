// The partner's origin and default key from partner.json and the two variables.
#include <gtest/gtest.h>

#include "tests/support/test_paths.hpp"
#include "radio/kbox.hpp"
#include "support.hpp"

namespace {

using radiotest::LogCapture;

// Builds the sources as read from a file with neither variable set. The path is what the log
// messages checked below quote, and std::nullopt means "not set", which differs from a variable
// set to "".
kbox::PartnerSources file(std::string text) {
    return {std::move(text), "/opt/quen/partner.json", std::nullopt, std::nullopt};
}

// The doubled braces are fmt escapes for literal ones. Origin and key are pasted in unescaped, so
// a quote or backslash in either would break the JSON.
std::string config(std::string_view origin, std::string_view key) {
    return fmt::format(R"({{"kboxOrigin": "{}", "kboxDefaultKey": "{}"}})", origin, key);
}

TEST(Partner, OriginsThatCount) {
    for (std::string_view good :
         {"https://partner.example", "https://partner.example:8443", "http://127.0.0.1:8080",
          "http://localhost:1", "http://[::1]:9", "https://[2001:db8::1]"})
        EXPECT_TRUE(kbox::is_valid_origin(good)) << good;
    for (std::string_view bad :
         {"", "https://", "https://partner.example/", "https://partner.example/api",
          "https://partner.example?x", "https://partner.example#x", "https://u@partner.example",
          "http://partner.example", "http://10.0.0.1", "ftp://partner.example",
          "HTTPS://partner.example", "https://partner.example:0", "https://partner.example:99999",
          "https://part ner.example", " https://partner.example"})
        EXPECT_FALSE(kbox::is_valid_origin(bad)) << bad;
}

TEST(Partner, KeysThatCount) {
    EXPECT_TRUE(kbox::is_valid_key(std::string(44, 'k')));
    // 200 characters is the longest key accepted, and '~' (0x7E) is the last printable ASCII
    // character. DEL (0x7F), the space and the UTF-8 bytes below are refused.
    EXPECT_TRUE(kbox::is_valid_key(std::string(200, '~')));
    EXPECT_FALSE(kbox::is_valid_key(std::string(201, 'k')));
    EXPECT_FALSE(kbox::is_valid_key(""));
    EXPECT_FALSE(kbox::is_valid_key("a b"));
    EXPECT_FALSE(kbox::is_valid_key("a\x7f"));
    EXPECT_FALSE(kbox::is_valid_key("\xC3\xA9"));
}

TEST(Partner, FromTheFileUnlessAVariableIsSet) {
    LogCapture log;
    auto from_file = kbox::resolve_partner(file(config("https://p.example", "file-key")));
    EXPECT_EQ(from_file.origin, "https://p.example");
    EXPECT_EQ(from_file.default_key, "file-key");

    auto sources = file(config("https://p.example", "file-key"));
    sources.origin_variable = "http://127.0.0.1:5000";
    sources.key_variable = "";
    auto replaced = kbox::resolve_partner(sources);
    EXPECT_EQ(replaced.origin, "http://127.0.0.1:5000");
    EXPECT_EQ(replaced.default_key, "") << "an empty variable still replaces the file's key";

    sources.origin_variable = "";
    EXPECT_EQ(kbox::resolve_partner(sources).origin, "");
    // The two origins resolved earlier are valid, so this message stems from the empty variable.
    // It names the variable, not the file, as the source of the refused value.
    EXPECT_TRUE(log.has("the KBOX origin of QUEN_KBOX_ORIGIN is not an https origin"));
}

TEST(Partner, AnythingElseIsNotConfiguredAndNeverLogged) {
    LogCapture log;
    const std::string secret = "s3cret-value-of-the-key";
    // The secret sits once in a key refused for its spaces and once in the query of a refused
    // origin, so neither kind of refusal may quote the value it rejects. The third source has no
    // file text at all.
    for (const auto& sources :
         {file(config("http://partner.example", secret + " with space")),
          file(config("https://p.example/path?key=" + secret, std::string(201, 'x'))),
          kbox::PartnerSources{std::nullopt, "partner.json", std::nullopt, std::nullopt}}) {
        auto partner = kbox::resolve_partner(sources);
        EXPECT_EQ(partner.origin, "");
        EXPECT_EQ(partner.default_key, "");
    }
    EXPECT_TRUE(log.has("the KBOX origin of /opt/quen/partner.json is not an https origin"));
    EXPECT_TRUE(log.has("the KBOX default key of /opt/quen/partner.json is not"));
    EXPECT_TRUE(log.has("no partner.json found"));
    EXPECT_FALSE(log.has(secret));

    // A number as origin, a repeated key, text after the object and a leading byte order mark each
    // leave the origin empty.
    for (const char* broken : {R"({"kboxOrigin": 5})", R"({"kboxOrigin": "a", "kboxOrigin": "b"})",
                               "{} trailing", "\xEF\xBB\xBF{}"}) {
        auto partner = kbox::resolve_partner(file(broken));
        EXPECT_EQ(partner.origin, "") << broken;
    }
    EXPECT_TRUE(log.has("/opt/quen/partner.json is unreadable ("));
}

TEST(Partner, TheRepositoryFileConfiguresNothing) {
    LogCapture log;
    std::ifstream in(std::string(QUEN_SOURCE_DIR) + "/share/partner.json");
    std::stringstream text;
    text << in.rdbuf();
    auto partner = kbox::resolve_partner(file(text.str()));
    EXPECT_EQ(partner.origin, "");
    EXPECT_EQ(partner.default_key, "");
    // An origin also comes back empty for text that can't be parsed, so this check is what shows
    // that the file itself was readable.
    EXPECT_FALSE(log.has("unreadable"));
}

} // namespace
