/*
 * Indexes the records of one station by time, then checks the record lines one by one against that
 * index. A matched record leaves the index, so what remains at the end has no line. Counting goes
 * on after a problem, while first_problem keeps the earliest one noted.
 */
#include "tests/soak/uplink_tally.hpp"

#include <map>

#include "tests/e2e/uplink_station.hpp"

namespace soak {

namespace {

void note(RecordTally* tally, const std::string& problem) {
  if (tally->first_problem.empty()) {
    tally->first_problem = problem;
  }
}

}  // namespace

RecordTally tally_records(const std::vector<std::string>& lines,
                          const std::vector<data_server::OxygenRecord>& records,
                          const data_server::StationKey& key) {
  RecordTally tally;
  std::map<long long, const data_server::OxygenRecord*> by_time;
  for (const data_server::OxygenRecord& r : records) {
    if (!(r.key == key)) {
      continue;
    }
    ++tally.at_server;
    // emplace keeps the record already there, so the first of two at one time is compared and the
    // later one counts only in at_server and twice.
    if (!by_time.emplace(r.time, &r).second) {
      ++tally.twice;
      note(&tally, "stored twice: time " + std::to_string(r.time));
    }
  }
  for (const std::string& line : lines) {
    ++tally.in_file;
    std::vector<std::string> words = e2e::split(line, ' ');
    if (words.size() != 7) {
      ++tally.differing;
      note(&tally, "bad line " + line);
      continue;
    }
    auto found = by_time.find(std::stoll(words[0]));
    if (found == by_time.end()) {
      ++tally.lost;
      note(&tally, "not at the server: " + line);
      continue;
    }
    const data_server::OxygenRecord& r = *found->second;
    if (r.oxygen != std::stod(words[1]) || r.temperature != std::stod(words[2]) ||
        r.depth != std::stod(words[3]) || r.salinity != std::stod(words[4]) ||
        r.status != std::stoi(words[5])) {
      ++tally.differing;
      note(&tally, "differs at the server: " + line);
    }
    // Used up even when its values differ, so it is not extra as well; a second line with this
    // time counts as lost.
    by_time.erase(found);
  }
  tally.extra = static_cast<long long>(by_time.size());
  if (!by_time.empty()) {
    note(&tally, "at the server, in no line: time " + std::to_string(by_time.begin()->first));
  }
  return tally;
}

}  // namespace soak
