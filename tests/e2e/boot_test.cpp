// Start-up of the real daemon in a sandbox board root: the channels it comes up on, the
// lines it prints, the push-button held at power-on, and the devices it cannot run without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace {

using e2e::kDeadline;
using e2e::Millis;
using e2e::Station;

constexpr const char kBootLine[] = "\r\n\r\nBooting KAV0\r\n";

// Positions of the texts in out, in the order given; false when one is missing or out of
// order.
bool in_order(const std::string& out, std::initializer_list<std::string> texts) {
  size_t from = 0;
  for (const std::string& text : texts) {
    size_t at = out.find(text, from);
    if (at == std::string::npos) {
      return false;
    }
    from = at + text.size();
  }
  return true;
}

TEST(Boot, WithoutAnyFileComesUpOnTwoPseudoTerminalsWithTheDefaults) {
  Station station;
  ASSERT_TRUE(station.boot()) << station.report();

  std::string got;
  ASSERT_TRUE(station.radio().read_until(kBootLine, kDeadline, &got)) << station.report();
  // The boot line is the first thing the station sends on its radio channel.
  EXPECT_EQ(got, kBootLine) << station.report();

  std::string out = station.stdout_text();
  EXPECT_TRUE(in_order(out,
                       {
                           "DC-DC on\n",
                           "Error opening ./etc/marlune.cfg for reading\n",
                           "Opening \"./etc/marlune/serial_ports.cfg\" for serial ports "
                           "configuration\n",
                           "No \"./etc/marlune/serial_ports.cfg\" file, using only pseudo "
                           "terminals\n",
                           "Using pseudo terminal " + station.terminal_path(3) + " for UART 3",
                           "Using pseudo terminal " + station.terminal_path(0) + " for UART 0",
                           "Transceiver ON\n",
                       }))
      << station.report();
  EXPECT_EQ(station.count_stdout("No \"./etc/marlune/serial_ports.cfg\" file"), 1u)
      << station.report();
  EXPECT_NE(station.terminal_path(3), station.terminal_path(0)) << station.report();
  EXPECT_EQ(station.count_stdout("Transceiver ON"), 1u) << station.report();
  EXPECT_TRUE(station.running()) << station.report();
}

// A serial ports file that names a device for the radio channel: the daemon opens that
// device, sets it up itself (raw, 8N1, 9600 baud) and talks over it.
TEST(Boot, SerialPortsFileNamesARealDeviceForTheRadio) {
  Station station;
  // The slave keeps the system's default settings (canonical, echo, 38400 baud), so what
  // the test reads back afterwards is what the daemon set.
  std::string device = station.own_terminal(3, /*raw_slave=*/false);
  ASSERT_FALSE(device.empty());
  station.write_serial_ports("pts\npts\npts\n" + device + "\n");
  ASSERT_TRUE(station.boot()) << station.report();

  std::string got;
  ASSERT_TRUE(station.radio().read_until(kBootLine, kDeadline, &got)) << station.report();
  EXPECT_EQ(got, kBootLine) << station.report();

  std::string out = station.stdout_text();
  EXPECT_TRUE(in_order(out,
                       {
                           "serial: pts PTS\n",
                           "serial: pts PTS\n",
                           "serial: pts PTS\n",
                           "serial: " + device + " Real\n",
                           "Opening real serial device " + device + "\n",
                           "Serial port opened.\n",
                           "Serial port set to 13,n,8,1\n",
                           "Using pseudo terminal " + station.terminal_path(0) + " for UART 0",
                       }))
      << station.report();
  EXPECT_EQ(station.terminal_path(3), "") << station.report();

  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios settings;
  ASSERT_EQ(tcgetattr(fd, &settings), 0);
  close(fd);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | BRKINT), 0u);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & PARENB, 0u);
  EXPECT_EQ(settings.c_cflag & CSTOPB, 0u) << "one stop bit";
  EXPECT_NE(settings.c_cflag & CREAD, 0u);
  EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
  EXPECT_EQ(settings.c_cc[VMIN], 1);
  EXPECT_EQ(settings.c_cc[VTIME], 0);

  // The shell answers on the device as well.
  ASSERT_TRUE(station.radio().send("KAV0 nothing\r"));
  ASSERT_TRUE(station.radio().read_until("KAV0 nothing: command not found\r\n", kDeadline))
      << station.report();
}

// The push-button held at power-on: start-up waits for its release and then boots with the
// factory settings, whatever the configuration file says.
TEST(Boot, ButtonHeldAtPowerOnGivesTheFactorySettingsAfterRelease) {
  Station station;
  station.write_config(
      "station_id = XYZ\nsampling_interval = 20\ntx_slot = 3\nawake_timeout = 2\n"
      "sensors_active = 1\nsmart_sensor_retries = 0\n");
  station.press_button(true);
  // Position 1 of a 20 s interval (and of a 60 s one, the factory interval).
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(1, 0)})) << station.report();

  // Held: nothing is sent, however long the operator holds it, and the wait for the release
  // rests between its looks at the button. A window of a few seconds in which the daemon
  // used little of a processor must come (start-up's drawing of the splash screen may fall
  // into the first); a wait that reads the value file without pause takes all of one.
  double cpu = -1;
  double wall = 0;
  auto give_up = std::chrono::steady_clock::now() + Millis{20000};
  do {
    double cpu_before = station.cpu_seconds();
    auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(Millis{3000});
    cpu = station.cpu_seconds() - cpu_before;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  } while (cpu >= 0.25 * wall && std::chrono::steady_clock::now() < give_up);
  EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s" << station.report();
  EXPECT_EQ(station.radio().take_pending(), "") << station.report();
  station.press_button(false);
  std::string got;
  ASSERT_TRUE(station.radio().read_until(kBootLine, kDeadline, &got)) << station.report();
  EXPECT_EQ(got, kBootLine) << station.report();

  // The factory settings hold past the first passes: the file's slot (3) and awake time
  // (2, "XYZ DOWN" at 5) do not come back while the file is unchanged.
  while (station.interval_position(20) < 7) {
    std::this_thread::sleep_for(Millis{100});
  }
  EXPECT_EQ(station.radio().take_pending(), "") << station.report();
  EXPECT_EQ(station.count_stdout("Transceiver ON"), 1u) << station.report();

  // A real change of the file is read over them at the next pass.
  int slot = station.interval_position(20) + 3;
  station.write_config(
      "station_id = XYZ\nsampling_interval = 20\ntx_slot = " + std::to_string(slot) +
      "\nawake_timeout = 1\nsensors_active = 1\nsmart_sensor_retries = 0\n");
  EXPECT_TRUE(station.radio().read_until("XYZ DOWN\r\n", kDeadline)) << station.report();
}

