// Serves a BoardSysfs tree as a mounted file system through libfuse, on a thread of its own.
// mount() creates the libfuse handle, attaches it to the mount point, opens a stop pipe and starts
// serve(), which hands each kernel request to the fs_ callbacks. Those reach the BoardFs through
// the FUSE context and hold its mutex while they use the tree; open resolves a path once and packs
// the node into the file handle that read and write unpack. unmount() wakes the thread through the
// pipe and joins it before tearing anything down. The free functions work without a BoardFs: they
// check for FUSE support, classify a mount point and detach one.
#define FUSE_USE_VERSION 31

#include "tools/board_emu/board_fs.hpp"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// libfuse reports why a mount failed through its log; the messages are kept for the caller.
std::mutex fuse_log_mutex;
std::string fuse_log_text;

// Messages pile up until take_fuse_log() collects them. One longer than 511 bytes is cut, and no
// line feed is added, so the text keeps whatever line ends libfuse put in.
void fuse_log_to_text(enum fuse_log_level level, const char* format, va_list arguments) {
  (void)level;
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::lock_guard<std::mutex> lock(fuse_log_mutex);
  fuse_log_text += line;
}

std::string take_fuse_log() {
  std::lock_guard<std::mutex> lock(fuse_log_mutex);
  std::string text;
  // Swapping under the lock empties the shared text, so each message is handed out once and cannot
  // turn up in a later error.
  text.swap(fuse_log_text);
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// Valid only inside a FUSE callback, where the context carries the pointer given to fuse_new() and
// returned again by fs_init().
BoardFs& served() {
  return *static_cast<BoardFs*>(fuse_get_context()->private_data);
}

// An open file's node travels in the file handle: kind and line number.
uint64_t node_handle(const SysfsNode& node) {
  return (static_cast<uint64_t>(node.kind) << 32) | static_cast<uint32_t>(node.gpio + 1);
}

SysfsNode handle_node(uint64_t handle) {
  return SysfsNode{static_cast<SysfsKind>(handle >> 32),
                   static_cast<int>(static_cast<uint32_t>(handle)) - 1};
}

// The line of an open value or direction file may have been unexported since the open.
bool node_still_there(const BoardSysfs& sysfs, const SysfsNode& node) {
  if (node.kind != SysfsKind::kValue && node.kind != SysfsKind::kDirection) {
    return true;
  }
  return sysfs.lines().count(node.gpio) != 0;
}

const time_t kStartTime = std::time(nullptr);

// These modes are what stat shows. The mount options leave out default_permissions, so the kernel
// does not enforce them, and fs_open() makes its own check with readable() and writable().
mode_t node_mode(const SysfsNode& node) {
  switch (node.kind) {
    case SysfsKind::kFolder:
      return S_IFDIR | 0755;
    case SysfsKind::kLink:
      return S_IFLNK | 0777;
    case SysfsKind::kExport:
    case SysfsKind::kUnexport:
      return S_IFREG | 0200;
    case SysfsKind::kMaxBrightness:
      return S_IFREG | 0444;
    case SysfsKind::kDirection:
    case SysfsKind::kValue:
    case SysfsKind::kBrightness:
      return S_IFREG | 0644;
  }
  return S_IFREG;
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  std::optional<SysfsNode> node = fs.sysfs().lookup(path);
  if (!node) {
    return -ENOENT;
  }
  std::memset(st, 0, sizeof *st);
  st->st_mode = node_mode(*node);
  st->st_nlink = node->kind == SysfsKind::kFolder ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = kStartTime;
  if (node->kind == SysfsKind::kLink) {
    // lstat reports a link's size as the length of its target, which programs use to size their
    // readlink buffer.
    st->st_size = static_cast<off_t>(fs.sysfs().link_target(*node).size());
  } else if (node->kind != SysfsKind::kFolder) {
    st->st_size = 4096;  // what sysfs reports for its attribute files
  }
  return 0;
}

int fs_readlink(const char* path, char* buffer, size_t size) {
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  std::optional<SysfsNode> node = fs.sysfs().lookup(path);
  if (!node) {
    return -ENOENT;
  }
  if (node->kind != SysfsKind::kLink || size == 0) {
    return -EINVAL;
  }
  std::string target = fs.sysfs().link_target(*node);
  // libfuse expects a terminated string and 0 for success, not a length as readlink(2) returns. A
  // target that does not fit is cut to size - 1 bytes.
  std::snprintf(buffer, size, "%s", target.c_str());
  return 0;
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
               struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  std::optional<SysfsNode> node = fs.sysfs().lookup(path);
  if (!node) {
    return -ENOENT;
  }
  if (node->kind != SysfsKind::kFolder) {
    return -ENOTDIR;
  }
  // Passing offset 0 to every fill call tells libfuse that the whole folder comes in one go, which
  // is why the offset argument can be ignored.
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& name : fs.sysfs().list(path)) {
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  std::optional<SysfsNode> node = fs.sysfs().lookup(path);
  if (!node) {
    return -ENOENT;
  }
  if (node->kind == SysfsKind::kFolder) {
    return -EISDIR;
  }
  // The access mode is a value, not a set of flags: O_RDONLY is 0 and cannot be tested with a bit
  // mask. O_RDWR sets both wishes below, so it fails with EACCES if the node lacks either right.
  const int access = fi->flags & O_ACCMODE;
  const bool wants_read = access == O_RDONLY || access == O_RDWR;
  const bool wants_write = access == O_WRONLY || access == O_RDWR;
  if ((wants_read && !fs.sysfs().readable(*node)) || (wants_write && !fs.sysfs().writable(*node))) {
    return -EACCES;
  }
  // Every write must arrive as it was made: no page cache to merge or hold it back.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = node_handle(*node);
  return 0;
}

int fs_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  SysfsNode node = handle_node(fi->fh);
  // The mutex stays held from this check through the read, so no other callback can unexport the
  // line in between.
  if (!node_still_there(fs.sysfs(), node)) {
    return -ENODEV;
  }
  std::string text = fs.sysfs().read(node);
  // The text is produced afresh on each call, and an offset at or past its end returns 0, which
  // the reader sees as end of file. For a two-byte text, a 4096-byte read at offset 0 gets 2 bytes
  // and the next, at offset 2, gets 0.
  if (offset < 0 || static_cast<size_t>(offset) >= text.size()) {
    return 0;
  }
  size_t count = std::min(size, text.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, text.data() + offset, count);
  return static_cast<int>(count);
}

