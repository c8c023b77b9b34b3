// The build's revision texts, fixed when the build is configured from the source tree's
// history.
#pragma once

// The station's revision identifier: 12 lower-case hexadecimal digits (the boot splash
// shows the same one). "000000000000" when the tree had no history to read.
extern const char build_revision_station[];

// The support library's revision string: revision number, colon, the 12 digits.
extern const char build_revision_quillbox[];
