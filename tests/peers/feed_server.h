// A stand-in for an update server: a small HTTP/1.1 server on 127.0.0.1 (a free port) that
// serves the files of one folder, optionally over TLS with a certificate the test supplies. Each
// path can be given a fault (a status, one byte too many, a short body, a stall, a redirect, a
// wrong signature on its first fetch only), and every request is logged. It serves one
// connection at a time and closes it after the answer; it stops when the object goes away.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::peers {

struct FeedFault {
  int Status = 0;            // answer this status with a short text body instead of the file
  bool ExtraByte = false;    // the file and one byte more (the length says so too)
  bool ShortBody = false;    // the full length announced, half the file sent, then closed
  bool Stall = false;        // headers and half the file, then nothing until the client goes
  bool StallHeaders = false;  // reads the request and never answers
  std::string RedirectTo;    // 302 to this address (absolute, or a path on this server)
  bool CorruptOnce = false;  // the first fetch gets the file with one character changed

  static FeedFault status(int code) { FeedFault f; f.Status = code; return f; }
  static FeedFault extraByte() { FeedFault f; f.ExtraByte = true; return f; }
  static FeedFault shortBody() { FeedFault f; f.ShortBody = true; return f; }
  static FeedFault stall() { FeedFault f; f.Stall = true; return f; }
  static FeedFault stallHeaders() { FeedFault f; f.StallHeaders = true; return f; }
  static FeedFault redirect(std::string to) { FeedFault f; f.RedirectTo = std::move(to); return f; }
  static FeedFault corruptOnce() { FeedFault f; f.CorruptOnce = true; return f; }
};

struct FeedRequest {
  std::string Path;
  std::string CacheControl;
};

class FeedServer {
 public:
  struct Tls {
    std::string CertFile;  // PEM certificate (chain) and its key
    std::string KeyFile;
  };
  explicit FeedServer(std::string folder, std::optional<Tls> tls = std::nullopt);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::string url() const;
  int port() const { return port_; }
  const std::string& folder() const { return folder_; }
  // Sets the fault of a path ("/stable.json"); an empty fault clears it.
  void fault(const std::string& path, FeedFault f);
  std::vector<FeedRequest> requests() const;
  void clearLog();

 private:
  void serve(const std::stop_token& st);
  void handle(int conn);

  std::string folder_;
  SSL_CTX* tls_ = nullptr;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, FeedFault> faults_;
  std::map<std::string, int> served_;  // fetches per path, for CorruptOnce
  std::vector<FeedRequest> seen_;
  std::jthread thread_;
};

}  // namespace qv::peers
