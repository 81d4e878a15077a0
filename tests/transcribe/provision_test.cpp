// Provisioning against loopback hosts: resumable downloads and their answers, the model and
// package digests, the pinned release lookup, and unpacking test-made packages.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include "fixture.hpp"
#include "support/http_server.hpp"
#include "tests/support/cachestat.hpp"
#include "transcribe/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::TempDir;

// The comma expression makes the call while the program's globals are set up, before any test
// runs; the constant itself only carries the call. Two seconds keep the stalled-body test short.
const bool kShortReadTimeout = (transcribe::set_download_read_timeout(2s), true);
// Before the download client is built, which happens once per process.
const bool kTrustsTestCa = (testnet::trust_test_ca(), true);

// Returns the digest as 64 lower-case hex digits, the form the download check and the package row
// are given.
std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte with the leading zero kept: 10 becomes "0a".
    for (unsigned i = 0; i < n; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Appends to the whole name, so "ggml-base.bin" becomes "ggml-base.bin.part". Replacing the
// extension would lose ".bin".
fs::path net_part(fs::path p) {
    p += ".part";
    return p;
}

// The letters step by 7 through the alphabet (a, h, o, v, c) and repeat after 26. Since 1000 is no
// multiple of 26, a body joined at the wrong offset, such as 0 in place of 1000, differs from the
// original.
std::string content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// One download with its own folder. A test writes part beforehand to stand for an earlier attempt,
// then looks at target and part after run. Where it writes nothing, the models folder does not
// exist yet and the download has to create it.
struct Download {
    TempDir dir;
    transcribe::TranscribeJob job;
    fixture::Events events;
    transcribe::ProgressReporter reporter{events.emitter(), 1};
    fs::path target = dir / "models/file.bin";
    fs::path part = dir / "models/file.bin.part";

    // An expected size of 0 means that the size is not known, and an empty check means that no
    // digest is compared.
    transcribe::Status run(const std::string& url, std::uint64_t expected = 0,
                           transcribe::DownloadCheck check = {}) {
        return transcribe::download_resumable(url, target, expected, job, reporter,
                                              &transcribe::model_download_progress, check);
    }
};

TEST(TranscribeDownload, AnswersToAResume) {
    const std::string body = content(5000);
    testnet::Server server;
    server.ranged("/honour", body, testnet::RangeMode::Honour);
    server.ranged("/ignore", body, testnet::RangeMode::Ignore);
    server.ranged("/wrong", body, testnet::RangeMode::WrongStart);
    {
        Download d;
        // The first 1000 bytes are really the body's, so asking for the rest from byte 1000 on
        // completes it to 5000.
        fixture::write(d.part, body.substr(0, 1000));
        ASSERT_TRUE(d.run(server.url("/honour"), 5000));
        EXPECT_EQ(fixture::read(d.target), body);
        EXPECT_FALSE(fs::exists(d.part));
        EXPECT_EQ(server.seen().back().header("Range"), "bytes=1000-");
        EXPECT_EQ(server.seen().back().header("User-Agent"), "QuenPlayer/" QUEN_VERSION);
    }
    {
        Download d;
        // The x's are not part of the body, so any of them left in the target would show that the
        // full answer had been appended.
        fixture::write(d.part, std::string(1000, 'x'));
        ASSERT_TRUE(d.run(server.url("/ignore")));
        EXPECT_EQ(fixture::read(d.target), body) << "a 200 rewrites from the start";
    }
    {
        Download d;
        fixture::write(d.part, body.substr(0, 1000));
        auto r = d.run(server.url("/wrong"), 5000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Please start the download again");
        EXPECT_FALSE(fs::exists(d.part)) << "a 206 from another offset is never appended";
    }
    {
        Download d;
        // The part is complete, but without an expected size the download cannot know it. It asks
        // for bytes from 5000 on, which a 5000-byte body does not have.
        fixture::write(d.part, body);
        auto r = d.run(server.url("/honour"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Please start the download again") << "416";
        EXPECT_FALSE(fs::exists(d.part));
    }
    {
        Download d;
        fixture::write(d.part, body);
        // Earlier blocks used this address too, so the count is compared with its value from
        // before and not with 0.
        const auto hits = server.hits("/honour");
        ASSERT_TRUE(d.run(server.url("/honour"), 5000)) << "complete already: no request";
        EXPECT_EQ(server.hits("/honour"), hits);
        EXPECT_EQ(fixture::read(d.target), body);
    }
    {
        Download d;
        // A part longer than the expected 5000 cannot be the start of the right file, so no Range
        // is sent and its bytes are replaced.
        fixture::write(d.part, std::string(6000, 'x'));
        ASSERT_TRUE(d.run(server.url("/honour"), 5000));
        EXPECT_EQ(server.seen().back().header("Range"), "") << "longer than expected: from 0";
        EXPECT_EQ(fixture::read(d.target), body);
    }
}

TEST(TranscribeDownload, FailedAnswers) {
    testnet::Server server;
    server.status("/missing", 404);
    // Announces 1000 bytes but ends after 300, so the break shows in the transfer itself. "/small"
    // below is a complete answer of 300 bytes, and only the caller's expected size shows that
    // something is missing.
    server.cut_body("/short", content(300), 1000);
    server.ranged("/small", content(300));
    server.stall_body("/stall", content(100), 1000);
    // A chunked answer carries no Content-Length, so the end of the body is the only sign that it
    // is complete.
    server.handle("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](std::size_t, httplib::DataSink& sink) {
                                             sink.write("abcdef", 6);
                                             sink.done();
                                             return true;
                                         });
    });
    {
        Download d;
        auto r = d.run(server.url("/missing"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Download failed (server error 404)");
    }
    {
        Download d;
        auto r = d.run(server.url("/short"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Can't connect to the internet") << "the connection broke off";
        EXPECT_EQ(fs::file_size(d.part), 300u) << "kept for the next attempt";
    }
    {
        Download d;
        auto r = d.run(server.url("/small"), 1000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The download was interrupted. Try again to resume it");
        EXPECT_EQ(fs::file_size(d.part), 300u) << "kept for the next attempt";
    }
    {
        Download d;
        auto r = d.run(server.url("/stall"));
        // The server holds the stalled answer until release, so this comes before the ASSERT,
        // which could leave the block early.
        server.release();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The server isn't responding (timed out)");
        EXPECT_TRUE(fs::exists(d.part));
    }
    {
        Download d;
        ASSERT_TRUE(d.run(server.url("/chunked"))) << "no length: complete when the body ends";
        EXPECT_EQ(fixture::read(d.target), "abcdef");
    }
    {
        Download d;
        // Port 1 normally has no listener, so the connection is refused at once.
        auto r = d.run("http://127.0.0.1:1/nothing");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Can't connect to the internet");
    }
}

// A body that goes on past the pinned size, stated or not, is stopped there: nothing of it stays
// on disk, and the answer is the damaged-file text. The 32 MiB stand for an endless body.
TEST(TranscribeDownload, ABodyPastThePinnedSizeIsStoppedAndRemoved) {
    // The body is 33,554,432 bytes against a pinned 5000, so a download that did not stop would go
    // far past the limit.
    constexpr std::uint64_t kPinned = 5000;
    constexpr std::size_t kSent = 32u << 20;
    testnet::Server server;
    server.generated("/stated", kSent);
    server.handle("/unstated", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](std::size_t offset, httplib::DataSink& sink) {
                                             const std::string piece(64 * 1024, 'x');
                                             // offset counts the bytes already produced, so the
                                             // body ends after 512 pieces of 64 KiB if the client
                                             // reads that far.
                                             if (offset >= kSent) {
                                                 sink.done();
                                                 return true;
                                             }
                                             // The write fails once the client has closed the
                                             // connection, and returning that result ends the body
                                             // early.
                                             return sink.write(piece.data(), piece.size());
                                         });
    });
    // The excess can show in the stated length, or only as the bytes arrive. The last case also
    // starts with 1000 bytes on disk, which go with the rest.
    struct Case {
        const char* path;
        std::size_t partial;
    };
    for (const auto c : {Case{"/stated", 0}, Case{"/unstated", 0}, Case{"/unstated", 1000}}) {
        Download d;
        if (c.partial > 0)
            fixture::write(d.part, std::string(c.partial, 'x'));
        std::uint64_t largest = 0;
        // The callback measures the part file at each progress event, so the limit is checked
        // during the download and not only after the cleanup.
        transcribe::ProgressReporter watching(
            [&](const nlohmann::ordered_json&) {
                std::error_code ec;
                // For a missing file this overload returns the largest possible value instead of
                // throwing. An event sent while there is no part file would therefore break the
                // limit checked below.
                largest = std::max<std::uint64_t>(largest, fs::file_size(d.part, ec));
            },
            1);
        // Called directly because d.run would use the reporter inside d, not the one that
        // measures.
        auto r = transcribe::download_resumable(server.url(c.path), d.target, kPinned, d.job,
                                                watching, &transcribe::model_download_progress,
                                                {sha256("x"), "damaged", "unreadable", {}});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), "damaged") << c.path;
        EXPECT_FALSE(fs::exists(d.part)) << c.path;
        EXPECT_FALSE(fs::exists(d.target)) << c.path;
        EXPECT_LE(largest, kPinned) << c.path;
    }
}

TEST(TranscribeDownload, CancelBetweenPieces) {
    testnet::Server server;
    server.generated("/big", 64ull << 20);
    Download d;
    // The flag is set from inside the download's own progress event, so no second thread or timing
    // is needed. Waiting for progress above 0 means that some bytes have arrived by then.
    transcribe::ProgressReporter cancelling(
        [&](const nlohmann::ordered_json& e) {
            if (e["progress"] > 0.0)
                d.job.cancel = true;
        },
        1);
    auto r = transcribe::download_resumable(server.url("/big"), d.target, 64ull << 20, d.job,
                                            cancelling, &transcribe::model_download_progress, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cancelled");
    EXPECT_FALSE(fs::exists(d.target));
    EXPECT_GT(fs::file_size(d.part), 0u) << "the next job resumes it";
    // Less than the full 64 MiB shows that the transfer was stopped and did not run to its end.
    EXPECT_LT(fs::file_size(d.part), 64ull << 20);
}

TEST(TranscribeDownload, DigestIsCheckedBeforeTheRename) {
    const std::string body = content(2000);
    testnet::Server server;
    server.ranged("/model", body);
    bool checking = false;
    {
        Download d;
        // The length is right and only the digest is wrong, so the size check passes and the hash
        // decides. The texts are for a wrong digest and an unreadable file; the callback reports
        // that the check is starting.
        auto r = d.run(server.url("/model"), 2000,
                       {sha256("other"), "damaged", "unreadable", [&] { checking = true; }});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "damaged");
        EXPECT_TRUE(checking);
        // Unlike an interrupted part, a full-length file with the wrong digest has nothing to
        // resume, so it is removed.
        EXPECT_FALSE(fs::exists(d.part));
        EXPECT_FALSE(fs::exists(d.target));
    }
    {
        Download d;
        fixture::write(d.part, body); // complete from an earlier run: hashed all the same
        // The address is served, but the part already has all 2000 bytes; the right digest is what
        // lets it take the target's name.
        ASSERT_TRUE(d.run(server.url("/model"), 2000, {sha256(body), "damaged", "unreadable", {}}));
        EXPECT_EQ(fixture::read(d.target), body);
    }
}

TEST(TranscribeDownload, AFinishedModelIsOnDiskBeforeItCounts) {
    const std::string body = content(1 << 20);
    testnet::Server server;
    server.ranged("/model", body);
    Download d;
    ASSERT_TRUE(
        d.run(server.url("/model"), body.size(), {sha256(body), "damaged", "unreadable", {}}));
    // Asked right after the download, because the kernel writes pages out by itself after a while
    // and a later look would prove nothing.
    auto unwritten = testdisk::unwritten_pages(d.target);
    if (!unwritten)
        GTEST_SKIP() << "the kernel does not tell which pages are unwritten";
    // Zero means that the download had flushed the data itself. Otherwise a power cut could leave
    // a file under its final name without its content.
    EXPECT_EQ(*unwritten, 0u);
}

TEST(TranscribeDownload, ProgressTexts) {
    std::vector<nlohmann::ordered_json> sent;
    transcribe::ProgressReporter r([&](const auto& e) { sent.push_back(e); }, 1);
    // One byte more than 1 MiB (1,048,576) is shown as 2 MB, so sizes are rounded up. With a total
    // of 0 the two functions differ: the model reports progress 1.0, the recognizer 0.0.
    transcribe::model_download_progress(r, 1'048'577, 0);
    transcribe::whisper_download_progress(r, 1, 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["message"], "Downloading the AI model · 2 / 0 MB");
    EXPECT_EQ(sent[0]["progress"], 1.0);
    EXPECT_EQ(sent[1]["message"], "Downloading the speech recognizer · 1 / 0 MB");
    EXPECT_EQ(sent[1]["progress"], 0.0);
    // Slash and underscore are dropped, so a tag used in a file name cannot add a folder to it;
    // the next line shows the cut at 32 characters.
    EXPECT_EQ(transcribe::package_tag("release/2024_01"), "release202401");
    EXPECT_EQ(transcribe::package_tag(std::string(40, 'a')), std::string(32, 'a'));
}

// --- packages ---

struct ZipEntry {
    std::string name;
    std::string data;
    mode_t mode = S_IFREG | 0644;
    bool encrypted = false;
};

// Writes the archive to path and returns its bytes, so a test can serve them or take their digest.
std::string make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& e : entries) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so the entries must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(i, 0) << e.name;
        // Unix keeps file type and permissions in the upper 16 bits of this field: a regular file
        // with 0755 is 0x81ED, stored as 0x81ED0000.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16);
        if (e.encrypted) {
            EXPECT_EQ(
                zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, "secret"),
                0);
        }
    }
    // The archive is written to disk here, so the read below has to come after it.
    EXPECT_EQ(zip_close(z), 0);
    return fixture::read(path);
}

