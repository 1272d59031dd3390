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

// The one line the relay logs, followed by the listener's address.
inline constexpr std::string_view kLogListening = "listening on ";

}  // namespace movra::relay
