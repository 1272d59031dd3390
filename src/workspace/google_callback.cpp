/*
 * Receives the browser's redirect on a loopback port, checks it and turns it into one sign-in
 * outcome. Serve accepts connections and gives each a thread running ServeConn, which reads the
 * head, lets AnswerGoogleCallback judge it, writes the reply and then posts any outcome to
 * results_. Parsing and judging are free functions without shared state; only closed_ and slots_
 * are shared between threads, under mu_. Buffers and strings that held the code are wiped along
 * the way. Close must stop the accepting thread before it collects the connection threads, so that
 * no new one can appear.
 */
#include "workspace/google_callback.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cctype>

#include "core/encoding.h"
#include "core/secure_zero.h"
#include "net/errors.h"
#include "workspace/google_login.h"

namespace movra::workspace {

// Must match the text between the script tags of the page byte for byte. The policy carries the
// hash of this constant, so a difference of one space would make the browser refuse to run the
// script.
const std::string_view kGoogleCallbackScript =
    "history.replaceState(null, \"\", location.pathname); window.close();";

// The script first removes the query from the address, so that code and state do not stay in the
// browser's history, and then tries to close the tab. The visible text remains for browsers that
// do not allow that.
const std::string_view kGoogleCallbackPage =
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n"
    "<title>Movra</title>\n"
    "<p>请返回 Movra 查看授权结果。你可以关闭此标签页。</p>\n"
    "<p lang=\"en\">Return to Movra to see the result. You can close this tab.</p>\n"
    "<script>history.replaceState(null, \"\", location.pathname); window.close();</script>\n"
    "</html>";

std::string GoogleCallbackCSP() {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(kGoogleCallbackScript.data()),
         kGoogleCallbackScript.size(), digest);
  return "default-src 'none'; script-src 'sha256-" + core::Base64Encode(std::span(digest)) +
         "'; base-uri 'none'; frame-ancestors 'none'";
}