// A package with wanted and unwanted entries. Left out are another program, a text file, and two
// links with library names whose targets lead out of the folder. One library comes in upper case,
// and libggml.so appears twice in different folders, which collide once the folders are dropped.
const std::vector<ZipEntry> kGoodPackage = {
    {"build/bin/whisper-cli", "#!/bin/sh\n", S_IFREG | 0755},
    {"build/bin/whisper-server", "x", S_IFREG | 0755},
    {"build/lib/libwhisper.so.1.7.3", "lib"},
    {"build/lib/libwhisper.so.1", "libwhisper.so.1.7.3", S_IFLNK | 0777},
    {"build/lib/libggml.so", "ggml"},
    {"build/lib/LIBGGML-CPU.so", "cpu"},
    {"build/lib/libggml-evil.so", "../x", S_IFLNK | 0777},
    {"build/lib/libggml-passwd.so", "/etc/passwd", S_IFLNK | 0777},
    {"README.md", "hi"},
    {"other/libggml.so", "later one wins"},
};

TEST(TranscribePackage, UnpacksOnlyTheRecognizerFlat) {
    TempDir dir;
    make_zip(dir / "p.zip", kGoodPackage);
    const fs::path bin = dir / "whisper/bin";
    // Remains of an unpacking that did not finish. They must not end up in the new folder, and
    // neither must the "old" file of the previous install.
    fixture::write(dir / "whisper/bin.new/leftover", "x");
    fixture::write(bin / "old", "x");
    ASSERT_TRUE(transcribe::install_whisper_zip(dir / "p.zip", bin));
    // A directory is listed in no fixed order, so the names are compared as a set.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(bin))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"whisper-cli", "libwhisper.so.1.7.3", "libwhisper.so.1",
                                            "libggml.so", "LIBGGML-CPU.so"}));
    EXPECT_FALSE(fs::exists(dir / "whisper/bin.new"));
    // The link is kept as a link, and its target is a bare name, so it still resolves after the
    // folder is put in place.
    EXPECT_EQ(fs::read_symlink(bin / "libwhisper.so.1"), "libwhisper.so.1.7.3");
    EXPECT_EQ(fixture::read(bin / "libggml.so"), "later one wins");
    EXPECT_EQ(fs::status(bin / "whisper-cli").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(bin / "libggml.so").permissions() & fs::perms::all, fs::perms(0644));
}

