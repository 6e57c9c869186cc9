// The tries of an attack's honest client, as the abuse table shows them:
// each try's milliseconds or its failure, how many succeeded and how many
// within the goal, the worst time and the first failure.
#pragma once

#include <algorithm>
#include <exception>
#include <string>

#include "Report.h"

namespace tarn::bench {

struct TimedTries {
  int succeeded = 0;
  int within_goal = 0;
  double worst_ms = 0;
  std::string tries;  // each try's milliseconds, or "failed", " / " between them
  std::string first_error;

  // Runs `attempt`, which returns its milliseconds and throws on failure, and
  // records it against `goal_ms`.
  template <class Attempt>
  void Run(double goal_ms, Attempt&& attempt) {
    const std::string separator = tries.empty() ? "" : " / ";
    try {
      const double ms = attempt();
      tries += separator + Fixed(ms, 1);
      ++succeeded;
      within_goal += ms <= goal_ms ? 1 : 0;
      worst_ms = std::max(worst_ms, ms);
    } catch (const std::exception& error) {
      tries += separator + "failed";
      if (first_error.empty()) first_error = error.what();
    }
  }

  // "N of M <done>", the worst time and the first failure.
  std::string Summary(int of, const std::string& done) const {
    std::string text = std::to_string(succeeded) + " of " + std::to_string(of) + " " + done;
    if (succeeded > 0) text += ", worst " + Fixed(worst_ms, 1) + " ms";
    if (!first_error.empty()) text += "; first failure: " + first_error;
    return text;
  }
};

}  // namespace tarn::bench
