#include <thread>

#include "core/file.h"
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

  // A value written while the credential store refused writes is in the file.
  auto fromFile = readFallback(FallbackDir, key);
  if (fromFile) return fromFile;
  if (answer || isNotExist(fromFile.error())) return fail(ErrNotFound);
  return fail(answer.error());
}

Result<void> System::Set(const std::string& key, const std::string& value) {
  // The credential store takes values up to kMaxKeyringValue bytes; a longer one is a refusal.
  if (value.size() <= kMaxKeyringValue && keyring_->store(key, value)) {
    // The credential store holds the value now; an older copy in a file must not outlive it.
    removeFallback(FallbackDir, key);
    return ok();
  }
  // Why the credential store refused is not the caller's problem as long as the file works.
  if (auto r = writeFallback(FallbackDir, key, value); !r) return r;
  // Reads ask the credential store first: an older item there would hide the new value.
  (void)keyring_->remove(key);
  return ok();
}

std::string System::Where(const std::string& key) {
  return hasFallback(FallbackDir, key) ? "file" : "keychain";
}

}  // namespace qv::secret
