/*
 * Runs the directory client against a fake HTTPS directory and, where no server is needed, against
 * a stub transport that counts its calls. The fixture starts a fresh directory and client for each
 * test. A test then either lets the fake answer by itself or scripts one operation's reply, calls
 * the client, and compares the returned error with the sentinels and the fake's request log with
 * what should have been sent. The tables run in order against one shared session, so a case that
 * ends the session has to come last. Request counts matter as much as results, since several
 * failures look alike to the caller whether or not anything was sent.
 */
#include "sessiondir/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakedir/fakedir.h"

namespace movra::sessiondir {
namespace {

using namespace std::chrono_literals;
using fakedir::FakeDirectory;
using fakedir::Op;
using fakedir::RecordedRequest;
using fakedir::Reply;

core::Context Ctx() { return core::Context::Background(); }

// Reduces a Result to a Status so that calls returning Access fit the same
// std::function<core::Status()> table column as Renew and Delete. The error is handed on as it is,
// so matching it by identity with Is() still works afterwards.
template <class T>
core::Status Drop(const core::Result<T>& result) {
  if (!result) return core::Fail(result.error());
  return core::Ok();
}

// Expiry texts are made from the current clock because the client refuses an answer whose expiry
// has passed; a fixed date would make the valid cases fail one day. The default of 3600 s leaves
// ample room for a slow test run.
std::string Future(std::chrono::seconds in = 3600s) {
  return core::FormatRFC3339Nano(std::chrono::system_clock::now() + in);
}

// An HTTP client that answers nothing and counts what it is asked.
class RecordingHTTP final : public http::Client {
 public:
  // The one result given here is copied out for each request, whatever the request was. A test
  // that expects no traffic passes a failure, one about transport errors passes the error it wants
  // to see again.
  explicit RecordingHTTP(core::Result<http::Response> answer) : answer_(std::move(answer)) {}
  core::Result<http::Response> Do(const core::Context&, const http::Request&) override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  core::Result<http::Response> answer_;
};

// GoogleTest builds a new fixture object for each test, so scripts and logged requests do not leak
// from one test to the next. Within one test they do add up, which is why the loops below compare
// with a count taken just before the call.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = FakeDirectory::Start();
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use dir_ and
    // client_ without null checks. The streamed error() is evaluated only when the assertion
    // fails, so it is not reached on a result that holds a value.
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_ = std::move(*dir);
    auto tls = std::make_shared<net::TLSConfig>();
    // The fake's certificate comes from its own CA, which is made the only accepted root here.
    // That is also why an HTTP client is passed to NewClient: the one it would make for itself
    // uses default TLS settings and would not know this CA.
    tls->use_system_roots = false;
    tls->root_pems = {dir_->CACertPEM()};
    auto http = http::NewClient({.timeout = 10s, .tls = tls});
    ASSERT_TRUE(http.has_value()) << http.error().Text();
    auto client = NewClient(dir_->BaseURL(), *http);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = *client;
  }

  // The JSON of an answer to a create or join, changed by edit.
  template <class F>
  std::string AccessBody(F edit, const std::string& id = std::string(20, 's')) {
    // A complete record that passes validation for an "ethernet" create, or for a join of the same
    // ID. Keep the keys in the order Access declares them: AnswerIsReturnedAsReceived compares
    // this text, parsed and dumped again, with the dump of AccessToJson, and dumping keeps key
    // order.
    core::Json j = {
        {"session_id", id},
        {"session_type", "ethernet"},
        {"relay", {{"address", "relay.test:9443"}, {"punch_address", "punch.test:8443"}}},
        {"relay_key", "rk"},
        {"punch_key", "pk"},
        {"owner_key", "ok"},
        {"expires_at", Future()}};
    edit(j);
    return core::DumpJson(j);
  }

  // Members are destroyed in reverse order of declaration, so the fixture lets go of its client
  // before the directory that client talks to.
  std::unique_ptr<FakeDirectory> dir_;
  std::shared_ptr<Client> client_;
};

