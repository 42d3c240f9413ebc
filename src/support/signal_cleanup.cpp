#include "support/signal_cleanup.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace korvane {

namespace {

// A slot goes free -> filling -> held, and back to free when its owner lets it go; a handler
// takes a held slot for itself before it reads the path, so that no owner can reuse it then.
enum SlotState : int { kFree, kFilling, kHeld, kTaken };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

constexpr int kSlots = 8;
Slot g_slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");

// Only async-signal-safe calls: unlink, sigaction, raise.
void remove_and_raise(int signal_number) {
  const int saved_errno = errno;
  for (Slot& slot : g_slots) {
    int held = kHeld;
    if (slot.state.compare_exchange_strong(held, kTaken, std::memory_order_acquire)) {
      ::unlink(slot.path);
    }
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  // Blocked while this handler runs: it is taken, with the default action, on return.
  ::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

void remove_held_paths_on_signals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_raise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }
}

RemovedOnSignal::RemovedOnSignal(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int free = kFree;
    if (!g_slots[i].state.compare_exchange_strong(free, kFilling, std::memory_order_acquire)) {
      continue;
    }
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kHeld, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RemovedOnSignal& RemovedOnSignal::operator=(RemovedOnSignal&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void RemovedOnSignal::release() {
  if (slot_ < 0) return;
  // A slot that a handler has taken stays taken: the process is ending.
  int held = kHeld;
  g_slots[slot_].state.compare_exchange_strong(held, kFree, std::memory_order_release);
  slot_ = -1;
}

}  // namespace korvane
