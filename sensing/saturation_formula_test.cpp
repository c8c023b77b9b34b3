/*
 * Checks the solubility formula against reference figures as text, then the percentage derived
 * from it, including zero, negative and not-a-number results.
 */
#include "sensing/saturation_formula.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The value to six significant digits, as the station's reference figures are given.
std::string six_digits(float value) {
  char text[32];
  // Six significant digits, not decimals: 14.6021 keeps four decimals and 9.07666 five.
  snprintf(text, sizeof text, "%.6g", static_cast<double>(value));
  return text;
}

TEST(SaturationFormulaTest, SolubilityOfFreshAndSeaWater) {
  struct Case {
    float temperature;  // degrees C
    float salinity;     // PSU
    const char* solubility;
  };
  const Case cases[] = {
      {0, 0, "14.6021"},   {10, 0, "11.2772"},  {20, 0, "9.07666"},  {30, 0, "7.53934"},
      {15, 33, "8.22888"}, {20, 35, "7.38189"}, {25, 35, "6.75453"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(six_digits(oxygen_solubility(c.temperature, c.salinity)), c.solubility)
        << c.temperature << " C, " << c.salinity << " PSU";
  }
}

TEST(SaturationFormulaTest, SaturationIsNotClamped) {
  struct Case {
    float oxygen;
    float temperature;
    float salinity;
    double percent;
  };
  // At 20 degrees C in fresh water the solubility is 9.07666 mg/l, so 8.0 mg/l gives 800 / 9.07666
  // = 88.138 %.
  const Case cases[] = {
      {8.0f, 20, 0, 88.138},
      {7.0f, 15, 33, 85.066},
      {0.0f, 20, 0, 0.0},
      {-8.0f, 20, 0, -88.138},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(oxygen_saturation(c.oxygen, c.temperature, c.salinity), c.percent, 0.0005)
        << c.oxygen << " mg/l at " << c.temperature << " C, " << c.salinity << " PSU";
  }
}

TEST(SaturationFormulaTest, TemperatureBelowAbsoluteZeroPassesNotANumberOn) {
  // -300 degrees C is -26.85 K, and the logarithm of a negative number is not a number; the
  // division in oxygen_saturation carries it on.
  EXPECT_TRUE(std::isnan(oxygen_solubility(-300.0f, 0.0f)));
  EXPECT_TRUE(std::isnan(oxygen_saturation(8.0f, -300.0f, 0.0f)));
}

}  // namespace
