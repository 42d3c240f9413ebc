#pragma once

#include <string>

#include "creatures/creature_table.h"
#include "output/json_text.h"
#include "support/error.h"

namespace korvane {

// Appends the whole document for `table` to `out`: creatures in ascending class id, each
// with "name", "creature_type" and "resists" (keys in damage-type order).
void render_json_document(const CreatureTable& table, JsonStyle style, std::string& out);

// Writes the document to `path`: compact on standard output for "-", otherwise pretty into
// a file after printing "Writing JSON to <path>...". Fails with the sink's error.
Status write_json_document(const CreatureTable& table, const std::string& path);

}  // namespace korvane
