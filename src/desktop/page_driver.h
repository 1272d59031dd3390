// A remote hand on the running window for end-to-end tests: a small HTTP service on a loopback
// port that evaluates scripts in the page, takes pictures of the window, reads the tray's state
// and quits, each through the window's own main thread.
//
// It exists only when the program is started with --page-driver=FILE (a test's flag; nothing
// else starts it). It listens on 127.0.0.1 with a port the kernel picks, and every request must
// carry the header "X-Movra-Driver-Token" with the random token of this run, compared in constant
// time; requests without it are refused with 403 before anything else is looked at. Address and
// token go to FILE, which is created new with mode 0600 (an existing file or a link there is
// refused), so only whoever chose FILE learns them. A page script can do whatever the page can:
// that is the point of the hook, and why it never comes up by itself.
//
//   POST /evaluate   body: an async function body; 200 with its result as JSON, 500 with the
//                    error's text; the answer comes within kDriverWait or is 504
//   GET  /snapshot   200 with the window's pixels as PNG
//   GET  /tray       200 with the tray's state as JSON (TrayState below)
//   GET  /window     200 with {"visible", "xid", "startupId"}: whether the window is shown, its X
//                    window, and the activation token it was last given
//   POST /hide       hides the window as closing it does while a tray host shows the icon; 200
//   POST /quit       quits as the tray's quit item does; 200
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace movra::desktop {

class MainLoop;
class Probe;

inline constexpr std::string_view kPageDriverFlag = "--page-driver=";
inline constexpr std::string_view kDriverTokenHeader = "X-Movra-Driver-Token";
inline constexpr std::chrono::seconds kDriverWait{30};

// The file named by the flag, or "" when the arguments after the program name do not have it.
std::string PageDriverFile(int argc, char** argv);

// The text of the announcement file: "address=127.0.0.1:PORT" and "token=TOKEN", one line each.
std::string DriverAnnouncement(std::string_view address, std::string_view token);

// Whether a request's token header is this run's token (constant time in the token's length).
bool DriverTokenMatches(std::string_view presented, std::string_view token);

class PageDriver {
 public:
  // Listens, writes the announcement and serves on a thread of its own. `probe` and `loop` must
  // outlive the driver; Probe's methods run only on the loop's thread.
  static core::Result<std::unique_ptr<PageDriver>> Start(Probe& probe, MainLoop& loop,
                                                         const std::string& announce_file);
  // Stops serving and joins the thread; requests in flight get their answer or 503 first.
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  struct Impl;

 private:
  explicit PageDriver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra::desktop