TEST(TranscribePackage, RefusedPackages) {
    TempDir dir;
    const fs::path bin = dir / "whisper/bin";
    fixture::write(bin / "kept", "x");
    make_zip(dir / "no-cli.zip", {{"libggml.so", "x"}});
    auto missing = transcribe::install_whisper_zip(dir / "no-cli.zip", bin);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Speech recognizer not found");
    // The installed folder is replaced only by a package that passes, so a refused one leaves the
    // old recognizer in place and removes its own bin.new.
    EXPECT_TRUE(fs::exists(bin / "kept"));
    EXPECT_FALSE(fs::exists(dir / "whisper/bin.new"));

    // The encrypted entry is a note that would not be unpacked anyway, and the recognizer beside
    // it is readable. One encrypted entry is enough to refuse the whole package.
    make_zip(dir / "encrypted.zip",
             {{"whisper-cli", "x", S_IFREG | 0755}, {"notes.txt", "secret", S_IFREG | 0644, true}});
    auto encrypted = transcribe::install_whisper_zip(dir / "encrypted.zip", bin);
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error(), "The downloaded file is damaged. Please try again");
    EXPECT_TRUE(fs::exists(bin / "kept"));

    fixture::write(dir / "junk.zip", "not a zip at all");
    EXPECT_FALSE(transcribe::install_whisper_zip(dir / "junk.zip", bin));
}