int fs_write(const char* path, const char* buffer, size_t size, off_t offset,
             struct fuse_file_info* fi) {
  (void)path;
  (void)offset;  // every write is a new value, as on sysfs
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  SysfsNode node = handle_node(fi->fh);
  if (!node_still_there(fs.sysfs(), node)) {
    return -ENODEV;
  }
  // The result goes back to the kernel unchanged, so it has to be a byte count or a negative
  // errno. The buffer is not terminated; the view carries its length.
  return fs.sysfs().write(node, std::string_view(buffer, size));
}

// A shell's "echo 1 > value" truncates before it writes: harmless on an attribute file.
int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)size;
  (void)fi;
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  std::optional<SysfsNode> node = fs.sysfs().lookup(path);
  if (!node) {
    return -ENOENT;
  }
  if (node->kind == SysfsKind::kFolder) {
    return -EISDIR;
  }
  return fs.sysfs().writable(*node) ? 0 : -EACCES;
}

// Lets touch succeed on an existing path, but stores nothing: fs_getattr() goes on reporting
// kStartTime.
int fs_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  (void)times;
  (void)fi;
  BoardFs& fs = served();
  std::lock_guard<std::mutex> lock(fs.mutex());
  return fs.sysfs().lookup(path) ? 0 : -ENOENT;
}

// sysfs makes no files, folders or links on request.
int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)path;
  (void)mode;
  (void)fi;
  // Reached only when the path does not exist; opening an existing attribute with O_CREAT, as a
  // shell redirection does, goes to fs_open().
  return -EACCES;
}

int fs_mkdir(const char* path, mode_t mode) {
  (void)path;
  (void)mode;
  return -EPERM;
}

int fs_remove(const char* path) {
  (void)path;
  return -EPERM;
}

int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)path;
  (void)mode;
  (void)fi;
  return -EPERM;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  (void)path;
  (void)uid;
  (void)gid;
  (void)fi;
  return -EPERM;
}

void* fs_init(struct fuse_conn_info* connection, struct fuse_config* config) {
  (void)connection;
  // A line folder appears or goes with every export and unexport: the kernel must ask each
  // time, not remember.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  // libfuse replaces private_data with this return value. Returning anything else would break
  // served() in every later callback.
  return fuse_get_context()->private_data;
}

struct fuse_operations make_operations() {
  struct fuse_operations ops;
  // A null entry tells libfuse that the operation is not implemented, so everything not set below
  // must be zero.
  std::memset(&ops, 0, sizeof ops);
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.create = fs_create;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_remove;
  ops.rmdir = fs_remove;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  return ops;
}

const struct fuse_operations kOperations = make_operations();

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line feeds and
// backslashes as three-digit octal escapes.
std::string unescape_mount_path(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // Needs three characters after the backslash, the first a digit; otherwise the backslash is
    // copied as it is. In "my\040board", "040" is octal for 32, a blank, giving "my board"; i
    // moves on by 3 here and by 1 in the loop.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool in_mount_table(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // The mount point is the fifth field. Splitting at blanks works because blanks within a path
    // are escaped. The comparison is exact, so the path must be absolute and spelled as the kernel
    // lists it, without a trailing slash.
    if (fields >> id >> parent >> device >> root >> mount_point &&
        unescape_mount_path(mount_point) == path) {
      return true;
    }
  }
  return false;
}

bool program_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  // Empty PATH entries, which a shell takes as the current folder, are skipped.
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

