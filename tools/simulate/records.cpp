/*
 * Turns the CSV listing into rows, and rows into a text table, gnuplot data or a gnuplot script.
 * records_parse comes first; the table and plot data take its rows in the order given. plot_data
 * and plot_points use the same test for a drawable row, so the count matches the lines written.
 * plot_script only builds text: it expects plot_data's output at data_path, made with the same
 * view, because both shift station times by the same clock offset. No state is kept between calls.
 */
#include "tools/simulate/records.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace {

// The fields of one CSV line; a quoted field may hold commas and doubled quotes.
std::vector<std::string> csv_fields(const std::string& line) {
  // Starts with one empty field, so there is always a back() to append to and a line without
  // commas gives one field. For example, "a ""b"", c",d gives the two fields a "b", c and d.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        i++;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back().push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // Opens the next field even when nothing follows, so a trailing comma yields a last empty
      // field and the field count stays true.
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back().push_back(c);
    }
  }
  return fields;
}

std::optional<double> number(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: 4.5 passes, while an empty field or 4.5x gives no value
  // rather than a zero that would look measured.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string utc_text(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

std::string value_text(const std::optional<double>& value, const char* format) {
  if (!value) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

}  // namespace

std::vector<OxygenRow> records_parse(const std::string& csv, int* skipped) {
  // location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at
  std::vector<OxygenRow> rows;
  int bad = 0;
  std::istringstream lines(csv);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    // Only the first line can be the header; one that does not start with "location," is parsed as
    // a record.
    if (header) {
      header = false;
      if (line.rfind("location,", 0) == 0) {
        continue;
      }
    }
    if (line.empty()) {
      continue;
    }
    std::vector<std::string> f = csv_fields(line);
    int64_t time = 0;
    int status = 0;
    // Time and status are required, but the four measurements are not: an empty oxygen field
    // leaves that value unset and the row is kept.
    if (f.size() != 10 ||
        std::from_chars(f[3].data(), f[3].data() + f[3].size(), time).ec != std::errc() ||
        std::from_chars(f[8].data(), f[8].data() + f[8].size(), status).ec != std::errc()) {
      bad++;
      continue;
    }
    rows.push_back({time, number(f[4]), number(f[5]), number(f[6]), number(f[7]), status});
  }
  if (skipped != nullptr) {
    *skipped = bad;
  }
  return rows;
}

std::string records_table(const std::vector<OxygenRow>& rows, size_t count) {
  std::string out = "time (UTC)           oxygen  temperature  depth  salinity  reading\n";
  // The comparison comes first because size_t cannot go below zero: 12 rows with count 5 start at
  // index 7, 3 rows with count 5 start at 0.
  size_t first = rows.size() > count ? rows.size() - count : 0;
  for (size_t i = first; i < rows.size(); i++) {
    const OxygenRow& row = rows[i];
    char line[160];
    // The widths match the heading's columns. The temporary strings behind the c_str() pointers
    // live until this call has returned.
    std::snprintf(line, sizeof line, "%s  %6s  %11s  %5s  %8s  %s\n", utc_text(row.time).c_str(),
                  value_text(row.oxygen, "%.1f").c_str(),
                  value_text(row.temperature, "%.1f").c_str(),
                  value_text(row.depth, "%.0f").c_str(), value_text(row.salinity, "%.1f").c_str(),
                  row.status == 1 ? "good" : "failed");
    out += line;
  }
  return out;
}

