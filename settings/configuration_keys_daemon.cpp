// The daemon's configuration keys: all of them, "valve_type" included. Messages go to
// standard output with the daemon's other diagnostics.
#include "settings/configuration_keys.hpp"

std::span<const ConfigKey> config_keys() {
  return std::span<const ConfigKey>(CONFIG_KEYS, CONFIG_KEY_COUNT);
}

FILE* config_keys_message_stream() {
  return stdout;
}
