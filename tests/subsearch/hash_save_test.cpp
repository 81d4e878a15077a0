// The movie hash against a Python reference, and the save job on archives that Python builds:
// entry choice, decoding, extensions, names, the try ladder, failing folders and hostile input.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "base/ziplib.hpp"
#include "i18n/i18n.hpp"
#include "subsearch/subsearch.hpp"
#include "support.hpp"
#include "support/mapped.hpp"

namespace {

namespace fs = std::filesystem;
using subsearch::SubResult;
using subtest::python;
using subtest::read_file;
using subtest::write_file;

// The reference sums the file size and the little-endian 64-bit words of the first and last 65536
// bytes, keeping the low 64 bits. In a file of exactly 65536 bytes both windows are the same
// block, which therefore counts twice. Printing without a newline lets the output be compared as
// it is.
constexpr const char* kHashScript = R"(
import struct, sys, os
p = sys.argv[1]
size = os.path.getsize(p)
with open(p, 'rb') as f:
    h = size
    for off in (0, size - 65536):
        f.seek(off)
        for (w,) in struct.iter_unpack('<Q', f.read(65536)):
            h = (h + w) & 0xFFFFFFFFFFFFFFFF
print('%016x' % h, end='')
)";

TEST(MovieHash, MatchesThePythonReference) {
    subtest::TempDir dir;
    std::string block(65536, '\0');
    // The factor is odd, so the bytes run through all 256 values before repeating: 7, 138, 13 and
    // so on. A wrong byte order within a word would change the sum.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each word equals minus one modulo 2^64 and the two windows hold 16384 words, so the hash is
    // 200000 - 16384 = 183616, or 2cd40 in hex. Without wrapping the result would differ.
    std::string all_ff(200000, '\xFF'); // the sum wraps
    // The first case has windows that coincide. The last is 132072 bytes long, so its end window
    // holds 64536 bytes of the second block followed by the 1000 z's.
    for (const auto& c : {Case{"exact", block}, Case{"wrap", all_ff},
                          Case{"longer", block + block + std::string(1000, 'z')}}) {
        fs::path p = dir / c.name;
        write_file(p, c.bytes);
        auto hash = subsearch::movie_hash(p);
        ASSERT_TRUE(hash) << c.name;
        EXPECT_EQ(hash->size, c.bytes.size());
        EXPECT_EQ(hash->hash, python(dir.path(), kHashScript, p.string())) << c.name;
    }
    // Leading zeros stay: zero bytes hash to the size alone.
    write_file(dir / "zeros", std::string(65536, '\0'));
    // 65536 is 10000 in hex, padded to sixteen digits.
    EXPECT_EQ(subsearch::movie_hash(dir / "zeros")->hash, "0000000000010000");
    // One byte less than a full window gives no hash; neither does a missing file or a folder.
    write_file(dir / "short", std::string(65535, 'a'));
    EXPECT_FALSE(subsearch::movie_hash(dir / "short"));
    EXPECT_FALSE(subsearch::movie_hash(dir / "missing"));
    EXPECT_FALSE(subsearch::movie_hash(dir.path()));
}

TEST(MovieHash, SparseHugeFileAndFifo) {
    subtest::TempDir dir;
    fs::path sparse = dir / "big.mkv";
    { std::ofstream(sparse).put('x'); }
    // Ten GiB is 280000000 in hex, too large for 32 bits, and the x adds 78, so the hash is
    // 0000000280000078. The hole takes almost no disk space, and just the two ends need reading.
    fs::resize_file(sparse, 10ull << 30);
    auto hash = subsearch::movie_hash(sparse);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->hash, python(dir.path(), kHashScript, sparse.string()));

    fs::path fifo = dir / "pipe.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. Running
    // the call on another thread lets the test notice a hang after ten seconds.
    auto done = std::async(std::launch::async, [&] { return subsearch::movie_hash(fifo); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "hashing a FIFO blocked";
    EXPECT_FALSE(done.get());
}

// Entry contents travel as hex inside JSON because JSON text cannot carry arbitrary bytes, such as
// the EUC-KR ones used below.
constexpr const char* kZipScript = R"(
import json, sys, zipfile
with open(sys.argv[2]) as f:
    entries = json.load(f)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in entries:
        z.writestr(name, bytes.fromhex(data))
)";

