// shuttle's build of the configuration file. shuttle's record does not know the valve type
// the daemon runs with, so its writer puts back the "valve_type" line that the file held
// when it was read, as it stood, and none when the file had none. Messages go to standard
// error.
#include "settings/configuration_file_variant.hpp"

int config_variant_passes_valve_type() {
  return 1;
}

FILE* config_variant_message_stream() {
  return stderr;
}
