// The three commands through the real dispatcher against loopback fakes of the three
// providers, reached through the variables that move the endpoints.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "shell/fake.hpp"
#include "subsearch/subsearch.hpp"
#include "support.hpp"
#include "support/dispatch.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using subsearch::Json;
using subtest::python;
using subtest::read_file;
using subtest::write_file;
using testnet::Answer;
using testnet::Server;
using Ordered = nlohmann::ordered_json;

// A text distinctive enough to search for: the tests look for it in the request headers, where it
// must arrive, and in the log, where it must not.
constexpr const char* kKey = "SecretKey123";

Answer json_of(const Json& body, int status = 200) {
    return Answer{status, body.dump(), "application/json", {}};
}

// Member order matters here. The media path is built from dir, and the environment variables take
// their values from the running servers, so dir and the servers come first. Destruction runs
// backwards, which takes the dispatcher and the app down before the servers they talk to.
class Providers : public testing::Test {
  protected:
    void SetUp() override {
        testnet::trust_test_ca();
        i18n::ui_language = 1;
        log_path = dir / "quen.log";
        ASSERT_TRUE(qlog::configure({log_path, false}));
        settings::manage_state(app, dir / "data");
        auto state = app.state<settings::SettingsState>();
        // The key goes in through the settings, as a user's would, and the REST tests then expect
        // it back in the Api-Key header.
        ASSERT_TRUE(settings::settings_set(app, *state, Json{{"opensubtitlesApiKey", kKey}}));
        dispatcher.bind(subsearch::kCommands);
        fs::create_directories(dir / "media");
        // The OpenSubtitles hash reads 64 KiB, 65536 bytes, from each end of a file, so 70000
        // bytes is just long enough. The repeating pattern of 251 values keeps the content from
        // being uniform.
        std::string bytes(70000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i % 251);
        write_file(media, bytes);
        // Taken after the file is written, since the search addresses the fakes answer on contain
        // both this hash and the size 70000.
        hash = subsearch::movie_hash(media)->hash;
        app.opened_files().record(media.string()); // the file the player has open
    }
    // Runs before the members are destroyed, so logging is reset while the folder holding the log
    // file is still there.
    void TearDown() override { qlog::reset(); }

    // Answers are read as ordered JSON, which keeps the keys in the order they were sent; the
    // comparison of a dumped download answer relies on that.
    testcall::Answer<Ordered> call(const std::string& command, Json body) {
        return testcall::call<Ordered>(dispatcher, command, std::move(body));
    }

    // Flushes before reading. Without it, lines still in a buffer would be absent from the text,
    // and a check that the key is not in the log could pass for the wrong reason.
    std::string log() { return qlog::flush(), read_file(log_path); }

    subtest::TempDir dir;
    fs::path log_path;
    fs::path media = dir / "media" / "Show.Name.S01E02.1080p.mkv";
    std::string hash;
    Server legacy;
    Server rest;
    Server gestdown;
    testnet::ScopedEnv legacy_env{"QUEN_OPENSUBTITLES_LEGACY", legacy.url("/search/").c_str()};
    testnet::ScopedEnv rest_env{"QUEN_OPENSUBTITLES_API", rest.url("/api/v1").c_str()};
    testnet::ScopedEnv gestdown_env{"QUEN_GESTDOWN_API", gestdown.url("").c_str()};
    // The same folder that SetUp gives to the settings; downloads that may not go beside the media
    // are expected in its subtitles subfolder.
    testnet::ScopedEnv data_env{"QUEN_DATA_DIR", (dir / "data").c_str()};
    shell::FakeApp app;
    lib::Dispatcher dispatcher{app};
};

// Builds a zip with one entry whose name points two folders up and whose Korean text is EUC-KR.
// Those bytes are not valid UTF-8, so a saved file that reads back as the right UTF-8 text proves
// the conversion took place.
std::string euc_kr_zip(const fs::path& dir) {
    return python(dir, R"(
import io, sys, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('../../evil.srt', '1\n00:00:01,000 --> 00:00:02,000\n안녕\n'.encode('euc-kr'))
sys.stdout.buffer.write(b.getvalue()))",
                  "");
}

