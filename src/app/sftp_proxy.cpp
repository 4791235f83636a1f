#include "app/sftp_proxy.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/server_service.h"
#include "i18n/catalog.h"
#include "restic/restic.h"
#include "sshx/client.h"
#include "sshx/keys.h"
#include "sshx/known_hosts.h"
#include "store/store.h"

namespace qv::app {
namespace {

// The dial alone; the session that follows runs as long as restic needs it.
constexpr auto kProxyDialTimeout = std::chrono::seconds(40);

// Writes all of `data` to `fd`; false when the reader is gone.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<void> pipeSFTP(const std::shared_ptr<sshx::Client>& client) {
  auto opened = client->subsystem("sftp", [](std::string_view d) { writeAll(STDERR_FILENO, d); });
  if (!opened) return fail(opened.error());
  std::shared_ptr<sshx::Channel> ch = std::move(*opened);

  // Standard input to the server until its end, then end of input for the server only. The
  // thread is never joined: it may sit in read() when the server ends first, and the process
  // ends right after.
  std::thread([ch] {
    char buf[32 * 1024];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!ch->write(Context::background(), std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ch->closeInput();
  }).detach();

  char buf[32 * 1024];
  Result<void> result = ok();
  for (;;) {
    auto n = ch->read(buf, sizeof buf);
    if (!n) {
      result = fail(n.error());
      break;
    }
    if (*n == 0) break;
    // A closed pipe is restic's normal way of ending the session.
    if (!writeAll(STDOUT_FILENO, std::string_view(buf, *n))) break;
  }
  client->close();
  return result;
}

Result<void> runSFTPProxy(const std::string& serverID) {
  auto dir = store::DefaultDir();
  if (!dir) return fail(dir.error());
  // Opening the store would make a missing data folder; without one there is no server either.
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) return fail(i18n::Errorf("store.serverNotFound"));
  auto st = store::Store::Open(*dir);
  if (!st) return fail(st.error());
  if (const auto lang = (*st)->Settings().Language; i18n::isLanguage(lang)) i18n::setLang(lang);

  auto server = (*st)->Server(serverID);
  if (!server) return fail(server.error());
  auto key = sshx::LoadAppKey(*dir);
  if (!key) return fail(key.error());
  // Keys offered here stay pending in this process only; the file is read, never written, and
  // never made: without one nothing is trusted.
  std::string knownHosts = *dir + "/known_hosts";
  if (!std::filesystem::exists(knownHosts, ec)) knownHosts = "/dev/null";
  auto hk = std::make_shared<sshx::HostKeys>(knownHosts);

  ServerService svc(*st, hk, *key);
  auto client = svc.dial(Context::background().withTimeout(kProxyDialTimeout), *server);
  if (!client) return fail(client.error());
  return pipeSFTP(*client);
}

}  // namespace

int RunSFTPProxy(const std::string& serverID) {
  std::signal(SIGPIPE, SIG_IGN);
  // restic started this proxy; when restic is gone (killed with the program that started it),
  // the proxy and its SSH connection go too, even while the server keeps the link busy. A
  // restic that died before this line left the proxy a closed standard input, which ends it.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto r = runSFTPProxy(serverID);
  if (r) return 0;
  writeAll(STDERR_FILENO, std::string(restic::kProxyLinePrefix) + r.error().text() + "\n");
  return 1;
}

}  // namespace qv::app
