// Where the library finds its peer and its files.
//
//  - Its own file: the path the loader recorded for this copy (dladdr on a symbol of its own),
//    made absolute against the working folder once. Each loaded copy answers for itself.
//  - The socket: in the run folder (MOVRA_RUN_DIR, else /run/movra). A library file named
//    "Movra-" + 16 lower-case hexadecimal digits + ".so" talks to that mapping's socket
//    "Movra.J2534.0404.<digits>", any other name to the default socket "Movra.J2534.0404". The
//    name is taken from the file name alone, however long its folder's path is.
//  - The per-user folder of the trace: <home>/.cache/movra (HOME, else the user's entry in the
//    user database).
//
// The library runs inside other programs, some of them set-user-ID or with file capabilities: it
// reads the environment with secure_getenv, so in such a program the caller's MOVRA_RUN_DIR and
// HOME count as unset (the default run folder and the user database decide).
//
// Thread safety: the functions keep no state except OwnLibraryPath's one-time answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra::passthru {

inline constexpr std::string_view kDefaultRunRoot = "/run/movra";
inline constexpr std::string_view kRunRootVariable = "MOVRA_RUN_DIR";
inline constexpr std::string_view kDefaultPipeName = "Movra.J2534.0404";

// The absolute path of this copy of the library; empty when the loader cannot tell.
std::optional<std::string> OwnLibraryPath();

// The socket's file name for a library whose path is `library_path` (only its last component
// counts).
std::string PipeNameFor(std::string_view library_path);

// The run folder: MOVRA_RUN_DIR when set and not empty (outside secure execution), else
// /run/movra.
std::string RunRoot();

// The per-user folder of the trace file and its marker; empty when no home is known.
std::optional<std::string> UserTraceFolder();

// The folder part of `path` (everything before the last '/'), "/" for a file in the root.
std::string FolderOf(std::string_view path);

}  // namespace movra::passthru
