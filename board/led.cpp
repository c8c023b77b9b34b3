// The board's LEDs, each a sysfs file that takes '1' or '0'. The files are opened anew on
// every write; nothing is cached, so an LED that appears later (an emulator that starts
// after the daemon) is driven as soon as it is there.
#include "board/led.hpp"

#include <cstdio>
#include <cstdlib>

#include "board/gpio.hpp"
#include "support/board_paths.hpp"

namespace {

struct LedLine {
  uint8_t led;
  const char* path;  // the fixed path before the board root
};

constexpr LedLine LED_LINES[] = {
    {LED_STATUS, BOARD_PATH_STATUS_LED},
    {LED_INJECTION, BOARD_PATH_GPIO1_VALUE},
};

}  // namespace

// Writes the LED's file; a number that has no LED does nothing.
static void led_set(uint8_t led, int on) {
  for (const LedLine& line : LED_LINES) {
    if (line.led != led) {
      continue;
    }
    char path[BOARD_PATH_MAX];
    board_path(line.path, path, sizeof path);
    led_write(path, on);
    return;
  }
}

void led_on(uint8_t led) {
  led_set(led, 1);
}

void led_off(uint8_t led) {
  led_set(led, 0);
}

void led_write(const char* path, int on) {
  // A file that refuses the byte is not fatal; one that cannot be opened is.
  if (gpio_write_file_level(path, on) == GPIO_OPEN_FAILED) {
    perror("Opening LED device");
    exit(1);
  }
}
