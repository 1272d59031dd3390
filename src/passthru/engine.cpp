/*
 * Carries library calls from several threads to a session server over one Unix stream socket.
 * RunCall checks the arguments, registers a CallRecord, swaps the program's handles for the
 * server's, writes one frame and waits in AwaitResponse, where one waiting thread at a time reads
 * for all. The socket, the calls in flight and the handle table live in state under call_mu. A
 * malformed frame, a missed deadline or a vanished peer ends the link for all calls: MarkLost
 * kills the handles, the last call to leave closes the socket, and a new Open may then connect
 * again.
 */
#include "passthru/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "passthru/location.h"
#include "passthru/text.h"
#include "passthru/texts.h"

namespace movra::passthru {

namespace {

// steady_clock does not jump when the system time is set, so deadlines taken from it stay valid.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The base of every call's deadline and the limit of one request write.
int64_t ExchangeMs() {
#ifdef MOVRA_PASSTHRU_TEST_SEAMS
  // Decided once: a call's deadline must not change under it while the tests set the variable.
  static const int64_t exchange_ms = [] {
    const char* text = secure_getenv(std::string(kExchangeMsTestVariable).c_str());
    if (text == nullptr || *text == '\0') return kExchangeMs;
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    // Tests can only shorten the limit: a value below 1, above kExchangeMs, overflowing or with
    // trailing characters, such as "50x", falls back to kExchangeMs.
    if (errno != 0 || *end != '\0' || ms < 1 || ms > kExchangeMs) return kExchangeMs;
    return static_cast<int64_t>(ms);
  }();
  return exchange_ms;
#else
  return kExchangeMs;
#endif
}

// Maps the handle number the program holds to the one the server gave. While pending, the slot is
// reserved but remote is not known yet; Find passes over it, while FindAny and RemoveChildren
// still see it.
struct Entry {
  uint32_t local = 0;  // 0: free
  uint32_t remote = 0;
  uint32_t parent = 0;
  uint32_t kind = 0;
  bool pending = false;
};

// One call in flight. Its condition variable waits on the call lock.
struct CallRecord {
  uint64_t id = 0;
  int64_t deadline = 0;  // 0 until the request is written
  uint32_t op = 0;
  bool has_response = false;
  std::vector<uint8_t> response;
  std::condition_variable wake;
};

struct State {
  std::mutex call_mu;   // everything below
  // Taken before call_mu, not after: a writer holds write_mu while Usable takes call_mu for each
  // attempt, so waiting for write_mu with call_mu held could deadlock.
  std::mutex write_mu;  // one request frame at a time
  int fd = -1;
  uint64_t generation = 0;  // changes whenever the socket is closed
  bool lost = false;
  bool opening = false;
  bool closing = false;
  bool reader = false;
  std::vector<CallRecord*> calls;
  uint64_t next_id = 1;
  // Numbers are not reused, even after a failed call, so a stale handle cannot reach a newer
  // object.
  uint32_t next_handle = 1;  // 0: exhausted
  std::array<Entry, kMaxHandles> table{};
};

State state;

// ---- Handle table (call lock held) ------------------------------------------------------------

Entry* Find(uint32_t local, uint32_t kinds) {
  if (local == 0) return nullptr;
  for (Entry& e : state.table)
    if (e.local == local && !e.pending && (e.kind & kinds) != 0) return &e;
  return nullptr;
}

Entry* FindChild(uint32_t local, uint32_t kind, uint32_t parent) {
  Entry* e = Find(local, kind);
  return e != nullptr && e->parent == parent ? e : nullptr;
}

Entry* FindAny(uint32_t local) {
  // Free slots have local 0, so without the second test a zero handle would match one of them.
  for (Entry& e : state.table)
    if (e.local == local && local != 0) return &e;
  return nullptr;
}

void RemoveChildren(uint32_t parent, uint32_t kinds) {
  // Pending children go too; the call still creating one finds its entry gone when its answer
  // arrives and reports the channel as closed.
  for (Entry& e : state.table)
    if (e.local != 0 && e.parent == parent && (e.kind & kinds) != 0) e = Entry{};
}

// ---- The link (call lock held) ----------------------------------------------------------------

void WakeAll() {
  for (CallRecord* c : state.calls) c->wake.notify_all();
}

// Every handle dies; blocked socket I/O is woken (the descriptor itself stays open until the last
// call in flight has left).
void MarkLost() {
  state.lost = true;
  state.table.fill(Entry{});
  if (state.fd >= 0) shutdown(state.fd, SHUT_RDWR);
  WakeAll();
}

// Call only when no call is in flight: a thread still in poll or recv could otherwise touch an
// unrelated file that got the same descriptor number. The new generation makes Usable fail for
// work begun on the old socket, and clearing lost lets the next Open start afresh.
void CloseSocket() {
  if (state.fd >= 0) close(state.fd);
  state.fd = -1;
  ++state.generation;
  state.reader = false;
  state.closing = false;
  state.lost = false;
}

// True when the idle socket's peer has gone.
bool PeerGone(int fd) {
  // MSG_PEEK leaves a waiting byte in place. A result of 0 is an orderly close; EAGAIN means the
  // peer is quiet but still there.
  uint8_t byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The server must be root or this process's user: another user must not pose as the session.
bool TrustedPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

// Connects to the socket of this library copy; -1 when unavailable or untrusted.
int ConnectSocket() {
  std::optional<std::string> own = OwnLibraryPath();
  if (!own) return -1;  // without its own name the library cannot tell which share it serves
  const std::string root = RunRoot();
  const std::string name = PipeNameFor(*own);
  std::string path = root + "/" + name;
  int folder = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the closing zero byte, so a path exactly as long as the array is
  // already too long.
  if (path.size() >= sizeof addr.sun_path) {
    // A run folder with a long path: reach the socket through the folder's descriptor.
    folder = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    if (path.size() >= sizeof addr.sun_path) {
      close(folder);
      return -1;
    }
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = -1;
  // The first try does not block; EAGAIN from a Unix socket means a full backlog and leads to the
  // second, blocking try, which SO_SNDTIMEO limits. Another error, such as a missing socket, ends
  // the loop at once. RunCall holds call_mu meanwhile, so other calls wait for this too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (attempt == 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) break;
    if (attempt == 1) {
      // The backlog was full: wait once, up to 750 ms, for the server to take a connection.
      timeval tv{0, kConnectRetryMs * 1000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int r;
    do {
      r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r == 0) break;
    const bool busy = errno == EAGAIN;
    close(fd);
    fd = -1;
    if (!busy) break;
  }
  if (folder >= 0) close(folder);
  if (fd < 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  // The second try leaves a blocking socket, so O_NONBLOCK is set here for both cases.
  if (!TrustedPeer(fd) || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- Socket I/O (call lock not held) ----------------------------------------------------------

// Still allowed to touch the socket: not lost and not replaced since the operation began.
bool Usable(uint64_t generation) {
  std::lock_guard lock(state.call_mu);
  return !state.lost && state.generation == generation;
}

// Moves some bytes before the deadline; <= 0 on failure or end.
ssize_t Some(int fd, uint64_t generation, uint8_t* buf, size_t n, int64_t deadline, bool out) {
  // Usable is asked before each attempt, so the loop ends once MarkLost's shutdown has woken the
  // poll. The deadline is looked at only when the socket would block, so data already there is
  // still taken after it. MSG_NOSIGNAL keeps a broken link from raising SIGPIPE in the host
  // program.
  for (;;) {
    if (!Usable(generation)) return -1;
    ssize_t r =
        out ? send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT) : recv(fd, buf, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int64_t left = deadline - NowMs();
    if (left <= 0) return -1;
    pollfd p{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
    int wait = left > 1000000 ? 1000000 : static_cast<int>(left);
    if (poll(&p, 1, wait) < 0 && errno != EINTR) return -1;
  }
}

class SocketReader : public j2534::WireReader {
 public:
  SocketReader(int fd, uint64_t generation, int64_t deadline)
      : fd_(fd), generation_(generation), deadline_(deadline) {}
  j2534::WireResult<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t r = Some(fd_, generation_, buf.data(), buf.size(), deadline_, false);
    if (r < 0) return std::unexpected(j2534::WireError{j2534::WireError::Code::kStream, "read"});
    return static_cast<size_t>(r);
  }

 private:
  int fd_;
  uint64_t generation_;
  int64_t deadline_;
};

bool WriteAll(int fd, uint64_t generation, const std::vector<uint8_t>& frame, int64_t deadline) {
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t r = Some(fd, generation, const_cast<uint8_t*>(frame.data()) + done, frame.size() - done,
                     deadline, true);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// ---- Waiting (call lock held through `lock`) ------------------------------------------------

uint64_t FrameId(const std::vector<uint8_t>& f) {
  // The id is the first 8 bytes, lowest byte first: 01 02 and six zeros give 0x0201, or 513. The
  // op follows in bytes 8 to 11.
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | f[static_cast<size_t>(i)];
  return id;
}

uint32_t FrameOp(const std::vector<uint8_t>& f) {
  return uint32_t{f[8]} | uint32_t{f[9]} << 8 | uint32_t{f[10]} << 16 | uint32_t{f[11]} << 24;
}

// A waiting thread that finds no reader becomes the reader, gives up the lock for one frame and
// hands that frame to the call it belongs to, perhaps another thread's. The others sleep on their
// own condition variable until an answer, a lost link or their deadline. An answer already
// delivered counts even if the link is lost afterwards.
bool AwaitResponse(CallRecord& call, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (call.has_response || state.lost) break;
    if (NowMs() >= call.deadline) {
      MarkLost();
      break;
    }
    if (!state.reader) {
      state.reader = true;
      const int fd = state.fd;
      const uint64_t generation = state.generation;
      lock.unlock();
      SocketReader reader(fd, generation, call.deadline);
      auto frame = j2534::ReadFrame(reader);
      lock.lock();
      state.reader = false;
      // The size test must come first: FrameId and FrameOp index bytes 0 to 11 without a check of
      // their own.
      if (!frame || frame->size() < kMinResponseFrame) {
        MarkLost();
        continue;
      }
      CallRecord* owner = nullptr;
      const uint64_t id = FrameId(*frame);
      for (CallRecord* c : state.calls)
        if (c->id == id) owner = c;
      // An unknown id, a second answer to one call or a different op means that answers can no
      // longer be matched to calls, so the link is given up.
      if (owner == nullptr || owner->has_response || FrameOp(*frame) != owner->op) {
        MarkLost();
        continue;
      }
      owner->response = std::move(*frame);
      owner->has_response = true;
      // Wakes the others as well as the owner: the reader may now leave with its own answer, and
      // one of those still waiting has to take over the reading.
      WakeAll();
      continue;
    }
    const int64_t left = call.deadline - NowMs();
    call.wake.wait_for(lock, std::chrono::milliseconds(left > 0 ? left : 0));
  }
  return call.has_response;
}

// ---- Checking a response ---------------------------------------------------------------------

bool IsTextQuery(uint32_t ioctl) {
  return ioctl == DICE_IOCTL_TEXT_QUERY_1 || ioctl == DICE_IOCTL_TEXT_QUERY_2;
}

bool OneMessageIoctl(uint32_t ioctl) {
  return ioctl == FIVE_BAUD_INIT || ioctl == FAST_INIT || IsTextQuery(ioctl);
}

// Decodes the frame and holds it against what was asked; a mismatch ends the link. A read that
// asked for 10 messages may answer Count 3 with exactly 3 messages; Count 11, or Count 3 with 2
// messages, fails.
bool CheckResponse(const CallDesc& desc, const j2534::Request& sent, const CallRecord& call,
                   j2534::Response& r) {
  auto decoded = j2534::UnmarshalResponse(call.response);
  if (!decoded) return false;
  r = std::move(*decoded);
  if (r.ID != call.id || r.Op != call.op) return false;
  const uint32_t op = sent.Op;
  const bool ioctl = op == j2534::kOpIoctl;
  if (op == j2534::kOpReadMsgs) {
    if (r.Count > sent.Count || r.Messages.size() != r.Count) return false;
  } else if (ioctl && OneMessageIoctl(sent.Ioctl)) {
    // A message is due only on success and only if the program gave a place for it; otherwise it
    // must be absent.
    const size_t want = r.Status == 0 && desc.output_given ? 1 : 0;
    if (r.Count != 0 || r.Messages.size() != want) return false;
  } else {
    if (!r.Messages.empty()) return false;
    if (op == j2534::kOpWriteMsgs && r.Count > sent.Count) return false;
  }
  if (ioctl && sent.Ioctl == GET_CONFIG) {
    if (r.Configs.size() > sent.Configs.size()) return false;
  } else if (!r.Configs.empty()) {
    return false;
  }
  for (const j2534::Message& m : r.Messages) {
    // For this ioctl the request's Object is the upper bound for the bytes in the reply.
    if (ioctl && sent.Ioctl == FIVE_BAUD_INIT && m.Data.size() > sent.Object) return false;
    if (ioctl && IsTextQuery(sent.Ioctl) &&
        (m.Data.size() != DICE_IOCTL_TEXT_SIZE || m.ProtocolID != 0 || m.RxStatus != 0 ||
         m.TxFlags != 0 || m.Timestamp != 0 || m.ExtraDataIndex != 0))
      return false;
  }
  return true;
}

j2534::Message FromNative(const PASSTHRU_MSG& m) {
  j2534::Message out;
  out.ProtocolID = m.ProtocolID;
  out.RxStatus = m.RxStatus;
  out.TxFlags = m.TxFlags;
  out.Timestamp = m.Timestamp;
  out.ExtraDataIndex = m.ExtraDataIndex;
  out.Data.assign(m.Data, m.Data + m.DataSize);
  return out;
}

}  // namespace

int32_t Refuse(int32_t status, const char* text) {
  SetThreadError(text);
  return status;
}

void CopyMessage(const j2534::Message& from, PASSTHRU_MSG& to) {
  // Clearing first leaves zeros after DataSize instead of the program's old bytes.
  std::memset(&to, 0, sizeof to);
  to.ProtocolID = from.ProtocolID;
  to.RxStatus = from.RxStatus;
  to.TxFlags = from.TxFlags;
  to.Timestamp = from.Timestamp;
  to.DataSize = static_cast<uint32_t>(from.Data.size());
  to.ExtraDataIndex = from.ExtraDataIndex;
  if (!from.Data.empty()) std::memcpy(to.Data, from.Data.data(), from.Data.size());
}

int32_t RunCall(const CallDesc& desc, CallResult& result) {
  result = CallResult{};
  j2534::Request request = desc.request;
  const uint32_t op = request.Op;

  // 1. Limits, before any of the caller's messages is read.
  const size_t message_total = request.Messages.size() + desc.message_count;
  if (message_total > j2534::kMaxMessages || desc.config_count > j2534::kMaxConfigs ||
      request.Count > j2534::kMaxMessages ||
      (op != j2534::kOpStartPeriodicMsg && request.Timeout > j2534::kMaxTimeout))
    return Refuse(ERR_EXCEEDED_LIMIT, kErrLimits);
  // All sizes are checked before the first copy, because FromNative reads DataSize bytes without a
  // check.
  for (size_t i = 0; i < desc.message_count; ++i) {
    const PASSTHRU_MSG& m = desc.messages != nullptr ? desc.messages[i] : *desc.message_ptrs[i];
    if (m.DataSize > PASSTHRU_MSG_DATA_SIZE) return Refuse(ERR_INVALID_MSG, kErrMessageSize);
  }
  for (size_t i = 0; i < desc.message_count; ++i)
    request.Messages.push_back(
        FromNative(desc.messages != nullptr ? desc.messages[i] : *desc.message_ptrs[i]));
  for (size_t i = 0; i < desc.config_count; ++i)
    request.Configs.push_back(j2534::Config{desc.configs[i].Parameter, desc.configs[i].Value});
  request.ID = 1;  // placeholder for the shape check
  if (!j2534::ValidRequest(request)) return Refuse(ERR_EXCEEDED_LIMIT, kErrLimits);

  // 2. The call's record and its wake-up.
  CallRecord* call = new (std::nothrow) CallRecord;
  if (call == nullptr) return Refuse(ERR_FAILED, kErrCallEvent);
  std::unique_ptr<CallRecord> owned(call);

  const uint32_t local_handle = request.Handle;
  const uint32_t local_object = request.Object;
  uint32_t new_local = 0;

  // 3. Begin the call.
  std::unique_lock lock(state.call_mu);
  if (op == j2534::kOpOpen) {
    // A server that left while the link was idle would otherwise keep Open refused as in use; its
    // socket is dropped and this Open connects anew. With calls in flight, the reading thread
    // notices the loss.
    if (state.fd >= 0 && state.calls.empty() && PeerGone(state.fd)) {
      MarkLost();
      CloseSocket();
    }
    if (state.fd >= 0 || state.opening) return Refuse(ERR_DEVICE_IN_USE, kErrDeviceInUse);
  } else {
    Entry* handle = Find(local_handle, desc.handle_kinds);
    if (handle == nullptr || state.closing || state.lost)
      return Refuse(
          desc.handle_kinds == kKindDevice ? ERR_INVALID_DEVICE_ID : ERR_INVALID_CHANNEL_ID,
          kErrInvalidHandle);
    if (desc.object_kind != 0) {
      Entry* object = FindChild(local_object, desc.object_kind, local_handle);
      if (object == nullptr)
        return Refuse(desc.object_kind == kKindFilter ? ERR_INVALID_FILTER_ID : ERR_INVALID_MSG_ID,
                      kErrInvalidObject);
      request.Object = object->remote;
    }
    // From here the request carries the server's numbers; local_handle and local_object keep the
    // program's for the table work at the end.
    request.Handle = handle->remote;
  }
  if (state.calls.size() >= kMaxCallsInFlight) return Refuse(ERR_EXCEEDED_LIMIT, kErrTooManyCalls);
  if (desc.creates != 0) {
    Entry* free_entry = nullptr;
    for (Entry& e : state.table)
      if (e.local == 0) {
        free_entry = &e;
        break;
      }
    if (free_entry == nullptr || state.next_handle == 0)
      return Refuse(ERR_EXCEEDED_LIMIT, kErrTooManyHandles);
    // Reserving the slot before sending means a success cannot fail later for want of room. After
    // 4294967295 the counter wraps to 0, and from then on no handle is made.
    new_local = state.next_handle++;
    *free_entry = Entry{new_local, 0, local_handle, desc.creates, true};
  }
  if (op == j2534::kOpOpen) {
    int fd = ConnectSocket();
    if (fd < 0) {
      if (Entry* e = FindAny(new_local)) *e = Entry{};
      return Refuse(ERR_DEVICE_NOT_CONNECTED, kErrPipeUnavailable);
    }
    state.fd = fd;
    state.opening = true;
  }
  if (op == j2534::kOpClose) state.closing = true;
  call->id = state.next_id++;
  if (state.next_id == 0) state.next_id = 1;
  call->op = op;
  // No early return may follow until step 8 erases the record: the list holds a raw pointer to
  // what owned frees at return.
  state.calls.push_back(call);
  const int fd = state.fd;
  const uint64_t generation = state.generation;
  lock.unlock();

  // 4. Encode.
  request.ID = call->id;
  auto payload = j2534::MarshalRequest(request);
  std::vector<uint8_t> frame;
  if (payload) {
    const auto n = static_cast<uint32_t>(payload->size());
    frame.reserve(payload->size() + 4);
    // Length prefix, lowest byte first: a payload of 300 bytes gives 2C 01 00 00. If encoding
    // failed, frame stays empty, nothing is written and the call ends as a lost link.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
    frame.insert(frame.end(), payload->begin(), payload->end());
  }

  // 5. Write, with the chained deadline.
  bool written = false;
  {
    std::lock_guard write_lock(state.write_mu);
    lock.lock();
    // A call queues behind those sent before it and not yet answered, so its time starts at the
    // latest of their deadlines. With ExchangeMs() at 1000, the clock at 2000 and another call due
    // at 6000, a read with Timeout 500 gets 6000 + 1000 + 500 = 7500. Calls still waiting for
    // write_mu have deadline 0 and do not count.
    int64_t base = NowMs();
    for (CallRecord* c : state.calls)
      if (c != call && !c->has_response && c->deadline > base) base = c->deadline;
    call->deadline = base + ExchangeMs() +
                     (op == j2534::kOpReadMsgs || op == j2534::kOpWriteMsgs ? request.Timeout : 0);
    lock.unlock();
    // The write has a limit of its own outside the chain, so a server that stops reading is
    // noticed after ExchangeMs().
    if (!frame.empty()) written = WriteAll(fd, generation, frame, NowMs() + ExchangeMs());
  }

  // 6. Wait and check.
  lock.lock();
  j2534::Response response;
  bool ok = written && AwaitResponse(*call, lock) && CheckResponse(desc, request, *call, response);

  // 7. Settle.
  int32_t status;
  std::string text;
  // MarkLost has emptied the table, so a handle just created could not be used; the success is
  // turned into a lost link.
  if (ok && state.lost && desc.creates != 0 && response.Status == 0) ok = false;
  if (ok) {
    status = static_cast<int32_t>(response.Status);
    text = ConvertRemoteText(response.Error);
    // The link holds but the entry is gone: a disconnect or clear on the same parent finished
    // while this call was in flight.
    if (status == 0 && desc.creates != 0 && FindAny(new_local) == nullptr) {
      status = ERR_INVALID_CHANNEL_ID;
      text = kErrChannelClosed;
    }
    result.count = response.Count;
    result.value = response.Value;
    result.messages = std::move(response.Messages);
    result.configs = std::move(response.Configs);
    if (op == j2534::kOpReadVersion && status == 0) {
      result.firmware = ConvertRemoteText(response.Firmware);
      result.dll = ConvertRemoteText(response.DLL);
      result.api = ConvertRemoteText(response.API);
    }
  } else {
    status = NowMs() >= call->deadline ? ERR_TIMEOUT : ERR_DEVICE_NOT_CONNECTED;
    text = kErrLinkLost;
    result.count = 0;
    result.configs.clear();
    MarkLost();
  }

  // 8. End the call.
  std::erase(state.calls, call);
  if (desc.creates != 0) {
    // Looked up again by number, not kept from step 3: the slot may have been emptied and given to
    // another call while the lock was released.
    Entry* e = FindAny(new_local);
    if (!state.lost && status == 0 && e != nullptr) {
      e->remote = response.Handle;
      e->pending = false;
      result.handle = new_local;
    } else if (e != nullptr) {
      *e = Entry{};
    }
  }
  if (status == 0) {
    if (op == j2534::kOpDisconnect) {
      RemoveChildren(local_handle, kKindFilter | kKindPeriodic);
      if (Entry* e = FindAny(local_handle)) *e = Entry{};
    } else if (op == j2534::kOpStopMsgFilter || op == j2534::kOpStopPeriodicMsg) {
      if (Entry* e = FindAny(local_object)) *e = Entry{};
    } else if (op == j2534::kOpIoctl && request.Ioctl == CLEAR_MSG_FILTERS) {
      RemoveChildren(local_handle, kKindFilter);
    } else if (op == j2534::kOpIoctl && request.Ioctl == CLEAR_PERIODIC_MSGS) {
      RemoveChildren(local_handle, kKindPeriodic);
    }
  }
  // Close drops the link whatever the server answered, and so does an Open that failed.
  if (status == ERR_DEVICE_NOT_CONNECTED || op == j2534::kOpClose ||
      (op == j2534::kOpOpen && status != 0))
    MarkLost();
  if (op == j2534::kOpOpen) state.opening = false;
  if (state.lost && state.calls.empty()) CloseSocket();
  lock.unlock();

  // 9. The thread's text.
  SetThreadError(text);
  return status;
}

void ShutdownEngine() {
  std::lock_guard lock(state.call_mu);
  if (state.fd >= 0) close(state.fd);
  state.fd = -1;
}

}  // namespace movra::passthru
