// The one table that a benchmark run prints: every figure beside its
// reference, then each target with whether this run met it, then (when the
// abuse scenario ran) each attack's figure before the server's limits, now,
// and its goal.
//
// Not thread safe: filled by the main thread between scenarios.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tarn::bench {

class Report {
 public:
  // One measured figure: the scenario, the path it took (Tarn_Relay, socat,
  // direct...), what was measured and its value as printed.
  void AddFigure(const std::string& scenario, const std::string& path, const std::string& figure,
                 const std::string& value);
  // One target: what it asks, what this run measured, and whether it was met
  // (nothing: it could not be measured).
  void AddTarget(const std::string& target, const std::string& measured, std::optional<bool> met);

  // One row of the abuse table: what an attack achieved, as measured before
  // the server had its limits (`before`, a constant), as measured now, and
  // the goal with whether it was met (nothing: it could not be measured). A
  // row that only informs has the goal "-" and prints "-" as met.
  void AddAbuse(const std::string& figure, const std::string& before, const std::string& now, const std::string& goal,
                std::optional<bool> met);

  // Appends every figure, target and abuse row of `other`.
  void Append(const Report& other);
  // The scenario of the first figure; empty when there is none.
  std::string FirstScenario() const { return figures_.empty() ? std::string() : figures_.front().scenario; }

  // The tables in Markdown, so that a run can be pasted as it is.
  void Print(std::ostream& out) const;

 private:
  struct Figure {
    std::string scenario, path, figure, value;
  };
  struct Target {
    std::string target, measured;
    std::optional<bool> met;
  };
  std::vector<Figure> figures_;
  std::vector<Target> targets_;
  struct AbuseRow {
    std::string figure, before, now, goal;
    std::optional<bool> met;
  };
  std::vector<AbuseRow> abuse_;
};

// `value` with `decimals` digits after the point.
std::string Fixed(double value, int decimals);

}  // namespace tarn::bench
