// Texts fixed when shuttle's build is configured.
#pragma once

namespace shuttle {

// The build's revision: revision number, colon, 12 lower-case hexadecimal digits of the
// source tree's commit ("0:000000000000" when the tree had no history to read).
extern const char build_revision[];

// The configuration file shuttle reads and rewrites unless -c names another: the board's
// "/etc/marlune.cfg" behind the build's board root ("./etc/marlune.cfg" in host builds).
extern const char build_config_path[];

}  // namespace shuttle
