/*
 * Sets up the process's default spdlog logger from two environment variables. It is meant to run
 * once, before anything is logged: spdlog registers loggers by name and throws when a name is
 * taken.
 */
#include "support/logger.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string_view>

namespace korvane {

void install_logger() {
  const char* level_text = std::getenv("KORVANE_LOG");
  const char* style_text = std::getenv("KORVANE_LOG_STYLE");

  spdlog::color_mode mode = spdlog::color_mode::automatic;
  // Any other style, "auto" included, keeps the automatic mode.
  if (style_text != nullptr) {
    const std::string_view style = style_text;
    if (style == "always") mode = spdlog::color_mode::always;
    if (style == "never") mode = spdlog::color_mode::never;
  }
  auto logger = spdlog::stderr_color_st("korvane", mode);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v");

  spdlog::level::level_enum level = spdlog::level::err;
  if (level_text != nullptr) {
    // from_str maps unknown names to "off"; keep the default for those instead.
    const auto parsed = spdlog::level::from_str(level_text);
    // "off" is accepted only when it was spelled out.
    if (parsed != spdlog::level::off || std::string_view(level_text) == "off") level = parsed;
  }
  logger->set_level(level);
  spdlog::set_default_logger(logger);
}

}  // namespace korvane
