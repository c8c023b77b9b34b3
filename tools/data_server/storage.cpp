#include "tools/data_server/storage.hpp"

#include <cmath>

#include "sensing/saturation_formula.hpp"

namespace data_server {

bool same_as_stored(Storage& storage, const OxygenRecord& record) {
  ListFilter at;
  at.location = record.key.location;
  at.logger = record.key.logger;
  at.sensor = record.key.sensor;
  at.from = record.time;
  at.to = record.time;
  bool same = true;
  storage.list_oxygen(at, [&](const OxygenRecord& kept) { same = same_reading(kept, record); });
  return same;
}

std::optional<double> record_saturation(const OxygenRecord& record) {
  if (record.status != 1 || !record.oxygen || !record.temperature || !record.salinity) {
    return std::nullopt;
  }
  double value =
      oxygen_saturation(static_cast<float>(*record.oxygen), static_cast<float>(*record.temperature),
                        static_cast<float>(*record.salinity));
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return std::round(value * 10.0) / 10.0;
}

}  // namespace data_server
