/*
 * Runs the radio recorder against a real mpv player and a small HTTP server on the loopback
 * address, then checks the files, the index and the events left behind. A stream test loads an
 * address, starts a recording, lets the position advance, and ends it by a stop, a station change,
 * the end of the stream or the exit path. The player and the recorder's state are shared by tests
 * in one process, so no test may count on a fresh player. Event checks depend on order: the event
 * count is taken before the action, and the wait looks only at what follows.
 */
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "i18n/i18n.hpp"
#include "player/gateway.hpp"
#include "player/recorder.hpp"

using namespace fixture;

namespace {

// The string is built from two stream iterators, the empty one marking the end; a file that cannot
// be opened gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A loopback radio: /finite serves one MP3 file, /endless loops it paced near its bit rate.
class Radio {
  public:
    // The file is read once and the handlers serve it from memory, so mp3_ must not change while
    // the server runs.
    Radio() : mp3_(read_all(tone_mp3(5))) {
        server_.Get("/finite", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(mp3_, "audio/mpeg");
        });
        // Kept as a named lambda because three routes use it: /endless, /other and, from its
        // second answer on, /flaky.
        auto endless = [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "audio/mpeg", [this](std::size_t offset, httplib::DataSink& sink) {
                    constexpr std::size_t kChunk = 8000; // 0.5 s at 128 kbit/s
                    // Returning false ends the answer without sink.done(), so the client sees a
                    // cut connection. The flag is read once per chunk, so an open stream notices
                    // the shutdown at its next chunk.
                    if (stopping_)
                        return false;
                    // offset counts the bytes sent in this answer, and the remainder is the place
                    // in the looped file. With a file of 80,500 bytes, offset 80,000 gives at =
                    // 80,000 and n = 500, and the next call starts again at 0. Without the min the
                    // write would run past the end of mp3_.
                    const std::size_t at = offset % mp3_.size();
                    const std::size_t n = std::min(kChunk, mp3_.size() - at);
                    // The server paces the stream as a live station would.
                    if (offset > 64'000)
                        std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    return sink.write(mp3_.data() + at, n);
                });
        };
        server_.Get("/endless", endless);
        server_.Get("/other", endless);
        // The first answer breaks off after 4 s of sound, as a station that drops; the next
        // ones go on.
        server_.Get("/flaky", [this, endless](const httplib::Request& req, httplib::Response& res) {
            // The post-increment yields 0 for the first request, which falls through to the short
            // answer; the second yields 1 and gets the endless stream, whose offset starts again
            // at 0.
            if (flaky_answers_++ > 0)
                return endless(req, res);
            res.set_chunked_content_provider(
                "audio/mpeg", [this](std::size_t offset, httplib::DataSink& sink) {
                    constexpr std::size_t kChunk = 8000;
                    // 64,000 bytes at 16,000 bytes a second make the 4 s of sound. Chunks at
                    // offsets up to 16,000 go out at once and later ones wait 400 ms, so the
                    // player has data to start on well before the cut.
                    if (stopping_ || offset >= 64'000)
                        return false;
                    if (offset > 16'000)
                        std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    const std::size_t at = offset % mp3_.size();
                    return sink.write(mp3_.data() + at, std::min(kChunk, mp3_.size() - at));
                });
        });
        // The port is chosen on the constructing thread before the server thread exists, so url()
        // never reads port_ while another thread writes it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Without this wait a short test could reach the destructor before listening begins;
        // stop() would find no running server to end, and join() would hang.
        while (!server_.is_running())
            std::this_thread::yield();
    }
    ~Radio() {
        // The flag goes up first so that a streaming answer ends at its next chunk. join() must
        // follow stop(), because the thread leaves its accept loop only then.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int flaky_answers() const { return flaky_answers_; }

  private:
    std::string mp3_;
    httplib::Server server_;
    std::atomic<bool> stopping_{false};
    // Atomic because the server's worker threads write it while the test thread reads it.
    std::atomic<int> flaky_answers_{0};
    int port_ = 0;
    std::thread thread_;
};

// Scope guard for tests that compare English error texts. The destructor sets the language to 0,
// not to whatever was in force before.
struct English {
    English() { i18n::ui_language = 1; }
    ~English() { i18n::ui_language = 0; }
};

// A fatal assertion in here returns from this helper only; the calling test carries on with
// whatever is loaded.
void load(RealPlayer& p, const std::string& url) {
    // Counted before the command, so a playback-restart from an earlier load cannot satisfy the
    // wait below.
    const auto from = p.app.count();
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", url, "replace"}));
    // An earlier test may have played a clip to its end, where the player stays paused.
    ASSERT_TRUE(player::mpv_set(*p.state, "pause", false));
    ASSERT_GE(p.app.wait_mpv("playback-restart", from), 0) << url;
}

// Waits until the player's position has moved `seconds` past where it is now.
void play_for(RealPlayer& p, double seconds) {
    // Observing makes the player report position changes as events; the wait below relies on them.
    ASSERT_TRUE(player::mpv_observe(*p.state, {"time-pos"}));
    const auto from = p.app.count();
    auto now = player::mpv_get(*p.state, "time-pos");
    // The position may have no value yet and then counts as 0. With start at 2.0 and seconds at
    // 1.5, the wait ends at the first event above 3.5.
    const double start = now && now->is_number() ? now->get<double>() : 0;
    ASSERT_GE(p.app.wait_for(
                  [&](const EventApp::Seen& s) {
                      // The name is tested first, since reading payload["value"] from a const
                      // object requires the key to exist. The number test passes over events that
                      // carry no position.
                      return s.payload.value("name", "") == "time-pos" &&
                             s.payload["value"].is_number() &&
                             s.payload["value"].get<double>() > start + seconds;
                  },
                  from),
              0);
}

// Finds the first event at or after from that reports a recording as ended; callers take a
// negative result as a failed wait. A start event carries recording true and is passed over, so
// from may be taken before the start.
long wait_record_state(RealPlayer& p, std::size_t from) {
    return p.app.wait_for(
        [](const EventApp::Seen& s) {
            return s.name == "record-state" && s.payload["recording"] == false;
        },
        from);
}

} // namespace

// Titles lose characters unfit for file names, runs of white space shrink to one space and the
// ends are trimmed. A title with nothing left falls back to a fixed name.
TEST(RecorderNames, TitlesExtensionsAndRecordingFiles) {
    EXPECT_EQ(recorder::sanitize_title("a:b?c/d"), "a b c d");
    EXPECT_EQ(recorder::sanitize_title("  Morning \t FM  "), "Morning FM");
    EXPECT_EQ(recorder::sanitize_title("???"), "라디오");
    EXPECT_EQ(recorder::sanitize_title("   "), "라디오");
    EXPECT_EQ(recorder::sanitize_title(std::string(100, 'x')), std::string(80, 'x'));
    // The 84 characters are cut to 80, which leaves 77 x's, a space and two dots; the trailing
    // dots and space then go as well. Trimming only before the cut would leave them on the name.
    EXPECT_EQ(recorder::sanitize_title(std::string(77, 'x') + " ..." + "yyy"),
              std::string(77, 'x'));
    // Codec names match regardless of case and outer spaces. An empty name still gets a usable
    // container, mka, the same one that flac gets.
    const std::pair<const char*, const char*> codecs[] = {
        {" MP3 ", "mp3"}, {"aac_latm", "aac"}, {"opus", "ogg"}, {"flac", "mka"}, {"", "mka"}};
    for (auto [codec, ext] : codecs)
        EXPECT_EQ(recorder::output_extension(codec), ext) << codec;
    // Only the last suffix counts, in upper or lower case, so track.MP3.txt is no recording. A
    // name such as .mp3 is a hidden file without an extension and is turned down too.
    const std::pair<const char*, bool> files[] = {
        {"track.mp3", true},  {"cover.FLAC", true}, {"show.Opus", true}, {"track.MP3.txt", false},
        {"notes.txt", false}, {".mp3", false},      {"name.", false},    {"..", false}};
    for (auto [name, yes] : files)
        EXPECT_EQ(recorder::is_recording_file(name), yes) << name;
}

// A damaged index reads as empty instead of failing: a null value, an empty file, text after the
// object and an array each give 0 entries. A repeated key counts once.
TEST(RecordingsIndex, ReadsNumbersAndTreatsAnythingElseAsCorrupt) {
    const auto dir = home() / "index-test";
    fs::create_directories(dir);
    const std::pair<const char*, std::size_t> cases[] = {{R"({"a.mp3": 90, "b.mp3": 1.5})", 2},
                                                         {R"({"a.mp3": null})", 0},
                                                         {"", 0},
                                                         {R"({"a.mp3": 1} x)", 0},
                                                         {R"([1])", 0},
                                                         {R"({"a":1,"a":2})", 1}};
    for (auto [text, size] : cases) {
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // each case is written out before load_recordings reads it.
        std::ofstream(dir / "recordings.json") << text;
        EXPECT_EQ(store::load_recordings(dir).size(), size) << text;
    }
    EXPECT_EQ(store::recordings_to_json({}), "{}");
    // Whole numbers keep a decimal point, 90 becoming 90.0, and quotes inside names are escaped.
    EXPECT_EQ(store::recordings_to_json({{"a.mp3", 90}, {"b \"q\".mp3", 1.25}}),
              "{\n  \"a.mp3\": 90.0,\n  \"b \\\"q\\\".mp3\": 1.25\n}");
}

// Takes one recording from start to deletion and ends a second by changing the station. The list
// counts of 1 hold only if no other test has left a recording in the same home folder.
TEST(RecorderStream, RecordsSavesListsAndDeletes) {
    English english;
    Radio radio;
    auto& p = real_player();
    recorder::set_app_handle(p.app);

    // The shared player may still hold something from an earlier test, so the text of the refusal
    // is checked only when no path is loaded.
    auto refused = recorder::start_recording(p.app, *player::with_mpv(*p.state), "x");
    if (!player::mpv_get(*p.state, "path")) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Nothing is playing");
    }