TEST(NewClientTest, AddressRules) {
  auto http = std::make_shared<RecordingHTTP>(core::Fail("unused"));
  for (const char* url :
       {"https://dir.example", "HTTPS://dir.example/base", "https://dir.example:8443/a/b/",
        "http://localhost:8080", "http://LOCALHOST", "http://127.0.0.1:1", "http://127.5.6.7/x",
        "http://[::1]:8080", "HtTp://[::1]", "http://[::ffff:127.0.0.1]/"}) {
    auto client = NewClient(url, http);
    EXPECT_TRUE(client.has_value()) << url;
  }
  // Near misses of the accepted forms: a private address is not loopback, "localhost." with its
  // final dot does not count as localhost, and an IPv6 literal with a zone is refused even though
  // it starts with ::1. A bare "?" is refused like a query with content, so an empty query must
  // stay distinguishable from none.
  for (const char* url :
       {"http://dir.example", "http://10.0.0.1", "http://localhost.", "http://[::1%25lo]/",
        "ftp://dir.example", "dir.example", "", "https://", "https:///path",
        "https://user@dir.example", "https://user:pw@dir.example/", "https://dir.example/?q=1",
        "https://dir.example?", "https://dir.example/#f", "https://ho st/", "https://dir:x/"}) {
    auto client = NewClient(url, http);
    ASSERT_FALSE(client.has_value()) << url;
    EXPECT_TRUE(client.error().Is(ErrInvalidURL()));
    EXPECT_EQ(client.error().Text(), "session service URL must use HTTPS or loopback HTTP");
  }
  // Covers both loops: neither an accepted nor a refused address may cause a request while the
  // client is being made.
  EXPECT_EQ(http->calls, 0);
  // Without a client of its own it makes one.
  EXPECT_TRUE(NewClient("https://dir.example").has_value());
}

TEST_F(DirectoryTest, RequestsAsTheTableGivesThem) {
  auto created = client_->Create(Ctx(), "ethernet");
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const Access owner = *created;
  const std::string id = owner.SessionID;
  // "/dir" is the path of the fake's base URL. Expecting it in front of v1 shows that request
  // paths are appended to the base's path instead of replacing it.
  const std::string base = "/dir/v1/sessions";
  const Authorization question{.Key = "member-key",
                               .SessionID = id,
                               .SessionType = "ethernet",
                               .RelayAddress = "relay.test:9443",
                               .Role = "b",
                               .Purpose = "relay"};

  struct Case {
    const char* name;
    std::function<core::Status()> call;
    std::string method, path, authorization, body;
  };
  const std::string type_body = R"({"session_type":"ethernet"})";
  // The cases share the owner's session, so Delete must stay last; placed earlier, it would make
  // the later calls fail as not found. Punch b is called with a record that does hold an owner
  // key, so its empty authorization shows that the key is not sent along with a join.
  const Case cases[] = {
      {"Create", [&] { return Drop(client_->Create(Ctx(), "j2534")); }, "POST", base, "",
       R"({"session_type":"j2534"})"},
      {"Join", [&] { return Drop(client_->Join(Ctx(), id, "ethernet")); }, "POST",
       base + "/" + id + "/join", "", type_body},
      {"Punch a", [&] { return Drop(client_->Punch(Ctx(), owner, "a")); }, "POST",
       base + "/" + id + "/punch", "Bearer " + owner.OwnerKey, ""},
      {"Punch b", [&] { return Drop(client_->Punch(Ctx(), owner, "b")); }, "POST",
       base + "/" + id + "/join", "", type_body},
      {"Renew", [&] { return client_->Renew(Ctx(), owner); }, "POST", base + "/" + id + "/renew",
       "Bearer " + owner.OwnerKey, ""},
      {"Authorize", [&] { return client_->Authorize(Ctx(), "relay-token", question); }, "POST",
       "/dir/v1/relay/authorize", "Bearer relay-token",
       R"({"key":"member-key","session_id":")" + id +
           R"(","session_type":"ethernet","relay_address":"relay.test:9443","role":"b","purpose":"relay"})"},
      {"Delete", [&] { return client_->Delete(Ctx(), owner); }, "DELETE", base + "/" + id,
       "Bearer " + owner.OwnerKey, ""},
  };
  for (const Case& c : cases) {
    // The log must grow by exactly one entry. This catches hidden extra requests, and it also
    // guarantees that requests.back() below belongs to this call and not to an earlier one.
    const size_t before = dir_->Requests().size();
    auto st = c.call();
    EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    auto requests = dir_->Requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.Header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Header() is expected to give an empty text for a header that was not sent, so a request
    // without a body must carry no Content-Type at all.
    EXPECT_EQ(r.Header("Content-Type"), c.body.empty() ? "" : "application/json") << c.name;
  }
  // The session is gone after the delete.
  auto renewed = client_->Renew(Ctx(), owner);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_TRUE(renewed.error().Is(ErrSessionNotFound()));
}

