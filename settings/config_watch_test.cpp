#include "settings/config_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "settings/settings.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

constexpr const char kConfigFile[] = "etc/marlune.cfg";

std::string error_text(int number) {
  return strerror(number);
}

// Sets the file's modification time to the given second and nanosecond.
void set_mtime(const char* path, time_t seconds, long nanoseconds) {
  timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0) << strerror(errno);
}

class ConfigWatchTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    config_watch_init();
  }
};

TEST_F(ConfigWatchTest, ConfigChangedReportsEachNewModificationTimeOnce) {
  write_file(kConfigFile, "sampling_interval = 60\n");
  set_mtime(kConfigFile, 1425637426, 100);
  EXPECT_EQ(config_changed(), 1) << "first check after start-up";
  EXPECT_EQ(config_changed(), 0);

  set_mtime(kConfigFile, 1425637426, 200);  // rewritten within the same second
  EXPECT_EQ(config_changed(), 1);
  EXPECT_EQ(config_changed(), 0);

  set_mtime(kConfigFile, 1425637400, 200);  // an older time is a change too
  EXPECT_EQ(config_changed(), 1);
  EXPECT_EQ(config_changed(), 0);

  config_watch_init();
  EXPECT_EQ(config_changed(), 1);
}

// Rewrites the configuration file as shuttle and the harness do: a new file beside it,
// renamed over it, here with a fixed modification time.
void rewrite_beside(const std::string& text, time_t seconds, long nanoseconds) {
  const char fresh[] = "etc/marlune.cfg.new";
  FILE* file = fopen(fresh, "w");
  ASSERT_NE(file, nullptr) << strerror(errno);
  fputs(text.c_str(), file);
  ASSERT_EQ(fclose(file), 0);
  set_mtime(fresh, seconds, nanoseconds);
  ASSERT_EQ(rename(fresh, kConfigFile), 0) << strerror(errno);
}

TEST_F(ConfigWatchTest, EveryRewriteIsSeenWhenTheTimeStampStaysTheSame) {
  // Where time stamps are as coarse as the kernel's tick, rewrites within one tick carry
  // one time; the contents here have one size too.
  rewrite_beside("tx_slot = 30\n", 1425637426, 0);
  EXPECT_EQ(config_changed(), 1);
  EXPECT_EQ(config_changed(), 0);
  rewrite_beside("tx_slot = 35\n", 1425637426, 0);
  EXPECT_EQ(config_changed(), 1) << "a new file renamed over the old one";
  EXPECT_EQ(config_changed(), 0);
  rewrite_beside("tx_slot = 40\n", 1425637426, 0);
  EXPECT_EQ(config_changed(), 1) << "and the next one";
  EXPECT_EQ(config_changed(), 0);

  // Rewritten in place within the tick: the same file, another size.
  FILE* file = fopen(kConfigFile, "w");
  ASSERT_NE(file, nullptr) << strerror(errno);
  fputs("tx_slot = 45\nlog_interval = 300\n", file);
  ASSERT_EQ(fclose(file), 0);
  set_mtime(kConfigFile, 1425637426, 0);
  EXPECT_EQ(config_changed(), 1) << "the same inode with another size";
  EXPECT_EQ(config_changed(), 0);
}

TEST_F(ConfigWatchTest, ConfigThatCannotBeExaminedCountsAsUnchangedEveryTime) {
  write_file(kConfigFile, "sampling_interval = 60\n");
  set_mtime(kConfigFile, 1425637426, 0);
  EXPECT_EQ(config_changed(), 1);
  ASSERT_EQ(rename(kConfigFile, "etc/marlune.cfg.away"), 0) << strerror(errno);
  std::string message = "Checking status of configuration file: " + error_text(ENOENT) + "\n";
  for (int i = 0; i < 2; i++) {
    int changed = -1;
    CapturedOutput printed = capture_output([&] { changed = config_changed(); });
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(printed.err, message);
  }
  ASSERT_EQ(rename("etc/marlune.cfg.away", kConfigFile), 0) << strerror(errno);
  EXPECT_EQ(config_changed(), 0) << "the same file back as it was";
  set_mtime(kConfigFile, 1425637430, 0);
  EXPECT_EQ(config_changed(), 1);
}

TEST_F(ConfigWatchTest, ConfigLoadReadsTheBoardsConfigurationFile) {
  station_config = StationConfig{};
  station_config.sampling_interval = 60;
  station_config.tx_slot = 40;
  write_file(kConfigFile, "sampling_interval = 120\n");
  capture_output([] { config_load(); });
  EXPECT_EQ(station_config.sampling_interval, 120);
  EXPECT_EQ(station_config.tx_slot, 40) << "a key the file does not name keeps its value";
  EXPECT_EQ(station_config.config_changes, 1);
}

}  // namespace
