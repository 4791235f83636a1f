// SetupService: the read-only access wizard's operations. Inspect shows what the setup would do;
// Apply logs in once as an administrator, makes the account "quorvel" (and a read-only MySQL
// user), checks that it really reads every site folder and dumps every database, and only then
// switches the server and its projects to it in one save; Undo removes it and restores the
// earlier login. Every step of Apply and Undo reaches the page as a "setup:log" event.
//
// The service starts no threads of its own: each operation runs on the dispatcher's call thread
// with a context below the root, so the dispatcher's join at shutdown covers it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/server_service.h"
#include "backup/backup.h"
#include "core/context.h"
#include "setup/setup.h"
#include "store/store.h"

namespace qv::app {

// The payload of "setup:log". Only one Apply or Undo runs per server at a time, so the server
// tells whose line it is.
struct SetupLine {
  using JsonRecord = void;
  backup::LogLevel Level = backup::LogLevel::Info;  // Info, OK or Error
  std::string Text;
  std::string ServerID;
};
template <class V, class R>
  requires store::RecordOf<R, SetupLine>
void visitFields(V& v, R& r) {
  v("level", r.Level);
  v("text", r.Text);
  v("serverId", r.ServerID);
}

inline constexpr auto kInspectTimeout = std::chrono::seconds(120);
inline constexpr auto kSetupTimeout = std::chrono::seconds(600);

// A dotenv path joined to the site folder: "/…" and "~…" stand alone, else the folder without
// trailing slashes, "/", and the path without a leading "./".
std::string joinRemotePath(std::string_view root, std::string_view path);

class SetupService {
 public:
  SetupService(std::shared_ptr<store::Store> st, std::shared_ptr<ServerService> servers, std::string keyLine,
               EventSender emit);

  Result<setup::Report> Inspect(const Context& ctx, const std::string& id, const std::string& login,
                                const std::string& password);
  // `dbServer` is the database server ("host:port", as the report's dbHost and dbPort name it)
  // that the user confirmed for the MySQL administrator's login; a remote one that differs from
  // the server the call would reach is refused before any password is sent. `skipCertCheck`:
  // the user chose not to check that server's certificate.
  Result<store::Server> Apply(const Context& ctx, const std::string& id, const std::string& login,
                              const std::string& password, const std::string& mysqlLogin,
                              const std::string& mysqlPassword, const std::string& dbServer = "",
                              bool skipCertCheck = false);
  Result<store::Server> Undo(const Context& ctx, const std::string& id, const std::string& login,
                             const std::string& password, const std::string& mysqlLogin,
                             const std::string& mysqlPassword, const std::string& dbServer = "",
                             bool skipCertCheck = false);

  // The server's projects as the setup sees them.
  std::vector<setup::Project> projects(const store::Server& s) const;

 private:
  class Call;
  struct Inspected {
    setup::Admin admin;
    setup::Report report;
  };
  Result<Inspected> inspect(const Context& ctx, const std::string& login, const std::string& password,
                            const store::Server& s);
  Result<void> verify(const Context& ctx, Call& call, const std::vector<setup::Project>& ps, const store::Server& s,
                      bool localDB);
  // Archive copies kept on the server log in with its login, which a setup changes.
  Result<void> noCopiesOn(const store::Server& s) const;

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<ServerService> servers_;
  const std::string keyLine_;
  EventSender emit_;

  std::mutex mu_;
  std::set<std::string> busy_;  // servers with an Apply or Undo in progress
};

}  // namespace qv::app
