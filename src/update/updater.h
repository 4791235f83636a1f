// The updater framework that the update manager drives: it asks the configured providers in
// order for a newer release, downloads the one found into a staged file beside the running
// executable (hashed and counted while written, synced, then compared with the signed size and
// digest), and words failures for the user. Replacing the executable and restarting come later
// and start from the staged file this framework leaves ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/folders.h"
#include "platform/self_update.h"
#include "update/provider.h"

namespace qv::update {

// How long the manager waits before asking once more after a feed whose signature failed (the
// feed and its signature may have been caught in the middle of being replaced on the server).
inline constexpr std::chrono::seconds kSignatureRetryPause{5};

// Every provider's failure of one check, in order, carried by the "all providers failed" error.
struct ProviderFailures {
  std::vector<std::pair<std::string, Error>> Each;
};

// One download-progress report: at most one per ProgressEvery, and always the last one.
struct DownloadEvent {
  int64_t Written = 0;
  int64_t Total = 0;
  double Rate = 0;  // bytes per second since the download began
  std::string Provider;
};

struct UpdaterOptions {
  std::string ExePath;   // the executable to stage beside; empty: the running program's
  std::string Platform;  // empty: this build's operating system ("linux")
  std::string Arch;      // empty: this build's architecture ("amd64")
  std::chrono::milliseconds ProgressEvery{100};
};

class Updater {
 public:
  Updater(std::string current, std::vector<std::shared_ptr<const UpdateProvider>> providers,
          UpdaterOptions opts = {});

  // Whether the build can update itself: at least one provider exists.
  bool supported() const { return !providers_.empty(); }
  const std::string& current() const { return current_; }

  // Asks the providers in order; the first that answers without error decides (a release, or
  // nothing newer). When all fail: "all providers failed: source1: …; source2: …". The release
  // found is remembered for downloadAndInstall. "upd.disabled" without providers.
  Result<std::optional<Release>> check(const Context& ctx);

  // Downloads the release of the last check through its provider into a new staged file and
  // checks its size and SHA-256 against the signed ones; the file is then ready. The staged file
  // is created before anything is fetched (platform::ErrNoWrite when the folder refuses it) and
  // deleted on every failure and on cancellation.
  Result<void> downloadAndInstall(const Context& ctx,
                                  const std::function<void(const DownloadEvent&)>& onProgress = {});

  // The verified file waiting to replace the executable, if any.
  std::optional<std::string> readyFile() const;
  // Deletes the verified file, if any.
  void discardReady();
  // Hands the verified file on to the swap, which owns it from then on (it is no longer deleted
  // here); nothing when no file is ready.
  std::optional<std::string> takeReady();

 private:
  std::string current_;
  std::vector<std::shared_ptr<const UpdateProvider>> providers_;
  UpdaterOptions opts_;
  mutable std::mutex mu_;  // guards found_ and ready_
  std::optional<Release> found_;
  std::optional<platform::StagedFile> ready_;
};

// Whether `err` is the feed signature rejection, or an "all providers failed" error in which a
// provider's failure is.
bool signatureRejected(const Error& err);

// A check that, after a signature rejection, waits `pause` (cancellable) and asks once more.
Result<std::optional<Release>> checkRetryingSignature(
    const Context& ctx, Updater& updater,
    std::chrono::milliseconds pause = std::chrono::duration_cast<std::chrono::milliseconds>(kSignatureRetryPause));

// The user-facing form of an update failure: the catalog text ("upd.badSignature",
// "upd.badFile", "upd.noBuild", "upd.noWrite", "upd.network") in the current language, wrapping
// `err`; any other failure as it is.
Error friendly(const Error& err);

// The update sources: QUORVEL_UPDATE_URL split at ",", when it is set and not blank; otherwise
// the build's own (QV_UPDATE_SOURCES). Pieces are trimmed; their positions name the providers.
std::vector<std::string> sourceList();

struct Providers {
  std::vector<std::shared_ptr<const UpdateProvider>> List;
  std::vector<Error> Rejected;  // one per source left out, for the diagnostic log
};
// One provider per source, named "source<position>" (counted from 1); a rejected source is left
// out and the next keeps its own number. With no keys every source is rejected.
Providers makeProviders(const std::vector<std::string>& sources, const std::vector<PublicKey>& keys,
                        Provider::TextFn channel, Provider::TextFn lang, ProviderOptions opts = {});

// This build's operating system and architecture ("linux", "amd64").
std::pair<std::string, std::string> buildPlatform();

}  // namespace qv::update
