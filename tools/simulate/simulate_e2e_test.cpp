// The simulation end to end: the simulate program runs the whole station in a board root of
// the test's own, on a pseudo terminal the test holds as the operator's terminal.
//
// The test process adopts orphans (a child subreaper), so that after the simulation ends
// every process it left behind, at any depth, becomes the test's child: the test reaps what
// ends and names what does not. That is how it proves that nothing outlives the
// simulation, for each way of ending it.
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "display/lcd_font.hpp"
#include "tools/board_emu/panel_render.hpp"
#include "tools/data_server/sqlite_storage.hpp"
#include "tools/simulate/mounts.hpp"
#include "tools/simulate/process.hpp"
#include "tools/simulate/records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds for facts that must come; a passing test never waits for them.
constexpr auto kReady = 90s;    // the console's prompt: every component has started
constexpr auto kShuttle = 90s;  // the first transmit slot after the start (every 15 s)
constexpr auto kEnd = 60s;      // the simulation has stopped everything and ended
constexpr auto kOrphans = 60s;  // what it started has ended too

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The simulate program on a pseudo terminal whose other side the test holds.
class SimulateRun {
 public:
  ~SimulateRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_terminal();
    if (slave_ >= 0) {
      close(slave_);
    }
  }

  // Starts simulate with args; its terminal is the pseudo terminal's slave, which becomes
  // its controlling terminal (Ctrl-C and a hang-up reach it as they would from a real one).
  void start(const std::vector<std::string>& args, unsigned short columns = 160) {
    winsize size = {50, columns, 0, 0};
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(SIMULATE_BINARY));
      for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    reader_ = std::thread([this] { read_terminal(); });
  }

  bool wait_for(const std::string& text, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      return output_.find(text) != std::string::npos || eof_;
    }) && output_.find(text) != std::string::npos;
  }
  // Waits until the output matches pattern.
  bool wait_for_match(const std::regex& pattern, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      return std::regex_search(output_, pattern) || eof_;
    }) && std::regex_search(output_, pattern);
  }
  // Waits until text has come count times since the start.
  bool wait_for_count(const std::string& text, size_t count, std::chrono::seconds deadline) {
    auto seen = [&] {
      size_t found = 0;
      for (size_t at = output_.find(text); at != std::string::npos;
           at = output_.find(text, at + text.size())) {
        found++;
      }
      return found >= count;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return seen() || eof_; }) && seen();
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  // Whether it is still running (it has not ended, and has not been reaped).
  bool running() {
    if (ended_) {
      return false;
    }
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  void type(const std::string& bytes) {
    ssize_t ignored = write(master_, bytes.data(), bytes.size());
    (void)ignored;
  }
  // The terminal's other side goes away: the simulation's terminal hangs up. (The reader
  // lets go of the descriptor first: a descriptor that a thread still reads from is not
  // closed, and the terminal would not hang up.)
  void close_terminal() {
    closing_ = true;
    if (reader_.joinable()) {
      reader_.join();
    }
    if (master_ >= 0) {
      close(master_);
      master_ = -1;
    }
  }
  pid_t pid() const {
    return pid_;
  }

  // Its wait status once it has ended, or -1 after the deadline.
  int wait_exit(std::chrono::seconds deadline) {
    auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Whether the terminal's settings are what they were before the start.
  std::string terminal_changes() const {
    termios after{};
    if (tcgetattr(slave_, &after) != 0) {
      return std::string("tcgetattr: ") + std::strerror(errno);
    }
    std::string changes;
    if (after.c_lflag != before_.c_lflag) {
      changes += "local flags differ; ";
    }
    if (after.c_iflag != before_.c_iflag) {
      changes += "input flags differ; ";
    }
    if (after.c_oflag != before_.c_oflag) {
      changes += "output flags differ; ";
    }
    if (std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc) != 0) {
      changes += "control characters differ; ";
    }
    return changes;
  }

  // The pid the summary gives a component ("  board-emu    pid 123 ...").
  pid_t component_pid(const std::string& name) {
    std::smatch match;
    std::string text = output();
    if (std::regex_search(text, match, std::regex("  " + name + " +pid ([0-9]+)"))) {
      return static_cast<pid_t>(std::stol(match[1].str()));
    }
    return -1;
  }

 private:
  void read_terminal() {
    char chunk[4096];
    while (!closing_) {
      pollfd fd = {master_, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) {
        continue;
      }
      ssize_t n = read(master_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        eof_ = true;
        changed_.notify_all();
        return;
      }
      output_.append(chunk, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }

  std::atomic<bool> closing_{false};

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  termios before_{};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
};

// Reaps every adopted orphan as it ends; the ones still there after the deadline, as
// "pid command" lines ("" when none is left). Those are then killed, so that a failing case
// leaves nothing running behind it.
std::string orphans_left(std::chrono::seconds deadline) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == ECHILD) {
      return "";
    }
    if (pid == 0) {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string left;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string stat = read_file(entry.path().string() + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid()) {
      std::string command = read_file(entry.path().string() + "/cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      left += name + " " + command + "\n";
      pid_t survivor = static_cast<pid_t>(std::stol(name));
      kill(survivor, SIGTERM);
      std::this_thread::sleep_for(500ms);
      kill(survivor, SIGKILL);
      waitpid(survivor, nullptr, 0);
    }
  }
  return left;
}

class SimulateE2e : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char pattern[] = "/tmp/simulate-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    // A mount left by a failed case would keep the folder from going away.
    if (mounts_is_mounted(root_ + "/sys")) {
      std::string error;
      mounts_unmount(root_ + "/sys", &error);
    }
    // Files of components that are still ending may go while the folder is removed.
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  std::string report(SimulateRun& run) {
    std::string text = "--- the simulation's terminal:\n" + run.output();
    for (const char* log : {"board-emu", "marlune", "sensor-sim", "data-server", "shuttle"}) {
      std::string path = root_ + "/logs/" + log + ".log";
      std::string content = read_file(path);
      if (content.size() > 3000) {
        content = "..." + content.substr(content.size() - 3000);
      }
      text += "--- " + path + ":\n" + content;
    }
    return text;
  }

  std::string dir_;
  std::string root_;
};

