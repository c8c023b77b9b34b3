// The LCD's GPIO bus over sysfs. Every level change is one write of one byte to a value
// file that stays open; the time each write takes is what paces the bus, so there are no
// delays to tune except the reset pulse. A level that the line already holds is not
// written again: the line would not change, and each write is a system call (through an
// emulator's file system, a round trip to another process). The first level of each line
// after lcdio_init is always written, so nothing is assumed about a line before it. A
// value file that an emulator serves through FUSE can see a write or an open cut short by
// a signal: such a call did nothing and is simply made again.
#include "display/lcdio.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board/board_paths.hpp"

namespace {

enum LcdioLine { LINE_CLOCK, LINE_MOSI, LINE_CS, LINE_RESET, LINE_A0, LINE_COUNT };

struct LcdioLineInfo {
  int gpio;
  const char* open_message;  // the report when its value file cannot be opened
};

// In the order in which the value files are opened.
constexpr LcdioLineInfo LCDIO_LINES[LINE_COUNT] = {
    {LCDIO_GPIO_CLOCK, "Opening GPIO Clock device"},
    {LCDIO_GPIO_MOSI, "Opening GPIO MOSI device"},
    {LCDIO_GPIO_CS, "Opening GPIO CS device"},
    {LCDIO_GPIO_RESET, "Opening GPIO RESET device"},
    {LCDIO_GPIO_A0, "Opening GPIO A0 device"},
};

// Export and direction go in ascending order of the line numbers.
constexpr int LCDIO_SETUP_ORDER[LINE_COUNT] = {LCDIO_GPIO_MOSI, LCDIO_GPIO_CLOCK, LCDIO_GPIO_A0,
                                               LCDIO_GPIO_CS, LCDIO_GPIO_RESET};

// "low" with its NUL: the sysfs direction file takes it as an output driven low.
constexpr char LCDIO_DIRECTION_LOW[] = "low";
static_assert(sizeof LCDIO_DIRECTION_LOW == 4);

constexpr long LCDIO_RESET_NANOSECONDS = 8000;

}  // namespace

// The open value files, by LcdioLine; -1 until lcdio_init opened them.
static int lcdio_fds[LINE_COUNT] = {-1, -1, -1, -1, -1};
// The level each line was last driven to (0 or 1), by LcdioLine; -1 while not known.
static int lcdio_levels[LINE_COUNT] = {-1, -1, -1, -1, -1};

// Drives a line to level (0 low, 1 high), writing only when that changes the line.
static void lcdio_drive(int line, int level) {
  if (lcdio_levels[line] == level) {
    return;
  }
  gpio_set_level(lcdio_fds[line], level);
  lcdio_levels[line] = level;
}

// Builds the rooted path of a file of a GPIO line folder: "/sys/class/gpio/gpio%d/<leaf>".
static void lcdio_line_path(int gpio, const char* leaf, char* out, size_t size) {
  char fixed[BOARD_PATH_MAX];
  snprintf(fixed, sizeof fixed, "%s/gpio%d/%s", BOARD_PATH_GPIO_DIR, gpio, leaf);
  board_path(fixed, out, size);
}

static int lcdio_open(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

static ssize_t lcdio_write(int fd, const void* data, size_t length) {
  ssize_t written;
  do {
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  return written;
}

void gpio_set_level(int fd, int level) {
  const char text = level ? '1' : '0';
  if (lcdio_write(fd, &text, 1) != 1) {
    perror("Writing to GPIO");
    exit(1);
  }
}

int sysfs_write_file(const char* path, const void* data, size_t length) {
  int fd = lcdio_open(path, O_WRONLY);
  if (fd < 0) {
    return -1;
  }
  ssize_t written = lcdio_write(fd, data, length);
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

int gpio_is_exported(int gpio) {
  char path[BOARD_PATH_MAX];
  lcdio_line_path(gpio, "value", path, sizeof path);
  int fd = lcdio_open(path, O_RDONLY);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  return errno == ENOENT ? 0 : -1;
}

void lcdio_reset_pulse() {
  lcdio_drive(LINE_RESET, 0);
  timespec rest = {0, LCDIO_RESET_NANOSECONDS};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  lcdio_drive(LINE_RESET, 1);
}

void lcdio_init() {
  for (int gpio : LCDIO_SETUP_ORDER) {
    if (gpio_is_exported(gpio) != 1) {
      gpio_export(gpio);
    }
    char path[BOARD_PATH_MAX];
    lcdio_line_path(gpio, "direction", path, sizeof path);
    sysfs_write_file(path, LCDIO_DIRECTION_LOW, sizeof LCDIO_DIRECTION_LOW);
  }
  // All five lines are low now: the chip is selected and held in reset until the pulse.
  for (int line = 0; line < LINE_COUNT; line++) {
    char path[BOARD_PATH_MAX];
    lcdio_line_path(LCDIO_LINES[line].gpio, "value", path, sizeof path);
    int fd = lcdio_open(path, O_WRONLY);
    if (fd < 0) {
      perror(LCDIO_LINES[line].open_message);
      exit(1);
    }
    lcdio_fds[line] = fd;
    lcdio_levels[line] = -1;
  }
  lcdio_reset_pulse();
}

void lcdio_cs_low() {
  lcdio_drive(LINE_CS, 0);
}

void lcdio_cs_high() {
  lcdio_drive(LINE_CS, 1);
}

void lcdio_a0_low() {
  lcdio_drive(LINE_A0, 0);
}

void lcdio_a0_high() {
  lcdio_drive(LINE_A0, 1);
}

// The clock goes low and high for every bit; the data line changes only where a bit differs
// from the one before it (half the bits of a typical byte).
void lcdio_send_byte(uint8_t byte) {
  for (int bit = 7; bit >= 0; bit--) {
    lcdio_drive(LINE_MOSI, (byte >> bit) & 1);
    lcdio_drive(LINE_CLOCK, 0);
    lcdio_drive(LINE_CLOCK, 1);
  }
}

void lcdio_command(uint8_t byte) {
  lcdio_cs_low();
  lcdio_a0_low();
  lcdio_send_byte(byte);
  lcdio_cs_high();
}

void lcdio_state_init() {
  for (int& fd : lcdio_fds) {
    fd = -1;
  }
  for (int& level : lcdio_levels) {
    level = -1;
  }
}
