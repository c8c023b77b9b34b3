/*
 * Checks a record against its stored counterpart through the listing interface, so no engine needs
 * its own query.
 */
#include "tools/data_server/storage.hpp"

namespace data_server {

bool same_as_stored(Storage& storage, const OxygenRecord& record) {
  ListFilter at;
  at.location = record.key.location;
  at.logger = record.key.logger;
  at.sensor = record.key.sensor;
  // Both bounds are inclusive, so equal ones select just this one second.
  at.from = record.time;
  at.to = record.time;
  bool same = true;
  storage.list_oxygen(at, [&](const OxygenRecord& kept) { same = same_reading(kept, record); });
  return same;
}

}  // namespace data_server
