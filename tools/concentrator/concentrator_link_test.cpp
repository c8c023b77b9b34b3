/*
 * Checks the framed-reply rules, the line splitter, the serial link and the finished concentrator
 * program, going from plain string functions up to a real child process. The link and program
 * tests share a pseudo-terminal pair: the test keeps the master end and plays the station, while
 * the code under test opens the slave by name. Where an answer has to come while the link or
 * program is still waiting, a second thread plays the station and is joined before its results are
 * compared. Quiet times and deadlines are part of what is tested, so they have to stay well apart
 * from the pauses the station makes.
 */
#include "tools/concentrator/concentrator_link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// The framed-line checker

TEST(ConcentratorCrc, StandardCheckValueAndKnownFrame) {
  // This is the well-known check value of CRC-16/MODBUS for these nine digits, so a wrong
  // polynomial, start value or bit order shows up here independently of the frame format.
  EXPECT_EQ(concentrator_crc16("123456789"), 0x4B37);
  EXPECT_EQ(concentrator_frame_line("KAV0", "abc"), ":KAV0 abc E92B");
}

// One line for the checker and the verdict expected of it. A null id means that neither identifier
// nor text is compared, which suits lines whose body cannot be taken apart.
struct FrameCase {
  const char* name;
  const char* line;
  FrameStatus status;
  const char* id;  // expected for framed lines with a readable body
  const char* text;
  const char* problem_contains;
};

class ConcentratorFrame : public testing::TestWithParam<FrameCase> {};

// The problem text is searched for a fragment instead of being compared whole, so its wording can
// change as long as the telling words or CRC values stay in it.
TEST_P(ConcentratorFrame, ChecksTheLine) {
  const FrameCase& c = GetParam();
  FrameCheck check = concentrator_check_frame(c.line);
  EXPECT_EQ(check.status, c.status) << c.line << ": " << check.problem;
  if (c.id != nullptr) {
    EXPECT_EQ(check.station_id, c.id);
    EXPECT_EQ(check.text, c.text);
  }
  EXPECT_NE(check.problem.find(c.problem_contains), std::string::npos) << check.problem;
}

