/*
 * Starts the program: run settles the environment, fills a shell::AppConfig with values and
 * callbacks, and hands it to shell::run_app. Environment variables come first because setenv must
 * not race with getenv on another thread, and build_context starts one. The launch arguments and
 * the dispatcher sit behind shared pointers held by the callbacks, since the dispatcher can be
 * made only once the App exists. The path helpers tell a portable copy, with a data folder beside
 * the executable, from one that uses the user's own folders.
 */
#include "core/lib.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diag.hpp"
#include "core/dispatcher.hpp"
#include "core/launch.hpp"
#include "core/log.hpp"
#include "core/setup.hpp"
#include "settings/i18n.hpp"
#include "shell/builder.hpp"

namespace lib {
namespace fs = std::filesystem;

namespace {

// Texts stand in the order Korean, English, Japanese, Chinese. The not-found messages are returned
// alone; the others go through with_detail, which adds the reason for the failure.
constexpr i18n::LocalizedText kLogFolderNotFound{"로그 폴더를 찾지 못했어요", "Log folder not found",
                                                 "ログフォルダーが見つかりませんでした",
                                                 "未找到日志文件夹"};
constexpr i18n::LocalizedText kLogFolderCreate{
    "로그 폴더를 만들지 못했어요", "Couldn't create the log folder",
    "ログフォルダーを作成できませんでした", "无法创建日志文件夹"};
constexpr i18n::LocalizedText kFileManagerOpen{"파일 관리자를 열지 못했어요",
                                               "Couldn't open the file manager",
                                               "ファイルマネージャーを開けませんでした",
                                               "无法打开文件管理器"};
constexpr i18n::LocalizedText kLicenseNotFound{"라이선스 파일을 찾지 못했어요",
                                               "License file not found",
                                               "ライセンスファイルが見つかりませんでした",
                                               "未找到许可证文件"};
constexpr i18n::LocalizedText kLicenseOpen{"라이선스 파일을 열지 못했어요",
                                           "Couldn't open the license file",
                                           "ライセンスファイルを開けませんでした",
                                           "无法打开许可证文件"};

std::string with_detail(const i18n::LocalizedText& message, std::string_view detail) {
    return fmt::format("{}: {}", i18n::localize(message), detail);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

bool is_plain_file(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folders where the program looks for files shipped beside it: its own folder, then the
// resource folder of an installed copy.
std::vector<fs::path> resource_dirs() {
    // An executable at /usr/bin/quen gives /usr/bin and then /usr/share/quen. When its path is
    // unknown the list is empty, and licenses_open ends with its not-found message.
    std::vector<fs::path> dirs;
    if (auto exe = executable_path()) {
        dirs.push_back(exe->parent_path());
        dirs.push_back(exe->parent_path().parent_path() / "share" / "quen");
    }
    return dirs;
}

Reply log_open_folder(Args& args) {
    fs::path dir = diag::crash_log_dir();
    if (dir.empty()) dir = user_log_dir(kIdentifier);
    if (dir.empty()) return std::unexpected(i18n::localize(kLogFolderNotFound));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(with_detail(kLogFolderCreate, ec.message()));
    if (auto ok = args.app().open_with_system(dir.string()); !ok)
        return std::unexpected(with_detail(kFileManagerOpen, ok.error()));
    return Json(nullptr);
}

Reply licenses_open(Args& args) {
    for (const fs::path& dir : resource_dirs()) {
        fs::path file = dir / "licenses" / "THIRD-PARTY-NOTICES.txt";
        if (!is_plain_file(file)) continue;
        // The first folder that holds the file decides: a failed open is reported at once and the
        // next folder is not tried.
        if (auto ok = args.app().open_with_system(file.string()); !ok)
            return std::unexpected(with_detail(kLicenseOpen, ok.error()));
        return Json(nullptr);
    }
    return std::unexpected(i18n::localize(kLicenseNotFound));
}

// The command line as the shell hands it over, program path first.
std::vector<std::string> argument_list(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// A working folder that was deleted or can't be read gives an empty string instead of an
// exception.
std::string current_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

struct Context {
    std::string identifier{kIdentifier};
};

// The context is built on a thread with an 8 MiB stack, as the web view's start needs.
Context build_context() {
    Context context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    // The thread writes straight into this function's context, so pthread_join must come before
    // the context is read or returned.
    auto body = [](void* out) -> void* {
        *static_cast<Context*>(out) = Context{};
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &context) != 0) {
        fmt::print(stderr, "unable to create thread with 8MiB stack\n");
        std::_Exit(101);
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return context;
}

} // namespace

// Reads the kernel's link to the running program, so the result does not depend on argv[0] or the
// working folder.
std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

// Only an existing data folder makes a copy portable. It is not created here, and a file of that
// name or a failed lookup counts as no folder.
std::optional<fs::path> portable_folder(const fs::path& exe_dir) {
    std::error_code ec;
    fs::path data = exe_dir / "data";
    if (fs::is_directory(data, ec)) return data;
    return std::nullopt;
}

std::optional<fs::path> fixed_webview_runtime(const fs::path& exe_dir) {
    fs::path folder = exe_dir / "WebView2";
    if (is_plain_file(folder / "msedgewebview2.exe")) return folder;
    return std::nullopt;
}

// A relative XDG_STATE_HOME is ignored, as the XDG base directory rules ask. Without it,
// HOME=/home/user and the identifier app give /home/user/.local/state/app/logs. With neither
// variable usable the path is empty, which log_open_folder tests for.
fs::path user_log_dir(std::string_view identifier) {
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (state && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".local" / "state";
    } else {
        return {};
    }
    return base / identifier / "logs";
}

void register_commands(Dispatcher& dispatcher) {
    dispatcher.set_handler("log_open_folder", log_open_folder);
    dispatcher.set_handler("licenses_open", licenses_open);
    register_window_commands(dispatcher);
}

void run(int argc, char** argv, std::vector<std::span<const unsigned char>> icons) {
    auto exe = executable_path();
    fs::path exe_dir = exe ? exe->parent_path() : fs::path();

    // Environment first, while the process has only its main thread.
    std::optional<fs::path> portable;
    // QUEN_DATA_DIR outranks the portable folder: when it is set, even to an empty value, portable
    // stays empty.
    if (!env_present("QUEN_DATA_DIR") && !exe_dir.empty()) portable = portable_folder(exe_dir);
    if (!env_present("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER") && !exe_dir.empty()) {
        if (auto runtime = fixed_webview_runtime(exe_dir))
            ::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime->c_str(), 0);
    }
    // The final 0 tells setenv to keep an existing value, in line with the env_present tests, so a
    // choice made outside the program wins.
    if (portable && !env_present("WEBVIEW2_USER_DATA_FOLDER"))
        ::setenv("WEBVIEW2_USER_DATA_FOLDER", (*portable / "webview").c_str(), 0);
    if (!env_present("GDK_BACKEND")) ::setenv("GDK_BACKEND", "x11", 0);

    Context context = build_context();
    // Set after build_context, which fills in the default identifier, and before config copies it.
    if (portable) context.identifier = kPortableIdentifier;

    shell::AppConfig config;
    config.identifier = context.identifier;
    config.single_instance = !env_present("QUEN_DATA_DIR");
    config.on_second_instance = [](shell::App& app, std::vector<std::string> args,
                                   std::string cwd) {
        launch::on_second_instance(app, args, cwd);
    };
    config.log_file = (portable ? *portable / "logs" : user_log_dir(context.identifier)) / "quen.log";
    config.webview_data_dir = webview_data_dir();
    config.icon_pngs = std::move(icons);

    auto parsed = launch::parse_args(argument_list(argc, argv), current_folder());
    auto launch_args = std::make_shared<launch::LaunchArgs>(std::move(parsed));
    // The slot is empty until on_built fills it, and invoke dereferences it without a test, so no
    // call may arrive before on_built has run. Both callbacks share the outer pointer and
    // therefore see the same slot.
    auto dispatcher = std::make_shared<std::unique_ptr<Dispatcher>>();

    config.on_built = [launch_args, dispatcher](shell::App& app) {
        manage_initial_states(app);
        app.states().manage(launch_args);
        *dispatcher = std::make_unique<Dispatcher>(app);
        register_all_commands(**dispatcher);
    };
    config.on_window_event = [](shell::App& app, const shell::WindowEvent& event) {
        on_window_event(app, event);
    };
    config.setup = [](shell::App& app) { return setup(app); };
    config.invoke = [dispatcher](shell::App&, shell::Invocation&& call) {
        return (*dispatcher)->invoke(std::move(call));
    };
    config.on_run_event = [](shell::App& app, const shell::RunEvent& event) {
        on_exit(app, event);
    };
    // Automation needs both the flag and the variable, so a stray flag cannot open it.
    const char* allow = std::getenv("QUEN_ALLOW_AUTOMATION");
    // Starts at 1 to skip the program path. Only the exact value 1 counts, so
    // QUEN_ALLOW_AUTOMATION=true does not turn automation on.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation" && allow && std::string_view(allow) == "1")
            config.automation = true;
    shell::run_app(std::move(config));
}

} // namespace lib
