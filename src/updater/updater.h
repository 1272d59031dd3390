// The self-updater: replaces the running program with a newer release that the control server
// announced, checking it first.
//
// The road of one update, across three processes:
//  1. The workspace service makes a private staging file (NewDownload), writes the download into
//     it, and accepts it only after VerifyRelease: signed with the key of the running program,
//     a build of the same program for the same architecture, carrying exactly the announced
//     version, which must be newer. A refused download is removed (RemoveDownload).
//  2. The desktop starts the update helper (StartInstall) and quits once the helper says it
//     holds its own copy of the release. A user's own copy of the program is replaced by the
//     download itself, started as the helper. A program only root may replace (the installed,
//     root-owned one) is never replaced by a file the user could touch: pkexec runs the
//     installed program, by its fixed path, as the helper, with the staging path as an
//     argument (kUpdateHelperWord, the old process, the staging path, the old arguments).
//  3. The helper (RunHelper, reached through launch::kUpdateHelperWord) copies the release into
//     its own private folder beside the program, verifies the copy through its descriptor
//     against the program it replaces (pinned signer, build record, a newer version), waits for
//     the old process to end, swaps the program file keeping a backup, starts the new program
//     with the old arguments, restores the backup on any failure, and cleans the staging files
//     up. Both roads share these steps.
//
// Staging files live in "<download root>/.movra-download-<26 random characters>/download.exe",
// the folder 0700, the file created exclusively and without following links. The helper's own
// copy goes to "<target folder>/.movra-install-<26 random characters>/replacement.exe"; as root
// it opens the staging file without following links and takes only a regular file owned by the
// invoking user (PKEXEC_UID) that others cannot write.
//
// The helper trusts nothing it did not check itself: it verifies its copy of the release
// against the installed program and hashes it through one descriptor, keeps that descriptor
// across the swap, and starts the new program from it (fexecve), so no file swapped in between
// can be what runs. A program restarted across a change of user gets its environment from the
// elevated relaunch's allow-list only.
//
// Failures: one before the helper is ready reaches StartInstall as the helper's own message (the
// byte 0 and the text instead of the ready byte), and the old program runs on. Once the old
// program has quit, a failure that leaves it in place (not replaced, or restored) starts it
// again as the invoking user with the message handed over in kUpdateFailureEnv; the program
// takes it at start (TakeUpdateFailure) and shows it.
//
// Thread safety: every function may be called from any thread; RunHelper is meant for the main
// thread of a helper process (it forks to start the new program).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace movra::updater {

inline constexpr std::string_view kErrStagingDir = "创建 Movra 更新暂存目录: %w";
inline constexpr std::string_view kErrCurrentSignature = "验证当前 Movra 的发布签名: %w";
inline constexpr std::string_view kErrDownloadSignature = "验证 Movra 更新文件的发布签名: %w";
inline constexpr std::string_view kErrKeyMismatch = "Movra 更新文件的签名公钥与当前版本不一致";
inline constexpr std::string_view kErrNotMovra = "更新文件不是 Movra 桌面程序";
inline constexpr std::string_view kErrArchitecture = "更新文件与当前 Movra 的架构不一致";
inline constexpr std::string_view kErrCurrentVersion = "读取当前 Movra 文件版本: %w";
inline constexpr std::string_view kErrDownloadVersion = "读取 Movra 更新文件版本: %w";
inline constexpr std::string_view kErrVersion =
    "Movra 更新文件版本与中心发布版本不一致，或版本未提高";
inline constexpr std::string_view kErrVersionRecord = "无效的 Movra 文件版本资源";
inline constexpr std::string_view kErrStagingPath = "Movra 更新文件暂存路径无效";
inline constexpr std::string_view kErrBadReady = "Movra 更新程序返回无效的就绪信号";
inline constexpr std::string_view kErrReadyTimeout = "等待 Movra 更新程序就绪超时";
inline constexpr std::string_view kErrHelperArgs = "Movra 更新程序启动参数无效";
inline constexpr std::string_view kErrHelperStaging = "Movra 更新程序的暂存路径无效";
inline constexpr std::string_view kErrHelperProcess = "Movra 更新程序未收到有效的进程句柄";
inline constexpr std::string_view kErrTarget = "待更新的 Movra 程序路径无效";
inline constexpr std::string_view kErrOldExit = "等待旧版 Movra 退出失败（状态 %d）: %v";
inline constexpr std::string_view kErrCannotReplace = "无法替换 Movra，原程序可继续使用: %w";
inline constexpr std::string_view kErrHashMismatch = "已替换的 Movra 文件与下载文件不一致";
inline constexpr std::string_view kErrRestoreFailed = "Movra 更新失败，旧版备份保存在 %s: %w";
inline constexpr std::string_view kErrRestored = "Movra 更新失败，已恢复旧版，可重新打开 Movra: %w";

