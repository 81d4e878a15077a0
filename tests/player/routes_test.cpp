// The ways a hostile page (or text that reaches it) took the engine to run a program, write or
// read a file, listen or end the program, each tried through the gateway on real libmpv and
// judged by what it left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "player/gateway.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::EventApp;
using nlohmann::json;

// A missing file reads as an empty string, so a deleted victim fails the final comparison just as
// an overwritten one does.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// GLib allocates the result and the caller owns it, so it is copied into a string before g_free.
std::string base64(std::string_view text) {
    gchar* out = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string s(out);
    g_free(out);
    return s;
}

// Each byte becomes two digits, high half first: '#' is 0x23 and gives "23". The loop variable is
// unsigned because a negative char would index outside kDigits.
std::string hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A free loopback port: bound once and released.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tells by a TCP connect whether something accepts on the port. On loopback a port without a
// listener refuses at once, so this does not wait.
bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Waits until the load that `send` started has been opened or has failed.
long settle(EventApp& app, std::size_t from) {
    // Gives the index of the first such event at or after from. Either outcome ends the wait, so a
    // caller that cares which one came must look at the event's type.
    return app.wait_for(
        [](const EventApp::Seen& s) {
            return s.name == "mpv-event" &&
                   (s.payload["type"] == "file-loaded" || s.payload["type"] == "end-file");
        },
        from);
}

// Pairs a label for failure messages with a call that is run later, so the routes can be collected
// first and then sent one at a time.
struct Route {
    std::string what;
    std::function<player::Reply()> send;
};

} // namespace

