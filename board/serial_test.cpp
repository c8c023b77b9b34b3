// The board's serial module over pseudo terminals and real devices: the serial ports file,
// the announcements, the device settings, hang-ups (and a device opened again after one)
// and interrupted writes. What serial_fake
// must share with it is checked on both by the cases of tests/fakes/serial_contract.hpp.
#include "board/serial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "board/board_test_support.hpp"

namespace {

using SerialTest = SerialPeerTest;

constexpr const char kPortsFile[] = "etc/marlune/serial_ports.cfg";
constexpr const char kPortsPath[] = "./etc/marlune/serial_ports.cfg";

TEST_F(SerialTest, WithoutPortsFileEveryChannelIsAnAnnouncedPseudoTerminal) {
  CapturedOutput printed = capture_output([] {
    serial_open(UART_RADIO, B9600);
    serial_open(UART_SENSORS, B9600);
  });
  std::string opening = std::string("Opening \"") + kPortsPath +
                        "\" for serial ports configuration\n" + "No \"" + kPortsPath +
                        "\" file, using only pseudo terminals\n";
  EXPECT_EQ(printed.out.find(opening), 0u) << printed.out;
  EXPECT_EQ(printed.out.find("No \""), printed.out.rfind("No \"")) << "printed once";

  Announcement radio = find_announcement(printed.out, UART_RADIO);
  Announcement sensors = find_announcement(printed.out, UART_SENSORS);
  ASSERT_FALSE(radio.slave.empty()) << printed.out;
  ASSERT_FALSE(sensors.slave.empty()) << printed.out;
  EXPECT_NE(radio.slave, sensors.slave);
  EXPECT_LT(printed.out.find("UART 3"), printed.out.find("UART 0")) << "opened in call order";
  EXPECT_GE(open_peer(radio.slave), 0);
  EXPECT_GE(open_peer(sensors.slave), 0);
}

TEST_F(SerialTest, PortsFileLinesChooseTheKindOfEachChannel) {
  struct Case {
    const char* name;
    std::string file;
    uint8_t pts_channel;  // a channel that the file leaves a pseudo terminal
    std::string listing;  // the lines printed while reading the file
  };
  const std::string x79(79, 'x');
  const std::string x21(21, 'x');
  const Case cases[] = {
      {"device on line 2, CR LF ending", "pts\n/dev/ttyS9\npts\r\npts\n", 3,
       "serial: pts PTS\nserial: /dev/ttyS9 Real\nserial: pts PTS\nserial: pts PTS\n"},
      {"short file", "pts\n", 3, "serial: pts PTS\n"},
      {"no final line feed", "pts\npts", 1, "serial: pts PTS\nserial: pts PTS\n"},
      {"long line is split", std::string(100, 'x') + "\npts\n", 2,
       "serial: " + x79 + " Real\nserial: " + x21 + " Real\nserial: pts PTS\n"},
      {"empty line is a device, fifth line unread", "pts\n\npts\npts\n/dev/ttyS5\n", 0,
       "serial: pts PTS\nserial:  Real\nserial: pts PTS\nserial: pts PTS\n"},
      {"only the exact word", "PTS\npts \npts\n", 2,
       "serial: PTS Real\nserial: pts  Real\nserial: pts PTS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serial_close_since(before_);
    write_file(kPortsFile, c.file);
    CapturedOutput printed = capture_output([&] { serial_open(c.pts_channel, B9600); });
    std::string expected = std::string("Opening \"") + kPortsPath +
                           "\" for serial ports configuration\n" + c.listing +
                           "Using pseudo terminal ";
    EXPECT_EQ(printed.out.substr(0, expected.size()), expected);
    EXPECT_FALSE(find_announcement(printed.out, c.pts_channel).slave.empty()) << printed.out;
  }
}

// A pseudo terminal made by the test plays the real device: its slave is named in the file.
TEST_F(SerialTest, RealDeviceIsSetRawAtEightDataBitsNoParityOneStopBit) {
  int line = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(line, 0);
  peers_.push_back(line);
  ASSERT_EQ(grantpt(line), 0);
  ASSERT_EQ(unlockpt(line), 0);
  std::string device = ptsname(line);
  write_file(kPortsFile, device + "\n");

  CapturedOutput printed = capture_output([] { serial_open(UART_SENSORS, B9600); });
  EXPECT_NE(printed.out.find("serial: " + device + " Real\nOpening real serial device " + device +
                             "\nSerial port opened.\nSerial port set to 13,n,8,1\n"),
            std::string::npos)
      << printed.out;

  int view = open_peer(device);
  ASSERT_GE(view, 0);
  termios settings;
  ASSERT_EQ(tcgetattr(view, &settings), 0);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & CSTOPB, 0u) << "one stop bit";
  EXPECT_EQ(settings.c_cflag & PARENB, 0u);
  EXPECT_NE(settings.c_cflag & CREAD, 0u);
  EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(settings.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(settings.c_oflag, 0u);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(settings.c_cc[VMIN], 1);
  EXPECT_EQ(settings.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));

  serial_putc(UART_SENSORS, '\n');
  EXPECT_EQ(peer_read(line, 1), "\n") << "sent untranslated";
  ASSERT_TRUE(peer_write(line, "ok\r"));
  ASSERT_TRUE(wait_input());
  ASSERT_TRUE(wait_queued(view, 3));
  EXPECT_EQ(drain(UART_SENSORS), "ok\r") << "received untranslated";
}

TEST_F(SerialTest, ChannelThatCannotBeOpenedEndsTheProcess) {
  write_file(kPortsFile, "/nonexistent/ttyUSB7\n");
  EXPECT_EXIT(serial_open(UART_SENSORS, B9600), testing::ExitedWithCode(1),
              "Error opening device /nonexistent/ttyUSB7\n");
  write_file(kPortsFile, "\n");
  EXPECT_EXIT(serial_open(UART_SENSORS, B9600), testing::ExitedWithCode(1),
              "Error opening device \n");
}

// A regular file is no serial line: opened read-write, the console would overwrite it and
// its lines would run as shell commands.
TEST_F(SerialTest, RegularFileNamedAsADeviceIsRefused) {
  write_file("etc/commands.txt", "KAV0 reboot factory\n");
  write_file(kPortsFile, "etc/commands.txt\n");
  EXPECT_EXIT(serial_open(UART_SENSORS, B9600), testing::ExitedWithCode(1),
              "Error opening device etc/commands.txt: a regular file is not a serial device\n");
  EXPECT_EQ(read_file("etc/commands.txt"), "KAV0 reboot factory\n");
}

// While sending is off every byte is refused with a warning; repeats of one second are
// counted into one line, said before the next warning of a later second, at the first
// wait of a later second, or when the second ends during a wait.
TEST_F(SerialTest, RepeatedWarningsOfOneSecondAreCounted) {
  open_pseudo_terminal(UART_RADIO);
  open_pseudo_terminal(UART_SENSORS);
  serial_tx_disable(UART_RADIO);
  serial_tx_disable(UART_SENSORS);
  const std::string radio = "Warning: Trying to transmit over disabled UART 3\n";
  const std::string sensors = "Warning: Trying to transmit over disabled UART 0\n";
  auto next_second = [] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t second = now.tv_sec;
    while (now.tv_sec == second) {
      usleep(10000);
      clock_gettime(CLOCK_MONOTONIC, &now);
    }
  };
  next_second();
  CapturedOutput printed = capture_output([&] {
    for (int i = 0; i < 500; i++) {
      serial_putc(UART_RADIO, 'x');
    }
    serial_putc(UART_SENSORS, 'y');  // another warning: the count goes out first
    serial_putc(UART_SENSORS, 'y');
    next_second();
    serial_putc(UART_SENSORS, 'y');  // a later second: counted line, then the warning
    next_second();
    serial_wait_input(20);  // nothing repeated since: nothing to say
    serial_putc(UART_SENSORS, 'z');
    serial_putc(UART_SENSORS, 'z');
    serial_wait_input(1100);  // the second ends during the wait
  });
  EXPECT_EQ(printed.out, radio + "last message repeated 499 times\n" + sensors +
                             "last message repeated 1 times\n" + sensors + sensors +
                             "last message repeated 1 times\n");
}