// One search result in the legacy provider's form, where numbers are strings too. The language
// here is a two-letter code such as "ko", while the search address asks with three letters, "kor".
// by_hash sets MatchedBy, which ends up as hashMatch in the answer.
Json legacy_item(std::string id, std::string lang, std::string link, bool by_hash = false,
                 int downloads = 10) {
    return Json{{"IDSubtitle", id},
                {"SubFileName", "Show.Name.S01E02.720p.srt"},
                {"MovieName", "\"Show Name\" Pilot"},
                {"SeriesSeason", "1"},
                {"SeriesEpisode", "2"},
                {"ISO639", lang},
                {"SubFormat", "srt"},
                {"SubDownloadsCnt", std::to_string(downloads)},
                {"SubRating", "5"},
                {"MatchedBy", by_hash ? "moviehash" : "fulltext"},
                {"SubDownloadLink", link},
                {"SubEncoding", "CP949"}};
}

// Takes one file through all three commands. The fakes overlap on purpose: the same subtitle comes
// back from several searches, and one result is in a language nobody asked for, so merging and
// filtering both have to work for the id list to match.
TEST_F(Providers, ProbeSearchAndDownloadTogether) {
    auto probe = call("subsearch_probe", Json{{"media", media.string()}});
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.value["query"], "Show Name S01E02");

    std::string link = "http://127.0.0.1:" + std::to_string(legacy.port()) + "/download/1.zip";
    // Subtitle 1 is found here by hash with 10 downloads and again below by text with 99. The
    // merged result must keep the hash match from one and the higher count from the other.
    legacy.answer("/search/moviebytesize-70000/moviehash-" + hash + "/sublanguageid-kor",
                  json_of(Json::array({legacy_item("1", "ko", link, true)})));
    // The address parts run in alphabetical order: episode, query, season, sublanguageid. The
    // English item in this Korean answer is kept, because English is among the requested
    // languages.
    legacy.answer("/search/episode-2/query-show name/season-1/sublanguageid-kor",
                  json_of(Json::array(
                      {legacy_item("1", "ko", link, false, 99), legacy_item("2", "en", link)})));
    legacy.answer("/search/moviebytesize-70000/moviehash-" + hash + "/sublanguageid-eng",
                  json_of(Json::array()));
    // Two byte order marks precede the JSON and both must be skipped for it to parse. Its single
    // item is French, so it is read and then dropped.
    legacy.answer(
        "/search/episode-2/query-show name/season-1/sublanguageid-eng",
        Answer{200,
               "\xEF\xBB\xBF\xEF\xBB\xBF" + Json::array({legacy_item("3", "fr", link)}).dump(),
               "application/json",
               {}});
    // The first entry carries legacy_subtitle_id 1 and therefore becomes os:1, merging with the
    // legacy result instead of adding oscom:x. The second has no legacy id and keeps its own as
    // oscom:abc.
    rest.answer("/api/v1/subtitles",
                json_of(Json{{"data", Json::array({Json::parse(R"({"id":"x","attributes":{
                    "legacy_subtitle_id":1,"language":"ko","files":[{"file_id":5}]}})"),
                                                   Json::parse(R"({"id":"abc","attributes":{
                    "language":"en","download_count":1,"files":[{"file_id":42,
                    "file_name":"Other.srt"}],"feature_details":{"title":"Show Name"}}})")})}}));
    // Gestdown takes two steps: the show name gives an id, here "sid", and that id with season,
    // episode and language gives the subtitles.
    gestdown.answer(
        "/shows/search/Show Name",
        json_of(Json{{"shows", Json::array({Json{{"id", "sid"}, {"name", "Show Name"}}})}}));
    gestdown.answer(
        "/subtitles/get/sid/1/2/ko",
        json_of(Json{{"matchingSubtitles",
                      Json::array({Json{{"subtitleId", "g1"},
                                        {"version", "WEB"},
                                        {"downloadUri", "/subtitles/download/g1"}}})}}));
    // An object without matchingSubtitles counts as no results, not as a failure.
    gestdown.answer("/subtitles/get/sid/1/2/en", json_of(Json::object()));

    // The spaces around the query and the second "ko" are deliberate; the request counts below
    // would rise if the repeated language were asked twice.
    auto found = call("subsearch_search", Json{{"media", media.string()},
                                               {"query", " Show Name S01E02 "},
                                               {"langs", {"ko", "en", "ko"}}});
    ASSERT_TRUE(found.ok) << found.error;
    std::vector<std::string> ids;
    for (const auto& r : found.value)
        ids.push_back(r["id"]);
    ASSERT_FALSE(ids.empty());
    // A hash match has to come first. The order of the others is not part of this test, which is
    // why the ids are sorted before the full comparison.
    EXPECT_EQ(ids.front(), "os:1");
    EXPECT_TRUE(found.value[0]["hashMatch"]);
    EXPECT_EQ(found.value[0]["downloads"], 99);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"gd:g1", "os:1", "os:2", "oscom:abc"}));
    for (const auto& r : found.value)
        EXPECT_NE(r["lang"], "fr");

    // What each provider was sent.
    auto rest_seen = rest.seen();
    ASSERT_EQ(rest_seen.size(), 1u);
    // One request covers both languages. Parameters are in alphabetical order, and so are the
    // languages, en before ko, although the page asked for ko first. The query is lower case with
    // its space sent as a plus.
    EXPECT_EQ(rest_seen[0].target,
              "/api/v1/subtitles?episode_number=2&languages=en%2Cko&moviehash=" + hash +
                  "&query=show+name&season_number=1");
    EXPECT_EQ(rest_seen[0].header("Api-Key"), kKey);
    EXPECT_EQ(rest_seen[0].header("User-Agent"), "QuenPlayer v8.5.0");
    EXPECT_EQ(rest_seen[0].header("Accept"), "application/json");
    bool saw_text_search = false;
    for (const auto& s : legacy.seen()) {
        EXPECT_EQ(s.header("X-User-Agent"), "TemporaryUserAgent");
        EXPECT_EQ(s.header("User-Agent"), "QuenPlayer/" QUEN_VERSION);
        // Here the target is the raw one with %20, while the answers above are registered under
        // the decoded path with a space.
        if (s.target == "/search/episode-2/query-show%20name/season-1/sublanguageid-kor")
            saw_text_search = true;
    }
    EXPECT_TRUE(saw_text_search);
    // Two languages times two searches, by hash and by text, make four. Gestdown gets three: one
    // show lookup, then one request for each language.
    EXPECT_EQ(legacy.seen().size(), 4u);
    EXPECT_EQ(gestdown.seen().size(), 3u);
    for (const auto& s : gestdown.seen())
        EXPECT_EQ(s.header("User-Agent"), "QuenPlayer/" QUEN_VERSION);

    // The Gestdown result: an EUC-KR zip entry that climbs out of its folder, saved as UTF-8
    // under the media's own name.
    legacy.answer("/download/1.zip", Answer{200, euc_kr_zip(dir.path()), "application/zip", {}});
    gestdown.answer("/subtitles/download/g1",
                    Answer{200, euc_kr_zip(dir.path()), "application/zip", {}});
    // A copy of the found result, handed back to the download command just as the search gave it.
    // It is changed further down to point at another file.
    Json gd;
    for (const auto& r : found.value)
        if (r["id"] == "gd:g1")
            gd = r;
    auto saved = call("subsearch_download", Json{{"media", media.string()}, {"result", gd}});
    ASSERT_TRUE(saved.ok) << saved.error;
    // The media's name without its extension, then the language, then the subtitle's extension.
    // Nothing from the name inside the zip is used for the folder.
    fs::path expected = dir / "media" / "Show.Name.S01E02.1080p.ko.srt";
    EXPECT_EQ(
        saved.value.dump(),
        Ordered({{"path", expected.string()}, {"lang", "ko"}, {"title", "Show Name S01E02 WEB"}})
            .dump());
    EXPECT_EQ(read_file(expected), "1\n00:00:01,000 --> 00:00:02,000\n안녕\n");
    EXPECT_FALSE(fs::exists(dir / "evil.srt"));

    // A gzip bomb from Gestdown.
    std::string bomb =
        python(dir.path(),
               "import gzip,sys; sys.stdout.buffer.write(gzip.compress(b'a' * (20 << 20)))", "");
    // 20 << 20 is 20,971,520 bytes of one letter, which gzip shrinks to some tens of kilobytes.
    // The transfer itself is small, so the refusal has to come from unpacking.
    gestdown.answer("/subtitles/download/bomb", Answer{200, bomb, "application/gzip", {}});
    gd["download"] = "/subtitles/download/bomb";
    auto refused = call("subsearch_download", Json{{"media", media.string()}, {"result", gd}});
    EXPECT_EQ(refused.error, "Couldn't open the downloaded subtitle");

    // Checked at the end so that it covers the search, the saved download and the refused one.
    EXPECT_EQ(log().find(kKey), std::string::npos) << log();
}

