// A pen's water from its latest reading against its own levels, in their unit.
#include "tools/data_server/water_state.hpp"

#include <gtest/gtest.h>

namespace data_server {
namespace {

// Temperature and salinity are fixed, so the saturation depends on the oxygen alone. A status
// other than 1 makes a failed reading even though its fields are filled.
OxygenRecord reading(double oxygen, int status = 1) {
  OxygenRecord r;
  r.time = 1000;
  r.received_at = 1000;
  r.oxygen = oxygen;
  r.temperature = 14.0;
  r.salinity = 33.0;
  r.status = status;
  return r;
}

TEST(WaterState, FollowsTheLatestReadingAgainstTheLevelsInTheirUnit) {
  // The first number is the low level and the third the open one; water_state does not read the
  // other two.
  const Thresholds mgl{5.0, 10.0, 6.5, 7.5, "auto"};
  // 7.0 mg/l at 14 °C and 33 PSU is about 84 % saturation.
  const Thresholds saturation{80.0, 120.0, 85.0, 95.0, "auto", kUnitSaturation};
  struct Case {
    const char* label;
    std::optional<OxygenRecord> latest;
    Thresholds thresholds;
    bool late;
    Water water;
  };
  // The rows sit on and beside the edges, since low is exclusive and open inclusive. In
  // saturation, 6.0 mg/l is about 72 % (below 80), 7.0 about 84 % (between 80 and 85) and 7.5
  // about 90 % (above 85).
  const Case cases[] = {
      {"below low", reading(3.8), mgl, false, Water::kLow},
      {"at low is not low", reading(5.0), mgl, false, Water::kWatch},
      {"at open", reading(6.5), mgl, false, Water::kWatch},
      {"just above open", reading(6.6), mgl, false, Water::kNormal},
      {"failed reading", reading(-1.0, 0), mgl, false, Water::kUnknown},
      {"no reading yet", std::nullopt, mgl, false, Water::kUnknown},
      {"station late", reading(8.2), mgl, true, Water::kUnknown},
      {"saturation at or below open", reading(7.0), saturation, false, Water::kWatch},
      {"saturation below low", reading(6.0), saturation, false, Water::kLow},
      {"saturation above open", reading(7.5), saturation, false, Water::kNormal},
  };
  for (const Case& c : cases) {
    // Comparing the names makes a failure print words instead of enum numbers.
    EXPECT_EQ(water_name(water_state(c.latest, c.thresholds, c.late)), water_name(c.water))
        << c.label;
  }
}

TEST(WaterState, SaturationNeedsAGoodReadingWithTemperatureAndSalinity) {
  EXPECT_NEAR(*reading_saturation(reading(7.0)), 84.2, 1.0);
  EXPECT_FALSE(reading_saturation(reading(-1.0, 0)));
  // Only the salinity is taken away: the saturation is lost, but the comparison in mg/l still
  // gives 7.0.
  OxygenRecord no_salinity = reading(7.0);
  no_salinity.salinity.reset();
  EXPECT_FALSE(reading_saturation(no_salinity));
  EXPECT_FALSE(compared_value(no_salinity, kUnitSaturation));
  EXPECT_EQ(compared_value(no_salinity, kUnitOxygen), 7.0);
}

}  // namespace
}  // namespace data_server