// A body the reader for `ext` finds one cue in, the cue holding `word`.
std::string cue_body(std::string_view ext, std::string_view word) {
    // This format counts frames in braces, and fmt needs each brace doubled: the line comes out as
    // {10}{20} and the word.
    if (ext == "sub")
        return fmt::format("{{10}}{{20}}{}\n", word);
    if (ext == "smi")
        return fmt::format("<SAMI><BODY><SYNC Start=1000><P>{}\n<SYNC Start=2000><P>&nbsp;\n"
                           "</BODY></SAMI>",
                           word);
    if (ext == "ass")
        return fmt::format("[Script Info]\n[Events]\nFormat: Layer, Start, End, Style, Name, "
                           "MarginL, MarginR, MarginV, Effect, Text\nDialogue: "
                           "0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{}\n",
                           word);
    // Every other extension, srt included, gets a SubRip cue.
    return fmt::format("1\n00:00:01,000 --> 00:00:02,000\n{}\n", word);
}

std::string hex(std::string_view bytes) {
    std::string out;
    // Taking the bytes as unsigned matters: as a signed char, C7 would format as -39.
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

// Runs the save job against a media folder that exists and a fallback folder that does not, so a
// test can tell whether the job had to create the fallback. Archives come from Python's zipfile,
// independent of the library that reads them.
class SaveJob : public testing::Test {
  protected:
    void SetUp() override {
        i18n::ui_language = 1;
        fs::create_directories(media_dir);
    }

    // A zip of name=content pairs built by Python's zipfile.
    std::string zip(std::vector<std::pair<std::string, std::string>> entries) {
        // An array of pairs rather than an object, so entries reach the archive in the order
        // given. The choice between equal candidates depends on that order.
        nlohmann::json spec = nlohmann::json::array();
        for (const auto& [name, data] : entries)
            spec.push_back({name, hex(data)});
        write_file(dir / "entries.json", spec.dump());
        // If the script failed, a leftover archive from an earlier call would be read back as the
        // new one.
        fs::remove(dir / "a.zip");
        python(dir.path(), kZipScript,
               "'" + (dir / "a.zip").string() + "' '" + (dir / "entries.json").string() + "'");
        return read_file(dir / "a.zip");
    }

    subsearch::Result<fs::path> save(std::string_view bytes, const SubResult& r,
                                     std::string media = "") {
        // Just the path matters: the media file is not created, and its stem and folder decide
        // where the subtitle goes.
        if (media.empty())
            media = (media_dir / "Show.S01E02.mkv").string();
        return subsearch::save_subtitle(bytes, r, media, true, fallback);
    }

    static SubResult result(std::string lang = "en") {
        SubResult r;
        r.lang = std::move(lang);
        return r;
    }

    // Members are initialised in the order they are declared, and the two paths below are built
    // from dir, so it has to come first.
    subtest::TempDir dir;
    fs::path media_dir = dir / "media";
    fs::path fallback = dir / "data" / "subtitles";
};

const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

TEST_F(SaveJob, EntryChoiceAndExtensions) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::optional<std::uint32_t> episode;
        std::string content, ext;
    };
    // An srt entry wins over an earlier sub, and between equals the first wins. Episode 2 picks
    // Show.S03E02 over S01E01, so the season plays no part, and episode 7 matches nothing and
    // falls back to the first entry. The folder entry is skipped and .SAMI is saved as smi. The
    // last two names contain parent steps and contribute nothing but their extension.
    std::vector<Case> cases{
        {{{"a.sub", cue_body("sub", "sub")}, {"b.srt", cue_body("srt", "srt")}},
         {},
         cue_body("srt", "srt"),
         "srt"},
        {{{"x.sub", cue_body("sub", "x")}, {"y.sub", cue_body("sub", "y")}},
         {},
         cue_body("sub", "x"),
         "sub"},
        {{{"Show.S01E01.srt", cue_body("srt", "one")}, {"Show.S03E02.srt", cue_body("srt", "two")}},
         2,
         cue_body("srt", "two"),
         "srt"},
        {{{"Show.S01E01.srt", cue_body("srt", "one")}, {"Show.S01E02.srt", cue_body("srt", "two")}},
         7,
         cue_body("srt", "one"),
         "srt"},
        {{{"Subs/", ""}, {"Subs/Movie.SAMI", cue_body("smi", "s")}},
         {},
         cue_body("smi", "s"),
         "smi"},
        {{{"../../x.srt", cue_body("srt", "trav")}}, {}, cue_body("srt", "trav"), "srt"},
        {{{"..\\..\\y.ass", cue_body("ass", "back")}}, {}, cue_body("ass", "back"), "ass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.back().first);
        SubResult r = result();
        r.episode = c.episode;
        auto saved = save(zip(c.entries), r);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->parent_path(), media_dir);
        // The saved name is built from the media stem, the language and the extension, not from
        // the entry's own name.
        EXPECT_EQ(saved->filename(), "Show.S01E02.en." + c.ext);
        EXPECT_EQ(read_file(*saved), c.content);
        // Several cases share this name with different content. Were the file left there, the next
        // save would have to take a numbered name.
        fs::remove(*saved);
    }
    // Nothing was written outside the two folders.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.srt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(media_dir), fs::directory_iterator()), 0);
}

