// The measurement cycle of the real daemon against simulated sensors: when the sensors are
// read, what a failing sensor leaves in the table and the event log, the byte rules of the
// sensor link, and what a silent sensor costs the rest of the station.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"

namespace {

using e2e::kIntervalStart;
using e2e::Millis;
using e2e::SensingStation;

using Clock = std::chrono::steady_clock;

constexpr int kInterval = 15;
// One sensor, the station's defaults otherwise, a 15 s interval.
const std::string kOneSensor = "sampling_interval = 15\nsensors_active = 1\n";

// The time of a "DATA <time> ..." or "ISTATE <time> ..." reply text; -1 when it has none.
long reply_time(const std::string& text) {
  size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    return -1;
  }
  return std::stol(text.substr(blank + 1));
}

// The reply text behind its time: " 7.9 14.8" of "DATA 1704067201 7.9 14.8".
std::string after_time(const std::string& text) {
  size_t first = text.find(' ');
  if (first == std::string::npos) {
    return text;
  }
  size_t second = text.find(' ', first + 1);
  return second == std::string::npos ? "" : text.substr(second);
}

// A KAV station reads its sensors at the pass after the one that powered them, which comes
// one second after position 0.
TEST(SensingE2e, KavCycleReadsTheSensorsOneSecondAfterPowerOn) {
  SensingStation s;
  s.sim().set_oxygen(0, 7.91);
  s.sim().apply("sensor 0 temperature 14.8");
  s.station().write_config(kOneSensor);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  std::string current = s.framed("current");
  EXPECT_EQ(after_time(current), " 7.9 14.8") << s.report();
  EXPECT_EQ((reply_time(current) - kIntervalStart) % kInterval, 1) << current << s.report();
  EXPECT_EQ(s.measure_requests(), 1u) << s.report();
  EXPECT_EQ(s.reading_events(), 0) << s.report();
}

