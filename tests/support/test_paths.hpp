// Paths of this checkout and build for the tests. Their values live in one generated source, not
// in a header or on compile lines: a clone in another folder then compiles only that file again,
// and every other object comes from the compiler cache.
#pragma once

namespace quen_test_paths {
extern const char* const source_dir;
extern const char* const build_dir;
extern const char* const fake_mpv_dir;
extern const char* const file_manager;
extern const char* const spawn_driver;
extern const char* const fake_tool;
extern const char* const ytdl_checker;
extern const char* const shell_test_app;
extern const char* const executable;
extern const char* const installed_entry;
extern const char* const installed_metainfo;
// The Node the build found and runs (the pinned one where the system's is too old).
extern const char* const node;
} // namespace quen_test_paths

#define QUEN_SOURCE_DIR (::quen_test_paths::source_dir)
#define QUEN_TEST_BUILD_DIR (::quen_test_paths::build_dir)
#define QUEN_FAKE_MPV_DIR (::quen_test_paths::fake_mpv_dir)
#define QUEN_FILE_MANAGER (::quen_test_paths::file_manager)
#define QUEN_SPAWN_DRIVER (::quen_test_paths::spawn_driver)
#define QUEN_FAKE_TOOL (::quen_test_paths::fake_tool)
#define QUEN_YTDL_CHECKER (::quen_test_paths::ytdl_checker)
#define QUEN_SHELL_TEST_APP (::quen_test_paths::shell_test_app)
#define QUEN_EXECUTABLE (::quen_test_paths::executable)
#define QUEN_INSTALLED_ENTRY (::quen_test_paths::installed_entry)
#define QUEN_INSTALLED_METAINFO (::quen_test_paths::installed_metainfo)
#define QUEN_TEST_NODE (::quen_test_paths::node)