bool zip_mapped() {
    return testlib::mapped(ziplib::kLibrary);
}

// Before any test: linked, libzip and libcrypto would load with the program.
const bool kZipMappedAtStart = zip_mapped();

TEST_F(SaveJob, LibzipOpensAtTheFirstArchiveNotAtStart) {
    // The value was taken before main ran. Asking now would depend on test order, since an earlier
    // test may already have opened an archive.
    EXPECT_FALSE(kZipMappedAtStart) << "the program is linked against libzip";
    auto saved = save(zip({{"a.srt", kSrt}}), result());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(*saved), kSrt);
    EXPECT_TRUE(zip_mapped());
}

TEST_F(SaveJob, FailuresOfTheContent) {
    SubResult r = result();
    EXPECT_EQ(save("", r).error(), "Couldn't open the downloaded subtitle");
    EXPECT_EQ(save(zip({{"readme.txt", "x"}, {"cover.jpg", "y"}}), r).error(),
              "No subtitle inside the archive");
    // The entry has a subtitle extension, so it is chosen, and the failure is about opening it,
    // unlike the archive above that has no candidate at all.
    EXPECT_EQ(save(zip({{"empty.srt", ""}}), r).error(), "Couldn't open the downloaded subtitle");
    // The leading signature marks this as a zip, so a failed open is an error and the bytes are
    // not treated as text instead.
    EXPECT_EQ(save(std::string("PK\x03\x04garbage", 11), r).error(),
              "Couldn't open the downloaded subtitle");
    // A gzip stream ends with an eight-byte trailer holding the checksum and length. Cutting six
    // bytes leaves the compressed data whole but the trailer short, and that has to be refused
    // too.
    std::string gz =
        python(dir.path(), "import gzip,sys; sys.stdout.buffer.write(gzip.compress(b'abc'))", "");
    EXPECT_EQ(save(gz.substr(0, gz.size() - 6), r).error(),
              "Couldn't open the downloaded subtitle");
    // The same failures are checked in the other three languages, where the text follows the value
    // set just before each call.
    i18n::ui_language = 0;
    EXPECT_EQ(save("", r).error(), "받은 자막 파일을 열 수 없어요");
    i18n::ui_language = 2;
    EXPECT_EQ(save(zip({{"a.txt", "x"}}), r).error(), "アーカイブの中に字幕がありません");
    i18n::ui_language = 3;
    EXPECT_EQ(save("", r).error(), "无法打开下载的字幕");
    // None of the failures above may leave a file beside the media.
    EXPECT_FALSE(fs::exists(media_dir / "Show.S01E02.en.srt"));
}

TEST_F(SaveJob, HostileArchives) {
    SubResult r = result();
    // The entry expands to 16 MiB plus one byte from less than 1 MiB, so the size of the download
    // gives no hint of it.
    std::string big = python(dir.path(), R"(
import io, sys, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('big.srt', b'a' * ((16 << 20) + 1))
sys.stdout.buffer.write(b.getvalue()))",
                             "");
    EXPECT_LT(big.size(), 1u << 20);
    EXPECT_EQ(save(big, r).error(), "Couldn't open the downloaded subtitle");
    // The same idea with gzip, which expands to 20 MiB.
    std::string bomb =
        python(dir.path(),
               "import gzip,sys; sys.stdout.buffer.write(gzip.compress(b'a' * (20 << 20)))", "");
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_EQ(save(bomb, r).error(), "Couldn't open the downloaded subtitle");
    // The single subtitle name comes last, after 10000 other entries.
    std::string many = python(dir.path(), R"(
import io, sys, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    for i in range(10000):
        z.writestr('e%d.txt' % i, b'')
    z.writestr('last.srt', b'x')
sys.stdout.buffer.write(b.getvalue()))",
                              "");
    EXPECT_EQ(save(many, r).error(), "Couldn't open the downloaded subtitle");
    EXPECT_EQ(std::distance(fs::directory_iterator(media_dir), fs::directory_iterator()), 0);
}