    load(p, radio.url("/endless"));
    auto mpv = *player::with_mpv(*p.state);
    auto started = recorder::start_recording(p.app, mpv, "Morning FM");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["recording"], true);
    // The reply already names the final file, though the sound goes to a separate working file
    // until the stop. That is why the delete further down is refused.
    const fs::path target = (*started)["path"].get<std::string>();
    // The folder keeps its Korean name even with English messages in force.
    EXPECT_EQ(target.parent_path(), home() / "Music" / "Quen 녹음");
    EXPECT_TRUE(target.filename().string().starts_with("Morning FM 20")) << target;
    EXPECT_EQ(target.extension(), ".mp3");
    // A second start returns the running recording and leaves it alone.
    EXPECT_EQ((*recorder::start_recording(p.app, mpv, "Other"))["title"], "Morning FM");

    play_for(p, 1.5);
    auto deleting = recorder::recording_delete(data_dir(), target.string());
    ASSERT_FALSE(deleting);
    EXPECT_EQ(deleting.error(), "Only files in Recordings can be deleted"); // not there yet

    // Taken before the stop, as its event may arrive before stop_recording returns.
    const auto from = p.app.count();
    auto saved = recorder::stop_recording(mpv, std::nullopt);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->path, target.string());
    EXPECT_GE(saved->size, 1024u);
    ASSERT_TRUE(saved->duration);
    EXPECT_GT(*saved->duration, 1.0);
    ASSERT_GE(wait_record_state(p, from), 0);

    auto listed = recorder::recordings_list(data_dir());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["path"], target.string());
    EXPECT_TRUE((*listed)[0]["duration"].is_number());
    // The index is keyed by the bare file name, not by the full path.
    EXPECT_EQ(store::load_recordings(data_dir()).count(target.filename().string()), 1u);

    // A station change through the gateway ends the next recording and keeps its file.
    ASSERT_TRUE(recorder::start_recording(p.app, mpv, "Morning FM"));
    // Read while the recording is still active, because the station change ends it; the event must
    // later report this same path.
    const auto second_target = recorder::snapshot(recorder::state().active)["path"];
    EXPECT_NE(second_target, target.string()); // same minute: "(2)" or the next minute
    play_for(p, 1.0);
    const auto from2 = p.app.count();
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", radio.url("/other"), "replace"}));
    const auto at = wait_record_state(p, from2);
    ASSERT_GE(at, 0);
    const auto event = p.app.snapshot()[static_cast<std::size_t>(at)].payload;
    EXPECT_EQ(event["reason"], "stream-changed");
    ASSERT_TRUE(event["saved"].is_object()) << event.dump();
    EXPECT_EQ(event["saved"]["path"], second_target);

    // This folder's path begins with the full text of the recordings folder's path, so a plain
    // prefix test would accept x.mp3. Only a comparison by whole path components refuses it.
    auto sibling = home() / "Music" / "Quen 녹음 other";
    fs::create_directories(sibling);
    std::ofstream(sibling / "x.mp3") << "x";
    EXPECT_FALSE(recorder::recording_delete(data_dir(), (sibling / "x.mp3").string()));
    // A delete takes away the file and its index entry together. The second recording is
    // untouched, hence the one item left in the list.
    ASSERT_TRUE(recorder::recording_delete(data_dir(), target.string()));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(store::load_recordings(data_dir()).count(target.filename().string()), 0u);
    EXPECT_EQ(recorder::recordings_list(data_dir())->size(), 1u);
}

