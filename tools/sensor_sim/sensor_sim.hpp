// sensor_sim: plays up to four smart oxygen sensors on the station's sensor channel, with a
// model of each pen's water (pen_model.hpp) and faults to inject (sensor_reply.hpp).
//
// Which sensor a request is for
// -----------------------------
// The sensors share one channel and have no address: the station simply asks sensor 0, 1,
// 2, ... in turn, so the simulator attributes every request by following the same order.
// It keeps one pointer (sensor and attempt) for measurements and one for detection, and
// moves them on exactly as the station does, judging each answer it sends by the
// station's reading rules (station_view):
//   "meas sal"  The station makes up to `retries` attempts per sensor. It moves to the
//               next sensor after a good reading, after an answer of fewer than 5 bytes
//               (silence included), or once the attempts are used up; a bad frame or
//               refused fields cost an attempt.
//   "oxy"       Detection asks each sensor at most twice; it moves on after an answer of 3
//               bytes or more, or after the second attempt.
// After the last of `sensors` sensors the pointer starts again at sensor 0. It also starts
// again at sensor 0 when a request comes more than `pause_s` seconds after the end of the
// last answer of its kind (cycles are at least 15 s apart; within a cycle the longest
// quiet time is the station's 2 to 3 s read time-out, and calibration asks the next sensor
// within some 8 s), and when a request of the other kind comes (a measurement cycle and a
// detection sequence never interleave). "caloxy" and "savecalib" go to the sensor that
// was last detected; pass-through text goes to `pass_sensor`.
// So `sensors` must be the station's sensors_active and `retries` its
// smart_sensor_retries. What cannot be told apart: an operator's "pass N meas sal" or
// "pass N oxy" counts as the station's own request, and a "detect" command typed during a
// calibration mixes into that calibration's sequence. reset_attribution() puts both
// pointers back at sensor 0.
//
// Faults
// ------
// Each sensor has a steady fault and a script (a queue of faults). A script entry is used
// up by the first request to that sensor that it applies to, and then takes the place of
// the steady fault for that one answer ("none" is a good answer to any request). Once the
// script is empty the steady fault holds again.
//
// Running it
// ----------
// Open the channel (open_device for a path, adopt_device for a descriptor), optionally a
// control socket, then either start() a background thread or call poll_once() from your
// own loop. Every public member is thread-safe, except that poll_once() must not be called
// while the thread runs, and open_*/adopt_device/close_device only while it does not.
// Every request and its answer is kept as an Exchange; wait_for() waits for one.
//
// Settings lines
// --------------
// apply() takes the same lines as the control socket and the --set option:
//   sensors N | retries N | pause S | speed F | advance S | reset | status | log [N]
//   valve_type normally_open|normally_close|config | board_root PATH | pass_sensor N
//   station_timeout MS | byte_interval MS | piece_pause MS | pieces N
//   temperature_drift A | salinity_drift A | drift_period S | verbose on|off | help
//   sensor N|all  oxygen X | temperature X | salinity X | depth X | code N
//                 consumption X | injection X | valve_effect on|off
//                 current off | current SPEED DIRECTION | salinity_field on|off
//                 crc_case upper|lower | fault F | script F,F,... | script clear
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/sensor_sim/pen_model.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"
#include "tools/sensor_sim/sim_attribution.hpp"
#include "tools/sensor_sim/sim_control.hpp"
#include "tools/sensor_sim/sim_model.hpp"
#include "tools/sensor_sim/sim_report.hpp"
#include "tools/sensor_sim/sim_sensor.hpp"
#include "tools/sensor_sim/sim_settings.hpp"

class SensorSim {
 public:
  SensorSim();
  ~SensorSim();
  SensorSim(const SensorSim&) = delete;
  SensorSim& operator=(const SensorSim&) = delete;

