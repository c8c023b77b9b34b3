// The farm's feed for the monitoring tools that farms already run (Prometheus, and Grafana
// on top of it): GET /metrics on the web port, in the Prometheus text exposition format,
// version 0.0.4.
//
// Per sensor, labelled location, logger and sensor:
//   farm_oxygen_milligrams_per_litre   the latest record's oxygen, when it is a good reading
//   farm_water_temperature_celsius     its temperature, likewise
//   farm_oxygen_saturation_percent     its saturation, where temperature and salinity allow
//   farm_reading_good                  1 when the latest record is a good reading, 0 failed
//   farm_seconds_since_record          the server's clock minus the latest record's order time
//   farm_injecting                     1 while the latest state injects (manual included)
//   farm_alarm_active                  1 for each kind of alarm raised whose condition holds
//                                      (label kind); a kind not active has no sample
// Per server:
//   farm_records_stored                oxygen records in the database
//   farm_refused_records               records kept apart, each distinct request once
//   farm_refused_arrivals              how often those came, summed
//   farm_station_requests_total        the station port's answers since start, by result:
//                                      stored, duplicate, refused, storage_failure
//
// A label value is UTF-8 with backslash, double quote and line feed escaped. A location that
// is not UTF-8 shows its bytes that are not as U+FFFD and gets a key label as well (the
// pages' lossless sensor key), so that two such pens never fall into one series.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/data_server/station_server.hpp"
#include "tools/data_server/storage.hpp"

namespace data_server {

// The content type of the exposition.
constexpr const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// text as the inside of a label value: backslash, double quote and line feed escaped, bytes
// that are not UTF-8 replaced by U+FFFD.
std::string metrics_label_value(std::string_view text);

// The whole exposition. sensors as Storage::overview gives them; alarms every alarm kept
// (only active ones are shown); station nullptr when the station port does not run in this
// process (its counter is left out). A record kept apart is answered refused, like a request
// that is not in one of the four forms.
std::string metrics_text(const std::vector<SensorOverview>& sensors,
                         const std::vector<AlarmState>& alarms, const StoredCounts& counts,
                         const ServerCounters* station, int64_t now);

}  // namespace data_server
