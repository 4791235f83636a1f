// The app key, key files, and known_hosts reading and rewriting.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/sshd.h"
#include "sshx/known_hosts.h"
#include "sshx/remote.h"
#include "support/temp_dir.h"
#include "support/catalog.h"

namespace qv::sshx {
namespace {

using qv::testing::TempDir;

using qv::testing::keyOf;

// A path that cannot be read leaves the zeroed struct, so the result is 0 and matches none of the
// modes the tests expect.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type and the setuid, setgid and sticky bits: a regular file's 0100600 becomes
  // 0600.
  return st.st_mode & 0777;
}

// Calls LoadOrCreateAppKey three times on one folder: to create the pair, to load it, and to load
// it with the public file gone.
TEST(AppKey, CreatedOnceInOpenSSHFormatWithComment) {
  TempDir dir;
  auto key = LoadOrCreateAppKey(dir.path());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->path, dir / "keys/id_ed25519");
  EXPECT_EQ(modeOf(dir / "keys"), 0700u);
  EXPECT_EQ(modeOf(dir / "keys/id_ed25519"), 0600u);
  EXPECT_EQ(modeOf(dir / "keys/id_ed25519.pub"), 0644u);
  EXPECT_TRUE(key->publicLine.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA"));
  EXPECT_TRUE(readFile(dir / "keys/id_ed25519.pub")->ends_with("\n"));
  EXPECT_NE(key->publicLine.find(" quorvel@"), std::string::npos);

  // OpenSSH's own tool reads the private key and finds the same public key and comment.
  auto derived = peers::runCommand({"ssh-keygen", "-y", "-f", key->path});
  ASSERT_EQ(derived.status, 0) << derived.err;
  // publicLine carries no newline of its own, while ssh-keygen ends its output with one.
  EXPECT_EQ(derived.out, key->publicLine + "\n");

  // A second start loads the same key.
  auto again = LoadOrCreateAppKey(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicLine, key->publicLine);

  // Without the public file the line is derived from the private key.
  std::filesystem::remove(dir / "keys/id_ed25519.pub");
  auto derivedLine = LoadOrCreateAppKey(dir.path());
  ASSERT_TRUE(derivedLine);
  // The derived line is the prefix here, so it may stop before the comment but must not differ in
  // what it does contain.
  EXPECT_TRUE(key->publicLine.starts_with(derivedLine->publicLine));
}

// An unreadable key has to end in an error with the file's bytes left alone, because a fresh key
// would lock the user out wherever the old one is installed.
TEST(AppKey, CorruptKeyIsNeverReplaced) {
  TempDir dir;
  std::filesystem::create_directories(dir / "keys");
  ASSERT_TRUE(writeFileAtomic(dir / "keys/id_ed25519", "garbage", 0600));
  auto key = LoadOrCreateAppKey(dir.path());
  ASSERT_FALSE(key);
  EXPECT_EQ(keyOf(key.error()), "key.appKeyCorrupt");
  EXPECT_EQ(*readFile(dir / "keys/id_ed25519"), "garbage");
}

TEST(AppKey, CommentKeepsOnlySafeCharacters) {
  // The space is dropped and the dot stays. In the next case both UTF-8 bytes of the umlaut go,
  // leaving "bro", and an empty host name still yields the prefix.
  EXPECT_EQ(appKeyComment("my host.lan"), "quorvel@myhost.lan");
  EXPECT_EQ(appKeyComment("büro_PC-1"), "quorvel@bro_PC-1");
  EXPECT_EQ(appKeyComment(""), "quorvel@");
}

TEST(KeyFile, PassphraseMissingAndGarbage) {
  TempDir dir;
  ASSERT_EQ(peers::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", dir / "locked"}).status, 0);
  // The RSA key is written in the older PEM format, which marks encryption differently from the
  // OpenSSH format above; both must lead to the same passphrase error.
  ASSERT_EQ(peers::runCommand({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret", "-f",
                               dir / "locked_pem"}).status, 0);
  ASSERT_EQ(peers::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "plain"}).status, 0);
  ASSERT_TRUE(writeFileAtomic(dir / "junk", "not a key", 0600));
  EXPECT_EQ(keyOf(LoadKeyFile(dir / "locked").error()), "key.passphrase");
  EXPECT_EQ(keyOf(LoadKeyFile(dir / "locked_pem").error()), "key.passphrase");
  // A file that can be read but holds no key and a file that cannot be read are told apart.
  EXPECT_EQ(keyOf(LoadKeyFile(dir / "junk").error()), "key.notPrivate");
  EXPECT_EQ(keyOf(LoadKeyFile(dir / "missing").error()), "key.readFailed");
  EXPECT_TRUE(LoadKeyFile(dir / "plain"));
}

