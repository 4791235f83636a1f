// The update feed server for browser tests, started from node: serves the folder given as the
// only argument on 127.0.0.1, prints one JSON line {"url": …}, and stops when standard input ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/json.h"
#include "peers/feed_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: feed_launcher FOLDER\n");
    return 2;
  }
  qv::peers::FeedServer feed(argv[1]);
  qv::json::Json line = {{"url", feed.url()}};
  std::printf("%s\n", qv::json::dump(line).c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
