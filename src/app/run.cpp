// Process start: environment, configuration, registrations, then the window event loop.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/art_scheme.hpp"
#include "app/launch.hpp"
#include "app/lib.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/assoc.hpp"
#include "desktop/mpris.hpp"
#include "shell/builder.hpp"

namespace lib {
namespace fs = std::filesystem;

namespace {

bool env_present(const char* name) {
    return std::getenv(name) != nullptr;
}

// The command line as the shell hands it over, program path first.
std::vector<std::string> argument_list(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string current_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

} // namespace

void run(int argc, char** argv, Native native) {
    if (auto answer = launch::informational_answer(argument_list(argc, argv))) {
        std::fputs(answer->c_str(), stdout);
        std::exit(EXIT_SUCCESS); // nothing has started yet
    }
    auto exe = executable_path();
    // Environment first, while the process has only its main thread.
    const StartEnvironment env =
        start_environment(env_present, exe ? exe->parent_path() : fs::path());
    if (!env_present("GDK_BACKEND"))
        ::setenv("GDK_BACKEND", "x11", 0);

    shell::AppConfig config;
    config.identifier = env.identifier;
    config.single_instance = !env_present("QUEN_DATA_DIR");
    config.on_second_instance = [](shell::App& app, std::vector<std::string> args,
                                   std::string cwd) {
        // A later launch mostly brings something to play.
        warm_player(app);
        launch::on_second_instance(app, args, cwd);
    };
    config.log_file = env.log_file;
    config.webview_data_dir = webview_data_dir();
    assoc::set_icons(native.icons, native.scalable_icon);
    config.icon_pngs = std::move(native.icons);
    config.uri_schemes.push_back(art_scheme());

    auto parsed = launch::parse_args(argument_list(argc, argv), current_folder());
    auto launch_args = std::make_shared<launch::LaunchArgs>(std::move(parsed));
    auto dispatcher = std::make_shared<std::unique_ptr<Dispatcher>>();

    config.on_built = [launch_args, dispatcher](shell::App& app) {
        manage_initial_states(app);
        app.states().manage(launch_args);
        *dispatcher = std::make_unique<Dispatcher>(app);
        register_all_commands(**dispatcher);
    };
    config.on_window_event = on_window_event;
    config.on_media_key = mpris::on_window_media_key;
    config.setup = [video = std::move(native.video_surface)](shell::App& app) {
        return setup(app, video);
    };
    config.invoke = [dispatcher](shell::App&, shell::Invocation&& call) {
        return (*dispatcher)->invoke(std::move(call));
    };
    config.on_run_event = [](shell::App& app, const shell::RunEvent& event) {
        on_run_event(app, event);
    };
    // Automation needs both the flag and the variable, so a stray flag cannot open it.
    const char* allow = std::getenv("QUEN_ALLOW_AUTOMATION");
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation" && allow && std::string_view(allow) == "1")
            config.automation = true;
    shell::run_app(std::move(config));
}

} // namespace lib
