// Fake of the transceiver's switches and the sleep hooks (board/transceiver.hpp,
// board/sleep_modes.hpp) for unit tests: every call goes to the fake journal; the requests
// (transceiver_off_request, awake_time) are the module's own variables.
#pragma once

// The requests back at their start values.
void transceiver_fake_reset();
