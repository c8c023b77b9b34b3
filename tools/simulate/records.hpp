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

// How a plot shows its records: the clock along the bottom and the valve's thresholds.
struct PlotView {
  bool local_time = true;  // the PC's local time, else UTC
  // The station's limits in mg/l, drawn as lines when known: its valve opens at or below
  // open_at and closes above close_above.
  bool thresholds = false;
  double open_at = 0;
  double close_above = 0;
};

// The gnuplot input: one line "time oxygen temperature" per good reading, time in the
// view's clock as seconds (failed readings carry the markers -1.0 and -100.0, which would
// flatten the curves, and are left out). A failed reading, or more than one and a half
// intervals without a record, breaks the curve with a blank line, so that no line is drawn
// across the gap.
std::string plot_data(const std::vector<OxygenRow>& rows, int interval, const PlotView& view);

// The number of points plot_data draws.
size_t plot_points(const std::vector<OxygenRow>& rows);

// The time axis for a span of seconds: a tic step from a ladder of round steps that gives
// at most eight tics, and a label format fine enough that no two tics read alike.
struct PlotTimeAxis {
  int64_t step = 60;
  std::string format = "%H:%M";
};
PlotTimeAxis plot_time_axis(int64_t span);

// The zone's name for the plot's label: "UTC", or the local zone's ("CET") at time.
std::string plot_zone_name(const PlotView& view, int64_t time);

// A gnuplot script that draws data_path (plot_data's form; first and last are the station
// times, seconds since 1970, of its first and last records) into
// a PNG at png_path: oxygen on the left axis with the thresholds, temperature on the right
// one, time along the bottom labelled with its zone.
std::string plot_script(const std::string& data_path, const std::string& png_path,
                        const std::string& title, const PlotView& view, int64_t first,
                        int64_t last);
