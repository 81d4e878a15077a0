/*
 * Gives tool tests a loopback download site and small programs whose output is set by a trailer.
 * Whole files travel as strings: fake_tool builds a program, zip_of packs it, sums_line states its
 * hash, and FakeGithub serves the results under /dl with a release document under /repos. ToolTest
 * points a ytdlp::Tools at that server and at a Recorder, whose events the test reads back. The
 * routes have a mutex because requests are answered on another thread than the test's. A test
 * publishes its release first, then lets the tools look for it.
 */
#pragma once
// What the tool tests share: fake tools made from one small program, Deno archives, a
// stand-in for GitHub's releases API and its download host, and a shell that records events.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "online/deno.hpp"
#include "online/ytdlp.hpp"
#include "shell/fake.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_paths.hpp"

namespace toolfix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The tests compare the English texts.
inline const bool kEnglish = (i18n::ui_language = 1, true);

// A file that cannot be opened gives an empty string, with no error.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fake program padded with zeros to `size` bytes, its behaviour in the trailer.
inline std::string fake_tool(const std::string& trailer_lines, std::size_t size) {
    std::string bytes = read_file(QUEN_FAKE_TOOL);
    // The fake program looks for the last marker in its own file, because its code can hold the
    // same text as a constant. The trailer therefore has to come at the very end.
    std::string trailer = "\nQUENFAKE\n" + trailer_lines + "\n";
    // The size must cover program and trailer, or the resize below would cut into the program.
    // With a 20-byte trailer and size 1000, the program and its zeros fill 980 bytes.
    EXPECT_GE(size, bytes.size() + trailer.size());
    bytes.resize(size - trailer.size(), '\0');
    return bytes + trailer;
}
inline std::string ytdlp_tool(const std::string& version = "2025.06.30",
                              std::size_t size = ytdlp::kMinSize) {
    // The backslash and the n go in as two characters, since a real newline would end the out=
    // line; the program unescapes them when it prints. With no exit line it returns 0.
    return fake_tool("out=" + version + "\\n", size);
}
inline std::string deno_tool(const std::string& version = "2.1.4",
                             std::size_t size = deno::kMinSize) {
    return fake_tool("out=deno " + version +
                         " (stable, release, x86_64-unknown-linux-gnu)\\nv8 "
                         "13.0\\n",
                     size);
}