// WrongDigit alters the CRC field, whereas ChangedText and ChangedIdentifier alter the characters
// it covers, so both sides of the comparison are exercised. EmptyReplyText needs its two blanks:
// the first ends the identifier and the second stands before the CRC. In NoBlankAfterIdentifier,
// taking off the CRC and its blank leaves "KAV0" alone, with no blank to separate identifier from
// text, hence malformed instead of a CRC mismatch.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConcentratorFrame,
    testing::Values(
        FrameCase{"Good", ":KAV0 abc E92B", FrameStatus::kOk, "KAV0", "abc", ""},
        FrameCase{"TextWithBlanks", ":KAV0 DATA 1425 7.85 18.2 864B", FrameStatus::kOk, "KAV0",
                  "DATA 1425 7.85 18.2", ""},
        FrameCase{"EmptyReplyText", ":KAV0  FA61", FrameStatus::kOk, "KAV0", "", ""},
        FrameCase{"LowerCaseDigitsAreNotTheStationsForm", ":KAV0 abc e92b", FrameStatus::kMalformed,
                  nullptr, nullptr, "upper-case"},
        FrameCase{"MixedCaseDigits", ":KAV0 abc E92b", FrameStatus::kMalformed, nullptr, nullptr,
                  "upper-case"},
        FrameCase{"WrongDigit", ":KAV0 abc E92C", FrameStatus::kCrcMismatch, "KAV0", "abc",
                  "received E92C, computed E92B"},
        FrameCase{"ChangedText", ":KAV0 abd E92B", FrameStatus::kCrcMismatch, "KAV0", "abd",
                  "received E92B"},
        FrameCase{"ChangedIdentifier", ":KAV1 abc E92B", FrameStatus::kCrcMismatch, "KAV1", "abc",
                  "computed"},
        FrameCase{"TooShort", ":K E92", FrameStatus::kMalformed, nullptr, nullptr, "short"},
        FrameCase{"OnlyTheColon", ":", FrameStatus::kMalformed, nullptr, nullptr, "short"},
        FrameCase{"NoBlankBeforeCrc", ":KAV0 abcE92B", FrameStatus::kMalformed, nullptr, nullptr,
                  "in front of the CRC"},
        FrameCase{"NoBlankAfterIdentifier", ":KAV0 E92B", FrameStatus::kMalformed, nullptr, nullptr,
                  "between station identifier"},
        FrameCase{"EmptyIdentifier", ": abc E92B", FrameStatus::kMalformed, nullptr, nullptr,
                  "identifier"},
        FrameCase{
            "CutAtEightyCharacters",
            // The station's printing stops at 80 characters: CRC and line end are lost.
            ":KAV0 DATA 1425 7.85 18.2 7.91 18.3 7.77 18.1 7.80 18.0 oxigeno alto en jaula 3 ",
            FrameStatus::kMalformed, nullptr, nullptr, ""},
        FrameCase{"MissingColon", "KAV0 abc E92B", FrameStatus::kNotFramed, nullptr, nullptr, ""},
        FrameCase{"PlainReply", "Error with command", FrameStatus::kNotFramed, nullptr, nullptr,
                  ""},
        FrameCase{"EmptyLine", "", FrameStatus::kNotFramed, nullptr, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterized cases are registered as Lines/ConcentratorFrame, so this plain TEST can use
// the same suite name without clashing with them.
TEST(ConcentratorFrame, FrameLineRoundTripsThroughTheChecker) {
  std::string line = concentrator_frame_line("EST12", "ISTATE 1 0");
  FrameCheck check = concentrator_check_frame(line);
  EXPECT_TRUE(check.ok()) << line;
  EXPECT_EQ(check.station_id, "EST12");
  EXPECT_EQ(check.text, "ISTATE 1 0");
}

// ---------------------------------------------------------------------------------------
// Cutting the byte stream into lines

TEST(ConcentratorLines, LineEndsOfTheStation) {
  // Framed reply, a bare carriage return as the shell echoes it, an empty line, and a
  // last piece without its line end.
  std::vector<ReplyLine> lines =
      concentrator_split_lines("KAV0 current\r:KAV0 abc E92B\r\n\r\nError with command\r\nOK\nKAV");
  // The lone "\r" after "current" ends a line because a colon follows it, the second "\r\n" in a
  // row gives an empty line, and the lone "\n" ends "OK". That makes five finished lines, and
  // "KAV" is the sixth, left over at the end of the stream.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, "KAV0 current");
  EXPECT_EQ(lines[1].text, ":KAV0 abc E92B");
  EXPECT_TRUE(lines[1].frame.ok());
  EXPECT_EQ(lines[2].text, "");
  EXPECT_EQ(lines[3].text, "Error with command");
  EXPECT_EQ(lines[4].text, "OK");
  EXPECT_EQ(lines[5].text, "KAV");
  EXPECT_FALSE(lines[5].complete);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_TRUE(lines[i].complete) << i;
  }
}

// The "\r" completes the line at once, without waiting to see whether a "\n" follows. The "\n"
// that opens the second feed must then be swallowed; otherwise second would start with an empty
// line and hold two entries.
TEST(ConcentratorLines, PairSplitAcrossFeedsEndsOneLine) {
  ConcentratorLineSplitter splitter;
  std::vector<ReplyLine> first = splitter.feed(":KAV0 abc E92B\r");
  std::vector<ReplyLine> second = splitter.feed("\nnext\r\n");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, ":KAV0 abc E92B");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, "next");
  EXPECT_TRUE(splitter.flush().empty());
}

