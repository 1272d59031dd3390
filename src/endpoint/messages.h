// The Ethernet sessions' own texts: the codes of their OperationErrors, the sentences shown to the
// user with them, and the lines of the manager's log ring. The page translates these sentences, so
// they are kept here as they stand.
#pragma once

#include <string_view>

namespace movra::endpoint {

// Codes of the manager and its runs.
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeInvalidInput = "invalid_input";
inline constexpr std::string_view kCodeInvalidAddress = "invalid_address";
inline constexpr std::string_view kCodeInvalidSession = "invalid_session";
inline constexpr std::string_view kCodeOperationFailed = "operation_failed";
inline constexpr std::string_view kCodeDeviceCleanupFailed = "device_cleanup_failed";
inline constexpr std::string_view kCodeDirectoryUnavailable = "directory_unavailable";
inline constexpr std::string_view kCodeCertificateVerification = "certificate_verification";
inline constexpr std::string_view kCodeRelayUnavailable = "relay_unavailable";
inline constexpr std::string_view kCodeProtocolError = "protocol_error";
inline constexpr std::string_view kCodeInvalidLeaseAddress = "invalid_lease_address";
inline constexpr std::string_view kCodeLeasePoolMismatch = "lease_pool_mismatch";
inline constexpr std::string_view kCodeLeaseChanged = "lease_changed";
inline constexpr std::string_view kCodeRouteConflict = "route_conflict";
inline constexpr std::string_view kCodeRecoveryExpired = "recovery_expired";
inline constexpr std::string_view kCodeDeviceReadFailed = "device_read_failed";
inline constexpr std::string_view kCodeDeviceWriteFailed = "device_write_failed";
// Relay refusals.
inline constexpr std::string_view kCodeSessionEnded = "session_ended";
inline constexpr std::string_view kCodeAOffline = "a_offline";
inline constexpr std::string_view kCodeInvalidPool = "invalid_pool";
inline constexpr std::string_view kCodeInvalidResume = "invalid_resume";
inline constexpr std::string_view kCodePoolExhausted = "pool_exhausted";
inline constexpr std::string_view kCodeSessionExists = "session_exists";
inline constexpr std::string_view kCodeRelayStopping = "relay_stopping";
inline constexpr std::string_view kCodeInvalidRelayKey = "invalid_relay_key";
inline constexpr std::string_view kCodeSessionDirectoryUnavailable =
    "session_directory_unavailable";

// Sentences of the manager's refusals.
inline constexpr std::string_view kMsgBusy = "请等待当前连接停止。";
inline constexpr std::string_view kMsgInvalidInput = "请选择以太网适配器。";
inline constexpr std::string_view kMsgInvalidAddress =
    "中转地址格式无效。请输入主机和端口，例如 relay.example.com:9443；"
    "无证书测试可使用 tcp://127.0.0.1:9443。";
inline constexpr std::string_view kMsgInvalidSession = "请输入有效的会话 ID。";
inline constexpr std::string_view kMsgOperationFailed = "连接操作失败。";

// Sentences of the runs.
inline constexpr std::string_view kMsgDeviceCleanupFailed = "无法清理网卡资源，请检查网卡配置。";
inline constexpr std::string_view kMsgSessionNotFound = "会话无效或已结束，请核对会话 ID。";
inline constexpr std::string_view kMsgDirectoryUnavailable =
    "会话服务无法分配中转，请检查会话 ID 或会话服务配置。";
inline constexpr std::string_view kMsgCertificateVerification =
    "中转 TLS 证书验证失败，请检查证书信任、有效期和中转地址。";
inline constexpr std::string_view kMsgRelayUnavailableTCP =
    "无法连接中转 TCP 测试端口，请检查地址、网络和中转启动参数。";
inline constexpr std::string_view kMsgRelayUnavailable =
    "无法与中转建立连接，请检查地址、网络和 TLS 配置。";
inline constexpr std::string_view kMsgReadyUnconfirmed = "中转未确认 Server 端的连接状态。";
inline constexpr std::string_view kMsgUnexpectedControl = "收到无法处理的中转控制消息。";
inline constexpr std::string_view kMsgInvalidConfirmation = "中转返回了无效的会话确认。";
inline constexpr std::string_view kMsgSessionMismatch = "中转返回的会话与请求不一致。";
inline constexpr std::string_view kMsgInvalidLeaseAddress =
    "中转未返回有效的 IPv4 地址。请检查会话和中转版本。";
inline constexpr std::string_view kMsgLeaseNotAssigned = "远程网卡地址与控制服务器分配不一致。";
// Formatted with the address, the prefix, the pool's first and last address and its prefix.
inline constexpr std::string_view kFmtLeaseOutsidePool =
    "中转分配了 {}/{}。要求 {} 至 {}（/{}）。请使用新版 Server 重新创建会话，若仍失败请更新中转。";
inline constexpr std::string_view kMsgLeaseChanged =
    "恢复时分配的 IP 与现有 TAP 配置不一致，请重新连接。";
inline constexpr std::string_view kMsgRouteConflict =
    "分配的子网覆盖中转地址，配置 TAP 会使中转不可达。";
inline constexpr std::string_view kMsgRecoveryExpired = "重连超时，请重新发起连接。";
inline constexpr std::string_view kMsgDeviceReadFailed = "网卡读取失败，请检查网卡连接和驱动。";
inline constexpr std::string_view kMsgDeviceWriteFailed = "网卡写入失败，请检查网卡连接和驱动。";
// The sharing adapter came back with a pool address the session did not reserve.
inline constexpr std::string_view kMsgRecoveredNewPoolIP =
    "网卡取得了会话分配范围内的新 IP，请恢复原网卡地址或重新创建会话。";

// Sentences of the relay refusals.
inline constexpr std::string_view kMsgSessionEnded = "中转已结束会话。";
inline constexpr std::string_view kMsgAOffline = "Server 端离线，请等待它恢复后重试。";
inline constexpr std::string_view kMsgInvalidPool =
    "中转拒绝了固定的 IPv4 分配范围，请检查中转版本和 Server 网卡地址。";
inline constexpr std::string_view kMsgInvalidResume = "中转无法恢复原会话，请重新发起连接。";
inline constexpr std::string_view kMsgPoolExhausted = "地址池已耗尽，请联系 Server 端。";
inline constexpr std::string_view kMsgSessionExists = "此会话已在中转开启，请重新创建会话。";
inline constexpr std::string_view kMsgRelayStopping = "中转服务正在停止。";
inline constexpr std::string_view kMsgInvalidRelayKey = "中转拒绝了会话服务凭证，请重新发起连接。";
inline constexpr std::string_view kMsgSessionDirectoryUnavailable =
    "中转暂时无法访问会话服务，请稍后重试。";
inline constexpr std::string_view kMsgProtocolRefused = "中转拒绝了协议请求。";

// Lines of the log ring.
inline constexpr std::string_view kLogSettingsUnreadable = "无法读取最近使用的设置。";
inline constexpr std::string_view kLogSettingsUnsaved = "无法保存最近使用的设置。";
inline constexpr std::string_view kLogStarting = "正在启动连接。";
inline constexpr std::string_view kLogStopped = "连接已停止，本地网卡已清理。";
inline constexpr std::string_view kLogRelayReady = "中转已确认连接就绪。";
inline constexpr std::string_view kLogReconnecting = "中转连接已断开，正在重连。";
inline constexpr std::string_view kLogAdapterLost = "Server 网卡已断开，正在等待恢复。";
inline constexpr std::string_view kLogOldDeviceCloseFailed =
    "关闭原网卡句柄时发生错误，继续尝试恢复网卡。";
inline constexpr std::string_view kLogAdapterRestored = "Server 网卡已恢复，继续转发。";
inline constexpr std::string_view kLogPeerOnline = "Server 端已恢复。";
inline constexpr std::string_view kLogPeerOffline = "Server 端离线，正在等待恢复。";
inline constexpr std::string_view kLogReleaseUnconfirmed =
    "中转未确认释放会话，剩余租约将按恢复窗口回收。";
inline constexpr std::string_view kLogDirectUp = "已建立 P2P 直连。";
inline constexpr std::string_view kLogDirectDown = "P2P 直连已断开，回退到中转。";
// Formatted with the FIN requests sent and the FIN requests that failed.
inline constexpr std::string_view kFmtClientFIN =
    "Client 已断开，已向 {} 条业务 TCP 连接请求发送 FIN，{} 条失败。";
inline constexpr std::string_view kLogClientNoFIN =
    "Client 已断开，当前没有等待发送 FIN 的业务 TCP 连接。";
// The structured log's warning when a JSON settings file could not be moved to YAML.
inline constexpr std::string_view kLogSettingsMigration = "无法迁移最近使用的网卡设置";

}  // namespace movra::endpoint
