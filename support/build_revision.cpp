// The values come from the build configuration (BUILD_REVISION_ID, BUILD_REVISION_NUMBER).
#include "support/build_revision.hpp"

const char build_revision_station[] = BUILD_REVISION_ID;
const char build_revision_quillbox[] = BUILD_REVISION_NUMBER ":" BUILD_REVISION_ID;
