// The project's icon (packaging/tarn.svg, built into the programs), for the
// windows of both programs.
//
// UI thread only.
#pragma once

#include <QIcon>

namespace tarn {

// The icon drawn at the usual sizes from 16 to 256 pixels. Never null.
QIcon TarnIcon();

}  // namespace tarn
