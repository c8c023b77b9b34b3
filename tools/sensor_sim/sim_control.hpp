// The simulator's control socket, a Unix stream socket: each line sent is one settings line
// (as the --set option takes them), answered by the simulator's reply lines and a final "ok"
// or "error: ..." line.
#pragma once

#include <string>
#include <string_view>

// The listening side at path, non-blocking: a socket file left by a simulator that was
// killed is replaced. Its descriptor, or -1 with the reason in *error (if not null).
int sim_control_listen(const std::string& path, std::string* error);

// Sends one settings line to a simulator's control socket and reads its answer: the lines
// up to and including the final "ok" or "error: ..." line, into *reply. true for "ok".
bool sensor_sim_control_request(const std::string& socket_path, std::string_view line,
                                std::string* reply, int timeout_ms = 5000);

// The control socket's answer to one line that the simulator answered with reply: the
// reply's lines and "ok" when ok is true, else "error: " and the reason.
std::string sim_control_answer(bool ok, std::string reply);
