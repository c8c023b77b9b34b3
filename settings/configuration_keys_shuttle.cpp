// shuttle's configuration keys: every key but "valve_type", which shuttle neither reads
// nor writes (so each rewrite by shuttle leaves that line out). Messages go to standard
// error.
#include "settings/configuration_keys.hpp"

std::span<const ConfigKey> config_keys() {
  return std::span<const ConfigKey>(CONFIG_KEYS, CONFIG_KEY_COUNT - 1);
}

FILE* config_keys_message_stream() {
  return stderr;
}
