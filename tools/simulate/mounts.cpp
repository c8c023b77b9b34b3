/*
 * Turns the kernel's mount table into entries, picks out the FUSE mounts whose board root no
 * longer has a living owner, and detaches mounts. The selection filters by type, by the /sys
 * ending and by probing the root's lock file. That flock is the only evidence of a live run, so
 * the descriptor from mounts_lock_root must stay open for as long as the mount is in use.
 */
#include "tools/simulate/mounts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/simulate/process.hpp"

namespace {

// The kernel writes blanks, tabs, line feeds and backslashes in paths as \ooo.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        // The digit check keeps std::stoi from throwing. For "\040" it yields 32, a blank, and i
        // moves past the three digits.
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<MountEntry> mounts_parse(const std::string& mountinfo) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
  // the mount point is the fifth field; the type follows the "-" separator.
  std::vector<MountEntry> entries;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) {
      fields.push_back(word);
    }
    if (fields.size() < 7) {
      continue;
    }
    // Optional fields of varying number start at index 6. In the example above, index 6 is
    // "master:1", 7 is "-" and 8 is "ext3".
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
      separator++;
    }
    if (separator + 1 >= fields.size()) {
      continue;
    }
    entries.push_back({unescape(fields[4]), fields[separator + 1]});
  }
  return entries;
}

std::vector<MountEntry> mounts_now() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return mounts_parse(text.str());
}

bool mounts_is_mounted(const std::string& path) {
  for (const MountEntry& entry : mounts_now()) {
    if (entry.mount_point == path) {
      return true;
    }
  }
  return false;
}

int mounts_lock_root(const std::string& root) {
  std::string path = root + "/" + SIMULATION_LOCK_FILE;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return -1;
  }
  // O_CLOEXEC above matters here: a child that inherited the descriptor through exec would keep
  // the lock held after this run ended.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool mounts_root_abandoned(const std::string& root) {
  std::string path = root + "/" + SIMULATION_LOCK_FILE;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // Any failure of flock counts as "in use", so in doubt the mount stays.
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // releases the lock again, if it was taken
  return free;
}

std::vector<std::string> mounts_stale(const std::vector<MountEntry>& entries) {
  std::vector<std::string> stale;
  for (const MountEntry& entry : entries) {
    // The dot in the prefix keeps out other kernel types such as fuseblk and fusectl.
    bool fuse = entry.fs_type == "fuse" || entry.fs_type.rfind("fuse.", 0) == 0;
    if (!fuse || !ends_with(entry.mount_point, "/sys")) {
      continue;
    }
    // Cuts the four characters of "/sys": "/tmp/a/sys" gives "/tmp/a".
    std::string root = entry.mount_point.substr(0, entry.mount_point.size() - 4);
    if (mounts_root_abandoned(root)) {
      stale.push_back(entry.mount_point);
    }
  }
  return stale;
}

bool mounts_unmount(const std::string& mount_point, std::string* error) {
  if (umount2(mount_point.c_str(), MNT_DETACH) == 0) {
    return true;
  }
  // Taken now, because running the helper overwrites errno.
  std::string umount_error = std::strerror(errno);
  RunResult result = process_run({"/usr/bin/fusermount3", "-u", "-z", mount_point}, 10000);
  if (result.ok()) {
    return true;
  }
  *error = "umount: " + umount_error + "; fusermount3: " + result.output;
  while (!error->empty() && error->back() == '\n') {
    error->pop_back();
  }
  return false;
}
