/*
 * Tests both ends of the elevated exchange without root or pkexec. A shell script takes the place
 * of the elevated child, so a case chooses how the child ends, while the launcher records the
 * argument lists it receives. The child's functions are called directly with hand-made arguments
 * and with steps that record what reaches them. Most tests are tables that compare the returned
 * text and also what was launched or applied, because a refusal must come before the side effect
 * and not merely report an error.
 */
#include "startup/registry_sync.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "gtest/gtest.h"
#include "startup/words.h"

namespace movra::startup {
namespace {

using Args = std::vector<std::string>;

// This profile passes Validate and has an entry in Values, so a round trip covers the map as well
// as the strings.
j2534::RegistryProfile DiCEProfile() {
  j2534::RegistryProfile p;
  p.Name = "VCI";
  p.Vendor = "Acme";
  p.RegistryKey = "Acme";
  p.Values = {{"DiCECompatible", 1}};
  return p;
}

// Encodes any text, so the decoder can be fed JSON that EncodeSyncArgument would not produce.
std::string B64(std::string_view text) { return core::Base64RawURLEncode(text); }

TEST(DecodeSyncArguments, Table) {
  // The temporary shared_ptr lives until the end of this full expression, long enough because the
  // encoder returns a string of its own.
  const std::string profile_arg =
      EncodeSyncArgument(&*std::make_shared<j2534::RegistryProfile>(DiCEProfile()));
  // Padding with blanks makes JSON null as long as wanted: the length limit alone decides.
  const std::string null_16384 = B64("null" + std::string(12284, ' '));
  // 4 + 12284 = 12288 bytes divide evenly by three and give 12288 / 3 * 4 = 16384 characters. One
  // more blank leaves a single byte over, which takes two characters, hence 16386. Unpadded Base64
  // never has 16385 characters, so that row uses a plain run of letters.
  const std::string null_16386 = B64("null" + std::string(12285, ' '));
  ASSERT_EQ(null_16384.size(), 16384u);
  ASSERT_EQ(null_16386.size(), 16386u);
  // Several rows differ from a good argument in one detail. "bnVsbA" is null; "bnVsbA==" adds
  // padding, and "bnVsbB" sets one of the four bits left over after the last byte, which a lenient
  // decoder would still read as null. The bytes fb ff become "+/8" in the standard alphabet, where
  // the URL-safe one writes "-_8".
  struct Case {
    const char* name;
    Args args;
    bool ok;
    bool has_profile = false;
  } cases[] = {
      {"no argument", {}, false},
      {"two arguments", {B64("null"), B64("null")}, false},
      {"null", {B64("null")}, true},
      {"null at the limit", {null_16384}, true},
      {"over the limit", {null_16386}, false},
      {"16,385 bytes", {std::string(16385, 'A')}, false},
      {"padded", {"bnVsbA=="}, false},
      {"non-zero unused bits", {"bnVsbB"}, false},
      {"standard alphabet", {core::Base64RawStdEncode(std::string("\xfb\xff", 2))}, false},
      {"white space", {" " + B64("null")}, false},
      {"empty", {""}, false},
      {"not JSON", {B64("nul")}, false},
      {"JSON of another type", {B64("[]")}, false},
      {"a key of the wrong type", {B64(R"({"name":5})")}, false},
      {"a profile", {profile_arg}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeSyncArguments(c.args);
    if (!c.ok) {
      ASSERT_FALSE(got);
      // The text is the same for each refused row, so it does not reveal which check failed.
      EXPECT_EQ(got.error().Text(), kErrInvalidSyncArgument);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // got says that decoding worked, while *got is the pointer inside and is null for JSON null.
    EXPECT_EQ(*got != nullptr, c.has_profile);
    if (c.has_profile) {
      EXPECT_EQ(**got, DiCEProfile());
    }
  }
}

TEST(ApplyRegistryProfileArgument, ValidatesBeforeApplying) {
  // Holds one entry per call of apply, where nullopt means a call with a null profile, which is
  // not the same as no call. Profiles are copied because the pointer is only lent for the call.
  std::vector<std::optional<j2534::RegistryProfile>> applied;
  auto apply = [&](const j2534::RegistryProfile* p) -> core::Status {
    applied.push_back(p ? std::optional(*p) : std::nullopt);
    return core::Ok();
  };
  // Null restores the generic entry: applied with no profile.
  EXPECT_TRUE(ApplyRegistryProfileArgument(Args{B64("null")}, apply));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_FALSE(applied[0].has_value());

  j2534::RegistryProfile profile = DiCEProfile();
  EXPECT_TRUE(ApplyRegistryProfileArgument(Args{EncodeSyncArgument(&profile)}, apply));
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1], profile);

  // A profile that decodes but breaks the rules is never applied; its own error comes back.
  j2534::RegistryProfile bad = profile;
  // This entry survives encoding and decoding, so the refusal comes from Validate with its own
  // text, not from the decoder.
  bad.Values["FunctionLibrary"] = 1;
  auto st = ApplyRegistryProfileArgument(Args{EncodeSyncArgument(&bad)}, apply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), j2534::kErrProfileValues);
  EXPECT_EQ(applied.size(), 2u);