TEST_F(SerialTest, ReceivedBytesComeBackAsValuesUpTo255) {
  Announcement sensors = open_pseudo_terminal(UART_SENSORS);
  int peer = open_peer(sensors.slave);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(serial_getc(UART_SENSORS), -1) << "nothing waiting";

  ASSERT_TRUE(peer_write(peer, std::string("\xFF\x00x\n", 4)));
  ASSERT_TRUE(wait_queued(sensors.fd, 4));
  EXPECT_EQ(serial_getc(UART_SENSORS), 255);
  EXPECT_EQ(serial_getc(UART_SENSORS), 0);

  serial_rx_disable(UART_SENSORS);
  int c = 0;
  CapturedOutput printed = capture_output([&] { c = serial_getc(UART_SENSORS); });
  EXPECT_EQ(printed.out, "Warning: Rx over disabled uart 0\n");
  EXPECT_EQ(c, 'x') << "reads all the same";
  serial_rx_enable(UART_SENSORS);
  EXPECT_EQ(serial_getc(UART_SENSORS), -1) << "the rest went with the input flush";
}

// The device is read a block at a time: bytes taken from it but not yet handed out are
// still input, for the waits as for the discard, which counts them towards its 80.
TEST_F(SerialTest, BytesReadAheadAreStillPendingInput) {
  Announcement sensors = open_pseudo_terminal(UART_SENSORS);
  int peer = open_peer(sensors.slave);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(peer_write(peer, "ab"));
  ASSERT_TRUE(wait_queued(sensors.fd, 2));
  EXPECT_EQ(serial_getc(UART_SENSORS), 'a');
  int queued = -1;
  ASSERT_EQ(ioctl(sensors.fd, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0) << "both bytes came in one read";
  EXPECT_EQ(serial_wait_input(1000), 1) << "the 'b' is pending";
  EXPECT_EQ(serial_wait_readable(UART_SENSORS, 1000), 1);
  EXPECT_EQ(serial_getc(UART_SENSORS), 'b');
  EXPECT_EQ(serial_wait_input(20), 0);
  EXPECT_EQ(serial_getc(UART_SENSORS), -1);

  std::string hundred;
  for (int i = 0; i < 100; i++) {
    hundred.push_back(static_cast<char>('0' + i % 10));
  }
  ASSERT_TRUE(peer_write(peer, hundred));
  ASSERT_TRUE(wait_queued(sensors.fd, 100));
  EXPECT_EQ(serial_getc(UART_SENSORS), '0');
  serial_discard_input(UART_SENSORS);
  EXPECT_EQ(drain(UART_SENSORS), hundred.substr(81)) << "80 thrown away after the first";
}

// A terminal program that exits closes the slave; the master then reads as hung up until
// somebody opens the slave again.
TEST_F(SerialTest, PeerThatLeavesDoesNotMakeTheWaitSpinAndCanComeBack) {
  Announcement radio = open_pseudo_terminal(UART_RADIO);
  int peer = open_peer(radio.slave);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(peer_write(peer, "q"));
  close_peer(peer);

  EXPECT_EQ(serial_wait_input(20), 1) << "what the peer sent before it left still counts";
  EXPECT_EQ(serial_getc(UART_RADIO), 'q');

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int waits = 10;
  for (int i = 0; i < waits; i++) {
    EXPECT_EQ(serial_wait_input(20), 0) << "wait " << i;
  }
  // Each wait sleeps out its 20 ms slice; one that returned at once would not add up.
  EXPECT_GE(milliseconds_since(start), waits * 20 - 5);
  CapturedOutput read = capture_output([] { EXPECT_EQ(serial_getc(UART_RADIO), -1); });
  EXPECT_EQ(read.out, "") << "a peer that goes away is normal on the station's own terminal";

  peer = open_peer(radio.slave);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(peer_write(peer, "hi\n"));
  ASSERT_TRUE(wait_queued(radio.fd, 3));
  EXPECT_EQ(serial_wait_input(20), 1);
  EXPECT_EQ(drain(UART_RADIO), "hi\n");
  for (char c : std::string("ok\n")) {
    serial_putc(UART_RADIO, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(peer_read(peer, 3), "ok\n");
}

// A fresh slave has echo, canonical mode and line-end translation on. The station's own
// output must never come back as its input, and reaches the peer as sent, however late the
// peer opens the slave and whatever it does with its settings.
TEST_F(SerialTest, OutputBeforeAnyPeerIsNotEchoedAndWaitsForThePeerUnchanged) {
  Announcement radio = open_pseudo_terminal(UART_RADIO);
  for (char c : std::string("boot\n")) {
    serial_putc(UART_RADIO, static_cast<uint8_t>(c));
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(serial_wait_input(20), 0) << "wait " << i;
  }
  EXPECT_EQ(serial_getc(UART_RADIO), -1);

  int peer = open_peer(radio.slave);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(peer_read(peer, 5), "boot\n");
  ASSERT_TRUE(peer_write(peer, "x\r\n"));
  ASSERT_TRUE(wait_queued(radio.fd, 3));
  EXPECT_EQ(drain(UART_RADIO), "x\r\n");
  EXPECT_EQ(serial_wait_input(20), 0) << "nothing echoed back to the peer's bytes either";
}

TEST_F(SerialTest, OutputThatNobodyReadsNeverBlocksTheStation) {
  open_pseudo_terminal(UART_RADIO);
  // Far more than the terminal's queues hold: the extra bytes are refused, not waited for.
  for (int i = 0; i < 20000; i++) {
    serial_putc(UART_RADIO, 'A');
  }
  EXPECT_EQ(serial_wait_input(20), 0);
}

// A signal handler that does nothing, fired very often, so that writes are interrupted.
void serial_test_count_signal(int) {}

// The station installs no signal handler of its own, but a write that one interrupts (a
// library's, a debugger's) must not lose its byte.
TEST_F(SerialTest, WritesInterruptedByASignalLoseNoByte) {
  Announcement radio = open_pseudo_terminal(UART_RADIO);
  int peer = open_peer(radio.slave);
  ASSERT_GE(peer, 0);

  // Installed without restarting interrupted calls.
  struct sigaction action = {};
  action.sa_handler = serial_test_count_signal;
  struct sigaction previous_action;
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous_action), 0);
  itimerval fast = {{0, 20}, {0, 20}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &fast, nullptr), 0);

  // Fewer bytes than the terminal queues, so none may be refused for lack of room.
  std::string sent;
  for (int i = 0; i < 3000; i++) {
    char c = static_cast<char>('a' + i % 26);
    serial_putc(UART_RADIO, static_cast<uint8_t>(c));
    sent += c;
  }
  itimerval stop = {};
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &previous_action, nullptr);

  EXPECT_EQ(peer_read(peer, static_cast<int>(sent.size())), sent);
}

