/*
 * Runs restic as a child process and turns its output and exit status into results and readable
 * errors. Repo::run puts the call together from commandLine and environment; when restic fails,
 * mapError picks the message, asking proxyLine first and lastMeaningful second. lastJSON and
 * SftpCommandOption stand apart from that path: one cuts the final JSON out of gathered output,
 * the other builds a value in the form that commandLine passes after "-o".
 */
#include <algorithm>
#include <csignal>
#include <cctype>
#include <string>
#include <vector>

#include "core/strings.h"
#include "i18n/catalog.h"
#include "restic/restic.h"

namespace qv::restic {
namespace {

constexpr std::chrono::milliseconds kInterruptGrace{2000};

// A JSON error line of restic as the line a person should read, or the line itself.
std::string readableLine(std::string_view line) {
  if (!line.starts_with("{")) return std::string(line);
  auto j = json::parse(line);
  if (!j || !j->is_object()) return std::string(line);
  auto str = [](const json::Json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A top-level message wins. Otherwise {"error":{"message":"denied"},"item":"/a"} reads "/a:
  // denied". JSON with neither is shown as it came.
  if (std::string m = str(*j, "message"); !m.empty()) return m;
  if (auto e = j->find("error"); e != j->end() && e->is_object()) {
    if (std::string m = str(*e, "message"); !m.empty()) {
      const std::string item = str(*j, "item");
      return item.empty() ? m : item + ": " + m;
    }
  }
  return std::string(line);
}

}  // namespace

std::vector<std::string> Repo::commandLine(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{Bin};
  for (const auto& o : Options) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> Repo::environment(const std::vector<std::string>& base) const {
  // The password travels in the environment because a process's arguments show up in process
  // listings.
  std::vector<std::string> add{"RESTIC_REPOSITORY=" + Path, "RESTIC_PASSWORD=" + Password,
                               "RESTIC_PROGRESS_FPS=4"};
  add.insert(add.end(), Env.begin(), Env.end());
  if (from) {
    add.push_back("RESTIC_FROM_REPOSITORY=" + from->Path);
    add.push_back("RESTIC_FROM_PASSWORD=" + from->Password);
  }
  if (!CacheDir.empty()) add.push_back("RESTIC_CACHE_DIR=" + CacheDir);
  return mergeEnvironment(
      base,
      [](std::string_view name) { return name.starts_with("RESTIC_") || name.starts_with("AWS_"); },
      add);
}

Result<std::string> Repo::run(const Context& ctx, const std::string& dir, const LineFn& onLine,
                              const std::vector<std::string>& args, const LineFn& onErrLine) const {
  std::string collected;
  // Used only when the caller gave no onLine; with one, the returned string is empty. Each line
  // gets a newline, the last included.
  LineFn collect = [&](std::string_view l) {
    collected.append(l);
    collected.push_back('\n');
  };
  // Interrupted, restic removes its lock from the repository before it ends, also when this
  // program is killed: it gets SIGINT then, and a keeper drains what it writes on its way out
  // ("cleaning up"), which would otherwise end it by SIGPIPE with its lock still in place.
  Command cmd{commandLine(args), environment(currentEnvironment()), dir, kInterruptGrace, SIGINT, true};
  auto r = runProcess(ctx, cmd, onLine ? onLine : collect, onErrLine);
  if (!r) return fail(r.error());
  if (r->Code != 0 || r->Signal != 0) {
    // After a cancellation the exit status only reflects the interrupt, so the context's own error
    // is returned instead.
    if (auto e = ctx.err()) return fail(*e);
    return fail(mapError(exitError(*r), r->StderrHead));
  }
  return collected;
}

// Errors without an exit status, such as a failed start, pass through unchanged. Codes 10, 11 and
// 12 become fixed errors that callers can tell apart by id; other codes get the best text found in
// the error output. In both cases `err` is kept as the cause.
Error mapError(const Error& err, std::string_view stderrText) {
  const ExitStatus* st = as<ExitStatus>(err);
  if (st == nullptr) return err;
  switch (st->Code) {
    case 10:
      return Error::withId(ErrRepoNotExist, ErrRepoNotExist.text, err);
    case 11:
      return Error::withId(ErrLocked, ErrLocked.text, err);
    case 12:
      return Error::withId(ErrWrongPassword, ErrWrongPassword.text, err);
    default:
      break;
  }
  std::string msg = proxyLine(stderrText);
  if (msg.empty()) msg = lastMeaningful(stderrText);
  if (msg.empty()) msg = err.text();
  return Error::withPayload(msg, ExitError{st->Code, msg}, err);
}

// Returns the first matching line from the prefix on: the 2 added to the position skips the ": "
// before it. Such a line names the cause more exactly than restic's closing lines, so mapError
// prefers it.
std::string proxyLine(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trimAscii(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("subprocess ")) continue;
    if (const size_t at = line.find(std::string(": ") + std::string(kProxyLinePrefix)); at != std::string_view::npos) {
      return std::string(line.substr(at + 2));
    }
  }
  return {};
}

// Joins the last three nonempty lines with spaces; of five lines, the loop starts at index 2.
// "Fatal: a", a blank line and "b" give "a b".
std::string lastMeaningful(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trimAscii(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    std::string l = readableLine(line);
    if (l.size() >= 7 && l.starts_with("Fatal: ")) l.erase(0, 7);
    lines.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out += lines[i];
  }
  return out;
}

// An array may span several lines and is returned whole; otherwise the last line is taken, past
// any progress lines before it. Without the trim, a final newline would make that last line empty.
std::string lastJSON(std::string_view out) {
  out = trimAscii(out);
  if (out.starts_with("[")) return std::string(out);
  const size_t nl = out.rfind('\n');
  if (nl == std::string_view::npos) return std::string(out);
  return std::string(out.substr(nl + 1));
}

Result<std::string> SftpCommandOption(std::string_view self, std::string_view serverID) {
  const bool single = self.find('\'') != std::string_view::npos;
  const bool dbl = self.find('"') != std::string_view::npos;
  const bool control = std::ranges::any_of(self, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // The path gets wrapped in whichever quote it does not contain, so one with both kinds cannot be
  // written. A backslash at the end would stand directly before the closing quote.
  if (self.empty() || (single && dbl) || control || self.back() == '\\') {
    return fail(i18n::Errorf("archive.copyProgramPath", {std::string(self)}));
  }
  // The ID goes into the command unquoted, so only letters, digits, "-" and "_" are let through; a
  // blank would split it into two arguments.
  const bool idOK = !serverID.empty() && std::ranges::all_of(serverID, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
  if (!idOK) return fail(i18n::Errorf("store.serverNotFound"));
  const char q = single ? '"' : '\'';
  std::string cmd = "sftp.command=";
  cmd += q;
  cmd += self;
  cmd += q;
  cmd += " sftp-proxy ";
  cmd += serverID;
  // restic reads "-o" values as comma-separated fields, so the whole is wrapped in double quotes
  // and those inside are doubled. For the path /a'b and the ID s1 the result is
  // "sftp.command=""/a'b"" sftp-proxy s1".
  std::string out = "\"";
  for (char c : cmd) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qv::restic
