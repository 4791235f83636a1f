#include <thread>

#include "core/file.h"
#include "i18n/catalog.h"
#include "secret/fallback.h"
#include "secret/secret.h"

namespace qv::secret {
namespace {

constexpr int kReadAttempts = 3;
constexpr std::chrono::milliseconds kPauseStep{200};

void sleepPause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

}  // namespace

System::System(std::string fallbackDir)
    : System(std::move(fallbackDir), secretServiceKeyring(), sleepPause) {}

System::System(std::string fallbackDir, std::shared_ptr<Keyring> keyring, Pause pause)
    : FallbackDir(std::move(fallbackDir)), keyring_(std::move(keyring)), pause_(std::move(pause)) {}

Result<std::string> System::Get(const std::string& key) {
  // A file of the key holds the newest value: it is written only while the credential store
  // refuses, and a write that the credential store takes removes it (or fails).
  auto fromFile = readFallback(FallbackDir, key);
  if (fromFile) return fromFile;

  // The credential store's last answer: a value, "not there" (an empty optional) or an error.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    answer = keyring_->lookup(key);
    if (answer) {
      if (answer->has_value()) return std::move(**answer);
      break;
    }
    // The service may still be starting or unlocking; give it a moment, longer each time.
    pause_(kPauseStep * attempt);
  }
  if (answer || isNotExist(fromFile.error())) return fail(ErrNotFound);
  return fail(answer.error());
}

Result<void> System::Set(const std::string& key, const std::string& value) {
  // The credential store takes values up to kMaxKeyringValue bytes; a longer one is a refusal.
  if (value.size() <= kMaxKeyringValue && keyring_->store(key, value)) {
    // Reads take a file of the key first: the older value in it must go, or this write fails.
    auto removed = removeFallback(FallbackDir, key);
    if (removed) return ok();
    // The item just written is taken back, so reads keep giving what they gave before.
    (void)keyring_->remove(key);
    return fail(i18n::Errorf("secret.staleFile", {removed.error()}));
  }
  // Why the credential store refused is not the caller's problem as long as the file works.
  // Reads take the file first, so an older item left in the credential store (locked, say)
  // never answers for this key while the file is there; it is removed when the store lets us.
  if (auto r = writeFallback(FallbackDir, key, value); !r) return r;
  (void)keyring_->remove(key);
  return ok();
}

std::string System::Where(const std::string& key) {
  return hasFallback(FallbackDir, key) ? "file" : "keychain";
}

}  // namespace qv::secret
