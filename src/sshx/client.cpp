#include "sshx/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, usable by clients too

#include "i18n/catalog.h"
#include "sshx/lock_check.h"

namespace qv::sshx {

#ifdef QV_SSH_LOCK_CHECKS
void detail::lockCheckFailed(const char* what, const char* where) {
  std::fprintf(stderr, "quorvel: the SSH layer's lock rule is broken: %s: %s\n", what, where);
  std::abort();
}
#endif

namespace {

using detail::CallbackScope;
using detail::Held;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kOutputBuffer = 256 * 1024;  // output not yet read by the caller
constexpr size_t kInputBuffer = 256 * 1024;   // input not yet sent to the server
constexpr size_t kChunk = 32 * 1024;
constexpr milliseconds kPollInterval{500};

std::atomic<int64_t> gDefaultStallMs{kDefaultStallLimit.count()};

// Bytes in flight between a caller and the I/O thread: taken from the front, added at the back.
// Taking moves an offset; the taken bytes are dropped only once they are most of the buffer, so
// each byte is moved at most about once however small the pieces (erasing the front of a 256 KiB
// string for every 32 KiB sent moved seven times the data).
class ByteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  const char* data() const { return buf_.data() + head_; }
  void append(std::string_view d) { buf_.append(d); }
  void consume(size_t n) {
    head_ += std::min(n, size());
    if (head_ == buf_.size()) {
      clear();
    } else if (head_ >= kChunk && head_ * 2 >= buf_.size()) {
      buf_.erase(0, head_);
      head_ = 0;
    }
  }
  void clear() {
    buf_.clear();
    head_ = 0;
  }

 private:
  std::string buf_;
  size_t head_ = 0;
};

}  // namespace

void SetDefaultStallLimit(milliseconds limit) { gDefaultStallMs = std::max<int64_t>(0, limit.count()); }
milliseconds DefaultStallLimit() { return milliseconds(gDefaultStallMs.load()); }

void StallLimitFromEnvironment() {
  const char* v = std::getenv("QUORVEL_STALL_SECONDS");
  if (v == nullptr) return;
  const std::string_view text(v);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || secs < 1 || secs > 86400) return;
  SetDefaultStallLimit(std::chrono::seconds(secs));
}

struct Channel::State {
  // Where the channel is on its way: opening it, asking the server to run the command, running
  // it, and finished (closed, failed or done).
  enum class Phase { Opening, Requesting, Running, Finished };
  struct Exit {
    bool seen = false;
    int status = -1;
    std::string signal;
  };

  // Set at creation.
  std::string command;
  std::string subsystem;  // requested instead of the command when set
  ErrCap errCap;
  std::function<void(std::string_view)> errSink;  // gets standard error on the I/O thread

  // The I/O thread's alone. libssh's callbacks run on that thread inside libssh calls and write
  // here without a lock (see lock_check.h).
  ssh_channel ch = nullptr;
  Phase phase = Phase::Opening;
  bool killSent = false;
  ssh_channel_callbacks_struct cb{};
  Exit exit;                                      // as the callbacks saw it
  // Something came for this channel (data, a window for input, its end) since its last step.
  // Any libssh call may read packets, so this can be set while another channel steps or inside
  // this one's own step after it looked; the loop then steps again instead of sleeping in poll
  // with the news left in libssh's buffers.
  bool kicked = false;
  Clock::time_point lastProgress = Clock::now();  // the server last moved this command on

  // Shared, under mu (always locked as a Held).
  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  ByteQueue in;
  bool inClosed = false;
  bool eofSent = false;
  ByteQueue out;
  bool outEOF = false;
  std::string err;
  bool errEOF = false;
  Exit exitInfo;  // `exit` as it was when the channel finished
  bool done = false;
  std::optional<Error> failure;
  bool killReq = false;
  bool closeReq = false;
  bool released = false;
  milliseconds stallLimit{0};

  // On the I/O thread: the end. A command that ended by itself shows the exit the callbacks
  // recorded; one that we stopped or lost shows why, even when its exit came in meanwhile (the
  // close that stops it may read the exit the kill caused).
  void finish(std::optional<Error> why) {
    Held lk(mu);
    if (!done) {
      done = true;
      if (why) {
        failure = std::move(why);
      } else {
        exitInfo = exit;
      }
    }
    cv.notify_all();
  }
};