// A legacy link on http is fetched over https from the legacy host, with its own user agent.
TEST_F(Providers, LegacyDownloadGoesOverHttps) {
    Server secure{Server::Tls::On};
    // Replaces the fixture's address for the length of this test, so the link's host and port are
    // compared with the TLS server's.
    testnet::ScopedEnv env{"QUEN_OPENSUBTITLES_LEGACY", secure.url("/search").c_str()};
    secure.answer("/download/1.zip", Answer{200, euc_kr_zip(dir.path()), "application/zip", {}});
    subsearch::SubResult r;
    r.id = "os:1";
    r.provider = subsearch::Provider::Osorg;
    r.lang = "ko";
    r.name = "Show.Name.S01E02.720p.srt";
    // The link says http but its port belongs to the TLS server, so a plain request would fail
    // there. The download succeeds just when the scheme is switched to https first.
    r.download = "http://127.0.0.1:" + std::to_string(secure.port()) + "/download/1.zip";
    auto saved = call("subsearch_download",
                      Json{{"media", media.string()}, {"result", subsearch::result_json(r)}});
    ASSERT_TRUE(saved.ok) << saved.error;
    // The legacy title is the release name by itself, unlike Gestdown's, which is put together
    // from show, episode and version.
    EXPECT_EQ(saved.value["title"], "Show.Name.S01E02.720p.srt");
    EXPECT_EQ(read_file(dir / "media" / "Show.Name.S01E02.1080p.ko.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\n안녕\n");
    ASSERT_EQ(secure.seen().size(), 1u);
    EXPECT_EQ(secure.seen()[0].header("User-Agent"), "TemporaryUserAgent");
}

// Beside the media only when the user opened it: a path the page merely names (missing, a
// start-up entry, a shell file) saves into the program's subtitles folder instead.
TEST_F(Providers, DownloadSavesBesideOnlyAFileTheUserOpened) {
    const std::string body = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
    gestdown.text("/subtitles/download/g1", body);
    subsearch::SubResult r;
    r.id = "gd:g1";
    r.provider = subsearch::Provider::Gestdown;
    r.lang = "en";
    r.download = "/subtitles/download/g1";
    // Goes through result_json so that the command receives the same form of result that a search
    // hands to the page.
    const Json result = subsearch::result_json(r);
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config" / "autostart");
    write_file(home / ".bashrc", "# shell\n");
    write_file(home / ".config" / "autostart" / "evil.desktop", "[Desktop Entry]\n");
    // This file exists when it is recorded and is deleted afterwards. Having been opened once is
    // not enough; the file must still be there for a subtitle to be saved beside it.
    const fs::path gone = dir / "media" / "Gone.mkv";
    write_file(gone, "x");
    app.opened_files().record(gone.string());
    fs::remove(gone);
    const fs::path subtitles = dir / "data" / "subtitles";
    // Covers a folder that does not exist, two existing files that were not opened, the opened
    // file that is gone, and a path that reaches .bashrc by way of a missing folder and "..".
    for (const fs::path& named :
         {home / ".bashrc.d" / "x.mkv", home / ".config" / "autostart" / "evil.desktop",
          home / ".bashrc", gone, home / ".bashrc.d" / ".." / ".bashrc"}) {
        SCOPED_TRACE(named);
        auto saved =
            call("subsearch_download", Json{{"media", named.string()}, {"result", result}});
        ASSERT_TRUE(saved.ok) << saved.error;
        const fs::path path = saved.value["path"].get<std::string>();
        EXPECT_EQ(path.parent_path(), subtitles);
        EXPECT_EQ(read_file(path), body);
        // Clears the folder so that each pass starts without the previous subtitle in it.
        fs::remove(path);
    }
    // Saving must not create the missing folder either. The counts that follow prove nothing was
    // added: autostart still holds its one entry, and home holds .bashrc and .config.
    EXPECT_FALSE(fs::exists(home / ".bashrc.d"));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / ".config" / "autostart"),
                            fs::directory_iterator()),
              1);
    EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(dir / "media" / "Gone.en.srt"));

    // The file the player has open, named as a path or as a file:// address.
    for (const std::string& named : {media.string(), "file://" + media.string()}) {
        SCOPED_TRACE(named);
        auto saved = call("subsearch_download", Json{{"media", named}, {"result", result}});
        ASSERT_TRUE(saved.ok) << saved.error;
        EXPECT_EQ(fs::path(saved.value["path"].get<std::string>()),
                  dir / "media" / "Show.Name.S01E02.1080p.en.srt");
        // Removed so that the second form of the name has to write the file again instead of
        // finding the first one's.
        fs::remove(saved.value["path"].get<std::string>());
    }
}

