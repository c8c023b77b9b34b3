// Fixed paths of the station, all built from one prefix: the board root.
//
// The root is a build setting (the CMake cache variable MARLUNE_ROOT), not a runtime one:
// empty on the board, so "/etc/marlune.cfg" is used as it stands; "." in host builds, so
// the path becomes "./etc/marlune.cfg" and the working directory acts as the board's root.
// Device paths read from the serial ports file and relative names are not built here.
#pragma once

#include <cstddef>

// The fixed paths as the board knows them, before the root is put in front.
constexpr const char BOARD_PATH_CONFIG[] = "/etc/marlune.cfg";
constexpr const char BOARD_PATH_SERIAL_PORTS[] = "/etc/marlune/serial_ports.cfg";
constexpr const char BOARD_PATH_EEPROM[] = "/etc/marlune/internal_eeprom.img";
constexpr const char BOARD_PATH_LOG[] = "/var/log/marlune.log";
constexpr const char BOARD_PATH_VALVE0[] = "/tmp/valve0";
constexpr const char BOARD_PATH_VALVE1[] = "/tmp/valve1";
constexpr const char BOARD_PATH_STATUS_LED[] = "/sys/class/leds/carambola2:green:wlan/brightness";
constexpr const char BOARD_PATH_GPIO1_VALUE[] = "/sys/class/gpio/gpio1/value";
constexpr const char BOARD_PATH_CALIB_SWITCH[] = "/sys/devices/virtual/gpio/gpio11/value";
constexpr const char BOARD_PATH_GPIO_EXPORT[] = "/sys/class/gpio/export";
constexpr const char BOARD_PATH_GPIO_DIR[] = "/sys/class/gpio";  // gpioN/direction, gpioN/value
// A printf format: location, then station identifier.
constexpr const char BOARD_PATH_DATA_FILE_FORMAT[] = "/etc/%s_oxygen_%s_0.dat";

// Room for any rooted path of the station: the longest fixed path above is under 60
// characters; a root of a few characters and a formatted data-file name fit well.
constexpr size_t BOARD_PATH_MAX = 128;

// The root this program was built with: "" on the board, "." in host builds.
// Defined by the board_root library (the configured value) or board_root_sandbox (".").
const char* board_root();

// Writes root followed by fixed into out (size bytes with the NUL). Returns 0, or -1 when
// the text does not fit or an argument is null; out then holds the empty text (if any).
int board_path_build(const char* root, const char* fixed, char* out, size_t size);

// board_path_build with board_root().
int board_path(const char* fixed, char* out, size_t size);
