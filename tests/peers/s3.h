// A real S3 server for tests: npm s3rver (pinned in tests/peers/s3rver) over TLS on 127.0.0.1 on a
// port of its own choosing, with a throwaway CA and a server certificate for IP 127.0.0.1 made at
// start in its own temporary folder. Clients trust it only through the CA file (restic reads it
// from SSL_CERT_FILE); nothing is added to the system's trust store.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace qv::peers {

class S3Server {
 public:
  // Starts a server. Fails (never skips) when node, s3rver's packages or openssl are missing or
  // the server does not come up.
  static Result<std::unique_ptr<S3Server>> start();
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // "https://127.0.0.1:<port>"
  std::string endpoint() const;
  int port() const { return port_; }
  // The PEM of the CA that signed the server's certificate.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // The one key pair s3rver accepts. s3rver looks the key ID up but does not verify version 4
  // signatures (restic's), so a wrong secret is not refused.
  std::string keyID() const { return "S3RVER"; }
  std::string secret() const { return "S3RVER"; }

  // Buckets are folders of s3rver's data folder.
  Result<void> createBucket(const std::string& name) const;
  bool hasBucket(const std::string& name) const;
  // What s3rver printed so far (one line per request).
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  S3Server() = default;
  Result<void> makeCertificates() const;
  Result<void> launch();
  void stop();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qv::peers