namespace {

// Returns -1 for anything that is not a hex digit, which Unescape takes as a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value: "%41" becomes 4 * 16 + 1 = 65, the letter A, and "%2B" gives a real
// plus sign where a bare "+" gives a space.
std::optional<std::string> Unescape(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      // An escape needs two characters after the percent sign: "%4" has size 2, and 0 + 2 >= 2
      // refuses it.
      if (i + 2 >= in.size()) return std::nullopt;
      const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The comparison takes the same time wherever the first difference lies, so timing does not tell
// how much of a guessed state was right. Only the length can show.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

CallbackReply PlainText(int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  CallbackReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // The length has to be read before body is moved into the reply.
  reply.headers.emplace_back("Content-Length", std::to_string(body.size()));
  reply.body = std::move(body);
  return reply;
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ParseCallbackQuery(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its value. Empty
    // parts are skipped: "a=1&&b" gives a with "1" and b with an empty value.
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // A semicolon separated parameters in older servers; reading it either way would let two
    // readers of one address disagree, so such a query is refused.
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    // Only the first equals sign separates, so "a=b=c" gives the value "b=c".
    const size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

CallbackReply AnswerGoogleCallback(const CallbackRequest& request, std::string_view expected_host,
                                   std::string_view state) {
  // Exactly one Host header must match, port included. This turns away a page that reaches the
  // port under another host name, and a request with two Host headers.
  const bool host_ok = request.hosts.size() == 1 && request.hosts[0] == expected_host;
  const size_t question = request.target.find('?');
  const std::string_view path = std::string_view(request.target).substr(0, question);
  if (request.method != "GET" || !host_ok || path != kGoogleCallbackPath) {
    return PlainText(404, "404 page not found");
  }
  std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"},
                                                           {"Referrer-Policy", "no-referrer"}};
  const std::string_view raw_query = question == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(request.target).substr(question + 1);
  auto query = ParseCallbackQuery(raw_query);
  size_t states = 0;
  bool state_ok = false;
  if (query) {
    for (const auto& [k, v] : *query) {
      if (k == "state") {
        ++states;
        state_ok = ConstantTimeEqual(v, state);
      }
    }
  }
  // A repeated state is refused even if one copy is right. The check for an empty expected state
  // keeps "state=" from matching when no state was set.
  if (!query || states != 1 || !state_ok || state.empty()) {
    return PlainText(400, "Invalid sign-in request.", std::move(headers));
  }
  // The pointers refer into query, so query must stay unchanged until the outcome has been copied
  // out.
  const std::string* first_error = nullptr;
  std::vector<const std::string*> codes;
  for (const auto& [k, v] : *query) {
    if (k == "error" && first_error == nullptr) first_error = &v;
    if (k == "code") codes.push_back(&v);
  }
  CallbackReply reply;
  reply.status = 200;
  reply.headers = std::move(headers);
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // An error takes precedence over a code in the same request, and only the first error counts.
  // Without one, exactly one code of 1 to 4096 bytes is required; everything else becomes a failed
  // outcome, still with status 200 and the same page.
  if (first_error && *first_error == "access_denied") {
    reply.outcome = core::Fail(std::string(kGoogleAuthCanceled));
  } else if (first_error || codes.size() != 1 || codes[0]->empty() ||
             codes[0]->size() > kMaxCallbackCode) {
    reply.outcome = core::Fail(std::string(kGoogleAuthFailed));
  } else {
    reply.outcome = *codes[0];
  }
  // Runs after the outcome has taken its own copy of the code; wiping earlier would hand out an
  // erased one.
  for (auto& [k, v] : *query) core::SecureZero(v);
  reply.headers.emplace_back("Content-Length", std::to_string(kGoogleCallbackPage.size()));
  reply.headers.emplace_back("Content-Security-Policy", GoogleCallbackCSP());
  reply.body = std::string(kGoogleCallbackPage);
  return reply;
}

std::string CallbackReplyBytes(const CallbackReply& reply) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

// --- the server ---

struct GoogleCallbackServer::Slot {
  net::ConnPtr conn;
  std::thread task;
  std::atomic<bool> done{false};
};

std::optional<CallbackRequest> ReadCallbackRequest(net::Conn& conn, int& status) {
  std::string head;
  uint8_t buf[1024];
  // The head carries the authorization code: wiped on every way out.
  struct Wipe {
    std::string& head;
    std::span<uint8_t> buf;
    ~Wipe() {
      core::SecureZero(head);
      core::SecureZero(buf);
    }
  } wipe{head, buf};
  // Stays 0 when a read fails or times out, which tells the caller to drop the connection without
  // an answer.
  status = 0;
  // Searches the whole head after each read, because the blank line may arrive split over two
  // reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= kMaxCallbackHeader) {
      status = 431;
      return std::nullopt;
    }
    // Limits the read to what is left of the allowance: at 8000 bytes only 192 more are accepted,
    // so head never grows past kMaxCallbackHeader.
    const size_t room = std::min(sizeof(buf), kMaxCallbackHeader - head.size());
    auto n = conn.Read(std::span(buf, room));
    if (!n) return std::nullopt;
    head.append(reinterpret_cast<const char*>(buf), *n);
  }
  const size_t end = head.find("\r\n\r\n");
  if (end + 4 > kMaxCallbackHeader) {
    status = 431;
    return std::nullopt;
  }
  // Keeps the line break of the last header, so every line in rest ends in one and the searches
  // below always find it.
  std::string_view rest(head.data(), end + 2);
  const auto line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  CallbackRequest req;
  // The request line must have exactly two spaces. If the first is missing, sp2 also becomes npos
  // and the line is refused.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
      !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    status = 400;
    return std::nullopt;
  }
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    const size_t e = rest.find("\r\n");
    const std::string_view field = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    // A line without a colon or with an empty name is refused, which also covers most folded
    // continuation lines.
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      status = 400;
      return std::nullopt;
    }
    std::string name(field.substr(0, colon));
    // Header names ignore case. The cast to unsigned char is needed because tolower is undefined
    // for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "host") req.hosts.emplace_back(value);
  }
  return req;
}

