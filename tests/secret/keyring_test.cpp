// System against a real Secret Service: gnome-keyring on a private session bus, started for
// each test by with_keyring.sh. What the store wrote is checked over a D-Bus connection of the
// test's own, without libsecret.
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "secret/secret.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qv::secret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";

struct Item {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::optional<std::string> secret;  // nothing while the item is locked
};

GVariant* bytes(std::string_view s) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

// The keyring as seen over a private connection to the session bus.
class Probe {
 public:
  Probe() {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (address == nullptr) {
      problem = std::string("no session bus: ") + e->message;
      g_error_free(e);
      return;
    }
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (conn_ == nullptr) {
      problem = std::string("cannot connect to the session bus: ") + e->message;
      g_error_free(e);
      return;
    }
    // A plain session: secrets travel unencrypted over this private test connection.
    GVariant* r = call(kServicePath, kServiceIface, "OpenSession",
                       g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (r == nullptr) return;
    const gchar* session = nullptr;
    g_variant_get_child(r, 1, "&o", &session);
    session_ = session;
    g_variant_unref(r);

    collection_ = defaultCollection();
    if (collection_.empty()) {
      problem = "the keyring has no default collection";
    } else if (locked()) {
      problem = "the default collection is locked";
    }
  }
  ~Probe() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Empty when the keyring is there, unlocked and has a default collection.
  std::string problem;

  std::vector<Item> items(const std::string& key) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", "Quorvel");
    g_variant_builder_add(&attrs, "{ss}", "key", key.c_str());
    GVariant* r = call(kServicePath, kServiceIface, "SearchItems", g_variant_new("(a{ss})", &attrs),
                       "(aoao)");
    std::vector<Item> out;
    if (r == nullptr) return out;
    for (int locked = 0; locked < 2; ++locked) {
      GVariantIter* it = nullptr;
      g_variant_get_child(r, locked, "ao", &it);
      const gchar* path = nullptr;
      while (g_variant_iter_next(it, "&o", &path)) out.push_back(item(path, locked == 1));
      g_variant_iter_free(it);
    }
    g_variant_unref(r);
    return out;
  }

  void lock() {
    const gchar* paths[] = {collection_.c_str(), nullptr};
    GVariant* r = call(kServicePath, kServiceIface, "Lock",
                       g_variant_new("(^ao)", const_cast<gchar**>(paths)), "(aoo)");
    if (r != nullptr) g_variant_unref(r);
  }

  // gnome-keyring's own way to unlock with the password, without a prompt.
  void unlock(const std::string& password) {
    GVariant* secret =
        g_variant_new("(o@ay@ays)", session_.c_str(), bytes(""), bytes(password), "text/plain");
    GVariant* r = call(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                       "UnlockWithMasterPassword",
                       g_variant_new("(o@(oayays))", collection_.c_str(), secret), "()");
    if (r != nullptr) g_variant_unref(r);
  }

  bool locked() {
    GVariant* r = call(collection_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (r == nullptr) return false;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const bool out = g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

 private:
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, kBusName, path, iface, method, args,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, &e);
    if (r == nullptr) {
      problem = std::string(method) + ": " + e->message;
      ADD_FAILURE() << "keyring probe: " << problem;
      g_error_free(e);
    }
    return r;
  }

  std::string defaultCollection() {
    GVariant* r =
        call(kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (r == nullptr) return "";
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    std::string out = std::string(path) == "/" ? "" : path;
    g_variant_unref(r);
    return out;
  }

  GVariant* property(const char* path, const char* name) {
    GVariant* r = call(path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), "(v)");
    if (r == nullptr) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  Item item(const char* path, bool locked) {
    Item out;
    if (GVariant* label = property(path, "Label")) {
      out.label = g_variant_get_string(label, nullptr);
      g_variant_unref(label);
    }
    if (GVariant* attrs = property(path, "Attributes")) {
      GVariantIter it;
      g_variant_iter_init(&it, attrs);
      const gchar* k = nullptr;
      const gchar* v = nullptr;
      while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out.attributes[k] = v;
      g_variant_unref(attrs);
    }
    if (!locked) {
      GVariant* r = call(path, "org.freedesktop.Secret.Item", "GetSecret",
                         g_variant_new("(o)", session_.c_str()), "((oayays))");
      if (r != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(r, "((o@ay@ays))", nullptr, nullptr, &value, nullptr);
        gsize n = 0;
        const void* data = g_variant_get_fixed_array(value, &n, 1);
        out.secret = std::string(static_cast<const char*>(data), n);
        g_variant_unref(value);
        g_variant_unref(r);
      }
    }
    return out;
  }

  GDBusConnection* conn_ = nullptr;
  std::string session_;
  std::string collection_;
};

// Every test needs the keyring that with_keyring.sh starts; without it the test fails.
class SecretKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no session bus: run this program through ctest or tests/secret/with_keyring.sh";
    ASSERT_EQ(probe_.problem, "") << "the test keyring is not usable";
  }

  TempDir dir_;
  Probe probe_;
};

// Takes the session bus away from this process for a while.
class NoSessionBus {
 public:
  NoSessionBus()
      : bus_("DBUS_SESSION_BUS_ADDRESS", nullptr),
        runtime_("XDG_RUNTIME_DIR", runtimeDir_.path().c_str()),
        display_("DISPLAY", nullptr) {}

 private:
  TempDir runtimeDir_;
  ScopedEnv bus_, runtime_, display_;
};

