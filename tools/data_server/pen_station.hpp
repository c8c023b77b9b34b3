// For the data server's tests: a pen of the sensor simulator's water (pen_model) as a station
// reports it, in simulated time. Each sampling interval the station takes one reading,
// rounds it to one decimal as its data file does, and writes it at every attempt of its
// transmit slot, a second apart, each record followed by its injection state, as shuttle
// sends them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "tools/data_server/storage.hpp"
#include "tools/sensor_sim/pen_model.hpp"

namespace data_server {

struct PenStation {
  StationKey key{"/etc/pen1", 7, 0};
  double oxygen = 7.0;              // mg/l, the water now
  PenRates rates{0.02, 0.5, true};  // mg/l per minute
  double noise = 0.0;               // readings off the water by up to +-noise
  int64_t interval = 60;            // seconds between readings
  int64_t slot = 40;                // the first attempt's position within the interval
  int copies = 3;                   // attempts per slot
  double salinity = 33.0;
  std::function<bool(int64_t)> valve_open = [](int64_t) { return false; };  // by time
  std::function<bool(int64_t)> fails = [](int64_t) { return false; };       // the reading
  std::mt19937 random{1};

  // The pen's temperature at time: 14 degrees C swinging by 0.5 over a day.
  static double temperature_at(int64_t time);

  // The records and states of the interval starting at time (each record arriving as it is
  // written), appended to records and states; the water then moves on by one interval.
  void report_interval(int64_t time, std::vector<OxygenRecord>* records,
                       std::vector<StateRecord>* states);
};

// One record of a pen in sea water (14 degrees C, 2 m deep, 33 PSU) with the oxygen and
// status given, arrived at received_at (when it was taken, if negative): the record a
// test builds its case from, one field changed where the case needs it.
OxygenRecord pen_record(const StationKey& key, int64_t time, std::optional<double> oxygen,
                        int status = 1, int64_t received_at = -1);

}  // namespace data_server