using Phase = Channel::State::Phase;

struct Client::Impl {
  ssh_session s = nullptr;
  int fd = -1;
  int wakeFd = -1;
  ssh_event ev = nullptr;

  // Under mu (always locked as a Held).
  mutable std::mutex mu;
  std::vector<std::function<void()>> tasks;
  bool closed = false;
  bool closeReq = false;
  std::optional<Error> closeErr;
  milliseconds stallLimit = DefaultStallLimit();

  std::vector<std::shared_ptr<Channel::State>> chans;  // I/O thread only
};

namespace {

// Notices only: the data stays in libssh's buffer (0 bytes taken) for the step to read, so the
// window is managed as before.
int onData(ssh_session, ssh_channel, void*, uint32_t, int, void* ud) {
  CallbackScope scope;
  static_cast<Channel::State*>(ud)->kicked = true;
  return 0;
}

void onEnd(ssh_session, ssh_channel, void* ud) {
  CallbackScope scope;
  static_cast<Channel::State*>(ud)->kicked = true;
}

int onWindow(ssh_session, ssh_channel, uint32_t, void* ud) {
  CallbackScope scope;
  static_cast<Channel::State*>(ud)->kicked = true;
  return 0;
}

void onExitStatus(ssh_session, ssh_channel, int status, void* ud) {
  CallbackScope scope;
  auto* st = static_cast<Channel::State*>(ud);
  st->kicked = true;
  st->exit.seen = true;
  st->exit.status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* ud) {
  CallbackScope scope;
  auto* st = static_cast<Channel::State*>(ud);
  st->kicked = true;
  st->exit.seen = true;
  st->exit.signal = signal != nullptr ? signal : "";
}

// libssh may keep a freed channel until the server's close arrives and still run its callbacks;
// they must not reach a state that is gone by then.
void releaseChannel(Channel::State& st) {
  if (st.ch == nullptr) return;
  if (st.cb.size != 0) QV_LIBSSH(ssh_remove_channel_callbacks(st.ch, &st.cb));
  QV_LIBSSH(ssh_channel_free(st.ch));
  st.ch = nullptr;
}

// The wake-up stays readable until the loop drains it at the top of its next turn. libssh also
// polls this descriptor from inside channel calls (a read or write handles packets with a zero
// timeout on the same context), so draining it here would eat a wake-up that came after the
// loop's turn looked at the channels, and the loop would then sleep a full poll interval with
// input or a close waiting.
int onWake(socket_t, int, void*) {
  CallbackScope scope;
  return 0;
}

void drainWake(int fd) {
  uint64_t n = 0;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

Error sessionError(ssh_session s, const char* fallback) {
  const char* e = QV_LIBSSH(ssh_get_error(s));
  return Error(e != nullptr && *e != '\0' ? e : fallback);
}

Error lostError(ssh_session s) {
  return i18n::Errorf("ssh.lost", {Error::withId(ErrConnectionLost, sessionError(s, "the connection was lost").text())});
}

Error stalledError(milliseconds limit) {
  const int64_t secs = std::max<int64_t>(1, (limit.count() + 999) / 1000);
  Error e = i18n::Errorf("ssh.stalled", {secs});
  return Error::withId(ErrStalled, e.text(), e);
}

// Stops a running command on the server: KILL, then the channel's close.
void stopRemote(Channel::State& st) {
  if (st.phase == Phase::Running && st.ch != nullptr) {
    if (!st.killSent) QV_LIBSSH(ssh_channel_request_send_signal(st.ch, "KILL"));
    st.killSent = true;
    QV_LIBSSH(ssh_channel_close(st.ch));
  }
  st.phase = Phase::Finished;
}

// Moves input to the server as far as its window allows, then the end of input once it is all
// sent. Locks only around the buffer: sending, and the end of input above all, may read packets
// and run the callbacks.
void pumpInput(Channel::State& st, Clock::time_point now) {
  char buf[kChunk];
  for (;;) {
    const uint32_t window = QV_LIBSSH(ssh_channel_window_size(st.ch));
    size_t n = 0;
    bool sendEOF = false;
    {
      Held lk(st.mu);
      n = std::min({st.in.size(), static_cast<size_t>(window), sizeof buf});
      if (st.in.empty() && st.inClosed && !st.eofSent) {
        st.eofSent = true;
        sendEOF = true;
      }
      std::copy_n(st.in.data(), n, buf);
    }
    if (sendEOF) {
      QV_LIBSSH(ssh_channel_send_eof(st.ch));
      return;
    }
    if (n == 0) return;
    const int w = QV_LIBSSH(ssh_channel_write(st.ch, buf, static_cast<uint32_t>(n)));
    Held lk(st.mu);
    if (w < 0) {
      st.in.clear();
      st.inClosed = true;
      st.eofSent = true;
      st.cv.notify_all();
      return;
    }
    if (w > 0) st.lastProgress = now;
    st.in.consume(static_cast<size_t>(w));
    st.cv.notify_all();
    if (w == 0) return;
  }
}

// Takes output while the caller's buffer has room, and standard error always, keeping its first
// bytes. False when standard error passed a cap that stops the command.
bool pumpOutput(Channel::State& st, Clock::time_point now) {
  char buf[kChunk];
  for (int isErr = 0; isErr <= 1; ++isErr) {
    for (;;) {
      size_t room = sizeof buf;
      {
        Held lk(st.mu);
        if (isErr ? st.errEOF : st.outEOF) break;
        if (!isErr) room = std::min(room, kOutputBuffer - std::min(kOutputBuffer, st.out.size()));
      }
      if (room == 0) break;
      const int n = QV_LIBSSH(ssh_channel_read_nonblocking(st.ch, buf, static_cast<uint32_t>(room), isErr));
      if (n == 0) break;
      st.lastProgress = now;
      if (n == SSH_EOF || n < 0) {
        Held lk(st.mu);
        (isErr ? st.errEOF : st.outEOF) = true;
        st.cv.notify_all();
        break;
      }
      const auto got = static_cast<size_t>(n);
      if (isErr && st.errSink) {
        st.errSink(std::string_view(buf, got));
        continue;
      }
      bool overflow = false;
      {
        Held lk(st.mu);
        if (isErr) {
          const size_t keep = std::min(got, st.errCap.bytes - std::min(st.errCap.bytes, st.err.size()));
          st.err.append(buf, keep);
          overflow = keep < got && st.errCap.stops;
        } else {
          st.out.append(std::string_view(buf, got));
        }
        st.cv.notify_all();
      }
      if (overflow) return false;
    }
  }
  return true;
}

// Advances one channel as far as it can go without waiting.
void step(ssh_session s, Channel::State& st, Clock::time_point now) {
  if (st.phase == Phase::Opening) {
    if (st.ch == nullptr) {
      bool abandoned = false;
      {
        Held lk(st.mu);
        abandoned = st.closeReq;
      }
      if (abandoned) {
        st.phase = Phase::Finished;
        st.finish(Error("the session was closed"));
        return;
      }
      st.ch = QV_LIBSSH(ssh_channel_new(s));
    }
    if (st.ch == nullptr) {
      st.phase = Phase::Finished;
      st.finish(sessionError(s, "could not open a session"));
      return;
    }
    const int rc = QV_LIBSSH(ssh_channel_open_session(st.ch));
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      st.phase = Phase::Finished;
      st.finish(sessionError(s, "could not open a session"));
      return;
    }
    bool abandoned = false;
    {
      Held lk(st.mu);
      abandoned = st.closeReq;
    }
    if (abandoned) {  // the caller gave up while it opened: the command never starts
      QV_LIBSSH(ssh_channel_close(st.ch));
      st.phase = Phase::Finished;
      st.finish(Error("the session was closed"));
      return;
    }
    ssh_callbacks_init(&st.cb);
    st.cb.userdata = &st;
    st.cb.channel_exit_status_function = onExitStatus;
    st.cb.channel_exit_signal_function = onExitSignal;
    st.cb.channel_data_function = onData;
    st.cb.channel_eof_function = onEnd;
    st.cb.channel_close_function = onEnd;
    st.cb.channel_write_wontblock_function = onWindow;
    QV_LIBSSH(ssh_set_channel_callbacks(st.ch, &st.cb));
    st.phase = Phase::Requesting;
    st.lastProgress = now;
  }
  if (st.phase == Phase::Requesting) {
    // A request once sent is seen through before a close: its answer still comes.
    const int rc = st.subsystem.empty() ? QV_LIBSSH(ssh_channel_request_exec(st.ch, st.command.c_str()))
                                        : QV_LIBSSH(ssh_channel_request_subsystem(st.ch, st.subsystem.c_str()));
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      st.phase = Phase::Finished;
      st.finish(sessionError(s, st.subsystem.empty() ? "could not start the command" : "could not start the subsystem"));
      return;
    }
    st.phase = Phase::Running;
    st.lastProgress = now;
    Held lk(st.mu);
    st.started = true;
    st.cv.notify_all();
  }
  if (st.phase != Phase::Running) return;

