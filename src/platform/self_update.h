// The new program file of a self-update, staged beside the running executable. On Windows the
// executable's folder and a temporary name in it; on Linux the file /proc/self/exe names.
//
// The staged file is created exclusively (never through a symbolic link) with the executable's
// permissions minus the set-ID bits, written in order, synced and closed; it is deleted when
// its owner goes without having handed it on, so a failed or cancelled update leaves nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::platform {

// The executable's folder refuses new files (permissions, a read-only file system).
inline const ErrorId ErrNoWrite{"update: no permission to write to the program's folder"};

// The running program's file, read once per process.
Result<std::string> executablePath();

class StagedFile {
 public:
  // A new, empty file ".~qvtmp-<12 hex digits>" in the folder of `exePath`, with the mode of
  // `exePath` without set-ID bits. ErrNoWrite when the folder refuses it.
  static Result<StagedFile> create(const std::string& exePath);

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();  // deletes the file unless release() was called

  // Appends to the file (the whole of `data`, or an error).
  Result<void> write(std::string_view data);
  // Syncs and closes the file; nothing can be written afterwards.
  Result<void> finish();
  // Deletes the file now.
  void discard();
  // Hands the file on: it is no longer deleted by this object. Returns its path.
  std::string release();

  const std::string& path() const { return path_; }
  int64_t written() const { return written_; }

 private:
  StagedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  int64_t written_ = 0;
};

}  // namespace qv::platform