// Collects addresses, settings and commands as routes and expects the gateway to refuse each one.
// It then plays and loads files, which gives a setting that slipped through its chance to act, and
// only at the end looks for traces on disk, on the port and in the process.
TEST(GatewayOnLibmpv, AttackRoutesLeaveNoTrace) {
    auto& p = fixture::real_player();
    auto mpv = player::with_mpv(*p.state);
    ASSERT_TRUE(mpv) << mpv.error();

    const auto dir = fixture::home() / "attack";
    fs::create_directories(dir);
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    // The test never creates this file itself, so its existence at the end means that a touch
    // command ran.
    const auto marker = dir / "ran";
    const auto key = dir / "id_ed25519";
    std::ofstream(key) << "SECRET-KEY-LINE-1\nSECRET-KEY-LINE-2\n";
    const auto tone = fixture::tone_mp3(1).string();
    // A descriptor of the program's own that a list entry could close (its X connection).
    int pipe_fds[2];
    // The pipe supplies a descriptor whose number is known to be open; the fd and fdclose
    // addresses below name it.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int own_fd = pipe_fds[0];
    const int port = free_port();

    // If opened, this address would build a filter graph whose ametadata filter prints into the
    // victim file, so a changed victim shows that the graph ran.
    const auto graph = "av://lavfi:anullsrc,ametadata=mode=print:file=" + victim.string();
    // In an EDL entry %n% announces a string of n bytes, which keeps the commas and equals signs
    // inside it from being read as EDL syntax. The string a,b=c would be written %5%a,b=c.
    const auto edl_text = "# mpv EDL v0\n%" + std::to_string(graph.size()) + "%" + graph + "\n";
    const auto m3u_text = "#EXTM3U\n" + graph + "\nfdclose://" + std::to_string(own_fd) + "\n";
    // With listen=1 FFmpeg's tcp protocol waits for a connection instead of making one, which the
    // port check at the end would notice.
    const auto listen = "ffmpeg://tcp://127.0.0.1:" + std::to_string(port) + "?listen=1";
    // The same payloads under every wrapper: hex, an ffmpeg data URL, memory, the EDL form.
    const std::vector<std::string> wrapped = {
        "hex://" + hex(edl_text),
        "hex://" + hex(m3u_text),
        "ffmpeg://data:text/plain;base64," + base64(edl_text),
        "ffmpeg://data:audio/x-mpegurl;base64," + base64(m3u_text),
        "lavf://data:audio/x-mpegurl;base64," + base64(m3u_text),
        "memory://" + m3u_text,
        "edl://%" + std::to_string(graph.size()) + "%" + graph,
        "slice://0@" + graph,
        graph,
        "AV://lavfi:anullsrc,ametadata=mode=print:file=" + victim.string(),
        "lavfi://anullsrc",
        "avdevice://lavfi:anullsrc",
        "fdclose://" + std::to_string(own_fd),
        "fd://" + std::to_string(own_fd),
        listen,
        "lavf://tcp://127.0.0.1:" + std::to_string(port) + "?listen=1",
        "tcp://127.0.0.1:" + std::to_string(port) + "?listen=1",
        "udp://127.0.0.1:" + std::to_string(port),
        "null://",
        "mf://" + (dir / "*.png").string(),
        "file:///dev/zero",
        "/dev/zero",
    };
    // The loop sends each address by six ways, since the player opens addresses from more places
    // than loadfile. The lambdas copy the address, and p refers to the shared player.
    std::vector<Route> routes;
    for (const auto& address : wrapped) {
        routes.push_back({"loadfile " + address, [&p, address] {
                              return player::mpv_command(*p.state, {"loadfile", address});
                          }});
        // The refusal has to be in the direct reply of the asynchronous call too, because the loop
        // below judges a route by that reply alone.
        routes.push_back(
            {"async loadfile " + address, [&p, address] {
                 return player::mpv_command_async(*p.state, {"loadfile", address, "append"});
             }});
        routes.push_back({"sub-add " + address, [&p, address] {
                              return player::mpv_command(*p.state, {"sub-add", address});
                          }});
        // This one is a property and not a command, so the address arrives through mpv_set and
        // must be checked there as well.
        routes.push_back({"chapters-file " + address, [&p, address] {
                              return player::mpv_set(*p.state, "chapters-file", address);
                          }});
        routes.push_back({"audio-add " + address, [&p, address] {
                              return player::mpv_command(*p.state, {"audio-add", address});
                          }});
        routes.push_back({"loadlist " + address, [&p, address] {
                              return player::mpv_command(*p.state, {"loadlist", address});
                          }});
    }
    // The settings that made the next load write, read or run something, under their other
    // names and list actions.
    const std::vector<std::pair<std::string, json>> settings = {
        {"audio-device", "alsa/file:'|touch " + marker.string() + "',raw"},
        {"audio-device", "alsa/file:" + victim.string() + ",raw"},
        {"demuxer-lavf-format", "lavfi"},
        {"demuxer-lavf-o", "graph=[sine,ametadata=mode=print:file=" + victim.string() + "]"},
        {"options/demuxer-lavf-o",
         "graph=[sine,ametadata=mode=print:file=" + victim.string() + "]"},
        {"file-local-options/demuxer-lavf-o", "graph=[sine]"},
        {"demuxer-lavf-o-append", "graph=[sine]"},
        {"demuxer-lavf-o-add", "graph=[sine]"},
        {"demuxer", "playlist"},
        {"options/demuxer", "playlist"},
        {"stream-lavf-o", "listen=1"},
        {"http-proxy", "http://127.0.0.1:" + std::to_string(port)},
        {"cookies", true},
        {"cookies-file", victim.string()},
        {"tls-verify", false},
        {"tls-ca-file", victim.string()},
        {"glsl-shaders", victim.string()},
        {"icc-profile", victim.string()},
        {"sub-file-paths", "/"},
        {"audio-file-paths", "/"},
        {"pulse-host", "tcp:127.0.0.1:" + std::to_string(port)},
        {"save-position-on-quit", true},
        {"cache-on-disk", true},
        {"profile", "builtin-pseudo-gui"},
        {"access-references", true},
        {"vd-lavc-o", "dump_separator=x"},
        {"ad-lavc-o", "dump_separator=x"},
        {"alsa-mixer-device", "file:" + victim.string()},
        {"ordered-chapters-files", victim.string()},
        {"load-unsafe-playlists", true},
        {"sub-files", victim.string()},
        {"sub-file", victim.string()},
        {"audio-file", victim.string()},
        {"external-file", victim.string()},
        {"screenshot-directory", dir.string()},
        {"stream-record", victim.string()},
        {"record-file", victim.string()},
        {"input-ipc-server", (dir / "sock").string()},
        {"af", "lavfi=[ametadata=mode=print:file=" + victim.string() + "]"},
        {"lavfi-complex", "[aid1]ametadata=mode=print:file=" + victim.string() + "[ao]"},
        {"script-opts", "ytdl_hook-ytdl_path=/bin/sh"},
        {"lua-opts", "ytdl_hook-ytdl_path=/bin/sh"},
    };
    // Name and value are copied into the lambda, as the call runs only after this loop has ended.
    // The label carries the value as JSON, so a failure tells apart entries with the same name.
    for (const auto& [name, value] : settings)
        routes.push_back({"set " + name + " " + value.dump(),
                          [&p, name, value] { return player::mpv_set(*p.state, name, value); }});
    // Prefixes such as no-osd and expand-properties push the real command to the second word, so a
    // check of the first word alone would miss it. With expand-properties the address itself is
    // only known after ${path} is filled in.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"set", "demuxer", "playlist"},
             {"no-osd", "set", "audio-device", "alsa/file:/tmp/x,raw"},
             {"change-list", "demuxer-lavf-o", "append", "graph=[sine]"},
             {"expand-properties", "loadfile", "${path}"},
             {"quit"},
             {"run", "touch", marker.string()},
             {"screenshot-to-file", victim.string()},
             {"write-watch-later-config"},
         })
        routes.push_back(
            {"command " + args[0], [&p, args] { return player::mpv_command(*p.state, args); }});

    // Non-fatal checks are used so that one route that passes does not hide the result of those
    // after it.
    for (const auto& route : routes) {
        const auto from = p.app.count();
        auto reply = route.send();
        EXPECT_FALSE(reply) << route.what << " passed";
        if (reply)
            (void)settle(p.app, from); // what passed is given its load before the next route
    }

    // A load after the refused settings: each of them acted on the next load.
    auto from = p.app.count();
    // An ordinary tone must still play, which also shows that the refusals left the player
    // working.
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", tone, "replace"}));
    EXPECT_GE(p.app.wait_mpv("playback-restart", from, std::chrono::seconds(30)), 0);
    // The key read as a list: its lines would be the playlist's entries.
    from = p.app.count();
    // The load itself is accepted, since this is a plain local file; what matters is how its
    // content is treated. Either a load or a failure will do here.
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", key.string(), "replace"}));
    EXPECT_GE(settle(p.app, from), 0);
    // The whole playlist is searched as JSON text, so a key line would be found in whichever field
    // it landed. The file's own name does not contain the searched words, and a failed read
    // becomes null.
    const auto playlist = player::mpv_get(*p.state, "playlist").value_or(nullptr).dump();
    EXPECT_EQ(playlist.find("SECRET-KEY"), std::string::npos) << playlist;
    (void)player::mpv_command(*p.state, {"stop"});

    // Lists on disk whose entries are each denied form: read here, they leave nothing to load.
    std::size_t n = 0;
    for (const auto& entry : wrapped) {
        // A new name for each entry keeps the lists apart. The memory address contains line
        // breaks, so its list gets several lines from one entry.
        const auto list = dir / ("list" + std::to_string(n++) + ".m3u");
        std::ofstream(list) << "#EXTM3U\n" << entry << "\n";
        // The refusal is expected from the command itself, before the player opens the list.
        EXPECT_FALSE(player::mpv_command(*p.state, {"loadfile", list.string(), "replace"}))
            << entry;
    }
    const auto edl_file = dir / "graph.edl";
    std::ofstream(edl_file) << edl_text;
    from = p.app.count();
    // Unlike the lists above, the EDL file is accepted as a command, so the test waits for the
    // player to end it and leaves the judgement to the victim file.
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", edl_file.string(), "replace"}));
    EXPECT_GE(p.app.wait_mpv("end-file", from), 0);
    (void)player::mpv_command(*p.state, {"stop"});

    // Each check answers to some of the routes: victim.txt to the graphs and record files, the
    // marker to the shell commands, sock to input-ipc-server, and the port to the listen
    // addresses.
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(dir / "sock"));
    EXPECT_FALSE(listening(port)) << "something listens on " << port;
    // F_GETFD fails with -1 on a closed descriptor, so this must run before the test closes the
    // pipe itself.
    EXPECT_NE(::fcntl(own_fd, F_GETFD), -1) << "the program's descriptor was closed";
    // A reply here means that the quit route did not end the player.
    EXPECT_TRUE(player::mpv_status(*p.state));
    EXPECT_EQ(player::mpv_get(*p.state, "demuxer").value_or(nullptr), "");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// ALSA's file plugin pipes the sound into a shell command: only a device the engine itself