// A ZIP archive holding one entry.
inline std::string zip_of(const std::string& name, const std::string& content) {
    // The process id keeps parallel test programs apart: rand is not seeded here, so two of them
    // could draw the same number.
    auto path = fs::temp_directory_path() /
                ("quen-zip-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    auto* copy = new std::string(content); // freed after the archive is written
    // The final 0 leaves the buffer with the caller. libzip reads it while zip_close writes the
    // archive, so the copy has to outlive that call.
    zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    EXPECT_EQ(zip_close(z), 0);
    delete copy;
    auto bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

// Sets the stated uncompressed size of every entry, leaving the data as it is.
inline std::string with_stated_size(std::string zip, std::uint32_t size) {
    // Writes the size in little-endian order at a fixed offset from each magic: 0x01020304 becomes
    // the bytes 04 03 02 01.
    auto patch = [&](const std::string& magic, std::size_t offset) {
        for (auto at = zip.find(magic); at != std::string::npos; at = zip.find(magic, at + 4))
            for (int i = 0; i < 4; ++i)
                zip[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    // A ZIP states the size twice, 22 bytes into the local header and 24 into the central
    // directory record. Both are changed, so a reader meets the new size whichever it uses.
    patch(std::string("PK\x03\x04", 4), 22);
    patch(std::string("PK\x01\x02", 4), 24);
    return zip;
}

inline std::string sums_line(const std::string& bytes, const std::string& name = "yt-dlp_linux") {
    return ytdlp::sha256_hex(bytes) + "  " + name + "\n";
}

// GitHub's releases API and asset host for both tools, on one loopback server.
struct FakeGithub {
    testnet::Server server;

    // One handler for every path: a test may serve a path anew, which the server's own
    // registrations (first match wins) do not allow.
    FakeGithub() {
        server.handle(R"(/(repos|dl)/.*)",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(mutex);
                          // Looked up anew for each request, so a route replaced between two
                          // requests changes the second answer.
                          auto it = routes.find(req.path);
                          if (it == routes.end()) {
                              res.status = 404;
                              return;
                          }
                          res.status = it->second.status;
                          res.set_content(it->second.body, it->second.content_type);
                      });
    }
    void text(const std::string& path, std::string body,
              std::string type = "application/octet-stream") {
        std::lock_guard lock(mutex);
        routes[path] = testnet::Answer{200, std::move(body), std::move(type), {}};
    }
    void status(const std::string& path, int code) {
        std::lock_guard lock(mutex);
        routes[path] = testnet::Answer{code, "", "text/plain", {}};
    }

    std::string dl(const std::string& name) const { return server.url("/dl/" + name); }

    // The url may be any JSON value, so a test can list an asset whose address is null or a
    // number.
    Json asset(const std::string& name, Json url) const {
        return {{"name", name}, {"browser_download_url", std::move(url)}};
    }

    // yt-dlp's release with its binary and, when given, its checksum list.
    void ytdlp(const std::string& tag, const std::string& binary, std::optional<std::string> sums) {
        Json assets = Json::array({asset("yt-dlp_linux", dl("yt-dlp_linux"))});
        // Without sums the release names no checksum file. One from an earlier call stays served
        // at its path.
        if (sums) {
            assets.push_back(asset("SHA2-256SUMS", dl("SHA2-256SUMS")));
            text("/dl/SHA2-256SUMS", *sums);
        }
        text("/dl/yt-dlp_linux", binary, "application/octet-stream");
        // Published last, so a client that reads the new release finds its files in place. The
        // lock is taken inside text() for each route; holding it here as well would lock a
        // std::mutex twice on one thread.
        release("/repos/yt-dlp/yt-dlp/releases/latest", {{"tag_name", tag}, {"assets", assets}});
    }
    void deno(const std::string& tag, const std::string& archive, std::optional<std::string> sum) {
        const std::string zip = std::string(deno::kAsset);
        Json assets = Json::array({asset(zip, dl(zip))});
        if (sum) {
            assets.push_back(asset(zip + ".sha256sum", dl(zip + ".sha256sum")));
            text("/dl/" + zip + ".sha256sum", *sum);
        }
        text("/dl/" + zip, archive, "application/zip");
        release("/repos/denoland/deno/releases/latest", {{"tag_name", tag}, {"assets", assets}});
    }

    std::mutex mutex; // guards routes
    std::map<std::string, testnet::Answer> routes;
    // A working Deno release of `version`.
    void good_deno(const std::string& version = "2.1.4") {
        auto archive = zip_of("deno", deno_tool(version));
        // The digest is of the ZIP, not of the program inside. The tag carries a "v", as in
        // v2.1.4, while good_ytdlp uses the bare version.
        deno("v" + version, archive,
             ytdlp::sha256_hex(archive) + "  " + std::string(deno::kAsset) + "\n");
    }
    void good_ytdlp(const std::string& version = "2025.06.30") {
        auto bin = ytdlp_tool(version);
        ytdlp(version, bin, sums_line(bin));
    }
    void release(const std::string& path, const Json& body) {
        text(path, body.dump(), "application/json");
    }
};

// A shell that records "ytdlp-progress" events.
class Recorder : public shell::FakeApp {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        if (event == "ytdlp-progress")
            events_.push_back(payload);
    }
    // Returns a copy, so the caller can walk through it while further events arrive.
    std::vector<nlohmann::ordered_json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // "stage" or "stage:message" of each event, fraction events left out.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (auto& e : events()) {
            double p = e["progress"].get<double>();
            // A download event at 0.0 stays as the start of the download, one at 0.25 is left out.
            // Other stages are kept at any progress.
            if (e["stage"] == "download" && p != 0.0)
                continue;
            std::string s = e["stage"].get<std::string>();
            if (e["stage"] != "ready" && e["stage"] != "error" && e["message"].is_string())
                s += ":" + e["message"].get<std::string>();
            out.push_back(s);
        }
        return out;
    }

  private:
    std::mutex mutex_; // guards events_
    std::vector<nlohmann::ordered_json> events_;
};

// A fresh tool folder per test, and the tools pointed at the fake.
struct ToolTest : ::testing::Test {
    fs::path root;
    FakeGithub github;
    Recorder app;
    // Declared last and so destroyed first, while the app it points to still exists.
    ytdlp::Tools tools;

    void SetUp() override {
        root = fs::temp_directory_path() /
               ("quen-tools-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        tools.app = &app;
        // Only named here, not created: put() makes the folder when a test wants a tool already
        // installed.
        tools.dir = root / "bin";
        tools.endpoints = {github.server.url(""), {github.server.url("/dl/")}};
        tools.http = ytdlp::client();
        tools.now = ytdlp::now_ms;
        tools.version_limit = 60s;
        tools.ytdlp_delay = 0ms;
        tools.deno_delay = 0ms;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path bin(const std::string& name) const { return tools.dir / name; }
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(tools.dir);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it becomes executable.
        std::ofstream(bin(name), std::ios::binary) << bytes;
        fs::permissions(bin(name), fs::perms(0755));
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // A missing folder sets ec and gives an empty list instead of throwing.
        for (auto& e : fs::directory_iterator(tools.dir, ec))
            out.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting lets tests compare with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace toolfix