// Plain lines do not count against the verdict. With one good and one bad frame the verdict is
// false, yet the good frame's text is still delivered, so a caller that needs the whole reply
// intact has to ask frames_ok() as well.
TEST(ConcentratorLines, ReplyVerdictCoversEveryFramedLine) {
  Reply reply;
  reply.lines = concentrator_split_lines("hello\r\n:KAV0 abc E92B\r\n");
  EXPECT_TRUE(reply.frames_ok());
  EXPECT_EQ(reply.framed_texts(), std::vector<std::string>{"abc"});

  reply.lines = concentrator_split_lines(":KAV0 abc E92B\r\n:KAV0 abc E92C\r\n");
  EXPECT_FALSE(reply.frames_ok());
  EXPECT_EQ(reply.framed_texts(), std::vector<std::string>{"abc"});
}

// ---------------------------------------------------------------------------------------
// The link, against a pseudo-terminal pair: the test holds the master side, as the daemon
// does, and the link opens the slave.

class PtyPair : public testing::Test {
 protected:
  // The slave can be opened only after grantpt and unlockpt have succeeded, so this order matters.
  // ptsname returns a buffer that later calls may overwrite, which is why the name is copied into
  // a string.
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_name_ = ptsname(master_);
    // The terminal settings are left as a fresh pseudo terminal has them (echo, CR to
    // NL, ...): the link itself must make its side raw.
  }
  // A test that closes the master itself sets master_ to -1, so that the descriptor is not closed
  // a second time here, when its number might already belong to something else.
  void TearDown() override {
    if (master_ >= 0) {
      close(master_);
    }
  }

  // What the station side received within wait_ms.
  std::string station_reads(int wait_ms) {
    // wait_ms applies to the first chunk; after that, a pause of 100 ms ends the collection. A
    // command written in pieces is therefore returned whole, and silence gives an empty string.
    std::string got;
    pollfd waiting{master_, POLLIN, 0};
    while (poll(&waiting, 1, wait_ms) > 0) {
      char chunk[256];
      ssize_t n = read(master_, chunk, sizeof chunk);
      // On Linux, reading the master fails once the slave has been closed, while poll goes on
      // reporting the hang-up. Leaving the loop here keeps it from spinning.
      if (n <= 0) {
        break;
      }
      got.append(chunk, static_cast<size_t>(n));
      wait_ms = 100;
    }
    return got;
  }

  // A short write counts as a failure. The helper has to return void because ASSERT_EQ leaves the
  // function with a plain return; the calling test carries on after such a failure.
  void station_sends(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Station end of the pair, owned by the fixture; -1 while none is open.
  int master_ = -1;
  std::string slave_name_;
};

