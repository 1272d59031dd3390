// Ethernet sharing between two PCs that are both the movra program in its window on the test's X
// server, driven through their page drivers as a user drives the page: the test clicks the page's
// buttons and types into its fields, found by selector in the page's document, so the page's own
// handlers make every call. Only where the page has no control does the test call the page's
// bridge itself (asking for each request to be accepted by hand is a stored setting without a
// field in the page).
//
// The PCs sit on an Ethernet segment of network namespaces (tests/eth_e2e's segment):
//
//   lan    169.254.100.1/16, a web server and iperf3
//            | veth
//   share  PC A: shares share0 (169.254.100.2/16) onto the lan; wan0 192.0.2.1/24 with the test's
//          admission relay
//            | veth
//   conn   PC B: wan0 192.0.2.2/24; the session's TAP appears here with 169.254.100.100/16
//
// Each PC runs in its namespace on machine folders of its own (machine_ns.h), with a hosts file
// that maps the program's built-in control endpoint to loopback, where a forwarder reaches the
// test's control server (TLS, its CA through MOVRA_CA_FILE). The road: both sign in; A chooses
// share0, starts the share with a password and asks to accept by hand; B types A's share ID and
// the password and connects by the relay; A accepts the request in its list; both lists show the
// session; the lan host and B's side answer each other across B's TAP (ping and TCP both ways);
// B disconnects; the lists show the end; B signs out. A's tray follows the session. The road runs
// through the relay and peer to peer. Pictures of both windows at each step, and of the connected
// state in three languages and two themes, go to $MOVRA_SHOTS_DIR when it is set.
//
// Both programs run as an ordinary member of the network helper's group, installed as the
// installation lays them out (the program 0755 root:root with no capability, the helper beside it
// root:<group> 0750 with CAP_NET_ADMIN and CAP_NET_RAW), so the helper does every privileged act.
//
// Needs root (users, namespaces, mounts) and an X server: the test runs under xvfb-run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "desktop/page_driver.h"
#include "desktop/tray_texts.h"
#include "j2534/winbackend/install_fixture.h"
#include "netadapter/helper_client.h"
#include "tests/j2534_e2e/forwarder.h"
#include "tests/j2534_e2e/machine_ns.h"
#include "tests/j2534_e2e/netns.h"
#include "tests/j2534_e2e/page_driver_client.h"
#include "tests/j2534_e2e/road.h"
#include "tests/punch_nat/unprivileged.h"
#include "tests/support/admitrelay/admitrelay.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/support/rendezvous/rendezvous.h"
#include "tests/workspace_eth_e2e/road.h"

namespace movra::program_eth_e2e {
namespace {

namespace fs = std::filesystem;
namespace pb = ::movra::control::v1;
using namespace std::chrono_literals;
using ethe2e::Role;
using ethe2e::Segment;
using j2534_e2e::Child;
using j2534_e2e::PageDriverClient;

constexpr char kRelayNode[] = "relay-program-eth";
constexpr char kSharePassword[] = "482915";
constexpr char kAdapter[] = "share0";

// The helpers every page script below starts with, which first waits for the page to be there.
// `wait` polls a condition (a value that is not falsy ends it) for at most ms; `type` types into a
// field as a user does: the field has the focus, then the new text and the input event the page
// listens for.
constexpr char kPageHelpers[] = R"js(
const wait = async (cond, ms = 15000) => {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try { const v = cond(); if (v) return v; } catch (e) {}
    await new Promise((r) => setTimeout(r, 50));
  }
  return null;
};
const $ = (selector) => document.querySelector(selector);
const type = (input, value) => {
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const pick = (select, value) => {
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
};
// The page may still be loading when the driver answers first.
if (!(await wait(() => $('.workspace .titlebar'), 30000))) return 'the page did not load: ' + document.body?.innerText;
const rows = (panel) => [...document.querySelectorAll(`[data-panel="${panel}"] .sessions .session`)]
  .map((li) => ({
    label: li.querySelector('.name')?.textContent.trim() ?? '',
    title: li.querySelector('.name')?.title ?? '',
    status: li.querySelector('.status')?.textContent.trim() ?? '',
    tone: li.querySelector('.status')?.dataset.tone ?? '',
    buttons: [...li.querySelectorAll('button.button')].map((b) => b.textContent.trim()),
    text: li.innerText,
  }));
)js";

// The settings from the title bar's first button: language, theme and (unless null) the
// transport, chosen in the form and saved; once the page shows the theme, whether the page is
// wider than its window.
constexpr char kChooseSettings[] = R"js(
const [language, theme, transport] = ARGS;
$('.titlebar .icon-button').click();
if (!(await wait(() => $('.settings-form')))) return 'no settings form: ' + document.body.innerText;
pick($('.settings-form select[name="language"]'), language);
pick($('.settings-form select[name="theme"]'), theme);
if (transport) pick($('.settings-form select[name="transportPolicy"]'), transport);
$('.settings-form button[type="submit"]').click();
if (!(await wait(() => !$('.settings')))) return 'the settings did not close: ' + $('.settings').innerText;
if (!(await wait(() => document.documentElement.dataset.movraPalette === theme))) return 'no theme';
await new Promise((r) => setTimeout(r, 400));
return { overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth };
)js";

// The remote tab's sign-in form, filled and sent; the account line once signed in.
constexpr char kSignIn[] = R"js(
const [email, password] = ARGS;
$('#tab-remote').click();
const form = () => $('[data-panel="remote"] .account-form');
if (!(await wait(() => form() && !form().querySelector('input[name="identifier"]').disabled, 30000)))
  return { error: 'no sign-in form: ' + document.body.innerText };
type(form().querySelector('input[name="identifier"]'), email);
type(form().querySelector('input[name="password"]'), password);
const submit = form().querySelector('button[type="submit"]');
if (!(await wait(() => !submit.disabled, 30000))) return { error: 'cannot sign in: ' + form().innerText };
submit.click();
const account = await wait(() => $('.remote-panel .account'), 20000);
if (!account) return { error: 'not signed in: ' + $('[data-panel="remote"]').innerText };
return { account: account.textContent.trim() };
)js";

// The share tab: the adapter whose name holds ARGS[0] chosen (null: none) and the J2534 device
// whose label holds ARGS[2] (absent or null: none), the share started with the password ARGS[1]
// typed in the share dialog (null: without a password); the share ID the page shows once the
// share is online.
constexpr char kStartShare[] = R"js(
const [adapter, password, j2534 = null] = ARGS;
$('#tab-share').click();
for (const [name, wanted] of [['adapter', adapter], ['j2534', j2534]]) {
  if (wanted === null) continue;
  const select = $(`.share-form select[name="${name}"]`);
  const option = await wait(() => [...select.options].find((o) => o.textContent.includes(wanted)));
  if (!option) return { error: `no ${name}: ` + [...select.options].map((o) => o.textContent).join(' | ') };
  pick(select, option.value);
}
const action = () => $('.share-form .share-action');
if (!(await wait(() => !action().disabled))) return { error: 'blocked: ' + $('.share-blocked').textContent };
action().click();
const dialog = await wait(() => $('.share-dialog'));
if (!dialog) return { error: 'no share dialog' };
dialog.querySelector(`input[type="radio"][value="${password === null ? 'passwordless' : 'password'}"]`).click();
if (password !== null) {
  const field = await wait(() => $('.share-dialog .share-password'));
  if (!field) return { error: 'no password field: ' + dialog.innerText };
  type(field, password);
}
const confirm = () => $('.share-dialog button[type="submit"]');
if (!(await wait(() => !confirm().disabled))) return { error: 'cannot confirm: ' + dialog.innerText };
confirm().click();
if (!(await wait(() => !$('.share-dialog'), 30000)))
  return { error: 'the dialog stayed: ' + $('.share-dialog').innerText };
