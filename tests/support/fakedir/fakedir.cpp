/*
 * Plays a session directory from an in-memory map, behind a TestServer whose fallback handler
 * receives the requests. A request is classified by method and path, then answered by the handler
 * scripted for that operation or, without one, by Default. Requests arrive on the server's
 * threads, so mu_ guards both the scripts and the sessions. The request log stays in the server
 * and is classified again whenever a test asks for one operation.
 */
#include "fakedir/fakedir.h"

#include "core/json.h"
#include "core/random.h"
#include "core/timefmt.h"

namespace movra::fakedir {

namespace {

// Splits at slashes and drops empty pieces, so "/v1//sessions/" gives "v1" and "sessions". When no
// slash is left, slash becomes size() and start size() + 1, which ends the loop.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

Reply JSONReply(int status, const core::Json& body) {
  return Reply{.status = status, .body = core::DumpJson(body)};
}

}  // namespace

core::Result<std::unique_ptr<FakeDirectory>> FakeDirectory::Start(FakeDirectoryOptions options) {
  std::unique_ptr<FakeDirectory> self(new FakeDirectory(std::move(options)));
  auto server = TestServer::Start({.tls = self->options_.tls});
  if (!server) return core::Fail(server.error());
  self->server_ = std::move(*server);
  // The handler keeps a plain pointer: returning the unique_ptr moves ownership but not the
  // object, and the destructor stops the server before the object goes.
  FakeDirectory* raw = self.get();
  self->server_->SetFallback([raw](const RecordedRequest& request) {
    Op op = raw->Classify(request);
    Handler script;
    {
      // The handler is copied under the lock and called after it is released. A script may
      // therefore call Script itself, which would deadlock if mu_ were still held.
      std::lock_guard lock(raw->mu_);
      if (auto it = raw->scripts_.find(op); it != raw->scripts_.end()) script = it->second;
    }
    if (script) return script(request);
    return raw->Default(op, request);
  });
  return self;
}

std::string FakeDirectory::BaseURL() const { return server_->URL() + options_.base_path; }

// Replaces an earlier handler for the same operation. An empty handler brings the default answer
// back, because the fallback tests it before calling.
void FakeDirectory::Script(Op op, Handler handler) {
  std::lock_guard lock(mu_);
  scripts_[op] = std::move(handler);
}

std::vector<RecordedRequest> FakeDirectory::RequestsOf(Op op) const {
  std::vector<RecordedRequest> out;
  // Requests() returns a copy of the log, so moving entries out of it leaves the server's record
  // whole.
  for (auto& r : server_->Requests())
    if (Classify(r) == op) out.push_back(std::move(r));
  return out;
}

// Reads only the request and options_, so it needs no lock. With base path "/dir", a POST to
// "/dir/v1/sessions/abc/join" splits into four segments after the base, and the last one selects
// kJoin.
Op FakeDirectory::Classify(const RecordedRequest& request) const {
  std::string_view path = request.path;
  if (!path.starts_with(options_.base_path)) return Op::kUnknown;
  auto s = Segments(path.substr(options_.base_path.size()));
  const bool post = request.method == "POST";
  if (s.size() == 2 && s[0] == "v1" && s[1] == "sessions" && post) return Op::kCreate;
  if (s.size() == 3 && s[0] == "v1" && s[1] == "relay" && s[2] == "authorize" && post) {
    return Op::kAuthorize;
  }
  if (s.size() == 3 && s[0] == "v1" && s[1] == "sessions" && request.method == "DELETE") {
    return Op::kDelete;
  }
  if (s.size() == 4 && s[0] == "v1" && s[1] == "sessions" && post) {
    if (s[3] == "join") return Op::kJoin;
    if (s[3] == "punch") return Op::kPunch;
    if (s[3] == "renew") return Op::kRenew;
  }
  return Op::kUnknown;
}

Reply FakeDirectory::Default(Op op, const RecordedRequest& request) {
  auto segments = Segments(std::string_view(request.path).substr(options_.base_path.size()));
  // Segment 2 is the ID in session paths. For authorize it is the word "authorize", but that
  // branch doesn't use the lookup.
  const std::string id = segments.size() >= 3 ? segments[2] : std::string();
  const std::string bearer = request.Header("Authorization");
  // Held for the whole answer: the session iterator below must stay valid while another thread may
  // create or delete sessions.
  std::lock_guard lock(mu_);
  // Draws new relay and punch keys on every call and doesn't store them in the session. The owner
  // key goes out only when asked for, which is on create.
  auto access = [&](const Session& s, bool with_owner_key) {
    core::Json relay = core::Json::object();
    relay["address"] = options_.relay_address;
    if (!options_.punch_address.empty()) relay["punch_address"] = options_.punch_address;
    core::Json out = core::Json::object();
    out["session_id"] = s.id;
    out["session_type"] = s.type;
    out["relay"] = relay;
    out["relay_key"] = core::RandomToken();
    out["punch_key"] = core::RandomToken();
    if (with_owner_key) out["owner_key"] = s.owner_key;
    out["expires_at"] = core::FormatRFC3339Nano(s.expires);
    return out;
  };
  auto session = sessions_.find(id);
  // The end() test must come first, as it keeps an unknown ID from being dereferenced.
  const bool owner = session != sessions_.end() && bearer == "Bearer " + session->second.owner_key;
  switch (op) {
    case Op::kCreate: {
      auto body = core::ParseJson(request.body);
      // type points into body, so body has to outlive it. Unparsable JSON and a missing field both
      // give null, and so the same 400 as a value that is not a string.
      const core::Json* type = body ? core::JsonFind(*body, "session_type") : nullptr;
      if (type == nullptr || !type->is_string()) return JSONReply(400, {{"error", "bad request"}});
      Session s{core::RandomToken(), type->get<std::string>(), core::RandomToken(),
                std::chrono::system_clock::now() + options_.ttl};
      sessions_[s.id] = s;
      return JSONReply(201, access(s, true));
    }
    case Op::kJoin:
      if (session == sessions_.end()) return JSONReply(404, {{"error", "not found"}});
      return JSONReply(200, access(session->second, false));
    case Op::kPunch:
      // An unknown ID is answered with 404 before ownership is looked at, so 403 means that the
      // session exists. Renew and delete keep the same order.
      if (session == sessions_.end()) return JSONReply(404, {{"error", "not found"}});
      if (!owner) return JSONReply(403, {{"error", "forbidden"}});
      return JSONReply(200, access(session->second, false));
    case Op::kRenew:
      if (session == sessions_.end()) return JSONReply(404, {{"error", "not found"}});
      if (!owner) return JSONReply(403, {{"error", "forbidden"}});
      session->second.expires = std::chrono::system_clock::now() + options_.ttl;
      return Reply{.status = 204};
    case Op::kDelete:
      if (session == sessions_.end()) return JSONReply(404, {{"error", "not found"}});
      if (!owner) return JSONReply(403, {{"error", "forbidden"}});
      sessions_.erase(session);
      return Reply{.status = 204};
    case Op::kAuthorize:
      if (bearer != "Bearer " + options_.authorize_token) {
        return JSONReply(403, {{"error", "forbidden"}});
      }
      return JSONReply(200, {{"ok", true}});
    case Op::kUnknown:
      break;
  }
  return JSONReply(404, {{"error", "not found"}});
}

}  // namespace movra::fakedir
