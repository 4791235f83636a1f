// ServerService: the servers screen's operations (list, save, delete, check, trust a host key,
// install the app key) and the one place that turns a stored server into a live connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "store/store.h"
#include "sshx/dial.h"

namespace qv::app {

struct Tool {
  using JsonRecord = void;
  std::string Name;
  bool Found = false;
};
template <class V, class R>
  requires store::RecordOf<R, Tool>
void visitFields(V& v, R& r) {
  v("name", r.Name);
  v("found", r.Found);
}

// The outcome of a server check.
struct TestResult {
  using JsonRecord = void;
  std::string Status;  // "ok", "error", "auth_failed", "hostkey_unknown", "hostkey_changed"
  std::string Message;
  std::string Fingerprint;
  std::string KeyType;
  int64_t LatencyMs = 0;
  std::string System;
  std::string Hostname;
  std::optional<std::vector<Tool>> Tools;
  store::Server Server;
};
template <class V, class R>
  requires store::RecordOf<R, TestResult>
void visitFields(V& v, R& r) {
  v("status", r.Status);
  v("message", r.Message);
  v("fingerprint", r.Fingerprint);
  v("keyType", r.KeyType);
  v("latencyMs", r.LatencyMs);
  v("system", r.System);
  v("hostname", r.Hostname);
  v("tools", r.Tools);
  v("server", r.Server);
}

// What the probe script printed.
struct Probe {
  std::string System;
  std::string Hostname;
  std::vector<Tool> Tools;
};
Probe parseProbe(std::string_view output);
// The probe run on a server by every check.
extern const char* const kProbeScript;
// The first character in upper case (texts that do not start with valid UTF-8 stay as they are).
std::string capitalize(std::string_view s);

inline constexpr auto kCheckTimeout = std::chrono::seconds(40);

class ServerService {
 public:
  ServerService(std::shared_ptr<store::Store> st, std::shared_ptr<sshx::HostKeys> hk, sshx::AppKey key);

  std::vector<store::Server> List() const;
  Result<store::Server> Save(const store::Server& s);
  Result<void> Delete(const std::string& id);
  Result<TestResult> Test(const Context& ctx, const std::string& id);
  Result<TestResult> TrustHostKey(const Context& ctx, const std::string& id, const std::string& fingerprint);
  Result<TestResult> InstallKey(const Context& ctx, const std::string& id, const std::string& password);

  // Connections for the other services; the caller closes them.
  Result<std::shared_ptr<sshx::Client>> dial(const Context& ctx, const store::Server& s);
  Result<std::shared_ptr<sshx::Client>> dialAdmin(const Context& ctx, const std::string& login,
                                                  const std::string& password, const store::Server& s);
  Result<std::shared_ptr<sshx::Client>> dialAs(const Context& ctx, const std::string& login, const store::Server& s);

 private:
  Result<std::vector<sshx::AuthMethod>> authFor(const store::Server& s) const;
  sshx::AuthMethod appKeyMethod() const;
  sshx::Target targetFor(const store::Server& s, const std::string& user, std::vector<sshx::AuthMethod> auth) const;
  TestResult test(const Context& ctx, const std::vector<sshx::AuthMethod>& methods, const store::Server& s);
  TestResult finish(store::Server s, TestResult r);

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<sshx::HostKeys> hk_;
  sshx::AppKey key_;
};

}  // namespace qv::app
