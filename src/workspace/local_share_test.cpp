// The local share's building blocks: the start request's check, the published network of an
// adapter, the channel ID, the in-memory channels on a switchboard, and the copy buttons awaiting
// the main thread.
#include "workspace/local_share.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/protocol.h"
#include "relay/server.h"
#include "workspace/offline_options_for_test.h"
#include "workspace/share_access_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;
using Access = ShareTestAccess;
using namespace std::chrono_literals;

TEST(CheckShareRequest, Table) {
  struct Case {
    std::string name;
    ShareConfig in;
    std::string want_error;  // empty: accepted
    ShareConfig want{};
  };
  const auto config = [](std::string adapter, std::string j2534, std::string password,
                         uint32_t max) {
    ShareConfig c;
    c.networkAdapterId = std::move(adapter);
    c.j2534DeviceId = std::move(j2534);
    c.password = std::move(password);
    c.maxConnections = max;
    return c;
  };
  const std::vector<Case> cases = {
      {"adapter only, no password", config(" {GUID-1}\t", "", "", 8), "",
       config("{GUID-1}", "", "", 8)},
      {"J2534 only, six digits", config("", " drv-1 ", "012345", 1), "",
       config("", "drv-1", "012345", 1)},
      {"limit 128", config("a", "", "", 128), "", config("a", "", "", 128)},
      {"limit 129", config("a", "", "", 129), "InvalidShareConfig"},
      {"five digits and a letter", config("a", "", "12345a", 8), "InvalidShareConfig"},
      {"seven digits", config("a", "", "1234567", 8), "InvalidShareConfig"},
      {"five digits", config("a", "", "12345", 8), "InvalidShareConfig"},
      // Three Arabic-Indic digits: six bytes, none of them an ASCII digit.
      {"digits of another script", config("a", "", "\u0661\u0662\u0663", 8), "InvalidShareConfig"},
      {"full-width digits", config("a", "", "\uff11\uff12", 8), "InvalidShareConfig"},
      {"nothing to share", config(" ", "\t", "", 8), "DeviceUnavailable"},
      // No resource is reported before a bad password.
      {"nothing to share and a bad password", config("", "", "abc", 500), "DeviceUnavailable"},
  };
  for (const Case& c : cases) {
    auto got = CheckShareRequest(c.in);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
    }
  }
}

TEST(PhysicalShareNetwork, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> ipv4;
    std::vector<std::string> system;
    ShareNetwork want;
  };
  const std::vector<Case> cases = {
      {"two addresses of one network",
       {"192.168.1.20/24", "192.168.1.21/24"},
       {},
       {{"192.168.1.0/24"}, {"192.168.1.20", "192.168.1.21"}}},
      {"host bits cleared, first-seen order",
       {"10.1.2.3/8", "172.16.5.4/12", "10.9.9.9/8"},
       {},
       {{"10.0.0.0/8", "172.16.0.0/12"}, {"10.1.2.3", "172.16.5.4", "10.9.9.9"}}},
      {"a /32 is a prefix, a /0 is not",
       {"192.0.2.7/32", "198.51.100.1/0"},
       {},
       {{"192.0.2.7/32"}, {"192.0.2.7", "198.51.100.1"}}},
      {"bare address takes the system's prefix",
       {"192.0.2.10"},
       {"127.0.0.1/8", "192.0.2.10/26", "192.0.2.10/0", "fe80::1/64"},
       {{"192.0.2.0/26"}, {"192.0.2.10"}}},
      {"bare address the system does not carry",
       {"192.0.2.10"},
       {"192.0.2.11/24"},
       {{}, {"192.0.2.10"}}},
      {"not IPv4 or not parsable",
       {"fe80::1/64", "2001:db8::1", "garbage", "1.2.3.4/33", "1.2.3/24", "", "1.2.3.4/"},
       {},
       {{}, {}}},
      {"the same address twice",
       {"192.0.2.1/24", "192.0.2.1"},
       {},
       {{"192.0.2.0/24"}, {"192.0.2.1"}}},
  };
  for (const Case& c : cases) {
    const auto system = [&c] { return c.system; };
    EXPECT_EQ(PhysicalShareNetwork(c.ipv4, system), c.want) << c.name;
  }
}

TEST(ChannelID, Base32OfTwentySixCharacters) {
  std::array<uint8_t, kChannelIDLength> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 11 + 5);
  bytes[0] = 0;
  bytes[1] = 25;
  bytes[2] = 26;
  bytes[3] = 31;
  bytes[4] = 32;
  bytes[5] = 255;
  const std::string id = ChannelIDFromBytes(bytes);
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.substr(0, 6), "AZ27A7");

  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string fresh = NewChannelID();
    ASSERT_EQ(fresh.size(), 26u);
    EXPECT_EQ(fresh.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos)
        << fresh;
    seen.insert(fresh);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// The switchboard's provider channel: a new attached pair per call, real deadlines, refusals.
