/*
 * Adds three login accounts and their sudo rules to the system and takes them away when the object
 * dies. create() clears leftovers, makes the accounts, then lets visudo check a draft before the
 * rules take effect. The destructor shares remove() with it.
 */
#include "peers/admins.h"

#include <pwd.h>

#include <filesystem>

#include "core/file.h"
#include "peers/sshd.h"

namespace qv::peers {

void Admins::remove() {
  std::error_code ec;
  std::filesystem::remove(kDropIn, ec);
  for (const char* u : {kSudo, kNoPasswd, kNoSudo}) {
    if (::getpwnam(u) != nullptr) runCommand({"/usr/sbin/userdel", "-r", u});
  }
}

Result<std::unique_ptr<Admins>> Admins::create() {
  remove();
  // Made before the accounts: when a later step fails, the destructor deletes the accounts added
  // so far.
  std::unique_ptr<Admins> a(new Admins());
  for (const char* u : {kSudo, kNoPasswd, kNoSudo}) {
    auto add = runCommand({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", u});
    if (add.status != 0) return fail(Error(std::string("useradd ") + u + " failed: " + add.err));
    auto pw = runCommand({"/usr/sbin/chpasswd"}, std::string(u) + ":" + kPassword + "\n");
    if (pw.status != 0) return fail(Error("chpasswd failed: " + pw.err));
  }
  const std::string rules = std::string(kSudo) + " ALL=(ALL:ALL) ALL\n" + kNoPasswd + " ALL=(ALL:ALL) NOPASSWD: ALL\n";
  // A name with a dot: sudo skips the draft until it is checked and renamed.
  const std::string draft = "/etc/sudoers.d/.qvtest-setup.draft";
  if (auto w = writeFileAtomic(draft, rules, 0440); !w) return fail(w.error());
  auto check = runCommand({"/usr/sbin/visudo", "-cf", draft});
  if (check.status != 0) {
    std::error_code ec;
    std::filesystem::remove(draft, ec);
    return fail(Error("visudo refused the test rules: " + check.out + check.err));
  }
  std::error_code ec;
  // Both names are in one folder, so the rename puts the complete rules in place in one step.
  std::filesystem::rename(draft, kDropIn, ec);
  if (ec) return fail(Error("could not install the sudo rules: " + ec.message()));
  return a;
}

Admins::~Admins() { remove(); }

}  // namespace qv::peers
