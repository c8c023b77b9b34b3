// Fuzz target for the radio shell: every byte the radio channel brings reaches shell_input,
// from any station or from noise, and the lines that reach a command run the station's real
// command table and handlers over the fakes of the board and the display. Sensors are
// silent and time out at once, `reboot` comes back here instead of ending the run, and the
// EEPROM image of `comment` is written in a temporary board root.
#include <setjmp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "board/serial.hpp"
#include "injection/eventlog.hpp"
#include "sensing/measurement.hpp"
#include "settings/settings.hpp"
#include "shell/command_table.hpp"
#include "shell/multishell.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/display_fake.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fakes/transceiver_fake.hpp"

namespace {

jmp_buf fuzz_reboot;

// A temporary board root with the EEPROM's folder, made the working directory once.
void fuzz_make_root() {
  char base[] = "/tmp/marlune-fuzz-shell-XXXXXX";
  if (mkdtemp(base) == nullptr || chdir(base) != 0) {
    abort();
  }
  std::filesystem::create_directories("etc/marlune");
  std::filesystem::create_directories("var/log");
  // Diagnostics of the handlers go nowhere: only crashes and sanitizer reports matter.
  if (freopen("/dev/null", "w", stdout) == nullptr) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  serial_fake_reset();
  clock_fake_reset();
  clock_fake.seconds_per_read = 1;  // a sensor that says nothing times out at once
  board_io_fake_reset();
  transceiver_fake_reset();
  logfile_fake_reset();
  board_io_fake.on_reboot = [] { longjmp(fuzz_reboot, 1); };
  display_fake_reset();
  eventlog_init();
  measurement_init();
  station_config = StationConfig{};
  settings_set_defaults();
  console_bind(UART_RADIO, UART_RADIO);
  shell_state_init();
  shell_init(command_table, station_config.station_id);
  // Volatile: the index must survive the jump back from a reboot.
  volatile size_t i = 0;
  if (setjmp(fuzz_reboot) != 0) {
    i = i + 1;  // the reboot came from byte i: go on with the next one
  }
  for (; i < size; i = i + 1) {
    shell_input(static_cast<char>(data[i]));
  }
  return 0;
}
