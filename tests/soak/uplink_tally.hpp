// What the soaks of the upload chain compare in the end: the record lines of a station's
// data file against the oxygen records its sensor has at the data server. Every line must
// be there once and as written; nothing else may be.
#pragma once

#include <string>
#include <vector>

#include "tools/data_server/storage.hpp"

namespace soak {

struct RecordTally {
  long long in_file = 0;      // record lines compared
  long long at_server = 0;    // records of the sensor at the server
  long long lost = 0;         // lines with no record at their time
  long long twice = 0;        // records at a time that another record of the sensor holds
  long long differing = 0;    // records whose values are not the line's, and bad lines
  long long extra = 0;        // records of the sensor at a time no line has
  std::string first_problem;  // the first line or record that did not hold; empty if none
};

// Tallies lines (complete record lines: time, oxygen, temperature, depth, salinity, status,
// state) against the records of key among records.
RecordTally tally_records(const std::vector<std::string>& lines,
                          const std::vector<data_server::OxygenRecord>& records,
                          const data_server::StationKey& key);

}  // namespace soak
