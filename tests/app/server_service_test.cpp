// The server service against a real sshd: checks, host-key confirmation, key installation.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/server_service.h"
#include "core/file.h"
#include "core/json.h"
#include "i18n/catalog.h"
#include "peers/sshd.h"
#include "support/sshd_suite.h"
#include "support/temp_dir.h"
#include "support/catalog.h"

namespace qv::app {
namespace {

using qv::testing::TempDir;

using qv::testing::keyOf;

// Checks how the probe output is parsed, then takes ServerService through the life of a server
// record. The steps build on each other: Test() meets an unknown host key, TrustHostKey() confirms
// the fingerprint it reported, InstallKey() uses the password to put the app key on the server,
// and only then does Test() succeed. The outcome of a check comes back in the result and is also
// kept in the store, so the tests look at both. Problems found while connecting are results with a
// status, while wrong input is an error with a key.
TEST(Probe, ParsesSystemHostAndTools) {
  Probe p = parseProbe("os=Linux 6.1.0 x86_64\nhost=web1\ndistro=Debian GNU/Linux 12 (bookworm)\n"
                       "tool=mysqldump:0\ntool=mariadb-dump:1\nnoise\nunknown=x\ntool=tar:1\n");
  // The distribution goes before the kernel line. Without a distro line, as in the last check
  // here, the system is the os value alone.
  EXPECT_EQ(p.System, "Debian GNU/Linux 12 (bookworm) \u00b7 Linux 6.1.0 x86_64");
  EXPECT_EQ(p.Hostname, "web1");
  // The noise and unknown lines are skipped, and the tools keep their input order.
  ASSERT_EQ(p.Tools.size(), 3u);
  EXPECT_EQ(p.Tools[1].Name, "mariadb-dump");
  EXPECT_TRUE(p.Tools[1].Found);
  EXPECT_FALSE(p.Tools[0].Found);
  // When a field is repeated, the last value wins.
  EXPECT_EQ(parseProbe("os=Linux 5.4 aarch64\nos=Linux 6.0 aarch64\n").System, "Linux 6.0 aarch64");
}

TEST(Probe, Capitalize) {
  EXPECT_EQ(capitalize("connected"), "Connected");
  // The first letter takes two bytes in UTF-8, so changing a single byte would not do.
  EXPECT_EQ(capitalize("сервер"), "Сервер");
  EXPECT_EQ(capitalize(""), "");
  // A byte that cannot start a UTF-8 character is left as it is. The literal is split because a, b
  // and c are hex digits and would otherwise be read as part of the \x escape.
  EXPECT_EQ(capitalize("\xff" "abc"), "\xff" "abc");
  EXPECT_EQ(capitalize("1 file"), "1 file");
}

// Gives each test its own data folder and a saved server that points at the running sshd, with a
// host key nobody has confirmed yet.
class ServerServiceTest : public qv::testing::SshdSuite {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    // A failed ASSERT in the base SetUp() returns only from that function. Without this check the
    // code below would go on to use an sshd_ that may not exist.
    if (HasFatalFailure()) return;
    i18n::setLang("en");
    st_ = *store::Store::Open(dir_.path());
    auto hk = sshx::HostKeys::NewHostKeys(dir_ / "known_hosts");
    auto key = sshx::LoadOrCreateAppKey(dir_.path());
    ASSERT_TRUE(hk && key);
    key_ = *key;
    // The service shares st_ with the test, so what it saves can be read back directly from the
    // store.
    svc_ = std::make_unique<ServerService>(st_, *hk, *key);
    store::Server s;
    s.Host = sshd_->host();
    s.Port = sshd_->port();
    s.User = peers::Sshd::kUser;
    // The saved copy is kept because the tests address the server by its ID.
    server_ = *svc_->Save(s);
  }
  // The language is process-wide, so the English set above must not stay behind.
  void TearDown() override { i18n::setLang("ru"); }

  // Declared first and so destroyed last, after the store and the service that work in this
  // folder.
  TempDir dir_;
  std::shared_ptr<store::Store> st_;
  sshx::AppKey key_;
  std::unique_ptr<ServerService> svc_;
  store::Server server_;
};

TEST_F(ServerServiceTest, FirstCheckConfirmationAndKeyInstallation) {
  const std::string authorized = sshd_->userHome() + "/.ssh/authorized_keys";
  auto first = svc_->Test(Context::background(), server_.ID);
  // An unconfirmed host key is not an error: the call succeeds and the status tells what to do
  // next.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "hostkey_unknown");
  EXPECT_EQ(first->Message, "New server: confirm the key fingerprint");
  EXPECT_EQ(first->Fingerprint, sshd_->hostKeyFingerprint());
  EXPECT_EQ(first->KeyType, "ssh-ed25519");
  // An absent list means that the tools were not looked for, which differs from a list of tools
  // not found.
  EXPECT_FALSE(first->Tools.has_value());
  EXPECT_EQ(first->Server.Check->Status, store::CheckStatus::Warning);
  EXPECT_EQ(st_->Server(server_.ID)->Check->Status, store::CheckStatus::Warning);

  // Installing before the key is confirmed gives the same answer and installs nothing.
  auto early = svc_->InstallKey(Context::background(), server_.ID, peers::Sshd::kPassword);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Status, "hostkey_unknown");
  EXPECT_FALSE(std::filesystem::exists(authorized));