TEST_F(SecretKeyring, ValuesComeBackExactly) {
  System store(dir_.path());
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  for (const Case& c : {
           Case{"white space is kept", "copy:1111", "  spaced secret\n"},
           Case{"empty value", "copy:2222", ""},
           Case{"Unicode", "archive:/home/anna/Архив", "пароль 🔑 ü"},
           Case{"longest value the keyring takes", "copy:3333:s3",
                std::string(kMaxKeyringValue, 'k')},
       }) {
    ASSERT_TRUE(store.Set(c.key, c.value)) << c.name;
    EXPECT_EQ(store.Where(c.key), "keychain") << c.name;
    auto got = store.Get(c.key);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.value) << c.name;

    // One item in the default collection, in the shape other tools and later versions find.
    auto items = probe_.items(c.key);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].label, "Quorvel:" + c.key) << c.name;
    EXPECT_EQ(items[0].attributes, (std::map<std::string, std::string>{
                                       {"service", "Quorvel"},
                                       {"key", c.key},
                                       {"xdg:schema", "app.quorvel.Secret"},
                                   }))
        << c.name;
    EXPECT_EQ(items[0].secret, c.value) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "secrets"));  // nothing went to a file

  // Not stored: "not found" at once, without the pauses that follow failures.
  const auto start = Clock::now();
  auto missing = store.Get("copy:never");
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotFound)) << missing.error().text();
}

TEST_F(SecretKeyring, WritesReplaceTheItemAndOlderFiles) {
  File files(dir_.path());
  ASSERT_TRUE(files.Set("telegram:bot", "old token from a file"));
  ASSERT_TRUE(files.Set("copy:abc", "another key's file"));
  System store(dir_.path());
  ASSERT_EQ(store.Where("telegram:bot"), "file");

  ASSERT_TRUE(store.Set("telegram:bot", "first"));
  ASSERT_TRUE(store.Set("telegram:bot", "second"));
  EXPECT_EQ(store.Where("telegram:bot"), "keychain");
  auto notInFile = files.Get("telegram:bot");
  ASSERT_FALSE(notInFile);
  EXPECT_TRUE(is(notInFile.error(), ErrNotFound));
  EXPECT_EQ(*files.Get("copy:abc"), "another key's file");

  EXPECT_EQ(*store.Get("telegram:bot"), "second");
  auto items = probe_.items("telegram:bot");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "second");
  // A key that differs only in case is another item.
  ASSERT_TRUE(store.Set("Telegram:bot", "third"));
  EXPECT_EQ(*store.Get("telegram:bot"), "second");
  EXPECT_EQ(*store.Get("Telegram:bot"), "third");
}

TEST_F(SecretKeyring, LongValueGoesToTheFile) {
  System store(dir_.path());
  const std::string value(kMaxKeyringValue + 1, 'x');
  // An older value in the keyring must not hide the newer one in the file.
  ASSERT_TRUE(store.Set("copy:big", "old short value"));
  ASSERT_EQ(probe_.items("copy:big").size(), 1u);
  ASSERT_TRUE(store.Set("copy:big", value));
  EXPECT_EQ(store.Where("copy:big"), "file");
  EXPECT_TRUE(probe_.items("copy:big").empty());
  EXPECT_EQ(*File(dir_.path()).Get("copy:big"), value);
  EXPECT_EQ(*store.Get("copy:big"), value);
}

TEST_F(SecretKeyring, LockedKeyringIsAFailureNotAPrompt) {
  const char* password = std::getenv("QV_TEST_KEYRING_PASSWORD");
  ASSERT_NE(password, nullptr) << "with_keyring.sh sets the test keyring's password";
  System store(dir_.path());
  const std::string key = "copy:locked";
  ASSERT_TRUE(store.Set(key, "in the keyring"));
  probe_.lock();
  ASSERT_TRUE(probe_.locked());

  // Reading the locked item asks no one to unlock it: three failed reads and their pauses
  // (1.2 s), and with no file the secret is not found.
  auto start = Clock::now();
  auto got = store.Get(key);
  auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrNotFound)) << got.error().text();
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 5s);

  // Writing does not prompt either: the value goes to the file, which then answers reads at
  // once, without asking the keyring.
  start = Clock::now();
  ASSERT_TRUE(store.Set(key, "while locked"));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(store.Where(key), "file");
  start = Clock::now();
  got = store.Get(key);
  took = Clock::now() - start;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "while locked");
  EXPECT_LT(took, 1s);

  // Unlocked again, the keyring's older item (if it could not be removed) does not answer;
  // the next write goes to the keyring and the file is gone.
  probe_.unlock(password);
  ASSERT_FALSE(probe_.locked());
  EXPECT_EQ(*store.Get(key), "while locked");
  ASSERT_TRUE(store.Set(key, "after unlocking"));
  EXPECT_EQ(store.Where(key), "keychain");
  EXPECT_EQ(*store.Get(key), "after unlocking");
  auto items = probe_.items(key);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "after unlocking");
}

TEST_F(SecretKeyring, LosingTheBusFallsBackAndRecovers) {
  System store(dir_.path());
  ASSERT_TRUE(store.Set("copy:outage", "before"));  // the store has used the bus already
  ASSERT_EQ(store.Where("copy:outage"), "keychain");
  {
    NoSessionBus gone;
    ASSERT_TRUE(store.Set("copy:outage", "during"));
    EXPECT_EQ(store.Where("copy:outage"), "file");
    EXPECT_EQ(*File(dir_.path()).Get("copy:outage"), "during");
    EXPECT_EQ(*store.Get("copy:outage"), "during");
  }
  // The bus is back with the older item still there: the newer value in the file answers.
  EXPECT_EQ(probe_.items("copy:outage").at(0).secret, "before");
  EXPECT_EQ(*store.Get("copy:outage"), "during");
  ASSERT_TRUE(store.Set("copy:outage", "after"));
  EXPECT_EQ(store.Where("copy:outage"), "keychain");
  EXPECT_EQ(*store.Get("copy:outage"), "after");
}

}  // namespace
}  // namespace qv::secret
