#include "sshx/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, usable by clients too

#include "i18n/catalog.h"

namespace qv::sshx {
namespace {

constexpr size_t kOutputBuffer = 256 * 1024;  // output not yet read by the caller
constexpr size_t kInputBuffer = 256 * 1024;   // input not yet sent to the server
constexpr size_t kChunk = 32 * 1024;

}  // namespace

struct Channel::State {
  // Where the channel is on its way: opening it, asking the server to run the command, running
  // it, and finished (closed, failed or done).
  enum class Phase { Opening, Requesting, Running, Finished };

  // Set at creation.
  std::string command;
  std::string subsystem;  // requested instead of the command when set
  size_t errCap = 0;
  std::function<void(std::string_view)> errSink;  // gets standard error on the I/O thread

  // The I/O thread's alone.
  ssh_channel ch = nullptr;
  Phase phase = Phase::Opening;
  bool killSent = false;
  ssh_channel_callbacks_struct cb{};

  // Shared, under mu.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::string in;
  bool inClosed = false;
  bool eofSent = false;
  std::string out;
  bool outEOF = false;
  std::string err;
  bool errEOF = false;
  bool exitSeen = false;
  int exitStatus = -1;
  std::string exitSignal;
  bool done = false;
  std::optional<Error> failure;
  bool killReq = false;
  bool closeReq = false;
  bool released = false;

  void finish(std::optional<Error> why) {
    std::lock_guard lk(mu);
    if (!done) {
      done = true;
      if (why && !failure) failure = std::move(why);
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

  mutable std::mutex mu;
  std::vector<std::function<void()>> tasks;
  bool closed = false;
  bool closeReq = false;
  std::optional<Error> closeErr;

  std::vector<std::shared_ptr<Channel::State>> chans;  // I/O thread only
};

namespace {

void onExitStatus(ssh_session, ssh_channel, int status, void* ud) {
  auto* st = static_cast<Channel::State*>(ud);
  std::lock_guard lk(st->mu);
  st->exitSeen = true;
  st->exitStatus = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* ud) {
  auto* st = static_cast<Channel::State*>(ud);
  std::lock_guard lk(st->mu);
  st->exitSeen = true;
  st->exitSignal = signal != nullptr ? signal : "";
}

// libssh may keep a freed channel until the server's close arrives and still run its callbacks;
// they must not reach a state that is gone by then.
void releaseChannel(Channel::State& st) {
  if (st.ch == nullptr) return;
  if (st.cb.size != 0) ssh_remove_channel_callbacks(st.ch, &st.cb);
  ssh_channel_free(st.ch);
  st.ch = nullptr;
}

int onWake(socket_t fd, int, void*) {
  uint64_t n = 0;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

Error sessionError(ssh_session s, const char* fallback) {
  const char* e = ssh_get_error(s);
  return Error(e != nullptr && *e != '\0' ? e : fallback);
}

Error lostError(ssh_session s) {
  return i18n::Errorf("ssh.lost", {Error::withId(ErrConnectionLost, sessionError(s, "the connection was lost").text())});
}

// Advances one channel as far as it can go without waiting.
void step(ssh_session s, Channel::State& st) {
  if (st.phase == Phase::Opening) {
    if (st.ch == nullptr) st.ch = ssh_channel_new(s);
    if (st.ch == nullptr) {
      st.phase = Phase::Finished;
      st.finish(sessionError(s, "could not open a session"));
      return;
    }
    const int rc = ssh_channel_open_session(st.ch);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      st.phase = Phase::Finished;
      st.finish(sessionError(s, "could not open a session"));
      return;
    }
    ssh_callbacks_init(&st.cb);
    st.cb.userdata = &st;
    st.cb.channel_exit_status_function = onExitStatus;
    st.cb.channel_exit_signal_function = onExitSignal;
    ssh_set_channel_callbacks(st.ch, &st.cb);
    st.phase = Phase::Requesting;
  }
  if (st.phase == Phase::Requesting) {
    const int rc = st.subsystem.empty() ? ssh_channel_request_exec(st.ch, st.command.c_str())
                                        : ssh_channel_request_subsystem(st.ch, st.subsystem.c_str());
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      st.phase = Phase::Finished;
      st.finish(sessionError(s, st.subsystem.empty() ? "could not start the command" : "could not start the subsystem"));
      return;
    }
    st.phase = Phase::Running;
    std::lock_guard lk(st.mu);
    st.started = true;
    st.cv.notify_all();
  }
  if (st.phase != Phase::Running) return;

  bool killReq = false, closeReq = false;
  {
    std::lock_guard lk(st.mu);
    killReq = st.killReq;
    closeReq = st.closeReq;
  }
  if (killReq && !st.killSent) {
    ssh_channel_request_send_signal(st.ch, "KILL");
    st.killSent = true;
  }
  if (closeReq) {
    ssh_channel_close(st.ch);
    st.phase = Phase::Finished;
    st.finish(Error("the session was closed"));
    return;
  }

  // Input, as far as the server's window allows.
  char buf[kChunk];
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lk(st.mu);
      const uint32_t window = ssh_channel_window_size(st.ch);
      n = std::min({st.in.size(), static_cast<size_t>(window), sizeof buf});
      if (n == 0) {
        if (st.in.empty() && st.inClosed && !st.eofSent) {
          st.eofSent = true;
          ssh_channel_send_eof(st.ch);
        }
        break;
      }
      std::copy_n(st.in.data(), n, buf);
    }
    const int w = ssh_channel_write(st.ch, buf, static_cast<uint32_t>(n));
    std::lock_guard lk(st.mu);
    if (w < 0) {
      st.in.clear();
      st.inClosed = true;
      st.eofSent = true;
      st.cv.notify_all();
      break;
    }
    st.in.erase(0, static_cast<size_t>(w));
    st.cv.notify_all();
    if (w == 0) break;
  }

