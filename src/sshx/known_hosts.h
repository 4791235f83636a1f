// Host-key trust: the known_hosts file (OpenSSH's format, read in full: comments, host lists,
// negations, wildcards, hashed names, @cert-authority and @revoked) and the keys that servers
// offered and the user has not confirmed yet.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "sshx/keys.h"

namespace qv::sshx {

// "host:port", or "[v6]:port" for an IPv6 address: used to connect, to look up and as the
// key of pending host keys.
std::string Addr(const std::string& host, int port);
// The known_hosts form of an address: the bare host on port 22, else "[host]:port".
std::string hostPattern(const std::string& host, int port);

enum class HostCheck { Accepted, Unknown, Changed, Revoked };

class KnownHosts {
 public:
  static Result<KnownHosts> parse(std::string_view text);

  HostCheck check(const std::string& host, int port, const PublicKey& key) const;
  // Key types the file holds for this address, in file order, without repeats.
  std::vector<std::string> keyTypes(const std::string& host, int port) const;

 private:
  struct Entry {
    std::string marker;  // "", "@cert-authority" or "@revoked"
    std::vector<std::string> patterns;
    PublicKey key;
  };
  std::vector<Entry> entries_;
};

// Whether a comma-separated host list matches `name` (negations, wildcards, hashes).
bool hostListMatches(std::string_view list, const std::string& name);

// Host-key algorithms to offer when the file holds keys of these types for the server.
std::string hostKeyAlgorithms(const std::vector<std::string>& types);

class HostKeys {
 public:
  // Opens the file, creating it empty (0600) when it does not exist.
  static Result<std::shared_ptr<HostKeys>> NewHostKeys(const std::string& path);

  const std::string& path() const { return path_; }
  // Reads the file afresh (every dial does).
  Result<KnownHosts> load() const;

  // Remembers a key that a server offered and that is not trusted yet.
  void setPending(const std::string& addr, const PublicKey& key);
  // Writes the pending key of `addr` once the user confirmed its fingerprint.
  Result<void> Trust(const std::string& addr, const std::string& fingerprint);
  // Removes every entry for `addr` from the file.
  Result<void> Forget(const std::string& addr);

  // Uses the file as it is, creating nothing (the SFTP proxy only reads it).
  explicit HostKeys(std::string path) : path_(std::move(path)) {}

 private:
  Result<void> removeLocked(const std::string& addr);

  const std::string path_;
  std::mutex mu_;
  std::map<std::string, PublicKey> pending_;
};

}  // namespace qv::sshx
