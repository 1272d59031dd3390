/*
 * Checks how a start is interpreted: its mode, the process to wait for, the page address, the
 * interface language, and the settings and state paths. Most tests are tables of inputs and wanted
 * results, and they pass in the environment, the process ID or the wait as values and callbacks,
 * so the results do not depend on the machine. The wait itself is the exception: it runs against a
 * real child process and is judged by elapsed time.
 */
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "startup/language.h"
#include "startup/run.h"
#include "startup/words.h"

namespace movra::startup {
namespace {

using Args = std::vector<std::string>;

// Every word the program acts on has its own line in the usage, first on that line.
TEST(Usage, OneLinePerWord) {
  const std::string usage = Usage();
  for (std::string_view word :
       {kHelpWord, kVersionWord, kRelaunchFromPrefix, kJ2534HostWord, kSyncRegistryWord,
        kUpdateHelperWord, kElevatedRelaunchWord, std::string_view("--page-driver=")}) {
    // The newline and two blanks pin the word to the start of an indented line, so a mention
    // inside another word's description does not count.
    EXPECT_NE(usage.find("\n  " + std::string(word)), std::string::npos) << word;
  }
  EXPECT_TRUE(usage.starts_with("usage: movra")) << usage;
  EXPECT_TRUE(usage.ends_with("\n"));
}

// The near misses matter most: a trailing "=" or "x" after a mode word, or a blank before it,
// falls back to the desktop. What follows a mode word does not change the mode, so the registry
// word gives the same result with no arguments and with two.
TEST(ModeOf, FirstArgumentExactAndCaseSensitive) {
  struct Case {
    Args args;
    Mode mode;
  } cases[] = {
      {{}, Mode::kDesktop},
      {{"--j2534-host"}, Mode::kJ2534Host},
      {{"--j2534-host", "-dll", "/x.so"}, Mode::kJ2534Host},
      {{"x", "--j2534-host"}, Mode::kDesktop},  // a mode word only counts first
      {{"--J2534-HOST"}, Mode::kDesktop},
      {{"--j2534-host="}, Mode::kDesktop},
      {{" --j2534-host"}, Mode::kDesktop},
      {{"--j2534-sync-registry"}, Mode::kSyncRegistry},
      {{"--j2534-sync-registry", "a", "b"}, Mode::kSyncRegistry},
      {{"--j2534-stage-x86-host"}, Mode::kStageX86Host},
      {{"--j2534-install"}, Mode::kInstallVirtual},
      {{"--j2534-uninstall"}, Mode::kUninstallVirtual},
      {{"--j2534-register-mapping", "0123456789abcdef", "123456789", "bnVsbA"},
       Mode::kRegisterMapping},
      {{"--j2534-remove-mapping", "0123456789abcdef", "123456789"}, Mode::kRemoveMapping},
      {{"--movra-install-update-v1", "3"}, Mode::kUpdateHelper},
      {{"--movra-install-update-v1x"}, Mode::kDesktop},
      {{"--movra-elevated-desktop", "e30"}, Mode::kElevatedRelaunch},
      {{"--relaunch-from=12"}, Mode::kDesktop},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the argument borders and stray blanks visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(ModeOf(c.args), c.mode) << shown;
  }
}

TEST(RelaunchFrom, OnlyTheSecondOfExactlyTwo) {
  constexpr pid_t kSelf = 777;
  struct Case {
    Args args;
    std::optional<pid_t> pid;
  } cases[] = {
      {{"x", "--relaunch-from=1234"}, 1234},
      {{"--relaunch-from=1234"}, std::nullopt},  // a single argument does not wait
      {{"x", "--relaunch-from=1234", "y"}, std::nullopt},
      {{"--relaunch-from=1234", "x"}, std::nullopt},
      {{"x", "--relaunch-from=0"}, std::nullopt},
      {{"x", "--relaunch-from=777"}, std::nullopt},  // the process itself
      {{"x", "--relaunch-from=4294967296"}, std::nullopt},
      {{"x", "--relaunch-from=4294967295"}, std::nullopt},  // no Linux process ID
      {{"x", "--relaunch-from="}, std::nullopt},
      {{"x", "--relaunch-from=+5"}, std::nullopt},
      {{"x", "--relaunch-from=-5"}, std::nullopt},
      {{"x", "--relaunch-from=5x"}, std::nullopt},
      {{"x", "--relaunch-from= 5"}, std::nullopt},
      {{"x", "--Relaunch-From=5"}, std::nullopt},
      {{"x", "--relaunch-from=007"}, 7},
  };
  // The message uses the last argument, so each row needs at least one.
  for (const auto& c : cases) EXPECT_EQ(RelaunchFrom(c.args, kSelf), c.pid) << c.args.back();
}

// The three calls share one list, so the final comparison also proves that the single-argument
// call and the one naming process 50, which is self, did not wait. The address is the same in each
// case.
TEST(StartupURL, WaitsOnlyForANamedPreviousProcess) {
  std::vector<pid_t> waited;
  StartupURLEnv env{.self = 50,
                    .system_language = [] { return std::string("zh-CN"); },
                    .wait = [&](pid_t p) { waited.push_back(p); }};
  EXPECT_EQ(StartupURL(Args{"x", "--relaunch-from=1234"}, env), "/?systemLanguage=zh-CN");
  EXPECT_EQ(StartupURL(Args{"--relaunch-from=1234"}, env), "/?systemLanguage=zh-CN");
  EXPECT_EQ(StartupURL(Args{"x", "--relaunch-from=50"}, env), "/?systemLanguage=zh-CN");
  EXPECT_EQ(waited, std::vector<pid_t>{1234});
}

TEST(StartAddress, EncodesTheLanguage) {
  EXPECT_EQ(StartAddress(""), "/");
  EXPECT_EQ(StartAddress("zh-CN"), "/?systemLanguage=zh-CN");
  // An unescaped "&" would end the value and start another parameter; it is byte 0x26 and "=" is
  // 0x3D, hence %26 and %3D.
  EXPECT_EQ(StartAddress("a b&c=d"), "/?systemLanguage=a+b%26c%3Dd");
}

TEST(WaitForPreviousProcess, EndsWithTheProcessOrTheLimit) {
  // The child sleeps for 30 seconds, longer than the waits below, so it does not end by itself
  // during them.
  platform::SpawnOptions options{.executable = "/bin/sleep", .args = {"30"}};
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kNull;
  auto child = platform::Process::Spawn(options);
  ASSERT_TRUE(child) << child.error().Text();

  auto t0 = std::chrono::steady_clock::now();
  WaitForPreviousProcess((*child)->Pid(), std::chrono::milliseconds(300));
  auto waited = std::chrono::steady_clock::now() - t0;
  // The bound is 290 rather than 300 because the wait counts whole milliseconds and may stop
  // slightly early.
  EXPECT_GE(waited, std::chrono::milliseconds(290));  // still running: the limit ends the wait
  EXPECT_LT(waited, std::chrono::seconds(5));

  // The kill needs its own thread because the wait blocks this one. The delay lets the wait
  // normally begin first, but a child already dead would end it too.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)(*child)->Kill();
  });
  t0 = std::chrono::steady_clock::now();
  WaitForPreviousProcess((*child)->Pid(), std::chrono::seconds(20));
  // Far below the 20-second limit, so passing means the child's end was noticed and not that time
  // ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The thread uses the child by reference, so it must finish before the child is closed.
  killer.join();
  (*child)->Close();

