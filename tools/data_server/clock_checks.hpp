// The server's rules on the times that stations send: which record times it refuses, when a
// station's clock is shown as off, and when its own clock is the likelier fault.
#pragma once

#include <cstdint>
#include <string>

#include "tools/data_server/storage.hpp"

namespace data_server {

// A record stamped further than this past the server's clock at its arrival is refused: a
// station clock that jumped, or a peer on the port. A station ahead by less is accepted.
constexpr int64_t kFutureLimit = 86400;
// 2000-01-01 00:00:00 UTC: a station reports no earlier time unless its clock was never set.
constexpr int64_t kEarliestRecordTime = 946684800;
// A station clock further off than this shows on its tile.
constexpr int64_t kClockOffLimit = 600;
// The stretch of the server's clock over which offsets and refusals are judged.
constexpr int64_t kClockWindow = 3600;

// Why a record stamped time that arrives at now is refused, with *cause set to
// kRefusedFuture or kRefusedPast; empty when its time is accepted.
std::string record_time_problem(int64_t time, int64_t now, const char** cause);

// Whether most stations heard from had records refused for their time: then the server's
// own clock is the likelier fault.
bool server_clock_suspect(const TimeRefusals& refusals);

// "station clock off by 2 h 0 min ahead" (or "... behind") for an offset (arrival minus
// station time, as Storage::clock_offset gives it) beyond kClockOffLimit; else empty.
std::string clock_off_text(int64_t offset);

}  // namespace data_server
