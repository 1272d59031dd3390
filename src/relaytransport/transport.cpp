#include "relaytransport/transport.h"

#include "net/addr.h"

namespace movra::relaytransport {

namespace {

// The characters a relay host may not hold: they would change how the address reads as a URL
// authority or as text on one line.
constexpr std::string_view kForbiddenHostChars = " /\\\t\r\n@?#";

}  // namespace

const core::Error& ErrManagedRequiresTLS() {
  static const core::Error& e =
      core::Lasting(core::Error::New(std::string(kErrManagedRequiresTLS)));
  return e;
}

bool ValidTLSAddress(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return false;
  const auto& [host, port] = *split;
  if (host.empty() || host.find_first_of(kForbiddenHostChars) != std::string::npos) return false;
  auto number = net::ParsePort(port);
  return number.has_value() && *number != 0;
}

bool ValidAddress(std::string_view address) {
  if (address.starts_with(kPlainPrefix)) address.remove_prefix(kPlainPrefix.size());
  return ValidTLSAddress(address);
}

core::Result<net::ConnPtr> Dial(const core::Context& ctx, std::string_view address,
                                const net::TLSConfig* config, bool managed,
                                const net::Dialer& dialer) {
  if (address.starts_with(kPlainPrefix)) {
    if (managed) return core::Fail(ErrManagedRequiresTLS());
    return dialer.Dial(ctx, address.substr(kPlainPrefix.size()));
  }
  // A session directory hands out real relays: their certificates are always checked, whatever
  // the caller's settings say.
  if (managed && config != nullptr && config->insecure_skip_verify) {
    const net::TLSConfig verifying = config->WithVerification();
    auto conn = DialTLS(ctx, address, &verifying, dialer);
    if (!conn) return core::Fail(conn.error());
    return net::ConnPtr(std::move(*conn));
  }
  auto conn = DialTLS(ctx, address, config, dialer);
  if (!conn) return core::Fail(conn.error());
  return net::ConnPtr(std::move(*conn));
}

core::Result<std::shared_ptr<net::TLSConn>> DialTLS(const core::Context& ctx,
                                                    std::string_view address,
                                                    const net::TLSConfig* config,
                                                    const net::Dialer& dialer) {
  // net::DialTLS never changes the configuration it is given (the server name comes from the
  // address), so the caller's object serves as is and keeps its cached OpenSSL form.
  if (config != nullptr) return net::DialTLS(ctx, address, *config, dialer);
  // One shared default, so the system's roots are loaded once and not on every dial.
  static const net::TLSConfig* const defaults = [] {
    auto* c = new net::TLSConfig();
    c->min_version = net::TLSVersion::kTLS12;
    return c;
  }();
  return net::DialTLS(ctx, address, *defaults, dialer);
}

core::Status Close(const net::ConnPtr& conn) {
  if (conn == nullptr) return core::Fail(core::ErrClosed());
  if (auto* tls = dynamic_cast<net::TLSConn*>(conn.get())) return tls->Abort();
  return conn->Close();
}

}  // namespace movra::relaytransport
