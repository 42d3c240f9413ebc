#pragma once

namespace korvane {

// Installs the process-wide logger on standard error. KORVANE_LOG sets the level (trace,
// debug, info, warn, error, critical or off; error when unset or unknown) and
// KORVANE_LOG_STYLE the colouring (auto, always or never; auto when unset).
void install_logger();

}  // namespace korvane