TEST_F(DirectoryTest, StatusMapping) {
  auto created = client_->Create(Ctx(), "ethernet");
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  struct Case {
    int status;
    const core::Error* sentinel;  // null: ok (when text is empty) or a status error
    std::string text;
  };
  // 299 checks that the whole 2xx range counts as success, not just the usual codes. The redirect
  // codes belong to the plain status errors, and 401/403 and 404/410 are the only codes here that
  // map to a sentinel.
  const Case cases[] = {
      {200, nullptr, ""},
      {204, nullptr, ""},
      {299, nullptr, ""},
      {301, nullptr, "session service returned HTTP 301"},
      {302, nullptr, "session service returned HTTP 302"},
      {304, nullptr, "session service returned HTTP 304"},
      {400, nullptr, "session service returned HTTP 400"},
      {401, &ErrSessionDenied(), "session authorization was denied"},
      {403, &ErrSessionDenied(), "session authorization was denied"},
      {404, &ErrSessionNotFound(), "session does not exist or has expired"},
      {410, &ErrSessionNotFound(), "session does not exist or has expired"},
      {418, nullptr, "session service returned HTTP 418"},
      {500, nullptr, "session service returned HTTP 500"},
      {503, nullptr, "session service returned HTTP 503"},
  };
  for (const Case& c : cases) {
    // The body is deliberately not JSON: Renew drops the answer, so 200 must still succeed, and on
    // failures the body must not affect the error text. The Location header gives 301 and 302 a
    // target, so a client that followed redirects would log a second request.
    dir_->Script(Op::kRenew, [&](const RecordedRequest&) {
      return Reply{.status = c.status, .body = "not json", .headers = {{"Location", "/elsewhere"}}};
    });
    const size_t before = dir_->Requests().size();
    auto st = client_->Renew(Ctx(), *created);
    EXPECT_EQ(dir_->Requests().size(), before + 1) << c.status << ": a redirect was followed";
    if (c.text.empty()) {
      EXPECT_TRUE(st.has_value()) << c.status << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.status;
    EXPECT_EQ(st.error().Text(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(st.error().Is(*c.sentinel)) << c.status;
    }
  }
}

TEST_F(DirectoryTest, AnswerValidationAndDecoding) {
  // Separates the two stages an answer passes through. kDecodeError means no record could be read
  // from the body, and kInvalid means a record was read but then failed the client's checks, which
  // gives ErrInvalidResponse().
  enum Want { kOk, kInvalid, kDecodeError };
  const std::string id(20, 's');
  const std::string pad(kMaxResponseBytes, ' ');
  struct Case {
    const char* name;
    bool join;
    std::string body;
    Want want;
  };
  auto edit = [&](auto f) { return AccessBody(f, id); };
  auto same = [](core::Json&) {};
  // Examples at the limits: the record followed by 2 x 16,384 spaces is far longer than the limit
  // but decodes, because its value closes early; an "extra" text of 16,384 characters alone fills
  // the limit, so the value is cut before its closing brace. A bare null decodes to an empty
  // record and therefore fails validation, not decoding.
  const Case cases[] = {
      {"valid create", false, edit(same), kOk},
      {"valid join", true, edit(same), kOk},
      {"create without owner key", false, edit([](core::Json& j) { j.erase("owner_key"); }),
       kInvalid},
      {"join without owner key", true, edit([](core::Json& j) { j.erase("owner_key"); }), kOk},
      {"15-character ID", false, AccessBody(same, std::string(15, 's')), kInvalid},
      {"129-character ID", false, AccessBody(same, std::string(129, 's')), kInvalid},
      {"128-character ID", false, AccessBody(same, std::string(128, 's')), kOk},
      {"ID with a dot", false, AccessBody(same, std::string(19, 's') + "."), kInvalid},
      {"join answer for another ID", true, AccessBody(same, std::string(20, 't')), kInvalid},
      {"other session type", false, edit([](core::Json& j) { j["session_type"] = "j2534"; }),
       kInvalid},
      {"empty relay key", false, edit([](core::Json& j) { j["relay_key"] = ""; }), kInvalid},
      {"expired", false, edit([](core::Json& j) {
         j["expires_at"] = core::FormatRFC3339(std::chrono::system_clock::now() - 1s);
       }),
       kInvalid},
      {"no expiry", false, edit([](core::Json& j) { j.erase("expires_at"); }), kInvalid},
      {"plain relay address", false,
       edit([](core::Json& j) { j["relay"]["address"] = "tcp://relay.test:9443"; }), kInvalid},
      {"relay address without port", false,
       edit([](core::Json& j) { j["relay"]["address"] = "relay.test"; }), kInvalid},
      {"bad punch address", false,
       edit([](core::Json& j) { j["relay"]["punch_address"] = "tcp://punch.test:1"; }), kInvalid},
      {"no punch address", false, edit([](core::Json& j) { j["relay"].erase("punch_address"); }),
       kOk},
      {"no relay", false, edit([](core::Json& j) { j.erase("relay"); }), kInvalid},
      {"keys in any letter case", false,
       core::DumpJson(core::Json{{"Session_ID", id},
                                 {"SESSION_TYPE", "ethernet"},
                                 {"Relay", {{"ADDRESS", "relay.test:9443"}}},
                                 {"relay_KEY", "rk"},
                                 {"Owner_Key", "ok"},
                                 {"Expires_At", Future()}}),
       kOk},
      {"the later of two spellings wins", false, edit([](core::Json& j) {
         // The first spelling alone would be refused, as in the "other session type" case. The
         // second is added after it, so success shows that the later key overwrote the earlier
         // one.
         j["session_type"] = "j2534";
         j["Session_Type"] = "ethernet";
       }),
       kOk},
      {"unknown keys", false, edit([](core::Json& j) {
         j["extra"] = {{"nested", {1, 2}}};
       }),
       kOk},
      {"null fields", false, edit([](core::Json& j) { j["punch_key"] = nullptr; }), kOk},
      {"text after the value", false, edit(same) + "trailing {garbage", kOk},
      {"value ends within the limit, more follows", false, edit(same) + pad + pad, kOk},
      {"value runs past the limit", false,
       edit([&](core::Json& j) { j["extra"] = std::string(kMaxResponseBytes, 'x'); }),
       kDecodeError},
      {"empty body", false, "", kDecodeError},
      {"white space only", false, "  \n", kDecodeError},
      {"not JSON", false, "<html>", kDecodeError},
      {"array", false, "[1,2]", kDecodeError},
      {"number for a text", false, edit([](core::Json& j) { j["relay_key"] = 7; }), kDecodeError},
      {"bad time", false, edit([](core::Json& j) { j["expires_at"] = "tomorrow"; }), kDecodeError},
      {"null", false, "null", kInvalid},
  };
  for (const Case& c : cases) {
    dir_->Script(c.join ? Op::kJoin : Op::kCreate,
                 [&](const RecordedRequest&) { return Reply{.status = 200, .body = c.body}; });
    // Both calls ask for "ethernet", and the join asks for the ID of twenty "s", so an answer
    // naming twenty "t" or "j2534" is a mismatch with the request even though it is well formed in
    // itself.
    auto got = c.join ? client_->Join(Ctx(), id, "ethernet") : client_->Create(Ctx(), "ethernet");
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
        break;
      case kInvalid:
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_TRUE(got.error().Is(ErrInvalidResponse())) << c.name << ": " << got.error().Text();
        EXPECT_EQ(got.error().Text(), "invalid session service response");
        break;
      // Decoding errors come back unchanged from the JSON layer, so their text is not pinned here;
      // the test only makes sure they are not mistaken for a sentinel.
      case kDecodeError:
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_FALSE(got.error().Is(ErrInvalidResponse())) << c.name;
        EXPECT_FALSE(got.error().Is(ErrSessionNotFound())) << c.name;
        break;
    }
  }
}

TEST_F(DirectoryTest, AnswerIsReturnedAsReceived) {
  const std::string id = std::string(30, 'A');
  const std::string body = AccessBody([](core::Json&) {}, id);
  dir_->Script(Op::kCreate, [&](const RecordedRequest&) { return Reply{.body = body}; });
  auto got = client_->Create(Ctx(), "ethernet");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->SessionID, id);
  EXPECT_EQ(got->Relay, (Relay{"relay.test:9443", "punch.test:8443"}));
  EXPECT_EQ(got->RelayKey, "rk");
  EXPECT_EQ(got->PunchKey, "pk");
  EXPECT_EQ(got->OwnerKey, "ok");
  // Encoded again, the record has the directory's layout.
  auto reparsed = core::ParseJson(body);
  ASSERT_TRUE(reparsed.has_value());
  // The body is parsed and dumped first so that both sides have the same formatting. The
  // comparison also covers ExpiresAt, which is not checked above: the time must survive decoding
  // and encoding with its fraction of a second.
  EXPECT_EQ(core::DumpJson(AccessToJson(*got)), core::DumpJson(*reparsed));
}