  bool killReq = false, closeReq = false;
  {
    Held lk(st.mu);
    killReq = st.killReq;
    closeReq = st.closeReq;
  }
  if (killReq && !st.killSent) {
    QV_LIBSSH(ssh_channel_request_send_signal(st.ch, "KILL"));
    st.killSent = true;
  }
  if (closeReq) {
    QV_LIBSSH(ssh_channel_close(st.ch));
    st.phase = Phase::Finished;
    st.finish(Error("the session was closed"));
    return;
  }

  pumpInput(st, now);
  if (!pumpOutput(st, now)) {
    stopRemote(st);
    st.finish(i18n::Errorf("ssh.errTooLarge", {static_cast<int64_t>(st.errCap.bytes / 1024)}));
    return;
  }

  bool outputsDone = false;
  {
    Held lk(st.mu);
    outputsDone = st.outEOF && st.errEOF;
  }
  if (outputsDone && (QV_LIBSSH(ssh_channel_is_closed(st.ch)) || QV_LIBSSH(ssh_channel_is_eof(st.ch)))) {
    // The exit status comes with or before the close.
    if (!st.exit.seen && !QV_LIBSSH(ssh_channel_is_closed(st.ch))) return;
    QV_LIBSSH(ssh_channel_close(st.ch));
    st.phase = Phase::Finished;
    // A channel that ends without its status because the connection died says so.
    st.finish(st.exit.seen ? std::nullopt
                           : std::optional<Error>(QV_LIBSSH(ssh_is_connected(s)) == 0
                                                      ? lostError(s)
                                                      : Error("remote command exited without exit status or exit signal")));
  }
}

