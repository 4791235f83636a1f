// One bridge call to an installed program started with --serve on a fixed port, as a browser at
// the other end of an SSH tunnel makes it: `package_probe PORT TOKEN`. A socket that names the
// computer another way must be refused; then ArchiveService.Info must answer, and its restic
// version (the About line's) is printed.
#include <cstdio>
#include <optional>
#include <string>

#include "core/json.h"
#include "support/ws_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: package_probe PORT TOKEN\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const std::string token = argv[2];
  const std::string self = "127.0.0.1:" + std::to_string(port);

  qv::testing::WsClient other;
  if (const int status = other.open(port, "/bridge", "localhost:" + std::to_string(port),
                                    "http://localhost:" + std::to_string(port));
      status != 403) {
    std::fprintf(stderr, "probe: a socket for localhost got %d, not 403\n", status);
    return 1;
  }

  qv::testing::WsClient ws;
  if (const int status = ws.open(port, "/bridge", self, "http://" + self); status != 101) {
    std::fprintf(stderr, "probe: the socket for %s got %d, not 101\n", self.c_str(), status);
    return 1;
  }
  ws.sendText(R"({"token":")" + token + R"("})");
  ws.sendText(R"({"id":7,"service":"ArchiveService","method":"Info","args":[]})");
  // Events may come first; the answer is the frame with the call's id.
  std::optional<qv::json::Json> answer;
  std::string last;
  for (int i = 0; i < 50 && !answer; ++i) {
    auto frame = ws.read();
    if (!frame) break;
    last = frame->payload;
    auto j = qv::json::parse(frame->payload);
    if (j && j->is_object() && j->contains("id")) answer = *j;
  }
  if (!answer || (*answer)["id"] != 7 || (*answer)["ok"] != true || !(*answer)["result"].is_object()) {
    std::fprintf(stderr, "probe: no good answer (last frame %s)\n", last.substr(0, 400).c_str());
    return 1;
  }
  std::printf("%s\n", (*answer)["result"].value("resticVersion", std::string()).c_str());
  return 0;
}