TEST_F(DirectoryTest, RefusedWithoutARequest) {
  Access ok;
  ok.SessionID = std::string(20, 's');
  ok.SessionType = "ethernet";
  ok.Relay = {"relay.test:9443", "punch.test:8443"};
  ok.OwnerKey = "owner";
  // Each case gets its own copy of ok with one thing changed, so cases cannot affect each other
  // and each refusal has a single cause.
  auto with = [&](auto f) {
    Access a = ok;
    f(a);
    return a;
  };
  struct Case {
    const char* name;
    std::function<core::Status()> call;
    const core::Error& want;
  };
  auto status = [](const auto& result) { return Drop(result); };
  // The same bad ID gives different errors by operation: Join and Punch report the session as not
  // found, Delete reports it as denied. The IDs with a bad character have an allowed length (16 +
  // 1 = 17 for the dot), so it is the character that gets them refused.
  const Case cases[] = {
      {"Join 15 characters",
       [&] { return status(client_->Join(Ctx(), std::string(15, 'a'), "ethernet")); },
       ErrSessionNotFound()},
      {"Join 129 characters",
       [&] { return status(client_->Join(Ctx(), std::string(129, 'a'), "ethernet")); },
       ErrSessionNotFound()},
      {"Join with a dot",
       [&] { return status(client_->Join(Ctx(), std::string(16, 'a') + ".", "ethernet")); },
       ErrSessionNotFound()},
      {"Join non-ASCII",
       [&] { return status(client_->Join(Ctx(), std::string(16, 'a') + "é", "ethernet")); },
       ErrSessionNotFound()},
      {"Join empty", [&] { return status(client_->Join(Ctx(), "", "ethernet")); },
       ErrSessionNotFound()},
      {"Punch bad ID",
       [&] {
         return status(client_->Punch(Ctx(), with([](Access& a) { a.SessionID = "short"; }), "a"));
       },
       ErrSessionNotFound()},
      {"Punch without punch address",
       [&] {
         // Role "b" would only send a join, which needs no punch address, yet without one the call
         // is refused before anything is sent.
         return status(
             client_->Punch(Ctx(), with([](Access& a) { a.Relay.PunchAddress.clear(); }), "b"));
       },
       ErrSessionNotFound()},
      {"Punch a without owner key",
       [&] {
         return status(client_->Punch(Ctx(), with([](Access& a) { a.OwnerKey.clear(); }), "a"));
       },
       ErrSessionDenied()},
      {"Punch other role", [&] { return status(client_->Punch(Ctx(), ok, "c")); },
       ErrSessionDenied()},
      {"Renew without owner key",
       [&] { return client_->Renew(Ctx(), with([](Access& a) { a.OwnerKey.clear(); })); },
       ErrSessionDenied()},
      {"Delete bad ID",
       [&] { return client_->Delete(Ctx(), with([](Access& a) { a.SessionID += "!"; })); },
       ErrSessionDenied()},
  };
  for (const Case& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
  }
  // Has to stay ahead of the loop below, which does send requests.
  EXPECT_TRUE(dir_->Requests().empty());
  // The bounds themselves are accepted (the fake does not know them: 404).
  for (size_t n : {16u, 128u}) {
    auto got = client_->Join(Ctx(), std::string(n, 'a'), "ethernet");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrSessionNotFound()));
  }
  // Inside the loop the error proves little, since a local refusal and the fake's 404 both give
  // ErrSessionNotFound(). The two logged joins are what show that lengths 16 and 128 passed the ID
  // check and went out.
  EXPECT_EQ(dir_->Count(Op::kJoin), 2u);
}

