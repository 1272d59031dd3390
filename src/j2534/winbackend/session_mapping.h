// Per-share mappings: one more J2534 device for each extra remote share on the connecting PC.
//
// A mapping is a further name of the program's PassThru library, "Movra-<mapping ID>.so" in the
// install folder (a hard link to a freshly staged copy), registered as its own J2534 device under
// a volatile key SOFTWARE\PassThruSupport.04.04\Movra <share ID> <first 6 digits of the ID>. The
// library finds the mapping's pipe from its own file name (pipe_listener.h). The key vanishes at
// the next boot; the remover undoes both before that.
//
// Promises:
//  - A half-done registration removes its library name before it fails; the staged temporary
//    file never survives the call.
//  - The registration itself runs under the registration change (install.h: the right to change
//    machine state, then the registration mutex) and writes a new key only.
//  - The remover deletes only what is still the mapping's: when the key's owner marker or its
//    FunctionLibrary was changed by someone else it fails and leaves key and file in place.
//  - The key records the user the mapping was made for (kMappingUserValue, a DWORD): root,
//    which writes the mappings of users without the right through the elevated road, removes
//    one for that user only (RemoveSessionMapping), so that no user can take away another's.
//
// Callers serialise their mapping changes themselves; the remover may be called more than once
// (a second call finds nothing left and succeeds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.h"
#include "j2534/winbackend/install.h"
#include "protocol/registry_profile.h"

namespace movra::winbackend {

inline constexpr std::string_view kMappingLibraryPrefix = "Movra-";
inline constexpr std::string_view kMappingLibrarySuffix = ".so";
// Longest mapping library path, in UTF-16 units (the design's path limit).
inline constexpr size_t kMaxMappingPathUnits = 259;

inline constexpr std::string_view kErrInvalidMappingIdentifiers =
    "invalid J2534 mapping identifiers";
inline constexpr std::string_view kErrMappingPathTooLong = "J2534 mapping DLL path is too long";
inline constexpr std::string_view kErrInvalidMappingDLL = "invalid x64 J2534 mapping DLL";
inline constexpr std::string_view kErrMappingOwnershipChanged =
    "J2534 mapping registration ownership changed";
inline constexpr std::string_view kErrRemoveSessionLibraryFormat =
    "remove J2534 session library: %w";
inline constexpr std::string_view kErrMappingOfAnotherUser =
    "J2534 mapping registration belongs to another user";
// The value that names the mapping's user.
inline constexpr std::string_view kMappingUserValue = "MovraUser";

// Undoes one mapping; returns the first failure.
using MappingRemover = std::function<core::Status()>;

// "Movra <share ID> <first 6 characters of the mapping ID>" and its key path.
std::string MappingDeviceName(std::string_view mapping_id, std::string_view share_id);
std::string MappingKeyPath(std::string_view mapping_id, std::string_view share_id);

// Registers the mapping for `user` (the effective user when unset). `library` is the program's
// x64 PassThru library; `profile` (nullptr: none) is validated but not written. Fails with
// kErrInvalidMappingIdentifiers, the profile's rule error, the install folder's errors,
// kErrMappingPathTooLong, kErrInvalidMappingDLL, the link's error (EEXIST when the name is taken),
// the registration change's errors, or the registration's (kErrSessionEntryExists when the key
// exists).
core::Result<MappingRemover> RegisterSessionMapping(const InstallEnv& env,
                                                    std::string_view mapping_id,
                                                    std::string_view share_id,
                                                    std::span<const uint8_t> library,
                                                    const j2534::RegistryProfile* profile,
                                                    std::optional<uid_t> user = std::nullopt);

// Removes the mapping of these identifiers for `user`: root (user 0) removes any, another user
// only a mapping recorded as theirs (kErrMappingOfAnotherUser otherwise, also for a library name
// whose key is gone; nothing removed). A mapping already gone succeeds. Needs the right to change
// machine state (ErrAdminRequired).
core::Status RemoveSessionMapping(const InstallEnv& env, std::string_view mapping_id,
                                  std::string_view share_id, uid_t user);

}  // namespace movra::winbackend
