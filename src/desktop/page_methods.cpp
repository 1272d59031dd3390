#include "desktop/page_methods.h"

#include <string>

namespace movra::desktop {

namespace {

core::Result<core::Json> Done(const core::Status& st) {
  if (!st) return core::Fail(st.error());
  return core::Json();
}

}  // namespace

core::Json SettingsJson(const workspace::WorkspaceSettings& s) {
  return core::Json{{"serverAddress", s.serverAddress},
                    {"transportPolicy", s.transportPolicy},
                    {"theme", s.theme},
                    {"language", s.language},
                    {"manualAccept", s.manualAccept},
                    {"maxConnections", s.maxConnections},
                    {"autoStart", s.autoStart},
                    {"logLevel", s.logLevel}};
}

core::Result<workspace::WorkspaceSettings> SettingsFromJson(const core::Json& value,
                                                            workspace::WorkspaceSettings base) {
  const auto invalid = [] { return core::Fail(std::string(workspace::kInvalidSettings)); };
  if (!value.is_object()) return invalid();
  struct Text {
    const char* key;
    std::string* out;
  } texts[] = {{"serverAddress", &base.serverAddress},
               {"transportPolicy", &base.transportPolicy},
               {"theme", &base.theme},
               {"language", &base.language},
               {"logLevel", &base.logLevel}};
  for (const auto& t : texts) {
    const core::Json* v = core::JsonFind(value, t.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return invalid();
    *t.out = v->get<std::string>();
  }
  struct Flag {
    const char* key;
    bool* out;
  } flags[] = {{"manualAccept", &base.manualAccept}, {"autoStart", &base.autoStart}};
  for (const auto& f : flags) {
    const core::Json* v = core::JsonFind(value, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) return invalid();
    *f.out = v->get<bool>();
  }
  if (const core::Json* v = core::JsonFind(value, "maxConnections"); v && !v->is_null()) {
    auto n = core::JsonUint(*v, UINT32_MAX);
    if (!n) return invalid();
    base.maxConnections = static_cast<uint32_t>(*n);
  }
  return base;
}

core::Json SharePreferenceJson(const workspace::SharePreference& p) {
  return core::Json{{"requiresPassword", p.requiresPassword}, {"password", p.password}};
}

core::Status BindService(Bridge& bridge, workspace::WorkspaceService& service) {
  auto* s = &service;
  using Ctx = const core::Context&;
  using Args = const core::Json&;
  const std::pair<std::string_view, Bridge::MethodFunc> methods[] = {
      {"GetSettings",
       [s](Ctx, Args) -> core::Result<core::Json> { return SettingsJson(s->GetSettings()); }},
      {"SaveSettings",
       [s](Ctx, Args args) -> core::Result<core::Json> {
         auto settings = SettingsFromJson(args[0], s->GetSettings());
         if (!settings) return core::Fail(settings.error());
         return Done(s->SaveSettings(std::move(*settings)));
       }},
      {"GetSharePreference",
       [s](Ctx, Args) -> core::Result<core::Json> {
         return SharePreferenceJson(s->GetSharePreference());
       }},
      {"SetRemoteOnlyOnline",
       [s](Ctx, Args args) -> core::Result<core::Json> {
         return Done(s->SetRemoteOnlyOnline(args[0].get<std::string>(), args[1].get<bool>()));
       }},
  };
  for (const auto& [name, fn] : methods) {
    if (auto st = bridge.Bind(name, fn); !st) return st;
  }
  return core::Ok();
}

}  // namespace movra::desktop
