// Weiss (1970): ln C = A1 + A2 (100/T) + A3 ln(T/100) + A4 (T/100)
//                      + S (B1 + B2 (T/100) + B3 (T/100)^2), C in ml/l, T in kelvin.
// The arithmetic is double precision; the absolute temperature, the salinity term, the
// exponent and the result are rounded to float where marked, in this order, so that the
// station's figures come out the same on every build.
#include "sensing/saturation_formula.hpp"

#include <cmath>

namespace {

constexpr double SATURATION_KELVIN = 273.15;
constexpr double SATURATION_MG_PER_ML = 1.42905;  // mass of one ml of oxygen, in mg

}  // namespace

float oxygen_solubility(float temperature, float salinity) {
  const float tk = static_cast<float>(temperature + SATURATION_KELVIN);
  const double x = tk / 100.0;
  // A2 (100/T) is written as 24963.39 / T.
  double t = (24963.39 / tk - 173.4292) + 143.3483 * std::log(x);
  t = t + (tk * -21.8492) / 100.0;
  const float s =
      static_cast<float>(salinity * ((tk * 0.014259) / 100.0 - 0.033096 + (x * x) * -0.0017));
  const float e = static_cast<float>(t + s);
  return static_cast<float>(std::exp(static_cast<double>(e)) * SATURATION_MG_PER_ML);
}

float oxygen_saturation(float oxygen, float temperature, float salinity) {
  return static_cast<float>(oxygen * 100.0 / oxygen_solubility(temperature, salinity));
}