TEST(LocalCreator, AttachesAProviderPerCall) {
  auto relay = relay::Server::New(3s, nullptr, "", nullptr, false);
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string session = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto open = Access::LocalCreator(*relay, session, "ethernet");

  auto [ended, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto refused = open(ended);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrCanceled())) << refused.error().Text();

  auto conn = open(core::Context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  // An Ethernet channel carries messages, not bytes, between the endpoint and the relay.
  protocol::Conn link(*conn);
  EXPECT_TRUE(link.CarriesMessages());
  // A deadline on the returned end really ends a waiting read.
  (*conn)->SetReadDeadline(net::Clock::now() + 30ms);
  auto read = link.Read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(core::IsTimeout(read.error())) << read.error().Text();
  (*conn)->SetReadDeadline(std::nullopt);

  // The relay serves it as the provider of the session: "create" is answered with "created".
  protocol::Message create;
  create.Kind = "create";
  create.SessionID = session;
  create.IP = "169.254.100.1";
  ASSERT_TRUE(link.Write(create));
  std::optional<protocol::Message> created;
  for (int i = 0; i < 8 && !created; ++i) {
    auto m = link.Read();
    ASSERT_TRUE(m) << m.error().Text();
    if (m->Kind == "created") created = *m;
  }
  ASSERT_TRUE(created);
  EXPECT_EQ(created->SessionID, session);

  // A J2534 channel on a stopped switchboard is refused.
  auto j2534 = Access::LocalCreator(*relay, session, "j2534");
  ASSERT_TRUE((*relay)->Close());
  auto stopped = j2534(core::Context::Background());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(core::ErrClosed())) << stopped.error().Text();
  (void)link.Close();

  auto bad = relay::Server::New(3s, nullptr, "", nullptr, false);
  ASSERT_TRUE(bad);
  auto invalid = Access::LocalCreator(*bad, session, "serial")(core::Context::Background());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid resource");
  ASSERT_TRUE((*bad)->Close());
}

// A stand-in for the desktop's main thread: runs posted work in order until stopped.
class MainThread {
 public:
  MainThread() : thread_([this] { Loop(); }) {}
  ~MainThread() { Stop(); }
  // False once stopped, as the shell's post after its main loop ended.
  bool Post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(f));
    cv_.notify_all();
    return true;
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Options o = testing::OfflineOptions(root_, nullptr);
    o.clipboard_limit = 300ms;
    // The shell's copy: on the main thread, where the tray refresh takes the service mutex first.
    o.clipboard = [this](const std::string& text, std::function<void(bool)> done) {
      return main_.Post([this, text, done] {
        if (service_) (void)service_->SubscribeTrayActivity().second();
        if (answer_) {
          std::lock_guard lock(mu_);
          copied_.push_back(text);
        }
        if (answer_) done(accept_);
      });
    };
    auto built = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(built) << built.error().Text();
    service_ = std::move(*built);
  }
  void TearDown() override {
    main_.Stop();
    service_.reset();
    fs::remove_all(root_);
  }

  std::vector<std::string> Copied() {
    std::lock_guard lock(mu_);
    return std::exchange(copied_, {});
  }

  fs::path root_;
  MainThread main_;
  std::unique_ptr<WorkspaceService> service_;
  std::atomic<bool> accept_ = true, answer_ = true;
  std::mutex mu_;
  std::vector<std::string> copied_;
};

TEST_F(CopyTest, ShareIDAndPassword) {
  // Nothing known yet: nothing reaches the clipboard.
  EXPECT_EQ(service_->CopyShareID().error().Text(), "ClipboardUnavailable");
  EXPECT_EQ(service_->CopySharePassword().error().Text(), "ClipboardUnavailable");

  Access::SetShareID(*service_, "123456789");
  // The main thread takes the service mutex before it answers: the wait must not hold it.
  EXPECT_TRUE(service_->CopyShareID());
  EXPECT_EQ(Copied(), std::vector<std::string>{"123456789"});

  auto share = std::make_shared<LocalShare>();
  share->config.password = "012345";
  Access::SetShare(*service_, share);
  EXPECT_EQ(service_->CopySharePassword().error().Text(), "ClipboardUnavailable");  // unpublished
  // The page shows the password the copy button copies, and only once the share is published.
  AppState state = service_->GetAppState();
  EXPECT_TRUE(state.shareEnabled);
  EXPECT_EQ(state.sharePassword, "");
  EXPECT_FALSE(state.shareRequiresPassword);
  auto published = std::make_shared<LocalShare>(*share);
  published->published = true;
  Access::SetShare(*service_, published);
  EXPECT_TRUE(service_->CopySharePassword());
  EXPECT_EQ(Copied(), std::vector<std::string>{"012345"});
  state = service_->GetAppState();
  EXPECT_EQ(state.sharePassword, "012345");
  EXPECT_TRUE(state.shareRequiresPassword);

  accept_ = false;
  EXPECT_EQ(service_->CopyShareID().error().Text(), "ClipboardUnavailable");
}

TEST_F(CopyTest, UnansweredAndEndedMainLoop) {
  Access::SetShareID(*service_, "123456789");
  answer_ = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->CopyShareID().error().Text(), "ClipboardUnavailable");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  main_.Stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->CopyShareID().error().Text(), "ClipboardUnavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 250ms);  // at once, not after the limit
}

}  // namespace
}  // namespace movra::workspace
