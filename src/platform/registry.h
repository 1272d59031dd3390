// The machine registry: a file-backed store of keys and typed values in two views.
//
// What the J2534 parts keep in the machine-wide registry (installed PassThru drivers, the
// program's own PassThru entry, per-share session entries) lives here. The model is the one those
// parts were drawn for:
//  - one machine hive with a 64-bit and a 32-bit view (two separate trees);
//  - keys addressed by paths of names separated by "\" ("SOFTWARE\PassThruSupport.04.04\Movra");
//    names are compared without regard to case (Unicode simple case mapping) and keep the case
//    they were created with, for listing;
//  - typed values (kString, kExpandString, kMultiString, kBinary, kDword, kQword) whose data is
//    kept as raw bytes: strings as UTF-8 with a closing NUL, numbers little-endian;
//  - volatile keys, which vanish with the boot: they are kept under the volatile root (by default
//    in /run, a tmpfs) together with the boot ID they were written in, and a store from another
//    boot is ignored. A volatile key can only have volatile subkeys.
//
// Storage: <machine root>/registry.json holds the persistent keys of both views,
// <volatile root>/registry.json the volatile ones; <machine root>/.lock is flock()ed, shared for
// every read and exclusive for every change, so several processes may use the store at once.
// Every change rewrites the affected file atomically (temporary file, fsync, rename). Key and
// value names are only ever data inside those files: no name becomes a path, so names that came
// from another PC cannot reach the file system. A store file that does not parse is reported
// (ErrCorrupt) and never overwritten.
//
// A RegistryKey is a handle: it names one key (by path and by an identity fixed at creation) and
// the rights it was opened with. Each call reads the store afresh; a handle whose key was deleted
// (even if recreated under the same name) fails with ErrKeyDeleted. Registry and RegistryKey are
// cheap to copy and safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::platform {

enum class RegistryView { k64, k32 };

// "x64" or "x86", the names the J2534 records use.
std::string_view RegistryViewName(RegistryView view);

enum class ValueType : uint32_t {
  kNone = 0,
  kString = 1,        // REG_SZ
  kExpandString = 2,  // REG_EXPAND_SZ (never expanded here)
  kBinary = 3,        // REG_BINARY
  kDword = 4,         // REG_DWORD, little-endian
  kMultiString = 7,   // REG_MULTI_SZ
  kQword = 11,        // REG_QWORD, little-endian
};

// Rights of a handle (bit values as the Windows key rights).
enum : uint32_t {
  kKeyQueryValue = 0x0001,
  kKeySetValue = 0x0002,
  kKeyCreateSubKey = 0x0004,
  kKeyEnumerateSubKeys = 0x0008,
  kKeyDelete = 0x10000,
  kKeyRead = kKeyQueryValue | kKeyEnumerateSubKeys,
  kKeyWrite = kKeySetValue | kKeyCreateSubKey,
  kKeyAllAccess = kKeyRead | kKeyWrite | kKeyDelete,
};

enum class KeyOptions { kNonVolatile, kVolatile };
enum class Disposition { kCreatedNew, kOpenedExisting };

// Limits (those of the Windows registry, with a bound on value data).
inline constexpr size_t kMaxKeyNameUnits = 255;      // UTF-16 units per key name
inline constexpr size_t kMaxValueNameUnits = 16383;  // UTF-16 units per value name
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxValueData = 1 << 20;
inline constexpr size_t kMaxStoreBytes = 64 << 20;

// Sentinels, matched with Is(). Errors name the key or value: "registry key
// \"SOFTWARE\\X\": registry key or value not found".
const core::Error& ErrNotFound();      // missing key or value
const core::Error& ErrKeyDeleted();    // the handle's key was deleted
const core::Error& ErrAccessDenied();  // right missing from the handle, or store not writable
const core::Error& ErrHasSubkeys();    // DeleteKey of a key that has subkeys
const core::Error& ErrChildMustBeVolatile();  // a non-volatile key under a volatile one
const core::Error& ErrInvalidName();          // empty, too long, not UTF-8, NUL or "\" in a name
const core::Error& ErrWrongType();            // typed read of a value of another type or size
const core::Error& ErrCorrupt();              // a store file that does not parse

struct RegistryValue {
  std::string name;
  ValueType type = ValueType::kNone;
  std::vector<uint8_t> data;
};

struct KeyInfo {
  size_t subkeys = 0;
  size_t values = 0;
  bool is_volatile = false;
};

