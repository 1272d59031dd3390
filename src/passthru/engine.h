// The call procedure of the PassThru library: one process-wide connection to the program's local
// J2534 socket, the handle table that maps the program's handles to the sharing side's, and the
// exchange of one Request and its Response per call.
//
// Every call runs on its caller's thread; the library starts no thread. Any number of threads may
// call at once: the call lock guards all shared state and is held only for short steps (and while
// Open connects); the write lock sends each request frame whole. Responses may arrive in any
// order and are matched by request ID; whichever waiting thread finds no reader reads the next
// frame and hands it to its call. Deadlines are chained, so a call queued behind slower ones does
// not time out before them.
//
// Before anything is sent, the socket's server must run as root or as this process's user.
// A lost link (Close, a device-not-connected answer, a failed Open, a time-out, an invalid
// response, a broken socket) kills every handle at once and fails the calls in flight; when the
// last of them ends the socket is closed and the next Open connects afresh.
//
// The state lives in this copy of the library: a second copy loaded in the same process (a
// mapping) keeps its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "j2534/passthru_api.h"
#include "j2534/wire.h"

namespace movra::passthru {

// Handle kinds (masks of them in CallDesc).
inline constexpr uint32_t kKindDevice = 1;
inline constexpr uint32_t kKindChannel = 2;
inline constexpr uint32_t kKindFilter = 4;
inline constexpr uint32_t kKindPeriodic = 8;

inline constexpr size_t kMaxHandles = 512;
inline constexpr size_t kMaxCallsInFlight = 32;
inline constexpr int64_t kExchangeMs = 15000;      // base of every call's deadline; write limit
inline constexpr int kConnectRetryMs = 750;        // one wait when the socket's backlog is full
inline constexpr uint32_t kMinResponseFrame = 40;  // a response header

// What one export asks. `request` carries the scalar fields with the program's own handles (the
// engine replaces Handle and Object by the remote ones and sets ID); messages come either already
// converted in request.Messages or as the caller's structures below, which the engine checks
// against the limits before reading them.
struct CallDesc {
  j2534::Request request;
  uint32_t handle_kinds = 0;               // the kinds Handle may have; 0: no handle (Open)
  uint32_t object_kind = 0;                // 0, kKindFilter or kKindPeriodic
  uint32_t creates = 0;                    // the kind of handle the call makes, 0 for none
  const PASSTHRU_MSG* messages = nullptr;  // a contiguous array of message_count, or
  const PASSTHRU_MSG* const* message_ptrs = nullptr;  // an array of message_count pointers
  size_t message_count = 0;
  const SCONFIG* configs = nullptr;
  size_t config_count = 0;
  // FIVE_BAUD_INIT, FAST_INIT and the text queries: whether an output buffer was given (the
  // response then carries one message on success).
  bool output_given = false;
};

// What came back. On a failed exchange Count and the configurations are empty.
struct CallResult {
  uint32_t handle = 0;  // the new local handle of a call that made one
  uint32_t count = 0;
  uint32_t value = 0;
  std::vector<j2534::Message> messages;
  std::vector<j2534::Config> configs;
  std::string firmware, dll, api;  // ReadVersion on success, converted for the 80-byte buffers
};

// The test build of the library (compiled with MOVRA_PASSTHRU_TEST_SEAMS, never shipped) takes
// the base of the deadlines and the write limit from this variable instead of kExchangeMs, in
// milliseconds (1 to 15000; anything else keeps kExchangeMs), read once per loaded copy with
// secure_getenv. The library that is installed has no such setting: it always waits kExchangeMs.
inline constexpr std::string_view kExchangeMsTestVariable = "MOVRA_PASSTHRU_TEST_EXCHANGE_MS";

// Runs one call and sets the thread's error text (the refusal, the transport's or the remote
// text). Returns the J2534 status.
int32_t RunCall(const CallDesc& desc, CallResult& result);

// Refuses a call before it starts: sets the thread's error text and returns `status`.
int32_t Refuse(int32_t status, const char* text);

// Writes a response message into a caller's structure (the slot zeroed first).
void CopyMessage(const j2534::Message& from, PASSTHRU_MSG& to);

// Closes the socket if this copy still has one (library unload).
void ShutdownEngine();

}  // namespace movra::passthru
