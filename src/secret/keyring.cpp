// The Secret Service through libsecret: one item per key in the default collection, found by
// the attributes service="Quorvel" and key=<key>.
//
// Two things keep a call from blocking the caller for long. Every call runs under a
// GCancellable that a watcher thread cancels when the call runs past its time, which covers a
// bus address that accepts a connection and never answers and a service that hangs. And the
// SecretService proxy is our own subclass whose prompt methods refuse at once: libsecret asks
// for a prompt when a collection is locked or has to be created, and a backup program that runs
// unattended must not put up an unlock dialog and wait for someone to answer it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "secret/secret.h"

namespace qv::secret {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "app.quorvel.Secret";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return s;
}

constexpr const char* kService = "Quorvel";

// --- A SecretService that never prompts -------------------------------------------------------

constexpr const char* kPromptRefused =
    "the keyring is locked or has no default collection, and Quorvel does not ask to unlock it";

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kPromptRefused);
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = g_task_new(self, cancellable, callback, userData);
  g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kPromptRefused);
  g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void noPromptClassInit(gpointer klass, gpointer) {
  auto* c = static_cast<SecretServiceClass*>(klass);
  c->prompt_sync = refusePromptSync;
  c->prompt_async = refusePromptAsync;
  c->prompt_finish = refusePromptFinish;
}

GType noPromptServiceType() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "QvNoPromptSecretService", sizeof(SecretServiceClass), noPromptClassInit,
      sizeof(SecretService), nullptr, GTypeFlags(0));
  return type;
}

// --- One call under a deadline ----------------------------------------------------------------

// Cancels `cancellable` when `timeout` passes before this object is destroyed.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([c = GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable))),
                 timeout](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, timeout, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(c.get());
        }) {}

 private:
  std::jthread thread_;
};

class Call {
 public:
  explicit Call(std::chrono::milliseconds timeout)
      : timeout_(timeout),
        cancellable_(g_cancellable_new()),
        deadline_(cancellable_.get(), timeout) {}

  GCancellable* cancellable() const { return cancellable_.get(); }

  // A proxy for the Secret Service with an open session, on the session bus.
  Result<GObjectPtr<SecretService>> open() {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), &raw));
    if (!bus) return fail(error("connect to the session bus", raw));
    // GLib ends the whole process when a message bus connection closes, unless told otherwise;
    // losing the keyring must not end a backup.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GObjectPtr<SecretService> service(secret_service_open_sync(
        noPromptServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable(), &raw));
    if (!service) return fail(error("open the secret service", raw));
    return service;
  }

  // The error for a failed step, which takes ownership of `raw`.
  Error error(std::string_view what, GError* raw) const {
    GErrorPtr e(raw);
    if (g_cancellable_is_cancelled(cancellable_.get())) {
      return Error(fmt::format("keyring: {}: no answer within {} ms", what, timeout_.count()));
    }
    return Error(fmt::format("keyring: {}: {}", what, e ? e->message : "unknown failure"));
  }

 private:
  std::chrono::milliseconds timeout_;
  GObjectPtr<GCancellable> cancellable_;
  Deadline deadline_;
};

// The attributes of the item of `key`. Keys are paths and ids, and the service only takes UTF-8
// text (an invalid key would make GLib abort), so other keys are refused here.
Result<std::unique_ptr<GHashTable, HashTableUnref>> attributes(const std::string& key) {
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    return fail(Error("keyring: the key is not UTF-8 text"));
  }
  return std::unique_ptr<GHashTable, HashTableUnref>(
      secret_attributes_build(&schema(), "service", kService, "key", key.c_str(), nullptr));
}

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<std::optional<std::string>> lookup(const std::string& key) override {
    auto attrs = attributes(key);
    if (!attrs) return fail(attrs.error());
    Call call(timeout_);
    auto service = call.open();
    if (!service) return fail(service.error());
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_service_lookup_sync(
        service->get(), &schema(), attrs->get(), call.cancellable(), &raw));
    if (raw != nullptr) return fail(call.error("read", raw));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> store(const std::string& key, const std::string& value) override {
    auto attrs = attributes(key);
    if (!attrs) return fail(attrs.error());
    Call call(timeout_);
    auto service = call.open();
    if (!service) return fail(service.error());
    std::unique_ptr<SecretValue, SecretValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label = std::string(kService) + ":" + key;
    GError* raw = nullptr;
    if (!secret_service_store_sync(service->get(), &schema(), attrs->get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                   call.cancellable(), &raw)) {
      return fail(call.error("write", raw));
    }
    return ok();
  }

  Result<void> remove(const std::string& key) override {
    auto attrs = attributes(key);
    if (!attrs) return fail(attrs.error());
    Call call(timeout_);
    auto service = call.open();
    if (!service) return fail(service.error());
    GError* raw = nullptr;
    if (!secret_service_clear_sync(service->get(), &schema(), attrs->get(), call.cancellable(), &raw) &&
        raw != nullptr) {
      return fail(call.error("delete", raw));
    }
    return ok();
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Keyring> secretServiceKeyring(std::chrono::milliseconds callTimeout) {
  return std::make_shared<SecretServiceKeyring>(callTimeout);
}

}  // namespace qv::secret
