// The forecast against readings made from the sensor simulator's pen water in simulated time,
// written as a station writes them (one decimal, each reading copied at every attempt of its
// transmit slot): the crossing of a known decline, failed readings, copies, a change of the
// injection state, the cases where no trend may be given, and the texts.
#include "tools/data_server/forecast.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sensing/saturation_formula.hpp"
#include "tools/data_server/pen_station.hpp"

namespace data_server {
namespace {

const StationKey kPen{"/etc/pen1", 7, 0};
constexpr int64_t kStart = 1800000000;  // a night in 2027, seconds since 1970

// What the station writes for minutes of the pen from kStart; the pen's water is left as it
// is after the last interval.
struct Written {
  std::vector<OxygenRecord> records;
  std::vector<StateRecord> states;
  int64_t last_time = 0;  // the last record's time, which is also when it arrived
};

Written station_writes(PenStation& pen, int minutes) {
  Written out;
  for (int64_t t = kStart; t < kStart + minutes * 60; t += pen.interval) {
    pen.report_interval(t, &out.records, &out.states);
  }
  out.last_time = out.records.back().time;
  return out;
}

// Seconds from the last record until the pen's water, followed on by the model without
// noise, is at or below low (in unit).
int64_t true_crossing(PenStation pen, const Written& written, double low, ForecastUnit unit) {
  auto value = [&](int64_t at, double o) {
    return unit == ForecastUnit::kMgPerLitre
               ? o
               : static_cast<double>(oxygen_saturation(
                     static_cast<float>(o), static_cast<float>(PenStation::temperature_at(at)),
                     static_cast<float>(pen.salinity)));
  };
  // The model stands at the start of the interval after the last one; back up along the
  // same slope to the last record's time.
  int64_t next = written.last_time - pen.slot - (pen.copies - 1) + pen.interval;
  double oxygen = pen_oxygen_after(pen.oxygen, -static_cast<double>(next - written.last_time),
                                   pen.rates, false);
  int64_t t = written.last_time;
  while (value(t, oxygen) > low) {
    oxygen = pen_oxygen_after(oxygen, 1.0, pen.rates, pen.valve_open(t));
    ++t;
  }
  return t - written.last_time;
}

TEST(Forecast, KnownDeclineReachesTheLowLevelWithinFifteenPercentOfTheTrueTime) {
  struct Case {
    const char* label;
    double oxygen;       // at the start, mg/l
    double consumption;  // mg/l per minute
    double noise;
    int minutes;  // of readings
    double low;
    ForecastUnit unit;
  };
  const Case cases[] = {
      {"night decline, an hour of readings", 7.0, 0.02, 0.1, 75, 5.0, ForecastUnit::kMgPerLitre},
      {"fast decline, the shortest stretch", 8.0, 0.05, 0.1, 31, 5.0, ForecastUnit::kMgPerLitre},
      {"slow decline, clean readings", 6.5, 0.01, 0.0, 60, 5.0, ForecastUnit::kMgPerLitre},
      {"saturation falling to 60 %", 8.0, 0.02, 0.1, 60, 60.0, ForecastUnit::kSaturation},
  };
  for (const Case& c : cases) {
    PenStation pen;
    pen.oxygen = c.oxygen;
    pen.rates.consumption = c.consumption;
    pen.noise = c.noise;
    Written written = station_writes(pen, c.minutes);
    int64_t truth = true_crossing(pen, written, c.low, c.unit);
    std::optional<Forecast> forecast =
        forecast_make(written.records, written.states, c.low, c.unit, written.last_time);
    ASSERT_TRUE(forecast) << c.label;
    EXPECT_LT(forecast->rate_per_hour, 0) << c.label;
    std::optional<int64_t> in = forecast_reaches_low_in(*forecast, written.last_time);
    ASSERT_TRUE(in) << c.label << ": " << forecast_text(*forecast, written.last_time);
    EXPECT_NEAR(static_cast<double>(*in), static_cast<double>(truth), 0.15 * truth)
        << c.label << ": " << forecast_text(*forecast, written.last_time);
    // Asked later, the crossing comes nearer by as much.
    EXPECT_EQ(forecast_reaches_low_in(*forecast, written.last_time + 120), *in - 120) << c.label;
  }
}

TEST(Forecast, FailedReadingsInTheWindowGiveTheSameForecastAsWithoutThem) {
  PenStation pen;
  pen.noise = 0.1;
  pen.fails = [](int64_t t) { return (t - kStart) / 60 % 4 == 1; };
  Written with = station_writes(pen, 60);
  Written without = with;
  std::erase_if(without.records, [](const OxygenRecord& r) { return r.status == 0; });
  ASSERT_LT(without.records.size(), with.records.size());
  std::optional<Forecast> a =
      forecast_make(with.records, with.states, 5.0, ForecastUnit::kMgPerLitre, with.last_time);
  std::optional<Forecast> b = forecast_make(without.records, without.states, 5.0,
                                            ForecastUnit::kMgPerLitre, with.last_time);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->rate_per_hour, b->rate_per_hour);
  EXPECT_EQ(a->low_at, b->low_at);
  EXPECT_EQ(a->readings, b->readings);
  EXPECT_NEAR(a->rate_per_hour, -1.2, 0.2);  // 0.02 mg/l per minute
}

TEST(Forecast, CopiesOfOneReadingCountOnce) {
  struct Case {
    const char* label;
    std::vector<OxygenRecord> records;
    int readings;  // 0: too few for a forecast
  };
  auto slots = [](int readings, int copies, int64_t apart, double first, double step) {
    std::vector<OxygenRecord> records;
    for (int i = 0; i < readings; ++i) {
      for (int copy = 0; copy < copies; ++copy) {
        records.push_back(pen_record(kPen, kStart + i * apart + copy, first + step * i));
      }
    }
    return records;
  };
  std::vector<OxygenRecord> same_values_a_minute_apart = slots(40, 1, 60, 7.0, 0.0);
  for (size_t i = 0; i < same_values_a_minute_apart.size(); ++i) {
    same_values_a_minute_apart[i].oxygen = 7.0 - 0.1 * static_cast<double>(i / 4);
  }
  std::vector<OxygenRecord> different_a_second_apart;
  for (int i = 0; i < 6; ++i) {
    different_a_second_apart.push_back(pen_record(kPen, kStart + i * 400, 7.0 - 0.1 * i));
    different_a_second_apart.push_back(pen_record(kPen, kStart + i * 400 + 1, 6.95 - 0.1 * i));
  }
  const Case cases[] = {
      {"ten readings of three copies", slots(10, 3, 240, 7.0, -0.05), 10},
      {"five readings of three copies are too few", slots(5, 3, 480, 7.0, -0.1), 0},
      {"ten copies each, the most a station sends", slots(8, 10, 300, 7.0, -0.05), 8},
      {"the same value a minute apart is a new reading", same_values_a_minute_apart, 40},
      {"another value a second apart is a new reading", different_a_second_apart, 12},
  };
  for (const Case& c : cases) {
    int64_t newest = 0;
    for (const OxygenRecord& r : c.records) {
      newest = std::max(newest, r.time);
    }
    std::optional<Forecast> forecast =
        forecast_make(c.records, {}, 5.0, ForecastUnit::kMgPerLitre, newest);
    EXPECT_EQ(forecast ? forecast->readings : 0, c.readings) << c.label;
  }
}

TEST(Forecast, FitStartsAgainAtTheLastChangeOfTheInjectionState) {
  // The valve is open for the first 40 minutes (the water rises), then closed: the fit
  // must see only the fall after it closed.
  struct Case {
    const char* label;
    int minutes;
    bool forecast;
  };
  const Case cases[] = {
      {"35 minutes since the valve closed", 75, true},
      {"20 minutes since it closed", 60, false},
  };
  for (const Case& c : cases) {
    PenStation pen;
    pen.oxygen = 5.5;
    pen.rates = {0.03, 0.08, true};
    pen.valve_open = [](int64_t t) { return t < kStart + 40 * 60; };
    Written written = station_writes(pen, c.minutes);
    std::optional<Forecast> forecast = forecast_make(written.records, written.states, 5.0,
                                                     ForecastUnit::kMgPerLitre, written.last_time);
    ASSERT_EQ(forecast.has_value(), c.forecast) << c.label;
    if (forecast) {
      EXPECT_NEAR(forecast->rate_per_hour, -1.8, 0.2) << c.label;  // 0.03 mg/l per minute
      EXPECT_EQ(forecast->readings, c.minutes - 40) << c.label;
      // Without the states the rise and the fall together make no usable falling line.
      std::optional<Forecast> blind =
          forecast_make(written.records, {}, 5.0, ForecastUnit::kMgPerLitre, written.last_time);
      EXPECT_FALSE(blind && blind->rate_per_hour < -1.5) << c.label;
    }
  }
}

TEST(Forecast, NoTrendFromTooLittleStaleOrScatteredReadings) {
  struct Case {
    const char* label;
    std::vector<OxygenRecord> records;
    int64_t now_after_newest;
  };
  auto line = [](int readings, int64_t apart, double first, double step) {
    std::vector<OxygenRecord> records;
    for (int i = 0; i < readings; ++i) {
      records.push_back(pen_record(kPen, kStart + i * apart, first + step * i));
    }
    return records;
  };
  std::vector<OxygenRecord> scattered = line(30, 120, 7.0, -0.01);
  for (size_t i = 0; i < scattered.size(); ++i) {
    *scattered[i].oxygen += i % 2 == 0 ? 0.5 : -0.5;
  }
  const Case cases[] = {
      {"five readings", line(5, 600, 7.0, -0.1), 0},
      {"29 minutes of readings", line(30, 60, 7.0, -0.02), 0},
      {"newest reading 31 minutes old", line(30, 120, 7.0, -0.05), 31 * 60},
      {"scattered about the line", scattered, 0},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    int64_t now = c.records.empty() ? kStart : c.records.back().time + c.now_after_newest;
    std::optional<Forecast> forecast =
        forecast_make(c.records, {}, 5.0, ForecastUnit::kMgPerLitre, now);
    EXPECT_FALSE(forecast) << c.label << ": " << (forecast ? forecast_text(*forecast, now) : "");
  }
  // The shortest that is enough: six readings over 30 minutes.
  EXPECT_TRUE(
      forecast_make(line(6, 360, 7.0, -0.2), {}, 5.0, ForecastUnit::kMgPerLitre, kStart + 1800));
}

TEST(Forecast, TrendsThatAreNoCrossingSayWhatTheWaterDoes) {
  struct Case {
    const char* label;
    double first;
    double per_minute;
    bool steady;
    bool reaches;
    const char* text;
  };
  const Case cases[] = {
      {"falling", 6.6, -0.02, false, true, "-1.2 mg/l per hour, reaches 5.0 in about 21 min"},
      {"rising", 5.5, 0.02, false, false, "+1.2 mg/l per hour"},
      {"flat", 6.0, 0.0, true, false, "steady"},
      {"too slow to matter", 6.0, -0.001, true, false, "steady"},
      {"falling, already below", 5.5, -0.02, false, false, "-1.2 mg/l per hour, below 5.0"},
      {"falling, the low level hours away", 9.0, -0.005, false, false, "-0.3 mg/l per hour"},
  };
  for (const Case& c : cases) {
    std::vector<OxygenRecord> records;
    for (int i = 0; i < 60; ++i) {
      records.push_back(pen_record(kPen, kStart + i * 60, c.first + c.per_minute * i));
    }
    int64_t now = records.back().time;
    std::optional<Forecast> forecast =
        forecast_make(records, {}, 5.0, ForecastUnit::kMgPerLitre, now);
    ASSERT_TRUE(forecast) << c.label;
    EXPECT_EQ(forecast->steady, c.steady) << c.label;
    EXPECT_EQ(forecast_reaches_low_in(*forecast, now).has_value(), c.reaches) << c.label;
    EXPECT_EQ(forecast_text(*forecast, now), c.text) << c.label;
  }
}

TEST(Forecast, TextAndJsonSayTheTimeLeftAtTheMomentAsked) {
  Forecast forecast;
  forecast.rate_per_hour = -0.8;
  forecast.low = 5.0;
  forecast.latest = 5.4;
  forecast.low_at = 10000 + 30 * 60;
  struct Case {
    int64_t at;
    const char* text;
  };
  const Case cases[] = {
      {10000, "-0.8 mg/l per hour, reaches 5.0 in about 30 min"},
      {10000 + 5 * 60, "-0.8 mg/l per hour, reaches 5.0 in about 25 min"},
      {10000 + 30 * 60, "-0.8 mg/l per hour, reaches 5.0 about now"},
      {10000 + 40 * 60, "-0.8 mg/l per hour, reaches 5.0 about now"},
      {10000 - 70 * 60, "-0.8 mg/l per hour, reaches 5.0 in about 1 h 40 min"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forecast_text(forecast, c.at), c.text) << c.at;
  }
  forecast.unit = ForecastUnit::kSaturation;
  forecast.rate_per_hour = -9.04;
  forecast.low = 60.0;
  EXPECT_EQ(forecast_text(forecast, 10000), "-9.0 % per hour, reaches 60.0 % in about 30 min");

  JsonWriter json;
  json.begin_array();
  forecast_write_json(json, forecast, 10000 + 5 * 60);
  forecast_write_json(json, std::nullopt, 10000);
  json.end_array();
  EXPECT_EQ(json.text(),
            "[{\"rate_per_hour\":-9.04,\"unit\":\"%\",\"reaches_low_in\":1500,"
            "\"text\":\"-9.0 % per hour, reaches 60.0 % in about 25 min\"},null]");
}

}  // namespace
}  // namespace data_server