// The package step through provision: a pinned release from a loopback release list.
class PackageStep : public ::testing::Test {
  protected:
    // PATH leads nowhere and the variable is unset, so a recognizer installed on the machine
    // cannot be found and provision has to fetch the package. The model is already there, which
    // leaves the package as the only thing to download.
    void SetUp() override {
        zip_bytes = make_zip(dir / "made.zip", kGoodPackage);
        ::setenv("PATH", "/nonexistent", 1);
        ::unsetenv("QUEN_WHISPER_CLI");
        // The three bases point at the loopback server. The API and model bases end in a slash and
        // the web base does not, matching how the rest of each address is joined to them.
        config.releases_api = server.url("/api/");
        config.download_web = server.url("/web");
        config.models_base = server.url("/models/");
        row_digest = sha256(zip_bytes);
        // The pinned row: release tag, asset name, size and digest. A test changes or clears it to
        // make the package step fail.
        config.packages = {{"v1.7.3", "whisper-linux-x64.zip", zip_bytes.size(), row_digest}};
        fixture::place_model(dir.path(), transcribe::MODELS[0]);
    }
    transcribe::Status provision() {
        return transcribe::provision(dir.path(), config, job, reporter, transcribe::MODELS[0]);
    }
    static nlohmann::json release(const std::string& tag, const std::string& url, bool pre = false,
                                  bool draft = false) {
        // The extra pair of braces around the asset makes "assets" a list with one object, the
        // shape the release API uses.
        return {{"tag_name", tag},
                {"prerelease", pre},
                {"draft", draft},
                {"assets", {{{"name", "whisper-linux-x64.zip"}, {"browser_download_url", url}}}}};
    }

