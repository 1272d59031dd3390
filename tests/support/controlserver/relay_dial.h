// Both devices of a session dialling the relay of their plans at once, as the two sides of a
// session do, with their device certificates, for tests that need a relayed stream between two
// devices. Each side's steps are bounded by 5 s; a missing certificate fails both sides.
#pragma once

#include <chrono>
#include <future>
#include <utility>

#include "deviceidentity/deviceidentity.h"
#include "managedtransport/managedtransport.h"

namespace movra::controlserver::testing {

inline std::pair<core::Result<net::ConnPtr>, core::Result<net::ConnPtr>> DialBothThroughRelay(
    const control::v1::TransportPlan& plan_a, const control::v1::TransportPlan& plan_b,
    const deviceidentity::Identity& id_a, const deviceidentity::Identity& id_b,
    const char* resource = "network") {
  using namespace std::chrono_literals;
  auto cert_a = id_a.Certificate();
  auto cert_b = id_b.Certificate();
  if (!cert_a) return {core::Fail(cert_a.error()), core::Fail(cert_a.error())};
  if (!cert_b) return {core::Fail(cert_b.error()), core::Fail(cert_b.error())};
  managedtransport::Options mo;
  mo.timings.relay_dial = 5s;
  mo.timings.secure = 5s;
  auto dial_a = std::async(std::launch::async, [&] {
    return managedtransport::Dial(core::Context::Background(), &plan_a, resource, "a",
                                  managedtransport::RelayTLSConfig(), *cert_a, mo);
  });
  auto sb = managedtransport::Dial(core::Context::Background(), &plan_b, resource, "b",
                                   managedtransport::RelayTLSConfig(), *cert_b, mo);
  return {dial_a.get(), std::move(sb)};
}

}  // namespace movra::controlserver::testing