  // Output while there is room for it; standard error always, keeping its first bytes.
  for (int isErr = 0; isErr <= 1; ++isErr) {
    for (;;) {
      size_t room = sizeof buf;
      {
        std::lock_guard lk(st.mu);
        if (isErr ? st.errEOF : st.outEOF) break;
        if (!isErr) room = std::min(room, kOutputBuffer - std::min(kOutputBuffer, st.out.size()));
      }
      if (room == 0) break;
      const int n = ssh_channel_read_nonblocking(st.ch, buf, static_cast<uint32_t>(room), isErr);
      if (n == 0) break;
      std::lock_guard lk(st.mu);
      if (n == SSH_EOF || n < 0) {
        (isErr ? st.errEOF : st.outEOF) = true;
        st.cv.notify_all();
        break;
      }
      if (isErr && st.errSink) {
        st.errSink(std::string_view(buf, static_cast<size_t>(n)));
      } else if (isErr) {
        const size_t keep = st.errCap == 0 ? static_cast<size_t>(n)
                                           : std::min(static_cast<size_t>(n), st.errCap - std::min(st.errCap, st.err.size()));
        st.err.append(buf, keep);
      } else {
        st.out.append(buf, static_cast<size_t>(n));
      }
      st.cv.notify_all();
    }
  }

  bool outputsDone = false;
  {
    std::lock_guard lk(st.mu);
    outputsDone = st.outEOF && st.errEOF;
  }
  if (outputsDone && (ssh_channel_is_closed(st.ch) || ssh_channel_is_eof(st.ch))) {
    bool exitSeen = false;
    {
      std::lock_guard lk(st.mu);
      exitSeen = st.exitSeen;
    }
    // The exit status comes with or before the close.
    if (!exitSeen && !ssh_channel_is_closed(st.ch)) return;
    ssh_channel_close(st.ch);
    st.phase = Phase::Finished;
    // A channel that ends without its status because the connection died says so.
    st.finish(exitSeen ? std::nullopt
                       : std::optional<Error>(ssh_is_connected(s) == 0
                                                  ? lostError(s)
                                                  : Error("remote command exited without exit status or exit signal")));
  }
}

}  // namespace

Client::Client(ssh_session_struct* session, int fd) : impl_(std::make_unique<Impl>()) {
  impl_->s = session;
  impl_->fd = fd;
  impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl_->ev = ssh_event_new();
  ssh_set_blocking(session, 0);
  ssh_event_add_session(impl_->ev, session);
  ssh_event_add_fd(impl_->ev, impl_->wakeFd, POLLIN, onWake, nullptr);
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
  ssh_event_remove_fd(impl_->ev, impl_->wakeFd);
  ssh_event_remove_session(impl_->ev, impl_->s);
  ssh_event_free(impl_->ev);
  ssh_disconnect(impl_->s);
  ssh_free(impl_->s);
  ::close(impl_->wakeFd);
}

void Client::wake() {
  const uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
}

void Client::post(std::function<void()> fn) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->tasks.push_back(std::move(fn));
  }
  wake();
}

void Client::close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closeReq) return;
    impl_->closeReq = true;
  }
  // Unblocks a server that stopped answering; the I/O thread then fails every command.
  ::shutdown(impl_->fd, SHUT_RDWR);
  wake();
}

bool Client::closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed || impl_->closeReq;
}

