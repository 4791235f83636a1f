// The secret store: the archive password, the copies' passwords and cloud keys and the Telegram
// bot token live here, never in config.json. Keys are "archive:"+path, "copy:"+id,
// "copy:"+id+":s3" and "telegram:bot". An empty value means no secret: writers clear a secret
// by storing "", readers treat "" like a missing one.
//
// System keeps secrets in the desktop's credential store (the Secret Service) and falls back to
// owner-only files in <data folder>/secrets when that store refuses a write; File keeps them in
// those files only. Both name a key's file the same way, so switching between them keeps every
// secret that is in a file. No error text ever contains a secret value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::secret {

inline const ErrorId ErrNotFound{"secret not found"};

class Store {
 public:
  virtual ~Store() = default;
  // The value of `key`; ErrNotFound when there is none.
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Result<void> Set(const std::string& key, const std::string& value) = 0;
  // Where the value of `key` is kept: "keychain" or "file".
  virtual std::string Where(const std::string& key) = 0;
};

// The longest value the credential store is given; longer ones go to the fallback file.
inline constexpr size_t kMaxKeyringValue = 2560;

// The operating system's credential store as System uses it.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The stored value, or nothing when the store answers that it holds none for `key`.
  virtual Result<std::optional<std::string>> lookup(const std::string& key) = 0;
  virtual Result<void> store(const std::string& key, const std::string& value) = 0;
  // Deletes the item of `key`; no item is not a failure.
  virtual Result<void> remove(const std::string& key) = 0;
};

// The Secret Service on the session bus, through libsecret. One call (connecting included) is
// given up after `callTimeout`, and the store never puts up an unlock prompt: a locked keyring
// is a failed call.
std::shared_ptr<Keyring> secretServiceKeyring(
    std::chrono::milliseconds callTimeout = std::chrono::seconds(5));

class System final : public Store {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;

  explicit System(std::string fallbackDir);
  // Another credential store and another way to wait between read attempts.
  System(std::string fallbackDir, std::shared_ptr<Keyring> keyring, Pause pause);

  // The fallback file's trimmed contents when it is readable: a file holds the newest value.
  // Else up to three reads from the credential store (200, 400, 600 ms apart after failures; a
  // "not there" answer ends them).
  Result<std::string> Get(const std::string& key) override;
  // The credential store first; when it refuses, the fallback file. A write to the credential
  // store must remove an older fallback file of the key, or it is taken back and fails
  // ("secret.staleFile"); a write to the file asks the credential store to drop its older item,
  // which the file outranks on reads meanwhile.
  Result<void> Set(const std::string& key, const std::string& value) override;
  // "file" while the key has a fallback file, else "keychain".
  std::string Where(const std::string& key) override;

  // The data folder; fallback files are in its "secrets" subfolder.
  std::string FallbackDir;

 private:
  std::shared_ptr<Keyring> keyring_;
  Pause pause_;
};

class File final : public Store {
 public:
  explicit File(std::string dir) : Dir(std::move(dir)) {}

  // The trimmed contents of the key's file; ErrNotFound when there is no file.
  Result<std::string> Get(const std::string& key) override;
  Result<void> Set(const std::string& key, const std::string& value) override;
  std::string Where(const std::string&) override { return "file"; }

  // The data folder; the files are in its "secrets" subfolder.
  std::string Dir;
};

// A new random password: 160 bits as eight groups of four base32 characters joined by "-".
std::string NewPassword();

}  // namespace qv::secret