if (!(await wait(() => action().classList.contains('danger')))) return { error: 'not sharing' };
const id = await wait(() => {
  const text = $('[data-share-id]').textContent.trim();
  return /^\d{3} \d{3} \d{3}$/.test(text) && $('.share-code .status').dataset.tone === 'success' && text;
}, 20000);
if (!id) return { error: 'no share ID online: ' + $('.share-code').innerText };
return { shareId: id.replace(/\D/g, ''), passwordLine: $('[data-password-line]')?.textContent.trim() ?? '' };
)js";

// The remote tab: the share ID ARGS[0] typed and connected; the password ARGS[1] typed into the
// prompt that asks for it (null: the share asks none).
constexpr char kConnect[] = R"js(
const [id, password] = ARGS;
$('#tab-remote').click();
const input = await wait(() => $('.remote-panel .remote-id'));
if (!input) return 'no remote ID field: ' + document.body.innerText;
type(input, id);
const go = $('.connect-form button[type="submit"]');
if (!(await wait(() => !go.disabled))) return 'cannot connect to ' + input.value;
go.click();
if (password === null) return 'ok';
const field = await wait(() => $('dialog.modal input[type="password"]'), 20000);
if (!field) return 'no password prompt: ' + document.body.innerText;
type(field, password);
const submit = field.form.querySelector('button[type="submit"]');
if (!(await wait(() => !submit.disabled))) return 'the prompt cannot confirm';
submit.click();
if (!(await wait(() => !$('dialog.modal input[type="password"]')))) return 'the prompt stayed';
return 'ok';
)js";

// Waits until the panel ARGS[0] lists a session whose status has the tone ARGS[1] (any tone:
// null) and, unless ARGS[2] is null, a button labelled ARGS[2]; then presses that button when
// ARGS[3]. The session found (null when none came within ARGS[4] ms) and the whole list.
constexpr char kAwaitRow[] = R"js(
const [panel, tone, button, press, ms] = ARGS;
const match = (r) => (tone === null || r.tone === tone) && (button === null || r.buttons.includes(button));
const found = await wait(() => rows(panel).find(match), ms);
if (found && press) {
  const index = rows(panel).findIndex(match);
  const li = document.querySelectorAll(`[data-panel="${panel}"] .sessions .session`)[index];
  [...li.querySelectorAll('button.button')].find((b) => b.textContent.trim() === button).click();
}
return { found: found ?? null, rows: rows(panel),
         count: $(`[data-panel="${panel}"] .sessions-count`)?.textContent.trim() ?? null };
)js";

// Waits until the panel ARGS[0] lists no session (at most ARGS[1] ms); the list then.
constexpr char kAwaitEmpty[] = R"js(
const [panel, ms] = ARGS;
const empty = await wait(() => rows(panel).length === 0 && $(`[data-panel="${panel}"] .sessions-empty`), ms);
return { empty: Boolean(empty), rows: rows(panel),
         count: $(`[data-panel="${panel}"] .sessions-count`)?.textContent.trim() ?? null };
)js";

// Signs out from the account dialog of the remote tab; whether the sign-in form came back.
constexpr char kSignOut[] = R"js(
$('#tab-remote').click();
const details = await wait(() => $('.remote-panel .account-line button'));
if (!details) return 'not signed in';
details.click();
const out = await wait(() => $('dialog.account-view .signed-in button.danger'));
if (!out) return 'no account dialog: ' + document.body.innerText;
out.click();
if (!(await wait(() => $('[data-panel="remote"] .account-form'), 20000)))
  return 'still signed in: ' + $('[data-panel="remote"]').innerText;
return 'ok';
)js";

// The share tab's ID line: waits until it shows the share ID ARGS[0] online (ARGS[1] true) or not
// online (false), at most ARGS[2] ms; whether it did, with the card's text.
constexpr char kAwaitShareLine[] = R"js(
const [id, online, ms] = ARGS;
$('#tab-share').click();
const now = () => {
  const shown = $('[data-share-id]')?.textContent.replace(/\D/g, '') ?? '';
  return shown === id && $('.share-code .status')?.dataset.tone === 'success';
};
const done = await wait(() => now() === online, ms);
return { done: Boolean(done), card: $('.share-code')?.innerText ?? document.body.innerText };
)js";

// The share tab: the adapter whose name holds ARGS[0] chosen and shared without a password; the
// first line of the page that holds ARGS[1] once one does (within 30 s), else what the page shows.
constexpr char kShareToldOf[] = R"js(
const [adapter, want] = ARGS;
const told = () => document.body.innerText.split('\n').find((l) => l.includes(want));
$('#tab-share').click();
const select = $('.share-form select[name="adapter"]');
const option = await wait(() => [...select.options].find((o) => o.textContent.includes(adapter)));
if (!option) return 'no adapter: ' + [...select.options].map((o) => o.textContent).join(' | ');
pick(select, option.value);
const action = () => $('.share-form .share-action');
if (!(await wait(() => told() || !action().disabled))) return 'blocked: ' + document.body.innerText;
if (!told()) {
  action().click();
  const dialog = await wait(() => $('.share-dialog'));
  if (!dialog) return 'no share dialog';
  dialog.querySelector('input[type="radio"][value="passwordless"]').click();
  const confirm = () => $('.share-dialog button[type="submit"]');
  if (!(await wait(() => !confirm().disabled))) return 'cannot confirm: ' + dialog.innerText;
  confirm().click();
}
return (await wait(told, 30000)) ?? 'not told: ' + document.body.innerText;
)js";

// Waits until the footer's control line reads ARGS[0] (at most ARGS[1] ms); the line then.
constexpr char kAwaitFooter[] = R"js(
const [want, ms] = ARGS;
const line = () => $('.footer .control')?.textContent.trim() ?? '';
return { done: Boolean(await wait(() => line() === want, ms)), line: line() };
)js";

// Whether the remote tab shows the account signed in; its line.
constexpr char kAccountLine[] = R"js(
$('#tab-remote').click();
const account = await wait(() => $('.remote-panel .account'), 5000);
return { account: account?.textContent.trim() ?? '', signedIn: Boolean(account) };
)js";

// A page script: the helpers, the arguments, the body.
std::string Script(const char* body, const core::Json& args = core::Json::array()) {
  return std::string(kPageHelpers) + "const ARGS = " + core::DumpJson(args) + ";\n" + body;
}

// One PC's folders: its machine folders (movra/ and run/, /var/lib/movra and /run/movra inside
// its mount namespace) and its user's (home, settings, data, runtime).
struct PC {
  std::string name;  // "a", "b"
  fs::path root;
  Role role = Role::kShare;
  fs::path movra() const { return root / "movra"; }
  fs::path run() const { return root / "run"; }
  fs::path announce() const { return root / "home" / "page-driver"; }
  fs::path Xauthority() const { return root / "home" / ".Xauthority"; }

