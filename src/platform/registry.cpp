/*
 * Keeps a registry of keys and typed values as a tree with two views, held on disk in two JSON
 * files: one for stable keys and one for volatile keys, which count only during the boot that
 * wrote them. Reads load both files into a fresh Tree under a shared lock and run a callback on
 * it. Updates do the same under an exclusive lock, then write back whichever text changed. No tree
 * outlives its call, so a RegistryKey holds a view, a path, an identity number and access bits,
 * and its key is looked up again on each use. RegistryOps carries out opening, creating and
 * deleting for both Registry and RegistryKey.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/random.h"
#include "platform/casefold.h"
#include "platform/membership.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace movra::platform {

namespace {

// Used in both roots: the file under machine_root holds stable keys, the one under volatile_root
// holds volatile keys.
constexpr std::string_view kStoreFile = "registry.json";
// Lies in machine_root only, yet guards both store files, so a reader sees the two in step.
constexpr std::string_view kLockFile = ".lock";
// Parse accepts exactly this number and reports anything else as corrupt, so raising it makes
// existing stores unreadable unless Parse learns the old format too.
constexpr int kStoreVersion = 1;
constexpr mode_t kDirMode = 0755;  // readable by the desktop user; changes need root (or group)
constexpr mode_t kFileMode = 0644;

core::Error Sentinel(const char* text) { return core::Error::New(text); }

struct Value {
  std::string name;
  ValueType type = ValueType::kNone;
  std::vector<uint8_t> data;
};

struct Node {
  std::string name;  // as created
  // Tells apart two keys that had the same path at different times. A key that is deleted and
  // created again gets a new number, and Resolve then refuses handles to the earlier one.
  uint64_t id = 0;
  bool is_volatile = false;
  // Kept in the order the values were first set. Names are unique without regard to case, which
  // FindValue and the check in ParseKey uphold.
  std::vector<Value> values;
  // The map sorts by folded name, so walking it gives the same order on each load. Update depends
  // on that when it compares the new text with the old.
  std::map<std::string, std::unique_ptr<Node>> children;  // by UpperCase(name)

  // The result points into the values vector, so adding or erasing a value invalidates it. An
  // empty value_name is an ordinary name here, not an error.
  Value* FindValue(std::string_view value_name) {
    const std::string folded = UpperCase(value_name);
    for (Value& v : values)
      if (UpperCase(v.name) == folded) return &v;
    return nullptr;
  }
  Node* Child(std::string_view child_name) {
    auto it = children.find(UpperCase(child_name));
    return it == children.end() ? nullptr : it->second.get();
  }
};

// Both views of the hive. The roots are never stored; their identities are fixed.
struct Tree {
  Node roots[2];
  // These numbers must agree with RegistryOps::RootOf, and NewID must not hand them out; otherwise
  // Resolve would reject the roots or mistake another key for one.
  Tree() {
    roots[0].id = 1;
    roots[1].id = 2;
  }
  Node& Root(RegistryView view) { return roots[view == RegistryView::k64 ? 0 : 1]; }
};

// The root has no names and so gives an empty text; {"Software", "App"} gives Software\App.
std::string JoinPath(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '\\';
    out += n;
  }
  return out;
}

// The cause stays attached, so callers can still test for it with Is() after the path has been
// added. Create relies on this to recognise ErrNotFound.
core::Error KeyError(const std::vector<std::string>& names, const core::Error& cause) {
  return core::Error::Wrap("registry key " + core::Quote(JoinPath(names)), cause);
}

core::Error ValueError(const std::vector<std::string>& names, std::string_view value,
                       const core::Error& cause) {
  return core::Error::Wrap(
      "registry value " + core::Quote(value) + " of " + core::Quote(JoinPath(names)), cause);
}

// Applied both to paths from callers and to names read from the store. A backslash is refused
// because it separates keys in a path, and the length is counted in UTF-16 units, not in bytes.
core::Status ValidKeyName(std::string_view name) {
  if (name.empty() || Utf16Length(name) > kMaxKeyNameUnits || !IsValidUTF8(name) ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return core::Fail(core::Error::Wrap("key name " + core::Quote(name), ErrInvalidName()));
  return core::Ok();
}

// Looser than the rule for keys: an empty name is allowed, and so is a backslash, since value
// names are never split.
core::Status ValidValueName(std::string_view name) {
  if (Utf16Length(name) > kMaxValueNameUnits || !IsValidUTF8(name) ||
      name.find('\0') != std::string_view::npos)
    return core::Fail(core::Error::Wrap("value name " + core::Quote(name), ErrInvalidName()));
  return core::Ok();
}

// Cuts a path at its backslashes. An empty path gives no names and stands for the base key itself.
// A leading, trailing or doubled backslash yields an empty part, which ValidKeyName refuses: "A\"
// splits into "A" and "", and so fails.
core::Result<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    // For "A\B" the first round finds the separator at 1 and takes one character, then start
    // becomes 2. The second finds none, so npos as the length takes the rest.
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (auto ok = ValidKeyName(part); !ok)
      return core::Fail(core::Error::Wrap("registry path " + core::Quote(path), ok.error()));
    names.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // This bounds the given path alone. Create checks the depth again with the base's names added.
  if (names.size() > kMaxKeyDepth)
    return core::Fail(core::Error::Wrap("registry path too deep", ErrInvalidName()));
  return names;
}

// Follows the names downwards without regard to case. With no names it returns root itself, and it
// returns null as soon as one step is missing.
Node* Find(Node& root, const std::vector<std::string>& names) {
  Node* node = &root;
  for (const std::string& n : names) {
    node = node->Child(n);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The kernel makes a new ID at each boot, which is how Parse recognises volatile keys left over
// from an earlier one. A failed read gives an empty text rather than an error.
std::string KernelBootID() {
  auto text = core::ReadFileLimited("/proc/sys/kernel/random/boot_id", 128);
  return text ? TrimNewline(*text) : std::string();
}

// The loop also rejects 0, the id of a Node that has not been given one. Uniqueness is not checked
// against other keys: Resolve compares an id only at the path where it was issued, so equal
// numbers elsewhere do not get mixed up.
uint64_t NewID() {
  uint64_t id;
  do id = core::RandomUint64();
  while (id <= 2);  // 1 and 2 are the roots
  return id;
}

// A system error marked as ErrAccessDenied when the cause is a missing permission.
core::Error MarkDenied(const core::Error& e) {
  const int err = ErrnoOf(e);
  // A read-only file system counts as denied too, since the caller cannot write there either.
  // Other errors pass through unchanged.
  if (err != EACCES && err != EPERM && err != EROFS) return e;
  // When the error carries a path, it is kept in the new error, and the path also lets
  // NotGroupMember supply a more helpful message in its place.
  if (const auto* path = e.As<core::PathError>()) {
    const core::Error denied = core::Error::Make(*path, e.Text(), ErrAccessDenied());
    // A user outside the machine folders' group learns the group and the cure.
    if (auto outsider = NotGroupMember(path->path, err, denied)) return *outsider;
    return denied;
  }
  return core::Error::WithCause(e.Text(), ErrAccessDenied());
}

// Creates the missing folders of path with kDirMode; existing ones are left as they are.
core::Status MakeDirs(const std::filesystem::path& path) {
  std::error_code ec;
  // Ends the recursion at the first ancestor that exists. With only /a present, a call for /a/b/c
  // goes up to /a, then creates /a/b and after it /a/b/c on the way back.
  if (std::filesystem::is_directory(path, ec)) return core::Ok();
  // The root directory is its own parent, so without the second test the recursion would not end
  // there.
  if (path.has_parent_path() && path.parent_path() != path)
    if (auto ok = MakeDirs(path.parent_path()); !ok) return ok;
  if (auto ok = EnsureDirectory(path, kDirMode); !ok) return core::Fail(MarkDenied(ok.error()));
  return core::Ok();
}

// An flock() held for the life of the object (the kernel drops it when the file closes).
class FileLock {
 public:
  // Shared lock for reading; no lock file yet means no store yet, and nothing to wait for.
  core::Status Shared(const std::filesystem::path& file) {
    auto fd = OpenNoFollow(file, O_RDONLY);
    if (!fd) {
      // Returns success with no descriptor stored, so the caller goes on without holding a lock.
      if (core::IsNotExist(fd.error())) return core::Ok();
      return core::Fail(MarkDenied(fd.error()));
    }
    fd_ = std::move(*fd);
    return Lock(LOCK_SH, file);
  }

  // Creates the lock file if needed, but not its folder; Update therefore calls MakeDirs first.
  core::Status Exclusive(const std::filesystem::path& file) {
    auto fd = OpenNoFollow(file, O_RDWR | O_CREAT, kFileMode);
    if (!fd) return core::Fail(MarkDenied(fd.error()));
    fd_ = std::move(*fd);
    return Lock(LOCK_EX, file);
  }

 private:
  // Waits until the lock is free. A signal can interrupt the wait, in which case the call is
  // repeated instead of failing. The lock is advisory: it holds back only processes that take it
  // too.
  core::Status Lock(int op, const std::filesystem::path& file) {
    while (::flock(fd_.Get(), op) != 0)
      if (errno != EINTR) return core::Fail(PathSysError("flock", file, errno));
    return core::Ok();
  }

  // Owns the locked descriptor, so the lock lasts exactly as long as this object; a FileLock must
  // stay in scope until the work on the files is done.
  UniqueFd fd_;
};

}  // namespace

// Like the accessors below, hands out one shared error built on first use, so that a wrapped error
// can be matched against it with Is().
const core::Error& ErrNotFound() {
  static const core::Error& kErr = core::Lasting(Sentinel("registry key or value not found"));
  return kErr;
}
// Concerns the key a handle stands for: it is gone, or another key now has its path. A missing key
// or value below a live handle gives ErrNotFound instead.
const core::Error& ErrKeyDeleted() {
  static const core::Error& kErr = core::Lasting(Sentinel("registry key has been deleted"));
  return kErr;
}
const core::Error& ErrAccessDenied() {
  static const core::Error& kErr = core::Lasting(Sentinel("registry access denied"));
  return kErr;
}
const core::Error& ErrHasSubkeys() {
  static const core::Error& kErr = core::Lasting(Sentinel("registry key has subkeys"));
  return kErr;
}
const core::Error& ErrChildMustBeVolatile() {
  static const core::Error& kErr =
      core::Lasting(Sentinel("cannot create a stable subkey under a volatile parent key"));
  return kErr;
}
const core::Error& ErrInvalidName() {
  static const core::Error& kErr = core::Lasting(Sentinel("invalid registry name"));
  return kErr;
}
const core::Error& ErrWrongType() {
  static const core::Error& kErr = core::Lasting(Sentinel("registry value has another type"));
  return kErr;
}
const core::Error& ErrCorrupt() {
  static const core::Error& kErr = core::Lasting(Sentinel("registry store is corrupt"));
  return kErr;
}

// These texts are also the member names in the store files. Parse skips a view it does not find,
// so renaming one would make its keys vanish without an error, and the next Update would write the
// file without them.
std::string_view RegistryViewName(RegistryView view) {
  return view == RegistryView::k64 ? "x64" : "x86";
}

// Stores the bytes of the text as given plus one closing NUL: "ab" becomes 61 62 00.
std::vector<uint8_t> StringData(std::string_view text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

// Takes the bytes before the first NUL. Data without a NUL is taken whole, so values set as raw
// bytes can be read as well.
std::string StringFromData(std::span<const uint8_t> data) {
  auto end = std::find(data.begin(), data.end(), uint8_t{0});
  return std::string(data.begin(), end);
}

// The files, the lock and the (de)serialisation of the tree.
class RegistryStore : public std::enable_shared_from_this<RegistryStore> {
 public:
  explicit RegistryStore(RegistryOptions options) : options_(std::move(options)) {
    // Must look at options_, because the parameter has already been moved from. A boot ID given in
    // the options takes the place of the kernel's.
    boot_id_ = options_.boot_id.empty() ? KernelBootID() : options_.boot_id;
  }

  const RegistryOptions& options() const { return options_; }

  // Runs fn on a consistent snapshot, under the shared lock.
  template <class R>
  core::Result<R> Read(const std::function<core::Result<R>(Tree&)>& fn) {
    // Declared before the tree and so released after it: the lock covers both loading and fn.
    FileLock lock;
    if (auto ok = lock.Shared(LockPath()); !ok) return core::Fail(ok.error());
    Tree tree;
    std::string persistent_text, volatile_text;
    if (auto ok = Load(tree, persistent_text, volatile_text); !ok) return core::Fail(ok.error());
    // The tree dies when this returns, so fn has to hand back copies, never pointers to nodes.
    return fn(tree);
  }

  // Runs fn on the tree under the exclusive lock and writes back the files that changed.
  template <class R>
  core::Result<R> Update(const std::function<core::Result<R>(Tree&)>& fn) {
    // The lock file lives in this folder, so the folder must exist before the lock can be taken.
    if (auto ok = MakeDirs(options_.machine_root); !ok) return core::Fail(ok.error());
    FileLock lock;
    if (auto ok = lock.Exclusive(LockPath()); !ok) return core::Fail(ok.error());
    Tree tree;
    std::string persistent_text, volatile_text;
    // Loading comes after locking. A tree read earlier could miss another process's change, and
    // writing it back would undo that change.
    if (auto ok = Load(tree, persistent_text, volatile_text); !ok) return core::Fail(ok.error());
    core::Result<R> result = fn(tree);
    // A failing fn may have altered the tree already, but nothing has been written, so the change
    // is dropped with the tree. Callbacks can therefore stop halfway without cleaning up.
    if (!result) return result;
    std::string new_persistent = Serialize(tree, false);
    // Comparing texts avoids a write when nothing changed. With no file yet the old text is empty
    // while the new one never is, so the first successful Update creates the store even if it has
    // no keys.
    if (new_persistent != persistent_text) {
      if (auto ok =
              core::WriteFileAtomic(options_.machine_root / kStoreFile, new_persistent, kFileMode);
          !ok)
        return core::Fail(ok.error());
    }
    // volatile_text holds the raw file even when Parse ignored it as belonging to another boot.
    // The texts then differ, and the old file is either removed or replaced by one with the
    // current boot ID. If both texts are empty, neither branch does anything.
    std::string new_volatile = Serialize(tree, true);
    if (new_volatile.empty() && !volatile_text.empty()) {
      // No volatile keys left (or only those of another boot): the file goes.
      std::error_code ec;
      std::filesystem::remove(options_.volatile_root / kStoreFile, ec);
      if (ec)
        return core::Fail("remove " + (options_.volatile_root / kStoreFile).string() + ": " +
                          ec.message());
    } else if (new_volatile != volatile_text) {
      // The volatile folder is created only once there is something to put in it.
      if (auto ok = MakeDirs(options_.volatile_root); !ok) return core::Fail(ok.error());
      if (auto ok =
              core::WriteFileAtomic(options_.volatile_root / kStoreFile, new_volatile, kFileMode);
          !ok)
        return core::Fail(ok.error());
    }
    return result;
  }

  // True when this process may change the store.
  bool Writable() const {
    // Climbs to the nearest existing folder, since Update can create the missing ones below it. If
    // only /a exists of /a/b/c, the permissions of /a decide.
    std::filesystem::path p = options_.machine_root;
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p)
      p = p.parent_path();
    // Adding a file to a folder takes both write and search permission. AT_EACCESS asks about the
    // effective user, the one that later file operations run as, rather than the real one.
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    std::filesystem::path lock = LockPath();
    // Exclusive opens an existing lock file for writing, so a writable folder alone is not enough.
    if (std::filesystem::exists(lock, ec) &&
        ::faccessat(AT_FDCWD, lock.c_str(), W_OK, AT_EACCESS) != 0)
      return false;
    return true;
  }

  std::shared_ptr<RegistryStore> Self() { return shared_from_this(); }

 private:
  std::filesystem::path LockPath() const { return options_.machine_root / kLockFile; }

  // Reads one store file; a missing file is an empty store.
  core::Result<std::optional<std::string>> ReadStoreFile(const std::filesystem::path& path) {
    // There are three outcomes: the text, an empty optional when there is no file, or an error.
    // Load has to tell a missing file from an empty one, because an empty text would go to the
    // parser.
    auto text = core::ReadFileLimited(path, kMaxStoreBytes, core::FinalSymlink::kRefuse);
    if (!text) {
      if (core::IsNotExist(text.error())) return std::optional<std::string>();
      return core::Fail(MarkDenied(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
  }

  // Fills the tree from both files and returns their raw texts, which Update compares with the new
  // ones. The stable file must come first: volatile keys may sit under stable parents, and
  // ParseKey looks for the parent in the tree built so far.
  core::Status Load(Tree& tree, std::string& persistent_text, std::string& volatile_text) {
    auto persistent = ReadStoreFile(options_.machine_root / kStoreFile);
    if (!persistent) return core::Fail(persistent.error());
    if (*persistent) {
      persistent_text = **persistent;
      if (auto ok = Parse(tree, persistent_text, false); !ok)
        return core::Fail(core::Error::Wrap(
            "registry store " + (options_.machine_root / kStoreFile).string(), ok.error()));
    }
    auto vol = ReadStoreFile(options_.volatile_root / kStoreFile);
    if (!vol) return core::Fail(vol.error());
    if (*vol) {
      volatile_text = **vol;
      if (auto ok = Parse(tree, volatile_text, true); !ok)
        return core::Fail(core::Error::Wrap(
            "registry store " + (options_.volatile_root / kStoreFile).string(), ok.error()));
    }
    return core::Ok();
  }

  // Puts the detail into the text and keeps ErrCorrupt as the cause, so callers can test for
  // corruption whatever the detail says.
  static core::Error Corrupt(std::string detail) {
    return core::Error::WithCause(std::string(ErrCorrupt().Text()) + ": " + detail, ErrCorrupt());
  }

  // Adds the keys of one store file to the tree. The volatile file of another boot is ignored,
  // and so are its keys whose parent no longer exists (they went with their parent).
  core::Status Parse(Tree& tree, std::string_view text, bool is_volatile) {
    // The format itself nests five deep: the outer object, a view's list, a key, its values list
    // and a value.
    auto json = core::ParseJson(text, {.max_depth = 16});
    if (!json) return core::Fail(Corrupt(json.error().Text()));
    if (!json->is_object()) return core::Fail(Corrupt("not an object"));
    const core::Json* version = core::JsonFind(*json, "version");
    if (version == nullptr || !version->is_number_unsigned() ||
        version->get<uint64_t>() != kStoreVersion)
      return core::Fail(Corrupt("unknown version"));
    if (is_volatile) {
      const core::Json* boot = core::JsonFind(*json, "bootId");
      if (boot == nullptr || !boot->is_string()) return core::Fail(Corrupt("no boot ID"));
      // Another boot is no error: volatile keys are meant to end with the boot, so the file counts
      // as empty.
      if (boot->get<std::string>() != boot_id_) return core::Ok();
    }
    for (RegistryView view : {RegistryView::k64, RegistryView::k32}) {
      const core::Json* keys = core::JsonFind(*json, RegistryViewName(view));
      if (keys == nullptr) continue;
      if (!keys->is_array()) return core::Fail(Corrupt("keys are not a list"));
      // Entries are taken in file order, and each needs its parent in the tree already. Collect
      // writes them that way.
      for (const core::Json& entry : *keys)
        if (auto ok = ParseKey(tree.Root(view), entry, is_volatile); !ok) return ok;
    }
    return core::Ok();
  }

  // Adds one stored key below root. Malformed entries fail the whole load, while a volatile key
  // that no longer fits the tree is passed over.
  core::Status ParseKey(Node& root, const core::Json& entry, bool is_volatile) {
    const core::Json* path = core::JsonFind(entry, "path");
    const core::Json* id = core::JsonFind(entry, "id");
    const core::Json* values = core::JsonFind(entry, "values");
    // An empty path would mean a root, which is never stored. Refusing it also makes it valid to
    // take names.end() - 1 below.
    if (path == nullptr || !path->is_array() || path->empty() || path->size() > kMaxKeyDepth ||
        id == nullptr || !id->is_number_unsigned() || (values != nullptr && !values->is_array()))
      return core::Fail(Corrupt("malformed key"));
    std::vector<std::string> names;
    for (const core::Json& n : *path) {
      if (!n.is_string() || !ValidKeyName(n.get<std::string>()))
        return core::Fail(Corrupt("invalid key name"));
      names.push_back(n.get<std::string>());
    }
    const std::vector<std::string> parent_names(names.begin(), names.end() - 1);
    Node* parent = Find(root, parent_names);
    // A stable key needs a stable parent, or it would outlive the key above it. Update writes the
    // stable file before the volatile one, so an interruption between the two can leave volatile
    // keys whose parent is gone; those are skipped.
    if (parent == nullptr || (!is_volatile && parent->is_volatile)) {
      if (is_volatile) return core::Ok();
      return core::Fail(Corrupt("key " + core::Quote(JoinPath(names)) + " without its parent"));
    }
    const std::string folded = UpperCase(names.back());
    // Names differing only in case are the same key, so "App" and "APP" collide. For a volatile
    // key the one already in the tree wins; in the stable file a repeat means corruption.
    if (parent->children.count(folded) != 0) {
      if (is_volatile) return core::Ok();
      return core::Fail(Corrupt("key " + core::Quote(JoinPath(names)) + " twice"));
    }
    auto node = std::make_unique<Node>();
    node->name = names.back();
    node->id = id->get<uint64_t>();
    node->is_volatile = is_volatile;
    if (values != nullptr) {
      for (const core::Json& v : *values) {
        const core::Json* name = core::JsonFind(v, "name");
        const core::Json* type = core::JsonFind(v, "type");
        const core::Json* data = core::JsonFind(v, "data");
        // The type number is only checked to fit 32 bits, not to be a known type, so values with
        // other types survive loading and saving.
        if (name == nullptr || !name->is_string() || type == nullptr ||
            !type->is_number_unsigned() || type->get<uint64_t>() > UINT32_MAX || data == nullptr ||
            !data->is_string() || !ValidValueName(name->get<std::string>()))
          return core::Fail(Corrupt("malformed value in " + core::Quote(JoinPath(names))));
        // The size limit applies to the decoded bytes, which take two hex digits each in the file.
        auto bytes = core::HexDecode(data->get<std::string>());
        if (!bytes || bytes->size() > kMaxValueData)
          return core::Fail(Corrupt("malformed value data in " + core::Quote(JoinPath(names))));
        // Unlike a repeated key, a repeated value is an error in the volatile file too.
        if (node->FindValue(name->get<std::string>()) != nullptr)
          return core::Fail(Corrupt("value twice in " + core::Quote(JoinPath(names))));
        node->values.push_back(Value{name->get<std::string>(),
                                     static_cast<ValueType>(type->get<uint64_t>()),
                                     std::move(*bytes)});
      }
    }
    parent->children.emplace(folded, std::move(node));
    return core::Ok();
  }

  // One file's keys in pre-order, so that every parent comes before its children.
  static void Collect(const Node& node, std::vector<std::string>& path, bool is_volatile,
                      core::Json& out) {
    // path is one shared buffer: each child's name is pushed before the visit and popped after it,
    // so it always spells out the current position from the root.
    for (const auto& [folded, child] : node.children) {
      path.push_back(child->name);
      // When volatile keys are collected, the walk also passes through stable keys to reach those
      // below, but writes no entry for them.
      if (child->is_volatile == is_volatile) {
        core::Json entry = core::Json::object();
        entry["path"] = path;
        entry["id"] = child->id;
        core::Json values = core::Json::array();
        for (const Value& v : child->values)
          values.push_back(core::Json{{"name", v.name},
                                      {"type", static_cast<uint32_t>(v.type)},
                                      {"data", core::HexEncode(v.data)}});
        entry["values"] = std::move(values);
        out.push_back(std::move(entry));
      }
      // Volatile keys have volatile children only: a persistent file skips the whole subtree.
      if (is_volatile || !child->is_volatile) Collect(*child, path, is_volatile, out);
      path.pop_back();
    }
  }

  // Produces the full text of one file. The stable file is never empty, even without keys, whereas
  // an empty result for the volatile one tells Update to remove the file.
  std::string Serialize(Tree& tree, bool is_volatile) const {
    core::Json out = core::Json::object();
    out["version"] = kStoreVersion;
    if (is_volatile) out["bootId"] = boot_id_;
    bool any = false;
    for (RegistryView view : {RegistryView::k64, RegistryView::k32}) {
      core::Json keys = core::Json::array();
      std::vector<std::string> path;
      Collect(tree.Root(view), path, is_volatile, keys);
      // Looks at both views together: keys in either one are enough to keep the volatile file.
      any = any || !keys.empty();
      out[std::string(RegistryViewName(view))] = std::move(keys);
    }
    // A volatile store with nothing in it is not kept at all.
    if (is_volatile && !any) return std::string();
    return core::DumpJson(out) + "\n";
  }

  RegistryOptions options_;
  std::string boot_id_;
};

namespace {

// The node a handle names, or ErrKeyDeleted.
core::Result<Node*> Resolve(Tree& tree, RegistryView view, const std::vector<std::string>& names,
                            uint64_t id) {
  // Checking the id as well as the path catches a key that was deleted and created again: a handle
  // with id 57 fails once the path leads to a node with id 91. The pointer returned is good only
  // while the tree lives, that is, within the callback.
  Node* node = Find(tree.Root(view), names);
  if (node == nullptr || node->id != id) return core::Fail(KeyError(names, ErrKeyDeleted()));
  return node;
}

// All bits of right must be granted, not just some. With right 6 (binary 110) and access 2 (010),
// the masked result is 2, not 6, and the call is refused.
core::Status Need(uint32_t access, uint32_t right, const std::vector<std::string>& names) {
  if ((access & right) != right) return core::Fail(KeyError(names, ErrAccessDenied()));
  return core::Ok();
}

std::vector<std::string> Concat(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The stored names along a path (the case they were created with).
std::vector<std::string> StoredNames(Node& root, const std::vector<std::string>& names) {
  // Does not check for null, so the path must already have been found with Find in the same tree.
  // If a key was created as "Software", asking for "SOFTWARE" gives back "Software".
  std::vector<std::string> out;
  Node* node = &root;
  for (const std::string& n : names) {
    node = node->Child(n);
    out.push_back(node->name);
  }
  return out;
}

}  // namespace

// The operations behind both Registry and RegistryKey: each names its key by a base (a handle's
// path and identity, or the root) plus a relative path.
class RegistryOps {
 public:
  // The starting point of an operation. Resolve checks names and id together against the freshly
  // loaded tree.
  struct Base {
    RegistryView view;
    std::vector<std::string> names;
    uint64_t id;
  };

  static Base RootOf(RegistryView view) {
    // The same numbers as in the constructor of Tree.
    return Base{view, {}, view == RegistryView::k64 ? 1u : 2u};
  }

  static core::Result<RegistryKey> Open(const std::shared_ptr<RegistryStore>& store,
                                        const Base& base, std::string_view path, uint32_t access) {
    auto rel = SplitPath(path);
    if (!rel) return core::Fail(rel.error());
    // Refuses at opening what could only fail later at the first change. This comes before the
    // lookup, so without write permission even a missing key is reported as denied, not as not
    // found.
    if ((access & (kKeyWrite | kKeyDelete)) != 0 && !store->Writable())
      return core::Fail(KeyError(Concat(base.names, *rel), ErrAccessDenied()));
    return store->Read<RegistryKey>([&](Tree& tree) -> core::Result<RegistryKey> {
      auto parent = Resolve(tree, base.view, base.names, base.id);
      if (!parent) return core::Fail(parent.error());
      // An empty path finds the base itself, which gives a second handle to the same key with its
      // own access bits.
      Node* node = Find(**parent, *rel);
      if (node == nullptr) return core::Fail(KeyError(Concat(base.names, *rel), ErrNotFound()));
      return RegistryKey(store, base.view, Concat(base.names, StoredNames(**parent, *rel)),
                         node->id, access);
    });
  }

  static core::Result<CreatedKey> Create(const std::shared_ptr<RegistryStore>& store,
                                         const Base& base, std::string_view path, uint32_t access,
                                         KeyOptions options) {
    auto rel = SplitPath(path);
    if (!rel) return core::Fail(rel.error());
    // An empty path names nothing to create.
    if (rel->empty()) return core::Fail(KeyError(base.names, ErrInvalidName()));
    // Opening what exists needs no change, and so no write access to the store.
    auto existing = Open(store, base, path, access);
    if (existing) return CreatedKey{std::move(*existing), Disposition::kOpenedExisting};
    // Only a missing key leads on to creation. A denied access or a deleted base is returned as it
    // is.
    if (!existing.error().Is(ErrNotFound())) return core::Fail(existing.error());
    // The shared lock of the attempt above is already released, so another process may have
    // created the key meanwhile. The base is resolved again, and the loop accepts keys that now
    // exist.
    return store->Update<CreatedKey>([&](Tree& tree) -> core::Result<CreatedKey> {
      auto parent = Resolve(tree, base.view, base.names, base.id);
      if (!parent) return core::Fail(parent.error());
      // SplitPath has limited only the relative part. Without this check a deeper key could be
      // saved, and ParseKey would reject the whole store on the next load.
      if (base.names.size() + rel->size() > kMaxKeyDepth)
        return core::Fail(KeyError(base.names, ErrInvalidName()));
      Node* node = *parent;
      Disposition disposition = Disposition::kOpenedExisting;
      std::vector<std::string> names = base.names;
      // Creates the missing keys along the way too, all with the same options. The disposition
      // ends up describing the last key: for "A\B\C" with only A present it goes from opened to
      // created and stays there, while a path that exists by now ends as opened.
      for (const std::string& n : *rel) {
        Node* child = node->Child(n);
        if (child == nullptr) {
          // A stable key here would be saved without its parent, which ParseKey treats as
          // corruption.
          if (node->is_volatile && options != KeyOptions::kVolatile)
            return core::Fail(KeyError(Concat(names, {n}), ErrChildMustBeVolatile()));
          auto fresh = std::make_unique<Node>();
          fresh->name = n;
          fresh->id = NewID();
          fresh->is_volatile = options == KeyOptions::kVolatile;
          // The raw pointer is taken before ownership moves into the map. The node itself stays
          // where it is, so the pointer remains good.
          child = fresh.get();
          node->children.emplace(UpperCase(n), std::move(fresh));
          disposition = Disposition::kCreatedNew;
        } else {
          disposition = Disposition::kOpenedExisting;
        }
        // Uses the stored name, so the handle's path shows the case a key was created with, not
        // the one asked for.
        names.push_back(child->name);
        node = child;
      }
      return CreatedKey{RegistryKey(store, base.view, names, node->id, access), disposition};
    });
  }

  static core::Status Delete(const std::shared_ptr<RegistryStore>& store, const Base& base,
                             std::string_view path, bool tree_too) {
    auto rel = SplitPath(path);
    if (!rel) return core::Fail(rel.error());
    if (rel->empty()) return core::Fail(KeyError(base.names, ErrAccessDenied()));  // not itself
    // Checked first so that a caller without permission gets a plain denial before any folder or
    // lock file is touched.
    if (!store->Writable())
      return core::Fail(KeyError(Concat(base.names, *rel), ErrAccessDenied()));
    // The bool carries no meaning: Update needs some result type, and only success or failure is
    // passed on.
    auto done = store->Update<bool>([&](Tree& tree) -> core::Result<bool> {
      auto parent = Resolve(tree, base.view, base.names, base.id);
      if (!parent) return core::Fail(parent.error());
      return Unlink(**parent, *rel, tree_too, Concat(base.names, *rel));
    });
    if (!done) return core::Fail(done.error());
    return core::Ok();
  }

 private:
  // Removes the key at rel below from; shown names it in errors.
  static core::Result<bool> Unlink(Node& from, const std::vector<std::string>& rel, bool tree_too,
                                   const std::vector<std::string>& shown) {
    // rel must not be empty, which Delete has made sure of.
    std::vector<std::string> parent_rel(rel.begin(), rel.end() - 1);
    Node* parent = Find(from, parent_rel);
    Node* node = parent == nullptr ? nullptr : parent->Child(rel.back());
    if (node == nullptr) return core::Fail(KeyError(shown, ErrNotFound()));
    if (!tree_too && !node->children.empty()) return core::Fail(KeyError(shown, ErrHasSubkeys()));
    // The map owns the node, so erasing it frees the whole subtree, stable and volatile keys
    // alike. Handles to those keys fail with ErrKeyDeleted from then on.
    parent->children.erase(UpperCase(rel.back()));
    return true;
  }
};

// The store is shared with the keys opened through it rather than copied, so they work on the same
// files and options.
Registry::Registry(RegistryOptions options)
    : store_(std::make_shared<RegistryStore>(std::move(options))) {}

const RegistryOptions& Registry::Options() const { return store_->options(); }

core::Result<RegistryKey> Registry::OpenKey(RegistryView view, std::string_view path,
                                            uint32_t access) const {
  return RegistryOps::Open(store_, RegistryOps::RootOf(view), path, access);
}

core::Result<CreatedKey> Registry::CreateKey(RegistryView view, std::string_view path,
                                             uint32_t access, KeyOptions options) const {
  return RegistryOps::Create(store_, RegistryOps::RootOf(view), path, access, options);
}

core::Status Registry::DeleteKey(RegistryView view, std::string_view path) const {
  // false makes the call fail with ErrHasSubkeys when the key still has children.
  return RegistryOps::Delete(store_, RegistryOps::RootOf(view), path, false);
}

core::Status Registry::DeleteTree(RegistryView view, std::string_view path) const {
  // true removes the key together with everything below it.
  return RegistryOps::Delete(store_, RegistryOps::RootOf(view), path, true);
}

std::string RegistryKey::Path() const { return JoinPath(names_); }

core::Result<KeyInfo> RegistryKey::Info() const {
  if (auto ok = Need(access_, kKeyQueryValue, names_); !ok) return core::Fail(ok.error());
  return store_->Read<KeyInfo>([&](Tree& tree) -> core::Result<KeyInfo> {
    auto node = Resolve(tree, view_, names_, id_);
    if (!node) return core::Fail(node.error());
    // Counts direct subkeys only, not those further down.
    return KeyInfo{(*node)->children.size(), (*node)->values.size(), (*node)->is_volatile};
  });
}

core::Result<std::vector<std::string>> RegistryKey::SubkeyNames() const {
  if (auto ok = Need(access_, kKeyEnumerateSubKeys, names_); !ok) return core::Fail(ok.error());
  using Names = std::vector<std::string>;
  return store_->Read<Names>([&](Tree& tree) -> core::Result<Names> {
    auto node = Resolve(tree, view_, names_, id_);
    if (!node) return core::Fail(node.error());
    Names out;
    // The names come out sorted by their upper-case form but spelled as they were created.
    for (const auto& [folded, child] : (*node)->children) out.push_back(child->name);
    return out;
  });
}

core::Result<std::vector<RegistryValue>> RegistryKey::Values() const {
  if (auto ok = Need(access_, kKeyQueryValue, names_); !ok) return core::Fail(ok.error());
  using List = std::vector<RegistryValue>;
  return store_->Read<List>([&](Tree& tree) -> core::Result<List> {
    auto node = Resolve(tree, view_, names_, id_);
    if (!node) return core::Fail(node.error());
    List out;
    // Copies the data, because the tree is gone once Read returns. The order is the stored one.
    for (const Value& v : (*node)->values) out.push_back(RegistryValue{v.name, v.type, v.data});
    return out;
  });
}

// Goes through Values, so it needs the same query right and also copies the data of the values.
core::Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  auto values = Values();
  if (!values) return core::Fail(values.error());
  std::vector<std::string> out;
  for (const RegistryValue& v : *values) out.push_back(v.name);
  return out;
}

core::Result<RegistryValue> RegistryKey::GetValue(std::string_view name) const {
  if (auto ok = Need(access_, kKeyQueryValue, names_); !ok) return core::Fail(ok.error());
  if (auto ok = ValidValueName(name); !ok) return core::Fail(ok.error());
  return store_->Read<RegistryValue>([&](Tree& tree) -> core::Result<RegistryValue> {
    auto node = Resolve(tree, view_, names_, id_);
    if (!node) return core::Fail(node.error());
    Value* v = (*node)->FindValue(name);
    if (v == nullptr) return core::Fail(ValueError(names_, name, ErrNotFound()));
    return RegistryValue{v->name, v->type, v->data};
  });
}

// Accepts both text types. An expandable text comes back as stored, with nothing in it replaced.
core::Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return core::Fail(v.error());
  if (v->type != ValueType::kString && v->type != ValueType::kExpandString)
    return core::Fail(ValueError(names_, name, ErrWrongType()));
  return StringFromData(v->data);
}

core::Result<uint32_t> RegistryKey::GetDword(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return core::Fail(v.error());
  // The size matters as well as the type: SetValue accepts any length for any type, and the loop
  // below reads exactly four bytes.
  if (v->type != ValueType::kDword || v->data.size() != 4)
    return core::Fail(ValueError(names_, name, ErrWrongType()));
  uint32_t out = 0;
  // The lowest byte is stored first, so reading starts from the last: 78 56 34 12 gives
  // 0x12345678, whatever the byte order of the machine.
  for (int i = 3; i >= 0; --i) out = out << 8 | v->data[i];
  return out;
}

core::Result<uint64_t> RegistryKey::GetQword(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return core::Fail(v.error());
  // As in GetDword, the length has to be checked before the loop reads its eight bytes.
  if (v->type != ValueType::kQword || v->data.size() != 8)
    return core::Fail(ValueError(names_, name, ErrWrongType()));
  uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = out << 8 | v->data[i];
  return out;
}

core::Result<std::vector<std::string>> RegistryKey::GetMultiString(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return core::Fail(v.error());
  if (v->type != ValueType::kMultiString)
    return core::Fail(ValueError(names_, name, ErrWrongType()));
  // "a\0b\0\0": each text closed by a NUL, the list by an empty text.
  std::vector<std::string> out;
  std::string current;
  // For 61 00 62 00 00 the first NUL closes "a", the second closes "b", and the third finds
  // current empty and ends the list. Bytes after that point are ignored.
  for (uint8_t b : v->data) {
    if (b != 0) {
      current.push_back(static_cast<char>(b));
      continue;
    }
    if (current.empty()) break;
    out.push_back(std::move(current));
    // A moved-from string has no guaranteed content, so it is cleared before the next text.
    current.clear();
  }
  // Keeps a last text that lacks its closing NUL: 61 00 62 still gives "a" and "b".
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

core::Status RegistryKey::SetValue(std::string_view name, ValueType type,
                                   std::span<const uint8_t> data) const {
  if (auto ok = Need(access_, kKeySetValue, names_); !ok) return ok;
  if (auto ok = ValidValueName(name); !ok) return ok;
  // The roots are never written to the store, so a value set on one would be lost without notice.
  if (names_.empty()) return core::Fail(KeyError(names_, ErrAccessDenied()));
  // ParseKey applies the same limit on loading. Data beyond it would be saved and then make the
  // store count as corrupt.
  if (data.size() > kMaxValueData)
    return core::Fail(ValueError(names_, name, core::Error::New("value data too large")));
  auto done = store_->Update<bool>([&](Tree& tree) -> core::Result<bool> {
    auto node = Resolve(tree, view_, names_, id_);
    if (!node) return core::Fail(node.error());
    // Overwriting keeps the value's place and its original spelling: setting "PATH" when "Path"
    // exists changes the type and data, but the name stays "Path".
    if (Value* v = (*node)->FindValue(name)) {
      v->type = type;
      v->data.assign(data.begin(), data.end());
    } else {
      (*node)->values.push_back(Value{std::string(name), type, {data.begin(), data.end()}});
    }
    return true;
  });
  if (!done) return core::Fail(done.error());
  return core::Ok();
}

core::Status RegistryKey::SetString(std::string_view name, std::string_view text) const {
  return SetValue(name, ValueType::kString, StringData(text));
}

core::Status RegistryKey::SetExpandString(std::string_view name, std::string_view text) const {
  return SetValue(name, ValueType::kExpandString, StringData(text));
}

core::Status RegistryKey::SetMultiString(std::string_view name,
                                         const std::vector<std::string>& texts) const {
  std::vector<uint8_t> data;
  for (const std::string& t : texts) {
    // An empty text would look like the end of the list to GetMultiString, and a NUL inside a text
    // would split it in two.
    if (t.empty() || t.find('\0') != std::string::npos)
      return core::Fail(ValueError(names_, name, core::Error::New("empty text or NUL in a list")));
    data.insert(data.end(), t.begin(), t.end());
    data.push_back(0);
  }
  // Closes the list: {"a", "b"} becomes 61 00 62 00 00. An empty list is a single 00, which reads
  // back as empty.
  data.push_back(0);
  return SetValue(name, ValueType::kMultiString, data);
}

core::Status RegistryKey::SetDword(std::string_view name, uint32_t value) const {
  uint8_t data[4];
  // Lowest byte first, the reverse of GetDword: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, ValueType::kDword, data);
}

core::Status RegistryKey::SetQword(std::string_view name, uint64_t value) const {
  uint8_t data[8];
  // The same layout over eight bytes, as GetQword expects: the value 1 becomes 01 followed by
  // seven zero bytes.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, ValueType::kQword, data);
}

core::Status RegistryKey::SetBinary(std::string_view name, std::span<const uint8_t> data) const {
  return SetValue(name, ValueType::kBinary, data);
}

core::Status RegistryKey::DeleteValue(std::string_view name) const {
  if (auto ok = Need(access_, kKeySetValue, names_); !ok) return ok;
  if (auto ok = ValidValueName(name); !ok) return ok;
  auto done = store_->Update<bool>([&](Tree& tree) -> core::Result<bool> {
    auto node = Resolve(tree, view_, names_, id_);
    if (!node) return core::Fail(node.error());
    auto& values = (*node)->values;
    const std::string folded = UpperCase(name);
    // Searches by folded name as FindValue does, but needs an iterator for erase.
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const Value& v) { return UpperCase(v.name) == folded; });
    // Deleting a missing value is an error, and so Update leaves the files alone.
    if (it == values.end()) return core::Fail(ValueError(names_, name, ErrNotFound()));
    values.erase(it);
    return true;
  });
  if (!done) return core::Fail(done.error());
  return core::Ok();
}

core::Result<RegistryKey> RegistryKey::OpenSubkey(std::string_view path, uint32_t access) const {
  // The handle's own id goes along, so opening below a key that has since been deleted fails with
  // ErrKeyDeleted, even if a new key has taken its path.
  return RegistryOps::Open(store_, {view_, names_, id_}, path, access);
}

core::Result<CreatedKey> RegistryKey::CreateSubkey(std::string_view path, uint32_t access,
                                                   KeyOptions options) const {
  // The right to create subkeys is needed even when the key already exists and would merely be
  // opened.
  if (auto ok = Need(access_, kKeyCreateSubKey, names_); !ok) return core::Fail(ok.error());
  return RegistryOps::Create(store_, {view_, names_, id_}, path, access, options);
}

core::Status RegistryKey::DeleteSubkey(std::string_view path) const {
  // A handle cannot delete its own key. Caught here, an empty path is reported as an invalid name,
  // where Delete would answer with a denied access.
  if (path.empty()) return core::Fail(KeyError(names_, ErrInvalidName()));
  return RegistryOps::Delete(store_, {view_, names_, id_}, path, false);
}

core::Status RegistryKey::DeleteSubtree(std::string_view path) const {
  if (path.empty()) return core::Fail(KeyError(names_, ErrInvalidName()));
  // Removes the key at path and all keys below it; the handle's own key stays.
  return RegistryOps::Delete(store_, {view_, names_, id_}, path, true);
}

}  // namespace movra::platform