  // The apply's error is returned as it is.
  auto failing = [](const j2534::RegistryProfile*) {
    return core::Status(core::Fail("disk full"));
  };
  st = ApplyRegistryProfileArgument(Args{B64("null")}, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
}

// A launcher whose child is "/bin/sh -c <script>", recording the arguments it was given.
struct ScriptLauncher {
  std::string script;
  // Borrowed: the vector must outlive each copy of the launcher, including the one stored in
  // env.launch.
  std::vector<Args>* calls;
  core::Result<std::unique_ptr<platform::Process>> operator()(const Args& args) const {
    // Recorded before the spawn, so an attempt that fails to start counts too.
    calls->push_back(args);
    // The recorded arguments are not handed to the script, whose outcome depends on its own text
    // alone.
    platform::SpawnOptions o{.executable = "/bin/sh", .args = {"-c", script}};
    o.stdin_mode = platform::Stdio::kNull;
    o.stdout_mode = platform::Stdio::kNull;
    return platform::Process::Spawn(o);
  }
};

// Maps the ways a child can end to the text the caller sees. "kill -9 $$" makes the shell kill
// itself, which gives a signal instead of an exit code and so the general failure text. Exits 126
// and 127 imitate pkexec's own codes, and 127 is reported as a failed start with the status text
// placed inside the format.
TEST(ApplyRegistryProfileAsAdministrator, Messages) {
  const std::string encoded = B64("null");
  struct Case {
    const char* name;
    std::string script;  // empty: the launcher fails
    bool admin;
    std::string want;  // "" success; a text ending in "…" is a prefix
    // False only for the root case, where the step must stop before it asks the launcher.
    bool launched = true;
  } cases[] = {
      {"success", "exit 0", false, ""},
      {"the child failed", "exit 1", false, std::string(kErrSyncFailed)},
      {"killed", "kill -9 $$", false, std::string(kErrSyncFailed)},
      {"dismissed", "exit 126", false, std::string(kErrSyncCancelled)},
      {"not authorised", "exit 127", false,
       "无法启动 J2534 注册表同步（pkexec: exit status 127）。"},
      {"the launcher failed", "", false, "无法启动 J2534 注册表同步（no pkexec here）。"},
      {"already root", "exit 0", true, std::string(kErrSyncAlreadyAdmin), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Args> calls;
    RegistrySyncEnv env;
    // Set explicitly so that the result does not depend on the user who runs the tests; an empty
    // function would read the effective uid.
    env.is_admin = [&] { return c.admin; };
    // ScriptLauncher cannot play this case: a shell given an empty script exits with 0, which
    // would be a success.
    if (c.script.empty()) {
      env.launch = [&](const Args& args) -> core::Result<std::unique_ptr<platform::Process>> {
        calls.push_back(args);
        return core::Fail("no pkexec here");
      };
    } else {
      env.launch = ScriptLauncher{c.script, &calls};
    }
    auto st = ApplyRegistryProfileAsAdministrator(core::Context::Background(), encoded, env);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
    // The failing launcher records its call as well, so a failed start still counts as one launch.
    ASSERT_EQ(calls.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(calls[0], (Args{std::string(kSyncRegistryWord), encoded}));
    }
  }
}

// Checks that the word selects the texts, with installation and removal sharing one set, and that
// the word is the child's only argument.
TEST(ChangeMachineAsAdministrator, Messages) {
  struct Case {
    std::string_view word;
    std::string script;
    std::string want;  // "" success
  } cases[] = {
      {kStageX86HostWord, "exit 0", ""},
      {kStageX86HostWord, "exit 1", std::string(kErrStageFailed)},
      {kStageX86HostWord, "exit 126", std::string(kErrStageCancelled)},
      {kStageX86HostWord, "exit 127",
       "无法启动 x86 J2534 Host 的准备（pkexec: exit status 127）。"},
      {kInstallVirtualWord, "exit 0", ""},
      {kUninstallVirtualWord, "exit 1", std::string(kErrInstallFailed)},
      {kInstallVirtualWord, "exit 126", std::string(kErrInstallCancelled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.script);
    std::vector<Args> calls;
    RegistrySyncEnv env;
    env.is_admin = [] { return false; };
    env.launch = ScriptLauncher{c.script, &calls};
    auto st = ChangeMachineAsAdministrator(core::Context::Background(), c.word, env);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Args{std::string(c.word)}));
  }
  // No other word reaches pkexec.
  std::vector<Args> calls;
  RegistrySyncEnv env;
  env.is_admin = [] { return false; };
  env.launch = ScriptLauncher{"exit 0", &calls};
  // The launcher would succeed and root is ruled out, so only the check of the word can make this
  // fail.
  EXPECT_FALSE(ChangeMachineAsAdministrator(core::Context::Background(), "--j2534-host", env));
  EXPECT_TRUE(calls.empty());
}

// Cancels while the child is still running. The child sleeps for a second and the cancel comes
// after about 100 ms, so a return within 800 ms shows that the call did not wait for the child to
// end.
TEST(ApplyRegistryProfileAsAdministrator, QuitDoesNotWaitForAnOpenDialog) {
  std::vector<Args> calls;
  RegistrySyncEnv env;
  env.is_admin = [] { return false; };
  pid_t child = 0;
  env.launch = [&](const Args& args) -> core::Result<std::unique_ptr<platform::Process>> {
    // exec replaces the shell with sleep under the same pid, so the pid noted below belongs to the
    // process that actually lasts.
    auto p = ScriptLauncher{"exec sleep 1", &calls}(args);
    // Noted here because the step takes over the process and gives back only a status.
    if (p) child = (*p)->Pid();
    return p;
  };
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = ApplyRegistryProfileAsAdministrator(ctx, B64("null"), env);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  quit.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrCanceled()));
  // The waiter reaps the child once it ends: its /proc entry goes away, no zombie stays.
  ASSERT_GT(child, 0);
  const auto proc = std::filesystem::path("/proc") / std::to_string(child);
  // Ten seconds is only a ceiling for a slow machine. The loop polls every 20 ms and should end
  // soon after the one-second sleep does.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(proc));