  bool Make() const {
    std::error_code ec;
    for (const char* dir : {"movra", "run", "home", "config", "data", "state"})
      fs::create_directories(root / dir, ec);
    fs::create_directories(root / "xdg-run", ec);
    fs::permissions(root / "xdg-run", fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
  }
  std::vector<std::string> Env(const fs::path& ca) const {
    return {
        "HOME=" + (root / "home").string(),
        "XDG_RUNTIME_DIR=" + (root / "xdg-run").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "MOVRA_CONFIG_FILE=" + (root / "state" / "workspace.yaml").string(),
        "MOVRA_CA_FILE=" + ca.string(),
        "LANG=C.UTF-8",
        // Under the address sanitizer: the window's toolkit libraries keep allocations to the
        // process's end, which are not this program's leaks; every other finding still fails.
        "ASAN_OPTIONS=detect_leaks=0",
    };
  }
};

// A running program and its page driver.
struct Window {
  std::unique_ptr<Child> program;
  std::unique_ptr<PageDriverClient> driver;

  // The page script's result; an error fails the test and gives null. A document replaced while
  // the script ran (the page loads once more after the driver's first answer) ends the script:
  // it runs again in the new one.
  core::Json Run(const char* body, const core::Json& args = core::Json::array()) {
    auto result = driver->Evaluate(Script(body, args));
    for (int again = 0; again < 2 && !result &&
                        result.error().Text().find("no longer reachable") != std::string::npos;
         ++again)
      result = driver->Evaluate(Script(body, args));
    EXPECT_TRUE(result) << result.error().Text();
    return result ? *result : core::Json();
  }
};

// Ends the windows' programs in this order: each its orderly end on SIGTERM, with status 0.
void End(std::initializer_list<Window*> windows) {
  for (Window* w : windows) {
    if (!w->program) continue;
    w->driver.reset();
    w->program->Terminate();
    auto status = w->program->WaitExit(20s);
    if (!status) {
      ADD_FAILURE() << w->program->Name() << " did not end on SIGTERM";
    } else if (!status->Success()) {
      ADD_FAILURE() << w->program->Name() << " ended with " << status->Text();
    }
    w->program.reset();
  }
}

// The line of the tray's title that follows `line` (a text of TrayMessages), within timeout; the
// tray's state then.
core::Json TrayShowing(PageDriverClient& driver, std::string_view line,
                       std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  core::Json tray;
  while (std::chrono::steady_clock::now() < until) {
    if (auto got = driver.Tray()) {
      tray = *got;
      const core::Json* title = core::JsonFind(tray, "title");
      if (title && title->is_string() &&
          title->get<std::string>().find(std::string(line)) != std::string::npos)
        return tray;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the tray never showed \"" << line << "\": " << core::DumpJson(tray);
  return core::Json();
}

std::string Text(const core::Json& j, const char* key) {
  const core::Json* v = core::JsonFind(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A picture of the window as program-eth-<name>.png in $MOVRA_SHOTS_DIR (else in `fallback`,
// which goes with the run); its bytes, empty (with a failure) when the window gave none.
std::string SaveShot(Window& window, const std::string& name, const fs::path& fallback) {
  auto png = window.driver->Snapshot();
  EXPECT_TRUE(png) << png.error().Text();
  if (!png) return "";
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << "no picture for " << name;
  const char* dir = std::getenv("MOVRA_SHOTS_DIR");
  const fs::path folder = dir && *dir ? fs::path(dir) : fallback;
  fs::create_directories(folder);
  std::ofstream(folder / ("program-eth-" + name + ".png"), std::ios::binary) << *png;
  return std::move(*png);
}

// The word in single quotes for /bin/sh.
std::string ShellQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A field of /proc/<pid>/status ("Uid", "CapEff", ...), its first word; empty when there is none.
std::string ProcField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field + ":")) continue;
    std::string word;
    std::istringstream(line.substr(field.size() + 1)) >> word;
    return word;
  }
  return "";
}

// The processes whose parent is pid and whose name is comm.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::string got;
    std::getline(std::ifstream(entry.path() / "comm"), got);
    if (got == comm && ProcField(pid, "PPid") == std::to_string(parent)) found.push_back(pid);
  }
  return found;
}

// The road B's settings ask for, and what both session lists then show it carried by.
struct RoadCase {
  const char* name;
  const char* transport;
  const char* carried;
  bool looks;  // also the connected state in each language and theme
};
void PrintTo(const RoadCase& road, std::ostream* os) { *os << road.name; }