// Two different ed25519 keys; the tests below use one as the recorded key and the other as the key
// that differs from it.
const char* kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIAcUIS47SFVib3yJlqOwvcrX5PH+CxglMj9MWWZzgI2a";
const char* kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAIA4bKDVCT1xpdoOQnaq3xNHe6/gFEh8sOUZTYG16h5Sh";

// Takes the type from the blob itself, so the two fields cannot disagree. The argument must be
// valid base64.
PublicKey keyFrom(const char* b64) {
  auto blob = base64Decode(b64);
  return PublicKey{.type = keyTypeOfBlob(*blob), .blob = *blob};
}

TEST(KnownHosts, AddressesAndPatterns) {
  // Addr names the port even when it is 22, while hostPattern leaves 22 out and uses brackets only
  // for other ports, as known_hosts does.
  EXPECT_EQ(Addr("192.0.2.10", 22), "192.0.2.10:22");
  EXPECT_EQ(Addr("2001:db8::5", 22), "[2001:db8::5]:22");
  EXPECT_EQ(hostPattern("192.0.2.10", 22), "192.0.2.10");
  EXPECT_EQ(hostPattern("2001:db8::5", 22), "2001:db8::5");
  EXPECT_EQ(hostPattern("192.0.2.10", 2222), "[192.0.2.10]:2222");
  EXPECT_EQ(hostPattern("2001:db8::5", 2222), "[2001:db8::5]:2222");

  EXPECT_TRUE(hostListMatches("a.example,b.example", "b.example"));
  EXPECT_TRUE(hostListMatches("*.example", "Web.EXAMPLE"));
  // The negated pattern wins although "*.example" matches the same name.
  EXPECT_FALSE(hostListMatches("*.example,!web.example", "web.example"));
  // The brackets are literal characters here, not a set of characters as in a shell glob; only "?"
  // is a wildcard.
  EXPECT_TRUE(hostListMatches("[192.0.2.?]:2222", "[192.0.2.7]:2222"));
  EXPECT_FALSE(hostListMatches("192.0.2.7", "[192.0.2.7]:2222"));
}

TEST(KnownHosts, CheckDistinguishesUnknownChangedAndRevoked) {
  const PublicKey a = keyFrom(kKeyA), b = keyFrom(kKeyB);
  // Key A serves port 22 and key B port 2222. B also appears as a certificate authority and as
  // revoked for all hosts, so the checks below show which line decides.
  auto kh = KnownHosts::parse(std::string("# comment\n\n") +
                              "web.example,192.0.2.10 ssh-ed25519 " + kKeyA + " note\n"
                              "[192.0.2.10]:2222 ssh-ed25519 " + kKeyB + "\n"
                              "@cert-authority *.example ssh-ed25519 " + kKeyB + "\n"
                              "@revoked * ssh-ed25519 " + kKeyB + "\n");
  ASSERT_TRUE(kh) << kh.error().text();
  EXPECT_EQ(kh->check("192.0.2.10", 22, a), HostCheck::Accepted);
  EXPECT_EQ(kh->check("web.example", 22, a), HostCheck::Accepted);
  // Only the @cert-authority and @revoked lines match this name. Neither counts as a recorded host
  // key, so the answer is Unknown and not Changed.
  EXPECT_EQ(kh->check("other.example", 22, a), HostCheck::Unknown);
  EXPECT_EQ(kh->check("192.0.2.10", 2200, a), HostCheck::Unknown);
  // The line for port 2222 holds B, so offering A is a change, even though A is accepted for the
  // same host on port 22.
  EXPECT_EQ(kh->check("192.0.2.10", 2222, a), HostCheck::Changed);
  // B is the recorded key for this port, but the @revoked line takes precedence.
  EXPECT_EQ(kh->check("192.0.2.10", 2222, b), HostCheck::Revoked);
  EXPECT_EQ(kh->keyTypes("192.0.2.10", 22), std::vector<std::string>{"ssh-ed25519"});
  // The "@revoked *" line matches this name too, yet adds no key type.
  EXPECT_TRUE(kh->keyTypes("nowhere", 22).empty());

  // A missing key field, an unknown marker and bad base64 each fail the whole parse instead of
  // being skipped.
  for (const char* bad : {"host ssh-ed25519\n", "@unknown host ssh-ed25519 AAAA\n", "host ssh-ed25519 !!!!\n"}) {
    EXPECT_FALSE(KnownHosts::parse(bad)) << bad;
  }
  // An RSA host key can sign with SHA-2, so "ssh-rsa" expands to three algorithms, the stronger
  // ones first; the order of the given types is kept.
  EXPECT_EQ(hostKeyAlgorithms({"ssh-rsa", "ssh-ed25519"}), "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519");
}

