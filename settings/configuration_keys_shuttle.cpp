// shuttle's configuration keys: the daemon's table, except that "valve_type" is passed
// through instead of written from the record. shuttle's record does not know the valve
// type the daemon runs with, so its writer puts back the "valve_type" line that the file
// held when it was read, as it stood, and none when the file had none. Messages go to
// standard error.
#include <array>

#include "settings/configuration_keys.hpp"

namespace {

constexpr std::array<ConfigKey, CONFIG_KEY_COUNT> config_keys_shuttle_table() {
  std::array<ConfigKey, CONFIG_KEY_COUNT> keys{};
  for (size_t i = 0; i < CONFIG_KEY_COUNT; ++i) {
    keys[i] = CONFIG_KEYS[i];
  }
  keys[CONFIG_KEY_COUNT - 1].kind = ConfigKeyKind::KeptValveType;
  return keys;
}

constexpr std::array<ConfigKey, CONFIG_KEY_COUNT> CONFIG_KEYS_SHUTTLE = config_keys_shuttle_table();

}  // namespace

std::span<const ConfigKey> config_keys() {
  return std::span<const ConfigKey>(CONFIG_KEYS_SHUTTLE.data(), CONFIG_KEYS_SHUTTLE.size());
}

FILE* config_keys_message_stream() {
  return stderr;
}
