// The simulated station's board root: its folders and files, the configuration file of a
// live demonstration, and the names that follow from it (the data file, the key under
// which the data server knows the station).
#pragma once

#include <string>
#include <vector>

#include "settings/settings.hpp"

struct StationPlan {
  std::string station_id = "KAV7";
  std::string location = "pen1";
  int sensors = 2;
  int interval = 15;  // seconds: the shortest sampling interval the station accepts
  int tx_slot = 5;    // the record is written on the pass after this position
  int retransmissions = 1;
};

// The settings the demonstration's station runs with: the station's start-up values with the
// plan's identifier, location, sensors, interval, slot and retransmissions, 7 and 8 mg/l as
// every sensor's limits, 33 PSU, and normally open valves. The configuration file holds all
// of them (the station's writer writes every key), so that shuttle, which writes back every
// field it read, keeps the station's settings.
StationConfig station_plan_config(const StationPlan& plan);

// The data file the station appends to, relative to the board root, named by the station's
// own rule: "etc/<location>_oxygen_<station_id from its fourth character>_0.dat", or
// "kav_measurements.dat" without a location. "" when the name does not fit.
std::string station_data_file(const StationPlan& plan);

// Every data file the station appends to, sensor 0's first: one per sensor of the plan,
// sensor n's named as sensor 0's with n in place of its 0. Without a location the station
// writes sensor 0's records alone, to kav_measurements.dat. Empty when the name does not fit.
std::vector<std::string> station_data_files(const StationPlan& plan);

// The location, logger and sensor under which the data server keeps a data file's records,
// taken from its name the way shuttle takes it: the location is everything before the
// third-to-last underscore, directory part included. false when the name has fewer than
// three underscores.
struct StationKey {
  std::string location;
  int logger = 0;
  int sensor = 0;
};
bool station_key_from_file(const std::string& data_file, StationKey* key);

// Makes a fresh board root named "<parent>/marlune-sim-YYYYMMDD-HHMMSS-XXXXXX"; its path,
// or "" with the reason in *error.
std::string station_fresh_root(const std::string& parent, std::string* error);

// Fills a board root: etc/marlune (with the serial ports file: every channel a pseudo
// terminal; the EEPROM image with the operator's comment), etc/marlune.cfg, var/log, tmp with the
// two valve files (they must exist before the daemon starts), and logs/ for the components' output.
// The sysfs tree is the board emulator's. false with the reason.
bool station_make_root(const std::string& root, const StationPlan& plan, std::string* error);

// Whether anything exists at path.
bool station_file_exists(const std::string& path);
// The whole of the file at path; "" when it cannot be read.
std::string station_read_file(const std::string& path);
