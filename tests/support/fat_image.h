// A small FAT or exFAT file system in an image file, mounted through a loop device: a disk made
// for Windows, as a working copy on a USB stick would be. Mounting needs root and a kernel or FUSE
// driver; where neither is there, `error()` says why and the test skips.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace qv::testing {

class FatImage {
 public:
  // Makes `dir`/disk.img and mounts it on `dir`/mnt: kernel FAT first, then kernel exFAT, then
  // exFAT through FUSE.
  explicit FatImage(const std::string& dir) : dir_(dir), mnt_(dir + "/mnt") {
    if (::geteuid() != 0) {
      error_ = "mounting an image needs root";
      return;
    }
    std::filesystem::create_directories(mnt_);
    const std::string img = dir + "/disk.img";
    struct Way {
      const char* mkfs;
      const char* type;
    };
    for (const Way& w : {Way{"mkfs.vfat", "vfat"}, Way{"mkfs.exfat", "exfat"}, Way{"mkfs.exfat", "exfat-fuse"}}) {
      const std::string mkfs = tool(w.mkfs);
      if (mkfs.empty()) {
        error_ += std::string(w.mkfs) + " is not installed; ";
        continue;
      }
      std::error_code ec;
      std::filesystem::remove(img, ec);
      { std::ofstream(img, std::ios::binary); }
      std::filesystem::resize_file(img, 32 << 20, ec);
      if (ec) {
        error_ += "cannot make the image: " + ec.message() + "; ";
        continue;
      }
      auto fs = runProgram(mkfs, {img}, {}, dir);
      if (fs.status != 0) {
        error_ += std::string(w.mkfs) + " failed: " + fs.err + "; ";
        continue;
      }
      auto mounted = runProgram(tool("mount"), {"-t", w.type, "-o", "loop", img, mnt_}, {}, dir);
      if (mounted.status == 0) {
        type_ = w.type;
        return;
      }
      error_ += std::string("mount -t ") + w.type + ": " + mounted.err + "; ";
    }
  }
  ~FatImage() {
    if (!type_.empty()) runProgram(tool("umount"), {mnt_}, {}, dir_);
  }
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;

  bool mounted() const { return !type_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& type() const { return type_; }
  const std::string& path() const { return mnt_; }

 private:
  static std::string tool(const std::string& name) {
    for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
      if (::access((d + name).c_str(), X_OK) == 0) return d + name;
    }
    return {};
  }

  std::string dir_, mnt_, type_, error_;
};

}  // namespace qv::testing
