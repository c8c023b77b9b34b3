/*
 * Turns stored entries and daily injection figures into CSV, a header line first and then one row
 * for each entry. Four of the listings hand the storage a callback that formats each row straight
 * into the stream, so rows keep the storage's order and are not gathered here; the injection
 * listing walks a vector its caller has filled. An absent value still takes its column as an empty
 * field, so the fields of a row stay in step with the header, whose text must change together with
 * the row expression below it.
 */
#include "tools/data_server/listing.hpp"

#include <optional>

#include "tools/data_server/request.hpp"

namespace data_server {

namespace {

std::string optional_text(const std::optional<double>& value) {
  return value ? decimal_text(*value) : std::string();
}

std::string optional_text(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

// Three columns with no comma after the last, so the caller adds the next separator. The location
// alone is free text and may need quoting.
std::string key_fields(const StationKey& key) {
  return csv_field(key.location) + "," + std::to_string(key.logger) + "," +
         std::to_string(key.sensor);
}

}  // namespace

std::string csv_field(const std::string& text) {
  // The empty check must come before front() and back(), which are undefined on an empty string;
  // empty text therefore stays a bare empty field.
  bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
               (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) {
    return text;
  }
  std::string out = "\"";
  // A quote inside the text is written twice, so a"b comes out as "a""b".
  for (char c : text) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  return out + "\"";
}

void list_oxygen_csv(Storage& storage, const ListFilter& filter, std::ostream& out) {
  out << "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n";
  storage.list_oxygen(filter, [&](const OxygenRecord& record) {
    out << key_fields(record.key) << ',' << record.time << ',' << optional_text(record.oxygen)
        << ',' << optional_text(record.temperature) << ',' << optional_text(record.depth) << ','
        << optional_text(record.salinity) << ',' << record.status << ',' << record.received_at
        << '\n';
  });
}

void list_states_csv(Storage& storage, const ListFilter& filter, std::ostream& out) {
  out << "location,logger,sensor,record_time,received_at,state\n";
  storage.list_states(filter, [&](const StateRecord& record) {
    out << key_fields(record.key) << ',' << optional_text(record.record_time) << ','
        << record.received_at << ',' << record.state << '\n';
  });
}

void list_thresholds_csv(Storage& storage, const ListFilter& filter, std::ostream& out) {
  out << "location,logger,sensor,low,high,open,close,mode,updated_at,unit,flow_rate\n";
  storage.list_thresholds(filter, [&](const SensorThresholds& entry) {
    const Thresholds& t = entry.thresholds;
    out << key_fields(entry.key) << ',' << decimal_text(t.low) << ',' << decimal_text(t.high) << ','
        << decimal_text(t.open) << ',' << decimal_text(t.close) << ',' << csv_field(t.mode) << ','
        << entry.updated_at << ',' << t.unit << ','
        << (t.flow_rate ? decimal_text(*t.flow_rate) : std::string()) << '\n';
  });
}

void list_injection_csv(const StationKey& key, const std::vector<DayUse>& days, std::ostream& out) {
  out << "location,logger,sensor,day_start,day_end,injecting_seconds,oxygen_kg\n";
  for (const DayUse& use : days) {
    out << key_fields(key) << ',' << use.day.start << ',' << use.day.end << ',' << use.seconds
        << ',' << optional_text(use.kg) << '\n';
  }
}

void list_refused_csv(Storage& storage, const ListFilter& filter, std::ostream& out) {
  out << "id,location,logger,sensor,record_time,first_at,last_at,count,cause,reason,request\n";
  storage.list_refused(filter, [&](const RefusedRecord& record) {
    // A request without a key still has to fill three columns: the two commas stand for an empty
    // location, logger and sensor, and id 5 starts its row as 5,,, before the record time.
    out << record.id << ',' << (record.key ? key_fields(*record.key) : std::string(",,")) << ','
        << optional_text(record.record_time) << ',' << record.first_at << ',' << record.last_at
        << ',' << record.count << ',' << record.cause << ','
        << csv_field(printable_text(record.reason)) << ',' << csv_field(printable_text(record.raw))
        << '\n';
  });
}

}  // namespace data_server