    TempDir dir;
    testnet::Server server;
    std::string zip_bytes, row_digest;
    transcribe::ProvisionConfig config;
    transcribe::TranscribeJob job;
    fixture::Events events;
    transcribe::ProgressReporter reporter{events.emitter(), 1};
};

TEST_F(PackageStep, TakesThePinnedStableRelease) {
    server.ranged("/dl/good.zip", zip_bytes);
    // The usable release comes last. Two before it carry the pinned tag but are a draft and a
    // prerelease, and one is stable but has another tag, so tag and both flags must be checked.
    nlohmann::json list =
        nlohmann::json::array({release("v1.7.3", server.url("/dl/draft.zip"), false, true),
                               release("v1.7.3", server.url("/dl/pre.zip"), true),
                               release("v9.9.9", server.url("/dl/unpinned.zip")),
                               release("v1.7.3", server.url("/dl/good.zip"))});
    server.text("/api/repos/ggml-org/whisper.cpp/releases", list.dump(), "application/json");
    auto ok = provision();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(server.hits("/dl/good.zip"), 1u);
    EXPECT_EQ(server.hits("/dl/pre.zip") + server.hits("/dl/draft.zip") +
                  server.hits("/dl/unpinned.zip"),
              0u);
    EXPECT_TRUE(transcribe::whisper_ready(dir.path()));
    // The downloaded archive is deleted once it has been unpacked.
    EXPECT_FALSE(fs::exists(dir / "whisper/whisper-v1.7.3.zip"));
}