struct RegistryOptions {
  std::filesystem::path machine_root = "/var/lib/movra/registry";
  std::filesystem::path volatile_root = "/run/movra/registry";
  // The current boot; empty: the kernel's (/proc/sys/kernel/random/boot_id).
  std::string boot_id;
};

class RegistryStore;
class RegistryOps;
class RegistryKey;

struct CreatedKey;

class Registry {
 public:
  explicit Registry(RegistryOptions options = {});

  // Opens an existing key; an empty path is the view's root. Write rights need a writable store.
  core::Result<RegistryKey> OpenKey(RegistryView view, std::string_view path,
                                    uint32_t access) const;
  // Opens the key or creates it with every missing key on its path (all with `options`), and
  // tells which happened to the last one.
  core::Result<CreatedKey> CreateKey(RegistryView view, std::string_view path, uint32_t access,
                                     KeyOptions options = KeyOptions::kNonVolatile) const;
  // Deletes a key without subkeys (ErrHasSubkeys otherwise) and its values.
  core::Status DeleteKey(RegistryView view, std::string_view path) const;
  // Deletes a key with everything below it.
  core::Status DeleteTree(RegistryView view, std::string_view path) const;

  const RegistryOptions& Options() const;

 private:
  std::shared_ptr<RegistryStore> store_;
};

class RegistryKey {
 public:
  RegistryView View() const { return view_; }
  // The key's path with the names as stored ("" for the root).
  std::string Path() const;
  uint32_t Access() const { return access_; }

  core::Result<KeyInfo> Info() const;
  // Subkey names in their stored case, ordered by their case-folded form.
  core::Result<std::vector<std::string>> SubkeyNames() const;
  // Value names in the order the values were first set.
  core::Result<std::vector<std::string>> ValueNames() const;
  // The value with its type and raw data; ErrNotFound when missing. "" names the default value.
  core::Result<RegistryValue> GetValue(std::string_view name) const;
  // All values, in order.
  core::Result<std::vector<RegistryValue>> Values() const;

  // Typed reads: ErrNotFound when missing, ErrWrongType for another type or size. GetString
  // accepts kString and kExpandString and ends the text at the first NUL.
  core::Result<std::string> GetString(std::string_view name) const;
  core::Result<uint32_t> GetDword(std::string_view name) const;
  core::Result<uint64_t> GetQword(std::string_view name) const;
  core::Result<std::vector<std::string>> GetMultiString(std::string_view name) const;

  // Writes replace a value of the same name in place (keeping its position, taking the new
  // type). Data is bounded by kMaxValueData.
  core::Status SetValue(std::string_view name, ValueType type, std::span<const uint8_t> data) const;
  core::Status SetString(std::string_view name, std::string_view text) const;
  core::Status SetExpandString(std::string_view name, std::string_view text) const;
  core::Status SetMultiString(std::string_view name, const std::vector<std::string>& texts) const;
  core::Status SetDword(std::string_view name, uint32_t value) const;
  core::Status SetQword(std::string_view name, uint64_t value) const;
  core::Status SetBinary(std::string_view name, std::span<const uint8_t> data) const;
  // ErrNotFound when the value is missing.
  core::Status DeleteValue(std::string_view name) const;

  // Relative paths below this key; the same rules as the Registry calls.
  core::Result<RegistryKey> OpenSubkey(std::string_view path, uint32_t access) const;
  core::Result<CreatedKey> CreateSubkey(std::string_view path, uint32_t access,
                                        KeyOptions options = KeyOptions::kNonVolatile) const;
  core::Status DeleteSubkey(std::string_view path) const;
  core::Status DeleteSubtree(std::string_view path) const;

 private:
  friend class RegistryOps;
  RegistryKey(std::shared_ptr<RegistryStore> store, RegistryView view,
              std::vector<std::string> names, uint64_t id, uint32_t access)
      : store_(std::move(store)), view_(view), names_(std::move(names)), id_(id), access_(access) {}

  std::shared_ptr<RegistryStore> store_;
  RegistryView view_;
  std::vector<std::string> names_;
  uint64_t id_;
  uint32_t access_;
};

struct CreatedKey {
  RegistryKey key;
  Disposition disposition;
};

// Data of a string value as stored: the UTF-8 text and a closing NUL.
std::vector<uint8_t> StringData(std::string_view text);
// The text of string data, up to the first NUL (all of it when there is none).
std::string StringFromData(std::span<const uint8_t> data);

}  // namespace movra::platform