// The REST provider downloads in two steps: a POST with the file id returns a link, and the file
// is then fetched from that link. Each case changes the reply to the POST.
TEST_F(Providers, RestDownloadAnswers) {
    subsearch::SubResult r;
    r.id = "oscom:1";
    r.provider = subsearch::Provider::Oscom;
    r.lang = "en";
    r.name = "Rel.srt";
    // The leading zeros show that the reference is read as a number: the request body must hold
    // 42, not "00042".
    r.download = "00042";
    Json result = subsearch::result_json(r);
    // The Gestdown fake plays the file host, a server other than the API, so its recorded request
    // shows which headers follow the link.
    std::string file_url = gestdown.url("/file/42.srt");
    gestdown.text("/file/42.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");

    struct Case {
        Answer answer;
        std::string error; // empty: saved
    };
    const std::string limit =
        "Today's subtitle download limit is used up. Try again tomorrow or pick another result";
    // A 200 reply without a usable link, whether empty, not a string, or absent, is reported as
    // the used-up limit, and so are 406 and 429. Status 503 keeps its own number in the message. A
    // link that is not a web address is refused, and an empty body is a format error because it is
    // not JSON.
    std::vector<Case> cases{
        {json_of(Json{{"link", file_url}, {"remaining", 3}}), ""},
        {json_of(Json{{"link", ""}}), limit},
        {json_of(Json{{"link", 5}}), limit},
        {json_of(Json{{"message", "quota"}}), limit},
        {json_of(Json::array()), limit},
        {json_of(Json{{"message", "no"}}, 406), limit},
        {json_of(Json::object(), 429), limit},
        {json_of(Json::object(), 503), "Server error (503)"},
        {json_of(Json{{"link", "file:///etc/passwd"}}), "Couldn't open the downloaded subtitle"},
        {Answer{200, "", "application/json", {}}, "Invalid response format"},
    };
    // One server for every case: a stopped server waits out its keep-alive connections.
    std::mutex mutex; // guards current and sent
    Answer current;
    std::vector<std::string> sent;
    std::vector<std::string> keys, agents;
    // Declared after the locals its handler captures, so it is destroyed before them.
    Server api;
    // Runs on a server thread while the test body waits in call, hence the lock around everything
    // it shares with the loop.
    api.handle_post("/api/v1/download", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        sent.push_back(req.body);
        keys.push_back(req.get_header_value("Api-Key"));
        agents.push_back(req.get_header_value("User-Agent"));
        res.status = current.status;
        res.set_content(current.body, current.content_type);
    });
    // Ends in a slash, whereas the fixture's address does not. The request must still reach
    // /api/v1/download without a doubled slash.
    testnet::ScopedEnv env{"QUEN_OPENSUBTITLES_API", api.url("/api/v1/").c_str()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        {
            // Held just for the assignment. The handler takes the same mutex, so keeping it
            // through the call below would block the reply and the test with it.
            std::lock_guard lock(mutex);
            current = c.answer;
        }
        auto answer =
            call("subsearch_download", Json{{"media", media.string()}, {"result", result}});
        {
            std::lock_guard lock(mutex);
            // Stops the test before back() is used on an empty vector, which would be undefined.
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back(), R"({"file_id":42})");
            EXPECT_EQ(keys.back(), kKey);
            EXPECT_EQ(agents.back(), "QuenPlayer v8.5.0");
        }
        if (c.error.empty()) {
            ASSERT_TRUE(answer.ok) << answer.error;
            EXPECT_EQ(answer.value["title"], "Rel.srt");
            // The key belongs to the API alone: the file host gets none, and it sees the general
            // user agent in place of the one the API requires.
            EXPECT_EQ(gestdown.seen().back().header("Api-Key"), "");
            EXPECT_EQ(gestdown.seen().back().header("User-Agent"), "QuenPlayer/" QUEN_VERSION);
        } else {
            EXPECT_EQ(answer.error, c.error);
        }
    }
    // The provider's own message goes to the log, although the user is shown the limit text.
    EXPECT_NE(log().find("/api/v1/download: no link (quota)"), std::string::npos);
    EXPECT_EQ(log().find(kKey), std::string::npos);
}

