// The simulator's script: behaviour knobs and faults to inject. It is read once, when the library
// is loaded: first the file named by PTSIM_SCRIPT, then the text of PTSIM_FAULTS. Lines are
// separated by newlines (and ';' in PTSIM_FAULTS); '#' starts a comment; numbers are decimal or
// 0x-hexadecimal; <text> is the rest of the line with \xHH, \\, \n and \t escapes (write ';' as
// \x3b). Op names are the export names with or without "PassThru" ("ReadMsgs"), or "load" (the
// library's own loading).
//
//   fault <op> [ioctl <id>] [from <k>] [times <n>] <action>
//       from: the k-th call of op is the first one hit (default 1); times: how many (default all)
//       status <n> [text <text>]  return n (and last-error text) without doing the call; a status
//                                 of 8 (ERR_DEVICE_NOT_CONNECTED) also drops the open device
//       hang | abort | exit <code> | delay <ms>
//       stdout <text>             write to standard output (fd 1 and stdio), then do the call
//       oversize                  report one more than asked (ReadMsgs, WriteMsgs counts;
//                                 GET_CONFIG NumOfParams; FIVE_BAUD_INIT NumOfBytes)
//       datasize <n>              ReadMsgs, FAST_INIT: the first message returned has DataSize n
//       repoint                   GET_CONFIG, FIVE_BAUD_INIT: the array's pointer field changes
//       spawn <pidfile>           start /bin/sleep in the caller's process group, pid to pidfile
//   ecu <request id> <response id> [functional <id>] | ecu off     the OBD/UDS ECU
//   echo <request id> <response id> | echo off                     the echo ECU
//   respond <hex request> = [hex response]   an ECU table entry (no response: no answer)
//   ecu-delay <ms>                           delay of every ECU answer (default 0: at once)
//   vbatt <mV> | vin <17 characters> | device-name <text> | dice-text <text>
//   firmware <text> | dll-version <text> | api-version <text>
//   layout auto|natural|packed               IOCTL array layout expected on x86-64
//   idle-exit <ms> [code]   _exit(code) after ms without a call in progress (from loading on)
//   channel-limit <n> | filter-limit <n> | periodic-limit <n>
//
// Standard library only: the i386 build compiles it too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::passthru_sim {

enum class FaultAction {
  kStatus,    // return `number` with last-error text `text`, without doing the call
  kHang,      // never return
  kDelay,     // sleep `number` ms, then do the call
  kAbort,     // abort()
  kExit,      // _exit(number)
  kStdout,    // write `text` to standard output (fd 1 and stdio), then do the call
  kOversize,  // report one more than asked (message counts, NumOfParams, NumOfBytes)
  kDataSize,  // the first message returned gets DataSize `number`
  kRepoint,   // GET_CONFIG / FIVE_BAUD_INIT: change the array's pointer field
  kSpawn,     // start "/bin/sleep 3600" in the caller's process group, its pid into `text`
};

struct Fault {
  std::string op;                 // "Open" .. "GetLastError", or "load"
  std::optional<uint32_t> ioctl;  // Ioctl only: just this IOCTL ID
  uint32_t from = 1;              // the first call (1-based) of `op` it applies to
  uint32_t times = UINT32_MAX;    // how many calls from there
  FaultAction action = FaultAction::kStatus;
  uint32_t number = 0;
  std::string text;  // raw bytes (\xHH escapes decoded)
};

// One ECU on the simulated CAN bus.
struct Ecu {
  uint32_t request_id = 0;
  uint32_t response_id = 0;
  std::optional<uint32_t> functional_id;
  bool echo = false;  // answers every request with the request itself
  // Request payload -> response payload (an empty response: no answer).
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> table;
};

struct Script {
  std::vector<Fault> faults;
  std::vector<Ecu> ecus;
  uint32_t ecu_delay_ms = 0;
  uint32_t vbatt_mv = 12600;
  std::string firmware = "PTSIM-FW 1.2.3";
  std::string dll_version = "PTSIM-DLL 4.5.6";
  std::string api_version = "04.04";
  std::optional<std::string> device_name;  // Open accepts only this name
  std::string dice_text = "PTSIM DiCE 0001";
  std::string layout = "auto";  // IOCTL arrays on x86-64: "auto", "natural" or "packed"
  std::optional<uint32_t> idle_exit_ms;
  uint32_t idle_exit_code = 0;
  uint32_t channel_limit = 64;
  uint32_t filter_limit = 1024;
  uint32_t periodic_limit = 1024;
  std::string vin = "1PTSIM0000000001X";
  std::string error;  // a script that does not parse: every call fails with this text
};

// The defaults: the OBD/UDS ECU at 0x7E0 (functional 0x7DF) answering from 0x7E8, and the echo
// ECU at 0x7E1 answering from 0x7E9.
Script DefaultScript();
// Applies `text` on top of `script`; a bad line sets script.error ("line 3: ...").
void ParseScript(std::string_view text, Script& script);

// "1A 2b" or "1a2b" -> bytes; nullopt for anything else.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text);

}  // namespace movra::passthru_sim
