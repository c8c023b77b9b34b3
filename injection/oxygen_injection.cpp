#include "injection/oxygen_injection.hpp"

// Not built yet: the valves are left as they are.
void injection_update() {}