// A pseudo terminal stores the speed without pacing bytes by it, so this test reads the settings
// back instead of measuring anything. 19200 differs from the link's default of 9600, which shows
// that the argument is really used.
TEST_F(PtyPair, OpensRawEightNoParityOneStopAtTheGivenSpeed) {
  ConcentratorLink link;
  std::string error;
  ASSERT_TRUE(link.open(slave_name_, 19200, &error)) << error;
  termios tio;
  ASSERT_EQ(tcgetattr(link.fd(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B19200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // A cleared PARENB means no parity, and a cleared CSTOPB means one stop bit instead of two.
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  // ICRNL would turn the station's "\r" into "\n" before the link could read it, and IXON would
  // treat two control characters as flow control instead of data.
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IXON), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

// Each station_reads call returns after its 100 ms pause, so the two commands are seen separately.
// The second one shows that send_line adds the carriage return but no identifier.
TEST_F(PtyPair, SendsTheAddressedLineEndedByACarriageReturn) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  ASSERT_TRUE(link.send_command("KAV0", "interval 60"));
  EXPECT_EQ(station_reads(1000), "KAV0 interval 60\r");
  ASSERT_TRUE(link.send_line("status"));
  EXPECT_EQ(station_reads(1000), "status\r");
}

// The station sends after open() on purpose: terminal input is processed as it arrives, so bytes
// written before the link had made its side raw could be echoed or have their "\r" changed.
TEST_F(PtyPair, CollectsTheReplyAndChecksEachFramedLine) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  station_sends(":KAV0 abc E92B\r\n:KAV0 abc E92C\r\nError with command\r\n");
  Reply reply = link.read_reply(200, 2000);
  EXPECT_FALSE(reply.timed_out);
  // Raw means raw: the station's "\r\n" is not turned into anything else.
  EXPECT_EQ(reply.raw, ":KAV0 abc E92B\r\n:KAV0 abc E92C\r\nError with command\r\n");
  ASSERT_EQ(reply.lines.size(), 3u);
  EXPECT_EQ(reply.lines[0].frame.status, FrameStatus::kOk);
  EXPECT_EQ(reply.lines[1].frame.status, FrameStatus::kCrcMismatch);
  EXPECT_EQ(reply.lines[2].frame.status, FrameStatus::kNotFramed);
  EXPECT_FALSE(reply.frames_ok());
}

// The quiet time starts again with each arrival. The 100 ms gap is far below 1500 ms, so both
// pieces must be joined into one line; a reader that stopped at the first pause would return
// "Estado: " as incomplete.
TEST_F(PtyPair, ReplyInPiecesWithinTheQuietTimeIsOneReply) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  std::thread station([this] {
    station_sends("Estado: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    station_sends("midiendo\r\n");
  });
  Reply reply = link.read_reply(1500, 5000);
  station.join();
  ASSERT_EQ(reply.lines.size(), 1u);
  EXPECT_EQ(reply.lines[0].text, "Estado: midiendo");
  EXPECT_TRUE(reply.lines[0].complete);
}

// The 100 ms quiet time does not apply before the first byte, so the 300 ms deadline ends this
// read. Silence must stay distinguishable from a lost device.
TEST_F(PtyPair, SilentStationTimesOut) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  Reply reply = link.read_reply(100, 300);
  EXPECT_TRUE(reply.timed_out);
  EXPECT_TRUE(reply.lines.empty());
  EXPECT_FALSE(reply.link_lost);
}

// transact blocks until the answer is in, so the station needs its own thread. If the command
// arrives wrong, the station sends a plain line: frames_ok() would still be true for that, and it
// is the framed_texts() comparison that fails.
TEST_F(PtyPair, TransactSendsAndReadsTheAnswer) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  std::thread station([this] {
    std::string got = station_reads(2000);
    station_sends(got == "KAV0 istate\r" ? ":KAV0 ISTATE 1 0 DCC4\r\n" : "unexpected\r\n");
  });
  Reply reply = link.transact("KAV0", "istate", 300, 3000);
  station.join();
  EXPECT_EQ(reply.framed_texts(), std::vector<std::string>{"ISTATE 1 0"});
  EXPECT_TRUE(reply.frames_ok());
}

// Lines before the match are kept in the reply, not skipped. The second call finds an empty
// channel and shows that running out of time leaves matched false.
TEST_F(PtyPair, ReadUntilStopsAtTheWantedLine) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  station_sends("boot line\r\nKAV0 DOWN\r\n");
  Reply reply =
      link.read_until([](const ReplyLine& line) { return line.text == "KAV0 DOWN"; }, 2000);
  EXPECT_TRUE(reply.matched);
  ASSERT_EQ(reply.lines.size(), 2u);
  EXPECT_EQ(reply.lines[0].text, "boot line");

  Reply nothing = link.read_until([](const ReplyLine& line) { return line.text == "never"; }, 200);
  EXPECT_FALSE(nothing.matched);
  EXPECT_TRUE(nothing.timed_out);
}

TEST_F(PtyPair, DiscardDropsWhatCameBefore) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  station_sends("Marlune boot\r\n");
  // Gives the bytes time to reach the slave's input queue; discarding too early would let the boot
  // line turn up in the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link.discard_input();
  station_sends("fresh\r\n");
  Reply reply = link.read_reply(200, 2000);
  ASSERT_EQ(reply.lines.size(), 1u);
  EXPECT_EQ(reply.lines[0].text, "fresh");
}

