#include "sshx/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <libssh/libssh.h>

#include "core/fd.h"
#include "i18n/catalog.h"
#include "sshx/lock_check.h"

namespace qv::sshx {
namespace {

using i18n::Errorf;

// libssh's own logging stays off: passwords pass through it.
void quietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_level(SSH_LOG_NOLOG);
  });
}

// TCP connection with the dial time limit; the context ends the wait too.
Result<int> connectTCP(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) {
    if (gai == EAI_NONAME || gai == EAI_AGAIN || gai == EAI_FAIL
#ifdef EAI_NODATA
        || gai == EAI_NODATA
#endif
    ) {
      return fail(Errorf("net.dns", {host}));
    }
    return fail(Errorf("net.other", {Error(::gai_strerror(gai))}));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  const auto deadline = Context::Clock::now() + kDialTimeout;
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
    if (s.get() < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastErr = errno;
      continue;
    }
    for (;;) {
      if (ctx.done()) {
        if (is(*ctx.err(), ErrDeadlineExceeded)) return fail(Errorf("net.timeout"));
        return fail(*ctx.err());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
      if (left.count() <= 0) return fail(Errorf("net.timeout"));
      pollfd p{.fd = s.get(), .events = POLLOUT, .revents = 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastErr = soErr;
        break;
      }
      const int flags = ::fcntl(s.get(), F_GETFL);
      ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
      const int one = 1;
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s.release();
    }
  }
  if (lastErr == ECONNREFUSED) return fail(Errorf("net.refused"));
  if (lastErr == ETIMEDOUT) return fail(Errorf("net.timeout"));
  return fail(Errorf("net.other", {Error(std::string("dial tcp ") + host + ": " + std::strerror(lastErr))}));
}

Error friendlySSHError(const std::string& text, bool timedOut) {
  if (text.find("unable to authenticate") != std::string::npos) {
    return Error::withPayload(i18n::T("ssh.auth"), AuthError{});
  }
  if (timedOut) return Errorf("ssh.timeout");
  // libssh reports a peer that hung up as "Socket error: disconnected".
  if (text.find("reset") != std::string::npos || text.find("EOF") != std::string::npos ||
      text.find("closed") != std::string::npos || text.find("disconnected") != std::string::npos ||
      text.find("Connection refused") != std::string::npos) {
    return Errorf("ssh.closed");
  }
  return Errorf("ssh.other", {Error(text)});
}

struct SessionGuard {
  ssh_session s;
  ~SessionGuard() {
    if (s != nullptr) {
      QV_LIBSSH(ssh_disconnect(s));
      QV_LIBSSH(ssh_free(s));
    }
  }
};

// Each method in order until one is accepted. SSH_AUTH_ERROR means the connection failed.
int authenticate(ssh_session s, const std::vector<AuthMethod>& methods) {
  for (const AuthMethod& m : methods) {
    int rc = SSH_AUTH_DENIED;
    switch (m.kind) {
      case AuthMethod::Kind::PublicKey:
        if (m.key) rc = QV_LIBSSH(ssh_userauth_publickey(s, nullptr, m.key.get()));
        break;
      case AuthMethod::Kind::Password:
        rc = QV_LIBSSH(ssh_userauth_password(s, nullptr, m.password.c_str()));
        break;
      case AuthMethod::Kind::KeyboardInteractive:
        rc = QV_LIBSSH(ssh_userauth_kbdint(s, nullptr, nullptr));
        while (rc == SSH_AUTH_INFO) {
          const int n = ssh_userauth_kbdint_getnprompts(s);
          for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), m.password.c_str());
          rc = QV_LIBSSH(ssh_userauth_kbdint(s, nullptr, nullptr));
        }
        break;
    }
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return rc;
  }
  return SSH_AUTH_DENIED;
}

}  // namespace

