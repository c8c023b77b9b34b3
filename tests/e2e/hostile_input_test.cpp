// What a hostile or broken surrounding does to the real daemon: files and devices that are
// not what they should be, and a radio that keeps sending while the station cannot answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tools/concentrator/concentrator_link.hpp"

namespace {

using e2e::kDeadline;
using e2e::Station;

constexpr const char kBootLine[] = "\r\n\r\nBooting KAV0\r\n";

// A regular file named as the radio's device would be overwritten by the console, and its
// lines would run as commands: the daemon refuses it as it refuses a missing device.
TEST(HostileInput, RegularFileNamedAsTheRadioDeviceIsRefused) {
  Station station;
  station.write_file("etc/radio.txt", "KAV0 reboot factory\n");
  station.write_serial_ports("pts\npts\npts\n" + station.root() + "/etc/radio.txt\n");
  ASSERT_TRUE(station.start()) << station.report();
  EXPECT_EQ(station.wait_exit(), 1) << station.report();
  EXPECT_TRUE(station.wait_stderr("Error opening device " + station.root() +
                                  "/etc/radio.txt: a regular file is not a serial device"))
      << station.report();
  EXPECT_EQ(station.read_file("etc/radio.txt"), "KAV0 reboot factory\n");
}

// A configuration file linked to /dev/zero never ends: the reader refuses it, and the
// station answers as usual.
TEST(HostileInput, ConfigurationLinkedToAnEndlessDeviceIsRefused) {
  Station station;
  ASSERT_EQ(symlink("/dev/zero", (station.root() + "/etc/marlune.cfg").c_str()), 0);
  ASSERT_TRUE(station.boot()) << station.report();
  ASSERT_TRUE(station.radio().read_until(kBootLine, kDeadline)) << station.report();
  ASSERT_TRUE(station.radio().send("KAV0 uptime\r")) << station.report();
  EXPECT_TRUE(station.radio().read_until("\r\n", kDeadline)) << station.report();
  EXPECT_TRUE(station.wait_stdout("Error reading ./etc/marlune.cfg: not a regular file"))
      << station.report();
  EXPECT_TRUE(station.running()) << station.report();
}

// With the transceiver off every byte the station sends is refused with a warning; twelve
// kilobytes of commands used to give some thirty megabytes of those. Repeats of a second are
// now counted into one line.
TEST(HostileInput, RefusedBytesWhileTheTransceiverIsOffDoNotFloodTheLog) {
  Station station;
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(0, 50)})) << station.report();
  ASSERT_TRUE(station.radio().read_until(kBootLine, kDeadline)) << station.report();
  ASSERT_TRUE(station.radio().send("KAV0 sleep\r")) << station.report();
  ASSERT_TRUE(station.wait_stdout("Transceiver OFF")) << station.report();
  size_t mark = station.stdout_mark();
  std::string commands;
  while (commands.size() < 12 * 1024) {
    commands += "KAV0 status\r";
  }
  ASSERT_TRUE(station.radio().send(commands)) << station.report();
  // Each status answer is some 700 bytes: hundreds of kilobytes of refused bytes.
  ASSERT_TRUE(station.wait_stdout("last message repeated ", kDeadline, mark)) << station.report();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string out = station.stdout_text().substr(mark);
  EXPECT_LT(out.size(), 64u * 1024u) << "warnings are counted, not repeated";
  EXPECT_TRUE(station.running()) << station.report();
}

}  // namespace