// A station that drops comes back when loaded as radio: playback goes on past the drop without
// an end of the file, and the recording keeps what came before the drop.
TEST(RecorderStream, ADroppedStationComesBackAndKeepsItsRecording) {
    Radio radio;
    auto& p = real_player();
    recorder::set_app_handle(p.app);
    const auto from = p.app.count();
    // load() does not fit here because it passes no options; the live options, given as the fourth
    // word, are what this test is about.
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", radio.url("/flaky"), "replace",
                                               std::string(player::kLiveLoadOptions)}));
    ASSERT_TRUE(player::mpv_set(*p.state, "pause", false));
    ASSERT_GE(p.app.wait_mpv("playback-restart", from), 0);
    auto mpv = *player::with_mpv(*p.state);
    ASSERT_TRUE(recorder::start_recording(p.app, mpv, "Flaky FM"));
    // The first answer holds only 4 s of sound, so the position can advance by 6 s only if the
    // player has connected again.
    play_for(p, 6.0);
    EXPECT_GE(radio.flaky_answers(), 2);
    const auto seen = p.app.snapshot();
    // The default for a missing type lets events without one, such as record-state, pass through
    // the scan.
    EXPECT_TRUE(std::none_of(
        seen.begin() + static_cast<long>(from), seen.end(),
        [](const EventApp::Seen& s) { return s.payload.value("type", "") == "end-file"; }));
    auto saved = recorder::stop_recording(mpv, std::nullopt);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->duration);
    // More than the first answer could supply, so the file holds sound from both sides of the
    // drop.
    EXPECT_GT(*saved->duration, 5.0);
    (void)player::mpv_command(*p.state, {"stop"});
}

