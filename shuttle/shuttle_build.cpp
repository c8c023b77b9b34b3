// The values come from the build configuration (SHUTTLE_REVISION_NUMBER, SHUTTLE_REVISION_ID,
// SHUTTLE_ROOT).
#include "shuttle/shuttle_build.hpp"

namespace shuttle {

const char build_revision[] = SHUTTLE_REVISION_NUMBER ":" SHUTTLE_REVISION_ID;
const char build_config_path[] = SHUTTLE_ROOT "/etc/marlune.cfg";

}  // namespace shuttle