// The stall rule of one unfinished channel: the time from which the server has kept it waiting
// counts only while we wait for the server (output has room, and the input is either waiting to
// go or closed), not while the caller holds things up. Stops a stalled command and fails it;
// otherwise returns when it would count as stalled, if ever.
std::optional<Clock::time_point> checkStall(Channel::State& st, Clock::time_point now) {
  milliseconds limit{0};
  bool waitsForServer = true;
  {
    Held lk(st.mu);
    limit = st.stallLimit;
    if (st.phase == Phase::Running) {
      const bool outFull = !st.outEOF && st.out.size() >= kOutputBuffer;
      const bool inputAwaited = !st.inClosed && st.in.empty();
      waitsForServer = !outFull && !inputAwaited;
    }
  }
  if (limit.count() <= 0) return std::nullopt;
  if (!waitsForServer) st.lastProgress = now;
  if (now - st.lastProgress < limit) return st.lastProgress + limit;
  stopRemote(st);
  st.finish(stalledError(limit));
  return std::nullopt;
}

}  // namespace

Client::Client(ssh_session_struct* session, int fd) : impl_(std::make_unique<Impl>()) {
  impl_->s = session;
  impl_->fd = fd;
  impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl_->ev = QV_LIBSSH(ssh_event_new());
  QV_LIBSSH(ssh_set_blocking(session, 0));
  QV_LIBSSH(ssh_event_add_session(impl_->ev, session));
  QV_LIBSSH(ssh_event_add_fd(impl_->ev, impl_->wakeFd, POLLIN, onWake, nullptr));
}

std::shared_ptr<Client> Client::adopt(ssh_session_struct* session, int fd) {
  std::shared_ptr<Client> c(new Client(session, fd));
  c->io_ = std::jthread([c = c.get()](std::stop_token st) { c->loop(st); });
  return c;
}

