/*
 * Works out which sensor a request is meant for, as a pair of calls around each answer. Taking a
 * turn reads the pointer for that kind of request without moving it on; reporting the answer
 * afterwards moves it, so two takes in a row name the same sensor and attempt. Detection also
 * leaves the sensor that later calibration requests go to.
 */
#include "tools/sensor_sim/sim_attribution.hpp"

namespace {

// Detection asks each sensor at most twice.
constexpr int kDetectAttempts = 2;

SimPointer* pointer_of(SimAttribution& attribution, SensorRequest kind) {
  if (kind == SensorRequest::kMeasure) {
    return &attribution.measure;
  }
  if (kind == SensorRequest::kDetect) {
    return &attribution.detect;
  }
  return nullptr;
}

}  // namespace

void sim_attribution_reset(SimAttribution& attribution) {
  attribution.measure = SimPointer{};
  attribution.detect = SimPointer{};
  attribution.calib_sensor = 0;
}

SimTurn sim_attribution_take(SimAttribution& attribution, SensorRequest kind,
                             const SimSettings& settings,
                             std::chrono::steady_clock::time_point now) {
  // A measurement cycle and a detection sequence never interleave.
  if (kind == SensorRequest::kMeasure) {
    attribution.detect = SimPointer{};
  } else if (kind == SensorRequest::kDetect) {
    attribution.measure = SimPointer{};
  }
  SimTurn turn;
  turn.sensor = settings.pass_sensor;
  SimPointer* pointer = pointer_of(attribution, kind);
  if (pointer != nullptr) {
    auto quiet = std::chrono::duration<double>(now - pointer->last).count();
    // An unused pointer already stands at sensor 0, so its quiet time doesn't count. The second
    // test catches a sensor count lowered since the last request.
    if ((pointer->used && quiet > settings.pause_s) || pointer->sensor >= settings.sensors) {
      *pointer = SimPointer{};
    }
    turn.sensor = pointer->sensor;
    turn.attempt = pointer->attempt + 1;
  } else if (kind == SensorRequest::kCalibrate || kind == SensorRequest::kSaveCalib) {
    turn.sensor = attribution.calib_sensor;
  }
  return turn;
}

void sim_attribution_answered(SimAttribution& attribution, SensorRequest kind,
                              const StationView& view, const SimSettings& settings,
                              std::chrono::steady_clock::time_point end) {
  SimPointer* pointer = pointer_of(attribution, kind);
  if (pointer == nullptr) {
    return;
  }
  // Kept before the pointer moves on, because calibration needs the sensor that answered, not the
  // next one.
  int sensor = pointer->sensor;
  bool next = false;
  if (kind == SensorRequest::kMeasure) {
    // With retries at 3, attempts 0 and 1 stay on the sensor and attempt 2 moves on, since 2 + 1
    // >= 3.
    next = view.verdict == StationVerdict::kGoodReading ||
           view.verdict == StationVerdict::kReadError || pointer->attempt + 1 >= settings.retries;
  } else {
    next = view.verdict == StationVerdict::kDetected || pointer->attempt + 1 >= kDetectAttempts;
  }
  if (next) {
    pointer->sensor = (pointer->sensor + 1) % settings.sensors;
    pointer->attempt = 0;
  } else {
    pointer->attempt++;
  }
  pointer->used = true;
  // Quiet is counted from the end of the answer, so a slow answer doesn't use up the pause.
  pointer->last = end;
  if (kind == SensorRequest::kDetect && view.verdict == StationVerdict::kDetected) {
    attribution.calib_sensor = sensor;
  }
}