// A pseudo-terminal pair made by the test, whose slave plays a real device.
struct TestTerminal {
  int master = -1;
  std::string slave;
};

TestTerminal make_test_terminal() {
  TestTerminal terminal;
  terminal.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (terminal.master >= 0 && grantpt(terminal.master) == 0 && unlockpt(terminal.master) == 0) {
    terminal.slave = ptsname(terminal.master);
  }
  return terminal;
}

// Points the symbolic link at target in one step, as a device node that comes back.
void point_link(const std::string& link, const std::string& target) {
  std::string fresh = link + ".new";
  unlink(fresh.c_str());
  ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
  ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
}

// Waits as the main loop does for about milliseconds, reading the channel after every wait,
// and gives back what it printed and the bytes that came.
CapturedOutput serve_for(uint8_t channel, long milliseconds, std::string* received) {
  return capture_output([&] {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (milliseconds_since(start) < milliseconds) {
      serial_wait_input(20);
      for (int c; (c = serial_getc(channel)) >= 0;) {
        received->push_back(static_cast<char>(c));
      }
    }
  });
}

// The device is named through a symbolic link, so that the test can put another terminal
// in its place, as a USB serial adapter plugged in again comes back under its name.
TEST_F(SerialTest, RealDeviceThatHangsUpIsNotInputAndIsOpenedAgain) {
  TestTerminal first = make_test_terminal();
  ASSERT_FALSE(first.slave.empty());
  peers_.push_back(first.master);
  const std::string link = root_ + "/ttyUSB0";
  point_link(link, first.slave);
  write_file(kPortsFile, link + "\n");
  capture_output([] { serial_open(UART_SENSORS, B19200); });
  serial_tx_disable(UART_SENSORS);

  close_peer(first.master);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int waits = 10;
  for (int i = 0; i < waits; i++) {
    EXPECT_EQ(serial_wait_input(20), 0) << "wait " << i;
  }
  EXPECT_GE(milliseconds_since(start), waits * 20 - 5) << "the wait keeps its pace";
  CapturedOutput down = capture_output([] {
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(serial_getc(UART_SENSORS), -1);
    }
  });
  EXPECT_EQ(down.out, "Serial device " + link + " is down, opening it again every 3 seconds\n");

  // Nothing under the name for a while: the attempts to open it fail quietly.
  point_link(link, root_ + "/no-such-device");
  std::string received;
  CapturedOutput away = serve_for(UART_SENSORS, 3500, &received);
  EXPECT_EQ(away.out, "");
  EXPECT_EQ(received, "");

  // A new terminal under the name is opened within a few seconds. What came before the
  // station opened it is thrown away, as at start-up: the far side says "x" until it is
  // heard.
  TestTerminal second = make_test_terminal();
  ASSERT_FALSE(second.slave.empty());
  peers_.push_back(second.master);
  point_link(link, second.slave);
  std::string back_output;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (received.empty() && milliseconds_since(start) < 8000) {
    ASSERT_TRUE(peer_write(second.master, "x"));
    back_output += serve_for(UART_SENSORS, 100, &received).out;
  }
  EXPECT_EQ(received.substr(0, 1), "x");
  EXPECT_EQ(back_output, "Serial device " + link + " is back\n");

  // Set up as at start-up: raw, at the speed it was opened with.
  int view = open_peer(second.slave);
  ASSERT_GE(view, 0);
  termios settings;
  ASSERT_EQ(tcgetattr(view, &settings), 0);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B19200));

  // The switches are kept: sending is still off until it is switched on. (The echo of the
  // "x"s that came while the fresh terminal had its default settings is dropped first.)
  peer_read(second.master, 0);
  CapturedOutput refused = capture_output([] { serial_putc(UART_SENSORS, 'a'); });
  EXPECT_EQ(refused.out, "Warning: Trying to transmit over disabled UART 0\n");
  serial_tx_enable(UART_SENSORS);
  serial_putc(UART_SENSORS, 'o');
  serial_putc(UART_SENSORS, 'k');
  EXPECT_EQ(peer_read(second.master, 2), "ok");
}