// TOLVENAR probes settle for 15 seconds: the reading comes at the 15th pass after the start,
// and the transmit slot that falls meanwhile is missed for that interval.
TEST(SensingE2e, TolvenarCycleReadsFifteenSecondsAfterPowerOnAndMissesTheSlotMeanwhile) {
  SensingStation s;
  s.sim().set_oxygen(0, 6.2);
  s.station().write_config(
      "sampling_interval = 20\nsensors_active = 1\ntx_slot = 5\nlocation = pen1\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 5))) << s.report();
  EXPECT_EQ(s.ask("device TOLVENAR"), "Modo TOLVENAR\r\n") << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  std::string current = s.framed("current");
  EXPECT_EQ(after_time(current), " 6.2 14.5") << s.report();
  EXPECT_EQ((reply_time(current) - kIntervalStart) % 20, 15) << current << s.report();

  // Position 5 came while the sensors settled; nothing follows before the next interval.
  s.wait_position(20, 18);
  EXPECT_FALSE(s.station().file_exists("etc/pen1_oxygen_0_0.dat")) << s.report();
  EXPECT_EQ(s.station().count_stderr("data file"), 0u) << s.report();
}

// One sensor whose answers fail in a given way: what one cycle leaves behind.
struct FailureCase {
  const char* name;
  int retries;                     // smart_sensor_retries
  std::vector<std::string> setup;  // simulator settings lines
  size_t requests;                 // "meas sal" requests of the cycle
  const char* event;               // the one event logged for sensor 0, or nullptr
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class SensingFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SensingFailure, OneCycleLeavesTheRecordAndTheEvents) {
  const FailureCase& c = GetParam();
  SensingStation s;
  SimSettings settings = s.sim().settings();
  settings.retries = c.retries;
  s.sim().set_settings(settings);
  s.sim().set_oxygen(0, 7.91);
  s.sim().apply("sensor 0 temperature 14.8");
  for (const std::string& line : c.setup) {
    std::string why;
    ASSERT_TRUE(s.sim().apply(line, &why)) << line << ": " << why;
  }
  s.station().write_config(kOneSensor + "smart_sensor_retries = " + std::to_string(c.retries) +
                           "\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();

  std::string current = s.framed("current");
  EXPECT_GT(reply_time(current), 0) << s.report();
  EXPECT_EQ(s.measure_requests(), c.requests) << s.report();
  if (c.event == nullptr) {
    EXPECT_EQ(after_time(current), " 7.9 14.8") << s.report();
    EXPECT_EQ(s.reading_events(), 0) << s.report();
  } else {
    // A cleared record: the failure markers.
    EXPECT_EQ(after_time(current), " -1.0 -100.0") << s.report();
    EXPECT_EQ(s.events(c.event, 0), 1) << s.report();
    EXPECT_EQ(s.reading_events(), 1) << s.report();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SensingFailure,
    testing::Values(
        // Silence is reported at once: the attempts left are not used.
        FailureCase{"silent", 3, {"sensor 0 fault silence"}, 1, e2e::kEventNoAnswer},
        FailureCase{"four_bytes", 3, {"sensor 0 fault short:4"}, 1, e2e::kEventNoAnswer},
        // Five bytes are an answer, but too short for a frame: retried.
        FailureCase{"five_bytes", 3, {"sensor 0 fault short:5"}, 3, e2e::kEventBadCrc},
        FailureCase{"bad_crc_twice_then_good",
                    3,
                    {"sensor 0 script bad_checksum,bad_checksum,none"},
                    3,
                    nullptr},
        FailureCase{"bad_crc_always", 3, {"sensor 0 fault bad_checksum"}, 3, e2e::kEventBadCrc},
        // The failure reported is the last attempt's.
        FailureCase{"bad_crc_then_nan_with_two_retries",
                    2,
                    {"sensor 0 script bad_checksum,nan_temperature"},
                    2,
                    e2e::kEventBadFields},
        FailureCase{"nan_oxygen", 1, {"sensor 0 fault nan_oxygen"}, 1, e2e::kEventBadFields},
        FailureCase{"five_fields", 3, {"sensor 0 fault few_fields"}, 3, e2e::kEventBadFields},
        FailureCase{"crc_in_lower_case", 3, {"sensor 0 crc_case lower"}, 1, nullptr},
        // A 0xFF byte is a byte like any other: were it taken for "no byte" it would be
        // lost and the CRC, which covers it, would fail.
        FailureCase{"byte_ff_in_the_payload", 3, {"sensor 0 fault byte_ff"}, 1, nullptr},
        // The station keeps 78 bytes of a longer line; the rest stays in the channel and is
        // thrown away before the next attempt, which then reads a whole fresh answer.
        FailureCase{"overlong_then_good", 3, {"sensor 0 script overlong,none"}, 2, nullptr},
        FailureCase{"overlong_always", 3, {"sensor 0 fault overlong"}, 3, e2e::kEventBadCrc},
        FailureCase{"in_pieces", 3, {"sensor 0 fault pieces"}, 1, nullptr},
        // The silence time-out counts from the last byte, not from the request: an answer
        // that trickles in over 7 seconds, a second between its pieces, is read whole.
        FailureCase{"a_piece_a_second",
                    3,
                    {"pieces 8", "piece_pause 1000", "sensor 0 fault pieces"},
                    1,
                    nullptr}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Without attempts nothing is asked: the table's time moves on, the records keep what they
// held (all zero after start-up, not the failure markers) and nothing is logged.
TEST(SensingE2e, NoRetriesQueryNothingAndKeepTheRecords) {
  SensingStation s;
  SimSettings settings = s.sim().settings();
  settings.retries = 0;
  s.sim().set_settings(settings);
  s.station().write_config(kOneSensor + "smart_sensor_retries = 0\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  EXPECT_EQ(s.framed("current"), "DATA 0 0.0 0.0") << s.report();
  s.wait_position(kInterval, 3);
  std::string current = s.framed("current");
  EXPECT_EQ(after_time(current), " 0.0 0.0") << s.report();
  EXPECT_EQ((reply_time(current) - kIntervalStart) % kInterval, 1) << current << s.report();
  EXPECT_EQ(s.sim().exchanges().size(), 0u) << s.report();
  EXPECT_EQ(s.reading_events(), 0) << s.report();
}

// The test plays two sensors byte for byte. Sensor 0 answers with a line of 80 bytes and
// more whose first 78 bytes are a good frame: the station keeps exactly those, drops the
// 79th, and leaves the rest in the channel. Sensor 1's exchange throws away 80 bytes of it
// (one read) before asking, and then reads a second frame that was sent behind them, so
// sensor 1 gets a reading without answering at all.
TEST(SensingE2e, LineReadKeepsSeventyEightBytesAndTheRestWaitsInTheChannel) {
  SensingStation s;
  s.station().write_config(
      "sampling_interval = 15\nsensors_active = 2\nsmart_sensor_retries = 1\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3), /*simulator=*/false)) << s.report();

  // Fields beyond the seventh are ignored: they pad the payload to 71 bytes, so that ':',
  // the payload, a blank, four digits and a carriage return make 78 bytes.
  std::string payload = "2.5 14.8 7.91 3 12.0 500 33.5";
  while (payload.size() < 71) {
    payload += payload.size() + 2 <= 71 ? " 0" : "0";
  }
  std::string kept = sensor_frame(payload);
  kept.pop_back();  // no line feed: the line goes on
  ASSERT_EQ(kept.size(), 78u);
  std::string answer = kept + "X" + std::string(80, 'J') + sensor_frame("1.0 13.0 6.2 0 0.0 500");

  const std::string request =
      "\x1b"
      "meas sal\r";
  ASSERT_TRUE(s.station().sensor().read_until(request, Millis{30000})) << s.report();
  ASSERT_TRUE(s.station().sensor().send(answer)) << s.report();
  // Sensor 1's request; it gets no answer from the test.
  ASSERT_TRUE(s.station().sensor().read_until(request, e2e::kDeadline)) << s.report();

  std::string current = s.framed("current");
  EXPECT_EQ(after_time(current), " 7.9 14.8 6.2 13.0") << s.report();
  EXPECT_EQ(s.reading_events(), 0) << s.report();
}

// Four silent sensors hold the loop for their time-outs, one after the other, and no
// longer. Commands sent meanwhile wait in the radio channel and are all answered once the
// cycle is over. The wait for a byte sleeps on the channel: the daemon does not spin.
TEST(SensingE2e, SilentSensorsHoldTheLoopOnlyForTheirTimeOutsAndCostLittleProcessor) {
  SensingStation s(4);
  s.sim().apply("sensor all fault silence");
  s.station().write_config("sampling_interval = 15\nsensors_active = 4\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();

  ASSERT_TRUE(s.sim().wait_for([](const std::vector<Exchange>& all) { return !all.empty(); },
                               Millis{30000}))
      << s.report();
  auto begun = Clock::now();
  double cpu_begun = s.station().cpu_seconds();
  ASSERT_GE(cpu_begun, 0) << s.report();

  ASSERT_TRUE(s.link().send_command("KAV0", "current"));
  ASSERT_TRUE(s.link().send_command("KAV0", "istate"));
  ASSERT_TRUE(s.link().send_command("KAV0", "minmax"));
  // Four silences of 2 to 3 seconds each: far less than this.
  Reply reply = s.link().read_until(
      [](const ReplyLine& line) { return line.text.find("MINMAX") != std::string::npos; }, 40000);
  ASSERT_TRUE(reply.matched) << s.report();
  double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  double cpu = s.station().cpu_seconds() - cpu_begun;

  // Every request came before the first answer: the cycle was over.
  EXPECT_EQ(s.measure_requests(), 4u) << s.report();
  std::vector<std::string> texts = reply.framed_texts();
  ASSERT_EQ(texts.size(), 3u) << reply.raw << s.report();
  EXPECT_EQ(after_time(texts[0]), " -1.0 -100.0 -1.0 -100.0 -1.0 -100.0 -1.0 -100.0") << s.report();
  EXPECT_EQ(after_time(texts[1]), " 3 3 3 3") << s.report();
  EXPECT_EQ(texts[2], "MINMAX 7.0 8.0 7.0 8.0 7.0 8.0 7.0 8.0") << s.report();
  for (int sensor = 0; sensor < 4; sensor++) {
    EXPECT_EQ(s.events(e2e::kEventNoAnswer, sensor), 1) << sensor << s.report();
  }
  // A read that spins takes a whole processor for the 8 to 12 seconds.
  EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s" << s.report();
}

}  // namespace
