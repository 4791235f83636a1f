/*
 * Fetches one small server file in a single script run: readFileScript builds the script, the
 * caller's runner executes it, and fileFromOutput turns the verdict line and the Base64 text after
 * it into bytes or an error.
 */
#include "backup/remote_file.h"

#include "backup/runner.h"
#include "core/strings.h"
#include "i18n/catalog.h"
#include "sshx/keys.h"

namespace qv::backup {

// The existence test comes first and follows links, so a dangling link is reported as missing.
std::string readFileScript(std::string_view path) {
  // "[ -f ]" follows links: a link to /dev/zero or to a named pipe is not a regular file, and
  // neither is a pipe itself, so head never opens one.
  return "f=" + rpath(path) +
         "\n"
         "if [ ! -e \"$f\" ]; then echo missing\n"
         "elif [ ! -f \"$f\" ]; then echo special\n"
         "elif [ ! -r \"$f\" ]; then echo unreadable\n"
         "else echo file; head -c " +
         std::to_string(kMaxRemoteFile + 1) + " -- \"$f\" | base64; fi";
}

Result<std::string> fileFromOutput(std::string_view out) {
  const auto nl = out.find('\n');
  // Without a newline `nl` is npos, and the whole output is taken as the verdict.
  const std::string_view verdict = trimAscii(out.substr(0, nl));
  if (verdict == "missing") return fail(i18n::Errorf("run.fileMissing"));
  if (verdict == "special") return fail(i18n::Errorf("run.fileNotRegular"));
  if (verdict == "unreadable") return fail(i18n::Errorf("run.fileUnreadable"));
  if (verdict != "file") return fail(Error("unexpected answer from the server"));
  std::string encoded;
  if (nl != std::string_view::npos) {
    encoded.reserve(out.size() - nl);
    for (char c : out.substr(nl + 1)) {
      // The base64 tool wraps its output, so line breaks are dropped before decoding.
      if (!isAsciiSpace(c)) encoded += c;
    }
  }
  auto bytes = sshx::base64Decode(encoded);
  if (!bytes) return fail(Error("unreadable file content"));
  // The script sends one byte more than the limit to make this test possible: 1048576 bytes pass,
  // 1048577 mean the file is larger.
  if (bytes->size() > kMaxRemoteFile) return fail(i18n::Errorf("run.fileTooLarge"));
  return bytes;
}

Result<std::string> ReadRemoteFile(const ScriptRunner& run, std::string_view path) {
  auto out = run(readFileScript(path));
  if (!out) return fail(out.error());
  return fileFromOutput(*out);
}

}  // namespace qv::backup