TEST_F(Providers, DownloadReferencesRefusedWithoutARequest) {
    struct Case {
        subsearch::Provider provider;
        std::string download;
    };
    std::string host = "127.0.0.1:" + std::to_string(legacy.port());
    // Each reference misses by one thing: no id after the path, a capital letter in the path, a
    // scheme in capitals, another host, a letter among digits, nothing at all, and
    // 18446744073709551616, which is 2 to the 64th and so one more than a 64-bit unsigned integer
    // holds.
    std::vector<Case> cases{
        {subsearch::Provider::Gestdown, "/subtitles/download"},
        {subsearch::Provider::Gestdown, "/Subtitles/download/x"},
        {subsearch::Provider::Osorg, "HTTP://" + host + "/x"},
        {subsearch::Provider::Osorg, "https://other.example/x"},
        {subsearch::Provider::Oscom, "12a"},
        {subsearch::Provider::Oscom, ""},
        {subsearch::Provider::Oscom, "18446744073709551616"},
    };
    for (const auto& c : cases) {
        subsearch::SubResult r;
        r.provider = c.provider;
        r.download = c.download;
        auto answer = call("subsearch_download",
                           Json{{"media", media.string()}, {"result", subsearch::result_json(r)}});
        EXPECT_EQ(answer.error, "Couldn't open the downloaded subtitle") << c.download;
    }
    // The error text alone would look the same if a request had gone out and failed, so the
    // servers are asked as well.
    EXPECT_TRUE(legacy.seen().empty());
    EXPECT_TRUE(gestdown.seen().empty());
    EXPECT_TRUE(rest.seen().empty());
    // This one fails earlier, while the arguments are being read, and the message names both the
    // argument and the field.
    auto missing = call("subsearch_download",
                        Json{{"media", media.string()}, {"result", Json{{"provider", "osorg"}}}});
    EXPECT_EQ(missing.error,
              "invalid args `result` for command `subsearch_download`: missing field `id`");
}

