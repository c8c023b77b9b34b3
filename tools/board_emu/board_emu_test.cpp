// The emulator mounted: real file operations from this process on the FUSE file system,
// and the board-emu program run as a child. Where FUSE cannot be mounted the mounted tests
// say why and are skipped.
#include "tools/board_emu/board_emu.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tools/board_emu/station_bus_script.hpp"

#ifndef BOARD_EMU_BINARY
#error "BOARD_EMU_BINARY must name the board-emu program of this build"
#endif

extern char** environ;

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Only a failing test waits this long for something that must come.
constexpr auto kDeadline = std::chrono::seconds(15);

std::string make_root() {
  std::string base = std::filesystem::temp_directory_path().string() + "/board-emu-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    return "";
  }
  return base;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One write(2) of the whole text: what a sysfs user does. Returns the write's result, or
// -errno of the open or the write.
int write_once(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) {
    return -errno;
  }
  ssize_t written = write(fd, text.data(), text.size());
  int error = errno;
  close(fd);
  return written < 0 ? -error : static_cast<int>(written);
}

bool wait_for(const std::function<bool()>& fact) {
  auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    if (fact()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fact();
}

// ---------------------------------------------------------------------------------------
// In-process: the library mounted in a temporary board root.

class Mounted : public testing::Test {
 protected:
  void SetUp() override {
    root_ = make_root();
    ASSERT_FALSE(root_.empty());
    BoardEmuOptions options;
    options.root = root_;
    options.scale = 2;
    // The fastest rate, so that a test which races the publisher fails here and not only
    // on a faster machine.
    options.pictures_per_second = 50;
    emu_ = std::make_unique<BoardEmulator>(options);
    std::string message;
    BoardEmuStart started = emu_->start(&message);
    if (started == BoardEmuStart::kFuseUnavailable) {
      GTEST_SKIP() << "FUSE cannot be mounted here, so the mounted tests are skipped: " << message;
    }
    ASSERT_EQ(started, BoardEmuStart::kMounted) << message;
    sys_ = root_ + "/sys";
  }

  void TearDown() override {
    if (emu_) {
      emu_->stop();
      EXPECT_EQ(board_fs_mount_state(sys_), MountState::kNone);
    }
    std::filesystem::remove_all(root_);
  }

  std::string value(int gpio) const {
    return sys_ + "/class/gpio/gpio" + std::to_string(gpio) + "/value";
  }
  std::string direction(int gpio) const {
    return sys_ + "/class/gpio/gpio" + std::to_string(gpio) + "/direction";
  }

  std::string root_;
  std::string sys_;
  std::unique_ptr<BoardEmulator> emu_;
};

TEST_F(Mounted, TheBoardsFilesAreThereFromTheStart) {
  struct stat info;
  EXPECT_EQ(stat((sys_ + "/class/leds/carambola2:green:wlan/brightness").c_str(), &info), 0);
  EXPECT_EQ(stat(value(1).c_str(), &info), 0);
  EXPECT_EQ(stat((sys_ + "/devices/virtual/gpio/gpio11/value").c_str(), &info), 0);
  EXPECT_EQ(read_file(sys_ + "/devices/virtual/gpio/gpio11/value"), "0\n");
  errno = 0;
  EXPECT_NE(stat(value(15).c_str(), &info), 0);
  EXPECT_EQ(errno, ENOENT);
  // The station's test for an exported line: a read-only open of the value file.
  EXPECT_LT(open(value(15).c_str(), O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, ENOENT);
  // sysfs makes no files on request.
  EXPECT_LT(open((sys_ + "/class/gpio/newfile").c_str(), O_WRONLY | O_CREAT, 0644), 0);
}

TEST_F(Mounted, ExportMakesTheLinesFolderAppear) {
  ASSERT_EQ(write_once(sys_ + "/class/gpio/export", "15\n"), 3);
  struct stat info;
  ASSERT_EQ(stat(value(15).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  ASSERT_EQ(lstat((sys_ + "/class/gpio/gpio15").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  bool listed = false;
  for (const auto& entry : std::filesystem::directory_iterator(sys_ + "/class/gpio")) {
    listed = listed || entry.path().filename() == "gpio15";
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(write_once(sys_ + "/class/gpio/export", "15\n"), -EBUSY);
  ASSERT_EQ(write_once(sys_ + "/class/gpio/unexport", "15\n"), 3);
  EXPECT_NE(stat(value(15).c_str(), &info), 0);
}

TEST_F(Mounted, DirectionAndValueRoundTrip) {
  ASSERT_EQ(write_once(sys_ + "/class/gpio/export", "19\n"), 3);
  EXPECT_EQ(read_file(direction(19)), "in\n");
  EXPECT_EQ(write_once(value(19), "1"), -EPERM);
  ASSERT_EQ(write_once(direction(19), "low\0"s), 4);
  EXPECT_EQ(read_file(direction(19)), "out\n");
  EXPECT_EQ(read_file(value(19)), "0\n");
  ASSERT_EQ(write_once(value(19), "1"), 1);
  EXPECT_EQ(read_file(value(19)), "1\n");
  EXPECT_EQ(write_once(value(19), "maybe"), -EINVAL);
  EXPECT_EQ(emu_->snapshot().lines.at(19).value_writes, 1u);
}

TEST_F(Mounted, TheButtonIsPressedThroughItsFileTheApiOrTheControlSocket) {
  const std::string button = sys_ + "/devices/virtual/gpio/gpio11/value";
  // As a shell or the test harness writes it: open with truncation, then the text.
  { std::ofstream(button, std::ios::trunc) << "1"; }
  EXPECT_TRUE(emu_->snapshot().button);
  EXPECT_EQ(read_file(button), "1\n");

  emu_->press_button(false);
  EXPECT_EQ(read_file(button), "0\n");

  std::string answer;
  std::string error;
  ASSERT_TRUE(control_ask(emu_->control_path(), "press", &answer, &error)) << error;
  EXPECT_EQ(answer, "button = 1\n");
  EXPECT_EQ(read_file(button), "1\n");
  // The station's way of reading it: one byte.
  int fd = open(button.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char level = 0;
  EXPECT_EQ(read(fd, &level, 1), 1);
  EXPECT_EQ(level, '1');
  // Read again on the same descriptor after a release: the answer comes from the emulator,
  // not from a cached page.
  emu_->press_button(false);
  EXPECT_EQ(pread(fd, &level, 1, 0), 1);
  EXPECT_EQ(level, '0');
  close(fd);
}

TEST_F(Mounted, LedFilesAreSeenThroughTheApiAndTheControlSocket) {
  const std::string led = sys_ + "/class/leds/carambola2:green:wlan/brightness";
  for (int i = 0; i < 3; i++) {  // as the daemon's loop does: open, write, close, twice
    ASSERT_EQ(write_once(led, "1"), 1);
    ASSERT_EQ(write_once(led, "0"), 1);
  }
  ASSERT_EQ(write_once(led, "1"), 1);
  ASSERT_EQ(write_once(value(1), "1"), 1);
  BoardSnapshot snap = emu_->snapshot();
  EXPECT_EQ(snap.status_led, 1);
  EXPECT_EQ(snap.valve_led, 1);
  EXPECT_EQ(snap.led_writes, 7u);
  std::string answer;
  std::string error;
  ASSERT_TRUE(control_ask(emu_->control_path(), "leds", &answer, &error)) << error;
  EXPECT_EQ(answer, "status_led = 1\nvalve_led = 1\n");
  ASSERT_TRUE(control_ask(emu_->control_path(), "nonsense", &answer, &error)) << error;
  EXPECT_EQ(answer.rfind("error:", 0), 0u) << answer;
}

// The daemon's start-up of the panel, through the files: export where the read-only open
// fails, the 4-byte direction, then the five value files opened once and written one byte
// at a time for the whole stream.
TEST_F(Mounted, AStreamOfSingleByteWritesOnFilesKeptOpenIsDecodedInOrder) {
  std::map<LcdLine, int> fds;
  for (int gpio : {15, 18, 19, 20, 21}) {
    int probe = open(value(gpio).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LT(probe, 0);
    ASSERT_EQ(write_once(sys_ + "/class/gpio/export", std::to_string(gpio) + "\n"), 3);
    ASSERT_EQ(write_once(direction(gpio), "low\0"s), 4);
  }
  for (const LcdLineInfo& info : LCD_LINES) {
    int fd = open(value(info.gpio).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << info.name;
    fds[info.line] = fd;
  }
  std::map<int, uint64_t> writes;  // by GPIO number
  bool all_written = true;
  StationBusScript bus([&](LcdLine line, int level) {
    const char byte = level ? '1' : '0';
    all_written = all_written && write(fds[line], &byte, 1) == 1;
    writes[lcd_line_info(line).gpio]++;
  });
  // The direction writes already drove every line low; the script's own low levels
  // repeat that.
  bus.station_init();
  bus.set_position(5, 16);
  bus.data({0x7C, 0x12, 0x11, 0x12, 0x7C, 0x00});  // 'A' on page 2
  bus.commands({0x81, 0x2A});
  for (auto& [line, fd] : fds) {
    close(fd);
  }
  ASSERT_TRUE(all_written);

  BoardSnapshot snap = emu_->snapshot();
  const LcdRegisters& r = snap.controller.registers();
  EXPECT_TRUE(r.display_on);
  EXPECT_TRUE(r.segment_reversed);
  EXPECT_EQ(r.volume, 0x2A);
  EXPECT_EQ(r.column, 11);
  EXPECT_EQ(snap.controller.memory_byte(2, 5), 0x7C);
  EXPECT_EQ(snap.controller.memory_byte(2, 7), 0x11);
  EXPECT_EQ(snap.bus.data_bytes, 8u * 128 + 6);
  EXPECT_EQ(snap.bus.partial_bytes, 0u);
  EXPECT_EQ(snap.controller.counters().unknown_commands, 0u);
  for (const auto& [gpio, count] : writes) {
    EXPECT_EQ(snap.lines.at(gpio).value_writes, count) << "gpio " << gpio;
  }
  // The panel shows it: column 5 of page 2 is 0x7C, rows 18 to 22 dark.
  PanelFrame frame = emu_->frame();
  EXPECT_FALSE(frame.dark[17][5]);
  EXPECT_TRUE(frame.dark[18][5]);
  EXPECT_TRUE(frame.dark[22][5]);
  EXPECT_FALSE(frame.dark[23][5]);
  std::string memory = emu_->memory_text();
  EXPECT_EQ(memory.substr(2 * 132 * 3 + 5 * 3, 5), "7c 12");
}

// Reads the picture and tells whether the panel pixel's centre is dark.
bool png_pixel_dark(const std::string& path, int scale, int x, int y, int* width, int* height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> gray(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr) == 0) {
    return false;
  }
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  int ix = panel_image_centre(x, scale);
  int iy = panel_image_centre(y, scale);
  return gray[static_cast<size_t>(iy) * image.width + ix] < 100;
}

TEST_F(Mounted, ThePictureIsRewrittenWhenThePanelChanges) {
  const uint64_t before = emu_->snapshot().pictures;
  ASSERT_GE(before, 1u);  // published at start
  EXPECT_NE(read_file(emu_->status_path()).find("display_on = 0\n"), std::string::npos);

  for (const LcdLineInfo& info : LCD_LINES) {
    ASSERT_EQ(write_once(sys_ + "/class/gpio/export", std::to_string(info.gpio)), 2);
    ASSERT_EQ(write_once(direction(info.gpio), "low\0"s), 4);
  }
  StationBusScript bus([this](LcdLine line, int level) {
    write_once(value(lcd_line_info(line).gpio), level ? "1" : "0");
  });
  bus.reset_pulse();
  bus.commands({0xA1, 0x2F, 0xAF});
  bus.set_position(10, 40);  // page 5
  bus.data({0x01});          // pixel 10, 40

  // The publisher may write a picture between two of the writes above (after display on,
  // before the pixel), so wait for the picture that shows the pixel.
  int width = 0;
  int height = 0;
  EXPECT_TRUE(
      wait_for([&] { return png_pixel_dark(emu_->picture_path(), 2, 10, 40, &width, &height); }));
  EXPECT_GT(emu_->snapshot().pictures, before);
  EXPECT_EQ(width, (128 + 2 * PANEL_MARGIN) * 2);
  EXPECT_EQ(height, (64 + 2 * PANEL_MARGIN) * 2);
  EXPECT_FALSE(png_pixel_dark(emu_->picture_path(), 2, 11, 40, &width, &height));
  EXPECT_TRUE(wait_for([&] {
    return read_file(emu_->status_path()).find("display_on = 1\n") != std::string::npos;
  }));
  std::string text;
  EXPECT_TRUE(wait_for([&] {
    text = read_file(emu_->text_path());
    return text.find("\u2580") != std::string::npos;
  })) << text;
}

// ---------------------------------------------------------------------------------------
// The program, run as a child.

class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    std::string program = BOARD_EMU_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    close(out_);
    close(err_);
  }

  // Reads standard output until it holds text.
  bool wait_stdout(const std::string& text) {
    auto end = Clock::now() + kDeadline;
    while (stdout_.find(text) == std::string::npos && Clock::now() < end) {
      if (!read_some(out_, &stdout_, 50)) {
        break;
      }
    }
    return stdout_.find(text) != std::string::npos;
  }

  // The exit status, or -1 when it did not end within the deadline.
  int wait_exit() {
    auto end = Clock::now() + kDeadline;
    while (status_ < 0 && Clock::now() < end) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      read_some(out_, &stdout_, 20);
      read_some(err_, &stderr_, 20);
    }
    while (read_some(out_, &stdout_, 0)) {
    }
    while (read_some(err_, &stderr_, 0)) {
    }
    return status_;
  }

  void signal(int number) {
    kill(pid_, number);
  }
  bool started() const {
    return pid_ > 0;
  }
  std::string report() const {
    return "stdout:\n" + stdout_ + "\nstderr:\n" + stderr_;
  }
  const std::string& stdout_text() const {
    return stdout_;
  }
  const std::string& stderr_text() const {
    return stderr_;
  }

 private:
  // Reads what is there within wait_ms; false at end of file.
  static bool read_some(int fd, std::string* into, int wait_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) {
      return wait_ms > 0;  // nothing yet: only a waiting read goes on
    }
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      return false;
    }
    into->append(chunk, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string stdout_;
  std::string stderr_;
};

class Program : public testing::Test {
 protected:
  void SetUp() override {
    root_ = make_root();
    ASSERT_FALSE(root_.empty());
    sys_ = root_ + "/sys";
  }
  void TearDown() override {
    if (board_fs_mount_state(sys_) != MountState::kNone) {
      std::string ignored;
      board_fs_unmount(sys_, &ignored);
    }
    std::filesystem::remove_all(root_);
  }
  // Skips the test when this machine cannot mount FUSE at all.
  bool fuse_usable(std::string* reason) {
    return board_fs_available("/dev/fuse", reason);
  }

  std::string root_;
  std::string sys_;
};

TEST_F(Program, RunsUntilSigtermSaysWhereItsPictureIsAndUnmounts) {
  std::string reason;
  if (!fuse_usable(&reason)) {
    GTEST_SKIP() << "FUSE cannot be mounted here, so the program's mounted run is skipped: "
                 << reason;
  }
  Child emu({"--rate", "10", root_});
  ASSERT_TRUE(emu.started());
  ASSERT_TRUE(emu.wait_stdout("board-emu: ready\n")) << emu.report();
  EXPECT_NE(emu.stdout_text().find("panel picture at " + root_ + "/board-emu/panel.png\n"),
            std::string::npos)
      << emu.report();
  EXPECT_EQ(board_fs_mount_state(sys_), MountState::kLive);
  EXPECT_EQ(read_file(sys_ + "/devices/virtual/gpio/gpio11/value"), "0\n");

  // From outside, through the program's own client.
  Child ask({"--ask", "press", root_});
  EXPECT_EQ(ask.wait_exit(), 0) << ask.report();
  EXPECT_EQ(ask.stdout_text(), "button = 1\n");
  EXPECT_EQ(read_file(sys_ + "/devices/virtual/gpio/gpio11/value"), "1\n");

  emu.signal(SIGTERM);
  EXPECT_EQ(emu.wait_exit(), 0) << emu.report();
  EXPECT_EQ(board_fs_mount_state(sys_), MountState::kNone);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/board-emu/panel.png"));

  Child nobody({"--ask", "status", root_});
  EXPECT_EQ(nobody.wait_exit(), 4) << nobody.report();
}

TEST_F(Program, ClearsTheStaleMountOfARunThatWasKilled) {
  std::string reason;
  if (!fuse_usable(&reason)) {
    GTEST_SKIP() << "FUSE cannot be mounted here, so the stale-mount test is skipped: " << reason;
  }
  {
    Child first({"--no-publish", root_});
    ASSERT_TRUE(first.wait_stdout("board-emu: ready\n")) << first.report();
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_EQ(board_fs_mount_state(sys_), MountState::kStale);

  Child second({"--no-publish", root_});
  ASSERT_TRUE(second.wait_stdout("board-emu: ready\n")) << second.report();
  EXPECT_NE(second.stdout_text().find("cleared a stale mount"), std::string::npos)
      << second.report();
  EXPECT_EQ(read_file(sys_ + "/devices/virtual/gpio/gpio11/value"), "0\n");

  // A second emulator for the same root refuses, and leaves the first one serving.
  Child third({"--no-publish", root_});
  EXPECT_EQ(third.wait_exit(), 1) << third.report();
  EXPECT_NE(third.stderr_text().find("already mounted"), std::string::npos) << third.report();
  EXPECT_EQ(read_file(sys_ + "/devices/virtual/gpio/gpio11/value"), "0\n");

  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(), 0) << second.report();
}

// Without FUSE: a device that is not there stands for a machine without /dev/fuse.
TEST_F(Program, WithoutFuseItSaysSoAndFallsBackToPlainFilesOnlyWhenAsked) {
  Child refused({"--fuse-device", root_ + "/no-fuse", root_});
  EXPECT_EQ(refused.wait_exit(), 2) << refused.report();
  EXPECT_NE(refused.stderr_text().find("no FUSE device " + root_ + "/no-fuse"), std::string::npos)
      << refused.report();
  EXPECT_FALSE(std::filesystem::exists(sys_));

  Child fallback({"--fallback", "--fuse-device", root_ + "/no-fuse", root_});
  EXPECT_EQ(fallback.wait_exit(), 3) << fallback.report();
  EXPECT_NE(fallback.stdout_text().find("no picture"), std::string::npos) << fallback.report();
  // The tree the daemon needs, as plain files, the LCD's lines already exported.
  EXPECT_EQ(read_file(sys_ + "/class/gpio/gpio15/value"), "0\n");
  EXPECT_EQ(read_file(sys_ + "/class/gpio/gpio21/direction"), "out\n");
  EXPECT_EQ(read_file(sys_ + "/class/gpio/gpio1/value"), "0\n");
  EXPECT_EQ(read_file(sys_ + "/devices/virtual/gpio/gpio11/value"), "0\n");
  EXPECT_EQ(read_file(sys_ + "/class/leds/carambola2:green:wlan/brightness"), "0\n");
  EXPECT_TRUE(std::filesystem::exists(sys_ + "/class/gpio/export"));
}

TEST(PlainTree, KeepsFilesThatAreThereAndTheFoldersOfAnOlderTree) {
  std::string root = make_root();
  ASSERT_FALSE(root.empty());
  // An older tree: line 1 as a plain folder with a lit LED.
  std::filesystem::create_directories(root + "/sys/class/gpio/gpio1");
  { std::ofstream(root + "/sys/class/gpio/gpio1/value") << "1"; }
  std::string error;
  ASSERT_TRUE(board_plain_tree(root, &error)) << error;
  EXPECT_EQ(read_file(root + "/sys/class/gpio/gpio1/value"), "1");
  EXPECT_EQ(read_file(root + "/sys/class/gpio/gpio1/direction"), "out\n");
  EXPECT_TRUE(std::filesystem::is_symlink(root + "/sys/class/gpio/gpio18"));
  ASSERT_TRUE(board_plain_tree(root, &error)) << error;  // again: nothing to do
  std::filesystem::remove_all(root);
  EXPECT_FALSE(board_plain_tree(root, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

}  // namespace
