// The daemon's build of the configuration file: "valve_type" is written from the record,
// and messages go to standard output with the daemon's other diagnostics.
#include "settings/configuration_file_variant.hpp"

int config_variant_passes_valve_type() {
  return 0;
}

FILE* config_variant_message_stream() {
  return stdout;
}
