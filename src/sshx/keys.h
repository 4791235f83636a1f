// The program's own SSH key ("app key"), users' key files, and public keys as the wire sees them.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

struct ssh_key_struct;

namespace qv::sshx {

// A private key loaded into the SSH library, shared by every connection that uses it.
using Signer = std::shared_ptr<ssh_key_struct>;

// A public key: its type name ("ssh-ed25519") and its wire encoding.
struct PublicKey {
  std::string type;
  std::string blob;

  // "SHA256:" and the unpadded Base64 of the SHA-256 digest of the wire encoding.
  std::string fingerprint() const;
  // Standard Base64 (with padding) of the wire encoding.
  std::string base64() const;
  bool operator==(const PublicKey&) const = default;
};

// The type name inside a wire encoding, or empty when it is malformed.
std::string keyTypeOfBlob(std::string_view blob);
std::string base64Encode(std::string_view bytes, bool pad = true);
Result<std::string> base64Decode(std::string_view text);

struct AppKey {
  Signer signer;
  std::string publicLine;  // "ssh-ed25519 AAAA… comment", no line end
  std::string path;        // the private key file
};

// Loads keys/id_ed25519 under the data folder, creating the pair on first start.
Result<AppKey> LoadOrCreateAppKey(const std::string& dataDir);
// Loads the same pair without ever creating it.
Result<AppKey> LoadAppKey(const std::string& dataDir);
// Loads a user's unencrypted private key file ("~/" is the home folder).
Result<Signer> LoadKeyFile(const std::string& path);

// "quorvel@" and the host name without characters outside [A-Za-z0-9._@-].
std::string appKeyComment(std::string_view hostName);

}  // namespace qv::sshx