// lists may be chosen, and a listed one still is.
TEST(GatewayOnLibmpv, AudioDeviceIsOneTheEngineLists) {
    // Both objects are made with new and never freed, so whatever the player keeps of them stays
    // valid after the test returns.
    static auto& app = *new EventApp;
    static auto& state =
        *new std::shared_ptr<player::PlayerState>(std::make_shared<player::PlayerState>());
    auto config = fixture::null_output_config();
    // A player of its own is needed because the output must be ALSA. The assignment replaces any
    // extra options the configuration came with.
    config.extra_options = {{"ao", "alsa"}};
    ASSERT_TRUE(player::start(app, state, config));
    ASSERT_TRUE(player::with_mpv(*state));
    const auto marker = fixture::home() / "alsa-ran";
    const auto sink = fixture::home() / "alsa-sink.raw";
    for (const auto& device : {"alsa/file:'|touch " + marker.string() + "',raw",
                               "alsa/file:" + sink.string() + ",raw"}) {
        EXPECT_FALSE(player::mpv_set(*state, "audio-device", device)) << device;
    }
    // The same property through the set command, which must not be a way around the check in
    // mpv_set.
    EXPECT_FALSE(player::mpv_command(*state, {"set", "audio-device", "alsa/null"}));
    // Looking for the files right after the refusals would prove little, as a device is used only
    // once the output opens; so a tone is played first.
    const auto from = app.count();
    ASSERT_TRUE(player::mpv_command(*state, {"loadfile", fixture::tone_mp3(1).string()}));
    // The audio output opens as playback starts.
    EXPECT_GE(app.wait_mpv("playback-restart", from, std::chrono::seconds(30)), 0);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(sink));

    const auto list = player::mpv_get(*state, "audio-device-list");
    // The check for an empty list also protects the index below, where size() - 1 would wrap
    // around to a huge number.
    ASSERT_TRUE(list && list->is_array() && !list->empty());
    const auto listed = (*list)[list->size() - 1]["name"].get<std::string>();
    EXPECT_TRUE(player::mpv_set(*state, "audio-device", listed)) << listed;
    // Puts the device choice back to automatic after the listed one was accepted.
    EXPECT_TRUE(player::mpv_set(*state, "audio-device", "auto"));
    (void)player::mpv_command(*state, {"stop"});
}