Result<std::shared_ptr<Client>> Dial(const Context& ctx, HostKeys& hk, const Target& t) {
  quietLibrary();
  auto known = hk.load();
  if (!known) return fail(known.error());
  const std::string addr = t.addr();

  Context limited = ctx.withTimeout(kDialTimeout);
  auto fd = connectTCP(limited, t.Host, t.Port);
  if (!fd) {
    if (ctx.done()) return fail(*ctx.err());
    return fail(fd.error());
  }
  UniqueFd sock{*fd};
  SessionGuard g{ssh_new()};
  if (g.s == nullptr) return fail(Error("could not create an SSH session"));
  const int verbosity = SSH_LOG_NOLOG;
  const long timeoutSecs = kDialTimeout.count();
  int noConfig = 0;
  ssh_options_set(g.s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(g.s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  ssh_options_set(g.s, SSH_OPTIONS_HOST, t.Host.c_str());
  unsigned int port = static_cast<unsigned int>(t.Port);
  ssh_options_set(g.s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(g.s, SSH_OPTIONS_USER, t.User.c_str());
  ssh_options_set(g.s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(g.s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(g.s, SSH_OPTIONS_TIMEOUT, &timeoutSecs);
  const int sockFd = sock.release();  // the session closes it from now on
  ssh_options_set(g.s, SSH_OPTIONS_FD, &sockFd);
  // A cancelled or late handshake is ended by shutting the socket down under libssh. Declared
  // after the session, so it is gone before the session closes the socket.
  auto cut = limited.onCancel([sockFd] { ::shutdown(sockFd, SHUT_RDWR); });
  const auto types = known->keyTypes(t.Host, t.Port);
  if (!types.empty()) ssh_options_set(g.s, SSH_OPTIONS_HOSTKEYS, hostKeyAlgorithms(types).c_str());

  auto handshakeFailed = [&](ssh_session s) -> Error {
    if (ctx.done()) return *ctx.err();
    const bool timedOut = limited.done();
    return friendlySSHError(ssh_get_error(s), timedOut);
  };

  if (QV_LIBSSH(ssh_connect(g.s)) != SSH_OK) return fail(handshakeFailed(g.s));

  // The server's key, checked before any login is tried.
  ssh_key srvKey = nullptr;
  if (QV_LIBSSH(ssh_get_server_publickey(g.s, &srvKey)) != SSH_OK) return fail(handshakeFailed(g.s));
  char* b64 = nullptr;
  const int exported = ssh_pki_export_pubkey_base64(srvKey, &b64);
  ssh_key_free(srvKey);
  if (exported != SSH_OK) return fail(Errorf("ssh.other", {Error("unreadable server key")}));
  auto blob = base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return fail(Errorf("ssh.other", {Error("unreadable server key")}));
  PublicKey offered;
  offered.blob = std::move(*blob);
  offered.type = keyTypeOfBlob(offered.blob);

  switch (known->check(t.Host, t.Port, offered)) {
    case HostCheck::Accepted:
      break;
    case HostCheck::Revoked:
      return fail(Error("ssh: the server's host key is marked as revoked in known_hosts"));
    case HostCheck::Unknown:
    case HostCheck::Changed: {
      const bool changed = known->check(t.Host, t.Port, offered) == HostCheck::Changed;
      hk.setPending(addr, offered);
      HostKeyError e{.Changed = changed, .Key = offered, .Fingerprint = offered.fingerprint()};
      return fail(Error::withPayload(i18n::T(changed ? "hostkey.changed" : "hostkey.unknown"), e));
    }
  }

  const int rc = authenticate(g.s, t.Auth);
  if (rc == SSH_AUTH_ERROR) return fail(handshakeFailed(g.s));
  if (rc != SSH_AUTH_SUCCESS) {
    if (ctx.done()) return fail(*ctx.err());
    if (limited.done()) return fail(Errorf("ssh.timeout"));
    return fail(Error::withPayload(i18n::T("ssh.auth"), AuthError{}));
  }
  if (ctx.done()) return fail(*ctx.err());

  // From here on the connection has no time limit of its own.
  cut = Context::Registration{};
  ssh_session s = std::exchange(g.s, nullptr);
  return Client::adopt(s, sockFd);
}

}  // namespace qv::sshx