  // A process that cannot be opened returns at once.
  t0 = std::chrono::steady_clock::now();
  WaitForPreviousProcess((*child)->Pid(), std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// A setting of "auto" in any case, or a blank one, defers to the system language; another setting
// wins over it. The result is the lower-case part before the first "-" or "_", so " AUTO " with
// "pt_BR" gives "pt", and "-x" gives nothing.
TEST(DesktopLanguage, Table) {
  struct Case {
    const char* setting;
    const char* system;
    const char* want;
  } cases[] = {
      {"auto", "zh-CN", "zh"},    {"auto", "zh_TW", "zh"},   {"RU", "zh-CN", "ru"},
      {"ru", "zh-CN", "ru"},      {" AUTO ", "pt_BR", "pt"}, {"auto", "", ""},
      {"", " en-US ", "en"},      {"  ", "de", "de"},        {"Auto", "FR-fr", "fr"},
      {"zh-Hans-CN", "en", "zh"}, {"auto", "-x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DesktopLanguage(c.setting, c.system), c.want) << c.setting << " / " << c.system;
}

// LC_ALL beats LC_MESSAGES, which beats LANG, and an empty value counts as unset. LANGUAGE
// overrides the outcome with its first non-empty entry, but only when those name a locale other
// than C or POSIX. Encoding and modifier are cut and "_" becomes "-": "ru_RU.UTF-8@latin" gives
// "ru-RU".
TEST(SystemUILanguage, GettextOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LANG", "ru_RU.UTF-8@latin"}}, "ru-RU"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "en_US"}, {"LC_MESSAGES", "de_DE"}, {"LC_ALL", "fr_FR"}}, "fr-FR"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "pt_BR:en"}}, "pt-BR"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":ru"}}, "ru"},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, ""},  // gettext ignores LANGUAGE under C
      {{{"LANGUAGE", "zh_CN"}}, ""},
      {{{"LC_ALL", "POSIX"}, {"LANG", "zh_CN"}}, ""},
      {{{"LC_ALL", ""}, {"LANG", "ja_JP.eucJP"}}, "ja-JP"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, with a missing name read as an empty string.
    auto get = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(SystemUILanguage(get), c.want) << shown;
  }
}

// The state file sits beside the settings file unless the second argument names a path, which is
// returned unchanged, outer blanks included.
TEST(Paths, StateFileAndSettings) {
  EXPECT_EQ(WorkspaceStatePath("/h/.config/Movra/settings.yaml", ""),
            "/h/.config/Movra/workspace.yaml");
  EXPECT_EQ(WorkspaceStatePath("/h/.config/Movra/settings.yaml", " /x.yaml "), " /x.yaml ");
  EXPECT_EQ(WorkspaceStatePath("", ""), "workspace.yaml");

  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by value because the returned getter outlives the call that received it.
    return [m](const char* name) {
      auto it = m.find(name);
      return it == m.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(SettingsPath(env({{"HOME", "/home/u"}})), "/home/u/.config/Movra/settings.yaml");
  EXPECT_EQ(SettingsPath(env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}})),
            "/c/Movra/settings.yaml");
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
  EXPECT_EQ(SettingsPath(env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "c"}})),
            "/home/u/.config/Movra/settings.yaml");
  // With neither variable set there is no base directory, and the path is empty rather than
  // relative.
  EXPECT_EQ(SettingsPath(env({})), "");

  EXPECT_EQ(SettingsLogLevel("DEBUG"), core::Level::kDebug);
  EXPECT_EQ(SettingsLogLevel("warn"), core::Level::kWarn);
  // An unknown level falls back to info, as an empty one does, while known names match in any
  // case.
  EXPECT_EQ(SettingsLogLevel("verbose"), core::Level::kInfo);
  EXPECT_EQ(SettingsLogLevel(""), core::Level::kInfo);
}

}  // namespace
}  // namespace movra::startup
