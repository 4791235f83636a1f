// The network side of self-updating: one update source (a base address on a web server) whose
// channel feed and signature are fetched, verified and validated, and whose chosen download is
// streamed to a writer with size and stall checks. The updater framework (updater.h) asks its
// providers in order.
//
// Every request goes through libcurl with certificate and host-name checks on, speaks http and
// https only, follows at most 5 redirects and only to https, takes proxy settings from the
// environment (never for a loopback address) and is cancelled through the caller's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "update/feed.h"

namespace qv::update {

// The identity of every failure to reach the update server: no connection, TLS, a refused
// redirect, a time-out, a stalled download, an HTTP status other than 200. The text says which.
inline const ErrorId ErrNetwork{"update: network failure"};

struct ProviderOptions {
  std::chrono::milliseconds ConnectTimeout{20'000};  // TCP connection and TLS handshake
  std::chrono::milliseconds HeaderTimeout{30'000};   // request sent → response headers
  std::chrono::milliseconds CheckTimeout{45'000};    // a whole feed or signature request
  std::chrono::milliseconds StallTimeout{60'000};    // a download with no byte for this long fails
  long MaxRedirects = 5;
  // Certificates to trust instead of the system's (tests with a throwaway authority); empty: the
  // system's. Verification itself is never turned off.
  std::string CAFile;
};

// What the framework tells a provider about this build.
struct CheckRequest {
  std::string Current;   // the running version
  std::string Platform;  // "linux", "windows", …
  std::string Arch;      // "amd64", "arm64", …
};

// A newer release found by Check and handed back to Download.
struct Release {
  std::string Version;
  std::string Channel;
  std::string Name;   // "Quorvel <version>"
  std::string Notes;  // in the user's language, with the fall-backs of Feed::NotesFor
  Time PublishedAt;
  std::string Filename;
  int64_t Size = 0;
  std::string Platform;  // from the check request
  std::string Arch;
  std::string DigestAlgorithm = "sha256";
  std::string Digest;  // 32 bytes
  std::string URL;     // the artifact's absolute address
  std::map<std::string, std::string> AllNotes;  // the feed's whole notes object
  std::string ProviderName;                     // set by the framework
};

// Receives the download in order; an error ends it.
using Writer = std::function<Result<void>(std::string_view chunk)>;
// Bytes written so far and the total expected, after every chunk.
using DownloadProgress = std::function<void(int64_t written, int64_t total)>;

// The updater framework's view of a source. Implementations hold no mutable state and may be
// called from any thread.
class UpdateProvider {
 public:
  virtual ~UpdateProvider() = default;
  virtual std::string Name() const = 0;
  // A newer release for the request's platform, nothing when none is newer, or the failure.
  virtual Result<std::optional<Release>> Check(const Context& ctx, const CheckRequest& req) const = 0;
  virtual Result<void> Download(const Context& ctx, const Release& rel, const Writer& out,
                                const DownloadProgress& progress) const = 0;
};

class Provider final : public UpdateProvider {
 public:
  using TextFn = std::function<std::string()>;

  // A provider for `source`: https, or http to a loopback address only (127.0.0.0/8, [::1]).
  // `channel` and `lang` are asked at every check ("stable" and "en" when not given).
  static Result<std::shared_ptr<Provider>> NewProvider(std::string name, std::string_view source,
                                                       TextFn channel, std::vector<PublicKey> keys,
                                                       TextFn lang, ProviderOptions opts = {});

  std::string Name() const override { return name_; }
  // The feed address of the channel given now: the base resolved with "<channel>.json".
  std::string FeedURL() const;
  Result<std::optional<Release>> Check(const Context& ctx, const CheckRequest& req) const override;
  Result<void> Download(const Context& ctx, const Release& rel, const Writer& out,
                        const DownloadProgress& progress) const override;

  // The feed at `feedURL` once its signature verified (ErrBadSignature when it did not). One
  // attempt: waiting and asking again after a signature failure is the caller's decision.
  Result<std::string> fetchSigned(const Context& ctx, const std::string& feedURL) const;
  // A GET of at most `limit` body bytes.
  Result<std::string> get(const Context& ctx, const std::string& url, int64_t limit) const;

  const std::string& base() const { return base_; }

 private:
  Provider() = default;
  std::string feedURL(const std::string& channel) const;

  std::string name_;
  std::string base_;  // absolute, ends in "/"
  bool plainLoopback_ = false;  // the base is http to a loopback address
  TextFn channel_;
  std::vector<PublicKey> keys_;
  TextFn lang_;
  ProviderOptions opts_;
};

}  // namespace qv::update
