// Database credentials from a site's dotenv file, and the MySQL client option file made from
// them. Nothing here touches the network: callers fetch the file's text and pass it in.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::backup {

// The variables of a dotenv file; a name given twice keeps its last value.
using EnvVars = std::map<std::string, std::string>;

struct DBCreds {
  std::string Host;  // empty: the client's default (the local server)
  int Port = 0;      // 0: none known
  std::string Login;
  std::string Password;
  std::string Name;

  // "[client]" and the user, password, host and port lines, each ending in a line feed.
  // Fails with "db.valueUnsupported" when a value cannot be written safely.
  Result<std::string> OptionFile() const;
};

// Reads dotenv text: "NAME=value" lines, "export " prefixes, "#" comments, quoted values.
EnvVars ParseEnv(std::string_view text);

// One value as written after the "=" (already trimmed): double quotes with backslash escapes,
// single quotes taken literally, or bare text whose " #" starts a comment.
std::string parseEnvValue(std::string_view text);

// The credentials, also when `result` is an error (with whatever was found).
struct EnvCreds {
  DBCreds creds;
  Result<void> result;
};
EnvCreds CredsFromEnv(const EnvVars& vars);

// Whether `name` may be dumped: 1 to 64 of A-Z a-z 0-9 _ $ -, and not starting with "-" (the
// name ends up on the dump tool's command line, where it must never read as an option).
bool dbNameSupported(std::string_view name);

// A value for the option file, in double quotes (single quotes when it has a double quote),
// backslashes doubled. Refuses line breaks and values with both kinds of quote.
Result<std::string> optionQuote(std::string_view value);

}  // namespace qv::backup
