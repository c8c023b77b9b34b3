// The station's records as the data server lists them ("data-server list oxygen", CSV),
// shown as a table and drawn as a plot of oxygen and temperature over time by gnuplot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct OxygenRow {
  int64_t time = 0;                   // seconds since 1970, as the station wrote it
  std::optional<double> oxygen;       // mg/l
  std::optional<double> temperature;  // degrees C
  std::optional<double> depth;        // m
  std::optional<double> salinity;     // PSU
  int status = 0;                     // 1 good reading, 0 failed
};

// The rows of a "list oxygen" CSV text, in its order (oldest first). Lines that do not
// have the listing's ten fields are skipped; *skipped (when given) counts them.
std::vector<OxygenRow> records_parse(const std::string& csv, int* skipped = nullptr);

// The last count rows as a table for the operator, times in UTC.
std::string records_table(const std::vector<OxygenRow>& rows, size_t count);

// The gnuplot input: one line "time oxygen temperature" per good reading (failed readings
// carry the markers -1.0 and -100.0, which would flatten the curves).
std::string plot_data(const std::vector<OxygenRow>& rows);

// A gnuplot script that draws data_path (plot_data's form) into a PNG at png_path:
// oxygen on the left axis, temperature on the right one, time in UTC along the bottom.
std::string plot_script(const std::string& data_path, const std::string& png_path,
                        const std::string& title);
