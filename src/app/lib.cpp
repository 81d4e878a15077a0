#include "app/lib.hpp"

#include <cstdlib>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"

namespace lib {
namespace fs = std::filesystem;

namespace {

constexpr i18n::LocalizedText kLogFolderNotFound{
    "로그 폴더를 찾지 못했어요", "Log folder not found", "ログフォルダーが見つかりませんでした",
    "未找到日志文件夹"};
constexpr i18n::LocalizedText kLogFolderCreate{
    "로그 폴더를 만들지 못했어요", "Couldn't create the log folder",
    "ログフォルダーを作成できませんでした", "无法创建日志文件夹"};
constexpr i18n::LocalizedText kFileManagerOpen{
    "파일 관리자를 열지 못했어요", "Couldn't open the file manager",
    "ファイルマネージャーを開けませんでした", "无法打开文件管理器"};
constexpr i18n::LocalizedText kLicenseNotFound{
    "라이선스 파일을 찾지 못했어요", "License file not found",
    "ライセンスファイルが見つかりませんでした", "未找到许可证文件"};
constexpr i18n::LocalizedText kLicenseOpen{
    "라이선스 파일을 열지 못했어요", "Couldn't open the license file",
    "ライセンスファイルを開けませんでした", "无法打开许可证文件"};

std::string with_detail(const i18n::LocalizedText& message, std::string_view detail) {
    return fmt::format("{}: {}", i18n::localize(message), detail);
}

bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Reply log_open_folder(Args& args) {
    fs::path dir = diag::crash_log_dir();
    if (dir.empty())
        dir = user_log_dir(kIdentifier);
    if (dir.empty())
        return std::unexpected(i18n::localize(kLogFolderNotFound));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(with_detail(kLogFolderCreate, ec.message()));
    if (auto ok = args.app().open_with_system(dir.string()); !ok)
        return std::unexpected(with_detail(kFileManagerOpen, ok.error()));
    return Json(nullptr);
}

Reply licenses_open(Args& args) {
    for (const fs::path& dir : resource_dirs()) {
        fs::path file = dir / "licenses" / "THIRD-PARTY-NOTICES.txt";
        if (!is_plain_file(file))
            continue;
        if (auto ok = args.app().open_with_system(file.string()); !ok)
            return std::unexpected(with_detail(kLicenseOpen, ok.error()));
        return Json(nullptr);
    }
    return std::unexpected(i18n::localize(kLicenseNotFound));
}

} // namespace

std::vector<fs::path> resource_dirs() {
    std::vector<fs::path> dirs;
    if (auto exe = executable_path()) {
        dirs.push_back(exe->parent_path());
        dirs.push_back(exe->parent_path().parent_path() / "share" / "quen");
    }
    return dirs;
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    return exe;
}

std::optional<fs::path> portable_folder(const fs::path& exe_dir) {
    std::error_code ec;
    fs::path data = exe_dir / "data";
    if (fs::is_directory(data, ec))
        return data;
    return std::nullopt;
}

std::optional<fs::path> fixed_webview_runtime(const fs::path& exe_dir) {
    fs::path folder = exe_dir / "WebView2";
    if (is_plain_file(folder / "msedgewebview2.exe"))
        return folder;
    return std::nullopt;
}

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

StartEnvironment start_environment(const std::function<bool(const char*)>& present,
                                   const fs::path& exe_dir) {
    StartEnvironment out;
    // Only the presence of QUEN_DATA_DIR counts: an empty value still turns portable mode off.
    if (!present("QUEN_DATA_DIR") && !exe_dir.empty())
        out.portable = portable_folder(exe_dir);
    if (!present("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER") && !exe_dir.empty())
        out.webview_runtime = fixed_webview_runtime(exe_dir);
    if (out.portable && !present("WEBVIEW2_USER_DATA_FOLDER"))
        out.webview_data = *out.portable / "webview";
    out.identifier = out.portable ? kPortableIdentifier : kIdentifier;
    out.log_file =
        (out.portable ? *out.portable / "logs" : user_log_dir(out.identifier)) / "quen.log";
    return out;
}

void register_commands(Dispatcher& dispatcher) {
    dispatcher.set_handler("log_open_folder", log_open_folder);
    dispatcher.set_handler("licenses_open", licenses_open);
}

} // namespace lib
