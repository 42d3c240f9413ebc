/*
 * Turns a template into a one-line progress display and redraws it in place on a terminal. The
 * constructor parses the template into segments once; each drawing then has render() fill them in
 * from the position and the time elapsed, and put() write the line. inc() draws only when the
 * redraw interval has passed, while finish_with_message() draws regardless of it. A failed write
 * clears target_.enabled, after which only the counters move.
 */
#include "support/progress_bar.h"

#include <sys/ioctl.h>

#include <cstdio>

#include "support/console.h"

namespace korvane {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
// Each frame is several bytes long but a single code point, so display_width counts it as one
// column.
constexpr const char* kSpinnerFrames[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
constexpr const char* kReset = "\x1b[0m";

// An unknown or empty name gives "", which paint() takes as no colour.
std::string ansi_colour(std::string_view name) {
  static constexpr std::pair<std::string_view, const char*> kColours[] = {
      {"black", "30"}, {"red", "31"},     {"green", "32"}, {"yellow", "33"},
      {"blue", "34"},  {"magenta", "35"}, {"cyan", "36"},  {"white", "37"}};
  for (const auto& [n, code] : kColours) {
    if (n == name) return std::string("\x1b[") + code + "m";
  }
  return "";
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). Escape sequences would be
// counted as well, so text is measured before it is painted.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string paint(const std::string& style, const std::string& text) {
  return style.empty() || text.empty() ? text : style + text + kReset;
}

// Rounds down to the largest whole unit: 119 seconds give "1m".
std::string human_duration(std::chrono::seconds s) {
  const auto n = s.count();
  if (n < 60) return std::to_string(n) + "s";
  if (n < 3600) return std::to_string(n / 60) + "m";
  if (n < 86400) return std::to_string(n / 3600) + "h";
  return std::to_string(n / 86400) + "d";
}

}  // namespace

std::string human_bytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The largest uint64_t is just under 16 EiB, so the last unit is enough; the bound on unit keeps
  // the index inside the table.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, kUnits[unit]);
  return buf;
}

ProgressBar::ProgressBar(uint64_t length, std::string_view tmpl, std::string_view progress_chars)
    : ProgressBar(length, tmpl, progress_chars, Target{2, is_terminal(2), 0}) {}

ProgressBar::ProgressBar(uint64_t length, std::string_view tmpl, std::string_view progress_chars,
                         Target target)
    : length_(length), target_(target), start_(std::chrono::steady_clock::now()) {
  // Splits the characters at UTF-8 boundaries, so that a multi-byte block symbol stays one entry.
  // Padding to three entries afterwards lets render() index chars_[0] to chars_[2] unchecked.
  for (size_t i = 0; i < progress_chars.size();) {
    size_t n = 1;
    while (i + n < progress_chars.size() &&
           (static_cast<unsigned char>(progress_chars[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    chars_.emplace_back(progress_chars.substr(i, n));
    i += n;
  }
  while (chars_.size() < 3) chars_.emplace_back(" ");

  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t open = tmpl.find('{', i);
    // The search starts at the "{", so a "}" before it stays literal text. A "{" that is never
    // closed makes the rest of the template literal.
    const size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      segments_.push_back({std::string(tmpl.substr(i)), false, "", ""});
      break;
    }
    if (open > i) segments_.push_back({std::string(tmpl.substr(i, open - i)), false, "", ""});
    std::string_view spec = tmpl.substr(open + 1, close - open - 1);
    Segment field{"", true, "", ""};
    const size_t colon = spec.find(':');
    field.text = std::string(spec.substr(0, colon));
    if (colon != std::string_view::npos) {
      std::string_view style = spec.substr(colon + 1);
      // For "wide_bar:.cyan/blue" the dot is dropped, "cyan" colours the done part and "blue" the
      // rest. Without a slash, rest_style stays empty.
      if (!style.empty() && style.front() == '.') style.remove_prefix(1);
      const size_t slash = style.find('/');
      field.done_style = ansi_colour(style.substr(0, slash));
      if (slash != std::string_view::npos) field.rest_style = ansi_colour(style.substr(slash + 1));
    }
    segments_.push_back(std::move(field));
    i = close + 1;
  }
  // Shows the bar at position 0, before the first inc().
  if (target_.enabled) draw();
}

ProgressBar::~ProgressBar() {
  // A bar given up on (the stage failed) is wiped, so the error report starts a clean line.
  if (target_.enabled && drawn_ && !finished_) put("\r\x1b[2K");
}

void ProgressBar::finish_with_message(std::string_view message) {
  message_ = message;
  position_ = length_;
  // Must be set before draw(): it lets the drawing through even if the position has not changed,
  // blanks the spinner, and keeps the destructor from wiping the line.
  finished_ = true;
  if (!target_.enabled) return;
  draw();
  // Asked again because the drawing itself may have failed and turned the target off.
  if (target_.enabled) put("\n");
}

void ProgressBar::put(std::string_view text) {
  // A bar that cannot be drawn (the terminal went away, a full non-blocking descriptor) does
  // not fail the run, but it is not drawn any more either: the rest of a broken line would
  // only garble what follows.
  if (!write_text(target_.fd, text)) target_.enabled = false;
}

void ProgressBar::maybe_draw() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < kRedrawInterval) return;
  draw();
}