TEST_F(DirectoryTest, PunchGrants) {
  auto created = client_->Create(Ctx(), "ethernet");
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const Access owner = *created;

  // Role "b": the caller's record with only the punch key and expiry replaced.
  auto member = client_->Punch(Ctx(), owner, "b");
  ASSERT_TRUE(member.has_value()) << member.error().Text();
  EXPECT_NE(member->PunchKey, owner.PunchKey);
  EXPECT_EQ(member->RelayKey, owner.RelayKey);
  EXPECT_EQ(member->OwnerKey, owner.OwnerKey);
  EXPECT_EQ(member->Relay, owner.Relay);
  EXPECT_EQ(member->SessionID, owner.SessionID);

  const std::string id = owner.SessionID;
  struct Case {
    const char* name;
    std::function<void(core::Json&)> edit;
    bool ok;
  };
  // A grant must repeat the caller's session ID, type, relay address and punch address, and must
  // bring a punch key and an expiry still ahead. Each failing case breaks one of these.
  const Case cases[] = {
      {"valid", [](core::Json&) {}, true},
      {"other ID", [](core::Json& j) { j["session_id"] = std::string(20, 'z'); }, false},
      {"other type", [](core::Json& j) { j["session_type"] = "j2534"; }, false},
      {"other relay", [](core::Json& j) { j["relay"]["address"] = "other.test:9443"; }, false},
      {"other punch address", [](core::Json& j) { j["relay"]["punch_address"] = "p.test:1"; },
       false},
      {"no punch key", [](core::Json& j) { j.erase("punch_key"); }, false},
      {"expired", [](core::Json& j) { j["expires_at"] = "2001-01-01T00:00:00Z"; }, false},
  };
  for (const Case& c : cases) {
    // The relay key differs from the owner's and the owner key is missing, so the checks below can
    // tell a merge into the caller's record from a plain return of the answer. The 60 s expiry is
    // shorter than the session's, which makes its replacement visible.
    dir_->Script(Op::kPunch, [&](const RecordedRequest&) {
      core::Json j = {
          {"session_id", id},
          {"session_type", "ethernet"},
          {"relay",
           {{"address", owner.Relay.Address}, {"punch_address", owner.Relay.PunchAddress}}},
          {"relay_key", "fresh-relay-key"},
          {"punch_key", "fresh-punch-key"},
          {"expires_at", Future(60s)}};
      c.edit(j);
      return Reply{.body = core::DumpJson(j)};
    });
    auto got = client_->Punch(Ctx(), owner, "a");
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->PunchKey, "fresh-punch-key");
      EXPECT_EQ(got->RelayKey, owner.RelayKey);
      EXPECT_EQ(got->OwnerKey, owner.OwnerKey);
      EXPECT_LT(got->ExpiresAt, owner.ExpiresAt);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(ErrInvalidPunchGrant())) << c.name << ": " << got.error().Text();
    }
  }
}

