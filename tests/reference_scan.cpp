/*
 * Runs the scanner's row handlers against a creature table directly, so that each row takes effect
 * before the next one is read. Every entry point that takes a table wraps it in a TableSink on the
 * stack, and the handler calls back into that sink. The sink holds only a reference, so the table
 * must outlive the call, and what the earlier lines left in it stays.
 */
#include "reference_scan.h"

#include "creatures/scanner.h"

namespace korvane::testing {

namespace {

// A sink that applies each change to a creature table at once.
class TableSink final : public RowSink {
 public:
  explicit TableSink(CreatureTable& table) : table_(table) {}
  void add_creature(uint32_t id, std::string_view name) override {
    // The qualification is needed: inside the class the plain name finds this member, not the free
    // function.
    korvane::add_creature(table_, id, name);
  }
  void set_resist(uint32_t id, DamageType type, double value) override {
    korvane::set_resist(table_, id, type, value);
  }
  void set_creature_type(uint32_t id, uint32_t value) override {
    korvane::set_creature_type(table_, id, value);
  }

 private:
  CreatureTable& table_;
};

}  // namespace

Status apply_weenie_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table) {
  TableSink sink(table);
  return korvane::apply_weenie_rows(patterns, line, sink);
}

Status apply_float_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table) {
  TableSink sink(table);
  return korvane::apply_float_rows(patterns, line, sink);
}

Status apply_int_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table) {
  TableSink sink(table);
  return korvane::apply_int_rows(patterns, line, sink);
}

Status apply_sql_line(const RowPatterns& patterns, std::string_view line, RowSink& sink) {
  return apply_statement_rows(patterns, find_statement(line), line, sink);
}

Status apply_sql_line(const RowPatterns& patterns, std::string_view line, CreatureTable& table) {
  TableSink sink(table);
  return apply_sql_line(patterns, line, sink);
}

}  // namespace korvane::testing
