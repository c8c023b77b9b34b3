/*
 * Turns a sensor's injection states into open-valve seconds and kilograms of oxygen for each day
 * asked for. The marks are first reduced to sorted, disjoint spans of open valve, cut at the next
 * mark, at the longest time a state may last and at now. Each day is then measured against those
 * spans, once as a whole for the seconds and once in pieces between flow rate changes for the
 * kilograms. Nothing is kept between calls.
 */
#include "tools/data_server/injection_use.hpp"

#include <algorithm>

namespace data_server {

namespace {

// A stretch of open valve, [start, end).
struct OpenSpan {
  int64_t start;
  int64_t end;
};

// The stretches of open valve, in time order and apart from each other.
std::vector<OpenSpan> open_spans(std::span<const InjectionMark> marks, int64_t interval,
                                 int64_t now) {
  std::vector<InjectionMark> sorted(marks.begin(), marks.end());
  // The sort must be stable: marks of one time keep their arrival order, which decides the one
  // that holds.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const InjectionMark& a, const InjectionMark& b) { return a.time < b.time; });
  std::vector<OpenSpan> spans;
  // With an interval of 60 this is 180 seconds: marks at 600 and 5000 then give [600, 780) and
  // [5000, 5180).
  const int64_t longest = kInjectionUseIntervals * interval;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Of several marks at one time the last holds, and lasts no time before it.
    if (i + 1 < sorted.size() && sorted[i + 1].time == sorted[i].time) {
      continue;
    }
    if (!sorted[i].injecting) {
      continue;
    }
    int64_t start = sorted[i].time;
    int64_t end = start + longest;
    if (i + 1 < sorted.size()) {
      end = std::min(end, sorted[i + 1].time);
    }
    end = std::min(end, now);
    // True for a mark at or after now, which has no length yet.
    if (start >= end) {
      continue;
    }
    // Touching spans are joined, so open marks at 600, 660 and 720 closed at 780 become the one
    // span [600, 780).
    if (!spans.empty() && spans.back().end == start) {
      spans.back().end = end;
    } else {
      spans.push_back({start, end});
    }
  }
  return spans;
}

// The seconds of [start, end) that open spans cover.
int64_t open_seconds(const std::vector<OpenSpan>& spans, int64_t start, int64_t end) {
  int64_t total = 0;
  for (const OpenSpan& span : spans) {
    // Clips the span to the asked range; a span wholly outside gives from >= to and adds nothing.
    int64_t from = std::max(span.start, start);
    int64_t to = std::min(span.end, end);
    if (from < to) {
      total += to - from;
    }
  }
  return total;
}

}  // namespace

bool injection_use_is_injecting(std::string_view state) {
  return state == "injecting" || state == "injection_manual_on";
}

std::vector<DayUse> injection_use_days(std::span<const InjectionMark> marks, int64_t interval,
                                       std::span<const DaySpan> days,
                                       std::span<const FlowRateChange> flow, int64_t now) {
  std::vector<OpenSpan> spans;
  if (interval >= 1) {
    spans = open_spans(marks, interval, now);
  }
  std::vector<FlowRateChange> rates(flow.begin(), flow.end());
  std::stable_sort(rates.begin(), rates.end(),
                   [](const FlowRateChange& a, const FlowRateChange& b) { return a.at < b.at; });

  std::vector<DayUse> uses;
  uses.reserve(days.size());
  for (const DaySpan& day : days) {
    DayUse use;
    use.day = day;
    // An empty or reversed day still gets its entry, with zero seconds and no kg, so the results
    // stay in step with days.
    if (day.start >= day.end) {
      uses.push_back(use);
      continue;
    }
    use.seconds = open_seconds(spans, day.start, day.end);
    // The day in pieces, each under the one rate in force then.
    std::optional<double> rate;
    int64_t piece = day.start;
    size_t next = 0;
    // Leaves in rate the last change at or before the day's start, and in next the first one after
    // it.
    for (; next < rates.size() && rates[next].at <= day.start; ++next) {
      rate = rates[next].kg_per_hour;
    }
    double kg = 0;
    bool any_rate = false;
    while (piece < day.end) {
      // Each turn ends at the next change or at the day's end, so the loop either uses up a change
      // or finishes. A second change at the same time makes an empty piece, and its rate replaces
      // the first.
      int64_t piece_end = next < rates.size() ? std::min(day.end, rates[next].at) : day.end;
      if (rate && piece_end > piece) {
        any_rate = true;
        kg += *rate * static_cast<double>(open_seconds(spans, piece, piece_end)) / 3600.0;
      }
      piece = piece_end;
      if (next < rates.size() && rates[next].at <= piece) {
        rate = rates[next].kg_per_hour;
        ++next;
      }
    }
    // A rate in force while the valve stayed closed gives 0 kg, which is kept apart from no rate
    // at all.
    if (any_rate) {
      use.kg = kg;
    }
    uses.push_back(use);
  }
  return uses;
}

}  // namespace data_server