TEST_F(PackageStep, FallsBackToThePinnedAddress) {
    // The fixed address is put together from the web base, the repository, the tag and the asset
    // name. It is needed here because the release list answers with 500.
    server.ranged("/web/ggml-org/whisper.cpp/releases/download/v1.7.3/whisper-linux-x64.zip",
                  zip_bytes);
    server.status("/api/repos/ggml-org/whisper.cpp/releases", 500);
    auto ok = provision();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(transcribe::whisper_ready(dir.path()));
}

TEST_F(PackageStep, AnObjectAnswerIsAListOfOne) {
    server.ranged("/dl/one.zip", zip_bytes);
    server.text("/api/repos/ggml-org/whisper.cpp/releases",
                release("v1.7.3", server.url("/dl/one.zip")).dump(), "application/json");
    ASSERT_TRUE(provision()) << "a single release object is a list of one";
    EXPECT_EQ(server.hits("/dl/one.zip"), 1u);
}

TEST_F(PackageStep, ReleasesWithoutUsableAssetsFallBack) {
    server.ranged("/web/ggml-org/whisper.cpp/releases/download/v1.7.3/whisper-linux-x64.zip",
                  zip_bytes);
    // Two ways to have no usable asset: this release names the right file but gives no address for
    // it, and the second one in the list has no "assets" field at all. Neither may stop the
    // fallback.
    nlohmann::json bare = release("v1.7.3", "");
    bare["assets"] = nlohmann::json::array({{{"name", "whisper-linux-x64.zip"}}});
    server.text("/api/repos/ggml-org/whisper.cpp/releases",
                nlohmann::json::array({bare, {{"tag_name", "v1.7.3"}}}).dump(), "application/json");
    ASSERT_TRUE(provision()) << "no usable asset: the pinned fixed address";
    EXPECT_EQ(
        server.hits("/web/ggml-org/whisper.cpp/releases/download/v1.7.3/whisper-linux-x64.zip"),
        1u);
}