void Client::sendKeepAlive() {
  post([this] { ssh_send_keepalive(impl_->s); });
}

void Client::setUnansweredLimit(std::chrono::milliseconds limit) {
  const unsigned int ms = static_cast<unsigned int>(limit.count());
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

void Client::failAll(const Error& err) {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    if (!impl_->closeErr) impl_->closeErr = err;
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t();  // adds channels that will fail below
  for (auto& st : impl_->chans) st->finish(err);
}

void Client::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::function<void()>> tasks;
    bool closeReq = false;
    {
      std::lock_guard lk(impl_->mu);
      tasks.swap(impl_->tasks);
      closeReq = impl_->closeReq;
    }
    for (auto& t : tasks) t();
    if (closeReq) {
      failAll(Error("the connection was closed"));
      break;
    }
    for (auto& st : impl_->chans) {
      if (st->phase != Phase::Finished) step(impl_->s, *st);
    }
    std::erase_if(impl_->chans, [](const std::shared_ptr<Channel::State>& st) {
      std::lock_guard lk(st->mu);
      if (st->phase != Phase::Finished || !st->released) return false;
      releaseChannel(*st);
      return true;
    });
    const int rc = ssh_event_dopoll(impl_->ev, 500);
    if (rc == SSH_ERROR || ssh_is_connected(impl_->s) == 0) {
      failAll(lostError(impl_->s));
      break;
    }
  }
  // Commands posted after the end fail at once.
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(impl_->mu);
      impl_->closed = true;
      if (!impl_->closeErr) impl_->closeErr = Error("the connection was closed");
      tasks.swap(impl_->tasks);
      if (tasks.empty()) break;
    }
    for (auto& t : tasks) t();
    for (auto& st : impl_->chans) st->finish(*impl_->closeErr);
  }
}

Result<std::unique_ptr<Channel>> Client::exec(const std::string& command, size_t stderrCap) {
  auto st = std::make_shared<Channel::State>();
  st->command = command;
  st->errCap = stderrCap;
  return start(std::move(st));
}

Result<std::unique_ptr<Channel>> Client::subsystem(const std::string& name,
                                                   std::function<void(std::string_view)> errSink) {
  auto st = std::make_shared<Channel::State>();
  st->subsystem = name;
  st->errSink = std::move(errSink);
  return start(std::move(st));
}

Result<std::unique_ptr<Channel>> Client::start(std::shared_ptr<Channel::State> st) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return fail(impl_->closeErr.value_or(Error("the connection was closed")));
    impl_->tasks.push_back([this, st] { impl_->chans.push_back(st); });
  }
  wake();
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->started || st->done; });
  if (!st->started) {
    Error e = st->failure.value_or(Error("could not start the command"));
    st->released = true;
    return fail(e);
  }
  lk.unlock();
  return std::unique_ptr<Channel>(new Channel(shared_from_this(), st));
}

Channel::~Channel() {
  {
    std::lock_guard lk(st_->mu);
    st_->released = true;
    if (!st_->done) st_->closeReq = true;
  }
  client_->wake();
}

Result<void> Channel::write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    std::unique_lock lk(st_->mu);
    auto room = waitUntil(ctx, lk, st_->cv, [&] { return st_->in.size() < kInputBuffer || st_->done || st_->inClosed; });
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
    std::lock_guard lk(st_->mu);
    st_->inClosed = true;
  }
  client_->wake();
}

Result<size_t> Channel::read(char* buf, size_t n) {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->out.empty() || st_->outEOF || st_->done; });
  if (!st_->out.empty()) {
    const size_t k = std::min(n, st_->out.size());
    std::copy_n(st_->out.data(), k, buf);
    st_->out.erase(0, k);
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
    std::lock_guard lk(st_->mu);
    st_->killReq = true;
    st_->closeReq = true;
  }
  client_->wake();
}

Result<void> Channel::wait() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done; });
  if (!st_->exitSignal.empty()) {
    return fail(Error::withPayload("Process exited with signal " + st_->exitSignal,
                                   ExitError{.status = -1, .signal = st_->exitSignal}));
  }
  if (st_->exitSeen && st_->exitStatus != 0) {
    return fail(Error::withPayload("Process exited with status " + std::to_string(st_->exitStatus),
                                   ExitError{.status = st_->exitStatus, .signal = ""}));
  }
  if (st_->exitSeen) return ok();
  return fail(st_->failure.value_or(Error("remote command exited without exit status or exit signal")));
}

std::string Channel::stderrText() const {
  std::lock_guard lk(st_->mu);
  return st_->err;
}

}  // namespace qv::sshx