// ---- Ending the simulation ------------------------------------------------------------

enum class Ending { kQuitWord, kEndOfInput, kCtrlC, kTerm, kHangUp, kKill };

struct EndingCase {
  const char* name;
  Ending ending;
  std::vector<std::string> extra_args;
  int exit_status;           // of simulate; -1 for killed
  const char* console_says;  // in the console's log at the end
};

class SimulateEnding : public SimulateE2e, public testing::WithParamInterface<EndingCase> {};

TEST_P(SimulateEnding, StopsEverythingItStartedAndPutsTheTerminalBack) {
  const EndingCase& c = GetParam();
  SimulateRun run;
  std::vector<std::string> args = {"--root", root_};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  run.start(args);
  ASSERT_TRUE(run.wait_for("KAV7> ", kReady)) << report(run);
  // Every component runs, shuttle too, before it is ended.
  ASSERT_TRUE(run.wait_for("* shuttle started", kShuttle)) << report(run);
  bool fuse = run.output().find("FUSE cannot be mounted") == std::string::npos;

  switch (c.ending) {
    case Ending::kQuitWord:
      run.type("!quit\r");
      break;
    case Ending::kEndOfInput:
      run.type("\x04");  // Ctrl-D on an empty line
      break;
    case Ending::kCtrlC:
      // On an empty line the first Ctrl-C asks; the second ends.
      run.type("\x03");
      ASSERT_TRUE(run.wait_for("Ctrl-C again ends the simulation", kEnd)) << report(run);
      run.type("\x03");
      break;
    case Ending::kTerm:
      kill(run.pid(), SIGTERM);
      break;
    case Ending::kHangUp:
      run.close_terminal();
      break;
    case Ending::kKill:
      kill(run.pid(), SIGKILL);
      break;
  }
  int status = run.wait_exit(kEnd);
  ASSERT_NE(status, -1) << "the simulation did not end\n" << report(run);
  if (c.exit_status < 0) {
    EXPECT_TRUE(WIFSIGNALED(status)) << process_status_text(status);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status)
        << process_status_text(status) << "\n"
        << report(run);
  }
  std::string left = orphans_left(kOrphans);
  EXPECT_EQ(left, "") << "still running after the simulation ended:\n" << report(run);

  auto end = Clock::now() + kOrphans;
  while (mounts_is_mounted(root_ + "/sys") && Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(mounts_is_mounted(root_ + "/sys")) << "the emulator's mount is still there";

  if (c.ending != Ending::kKill) {
    std::string console = read_file(root_ + "/logs/console.log");
    EXPECT_NE(console.find(c.console_says), std::string::npos) << console;
    EXPECT_NE(console.find("Stopped shuttle, data-server, sensor-sim, marlune" +
                           std::string(fuse ? ", board-emu" : "")),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("The board root " + fs::canonical(root_).string() +
                           " keeps each component's log"),
              std::string::npos)
        << console;
  }
  if (c.ending != Ending::kKill && c.ending != Ending::kHangUp) {
    EXPECT_EQ(run.terminal_changes(), "");
    // The last lines on the terminal say where the logs are. The reader may not have taken
    // them from the terminal yet when the process has ended.
    EXPECT_TRUE(run.wait_for("keeps each component's log", kEnd)) << run.output();
    std::string out = run.output();
    EXPECT_NE(out.rfind("keeps each component's log"), std::string::npos) << out;
    EXPECT_LT(out.size() - out.rfind("keeps each component's log"), 300u) << out;
  }
  for (const char* log : {"marlune", "sensor-sim", "data-server"}) {
    EXPECT_GT(fs::file_size(root_ + "/logs/" + log + ".log"), 0u) << log;
  }
  EXPECT_TRUE(fs::exists(root_ + "/logs/shuttle.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SimulateEnding,
    testing::Values(EndingCase{"QuitWord", Ending::kQuitWord, {}, 0, "KAV7> !quit"},
                    EndingCase{"EndOfInput", Ending::kEndOfInput, {}, 0, "Stopped"},
                    EndingCase{"CtrlC", Ending::kCtrlC, {}, 0, "Ending on Ctrl-C (SIGINT)."},
                    EndingCase{"Sigterm", Ending::kTerm, {}, 0, "Ending on SIGTERM."},
                    EndingCase{"HangUp", Ending::kHangUp, {}, 0, "Ending on SIGHUP"},
                    EndingCase{"KilledOutright", Ending::kKill, {}, -1, ""},
                    // Where FUSE cannot be mounted: plain files, said so, and the same end.
                    EndingCase{"QuitWithoutFuse",
                               Ending::kQuitWord,
                               {"--fuse-device", "/nonexistent/fuse"},
                               0,
                               "FUSE cannot be mounted here"}),
    [](const auto& info) { return std::string(info.param.name); });

// A descriptor of this process for the open lock file that process pid holds on root, or
// -1 (pidfd_getfd needs Linux 5.6 and the right to trace the process).
int held_lock_of(pid_t pid, const std::string& root) {
  const fs::path lock = fs::canonical(root) / SIMULATION_LOCK_FILE;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) != lock) {
      continue;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      return -1;
    }
    int fd = static_cast<int>(
        syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    close(pidfd);
    return fd;
  }
  return -1;
}