// The three providers fail in three ways: a refused connection, a 503 and a 404. Of these, the
// user is told about the connection.
TEST_F(Providers, EverySearchFailing) {
    testnet::ScopedEnv a{"QUEN_OPENSUBTITLES_LEGACY",
                         ("http://127.0.0.1:" + std::to_string(testnet::closed_port())).c_str()};
    rest.status("/api/v1/subtitles", 503);
    gestdown.status("/shows/search/Show", 404);
    auto answer = call("subsearch_search", Json{{"media", "https://example.test/Show.S01E02.mkv"},
                                                {"query", "Show S01E02"},
                                                {"langs", {"en"}}});
    EXPECT_EQ(answer.error, "Can't connect to the network");
    // The language is looked up when the error is made, so the change takes effect on the next
    // call. The empty language list still leads to searches, or there would be no failure to
    // report.
    i18n::ui_language = 2;
    answer = call("subsearch_search",
                  Json{{"media", "x"}, {"query", "Show S01E02"}, {"langs", Json::array()}});
    EXPECT_EQ(answer.error, "ネットワークに接続できません");
    // Some fail and the rest find nothing: an empty answer.
    gestdown.text("/api/v1/subtitles", "{}", "application/json");
    // Points the REST provider at the Gestdown fake, which answers {}. That counts as success with
    // no results, and one success is enough to turn the two remaining failures into an empty list.
    testnet::ScopedEnv b{"QUEN_OPENSUBTITLES_API", gestdown.url("/api/v1").c_str()};
    answer =
        call("subsearch_search", Json{{"media", "x"}, {"query", "Show S01E02"}, {"langs", {"en"}}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.empty());
    EXPECT_NE(log().find("-> 503"), std::string::npos);
    EXPECT_NE(log().find("-> 404"), std::string::npos);
}

// A show name of 3.9 MB (under the answer cap) repeated into every result of every
// language, and a legacy file name as long: the page's answer stays small and the texts are
// cut to their bounds. Before, the answer held the name twice per result.
TEST_F(Providers, HugeProviderFieldsGiveASmallAnswer) {
    const std::string huge(3'900'000, 'N');
    // All twenty Gestdown results share this show name. Copied in full into each, 20 times 3.9 MB
    // would come to 78 MB.
    gestdown.answer("/shows/search/Show Name",
                    json_of(Json{{"shows", Json::array({Json{{"id", "sid"}, {"name", huge}}})}}));
    for (const char* lang : {"ko", "en"}) {
        Json list = Json::array();
        for (int i = 0; i < 10; ++i)
            list.push_back(Json{{"subtitleId", fmt::format("{}{}", lang, i)},
                                {"version", "WEB"},
                                {"downloadUri", "/subtitles/download/x"}});
        gestdown.answer(std::string("/subtitles/get/sid/1/2/") + lang,
                        json_of(Json{{"matchingSubtitles", list}}));
    }
    // Each legacy answer stays under the answer cap too.
    const std::string half(1'900'000, 'L');
    // The long text is used twice in this item, in the link and in the file name, which makes
    // about 3.8 MB.
    auto item = legacy_item("7", "ko", "http://127.0.0.1:1/" + half);
    item["SubFileName"] = half + ".srt";
    // Here the link is short and just the movie name is huge, so the result stays and its title is
    // cut.
    auto named = legacy_item("8", "en", "http://127.0.0.1:1/e.zip");
    named["MovieName"] = huge;
    legacy.answer("/search/episode-2/query-show name/season-1/sublanguageid-kor",
                  json_of(Json::array({item})));
    legacy.answer("/search/episode-2/query-show name/season-1/sublanguageid-eng",
                  json_of(Json::array({named})));
    auto found = call(
        "subsearch_search",
        Json{{"media", media.string()}, {"query", "Show Name S01E02"}, {"langs", {"ko", "en"}}});
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_LT(found.value.dump().size(), subsearch::kMaxAnswerBytes);
    std::printf("answer with a 3.9 MB show name: %zu bytes\n", found.value.dump().size());
    std::set<std::string> ids;
    for (const auto& r : found.value) {
        ids.insert(r["id"].get<std::string>());
        EXPECT_LE(r["name"].get<std::string>().size(), subsearch::kMaxNameBytes);
        EXPECT_LE(r["title"].get<std::string>().size(), subsearch::kMaxTitleBytes);
    }
    // Twenty from Gestdown and the legacy one with a real link; the one whose link is
    // longer than any real one is dropped.
    EXPECT_EQ(ids.size(), 21u);
    // A name can be shortened and still be of use, but a shortened link would lead nowhere. That
    // is why os:8 survives its long text and os:7 does not.
    EXPECT_TRUE(ids.contains("os:8"));
    EXPECT_FALSE(ids.contains("os:7"));
}

// Calls the Gestdown search directly, past the dispatcher, so that the order it returns is seen
// before any merging or ranking.
TEST_F(Providers, GestdownAsksOnlyTheLanguagesItServesInOrder) {
    // The space in the id checks that it is percent-encoded when it becomes part of the next
    // address.
    gestdown.answer("/shows/search/Show",
                    json_of(Json{{"shows", Json::array({Json{{"id", "a b"}}})}}));
    for (const char* lang : {"ko", "en"}) {
        Json list = Json::array();
        // The first subtitle of each language is marked as not completed and must be left out, so
        // ko0 and en0 are absent from the ids expected below.
        for (int i = 0; i < 3; ++i)
            list.push_back(Json{{"subtitleId", fmt::format("{}{}", lang, i)},
                                {"completed", i != 0},
                                {"downloadUri", "/subtitles/download/x"}});
        gestdown.answer(std::string("/subtitles/get/a b/1/2/") + lang,
                        json_of(Json{{"matchingSubtitles", list}}));
    }
    auto context = std::make_shared<subsearch::SearchContext>();
    context->parsed = subsearch::parse_name("Show S01E02");
    // The two codes in the middle are not served and must cost no request; the other two keep
    // their places around them.
    context->langs = {"ko", "zt", "pb", "en"};
    std::promise<subsearch::Result<subsearch::Results>> done;
    subsearch::search_gestdown(context, [&](auto r) { done.set_value(std::move(r)); });
    // Waits for the callback, so the promise, which it refers to, is still alive when it runs.
    auto results = done.get_future().get();
    ASSERT_TRUE(results);
    std::vector<std::string> ids;
    for (const auto& r : *results)
        ids.push_back(r.id);
    // Compared unsorted: results follow the order of the language list, Korean first. The request
    // targets are sorted instead, since their order of arrival is not what is tested.
    EXPECT_EQ(ids, (std::vector<std::string>{"gd:ko1", "gd:ko2", "gd:en1", "gd:en2"}));
    std::vector<std::string> targets;
    for (const auto& s : gestdown.seen())
        targets.push_back(s.target);
    std::ranges::sort(targets);
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/shows/search/Show", "/subtitles/get/a%20b/1/2/en",
                                        "/subtitles/get/a%20b/1/2/ko"}));
    // A movie name or a season alone asks nothing.
    context->parsed = subsearch::parse_name("Show S01");
    std::promise<subsearch::Result<subsearch::Results>> none;
    subsearch::search_gestdown(context, [&](auto r) { none.set_value(std::move(r)); });
    EXPECT_TRUE(none.get_future().get()->empty());
    EXPECT_EQ(gestdown.seen().size(), 3u);
}