class ProgramEthernetTest : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: users, network and mount namespaces";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run (see CMakeLists.txt)";
    auto endpoint = j2534_e2e::ParseEndpoint(PROGRAM_ETH_E2E_CONTROL_ENDPOINT);
    ASSERT_TRUE(endpoint) << "the built control endpoint is not host:port on a name or loopback: "
                          << PROGRAM_ETH_E2E_CONTROL_ENDPOINT;

    std::string skip;
    auto segment = Segment::Make(&skip);
    ASSERT_TRUE(segment) << segment.error().Text();
    // Segment::Make declines only without root or a tool that scripts/deps.sh installs.
    ASSERT_TRUE(*segment) << skip;
    net_ = std::move(*segment);
    ASSERT_TRUE(net_->StartServers());
    // The sharing host's own address moves off the control server's first session address, which
    // B's TAP takes.
    ASSERT_TRUE(net_->In(Role::kShare, "ip addr flush dev " + std::string(kAdapter) +
                                           " && ip addr add " + wse2e::kShareHostIP + "/16 dev " +
                                           kAdapter));

    // The programs' user: a member of the helper's group, the program installed beside the helper.
    auto user = punchnat::UnprivilegedUser::Make(PROGRAM_ETH_E2E_NETHELPER);
    ASSERT_TRUE(user) << user.error().Text();
    user_ = std::move(*user);
    program_ = user_->Folder() / "movra";
    ASSERT_TRUE(ethe2e::Shell("install -o root -g root -m 0755 " +
                              ShellQuoted(j2534_e2e::Files().movra.string()) + " " +
                              ShellQuoted(program_.string())));

    root_ = net_->Dir() / "programs";
    controlserver::Options o;
    o.tls = true;
    o.ca_dir = root_;
    fs::create_directories(root_);
    if (endpoint->ip) {
      o.host = endpoint->host;
    } else {
      o.dns_names = {endpoint->host};
    }
    auto server = controlserver::ControlServer::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser("", "a@example.com", "a-password"));
    ASSERT_TRUE(server_->AddUser("", "b@example.com", "b-password"));

    // The relay listens on the sharing host's wan address; B reaches it over the wan link.
    core::Status relay_started = core::Ok();
    ASSERT_TRUE(wse2e::InNetns(net_->Ns(Role::kShare), [&] {
      admitrelay::Options r;
      r.host = ethe2e::kShareWanIP;
      r.directory = server_->DirectoryFor(kRelayNode);
      auto relay = admitrelay::AdmitRelay::Start(r);
      if (!relay) {
        relay_started = core::Fail(relay.error());
        return;
      }
      relay_ = std::move(*relay);
    }));
    ASSERT_TRUE(relay_started) << relay_started.error().Text();
    // The relay node's rendezvous, beside it, through which a peer-to-peer road punches.
    core::Status rendezvous_started = core::Ok();
    ASSERT_TRUE(wse2e::InNetns(net_->Ns(Role::kShare), [&] {
      auto rv = rendezvous::FakeRendezvous::Start({.host = ethe2e::kShareWanIP});
      if (!rv) {
        rendezvous_started = core::Fail(rv.error());
        return;
      }
      rendezvous_ = std::move(*rv);
    }));
    ASSERT_TRUE(rendezvous_started) << rendezvous_started.error().Text();
    pb::RelayNode node;
    node.set_node_id(kRelayNode);
    node.set_name("Segment relay");
    node.set_endpoint(relay_->Address());
    node.set_punch_address(rendezvous_->PunchAddress());
    node.set_protocol("tcp");
    server_->AddRelay(node);

    const std::string control_ip = endpoint->ip ? endpoint->host : "127.0.0.1";
    for (Role role : {Role::kShare, Role::kConn}) {
      auto forward =
          j2534_e2e::Forwarder::Start(net_->Ns(role), {control_ip, endpoint->port},
                                      {control_ip, j2534_e2e::PortOf(server_->Address())});
      ASSERT_TRUE(forward) << forward.error().Text();
      forwarders_.push_back(std::move(*forward));
    }
    hosts_ = root_ / "hosts";
    std::ofstream(hosts_) << "127.0.0.1 localhost\n"
                          << (endpoint->ip ? "" : "127.0.0.1 " + endpoint->host + "\n");
    a_ = {"a", root_ / "a", Role::kShare};
    b_ = {"b", root_ / "b", Role::kConn};
    ASSERT_TRUE(a_.Make());
    ASSERT_TRUE(b_.Make());
    // The user reaches its folders, the CA and the X server's cookie; the machine folders are as
    // the installation makes them (the run folder root:<group> 3770).
    ca_ = root_ / "ca-public.pem";
    std::string folders = "chmod 0711 " + ShellQuoted(net_->Dir().string()) + " " +
                          ShellQuoted(root_.string()) + " && install -m 0644 " +
                          ShellQuoted(server_->CAFile()) + " " + ShellQuoted(ca_.string());
    for (const PC* pc : {&a_, &b_}) {
      folders += " && chmod 0711 " + ShellQuoted(pc->root.string()) +
                 " && chown root:" + user_->Group() + " " + ShellQuoted(pc->run().string()) +
                 " && chmod 3770 " + ShellQuoted(pc->run().string());
      if (const char* xauth = std::getenv("XAUTHORITY"); xauth && *xauth)
        folders += " && cp " + ShellQuoted(xauth) + " " + ShellQuoted(pc->Xauthority().string());
    }
    ASSERT_TRUE(ethe2e::Shell(folders));
    for (const PC* pc : {&a_, &b_})
      for (const char* dir : {"home", "xdg-run", "config", "data", "state"})
        ASSERT_TRUE(user_->Give(pc->root / dir));
  }

  void TearDown() override {
    // The programs end first (their orderly end on SIGTERM, with status 0), then what they
    // reached, then the namespaces.
    End({&b_window_, &a_window_});
    forwarders_.clear();
    if (relay_) relay_->Close();
    relay_.reset();
    if (server_) server_->Stop();
    server_.reset();
    if (rendezvous_) rendezvous_->Stop();
    rendezvous_.reset();
    // The programs' J2534 logs are append-only, which the segment's own removal cannot undo.
    if (!root_.empty()) winbackend::fixture::RemoveTree(root_);
    net_.reset();
    user_.reset();
  }

  // The installed movra program of pc in its namespace as the test's user, once its page driver
  // has announced itself. In its mount namespace the tun node is one open to everyone where the
  // machine's is not (Debian's is). The user's groups come from the group database; not as a
  // member, the program runs with none (as a user outside the group, or one whose session
  // started before joining it).
  bool Start(const PC& pc, Window& window, bool member = true) {
    std::error_code ec;
    fs::remove(pc.announce(), ec);
    const platform::SpawnOptions spawn = j2534_e2e::ProgramOnMachine(
        "/bin/sh", pc.movra(), pc.run(),
        {"-c",
         "[ \"$(stat -c %a /dev/net/tun)\" = 666 ] || mount --bind \"$0\" /dev/net/tun; "
         "exec \"$@\"",
         (user_->Folder() / "tun").string(), "/usr/bin/setpriv", "--reuid", user_->User(),
         "--regid", member ? user_->Group() : "nogroup",
         member ? "--init-groups" : "--clear-groups", "--inh-caps=-all", program_.string(),
         std::string(desktop::kPageDriverFlag) + pc.announce().string()},
        hosts_);
    std::vector<std::string> env = pc.Env(ca_);
    if (const char* xauth = std::getenv("XAUTHORITY"); xauth && *xauth)
      env.push_back("XAUTHORITY=" + pc.Xauthority().string());
    // No no_new_privs on the way: the helper's file capabilities must take effect.
    auto started = Child::Spawn({spawn.executable, spawn.args, std::move(env), std::nullopt,
                                 "PC " + pc.name + " (movra)", net_->Ns(pc.role),
                                 /*watch_parent=*/false, /*no_new_privs=*/false});
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return false;
    window.program = std::move(*started);
    auto driver = PageDriverClient::Await(pc.announce(), net_->Ns(pc.role), 60s);
    EXPECT_TRUE(driver) << driver.error().Text() << "\n" << window.program->Transcript();
    if (!driver) return false;
    window.driver = std::move(*driver);
    return true;
  }

  // A picture of the window, kept as program-eth-<step>-<pc>.png (see SaveShot).
  void Shoot(Window& window, const std::string& step, const std::string& pc) {
    // The relay road's pictures keep their names; another road's carry its name.
    const std::string road = GetParam().name;
    shots_[step + "-" + pc] =
        SaveShot(window, (road == "relay" ? "" : road + "-") + step + "-" + pc, root_);
  }
  // The picture taken at `name` ("<step>-<pc>"), empty before.
  const std::string& Shots(const std::string& name) { return shots_[name]; }
  void ShootBoth(const std::string& step) {
    Shoot(a_window_, step, "a");
    Shoot(b_window_, step, "b");
  }

  // The link in conn that holds B's session address, empty when none does.
  std::string MemberTAP() const {
    auto out = net_->In(Role::kConn, std::string("ip -o -4 addr show to ") + wse2e::kMemberIP);
    std::string index, name;
    if (out) std::istringstream(*out) >> index >> name;
    return name.empty() ? name : name.substr(0, name.find('@'));
  }
  std::string WaitTAP(std::chrono::milliseconds timeout, bool present) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string tap = MemberTAP();
    while (tap.empty() == present && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      tap = MemberTAP();
    }
    return tap;
  }

  std::unique_ptr<Segment> net_;
  std::unique_ptr<punchnat::UnprivilegedUser> user_;
  fs::path program_, root_, hosts_, ca_;
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<admitrelay::AdmitRelay> relay_;
  std::unique_ptr<rendezvous::FakeRendezvous> rendezvous_;
  std::vector<std::unique_ptr<j2534_e2e::Forwarder>> forwarders_;
  PC a_, b_;
  Window a_window_, b_window_;
  std::map<std::string, std::string> shots_;
};