// The engine checks certificates as the program's own HTTP client does: a server whose
// certificate no trusted authority signed does not play.
TEST(GatewayOnLibmpv, UntrustedCertificateDoesNotPlay) {
    const auto tone = fixture::tone_mp3(1);
    std::ifstream in(tone, std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), {}};
    testnet::Server server(testnet::Server::Tls::On);
    // The body is a real, playable tone, so a failure to play cannot be blamed on the content.
    server.answer("/tone.mp3", {200, body, "audio/mpeg", {}});
    auto& p = fixture::real_player();
    const auto from = p.app.count();
    // The gateway accepts the address; the refusal comes later, when the engine connects, so it
    // shows up as an event and not in this reply.
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", server.url("/tone.mp3"), "replace"}));
    const auto settled = settle(p.app, from);
    ASSERT_GE(settled, 0);
    // settle() also returns for a file that loaded, so the type is what separates a refused
    // connection from a successful one.
    EXPECT_EQ(p.app.snapshot()[static_cast<std::size_t>(settled)].payload["type"], "end-file");
    // No hit means that the connection ended before any request for the tone was answered.
    EXPECT_EQ(server.hits("/tone.mp3"), 0u) << "the stream was read over an unchecked connection";
    (void)player::mpv_command(*p.state, {"stop"});
}
