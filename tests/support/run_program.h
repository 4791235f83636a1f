// Runs a program to its end with extra environment variables and captures what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Lays the caller's variables over the inherited environment, turns the texts into the
// null-terminated arrays that a spawn takes, then starts the program and blocks until it ends.
// Output goes through two files in the work folder, read back only after the wait, so a program
// that prints a lot cannot stall on a full pipe. Runs that overlap in time need separate work
// folders, because the file names are fixed.
extern char** environ;

namespace qv::testing {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// This process's environment with `env` laid over it, as "NAME=value" texts.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // The first '=' splits the entry, so "A=b=c" gives the name "A" and the value "b=c"; an entry
    // without one is dropped.
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Pointers into `strings`, ended by a null pointer, as exec wants them.
inline std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers refer to the strings' own buffers, so `strings` must outlive the result and stay
  // unchanged while it is in use.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env,
                                const std::string& workDir) {
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> envp = pointersTo(envStrings);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argStrings);

  const std::string outPath = workDir + "/.stdout", errPath = workDir + "/.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Spawn actions run in the order added: the output files are opened before the folder changes,
  // so a relative workDir names the same files here and in the reads below.
  posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  ProgramResult r;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    // A failed spawn skips this wait and also leaves the status at -1.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

}  // namespace qv::testing
