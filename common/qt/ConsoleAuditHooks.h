// The browser console's 감사 기록 and the trail's health on 상태: hooks
// that read the program's audit trail with the audit command's filters
// (ReadAuditFilter) and write its CSV (EventWriter), so that the console
// itself knows no store.
//
// Thread safety: make the hooks on the main thread; they then run on the
// console's thread alone. They read the trail through a store of their own
// (opened at the first read, opened again after a failure), never through
// the trail's writer, and the health from the trail's atomics.
#pragma once

#include "audit/AuditTrail.h"
#include "console/ConsoleSite.h"

namespace tarn {

// Newest room events a sessions page reads at most: sessions begun before
// them show no start.
inline constexpr std::size_t kConsoleSessionEvents = 10'000;

// Gives `hooks` the pages of `trail` (null: the trail is off; 감사 기록
// says so) and adds its health to the live lines of 상태: on or off, where,
// whether its store took the last batch, events queued, dropped, and waiting
// in the spool. `trail` must outlive the hooks.
void AddAuditHooks(ConsoleHooks& hooks, const AuditTrail* trail);

}  // namespace tarn
