// Opening an SSH connection: TCP with a time limit, the host-key check right after key exchange
// and before any authentication, then the login methods in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sshx/client.h"
#include "sshx/keys.h"
#include "sshx/known_hosts.h"

namespace qv::sshx {

struct AuthMethod {
  enum class Kind { PublicKey, Password, KeyboardInteractive };
  Kind kind = Kind::PublicKey;
  Signer key;            // PublicKey
  std::string password;  // Password, KeyboardInteractive (every question gets it)
};

struct Target {
  std::string Host;  // IPv6 without brackets
  int Port = 22;
  std::string User;
  std::vector<AuthMethod> Auth;

  std::string addr() const { return Addr(Host, Port); }
};

// The server's key is not trusted (payload of the error).
struct HostKeyError {
  bool Changed = false;  // the file holds other keys for this address
  PublicKey Key;
  std::string Fingerprint;
};

// The server refused every login method (payload of the error).
struct AuthError {};

inline constexpr auto kDialTimeout = std::chrono::seconds(15);

Result<std::shared_ptr<Client>> Dial(const Context& ctx, HostKeys& hk, const Target& target);

}  // namespace qv::sshx
