// The rendezvous address: URL rules, the shared port number, the choice of address.
#include <gtest/gtest.h>

#include "net/resolver.h"
#include "punch/errors.h"
#include "punch/rendezvous.h"

namespace movra::punch {
namespace {

// Each row is either accepted, with both outputs compared as text, or refused with one particular
// error. The host name resolves to a single address, so only the URL and port rules decide the
// outcome.
TEST(ResolveRendezvousTest, AddressForms) {
  auto resolver = std::make_shared<net::StaticResolver>();
  resolver->Add("punch.test", {"192.0.2.7"});
  const struct {
    const char* address;
    const char* base;  // empty: refused
    const char* udp;
    const core::Error* error;
  } kCases[] = {
      {"punch.test", "https://punch.test", "192.0.2.7:443", nullptr},
      {"punch.test:8443", "https://punch.test:8443", "192.0.2.7:8443", nullptr},
      {"https://punch.test:8443/", "https://punch.test:8443", "192.0.2.7:8443", nullptr},
      {"HTTPS://punch.test", "https://punch.test", "192.0.2.7:443", nullptr},
      {"https://192.0.2.9:7000", "https://192.0.2.9:7000", "192.0.2.9:7000", nullptr},
      {"https://[2001:db8::1]:9000", "https://[2001:db8::1]:9000", "[2001:db8::1]:9000", nullptr},
      {"http://punch.test", "", "", &ErrInvalidRendezvousAddress()},
      {"https://punch.test/v1", "", "", &ErrInvalidRendezvousAddress()},
      {"https://punch.test/?x=1", "", "", &ErrInvalidRendezvousAddress()},
      {"https://punch.test?", "", "", &ErrInvalidRendezvousAddress()},
      {"https://punch.test#frag", "", "", &ErrInvalidRendezvousAddress()},
      {"https://user@punch.test", "", "", &ErrInvalidRendezvousAddress()},
      {"https://", "", "", &ErrInvalidRendezvousAddress()},
      {"https://:8443", "", "", &ErrInvalidRendezvousAddress()},
      {"", "", "", &ErrInvalidRendezvousAddress()},
      {"punch.test:0", "", "", &ErrInvalidRendezvousPort()},
      {"punch.test:65536", "", "", &ErrInvalidRendezvousPort()},
      {"punch.test:99999999999", "", "", &ErrInvalidRendezvousPort()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto got = ResolveRendezvous(core::Context::Background(), *resolver, c.address);
    // A refused row has no value to read, so it ends after the error check.
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.error)) << got.error().Text();
      continue;
    }
    // A failed ASSERT leaves the whole test, not just this row, because the lines below read the
    // value.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->base.String(), c.base);
    EXPECT_EQ(got->udp.String(), c.udp);
  }
}

TEST(ResolveRendezvousTest, AddressChoice) {
  auto resolver = std::make_shared<net::StaticResolver>();
  resolver->Add("v6first.test", {"2001:db8::5", "192.0.2.5", "192.0.2.6"});
  // The multicast entry is IPv4 but is filtered out before the family is looked at, so it cannot
  // beat the IPv6 ones. Of those, the first is kept.
  resolver->Add("v6only.test", {"224.0.0.1", "2001:db8::5", "2001:db8::6"});
  resolver->Add("mapped.test", {"2001:db8::5", "::ffff:192.0.2.8"});
  // Each entry is dropped for its own reason: unspecified or multicast in both families, and text
  // that does not parse as an address. A bad entry is skipped without failing the lookup, so the
  // error comes from having nothing left.
  resolver->Add("useless.test", {"0.0.0.0", "::", "ff02::1", "239.1.2.3", "not-an-ip"});
  const struct {
    const char* host;
    const char* udp;  // empty: no usable address
  } kCases[] = {
      {"v6first.test", "192.0.2.5:443"},
      {"v6only.test", "[2001:db8::5]:443"},
      {"mapped.test", "192.0.2.8:443"},
      {"useless.test", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    auto got = ResolveRendezvous(core::Context::Background(), *resolver, c.host);
    if (*c.udp == '\0') {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrNoUsableRendezvousAddress())) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->udp.String(), c.udp);
  }
}

TEST(ResolveRendezvousTest, LookupFailureIsWrapped) {
  net::StaticResolver resolver;
  auto got = ResolveRendezvous(core::Context::Background(), resolver, "unknown.test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("resolve UDP rendezvous: ")) << got.error().Text();
  // The wrapped error must still be recognisable by identity, not only by its text prefix.
  EXPECT_TRUE(got.error().Is(net::ErrNoSuchHost()));

  resolver.Add("slow.test", {"192.0.2.1"});
  resolver.SetDelay(std::chrono::hours(1));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelling before the call means the one-hour delay is not waited out: the lookup has to
  // notice the context and return.
  cancel();
  auto cut = ResolveRendezvous(ctx, resolver, "slow.test");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(core::ErrCanceled())) << cut.error().Text();
}

}  // namespace
}  // namespace movra::punch
