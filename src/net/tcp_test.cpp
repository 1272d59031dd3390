/*
 * Checks address parsing, dialling and listening against real loopback sockets, with
 * StaticResolver in place of DNS where a test needs chosen addresses or a slow lookup. Listeners
 * take port 0 and the tests read the port back. Calls that must block run in std::async: a short
 * wait_for that times out shows the call is blocked, then the test cancels, closes or moves the
 * deadline and allows five seconds for it to return. Accept errors are produced through the
 * accept4 seam in ListenOptions.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/addr.h"
#include "net/errors.h"
#include "net/resolver.h"

namespace movra::net {
namespace {

using namespace std::chrono_literals;

// Returns nullptr after recording a failure, so callers that use the listener check it with
// ASSERT_TRUE first. The check here is an EXPECT because ASSERT macros need a function that
// returns void.
std::shared_ptr<TCPListener> Listen(std::string_view address = "127.0.0.1:0",
                                    ListenOptions options = {}) {
  auto l = TCPListener::Listen(address, std::move(options));
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  return l ? *l : nullptr;
}

TEST(AddrTest, SplitHostPort) {
  struct Case {
    std::string in;
    std::string host, port, error;
  };
  // An empty error field marks an address that must parse. For the others the text is only the
  // cause; the loop puts the address in front, as in "address example.com: missing port in
  // address".
  const Case cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":9443", "", "9443", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"example.com", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]80", "", "", "missing port in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b]:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      // Joining must give back the input, so the brackets dropped from "[::1]:80" have to return
      // because the host "::1" holds colons.
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "address " + c.in + ": " + c.error);
    }
  }
}

TEST(AddrTest, HostsWithControlBytesAreRefused) {
  // The explicit lengths keep the bytes after the NUL: "a\0b.test" is 8 bytes, while the
  // constructor without a length would stop at "a" and test a harmless name.
  for (std::string host : {std::string("a\0b.test", 8), std::string("a\nb"), std::string("x\x7f"),
                           std::string("127.0.0.1\0.evil", 15)}) {
    auto st = ValidateHost(host);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrInvalidHost()));
    EXPECT_FALSE(IsIPLiteral(host)) << "a literal must not hide behind a NUL";
  }
  EXPECT_TRUE(ValidateHost("relay.example.com").has_value());
  EXPECT_TRUE(IsIPLiteral("fe80::1%eth0"));
  // Three parts are a short form that inet_aton takes as an address; here it counts as a name.
  EXPECT_FALSE(IsIPLiteral("1.2.3"));
}

// Every dial refuses such a host before the resolver sees it.
TEST(DialTest, ControlBytesRefusedBeforeLookup) {
  // No names are added: the resolver is here only for its lookup counter, which must still be zero
  // after both dials.
  auto resolver = std::make_shared<StaticResolver>();
  Dialer d{resolver};
  for (std::string addr : {std::string("evil\0.test:80", 13), std::string("a\r\nb:80")}) {
    auto c = d.Dial(core::Context::Background(), addr);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrInvalidHost())) << c.error().Text();
  }
  EXPECT_EQ(resolver->Lookups(), 0);
  // Called directly, without Dial in front, the system resolver has to make the same check itself.
  auto sys = SystemResolver()->LookupHost(core::Context::Background(), std::string("a\0b", 3));
  ASSERT_FALSE(sys.has_value());
  EXPECT_TRUE(sys.error().Is(ErrInvalidHost()));
}

TEST(DialTest, TriesAddressesInOrder) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  auto accepts = std::async(std::launch::async, [&] {
    // One Accept for each of the two dials below that succeed. They run on another thread so that
    // accepting and dialling can overlap.
    for (int i = 0; i < 2; ++i) {
      if (!listener->Accept()) return false;
    }
    return true;
  });
  std::string port = std::to_string(listener->Port());
  auto resolver = std::make_shared<StaticResolver>();
  // Nothing listens on 127.0.0.2 at that port: refused at once, then the next address.
  resolver->Add("refused-first.test", {"127.0.0.2", "127.0.0.1"});
  // The first address answers, so the dial must end there; the RemoteAddr check below would show a
  // connection made to 127.0.0.2.
  resolver->Add("good-first.test", {"127.0.0.1", "127.0.0.2"});
  resolver->Add("all-refused.test", {"127.0.0.2", "127.0.0.3"});
  Dialer d{resolver};
  for (const char* host : {"refused-first.test", "good-first.test"}) {
    auto c = d.Dial(core::Context::Background(), JoinHostPort(host, port));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ((*c)->RemoteAddr().address, "127.0.0.1:" + port);
    EXPECT_EQ((*c)->RemoteAddr().network, "tcp");
  }
  EXPECT_TRUE(accepts.get());
  // When every address fails, the first failure is reported.
  auto c = d.Dial(core::Context::Background(), JoinHostPort("all-refused.test", port));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "dial tcp 127.0.0.2:" + port + ": connect: connection refused");
  ASSERT_NE(c.error().As<SysError>(), nullptr);
  EXPECT_EQ(c.error().As<SysError>()->code, ECONNREFUSED);
}

// A lookup that hangs never holds the dial past its deadline or its cancellation.
TEST(DialTest, ResolverCannotOutliveTheDeadline) {
  auto resolver = std::make_shared<StaticResolver>();
  // An hour is far beyond every bound in this test, so a dial that waited for the lookup could not
  // pass by luck.
  resolver->SetDelay(1h);
  resolver->Add("slow.test", {"127.0.0.1"});
  {
    Dialer d{resolver, 100ms};
    auto start = Clock::now();
    auto c = d.Dial(core::Context::Background(), "slow.test:1");
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(core::ErrDeadlineExceeded())) << c.error().Text();
    // A loose limit for slow machines: the timeout is 100ms, and the only thing to rule out is
    // waiting for the lookup.
    EXPECT_LT(Clock::now() - start, 5s);
  }
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto dial = std::async(std::launch::async,
                           [&, ctx = ctx] { return Dialer{resolver}.Dial(ctx, "slow.test:1"); });
    // Still blocked after 50ms, so cancel() has to interrupt a dial in progress and not one that
    // finds its context already ended. This Dialer has no timeout, which leaves the cancellation
    // as the only way out.
    ASSERT_EQ(dial.wait_for(50ms), std::future_status::timeout);
    cancel();
    ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
    auto c = dial.get();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(core::ErrCanceled())) << c.error().Text();
  }
}

TEST(ResolverTest, SystemResolver) {
  auto r = SystemResolver()->LookupHost(core::Context::Background(), "localhost");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_FALSE(r->empty());
  // Hosts differ in whether localhost gives IPv4, IPv6 or both, so either address is accepted.
  for (const auto& ip : *r) EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;

  auto literal = SystemResolver()->LookupHost(core::Context::Background(), "192.0.2.7");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, std::vector<std::string>{"192.0.2.7"});

  // A negative timeout gives a context that has already expired; even a name that resolves locally
  // must then fail with the deadline error.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), -1s);
  auto late = SystemResolver()->LookupHost(ctx, "localhost");
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(core::ErrDeadlineExceeded()));

  // The .invalid domain is reserved and never resolves. Only the failure is checked, since its
  // wording depends on the system.
  auto missing = SystemResolver()->LookupHost(core::Context::Background(), "no-such-host.invalid");
  ASSERT_FALSE(missing.has_value());
}

TEST(ListenerTest, AcceptRetriesTransientErrors) {
  std::atomic<int> calls{0};
  ListenOptions options;
  options.accept4 = [&](int fd, sockaddr* sa, socklen_t* len, int flags) {
    static const int kTransient[] = {EINTR, ECONNABORTED, EPROTO};
    // Calls 0 to 2 fail with the three retried errors and call 3 reaches the real accept4, so the
    // first Accept makes four calls. Call 4 belongs to the second Accept and fails with EMFILE,
    // which must come back to the caller.
    int n = calls++;
    if (n < 3) {
      errno = kTransient[n];
      return -1;
    }
    if (n == 4) {
      errno = EMFILE;
      return -1;
    }
    return ::accept4(fd, sa, len, flags);
  };
  auto listener = Listen("127.0.0.1:0", options);
  ASSERT_TRUE(listener);
  // The dial can finish before Accept runs because the kernel completes the connection in the
  // listen queue.
  auto dial = DialTCP(core::Context::Background(), listener->Address().address);
  ASSERT_TRUE(dial.has_value());
  auto c = listener->Accept();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(calls.load(), 4);
  // Other errors are the caller's to handle.
  auto again = listener->Accept();
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(again.error().As<SysError>(), nullptr);
  EXPECT_EQ(again.error().As<SysError>()->code, EMFILE);
}

TEST(ListenerTest, ShortageOfDescriptorsOrMemoryIsTemporary) {
  struct Case {
    int code;
    bool temporary;
  };
  const Case cases[] = {{EMFILE, true}, {ENFILE, true},  {ENOBUFS, true},
                        {ENOMEM, true}, {EINVAL, false}, {EBADF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ListenOptions options;
    options.accept4 = [code = c.code](int, sockaddr*, socklen_t*, int) {
      errno = code;
      return -1;
    };
    auto listener = Listen("127.0.0.1:0", options);
    ASSERT_TRUE(listener);
    // Nobody dials this listener, so the test relies on Accept calling accept4 before it waits for
    // a connection.
    auto r = listener->Accept();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(IsTemporary(r.error()), c.temporary) << r.error().Text();
    ASSERT_NE(r.error().As<SysError>(), nullptr);
    EXPECT_EQ(r.error().As<SysError>()->code, c.code);
    EXPECT_TRUE(r.error().Text().starts_with("accept tcp 127.0.0.1:")) << r.error().Text();
  }
}

TEST(ListenerTest, CloseAndDeadlineWakeAccept) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  listener->SetDeadline(Clock::now() + 1h);
  auto blocked = std::async(std::launch::async, [&] { return listener->Accept(); });
  ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  // Moves the deadline from an hour to 10ms under a blocked Accept, which must notice the change
  // and not sleep on with the old value.
  listener->SetDeadline(Clock::now() + 10ms);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrTimeout()));

  // Removes the expired deadline; left in place, it would end the next Accept before Close could
  // be tested.
  listener->SetDeadline(std::nullopt);
  blocked = std::async(std::launch::async, [&] { return listener->Accept(); });
  ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(listener->Close().has_value());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrClosed()));
  // The port is free again once the listener is gone.
  auto dial = DialTCP(core::Context::Background(), listener->Address().address);
  // The listener object still exists here and Address() reads its stored local address, so the
  // dial goes to the port just closed.
  EXPECT_FALSE(dial.has_value());
}

TEST(ListenerTest, DualStackAcceptsIPv4) {
  auto listener = Listen(":0");
  ASSERT_TRUE(listener);
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  // Dials over IPv4 although the listener was opened with no host, which means every address of
  // both families.
  auto c = DialTCP(core::Context::Background(), JoinHostPort("127.0.0.1", listener->Port()));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = accepted.get();
  ASSERT_TRUE(s.has_value());
  // The peer shows as plain IPv4, not as ::ffff:127.0.0.1.
  EXPECT_EQ((*s)->RemoteAddr().address, (*c)->LocalAddr().address);
}

}  // namespace
}  // namespace movra::net