// Times the calling thread has gone to sleep and been woken again.
long thread_wakeups() {
  rusage use;
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_nvcsw;
}

// How a channel's far side goes away, leaving a line that is readable for ever with nothing
// to read.
enum class HangUp {
  kPeerClosedPseudoTerminal,  // the program on the station's own terminal exited
  kRealDeviceHungUp,          // an adapter pulled out, not read since
  kRealDeviceDown,            // the same, after a read found it down
};

struct HangUpCase {
  const char* name;
  HangUp hang_up;
};

void PrintTo(const HangUpCase& c, std::ostream* out) {
  *out << c.name;
}

class SerialHangUpTest : public SerialPeerTest, public ::testing::WithParamInterface<HangUpCase> {
 protected:
  // Opens the channel as the case needs and makes its far side go away.
  void hang_up() {
    if (GetParam().hang_up == HangUp::kPeerClosedPseudoTerminal) {
      radio_ = open_pseudo_terminal(UART_RADIO);
      int peer = open_peer(radio_.slave);
      ASSERT_GE(peer, 0);
      close_peer(peer);
      return;
    }
    TestTerminal device = make_test_terminal();
    ASSERT_FALSE(device.slave.empty());
    const std::string link = root_ + "/ttyUSB0";
    point_link(link, device.slave);
    write_file(kPortsFile, "pts\npts\npts\n" + link + "\n");
    capture_output([] { serial_open(UART_RADIO, B9600); });
    close(device.master);
    if (GetParam().hang_up == HangUp::kRealDeviceDown) {
      capture_output([] { EXPECT_EQ(serial_getc(UART_RADIO), -1); });
    }
  }

