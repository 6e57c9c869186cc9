// The SQL that both back ends of the audit store share: the table, its
// indexes, and the query a filter makes, its parameters in order. Each back
// end names a parameter its own way.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "audit/AuditStore.h"

namespace tarn::audit_sql {

inline constexpr char kTable[] = "audit_events";
// Every column but the row number, in the order Insert binds them and Query
// reads them after the row number.
inline constexpr char kColumns[] =
    "time_us, instance, run, kind, address, address_key, port, connection, room, role, login_id, actor, detail, "
    "duration_us, bytes_in, bytes_out, count";
inline constexpr int kColumnCount = 17;

// A parameter's value: a number, a text, or bytes (an address key).
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::int64_t, std::string, Blob>;

// The statements that make the indexes serving the queries (time; room,
// login, address, kind and instance each with time; a connection's events).
std::vector<std::string> IndexStatements();
// The values of `row` in kColumns' order.
std::vector<Value> RowValues(const AuditRow& row);
// The query for `filter`: "SELECT id, <columns> FROM audit_events WHERE ...
// ORDER BY time_us, id" (both descending when newest first), with `placeholder(n)` (n from 1) for each
// parameter, whose values are appended to `values`.
std::string QueryFor(const AuditFilter& filter, const std::function<std::string(int)>& placeholder,
                     std::vector<Value>& values);
// Reads one selected row through `text(i)` and `number(i)` (i
// the column's index in the select list, the row number at 0).
AuditRow ReadRow(const std::function<std::string(int)>& text, const std::function<std::int64_t(int)>& number);

}  // namespace tarn::audit_sql
