// The sysfs GPIO files. A value file that an emulator serves through FUSE can see an open
// or a write cut short by a signal: such a call did nothing and is simply made again.
#include "board/gpio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/board_paths.hpp"

namespace {

// "low" with its NUL: the sysfs direction file takes it as an output driven low.
constexpr char GPIO_DIRECTION_LOW[] = "low";
static_assert(sizeof GPIO_DIRECTION_LOW == 4);

}  // namespace

static ssize_t gpio_write(int fd, const void* data, size_t length) {
  ssize_t written;
  do {
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  return written;
}

static ssize_t gpio_read(int fd, void* data, size_t length) {
  ssize_t got;
  do {
    got = read(fd, data, length);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Closes fd keeping errno, so that the caller's report names the failure that counted.
static void gpio_close(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

void gpio_line_path(int gpio, const char* leaf, char* out, size_t size) {
  char fixed[BOARD_PATH_MAX];
  snprintf(fixed, sizeof fixed, "%s/gpio%d/%s", BOARD_PATH_GPIO_DIR, gpio, leaf);
  board_path(fixed, out, size);
}

int gpio_open(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? GPIO_OPEN_FAILED : fd;
}

int gpio_write_level(int fd, int level) {
  const char text = level ? '1' : '0';
  return gpio_write(fd, &text, 1) == 1 ? 0 : GPIO_WRITE_FAILED;
}

int gpio_write_file_level(const char* path, int level) {
  int fd = gpio_open(path, O_WRONLY);
  if (fd < 0) {
    return GPIO_OPEN_FAILED;
  }
  int result = gpio_write_level(fd, level);
  gpio_close(fd);
  return result;
}

int gpio_read_file_level(const char* path) {
  int fd = gpio_open(path, O_RDONLY);
  if (fd < 0) {
    return GPIO_OPEN_FAILED;
  }
  char level = 0;
  ssize_t got = gpio_read(fd, &level, 1);
  gpio_close(fd);
  if (got < 0) {
    return GPIO_READ_FAILED;
  }
  return got == 1 && level == '1' ? 1 : 0;
}

int sysfs_write_file(const char* path, const void* data, size_t length) {
  int fd = gpio_open(path, O_WRONLY);
  if (fd < 0) {
    return -1;
  }
  ssize_t written = gpio_write(fd, data, length);
  close(fd);
  return written == static_cast<ssize_t>(length) ? 0 : -1;
}

void gpio_export(int gpio) {
  char path[BOARD_PATH_MAX];
  board_path(BOARD_PATH_GPIO_EXPORT, path, sizeof path);
  char text[16];  // "-2147483648\n" and the NUL
  int length = snprintf(text, sizeof text, "%d\n", gpio);
  sysfs_write_file(path, text, static_cast<size_t>(length));
}

int gpio_direction_low(int gpio) {
  char path[BOARD_PATH_MAX];
  gpio_line_path(gpio, "direction", path, sizeof path);
  return sysfs_write_file(path, GPIO_DIRECTION_LOW, sizeof GPIO_DIRECTION_LOW);
}

int gpio_is_exported(int gpio) {
  char path[BOARD_PATH_MAX];
  gpio_line_path(gpio, "value", path, sizeof path);
  int fd = gpio_open(path, O_RDONLY);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  return errno == ENOENT ? 0 : -1;
}
