/*
 * Turns address texts into sortable byte keys and picks the database back end from the location's
 * form.
 */
#include "audit/AuditStore.h"

#include "audit/PostgresAuditStore.h"
#include "audit/SqliteAuditStore.h"
#include "limits/AddressBlock.h"
#include "store/PostgresLocation.h"

namespace tarn {

std::string AddressKey(std::string_view address) {
  if (const auto ipv4 = ParseIpv4(address)) {
    std::string key(10, '\0');
    key += "\xff\xff";
    // Highest byte first, so that comparing keys byte by byte orders them as the addresses:
    // 0x0a000001 adds 0a 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((*ipv4 >> shift) & 0xff);
    return key;
  }
  if (const auto ipv6 = ParseIpv6(address)) return std::string(ipv6->begin(), ipv6->end());
  return std::string();
}

std::unique_ptr<AuditStore> OpenAuditStore(const std::string& location) {
  if (IsPostgresLocation(location)) return std::make_unique<PostgresAuditStore>(location);
  return std::make_unique<SqliteAuditStore>(location);
}

}  // namespace tarn
