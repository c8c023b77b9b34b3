// The simulator against a pseudo-terminal pair: the test holds the master side and plays
// the station (ESC, command, CR), the simulator has the slave, as it has the daemon's.
// Frames are checked with the CRC-16 library, independently of the simulator's framing.
#include "tools/sensor_sim/sensor_sim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sensing/crc16.hpp"

namespace {

using std::chrono::milliseconds;

// For facts that must come: a passing test never waits this long.
constexpr milliseconds kDeadline{10000};
// The same ten seconds as kDeadline, as a plain int because the reading helpers take milliseconds
// as int and pass them on to poll. If one of the two changes, the other has to change with it.
constexpr int kDeadlineMs = 10000;
// How long the test listens to conclude that nothing comes. The simulator answers at once
// or not at all, so a wrong answer would be seen well within this.
constexpr int kQuietMs = 300;
// The station's read time-out, for the test's own station.
constexpr int kStationSilenceMs = 2000;

// ---------------------------------------------------------------------------------------
// An independent reading of a framed line: ':' payload ' ' four hex digits '\r' '\n'.

struct Decoded {
  bool framed = false;
  std::string payload;
  std::string digits;
  uint16_t received = 0;
  uint16_t computed = 0;
  std::vector<std::string> fields;

  // The framed test matters: both CRC members start at 0, so a line that decode rejected would
  // otherwise compare equal and pass as correct.
  bool crc_ok() const {
    return framed && received == computed;
  }
};

// Returns a default Decoded, with framed false, as soon as the shape is wrong, and sets framed
// last, so payload and fields mean something only when framed is true. It does not compare the two
// CRC values; crc_ok does that, so tests of bad checksums can still look at the payload.
Decoded decode(const std::string& line) {
  Decoded d;
  // Eight bytes is the shortest possible line: colon, blank, four digits, CR and LF around an
  // empty payload. The size is tested first because line[0] and size() - 2 would be out of range
  // on a shorter answer such as the empty string after a time-out.
  if (line.size() < 8 || line[0] != ':' || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    return d;
  }
  // Drops the colon in front and the CR LF behind, three bytes in all: the 11 bytes of ":1.5
  // ABCD\r\n" leave the 8 of "1.5 ABCD".
  std::string body = line.substr(1, line.size() - 3);
  // The last blank is the one wanted, since the payload has blanks between its own fields. In "1.5
  // ABCD" it is at index 3, and 8 - 3 - 1 gives the four digits required below.
  size_t blank = body.rfind(' ');
  if (blank == std::string::npos || body.size() - blank - 1 != 4) {
    return d;
  }
  d.payload = body.substr(0, blank);
  d.digits = body.substr(blank + 1);
  d.received = static_cast<uint16_t>(std::strtoul(d.digits.c_str(), nullptr, 16));
  // The sum runs over the payload alone. The colon and the blank before the digits are outside it,
  // so including either would make good frames fail.
  d.computed = CRC16_START;
  for (char c : d.payload) {
    // The cast makes the byte 0xFF count as 255. Where char is signed it would otherwise be -1,
    // and the byte_ff case sends just that byte.
    d.computed = crc16_update(d.computed, static_cast<uint8_t>(c));
  }
  std::stringstream fields(d.payload);
  std::string field;
  // Splits at single blanks, so two blanks in a row would give an empty field and shift the later
  // ones. The tests rely on the positions: 0 is depth, 1 temperature, 2 oxygen.
  while (std::getline(fields, field, ' ')) {
    d.fields.push_back(field);
  }
  d.framed = true;
  return d;
}

// mkdtemp replaces the six X characters in place, so the name has to be a writable array and not a
// string constant. A failure comes back as an empty string, which both SetUp methods assert
// against before they build any path from it. The caller has to remove the directory.
std::string make_temp_dir() {
  // Short: a Unix-domain socket path inside it must stay under 108 characters.
  char name[] = "/tmp/ssimXXXXXX";
  return mkdtemp(name) != nullptr ? name : "";
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. Callers can advance the model or change the file's time
// right after.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that does not exist gives an empty string and no failure. wait_output depends on this, as
// it may look before the spawned program's output file has been created.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads from fd into pending until it holds a line feed, or nothing has come for quiet_ms,
// or deadline_ms have passed. Returns the line with its line feed (or whatever came).
std::string read_line_from(int fd, std::string& pending, int quiet_ms, int deadline_ms) {
  // The deadline is fixed once for the whole call, while the quiet time starts anew with each
  // round of the loop. A line that trickles in therefore survives as long as no single gap reaches
  // quiet_ms and the total stays below deadline_ms.
  auto deadline = std::chrono::steady_clock::now() + milliseconds(deadline_ms);
  for (;;) {
    // The buffer is searched before anything is read, because one read can bring several lines.
    // What follows the first line feed stays in pending for the next call, which may then return
    // without touching the descriptor.
    size_t end = pending.find('\n');
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waits for the shorter of the two limits. With a quiet time of 2000 and a deadline of 10000,
    // a round starting at 9500 ms waits 500. The result can be zero or negative once the deadline
    // has passed; it is tested before poll, which would take a negative time as no limit.
    int wait = static_cast<int>(std::min<long long>(left.count(), quiet_ms));
    pollfd waiting{fd, POLLIN, 0};
    if (wait <= 0 || poll(&waiting, 1, wait) <= 0) {
      // A time-out, a failed poll and a passed deadline all end here with the incomplete line.
      // Clearing pending keeps these bytes from turning up again at the head of the next answer.
      std::string rest = pending;
      pending.clear();
      return rest;
    }
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // End of file or a read error, as when the other side has closed: what has arrived so far is
    // handed over and not lost.
    if (n <= 0) {
      std::string rest = pending;
      pending.clear();
      return rest;
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
}

// Turns off echo, line buffering and the translation of CR and LF. Without it a terminal's default
// input processing would turn the CR of a frame into a second LF, and decode would reject the
// line. The assertions leave this helper only, which is why it returns void.
void make_raw(int fd) {
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfmakeraw(&tio);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
}

// ---------------------------------------------------------------------------------------
// The fixture: a pseudo-terminal pair, a board root, and a simulator on the slave with a
// frozen model (speed 0, no drift), so that the values in the frames are exact.

class SimOnPty : public testing::Test {
 protected:
  // The order matters. The slave can be opened only after grantpt and unlockpt on the master; the
  // device and the control socket are opened before start; and the frozen model is set before
  // start too, so that no drift gets into the values before a test reads them.
  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/etc");
    // O_NOCTTY keeps the pair from becoming the controlling terminal of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied
    // into a string at once.
    slave_ = ptsname(master_);
    std::string error;
    ASSERT_TRUE(sim_.open_device(slave_, &error)) << error;
    control_ = root_ + "/ctl";
    ASSERT_TRUE(sim_.open_control(control_, &error)) << error;
    // Read, changed and written back whole, so the settings not named here keep their defaults,
    // among them the four sensors and three retries that later tests count on.
    SimSettings settings = sim_.settings();
    settings.board_root = root_;
    settings.speed = 0.0;
    settings.temperature_drift = 0.0;
    settings.salinity_drift = 0.0;
    sim_.set_settings(settings);
    ASSERT_TRUE(sim_.start());
  }

  // The simulator is stopped first, while its terminal and files still exist. This also runs after
  // a failed SetUp or a test that closed the master itself, hence the checks: master_ is -1 and
  // root_ empty when there is nothing to release.
  void TearDown() override {
    sim_.stop();
    if (master_ >= 0) {
      close(master_);
    }
    if (!root_.empty()) {
      std::filesystem::remove_all(root_);
    }
  }

  // Applies the line directly to the simulator in this process, without the control socket. A
  // refused line fails the test, but the assertion returns from this helper only, so the test body
  // runs on.
  void set(const std::string& line) {
    std::string reply;
    ASSERT_TRUE(sim_.apply(line, &reply)) << line << ": " << reply;
  }

  // The station's side: ESC, the text, CR.
  void send(const std::string& command) {
    // The escape is a literal of its own because a hexadecimal escape takes all hex digits that
    // follow: written in one literal with "caloxy", it would swallow the c and the a.
    std::string bytes = "\x1b" + command + "\r";
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // One answer line, waiting as long as it takes.
  std::string read_line() {
    // The quiet time equals the deadline, so pauses inside an answer do not cut it. The cases that
    // send in pieces or byte by byte need this.
    return read_line_from(master_, pending_, kDeadlineMs, kDeadlineMs);
  }
  // One answer line as the station reads it: "" after its silence time-out.
  std::string station_read() {
    // Gives up after two seconds without a byte, which the cycle tests need to get past a sensor
    // that stays silent. If a line was begun but not ended, its bytes are returned without a line
    // feed.
    return read_line_from(master_, pending_, kStationSilenceMs, kDeadlineMs);
  }
  // Whatever arrives within ms.
  std::string read_for(int ms) {
    // Starts with what an earlier read_line left over, so a second line that arrived together with
    // the first is not missed. A line feed does not end the reading: unless poll or read fails,
    // the call lasts its full time. It thus serves both to prove that nothing more comes and to
    // drain an answer of unknown length.
    std::string got = pending_;
    pending_.clear();
    auto until = std::chrono::steady_clock::now() + milliseconds(ms);
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      pollfd waiting{master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        return got;
      }
      char chunk[256];
      ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) {
        return got;
      }
      got.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string ask(const std::string& command) {
    send(command);
    return read_line();
  }

  // The latest exchange, once count exchanges have finished.
  Exchange last_exchange(size_t count) {
    // The count is the total since the simulator started, not since the previous call. Waiting is
    // needed because the bytes can reach the test before the simulator has marked the exchange as
    // finished.
    EXPECT_TRUE(sim_.wait_exchanges(count, kDeadline)) << log_text();
    std::vector<Exchange> all = sim_.exchanges();
    // After a time-out the list may be empty, and back() on an empty vector is undefined. The
    // empty Exchange lets the caller's expectations fail in the normal way.
    return all.empty() ? Exchange{} : all.back();
  }

  std::string log_text() {
    std::string text;
    sim_.apply("log 100", &text);
    return text;
  }

  SensorSim sim_;
  std::string root_;
  std::string slave_;
  std::string control_;
  // Bytes already read from the master but not yet returned, shared by read_line, station_read and
  // read_for. Reading the master by another route would lose their order.
  std::string pending_;
  // -1 means that there is nothing to close. A test that closes the master has to set this back,
  // or TearDown would close the number a second time.
  int master_ = -1;
};

// Sensor 0 with the defaults: 1.5 m, 14.5 C, 7.5 mg/l, code 0, no current meter, 33 PSU.
const std::string kDefaultPayload = "1.50 14.50 7.50 0 0.0 500 33.00";

// ---------------------------------------------------------------------------------------
// Measurement frames

struct FrameCase {
  // Also becomes the last part of the test's name, so it has to be unique in its list and consist
  // of letters, digits and underscores.
  const char* name;
  std::vector<std::string> settings;
  const char* payload;
  bool lower_case;
};

// Failure messages name the case; the raw bytes of the record would say nothing.
void PrintTo(const FrameCase& c, std::ostream* out) {
  *out << c.name;
}

class MeasureFrame : public SimOnPty, public testing::WithParamInterface<FrameCase> {};

// Checks the line from three sides: the CRC recomputed here, the exact payload text, and the
// simulator's own record, whose reply must hold the same bytes and whose verdict must be a good
// reading.
TEST_P(MeasureFrame, IsOneFramedLineWithTheCrcOfItsPayload) {
  const FrameCase& c = GetParam();
  for (const std::string& line : c.settings) {
    set(line);
  }
  std::string line = ask("meas sal");
  Decoded frame = decode(line);
  ASSERT_TRUE(frame.framed) << line;
  EXPECT_TRUE(frame.crc_ok()) << line << " computed " << std::hex << frame.computed;
  EXPECT_EQ(frame.payload, c.payload);
  for (char digit : frame.digits) {
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(digit)));
    // Decimal digits have no case, so only letters are compared. islower returns any nonzero value
    // for true, hence the comparison with 0 before it is matched against a bool.
    if (std::isalpha(static_cast<unsigned char>(digit))) {
      EXPECT_EQ(std::islower(static_cast<unsigned char>(digit)) != 0, c.lower_case) << line;
    }
  }
  EXPECT_EQ(read_for(kQuietMs), "") << "more than one line";
  Exchange exchange = last_exchange(1);
  EXPECT_EQ(exchange.reply, line);
  EXPECT_EQ(exchange.view.verdict, StationVerdict::kGoodReading);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, MeasureFrame,
    testing::Values(
        FrameCase{"Defaults", {}, "1.50 14.50 7.50 0 0.0 500 33.00", false},
        FrameCase{"CurrentMeter",
                  {"sensor 0 current 12.5 215"},
                  "1.50 14.50 7.50 0 12.5 215 33.00",
                  false},
        FrameCase{
            "WithoutSalinity", {"sensor 0 salinity_field off"}, "1.50 14.50 7.50 0 0.0 500", false},
        FrameCase{"CurrentMeterWithoutSalinity",
                  {"sensor 0 current 3 500", "sensor 0 salinity_field off"},
                  "1.50 14.50 7.50 0 3.0 500",
                  false},
        FrameCase{"SetValues",
                  {"sensor 0 oxygen 4.25", "sensor 0 temperature 9.8", "sensor 0 depth 12",
                   "sensor 0 code 7", "sensor 0 salinity 30.5"},
                  "12.00 9.80 4.25 7 0.0 500 30.50",
                  false},
        // Payloads chosen so that the digits hold letters.
        FrameCase{"LowerCaseDigits",
                  {"sensor 0 crc_case lower", "sensor 0 oxygen 6.1"},
                  "1.50 14.50 6.10 0 0.0 500 33.00",
                  true},
        FrameCase{
            "UpperCaseDigits", {"sensor 0 oxygen 6.1"}, "1.50 14.50 6.10 0 0.0 500 33.00", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The other requests and the command framing

TEST_F(SimOnPty, AnswersEachKindOfRequest) {
  EXPECT_EQ(ask("oxy"), "OXY 7.50\r\n");
  EXPECT_EQ(ask("caloxy 0.0"), "OK\r\n");
  // This request gets no answer, so there is no line to wait for. Waiting for the third exchange
  // instead makes sure the command has been handled before the sensor's calibration is examined.
  send("savecalib");
  EXPECT_EQ(read_for(kQuietMs), "");
  last_exchange(3);
  EXPECT_TRUE(sim_.sensor(0).calibrated);
  EXPECT_EQ(sim_.sensor(0).calibration_value, "0.0");

  send("version");
  std::string first = read_line();
  EXPECT_EQ(first, "CMD version\r\n");
  // The number of lines after the echoed command is not fixed here, so they are collected by time.
  // That also empties the line before the next command, whose first answer line is compared
  // exactly.
  std::string rest = read_for(kQuietMs);
  EXPECT_GE(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_EQ(rest.back(), '\n');

  // An empty command (ESC and CR alone) is pass-through text too.
  send("");
  EXPECT_EQ(read_line(), "CMD \r\n");
  read_for(kQuietMs);
  std::vector<Exchange> all = sim_.exchanges();
  // Five commands were sent: oxy, caloxy, savecalib, version and the empty one. The size is
  // asserted, not just expected, because the elements are indexed below.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].kind, SensorRequest::kDetect);
  EXPECT_EQ(all[1].kind, SensorRequest::kCalibrate);
  EXPECT_EQ(all[2].kind, SensorRequest::kSaveCalib);
  EXPECT_EQ(all[3].kind, SensorRequest::kPass);
  EXPECT_EQ(all[4].command, "");
}

TEST_F(SimOnPty, ACommandRunsFromItsEscToItsCarriageReturn) {
  // Noise before the ESC is dropped; a command may arrive in pieces; a second ESC starts the
  // command again.
  std::string part1 = "noise\x1bme";
  std::string part2 = "as sal\r";
  ASSERT_EQ(write(master_, part1.data(), part1.size()), static_cast<ssize_t>(part1.size()));
  // Gives the first piece time to be read alone, so that the command has to be put together from
  // two reads. Without the pause both pieces would probably arrive as one.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(write(master_, part2.data(), part2.size()), static_cast<ssize_t>(part2.size()));
  EXPECT_TRUE(decode(read_line()).crc_ok());
  // The second ESC discards the "oxy" begun before it. Were it taken as a command, there would be
  // an additional answer and three exchanges in the log where two are expected.
  std::string restarted = "\x1boxy\x1bmeas sal\r";
  ASSERT_EQ(write(master_, restarted.data(), restarted.size()),
            static_cast<ssize_t>(restarted.size()));
  EXPECT_TRUE(decode(read_line()).crc_ok());
  EXPECT_EQ(read_for(kQuietMs), "");
  std::vector<Exchange> all = sim_.exchanges();
  ASSERT_EQ(all.size(), 2u) << log_text();
  EXPECT_EQ(all[0].command, "meas sal");
  EXPECT_EQ(all[1].command, "meas sal");
}

// ---------------------------------------------------------------------------------------
// Faults

struct FaultCase {
  // One request to sensor 0 under one fault. The check functions are lambdas without captures, as
  // only those convert to a plain function pointer; what they need has to come in through their
  // two arguments.
  const char* name;
  const char* fault;
  const char* command;
  StationVerdict verdict;
  // Checks the bytes that came; nullptr: nothing must come.
  void (*check)(const std::string& bytes, const Exchange& exchange);
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class SensorFault : public SimOnPty, public testing::WithParamInterface<FaultCase> {};

TEST_P(SensorFault, ChangesTheAnswer) {
  const FaultCase& c = GetParam();
  set("piece_pause 100");
  set("byte_interval 20");
  set(std::string("sensor 0 fault ") + c.fault);
  send(c.command);
  // An answer is awaited up to the deadline, silence only for the quiet time. The default frame
  // has 39 bytes, so at 20 ms per byte it takes 38 × 20 = 760 ms, more than kQuietMs, and read_for
  // would cut it off.
  std::string bytes = c.check != nullptr ? read_line() : read_for(kQuietMs);
  Exchange exchange = last_exchange(1);
  EXPECT_EQ(exchange.reply, bytes);
  EXPECT_EQ(exchange.sensor, 0);
  // The names are compared in place of the enumerators so that a failure prints words. One side is
  // made a std::string because two const char pointers would be compared by address.
  EXPECT_EQ(station_verdict_name(exchange.view.verdict),
            std::string(station_verdict_name(c.verdict)))
      << log_text();
  if (c.check == nullptr) {
    EXPECT_EQ(bytes, "");
    return;
  }
  c.check(bytes, exchange);
  EXPECT_EQ(read_for(kQuietMs), "") << "bytes after the answer";
}

// Shared by the faults that change only the timing and those that do not concern a measurement: in
// both cases the content has to be the same as without a fault.
void expect_good_default_frame(const std::string& bytes) {
  Decoded frame = decode(bytes);
  EXPECT_TRUE(frame.crc_ok()) << bytes;
  EXPECT_EQ(frame.payload, kDefaultPayload);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SensorFault,
    testing::Values(
        FaultCase{"SilenceToMeasurement", "silence", "meas sal", StationVerdict::kReadError,
                  nullptr},
        FaultCase{"SilenceToDetection", "silence", "oxy", StationVerdict::kNotDetected, nullptr},
        FaultCase{"SilenceToCalibration", "silence", "caloxy 0.0", StationVerdict::kCalibTimeout,
                  nullptr},
        FaultCase{"BadChecksum", "bad_checksum", "meas sal", StationVerdict::kBadFrame,
                  [](const std::string& bytes, const Exchange&) {
                    Decoded frame = decode(bytes);
                    ASSERT_TRUE(frame.framed) << bytes;
                    // The payload is intact and the digits are well formed; just the value is
                    // wrong. This separates a bad checksum from a line that decode cannot take
                    // apart.
                    EXPECT_NE(frame.received, frame.computed);
                    EXPECT_EQ(frame.payload, kDefaultPayload);
                  }},
        FaultCase{"NanTemperature", "nan_temperature", "meas sal", StationVerdict::kBadFields,
                  [](const std::string& bytes, const Exchange&) {
                    Decoded frame = decode(bytes);
                    // The CRC is right although the field is not a number, so the verdict of bad
                    // fields must come from the content and not from the checksum. The same holds
                    // for the other cases with faulty fields.
                    EXPECT_TRUE(frame.crc_ok()) << bytes;
                    EXPECT_EQ(frame.payload, "1.50 nan 7.50 0 0.0 500 33.00");
                  }},
        FaultCase{"NanOxygen", "nan_oxygen", "meas sal", StationVerdict::kBadFields,
                  [](const std::string& bytes, const Exchange&) {
                    Decoded frame = decode(bytes);
                    EXPECT_TRUE(frame.crc_ok()) << bytes;
                    EXPECT_EQ(frame.payload, "1.50 14.50 nan 0 0.0 500 33.00");
                  }},
        FaultCase{"FiveFields", "few_fields", "meas sal", StationVerdict::kBadFields,
                  [](const std::string& bytes, const Exchange&) {
                    Decoded frame = decode(bytes);
                    EXPECT_TRUE(frame.crc_ok()) << bytes;
                    EXPECT_EQ(frame.payload, "1.50 14.50 7.50 0 0.0");
                  }},
        FaultCase{"Overlong", "overlong", "meas sal", StationVerdict::kBadFrame,
                  [](const std::string& bytes, const Exchange&) {
                    Decoded frame = decode(bytes);
                    EXPECT_TRUE(frame.crc_ok()) << bytes;
                    // Framing and CRC are correct here too, so it is the length that makes the
                    // station call this a bad frame. The usual payload still stands at the front.
                    EXPECT_GT(bytes.size(), 80u);
                    EXPECT_EQ(frame.payload.substr(0, kDefaultPayload.size()), kDefaultPayload);
                  }},
        // The 0xFF byte is part of the payload and of its CRC, so the station, which keeps
        // it like any other byte, reads a good frame.
        FaultCase{"ByteFF", "byte_ff", "meas sal", StationVerdict::kGoodReading,
                  [](const std::string& bytes, const Exchange&) {
                    Decoded frame = decode(bytes);
                    EXPECT_TRUE(frame.crc_ok()) << bytes;
                    EXPECT_EQ(frame.payload, kDefaultPayload + "\xFF");
                  }},
        FaultCase{"ShortDetection", "short:2", "oxy", StationVerdict::kNotDetected,
                  [](const std::string& bytes, const Exchange&) { EXPECT_EQ(bytes, "OX\n"); }},
        FaultCase{"ShortMeasurement", "short:4", "meas sal", StationVerdict::kReadError,
                  [](const std::string& bytes, const Exchange&) { EXPECT_EQ(bytes, ":1.5\n"); }},
        FaultCase{"CaloxyNotOk", "caloxy_bad", "caloxy 0.0", StationVerdict::kCalibInvalid,
                  [](const std::string& bytes, const Exchange&) {
                    // The answer is wrong but complete, ending in a line feed. That is what makes
                    // the verdict an invalid calibration and not the time-out of the silent case.
                    EXPECT_NE(bytes.substr(0, 2), "OK");
                    EXPECT_EQ(bytes.back(), '\n');
                  }},
        FaultCase{"CaloxySilent", "caloxy_silent", "caloxy 0.0", StationVerdict::kCalibTimeout,
                  nullptr},
        FaultCase{"InPieces", "pieces", "meas sal", StationVerdict::kGoodReading,
                  [](const std::string& bytes, const Exchange& exchange) {
                    expect_good_default_frame(bytes);
                    // The delay belongs to the time before a chunk: the first goes out at once,
                    // and each of the other two waits for the 100 ms set by piece_pause.
                    ASSERT_EQ(exchange.plan.chunks.size(), 3u);
                    EXPECT_EQ(exchange.plan.chunks[0].delay_ms, 0);
                    EXPECT_EQ(exchange.plan.chunks[1].delay_ms, 100);
                    EXPECT_EQ(exchange.plan.chunks[2].delay_ms, 100);
                  }},
        FaultCase{"OneByteAtATime", "slow", "meas sal", StationVerdict::kGoodReading,
                  [](const std::string& bytes, const Exchange& exchange) {
                    expect_good_default_frame(bytes);
                    // One chunk for each byte, 39 for the default frame. The first has no delay
                    // and the others wait for the byte_interval of 20 ms.
                    ASSERT_EQ(exchange.plan.chunks.size(), bytes.size());
                    for (size_t i = 0; i < exchange.plan.chunks.size(); i++) {
                      EXPECT_EQ(exchange.plan.chunks[i].bytes.size(), 1u);
                      EXPECT_EQ(exchange.plan.chunks[i].delay_ms, i == 0 ? 0 : 20);
                    }
                  }},
        FaultCase{"SlowBadChecksum", "bad_checksum+slow", "meas sal", StationVerdict::kBadFrame,
                  [](const std::string& bytes, const Exchange& exchange) {
                    EXPECT_FALSE(decode(bytes).crc_ok());
                    EXPECT_EQ(exchange.plan.chunks.size(), bytes.size());
                  }},
        FaultCase{"MeasurementFaultLeavesDetectionAlone", "nan_oxygen", "oxy",
                  StationVerdict::kDetected,
                  [](const std::string& bytes, const Exchange& exchange) {
                    EXPECT_EQ(bytes, "OXY 7.50\r\n");
                    // The exchange records the fault that was applied to it, not the one set on
                    // the sensor. A measurement fault does not apply to a detection, so the empty
                    // Fault is expected.
                    EXPECT_EQ(exchange.fault, Fault{});
                  }},
        FaultCase{
            "CalibrationFaultLeavesMeasurementAlone", "caloxy_bad", "meas sal",
            StationVerdict::kGoodReading,
            [](const std::string& bytes, const Exchange&) { expect_good_default_frame(bytes); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScriptCase {
  const char* name;
  const char* steady;
  const char* script;
  // Runs parallel to verdicts: the loop uses the same index for both, so the two lists must have
  // the same length.
  std::vector<const char*> commands;
  std::vector<StationVerdict> verdicts;
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
  *out << c.name;
}

class FaultScript : public SimOnPty, public testing::WithParamInterface<ScriptCase> {};

// With a single active sensor every request goes to sensor 0, so a good reading does not move the
// next request away from the script under test. The verdicts come from the simulator's record; the
// bytes are not examined.
TEST_P(FaultScript, IsUsedUpInOrderThenTheSteadyFaultHolds) {
  const ScriptCase& c = GetParam();
  set("sensors 1");
  set(std::string("sensor 0 fault ") + c.steady);
  set(std::string("sensor 0 script ") + c.script);
  for (size_t i = 0; i < c.commands.size(); i++) {
    send(c.commands[i]);
    Exchange exchange = last_exchange(i + 1);
    EXPECT_EQ(station_verdict_name(exchange.view.verdict),
              std::string(station_verdict_name(c.verdicts[i])))
        << "request " << i << "\n"
        << log_text();
    // Drains the answer, which would otherwise pile up in the terminal during the case. A silent
    // answer simply costs the quiet time.
    read_for(kQuietMs);
  }
  EXPECT_TRUE(sim_.sensor(0).script.empty());
}

// Two examples: "bad_checksum,bad_checksum" over a steady "none" spoils requests 0 and 1 and
// leaves 2 and 3 good. With "none" over a steady "silence" the entry still counts, so request 0 is
// answered and request 1 gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Scripts, FaultScript,
    testing::Values(
        ScriptCase{"TwoBadChecksumsThenGood",
                   "none",
                   "bad_checksum,bad_checksum",
                   {"meas sal", "meas sal", "meas sal", "meas sal"},
                   {StationVerdict::kBadFrame, StationVerdict::kBadFrame,
                    StationVerdict::kGoodReading, StationVerdict::kGoodReading}},
        ScriptCase{
            "BadChecksumThenNan",
            "none",
            "bad_checksum,nan_temperature",
            {"meas sal", "meas sal", "meas sal"},
            {StationVerdict::kBadFrame, StationVerdict::kBadFields, StationVerdict::kGoodReading}},
        // A calibration fault waits for the calibration; the detection before it is answered.
        ScriptCase{
            "EntryWaitsForARequestItAppliesTo",
            "none",
            "caloxy_silent",
            {"oxy", "caloxy 0.0", "caloxy 0.0"},
            {StationVerdict::kDetected, StationVerdict::kCalibTimeout, StationVerdict::kCalibOk}},
        ScriptCase{"NoneOverridesTheSteadyFaultOnce",
                   "silence",
                   "none",
                   {"meas sal", "meas sal"},
                   {StationVerdict::kGoodReading, StationVerdict::kReadError}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Which sensor answers

struct Asked {
  // Sensors count from 0, attempts from 1, as in the simulator's log. The comparison and the
  // stream operator let whole lists be compared and printed as pairs when they differ.
  int sensor;
  int attempt;
  bool operator==(const Asked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Asked& asked) {
  return out << "(" << asked.sensor << "," << asked.attempt << ")";
}

std::vector<Asked> attributed(const std::vector<Exchange>& exchanges) {
  std::vector<Asked> out;
  for (const Exchange& e : exchanges) {
    out.push_back({e.sensor, e.attempt});
  }
  return out;
}

TEST_F(SimOnPty, MeasurementCycleWithRetriesIsAttributedAsTheStationAsks) {
  set("sensor 0 oxygen 5");
  set("sensor 0 script bad_checksum,bad_checksum");
  set("sensor 1 oxygen 6");
  set("sensor 1 fault bad_checksum");
  set("sensor 2 oxygen 7");
  set("sensor 2 fault silence");
  set("sensor 3 oxygen 8");
  set("sensor 3 script nan_oxygen");

  // The test plays the station's cycle with its own frame check: up to 3 attempts per
  // sensor, the next sensor after a good reading or an answer shorter than 5 bytes.
  std::vector<Asked> asked;
  std::vector<std::map<int, std::string>> oxygen(2);
  for (int cycle = 0; cycle < 2; cycle++) {
    for (int sensor = 0; sensor < 4; sensor++) {
      for (int attempt = 1; attempt <= 3; attempt++) {
        send("meas sal");
        // Sensor 2 is silent, so this has to be the read that gives up after the station's
        // time-out; read_line would wait for the full deadline.
        std::string line = station_read();
        asked.push_back({sensor, attempt});
        // The size includes the line feed: four bytes and a line feed make 5, which is below 6.
        // Such an answer, or none, ends the sensor's turn without another attempt, while a faulty
        // frame is asked for again.
        if (line.size() < 6) {
          break;
        }
        Decoded frame = decode(line);
        // The number of fields is tested before fields 1 and 2 are read, as a rejected line has
        // none. A "nan" counts as a failed attempt even when the CRC is right.
        if (!frame.crc_ok() || frame.fields.size() < 6 || frame.fields[1] == "nan" ||
            frame.fields[2] == "nan") {
          continue;
        }
        oxygen[cycle][sensor] = frame.fields[2];
        break;
      }
    }
  }
  // In the first cycle sensor 0 uses up its two scripted faults and succeeds at the third attempt,
  // sensor 1 fails three times, sensor 2 is silent once and sensor 3 succeeds at its second. In
  // the second cycle the scripts are empty, so sensors 0 and 3 need one attempt each: 9 + 6 = 15
  // requests.
  const std::vector<Asked> expected = {
      {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {3, 1},
      {3, 2}, {0, 1}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {3, 1},
  };
  // First the test's own station is checked against the list, then the simulator's attribution.
  // The simulator sees nothing but the commands and its own answers, so agreement shows that it
  // follows the station's order without being told.
  EXPECT_EQ(asked, expected);
  ASSERT_TRUE(sim_.wait_exchanges(expected.size(), kDeadline));
  EXPECT_EQ(attributed(sim_.exchanges()), expected) << log_text();
  // Sensors 1 and 2 are absent because neither gave a usable reading in either cycle.
  const std::map<int, std::string> good = {{0, "5.00"}, {3, "8.00"}};
  EXPECT_EQ(oxygen[0], good);
  EXPECT_EQ(oxygen[1], good);
}

TEST_F(SimOnPty, DetectionAndCalibrationFollowTheProbedSensor) {
  set("sensors 3");
  set("sensor 1 fault short:2");
  set("sensor 2 script short:2");
  // The station's calibration: probe each sensor at most twice, calibrate the ones found.
  for (int sensor = 0; sensor < 3; sensor++) {
    for (int attempt = 1; attempt <= 2; attempt++) {
      send("oxy");
      std::string line = station_read();
      if (line.size() < 4) {  // fewer than 3 bytes before the line feed
        continue;
      }
      // caloxy is answered and has to be read before going on, while savecalib is silent and is
      // followed by the next probe directly.
      EXPECT_EQ(ask("caloxy 35.0"), "OK\r\n");
      send("savecalib");
      break;
    }
  }
  // Sensor 0 takes a probe, a calibration and a save, all under attempt 1. Sensor 1 is probed
  // twice and given up. Sensor 2 answers short once from its script, is found at attempt 2 and
  // then calibrated, with the attempt number back at 1.
  const std::vector<Asked> expected = {{0, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 2},
                                       {2, 1}, {2, 2}, {2, 1}, {2, 1}};
  // The last command is a savecalib without an answer, so waiting for the count is the way to know
  // that all nine have been handled.
  ASSERT_TRUE(sim_.wait_exchanges(expected.size(), kDeadline)) << log_text();
  std::vector<Exchange> all = sim_.exchanges();
  EXPECT_EQ(attributed(all), expected) << log_text();
  EXPECT_TRUE(sim_.sensor(0).calibrated);
  EXPECT_FALSE(sim_.sensor(1).calibrated);
  EXPECT_TRUE(sim_.sensor(2).calibrated);
  EXPECT_EQ(sim_.sensor(2).calibration_value, "35.0");
}

struct OrderCase {
  const char* name;
  // Commands for the sensors, or "!sleep MS", "!reset", "!set LINE".
  std::vector<std::string> steps;
  std::vector<int> sensors;  // the sensor each command goes to
};

void PrintTo(const OrderCase& c, std::ostream* out) {
  *out << c.name;
}

class Attribution : public SimOnPty, public testing::WithParamInterface<OrderCase> {};

TEST_P(Attribution, StartsAgainAtSensorZeroWhenTheStationDoes) {
  const OrderCase& c = GetParam();
  // Counts the commands sent, not the steps: lines starting with an exclamation mark act on the
  // simulator or the clock and create no exchange.
  size_t commands = 0;
  for (const std::string& step : c.steps) {
    // rfind with position 0 tests for a prefix. The number starts at offset 7, the length of
    // "!sleep ".
    if (step.rfind("!sleep ", 0) == 0) {
      std::this_thread::sleep_for(milliseconds(std::atoi(step.c_str() + 7)));
    } else if (step == "!reset") {
      sim_.reset_attribution();
    } else if (step.rfind("!set ", 0) == 0) {
      set(step.substr(5));
    } else {
      send(step);
      commands++;
      // Each command must be finished before the next step, so that a "!reset" or "!set" takes
      // effect between two commands and not during one.
      ASSERT_TRUE(sim_.wait_exchanges(commands, kDeadline));
      read_for(50);
    }
  }
  std::vector<int> got;
  for (const Exchange& e : sim_.exchanges()) {
    got.push_back(e.sensor);
  }
  EXPECT_EQ(got, c.sensors) << log_text();
}

// The expected sensor is often the point of the case. After three measurements the next would be
// sensor 3, but with the count cut to 2 it is 0. Two unanswered detections both count for sensor
// 0, so the third goes to sensor 1 and the calibration follows it there. The sleep of 2500 ms
// exceeds the pause of 2 s.
INSTANTIATE_TEST_SUITE_P(
    Orders, Attribution,
    testing::Values(OrderCase{"WrapsAfterTheLastActiveSensor",
                              {"!set sensors 2", "meas sal", "meas sal", "meas sal"},
                              {0, 1, 0}},
                    OrderCase{"AfterAPause",
                              {"!set pause 2", "meas sal", "meas sal", "!sleep 2500", "meas sal"},
                              {0, 1, 0}},
                    OrderCase{"NoPauseNoRestart", {"meas sal", "meas sal", "meas sal"}, {0, 1, 2}},
                    OrderCase{"DetectionEndsAMeasurementSequence",
                              {"meas sal", "meas sal", "oxy", "meas sal"},
                              {0, 1, 0, 0}},
                    OrderCase{"ByReset", {"meas sal", "!reset", "meas sal"}, {0, 0}},
                    OrderCase{"PassThroughGoesToItsSensorAndMovesNothing",
                              {"!set pass_sensor 2", "meas sal", "hello", "meas sal"},
                              {0, 2, 1}},
                    OrderCase{"FewerSensorsThanThePointer",
                              {"meas sal", "meas sal", "meas sal", "!set sensors 2", "meas sal"},
                              {0, 1, 2, 0}},
                    OrderCase{"CalibrationGoesToTheDetectedSensor",
                              {"!set sensor 0 fault silence", "oxy", "oxy", "oxy", "caloxy 1.0"},
                              {0, 0, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The pens' water

struct ValveCase {
  const char* name;
  const char* valve_type;
  const char* level;  // the file's content; nullptr: no file
  bool valve_effect;
  const char* oxygen;  // sensor 0's oxygen after two model minutes from 7.50
};

void PrintTo(const ValveCase& c, std::ostream* out) {
  *out << c.name;
}

class ValveModel : public SimOnPty, public testing::WithParamInterface<ValveCase> {};

TEST_P(ValveModel, OxygenFollowsTheValveFile) {
  const ValveCase& c = GetParam();
  set(std::string("valve_type ") + c.valve_type);
  set(std::string("sensor 0 valve_effect ") + (c.valve_effect ? "on" : "off"));
  // A null pointer leaves the file out, an empty string creates an empty file. Both have to leave
  // the valve without a level, but they are separate cases for whoever reads the file.
  if (c.level != nullptr) {
    write_text(root_ + "/tmp/valve0", c.level);
  }
  // The speed is 0, so the model moves only by this call, and the two minutes are exact however
  // long the test takes.
  sim_.advance(120.0);
  Decoded frame = decode(ask("meas sal"));
  ASSERT_TRUE(frame.crc_ok());
  // Compared as text, which also covers the two decimals in the frame.
  EXPECT_EQ(frame.fields[2], c.oxygen);
}

// 0.25 mg/l per minute taken, 0.75 added while open: +1.0 or -0.5 in two minutes.
INSTANTIATE_TEST_SUITE_P(
    Valves, ValveModel,
    testing::Values(
        ValveCase{"NormallyOpenReleasedInjects", "normally_open", "0", true, "8.50"},
        ValveCase{"NormallyOpenEnergisedIsClosed", "normally_open", "1", true, "7.00"},
        ValveCase{"NormallyClosedEnergisedInjects", "normally_close", "1", true, "8.50"},
        ValveCase{"NormallyClosedReleasedIsClosed", "normally_close", "0", true, "7.00"},
        ValveCase{"LevelFollowedByALineFeed", "normally_open", "0\n", true, "8.50"},
        ValveCase{"EmptyFileHoldsNoLevel", "normally_open", "", true, "7.00"},
        ValveCase{"NoFile", "normally_open", nullptr, true, "7.00"},
        ValveCase{"StuckValveOrEmptyTank", "normally_open", "0", false, "7.00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimOnPty, EachPenFollowsItsOwnValveAndStaysWithinBounds) {
  write_text(root_ + "/tmp/valve0", "0");
  write_text(root_ + "/tmp/valve1", "1");
  sim_.advance(120.0);
  // Pen 0 is open and gains 0.5 mg/l per minute net: 7.5 + 1.0 = 8.5. Pen 1, closed by its "1",
  // falls from 7.6 by 2 × 0.25 to 7.1. The different files show that neither pen follows the
  // other's valve.
  EXPECT_NEAR(sim_.reading(0).values.oxygen, 8.5, 1e-9);
  EXPECT_NEAR(sim_.reading(1).values.oxygen, 7.1, 1e-9);
  // Pen 2 has no valve and takes 0.02 mg/l per minute.
  EXPECT_NEAR(sim_.reading(2).values.oxygen, 8.16, 1e-9);
  EXPECT_TRUE(sim_.reading(0).valve_state.open);
  EXPECT_FALSE(sim_.reading(1).valve_state.open);
  EXPECT_FALSE(sim_.reading(2).valve);

  set("sensor 1 oxygen 0.3");
  set("sensor 0 oxygen 19.9");
  // Ten minutes take both pens past a limit: 0.3 - 2.5 would be -2.2 and 19.9 + 5.0 would be 24.9.
  // The values must be held at exactly 0 and PEN_OXYGEN_MOST, so no tolerance is used.
  sim_.advance(600.0);
  EXPECT_EQ(sim_.reading(1).values.oxygen, 0.0);
  EXPECT_EQ(sim_.reading(0).values.oxygen, PEN_OXYGEN_MOST);
}

TEST_F(SimOnPty, TemperatureAndSalinityDriftWithinTheirBounds) {
  set("temperature_drift 0.5");
  set("salinity_drift 0.2");
  set("drift_period 100");
  // Both start outside the possible range, so the first reading replaces them.
  double lowest = 100.0;
  double highest = -100.0;
  // 40 steps of 5 s are 200 model seconds, two full periods of 100, enough for the temperature to
  // go both above and below its middle value of 14.5.
  for (int step = 0; step < 40; step++) {
    sim_.advance(5.0);
    SimReading r = sim_.reading(0);
    lowest = std::min(lowest, r.values.temperature);
    highest = std::max(highest, r.values.temperature);
    EXPECT_LE(std::abs(r.values.salinity - 33.0), 0.2 + 1e-9);
    EXPECT_EQ(r.values.depth, 1.5);
  }
  EXPECT_GE(lowest, 14.0 - 1e-9);
  EXPECT_LE(highest, 15.0 + 1e-9);
  // The bounds alone would also be met by a temperature that stands still. The possible span is
  // 1.0, and more than half of it has to be seen.
  EXPECT_GT(highest - lowest, 0.5) << "the temperature did not move";
}

// Gives the file a chosen time, so that two versions written within the same moment still differ
// in their time stamp. The test moves it on by 100 s with each rewrite.
void set_file_time(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(SimOnPty, ValveTypeFollowsTheStationsConfigurationFile) {
  std::string config = root_ + "/etc/marlune.cfg";
  write_text(config, "sampling_interval = 60\nvalve_type        = normally_close\n");
  set_file_time(config, 1700000000);
  write_text(root_ + "/tmp/valve0", "1");
  set("valve_type config");
  // One minute with the valve open: 7.5 + 0.5 = 8.0. After the type changes below, the same level
  // "1" means closed, and the next minute gives 8.0 - 0.25 = 7.75.
  sim_.advance(60.0);
  EXPECT_NEAR(sim_.reading(0).values.oxygen, 8.0, 1e-9) << "energised normally closed: open";
  EXPECT_NE(sim_.status_text().find("normally_close (from the configuration file)"),
            std::string::npos)
      << sim_.status_text();

  write_text(config, "valve_type = normally_open\n");
  set_file_time(config, 1700000100);
  sim_.advance(60.0);
  EXPECT_NEAR(sim_.reading(0).values.oxygen, 7.75, 1e-9) << "energised normally open: closed";

  // The station keeps its type for a value it does not know, and so does the simulator.
  write_text(config, "valve_type = half_open\n");
  set_file_time(config, 1700000200);
  sim_.advance(60.0);
  EXPECT_EQ(sim_.settings().valve_type, ValveType::kNormallyOpen);

  // Nor does the station read a file of more than 64 KiB: its valves keep their type.
  write_text(config, "valve_type = normally_close\n" + std::string(70000, '#') + "\n");
  set_file_time(config, 1700000300);
  // The 70000 filler characters take the file over 65536 bytes. Its first line alone would be a
  // valid change to normally_close, so an unchanged type shows that the size is what stopped it.
  sim_.advance(60.0);
  EXPECT_EQ(sim_.settings().valve_type, ValveType::kNormallyOpen);
}

TEST_F(SimOnPty, RunningModelSamplesTheValveAtItsSpeed) {
  // Ten model minutes per real second: the valve's effect shows within a second or so.
  write_text(root_ + "/tmp/valve0", "0");
  set("speed 600");
  // Polls the model until the condition holds or the deadline passes. It takes any callable on the
  // oxygen value, so the test states a threshold and does not depend on when the running model is
  // sampled.
  auto wait_oxygen = [&](auto holds) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (holds(sim_.reading(0).values.oxygen)) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  };
  // From 7.5 to 9.0 at 0.5 per minute is three model minutes, about 0.3 s at speed 600.
  EXPECT_TRUE(wait_oxygen([](double o) { return o >= 9.0; })) << sim_.status_text();
  write_text(root_ + "/tmp/valve0", "1");
  // The oxygen has gone on rising while the test was looking, so it is put back to a known value.
  // The fall from 9.0 to 8.0 at 0.25 per minute then takes four model minutes.
  sim_.set_oxygen(0, 9.0);
  EXPECT_TRUE(wait_oxygen([](double o) { return o <= 8.0; })) << sim_.status_text();
  EXPECT_GT(sim_.model_time(), 60.0);
}

// ---------------------------------------------------------------------------------------
// The settings lines' answers, word for word: an operator and the simulation kit read them

struct LineCase {
  const char* line;
  bool ok;
  const char* reply;
};

// One simulator without a device takes all the lines in turn. The accepted lines come early, and
// the checks after the loop show that the refusals that follow, such as "sensors 5", have not
// disturbed what they set.
TEST(SensorSimSettings, EachLineGetsItsOwnAnswer) {
  const LineCase cases[] = {
      {"", true, ""},
      {"# a note", true, ""},
      {"sensors 2", true, ""},
      {"sensor all code 7", true, ""},
      {"sensor 0", false, "usage: sensor N|all KEY VALUE..."},
      {"sensor 4 oxygen 1", false, "no sensor \"4\" (0 to 3 or all)"},
      {"sensor all oxygen 25", false, "bad oxygen 25 (0.0 to 20.0)"},
      {"sensor 1 colour red", false, "unknown sensor setting \"colour\" (try help)"},
      // The whole line as typed, blanks included.
      {"  bogus ", false, "unknown or incomplete setting \"  bogus \" (try help)"},
      {"retries 1 2", false, "one value expected: \"retries 1 2\""},
      {"log 0", false, "bad count 0"},
      {"sensors 5", false, "sensors takes 1 to 4, not 5"},
      {"retries -1", false, "bad retries -1"},
      {"pass_sensor 4", false, "pass_sensor takes 0 to 3, not 4"},
      {"speed -1", false, "bad speed -1"},
      {"drift_period 0", false, "bad drift_period 0"},
      {"station_timeout 0", false, "bad station_timeout 0"},
      {"byte_interval 3600001", false, "bad byte_interval 3600001"},
      {"pieces 101", false, "bad pieces 101"},
      {"valve_type open", false,
       "valve_type takes normally_open, normally_close or config, not open"},
      {"verbose maybe", false, "verbose takes on or off"},
      {"frobnicate 1", false, "unknown setting \"frobnicate\" (try help)"},
  };
  SensorSim sim;
  for (const LineCase& c : cases) {
    // Filled in beforehand, so the lines with an empty expected reply show that apply overwrites
    // the string and does not leave old text in it.
    std::string reply = "left over";
    EXPECT_EQ(sim.apply(c.line, &reply), c.ok) << c.line;
    EXPECT_EQ(reply, c.reply) << c.line;
  }
  EXPECT_EQ(sim.settings().sensors, 2);
  // "sensor all" reaches sensor 3 too, although "sensors 2" has just made it inactive.
  EXPECT_EQ(sim.sensor(3).code, 7);
  std::string help;
  EXPECT_TRUE(sim.apply("help", &help));
  EXPECT_EQ(help.rfind("sensors N            the station's sensors_active (1 to 4)\n", 0), 0u)
      << help;
}

TEST_F(SimOnPty, StatusAndLogShowTheStateAndEachExchange) {
  set("sensors 2");
  set("sensor 0 script bad_checksum");
  set("sensor 1 valve_effect off");
  set("sensor 1 fault nan_oxygen+slow");
  write_text(root_ + "/tmp/valve0", "1\n");
  std::string frame = ask("meas sal");
  ASSERT_GE(frame.size(), 2u);
  // Cuts off CR and LF, as the log writes them as visible escapes. The size is asserted first
  // because subtracting 2 from a smaller unsigned size would wrap around.
  frame.resize(frame.size() - 2);
  ASSERT_TRUE(sim_.wait_exchanges(1, kDeadline));

  // The whole text is compared, so any change of wording or order shows up here. The bad checksum
  // has been answered, hence attempt 2 for sensor 0 and "-" for its script, now used up. Sensor 1
  // has level none because no valve1 file was written.
  const std::string status =
      "sensors 2 retries 3 pause 10.0 s speed 0.00 model time 0.0 s\n"
      "valve type normally_open, board root " +
      root_ +
      "\n"
      "next: measure sensor 0 attempt 2, detect sensor 0 attempt 1, calibrate sensor 0, "
      "pass sensor 0\n"
      "sensor 0: oxygen 7.50 mg/l, temperature 14.50 C, salinity 33.00 PSU, depth 1.50 m, "
      "valve closed (level 1), fault none, script -\n"
      "sensor 1: oxygen 7.60 mg/l, temperature 14.20 C, salinity 33.00 PSU, depth 3.00 m, "
      "valve closed (level none) without effect, fault nan_oxygen+slow, script -\n"
      "sensor 2 (not asked): oxygen 8.20 mg/l, temperature 13.90 C, salinity 33.00 PSU, "
      "depth 4.50 m, fault none, script -\n"
      "sensor 3 (not asked): oxygen 8.40 mg/l, temperature 13.60 C, salinity 33.00 PSU, "
      "depth 6.00 m, fault none, script -\n";
  EXPECT_EQ(sim_.status_text(), status);
  std::string reply;
  EXPECT_TRUE(sim_.apply("status", &reply));
  EXPECT_EQ(reply, status);

  EXPECT_TRUE(sim_.apply("log", &reply));
  EXPECT_EQ(reply, "#1 sensor 0 measure attempt 1 \"meas sal\" fault bad_checksum -> \"" + frame +
                       "\\r\\n\" station: bad frame\n");
}

// ---------------------------------------------------------------------------------------
// The control socket

TEST_F(SimOnPty, ControlSocketTakesSettingsLines) {
  std::string reply;
  EXPECT_TRUE(sensor_sim_control_request(control_, "sensor 1 oxygen 4.0", &reply)) << reply;
  EXPECT_EQ(reply, "ok\n");
  EXPECT_TRUE(sensor_sim_control_request(control_, "sensor 0 fault silence", &reply)) << reply;

  send("meas sal");
  // The silence set through the socket has reached sensor 0. It also ends that sensor's turn, so
  // the next request goes to sensor 1 and must show the oxygen set there.
  EXPECT_EQ(station_read(), "");
  Decoded frame = decode(ask("meas sal"));
  ASSERT_TRUE(frame.crc_ok());
  EXPECT_EQ(frame.fields[2], "4.00");

  EXPECT_TRUE(sensor_sim_control_request(control_, "status", &reply));
  EXPECT_NE(reply.find("sensor 1: oxygen 4.00 mg/l"), std::string::npos) << reply;
  EXPECT_NE(reply.find("fault silence"), std::string::npos) << reply;
  // A command that returns text has it followed by a closing "ok" line, which also tells a client
  // that the reply is complete.
  EXPECT_EQ(reply.substr(reply.size() - 3), "ok\n");

  EXPECT_TRUE(sensor_sim_control_request(control_, "log 2", &reply));
  EXPECT_NE(reply.find("sensor 1 measure attempt 1"), std::string::npos) << reply;
}

TEST_F(SimOnPty, ControlSocketRefusesBadLinesAndChangesNothing) {
  const char* lines[] = {"sensor 9 oxygen 1",   "sensor 0 fault bogus", "frobnicate 1", "sensors 5",
                         "sensor 0 oxygen abc", "sensor 0 oxygen 25",   "retries -1",   "sensor 0",
                         "sensor 0 current 1"};
  for (const char* line : lines) {
    std::string reply;
    EXPECT_FALSE(sensor_sim_control_request(control_, line, &reply)) << line;
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << line << ": " << reply;
  }
  // Each refused line would have changed one of these values had it been taken in part: "sensor 0
  // current 1", for example, lacks its second number and must not switch the current meter on.
  SimSensor sensor = sim_.sensor(0);
  EXPECT_EQ(sensor.oxygen, 7.5);
  EXPECT_EQ(sensor.fault, Fault{});
  EXPECT_FALSE(sensor.current_meter);
  EXPECT_EQ(sim_.settings().sensors, 4);
  EXPECT_EQ(sim_.settings().retries, 3);
}

TEST_F(SimOnPty, ControlSocketAnswersEveryLineOfAConnection) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Fits easily: the temporary directory has 15 characters and "/ctl" adds 4, well below the 108
  // of sun_path.
  std::strcpy(address.sun_path, control_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Three lines in a single write, one ending in CR LF and two in LF alone, with a bad one in the
  // middle. The answers must come one by one in the same order, and the error must not end the
  // connection.
  std::string lines = "sensors 2\r\nbogus\nretries 1\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::string pending;
  EXPECT_EQ(read_line_from(fd, pending, kDeadlineMs, kDeadlineMs), "ok\n");
  EXPECT_EQ(read_line_from(fd, pending, kDeadlineMs, kDeadlineMs).rfind("error: ", 0), 0u);
  EXPECT_EQ(read_line_from(fd, pending, kDeadlineMs, kDeadlineMs), "ok\n");
  close(fd);
  EXPECT_EQ(sim_.settings().sensors, 2);
  EXPECT_EQ(sim_.settings().retries, 1);
}

TEST_F(SimOnPty, SlowAnswerKeepsTheControlSocketServedAndANewRequestCutsIt) {
  // One byte per second: the frame would take over half a minute.
  set("sensor 0 fault slow");
  send("meas sal");
  // Waits until the request is listed, not until it is finished. wait_exchanges counts finished
  // exchanges and would sit through the whole slow frame.
  ASSERT_TRUE(
      sim_.wait_for([](const std::vector<Exchange>& all) { return !all.empty(); }, kDeadline));
  std::string reply;
  EXPECT_TRUE(sensor_sim_control_request(control_, "sensor 0 oxygen 6.0", &reply)) << reply;
  EXPECT_FALSE(sim_.exchanges().front().finished) << "the control line waited for the answer";
  // The detection's answer follows the first bytes of the cut frame, and nothing of the
  // frame comes after it.
  std::string line = ask("oxy");
  EXPECT_EQ(line.substr(0, 1), ":") << line;
  ASSERT_GE(line.size(), 10u);
  // The cut frame has no line feed, so its first bytes and the new answer come back as one line.
  // The last ten characters are the detection's whole answer, and the value 6.00 shows that the
  // setting made during the slow frame has taken effect.
  EXPECT_EQ(line.substr(line.size() - 10), "OXY 6.00\r\n");
  // Longer than the one second between bytes, so a leftover byte of the old frame would be seen.
  EXPECT_EQ(read_for(1500), "");
  std::vector<Exchange> all = sim_.exchanges();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].cut);
  EXPECT_TRUE(all[0].finished);
}

TEST_F(SimOnPty, NoticesThatTheStationsSideClosed) {
  EXPECT_FALSE(sim_.link_lost());
  close(master_);
  // Keeps TearDown from closing a number that may by then belong to something else.
  master_ = -1;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!sim_.link_lost() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(sim_.link_lost());
}

// The end-to-end harness can hold the master of a pair itself and name the slave as the
// daemon's device: the simulator then serves the master.
TEST(SensorSimAdopt, ServesAnAdoptedMasterWithPollSteps) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // The test reads frames from the slave here, so the slave's own line processing has to be off
  // for CR and LF to arrive as sent.
  make_raw(slave);
  SensorSim sim;
  sim.adopt_device(master);
  SimSettings settings = sim.settings();
  settings.temperature_drift = 0.0;
  settings.salinity_drift = 0.0;
  settings.speed = 0.0;
  sim.set_settings(settings);
  std::string command = "\x1bmeas sal\r";
  ASSERT_EQ(write(slave, command.data(), command.size()), static_cast<ssize_t>(command.size()));
  // start is not called: the test drives the simulator from its own thread. 40 steps of at most
  // 250 ms add up to the usual ten seconds, and the loop ends as soon as the command has been
  // recorded.
  for (int step = 0; step < 40 && sim.exchanges().empty(); step++) {
    sim.poll_once(250);
  }
  // One more turn without waiting, because a listed exchange does not yet mean that its answer has
  // been written.
  sim.poll_once(0);
  std::string pending;
  Decoded frame = decode(read_line_from(slave, pending, kDeadlineMs, kDeadlineMs));
  EXPECT_TRUE(frame.crc_ok());
  EXPECT_EQ(frame.payload, kDefaultPayload);
  close(slave);
}

// ---------------------------------------------------------------------------------------
// The program

struct RunResult {
  // Stays at -1 for a program that did not exit by itself, for example one ended by a signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Reuses the station's side of the fixture but never opens or starts sim_. Every check of the
// program goes through its terminal, its output files, its exit status or the control socket.
class SensorSimProgram : public SimOnPty {
 protected:
  void SetUp() override {
    // The program opens the slave itself: no simulator of the fixture's.
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
    control_ = root_ + "/ctl";
  }
  void TearDown() override {
    if (child_ > 0) {
      // The guard above is essential: kill with -1 would signal every process the test is allowed
      // to reach. waitpid then collects the child so that no zombie stays behind.
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    SimOnPty::TearDown();
  }

  RunResult run(const std::string& arguments) {
    // Goes through the shell, so arguments can be quoted as in 'sensors 9' and the output is
    // redirected by the shell. The call blocks until the program ends and therefore suits only
    // runs that end by themselves.
    std::string command = std::string(SENSOR_SIM_BINARY) + " " + arguments + " >" + root_ +
                          "/out 2>" + root_ + "/err </dev/null";
    int raw = std::system(command.c_str());
    return RunResult{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(root_ + "/out"),
                     slurp(root_ + "/err")};
  }

  // Starts the program in the background with its output in files.
  void spawn(const std::vector<std::string>& arguments) {
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // The station's side must close when the test closes it.
      close(master_);
      int out = open((root_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((root_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(SENSOR_SIM_BINARY));
      // The pointers refer to the caller's strings, which stay alive until execv replaces the
      // process. The list has to end with a null pointer.
      for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(SENSOR_SIM_BINARY, argv.data());
      // Reached only if execv failed. _exit leaves without running the test program's exit
      // handlers or flushing its copied buffers a second time; 127 is the shell's usual status for
      // a command that could not be run.
      _exit(127);
    }
  }

  bool wait_output(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(root_ + "/out").find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Polls with WNOHANG so that a program that hangs fails the test and does not block it. Once the
  // child is collected, child_ goes back to -1, since its number may be reused and TearDown must
  // not kill it. A time-out and an end by signal both give -1.
  int wait_exit() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }

  pid_t child_ = -1;
};

TEST_F(SensorSimProgram, ExitStatusForUsageAndDevices) {
  struct Case {
    std::string arguments;
    int status;
    const char* shows;  // in standard output for status 0, else in standard error
  };
  const Case cases[] = {
      {"--help", 0, "usage: sensor-sim"},
      {"", 1, "--device is required"},
      {"--device /nonexistent/tty", 1, "/nonexistent/tty"},
      {"--device /dev/null", 1, "not a terminal"},
      {"--device " + slave_ + " --set 'sensors 9'", 1, "sensors takes 1 to 4"},
      {"--device " + slave_ + " --bogus", 1, "usage"},
      {"--device " + slave_ + " extra", 1, "unexpected argument"},
      {"--device " + slave_ + " --control /nonexistent/dir/ctl", 1, "/nonexistent/dir/ctl"},
      {"--tell " + root_ + "/no-socket sensors 2", 1, "error:"},
  };
  for (const Case& c : cases) {
    RunResult result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments << "\n" << result.err;
    const std::string& text = c.status == 0 ? result.out : result.err;
    EXPECT_NE(text.find(c.shows), std::string::npos) << c.arguments << ":\n" << text;
  }
}

TEST_F(SensorSimProgram, ServesTheChannelAndTakesSettingsWhileRunning) {
  spawn({"--device", slave_, "--board-root", root_, "--control", control_, "--sensors", "2",
         "--retries", "2", "--verbose", "--set", "sensor 0 oxygen 6.5", "--set",
         "temperature_drift 0", "--speed", "0"});
  // The station must not write before the program has the slave open and set up, so the test waits
  // for the line that announces it.
  ASSERT_TRUE(wait_output("2 sensors on")) << slurp(root_ + "/err");

  Decoded first = decode(ask("meas sal"));
  ASSERT_TRUE(first.crc_ok());
  EXPECT_EQ(first.fields[2], "6.50");

  // A second process changes the running one through its socket. The first reading was good, so
  // the next request goes to sensor 1 and has to carry the new value.
  RunResult told = run("--tell " + control_ + " sensor 1 oxygen 3.3");
  EXPECT_EQ(told.status, 0) << told.err;
  EXPECT_EQ(told.out, "ok\n");
  Decoded second = decode(ask("meas sal"));
  ASSERT_TRUE(second.crc_ok());
  EXPECT_EQ(second.fields[2], "3.30");
  EXPECT_TRUE(wait_output("sensor 1 <- \"meas sal\""));

  // Closing the last descriptor of the master hangs up the slave. spawn closed the child's copy
  // for this reason; with it still open, the program would never notice, and the expected status 2
  // would not come.
  close(master_);
  master_ = -1;
  EXPECT_EQ(wait_exit(), 2) << slurp(root_ + "/err");
  EXPECT_NE(slurp(root_ + "/err").find("has closed"), std::string::npos);
}

}  // namespace
