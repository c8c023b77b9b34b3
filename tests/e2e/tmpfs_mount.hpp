// A small tmpfs of a test's own, for faults of the medium: a full disk, a read-only
// remount. The mount is made in a mount namespace of the test's own, which the programs the
// test starts inherit: it goes with the test's process even when that is killed half-way,
// and nobody else on the machine ever sees it. Mounting needs root; where it is refused,
// refused() says so and the test skips with why().
#pragma once

#include <string>

namespace e2e {

class TmpfsMount {
 public:
  // Mounts a tmpfs of size ("64k", "1m") on the folder path, which must exist.
  TmpfsMount(const std::string& path, const std::string& size);
  // Unmounts it (lazily, should a program still hold a file in it).
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const {
    return mounted_;
  }
  // Why the mount failed, and whether the system refused it for want of the privilege.
  std::string why() const;
  bool refused() const;
  // Remounts it read-only or read-write; false with errno when the system refuses (EBUSY
  // for read-only while a file in it is open for writing).
  bool remount(bool read_only);

 private:
  std::string path_;
  std::string size_;
  bool mounted_ = false;
  int error_ = 0;
};

// Writes to path until the file system has no room left; the bytes written, -1 when the
// file cannot be opened.
long long fill_up(const std::string& path);

}  // namespace e2e
