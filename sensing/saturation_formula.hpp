// Oxygen solubility and percent saturation of water in equilibrium with moist air, after
// Weiss (1970), converted from ml/l to mg/l. Nothing is range-checked: a temperature at or
// below -273.15 degrees C gives not-a-number, and such results pass on unchanged.
#pragma once

// Solubility of oxygen in mg/l at temperature (degrees C) and salinity (PSU, parts per
// thousand).
float oxygen_solubility(float temperature, float salinity);

// oxygen (mg/l) as a percentage of the solubility at temperature and salinity. Not
// clamped: 0 mg/l gives 0 %, a negative oxygen a negative percentage.
float oxygen_saturation(float oxygen, float temperature, float salinity);
