/*
 * Takes an update from the check to a verified file and words its errors for the user. `check`
 * asks the providers in order and stores the release it finds; `downloadAndInstall` needs that
 * release, streams it through the same provider into a staged file while hashing it, and keeps the
 * file only when size and digest match. The file then waits in `ready_` to be taken or discarded.
 * `mu_` guards `found_` and `ready_` and is not held while a provider works.
 */
#include "update/updater.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/strings.h"
#include "i18n/catalog.h"
#include "update/build_info.h"

namespace qv::update {
namespace {

using Clock = std::chrono::steady_clock;

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool containsFolded(const std::string& text, std::string_view what) {
  return asciiLower(text).find(asciiLower(what)) != std::string::npos;
}

// The error and, for "all providers failed", each provider's failure.
std::vector<Error> failuresOf(const Error& err) {
  std::vector<Error> out{err};
  // The joint error's cause is just the first failure; the others are reached only through this
  // payload.
  if (const auto* f = as<ProviderFailures>(err)) {
    for (const auto& [name, e] : f->Each) out.push_back(e);
  }
  return out;
}

bool anyIs(const Error& err, const ErrorId& id) {
  for (const Error& e : failuresOf(err)) {
    if (is(e, id)) return true;
  }
  return false;
}

Error worded(std::string_view key, const Error& cause) {
  return Error::withPayload(i18n::T(key), i18n::MessageKey{std::string(key)}, cause);
}

}  // namespace

// `linux/amd64` gives linux and amd64; without a slash the whole text is the platform and the
// architecture stays empty.
std::pair<std::string, std::string> buildPlatform() {
  const std::string both = platform::osArch();
  const auto slash = both.find('/');
  return {both.substr(0, slash), slash == std::string::npos ? std::string() : both.substr(slash + 1)};
}

Updater::Updater(std::string current, std::vector<std::shared_ptr<const UpdateProvider>> providers,
                 UpdaterOptions opts)
    : current_(std::move(current)), providers_(std::move(providers)), opts_(std::move(opts)) {
  const auto [os, arch] = buildPlatform();
  if (opts_.Platform.empty()) opts_.Platform = os;
  if (opts_.Arch.empty()) opts_.Arch = arch;
}

// The first provider that answers ends the search, even if it has nothing newer; later ones are
// asked only after a failure. An answer overwrites `found_`, with nothing if need be, so an
// outdated find cannot be downloaded; when every provider fails, `found_` keeps its value.
Result<std::optional<Release>> Updater::check(const Context& ctx) {
  if (providers_.empty()) return fail(i18n::Errorf("upd.disabled"));
  const CheckRequest req{current_, opts_.Platform, opts_.Arch};
  ProviderFailures failures;
  for (const auto& p : providers_) {
    auto r = p->Check(ctx, req);
    // Tested before the result: a cancelled request looks like a failure too, and must not lead on
    // to the next provider.
    if (auto e = ctx.err()) return fail(*e);
    if (!r) {
      failures.Each.emplace_back(p->Name(), r.error());
      continue;
    }
    std::optional<Release> rel = std::move(*r);
    if (rel) rel->ProviderName = p->Name();
    std::lock_guard lk(mu_);
    found_ = rel;
    return rel;
  }
  std::string text = "all providers failed";
  for (size_t i = 0; i < failures.Each.size(); ++i) {
    text += (i == 0 ? ": " : "; ") + failures.Each[i].first + ": " + failures.Each[i].second.text();
  }
  // There is at least one entry, since each pass either returned or added one; it is copied before
  // `failures` is moved.
  const Error first = failures.Each.front().second;
  return fail(Error::withPayload(std::move(text), std::move(failures), first));
}

// An early return leaves `ready_` untouched, so a file readied before stays available.
Result<void> Updater::downloadAndInstall(const Context& ctx,
                                         const std::function<void(const DownloadEvent&)>& onProgress) {
  if (providers_.empty()) return fail(i18n::Errorf("upd.disabled"));
  // A copy, so a check on another thread may change `found_` during the download.
  std::optional<Release> rel;
  {
    std::lock_guard lk(mu_);
    rel = found_;
  }
  if (!rel) return fail(Error("update: no release to download: check first"));
  std::shared_ptr<const UpdateProvider> provider;
  for (const auto& p : providers_) {
    if (p->Name() == rel->ProviderName) provider = p;
  }
  if (!provider) return fail(Error("update: the release's source " + rel->ProviderName + " is gone"));
  if (auto e = ctx.err()) return fail(*e);

  std::string exe = opts_.ExePath;
  if (exe.empty()) {
    auto path = platform::executablePath();
    if (!path) return fail(path.error());
    exe = *path;
  }
  // Made before anything is fetched: a folder that refuses it ends the update here.
  auto staged = platform::StagedFile::create(exe);
  if (!staged) return fail(staged.error());

  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Error("update: cannot compute SHA-256"));
  }
  // Hashes a chunk only after the file took it, so the digest covers exactly what was written.
  const Writer writer = [&](std::string_view chunk) -> Result<void> {
    if (auto w = staged->write(chunk); !w) return w;
    if (EVP_DigestUpdate(md.get(), chunk.data(), chunk.size()) != 1) {
      return fail(Error("update: cannot compute SHA-256"));
    }
    return ok();
  };
  const auto start = Clock::now();
  std::optional<Clock::time_point> lastReport;
  const DownloadProgress progress = [&](int64_t written, int64_t total) {
    if (!onProgress) return;
    const auto now = Clock::now();
    // The first chunk and the one that completes the download are reported whatever the interval.
    if (written != total && lastReport && now - *lastReport < opts_.ProgressEvery) return;
    lastReport = now;
    const double secs = std::chrono::duration<double>(now - start).count();
    onProgress(DownloadEvent{written, total, secs > 0 ? static_cast<double>(written) / secs : 0,
                             provider->Name()});
  };

  auto got = provider->Download(ctx, *rel, writer, progress);
  if (auto e = ctx.err()) return fail(*e);
  if (!got) return fail(got.error());
  if (auto f = staged->finish(); !f) return fail(f.error());

  // The file on disk is what was hashed and counted; it must be the signed one.
  if (staged->written() != rel->Size) {
    return fail(Error("update: downloaded " + std::to_string(staged->written()) + " of " +
                      std::to_string(rel->Size) + " bytes"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return fail(Error("update: cannot compute SHA-256"));
  if (rel->DigestAlgorithm != "sha256" ||
      std::string_view(reinterpret_cast<const char*>(digest), len) != rel->Digest) {
    return fail(Error("update: digest mismatch: the downloaded file is not the signed one"));
  }
  std::lock_guard lk(mu_);
  ready_ = std::move(*staged);
  return ok();
}

std::optional<std::string> Updater::readyFile() const {
  std::lock_guard lk(mu_);
  if (!ready_) return std::nullopt;
  return ready_->path();
}

void Updater::discardReady() {
  // Declared before the lock and so destroyed after it: the staged file's destructor runs without
  // `mu_`.
  std::optional<platform::StagedFile> gone;
  std::lock_guard lk(mu_);
  gone.swap(ready_);
}

// A second call gives nothing. `release` must come before `reset`, which destroys the object that
// holds the path.
std::optional<std::string> Updater::takeReady() {
  std::lock_guard lk(mu_);
  if (!ready_) return std::nullopt;
  std::string path = ready_->release();
  ready_.reset();
  return path;
}

bool signatureRejected(const Error& err) { return anyIs(err, ErrBadSignature); }

// A feed published between the two requests gives a mismatch that passes by itself, so only this
// failure is tried again, once, after `pause`.
Result<std::optional<Release>> checkRetryingSignature(const Context& ctx, Updater& updater,
                                                      std::chrono::milliseconds pause) {
  auto r = updater.check(ctx);
  if (r || !signatureRejected(r.error())) return r;
  if (auto s = sleepFor(ctx, pause); !s) return fail(s.error());
  return updater.check(ctx);
}

// The first match wins: with one source unreachable and another badly signed, the user reads
// upd.badSignature, not upd.network. An error that matches nothing comes back unchanged.
Error friendly(const Error& err) {
  const std::string& text = err.text();
  if (anyIs(err, ErrBadSignature) || text.find(ErrBadSignature.text) != std::string::npos) {
    return worded("upd.badSignature", err);
  }
  // These errors carry no identity, so their words are matched: `downloaded ` finds "update:
  // downloaded 5 of 9 bytes". Rewording them where they are made loses this message.
  for (std::string_view s : {"digest mismatch", "larger than expected", "downloaded "}) {
    if (text.find(s) != std::string::npos) return worded("upd.badFile", err);
  }
  if (text.find("has no build for") != std::string::npos) return worded("upd.noBuild", err);
  if (anyIs(err, platform::ErrNoWrite)) return worded("upd.noWrite", err);
  for (std::string_view s : {"permission denied", "access is denied", "operation not permitted"}) {
    if (containsFolded(text, s)) return worded("upd.noWrite", err);
  }
  if (anyIs(err, ErrNetwork) || anyIs(err, ErrDeadlineExceeded)) return worded("upd.network", err);
  for (std::string_view s : {"no such host", "dial tcp", "i/o timeout", "connection refused",
                             "connection reset", "TLS handshake", "deadline exceeded",
                             "Client.Timeout", "network is unreachable", "HTTP "}) {
    if (text.find(s) != std::string::npos) return worded("upd.network", err);
  }
  return err;
}

// A non-blank variable replaces the built-in list as a whole. `a, b` gives a and b; a blank list
// gives no sources.
std::vector<std::string> sourceList() {
  std::string_view list = build::sources();
  const char* env = std::getenv("QUORVEL_UPDATE_URL");
  if (env != nullptr && !trimAscii(env).empty()) list = env;
  std::vector<std::string> out;
  if (trimAscii(list).empty()) return out;
  for (std::string_view piece : split(list, ',')) out.emplace_back(trimAscii(piece));
  return out;
}

// A refused source does not stop the others. Names count refused ones too: if the first of two is
// refused, the other is still `source2`. They must differ, since downloadAndInstall finds the
// provider by name.
Providers makeProviders(const std::vector<std::string>& sources, const std::vector<PublicKey>& keys,
                        Provider::TextFn channel, Provider::TextFn lang, ProviderOptions opts) {
  Providers out;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto p = Provider::NewProvider("source" + std::to_string(i + 1), sources[i], channel, keys, lang, opts);
    if (p) {
      out.List.push_back(std::move(*p));
    } else {
      out.Rejected.push_back(p.error());
    }
  }
  return out;
}

}  // namespace qv::update
