/*
 * Collects rows of text in three lists and prints them as Markdown tables. Rows keep the order in
 * which they were added, and Append puts another report's rows after those already here. Print
 * turns each list into rows of cells under a heading; PrintTable then finds the column widths and
 * PrintRow pads to them. The figures table is printed even without rows, the other two only when
 * they have some.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>

namespace tarn::bench {
namespace {

// Prints one Markdown row with each cell padded to its column's width.
void PrintRow(std::ostream& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  out << '|';
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Each width must be at least its cell's length, or the unsigned subtraction would wrap round
    // to a huge count. PrintTable sees to that by measuring every row first.
    out << ' ' << cells[i] << std::string(widths[i] - cells[i].size(), ' ') << " |";
  }
  out << '\n';
}

// Prints a Markdown table whose first row is the heading.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // The heading fixes the number of columns, so `rows` must not be empty and no row may have more
  // cells than the first. Starting at 3 gives each column a rule of at least three dashes.
  std::vector<std::size_t> widths(rows.front().size(), 3);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  PrintRow(out, rows.front(), widths);
  std::vector<std::string> rule;
  for (std::size_t width : widths) rule.push_back(std::string(width, '-'));
  PrintRow(out, rule, widths);
  for (std::size_t i = 1; i < rows.size(); ++i) PrintRow(out, rows[i], widths);
}

// "yes", "NO", or "not measured".
std::string MetText(const std::optional<bool>& met) { return !met ? "not measured" : *met ? "yes" : "NO"; }

}  // namespace

void Report::AddFigure(const std::string& scenario, const std::string& path, const std::string& figure,
                       const std::string& value) {
  figures_.push_back({scenario, path, figure, value});
}

void Report::AddTarget(const std::string& target, const std::string& measured, std::optional<bool> met) {
  targets_.push_back({target, measured, met});
}

void Report::AddAbuse(const std::string& figure, const std::string& before, const std::string& now,
                      const std::string& goal, std::optional<bool> met) {
  abuse_.push_back({figure, before, now, goal, met});
}

// `other` must be a different report, as a vector's own range may not be inserted into itself.
void Report::Append(const Report& other) {
  figures_.insert(figures_.end(), other.figures_.begin(), other.figures_.end());
  targets_.insert(targets_.end(), other.targets_.begin(), other.targets_.end());
  abuse_.insert(abuse_.end(), other.abuse_.begin(), other.abuse_.end());
}

void Report::Print(std::ostream& out) const {
  std::vector<std::vector<std::string>> figure_rows{{"Scenario", "Path", "Figure", "Value"}};
  for (const auto& figure : figures_)
    figure_rows.push_back({figure.scenario, figure.path, figure.figure, figure.value});
  PrintTable(out, figure_rows);
  if (!targets_.empty()) {
    // The blank line ends the Markdown table before it; without it the next heading would read as
    // one more row.
    out << '\n';
    std::vector<std::vector<std::string>> target_rows{{"Target", "Measured", "Met"}};
    for (const auto& target : targets_) target_rows.push_back({target.target, target.measured, MetText(target.met)});
    PrintTable(out, target_rows);
  }
  // Returns early, so anything printed after the abuse table would be missing from runs without
  // abuse rows.
  if (abuse_.empty()) return;
  out << '\n';
  std::vector<std::vector<std::string>> abuse_rows{
      {"Abuse, default settings", "Before the limits", "Now", "Goal", "Goal met"}};
  for (const auto& row : abuse_) {
    abuse_rows.push_back({row.figure, row.before, row.now, row.goal, row.goal == "-" ? "-" : MetText(row.met)});
  }
  PrintTable(out, abuse_rows);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  // The precision comes from `decimals`: 2.346 with 2 gives "2.35". Text beyond 63 characters is
  // cut off, not written past the buffer.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace tarn::bench
