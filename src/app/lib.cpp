#include "app/lib.hpp"

#include <cstdlib>
#include <vector>

#include <pthread.h>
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
        if (!install::is_plain_file(file))
            continue;
        if (auto ok = args.app().open_with_system(file.string()); !ok)
            return std::unexpected(with_detail(kLicenseOpen, ok.error()));
        return Json(nullptr);
    }
    return std::unexpected(i18n::localize(kLicenseNotFound));
}

} // namespace

void register_commands(Dispatcher& dispatcher) {
    dispatcher.set_handler("log_open_folder", log_open_folder);
    dispatcher.set_handler("licenses_open", licenses_open);
}

} // namespace lib
