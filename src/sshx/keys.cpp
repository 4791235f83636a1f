#include "sshx/keys.h"

#include <unistd.h>

#include <filesystem>

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/file.h"
#include "core/random.h"
#include "core/strings.h"
#include "i18n/catalog.h"
#include "platform/folders.h"

namespace qv::sshx {
namespace {

using i18n::Errorf;

void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads one length-prefixed string at `pos`; false when the data is short.
bool getString(std::string_view data, size_t& pos, std::string_view& out) {
  if (pos > data.size() || data.size() - pos < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
  const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  pos += 4;
  if (data.size() - pos < n) return false;
  out = data.substr(pos, n);
  pos += n;
  return true;
}

Signer adopt(ssh_key k) { return Signer(k, [](ssh_key key) { ssh_key_free(key); }); }

// The unencrypted OpenSSH private-key format of an Ed25519 key, with its comment, PEM-armoured.
Result<std::string> encodeOpenSSHPrivate(std::string_view seed, std::string_view pub,
                                         const std::string& comment) {
  std::string pubBlob;
  putString(pubBlob, "ssh-ed25519");
  putString(pubBlob, pub);

  auto check = randomBytes(4);
  if (!check) return fail(check.error());
  std::string priv;
  priv += *check;
  priv += *check;
  putString(priv, "ssh-ed25519");
  putString(priv, pub);
  putString(priv, std::string(seed) + std::string(pub));
  putString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string body = "openssh-key-v1";
  body += '\0';
  putString(body, "none");
  putString(body, "none");
  putString(body, "");
  putU32(body, 1);
  putString(body, pubBlob);
  putString(body, priv);

  std::string b64 = base64Encode(body);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::string> generateKey(const std::string& keysDir, const std::string& keyPath) {
  if (auto r = makeDirs(keysDir, 0700); !r) return fail(r.error());
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool generated = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  if (!generated) return fail(Error("could not generate an Ed25519 key"));
  std::string seed(32, '\0'), pub(32, '\0');
  size_t seedLen = seed.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(seed.data()), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &pubLen) != 1) {
    return fail(Error("could not read the generated key"));
  }
  const std::string comment = appKeyComment(hostName());
  auto pem = encodeOpenSSHPrivate(seed, pub, comment);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!pem) return fail(pem.error());
  std::string pubBlob;
  putString(pubBlob, "ssh-ed25519");
  putString(pubBlob, pub);
  const std::string pubLine = "ssh-ed25519 " + base64Encode(pubBlob) + " " + comment + "\n";
  if (auto r = writeFileAtomic(keyPath, *pem, 0600); !r) return fail(r.error());
  if (auto r = writeFileAtomic(keyPath + ".pub", pubLine, 0644); !r) return fail(r.error());
  return pem;
}

// Whether a private key file asks for a passphrase (OpenSSH format or PEM).
bool needsPassphrase(const std::string& text) {
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos ||
      text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos) {
    return true;
  }
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  auto b = text.find(begin);
  auto e = text.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return false;
  std::string b64;
  for (size_t i = b + begin.size(); i < e; ++i) {
    if (!isAsciiSpace(text[i])) b64 += text[i];
  }
  auto body = base64Decode(b64);
  const std::string magic = std::string("openssh-key-v1") + '\0';
  if (!body || !body->starts_with(magic)) return false;
  size_t pos = magic.size();
  std::string_view cipher;
  if (!getString(*body, pos, cipher)) return false;
  return cipher != "none";
}

}  // namespace

std::string base64Encode(std::string_view bytes, bool pad) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(Error("illegal base64 data"));
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail(Error("illegal base64 data"));
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

std::string keyTypeOfBlob(std::string_view blob) {
  size_t pos = 0;
  std::string_view type;
  if (!getString(blob, pos, type)) return "";
  return std::string(type);
}

std::string PublicKey::fingerprint() const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  return "SHA256:" + base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
}

std::string PublicKey::base64() const { return base64Encode(blob); }

std::string appKeyComment(std::string_view host) {
  std::string out = "quorvel@";
  for (char c : host) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '@' || c == '-') {
      out += c;
    }
  }
  return out;
}

namespace {

Result<AppKey> loadAppKey(const std::string& dataDir, bool create) {
  const std::string keysDir = dataDir + "/keys";
  const std::string keyPath = keysDir + "/id_ed25519";
  auto pem = readFile(keyPath);
  if (create && !pem && isNotExist(pem.error())) pem = generateKey(keysDir, keyPath);
  if (!pem) return fail(Errorf("key.appKey", {pem.error()}));

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return fail(Errorf("key.appKeyCorrupt", {keyPath, Error("not a valid OpenSSH private key")}));
  }
  AppKey app{.signer = adopt(key), .publicLine = "", .path = keyPath};
  if (auto pub = readFile(keyPath + ".pub")) {
    app.publicLine = std::string(trimAscii(*pub));
  }
  if (app.publicLine.empty()) {
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
      app.publicLine = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
      ssh_string_free_char(b64);
    }
  }
  return app;
}

}  // namespace

Result<AppKey> LoadOrCreateAppKey(const std::string& dataDir) { return loadAppKey(dataDir, true); }

Result<AppKey> LoadAppKey(const std::string& dataDir) { return loadAppKey(dataDir, false); }

Result<Signer> LoadKeyFile(const std::string& pathIn) {
  std::string path = pathIn;
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    if (auto home = platform::homeDir()) path = *home + path.substr(1);
  }
  auto text = readFile(path);
  if (!text) return fail(Errorf("key.readFailed", {text.error()}));
  if (needsPassphrase(*text)) return fail(Errorf("key.passphrase"));
  ssh_key key = nullptr;
  // An empty passphrase and no prompt: an encrypted key we failed to recognise still fails here.
  if (ssh_pki_import_privkey_base64(text->c_str(), "", nullptr, nullptr, &key) != SSH_OK) {
    return fail(Errorf("key.notPrivate", {Error("no private key could be read from " + path)}));
  }
  return adopt(key);
}

}  // namespace qv::sshx
