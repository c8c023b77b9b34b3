/*
 * Gives the soak tests their run length, station settings, random draws, measurements and closing
 * line of figures. The environment picks the short or long form and may fix the random seed; a
 * test that prints the seed it drew can be repeated with the same draws. Memory is sampled from
 * /proc at two moments and handed to the figures, which keep their entries as text in the order
 * added until they are joined into one line.
 */
#include "tests/soak/soak.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace soak {

namespace {

constexpr const char kFormVariable[] = "MARLUNE_SOAK";
constexpr const char kSeedVariable[] = "MARLUNE_SOAK_SEED";

// The number behind "<field>:" in a /proc status text, in kB; -1 when absent.
long status_field(const std::string& status, const std::string& field) {
  size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) {
    return -1;
  }
  // Skips the newline, the name and the colon: for "VmRSS" that is 5 + 2 characters past the
  // match. strtol then passes over the blanks and stops before the unit.
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

}  // namespace

bool long_form() {
  const char* form = std::getenv(kFormVariable);
  // Unset or any text but exactly "long" means the short form.
  return form != nullptr && std::strcmp(form, "long") == 0;
}

Seconds run_length(Seconds short_form, Seconds long_form_length) {
  return long_form() ? long_form_length : short_form;
}

std::string station_config(const StationShape& shape) {
  return "sampling_interval = 15\n"
         "sensors_active = " +
         std::to_string(shape.sensors_active) + "\ntx_slot = " + std::to_string(shape.tx_slot) +
         "\nretransmissions = " + std::to_string(shape.retransmissions) +
         "\nstation_id = KAV7\n"
         "location = pen1\n"
         "smart_sensor_retries = 1\n";
}

const char* form_name() {
  return long_form() ? "long" : "short";
}

Random::Random() {
  const char* given = std::getenv(kSeedVariable);
  if (given != nullptr && *given != '\0') {
    seed_ = std::strtoull(given, nullptr, 10);
  } else {
    std::random_device device;
    // Each draw fills 32 bits, so two make up the 64-bit seed.
    seed_ = (static_cast<uint64_t>(device()) << 32) | device();
  }
  engine_.seed(seed_);
}

int Random::between(int low, int high) {
  // Both ends can be drawn; low must not exceed high.
  return std::uniform_int_distribution<int>(low, high)(engine_);
}

bool Random::chance(double p) {
  return std::bernoulli_distribution(p)(engine_);
}

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  // status_field looks for a newline before the name, so this one lets the first line match too.
  text << "\n" << in.rdbuf();
  Memory memory;
  memory.rss_kib = status_field(text.str(), "VmRSS");
  memory.anon_kib = status_field(text.str(), "RssAnon");
  return memory;
}

Pace pace_of(const std::vector<long>& times, long from, long to, int interval, int first,
             int per_interval, int late_after) {
  Pace pace;
  // Rounds from up to a multiple of interval and takes only whole intervals: from 100 to 140 by 15
  // gives 105 and 120, as 135 would end at 150.
  for (long start = (from + interval - 1) / interval * interval; start + interval <= to;
       start += interval) {
    ++pace.intervals;
    std::vector<long> in;
    for (long t : times) {
      if (t >= start && t < start + interval) {
        in.push_back(t - start);
      }
    }
    std::sort(in.begin(), in.end());
    if (static_cast<int>(in.size()) != per_interval) {
      // With first 3, per_interval 10 and late_after 1, ten records at offsets 3 to 13 are on
      // time.
      ++pace.missed;
    } else if (in.front() < first || in.back() > first + per_interval - 1 + late_after) {
      ++pace.off_time;
    } else {
      ++pace.on_time;
    }
  }
  return pace;
}

std::vector<long> record_times(const std::string& data_file_text) {
  std::vector<long> times;
  std::istringstream lines(data_file_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      times.push_back(std::strtol(line.c_str(), nullptr, 10));
    }
  }
  return times;
}

Figures::Figures(std::string soak) : soak_(std::move(soak)) {}

// A plain int converts equally well to long long and double, so callers must cast it.
Figures& Figures::add(const std::string& key, long long value) {
  items_.emplace_back(key, std::to_string(value));
  return *this;
}

Figures& Figures::add(const std::string& key, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  items_.emplace_back(key, text);
  return *this;
}

Figures& Figures::add(const std::string& key, const std::string& value) {
  items_.emplace_back(key, value);
  return *this;
}

Figures& Figures::add_memory(const Memory& start, const Memory& end) {
  add("rss_start_kib", static_cast<long long>(start.rss_kib));
  add("rss_end_kib", static_cast<long long>(end.rss_kib));
  add("anon_start_kib", static_cast<long long>(start.anon_kib));
  add("anon_end_kib", static_cast<long long>(end.anon_kib));
  return *this;
}

std::string Figures::line() const {
  std::string text = "figures: " + soak_ + " form=" + form_name();
  for (const auto& [key, value] : items_) {
    text += " " + key + "=" + value;
  }
  return text;
}

void Figures::print() const {
  std::cout << line() << std::endl;
}

}  // namespace soak
