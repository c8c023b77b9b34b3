#include "core/startup.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/core_test_fakes.hpp"
#include "settings/settings.hpp"
#include "shell/admin_commands.hpp"

namespace {

struct SpeedCase {
  int32_t baud_rate;
  int speed_code;
  int32_t baud_rate_after;
};

class StartupRadioSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(StartupRadioSpeed, OnlyTheTwoOtherSpeedsAreKept) {
  int32_t baud_rate = GetParam().baud_rate;
  EXPECT_EQ(startup_radio_speed(&baud_rate), GetParam().speed_code);
  EXPECT_EQ(baud_rate, GetParam().baud_rate_after);
}

INSTANTIATE_TEST_SUITE_P(Rates, StartupRadioSpeed,
                         ::testing::Values(SpeedCase{1200, B1200, 1200},
                                           SpeedCase{19200, B19200, 19200},
                                           SpeedCase{9600, B9600, 9600}, SpeedCase{0, B9600, 9600},
                                           SpeedCase{4800, B9600, 9600},
                                           SpeedCase{38400, B9600, 9600},
                                           SpeedCase{-1200, B9600, 9600}));

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_fakes_reset();
    station_config = StationConfig{};
    core_fakes.events.clear();
    core_fakes.file = [] {
      std::strcpy(station_config.station_id, "XYZ");
      station_config.awake_timeout = 10;
    };
  }

  static size_t position_of(const std::string& event) {
    auto& events = core_fakes.events;
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  }
};

TEST_F(StartupTest, RadioOpensAtTheSpeedTheSettingsHoldBeforeIt) {
  station_config.radio_baud_rate = 19200;
  startup_run();
  EXPECT_EQ(core_fakes.radio_speed_code, B19200);
}

TEST_F(StartupTest, FileValuesBootWithoutTheButton) {
  startup_run();
  EXPECT_EQ(core_fakes.console, "\n\nBooting XYZ\n");
  EXPECT_EQ(core_fakes_count("settings_set_factory"), 0);
  // The first pass of the loop is the first look at the file's modification time.
  EXPECT_EQ(core_fakes_count("config_changed"), 0);
  EXPECT_EQ(awake_time, 10);
  EXPECT_EQ(station_config.radio_baud_rate, 9600);
}

TEST_F(StartupTest, ButtonHeldWaitsForTheReleaseThenTakesTheFactorySettings) {
  core_fakes.button_script = {1, 1, 1, 1, 0};
  core_fakes.button = 1;  // must not be read again after the release
  startup_run();
  EXPECT_TRUE(core_fakes.button_script.empty());
  EXPECT_EQ(core_fakes.console, "\n\nBooting KAV0\n");
  EXPECT_EQ(station_config.config_changes, 0);
  EXPECT_EQ(awake_time, 0);
  // The splash is up while the button is held; the watch takes the file as seen, so the
  // first pass does not read it back over the factory settings.
  EXPECT_LT(position_of("ui_splash"), position_of("settings_set_factory"));
  EXPECT_LT(position_of("settings_set_factory"), position_of("config_changed"));
  EXPECT_LT(position_of("config_changed"), position_of("shell_init"));
}

}  // namespace
