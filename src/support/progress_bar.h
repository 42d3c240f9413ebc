#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A progress bar on a terminal, drawn from a template such as
//   "{spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {bytes}/{total_bytes} ({eta})"
// Fields: spinner, elapsed_precise, wide_bar, bar, percent, pos, len, bytes, total_bytes, eta,
// msg; ":.fg" or ":.fg/bg" colours a field (for bars: the done part, then the rest). The three
// progress characters fill the done part, mark its head and fill the rest.
//
// Nothing is drawn unless the target is a terminal; then it redraws at most 20 times a second,
// only when the position changes or the bar finishes, and starts no timer of its own. Once a
// write to the target fails, the bar draws nothing more; the run goes on.
class ProgressBar {
 public:
  struct Target {
    int fd = 2;
    bool enabled = false;
    int width = 0;  // 0: ask the terminal (80 if it will not say)
  };

  // Draws on standard error when it is a terminal.
  ProgressBar(uint64_t length, std::string_view tmpl, std::string_view progress_chars);
  ProgressBar(uint64_t length, std::string_view tmpl, std::string_view progress_chars,
              Target target);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void inc(uint64_t delta) {
    position_ += delta;
    if (target_.enabled) maybe_draw();
  }

  // Sets the position to the length, draws a last time and leaves the bar on its own line.
  void finish_with_message(std::string_view message);

  uint64_t position() const { return position_; }

  // The line the template gives for the current state, `width` columns wide.
  std::string render(int width) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the field name
    bool is_field = false;
    std::string done_style, rest_style;
  };

  void maybe_draw();
  void draw();
  // Writes text to the target, or stops drawing for good if that fails.
  void put(std::string_view text);

  uint64_t length_;
  uint64_t position_ = 0;
  std::vector<Segment> segments_;
  std::vector<std::string> chars_;  // filled, head, empty
  Target target_;
  std::string message_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  uint64_t last_drawn_position_ = UINT64_MAX;
  unsigned tick_ = 0;
  bool finished_ = false;
  bool drawn_ = false;
};

// Byte counts in binary units: "512 B", "1.50 KiB", "3.25 GiB".
std::string human_bytes(uint64_t bytes);

}  // namespace korvane
