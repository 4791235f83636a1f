// The file stream's compression: which one a server and a link get, and the command it makes.
#include <gtest/gtest.h>

#include "backup/transfer.h"

namespace qv::backup {
namespace {

constexpr double MB = 1e6;

TEST(StreamCompression, ChosenByTheServersToolsAndTheLinksSpeed) {
  const ServerTools none{}, pigz{.pigz = true}, zstd{.zstd = true}, both{.zstd = true, .pigz = true};
  struct Case {
    ServerTools tools;
    double rate;  // bytes a second; 0: not measured
    std::string want;
  } cases[] = {
      // Loopback and fast LAN: faster than any compressor on the server.
      {both, 400 * MB, "none"},
      {zstd, 120 * MB, "none"},
      {pigz, 60 * MB, "none"},
      {none, 30 * MB, "none"},
      // Fast enough for zstd's lightest level, too slow for skipping it.
      {both, 119 * MB, "zstd -1"},
      {zstd, 40 * MB, "zstd -1"},
      {pigz, 49 * MB, "pigz -1"},
      {none, 24 * MB, "gzip -1"},
      // A 100 Mbit/s link and slower ones: zstd's stronger level pays, gzip stays at its lightest.
      {both, 12.5 * MB, "zstd -3"},
      {pigz, 12.5 * MB, "pigz -1"},
      {none, 12.5 * MB, "gzip -1"},
      {zstd, 0.1 * MB, "zstd -3"},
      {none, 0.1 * MB, "gzip -1"},
      // Not measured: light compression, never none.
      {both, 0, "zstd -1"},
      {pigz, 0, "pigz -1"},
      {none, 0, "gzip -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compressionName(chooseCompression(c.tools, c.rate)), c.want)
        << "zstd " << c.tools.zstd << " pigz " << c.tools.pigz << " at " << c.rate / MB << " MB/s";
  }
}

TEST(StreamCompression, TheServerSideIsAPlainTarWithTheChosenProgram) {
  EXPECT_EQ(fetchCommand("~/www", {.codec = Codec::None, .level = 0}),
            "cd -- \"$HOME\"/'www' || exit 3\n"
            "exec tar -cf - --null --no-recursion --ignore-failed-read --hard-dereference -T -");
  EXPECT_NE(fetchCommand("/srv/a", {.codec = Codec::Zstd, .level = 3}).find("--use-compress-program='zstd -q -T0 -3' "),
            std::string::npos);
  EXPECT_NE(fetchCommand("/srv/a", {.codec = Codec::Gzip, .level = 1}).find("--use-compress-program='gzip -1' "),
            std::string::npos);
}

}  // namespace
}  // namespace qv::backup
