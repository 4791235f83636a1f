// A real MariaDB server for tests: mariadbd on 127.0.0.1 on a free port with a fresh data folder
// and its own socket, grants enforced, root reachable without a password over the socket only.
// Tests start and stop it themselves.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "core/error.h"

namespace qv::peers {

class MariaDB {
 public:
  // Starts a server. Fails (never skips) when it cannot be installed or started.
  static Result<std::unique_ptr<MariaDB>> start();
  struct Options {
    std::string host = "127.0.0.1";  // the TCP address it listens on
    std::string socket;              // empty: a socket in its own folder
  };
  // With `socket` set to the system's default socket, a plain `mysql` as root reaches it; a
  // socket that another server already answers on is a failure.
  static Result<std::unique_ptr<MariaDB>> start(const Options& o);
  ~MariaDB();
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  // What the server logged so far.
  std::string log() const;

  // Runs statements as root (in `db` when given; DELIMITER works) and returns the result rows,
  // tab-separated, one a line, without column names.
  Result<std::string> sql(const std::string& statements, const std::string& db = "") const;
  // Creates `db` in utf8mb4 and the login `user`@'%' with every right on it.
  Result<void> createDatabase(const std::string& db, const std::string& user, const std::string& password) const;
  // CHECKSUM TABLE of every base table of `db`: table name to checksum.
  Result<std::map<std::string, std::string>> checksums(const std::string& db) const;

  // A root session that runs `statements` and then stays connected, keeping its locks, until the
  // object ends, e.g. to make a client wait for a table lock.
  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

   private:
    friend class MariaDB;
    Session() = default;
    const MariaDB* server_ = nullptr;
    std::string tag_;
    pid_t pid_ = -1;
  };
  Result<std::unique_ptr<Session>> hold(const std::string& statements, const std::string& db) const;

 private:
  MariaDB() = default;
  Result<void> launch();
  void stop();

  std::string dir_;
  std::string host_ = "127.0.0.1";
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// `name` in backticks for SQL text; `value` in single quotes.
std::string sqlName(const std::string& name);
std::string sqlText(const std::string& value);

}  // namespace qv::peers
