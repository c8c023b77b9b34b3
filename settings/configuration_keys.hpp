// The key table of the configuration file, shared by configuration_file and the two
// variant modules that choose the program's keys and message stream:
// configuration_keys_daemon.cpp (library settings) and configuration_keys_shuttle.cpp
// (library settings_shuttle). Not for use outside the settings folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "settings/settings.hpp"

// How a field is read from its value text and handed to its write format.
enum class ConfigKeyKind : uint8_t {
  U16,        // integer, low 16 bits; written with "%i"
  U8,         // integer, low 8 bits; written with "%i"
  Text,       // the first text_size - 1 characters, always NUL-ended; written with "%s"
  Real,       // decimal number rounded to float; written with "%.1f" or "%.2f"
  Hours,      // integer of whole hours, stored in seconds; written as seconds / 3600
  ValveType,  // "normally_open" 1, "normally_close" 0, anything else no change; "%s"
  // Read as ValveType, but written as the line the last file read held, byte for byte, and
  // not at all when that file had none: a program that only passes the setting through
  // (shuttle) then neither drops a valve type that the file gave nor invents one.
  KeptValveType,
};

struct ConfigKey {
  const char* name;    // compared exactly, case included
  const char* format;  // the whole written line, blanks that align the '=' signs included
  ConfigKeyKind kind;
  size_t offset;     // of the field within StationConfig
  size_t text_size;  // Text only: bytes of the field, the NUL included
};

// Every key in the order the writer writes them. "valve_type" is the last line; the
// shuttle variant passes that line through (KeptValveType) instead.
inline constexpr ConfigKey CONFIG_KEYS[] = {
    {"sampling_interval", "sampling_interval = %i\n", ConfigKeyKind::U16,
     offsetof(StationConfig, sampling_interval), 0},
    {"sensors_active", "sensors_active    = %i\n", ConfigKeyKind::U8,
     offsetof(StationConfig, sensors_active), 0},
    {"awake_timeout", "awake_timeout     = %i\n", ConfigKeyKind::U16,
     offsetof(StationConfig, awake_timeout), 0},
    {"tx_slot", "tx_slot           = %i\n", ConfigKeyKind::U16, offsetof(StationConfig, tx_slot),
     0},
    {"log_interval", "log_interval      = %i\n", ConfigKeyKind::U16,
     offsetof(StationConfig, log_interval), 0},
    {"station_id", "station_id        = %s\n", ConfigKeyKind::Text,
     offsetof(StationConfig, station_id), SETTINGS_STATION_ID_SIZE},
    {"injection_period", "injection_period  = %i\n", ConfigKeyKind::U16,
     offsetof(StationConfig, injection_period), 0},
    {"lcd_contrast", "lcd_contrast      = %i\n", ConfigKeyKind::U8,
     offsetof(StationConfig, lcd_contrast), 0},
    {"salinity", "salinity          = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, salinity), 0},
    {"fixed_temperature", "fixed_temperature = %.1f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, fixed_temperature), 0},
    {"use_saturation", "use_saturation    = %i\n", ConfigKeyKind::U8,
     offsetof(StationConfig, use_saturation), 0},
    {"retransmissions", "retransmissions   = %i\n", ConfigKeyKind::U8,
     offsetof(StationConfig, retransmissions), 0},
    {"oxygen_low_1", "oxygen_low_1      = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[0].oxygen_low), 0},
    {"oxygen_low_2", "oxygen_low_2      = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[1].oxygen_low), 0},
    {"oxygen_low_3", "oxygen_low_3      = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[2].oxygen_low), 0},
    {"oxygen_low_4", "oxygen_low_4      = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[3].oxygen_low), 0},
    {"oxygen_high_1", "oxygen_high_1     = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[0].oxygen_high), 0},
    {"oxygen_high_2", "oxygen_high_2     = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[1].oxygen_high), 0},
    {"oxygen_high_3", "oxygen_high_3     = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[2].oxygen_high), 0},
    {"oxygen_high_4", "oxygen_high_4     = %.2f\n", ConfigKeyKind::Real,
     offsetof(StationConfig, sensor[3].oxygen_high), 0},
    {"time_zone", "time_zone         = %i\n", ConfigKeyKind::Hours,
     offsetof(StationConfig, time_zone), 0},
    {"location", "location          = %s\n", ConfigKeyKind::Text, offsetof(StationConfig, location),
     SETTINGS_LOCATION_SIZE},
    {"smart_sensor_retries", "smart_sensor_retries = %i\n", ConfigKeyKind::U16,
     offsetof(StationConfig, smart_sensor_retries), 0},
    {"valve_type", "valve_type        = %s\n", ConfigKeyKind::ValveType,
     offsetof(StationConfig, valve_type), 0},
};

inline constexpr size_t CONFIG_KEY_COUNT = sizeof CONFIG_KEYS / sizeof CONFIG_KEYS[0];
static_assert(std::string_view(CONFIG_KEYS[CONFIG_KEY_COUNT - 1].name) == "valve_type");

// The keys this program reads and writes, in writing order.
std::span<const ConfigKey> config_keys();

// The stream that takes this program's messages of the configuration file.
FILE* config_keys_message_stream();
