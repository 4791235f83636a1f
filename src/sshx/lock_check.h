// The rule that keeps the SSH layer free of self-deadlock, checked where it can break.
//
// libssh reads from the socket inside many calls that look like pure sends (sending end of
// input, writing, closing, freeing a channel, polling) and runs our channel callbacks from
// there, on the calling thread. So:
//   - no libssh call is made while this thread holds a channel's or the session's lock;
//   - a libssh callback takes no lock at all: it records into state only the I/O thread touches.
// Every lock of those mutexes is a Held, every libssh call in this module goes through
// QV_LIBSSH(), and every callback opens a CallbackScope. In builds with the checks (all but
// Release) a broken rule ends the process at once with a message naming the call, instead of
// hanging it some day under load.
#pragma once

#include <mutex>

namespace qv::sshx::detail {

#ifdef QV_SSH_LOCK_CHECKS
void lockCheckFailed(const char* what, const char* where);
inline thread_local int tLocksHeld = 0;
inline thread_local bool tInCallback = false;

inline void beforeLibssh(const char* call) {
  if (tLocksHeld != 0) lockCheckFailed("a libssh call while holding a channel or session lock", call);
  if (tInCallback) lockCheckFailed("a libssh call from inside a libssh callback", call);
}
#else
inline void beforeLibssh(const char*) {}
#endif

// A lock of a channel's or the session's mutex, counted for the check above.
class Held {
 public:
  explicit Held(std::mutex& m) : lk_(m) { enter(); }
  ~Held() { leave(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // For condition variables; the count stays while the thread waits, which makes no libssh call.
  std::unique_lock<std::mutex>& lock() { return lk_; }
  void unlock() {
    leave();
    lk_.unlock();
  }
  void relock() {
    lk_.lock();
    enter();
  }

 private:
  void enter() {
#ifdef QV_SSH_LOCK_CHECKS
    if (tInCallback) lockCheckFailed("a lock taken inside a libssh callback", "Held");
    ++tLocksHeld;
#endif
  }
  void leave() {
#ifdef QV_SSH_LOCK_CHECKS
    if (lk_.owns_lock()) --tLocksHeld;
#endif
  }
  std::unique_lock<std::mutex> lk_;
};

// Marks the body of a libssh callback: it may neither lock nor call back into libssh.
class CallbackScope {
 public:
#ifdef QV_SSH_LOCK_CHECKS
  CallbackScope() : outer_(tInCallback) { tInCallback = true; }
  ~CallbackScope() { tInCallback = outer_; }

 private:
  bool outer_;
#else
  CallbackScope() {}  // NOLINT(modernize-use-equals-default): not trivial, so never "unused"
#endif
 public:
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

}  // namespace qv::sshx::detail

// Every call into libssh from this module: QV_LIBSSH(ssh_channel_send_eof(ch)).
#define QV_LIBSSH(call) (::qv::sshx::detail::beforeLibssh(#call), (call))