// Whatever reads the daemon's diagnostics may go away (a log collector that restarts, a
// pipe into a program that has ended): a write to standard output then fails, and the
// daemon carries on. Here nobody reads it from the start, so the channels are the harness's
// own terminals; start-up's diagnostics go nowhere. "sleep" then switches the transceiver
// off ("Transceiver OFF" on standard output), and every byte of an answer is refused with a
// warning line there, until the slot switches it on again.
TEST(Boot, CarriesOnWhenNobodyReadsItsStandardOutput) {
  Station station;
  station.write_config(
      "sampling_interval = 15\ntx_slot = 9\nretransmissions = 1\nsensors_active = 1\n"
      "smart_sensor_retries = 0\n");
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(0, 12),
                            .own_terminals = true,
                            .stdout_reader_closed = true}))
      << station.report();
  ASSERT_TRUE(station.radio().read_until("\r\n", kDeadline)) << station.report();
  ASSERT_TRUE(station.radio().send("KAV0 nothing\r"));
  ASSERT_TRUE(station.radio().read_until("KAV0 nothing: command not found\r\n", kDeadline))
      << station.report();

  ASSERT_TRUE(station.radio().send("KAV0 sleep\r"));
  // Asked again and again: refused while the transceiver is off, answered after the slot.
  bool answered = false;
  auto end = std::chrono::steady_clock::now() + Millis{30000};
  std::this_thread::sleep_for(Millis{1500});
  while (!answered && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(station.radio().send("KAV0 uptime\r"));
    std::string got;
    answered = station.radio().read_until("\r\n", Millis{500}, &got);
  }
  EXPECT_TRUE(answered) << station.report();
  EXPECT_TRUE(station.running()) << station.report();
  EXPECT_EQ(station.stderr_text(), "") << station.report();
}

// The LCD's five lines are set up as outputs at start-up and the controller is reset twice;
// nothing else ever touches the reset line. The lines' value files are plain files here, so
// each keeps the levels written to it.
TEST(Boot, SetsUpTheLcdLinesAndResetsTheController) {
  Station station;
  ASSERT_TRUE(station.boot()) << station.report();
  ASSERT_TRUE(station.radio().read_until(kBootLine, kDeadline)) << station.report();
  for (int line : {15, 18, 19, 20, 21}) {
    std::string folder = "sys/class/gpio/gpio" + std::to_string(line);
    EXPECT_EQ(station.read_file(folder + "/direction"), std::string("low\0", 4)) << line;
  }
  EXPECT_EQ(station.read_file("sys/class/gpio/export"), "") << "every line was there already";
  EXPECT_EQ(station.read_file("sys/class/gpio/gpio21/value"), "0101") << station.report();
  EXPECT_NE(station.read_file("sys/class/gpio/gpio15/value").size(), 0u) << "data was sent";
  EXPECT_TRUE(station.running()) << station.report();
}

// A device the station cannot run without ends the process with status 1 and its message.
struct FatalCase {
  const char* name;
  const char* serial_ports;  // written as the serial ports file when not null
  const char* removed_file;  // removed from the board root when not null
  const char* message;       // expected on standard error
};

class BootFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(BootFatal, EndsWithStatusOne) {
  const FatalCase& c = GetParam();
  Station station;
  if (c.serial_ports != nullptr) {
    station.write_serial_ports(c.serial_ports);
  }
  if (c.removed_file != nullptr) {
    ASSERT_EQ(unlink((station.root() + "/" + c.removed_file).c_str()), 0);
  }
  ASSERT_TRUE(station.start()) << station.report();
  EXPECT_EQ(station.wait_exit(), 1) << station.report();
  EXPECT_NE(station.stderr_text().find(c.message), std::string::npos) << station.report();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BootFatal,
    ::testing::Values(FatalCase{"RadioDeviceMissing", "pts\npts\npts\n/dev/marlune-no-such-tty\n",
                                nullptr, "Error opening device /dev/marlune-no-such-tty\n"},
                      FatalCase{"SensorDeviceMissing", "/dev/marlune-no-such-tty\n", nullptr,
                                "Error opening device /dev/marlune-no-such-tty\n"},
                      FatalCase{"StatusLedMissing", nullptr,
                                "sys/class/leds/carambola2:green:wlan/brightness",
                                "Opening LED device"},
                      FatalCase{"LcdLineMissing", nullptr, "sys/class/gpio/gpio19/value",
                                "Opening GPIO A0 device: No such file or directory"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

}  // namespace