TEST_P(ProgramEthernetTest, SharesTheAdapterFromWindowToWindow) {
  const RoadCase& road = GetParam();
  const desktop::TrayMessages& en = desktop::TrayMessagesFor("en");
  ASSERT_TRUE(Start(a_, a_window_));
  ASSERT_TRUE(Start(b_, b_window_));
  // Both windows are the test's user and hold no capability.
  const auto uid = j2534_e2e::LookUpUser(user_->User().c_str());
  ASSERT_TRUE(uid);
  for (Window* window : {&a_window_, &b_window_}) {
    const pid_t pid = window->program->Pid();
    EXPECT_EQ(ProcField(pid, "Uid"), std::to_string(uid->first)) << window->program->Name();
    EXPECT_EQ(ProcField(pid, "CapEff"), "0000000000000000") << window->program->Name();
    EXPECT_EQ(ProcField(pid, "CapPrm"), "0000000000000000") << window->program->Name();
  }

  // A asks for each request to be accepted by hand: a stored setting the page shows no field for,
  // so it goes through the page's bridge; the settings form then reads it with the rest.
  {
    auto settings = a_window_.driver->CallUntilDone("GetSettings", core::Json::array(), 30s);
    ASSERT_TRUE(settings && settings->is_object()) << (settings ? "" : settings.error().Text());
    (*settings)["manualAccept"] = true;
    auto saved = a_window_.driver->Call("SaveSettings", core::Json::array({*settings}));
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  // Both in English and light; B connects by the road of the case.
  for (auto [window, transport] :
       {std::pair{&a_window_, core::Json()}, std::pair{&b_window_, core::Json(road.transport)}}) {
    core::Json seen = window->Run(kChooseSettings, {"en-US", "light", transport});
    ASSERT_TRUE(seen.is_object()) << core::DumpJson(seen);
    EXPECT_EQ(seen["overflow"], false);
  }

  // Both sign in.
  for (auto [window, email, password] : {std::tuple{&a_window_, "a@example.com", "a-password"},
                                         std::tuple{&b_window_, "b@example.com", "b-password"}}) {
    core::Json signed_in = window->Run(kSignIn, {email, password});
    ASSERT_EQ(Text(signed_in, "error"), "") << core::DumpJson(signed_in);
    EXPECT_FALSE(Text(signed_in, "account").empty()) << core::DumpJson(signed_in);
  }
  ShootBoth("signed-in");
  const core::Json idle = TrayShowing(*a_window_.driver, en.server[0], 10s);
  ASSERT_TRUE(idle.is_object());

  // A shares its adapter with a password.
  core::Json share = a_window_.Run(kStartShare, {kAdapter, kSharePassword});
  ASSERT_EQ(Text(share, "error"), "") << core::DumpJson(share);
  const std::string share_id = Text(share, "shareId");
  ASSERT_EQ(share_id.size(), 9u) << core::DumpJson(share);
  const core::Json waiting = TrayShowing(*a_window_.driver, en.server[1], 10s);
  ASSERT_TRUE(waiting.is_object());
  EXPECT_NE(Text(waiting, "iconFile"), Text(idle, "iconFile")) << "A's tray icon did not change";
  // The share tab shows the password it is protected with.
  EXPECT_EQ(Text(share, "passwordLine"),
            std::string("Password-protected connection ") + kSharePassword)
      << core::DumpJson(share);
  Shoot(a_window_, "sharing", "a");
  // The picture is the page as it is now, though B's window covers A's.
  EXPECT_NE(Shots("sharing-a"), Shots("signed-in-a")) << "A's picture did not follow its page";

  // B connects by A's ID and password; A's list shows the request with its buttons.
  ASSERT_EQ(b_window_.Run(kConnect, {share_id, kSharePassword}), "ok");
  core::Json request = a_window_.Run(kAwaitRow, {"share", nullptr, "Accept", false, 30000});
  ASSERT_TRUE(request["found"].is_object()) << core::DumpJson(request);
  EXPECT_EQ(request["found"]["buttons"], core::Json::array({"Accept", "Decline"}))
      << core::DumpJson(request);
  ShootBoth("request");
  // Nothing reaches B's side before A accepts.
  EXPECT_EQ(MemberTAP(), "");

  // A accepts; both lists show the session connected.
  core::Json accepted = a_window_.Run(kAwaitRow, {"share", nullptr, "Accept", true, 5000});
  ASSERT_TRUE(accepted["found"].is_object()) << core::DumpJson(accepted);
  core::Json a_row = a_window_.Run(kAwaitRow, {"share", "success", "Disconnect", false, 60000});
  ASSERT_TRUE(a_row["found"].is_object()) << core::DumpJson(a_row);
  core::Json b_row = b_window_.Run(kAwaitRow, {"remote", "success", "Disconnect", false, 60000});
  ASSERT_TRUE(b_row["found"].is_object()) << core::DumpJson(b_row);
  // B's row names A's share, by its ID or by the name it is saved under (the ID then in its tip).
  const std::string b_named = Text(b_row["found"], "label") + " " + Text(b_row["found"], "title");
  std::string digits;
  for (char c : b_named)
    if (c >= '0' && c <= '9') digits += c;
  EXPECT_NE(digits.find(share_id), std::string::npos) << core::DumpJson(b_row);
  EXPECT_EQ(Text(a_row, "count"), "1 connected") << core::DumpJson(a_row);
  // Both carry it by the road B's settings ask for.
  for (const core::Json* row : {&a_row, &b_row})
    EXPECT_NE(Text((*row)["found"], "text").find(road.carried), std::string::npos)
        << core::DumpJson(*row);

  const core::Json connected = TrayShowing(*a_window_.driver, en.server[2], 20s);
  ASSERT_TRUE(connected.is_object());
  EXPECT_NE(Text(connected, "iconFile"), Text(waiting, "iconFile"));
  EXPECT_TRUE(TrayShowing(*b_window_.driver, en.client[1], 20s).is_object());

  // The lan host answers across B's TAP.
  const std::string tap = WaitTAP(20s, true);
  ASSERT_FALSE(tap.empty()) << "no TAP with " << wse2e::kMemberIP << " in B's namespace";
  // Each side's network helper did the privileged part (A's capture, B's TAP): a child of the
  // window, as the user, with the two capabilities; B's TAP belongs to the user.
  for (Window* window : {&a_window_, &b_window_}) {
    const std::vector<pid_t> helpers = ChildrenNamed(window->program->Pid(), "movra-nethelper");
    ASSERT_EQ(helpers.size(), 1u) << window->program->Name() << " has no network helper";
    EXPECT_EQ(ProcField(helpers[0], "Uid"), std::to_string(uid->first));
    EXPECT_EQ(ProcField(helpers[0], "CapEff"), "0000000000003000");
  }
  auto owner = net_->In(Role::kConn, "cat /sys/class/net/" + tap + "/owner");
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, std::to_string(uid->first) + "\n");
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i)
    answered =
        net_->In(Role::kConn, "ping -n -c 1 -W 1 -I " + tap + " " + ethe2e::kLanIP).has_value();
  EXPECT_TRUE(answered) << "the lan host did not answer across " << tap;
  // And the other way: the lan host reaches B's side, and TCP crosses both ways.
  EXPECT_TRUE(net_->In(Role::kLan, std::string("ping -n -c 3 -W 2 ") + wse2e::kMemberIP))
      << "B's side did not answer the lan host";
  for (bool reverse : {false, true}) {
    auto bps = wse2e::Iperf(*net_, Role::kConn, 2, reverse);
    ASSERT_TRUE(bps) << (reverse ? "lan->B: " : "B->lan: ") << bps.error().Text();
    EXPECT_GT(*bps, 0.0);
    std::printf("%s: iperf3 %s %.1f Mbit/s\n", road.name, reverse ? "lan->B" : "B->lan",
                *bps / 1e6);
  }

  // The connected state in each language and theme; A's tray speaks the language and still shows
  // the session.
  struct Look {
    const char* language;
    const char* theme;
    const char* tray_language;
  };
  if (!road.looks) ShootBoth("connected");
  std::vector<Look> looks;
  if (road.looks)
    looks = {Look{"zh-CN", "light", "zh"}, Look{"zh-CN", "dark", "zh"},
             Look{"ru-RU", "light", "ru"}, Look{"ru-RU", "dark", "ru"},
             Look{"en-US", "dark", "en"},  Look{"en-US", "light", "en"}};
  for (const Look& look : looks) {
    const std::string name = std::string(look.language) + "-" + look.theme;
    SCOPED_TRACE(name);
    for (Window* window : {&a_window_, &b_window_}) {
      core::Json seen = window->Run(kChooseSettings, {look.language, look.theme, nullptr});
      ASSERT_TRUE(seen.is_object()) << core::DumpJson(seen);
      EXPECT_EQ(seen["overflow"], false) << "the page is wider than the window";
    }
    EXPECT_TRUE(
        TrayShowing(*a_window_.driver, desktop::TrayMessagesFor(look.tray_language).server[2], 10s)
            .is_object());
    // The lists still show the session (the texts are the language's own).
    EXPECT_TRUE(
        a_window_.Run(kAwaitRow, {"share", "success", nullptr, false, 5000})["found"].is_object());
    EXPECT_TRUE(
        b_window_.Run(kAwaitRow, {"remote", "success", nullptr, false, 5000})["found"].is_object());
    ShootBoth("connected-" + name);
  }

  // B disconnects in its list; its row stays as the record of the connection, A's list empties,
  // the TAP goes and A's tray is back to waiting.
  core::Json pressed = b_window_.Run(kAwaitRow, {"remote", "success", "Disconnect", true, 5000});
  ASSERT_TRUE(pressed["found"].is_object()) << core::DumpJson(pressed);
  core::Json ended = b_window_.Run(kAwaitRow, {"remote", "neutral", "Connect", false, 30000});
  ASSERT_TRUE(ended["found"].is_object()) << core::DumpJson(ended);
  EXPECT_EQ(Text(ended["found"], "status"), "Disconnected") << core::DumpJson(ended);
  core::Json a_empty = a_window_.Run(kAwaitEmpty, {"share", 30000});
  EXPECT_EQ(a_empty["empty"], true) << core::DumpJson(a_empty);
  EXPECT_EQ(Text(a_empty, "count"), "0 connected") << core::DumpJson(a_empty);
  EXPECT_EQ(WaitTAP(20s, false), "") << "B's TAP stayed after the disconnect";
  EXPECT_TRUE(TrayShowing(*a_window_.driver, en.server[1], 20s).is_object());
  EXPECT_TRUE(TrayShowing(*b_window_.driver, en.client[0], 20s).is_object());
  ShootBoth("history");

  // B signs out.
  ASSERT_EQ(b_window_.Run(kSignOut), "ok");
  Shoot(b_window_, "signed-out", "b");
}