  std::string wrong = first->Fingerprint;
  // Changes only the last character, and picks y if it is already x, so the fingerprint is certain
  // to differ.
  wrong.back() = wrong.back() == 'x' ? 'y' : 'x';
  EXPECT_EQ(keyOf(svc_->TrustHostKey(Context::background(), server_.ID, wrong).error()), "hostkey.mismatch");
  // Confirming the key also runs a new check, which now gets past the host key and stops at the
  // login.
  auto trusted = svc_->TrustHostKey(Context::background(), server_.ID, first->Fingerprint);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->Status, "auth_failed");  // the app key is not on the server yet
  EXPECT_EQ(trusted->Server.Check->Status, store::CheckStatus::Error);

  // A wrong password is an error and leaves the record alone.
  const auto before = json::dump(json::encode(*st_->Server(server_.ID)));
  auto bad = svc_->InstallKey(Context::background(), server_.ID, "not-the-password");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), std::string("the server rejected the password: it is wrong or password login is "
                                            "disabled for user ") + peers::Sshd::kUser);
  // Comparing the whole record as JSON also shows that the stored check was not touched.
  EXPECT_EQ(json::dump(json::encode(*st_->Server(server_.ID))), before);
  EXPECT_EQ(keyOf(svc_->InstallKey(Context::background(), server_.ID, "").error()), "install.noPassword");

  auto installed = svc_->InstallKey(Context::background(), server_.ID, peers::Sshd::kPassword);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->Status, "ok") << installed->Message;
  ASSERT_TRUE(svc_->InstallKey(Context::background(), server_.ID, peers::Sshd::kPassword));
  // The second installation succeeds without adding a duplicate: the file holds exactly one line.
  EXPECT_EQ(*readFile(authorized), key_.publicLine + "\n");

  auto ok = svc_->Test(Context::background(), server_.ID);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "ok");
  EXPECT_EQ(ok->Message, "Connected in " + std::to_string(ok->LatencyMs) + " ms");
  EXPECT_FALSE(ok->System.empty());
  EXPECT_NE(ok->System.find("Linux"), std::string::npos);
  EXPECT_FALSE(ok->Hostname.empty());
  ASSERT_TRUE(ok->Tools.has_value());
  std::vector<std::string> names;
  for (const auto& t : *ok->Tools) names.push_back(t.Name);
  // Checks only the names and their order. Which tools are found depends on the machine that runs
  // the test.
  EXPECT_EQ(names, (std::vector<std::string>{"mysqldump", "mariadb-dump", "tar", "gzip", "docker"}));
  EXPECT_EQ(ok->Server.Check->Status, store::CheckStatus::OK);
  EXPECT_EQ(ok->Server.Check->System, ok->System);

  // The key changes: backups and setup are refused with their own texts.
  ASSERT_TRUE(sshd_->swapHostKey());
  auto runDial = svc_->dial(Context::background(), *st_->Server(server_.ID));
  ASSERT_FALSE(runDial);
  // The two dials meet the same changed key but report it differently: the run names the change,
  // while the admin dial says that the key is not trusted.
  EXPECT_EQ(keyOf(runDial.error()), "test.hostkeyChanged");
  auto adminDial = svc_->dialAdmin(Context::background(), "root", "x", *st_->Server(server_.ID));
  EXPECT_EQ(keyOf(adminDial.error()), "run.hostkeyNotTrusted");
  auto changed = svc_->Test(Context::background(), server_.ID);
  EXPECT_EQ(changed->Status, "hostkey_changed");
  // A changed key is stored as a warning, like an unknown one, whereas the refused login above was
  // an error.
  EXPECT_EQ(changed->Server.Check->Status, store::CheckStatus::Warning);
}

TEST_F(ServerServiceTest, KeyFileProblemsAndUnknownServers) {
  store::Server s = server_;
  s.AuthType = "keyfile";
  s.KeyPath = dir_ / "missing_key";
  s = *svc_->Save(s);
  auto r = svc_->Test(Context::background(), s.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "error");
  // Only the start is compared, since the rest gives the cause and the path of the temporary
  // folder.
  EXPECT_TRUE(r->Message.starts_with("Could not read the key file: ")) << r->Message;
  EXPECT_EQ(st_->Server(s.ID)->Check->Status, store::CheckStatus::Error);
  // Installing applies only to servers that log in with the app key, so this one is refused
  // whatever the password.
  EXPECT_EQ(keyOf(svc_->InstallKey(Context::background(), s.ID, "pw").error()), "install.onlyAppKey");

  EXPECT_EQ(keyOf(svc_->Test(Context::background(), "0000000000000000").error()), "store.serverNotFound");
  // No check in this test has got as far as a host key, so there is no fingerprint to confirm. A
  // mismatch, as in the test above, needs a pending one.
  EXPECT_EQ(keyOf(svc_->TrustHostKey(Context::background(), server_.ID, "SHA256:x").error()), "hostkey.noPending");
}

TEST_F(ServerServiceTest, UnreachableServerIsAResultNotAnError) {
  store::Server s = server_;
  // Nothing is expected to listen on port 1 of the test host, so the connection is refused at
  // once.
  s.Port = 1;
  s = *svc_->Save(s);
  auto r = svc_->Test(Context::background(), s.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "error");
  EXPECT_EQ(r->Message, "Connection refused: SSH is not running on this port");
  // The latency stays 0 because no connection was made.
  EXPECT_EQ(r->LatencyMs, 0);
}

}  // namespace
}  // namespace qv::app