Client::~Client() {
  close();
  if (io_.joinable()) {
    io_.request_stop();
    wake();
    io_.join();
  }
  for (auto& st : impl_->chans) releaseChannel(*st);
  QV_LIBSSH(ssh_event_remove_fd(impl_->ev, impl_->wakeFd));
  QV_LIBSSH(ssh_event_remove_session(impl_->ev, impl_->s));
  QV_LIBSSH(ssh_event_free(impl_->ev));
  QV_LIBSSH(ssh_disconnect(impl_->s));
  QV_LIBSSH(ssh_free(impl_->s));
  ::close(impl_->wakeFd);
}

void Client::wake() {
  const uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
}

void Client::post(std::function<void()> fn) {
  {
    Held lk(impl_->mu);
    impl_->tasks.push_back(std::move(fn));
  }
  wake();
}

void Client::close() {
  {
    Held lk(impl_->mu);
    if (impl_->closeReq) return;
    impl_->closeReq = true;
  }
  // Unblocks a server that stopped answering; the I/O thread then fails every command.
  ::shutdown(impl_->fd, SHUT_RDWR);
  wake();
}

bool Client::closed() const {
  Held lk(impl_->mu);
  return impl_->closed || impl_->closeReq;
}

void Client::sendKeepAlive() {
  post([this] { QV_LIBSSH(ssh_send_keepalive(impl_->s)); });
}

void Client::setUnansweredLimit(std::chrono::milliseconds limit) {
  const unsigned int ms = static_cast<unsigned int>(limit.count());
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

void Client::setStallLimit(std::chrono::milliseconds limit) {
  Held lk(impl_->mu);
  impl_->stallLimit = limit;
}

void Client::failAll(const Error& err) {
  std::vector<std::function<void()>> tasks;
  {
    Held lk(impl_->mu);
    impl_->closed = true;
    if (!impl_->closeErr) impl_->closeErr = err;
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t();  // adds channels that will fail below
  for (auto& st : impl_->chans) st->finish(err);
}

void Client::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    drainWake(impl_->wakeFd);  // before looking: a wake-up from now on ends the next poll at once
    std::vector<std::function<void()>> tasks;
    bool closeReq = false;
    {
      Held lk(impl_->mu);
      tasks.swap(impl_->tasks);
      closeReq = impl_->closeReq;
    }
    for (auto& t : tasks) t();
    if (closeReq) {
      failAll(Error("the connection was closed"));
      break;
    }
    const auto now = Clock::now();
    auto wakeAt = now + kPollInterval;
    for (auto& st : impl_->chans) {
      st->kicked = false;
      if (st->phase != Phase::Finished) step(impl_->s, *st, now);
      if (st->phase == Phase::Finished) continue;
      if (auto at = checkStall(*st, now)) wakeAt = std::min(wakeAt, *at);
    }
    std::erase_if(impl_->chans, [](const std::shared_ptr<Channel::State>& st) {
      if (st->phase != Phase::Finished) return false;
      {
        Held lk(st->mu);
        if (!st->released) return false;
      }
      releaseChannel(*st);
      return true;
    });
    const bool kicked = std::ranges::any_of(
        impl_->chans, [](const auto& st) { return st->kicked && st->phase != Phase::Finished; });
    const auto wait = std::chrono::ceil<milliseconds>(wakeAt - Clock::now());
    const int timeout = kicked ? 0 : static_cast<int>(std::clamp<int64_t>(wait.count(), 1, kPollInterval.count()));
    const int rc = QV_LIBSSH(ssh_event_dopoll(impl_->ev, timeout));
    if (rc == SSH_ERROR || QV_LIBSSH(ssh_is_connected(impl_->s)) == 0) {
      failAll(lostError(impl_->s));
      break;
    }
  }
  // Commands posted after the end fail at once.
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      Held lk(impl_->mu);
      impl_->closed = true;
      if (!impl_->closeErr) impl_->closeErr = Error("the connection was closed");
      tasks.swap(impl_->tasks);
      if (tasks.empty()) break;
    }
    for (auto& t : tasks) t();
    for (auto& st : impl_->chans) st->finish(*impl_->closeErr);
  }
}

Result<std::unique_ptr<Channel>> Client::exec(const Context& ctx, const std::string& command, ErrCap errCap) {
  auto st = std::make_shared<Channel::State>();
  st->command = command;
  st->errCap = errCap;
  return start(ctx, std::move(st));
}

