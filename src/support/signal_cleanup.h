#pragma once

#include <string>

namespace korvane {

// Files of our own making that must not outlast the process have no name where the file system
// allows it (O_TMPFILE). Where it does not, their paths are held here, and a run that SIGINT,
// SIGTERM or SIGHUP ends removes them before the signal ends it as it would have.

// Installs the handlers for SIGINT, SIGTERM and SIGHUP; a signal that was ignored when the
// process started (nohup, a background job) stays ignored. Each handler removes the paths
// held, restores the signal's default action and raises it again, so the process ends by
// that signal, with its status.
void remove_held_paths_on_signals();

// Holds one path for removal while it lives; destroying it, or release(), lets the path go
// without removing it. At most a few paths are held at once: when no room is left, the path
// is simply not held. Not copyable.
class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  explicit RemovedOnSignal(const std::string& path);
  RemovedOnSignal(RemovedOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  RemovedOnSignal& operator=(RemovedOnSignal&& other) noexcept;
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;
  ~RemovedOnSignal() { release(); }

  void release();

 private:
  int slot_ = -1;
};

}  // namespace korvane
