/*
 * Connects to stored servers over SSH and reports what a check finds. A check loads the server
 * from the store, picks its authentication, dials, runs the probe script and parses the printed
 * lines; success or failure, the outcome goes through finish, which stores it on the server and
 * builds the reply. Trusting a host key and installing the app key both end in such a check. The
 * dial methods share the same authentication and target helpers but store nothing, and turn some
 * failures into translated errors.
 */
#include "app/server_service.h"

#include <chrono>

#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"
#include "sshx/remote.h"

namespace qv::app {

using i18n::Errorf;

// Each fact is one key=value line, the form parseProbe splits. A missing tool prints 0 instead of
// failing, and the loop ends with an echo, so the script's exit status does not depend on which
// tools exist.
const char* const kProbeScript =
    "echo \"os=$(uname -srm 2>/dev/null)\"\n"
    "echo \"host=$(hostname 2>/dev/null)\"\n"
    "if [ -r /etc/os-release ]; then . /etc/os-release; echo \"distro=$PRETTY_NAME\"; fi\n"
    "for t in mysqldump mariadb-dump tar gzip docker; do\n"
    "  if command -v \"$t\" >/dev/null 2>&1; then echo \"tool=$t:1\"; else echo \"tool=$t:0\"; fi\n"
    "done";

// Four bytes are enough for one UTF-8 character, and only the first code point is used, so a
// second one cut in half does no harm. Encoding that code point again gives its length in bytes:
// for "über" it is 2, so the result is "Ü" plus "ber".
std::string capitalize(std::string_view s) {
  auto cps = unicode::codePoints(s.substr(0, std::min<size_t>(4, s.size())));
  if (s.empty() || cps.empty() || cps[0] == 0xFFFD) return std::string(s);
  std::string first;
  unicode::append(first, cps[0]);
  std::string out;
  unicode::append(out, unicode::toUpper(cps[0]));
  out.append(s.substr(first.size()));
  return out;
}

// Splits at the first '=', so a value may contain more of them; lines without one, with an unknown
// key or over 64 KiB are skipped. "tool=tar:1" gives tar as found, while "tool=tar:0" or a value
// without a colon gives a tool not found. With the distro "Debian" and the os "Linux x86_64",
// System reads "Debian · Linux x86_64"; without a distro it is the os alone.
Probe parseProbe(std::string_view output) {
  Probe p;
  std::string os, distro;
  for (std::string_view line : split(output, '\n')) {
    if (line.size() > 64 * 1024) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "os") {
      os = value;
    } else if (key == "host") {
      p.Hostname = value;
    } else if (key == "distro") {
      distro = value;
    } else if (key == "tool") {
      const auto colon = value.find(':');
      const std::string_view name = value.substr(0, colon);
      const bool found = colon != std::string_view::npos && value.substr(colon + 1) == "1";
      p.Tools.push_back(Tool{.Name = std::string(name), .Found = found});
    }
  }
  p.System = distro.empty() ? os : distro + " \u00b7 " + os;
  return p;
}

ServerService::ServerService(std::shared_ptr<store::Store> st, std::shared_ptr<sshx::HostKeys> hk, sshx::AppKey key)
    : st_(std::move(st)), hk_(std::move(hk)), key_(std::move(key)) {}

std::vector<store::Server> ServerService::List() const { return st_->Servers(); }

Result<store::Server> ServerService::Save(const store::Server& s) { return st_->SaveServer(s); }

Result<void> ServerService::Delete(const std::string& id) { return st_->DeleteServer(id); }

sshx::AuthMethod ServerService::appKeyMethod() const {
  return sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = key_.signer, .password = ""};
}

// The key file is loaded on every call, so a replaced file counts from the next connection on.
// Every AuthType other than "keyfile" gets the app key.
Result<std::vector<sshx::AuthMethod>> ServerService::authFor(const store::Server& s) const {
  if (s.AuthType == "keyfile") {
    auto signer = sshx::LoadKeyFile(s.KeyPath);
    if (!signer) return fail(signer.error());
    return std::vector<sshx::AuthMethod>{
        sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = *signer, .password = ""}};
  }
  return std::vector<sshx::AuthMethod>{appKeyMethod()};
}

sshx::Target ServerService::targetFor(const store::Server& s, const std::string& user,
                                      std::vector<sshx::AuthMethod> auth) const {
  return sshx::Target{.Host = s.Host, .Port = static_cast<int>(s.Port), .User = user, .Auth = std::move(auth)};
}

namespace {

TestResult dialErrorResult(const Error& err) {
  TestResult r;
  if (const auto* hke = as<sshx::HostKeyError>(err)) {
    r.Status = hke->Changed ? "hostkey_changed" : "hostkey_unknown";
    r.Message = i18n::T(hke->Changed ? "test.hostkeyChanged" : "test.hostkeyUnknown");
    r.Fingerprint = hke->Fingerprint;
    r.KeyType = hke->Key.type;
  } else if (as<sshx::AuthError>(err) != nullptr) {
    r.Status = "auth_failed";
    r.Message = err.text();
  } else {
    r.Status = "error";
    r.Message = err.text();
  }
  return r;
}

}  // namespace

// Host key problems are stored as a warning, since they wait for a decision by the user; other
// failures are errors. The returned server carries the new check only if the store took it, so the
// reply does not show a check that was not saved.
TestResult ServerService::finish(store::Server s, TestResult r) {
  r.Message = capitalize(r.Message);
  const store::CheckStatus status = r.Status == "ok" ? store::CheckStatus::OK
                                    : (r.Status == "hostkey_unknown" || r.Status == "hostkey_changed")
                                        ? store::CheckStatus::Warning
                                        : store::CheckStatus::Error;
  store::CheckInfo check{.Status = status, .Message = r.Message, .At = Time::now(), .System = r.System};
  if (st_->SetCheck(s.ID, check)) s.Check = check;
  r.Server = std::move(s);
  return r;
}