// Closing the master hangs up the slave, much as an unplugged adapter would. The read has to
// report this as link_lost, not as a mere lack of data.
TEST_F(PtyPair, StationSideClosingIsReportedAsLost) {
  ConcentratorLink link;
  ASSERT_TRUE(link.open(slave_name_));
  close(master_);
  master_ = -1;
  Reply reply = link.read_reply(100, 1000);
  EXPECT_TRUE(reply.link_lost);
}

// Covers three reasons for refusal: a path that does not exist, a device that opens but is no
// terminal, and an unsupported speed. The last also uses /dev/null, yet the message must name the
// speed. After a refusal the link stays closed, so sending returns false.
TEST(ConcentratorOpen, RefusesWhatItCannotUse) {
  ConcentratorLink link;
  std::string error;
  EXPECT_FALSE(link.open("/dev/no-such-radio", 9600, &error));
  EXPECT_NE(error.find("/dev/no-such-radio"), std::string::npos) << error;
  EXPECT_FALSE(link.is_open());

  EXPECT_FALSE(link.open("/dev/null", 9600, &error));
  EXPECT_NE(error.find("not a terminal"), std::string::npos) << error;
  EXPECT_FALSE(link.is_open());

  EXPECT_FALSE(link.open("/dev/null", 9601, &error));
  EXPECT_NE(error.find("9601"), std::string::npos) << error;
  EXPECT_FALSE(link.send_line("status"));
}

// ---------------------------------------------------------------------------------------
// The program, run against the pseudo terminal with the test as the station.

struct RunResult {
  // The program's exit status, or -1 when it did not exit normally, for example when a signal
  // ended it.
  int status = -1;
  std::string out;
  std::string err;
};

// Adds a scratch directory and a station thread to the terminal pair, so that the built program
// can be run through the shell with its input and both outputs in files.
class ConcentratorProgram : public PtyPair {
 protected:
  static constexpr size_t kMostLinesPerRun = 16;

  void SetUp() override {
    PtyPair::SetUp();
    // Process id and test name keep tests running side by side apart. The name of a parameterized
    // test contains a slash, as in ExitStatusTellsTheOutcome/GoodFrame, so the path can be nested
    // and needs create_directories.
    work_ = std::filesystem::temp_directory_path() /
            ("concentrator-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    std::filesystem::remove_all(work_);
    PtyPair::TearDown();
  }

  // Runs the program with arguments and stdin text while the station answers every line
  // it receives with answer(line).
  RunResult run(const std::string& arguments, const std::string& input,
                const std::function<std::string(const std::string&)>& answer) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(work_ / "in") << input;
    std::string command = std::string(CONCENTRATOR_BINARY) + " --device " + slave_name_ + " " +
                          arguments + " <" + (work_ / "in").string() + " >" +
                          (work_ / "out").string() + " 2>" + (work_ / "err").string();
    // Shared by both threads, hence atomic: the main thread sets it after the program has ended,
    // and the station thread checks it between reads.
    std::atomic<bool> done{false};
    std::thread station([&] {
      std::string pending;
      while (!done) {
        // The short wait lets the loop notice done soon. Text without its "\r" stays in pending
        // until a later read completes it.
        pending += station_reads(50);
        size_t end;
        while ((end = pending.find('\r')) != std::string::npos) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          received_.push_back(line);
          std::string reply = answer(line);
          // A link that echoes the station's own bytes back would otherwise make the
          // station answer its answers for ever.
          if (!reply.empty() && received_.size() <= kMostLinesPerRun) {
            station_sends(reply);
          }
        }
      }
    });
    int raw_status = std::system(command.c_str());
    // The flag must be set before the join, or the station would loop for ever. After the join no
    // other thread touches received_, so tests may read it without a lock.
    done = true;
    station.join();
    RunResult result;
    // std::system returns a wait status, not the exit code, so the code has to be extracted, and
    // it is meaningful only after a normal exit.
    result.status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
    result.out = slurp(work_ / "out");
    result.err = slurp(work_ / "err");
    return result;
  }

  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path work_;
  // Lines the program sent, without their "\r", in order of arrival. The station thread fills it
  // during run().
  std::vector<std::string> received_;
};

