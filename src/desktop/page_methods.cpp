/*
 * Translates between the page's JSON and the workspace service. BindService registers one small
 * function per method name; each reads its positional arguments, calls the service and turns the
 * outcome into JSON or an error. Calls without a value go through Done and answer null, while
 * lists and records go through ToJson or the converters here. Where a password or code passes
 * through a local record or string, the result is built first and the local copy wiped afterwards.
 * The functions keep a bare pointer to the service, so it has to live as long as they can be
 * called.
 */
#include "desktop/page_methods.h"

#include <string>
#include <vector>

#include "core/secure_zero.h"
#include "workspace/page_records.h"

namespace movra::desktop {

namespace {

// Success becomes a JSON null, which tells the page that the call worked and has nothing to
// return; a failure keeps the service's error.
core::Result<core::Json> Done(const core::Status& st) {
  if (!st) return core::Fail(st.error());
  return core::Json();
}

// A page record read by parse and handed to call; a record of the wrong shape never reaches it.
// The secrets a page record carries, wiped once the call is done with them.
template <class Record>
void WipeRecord(Record& r) {
  // Each test is settled when the template is instantiated, so one function serves records with
  // different members and a missing one costs nothing. A secret under another name is not wiped
  // until a line for it is added here.
  if constexpr (requires { r.password; }) core::SecureZero(r.password);
  if constexpr (requires { r.newPassword; }) core::SecureZero(r.newPassword);
  if constexpr (requires { r.verificationCode; }) core::SecureZero(r.verificationCode);
}

// `parse` gives a result holding the record and `call` takes that record and returns a status.
// `call` has to be finished with the record when it returns, since the wipe follows at once.
template <class Parse, class Call>
core::Result<core::Json> WithRecord(const core::Json& value, Parse parse, Call call) {
  auto record = parse(value);
  // A failed parse returns before `call`, so the service sees only records that were read
  // completely.
  if (!record) return core::Fail(record.error());
  // The outcome is kept in a variable rather than returned directly, so that the wipe runs on
  // success and on failure alike.
  auto result = Done(call(*record));
  WipeRecord(*record);
  return result;
}

}  // namespace

// The keys must stay the same as those SettingsFromJson looks up. A key renamed on one side only
// would be ignored as unknown on the way back, and the page's change would be lost without an
// error.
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

// `base` is taken by value and changed in place. A failure halfway through drops that copy, so the
// caller never receives a partly overlaid record. Only the JSON types and the range of
// maxConnections are checked here: a theme of "purple" passes.
core::Result<workspace::WorkspaceSettings> SettingsFromJson(const core::Json& value,
                                                            workspace::WorkspaceSettings base) {
  const auto invalid = [] { return core::Fail(std::string(workspace::kInvalidSettings)); };
  if (!value.is_object()) return invalid();
  // The table ties each key to the member it fills. The pointers lead into the local `base`, so
  // they are good only within this function. A new text setting needs a line here and one in
  // SettingsJson.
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
    // Absent and null both mean "keep what base has": with a base theme of "dark", {"theme":null}
    // leaves "dark". A text is therefore cleared by sending "", not null.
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
    // The upper bound makes the cast below lossless: 4294967295 still fits, while 4294967296, -1
    // and 1.5 give no number and fail the whole record.
    auto n = core::JsonUint(*v, UINT32_MAX);
    if (!n) return invalid();
    base.maxConnections = static_cast<uint32_t>(*n);
  }
  return base;
}

// The password goes into the JSON as plain text, because the page is to have it. This makes a
// second copy, so the caller wipes the one in its own record.
core::Json SharePreferenceJson(const workspace::SharePreference& p) {
  return core::Json{{"requiresPassword", p.requiresPassword}, {"password", p.password}};
}

// Serves both GetRelayDiagnostics and GetNetworkStatus, so a change of keys reaches the page
// through both. An empty list gives [], not null.
core::Json RelayDiagnosticsJson(const std::vector<workspace::RelayDiagnostic>& list) {
  core::Json out = core::Json::array();
  for (const auto& d : list) {
    out.push_back(core::Json{{"nodeId", d.nodeId},
                             {"name", d.name},
                             {"region", d.region},
                             {"protocol", d.protocol},
                             {"rtt", d.rtt},
                             {"jitter", d.jitter},
                             {"packetLoss", d.packetLoss},
                             {"reachable", d.reachable},
                             {"samples", d.samples},
                             {"measuredAt", workspace::PageTime(d.measuredAt)}});
  }
  return out;
}