// A user outside the helper's group who shares is told in the window which group that needs (the
// installation's, whose name the program knows) and the command that adds them; no helper runs.
class ProgramEthernetOutsiderTest : public ProgramEthernetTest {};

TEST_P(ProgramEthernetOutsiderTest, IsToldWhichGroupSharingNeeds) {
  ASSERT_TRUE(Start(a_, a_window_, /*member=*/false));
  EXPECT_EQ(ProcField(a_window_.program->Pid(), "CapEff"), "0000000000000000");
  core::Json seen = a_window_.Run(kChooseSettings, {"en-US", "light", nullptr});
  ASSERT_TRUE(seen.is_object()) << core::DumpJson(seen);
  const core::Json told = a_window_.Run(kShareToldOf, {kAdapter, "sudo usermod -aG"});
  const std::string group(netadapter::kHelperGroup);
  EXPECT_EQ(told, "Sharing or connecting a network needs the rights of the " + group +
                      " group: run sudo usermod -aG " + group + " " + user_->User() +
                      ", then log in again.")
      << core::DumpJson(told);
  Shoot(a_window_, "outsider", "a");
  EXPECT_TRUE(ChildrenNamed(a_window_.program->Pid(), "movra-nethelper").empty());
}

INSTANTIATE_TEST_SUITE_P(Outsider, ProgramEthernetOutsiderTest,
                         ::testing::Values(RoadCase{"outsider", "relay_only", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Roads, ProgramEthernetTest,
                         ::testing::Values(RoadCase{"relay", "relay_only", "RELAY-Segment relay",
                                                    true},
                                           RoadCase{"p2p", "p2p_only", "P2P-Segment relay", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a newcomer does with the README's start script: the first instance as it starts, a second
// one with `--profile`, and a session between them carried through the relay that the script's
// control server runs. The script runs in a network namespace of the test's (the control endpoint
// is the build's own, so nothing else on this machine is in the way) with a veth pair for the first
// instance to share; each instance is the movra program on machine folders of its own, through a
// stand-in for the program's path (MOVRA_BIN) that adds its page driver. The first instance shares
// the adapter without a password, the second signs in with the script's development account and
// connects by the relay.
class StartScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network and mount namespaces, a TAP";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run (see CMakeLists.txt)";
    char tmpl[] = "/tmp/movra-start-script-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ns_ = j2534_e2e::Namespace::Make();
    ASSERT_TRUE(ns_) << "cannot make a network namespace";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"link", "add", kLink, "type", "veth", "peer", "name", kPeer},
          std::vector<std::string>{"link", "set", kPeer, "up"},
          std::vector<std::string>{"link", "set", kLink, "up"}}) {
      std::vector<std::string> command = {"/usr/sbin/ip", "-n", ns_->name()};
      command.insert(command.end(), args.begin(), args.end());
      ASSERT_TRUE(j2534_e2e::Namespace::Run(command)) << "ip " << args[0] << " " << args[1];
    }
    first_ = {"first", root_ / "first", Role::kShare};
    second_ = {"second", root_ / "second", Role::kShare};
    ASSERT_TRUE(first_.Make());
    ASSERT_TRUE(second_.Make());
  }

  void TearDown() override {
    End({&second_window_, &first_window_});
    // The script leaves its control server running for later starts; this run's goes with it.
    std::ifstream pid_file(root_ / "state" / "control" / "pid");
    if (pid_t pid = 0; pid_file >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    ns_.reset();
    if (!root_.empty()) winbackend::fixture::RemoveTree(root_);
  }

  // scripts/start.sh for pc (with its extra arguments), once the instance's page driver answers.
  bool Start(const PC& pc, std::vector<std::string> args, Window& window) {
    // The stand-in for the program's path: the program on pc's machine folders, with its page
    // driver.
    const platform::SpawnOptions spawn = j2534_e2e::ProgramOnMachine(
        j2534_e2e::Files().movra, pc.movra(), pc.run(),
        {std::string(desktop::kPageDriverFlag) + pc.announce().string()});
    std::string script = "#!/bin/sh\nexec " + ShellQuoted(spawn.executable.string());
    for (const std::string& arg : spawn.args) script += " " + ShellQuoted(arg);
    const fs::path bin = pc.root / "program";
    std::ofstream(bin) << script << "\n";
    fs::permissions(bin, fs::perms(0755), fs::perm_options::replace);

    std::vector<std::string> env = pc.Env("");
    // What the script sets itself: the trusted CA, and a profile's folders.
    std::erase_if(env, [](const std::string& v) {
      return v.starts_with("MOVRA_CA_FILE=") || v.starts_with("MOVRA_CONFIG_FILE=") ||
             v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_RUNTIME_DIR=");
    });
    env.push_back("XDG_RUNTIME_DIR=" + (pc.root / "xdg-run").string());
    env.push_back("XDG_CONFIG_HOME=" + (pc.root / "config").string());
    env.push_back("BUILD_DIR=" + std::string(PROGRAM_ETH_E2E_BUILD_DIR));
    env.push_back("MOVRA_BIN=" + bin.string());
    env.push_back("MOVRA_DEV_STATE=" + (root_ / "state").string());
    auto started = Child::Spawn({std::string(PROGRAM_ETH_E2E_SOURCE_DIR) + "/scripts/start.sh",
                                 std::move(args), std::move(env), std::nullopt,
                                 "start.sh (" + pc.name + ")", ns_->name()});
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return false;
    window.program = std::move(*started);
    auto driver = PageDriverClient::Await(pc.announce(), ns_->name(), 60s);
    EXPECT_TRUE(driver) << driver.error().Text() << "\n" << window.program->Transcript();
    if (!driver) return false;
    window.driver = std::move(*driver);
    return true;
  }

  // Both instances as the README starts them: the first shares its adapter without a password;
  // the second, which finds the same server and account, chooses the relay and signs in with the
  // development account. The share ID; empty (with a failure) when a step failed.
  std::string StartBothAndShare(const char* transport = "relay_only") {
    if (!Start(first_, {}, first_window_) ||
        !Start(second_, {"--profile", "second"}, second_window_))
      return "";
    const std::string account = "Development account: dev@movra.test, password ";
    const std::string password = Said(*first_window_.program, account);
    EXPECT_EQ(password.size(), 16u) << first_window_.program->Transcript();
    EXPECT_EQ(Said(*second_window_.program, account), password)
        << second_window_.program->Transcript();
    core::Json share = first_window_.Run(kStartShare, {kLink, nullptr});
    EXPECT_EQ(Text(share, "error"), "") << core::DumpJson(share);
    EXPECT_EQ(Text(share, "passwordLine"), "Passwordless connection") << core::DumpJson(share);
    const std::string share_id = Text(share, "shareId");
    EXPECT_EQ(share_id.size(), 9u) << core::DumpJson(share);
    core::Json seen = second_window_.Run(kChooseSettings, {"en-US", "light", transport});
    EXPECT_TRUE(seen.is_object()) << core::DumpJson(seen);
    core::Json signed_in = second_window_.Run(kSignIn, {"dev@movra.test", password});
    EXPECT_EQ(Text(signed_in, "error"), "") << core::DumpJson(signed_in);
    if (password.size() != 16 || share_id.size() != 9 || !Text(signed_in, "error").empty())
      return "";
    return share_id;
  }

  // scripts/start.sh with these arguments for its control server alone: the program it then
  // becomes is a stand-in that ends at once. Whether it succeeded.
  bool RunScriptAlone(std::vector<std::string> args) {
    auto script =
        Child::Spawn({std::string(PROGRAM_ETH_E2E_SOURCE_DIR) + "/scripts/start.sh",
                      std::move(args),
                      {"BUILD_DIR=" + std::string(PROGRAM_ETH_E2E_BUILD_DIR), "MOVRA_BIN=/bin/true",
                       "MOVRA_DEV_STATE=" + (root_ / "state").string(), "DISPLAY=:0",
                       "HOME=" + (root_ / "home").string()},
                      std::nullopt,
                      "start.sh (server)",
                      ns_->name()});
    EXPECT_TRUE(script) << script.error().Text();
    if (!script) return false;
    auto ended = (*script)->WaitExit(30s);
    EXPECT_TRUE(ended && ended->Success()) << (*script)->Transcript();
    return ended && ended->Success();
  }

  // The value after `prefix` in the script's output, empty when it printed no such line.
  static std::string Said(Child& child, const std::string& prefix) {
    for (const core::Json& line : child.Lines())
      if (line.is_string() && line.get<std::string>().starts_with(prefix))
        return line.get<std::string>().substr(prefix.size());
    return "";
  }

  static constexpr char kLink[] = "movra-dev0";
  static constexpr char kPeer[] = "movra-dev1";
  fs::path root_;
  std::unique_ptr<j2534_e2e::Namespace> ns_;
  PC first_, second_;
  Window first_window_, second_window_;
};

TEST_F(StartScriptTest, TwoInstancesCarryASessionThroughTheScriptsRelay) {
  const std::string share_id = StartBothAndShare();
  ASSERT_FALSE(share_id.empty());
  ASSERT_EQ(second_window_.Run(kConnect, {share_id, nullptr}), "ok");
  core::Json first_row = first_window_.Run(kAwaitRow, {"share", "success", nullptr, false, 60000});
  ASSERT_TRUE(first_row["found"].is_object()) << core::DumpJson(first_row);
  core::Json second_row =
      second_window_.Run(kAwaitRow, {"remote", "success", nullptr, false, 60000});
  ASSERT_TRUE(second_row["found"].is_object()) << core::DumpJson(second_row);
  for (const core::Json* row : {&first_row, &second_row})
    EXPECT_NE(Text((*row)["found"], "text").find("RELAY-Development relay"), std::string::npos)
        << core::DumpJson(*row);
  // The shared veth has no IPv4 address of its own, so the lease is link-local; the connecting
  // card says which.
  EXPECT_NE(Text(second_row["found"], "text").find("Your address 169.254.100.100/16"),
            std::string::npos)
      << core::DumpJson(second_row);
  SaveShot(first_window_, "start-script-first", root_);
  SaveShot(second_window_, "start-script-second", root_);
}

// "P2P only" and "Automatic" between two instances on one machine: the script's control server
// plans the direct road through the rendezvous beside its relay, and the instances punch through
// on loopback.
class StartScriptDirectTest : public StartScriptTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(StartScriptDirectTest, TwoInstancesConnectPeerToPeer) {
  const std::string share_id = StartBothAndShare(GetParam());
  ASSERT_FALSE(share_id.empty());
  ASSERT_EQ(second_window_.Run(kConnect, {share_id, nullptr}), "ok");
  core::Json second_row =
      second_window_.Run(kAwaitRow, {"remote", "success", nullptr, false, 60000});
  ASSERT_TRUE(second_row["found"].is_object()) << core::DumpJson(second_row);
  core::Json first_row = first_window_.Run(kAwaitRow, {"share", "success", nullptr, false, 60000});
  ASSERT_TRUE(first_row["found"].is_object()) << core::DumpJson(first_row);
  for (const core::Json* row : {&first_row, &second_row})
    EXPECT_NE(Text((*row)["found"], "text").find("P2P"), std::string::npos) << core::DumpJson(*row);
}

INSTANTIATE_TEST_SUITE_P(Policies, StartScriptDirectTest, ::testing::Values("p2p_only", "auto"),
                         [](const auto& info) { return std::string(info.param); });

// The README's J2534 step: scripts/simulator.sh installs the simulated vendor interface on the
// machine (both instances share its machine folders, as two instances on one PC do), the first
// instance shares it, the second connects, and the Python PassThru caller on that machine finds
// the connecting side's device in the registry and reads the VIN through it.
TEST_F(StartScriptTest, SimulatorSharedFromOneInstanceToTheOther) {
  // One machine: the second instance's machine folders are the first's.
  for (const char* dir : {"movra", "run"}) {
    fs::remove_all(second_.root / dir);
    fs::create_directory_symlink(first_.root / dir, second_.root / dir);
  }
  const fs::path libdir = root_ / "lib" / "movra-simulator";
  auto installed = Child::Spawn(
      {std::string(PROGRAM_ETH_E2E_SOURCE_DIR) + "/scripts/simulator.sh",
       {},
       {"BUILD_DIR=" + std::string(PROGRAM_ETH_E2E_BUILD_DIR),
        "MOVRA_MACHINE_DIR=" + first_.movra().string(), "MOVRA_RUN_DIR=" + first_.run().string(),
        "MOVRA_SIMULATOR_DIR=" + libdir.string()},
       std::nullopt,
       "simulator.sh",
       ""});
  ASSERT_TRUE(installed) << installed.error().Text();
  auto done = (*installed)->WaitExit(30s);
  ASSERT_TRUE(done && done->Success()) << (*installed)->Transcript();

  ASSERT_TRUE(Start(first_, {}, first_window_));
  ASSERT_TRUE(Start(second_, {"--profile", "second"}, second_window_));
  const std::string password =
      Said(*first_window_.program, "Development account: dev@movra.test, password ");
  core::Json share = first_window_.Run(kStartShare, {nullptr, nullptr, "Movra Simulator"});
  ASSERT_EQ(Text(share, "error"), "") << core::DumpJson(share);
  const std::string share_id = Text(share, "shareId");
  ASSERT_EQ(share_id.size(), 9u) << core::DumpJson(share);
  core::Json signed_in = second_window_.Run(kSignIn, {"dev@movra.test", password});
  ASSERT_EQ(Text(signed_in, "error"), "") << core::DumpJson(signed_in);
  ASSERT_EQ(second_window_.Run(kConnect, {share_id, nullptr}), "ok");
  core::Json row = second_window_.Run(kAwaitRow, {"remote", "success", nullptr, false, 60000});
  ASSERT_TRUE(row["found"].is_object()) << core::DumpJson(row);

  // The diagnostic program on that machine, as the README runs it. ctypes cannot load a library
  // built with the sanitizers, so there the tests' own diagnostic program drives it instead.
#if PROGRAM_ETH_E2E_PYTHON_CALLER
  const platform::SpawnOptions caller =
      j2534_e2e::ProgramOnMachine("/usr/bin/python3", first_.movra(), first_.run(),
                                  {std::string(PROGRAM_ETH_E2E_SOURCE_DIR) +
                                       "/tests/support/passthru_caller/passthru_caller.py",
                                   "--registry", "/var/lib/movra/registry", "--volatile",
                                   "/run/movra/registry", "--device", "Movra"});
  constexpr std::string_view kReadTheVIN = "\"vin\"";
#else
  const platform::SpawnOptions caller =
      j2534_e2e::ProgramOnMachine(j2534_e2e::Files().diag, first_.movra(), first_.run(),
                                  {"--registry", "/var/lib/movra/registry", "--volatile",
                                   "/run/movra/registry", "--device", "Movra", "road"});
  constexpr std::string_view kReadTheVIN = "\"step\":\"PassThruReadMsgs\",\"status\":0";
#endif
  std::optional<platform::ExitStatus> ended;
  std::string transcript;
  // The connecting side serves its device once its J2534 mapping is up.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto run = Child::Spawn(
        {caller.executable, caller.args, {}, std::nullopt, "passthru_caller", ns_->name()});
    ASSERT_TRUE(run) << run.error().Text();
    ended = (*run)->WaitExit(30s);
    transcript = (*run)->Transcript();
    if (ended && ended->Success()) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(ended && ended->Success()) << transcript << second_window_.program->Transcript();
  EXPECT_NE(transcript.find(kReadTheVIN), std::string::npos) << transcript;
  // Through the connecting side's own library, not the simulator's.
  EXPECT_NE(transcript.find("/var/lib/movra/J2534/Movra.so"), std::string::npos) << transcript;
}