TestResult ServerService::test(const Context& parent, const std::vector<sshx::AuthMethod>& methods,
                               const store::Server& s) {
  // One limit covers both the connection and the probe: after 30 s of dialing, 10 s are left for
  // the script.
  Context ctx = parent.withTimeout(kCheckTimeout);
  const auto started = std::chrono::steady_clock::now();
  auto client = sshx::Dial(ctx, *hk_, targetFor(s, s.User, methods));
  // Taken before the probe runs, so the latency is that of connecting alone.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!client) return finish(s, dialErrorResult(client.error()));
  // A few short lines; a server that says more is not answering the probe.
  auto out = sshx::Run(ctx, **client, kProbeScript, {.out = 64 * 1024, .err = 64 * 1024});
  (*client)->close();
  TestResult r;
  if (!out) {
    r.Status = "error";
    r.Message = i18n::T("test.cmdFailed", {out.error().text()});
    return finish(s, std::move(r));
  }
  Probe p = parseProbe(*out);
  r.Status = "ok";
  r.LatencyMs = latency.count();
  r.Message = i18n::T("test.ok", {r.LatencyMs});
  r.System = p.System;
  r.Hostname = p.Hostname;
  r.Tools = std::move(p.Tools);
  return finish(s, std::move(r));
}

Result<TestResult> ServerService::Test(const Context& ctx, const std::string& id) {
  auto s = st_->Server(id);
  if (!s) return fail(s.error());
  auto methods = authFor(*s);
  // An unusable key file is an outcome of the check, stored like any other; only a failed lookup
  // of the server is returned as an error.
  if (!methods) {
    TestResult r;
    r.Status = "error";
    r.Message = methods.error().text();
    return finish(*s, std::move(r));
  }
  return test(ctx, *methods, *s);
}

Result<TestResult> ServerService::TrustHostKey(const Context& ctx, const std::string& id,
                                               const std::string& fingerprint) {
  auto s = st_->Server(id);
  if (!s) return fail(s.error());
  // Trust is recorded for the host and port, not for the server's id. If it fails, no check
  // follows.
  if (auto r = hk_->Trust(sshx::Addr(s->Host, static_cast<int>(s->Port)), fingerprint); !r) return fail(r.error());
  return Test(ctx, id);
}

Result<TestResult> ServerService::InstallKey(const Context& parent, const std::string& id,
                                             const std::string& password) {
  auto s = st_->Server(id);
  if (!s) return fail(s.error());
  if (s->AuthType != "appkey") return fail(Errorf("install.onlyAppKey"));
  if (password.empty()) return fail(Errorf("install.noPassword"));
  Context ctx = parent.withTimeout(kCheckTimeout);
  auto client = sshx::Dial(ctx, *hk_, targetFor(*s, s->User, sshx::PasswordAuth(password)));
  if (!client) {
    // A host key problem comes back as a result with the fingerprint, and is stored as the
    // server's check. The failures below are plain errors and leave the stored check alone.
    if (as<sshx::HostKeyError>(client.error()) != nullptr) return finish(*s, dialErrorResult(client.error()));
    if (as<sshx::AuthError>(client.error()) != nullptr) return fail(Errorf("install.badPassword", {s->User}));
    return fail(client.error());
  }
  auto installed = sshx::InstallPublicKey(ctx, **client, key_.publicLine);
  (*client)->close();
  if (!installed) return fail(Errorf("install.writeFailed", {installed.error()}));
  // Checks with the app key alone, not the password, so "ok" shows that the installed key really
  // opens the login. Passing ctx instead of parent keeps the whole operation within the one time
  // limit.
  return test(ctx, {appKeyMethod()}, *s);
}

Result<std::shared_ptr<sshx::Client>> ServerService::dial(const Context& ctx, const store::Server& s) {
  auto methods = authFor(s);
  if (!methods) return fail(methods.error());
  auto c = sshx::Dial(ctx, *hk_, targetFor(s, s.User, *methods));
  if (!c) {
    // Callers get no TestResult here, so a host key problem becomes a readable error; other errors
    // pass through unchanged.
    if (const auto* hke = as<sshx::HostKeyError>(c.error())) {
      return fail(Errorf(hke->Changed ? "test.hostkeyChanged" : "run.hostkeyNotTrusted"));
    }
  }
  return c;
}

Result<std::shared_ptr<sshx::Client>> ServerService::dialAdmin(const Context& ctx, const std::string& login,
                                                               const std::string& password, const store::Server& s) {
  // The app key is listed before the password methods; with an empty password it is the only
  // method.
  std::vector<sshx::AuthMethod> methods{appKeyMethod()};
  if (!password.empty()) {
    for (auto& m : sshx::PasswordAuth(password)) methods.push_back(std::move(m));
  }
  auto c = sshx::Dial(ctx, *hk_, targetFor(s, login, std::move(methods)));
  if (!c) {
    if (as<sshx::HostKeyError>(c.error()) != nullptr) return fail(Errorf("run.hostkeyNotTrusted"));
    if (as<sshx::AuthError>(c.error()) != nullptr) return fail(Errorf("setup.adminAuth", {login}));
  }
  return c;
}

// Uses the app key even for a server set to "keyfile", and returns Dial's errors untranslated.
Result<std::shared_ptr<sshx::Client>> ServerService::dialAs(const Context& ctx, const std::string& login,
                                                            const store::Server& s) {
  return sshx::Dial(ctx, *hk_, targetFor(s, login, {appKeyMethod()}));
}

}  // namespace qv::app