struct OneShotCase {
  const char* name;
  const char* answer;  // what the station sends back to "KAV0 current"
  int status;
  const char* err_contains;
};

// ConcentratorProgram already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ConcentratorOneShot : public ConcentratorProgram,
                            public testing::WithParamInterface<OneShotCase> {};

TEST_P(ConcentratorOneShot, ExitStatusTellsTheOutcome) {
  const OneShotCase& c = GetParam();
  RunResult result = run("--id KAV0 --timeout 1000 --quiet 200 current", "",
                         [&](const std::string&) { return std::string(c.answer); });
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(received_, std::vector<std::string>{"KAV0 current"});
  EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
  // An answer without characters splits into no lines, so taking element 0 would reach past the
  // end of the vector.
  if (c.answer[0] != '\0') {
    EXPECT_NE(result.out.find(concentrator_split_lines(c.answer)[0].text), std::string::npos)
        << result.out;
  }
}

// Status 0 covers a good frame and a plain line alike, 2 means that nothing came back, and 3 means
// that a framed reply was wrong or malformed.
INSTANTIATE_TEST_SUITE_P(Outcomes, ConcentratorOneShot,
                         testing::Values(OneShotCase{"GoodFrame", ":KAV0 abc E92B\r\n", 0, ""},
                                         OneShotCase{"PlainLine", "Error with command\r\n", 0, ""},
                                         OneShotCase{"WrongCrc", ":KAV0 abc E92C\r\n", 3,
                                                     "CRC wrong: received E92C, computed E92B"},
                                         OneShotCase{"MalformedFrame", ":KAV0 abc e92b\r\n", 3,
                                                     "malformed"},
                                         OneShotCase{"NoReply", "", 2, "no reply within 1000 ms"}),
                         [](const auto& info) { return std::string(info.param.name); });

// For the missing --device option any failure will do, but a device that cannot be opened must
// give exactly 1, distinct from the 2 and 3 of the one-shot outcomes.
TEST_F(ConcentratorProgram, BadUsageAndMissingDeviceFail) {
  std::string base = std::string(CONCENTRATOR_BINARY);
  EXPECT_NE(std::system((base + " --id KAV0 status >/dev/null 2>&1").c_str()), 0);
  int status = std::system(
      (base + " --device /dev/no-such-radio --id KAV0 status " + ">/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// The station stays silent except for the last command, and the session still ends with 0, unlike
// a one-shot run without a reply. Recalled lines are entered in the history again, so "!!" adds
// entry 2 and "!1" adds entry 4. "!history" and "!id" send nothing.
TEST_F(ConcentratorProgram, SessionRecallsLinesFromItsHistory) {
  RunResult result =
      run("--id KAV0 --quiet 200 --timeout 2000",
          "status\n!!\n!raw alone\n!1\n!history\n!id KAV7\nuptime\n", [](const std::string& line) {
            return line == "KAV7 uptime" ? concentrator_frame_line("KAV7", "up") + "\r\n"
                                         : std::string();
          });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(received_, (std::vector<std::string>{"KAV0 status", "KAV0 status", "alone",
                                                 "KAV0 status", "KAV7 uptime"}));
  EXPECT_NE(result.out.find("   1  KAV0 status\n   2  KAV0 status\n   3  alone\n"
                            "   4  KAV0 status\n"),
            std::string::npos)
      << result.out;
  // The match stops at the blank before the CRC, so the digits need not be written out here.
  EXPECT_NE(result.out.find(":KAV7 up "), std::string::npos) << result.out;
}

// The bad frame determines the exit status although the session itself ends normally, at the end
// of its input.
TEST_F(ConcentratorProgram, SessionEndsWithStatusThreeAfterABadFrame) {
  RunResult result = run("--id KAV0 --quiet 200 --timeout 2000", "zone\n",
                         [](const std::string&) { return std::string(":KAV0 abc E92C\r\n"); });
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("CRC wrong"), std::string::npos) << result.err;
}

}  // namespace
