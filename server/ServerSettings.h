// Tarn_Server's own settings beyond those both programs share (Settings.h):
// who may join, how failed logins are slowed down, where the users are kept.
// Read at start.
//
// Thread safety: as Settings.h; meant for the UI (or main) thread.
#pragma once

#include <QString>
#include <chrono>
#include <string>

#include "ControlRelay.h"
#include "qt/Reload.h"
#include "UserStore.h"

namespace tarn {

// LOGIN_FAILURE_LIMIT (default 5, 0: no penalty), LOGIN_PENALTY_SECONDS
// (default 2), LOGIN_PENALTY_EXEMPT (a comma list of addresses and CIDR
// blocks, default none) and REQUIRE_LOGIN (0, 1 or 2; default 0). A value that
// cannot be read gives its default, with a line on stderr naming the setting.
LoginPolicy ReadLoginPolicy();

// DATABASE: the user store, a SQLite file or a PostgreSQL connection URI
// ("postgresql://..." or "postgres://...", given back as it is). Default:
// Remote.db beside the executable, unless that folder is a system folder or
// not writable (StoreLocation.h, DefaultStorePath: the windows then use
// $XDG_DATA_HOME/tarn/Remote.db); a relative path is taken from the
// executable's folder too. Needs the
// application object (for the executable's folder). Throws SettingError for a
// value that is not a plain string.
std::string ReadDatabasePath();

// What is wrong with `value`, a DATABASE setting, for --check-config and the
// start (a ValueCheck, Settings.h): a PostgreSQL location that libpq would
// refuse (ConnectionProblem: nothing of a password shown), or a SQLite file
// that is no file or cannot be made (StoreFileRefusal); empty when usable.
std::string DatabaseSettingProblem(const QString& value);

// DATABASE_TIMEOUT: seconds that one operation on a PostgreSQL store may
// spend with the database, waiting for a connection and connecting included
// (default 5, 1 to 3600). A value that cannot be
// read gives the default, with a line on stderr.
std::chrono::seconds ReadDatabaseTimeout();

// What Tarn_Server re-reads on SIGHUP, headless and under the window: the
// limits and the login policy are put in force in `relay`, which must
// outlive the plan; the ports, the store, the code page, the listening
// address and the metrics address wait for a restart.
ReloadPlan ServerReloadPlan(ControlRelay& relay);

}  // namespace tarn