  Announcement radio_;
};

// While the radio's far side is away the station has nothing to do but its once-a-second
// pass: a wait sleeps through the dead line in one go instead of waking every few
// milliseconds to look at it again (50 wakeups a second, each processor time on the board).
TEST_P(SerialHangUpTest, WaitSleepsThroughTheDeadLine) {
  hang_up();
  const long before = thread_wakeups();
  EXPECT_EQ(serial_wait_input(1000), 0);
  const long woken = thread_wakeups() - before;
  EXPECT_LE(woken, 5) << "woken " << woken << " times in one wait";
}

INSTANTIATE_TEST_SUITE_P(
    Radio, SerialHangUpTest,
    ::testing::Values(HangUpCase{"PeerClosedPseudoTerminal", HangUp::kPeerClosedPseudoTerminal},
                      HangUpCase{"RealDeviceHungUp", HangUp::kRealDeviceHungUp},
                      HangUpCase{"RealDeviceDown", HangUp::kRealDeviceDown}),
    [](const ::testing::TestParamInfo<HangUpCase>& info) { return info.param.name; });

// Nothing is reopened on the station's own terminal: a peer that opens it again after a long
// wait is heard by the very next wait.
TEST_F(SerialTest, PeerThatComesBackAfterALongWaitIsHeardByTheNextWait) {
  Announcement radio = open_pseudo_terminal(UART_RADIO);
  int peer = open_peer(radio.slave);
  ASSERT_GE(peer, 0);
  close_peer(peer);
  EXPECT_EQ(serial_wait_input(1000), 0);

  peer = open_peer(radio.slave);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(peer_write(peer, "KAV0 uptime\r"));
  ASSERT_TRUE(wait_queued(radio.fd, 12));
  EXPECT_EQ(serial_wait_input(1000), 1);
  EXPECT_EQ(drain(UART_RADIO), "KAV0 uptime\r");
}