  // Opens the sensor channel: a pseudo terminal's slave or a serial device, read-write,
  // non-blocking, raw, 8 data bits, no parity, one stop bit, 9600 baud. false with the
  // reason in *error.
  bool open_device(const std::string& path, std::string* error = nullptr);
  // Uses an open descriptor (a pseudo terminal's master, say) as the channel; the simulator
  // owns it from now on. Its terminal settings are left alone.
  void adopt_device(int fd);
  void close_device();
  // Listens for control connections on a Unix-domain socket at path (replacing a stale
  // socket file there). false with the reason in *error.
  bool open_control(const std::string& path, std::string* error = nullptr);

  // Runs poll_once in a thread of its own until stop().
  bool start(std::string* error = nullptr);
  void stop();
  bool running() const;
  // One step: waits at most max_wait_ms for input, answers requests, serves control
  // connections, sends what is due and moves the model on by the time that passed.
  void poll_once(int max_wait_ms);

  // A settings line (see the header comment). true when applied; *reply gets the answer
  // text (several lines for "status", "log" and "help"; the reason of a failure).
  bool apply(std::string_view line, std::string* reply = nullptr);

  SimSettings settings() const;
  void set_settings(const SimSettings& settings);
  SimSensor sensor(int index) const;
  void set_sensor(int index, const SimSensor& sensor);
  void set_oxygen(int index, double mg_per_l);
  void set_fault(int index, const Fault& fault);
  void set_script(int index, const std::vector<Fault>& script);
  // The values sensor index reports now, with the drift and the valve file read now.
  SimReading reading(int index) const;

  // Both attribution pointers back at sensor 0.
  void reset_attribution();
  // Moves the model on by seconds of model time (valves read once, at the start).
  void advance(double seconds);
  // Model seconds since the start.
  double model_time() const;

  // The record of requests and answers (the latest 10000).
  std::vector<Exchange> exchanges() const;
  void clear_exchanges();
  // Waits until done(exchanges) holds or timeout passes; done is called with the lock held.
  bool wait_for(const std::function<bool(const std::vector<Exchange>&)>& done,
                std::chrono::milliseconds timeout);
  // Waits until at least count exchanges (since the last clear) have been recorded and
  // have finished.
  bool wait_exchanges(size_t count, std::chrono::milliseconds timeout);

  // Prints what is received and answered to out (nullptr: quiet).
  void set_verbose(FILE* out);
  // The other side of the channel has gone (its reads end); the simulator keeps trying
  // every few tenths of a second, for an adopted master whose slave comes back.
  bool link_lost() const;

  std::string status_text() const;

 private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
    uint64_t exchange;
    bool last;  // the last piece of its answer
  };
  struct Client {
    int fd = -1;
    std::string in;
    std::string out;
  };

  using Clock = std::chrono::steady_clock;

  void run();
  void read_device();
  void handle_command(const std::string& command, Clock::time_point now);
  void write_due(Clock::time_point now);
  void cancel_pending();
  void accept_client();
  void serve_client(Client& client);
  void flush_client(Client& client);
  void move_model(Clock::time_point now);
  void step_model(double seconds);
  void read_valve_type_now();
  bool apply_locked(std::string_view line, std::string* reply);
  std::string status_locked() const;
  Exchange* find_exchange(uint64_t number);
  void wake();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SimSettings settings_;
  std::array<SimSensor, SIM_SENSORS> sensors_;
  SimAttribution attribution_;
  SimModel model_;
  Clock::time_point model_real_{};  // real time the model was last moved to
  bool model_started_ = false;
  std::deque<Exchange> exchanges_;
  uint64_t next_exchange_ = 1;
  FILE* verbose_ = nullptr;

  // The loop's own state.
  int device_fd_ = -1;
  bool link_lost_ = false;
  Clock::time_point retry_device_{};  // after a hang-up: when to look at the channel again
  std::string command_;               // the request being received, after its ESC
  bool in_command_ = false;
  std::deque<Outgoing> outgoing_;
  int control_fd_ = -1;
  std::string control_path_;
  std::vector<Client> clients_;
  int wake_pipe_[2] = {-1, -1};

  std::thread thread_;
  std::atomic<bool> stopping_{false};
};
