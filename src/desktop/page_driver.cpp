/*
 * Serves HTTP requests on worker threads but does the probe's work on the main loop. Start makes
 * the token and a scratch folder, registers the handlers, binds a port, writes the announcement
 * and only then begins to listen. A request first has to pass the token check. Its handler then
 * posts a closure to the loop through OnLoop, blocks until the closure's promise is filled or
 * kDriverWait runs out, and lets Answer turn the result into a response. The promise is the only
 * path by which a result crosses back between the threads.
 */
#include "desktop/page_driver.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/random.h"
#include "desktop/app.h"
#include "desktop/main_loop.h"

namespace movra::desktop {

namespace fs = std::filesystem;

std::string PageDriverFile(int argc, char** argv) {
  // The first argument with the prefix decides, even when nothing follows the "=": the result is
  // then "", the same as without the flag. "--page-driver=/tmp/a" loses its first 14 characters
  // and gives "/tmp/a".
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kPageDriverFlag)) return std::string(arg.substr(kPageDriverFlag.size()));
  }
  return "";
}

std::string DriverAnnouncement(std::string_view address, std::string_view token) {
  return "address=" + std::string(address) + "\ntoken=" + std::string(token) + "\n";
}

bool DriverTokenMatches(std::string_view presented, std::string_view token) {
  // An empty token matches nothing, so a driver without a token would refuse all requests rather
  // than accept a missing header. The size check also keeps the index into `presented` within
  // range below.
  if (token.empty() || presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    // Differences gather in `diff` with no early exit, so the position of the first wrong byte
    // does not show in the time taken. For "ac" against "ab" the last step gives 0x63 ^ 0x62 = 1,
    // and the result is false.
    diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return diff == 0;
}

namespace {

// Creates the file new (never through a link, never over an existing one) with mode 0600.
core::Status WriteNewPrivateFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail("create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the text, so `done` moves on by what was taken and the rest is
  // offered again; a call interrupted by a signal is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return core::Fail("write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return core::Fail("close " + path + ": " + std::strerror(errno));
  return core::Ok();
}

core::Json TrayJson(const TrayState& t) {
  return core::Json{{"icon", t.icon},
                    {"iconFile", t.icon_file},
                    {"title", t.title},
                    {"menu", t.menu},
                    {"status", t.status}};
}

}  // namespace

struct PageDriver::Impl {
  // Both are borrowed from Start's caller. Handlers touch `probe` only inside closures given to
  // OnLoop, which keeps its methods on the loop's thread.
  Probe* probe = nullptr;
  MainLoop* loop = nullptr;
  std::string token;
  httplib::Server server;
  std::thread thread;
  fs::path scratch;                    // private folder for the snapshots on their way out
  std::atomic<uint64_t> snapshots{0};  // a file of its own for each, as they may overlap

  // Runs `fn` on the loop's thread; it completes the promise, perhaps later. Fails when the loop
  // has ended or no answer comes in time.
  template <typename T>
  core::Result<T> OnLoop(std::function<void(std::shared_ptr<std::promise<core::Result<T>>>)> fn) {
    // Shared because the work may outlast this call: after a timeout the queued closure or the
    // probe's callback still holds the promise, and a late set_value lands in a state nobody
    // reads.
    auto promise = std::make_shared<std::promise<core::Result<T>>>();
    auto future = promise->get_future();
    if (!loop->Post([fn = std::move(fn), promise] { fn(promise); })) {
      return core::Fail("the window's loop has ended");
    }
    if (future.wait_for(kDriverWait) != std::future_status::ready) {
      return core::Fail("no answer in time");
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The loop ended with the work still queued.
      return core::Fail("the window's loop has ended");
    }
  }

  // Registers the handlers and has to run before the server listens. They capture `this`, so the
  // Impl must stay in place until the serving thread is joined.
  void Serve() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // A request without the header presents an empty text, which fails on its length. Handled
      // ends the request here, so no route below runs.
      if (!DriverTokenMatches(req.get_header_value(std::string(kDriverTokenHeader)), token)) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/evaluate", [this](const httplib::Request& req, httplib::Response& res) {
      // The body is copied into the closure: after a timeout the handler returns and `req` is
      // gone, while the closure may still be waiting in the loop's queue.
      auto r = OnLoop<std::string>([this, body = req.body](auto promise) {
        probe->Evaluate(body, [promise](core::Result<std::string> answer) {
          promise->set_value(std::move(answer));
        });
      });
      Answer(res, r, "application/json");
    });
    server.Get("/snapshot", [this](const httplib::Request&, httplib::Response& res) {
      // The increment is atomic and yields the new value, so overlapping requests get
      // snapshot-1.png, snapshot-2.png and so on, and none reads or removes another's picture.
      const fs::path file = scratch / ("snapshot-" + std::to_string(++snapshots) + ".png");
      auto r = OnLoop<std::string>([this, file](auto promise) {
        probe->Snapshot(file.string(), [promise, file](core::Status st) {
          if (!st) {
            promise->set_value(core::Fail(st.error()));
            return;
          }
          // The picture is read whole and its file removed before the promise is filled, so the
          // handler sends bytes from memory. A failed removal is ignored here; the destructor
          // clears the folder.
          std::ifstream in(file, std::ios::binary);
          std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          std::error_code ec;
          fs::remove(file, ec);
          promise->set_value(std::move(png));
        });
      });
      Answer(res, r, "image/png");
    });
    server.Get("/tray", [this](const httplib::Request&, httplib::Response& res) {
      auto r = OnLoop<std::string>(
          [this](auto promise) { promise->set_value(core::DumpJson(TrayJson(probe->Tray()))); });
      Answer(res, r, "application/json");
    });
    server.Get("/messages", [this](const httplib::Request&, httplib::Response& res) {
      auto r = OnLoop<std::string>([this](auto promise) {
        core::Json texts = core::Json::array();
        for (const auto& text : probe->Messages()) texts.push_back(text);
        promise->set_value(core::DumpJson(texts));
      });
      Answer(res, r, "application/json");
    });
    server.Get("/window", [this](const httplib::Request&, httplib::Response& res) {
      auto r = OnLoop<std::string>([this](auto promise) {
        promise->set_value(core::DumpJson(core::Json{{"visible", probe->WindowVisible()},
                                                     {"xid", probe->WindowXid()},
                                                     {"startupId", probe->StartupId()}}));
      });
      Answer(res, r, "application/json");
    });
    server.Post("/hide", [this](const httplib::Request&, httplib::Response& res) {
      auto r = OnLoop<std::string>([this](auto promise) {
        probe->HideWindow();
        promise->set_value(std::string("true"));
      });
      Answer(res, r, "application/json");
    });
    server.Post("/quit", [this](const httplib::Request&, httplib::Response& res) {
      auto r = OnLoop<std::string>([this](auto promise) {
        // The promise is filled after Quit returns, so the caller's "true" means that the request
        // to quit was made, not that the program has ended.
        probe->Quit();
        promise->set_value(std::string("true"));
      });
      Answer(res, r, "application/json");
    });
  }

  static void Answer(httplib::Response& res, const core::Result<std::string>& r, const char* type) {
    if (r) {
      res.set_content(*r, type);
      return;
    }
    // The text is compared with the one OnLoop returns on a timeout, so the two must be changed
    // together; otherwise a timeout would be reported as 500.
    res.status = r.error().Text() == "no answer in time" ? 504 : 500;
    res.set_content(r.error().Text(), "text/plain");
  }
};

