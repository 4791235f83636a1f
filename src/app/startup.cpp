/*
 * Carries start-up requests between runs of the program through the command line and two small
 * files in the data folder. Arguments become an Options value, or an error at the first bad port.
 * The hidden-restart marker is removed by the start that finds it, so it counts once. The address
 * file is written and read as one line, and a reader checks the opened file before using its text.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/fd.h"
#include "core/file.h"
#include "i18n/catalog.h"

namespace qv::app {
namespace {

// The address line is one short line; anything longer is not this program's file.
constexpr size_t kMaxServeURL = 512;

Result<int> parsePort(std::string_view text) {
  int port = 0;
  // The end pointer must reach the end of the text: "80x" parses as 80 but stops at the x and is
  // refused. A number too large for int comes back through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return fail(i18n::Errorf("app.badPort", {std::string(text.substr(0, 40))}));
  }
  return port;
}

}  // namespace

bool TakeHiddenRestart(const std::string& dataDir, Time now) {
  const std::string path = dataDir + "/" + kRestartHiddenFile;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // Removed before its age is judged, so a stale marker cannot hide a later start.
  unlink(path.c_str());
  const Time written = Time::local(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  return now - written < std::chrono::seconds(600);
}

Result<Options> ParseArgs(const std::vector<std::string_view>& args) {
  Options o;
  bool portGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--hidden") o.hidden = true;
    if (a == "--quit") o.quit = true;
    if (a == "--serve") o.serve = true;
    if (a == "--serve-url") o.serveURL = true;
    if (a == "--port" || a.starts_with("--port=")) {
      std::string_view value;
      if (a == "--port") {
        // Stepping i consumes the value. A trailing "--port" leaves it empty, which parsePort
        // refuses.
        if (i + 1 < args.size()) value = args[++i];
      } else {
        value = a.substr(7);
      }
      auto port = parsePort(value);
      if (!port) return fail(port.error());
      o.port = *port;
      portGiven = true;
    }
  }
  // Tested after the loop, so --port may come before --serve.
  if (portGiven && !o.serve) return fail(i18n::Errorf("app.portNeedsServe"));
  return o;
}

Result<void> WriteServeURL(const std::string& dataDir, const std::string& address) {
  return writeFileAtomic(dataDir + "/" + kServeURLFile, address + "\n", 0600);
}

void RemoveServeURL(const std::string& dataDir) { ::unlink((dataDir + "/" + kServeURLFile).c_str()); }

Result<std::string> ReadServeURL(const std::string& dataDir, bool running) {
  const std::string path = dataDir + "/" + kServeURLFile;
  auto none = [&] { return fail(i18n::Errorf("app.noServe", {dataDir})); };
  if (!running) return none();
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type test then turns down.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return none();
  struct stat st {};
  // Testing the descriptor, not the path, ties the answer to the very file that is read. Mode 0640
  // leaves 040 after the mask and is refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
      st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxServeURL) {
    return none();
  }
  std::string text(kMaxServeURL, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (const size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (!text.starts_with("http://127.0.0.1:")) return none();
  return text;
}

}  // namespace qv::app
