/*
 * Finds likely web site folders on a server with a shell script, then fills in database names and
 * logins from dotenv files. The script prints a home line first and then tab-separated site lines.
 * parseDiscovery turns these into sites sorted by path, and Discover then reads the dotenv files
 * one after another over the same connection. The database fields stay empty for a site without a
 * readable dotenv file.
 */
#include "backup/discover.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "backup/dbcreds.h"
#include "backup/remote_file.h"
#include "backup/runner.h"
#include "core/strings.h"
#include "sshx/remote.h"

namespace qv::backup {

const char* const kDiscoverScript =
    "home=$(cd \"$HOME\" 2>/dev/null && pwd -P)\n"
    "printf 'home\\t%s\\n' \"$home\"\n"
    "for d in \"$HOME\"/www/* \"$HOME\"/data/www/* /var/www/*/data/www/* /var/www/html \"$HOME\"/public_html "
    "\"$HOME\"/sites/*; do\n"
    "  [ -d \"$d\" ] && [ -r \"$d\" ] && [ -x \"$d\" ] || continue\n"
    "  r=$(cd \"$d\" 2>/dev/null && pwd -P) || continue\n"
    "  env=\"\"; [ -r \"$r/.env\" ] && env=\".env\"\n"
    "  wp=\"\"; [ -r \"$r/wp-config.php\" ] && wp=1\n"
    "  sz=$(du -sk \"$r\" 2>/dev/null | cut -f1)\n"
    "  printf 'site\\t%s\\t%s\\t%s\\t%s\\n' \"$r\" \"${sz:-0}\" \"$env\" \"$wp\"\n"
    "done";

std::vector<Site> parseDiscovery(std::string_view output) {
  std::vector<Site> sites;
  std::set<std::string> seen;
  std::string home;
  for (std::string_view line : split(output, '\n')) {
    if (line.size() > 64 * 1024) continue;
    auto f = split(line, '\t');
    if (f[0] == "home" && f.size() >= 2) {
      home = f[1];
    } else if (f[0] == "site" && f.size() >= 5) {
      std::string path(f[1]);
      // The script resolves links with pwd -P, so two of its patterns can lead to one folder; the
      // first line for it counts.
      if (!seen.insert(path).second) continue;
      // With home "/home/u", "/home/u/www/a" becomes "~/www/a". The added slash keeps "/home/u2/a"
      // as it is.
      if (!home.empty() && home != "/" && path.starts_with(home + "/")) path = "~/" + path.substr(home.size() + 1);
      Site s;
      s.Path = std::move(path);
      int64_t kb = 0;
      auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), kb);
      // A size that is not a number to its last character counts as 0.
      s.SizeKB = ec == std::errc() && p == f[2].data() + f[2].size() ? kb : 0;
      s.EnvPath = f[3];
      s.WordPress = f[4] == "1";
      sites.push_back(std::move(s));
    }
  }
  std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.Path < b.Path; });
  return sites;
}

Result<std::vector<Site>> Discover(const Context& ctx, sshx::Client& client) {
  auto out = sshx::Run(ctx, client, kDiscoverScript);
  std::string text;
  if (out) {
    text = *out;
  } else {
    const auto* partial = as<sshx::CommandOutput>(out.error());
    if (ctx.done() || partial == nullptr || partial->out.empty()) return fail(out.error());
    text = partial->out;  // a failure after some output: what came is used
  }
  std::vector<Site> sites = parseDiscovery(text);
  for (Site& s : sites) {
    if (s.EnvPath.empty()) continue;
    auto env = ReadRemoteFile([&](const std::string& script) { return sshx::Run(ctx, client, script); },
                              joinRemote(s.Path, s.EnvPath));
    // One unreadable file costs only that site its database fields, but a cancelled context ends
    // the whole search.
    if (!env) {
      if (ctx.done()) return fail(*ctx.err());
      continue;
    }
    const EnvCreds found = CredsFromEnv(ParseEnv(*env));
    s.DBName = found.creds.Name;
    s.DBUser = found.creds.Login;
  }
  return sites;
}

}  // namespace qv::backup
