/*
 * Maps audit rows and filters to SQL and back for both back ends. RowValues, kColumns and ReadRow
 * share one column order, with ReadRow's indexes one higher because the row number comes first, so
 * a new column must be added to all three alike. QueryFor builds the text and its parameter list
 * together, leaving the placeholder's spelling to the caller.
 */
#include "audit/AuditSql.h"

namespace tarn::audit_sql {

std::vector<std::string> IndexStatements() {
  const std::string on = std::string(" ON ") + kTable;
  return {
      "CREATE INDEX IF NOT EXISTS audit_events_time" + on + " (time_us)",
      "CREATE INDEX IF NOT EXISTS audit_events_room" + on + " (room, time_us)",
      "CREATE INDEX IF NOT EXISTS audit_events_login" + on + " (login_id, time_us)",
      "CREATE INDEX IF NOT EXISTS audit_events_address" + on + " (address_key, time_us)",
      "CREATE INDEX IF NOT EXISTS audit_events_kind" + on + " (kind, time_us)",
      "CREATE INDEX IF NOT EXISTS audit_events_instance" + on + " (instance, time_us)",
      "CREATE INDEX IF NOT EXISTS audit_events_connection" + on + " (instance, run, connection)",
  };
}

std::vector<Value> RowValues(const AuditRow& row) {
  const AuditEvent& e = row.event;
  // Unsigned counters are stored as signed 64-bit, the number type Value holds; ReadRow casts them
  // back, so even a value above 2^63 returns unchanged.
  const auto n = [](auto v) { return Value(static_cast<std::int64_t>(v)); };
  return {n(e.time_us),
          row.instance,
          n(row.run),
          std::string(AuditKindName(e.kind)),
          e.address,
          Blob{AddressKey(e.address)},
          n(e.port),
          n(e.connection),
          n(e.room),
          e.role,
          e.login_id,
          e.actor,
          e.detail,
          n(e.duration_us),
          n(e.bytes_in),
          n(e.bytes_out),
          n(e.count)};
}

std::string QueryFor(const AuditFilter& filter, const std::function<std::string(int)>& placeholder,
                     std::vector<Value>& values) {
  std::string where;
  const auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
  // The value is pushed before its number is taken, so numbering starts at 1 when `values` comes
  // in empty: since_us 100 and room 3 give "time_us >= $1 AND room = $2" with {100, 3}, if the
  // placeholders are written $n.
  const auto param = [&](Value value) {
    values.push_back(std::move(value));
    return placeholder(static_cast<int>(values.size()));
  };
  if (filter.since_us) add("time_us >= " + param(*filter.since_us));
  if (filter.until_us) add("time_us < " + param(*filter.until_us));
  if (filter.room) add("room = " + param(std::int64_t{*filter.room}));
  if (filter.login_id) add("login_id = " + param(*filter.login_id));
  if (filter.address_keys) {
    // C++ leaves open which operand of + is evaluated first, so the low bound is pushed in its own
    // statement to keep `values` in the order the text names them.
    const std::string low = param(Blob{filter.address_keys->first});
    add("address_key BETWEEN " + low + " AND " + param(Blob{filter.address_keys->second}));
  }
  if (!filter.kinds.empty()) {
    std::string list;
    for (const AuditKind kind : filter.kinds) {
      list += (list.empty() ? "" : ", ") + param(std::string(AuditKindName(kind)));
    }
    add("kind IN (" + list + ")");
  }
  if (filter.instance) add("instance = " + param(*filter.instance));
  if (filter.after_id > 0) add("id > " + param(filter.after_id));
  if (filter.before) {
    const std::string time = param(filter.before->first);
    // Compares the time first, then the id: before (500, 7) lets in any row of time 499 and row 6
    // of time 500, but not row 7.
    add("(time_us, id) < (" + time + ", " + param(filter.before->second) + ")");
  }
  if (filter.after) {
    const std::string time = param(filter.after->first);
    add("(time_us, id) > (" + time + ", " + param(filter.after->second) + ")");
  }
  std::string sql = std::string("SELECT id, ") + kColumns + " FROM " + kTable + where +
                    (filter.newest_first ? " ORDER BY time_us DESC, id DESC" : " ORDER BY time_us, id");
  if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
  return sql;
}

AuditRow ReadRow(const std::function<std::string(int)>& text, const std::function<std::int64_t(int)>& number) {
  AuditRow row;
  row.id = number(0);
  AuditEvent& e = row.event;
  e.time_us = number(1);
  row.instance = text(2);
  row.run = number(3);
  // A kind name this program does not know is read as kSecurity instead of failing the query.
  e.kind = AuditKindNamed(text(4)).value_or(AuditKind::kSecurity);
  e.address = text(5);
  // 6: the address key, for the queries only
  e.port = static_cast<std::uint16_t>(number(7));
  e.connection = static_cast<std::uint64_t>(number(8));
  e.room = static_cast<std::int32_t>(number(9));
  e.role = text(10);
  e.login_id = text(11);
  e.actor = text(12);
  e.detail = text(13);
  e.duration_us = number(14);
  e.bytes_in = static_cast<std::uint64_t>(number(15));
  e.bytes_out = static_cast<std::uint64_t>(number(16));
  e.count = static_cast<std::uint64_t>(number(17));
  return row;
}

}  // namespace tarn::audit_sql
