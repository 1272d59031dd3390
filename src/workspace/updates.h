// Desktop updates as the control server announces them: the version rules, the download
// address's form, the redirect rule and the download itself, and what the service takes from
// the platform (its name, the download file, the release check).
//
// Nothing downloaded is ever run unverified: the release check is a hook whose default refuses
// every release, so a build without the self-updater cannot install anything.
//
// Pure functions and plain values, except DownloadUpdate (one transfer on the given client) and
// the hooks (called from the task that runs the update); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlpb/desktop_update.grpc.pb.h"
#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

namespace movra::workspace {

inline constexpr std::string_view kUpdateVersionInvalid = "中心返回的 Movra 更新版本无效";
inline constexpr std::string_view kUpdateInfoInvalid = "中心返回的 Movra 更新文件信息无效";
inline constexpr std::string_view kUpdateHTTPFailed = "下载 Movra 更新失败，HTTP {}";
inline constexpr std::string_view kUpdateTooLarge = "Movra 更新下载超过大小上限";
inline constexpr std::string_view kUpdateEmpty = "Movra 更新下载为空";
inline constexpr std::string_view kUpdateNoExecutable = "无法定位待更新的 Movra 可执行文件";
inline constexpr std::string_view kUpdateVerificationUnavailable =
    "update release verification is unavailable";
inline constexpr std::string_view kNpcapDownloadUnavailable = "npcap_download_unavailable";
inline constexpr std::string_view kNpcapNotOffered = "中心未提供有效的 Npcap 下载安装地址。";
inline constexpr std::string_view kNpcapFetchFailed =
    "无法从中心获取 Npcap 下载安装地址，请检查服务连接后重试。";

inline constexpr uint64_t kUpdateMaxBytes = uint64_t{256} << 20;
// Requests a download may take: the first and at most four redirects.
inline constexpr size_t kUpdateMaxRequests = 5;

// The page's record of an offered update.
struct UpdateStatus {
  std::string version;  // as the server wrote it; empty without an update
  bool available = false;
  bool operator==(const UpdateStatus&) const = default;
};

// An open private download file (owner read and write only).
struct DownloadFile {
  std::string path;
  int fd = -1;
};

struct UpdateHooks {
  // The platform the request names; empty: "linux" and this build's architecture ("amd64",
  // "arm64", "386", "arm").
  std::string os;
  std::string arch;
  // The running program's version; empty: the version of this build.
  std::string current_version;
  // The effective UI language (a lower-case primary subtag) for the language setting; empty:
  // the setting itself, so "auto" asks in English.
  std::function<std::string(std::string_view setting)> effective_language;
  // TLS of the download; null: the roots the control connection trusts (the system's, plus
  // MOVRA_CA_FILE's authorities when it names any).
  std::shared_ptr<const net::TLSConfig> download_tls;
  // The private download file; empty: "download" in a new 0700 folder under TMPDIR (or /tmp),
  // created 0600 without following links.
  std::function<core::Result<DownloadFile>()> new_download;
  // Deletes a download file and its folder; empty: the default's.
  std::function<void(const std::string& path)> remove_download;
  // Accepts a downloaded release for the running executable at this version, or refuses it;
  // empty: every release is refused with kUpdateVerificationUnavailable.
  std::function<core::Status(const std::string& executable, const std::string& download,
                             const std::string& version)>
      verify_release;
};

// A new private download file: "download" in a new folder ".movra-download-XXXXXX" (0700) in
// dir, created 0600 without following links. RemovePrivateDownload deletes such a file and its
// folder, and nothing else.
core::Result<DownloadFile> NewPrivateDownload(const std::string& dir);
void RemovePrivateDownload(const std::string& path);

// True when text is a URL with scheme http or https (any case), a host name, and neither user
// information nor a fragment.
bool ValidUpdateDownloadURL(std::string_view text);

// The semantic version of text after one leading "v" is dropped and one put back, in canonical
// form ("v1" and "v1.2" read as "v1.2.0" with zeros; a pre-release or build part only after three
// numbers; no leading zeros in numbers); nullopt when it is not one.
std::optional<std::string> CanonicalVersion(std::string_view text);
// Semantic-version order of two canonical versions (the build part ignored): <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);

// The update client's redirect rule: whether the next address is followed after the requests
// made so far (their addresses, oldest first).
bool FollowUpdateRedirect(const std::vector<std::string>& made, std::string_view next);

// "ru-RU", "zh-CN" or "en-US" for an effective language.
std::string UpdateAcceptLanguage(std::string_view language);

// GetUpdate with the update metadata, waiting for the connection; none when no newer release is
// offered (also for a server without update support). Errors: the call's status, unchanged;
// kUpdateVersionInvalid; kUpdateInfoInvalid.
struct UpdateRequest {
  std::string current_version;
  std::string accept_language;
  std::string os;
  std::string arch;
  std::chrono::milliseconds budget{8000};
};
core::Result<std::optional<::movra::control::v1::DesktopUpdateInfo>> FetchDesktopUpdate(
    const core::Context& ctx, ::movra::control::v1::DesktopUpdate::StubInterface& client,
    const UpdateRequest& request);

// GetNpcapDownload, waiting for the connection, within budget. Errors: the context's when it
// ended, else the endpoint OperationError npcap_download_unavailable with kNpcapNotOffered
// (Unimplemented, FailedPrecondition or an empty address) or kNpcapFetchFailed.
core::Result<std::string> FetchNpcapDownloadURL(
    const core::Context& ctx, ::movra::control::v1::DesktopUpdate::StubInterface& client,
    std::chrono::milliseconds budget = std::chrono::seconds(8));

// Downloads the release's file into writer within the budget, with the headers "Accept:
// application/octet-stream" and "Cache-Control: no-cache", following redirects by
// FollowUpdateRedirect (a redirect not followed is the response). At most max_bytes + 1 bytes are
// read. Errors: the client's and the writer's, kUpdateHTTPFailed with the status, kUpdateTooLarge
// (a declared length or a body above max_bytes), kUpdateEmpty.
struct DownloadLimits {
  std::chrono::milliseconds budget{300000};  // the whole download, redirects included
  uint64_t max_bytes = kUpdateMaxBytes;
};
core::Status DownloadUpdate(const core::Context& ctx, http::Client& client,
                            const ::movra::control::v1::DesktopUpdateInfo& info,
                            const std::function<core::Status(std::string_view)>& writer,
                            const DownloadLimits& limits = {});

}  // namespace movra::workspace
