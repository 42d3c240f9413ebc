/*
 * Turns an argument vector into either option values or a finished text with an exit status, and
 * leaves printing and exiting to the caller. parse() runs a Parser, which walks the words from
 * left to right and hands each to the long or the short form. Both forms look the option up in one
 * table and end in take(), which records the value and moves the shared word index past a value
 * found in the next word. An Exit from any step stops the walk.
 */
#include "support/cli.h"

#include <algorithm>
#include <string_view>

#include "support/path.h"
#include "support/utf8.h"

namespace korvane::cli {

namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kBoldUnderline = "\x1b[1m\x1b[4m";
constexpr const char* kErrorStyle = "\x1b[1m\x1b[31m";
constexpr const char* kTipStyle = "\x1b[1m\x1b[32m";
constexpr const char* kReset = "\x1b[0m";

std::string styled(Emphasis emphasis, const char* style, const std::string& text) {
  if (emphasis == Emphasis::kPlain) return text;
  return style + text + kReset;
}

// The options as the parser sees them: the command's own, then help and version.
enum class Builtin { kNone, kHelp, kVersion };

// Points into the command's options or at the two constants below, so it is valid only while the
// CommandSpec lives and its options vector is unchanged.
struct Entry {
  const OptionSpec* spec;
  Builtin builtin;
};

const OptionSpec kHelpSpec{"help", 'h', "", "Print help", std::nullopt, ValueEncoding::kUtf8};
const OptionSpec kVersionSpec{"version",       'V',          "",
                              "Print version", std::nullopt, ValueEncoding::kUtf8};

// The command's options come first, so their index here is also their index in
// ParsedOptions::values; help and version fall past the end of it.
std::vector<Entry> entries_of(const CommandSpec& command) {
  std::vector<Entry> entries;
  for (const auto& o : command.options) entries.push_back({&o, Builtin::kNone});
  entries.push_back({&kHelpSpec, Builtin::kHelp});
  entries.push_back({&kVersionSpec, Builtin::kVersion});
  return entries;
}

// How an option is named in messages: "--output <OUTPUT>" or "--keep".
std::string option_display(const OptionSpec& o) {
  std::string s = "--" + o.long_name;
  if (!o.value_name.empty()) s += " <" + o.value_name + ">";
  return s;
}

// Jaro similarity, the measure behind the "similar argument" tip.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters match only within this distance: lengths 6 and 5 give 6 / 2 - 1 = 2. When the
  // longer length is 1, the half is 0 and subtracting 1 would wrap.
  const size_t window =
      std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
  std::vector<bool> a_match(a.size()), b_match(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > window ? i - window : 0;
    const size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_match[j] && a[i] == b[j]) {
        a_match[i] = b_match[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Compares the matched characters of both strings in step. The search for j needs no bound,
  // since both sides have the same number of matches.
  size_t transpositions = 0;
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_match[i]) continue;
    while (!b_match[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // A swapped pair was counted twice, hence the half. For "ouptut" and "output" all 6 match and 2
  // positions differ: (1 + 1 + 5/6) / 3, about 0.94.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// Only a score strictly above 0.7 yields a tip, and on a tie the earlier entry stays.
std::optional<std::string> similar_long_option(const std::vector<Entry>& entries,
                                               std::string_view typed) {
  double best = 0.7;
  std::optional<std::string> found;
  for (const auto& e : entries) {
    const double score = jaro(typed, e.spec->long_name);
    if (score > best) {
      best = score;
      found = "--" + e.spec->long_name;
    }
  }
  return found;
}

// Good for one run(), which moves result_ out. The command and the words are held by reference,
// and entries_ must stay declared before given_, which takes its size.
class Parser {
 public:
  Parser(const CommandSpec& command, const std::vector<std::string>& argv, Styles styles)
      : command_(command),
        argv_(argv),
        styles_(styles),
        entries_(entries_of(command)),
        program_(program_name(command, argv)),
        given_(entries_.size(), false) {
    result_.values.resize(command.options.size());
  }

  std::variant<ParsedOptions, Exit> run() {
    bool options_ended = false;
    for (size_t i = 1; i < argv_.size(); ++i) {
      const std::string& word = argv_[i];
      // There are no positional arguments: a bare word, an empty one, a lone "-" and anything
      // after "--" are all refused.
      if (options_ended || word.size() < 2 || word[0] != '-') {
        return unexpected(display_form(word));
      }
      if (word == "--") {
        options_ended = true;
        continue;
      }
      std::optional<Exit> exit = word[1] == '-' ? long_option(i) : short_cluster(i);
      if (exit) return *exit;
    }
    // Filled in last, so an empty value that was typed is kept over the default. Defaults do not
    // pass the UTF-8 check in take().
    for (size_t k = 0; k < command_.options.size(); ++k) {
      if (!result_.values[k]) result_.values[k] = command_.options[k].default_value;
    }
    return std::move(result_);
  }

 private:
  Exit unexpected(const std::string& arg, std::optional<std::string> tip = std::nullopt) {
    std::string message = "unexpected argument '";
    message += styled(styles_.err, "\x1b[33m", arg);
    message += "' found";
    return usage_error(message, program_, styles_.err, tip);
  }

  // Handles the long option at argv_[i]; may consume the next word as its value.
  std::optional<Exit> long_option(size_t& i) {
    const std::string& word = argv_[i];
    const size_t eq = word.find('=');
    // Only the first '=' splits: "--output=a=b" has it at index 8, so the name takes 6 characters
    // and the value is "a=b".
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Entry* entry = nullptr;
    // Without a break the last match wins, so help and version override an option of the command
    // with the same name; short letters behave alike.
    for (const auto& e : entries_) {
      if (e.spec->long_name == name) entry = &e;
    }
    if (entry == nullptr) {
      auto tip = similar_long_option(entries_, name);
      if (tip) tip = "a similar argument exists: '" + styled(styles_.err, "\x1b[32m", *tip) + "'";
      return unexpected(display_form("--" + name), tip);
    }
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = word.substr(eq + 1);
    return take(*entry, attached, i);
  }

  // Handles a cluster of short options such as -k, -ofile, -o=file or -ko file.
  std::optional<Exit> short_cluster(size_t& i) {
    const std::string word = argv_[i];
    for (size_t j = 1; j < word.size(); ++j) {
      const char c = word[j];
      const Entry* entry = nullptr;
      for (const auto& e : entries_) {
        if (e.spec->short_name == c) entry = &e;
      }
      if (entry == nullptr) {
        // A letter that starts a multi-byte character is shown whole.
        size_t len = 1;
        while (j + len < word.size() &&
               (static_cast<unsigned char>(word[j + len]) & 0xC0) == 0x80) {
          ++len;
        }
        std::string letter = "-";
        letter += word.substr(j, len);
        return unexpected(display_form(letter));
      }
      std::optional<std::string> attached;
      const bool takes_value = !entry->spec->value_name.empty();
      // An option with a value uses up the rest of the word: "-ofile" and "-o=file" both attach
      // "file". After a flag only '=' attaches, so "-k=x" is refused in take(), while "-kx" goes
      // on to the letter x.
      if (j + 1 < word.size() && (takes_value || word[j + 1] == '=')) {
        attached = word.substr(word[j + 1] == '=' ? j + 2 : j + 1);
      }
      if (auto exit = take(*entry, attached, i)) return exit;
      if (attached) break;
    }
    return std::nullopt;
  }

  // Records one occurrence of an option, with its attached value if any.
  std::optional<Exit> take(const Entry& entry, const std::optional<std::string>& attached,
                           size_t& i) {
    const OptionSpec& spec = *entry.spec;
    // The entry must be an element of entries_, not a copy, as its address gives the index.
    const size_t index = static_cast<size_t>(&entry - entries_.data());
    if (spec.value_name.empty()) {
      if (attached) {
        return usage_error("unexpected value '" + display_form(*attached) + "' for '" +
                               option_display(spec) + "' found; no more were expected",
                           program_, styles_.err);
      }
      if (entry.builtin == Builtin::kHelp) {
        return Exit{0, Stream::kStdout, render_help(command_, program_, styles_.out)};
      }
      if (entry.builtin == Builtin::kVersion) {
        return Exit{0, Stream::kStdout, command_.name + " " + command_.version + "\n"};
      }
    }
    // Tested before the value is looked for, so a repeated option is reported as such even if its
    // value is missing.
    if (given_[index]) {
      return usage_error(
          "the argument '" + option_display(spec) + "' cannot be used multiple times", program_,
          styles_.err);
    }
    given_[index] = true;
    std::string value;
    if (!spec.value_name.empty()) {
      // An attached value may begin with '-', but a separate word may not, unless it is just "-".
      // So "--output --keep" reports a missing value. The ++i also advances the index in run(), or
      // the value would be parsed again as a word.
      if (attached) {
        value = *attached;
      } else if (i + 1 < argv_.size() &&
                 (argv_[i + 1] == "-" || argv_[i + 1].empty() || argv_[i + 1][0] != '-')) {
        value = argv_[++i];
      } else {
        return usage_error(
            "a value is required for '" + option_display(spec) + "' but none was supplied",
            program_, styles_.err);
      }
      if (spec.encoding == ValueEncoding::kUtf8 && !is_valid_utf8(value)) {
        return usage_error("invalid UTF-8 was detected in one or more arguments", program_,
                           styles_.err);
      }
    }
    result_.values[index] = std::move(value);
    return std::nullopt;
  }

  const CommandSpec& command_;
  const std::vector<std::string>& argv_;
  Styles styles_;
  std::vector<Entry> entries_;
  std::string program_;
  std::vector<bool> given_;
  ParsedOptions result_;
};

}  // namespace

std::string program_name(const CommandSpec& command, const std::vector<std::string>& argv) {
  // The whole path must be valid UTF-8, not only its last component.
  if (argv.empty() || !is_valid_utf8(argv[0])) return command.name;
  const auto name = path_file_name(argv[0]);
  return name ? std::string(*name) : command.name;
}

std::string render_help(const CommandSpec& command, const std::string& program, Emphasis emphasis) {
  const auto entries = entries_of(command);
  std::vector<std::string> columns;
  size_t width = 0;
  for (const auto& e : entries) {
    std::string col = std::string("-") + e.spec->short_name + ", --" + e.spec->long_name;
    if (!e.spec->value_name.empty()) col += " <" + e.spec->value_name + ">";
    width = std::max(width, col.size());
    columns.push_back(std::move(col));
  }
  std::string out = styled(emphasis, kBoldUnderline, "Usage:") + " " +
                    styled(emphasis, kBold, program) + " [OPTIONS]\n\n" +
                    styled(emphasis, kBoldUnderline, "Options:") + "\n";
  for (size_t k = 0; k < entries.size(); ++k) {
    const OptionSpec& o = *entries[k].spec;
    // Widths are taken before styling, so escape codes do not count. If the widest column is 13,
    // "-h, --help" with 10 gets 13 - 10 + 2 = 5 spaces.
    out += "  " + styled(emphasis, kBold, columns[k]) +
           std::string(width - columns[k].size() + 2, ' ') + o.help;
    if (o.default_value) out += " [default: " + *o.default_value + "]";
    out += "\n";
  }
  return out;
}

// The message and the tip go in unchanged, so callers style their parts themselves, with the same
// emphasis.
Exit usage_error(const std::string& message, const std::string& program, Emphasis emphasis,
                 const std::optional<std::string>& tip) {
  std::string text = styled(emphasis, kErrorStyle, "error:");
  text += " ";
  text += message;
  text += "\n";
  if (tip) {
    text += "\n  ";
    text += styled(emphasis, kTipStyle, "tip:");
    text += " ";
    text += *tip;
    text += "\n";
  }
  text += "\n";
  text += styled(emphasis, kBoldUnderline, "Usage:");
  text += " ";
  text += styled(emphasis, kBold, program);
  text += " [OPTIONS]\n\nFor more information, try '";
  text += styled(emphasis, kBold, "--help");
  text += "'.\n";
  return Exit{2, Stream::kStderr, std::move(text)};
}

std::variant<ParsedOptions, Exit> parse(const CommandSpec& command,
                                        const std::vector<std::string>& argv, Styles styles) {
  return Parser(command, argv, styles).run();
}

}  // namespace korvane::cli