// "/dev/null" is always readable and always at its end: it is never input, and its line is
// down from the first read on.
TEST_F(SerialTest, DevNullNamedAsADeviceIsNeverInput) {
  write_file(kPortsFile, "/dev/null\n");
  capture_output([] { serial_open(UART_SENSORS, B9600); });
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int waits = 10;
  for (int i = 0; i < waits; i++) {
    EXPECT_EQ(serial_wait_input(20), 0) << "wait " << i;
  }
  EXPECT_GE(milliseconds_since(start), waits * 20 - 5);
  CapturedOutput down = capture_output([] {
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(serial_getc(UART_SENSORS), -1);
    }
  });
  EXPECT_EQ(down.out, "Serial device /dev/null is down, opening it again every 3 seconds\n");
}

TEST_F(SerialTest, ChannelNumberOutsideTheTableIsRefused) {
  open_pseudo_terminal(UART_SENSORS);
  CapturedOutput printed = capture_output([] {
    EXPECT_EQ(serial_putc(SERIAL_CHANNEL_COUNT, 'a'), -1);
    EXPECT_EQ(serial_getc(SERIAL_CHANNEL_COUNT), -1);
    serial_tx_disable(200);
    serial_rx_disable(255);
  });
  EXPECT_EQ(printed.out, "");
  CapturedOutput sent = capture_output([] { serial_putc(UART_SENSORS, 'b'); });
  EXPECT_EQ(sent.out, "") << "channel 0 untouched";
}

}  // namespace