Result<std::unique_ptr<Channel>> Client::subsystem(const std::string& name,
                                                   std::function<void(std::string_view)> errSink) {
  auto st = std::make_shared<Channel::State>();
  st->subsystem = name;
  st->errSink = std::move(errSink);
  return start(Context::background(), std::move(st));
}

Result<std::unique_ptr<Channel>> Client::start(const Context& ctx, std::shared_ptr<Channel::State> st) {
  if (ctx.done()) return fail(*ctx.err());
  {
    Held lk(impl_->mu);
    if (impl_->closed) return fail(impl_->closeErr.value_or(Error("the connection was closed")));
    if (st->subsystem.empty()) st->stallLimit = impl_->stallLimit;
    impl_->tasks.push_back([this, st] { impl_->chans.push_back(st); });
  }
  wake();
  Held lk(st->mu);
  auto waited = waitUntil(ctx, lk.lock(), st->cv, [&] { return st->started || st->done; });
  if (!waited || !st->started) {
    // The I/O thread finishes what it started on the server and then drops the channel.
    st->released = true;
    st->killReq = true;
    st->closeReq = true;
    Error e = !waited ? waited.error() : st->failure.value_or(Error("could not start the command"));
    lk.unlock();
    wake();
    return fail(e);
  }
  lk.unlock();
  return std::unique_ptr<Channel>(new Channel(shared_from_this(), st));
}

Channel::~Channel() {
  {
    Held lk(st_->mu);
    st_->released = true;
    if (!st_->done) st_->closeReq = true;
  }
  client_->wake();
}

Result<void> Channel::write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    Held lk(st_->mu);
    auto room = waitUntil(ctx, lk.lock(), st_->cv,
                          [&] { return st_->in.size() < kInputBuffer || st_->done || st_->inClosed; });
    if (!room) return fail(room.error());
    if (st_->done || st_->inClosed) {
      return fail(st_->failure.value_or(Error("the remote command no longer reads its input")));
    }
    const size_t n = std::min(data.size(), kInputBuffer - std::min(kInputBuffer, st_->in.size()));
    if (n == 0) continue;
    st_->in.append(data.substr(0, n));
    data.remove_prefix(n);
    lk.unlock();
    client_->wake();
  }
  return ok();
}

void Channel::closeInput() {
  {
    Held lk(st_->mu);
    st_->inClosed = true;
  }
  client_->wake();
}

Result<size_t> Channel::read(char* buf, size_t n) {
  Held lk(st_->mu);
  st_->cv.wait(lk.lock(), [&] { return !st_->out.empty() || st_->outEOF || st_->done; });
  if (!st_->out.empty()) {
    const size_t k = std::min(n, st_->out.size());
    std::copy_n(st_->out.data(), k, buf);
    st_->out.consume(k);
    lk.unlock();
    client_->wake();  // room for more output
    return k;
  }
  if (st_->failure) return fail(*st_->failure);
  return size_t{0};
}

void Channel::drain() {
  char buf[kChunk];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

void Channel::kill() {
  {
    Held lk(st_->mu);
    st_->killReq = true;
    st_->closeReq = true;
  }
  client_->wake();
}

void Channel::setStallLimit(std::chrono::milliseconds limit) {
  {
    Held lk(st_->mu);
    st_->stallLimit = limit;
  }
  client_->wake();
}

Result<void> Channel::wait() {
  Held lk(st_->mu);
  st_->cv.wait(lk.lock(), [&] { return st_->done; });
  const State::Exit& exit = st_->exitInfo;
  if (!exit.signal.empty()) {
    return fail(Error::withPayload("Process exited with signal " + exit.signal,
                                   ExitError{.status = -1, .signal = exit.signal}));
  }
  if (exit.seen && exit.status != 0) {
    return fail(Error::withPayload("Process exited with status " + std::to_string(exit.status),
                                   ExitError{.status = exit.status, .signal = ""}));
  }
  if (exit.seen) return ok();
  return fail(st_->failure.value_or(Error("remote command exited without exit status or exit signal")));
}

std::string Channel::stderrText() const {
  Held lk(st_->mu);
  return st_->err;
}

}  // namespace qv::sshx
