/*
 * Gives a test a small file system that it can fill or turn read-only without touching the
 * machine's real disks. The constructor does the mounting and keeps errno in error_ when a step
 * fails; why() and refused() read it there, and the destructor unmounts just what was mounted.
 */
#include "tests/e2e/tmpfs_mount.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {

TmpfsMount::TmpfsMount(const std::string& path, const std::string& size)
    : path_(path), size_(size) {
  // The new namespace starts as a copy whose mounts may still be shared; making them private first
  // keeps the tmpfs from spreading back to the machine.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = errno;
    return;
  }
  if (mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size_ + ",mode=755").c_str()) != 0) {
    error_ = errno;
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) {
    umount2(path_.c_str(), MNT_DETACH);
  }
}

std::string TmpfsMount::why() const {
  return "cannot mount a tmpfs of its own at " + path_ + ": " + std::strerror(error_);
}

bool TmpfsMount::refused() const {
  return error_ == EPERM || error_ == EACCES;
}

bool TmpfsMount::remount(bool read_only) {
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return mount(nullptr, path_.c_str(), nullptr, flags, ("size=" + size_).c_str()) == 0;
}

// Writes to path until the file system has no room left; the bytes written.
long long fill_up(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    return -1;
  }
  static const std::string block(4096, 'f');
  long long written = 0;
  for (;;) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n <= 0) {
      break;
    }
    written += n;
  }
  // What is left of a page once a whole block no longer fits.
  for (ssize_t n = 1; n > 0; written += n > 0 ? n : 0) {
    n = write(fd, block.data(), 1);
  }
  close(fd);
  return written;
}

}  // namespace e2e
