/*
 * Simulates a station over a pen's water for tests. Each call reports one interval and then moves
 * the oxygen level on, so calls must follow each other in time order, one interval apart.
 */
#include "tools/data_server/pen_station.hpp"

#include <cmath>

namespace data_server {

OxygenRecord pen_record(const StationKey& key, int64_t time, std::optional<double> oxygen,
                        int status, int64_t received_at) {
  OxygenRecord r;
  r.key = key;
  r.time = time;
  r.oxygen = oxygen;
  r.temperature = 14.0;
  r.depth = 2;
  r.salinity = 33.0;
  r.status = status;
  r.received_at = received_at < 0 ? time : received_at;
  return r;
}

double PenStation::temperature_at(int64_t time) {
  // The remainder repeats the same course each day: 90000 is treated as 3600.
  return pen_drift(14.0, 0.5, 86400.0, static_cast<double>(time % 86400), 0.0);
}

void PenStation::report_interval(int64_t time, std::vector<OxygenRecord>* records,
                                 std::vector<StateRecord>* states) {
  std::uniform_real_distribution<double> off(-noise, noise);
  auto one_decimal = [](double value) { return std::round(value * 10.0) / 10.0; };
  bool open = valve_open(time);
  OxygenRecord reading;
  reading.key = key;
  reading.salinity = salinity;
  if (fails(time)) {
    // The failure markers a station writes.
    reading.oxygen = -1.0;
    reading.temperature = -100.0;
    reading.depth = 0;
    reading.status = 0;
  } else {
    // Without noise the generator is not drawn from, so its sequence stays where it was. Rounding
    // turns 6.04 into 6.0.
    reading.oxygen = one_decimal(oxygen + (noise > 0 ? off(random) : 0.0));
    reading.temperature = one_decimal(temperature_at(time));
    reading.depth = 2;
    reading.status = 1;
  }
  // With the defaults, an interval starting at 0 gives records at 40, 41 and 42 that differ only
  // in their times.
  for (int copy = 0; copy < copies; ++copy) {
    OxygenRecord record = reading;
    record.time = time + slot + copy;
    record.received_at = record.time;
    records->push_back(record);
    states->push_back({key, open ? "injecting" : "not_injecting", record.time, record.time});
  }
  // Steps from the exact level, not the rounded or failed reading, with the valve as it was at the
  // interval's start.
  oxygen = pen_oxygen_after(oxygen, static_cast<double>(interval), rates, open);
}

}  // namespace data_server