// The script's control server is stopped and started again (as the script starts it when it is
// not running) under both running instances: both come back by themselves, the first with the
// same share ID online, the second still signed in, and the second connects again.
TEST_F(StartScriptTest, InstancesComeBackWhenTheScriptsServerRestarts) {
  const std::string share_id = StartBothAndShare();
  ASSERT_FALSE(share_id.empty());

  // The server goes; the first instance's share is no longer online.
  const fs::path pid_path = root_ / "state" / "control" / "pid";
  pid_t pid = 0;
  std::ifstream(pid_path) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_NE(::kill(pid, 0), 0) << "the control server did not end";
  core::Json offline = first_window_.Run(kAwaitShareLine, {share_id, false, 30000});
  EXPECT_EQ(offline["done"], true) << core::DumpJson(offline);

  // The script starts it again; the program it then becomes is a stand-in that ends at once.
  ASSERT_TRUE(RunScriptAlone({}));
  pid_t again = 0;
  std::ifstream(pid_path) >> again;
  EXPECT_NE(again, pid);

  // Both come back by themselves: the same share ID online, the sign-in kept.
  core::Json online = first_window_.Run(kAwaitShareLine, {share_id, true, 90000});
  EXPECT_EQ(online["done"], true) << core::DumpJson(online);
  core::Json still = second_window_.Run(kAccountLine);
  EXPECT_EQ(still["signedIn"], true) << core::DumpJson(still);
  // And the second connects to the first through the restarted server's relay.
  ASSERT_EQ(second_window_.Run(kConnect, {share_id, nullptr}), "ok");
  core::Json row = second_window_.Run(kAwaitRow, {"remote", "success", nullptr, false, 60000});
  EXPECT_TRUE(row["found"].is_object()) << core::DumpJson(row);
  core::Json first_row = first_window_.Run(kAwaitRow, {"share", "success", nullptr, false, 60000});
  EXPECT_TRUE(first_row["found"].is_object()) << core::DumpJson(first_row);
  SaveShot(first_window_, "restart-first", root_);
  SaveShot(second_window_, "restart-second", root_);

  // --reset makes a new CA, which the running instances were not told to trust: both say so.
  ASSERT_TRUE(RunScriptAlone({"--reset"}));
  for (Window* window : {&first_window_, &second_window_}) {
    core::Json footer = window->Run(
        kAwaitFooter, {"Offline: The control server's certificate is not trusted.", 60000});
    EXPECT_EQ(footer["done"], true) << core::DumpJson(footer);
  }
  SaveShot(first_window_, "untrusted-first", root_);
}

}  // namespace
}  // namespace movra::program_eth_e2e