  // A context that has already ended starts nothing.
  calls.clear();
  // The same ctx serves again because a cancelled context stays ended; the launcher would work, so
  // empty calls prove the early return.
  st = ApplyRegistryProfileAsAdministrator(ctx, B64("null"), env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(calls.empty());
}

TEST(SyncClientRegistry, FallsBackToTheHelperOnlyForTheAdminError) {
  const core::Error admin = core::Error::New("admin required");
  const j2534::RegistryProfile profile = DiCEProfile();
  // The empty name breaks the rules. Its row expects no launch although apply asks for elevation,
  // because validation comes before the dialog.
  j2534::RegistryProfile invalid = profile;
  invalid.Name.clear();
  struct Case {
    const char* name;
    const j2534::RegistryProfile* profile;
    // Without a value the in-process apply succeeds; otherwise it fails with this error. The
    // wrapped one shows that the match looks through wrapping.
    std::optional<core::Error> apply_error;
    std::string want;  // "" success
    bool launched;
  } cases[] = {
      {"applied in-process", &profile, std::nullopt, "", false},
      {"another failure", &profile, core::Error::New("busy"), "busy", false},
      {"admin required", &profile, core::Error::Wrap("wrapped", admin), "", true},
      {"admin required, no profile", nullptr, admin, "", true},
      {"admin required, invalid profile", &invalid, admin,
       std::string(j2534::kErrProfileNameOrVendor), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Args> calls;
    RegistrySyncEnv env;
    // env keeps only the pointer, so admin is declared outside the loop and outlives each env.
    env.admin_required = &admin;
    env.is_admin = [] { return false; };
    env.apply = [&](const j2534::RegistryProfile*) -> core::Status {
      if (c.apply_error) return core::Fail(*c.apply_error);
      return core::Ok();
    };
    // This child succeeds in each row, so an expected error text must come from apply or from
    // Validate, not from the elevated step.
    env.launch = ScriptLauncher{"exit 0", &calls};
    auto st = SyncClientRegistry(core::Context::Background(), c.profile, env);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
    ASSERT_EQ(calls.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      // The child receives exactly the profile the session asked for.
      auto decoded = DecodeSyncArguments(std::span(calls[0]).subspan(1));
      ASSERT_TRUE(decoded);
      // A null profile must arrive as null, not as an empty profile; subspan(1) above has skipped
      // the word.
      EXPECT_EQ(*decoded == nullptr, c.profile == nullptr);
      if (c.profile) {
        EXPECT_EQ(**decoded, *c.profile);
      }
    }
  }

  // An ended context is returned before anything is applied.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // launch and admin_required stay unset, since the call must return before it would need either.
  RegistrySyncEnv env;
  bool applied = false;
  env.apply = [&](const j2534::RegistryProfile*) {
    applied = true;
    return core::Status(core::Ok());
  };
  EXPECT_FALSE(SyncClientRegistry(ctx, &profile, env));
  EXPECT_FALSE(applied);
}

TEST(ChangeMappingArgument, ChecksBeforeTheStep) {
  const j2534::RegistryProfile profile = DiCEProfile();
  j2534::RegistryProfile bad = profile;
  // The same rule violation as in the profile test above: it decodes, so Validate has to stop it.
  bad.Values["FunctionLibrary"] = 1;
  const std::string id = "0123456789abcdef", share = "123456789";
  const std::string add(kRegisterMappingWord), remove(kRemoveMappingWord);
  const std::string invalid(kErrInvalidSyncArgument);
  // The long identifier has 65 characters, one over the limit, and "!" lies outside the Base64
  // alphabet. The row with another word passes two arguments, the right count for a removal, so
  // the word itself must be what is refused.
  struct Case {
    const char* name;
    std::string word;
    Args args;
    std::string want;  // "" success; else the error
    std::string ran;   // what the step saw: "+id share profile-name user" or "-id share user"
  } cases[] = {
      {"register",
       add,
       {id, share, EncodeSyncArgument(&profile)},
       "",
       "+" + id + " " + share + " VCI 61001"},
      {"register without a profile",
       add,
       {id, share, B64("null")},
       "",
       "+" + id + " " + share + " - 61001"},
      {"remove", remove, {id, share}, "", "-" + id + " " + share + " 61001"},
      {"register, two arguments", add, {id, share}, invalid, ""},
      {"remove, three arguments", remove, {id, share, B64("null")}, invalid, ""},
      {"another word", std::string(kSyncRegistryWord), {id, share}, invalid, ""},
      {"a long identifier", remove, {std::string(65, '0'), share}, invalid, ""},
      {"a profile that does not decode", add, {id, share, "!"}, invalid, ""},
      {"a profile against the rules",
       add,
       {id, share, EncodeSyncArgument(&bad)},
       std::string(j2534::kErrProfileValues),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when neither step runs, so the comparison with c.ran also proves that a refused
    // row stopped before its step.
    std::string ran;
    MappingSteps steps;
    steps.register_mapping = [&](std::string_view i, std::string_view s,
                                 const j2534::RegistryProfile* p, uid_t user) -> core::Status {
      // A null profile is written as "-", so the row without a profile shows that null reached the
      // step.
      ran = "+" + std::string(i) + " " + std::string(s) + " " + (p ? p->Name : "-") + " " +
            std::to_string(user);
      return core::Ok();
    };
    steps.remove_mapping = [&](std::string_view i, std::string_view s, uid_t user) -> core::Status {
      ran = "-" + std::string(i) + " " + std::string(s) + " " + std::to_string(user);
      return core::Ok();
    };
    // The user is handed in rather than looked up, so the rows can demand exactly this number from
    // the step.
    auto st = ChangeMappingArgument(c.word, c.args, 61001, steps);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(ElevatedStepUser, Table) {
  EXPECT_EQ(*ElevatedStepUser(nullptr), ::getuid());
  // Zero is an accepted ID, not a sign of failure; errors travel in the result instead.
  EXPECT_EQ(*ElevatedStepUser("0"), 0u);
  EXPECT_EQ(*ElevatedStepUser("61001"), 61001u);
  // The first three contain no number that from_chars accepts at the start, and "5 " and "12a"
  // leave characters unread. 4294967295 is the 32-bit form of -1, one above the largest accepted
  // ID, and 99999999999 has eleven digits and overflows 32 bits.
  for (const char* bad : {"", "-1", "+5", "5 ", "12a", "4294967295", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ElevatedStepUser(bad));
  }
}

TEST(RegisterMappingWithElevation, ElevatesOnlyForTheAdminError) {
  const core::Error admin = core::Error::New("admin required");
  const j2534::RegistryProfile profile = DiCEProfile();
  const std::string id = "0123456789abcdef", share = "123456789";
  // These bytes go only to the in-process registration; the exact comparison of the arguments
  // below shows that they are not sent to the child.
  const std::vector<uint8_t> library = {1, 2, 3};
  struct Case {
    const char* name;
    std::optional<core::Error> here_error;
    std::string script;
    std::string want;  // "" success
    bool launched;
  } cases[] = {
      {"registered here", std::nullopt, "exit 0", "", false},
      {"another failure", core::Error::New("busy"), "exit 0", "busy", false},
      {"admin required", core::Error::Wrap("wrapped", admin), "exit 0", "", true},
      {"the step failed", admin, "exit 1", std::string(kErrSyncFailed), true},
      {"dismissed", admin, "exit 126", std::string(kErrSyncCancelled), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Args> calls;
    // Only the in-process remover sets this, so it tells which of the two removers the caller was
    // given.
    bool removed_here = false;
    RegistrySyncEnv env;
    env.admin_required = &admin;
    env.is_admin = [] { return false; };
    env.launch = ScriptLauncher{c.script, &calls};
    // env is copied into the registration, but the launcher inside still points to the same calls,
    // so both registration and removal are recorded there.
    auto registration = RegisterMappingWithElevation(
        [&](std::string_view, std::string_view, std::span<const uint8_t>,
            const j2534::RegistryProfile*) -> core::Result<winbackend::MappingRemover> {
          if (c.here_error) return core::Fail(*c.here_error);
          return winbackend::MappingRemover([&] {
            removed_here = true;
            return core::Status(core::Ok());
          });
        },
        env);
    auto remover = registration(id, share, library, &profile);
    // Counted before the remover runs, because an elevated removal adds a second launch.
    ASSERT_EQ(calls.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(calls[0],
                (Args{std::string(kRegisterMappingWord), id, share, EncodeSyncArgument(&profile)}));
    }
    // A failed registration yields no remover, so such a row ends here, with nothing to undo.
    if (!c.want.empty()) {
      ASSERT_FALSE(remover);
      EXPECT_EQ(remover.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(remover) << remover.error().Text();
    EXPECT_TRUE((*remover)());
    // The elevated registration's remover is the elevated removal of the same mapping.
    EXPECT_EQ(removed_here, !c.launched);
    if (c.launched) {
      ASSERT_EQ(calls.size(), 2u);
      // The removal carries the two IDs kept from the registration and no profile, which matches
      // the two arguments the child expects for this word.
      EXPECT_EQ(calls[1], (Args{std::string(kRemoveMappingWord), id, share}));
    }
  }
}

}  // namespace
}  // namespace movra::startup