TEST(RecorderStream, FiniteStreamEndsTheRecording) {
    Radio radio;
    auto& p = real_player();
    recorder::set_app_handle(p.app);
    load(p, radio.url("/finite"));
    // Counted before the start, so the log from here on holds both the start event and the stop
    // event compared below.
    const auto from = p.app.count();
    ASSERT_TRUE(recorder::start_recording(p.app, *player::with_mpv(*p.state), "Finite"));
    const auto at = wait_record_state(p, from);
    ASSERT_GE(at, 0);
    const auto seen = p.app.snapshot();
    const auto& stop = seen[static_cast<std::size_t>(at)].payload;
    EXPECT_EQ(stop["reason"], "stream-ended");
    // Both events keep the record's own key order.
    auto keys = [](const nlohmann::ordered_json& payload) {
        std::vector<std::string> out;
        for (const auto& [key, value] : payload.items())
            out.push_back(key);
        return out;
    };
    // The start event carries saved and reason too, so listeners get one shape for both. The order
    // is testable because ordered_json keeps insertion order, where plain json would sort the
    // keys.
    const std::vector<std::string> order{"recording", "path",  "title",
                                         "started",   "saved", "reason"};
    EXPECT_EQ(keys(stop), order) << stop.dump();
    const auto start = std::find_if(seen.begin() + static_cast<long>(from), seen.end(),
                                    [](const auto& s) { return s.name == "record-state"; });
    ASSERT_NE(start, seen.end());
    EXPECT_EQ(start->payload["recording"], true);
    EXPECT_EQ(keys(start->payload), order) << start->payload.dump();
}