MountState board_fs_mount_state(const std::string& path) {
  if (!in_mount_table(path)) {
    return MountState::kNone;
  }
  struct stat info;
  // ENOTCONN is what the kernel answers when the process behind a FUSE mount is gone while the
  // mount is still listed. Any other stat failure still counts as live.
  if (stat(path.c_str(), &info) != 0 && errno == ENOTCONN) {
    return MountState::kStale;
  }
  return MountState::kLive;
}

// Root detaches the mount directly; other users lack that right and go through the fusermount3
// helper. Both ways are lazy (MNT_DETACH, -z), so a mount with open files also leaves the tree at
// once. error may be null.
bool board_fs_unmount(const std::string& path, std::string* error) {
  if (geteuid() == 0) {
    if (umount2(path.c_str(), MNT_DETACH) == 0) {
      return true;
    }
    if (error != nullptr) {
      *error = "cannot unmount " + path + ": " + std::strerror(errno);
    }
    return false;
  }
  const char* arguments[] = {"fusermount3", "-u", "-z", "-q", path.c_str(), nullptr};
  pid_t child = -1;
  if (posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char**>(arguments),
                   environ) != 0) {
    if (error != nullptr) {
      *error = "cannot run fusermount3 to unmount " + path;
    }
    return false;
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  if (error != nullptr) {
    *error = "fusermount3 could not unmount " + path;
  }
  return false;
}

// Checks in turn that the device exists, that this user can open it and that the mount helper is
// there when needed. reason must not be null and is written only on failure.
bool board_fs_available(const std::string& device, std::string* reason) {
  struct stat info;
  if (stat(device.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
    *reason = "there is no FUSE device " + device + " on this machine";
    return false;
  }
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot open the FUSE device " + device + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  if (geteuid() != 0 && !program_in_path("fusermount3")) {
    *reason =
        "fusermount3 is missing (Debian's fuse3 package), which a user other than root "
        "needs to mount";
    return false;
  }
  return true;
}

// A std::thread destroyed while joinable ends the program, so the serving thread has to be joined
// here if the mount is still up.
BoardFs::~BoardFs() {
  unmount();
}

// On failure each step undoes the ones before it and resets fuse_ to null, so mount() can be tried
// again. error must not be null. libfuse and the thread both keep this object's address, so it
// must not move while mounted.
bool BoardFs::mount(const std::string& mountpoint, std::string* error) {
  if (fuse_ != nullptr) {
    *error = "already mounted";
    return false;
  }
  fuse_set_log_func(fuse_log_to_text);
  // Drops messages left from earlier use, so an error below quotes only this attempt.
  take_fuse_log();
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  // The first argument stands for the program name; libfuse reads options from the second on.
  fuse_opt_add_arg(&args, "board-emu");
  fuse_opt_add_arg(&args, "-ofsname=board-emu,subtype=board-emu");
  fuse_ = fuse_new(&args, &kOperations, sizeof kOperations, this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) {
    *error = "libfuse could not be set up: " + take_fuse_log();
    return false;
  }
  if (fuse_mount(fuse_, mountpoint.c_str()) != 0) {
    std::string words = take_fuse_log();
    *error = "mounting FUSE at " + mountpoint + " failed" + (words.empty() ? "" : ": " + words);
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  // The pipe must exist before the thread starts, as serve() polls its read end from the first
  // round.
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

void BoardFs::serve() {
  // Signals are for the program's main thread, not for the one serving requests.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  struct fuse_session* session = fuse_get_session(fuse_);
  const int fd = fuse_session_fd(session);
  struct fuse_buf buffer;
  // A zeroed buffer makes libfuse allocate the memory on the first receive; it is then reused for
  // each request and freed after the loop.
  std::memset(&buffer, 0, sizeof buffer);
  while (!fuse_session_exited(session)) {
    // Waiting in poll rather than in the device read lets unmount() end the loop even when no
    // request arrives.
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // The stop pipe is looked at before the device, so a stop wins over requests that are already
    // waiting.
    if (ready < 0 || fds[1].revents != 0) {
      break;
    }
    int received = fuse_session_receive_buf(session, &buffer);
    if (received == -EINTR || received == -EAGAIN) {
      continue;
    }
    if (received <= 0) {
      break;  // unmounted from outside, or the connection was aborted
    }
    fuse_session_process_buf(session, &buffer);
  }
  std::free(buffer.mem);
}

// Does nothing when not mounted, so the destructor may follow an explicit call. The caller must
// not hold mutex(): a callback waiting for it would keep the thread from ending, and the join
// would hang.
void BoardFs::unmount() {
  if (fuse_ == nullptr) {
    return;
  }
  char stop = 1;
  // If the loop has already ended by itself, the byte simply stays in the pipe, whose read end is
  // still open, and the join returns at once.
  ssize_t written = ::write(stop_pipe_[1], &stop, 1);
  (void)written;
  thread_.join();
  // Closes the device first, which fails whatever the mount still has in flight, then
  // detaches the mount.
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  stop_pipe_[0] = stop_pipe_[1] = -1;
}
