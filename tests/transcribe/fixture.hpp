#pragma once
// A data directory in a temporary folder, media made by ffmpeg, and a fake whisper-cli (a
// python3 script) that checks its command line and input the way the real one needs them,
// prints progress on standard error and cues on standard output, and writes "<-of>.srt".
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "tests/support/test_paths.hpp"
#include "transcribe/transcribe.hpp"

namespace fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const bool kEnglish = (i18n::ui_language = 1, true);

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quen-stt-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

inline void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Made once per build and shared by the test programs.
inline fs::path media(const std::string& name, const std::string& args) {
    const fs::path folder = fs::path(QUEN_TEST_BUILD_DIR) / "stt-media";
    fs::create_directories(folder);
    const auto path = folder / name;
    if (!fs::exists(path)) {
        const auto tmp = folder / ("tmp-" + std::to_string(::getpid()) + "-" + name);
        const auto cmd = "ffmpeg -nostdin -v error -y " + args + " " + quoted(tmp);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        fs::rename(tmp, path);
    }
    return path;
}
inline fs::path tone_mp4(int seconds = 3) {
    return media("tone" + std::to_string(seconds) + ".mp4",
                 "-f lavfi -i testsrc2=duration=" + std::to_string(seconds) +
                     ":size=160x120:rate=10 -f lavfi -i sine=duration=" + std::to_string(seconds) +
                     " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
}
inline fs::path silent_video() {
    return media("video-only.mp4", "-f lavfi -i testsrc2=duration=2:size=160x120:rate=10 "
                                   "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}
inline fs::path wav16k(int seconds = 1) {
    return media("speech" + std::to_string(seconds) + ".wav",
                 "-f lavfi -i sine=duration=" + std::to_string(seconds) +
                     " -ar 16000 -ac 1 -c:a pcm_s16le");
}

inline constexpr std::string_view kFakeWhisper = R"PY(#!/usr/bin/env python3
import json, os, signal, sys, time, wave
mode = os.environ.get("FAKE_WHISPER_MODE", "ok")
if mode in ("ignore-term", "ignore-term-exit0"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
args = sys.argv[1:]
log = os.environ.get("FAKE_WHISPER_LOG")
if log:
    with open(log, "w") as f:
        json.dump({"args": args, "cwd": os.getcwd(), "pid": os.getpid()}, f)
def fail(why):
    sys.stderr.write("fake: " + why + "\n")
    sys.exit(5)
if len(args) not in (12, 13):
    fail("argc")
expect = ["-m", None, "-f", None, "-l", None, "-t", None, "-osrt", "-of", None, "-pp"]
for i, e in enumerate(expect):
    if e is not None and args[i] != e:
        fail("arg %d" % i)
if len(args) == 13 and args[12] != "-tr":
    fail("-tr")
if not os.path.isfile(args[1]):
    fail("model")
w = wave.open(args[3])
if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
    fail("wav")
sys.stderr.write("whisper_print_progress_callback: progress =  10%\n")
sys.stderr.flush()
if mode == "ignore-term-exit0":
    time.sleep(0.5)
    sys.exit(0)
if mode in ("hang", "ignore-term"):
    while True:
        time.sleep(1)
if mode == "fail3":
    for i in range(13):
        sys.stderr.write("line %d\n" % i)
    sys.exit(3)
end = "\r\n" if mode == "crlf" else "\n"
if args[5] == "auto" and mode != "late-lang":
    sys.stderr.write("whisper_full_with_state: auto-detected language: en (p = 0.97)" + end)
sys.stderr.write("whisper_print_progress_callback: progress =  50%" + end)
sys.stdout.write("[00:00:00.000 --> 00:00:00.500]   hello" + end)
sys.stdout.write("[00:00:00.500 --> 10:00:00.000]   past the end" + end)
if mode == "badutf8":
    sys.stdout.flush()
    sys.stdout.buffer.write(b"[00:00:00.000 --> 00:00:00.200]  caf\xe9\n")
sys.stderr.write("whisper_print_progress_callback: progress = 150%" + end)
with open(args[10] + ".srt", "w") as f:
    f.write("1\n00:00:00,000 --> 00:00:00,500\nhello\n\n")
sys.stdout.flush()
sys.stderr.flush()
if mode == "late-lang":
    sys.stderr.write("auto-detected language: fr" + end)
)PY";

// Writes the fake recognizer to `path`, executable.
inline fs::path install_fake(const fs::path& path) {
    write(path, kFakeWhisper);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

// A model file of the published size (sparse), so it counts as present.
inline void place_model(const fs::path& data_dir, const transcribe::SpeechModel& model) {
    const fs::path path = transcribe::model_path(data_dir, model.file);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).flush();
    fs::resize_file(path, model.size);
}

// Events of one job, waited for instead of slept for.
class Events {
  public:
    transcribe::Emit emitter() {
        // Notified under the lock: a test that saw the final event may end this at once.
        return [this](const nlohmann::ordered_json& payload) {
            std::lock_guard lock(lock_);
            seen_.push_back(payload);
            at_.push_back(std::chrono::steady_clock::now());
            cv_.notify_all();
        };
    }
    // The final event ("done" or "error"), or null after `limit`.
    nlohmann::ordered_json wait_final(std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(lock_);
        nlohmann::ordered_json found;
        cv_.wait_for(lock, limit, [&] {
            for (const auto& e : seen_)
                if (e["stage"] == "done" || e["stage"] == "error") {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Waits for an event of `stage`.
    bool wait_stage(std::string_view stage, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(lock_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& e : seen_)
                if (e["stage"] == stage)
                    return true;
            return false;
        });
    }
    std::vector<nlohmann::ordered_json> all() {
        std::lock_guard lock(lock_);
        return seen_;
    }
    std::chrono::steady_clock::time_point final_at() {
        std::lock_guard lock(lock_);
        for (std::size_t i = 0; i < seen_.size(); ++i)
            if (seen_[i]["stage"] == "done" || seen_[i]["stage"] == "error")
                return at_[i];
        return {};
    }

  private:
    std::mutex lock_; // guards seen_ and at_
    std::condition_variable cv_;
    std::vector<nlohmann::ordered_json> seen_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace fixture
