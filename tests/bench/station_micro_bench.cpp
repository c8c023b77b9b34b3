// Micro benchmarks of the code that runs on every answer, every framed reply and every
// panel redraw: the formatting engine, the float conversion, the sensor frame check with
// the measurement parser, and the CRC-16.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sensing/crc16.hpp"
#include "sensing/measurement.hpp"
#include "sensing/smart_sensor.hpp"
#include "settings/settings.hpp"
#include "support/floattostring.hpp"
#include "support/microprintf.hpp"

namespace {

// A sensor's measurement answer as the link keeps it: the payload, its CRC, the carriage
// return.
std::string sensor_line(const std::string& payload) {
  // The CRC covers the payload alone; the colon, the blank before the digits and the carriage
  // return stay outside it.
  uint16_t crc = CRC16_START;
  for (char c : payload) {
    crc = crc16_update(crc, static_cast<uint8_t>(c));
  }
  // Four hexadecimal digits and the terminating zero: a 16-bit value never needs more than FFFF.
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", crc);
  return ":" + payload + " " + digits + "\r";
}

void BM_FormatStatusLine(benchmark::State& state) {
  char out[81];
  for (auto _ : state) {
    int n = micro_sprintf(out, 80, "Minimo de oxigeno: %f %f %f %f mg/l", 7.0, 7.25, 6.5, 7.0);
    // Without these the compiler could drop a result nobody reads, and the work with it.
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatStatusLine);

void BM_FormatFramedReplyPieces(benchmark::State& state) {
  // Room for five pieces of at most 30 characters, 5 * 30 = 150, and a terminating zero.
  char out[151];
  for (auto _ : state) {
    int n = micro_sprintf(out, 30, "DATA %li", 1700000000L);
    for (int i = 0; i < 4; i++) {
      // Each piece starts where the last one ended, so n must be the running sum of the lengths
      // returned.
      n += micro_sprintf(out + n, 30, " %.1f %.1f", 7.91, 14.8);
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatFramedReplyPieces);

void BM_FloatToString(benchmark::State& state) {
  char out[FLOAT_TO_STRING_SIZE];
  const uint8_t precision = static_cast<uint8_t>(state.range(0));
  float value = 14.86f;
  for (auto _ : state) {
    uint8_t n = float_to_string(value, out, precision);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
    // Moves the value on between passes, so the timing does not rest on the digits of a single
    // number.
    value += 0.01f;
  }
}
// Each Arg is a run of its own and arrives as range(0), the precision.
BENCHMARK(BM_FloatToString)->Arg(0)->Arg(1)->Arg(2)->Arg(9);

void BM_FrameCheckAndParse(benchmark::State& state) {
  // Cleared before the defaults are set; the other way round, this assignment would wipe any that
  // were put here.
  station_config = StationConfig{};
  settings_set_defaults();
  const std::string line = sensor_line("2.5 14.8 7.91 3 12.0 500 33.5");
  char buffer[SMART_SENSOR_MEASURE_CAPACITY];
  SensorReading reading = {};
  for (auto _ : state) {
    // Both calls get a writable buffer, so every pass starts from a new copy, terminating zero
    // included. The copy is part of the time measured.
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    // The parser runs only when the check returns 0; a refused frame would make the pass look
    // faster.
    int good = smart_sensor_check_frame(buffer) == 0 && measurement_parse(buffer, &reading) == 0;
    benchmark::DoNotOptimize(good);
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(BM_FrameCheckAndParse);

void BM_Crc16OfAFramedReply(benchmark::State& state) {
  const char text[] = "KAV0 DATA 1700000000 7.9 14.8 7.1 14.6 6.9 14.9 8.2 14.7";
  for (auto _ : state) {
    uint16_t crc = CRC16_START;
    for (const char* p = text; *p != '\0'; p++) {
      crc = crc16_update(crc, static_cast<uint8_t>(*p));
    }
    benchmark::DoNotOptimize(crc);
  }
  // Less the terminating zero, where the loop stops too: 56 bytes a pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sizeof text - 1));
}
BENCHMARK(BM_Crc16OfAFramedReply);

}  // namespace

BENCHMARK_MAIN();
