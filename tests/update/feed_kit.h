// Feeds the way a publisher makes them, for the update tests: the build folder's throwaway
// Ed25519 key (QV_TEST_FEED_KEY) signs them, fresh keys stand in for unknown publishers, and a
// folder laid out like an update source holds the feed, its signature and the files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/random.h"
#include "update/feed.h"

namespace qv::testing {

class SigningKey {
 public:
  // A fresh key of no one the program trusts.
  static SigningKey fresh() { return SigningKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }
  // The build folder's test key: the one the test programs carry as trusted.
  static SigningKey build() {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(QV_TEST_FEED_KEY, "r"), std::fclose);
    if (!f) throw std::runtime_error("cannot open " QV_TEST_FEED_KEY);
    return SigningKey(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  }

  // The raw 32-byte public key.
  update::PublicKey publicKey() const {
    std::string out(32, '\0');
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }

  // The 64 raw signature bytes over `message`.
  std::string signRaw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    return sig;
  }

  // The signature file's text for a feed.
  std::string signFeed(std::string_view feed) const {
    return base64(signRaw(std::string(update::kSignedPrefix) + std::string(feed)));
  }

 private:
  explicit SigningKey(EVP_PKEY* k) : key_(k, EVP_PKEY_free) {
    if (k == nullptr) throw std::runtime_error("no key");
  }
  std::shared_ptr<EVP_PKEY> key_;

 public:
  static std::string base64(std::string_view raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
};

inline std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A feed document with one artifact per entry of `artifacts` (each a complete JSON object).
inline json::Json feedJson(const std::string& version, const std::string& channel,
                           json::Json artifacts = json::Json::array()) {
  json::Json j = json::Json::object();
  j["schemaVersion"] = 1;
  j["version"] = version;
  j["channel"] = channel;
  j["publishedAt"] = "2026-12-01T10:00:00Z";
  j["notes"] = {{"en", "Faster backups"}, {"ru", "Быстрее бэкапы"}};
  j["artifacts"] = std::move(artifacts);
  return j;
}

inline json::Json artifactJson(const std::string& platform, const std::string& arch,
                               const std::string& url, std::string_view content) {
  return {{"platform", platform},       {"arch", arch},
          {"url", url},                 {"filename", "quorvel"},
          {"size", content.size()},     {"sha256", sha256Hex(content)}};
}

// Writes `<dir>/<channel>.json` and its signature by `key`.
inline void publish(const std::filesystem::path& dir, const std::string& channel, std::string_view feed,
                    const SigningKey& key) {
  writeFile(dir / (channel + ".json"), feed);
  writeFile(dir / (channel + ".json.sig"), key.signFeed(feed) + "\n");
}

}  // namespace qv::testing
