// The event log: a ring of the last EVENTLOG_SIZE events, newest listed first, each one
// also appended to the log file at the moment it is recorded.
#include "injection/eventlog.hpp"

#include <cstdint>

#include "board/clock.hpp"
#include "board/logfile.hpp"
#include "support/microio.hpp"
#include "support/microtime.hpp"

// The ring, in memory only: the log is empty after every restart.
static EventRecord eventlog_ring[EVENTLOG_SIZE];
// Slot the next event goes to, 0 to EVENTLOG_SIZE - 1.
static uint16_t eventlog_next = 0;
// Events held, 0 to EVENTLOG_SIZE; stays at EVENTLOG_SIZE once the ring is full.
static uint16_t eventlog_count = 0;

void eventlog_init() {
  for (EventRecord& record : eventlog_ring) {
    record = EventRecord{0, nullptr, 0};
  }
  eventlog_next = 0;
  eventlog_count = 0;
}

void eventlog_add(const char* message, int parameter) {
  // A null text would end the process at the next listing; keep the event, textless.
  if (message == nullptr) {
    message = "";
  }
  EventRecord& record = eventlog_ring[eventlog_next];
  record.time = clock_now();
  record.message = message;
  record.parameter = parameter;

  eventlog_next = static_cast<uint16_t>((eventlog_next + 1) % EVENTLOG_SIZE);
  if (eventlog_count < EVENTLOG_SIZE) {
    eventlog_count++;
  }
  logfile_write(message, parameter);
}

void eventlog_list() {
  if (eventlog_count == 0) {
    micro_printf("No hay eventos registrados\n");
    return;
  }
  uint16_t slot = eventlog_next;
  for (uint16_t listed = 0; listed < eventlog_count; listed++) {
    slot = static_cast<uint16_t>(slot == 0 ? EVENTLOG_SIZE - 1 : slot - 1);
    const EventRecord& record = eventlog_ring[slot];
    char when[MTIME_TEXT_SIZE];
    microtime::ctime_r(&record.time, when);
    console_puts(when);
    console_puts(" ");
    console_puts(record.message);
    micro_printf(" %i\n", static_cast<int>(record.parameter));
  }
}
