#pragma once
// A private desktop for one test process: XDG folders under a temporary root, set before GLib
// first reads them (construct it at namespace scope), with the system's media types, no
// program but the ones a test installs, and nothing written to the real home.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testdesktop {
namespace fs = std::filesystem;

inline void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A command's standard output (the test's own commands, fixed texts and temporary paths).
inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

inline std::string shell_quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A program that records its arguments, one a line, into `log` (written whole, then renamed).
inline fs::path recording_script(const fs::path& dir, const std::string& name,
                                 const fs::path& log) {
    fs::path script = dir / name;
    write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                      shell_quoted(log.string() + ".part") + " && mv " +
                      shell_quoted(log.string() + ".part") + " " + shell_quoted(log) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// The lines a recording program wrote, once it has run; none when it did not within `limit`.
inline std::vector<std::string>
wait_for_lines(const fs::path& log, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(log) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::istringstream in(read(log));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The same recorder for arguments that may hold a newline: each ends with a NUL byte.
inline fs::path recording_script_nul(const fs::path& dir, const std::string& name,
                                     const fs::path& log) {
    fs::path script = dir / name;
    write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\000' \"$a\"; done > " +
                      shell_quoted(log.string() + ".part") + " && mv " +
                      shell_quoted(log.string() + ".part") + " " + shell_quoted(log) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

inline std::vector<std::string>
wait_for_args(const fs::path& log, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(log) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> args;
    std::string text = read(log);
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        args.push_back(text.substr(at, end - at));
    return args;
}

struct TempDesktop {
    fs::path root;
    fs::path data() const { return root / "data"; }     // XDG_DATA_HOME
    fs::path config() const { return root / "config"; } // XDG_CONFIG_HOME
    fs::path system() const { return root / "system"; } // XDG_DATA_DIRS, as /usr/share
    fs::path bin() const { return root / "bin"; }

    explicit TempDesktop(const char* name) {
        std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
        root = ::mkdtemp(pattern.data());
        for (const fs::path& dir :
             {data() / "applications", config(), system() / "applications", root / "etc", bin()})
            fs::create_directories(dir);
        fs::create_directory_symlink("/usr/share/mime", system() / "mime");
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        ::setenv("XDG_DATA_DIRS", system().c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "etc").c_str(), 1);
        // A plain desktop: xdg-mime answers from the files, as GIO does.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                                 "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "XDG_MENU_PREFIX"})
            ::unsetenv(name);
    }
    ~TempDesktop() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    TempDesktop(const TempDesktop&) = delete;
    TempDesktop& operator=(const TempDesktop&) = delete;

    // A program's entry in the system folder, indexed as a package's installation does.
    fs::path install(const std::string& id, const std::string& mime_types,
                     const fs::path& exec) const {
        fs::path entry = system() / "applications" / id;
        write(entry, "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec.string() +
                         " %U\nMimeType=" + mime_types + "\n");
        index();
        return entry;
    }
    void index() const {
        run("update-desktop-database -q " + shell_quoted(system() / "applications"));
    }
};

} // namespace testdesktop