void ProgressBar::draw() {
  last_draw_ = std::chrono::steady_clock::now();
  if (position_ == last_drawn_position_ && drawn_ && !finished_) return;
  last_drawn_position_ = position_;
  ++tick_;
  int width = target_.width;
  if (width <= 0) {
    winsize ws{};
    // Asked at each drawing, so a resized terminal is followed.
    width = ::ioctl(target_.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  }
  // The carriage return goes back over the previous drawing, and the erase sequence clears what a
  // longer one left at the end.
  put("\r" + render(width) + "\x1b[K");
  drawn_ = true;
}

std::string ProgressBar::render(int width) const {
  // A length of 0 counts as complete, which avoids dividing by zero. The cap at 1.0 keeps a
  // position past the length from filling more columns than the bar has.
  const double fraction =
      length_ == 0 ? 1.0
                   : std::min(1.0, static_cast<double>(position_) / static_cast<double>(length_));
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(elapsed);

  // Every field but the wide bar first, to know how much room the bar has.
  std::vector<std::string> parts(segments_.size());
  size_t used = 0;
  // One past the last index stands for a template without a wide bar.
  size_t wide_index = segments_.size();
  for (size_t k = 0; k < segments_.size(); ++k) {
    const Segment& s = segments_[k];
    std::string text;
    if (!s.is_field) {
      text = s.text;
    } else if (s.text == "wide_bar") {
      wide_index = k;
      continue;
    } else if (s.text == "spinner") {
      text = finished_ ? " " : kSpinnerFrames[tick_ % std::size(kSpinnerFrames)];
    } else if (s.text == "elapsed_precise") {
      const long long t = elapsed_s.count();
      char buf[32];
      std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
      text = buf;
    } else if (s.text == "percent") {
      // Cut off, not rounded: 199 of 200 gives 99.
      text = std::to_string(static_cast<int>(fraction * 100.0));
    } else if (s.text == "pos") {
      text = std::to_string(position_);
    } else if (s.text == "len") {
      text = std::to_string(length_);
    } else if (s.text == "bytes") {
      text = human_bytes(position_);
    } else if (s.text == "total_bytes") {
      text = human_bytes(length_);
    } else if (s.text == "eta") {
      std::chrono::seconds eta{0};
      const double secs = std::chrono::duration<double>(elapsed).count();
      // Keeps the rate above zero and the unsigned subtraction from wrapping. The rate is the
      // average since the start: 50 of 200 after 10 seconds is 5 a second, so the 150 left take 30
      // seconds.
      if (position_ > 0 && position_ < length_ && secs > 0) {
        const double rate = static_cast<double>(position_) / secs;
        eta = std::chrono::seconds(
            static_cast<long long>(static_cast<double>(length_ - position_) / rate));
      }
      text = human_duration(eta);
    } else if (s.text == "msg") {
      text = message_;
    }
    used += display_width(text);
    parts[k] = s.is_field ? paint(s.done_style, text) : text;
  }

  if (wide_index < segments_.size()) {
    // Compared before subtracting, since the difference is unsigned. Where the other fields use up
    // the width, the bar still gets one column and the line runs over.
    const size_t bar_width =
        static_cast<size_t>(width) > used ? static_cast<size_t>(width) - used : 1;
    const auto filled = static_cast<size_t>(fraction * static_cast<double>(bar_width));
    std::string done, rest;
    for (size_t c = 0; c < filled; ++c) done += chars_[0];
    // A bar of 10 columns at a quarter has 2 filled, 1 head and 7 empty. A full bar has no head.
    if (filled < bar_width) {
      rest += chars_[1];
      for (size_t c = filled + 1; c < bar_width; ++c) rest += chars_[2];
    }
    const Segment& s = segments_[wide_index];
    parts[wide_index] = paint(s.done_style, done) + paint(s.rest_style, rest);
  }

  std::string line;
  for (const auto& p : parts) line += p;
  return line;
}

}  // namespace korvane
