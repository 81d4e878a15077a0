/*
 * Checks a registry kept as a JSON file, nested by hive, key path and value name, and the language
 * choice that reads it. Callers pass the key without its hive.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "tests/store/fixture.hpp"

namespace {

using testing_store::TempDir;
using testing_store::write_text;

TEST(Registry, ReadsTextValuesOnly) {
    TempDir dir;
    write_text(dir / "registry.json", R"({"HKEY_CURRENT_USER": {"Software\\tarnwick\\Quen Player": {
        "InstallLanguage": "1042", "Expand": {"expand": "%X%"}, "Number": 7}}})");
    platform::Registry registry(dir / "registry.json");
    const std::string key = "Software\\tarnwick\\Quen Player";
    EXPECT_EQ(registry.read_string(key, "InstallLanguage"), "1042");
    // An "expand" object gives its text with %X% left as it stands.
    EXPECT_EQ(registry.read_string(key, "Expand"), "%X%");
    EXPECT_FALSE(registry.read_string(key, "Number"));
    EXPECT_FALSE(registry.read_string(key, "Missing"));
    EXPECT_FALSE(registry.read_string("Software\\Other", "InstallLanguage"));
    // A missing or malformed file reads as having no values.
    EXPECT_FALSE(platform::Registry(dir / "none.json").read_string(key, "InstallLanguage"));
    write_text(dir / "bad.json", "{,}");
    EXPECT_FALSE(platform::Registry(dir / "bad.json").read_string(key, "InstallLanguage"));
}

TEST(Registry, TheInstallerLanguageComesFromTheUsersConfigFolder) {
    TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // Nothing is installed in the new folder yet, so there is no language to report.
    EXPECT_FALSE(i18n::installer_language());
    write_text(
        dir / "net.tarnwick.quen/registry.json",
        R"({"HKEY_CURRENT_USER": {"Software\\tarnwick\\Quen Player": {"InstallLanguage": "ja"}}})");
    EXPECT_EQ(i18n::installer_language(), "ja");
    ::setenv("LANGUAGE", "ko_KR:en", 1);
    // The first entry of LANGUAGE counts, cut down to "ko".
    EXPECT_EQ(i18n::system_language(), "ko");
    // With "auto", the installer's "ja" wins over the system's "ko": 2 is Japanese.
    EXPECT_EQ(i18n::resolve_language("auto"), 2);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("LANGUAGE");
}

} // namespace
