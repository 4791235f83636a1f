// restic's retries of a failing back end, and the probe that does not wait them out.
#include <re2/re2.h>

#include <cmath>
#include <string>

#include "core/strings.h"
#include "i18n/catalog.h"
#include "restic/restic.h"

namespace qv::restic {
namespace {

// "Stat(<config/>) returned error, retrying after 1.052887088s: Stat: The specified bucket …"
// The delay is a Go duration ("544.887426ms", "1m2.5s", "800µs").
const RE2& retryPattern() {
  static const RE2 re(R"(^(\w+)\((.*)\) returned error, retrying after ([0-9][0-9.]*[a-zµ]+(?:[0-9.]+[a-zµ]+)*): (.*)$)");
  return re;
}
// "Stat(<config/>) operation successful after 3 retries"
const RE2& recoveredPattern() {
  static const RE2 re(R"(^(\w+)\((.*)\) operation successful after \d+ retr(?:y|ies)$)");
  return re;
}
// Go's url.Error: `Get "https://host/bucket/?location=": <the cause>`.
const RE2& urlErrorPattern() {
  static const RE2 re(R"(^[A-Z][A-Za-z]* "[^"]*": (.+)$)");
  return re;
}

// With --json some commands wrap what they print on standard error in {"message": …}.
std::string plainLine(std::string_view line) {
  line = trimAscii(line);
  if (!line.starts_with("{")) return std::string(line);
  auto j = json::parse(line);
  if (!j || !j->is_object()) return std::string(line);
  auto m = j->find("message");
  if (m == j->end() || !m->is_string()) return std::string(line);
  return std::string(trimAscii(m->get<std::string>()));
}

// A limit as a person reads it: "5 s", "2 min", "1 min 30 s", in the current language.
std::string limitText(std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  const std::string units = i18n::T("unit.duration");
  for (size_t start = 0;;) {
    const size_t comma = units.find(',', start);
    names.push_back(units.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (names.size() < 3) names = {"h", "min", "s"};
  int64_t secs = std::llround(std::chrono::duration<double>(limit).count());
  if (secs < 1) secs = 1;
  const int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  std::string out;
  auto add = [&](int64_t n, const std::string& unit) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + " " + unit;
  };
  if (h > 0) add(h, names[0]);
  if (m > 0) add(m, names[1]);
  if (s > 0 || out.empty()) add(s, names[2]);
  return out;
}

}  // namespace

std::optional<RetryNotice> parseRetryLine(std::string_view line) {
  const std::string text = plainLine(line);
  std::string method, target, delay, cause;
  if (RE2::FullMatch(text, recoveredPattern(), &method, &target)) {
    return RetryNotice{method + "(" + target + ")", "", true};
  }
  if (!RE2::FullMatch(text, retryPattern(), &method, &target, &delay, &cause)) return std::nullopt;
  // The back end names its own call again in front of the cause ("Stat: …"); the cause proper
  // follows, after the request's method and address when the HTTP client failed.
  if (cause.starts_with(method + ": ")) cause.erase(0, method.size() + 2);
  std::string inner;
  if (RE2::FullMatch(cause, urlErrorPattern(), &inner)) cause = inner;
  cause = std::string(trimAscii(cause));
  if (cause.empty()) return std::nullopt;
  return RetryNotice{method + "(" + target + ")", cause, false};
}

bool bucketMissing(std::string_view cause) {
  // S3's message for NoSuchBucket, which minio-go (restic's S3 client) passes on as the text.
  return cause.starts_with("The specified bucket does not exist");
}

// restic does not give up on a back end that keeps failing for 15 minutes, so its own answer
// would come far too late: its retry lines are watched instead. A missing bucket is the one
// retry cause that answers the question; anything else is named when the limit runs out.
Result<void> Repo::Probe(const Context& ctx, std::chrono::milliseconds limit) const {
  const Context bounded = ctx.withTimeout(limit);
  const Context probe = bounded.withCancel();
  std::string cause;
  bool noBucket = false;
  auto onErr = [&](std::string_view line) {
    auto n = parseRetryLine(line);
    if (!n) return;
    if (n->Recovered) {
      cause.clear();
      return;
    }
    cause = n->Cause;
    if (bucketMissing(cause) && !noBucket) {
      noBucket = true;
      probe.cancel();
    }
  };
  auto r = run(probe, {}, {}, {"cat", "config", "--no-lock"}, onErr);
  if (r) return ok();
  if (auto e = ctx.err()) return fail(*e);
  if (noBucket) return fail(ErrRepoNotExist);
  if (bounded.done()) {
    if (cause.empty()) return fail(i18n::Errorf("archive.copySilent", {limitText(limit)}));
    return fail(i18n::Errorf("archive.copyNoAnswer", {limitText(limit), cause}));
  }
  return fail(r.error());
}

}  // namespace qv::restic