TEST_F(PackageStep, AnotherDigestIsNeverUnpacked) {
    const std::string other = make_zip(dir / "other.zip", kGoodPackage) + "";
    // The extra bytes give the body another digest than the pinned one. The size is cleared below
    // so that the length cannot be the reason for the refusal and the digest has to catch it.
    server.ranged("/dl/other.zip", other + "tampered");
    server.text("/api/repos/ggml-org/whisper.cpp/releases",
                nlohmann::json::array({release("v1.7.3", server.url("/dl/other.zip"))}).dump());
    config.packages[0].size = 0; // no size: the body's own length
    auto r = provision();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The downloaded file is damaged. Please try again");
    EXPECT_FALSE(fs::exists(dir / "whisper/bin"));
    // Not even the staging folder exists, so the refusal came before anything was unpacked.
    EXPECT_FALSE(fs::exists(dir / "whisper/bin.new"));
}

TEST_F(PackageStep, NothingPinnedFailsWithoutARequest) {
    // Without a row there is no digest to compare a package with, so the step fails before it asks
    // the server for anything.
    config.packages.clear();
    auto r = provision();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Speech recognizer not found");
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(PackageStep, ModelIsDownloadedAndChecked) {
    // With a recognizer named by the variable the package step has nothing to do, so what follows
    // concerns the model alone.
    fixture::install_fake(dir / "cli");
    fixture::ScopedEnv cli("QUEN_WHISPER_CLI", (dir / "cli").string());
    // A complete partial file of the published size with other content: hashed, then deleted.
    const fs::path model = transcribe::model_path(dir.path(), "ggml-base.bin");
    // Moving the placed model to its .part name stands for a download that ended just before its
    // check. Its size is already the published one, so no request is needed and the digest
    // decides.
    fs::rename(model, net_part(model));
    auto r = provision();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The AI model file is damaged. Please try again");
    EXPECT_FALSE(fs::exists(transcribe::model_path(dir.path(), "ggml-base.bin")));
    EXPECT_FALSE(fs::exists(transcribe::model_path(dir.path(), "ggml-base.bin.part")));
    // The failure comes back as the return value and not as an event, so the last event is still
    // the one sent before hashing.
    EXPECT_EQ(events.all().back()["message"], "Checking the AI model");
    EXPECT_TRUE(server.seen().empty());

    fixture::place_model(dir.path(), transcribe::MODELS[0]);
    const auto before = server.seen().size();
    ASSERT_TRUE(provision());
    EXPECT_EQ(server.seen().size(), before) << "a present model is neither fetched nor hashed";
}

// A model is a large file run by the recognizer: no hop may hand it over in the clear.
// "models.localhost" is the loopback server under a name that is no loopback address, so a hop
// there counts as outside.
TEST_F(PackageStep, TheModelNeverComesInTheClear) {
    fixture::install_fake(dir / "cli");
    fixture::ScopedEnv cli("QUEN_WHISPER_CLI", (dir / "cli").string());
    const fs::path model = transcribe::model_path(dir.path(), "ggml-base.bin");
    // The fixture placed a model, and without this removal no download would start.
    fs::remove(model);
    server.ranged("/models/ggml-base.bin", content(5000));
    // The download client accepts this server's certificate because the test CA was registered at
    // the top, so the first hop goes through and the redirect is what gets judged.
    testnet::Server secure(testnet::Server::Tls::On);
    secure.redirect("/models/ggml-base.bin",
                    "http://models.localhost:" + std::to_string(server.port()) +
                        "/models/ggml-base.bin");
    config.models_base = secure.url("/models/");
    auto r = provision();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Can't connect to the internet");
    // One hit proves that the encrypted hop worked, so the error comes from the redirect and not
    // from a failed handshake.
    EXPECT_EQ(secure.hits("/models/ggml-base.bin"), 1u);
    EXPECT_EQ(server.hits("/models/ggml-base.bin"), 0u) << "no request went out in the clear";
    EXPECT_FALSE(fs::exists(model));
}

} // namespace
