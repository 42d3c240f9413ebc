#include "bin/korvane/run.h"

#include <unistd.h>

#include "acquire/working_files.h"
#include "bin/korvane/archive_scan.h"
#include "creatures/creature_table.h"
#include "creatures/scanner.h"
#include "output/compact_binary.h"
#include "output/json_document.h"
#include "support/console.h"
#include "support/path.h"

namespace korvane {

InputMode choose_input_mode(const std::optional<std::string>& input) {
  if (!input) return InputMode::kNetwork;
  const auto extension = path_extension(*input);
  return extension == "zip" ? InputMode::kLocalArchive : InputMode::kLocalSql;
}

namespace {

// A working file's removal failing (already gone, not permitted) changes nothing.
void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

Status run_stages(const Args& args) {
  const InputMode mode = choose_input_mode(args.input);
  std::string sql_path;
  CreatureTable table;
  // The roads that write working files in the current directory hold it to the end of the run.
  WorkingFilesLock working_files;
  if (mode != InputMode::kLocalSql) {
    auto locked = lock_working_files();
    if (!locked) return std::move(locked).error();
    working_files = std::move(*locked);
  }
  switch (mode) {
    case InputMode::kNetwork: {
      // The downloaded archive goes once the dump is out of it, before the scan's line.
      auto scanned = download_extract_and_scan(args.keep ? ArchiveAfterExtraction::kKeep
                                                         : ArchiveAfterExtraction::kRemove);
      if (!scanned) return std::move(scanned).error();
      sql_path = std::move(scanned->sql_path);
      table = std::move(scanned->table);
      break;
    }
    case InputMode::kLocalArchive: {
      auto scanned = extract_and_scan(*args.input, ArchiveAfterExtraction::kKeep);
      if (!scanned) return std::move(scanned).error();
      sql_path = std::move(scanned->sql_path);
      table = std::move(scanned->table);
      break;
    }
    case InputMode::kLocalSql: {
      sql_path = *args.input;
      auto scanned = parse_sql_file(sql_path);
      if (!scanned) return std::move(scanned).error();
      table = std::move(*scanned);
      break;
    }
  }

  const size_t before = table.size();
  const size_t removed = filter_creatures(table);
  eprint("Writing " + std::to_string(before - removed) + " creatures (filtered out " +
         std::to_string(removed) + " with no resists or all 1.0)\n");

  if (Status s = write_json_document(table, args.output); !s) return s;
  if (args.binary) {
    if (Status s = write_compact_binary(table, *args.binary); !s) return s;
  }

  if (mode == InputMode::kNetwork && !args.keep) remove_quietly(sql_path);
  eprint("Done, bestie! Stay winning. \xF0\x9F\x92\x85\n");
  return {};
}

}  // namespace

Status run(const Args& args) {
  try {
    return run_stages(args);
  } catch (...) {
    // Memory that ran out in any stage ends the run like any other error: the stage's
    // outputs in progress are discarded as they would be after a failed write.
    return error_or_rethrow(std::current_exception());
  }
}

}  // namespace korvane