TEST_F(SimulateE2e, NextRunClearsTheMountOfARunKilledWithItsEmulator) {
  if (!fs::exists("/dev/fuse")) {
    GTEST_SKIP() << "no /dev/fuse here: there is no mount to leave behind";
  }
  SimulateRun first;
  first.start({"--root", root_});
  ASSERT_TRUE(first.wait_for("KAV7> ", kReady)) << report(first);
  if (first.output().find("FUSE cannot be mounted") != std::string::npos) {
    GTEST_SKIP() << "FUSE cannot be mounted here: " << first.output();
  }
  pid_t emulator = first.component_pid("board-emu");
  ASSERT_GT(emulator, 0) << first.output();
  // Every run that starts clears the mounts that nobody holds, so the runs of other tests
  // starting meanwhile would clear this one before the test has seen it. The test shares
  // the first run's own lock (the same open file, taken from the process), which then
  // outlives the run; where the system does not allow that, it locks the root the moment
  // the run is gone, and only a run that starts in that moment can come first.
  int held = held_lock_of(first.pid(), root_);
  // Both killed outright: the emulator cannot unmount, and the run's lock goes with it.
  kill(emulator, SIGKILL);
  kill(first.pid(), SIGKILL);
  ASSERT_NE(first.wait_exit(kEnd), -1);
  if (held < 0) {
    held = mounts_lock_root(root_);
  }
  ASSERT_GE(held, 0) << "the killed run's root is still locked";
  EXPECT_EQ(orphans_left(kOrphans), "");
  if (!mounts_is_mounted(root_ + "/sys")) {
    close(held);
    GTEST_SKIP() << "a run of another test cleared the stale mount in the moment after the kill";
  }
  close(held);  // abandoned again: the second run may clear it

  SimulateRun second;
  second.start({"--root", dir_ + "/second", "--for", "1"});
  int status = second.wait_exit(kReady);
  ASSERT_NE(status, -1) << report(second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report(second);
  EXPECT_FALSE(mounts_is_mounted(root_ + "/sys"));
  // Runs of other tests clear stale mounts too when they start; only when none came first
  // does this run's own output name it.
  std::string out = second.output();
  if (out.find("Cleared a stale mount") == std::string::npos) {
    std::printf("the stale mount was cleared by a run of another test starting meanwhile\n");
  } else {
    EXPECT_NE(out.find("Cleared a stale mount left by an earlier run: " +
                       fs::canonical(root_).string() + "/sys"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(orphans_left(kOrphans), "");
}

// ---- A scripted minute of the station at work -------------------------------------------

// The panel's pixels read back from the picture: dark[y][x].
struct PanelPixels {
  bool read = false;
  std::vector<std::vector<bool>> dark;
};

PanelPixels read_panel_png(const std::string& path, int scale) {
  PanelPixels pixels;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    return pixels;
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
    return pixels;
  }
  auto brightness = [&](int x, int y) {
    size_t at = (static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 3;
    return rgb[at] + rgb[at + 1] + rgb[at + 2];
  };
  int glass = brightness(1, 1);  // the margin is always lit glass
  pixels.dark.assign(PANEL_HEIGHT, std::vector<bool>(PANEL_WIDTH, false));
  for (int y = 0; y < PANEL_HEIGHT; y++) {
    for (int x = 0; x < PANEL_WIDTH; x++) {
      int px = panel_image_centre(x, scale);
      int py = panel_image_centre(y, scale);
      pixels.dark[y][x] = glass - brightness(px, py) > 120;
    }
  }
  pixels.read = true;
  return pixels;
}

// The panel's pixels read back from the emulator's block text (with its border): each
// character holds two rows, the upper and the lower pixel.
PanelPixels read_panel_text(const std::string& text) {
  static const char* const kBlocks[4] = {" ", "\u2580", "\u2584", "\u2588"};
  PanelPixels pixels;
  pixels.dark.assign(PANEL_HEIGHT, std::vector<bool>(PANEL_WIDTH, false));
  std::istringstream lines(text);
  std::string line;
  int y = 0;
  while (std::getline(lines, line) && y < PANEL_HEIGHT) {
    const std::string side = "\u2502";
    if (line.rfind(side, 0) != 0) {
      continue;  // the top and bottom of the border
    }
    size_t at = side.size();
    for (int x = 0; x < PANEL_WIDTH; x++) {
      int found = -1;
      for (int b = 0; b < 4 && found < 0; b++) {
        if (line.compare(at, std::strlen(kBlocks[b]), kBlocks[b]) == 0) {
          found = b;
        }
      }
      if (found < 0) {
        return PanelPixels{};
      }
      pixels.dark[y][x] = (found & 1) != 0;
      pixels.dark[y + 1][x] = (found & 2) != 0;
      at += std::strlen(kBlocks[found]);
    }
    y += 2;
  }
  pixels.read = y == PANEL_HEIGHT;
  return pixels;
}

// The block-text panels that the console's !panel printed, in order.
std::vector<std::string> panels_shown(const std::string& out) {
  std::vector<std::string> panels;
  size_t from = 0;
  while ((from = out.find("\u250C", from)) != std::string::npos) {
    size_t end = out.find("\u2518", from);  // the last corner; the line may end in "\r\n"
    if (end == std::string::npos) {
      break;
    }
    end += std::strlen("\u2518");
    panels.push_back(out.substr(from, end - from));
    from = end;
  }
  return panels;
}

// Text as the station draws it at column 0 of a page: each glyph's columns and one blank
// column behind it (bit 0 of a column byte is the page's top row).
std::vector<uint8_t> drawn_columns(const std::string& text) {
  std::vector<uint8_t> columns;
  for (unsigned char c : text) {
    const uint8_t* glyph = lcd_font_glyph(c);
    for (int i = 0; i < lcd_font_width(c); i++) {
      columns.push_back(glyph[i]);
    }
    columns.push_back(0);
  }
  return columns;
}

// Where page's pixels from column 0 differ from text drawn there; "" when they match.
std::string page_mismatch(const PanelPixels& pixels, int page, const std::string& text) {
  std::vector<uint8_t> columns = drawn_columns(text);
  for (size_t x = 0; x < columns.size() && x < PANEL_WIDTH; x++) {
    for (int bit = 0; bit < 8; bit++) {
      bool want = (columns[x] >> bit & 1) != 0;
      if (pixels.dark[page * 8 + bit][x] != want) {
        return "\"" + text + "\" differs on page " + std::to_string(page) + " at column " +
               std::to_string(x) + ", row " + std::to_string(bit);
      }
    }
  }
  return "";
}

// The console at an 80-column keyboard: the greeting says the station's texts are Spanish, a
// framed reply is explained, Ctrl-C drops a half-typed line and the station runs on, Tab
// after a sensor of !fail offers fault names alone, the panel fits, and on an empty line
// Ctrl-C asks before a second one ends.
TEST_F(SimulateE2e, ConsoleAtAnEightyColumnKeyboard) {
  SimulateRun run;
  run.start({"--root", root_}, 80);
  ASSERT_TRUE(run.wait_for("KAV7> ", kReady)) << report(run);
  EXPECT_NE(run.output().find("are in Spanish"), std::string::npos) << report(run);

  // The explanation follows the raw line (readline clears the prompt's line before each).
  run.type("current\r");
  EXPECT_TRUE(run.wait_for_match(
      std::regex(":KAV7 DATA [0-9]+( [0-9.]+){4} [0-9A-F]{4}   \\[CRC ok\\]\r\n[^\\n]*"
                 "    = (no measurement yet|measured [0-9-]+ [0-9:]+ \\S+: "
                 "sensor 0 [0-9.]+ mg/l)"),
      kEnd))
      << report(run);

  // The half-typed "curr" goes: the next line is "istate" alone, and the station answers it.
  run.type("curr");
  ASSERT_TRUE(run.wait_for_count("KAV7> curr", 2, kEnd)) << report(run);  // "current" was 1
  run.type("\x03");
  ASSERT_TRUE(run.wait_for("^C", kEnd)) << report(run);
  run.type("istate\r");
  ASSERT_TRUE(run.wait_for(":KAV7 ISTATE ", kEnd)) << report(run);
  EXPECT_TRUE(run.running());
  EXPECT_EQ(run.output().find("command not found"), std::string::npos) << report(run);

  run.type("!fail 0 \t\t");
  ASSERT_TRUE(run.wait_for("caloxy_silent", kEnd)) << report(run);
  size_t listed = run.output().rfind("!fail 0");
  std::string offered = run.output().substr(listed);
  for (const char* help_word : {"joined", "with", "slow,", "short["}) {
    EXPECT_EQ(offered.find(help_word), std::string::npos) << help_word << "\n" << offered;
  }
  run.type("\x03");
  ASSERT_TRUE(run.wait_for_count("^C", 2, kEnd)) << report(run);

  bool fuse = run.output().find("FUSE cannot be mounted") == std::string::npos;
  if (fuse) {
    run.type("!panel\r");
    ASSERT_TRUE(run.wait_for("(picture: ", kEnd)) << report(run);
    std::string out = run.output();
    size_t top = out.rfind("\u250C");
    size_t bottom = out.rfind("\u2518");
    ASSERT_TRUE(top != std::string::npos && bottom != std::string::npos && top < bottom)
        << report(run);
    std::istringstream lines(out.substr(top, bottom - top + 3));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      size_t columns = 0;
      for (char c : line) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
      }
      EXPECT_LE(columns, 80u) << line;
      count++;
    }
    EXPECT_EQ(count, 34u) << report(run);  // 32 lines of pixels in their frame
  } else {
    std::printf("panel check skipped: FUSE cannot be mounted here, so there is no panel\n");
  }

  run.type("\x03");
  ASSERT_TRUE(run.wait_for("Ctrl-C again ends the simulation", kEnd)) << report(run);
  EXPECT_TRUE(run.running());
  run.type("\x03");
  int status = run.wait_exit(kEnd);
  ASSERT_NE(status, -1) << "the simulation did not end\n" << report(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << process_status_text(status);
  EXPECT_EQ(orphans_left(kOrphans), "");
  EXPECT_TRUE(run.wait_for("Ending on Ctrl-C (SIGINT).", kEnd)) << report(run);
}

TEST_F(SimulateE2e, ScriptedMinuteUploadsRecordsOpensAValveAndBringsThresholdsBack) {
  std::ofstream(dir_ + "/minute.lines") << "# sensor 1's pen runs short of oxygen\n"
                                           "!water 1 oxygen 4.0\n"
                                           "!thresholds 6.0 9.0\n"
                                           "!thresholds 1 5.5 9.5\n"
                                           "!wait 40\n"
                                           "istate\n"
                                           "minmax\n"
                                           "!valves\n"
                                           "!records 0 5\n"
                                           "!records 1 5\n"
                                           "!plot " +
                                               dir_ +
                                               "/plot.png\n"
                                               "!panel\n!wait 2\n!panel\n!wait 2\n!panel\n";
  SimulateRun run;
  run.start({"--root", root_, "--for", "60", "--script", dir_ + "/minute.lines"});
  int status = run.wait_exit(180s);
  ASSERT_NE(status, -1) << "the run did not end\n" << report(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << process_status_text(status) << "\n"
                                                             << report(run);
  EXPECT_EQ(orphans_left(kOrphans), "");
  // The run's last lines may still be in the terminal when the process has ended.
  EXPECT_TRUE(run.wait_for("keeps each component's log", kEnd)) << run.output();
  std::string out = run.output();

  // The data server holds both sensors' records under the key shuttle sends; pen 1's show
  // the water it was given, below pen 0's.
  double lowest[2] = {1000, 1000};
  for (int sensor = 0; sensor < 2; sensor++) {
    RunResult listing = process_run(
        {std::string(DATA_SERVER_BINARY), "--database", root_ + "/data-server.db", "list", "oxygen",
         "--location", "etc/pen1", "--logger", "7", "--sensor", std::to_string(sensor)},
        30000);
    ASSERT_TRUE(listing.ok()) << listing.output;
    int good = 0;
    for (const OxygenRow& row : records_parse(listing.output)) {
      if (row.status == 1 && row.oxygen && *row.oxygen > 0) {
        good++;
        lowest[sensor] = std::min(lowest[sensor], *row.oxygen);
      }
    }
    EXPECT_GE(good, 2) << "sensor " << sensor << "\n" << listing.output << report(run);
    EXPECT_TRUE(std::regex_search(
        out, std::regex("[1-9][0-9]* records at the data server for etc/pen1 logger 7 sensor " +
                        std::to_string(sensor) + ":")))
        << report(run);
  }
  EXPECT_LT(lowest[1], 5.0) << report(run);
  EXPECT_LT(lowest[1], lowest[0]) << report(run);
  // The farm's page shows pen 1 as the pen in trouble: its oxygen below the low level
  // raised an alarm of sensor 1 alone.
  std::set<std::pair<int, std::string>> raised;
  {
    data_server::SqliteStorage storage(root_ + "/data-server.db");
    storage.list_alarm_events({}, [&](const data_server::AlarmEvent& event) {
      if (event.event == "raised") {
        raised.insert({event.key.sensor, event.kind});
      }
    });
  }
  EXPECT_EQ(raised.count({1, "low_oxygen"}), 1u) << report(run);
  for (const auto& [sensor, kind] : raised) {
    EXPECT_EQ(sensor, 1) << kind << "\n" << report(run);
  }

  // The dropped oxygen opened pen 1's valve, and the station says so.
  EXPECT_NE(out.find("* valve 1 open: oxygen flows into sensor 1's pen"), std::string::npos)
      << report(run);
  EXPECT_TRUE(std::regex_search(out, std::regex(":KAV7 ISTATE [0-9]+ [0-3] 3 [0-9A-F]{4}   "
                                                "\\[CRC ok\\]")))
      << report(run);
  EXPECT_NE(out.find("valve 1 (tmp/valve1): level 0, open"), std::string::npos) << report(run);

  // Both sensors' thresholds set at the server reached the daemon through shuttle's rewrite.
  EXPECT_TRUE(std::regex_search(out, std::regex(":KAV7 MINMAX 6\\.0 9\\.0 5\\.5 9\\.5 "
                                                "[0-9A-F]{4}   \\[CRC ok\\]")))
      << report(run);
  std::string config = read_file(root_ + "/etc/marlune.cfg");
  EXPECT_NE(config.find("oxygen_low_1      = 6.00"), std::string::npos) << config;
  EXPECT_NE(config.find("oxygen_high_1     = 9.00"), std::string::npos) << config;
  EXPECT_NE(config.find("oxygen_low_2      = 5.50"), std::string::npos) << config;
  EXPECT_NE(config.find("oxygen_high_2     = 9.50"), std::string::npos) << config;

  // shuttle's rewrite of the configuration file is said on the console, sensor by sensor.
  for (const char* limits : {"sensor 0 valve opens at or below 6.00, closes above 9.00",
                             "sensor 1 valve opens at or below 5.50, closes above 9.50"}) {
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\\* shuttle wrote new thresholds into etc/marlune.cfg: [^\\n]*" +
                        std::string(limits))))
        << limits << "\n"
        << report(run);
  }
  // The framed replies are explained below them (a long explanation is wrapped).
  std::string joined = std::regex_replace(out, std::regex("\r?\n      "), " ");
  EXPECT_NE(joined.find("sensor 1 at or below its low limit, valve open"), std::string::npos)
      << report(run);
  EXPECT_NE(joined.find(": sensor 0 valve opens at or below 6.0, closes above 9.0; sensor 1 "
                        "valve opens at or below 5.5, closes above 9.5"),
            std::string::npos)
      << report(run);

  EXPECT_NE(out.find("plot of "), std::string::npos) << report(run);
  EXPECT_NE(out.find(".png (time in "), std::string::npos) << report(run);
  EXPECT_EQ(read_file(dir_ + "/plot.png").substr(1, 3), "PNG");

  // The panel shows the measurement screen: the table's header on line 1, the station's
  // identifier on line 7. A look may fall while a cycle redraws the screen (it clears it
  // first), so the console looked three times, two seconds apart.
  if (out.find("FUSE cannot be mounted") != std::string::npos) {
    std::printf("panel check skipped: FUSE cannot be mounted here, so there is no picture\n");
    return;
  }
  std::vector<std::string> looks = panels_shown(out);
  EXPECT_EQ(looks.size(), 3u) << report(run);
  bool measurement_screen = false;
  for (const std::string& look : looks) {
    PanelPixels shown = read_panel_text(look);
    EXPECT_TRUE(shown.read) << look;
    measurement_screen =
        measurement_screen ||
        (shown.read && page_mismatch(shown, 1, "Prof  mg/l  Sat  Temp   Sal").empty() &&
         page_mismatch(shown, 7, "KAV7").empty());
  }
  EXPECT_TRUE(measurement_screen) << report(run);

  // The picture and the block text are published together from the same panel: the last
  // ones, written as the run ended, show the same pixels.
  PanelPixels picture = read_panel_png(root_ + "/board-emu/panel.png", 4);
  ASSERT_TRUE(picture.read) << "cannot read " << root_ << "/board-emu/panel.png";
  std::string text = read_file(root_ + "/board-emu/panel.txt");
  PanelPixels text_pixels = read_panel_text(text);
  ASSERT_TRUE(text_pixels.read) << text;
  EXPECT_EQ(picture.dark, text_pixels.dark) << text;
}

}  // namespace
