#include "settings/concentrator_file.hpp"

// Not built yet: no record is written.
void data_file_append() {}
