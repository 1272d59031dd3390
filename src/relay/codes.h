// The relay's own texts: the snake_case codes it sends to peers inside messages, and the error
// texts of its interface. They are part of the relay session protocol; keep them exactly.
#pragma once

#include <string_view>

namespace movra::relay {

// Codes of an "error" message that ends a handshake.
inline constexpr std::string_view kCodeInvalidMessage = "invalid_message";
inline constexpr std::string_view kCodeTLSRequired = "tls_required";
inline constexpr std::string_view kCodeInvalidRelayKey = "invalid_relay_key";
inline constexpr std::string_view kCodeInvalidResume = "invalid_resume";
inline constexpr std::string_view kCodeDirectoryUnavailable = "session_directory_unavailable";
inline constexpr std::string_view kCodeInvalidSession = "invalid_session";
inline constexpr std::string_view kCodeServerStopping = "server_stopping";
inline constexpr std::string_view kCodeSessionTypeMismatch = "session_type_mismatch";
inline constexpr std::string_view kCodeHostOwnershipRequired = "j2534_host_ownership_required";
inline constexpr std::string_view kCodeSessionExists = "session_exists";
inline constexpr std::string_view kCodeAOffline = "a_offline";
inline constexpr std::string_view kCodePoolExhausted = "pool_exhausted";

// The owner's presence ("ready_ack", "peer_status"), and why a session stopped ("stopped").
inline constexpr std::string_view kCodeAOnline = "a_online";
inline constexpr std::string_view kCodeSessionEnded = "session_ended";

// Error texts of Server.
inline constexpr std::string_view kErrRecoveryNotPositive = "recovery window must be positive";
inline constexpr std::string_view kErrManagedAddress =
    "managed relay requires a valid public address";
inline constexpr std::string_view kErrP2PNeedsManaged = "P2P signaling requires a managed relay";
inline constexpr std::string_view kErrAlreadyServing = "relay already serving";
inline constexpr std::string_view kErrInvalidResource = "invalid resource";
inline constexpr std::string_view kErrInvalidAssignment = "invalid Ethernet assignment";
inline constexpr std::string_view kErrInvalidLocalSession = "invalid local session";

// The line the relay logs when it serves, followed by the listener's address.
inline constexpr std::string_view kLogListening = "listening on ";

// The record of a connection's end (one for each, with its reason word and detail), and the
// reason words.
inline constexpr std::string_view kLogPeerEnded = "中继连接已断开";
inline constexpr std::string_view kEndEnded = "ended";                      // nothing else noted
inline constexpr std::string_view kEndNoFirstMessage = "no_first_message";  // none whole in time
inline constexpr std::string_view kEndRefused = "refused";           // handshake answered "error"
inline constexpr std::string_view kEndReadFailed = "read_failed";    // EOF, reset, a read limit
inline constexpr std::string_view kEndWriteFailed = "write_failed";  // incl. the write limit
inline constexpr std::string_view kEndQueueFull = "queue_full";      // fell a whole queue behind
inline constexpr std::string_view kEndStopped = "stopped";           // its last message written
inline constexpr std::string_view kEndReplaced = "replaced";         // resumed on another one
inline constexpr std::string_view kEndTooMany = "too_many_connections";
inline constexpr std::string_view kEndRelayStopping = "relay_stopping";
inline constexpr std::string_view kEndNoThread = "no_thread";

}  // namespace movra::relay