TEST(TransportErrorTest, ReturnedUnchanged) {
  const core::Error failure = core::Error::New("dial tcp: connection refused");
  auto http = std::make_shared<RecordingHTTP>(core::Fail(failure));
  auto client = NewClient("https://dir.example", http);
  ASSERT_TRUE(client.has_value());
  auto got = (*client)->Create(Ctx(), "ethernet");
  ASSERT_FALSE(got.has_value());
  // Compares the error itself instead of using Is(), which would also match through a wrapper.
  EXPECT_EQ(got.error(), failure);
}

TEST(RecordsTest, AuthorizationJSON) {
  Authorization z{.SessionID = std::string(16, 'a'),
                  .SessionType = "j2534",
                  .RelayAddress = "relay.test:9443",
                  .Purpose = "active",
                  .Certificate = {1, 2, 3},
                  .Proof = {0xff}};
  const std::string text = core::DumpJson(AuthorizationToJson(z));
  // Key, Role and AttemptID are empty and so must be absent, not written as empty texts. The byte
  // fields pin standard Base64 with padding: 01 02 03 splits into the six-bit values 0, 16, 8, 3,
  // giving "AQID", and ff gives 63, 48, hence "/w==", where the URL-safe alphabet would have "_".
  EXPECT_EQ(text, R"({"session_id":"aaaaaaaaaaaaaaaa","session_type":"j2534",)"
                  R"("relay_address":"relay.test:9443","purpose":"active","certificate":"AQID",)"
                  R"("proof":"/w=="})");
  auto back = AuthorizationFromJson(*core::ParseJson(text));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Also shows that keys left out on encoding come back as empty fields.
  EXPECT_EQ(*back, z);
}

}  // namespace
}  // namespace movra::sessiondir
