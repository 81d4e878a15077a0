#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/gateway.hpp"

namespace {

struct Case {
    std::vector<std::string> args;
    std::string refusal; // empty: passes
};

} // namespace

TEST(Gateway, CommandChecks) {
    const Case cases[] = {
        // Denied names, behind any prefixes.
        {{"run", "sh"}, "command run is not allowed"},
        {{"no-osd", "subprocess", "x"}, "command subprocess is not allowed"},
        {{"raw", "sync", "run"}, "command run is not allowed"},
        {{"dump-cache", "0", "1", "/tmp/x"}, "command dump-cache is not allowed"},
        {{"script-message", "x"}, "command script-message is not allowed"},
        // Names the page never sends: they run commands or write files.
        {{"keybind", "a", "run sh"}, "command keybind is not allowed"},
        {{"keypress", "a"}, "command keypress is not allowed"},
        {{"define-section", "s", "a run sh"}, "command define-section is not allowed"},
        {{"enable-section", "s"}, "command enable-section is not allowed"},
        {{"screenshot-to-file", "/tmp/x.png"}, "command screenshot-to-file is not allowed"},
        {{"overlay-add", "0", "0", "0", "/dev/zero"}, "command overlay-add is not allowed"},
        // Property operands, whatever path reaches the option.
        {{"set", "script-opts/ytdl_hook-ytdl_path", "x"},
         "property script-opts/ytdl_hook-ytdl_path is not allowed"},
        {{"change-list", "script-opts-append", "append", "x"},
         "property script-opts-append is not allowed"},
        {{"set", "options/stream-record", "/tmp/x"},
         "property options/stream-record is not allowed"},
        {{"set", "file-local-options/stream-record", "/tmp/x"},
         "property file-local-options/stream-record is not allowed"},
        {{"cycle-values", "!reverse", "stream-record", "a", "b"},
         "property stream-record is not allowed"},
        {{"add", "options/script-opts", "x"}, "property options/script-opts is not allowed"},
        {{"set", "stream-dump", "/tmp/x"}, "property stream-dump is not allowed"},
        {{"set", "log-file", "/tmp/x"}, "property log-file is not allowed"},
        {{"multiply", "input-ipc-server", "2"}, "property input-ipc-server is not allowed"},
        // loadfile's third operand would set options for that file.
        {{"loadfile", "x.mp4", "replace", "stream-record=/tmp/x"},
         "command loadfile is not allowed"},
        // Passing.
        {{"set", "volume", "50"}, ""},
        {{"no-osd", "set", "no-osd", "pause"}, ""}, // only leading prefixes are skipped
        {{"set"}, ""},
        {{}, ""},
        {{"raw", "no-osd"}, ""},
        {{"loadfile", "http://x/run", "replace"}, ""},
        {{"seek", "10", "relative"}, ""},
        {{"cycle-values", "!reverse", "pause", "yes", "no"}, ""},
        {{"cycle-values", "!reverse"}, ""},
        {{"sub-add", "/tmp/a.srt", "select", "title", "ko"}, ""},
        {{"af", "add", "@quenlvl:lavfi=[astats=metadata=1:reset=1]"}, ""},
        {{"playlist-play-index", "0"}, ""},
    };
    for (const auto& c : cases) {
        auto result = player::check_command_allowed(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        if (c.refusal.empty()) {
            EXPECT_TRUE(result) << joined << "-> " << result.error();
        } else {
            ASSERT_FALSE(result) << joined;
            EXPECT_EQ(result.error(), c.refusal) << joined;
        }
    }
}

TEST(Gateway, PropertyChecks) {
    const std::pair<const char*, bool> cases[] = {
        {"stream-record", false}, {"options/stream-record", false}, {"script-opts-add", false},
        {"scripts", false},       {"ytdl-raw-options/x", false},    {"volume", true},
        {"options/volume", true}, {"stream-recorder", true},        {"input-conf-x", true},
    };
    for (auto [name, allowed] : cases)
        EXPECT_EQ(player::check_property_allowed(name).has_value(), allowed) << name;
}

TEST(Gateway, DeniedPropertyIsRefusedBeforeWaitingForThePlayer) {
    player::PlayerState state;
    state.mark_starting(); // a start that never ends
    auto result = player::mpv_set(state, "stream-record", "/tmp/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "property stream-record is not allowed");
    // A refused command takes no id; one that finds no player does.
    EXPECT_FALSE(player::mpv_command_async(state, {"run", "x"}));
    EXPECT_EQ(state.request_counter.load(), 0u);
    state.finish_starting();
    auto not_ready = player::mpv_command_async(state, {"seek", "1"});
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error(), "player not ready");
    EXPECT_EQ(state.request_counter.load(), 1u);
}
