// measurement_cycle, calibration_step, injection_update and data_file_append over
// StepFakes.
#include "tests/fakes/step_fakes.hpp"

#include <string>

#include "injection/oxygen_injection.hpp"
#include "sensing/calibration.hpp"
#include "sensing/measurement_cycle.hpp"
#include "settings/concentrator_file.hpp"
#include "tests/fakes/fake_journal.hpp"

// Stands in for the scheduled work with two countdowns held in one shared global. A start call
// loads a countdown from its scripted passes, and each later call takes one off and reports
// finished at zero. Calls are noted in the journal before they act, so a test can check their
// order.
StepFakes step_fakes;

void step_fakes_reset() {
  step_fakes = StepFakes{};
}

int measurement_cycle(int start) {
  fake_journal_note("measure(" + std::to_string(start) + ")");
  if (start) {
    step_fakes.measurement_left = step_fakes.measurement_passes;
    return MEASUREMENT_CYCLE_RUNNING;
  }
  // The guard keeps the count from going negative: a step without a start, or after the finish,
  // reports finished again.
  if (step_fakes.measurement_left > 0) {
    step_fakes.measurement_left--;
  }
  return step_fakes.measurement_left > 0 ? MEASUREMENT_CYCLE_RUNNING : MEASUREMENT_CYCLE_FINISHED;
}

int calibration_step(int start) {
  fake_journal_note("calibrate(" + std::to_string(start) + ")");
  if (start) {
    step_fakes.calibration_left = step_fakes.calibration_passes;
    return CALIBRATION_RUNNING;
  }
  // With the default 2 passes, the start and the first step report running, and the second step
  // reports finished.
  if (step_fakes.calibration_left > 0) {
    step_fakes.calibration_left--;
  }
  return step_fakes.calibration_left > 0 ? CALIBRATION_RUNNING : CALIBRATION_FINISHED;
}

void measurement_cycle_init() {
  fake_journal_note("measurement_cycle_init");
  // Only the countdown is dropped; the scripted passes outlive an init.
  step_fakes.measurement_left = 0;
}

void calibration_init() {
  fake_journal_note("calibration_init");
  step_fakes.calibration_left = 0;
}

void injection_update() {
  fake_journal_note("injection_update");
}

void injection_indicator(uint8_t sensor, int on) {
  fake_journal_note("injection_indicator(" + std::to_string(sensor) + "," + std::to_string(on) +
                    ")");
}

uint8_t injection_duty_percent(uint8_t sensor) {
  (void)sensor;
  // Not journaled, unlike the other calls here.
  return 0;
}

void injection_init() {
  fake_journal_note("injection_init");
}

void data_file_append() {
  fake_journal_note("data_file_append");
}

void data_file_init() {
  fake_journal_note("data_file_init");
}