// Unlike the settings, a share request has no base: it starts from a default ShareConfig, so a
// member that is absent or null takes the default and not the value of an earlier share.
core::Result<workspace::ShareConfig> ShareConfigFromJson(const core::Json& value) {
  const auto invalid = [] { return core::Fail(std::string(workspace::kInvalidShareConfig)); };
  if (!value.is_object()) return invalid();
  workspace::ShareConfig c;
  struct Text {
    const char* key;
    std::string* out;
  } texts[] = {{"networkAdapterId", &c.networkAdapterId},
               {"j2534DeviceId", &c.j2534DeviceId},
               {"password", &c.password}};
  for (const auto& t : texts) {
    const core::Json* v = core::JsonFind(value, t.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return invalid();
    *t.out = v->get<std::string>();
  }
  if (const core::Json* v = core::JsonFind(value, "manualAccept"); v && !v->is_null()) {
    if (!v->is_boolean()) return invalid();
    c.manualAccept = v->get<bool>();
  }
  if (const core::Json* v = core::JsonFind(value, "maxConnections"); v && !v->is_null()) {
    // The same bound as for the settings, so that the cast to 32 bits cannot cut off higher
    // digits.
    auto n = core::JsonUint(*v, UINT32_MAX);
    if (!n) return invalid();
    c.maxConnections = static_cast<uint32_t>(*n);
  }
  return c;
}

core::Status BindService(Bridge& bridge, workspace::WorkspaceService& service) {
  // The functions below outlive this call, so they capture the pointer by value. Capturing the
  // reference parameters or `[&]` at this level would leave them with dangling names.
  auto* s = &service;
  using Ctx = const core::Context&;
  using Args = const core::Json&;
  // A list that comes with its error: the error when there is one, else the list.
  const auto listed = [](const auto& result) -> core::Result<core::Json> {
    // The service returns a pair here. With an error the list is dropped even when it has entries,
    // as an answer to the page is either a value or an error.
    if (!result.second) return core::Fail(result.second.error());
    return workspace::ToJson(result.first);
  };
  // For calls that return a result holding the value. Like `listed` it captures nothing, so the
  // functions below can keep copies of it.
  const auto json = [](const auto& result) -> core::Result<core::Json> {
    if (!result) return core::Fail(result.error());
    return workspace::ToJson(*result);
  };
  // Each entry pairs the name the page calls with its function. The functions index `args` and
  // convert its elements without checking count or type, so the arguments have to be in the
  // expected form before they get here; WithRecord and the FromJson functions check only the
  // inside of a record.
  const std::pair<std::string_view, Bridge::MethodFunc> methods[] = {
      {"GetAppState",
       [s](Ctx, Args) -> core::Result<core::Json> { return workspace::ToJson(s->GetAppState()); }},
      {"GetShareState",
       [s](Ctx, Args) -> core::Result<core::Json> {
         return workspace::ToJson(s->GetShareState());
       }},
      {"GetOutgoingSessions",
       [s](Ctx, Args) -> core::Result<core::Json> {
         return workspace::ToJson(s->GetOutgoingSessions());
       }},
      {"GetIncomingSessions",
       [s](Ctx, Args) -> core::Result<core::Json> {
         return workspace::ToJson(s->GetIncomingSessions());
       }},
      {"GetUserInfo",
       [s](Ctx, Args) -> core::Result<core::Json> {
         auto user = s->GetUserInfo();
         // Having no user is an ordinary state and not a failure, so it is answered with null.
         return user ? workspace::ToJson(*user) : core::Json();
       }},
      {"GetConnectionHistory",
       [s](Ctx, Args) -> core::Result<core::Json> {
         return workspace::ToJson(s->GetConnectionHistory());
       }},
      {"GetSessionDetail",
       [s, json](Ctx, Args args) -> core::Result<core::Json> {
         return json(s->GetSessionDetail(args[0].get<std::string>()));
       }},
      {"RespondToConnection",
       [s](Ctx, Args args) -> core::Result<core::Json> {
         // The first argument names the request and the second is the decision; both are read by
         // position, so their order is part of the page's contract.
         return Done(s->RespondToConnection(args[0].get<std::string>(), args[1].get<bool>()));
       }},
      {"GetRelayDiagnostics",
       [s](Ctx, Args) -> core::Result<core::Json> {
         return RelayDiagnosticsJson(s->GetRelayDiagnostics());
       }},
      {"GetNetworkStatus",
       [s](Ctx, Args) -> core::Result<core::Json> {
         return RelayDiagnosticsJson(s->GetNetworkStatus());
       }},
      {"ListNetworkAdapters",
       [s, listed](Ctx ctx, Args) -> core::Result<core::Json> {
         // The caller's context is passed on to the service calls that take one; the entries that
         // leave `Ctx` unnamed call methods without it.
         return listed(s->ListNetworkAdapters(ctx));
       }},
      {"ListJ2534Devices",
       [s, listed](Ctx, Args) -> core::Result<core::Json> {
         return listed(s->ListJ2534Devices());
       }},
      {"RefreshDevices",
       [s, listed](Ctx ctx, Args) -> core::Result<core::Json> {
         return listed(s->RefreshDevices(ctx));
       }},
      {"GetJ2534Installation",
       [s, json](Ctx, Args) -> core::Result<core::Json> {
         return json(s->GetJ2534Installation());
       }},
      {"PrepareJ2534Installation",
       [s, json](Ctx, Args) -> core::Result<core::Json> {
         return json(s->PrepareJ2534Installation());
       }},
      {"InstallJ2534",
       [s, json](Ctx, Args) -> core::Result<core::Json> { return json(s->InstallJ2534()); }},
      {"UninstallJ2534",
       [s, json](Ctx, Args) -> core::Result<core::Json> { return json(s->UninstallJ2534()); }},
      {"CheckForUpdates",
       [s](Ctx ctx, Args) -> core::
                              Result<core::Json> {
                                auto status = s->CheckForUpdates(ctx);
                                if (!status) return core::Fail(status.error());
                                // The answer is put together by hand from two members of the
                                // status; anything else it may carry does not reach the page.
                                return core::Json{{"version", status->version},
                                                  {"available", status->available}};
                              }},
      {"StartShare",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     // A config of the wrong shape ends the call here with
                                     // kInvalidShareConfig, before the service is asked to start
                                     // anything.
                                     auto config = ShareConfigFromJson(args[0]);
                                     if (!config) return core::Fail(config.error());
                                     // A copy goes to the service: ours is wiped.
                                     auto result = Done(s->StartShare(ctx, *config));
                                     // Wipes the password that ShareConfigFromJson copied out of
                                     // the arguments. It has to come after StartShare, which still
                                     // reads it.
                                     WipeRecord(*config);
                                     return result;
                                   }},
      {"StopShare",
       [s](Ctx ctx, Args) -> core::Result<core::Json> { return Done(s->StopShare(ctx)); }},
      {"CopyShareID",
       [s](Ctx, Args) -> core::Result<core::Json> { return Done(s->CopyShareID()); }},
      {"CopySharePassword",
       [s](Ctx, Args) -> core::Result<core::Json> { return Done(s->CopySharePassword()); }},
      {"GetRemoteShareStatuses",
       [s, json](Ctx ctx, Args args) -> core::
                                         Result<core::Json> {
                                           // The ids arrive as one array in the first argument, as
                                           // in [["a","b"]], and not as separate arguments.
                                           return json(s->GetRemoteShareStatuses(
                                               ctx, args[0].get<std::vector<std::string>>()));
                                         }},
      {"GetSettings",
       [s](Ctx, Args) -> core::Result<core::Json> { return SettingsJson(s->GetSettings()); }},
      {"SaveSettings",
       [s](Ctx, Args args) -> core::
                               Result<core::Json> {
                                 // The current settings serve as the base, so the page may send
                                 // only what changed: {"theme":"light"} keeps the present
                                 // maxConnections and the rest.
                                 auto settings = SettingsFromJson(args[0], s->GetSettings());
                                 if (!settings) return core::Fail(settings.error());
                                 // The record is handed over whole, including the members taken
                                 // from the current settings, so SaveSettings receives a complete
                                 // set.
                                 return Done(s->SaveSettings(std::move(*settings)));
                               }},
      {"GetSharePreference",
       [s](Ctx, Args) -> core::
                          Result<core::Json> {
                            // A local that is not const, so that it can be wiped. The JSON is
                            // built first; the other way round the page would get the wiped
                            // password.
                            workspace::SharePreference preference = s->GetSharePreference();
                            core::Json answer = SharePreferenceJson(preference);
                            WipeRecord(preference);
                            return answer;
                          }},
      {"SetRemoteOnlyOnline",
       [s](Ctx, Args args) -> core::
                               Result<core::Json> {
                                 return Done(s->SetRemoteOnlyOnline(args[0].get<std::string>(),
                                                                    args[1].get<bool>()));
                               }},
      // --- Google sign-in and the login history ---
      {"LoginWithGoogle",
       [s](Ctx ctx, Args) -> core::Result<core::Json> { return Done(s->LoginWithGoogle(ctx)); }},
      {"ReplaceGoogleLogin",
       [s](Ctx ctx, Args) -> core::Result<core::Json> { return Done(s->ReplaceGoogleLogin(ctx)); }},
      {"LinkGoogleAccount",
       [s](Ctx ctx, Args) -> core::Result<core::Json> { return Done(s->LinkGoogleAccount(ctx)); }},
      {"GetLoginHistory",
       [s](Ctx,
           Args) -> core::Result<core::Json> { return workspace::ToJson(s->GetLoginHistory()); }},
      {"GetRememberedPassword",
       [s](Ctx, Args args) -> core::
                               Result<core::Json> {
                                 auto password =
                                     s->GetRememberedPassword(args[0].get<std::string>());
                                 // An error leaves before the wipe, since there is then no
                                 // password to clear.
                                 if (!password) return core::Fail(password.error());
                                 // Copied, not moved: a short text's bytes would stay behind.
                                 core::Json answer(*password);
                                 core::SecureZero(*password);
                                 return answer;
                               }},
      {"RemoveLoginHistoryEmail",
       [s, json](Ctx, Args args) -> core::
                                     Result<core::Json> {
                                       // The answer is what the service returns after the removal,
                                       // so the page can show the new history without asking
                                       // again.
                                       return json(
                                           s->RemoveLoginHistoryEmail(args[0].get<std::string>()));
                                     }},
      {"ClearLoginHistory",
       [s, json](Ctx, Args) -> core::Result<core::Json> { return json(s->ClearLoginHistory()); }},
      // --- account, remote connections and sign-out ---
      {"Login",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     // Capturing by reference is fine here, unlike in the outer
                                     // function: WithRecord runs the inner one before it returns,
                                     // while `ctx` and `s` are still alive.
                                     return WithRecord(
                                         args[0], workspace::LoginRequestFromJson,
                                         [&](const auto& r) { return s->Login(ctx, r); });
                                   }},
      {"RegisterUser",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     // This path can carry both a password and a verification
                                     // code; WithRecord clears whichever of them the record has.
                                     return WithRecord(
                                         args[0], workspace::RegisterUserRequestFromJson,
                                         [&](const auto& r) { return s->RegisterUser(ctx, r); });
                                   }},
      {"SendRegistrationCode",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     // Two plain strings rather than a record, so there is no
                                     // parse step and nothing to wipe.
                                     return Done(
                                         s->SendRegistrationCode(ctx, args[0].get<std::string>(),
                                                                 args[1].get<std::string>()));
                                   }},
      {"SendPasswordResetCode",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     return Done(
                                         s->SendPasswordResetCode(ctx, args[0].get<std::string>(),
                                                                  args[1].get<std::string>()));
                                   }},
      {"ResetPassword",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     // The new password is a member with a name of its own,
                                     // newPassword, for which WipeRecord has a separate line.
                                     return WithRecord(
                                         args[0], workspace::ResetPasswordRequestFromJson,
                                         [&](const auto& r) { return s->ResetPassword(ctx, r); });
                                   }},
      {"Connect",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     // The password gets a named variable because a temporary
                                     // could not be wiped after the call. The share id beside it
                                     // is passed as a temporary.
                                     std::string password = args[1].get<std::string>();
                                     auto result = Done(
                                         s->Connect(ctx, args[0].get<std::string>(), password));
                                     // Runs whether the connection succeeded or not, because the
                                     // outcome is already in `result`.
                                     core::SecureZero(password);
                                     return result;
                                   }},
      {"Disconnect",
       [s](Ctx ctx, Args args)
           -> core::Result<
               core::Json> { return Done(s->Disconnect(ctx, args[0].get<std::string>())); }},
      {"GetSavedRemoteConnectionRecords",
       [s, json](Ctx ctx, Args)
           -> core::Result<core::Json> { return json(s->GetSavedRemoteConnectionRecords(ctx)); }},
      {"GetSavedRemoteConnections",
       [s](Ctx ctx, Args) -> core::
                              Result<core::Json> {
                                // Answers a plain array of ids, while
                                // GetSavedRemoteConnectionRecords goes through ToJson and can
                                // carry names as well.
                                auto ids = s->GetSavedRemoteConnections(ctx);
                                if (!ids) return core::Fail(ids.error());
                                return core::Json(*ids);
                              }},
      {"RenameSavedRemoteConnection",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     return Done(s->RenameSavedRemoteConnection(
                                         ctx, args[0].get<std::string>(),
                                         args[1].get<std::string>()));
                                   }},
      {"RemoveSavedRemoteConnection",
       [s](Ctx ctx, Args args) -> core::
                                   Result<core::Json> {
                                     return Done(s->RemoveSavedRemoteConnection(
                                         ctx, args[0].get<std::string>()));
                                   }},
      {"Logout",
       [s](Ctx ctx, Args) -> core::
                              Result<core::Json> {
                                // Nothing about the outcome is passed on: the page gets null once
                                // Logout has returned.
                                s->Logout(ctx);
                                return core::Json();
                              }},
  };
  for (const auto& [name, fn] : methods) {
    // The first refused name ends the binding and its error is returned. Names bound before it
    // stay bound, so after a failure the bridge holds only the first part of the table.
    if (auto st = bridge.Bind(name, fn); !st) return st;
  }
  return core::Ok();
}

}  // namespace movra::desktop
