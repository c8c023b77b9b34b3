// The board emulator's FUSE mounts as the system lists them, and the ones that runs of the
// simulation left behind.
//
// A run holds an exclusive lock (flock) on <root>/simulate.lock for its whole life. A FUSE
// mount at <root>/sys whose root has that file and whose lock nobody holds belongs to a run
// that was killed before its emulator could unmount (both ended by SIGKILL, say): the next
// run clears it. A live run's mount is left alone, so two runs side by side do no harm.
#pragma once

#include <string>
#include <vector>

struct MountEntry {
  std::string mount_point;  // with the kernel's octal escapes (\040 for a blank) decoded
  std::string fs_type;      // "fuse", "fuse.board-emu", "ext4", ...
};

// The entries of a /proc/self/mountinfo text.
std::vector<MountEntry> mounts_parse(const std::string& mountinfo);

// The entries of this process's /proc/self/mountinfo.
std::vector<MountEntry> mounts_now();

// Whether path is a mount point now.
bool mounts_is_mounted(const std::string& path);

// The name of the lock file in a board root of the simulation.
constexpr const char SIMULATION_LOCK_FILE[] = "simulate.lock";

// Takes the lock of a board root (creating the lock file) and keeps it while the returned
// descriptor stays open; -1 when another process holds it or the file cannot be made.
int mounts_lock_root(const std::string& root);

// Whether the lock file of root exists and nobody holds its lock.
bool mounts_root_abandoned(const std::string& root);

// FUSE mount points "<root>/sys" among entries whose root is abandoned.
std::vector<std::string> mounts_stale(const std::vector<MountEntry>& entries);

// Detaches a mount (lazily, so that a dead FUSE server or an open file cannot block it):
// umount2 with MNT_DETACH, or fusermount3 -u -z where that is not permitted. false with
// the reason.
bool mounts_unmount(const std::string& mount_point, std::string* error);