namespace {

// plot_data dereferences both values after this test, so status 1 alone is not enough.
bool good(const OxygenRow& row) {
  return row.status == 1 && row.oxygen && row.temperature;
}

// Seconds from UTC to the view's clock at time.
int64_t clock_offset(const PlotView& view, int64_t time) {
  if (!view.local_time) {
    return 0;
  }
  time_t t = static_cast<time_t>(time);
  tm local{};
  localtime_r(&t, &local);
  // gnuplot has no notion of a local zone, so the shift is put into the times themselves. It is
  // looked up for each time because daylight saving changes it: 3600 in a CET winter, 7200 in
  // summer.
  return static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace

std::string plot_data(const std::vector<OxygenRow>& rows, int interval, const PlotView& view) {
  std::string out;
  bool broken = false;  // a failed reading since the last point drawn
  bool any = false;
  int64_t last = 0;
  // A record is due every interval; a little more than one missing is a gap.
  const int64_t longest = static_cast<int64_t>(interval) * 3 / 2;
  for (const OxygenRow& row : rows) {
    if (!good(row)) {
      broken = true;
      continue;
    }
    // With interval 600 the limit is 900: records 900 s apart stay joined, 901 s apart are split.
    // any keeps failed readings at the start from writing a leading blank line, and a run of
    // failures writes just one.
    if (any && (broken || row.time - last > longest)) {
      out += "\n";
    }
    char line[96];
    std::snprintf(line, sizeof line, "%lld %.2f %.2f\n",
                  static_cast<long long>(row.time + clock_offset(view, row.time)), *row.oxygen,
                  *row.temperature);
    out += line;
    any = true;
    broken = false;
    // Keeps the unshifted station time, so a daylight saving change is not taken for a gap.
    last = row.time;
  }
  return out;
}

size_t plot_points(const std::vector<OxygenRow>& rows) {
  size_t points = 0;
  for (const OxygenRow& row : rows) {
    points += good(row) ? 1 : 0;
  }
  return points;
}

PlotTimeAxis plot_time_axis(int64_t span) {
  constexpr int64_t kMinute = 60;
  constexpr int64_t kHour = 60 * kMinute;
  constexpr int64_t kDay = 24 * kHour;
  static const int64_t kSteps[] = {
      5,           10,          15,           30,           kMinute,
      2 * kMinute, 5 * kMinute, 10 * kMinute, 15 * kMinute, 30 * kMinute,
      kHour,       2 * kHour,   3 * kHour,    6 * kHour,    12 * kHour,
      kDay,        2 * kDay,    7 * kDay,     14 * kDay,    28 * kDay};
  constexpr int64_t kMostTics = 8;
  PlotTimeAxis axis;
  // The coarsest step stays in force when the span is too long for every step in the ladder.
  axis.step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  for (int64_t step : kSteps) {
    // The first step that passes is the finest one allowed. A span of 3600 s gives 12 at 5
    // minutes, which is too many, and 6 at 10 minutes, so the step is 600.
    if (span / step < kMostTics) {
      axis.step = step;
      break;
    }
  }
  if (axis.step < kMinute) {
    axis.format = "%H:%M:%S";
  } else if (axis.step >= kDay) {
    // Tics a day or more apart need only the date. Below that, a span of a day or more needs date
    // and time, since the same hour can come twice.
    axis.format = "%d/%m";
  } else if (span >= kDay) {
    axis.format = "%d/%m %H:%M";
  } else {
    axis.format = "%H:%M";
  }
  return axis;
}

std::string plot_zone_name(const PlotView& view, int64_t time) {
  if (!view.local_time) {
    return "UTC";
  }
  time_t t = static_cast<time_t>(time);
  tm local{};
  // The name depends on the moment: a zone with daylight saving has a different one in summer.
  localtime_r(&t, &local);
  char name[32];
  std::strftime(name, sizeof name, "%Z", &local);
  return name;
}

namespace {

// A text inside gnuplot's single quotes, where only the quote itself needs doubling.
std::string quoted(const std::string& text) {
  // For example, pen's becomes 'pen''s'.
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

std::string plot_script(const std::string& data_path, const std::string& png_path,
                        const std::string& title, const PlotView& view, int64_t first,
                        int64_t last) {
  // The axis and zone name are worked out before first and last are shifted; localtime_r needs the
  // true time, and a shifted one could land on the wrong side of a clock change.
  PlotTimeAxis axis = plot_time_axis(last - first);
  std::string zone = plot_zone_name(view, last);
  first += clock_offset(view, first);
  last += clock_offset(view, last);
  // The tics fall on round times of the view's clock: whole steps since midnight.
  int64_t tics_from = first / axis.step * axis.step;
  // Each curve gets a range of its own with a margin of a fifth of its span (at least
  // 0.1) above and below, so that neither lies along the frame; the oxygen's range holds
  // the thresholds too.
  std::string low = "V_min_x";
  // stats reads column 2 as x and column 3 as y, so the V_..._x names are oxygen and the V_..._y
  // names temperature, although the plot draws both vertically.
  std::string high = "V_max_x";
  std::string thresholds;
  // The range widens only where a threshold lies outside the data: oxygen 7.0 to 8.0 with limits
  // 6.0 and 9.0 gives 6.0 to 9.0, and with the margin of 0.6 the axis runs from 5.4 to 9.6.
  if (view.thresholds) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "O_low = V_min_x < %.2f ? V_min_x : %.2f\n"
                  "O_high = V_max_x > %.2f ? V_max_x : %.2f\n",
                  view.open_at, view.open_at, view.close_above, view.close_above);
    thresholds = text;
    low = "O_low";
    high = "O_high";
  }
  std::string range = low + " - margin(" + low + ", " + high + ") : " + high + " + margin(" + low +
                      ", " + high + ")";
  std::string plot = "plot " + quoted(data_path) +
                     " using 1:2 axes x1y1 with linespoints lw 2 pt 7 ps 0.6 title 'oxygen', \\\n"
                     "     '' using 1:3 axes x1y2 with lines lw 2 dt 2 title 'temperature'";
  if (view.thresholds) {
    char lines[512];
    std::snprintf(lines, sizeof lines,
                  ", \\\n     %.2f axes x1y1 with lines lw 2 dt 3 lc rgb '#c03030' title "
                  "'valve opens at or below %.2f', \\\n"
                  "     %.2f axes x1y1 with lines lw 2 dt 3 lc rgb '#3060c0' title "
                  "'valve closes above %.2f'",
                  view.open_at, view.open_at, view.close_above, view.close_above);
    // Continues the same plot command, hence the leading comma and backslash; a second plot
    // command would start a new picture.
    plot += lines;
  }
  // The order matters: stats must run before "set xdata time", as gnuplot refuses it in time mode,
  // and before the ranges that use its V_ variables. margin and the O_ values are defined before
  // yrange reads them, and plot comes last so that every setting applies to it.
  return "set terminal pngcairo size 1000,480 font 'DejaVu Sans,10'\n"
         "set output " +
         quoted(png_path) +
         "\n"
         "stats " +
         quoted(data_path) +
         " using 2:3 name 'V' nooutput\n"
         "margin(low, high) = (high - low) / 5 > 0.1 ? (high - low) / 5 : 0.1\n" +
         thresholds + "set yrange [" + range +
         "]\n"
         "set y2range [V_min_y - margin(V_min_y, V_max_y) : V_max_y + margin(V_min_y, V_max_y)]\n"
         "set title " +
         quoted(title) +
         "\n"
         "set xdata time\n"
         "set timefmt '%s'\n"
         "set xrange ['" +
         std::to_string(first) + "' : '" + std::to_string(last) +
         "']\n"
         "set xtics '" +
         std::to_string(tics_from) + "', " + std::to_string(axis.step) +
         "\n"
         "set format x " +
         quoted(axis.format) +
         "\n"
         "set xlabel " +
         quoted("time (" + zone + ")") +
         "\n"
         "set ylabel 'dissolved oxygen (mg/l)'\n"
         "set y2label 'temperature (°C)'\n"
         "set ytics nomirror\n"
         "set y2tics\n"
         "set grid\n"
         "set key below horizontal\n" +
         plot + "\n";
}