PageDriver::PageDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageDriver::~PageDriver() {
  // The order matters: stop makes the listening call return, the join waits for it, and only then
  // do the folder and the Impl go, which handlers use until the end. After a failed Start there is
  // no thread to join.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  fs::remove_all(impl_->scratch, ec);
}

core::Result<std::unique_ptr<PageDriver>> PageDriver::Start(Probe& probe, MainLoop& loop,
                                                            const std::string& announce_file) {
  if (announce_file.empty()) return core::Fail("the page driver needs a file to announce in");
  auto impl = std::make_unique<Impl>();
  impl->probe = &probe;
  impl->loop = &loop;
  impl->token = core::RandomToken();
  std::string tmpl = (fs::temp_directory_path() / "movra-driver-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so `tmpl` names the real folder afterwards. The
  // folder is open to its owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return core::Fail("mkdtemp: " + std::string(std::strerror(errno)));
  }
  impl->scratch = tmpl;
  // The driver takes over the Impl before the steps that can still fail, so an early return below
  // runs the destructor and removes the scratch folder.
  std::unique_ptr<PageDriver> driver(new PageDriver(std::move(impl)));
  Impl& d = *driver->impl_;
  d.Serve();
  // Loopback only, whatever the caller might have wished.
  const int port = d.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::Fail("the page driver cannot bind a loopback port");
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Written after the bind, because the port is part of the text, and before the thread starts, so
  // a refused file leaves no server running.
  if (auto st = WriteNewPrivateFile(announce_file, DriverAnnouncement(address, d.token)); !st) {
    return core::Fail(st.error());
  }
  // `d` refers to the Impl on the heap, which stays where it is when the pointer to the driver is
  // returned and moved.
  d.thread = std::thread([&d] { d.server.listen_after_bind(); });
  return driver;
}

}  // namespace movra::desktop
