/*
 * Checks media detection by extension, folder listing, stepping to a neighbouring file, address
 * normalisation and path joining. Listing and stepping work on real files: TempDir makes a fresh
 * folder, a test fills it, and the listing or neighbour found there is compared with the expected
 * names. The entries mix media with things that merely carry a media name, such as folders,
 * symbolic links and FIFOs. Paths are compared as text, so the folder spelling passed in matters
 * as much as the file found.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/uri.hpp"
#include "history/library.hpp"

namespace fs = std::filesystem;

namespace {

// Owns a new folder for the length of one scope and deletes it with its contents on the way out,
// including after an ASSERT has left the test early.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string
        // rather than a literal. The X's must stay at the end of the template.
        std::string tmpl = (fs::temp_directory_path() / "quen-library-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

    // Writes the given number of 'x' bytes, so a test can set the size it expects back. The stream
    // is a temporary and closes at the end of the statement, which puts the bytes on disk before
    // the folder is read.
    void file(const std::string& name, std::size_t size = 0) const {
        std::ofstream(path_ / name, std::ios::binary) << std::string(size, 'x');
    }

  private:
    fs::path path_;
};

std::vector<std::string> names_of(const std::vector<library::FolderEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    return names;
}

TEST(MediaKind, DecidedByTheExtensionAlone) {
    using library::MediaKind;
    // Letter case is ignored and the last dot counts, so a.tar.mp3 is audio. A leading dot with
    // nothing else, as in .mp4, starts a hidden name and is no extension. A trailing slash leaves
    // no file name, hence nothing for /v.mkv/. None of these paths has to exist.
    const std::vector<std::pair<std::string, std::optional<MediaKind>>> cases = {
        {"/v/CLIP.MP4", MediaKind::Video},
        {"SONG.FLAC", MediaKind::Audio},
        {"a.tar.mp3", MediaKind::Audio},
        {"x.m2ts", MediaKind::Video},
        {".mp4", std::nullopt},
        {"movie.", std::nullopt},
        {"noext", std::nullopt},
        {"/v/..", std::nullopt},
        {"/", std::nullopt},
        {"/v.mkv/", std::nullopt},
        {"a.txt", std::nullopt},
        {"a.mp4x", std::nullopt},
    };
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(library::media_kind(path), kind) << path;
}

TEST(ListFolder, ListsMediaFilesInNaturalOrder) {
    TempDir dir;
    // Created out of order, with sizes matching the numbers, so neither the order of creation nor
    // a plain byte sort, which puts ep10 before ep9, gives the expected list.
    dir.file("ep10.mkv", 10);
    dir.file("ep9.mkv", 9);
    dir.file("ep1.mkv", 1);
    dir.file("notes.txt");
    dir.file("cover.jpg");
    // A leading dot does not hide a file from the listing: this name has a real extension after
    // its second dot, so it counts as audio.
    dir.file(".hidden.mp3", 3);
    fs::create_directory(dir.path() / "ep2.mkv");
    // Links stay out of the listing whether their target exists, as for ep3, or is missing, as for
    // ep4.
    fs::create_symlink(dir.path() / "ep1.mkv", dir.path() / "ep3.mkv");
    fs::create_symlink(dir.path() / "missing.mkv", dir.path() / "ep4.mkv");
    // A FIFO named like media would hold the engine that opens it.
    ASSERT_EQ(::mkfifo((dir.path() / "ep5.mkv").c_str(), 0600), 0);

    auto entries = library::list_folder(dir.str());
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(names_of(*entries),
              (std::vector<std::string>{".hidden.mp3", "ep1.mkv", "ep9.mkv", "ep10.mkv"}));
    const auto& ep10 = entries->back();
    EXPECT_EQ(ep10.path, dir.str() + "/ep10.mkv");
    EXPECT_EQ(ep10.size, 10u);
    EXPECT_EQ(ep10.kind, library::MediaKind::Video);
    EXPECT_EQ(entries->front().kind, library::MediaKind::Audio);
    EXPECT_GT(ep10.modified, 0);

    auto json = library::to_json(ep10);
    EXPECT_EQ(json["kind"], "video");
    // Pins the JSON type as well as the value: the size must be stored as an unsigned integer, not
    // as a signed number or a double.
    EXPECT_TRUE(json["size"].is_number_unsigned());
}

TEST(ListFolder, ReportsTimesBefore1970AsZeroAndKeepsMilliseconds) {
    TempDir dir;
    dir.file("old.mp3");
    dir.file("new.mp3");
    // utimes takes the access time first and the modification time second. Here both lie 100,000
    // seconds before the epoch, which the listing reports as 0 instead of a negative number.
    struct timeval old_times[2] = {{-100000, 0}, {-100000, 0}};
    ASSERT_EQ(utimes((dir.path() / "old.mp3").c_str(), old_times), 0);
    // 1,700,000,000 s and 123,456 µs become 1,700,000,000,123 ms; the remaining 456 µs are cut
    // off.
    struct timeval new_times[2] = {{1'700'000'000, 123'456}, {1'700'000'000, 123'456}};
    ASSERT_EQ(utimes((dir.path() / "new.mp3").c_str(), new_times), 0);

    auto entries = library::list_folder(dir.str());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "new.mp3");
    EXPECT_EQ((*entries)[0].modified, 1'700'000'000'123);
    EXPECT_EQ((*entries)[1].modified, 0);
}

TEST(ListFolder, JoinsWithTheFolderTextAsGiven) {
    TempDir dir;
    dir.file("a.mp4");
    // A folder text that already ends in a slash gets no second one.
    auto with_slash = library::list_folder(dir.str() + "/");
    ASSERT_TRUE(with_slash);
    EXPECT_EQ(with_slash->at(0).path, dir.str() + "/a.mp4");
    // The text is not tidied either: "//." keeps its doubled slash and dot, and the result is
    // "//./a.mp4". Callers that compare paths must therefore use one spelling of the folder.
    auto doubled = library::list_folder(dir.str() + "//.");
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->at(0).path, dir.str() + "//./a.mp4");
}

TEST(ListFolder, FailsForMissingOrEmptyFolderTextAndGivesEmptyListForNoMedia) {
    TempDir dir;
    // Empty text has to fail like a missing folder; it must not be taken for the working
    // directory.
    for (const std::string& folder : {std::string(), dir.str() + "/missing"}) {
        auto entries = library::list_folder(folder);
        ASSERT_FALSE(entries) << folder;
        // The opening words may be Korean or English, so both are accepted. The system's reason
        // after them is the same in either case, with 2 being ENOENT.
        EXPECT_TRUE(entries.error().starts_with("폴더를 열 수 없습니다: ") ||
                    entries.error().starts_with("Can't open the folder: "))
            << entries.error();
        EXPECT_TRUE(entries.error().ends_with("No such file or directory (os error 2)"))
            << entries.error();
    }
    dir.file("readme.txt");
    auto empty = library::list_folder(dir.str());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ListFolder, ListsNamesThatAreNotUtf8ByTheUriOfTheirBytes) {
    TempDir dir;
    dir.file("good.mkv");
    // The byte 0xFF occurs in no valid UTF-8 text, so this name can't be carried as it stands in a
    // UTF-8 string.
    dir.file("bad\xFF.mkv");
    auto entries = library::list_folder(dir.str());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].path, dir.str() + "/good.mkv");
    // The path of such an entry is a URI, and uri::local_path turns it back into the exact bytes.
    // The name is for display, so just its readable start is checked.
    EXPECT_EQ(uri::local_path((*entries)[0].path), dir.str() + "/bad\xFF.mkv");
    EXPECT_TRUE((*entries)[0].name.starts_with("bad"));
    // Stepping must hand out the same URI form as the listing, or the two could not be matched by
    // comparing paths.
    EXPECT_EQ(library::neighbour_file(dir.str() + "/good.mkv", library::Direction::Previous),
              (*entries)[0].path);
}

TEST(NormalizePath, FileAddressesBecomePathsAndNetworkAddressesNothing) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"file:///home/a/ep9.mkv", "/home/a/ep9.mkv"},
        {"file:///home/a%20b/x.mkv", "/home/a%20b/x.mkv"},
        {"FILE:///home/a/ep9.mkv", std::nullopt},
        {"https://example.com/v.mp4", std::nullopt},
        {"/plain/path.mkv", "/plain/path.mkv"},
        {"a://b", "a://b"},
        {"://x", "://x"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(library::normalize_path(text), expected) << text;
}

// Fills a folder with two kinds of media, a text file and three media-named entries that are not
// regular files. GoogleTest builds a new fixture for each test, so files added by one test are not
// seen by the next.
class Neighbours : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto name : {"ep1.mkv", "ep9.mkv", "ep10.mkv", "song.mp3", "zz.mp3", "notes.txt"})
            dir.file(name);
        fs::create_directory(dir.path() / "ep5.mkv");
        fs::create_symlink(dir.path() / "ep1.mkv", dir.path() / "ep6.mkv");
        EXPECT_EQ(::mkfifo((dir.path() / "ep7.mkv").c_str(), 0600), 0);
    }
    std::optional<std::string> next(const std::string& name) {
        return library::neighbour_file(dir.str() + "/" + name, library::Direction::Next);
    }
    std::optional<std::string> previous(const std::string& name) {
        return library::neighbour_file(dir.str() + "/" + name, library::Direction::Previous);
    }
    std::string at(const std::string& name) { return dir.str() + "/" + name; }
    TempDir dir;
};

TEST_F(Neighbours, StepThroughFilesOfTheSameKindWithoutWrapping) {
    EXPECT_EQ(next("ep9.mkv"), at("ep10.mkv"));
    EXPECT_EQ(next("ep1.mkv"), at("ep9.mkv")); // the folder and the link are skipped
    // song.mp3 follows in natural order, but it is audio, so the video sequence ends here.
    EXPECT_EQ(next("ep10.mkv"), std::nullopt);
    EXPECT_EQ(previous("ep1.mkv"), std::nullopt);
    EXPECT_EQ(previous("ep10.mkv"), at("ep9.mkv"));
    EXPECT_EQ(next("song.mp3"), at("zz.mp3"));
    EXPECT_EQ(previous("zz.mp3"), at("song.mp3"));
    // A file that is neither audio nor video has no sequence to step through.
    EXPECT_EQ(next("notes.txt"), std::nullopt);
}

TEST_F(Neighbours, CurrentFileNeedNotExistAndCaseTwinsAreSkipped) {
    // The position comes from comparing names, not from finding the current file in the list: ep2
    // would sit between ep1 and ep9.
    EXPECT_EQ(next("ep2.mkv"), at("ep9.mkv"));
    // Needs a file system that tells case apart. EP9 sorts just before ep9, since the two are
    // equal until the bytes decide and 'E' is below 'e'. Stepping outward from the pair reaches
    // ep10 on one side and ep1 on the other.
    dir.file("EP9.mkv");
    EXPECT_EQ(next("ep9.mkv"), at("ep10.mkv"));
    EXPECT_EQ(previous("EP9.mkv"), at("ep1.mkv"));
}

TEST_F(Neighbours, EqualNumbersAreOrderedByBytes) {
    // Both names hold the number 1, so the byte order settles it: '0' comes before '1'. Unlike
    // case twins they are separate steps in the sequence.
    dir.file("ep01.mkv");
    EXPECT_EQ(next("ep01.mkv"), at("ep1.mkv"));
    EXPECT_EQ(previous("ep1.mkv"), at("ep01.mkv"));
}

TEST_F(Neighbours, NothingForAVanishedFolderOrABareName) {
    // A bare name has no folder part, and the working directory is not searched in its place.
    EXPECT_EQ(library::neighbour_file("ep1.mkv", library::Direction::Next), std::nullopt);
    fs::path gone = dir.path() / "gone";
    fs::create_directory(gone);
    std::ofstream(gone / "a.mkv").put('x');
    std::ofstream(gone / "b.mkv").put('x');
    // Shows first that stepping works here, so the empty result after the folder is removed can be
    // put down to the removal.
    EXPECT_EQ(library::neighbour_file((gone / "a.mkv").string(), library::Direction::Next),
              (gone / "b.mkv").string());
    fs::remove_all(gone);
    EXPECT_EQ(library::neighbour_file((gone / "a.mkv").string(), library::Direction::Next),
              std::nullopt);
    // For the same missing folder the listing reports an error, while neighbour_file just gives
    // nothing.
    auto listed = library::list_folder(gone.string());
    EXPECT_FALSE(listed);
}

TEST(Join, PutsOneSlashBetweenFolderAndName) {
    EXPECT_EQ(library::join("/v", "a.mkv"), "/v/a.mkv");
    EXPECT_EQ(library::join("/v/", "a.mkv"), "/v/a.mkv");
    EXPECT_EQ(library::join("/", "a.mkv"), "/a.mkv");
    // An empty folder adds no slash, which would otherwise turn a relative name into one at the
    // root.
    EXPECT_EQ(library::join("", "a.mkv"), "a.mkv");
}

} // namespace