TEST(KnownHosts, TrustReplacesEveryOldEntryOfTheAddressOnly) {
  TempDir dir;
  const std::string path = dir / "known_hosts";
  // A hashed line for [127.0.0.1]:2222 made by OpenSSH's own tool.
  ASSERT_TRUE(writeFileAtomic(dir / "hashed", std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kKeyA + "\n", 0600));
  ASSERT_EQ(peers::runCommand({"ssh-keygen", "-H", "-f", dir / "hashed"}).status, 0);
  const std::string hashed = *readFile(dir / "hashed");
  const std::string others = std::string("# keep me\n") + "other.example ssh-ed25519 " + kKeyB + "\n";
  // The address appears hashed, in a list with another name, and alone. The wildcard covers only
  // the bare host, that is port 22.
  ASSERT_TRUE(writeFileAtomic(path,
                              others + hashed + "[127.0.0.1]:2222,backup.example ssh-ed25519 " + kKeyA + "\n" +
                                  "127.0.0.* ssh-ed25519 " + kKeyA + "\n" + "[127.0.0.1]:2222 ssh-ed25519 " + kKeyA +
                                  "\n",
                              0600));
  auto hk = HostKeys::NewHostKeys(path);
  ASSERT_TRUE(hk);
  const std::string addr = Addr("127.0.0.1", 2222);
  // Even a correct fingerprint is refused while no key is pending for the address.
  EXPECT_EQ(keyOf((*hk)->Trust(addr, keyFrom(kKeyB).fingerprint()).error()), "hostkey.noPending");

  (*hk)->setPending(addr, keyFrom(kKeyB));
  std::string wrong = keyFrom(kKeyB).fingerprint();
  // Changes the last character to one that is sure to differ, whatever the fingerprint ends in.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(keyOf((*hk)->Trust(addr, wrong).error()), "hostkey.mismatch");
  // Succeeds without a new setPending, so the mismatch above left the pending key in place.
  ASSERT_TRUE((*hk)->Trust(addr, keyFrom(kKeyB).fingerprint()));

  const std::string text = *readFile(path);
  // The hashed and the plain line are gone, the shared line loses only this address, and the new
  // key is appended at the end.
  EXPECT_EQ(text, others + "backup.example ssh-ed25519 " + kKeyA + "\n" + "127.0.0.* ssh-ed25519 " + kKeyA + "\n" +
                      "[127.0.0.1]:2222 ssh-ed25519 " + kKeyB + "\n");
  auto kh = (*hk)->load();
  ASSERT_TRUE(kh);
  EXPECT_EQ(kh->check("127.0.0.1", 2222, keyFrom(kKeyA)), HostCheck::Changed);
  EXPECT_EQ(kh->check("127.0.0.1", 2222, keyFrom(kKeyB)), HostCheck::Accepted);
  EXPECT_EQ(kh->check("127.0.0.1", 22, keyFrom(kKeyA)), HostCheck::Accepted);  // the wildcard still serves port 22
  // A successful Trust uses up the pending key, so repeating it fails.
  EXPECT_EQ(keyOf((*hk)->Trust(addr, keyFrom(kKeyB).fingerprint()).error()), "hostkey.noPending");

  // Port 22: the bare host.
  (*hk)->setPending(Addr("2001:db8::5", 22), keyFrom(kKeyA));
  ASSERT_TRUE((*hk)->Trust(Addr("2001:db8::5", 22), keyFrom(kKeyA).fingerprint()));
  EXPECT_TRUE(readFile(path)->ends_with(std::string("2001:db8::5 ssh-ed25519 ") + kKeyA + "\n"));

  // A deleted file is not created again by Trust.
  std::filesystem::remove(path);
  // A missing file is an error, not an empty list that would make known hosts look new.
  EXPECT_EQ(keyOf((*hk)->load().error()), "hostkey.fileCorrupt");
  (*hk)->setPending(addr, keyFrom(kKeyA));
  // The key is pending and the fingerprint matches, so only the missing file can make this fail.
  EXPECT_FALSE((*hk)->Trust(addr, keyFrom(kKeyA).fingerprint()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Quoting, SingleQuoteRule) {
  EXPECT_EQ(shq(""), "''");
  EXPECT_EQ(shq("/var/www/my site"), "'/var/www/my site'");
  // A quote inside the text closes the quoted part, adds an escaped quote and opens a new part:
  // it's becomes 'it'\''s'.
  EXPECT_EQ(shq("it's"), "'it'\\''s'");
  EXPECT_EQ(shq("$(rm -rf /)`x`"), "'$(rm -rf /)`x`'");
}

}  // namespace
}  // namespace qv::sshx