inline constexpr std::string_view kDownloadPrefix = ".movra-download-";
inline constexpr std::string_view kInstallPrefix = ".movra-install-";
inline constexpr std::string_view kDownloadName = "download.exe";
inline constexpr std::string_view kReplacementName = "replacement.exe";
inline constexpr std::string_view kBackupName = "previous.exe";

// The environment variable that hands an update's failure to the restarted program.
inline constexpr const char* kUpdateFailureEnv = "MOVRA_UPDATE_FAILURE";
// The longest failure text handed over or reported by the helper.
inline constexpr size_t kMaxFailureText = 4096;

struct Timings {
  std::chrono::milliseconds ready{10000};          // the helper's ready byte, plain start
  std::chrono::milliseconds pkexec_ready{120000};  // the same through pkexec (a password)
  std::chrono::milliseconds old_exit{120000};      // the old program's end, in the helper
};

// The machine and the seams tests control. The defaults are this machine's.
struct Env {
  // The folder that holds staging folders: the same for the user's program and the helper
  // running as root, and kept across restarts.
  std::filesystem::path download_root = "/var/tmp";
  // The running executable; empty: /proc/self/exe.
  std::filesystem::path executable;
  // The old program's arguments (after its program name); empty: /proc/self/cmdline.
  std::optional<std::vector<std::string>> arguments;
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // The installed program, which pkexec runs as the helper; empty: its fixed installed path.
  std::filesystem::path installed_program;
  // Whether replacing target needs root; empty: this process is not root and cannot write the
  // target's folder, does not own the target, or the target carries file capabilities.
  std::function<bool(const std::filesystem::path& target)> needs_root;
  Timings timings;
  // Test seam, called in the helper at the named steps ("exchanged": the new program is in
  // place, the old one is the backup; "verified": about to start it); an error there is
  // handled as a failure of that step.
  std::function<core::Status(std::string_view step)> fault;
};

// Matched with Is(): the helper refused the update before it was ready and said why (the
// error's text); worth showing to the user, unlike a dismissed authorisation.
const core::Error& ErrHelperGaveUp();

// ---- Checks -----------------------------------------------------------------------------------

// The version text ("v2.1.0") of a program file's version record (elf_sections.h); the
// kErrVersionRecord when the record is missing, short, wrongly signed or has a revision.
core::Result<std::string> ExecutableVersion(std::span<const uint8_t> file);
core::Result<std::string> ExecutableVersion(const std::filesystem::path& path);

// Accepts download as the release with version `release` ("2.1.0" or "v2.1.0") of the program
// at current; the first failure, in the order of the messages above, is returned.
core::Status VerifyRelease(const std::filesystem::path& current,
                           const std::filesystem::path& download, std::string_view release);

// The same for file contents; without a release text only a newer version is required (the
// helper's second look). Returns the signing key (DER SubjectPublicKeyInfo) both share.
core::Result<std::vector<uint8_t>> VerifyReleaseImage(std::span<const uint8_t> current,
                                                      std::span<const uint8_t> download,
                                                      std::optional<std::string_view> release);

// ---- Staging ----------------------------------------------------------------------------------

struct Download {
  platform::UniqueFd file;  // open for writing; the caller writes, fsyncs and closes it
  std::filesystem::path path;
};

// A new 0700 folder "<parent>/<prefix><26 random characters>" (kErrStagingDir on failure).
core::Result<std::filesystem::path> NewPrivateDirectory(const std::filesystem::path& parent,
                                                        std::string_view prefix);
// A new staging folder and its empty file (mode 0700: the file is started as the helper).
core::Result<Download> NewDownload(const Env& env = {});
// Whether path has the exact shape of a staging file under env.download_root.
bool IsDownloadPath(const std::filesystem::path& path, const Env& env = {});
// Deletes a staging file and its folder; nothing for any other path. Errors are ignored.
void RemoveDownload(const std::filesystem::path& path, const Env& env = {});

// ---- Install ----------------------------------------------------------------------------------

// Starts the update helper for the staging file at path (the installed program through pkexec
// when the running program's file needs root to replace, else the staging file itself) and
// returns once the helper reports it is ready; the caller must then quit. On failure the helper
// has been killed and reaped, and a helper that gave up says why.
core::Status StartInstall(const std::filesystem::path& path, const Env& env = {});

// The helper: nullopt when args (after the program name) are not the helper's, and nothing was
// done; otherwise how the update ended.
std::optional<core::Status> RunHelper(std::span<const std::string> args, const Env& env = {});

// The failure an update helper handed to this start (kUpdateFailureEnv), removed from the
// environment; nullopt when there is none. Call before other threads exist.
std::optional<std::string> TakeUpdateFailure();

}  // namespace movra::updater
