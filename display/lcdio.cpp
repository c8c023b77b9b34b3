// The LCD's GPIO bus over sysfs. Every level change is one write of one byte to a value
// file that stays open; the time each write takes is what paces the bus, so there are no
// delays to tune except the reset pulse. A level that the line already holds is not
// written again: the line would not change, and each write is a system call (through an
// emulator's file system, a round trip to another process). The first level of each line
// after lcdio_init is always written, so nothing is assumed about a line before it. The
// files themselves are the board's GPIO module's; what a failure means for the panel is
// decided here: the daemon does not run on without it.
#include "display/lcdio.hpp"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board/gpio.hpp"
#include "support/board_paths.hpp"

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

void gpio_set_level(int fd, int level) {
  if (gpio_write_level(fd, level) != 0) {
    perror("Writing to GPIO");
    exit(1);
  }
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
    gpio_direction_low(gpio);
  }
  // All five lines are low now: the chip is selected and held in reset until the pulse.
  for (int line = 0; line < LINE_COUNT; line++) {
    char path[BOARD_PATH_MAX];
    gpio_line_path(LCDIO_LINES[line].gpio, "value", path, sizeof path);
    int fd = gpio_open(path, O_WRONLY);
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
