#include "app/startup.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qv::app {

bool TakeHiddenRestart(const std::string& dataDir, Time now) {
  const std::string path = dataDir + "/" + kRestartHiddenFile;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  unlink(path.c_str());
  const Time written = Time::local(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  return now - written < std::chrono::seconds(600);
}

}  // namespace qv::app