GoogleCallbackServer::GoogleCallbackServer(std::shared_ptr<net::TCPListener> listener,
                                           std::string state, CallbackServerTimings timings)
    : listener_(std::move(listener)),
      state_(std::move(state)),
      expected_host_("127.0.0.1:" + std::to_string(listener_->Port())),
      timings_(timings) {}

GoogleCallbackServer::~GoogleCallbackServer() { Close(); }

void GoogleCallbackServer::Start() {
  server_ = std::thread([this] { Serve(); });
}

// A failed accept has three meanings: after Close the loop ends silently, a temporary error is
// retried after a 20 ms pause so that the loop does not spin, and anything else is reported
// through ended_.
void GoogleCallbackServer::Serve() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
      }
      if (net::IsTemporary(conn.error())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      (void)ended_.TrySend(std::monostate{});
      return;
    }
    // Clears finished connections first so that they do not use up places in the limit. It must
    // run before mu_ is taken here, because Reap locks mu_ itself.
    Reap(false);
    std::lock_guard lock(mu_);
    if (closed_ || slots_.size() >= kMaxCallbackConnections) {
      (void)(*conn)->Close();
      if (closed_) return;
      continue;
    }
    auto slot = std::make_shared<Slot>();
    slot->conn = *conn;
    // The slot is listed and its thread assigned under the same lock, so Reap never sees a listed
    // slot whose task is still being set.
    slots_.push_back(slot);
    slot->task = std::thread([this, slot] { ServeConn(slot); });
  }
}

void GoogleCallbackServer::ServeConn(const std::shared_ptr<Slot>& slot) {
  net::Conn& conn = *slot->conn;
  // One deadline for the whole head, not one per read.
  conn.SetReadDeadline(net::Clock::now() + timings_.header_read);
  int status = 0;
  auto request = ReadCallbackRequest(conn, status);
  std::optional<CallbackReply> reply;
  if (request) {
    reply = AnswerGoogleCallback(*request, expected_host_, state_);
    // The reply already holds its own copy of the code, so the target with the query can be wiped
    // now.
    core::SecureZero(request->target);
  } else if (status != 0) {
    reply = PlainText(status, StatusText(status));
  }
  if (reply) {
    std::string bytes = CallbackReplyBytes(*reply);
    conn.SetWriteDeadline(net::Clock::now() + timings_.write_timeout);
    // A browser that left before the page arrived has still delivered its callback.
    (void)conn.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (reply->outcome) (void)results_.TrySend(std::move(*reply->outcome));
  }
  (void)conn.Close();
  // Set last, so that a Reap that sees it waits only for the thread's final return.
  slot->done = true;
}

void GoogleCallbackServer::Reap(bool everything) {
  std::vector<std::shared_ptr<Slot>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (everything || (*it)->done) {
        ended.push_back(*it);
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The joins happen without mu_, so a slow connection does not block others that need the lock.
  // With everything set, closing the connection first ends a pending read or write instead of
  // waiting for its deadline.
  for (auto& s : ended) {
    if (everything) (void)s->conn->Close();
    if (s->task.joinable()) s->task.join();
  }
}

void GoogleCallbackServer::Close() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor after an explicit Close, has nothing left to do. A
    // server that was never started still gets its listener closed.
    if (closed_ && !server_.joinable()) return;
    // Set before the listener is closed, so that Serve takes the failing accept for a shutdown and
    // does not signal ended_.
    closed_ = true;
  }
  (void)listener_->Close();
  // Joined without mu_, which Serve needs to read closed_. Once it has ended no slot can be added,
  // so the Reap below catches every connection.
  if (server_.joinable()) server_.join();
  Reap(true);
}

}  // namespace movra::workspace