// A link's target, an archive inside the archive or text without a cue is never saved.
TEST_F(SaveJob, BodiesThatAreNoSubtitle) {
    SubResult r = result();
    // System 3 marks the entry as made on Unix, where the upper 16 bits of external_attr hold the
    // file mode; 0o120777 is a symbolic link. Its content is the path the link points to, so it is
    // passed over and the archive counts as having no subtitle.
    std::string linked = python(dir.path(), R"(
import io, sys, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    i = zipfile.ZipInfo('a.srt')
    i.create_system = 3
    i.external_attr = 0o120777 << 16
    z.writestr(i, '/etc/passwd')
sys.stdout.buffer.write(b.getvalue()))",
                                "");
    EXPECT_EQ(save(linked, r).error(), "No subtitle inside the archive");
    // The inner archive is valid and holds a good subtitle, but unpacking goes one layer deep, so
    // its bytes count as a body without a cue.
    const std::string inner = zip({{"x.srt", kSrt}});
    EXPECT_EQ(save(zip({{"a.srt", inner}}), r).error(), "Couldn't open the downloaded subtitle");
    write_file(dir / "inner.zip", inner);
    // One layer is the limit for gzip as well: the zip inside is not opened.
    std::string gzipped_zip = python(
        dir.path(),
        "import gzip,sys; sys.stdout.buffer.write(gzip.compress(open(sys.argv[1],'rb').read()))",
        (dir / "inner.zip").string());
    EXPECT_EQ(save(gzipped_zip, r).error(), "Couldn't open the downloaded subtitle");
    for (std::string text : {"#!/bin/sh\ntouch ~/owned\n", "[Desktop Entry]\nExec=sh -c x\n",
                             "root:x:0:0:root:/root:/bin/bash\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(save(text, r).error(), "Couldn't open the downloaded subtitle");
        // Each text is tried without a format and then with one. Being labelled srt must not
        // excuse a body that has no cue.
        r.format = "srt";
        EXPECT_EQ(save(text, r).error(), "Couldn't open the downloaded subtitle");
        r.format.clear();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(media_dir), fs::directory_iterator()), 0);
    // The content is rejected before any folder is tried, so the fallback was not even created.
    EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(SaveJob, GzipMembersAndPlainBytes) {
    // A gzip file may consist of several members in a row. The split falls inside the timing line,
    // so reading just the first member would leave a broken cue.
    std::string two =
        python(dir.path(),
               "import gzip,sys; sys.stdout.buffer.write(gzip.compress(b'1\\n00:00:01,000 --> ') + "
               "gzip.compress(b'00:00:02,000\\nHi\\n'))",
               "");
    auto saved = save(two, result());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(*saved), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    // The last save of this test uses the same name with different content and would otherwise get
    // a numbered one.
    fs::remove(*saved);
    // A lone 1F or "PK" is text, its extension from the format.
    SubResult r = result();
    // The format is matched without regard to case, and the extension is written in lower case.
    r.format = "ASS";
    saved = save("\x1F\n" + cue_body("ass", "a"), r);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->filename(), "Show.S01E02.en.ass");
    saved = save("PK\n\n" + kSrt, result());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename(), "Show.S01E02.en.srt");
}

