// The water of the pens the simulated sensors sit in, and the valve files through which
// the station injects oxygen.
//
// Oxygen (mg/l) falls at the pen's consumption rate (the fish breathe) and rises at the
// injection rate while the pen's valve is open and the injection works (no stuck valve, no
// empty tank). It stays within 0 and PEN_OXYGEN_MOST. Temperature and salinity swing
// slowly around their base values on a sine, so they stay within base +- amplitude.
//
// Only sensors 0 and 1 have a valve: "<root>/tmp/valve0" and "<root>/tmp/valve1", where
// root is the station's board root. The first byte of the file is the drive level the
// station wrote: '1' energises the valve, '0' releases it. A normally open valve injects
// while released ('0'), a normally closed one while energised ('1'). A file that is
// missing, empty or starts with anything else holds no level yet, and nothing is injected.
#pragma once

#include <string>

constexpr int PEN_VALVES = 2;
constexpr double PEN_OXYGEN_MOST = 20.0;  // mg/l: far above saturation, a bound for the model

enum class ValveType {
  kNormallyOpen,    // the station's default; "normally_open" in its configuration file
  kNormallyClosed,  // "normally_close"
};

// "normally_open" or "normally_close", as the station's configuration file writes them.
const char* valve_type_text(ValveType type);
// Reads "normally_open"/"no" or "normally_close"/"nc"; false for anything else.
bool valve_type_parse(const std::string& text, ValveType* type);

struct ValveReading {
  int level = -1;     // the drive level '0' -> 0, '1' -> 1; -1 when the file holds none
  bool open = false;  // oxygen flows for this valve type
};

// Whether a valve of this type at this level lets oxygen flow.
bool pen_valve_open(int level, ValveType type);
// The path of valve's file under root ("<root>/tmp/valve0").
std::string pen_valve_path(const std::string& root, int valve);
// Reads valve's file under root. Valves other than 0 and 1 read as no level.
ValveReading pen_read_valve(const std::string& root, int valve, ValveType type);

// The path of the station's configuration file under root ("<root>/etc/marlune.cfg").
std::string pen_config_path(const std::string& root);
// Reads the valve type from the station's configuration file with the station's own reader:
// the last "valve_type" line with "normally_open" or "normally_close" wins; any other value
// leaves the type unchanged. *type is left alone when the station would not read the file
// (missing, not a regular file, too large; the reader says so on standard output) or the
// file has no such line; the result says whether the file was read.
bool pen_read_valve_type(const std::string& path, ValveType* type);

struct PenRates {
  double consumption = 0.25;    // mg/l per minute taken by the fish
  double injection = 0.75;      // mg/l per minute added while the valve is open
  bool injection_works = true;  // false: a stuck valve or an empty tank, nothing is added
};

// Oxygen after seconds of model time, with the valve open or not over all of them.
double pen_oxygen_after(double oxygen, double seconds, const PenRates& rates, bool valve_open);

// base + amplitude * sin(2 pi time / period + phase); base when amplitude or period is 0.
double pen_drift(double base, double amplitude, double period_s, double time_s, double phase);
