/*
 * Serves files over HTTP or HTTPS and spoils chosen answers on purpose, on one background thread.
 * serve() accepts a connection and handle() wraps it in a Conn, which hides whether bytes go
 * through TLS, reads the request head, logs it and picks the path's fault. The fault then decides
 * between silence, a status, a redirect and the file. mu_ guards the faults, fetch counts and log
 * shared with the test's thread, and a byte in wake_ ends the waits in poll().
 */
#include "peers/feed_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/strings.h"

namespace qv::peers {
namespace {

// One accepted connection, plain or TLS. Reads and writes give up when the server stops.
class Conn {
 public:
  Conn(int fd, int wake, SSL_CTX* tls) : fd_(fd), wake_(wake) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd);
    ok_ = SSL_accept(ssl_) == 1;  // a client that refuses our certificate ends here
  }
  // SSL_shutdown() needs a finished handshake, hence ok_. The descriptor itself stays open;
  // serve() closes it after handle() has returned and this object is gone.
  ~Conn() {
    if (ssl_ != nullptr) {
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  // Appends what arrives next; false when the connection closed or the server stops.
  bool readMore(std::string& buf) {
    // TLS may hold decrypted bytes that an earlier read had no room for. The socket does not show
    // them as readable, so poll() could wait for good with data at hand.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return false;
    }
    char chunk[16384];
    const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                      : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                        : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;  // the client gave up reading
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits until the client closes the connection or the server stops, discarding its input.
  void waitForClose() {
    std::string ignored;
    while (readMore(ignored)) ignored.clear();
  }

 private:
  int fd_;
  int wake_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

std::string statusLine(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 302: return "302 Found";
    case 404: return "404 Not Found";
    case 500: return "500 Internal Server Error";
    default: return std::to_string(status) + " Status";
  }
}

// `extra` holds complete header lines, each with its own line end, since it is put in as it
// stands.
std::string head(int status, int64_t length, const std::string& extra = {}) {
  return "HTTP/1.1 " + statusLine(status) + "\r\nContent-Type: application/octet-stream\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n" + extra + "Connection: close\r\n\r\n";
}

}  // namespace

FeedServer::FeedServer(std::string folder, std::optional<Tls> tls) : folder_(std::move(folder)) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, tls->CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("feed server: cannot load the TLS certificate");
    }
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("feed server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FeedServer::~FeedServer() {
  thread_.request_stop();
  const char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Freed after the join, as a connection still being handled uses it.
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string FeedServer::url() const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FeedServer::fault(const std::string& path, FeedFault f) {
  std::lock_guard lk(mu_);
  faults_[path] = std::move(f);
  // Starts the count again, so CorruptOnce hits the next fetch even when the path was fetched
  // before.
  served_.erase(path);
}

std::vector<FeedRequest> FeedServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void FeedServer::clearLog() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

void FeedServer::serve(const std::stop_token& st) {
  while (!st.stop_requested()) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

void FeedServer::handle(int fd) {
  Conn conn(fd, wake_[0], tls_);
  if (!conn.ok()) return;
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // A head that never ends is given up once more than 64 KiB have come in.
    if (buf.size() > 65536 || !conn.readMore(buf)) return;
  }
  FeedRequest req;
  const auto lines = split(std::string_view(buf).substr(0, end), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trimAscii(lines[i]);
    if (i == 0) {
      const auto parts = split(line, ' ');
      if (parts.size() >= 2) req.Path = parts[1];
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (asciiLower(line.substr(0, colon)) == "cache-control") {
      req.CacheControl = trimAscii(line.substr(colon + 1));
    }
  }
  FeedFault f;
  int fetches = 0;
  {
    std::lock_guard lk(mu_);
    seen_.push_back(req);
    // The fault is looked up with the query still in the path: one set for "/stable.json" does not
    // touch "/stable.json?x=1", though both name the same file below. The copy keeps a later
    // fault() call from changing this answer.
    if (auto it = faults_.find(req.Path); it != faults_.end()) f = it->second;
    fetches = ++served_[req.Path];
  }

  // When several faults are set, the first of these tests wins: StallHeaders, then Status, then
  // RedirectTo. The others shape the file's own answer.
  if (f.StallHeaders) return conn.waitForClose();
  if (f.Status != 0) {
    const std::string body = statusLine(f.Status) + "\n";
    conn.send(head(f.Status, static_cast<int64_t>(body.size())) + body);
    return;
  }
  if (!f.RedirectTo.empty()) {
    conn.send(head(302, 0, "Location: " + f.RedirectTo + "\r\n"));
    return;
  }
  const std::string path = req.Path.substr(0, req.Path.find('?'));
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) {
    conn.send(head(404, 0));
    return;
  }
  const int file = ::open((folder_ + path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  // open() also succeeds on a folder, for example for the path "/", so the file type is checked
  // before its size is used.
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file >= 0) ::close(file);
    conn.send(head(404, 0));
    return;
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(file), [](int* p) {
    ::close(*p);
    delete p;
  });
  const int64_t size = st.st_size;
  // For a file of 11 bytes, ExtraByte announces 12 and sends 11 plus the "!" at the end; ShortBody
  // and Stall announce 11 and send 5, and differ in whether the connection then closes or stays
  // open.
  const int64_t announced = f.ExtraByte ? size + 1 : size;
  const int64_t toSend = (f.ShortBody || f.Stall) ? size / 2 : size;
  if (!conn.send(head(200, announced))) return;
  std::string chunk(1 << 20, '\0');
  int64_t sent = 0;
  bool corrupt = f.CorruptOnce && fetches == 1;
  while (sent < toSend) {
    const ssize_t n = ::read(file, chunk.data(), static_cast<size_t>(std::min<int64_t>(chunk.size(), toSend - sent)));
    if (n <= 0) return;
    std::string_view piece(chunk.data(), static_cast<size_t>(n));
    if (corrupt) {
      // `piece` looks into `chunk`, so the change is sent with it. Choosing between two letters
      // makes sure that the byte differs: an 'A' becomes 'B', anything else 'A'. The length stays
      // the same, so the content alone is wrong.
      chunk[0] = chunk[0] == 'A' ? 'B' : 'A';
      corrupt = false;
    }
    if (!conn.send(piece)) return;
    sent += n;
  }
  if (f.ExtraByte) conn.send("!");
  if (f.Stall) conn.waitForClose();
}

}  // namespace qv::peers