TEST_F(SaveJob, DecodingRules) {
    struct Case {
        std::string bytes, lang, encoding, text;
    };
    std::string bytes949 = "\xC7\xD1\xB1\xDB"; // 한글 in EUC-KR
    // Valid UTF-8 wins over the declared encoding. A declared windows-1252 gives way to the Korean
    // reading when the language is ko, while other names are honoured with spaces and case
    // ignored. If UTF-8 is declared but the bytes are not valid UTF-8, or nothing is declared, the
    // language decides: ru reads C0 C1 as Cyrillic, zh reads D6 D0 and zt reads A4 A4 as the same
    // character.
    std::vector<Case> cases{
        {"caf\xC3\xA9", "ko", "windows-1252", "café"},
        {bytes949, "ko", "windows-1252", "한글"},
        {bytes949, "en", " CP949 ", "한글"},
        {"\xC0\xC1", "en", "cp1251", "АБ"},
        {"\xC0\xC1", "en", "Windows-1251", "АБ"},
        {"\xC0\xC1", "ru", "cp65001", "АБ"},
        {"\xC0\xC1", "ru", "utf-8", "АБ"},
        {"\xA1", "en", "iso-8859-2", "Ą"},
        {"\xC0", "ru", "", "А"},
        {"\xD6\xD0", "zh", "", "中"},
        {"\xA4\xA4", "zt", "", "中"},
        {"\xE9", "pb", "", "é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang + "/" + c.encoding);
        SubResult r = result(c.lang);
        r.encoding = c.encoding;
        auto saved = save(cue_body("srt", c.bytes), r);
        ASSERT_TRUE(saved) << saved.error();
        // The file on disk is UTF-8 whatever the source encoding was.
        EXPECT_EQ(read_file(*saved), cue_body("srt", c.text));
        fs::remove(*saved);
    }
    // Marked texts: UTF-16 either way round, and a doubled UTF-8 mark.
    auto utf16 = [](std::string_view text, bool big) {
        // Pairing each char with a zero byte is valid UTF-16 for ASCII alone, which is all that
        // kSrt contains.
        std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
        for (char c : text)
            out += big ? std::string{'\0', c} : std::string{c, '\0'};
        return out;
    };
    for (const auto& marked :
         {utf16(kSrt, false), utf16(kSrt, true), "\xEF\xBB\xBF\xEF\xBB\xBF" + kSrt}) {
        auto saved = save(marked, result());
        ASSERT_TRUE(saved) << saved.error();
        // The marks are dropped, both of them in the doubled case, so the three inputs end as
        // identical bytes.
        EXPECT_EQ(read_file(*saved), kSrt);
        fs::remove(*saved);
    }
    // UTF-8 from an EUC-KR zip entry.
    auto saved = save(zip({{"Show.S01E02.smi", cue_body("smi", bytes949)}}), result("ko"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(read_file(*saved), cue_body("smi", "한글"));
}

TEST_F(SaveJob, SniffingAndNames) {
    // The language part of the name loses its hyphen and capitals, giving ptbr. The release name
    // also ends in a dotted part, but the extension comes from the WEBVTT header, found after
    // leading spaces.
    SubResult r = result("pt-BR");
    r.name = "Movie.2020.720p";
    auto saved = save("  WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\n", r);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename(), "Show.S01E02.ptbr.vtt");
    // With no language the part is left out entirely, dot included.
    r = result("");
    saved = save("x\n" + cue_body("ass", "a"), r);
    EXPECT_EQ(saved->filename(), "Show.S01E02.ass");
    // The script header starts right after the first 512 characters, too late to be noticed, so
    // the body is saved as srt.
    saved = save(std::string(512, 'x') + "[Script Info]\n\n" + kSrt, r);
    EXPECT_EQ(saved->filename(), "Show.S01E02.srt");
    // 511 CJK characters and the mark still inside the first 512 characters.
    std::string cjk;
    // The 499 syllables and the 13 characters of the header line make exactly 512 characters. In
    // bytes the header starts at 1497, so counting bytes instead of characters would miss it.
    for (int i = 0; i < 499; ++i)
        cjk += "한";
    // Frees the name taken by the earlier ass save, whose content differs.
    fs::remove(media_dir / "Show.S01E02.ass");
    saved = save(cjk + cue_body("ass", "a"), r);
    EXPECT_EQ(saved->filename(), "Show.S01E02.ass");

    // A web address saves into the fallback folder under the URL's stem.
    saved = save(kSrt, result(), "https://example.test/v/Clip.Name.mp4?x=1");
    ASSERT_TRUE(saved) << saved.error();
    // The query and the last extension are dropped, while the earlier dot in Clip.Name stays.
    EXPECT_EQ(*saved, fallback / "Clip.Name.en.srt");

    // A 120-character CJK stem is cut so every name fits.
    std::string stem;
    // At three bytes each the stem is 360 bytes long, over the usual limit of 255 for one file
    // name.
    for (int i = 0; i < 120; ++i)
        stem += "가";
    saved = save(kSrt, result(), (media_dir / (stem + ".mkv")).string());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_LE(saved->filename().string().size() + 6, 255u);
    // The cut shortens the stem and keeps the language and extension whole.
    EXPECT_TRUE(saved->filename().string().ends_with(".en.srt"));
}

TEST_F(SaveJob, TheNineNamesAndIdenticalContent) {
    SubResult r = result();
    write_file(media_dir / "Show.S01E02.en.srt", kSrt);
    // A file of that name with the same bytes is reused, so saving twice makes no second copy.
    auto saved = save(kSrt, r);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, media_dir / "Show.S01E02.en.srt");
    write_file(media_dir / "Show.S01E02.en.srt", "other");
    saved = save(kSrt, r);
    // With different content in the way, the next name is numbered 2 and the existing file stays
    // as it was.
    EXPECT_EQ(*saved, media_dir / "Show.S01E02.en.2.srt");
    EXPECT_EQ(read_file(media_dir / "Show.S01E02.en.srt"), "other");
    for (int n = 3; n <= 9; ++n)
        write_file(media_dir / fmt::format("Show.S01E02.en.{}.srt", n), "other");
    // This file still holds kSrt from the save above and would be reused as identical. Changing it
    // makes all nine names, the plain one and 2 to 9, count as taken.
    write_file(media_dir / "Show.S01E02.en.2.srt", "other");
    saved = save(kSrt, r);
    ASSERT_TRUE(saved);
    // In the fallback folder the naming starts again from the plain name.
    EXPECT_EQ(*saved, fallback / "Show.S01E02.en.srt");
    EXPECT_EQ(read_file(*saved), kSrt);
    // No temporary files are left behind.
    for (const auto& e : fs::directory_iterator(media_dir))
        EXPECT_TRUE(e.path().extension() == ".srt") << e.path();
}

TEST_F(SaveJob, FoldersThatRefuseTheWrite) {
    // The media's "folder" is a regular file: the write there fails, the fallback takes it.
    write_file(dir / "notadir", "x");
    std::string media = (dir / "notadir" / "Show.S01E02.mkv").string();
    auto saved = save(kSrt, result(), media);
    ASSERT_TRUE(saved) << saved.error();
    // A failed write beside the media is not an error as long as the fallback accepts the file.
    EXPECT_EQ(*saved, fallback / "Show.S01E02.en.srt");
    // Both refuse: the answer carries the system's text.
    auto failed =
        subsearch::save_subtitle(kSrt, result(), media, true, dir / "notadir" / "subtitles");
    ASSERT_FALSE(failed);
    // The message ends with the system's reason for the refusal.
    EXPECT_EQ(failed.error(), "Couldn't save the subtitle file: Not a directory (os error 20)");
}

// A subtitle beside the media is the user's file: under umask 022 media servers can read it.
TEST_F(SaveJob, SavedFilesTakeTheUsersUmask) {
    auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    // The mask is shared by the process, so the saves all run and the mask is restored before the
    // first ASSERT. A failing ASSERT returns at once and would leave the wrong mask to later
    // tests.
    const mode_t old_mask = ::umask(022);
    auto beside = save(kSrt, result());
    auto elsewhere = save(kSrt, result(), "https://example.test/v/Other.mp4");
    ::umask(002);
    // The other language gives this save its own name. With the same name and content it would
    // find the first file and return that one, mode 0644 included.
    auto shared = save(kSrt, result("ko"));
    ::umask(old_mask);
    ASSERT_TRUE(beside) << beside.error();
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(mode_of(*beside), fs::perms(0644));
    EXPECT_EQ(mode_of(*elsewhere), fs::perms(0644));
    // The folder was created by the save for the web address, under mask 022: 0777 less 022 is
    // 0755.
    EXPECT_EQ(mode_of(fallback), fs::perms(0755));
    EXPECT_EQ(mode_of(*shared), fs::perms(0664));
}

TEST_F(SaveJob, TwoSavesAtOnce) {
    // Both jobs aim for the same first name, and their contents differ by one character, so
    // neither may reuse the other's file. Whichever comes second has to move on to another name
    // without overwriting.
    auto one = std::async(std::launch::async, [&] { return save(kSrt, result()); });
    auto two = std::async(std::launch::async, [&] { return save(kSrt + "x", result()); });
    auto a = one.get(), b = two.get();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Each returned path must hold its own job's bytes, complete and not mixed with the other's.
    EXPECT_EQ(read_file(*a), kSrt);
    EXPECT_EQ(read_file(*b), kSrt + "x");
}

} // namespace