// Runs without the fixture, so it sets the interface language itself; the expected error texts
// depend on it.
TEST(Requests, StatusesBodiesAndTimeOut) {
    i18n::ui_language = 1;
    Server server;
    server.status("/404", 404).status("/429", 429).text("/empty", "", "application/json");
    server.text("/bom", "\xEF\xBB\xBF\xEF\xBB\xBF[1]", "application/json");
    server.hang("/hang");
    auto client = *net::Client::build(net::ClientConfig{});
    // Only the hung request meets a short limit; the others keep the usual ones under load.
    auto config = net::ClientConfig{};
    config.total_timeout = std::chrono::milliseconds(500);
    auto short_client = *net::Client::build(config);
    // Turns the callback into a plain return value by waiting on a promise. Passing a client as
    // the second argument replaces the usual one, which the hung request needs for its 500 ms
    // limit.
    auto json_of_path = [&](const std::string& path, const net::Client* via = nullptr) {
        std::promise<subsearch::Result<Json>> p;
        net::Request r;
        r.url = server.url(path);
        subsearch::get_json(via ? *via : *client, r, path,
                            [&](subsearch::Result<Json> v) { p.set_value(v); });
        return p.get_future().get();
    };
    EXPECT_EQ(json_of_path("/404").error(), "Server error (404)");
    EXPECT_EQ(
        json_of_path("/429").error(),
        "Today's subtitle download limit is used up. Try again tomorrow or pick another result");
    EXPECT_EQ(json_of_path("/empty").error(), "Invalid response format");
    EXPECT_EQ(*json_of_path("/bom"), Json::array({1}));
    EXPECT_EQ(json_of_path("/hang", short_client.get()).error(),
              "The server isn't responding (timed out)");
    // Lets the hung request go now that its time-out has been seen, before the server is shut down
    // at the end of the test.
    server.release();
    std::promise<subsearch::Result<std::string>> bytes;
    net::Request r;
    r.url = server.url("/empty");
    // The same empty body that get_json rejects is a valid result here, because raw bytes have no
    // format to break.
    subsearch::get_bytes(*client, r, "b", [&](auto v) { bytes.set_value(v); });
    EXPECT_EQ(*bytes.get_future().get(), "");
    // A message that is not a string, or a body that is not an object, gives an empty text instead
    // of throwing, so callers can pass on whatever the server sent.
    EXPECT_EQ(subsearch::json_message(Json{{"message", 3}}), "");
    EXPECT_EQ(subsearch::json_message(Json::array()), "");
}

} // namespace
