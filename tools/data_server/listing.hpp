// The data server's listings: what it has stored, as CSV with a header line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/data_server/injection_use.hpp"
#include "tools/data_server/storage.hpp"

namespace data_server {

// One CSV field: quoted (with doubled quotes) when it holds a comma, a quote, a line end or
// blanks at its ends.
std::string csv_field(const std::string& text);

// location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at
void list_oxygen_csv(Storage& storage, const ListFilter& filter, std::ostream& out);
// location,logger,sensor,record_time,received_at,state
void list_states_csv(Storage& storage, const ListFilter& filter, std::ostream& out);
// location,logger,sensor,low,high,open,close,mode,updated_at
void list_thresholds_csv(Storage& storage, const ListFilter& filter, std::ostream& out);

// id,location,logger,sensor,record_time,first_at,last_at,count,cause,reason,request: the
// request with every byte that is not printable ASCII as \xNN.
void list_refused_csv(Storage& storage, const ListFilter& filter, std::ostream& out);

// location,logger,sensor,day_start,day_end,injecting_seconds,oxygen_kg: one line a day, the
// day's ends in seconds since 1970 as the caller gave them, oxygen_kg empty where no flow
// rate was in force that day.
void list_injection_csv(const StationKey& key, const std::vector<DayUse>& days, std::ostream& out);

}  // namespace data_server