// The refusal depends on what is loaded, not on whether it plays: load() has already waited for
// the tone to start.
TEST(RecorderStream, LocalFilesAreNotRecorded) {
    English english;
    auto& p = real_player();
    load(p, tone_mp3(5).string());
    auto refused = recorder::start_recording(p.app, *player::with_mpv(*p.state), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only online streams can be recorded");
}

namespace {

// A rename within one file system keeps the inode, while a file written anew beside the old one
// has its own, so comparing inodes tells a move from a rebuild. 0 means that stat failed.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Returns a copy made under the lock, empty when nothing is being recorded. Take it before the
// stop, which clears the active recording.
fs::path active_work_path() {
    auto& r = recorder::state();
    std::lock_guard lock(r.mutex);
    return r.active ? r.active->work_path : fs::path();
}

// True while a stop has cleared the active recording but its target name is still reserved. Both
// are read under one lock, so they describe the same moment.
bool stop_is_finishing() {
    auto& r = recorder::state();
    std::lock_guard lock(r.mutex);
    return !r.active && !r.reserved.empty();
}

} // namespace

// A rebuilt file is new (its own inode); the stream-record copy is moved into place.
TEST(RecorderStream, DumpsTheCacheOnlyWhileItHoldsTheWholeRecording) {
    Radio radio;
    auto& p = real_player();
    recorder::set_app_handle(p.app);
    load(p, radio.url("/endless"));
    auto mpv = *player::with_mpv(*p.state);
    struct Case {
        const char* title;
        const char* back_bytes; // how much played data the cache keeps
        bool dumped;
    };
    // With 50 MiB of played data kept, the cache covers the whole recording and the stop writes a
    // new file from it. With 0 the played part is gone and the working file is used. The setting
    // is made on the shared player and is not put back here.
    for (const Case& c : {Case{"Covered", "50MiB", true}, Case{"Dropped", "0", false}}) {
        ASSERT_TRUE(mpv::set_property(*mpv, "demuxer-max-back-bytes", c.back_bytes)) << c.title;
        ASSERT_TRUE(recorder::start_recording(p.app, mpv, c.title)) << c.title;
        const auto work = active_work_path();
        play_for(p, 2.0);
        const auto work_inode = inode_of(work);
        // A failed stat gives 0, which would differ from the saved file's inode and let the dumped
        // case pass without proving anything.
        ASSERT_NE(work_inode, 0u) << c.title;
        const auto saved = recorder::stop_recording(mpv, std::nullopt);
        ASSERT_TRUE(saved) << c.title;
        EXPECT_GE(saved->size, 1024u) << c.title;
        EXPECT_FALSE(fs::exists(work)) << c.title;
        EXPECT_EQ(inode_of(saved->path) != work_inode, c.dumped) << c.title;
    }
}

TEST(RecorderStream, NameStaysTakenWhileItsStopFinishes) {
    Radio radio;
    auto& p = real_player();
    recorder::set_app_handle(p.app);
    load(p, radio.url("/endless"));
    auto mpv = *player::with_mpv(*p.state);
    // A dump would make the stop end early; with none, it waits for the file to be let go.
    ASSERT_TRUE(mpv::set_property(*mpv, "demuxer-max-back-bytes", "0"));
    auto first = recorder::start_recording(p.app, mpv, "Same");
    ASSERT_TRUE(first);
    const fs::path first_path = (*first)["path"].get<std::string>();
    play_for(p, 1.0);
    // Holding the working file open keeps the stop waiting (up to 3 s) before its move.
    const int held = ::open(active_work_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Written by the stopper thread and read only after join(), so it needs no lock.
    std::optional<recorder::RecordingEntry> first_saved;
    std::thread stopper([&] { first_saved = recorder::stop_recording(mpv, std::nullopt); });
    // The other thread reaches this state at a moment the test cannot predict, so it is polled;
    // the deadline keeps a stop that never gets there from looping forever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stop_is_finishing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stop_is_finishing());
    EXPECT_FALSE(fs::exists(first_path)); // not moved into place yet
    // The first file is not on disk yet, so only its reserved name can keep the second recording
    // off the same path.
    auto second = recorder::start_recording(p.app, mpv, "Same");
    ::close(held);
    // The result of the second start is checked only after the join: a fatal assertion that left
    // the test with stopper still joinable would end the process.
    stopper.join();
    ASSERT_TRUE(second) << second.error();
    const fs::path second_path = (*second)["path"].get<std::string>();
    EXPECT_NE(second_path, first_path);
    ASSERT_TRUE(first_saved);
    EXPECT_EQ(first_saved->path, first_path.string());
    play_for(p, 1.0);
    const auto second_saved = recorder::stop_recording(mpv, std::nullopt);
    ASSERT_TRUE(second_saved); // its stream-record survived the first stop's clearing
    EXPECT_EQ(second_saved->path, second_path.string());
    EXPECT_GE(second_saved->size, 1024u);
    EXPECT_GE(fs::file_size(first_path), 1024u);
}

TEST(RecorderStream, ExitFinishesTheRecordingFromItsWorkingFile) {
    Radio radio;
    auto& p = real_player();
    recorder::set_app_handle(p.app);
    load(p, radio.url("/endless"));
    auto mpv = *player::with_mpv(*p.state);
    auto started = recorder::start_recording(p.app, mpv, "At exit");
    ASSERT_TRUE(started);
    const fs::path target = (*started)["path"].get<std::string>();
    const auto work = active_work_path();
    play_for(p, 1.5);
    const auto work_inode = inode_of(work);
    const auto from = p.app.count();
    // No stop_recording call comes first: finish_at_exit has to end the running recording itself,
    // and still leave an index entry and send the event as an ordinary stop does.
    recorder::finish_at_exit(mpv);
    EXPECT_FALSE(recorder::state().active);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(inode_of(target), work_inode); // moved, never rebuilt from the cache
    EXPECT_GE(fs::file_size(target), 1024u);
    EXPECT_EQ(store::load_recordings(data_dir()).count(target.filename().string()), 1u);
    const auto at = wait_record_state(p, from);
    ASSERT_GE(at, 0);
    EXPECT_EQ(p.app.snapshot()[static_cast<std::size_t>(at)].payload["saved"]["path"],
              target.string());
}
