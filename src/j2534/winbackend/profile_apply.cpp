#include "j2534/winbackend/profile_apply.h"

#include <map>
#include <vector>

#include "j2534/winbackend/message.h"
#include "platform/casefold.h"

namespace movra::winbackend {
namespace {

using j2534::RegistryProfile;
using platform::RegistryKey;
using platform::RegistryView;
using platform::ValueType;

constexpr RegistryView k64 = RegistryView::k64;
constexpr uint32_t kReadAccess = platform::kKeyRead;
constexpr uint32_t kWriteAccess = platform::kKeyRead | platform::kKeyWrite | platform::kKeyDelete;
constexpr size_t kMaxProfileStringData = 1024;
constexpr std::string_view kDiCEPrefix = "DiCE-";
constexpr std::string_view kDiCEMovraPrefix = "DiCE-Movra-";

bool SameName(std::string_view a, std::string_view b) {
  return platform::UpperCase(a) == platform::UpperCase(b);
}

bool IgnoreNotFound(const core::Status& st) { return st || st.error().Is(platform::ErrNotFound()); }

// A recorded profile is applied only in the DiCE form; every other profile means generic.
const RegistryProfile* Applicable(const RegistryProfile* wanted) {
  return wanted != nullptr && wanted->IsDiCE() && !wanted->RegistryKey.empty() ? wanted : nullptr;
}

const RegistryProfile* ProfileOf(const RegistryProfileState& state) {
  return state.Profile ? &*state.Profile : nullptr;
}

bool MirrorForm(const RegistryProfileState& s) {
  return s.Profile && !s.DiCE && !s.Profile->RegistryKey.empty();
}
bool LegacyForm(const RegistryProfileState& s) {
  return s.Profile && !s.DiCE && s.Profile->RegistryKey.empty();
}

bool SameRegistryProfile(const RegistryProfile* a, const RegistryProfile* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->EncodeJson() == b->EncodeJson();
}

bool DwordIs(const RegistryKey& key, std::string_view name, uint32_t want) {
  auto value = key.GetValue(name);
  if (!value || value->type != ValueType::kDword || value->data.size() != 4) return false;
  auto dword = key.GetDword(name);
  return dword && *dword == want;
}

// ---- The values of a DiCE profile -------------------------------------------------------------

struct NamedDword {
  std::string name;
  uint32_t value;
};

// The entry's DWORDs: the protocol values at 1, overlaid with the profile's values (names in
// lower case; DiCECompatible is written last, separately).
std::vector<NamedDword> ParentDwords(const RegistryProfile& p) {
  std::vector<NamedDword> out;
  std::map<std::string, size_t> index;  // lower-case name -> position
  for (std::string_view protocol : kProtocolValues) {
    index[platform::LowerCase(protocol)] = out.size();
    out.push_back({std::string(protocol), 1});
  }
  for (const auto& [name, value] : p.Values) {
    const std::string lower = platform::LowerCase(name);
    if (lower == platform::LowerCase(kDiCECompatibleValue)) continue;
    if (auto it = index.find(lower); it != index.end()) {
      out[it->second].value = value;
    } else {
      index[lower] = out.size();
      out.push_back({lower, value});
    }
  }
  return out;
}

j2534::RegistryStrings ParentStrings(const RegistryProfile& p) {
  j2534::RegistryStrings out;
  for (const auto& [name, text] : p.Strings)
    if (!SameName(name, "Name") && !SameName(name, "Vendor")) out[name] = text;
  out["Name"] = std::string(kVirtualName);
  out["Vendor"] = std::string(kVirtualName);
  return out;
}

j2534::RegistryStrings DiCEChildStrings(const RegistryProfile& p) {
  j2534::RegistryStrings out;
  for (const auto& [name, text] : p.DeviceStrings)
    if (!SameName(name, "Name")) out[name] = text;
  std::string name = p.Name;
  if (name.starts_with(kDiCEPrefix) && name.size() > kDiCEPrefix.size())
    name = std::string(kDiCEMovraPrefix) + name.substr(kDiCEPrefix.size());
  out["Name"] = name;
  return out;
}

bool DwordsMatch(const RegistryKey& key, const std::vector<NamedDword>& dwords) {
  for (const auto& d : dwords)
    if (!DwordIs(key, d.name, d.value)) return false;
  return true;
}
bool DwordsMatch(const RegistryKey& key, const j2534::RegistryDWORDs& dwords) {
  for (const auto& [name, value] : dwords)
    if (!DwordIs(key, name, value)) return false;
  return true;
}
bool StringsMatch(const RegistryKey& key, const j2534::RegistryStrings& strings) {
  for (const auto& [name, text] : strings)
    if (!RegistryStringIs(key, name, text)) return false;
  return true;
}

// ---- Recorded state ---------------------------------------------------------------------------

core::Result<RegistryProfileState> ReadRegistryProfileState(const RegistryKey& entry) {
  auto text = RegistryString(entry, kProfileStateValue);
  if (!text) {
    if (text.error().Is(platform::ErrNotFound())) return RegistryProfileState{};
    return core::Fail(text.error());
  }
  auto state = RegistryProfileState::DecodeJson(*text);
  if (!state) return core::Fail(Wrap(kErrReadStateFormat, state.error()));
  if (auto st = j2534::Validate(ProfileOf(*state)); !st) return core::Fail(st.error());
  return state;
}

core::Status WriteRegistryProfileState(const RegistryKey& entry,
                                       const RegistryProfileState& state) {
  if (!state.Profile) {
    auto st = entry.DeleteValue(kProfileStateValue);
    return IgnoreNotFound(st) ? core::Ok() : st;
  }
  return entry.SetString(kProfileStateValue, state.EncodeJson());
}

// ---- Opening the program's entry --------------------------------------------------------------

struct OpenedEntry {
  RegistryKey key;
  RegistryProfileState state;
};

core::Status RequireLocalVirtualDLL(const InstallEnv& env, const RegistryKey& entry) {
  auto library = VirtualLibraryPath(env);
  if (!library) return core::Fail(library.error());
  auto value = entry.GetValue("FunctionLibrary");
  if (!value || value->type != ValueType::kString ||
      CleanPath(platform::StringFromData(value->data)) != library->string())
    return core::Fail(std::string(kErrRepairFirst));
  return core::Ok();
}

core::Result<std::optional<OpenedEntry>> OpenInstalledRegistryProfile(const InstallEnv& env,
                                                                      uint32_t access,
                                                                      bool strict) {
  auto key = env.machine.registry.OpenKey(k64, kVirtualEntryKey, access);
  if (!key) {
    if (!strict && key.error().Is(platform::ErrNotFound())) return std::optional<OpenedEntry>();
    return core::Fail(Wrap(kErrOpenEntryFormat, key.error()));
  }
  if (!RegistryStringIs(*key, kOwnerValue, kOwnerMarker)) {
    if (strict) return core::Fail(std::string(kErrEntryNotOwned));
    return std::optional<OpenedEntry>();
  }
  if (strict) {
    if (auto st = RequireLocalVirtualDLL(env, *key); !st) return core::Fail(st.error());
  }
  auto state = ReadRegistryProfileState(*key);
  if (!state) return core::Fail(state.error());
  return std::optional<OpenedEntry>(OpenedEntry{std::move(*key), std::move(*state)});
}

// ---- Removal checks and the older mirror keys -------------------------------------------------

bool DeviceMarked(const RegistryKey& key) {
  return RegistryStringIs(key, kDeviceOwnerValue, kOwnerMarker);
}

// Ok when the key carries the device marker and has no subkeys of its own.
core::Result<bool> OwnedLeaf(const RegistryKey& key) {
  auto info = key.Info();
  if (!info) return core::Fail(info.error());
  return DeviceMarked(key) && info->subkeys == 0;
}

core::Status CheckRegistryProfileRemoval(const RegistryKey& entry,
                                         const RegistryProfileState& state) {
  auto names = KeyNames(entry);
  if (!names) return core::Fail(names.error());
  for (const std::string& name : *names) {
    const bool recorded =
        state.Profile && !MirrorForm(state) && SameName(name, state.Profile->DeviceKey);
    if (!recorded) return core::Fail(Fill(kErrUnknownSubkeyFormat, {name}));
    auto sub = entry.OpenSubkey(name, kReadAccess);
    if (!sub) return core::Fail(sub.error());
    auto owned = OwnedLeaf(*sub);
    if (!owned) return core::Fail(owned.error());
    if (!*owned) return core::Fail(Fill(kErrForeignDeviceSubkeyFormat, {name}));
  }
  return core::Ok();
}

core::Result<std::optional<RegistryKey>> OpenRegistryMirror(const RegistryKey& parent,
                                                            const RegistryProfile* p,
                                                            uint32_t access) {
  if (p == nullptr || p->RegistryKey.empty()) return std::optional<RegistryKey>();
  auto mirror = parent.OpenSubkey(p->RegistryKey, access);
  if (!mirror) {
    if (mirror.error().Is(platform::ErrNotFound())) return std::optional<RegistryKey>();
    return core::Fail(mirror.error());
  }
  if (!RegistryStringIs(*mirror, kMirrorOwnerValue, kOwnerMarker))
    return std::optional<RegistryKey>();
  return std::optional<RegistryKey>(std::move(*mirror));
}

core::Result<std::optional<std::string>> OwnedMirrorChild(const RegistryKey& mirror) {
  auto names = KeyNames(mirror);
  if (!names) return core::Fail(names.error());
  if (names->empty()) return std::optional<std::string>();
  if (names->size() > 1) return core::Fail(std::string(kErrMirrorChildrenUnknown));
  const std::string& name = names->front();
  auto child = mirror.OpenSubkey(name, kReadAccess);
  if (!child) return core::Fail(child.error());
  auto owned = OwnedLeaf(*child);
  if (!owned) return core::Fail(owned.error());
  if (!*owned) return core::Fail(Fill(kErrMirrorChildForeignFormat, {name}));
  return std::optional<std::string>(name);
}

core::Result<std::optional<std::string>> RecordedMirrorChild(const RegistryKey& mirror,
                                                             std::string_view device_key) {
  auto child = OwnedMirrorChild(mirror);
  if (!child) return child;
  if (*child && !SameName(**child, device_key))
    return core::Fail(Fill(kErrMirrorChildUnrecordedFormat, {**child}));
  return child;
}

core::Status CheckRegistryMirrorRemoval(const RegistryKey& parent, const RegistryProfile* p) {
  auto mirror = OpenRegistryMirror(parent, p, kReadAccess);
  if (!mirror) return core::Fail(mirror.error());
  if (!*mirror) return core::Ok();
  auto child = RecordedMirrorChild(**mirror, p->DeviceKey);
  if (!child) return core::Fail(child.error());
  return core::Ok();
}

core::Status RemoveRegistryMirror(const RegistryKey& parent, const RegistryProfile* p) {
  auto mirror = OpenRegistryMirror(parent, p, kWriteAccess);
  if (!mirror) return core::Fail(mirror.error());
  if (!*mirror) return core::Ok();
  auto child = RecordedMirrorChild(**mirror, p->DeviceKey);
  if (!child) return core::Fail(child.error());
  if (*child) {
    if (auto st = (*mirror)->DeleteSubkey(**child); !IgnoreNotFound(st)) return st;
  }
  if (auto st = parent.DeleteSubkey(p->RegistryKey); !IgnoreNotFound(st)) return st;
  return core::Ok();
}

// ---- Matching ---------------------------------------------------------------------------------

bool InstalledRegistryProfileMatches(const RegistryKey& entry, const RegistryProfileState& state,
                                     const RegistryProfile* target) {
  if (state.Updating || state.DiCE != (target != nullptr) ||
      !SameRegistryProfile(ProfileOf(state), target))
    return false;
  if (target == nullptr)
    return DwordIs(entry, kDiCECompatibleValue, 0) && BaselineRegistrationComplete(entry);
  if (!DwordIs(entry, kDiCECompatibleValue, 1) || !CheckRegistryProfileRemoval(entry, state) ||
      !DwordsMatch(entry, ParentDwords(*target)) || !StringsMatch(entry, ParentStrings(*target)))
    return false;
  if (target->DeviceKey.empty()) return true;
  auto child = entry.OpenSubkey(target->DeviceKey, kReadAccess);
  return child && DwordsMatch(*child, target->DeviceValues) &&
         StringsMatch(*child, DiCEChildStrings(*target));
}

bool LegacyProfileMatchesRegistry(const RegistryKey& entry, const RegistryProfile& p) {
  if (!(RegistryStringIs(entry, "Name", kVirtualName) || RegistryStringIs(entry, "Name", p.Name)) ||
      !RegistryStringIs(entry, "Vendor", p.Vendor) || !DwordsMatch(entry, p.Values))
    return false;
  for (std::string_view protocol : kProtocolValues) {
    bool named = false;
    for (const auto& [name, value] : p.Values) named = named || SameName(name, protocol);
    if (named) continue;
    auto value = entry.GetValue(protocol);
    if (value || !value.error().Is(platform::ErrNotFound())) return false;
  }
  if (p.DeviceKey.empty()) return true;
  auto child = entry.OpenSubkey(p.DeviceKey, kReadAccess);
  return child && DeviceMarked(*child) && DwordsMatch(*child, p.DeviceValues) &&
         StringsMatch(*child, p.DeviceStrings);
}

// ---- Changing the entry -----------------------------------------------------------------------

core::Status RestoreGenericRegistry(const RegistryKey& entry) {
  if (auto st = entry.SetString("Name", kVirtualName); !st) return st;
  if (auto st = entry.SetString("Vendor", kVirtualName); !st) return st;
  for (std::string_view protocol : kProtocolValues)
    if (auto st = entry.SetDword(protocol, 1); !st) return st;
  return entry.SetDword(kDiCECompatibleValue, 0);
}

core::Status ClearRegistryProfile(const RegistryKey& parent, const RegistryKey& entry,
                                  const RegistryProfileState& state) {
  const RegistryProfile* p = ProfileOf(state);
  if (p == nullptr) return core::Ok();
  if (auto st = WriteRegistryProfileState(entry, {*p, true, state.DiCE}); !st) return st;
  if (MirrorForm(state)) {
    if (auto st = RemoveRegistryMirror(parent, p); !st) return st;
  } else {
    if (!p->DeviceKey.empty()) {
      auto child = entry.OpenSubkey(p->DeviceKey, kReadAccess);
      if (child && DeviceMarked(*child)) {
        if (auto st = entry.DeleteSubkey(p->DeviceKey); !IgnoreNotFound(st)) return st;
      } else if (!child && !child.error().Is(platform::ErrNotFound())) {
        return core::Fail(child.error());
      }
    }
    for (const auto& [name, value] : p->Values)
      if (auto st = entry.DeleteValue(name); !IgnoreNotFound(st)) return st;
    for (const auto& [name, text] : p->Strings)
      if (auto st = entry.DeleteValue(name); !IgnoreNotFound(st)) return st;
    if (auto st = RestoreGenericRegistry(entry); !st) return st;
  }
  return WriteRegistryProfileState(entry, {});
}

core::Status WriteDiCERegistryChild(const RegistryKey& entry, const RegistryProfile& t) {
  auto created = entry.CreateSubkey(t.DeviceKey, kWriteAccess);
  if (!created) return core::Fail(created.error());
  if (created->disposition != platform::Disposition::kCreatedNew)
    return core::Fail(Fill(kErrDeviceSubkeyExistsFormat, {t.DeviceKey}));
  const RegistryKey& child = created->key;
  if (auto st = child.SetString(kDeviceOwnerValue, kOwnerMarker); !st) {
    auto deleted = entry.DeleteSubkey(t.DeviceKey);
    if (!deleted) return core::Fail(core::Error::Join({st.error(), deleted.error()}));
    return st;
  }
  for (const auto& [name, value] : t.DeviceValues)
    if (auto st = child.SetDword(name, value); !st) return st;
  for (const auto& [name, text] : DiCEChildStrings(t))
    if (auto st = child.SetString(name, text); !st) return st;
  return core::Ok();
}

core::Status WriteDiCERegistryProfile(const RegistryKey& entry, const RegistryProfile& t) {
  for (const auto& d : ParentDwords(t))
    if (auto st = entry.SetDword(d.name, d.value); !st) return st;
  for (const auto& [name, text] : ParentStrings(t))
    if (auto st = entry.SetString(name, text); !st) return st;
  if (!t.DeviceKey.empty()) {
    if (auto st = WriteDiCERegistryChild(entry, t); !st) return st;
  }
  return entry.SetDword(kDiCECompatibleValue, 1);
}

core::Status ReplaceInstalledRegistryProfile(const RegistryKey& parent, const RegistryKey& entry,
                                             const RegistryProfileState& state,
                                             const RegistryProfile* wanted) {
  const RegistryProfile* target = Applicable(wanted);
  if (InstalledRegistryProfileMatches(entry, state, target)) return core::Ok();
  if (target != nullptr) {
    if (auto st = CheckRegistryProfileRemoval(entry, state); !st) return st;
  }
  // The target may point into `state`; keep a copy across the clearing.
  const std::optional<RegistryProfile> t =
      target ? std::optional<RegistryProfile>(*target) : std::nullopt;
  if (auto st = ClearRegistryProfile(parent, entry, state); !st) return st;
  if (auto st = RestoreGenericRegistry(entry); !st) return st;
  if (!t) return core::Ok();
  const RegistryProfileState writing{*t, true, true};
  if (auto st = WriteRegistryProfileState(entry, writing); !st) return st;
  if (auto st = WriteDiCERegistryProfile(entry, *t); !st) {
    auto undone = ClearRegistryProfile(parent, entry, writing);
    if (!undone) return core::Fail(core::Error::Join({st.error(), undone.error()}));
    return st;
  }
  return WriteRegistryProfileState(entry, {*t, false, true});
}

core::Result<RegistryKey> OpenParent(const InstallEnv& env, uint32_t access) {
  return env.machine.registry.OpenKey(k64, kPassThru0404Key, access);
}

// ---- Reading a vendor's profile ---------------------------------------------------------------

core::Result<std::string> ReadProfileString(const RegistryKey& key, std::string_view name) {
  auto value = key.GetValue(name);
  if (!value) return core::Fail(value.error());
  if (value->type != ValueType::kString || value->data.size() > kMaxProfileStringData)
    return core::Fail(std::string(kErrInvalidRegistryString));
  std::string text = platform::StringFromData(value->data);
  if (text.size() > j2534::kMaxRegistryTextBytes)
    return core::Fail(std::string(kErrInvalidRegistryString));
  return text;
}

core::Status ReadRegistryProfileValues(const RegistryKey& key, j2534::RegistryDWORDs& dwords,
                                       j2534::RegistryStrings& strings,
                                       bool (*string_rule)(std::string_view)) {
  auto names = key.ValueNames();
  if (!names) return core::Fail(names.error());
  for (const std::string& name : *names) {
    if (j2534::RegistryDWORDName(name)) {
      auto value = key.GetValue(name);
      if (value && value->type == ValueType::kDword && value->data.size() == 4) {
        if (auto dword = key.GetDword(name)) {
          dwords[name] = *dword;
          continue;
        }
      }
    }
    if (!string_rule(name)) continue;
    if (auto text = ReadProfileString(key, name)) strings[name] = *text;
  }
  return core::Ok();
}

}  // namespace

std::string RegistryProfileState::EncodeJson() const {
  core::Json out = core::Json::object();
  out["profile"] = Profile ? Profile->ToJson() : core::Json(nullptr);
  if (Updating) out["updating"] = true;
  if (DiCE) out["dice"] = true;
  return core::DumpJson(out);
}

core::Result<RegistryProfileState> RegistryProfileState::DecodeJson(std::string_view text) {
  auto json = core::ParseJson(text);
  if (!json) return core::Fail(json.error());
  if (!json->is_object()) return core::Fail("json: registry profile state is not an object");
  RegistryProfileState state;
  if (const core::Json* p = core::JsonFind(*json, "profile"); p != nullptr && !p->is_null()) {
    auto profile = RegistryProfile::FromJson(*p);
    if (!profile) return core::Fail(profile.error());
    state.Profile = std::move(*profile);
  }
  for (auto [key, flag] :
       {std::pair{"updating", &state.Updating}, std::pair{"dice", &state.DiCE}}) {
    const core::Json* v = core::JsonFind(*json, key);
    if (v == nullptr || v->is_null()) continue;
    auto b = core::JsonBool(*v);
    if (!b) return core::Fail(b.error());
    *flag = *b;
  }
  return state;
}

core::Result<std::optional<RegistryProfile>> ReadRegistryProfile(const MachineEnv& env,
                                                                 const Driver& driver) {
  if (driver.API != kAPI0404 || driver.registryKey.empty()) return std::optional<RegistryProfile>();
  const RegistryView view = driver.RegistryView == kArchX86 ? RegistryView::k32 : k64;
  auto vendor =
      OpenKey(env, view, std::string(kPassThru0404Key) + "\\" + driver.registryKey, kReadAccess);
  if (!vendor) return core::Fail(vendor.error());
  auto library = RegistryString(*vendor, "FunctionLibrary");
  if (!library || VendorPath(env, *library, platform::RegistryViewName(view)) != driver.Path)
    return core::Fail(std::string(kErrVendorDLLChanged));
  const bool dice = IsDiCERegistryKey(*vendor);
  if (dice && driver.deviceKey.empty()) return core::Fail(std::string(kErrVendorDiCEChanged));

  RegistryProfile p;
  p.Name = driver.Name;
  p.Vendor = driver.Vendor;
  p.RegistryKey = driver.registryKey;
  p.DeviceKey = driver.deviceKey;
  if (auto st =
          ReadRegistryProfileValues(*vendor, p.Values, p.Strings, j2534::RegistryRootStringName);
      !st)
    return core::Fail(st.error());
  if (dice) {
    std::erase_if(p.Values, [](const auto& v) { return SameName(v.first, kDiCECompatibleValue); });
    p.Values[std::string(kDiCECompatibleValue)] = 1;
  }
  if (!driver.deviceKey.empty()) {
    auto device = vendor->OpenSubkey(driver.deviceKey, kReadAccess);
    if (!device) return core::Fail(device.error());
    if (dice) {
      auto name = RegistryString(*device, "Name");
      if (!name || *name != driver.Name)
        return core::Fail(std::string(kErrVendorDeviceNameChanged));
    }
    if (auto st = ReadRegistryProfileValues(*device, p.DeviceValues, p.DeviceStrings,
                                            j2534::RegistryDeviceStringName);
        !st)
      return core::Fail(st.error());
  } else if (auto name = ReadProfileString(*vendor, "Name"); name && !TrimSpace(*name).empty()) {
    p.DisplayName = *name;
  }
  if (auto st = p.Validate(); !st) return core::Fail(st.error());
  return std::optional<RegistryProfile>(std::move(p));
}

core::Status ApplyRegistryProfile(const InstallEnv& env, const RegistryProfile* profile) {
  if (auto st = j2534::Validate(profile); !st) return st;
  return UpdateInstalledRegistryProfile(env, profile, false);
}

core::Status UpdateInstalledRegistryProfile(const InstallEnv& env, const RegistryProfile* wanted,
                                            bool refresh) {
  const bool strict = Applicable(wanted) != nullptr;
  auto opened = OpenInstalledRegistryProfile(env, kReadAccess, strict);
  if (!opened) return core::Fail(opened.error());
  if (!*opened) return core::Ok();
  if (refresh) {
    if (!RequireLocalVirtualDLL(env, (*opened)->key)) return core::Ok();
    wanted = ProfileOf((*opened)->state);
  }
  if (InstalledRegistryProfileMatches((*opened)->key, (*opened)->state, Applicable(wanted)))
    return core::Ok();
  // What was wanted may live in the state read so far; keep it across the second read.
  const std::optional<RegistryProfile> first_wanted =
      wanted ? std::optional<RegistryProfile>(*wanted) : std::nullopt;
  opened->reset();

  auto change = BeginRegistrationChange(env);
  if (!change) return core::Fail(change.error());
  auto entry = OpenInstalledRegistryProfile(env, kWriteAccess, strict);
  if (!entry) return core::Fail(entry.error());
  if (!*entry) return core::Ok();
  const RegistryProfile* target = first_wanted ? &*first_wanted : nullptr;
  if (refresh) {
    if (!RequireLocalVirtualDLL(env, (*entry)->key)) return core::Ok();
    target = ProfileOf((*entry)->state);
  }
  auto parent = OpenParent(env, kWriteAccess);
  if (!parent) return core::Fail(parent.error());
  return ReplaceInstalledRegistryProfile(*parent, (*entry)->key, (*entry)->state, target);
}

bool VirtualRegistrationComplete(const RegistryKey& entry) {
  auto state = ReadRegistryProfileState(entry);
  if (!state) return false;
  if (state->Profile && state->DiCE)
    return InstalledRegistryProfileMatches(entry, *state, ProfileOf(*state));
  if (LegacyForm(*state))
    return !state->Updating && LegacyProfileMatchesRegistry(entry, *state->Profile);
  return BaselineRegistrationComplete(entry);
}

core::Status RestoreInstalledRegistryProfile(const InstallEnv& env, bool keep) {
  auto entry = OpenInstalledRegistryProfile(env, kWriteAccess, false);
  if (!entry) return core::Fail(entry.error());
  if (!*entry) return core::Ok();
  auto parent = OpenParent(env, kWriteAccess);
  if (!parent) return core::Fail(parent.error());
  const RegistryProfile* target = keep ? ProfileOf((*entry)->state) : nullptr;
  return ReplaceInstalledRegistryProfile(*parent, (*entry)->key, (*entry)->state, target);
}

core::Status CheckInstalledRegistryProfileRemoval(const InstallEnv& env) {
  auto entry = env.machine.registry.OpenKey(k64, kVirtualEntryKey, kReadAccess);
  if (!entry) {
    if (entry.error().Is(platform::ErrNotFound())) return core::Ok();
    return core::Fail(entry.error());
  }
  if (!RegistryStringIs(*entry, kOwnerValue, kOwnerMarker))
    return core::Fail(std::string(kErrEntryNotOwned));
  auto state = ReadRegistryProfileState(*entry);
  if (!state) return core::Fail(state.error());
  if (auto st = CheckRegistryProfileRemoval(*entry, *state); !st) return st;
  if (MirrorForm(*state)) {
    auto parent = OpenParent(env, kReadAccess);
    if (!parent) return core::Fail(parent.error());
    return CheckRegistryMirrorRemoval(*parent, ProfileOf(*state));
  }
  return core::Ok();
}

}  // namespace movra::winbackend
