// quen-ytdl-check: what the engine's online-video hook runs as yt-dlp. It runs the yt-dlp of
// its own folder (the tool folder holds a link to this program), else the first on PATH, and
// passes the answer on only when every address in it is a web address; anything else would
// reach the engine with a direct load's rights (a descriptor to close, a local file to read).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "online/ytdl_answer.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A large playlist's answer runs to a few megabytes; more is no answer the hook should build on.
constexpr std::size_t kMaxAnswer = 64u << 20;
// The hook itself waits without end; a yt-dlp that hangs is ended well after any real one.
constexpr auto kRunLimit = 10min;

constexpr auto kOnPath = std::to_array<std::string_view>({"yt-dlp", "yt-dlp_x86", "youtube-dl"});

bool is_program(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The yt-dlp beside the name this program was started by, else the hook's own names on PATH.
std::optional<fs::path> real_tool(std::string_view started_as) {
    if (started_as.find('/') != std::string_view::npos) {
        const auto beside = fs::path(started_as).parent_path() / "yt-dlp";
        if (is_program(beside))
            return beside;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        if (dir.empty() || !dir.is_absolute())
            continue;
        for (auto name : kOnPath)
            if (is_program(dir / name))
                return dir / name;
    }
    return std::nullopt;
}

int refuse(const std::string& why) {
    std::fprintf(stderr, "quen-ytdl-check: yt-dlp's answer refused: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const auto tool = real_tool(argc > 0 ? argv[0] : "");
    if (!tool) {
        std::fputs("quen-ytdl-check: no yt-dlp found\n", stderr);
        return 127;
    }
    process::SpawnSpec spec{*tool, std::vector<std::string>(argv + 1, argv + argc), {}, {}};
    auto finished = process::run(spec, kRunLimit, kMaxAnswer + 1);
    if (!finished)
        return refuse("yt-dlp did not start: " + finished.error());
    if (!finished->status)
        return refuse("yt-dlp did not end in time");
    const std::string& out = finished->out;
    if (!out.empty()) {
        if (out.size() > kMaxAnswer)
            return refuse("more than the largest answer taken");
        const auto answer = nlohmann::json::parse(out, nullptr, false);
        if (answer.is_discarded())
            return refuse("not a JSON document");
        if (auto why = ytdl_answer::refusal(answer))
            return refuse(*why);
        if (!fd::write_all(STDOUT_FILENO, out))
            return 1;
    }
    const auto& status = *finished->status;
    return status.exited ? status.code : 128 + status.signal;
}
