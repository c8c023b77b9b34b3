// The measurement cycle of the real daemon against simulated sensors: the reading and its
// timing, the failures and their events, the framed replies of the sensor commands.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/sensing_station.hpp"

namespace {

using e2e::SensingStation;

// One sensor, the station's defaults otherwise, a 15 s interval.
const std::string kOneSensor = "sampling_interval = 15\nsensors_active = 1\n";

TEST(SensingE2e, KavCycleReadsTheSensorOneSecondAfterPowerOnAndAnswersCurrent) {
  SensingStation s;
  s.sim().set_oxygen(0, 7.91);
  s.station().write_config(kOneSensor);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  std::string current = s.framed("current");
  EXPECT_EQ(current.substr(0, 5), "DATA ") << s.report();
  EXPECT_NE(current.find(" 7.9 14.5"), std::string::npos) << current << s.report();
}

}  // namespace
