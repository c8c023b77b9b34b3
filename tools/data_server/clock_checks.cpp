/*
 * Judges the times that stations send by arithmetic on whole seconds. No clock is read here: the
 * caller passes now or a finished offset. The two text functions return an empty string when there
 * is nothing to report.
 */
#include "tools/data_server/clock_checks.hpp"

namespace data_server {

namespace {

// "2 h 0 min", "12 min", "3 d 4 h": whole minutes, the two largest units.
std::string amount_text(int64_t seconds) {
  // Each division drops the remainder: 659 s gives "10 min", 273600 s gives "3 d 4 h".
  int64_t minutes = seconds / 60;
  int64_t hours = minutes / 60;
  int64_t days = hours / 24;
  if (days > 0) {
    return std::to_string(days) + " d " + std::to_string(hours % 24) + " h";
  }
  if (hours > 0) {
    return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  }
  return std::to_string(minutes) + " min";
}

}  // namespace

std::string record_time_problem(int64_t time, int64_t now, const char** cause) {
  if (time < kEarliestRecordTime) {
    *cause = kRefusedPast;
    return "time " + std::to_string(time) + " is before 2000-01-01";
  }
  if (time > now + kFutureLimit) {
    *cause = kRefusedFuture;
    return "time " + std::to_string(time) + " is more than " + std::to_string(kFutureLimit) +
           " s past the server's clock (" + std::to_string(now) + ")";
  }
  // *cause keeps its old value here, so test the text first.
  return "";
}

bool server_clock_suspect(const TimeRefusals& refusals) {
  // A strict majority, doubled to avoid halving integers: 3 of 5 is suspect, 2 of 4 is not.
  return refusals.stations_refused > 0 && 2 * refusals.stations_refused > refusals.stations_heard;
}

std::string clock_off_text(int64_t offset) {
  if (offset >= -kClockOffLimit && offset <= kClockOffLimit) {
    return "";
  }
  // Arrival before the station's time: its clock is ahead.
  bool ahead = offset < 0;
  return "station clock off by " + amount_text(ahead ? -offset : offset) +
         (ahead ? " ahead" : " behind");
}

}  // namespace data_server
