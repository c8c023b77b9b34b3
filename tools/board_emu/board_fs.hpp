// The sysfs model served as a real file system with FUSE (libfuse 3), so that a program
// opening, writing and reading the board's files under the mount point meets the model.
// Every file is opened for direct I/O and nothing is cached by the kernel: each write(2)
// reaches the model as one write, in order, whatever the file offset, and each read asks
// the model afresh. One thread of the FUSE layer serves the requests; it takes the model's
// lock for each one.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "tools/board_emu/board_sysfs.hpp"

struct fuse;

// What is at a folder that is to become the mount point.
enum class MountState {
  kNone,   // nothing is mounted there
  kLive,   // a file system is mounted and answers
  kStale,  // a FUSE mount whose server is gone ("Transport endpoint is not connected")
};

// Looks the folder (an absolute path) up in this process's mount table.
MountState board_fs_mount_state(const std::string& path);

// Detaches a mount from the folder: directly as root, else through fusermount3.
bool board_fs_unmount(const std::string& path, std::string* error);

// Whether FUSE can be used here at all: the device exists and opens, and an unprivileged
// user has fusermount3. false with a sentence for the user in *reason.
bool board_fs_available(const std::string& device, std::string* reason);

class BoardFs {
 public:
  // Serves sysfs, locking mutex around every access to it. Both must outlive the mount.
  BoardFs(BoardSysfs& sysfs, std::mutex& mutex) : sysfs_(sysfs), mutex_(mutex) {}
  ~BoardFs();
  BoardFs(const BoardFs&) = delete;
  BoardFs& operator=(const BoardFs&) = delete;

  // Mounts at mountpoint (an existing folder, absolute path) and starts serving. false with
  // libfuse's own words in *error when the mount fails.
  bool mount(const std::string& mountpoint, std::string* error);
  // Stops serving and unmounts; open files of other processes then fail. Does nothing when
  // not mounted.
  void unmount();
  bool mounted() const {
    return fuse_ != nullptr;
  }

  // For the FUSE callbacks.
  BoardSysfs& sysfs() {
    return sysfs_;
  }
  std::mutex& mutex() {
    return mutex_;
  }

 private:
  void serve();

  BoardSysfs& sysfs_;
  std::mutex& mutex_;
  struct fuse* fuse_ = nullptr;
  std::thread thread_;
  int stop_pipe_[2] = {-1, -1};  // a byte in it ends serve()
};
