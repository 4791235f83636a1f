// Administrator accounts for the server setup's tests: one whose sudo asks for its password, one
// with NOPASSWD and one without sudo rights. The sudo rules live in one drop-in file (its name
// has no dot, or sudo would skip it), checked with visudo before it is used and removed after.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace qv::peers {

class Admins {
 public:
  static constexpr const char* kSudo = "qvadmin";
  static constexpr const char* kNoPasswd = "qvnopw";
  static constexpr const char* kNoSudo = "qvnosudo";
  // Blanks and quotes: the password travels as sudo's input line and as an SSH password.
  static constexpr const char* kPassword = "Adm 'pass\" 7\\s";
  static constexpr const char* kDropIn = "/etc/sudoers.d/qvtest-setup";

  // Removes leftovers of an earlier run first, then makes the accounts and the drop-in.
  static Result<std::unique_ptr<Admins>> create();
  // Removes the drop-in and the accounts.
  ~Admins();
  Admins(const Admins&) = delete;
  Admins& operator=(const Admins&) = delete;

 private:
  Admins() = default;
  static void remove();
};

}  // namespace qv::peers
