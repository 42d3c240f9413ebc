#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "creatures/damage_type.h"

namespace korvane {

// The tuples a row handler keeps, by the number that says what a tuple holds: its property in
// a property statement, its weenie type in `weenie`. No number from 1000 on is ever kept.
using KeptProperties = std::array<bool, 1000>;

// The form of a statement's tuples, which fixes the pattern that finds them
// (creatures/row_patterns) and the fast readers that read them (creatures/tuple_matcher).
enum class TupleForm : uint8_t {
  kWeenie,           // (class id, 'name', weenie type, '...')
  kDecimalProperty,  // (id, object id, property, decimal value)
  kIntegerProperty,  // (id, object id, property, integer value)
};

inline constexpr TupleForm kTupleForms[] = {TupleForm::kWeenie, TupleForm::kDecimalProperty,
                                            TupleForm::kIntegerProperty};

// The statements whose rows feed the table, in the order of their rows in kStatements below;
// kNone for a line that is none of them. Each statement's facts are in that row: a new
// statement is an enumerator here, a row there and a row handler (creatures/row_patterns).
enum class Statement : uint8_t {
  kWeenie,
  kWeeniePropertiesFloat,
  kWeeniePropertiesInt,
  kNone,
};

struct StatementFacts {
  Statement statement;
  std::string_view table;  // the name in "insert into `<table>` " that begins the statement
  TupleForm form;
  KeptProperties keep;  // the tuples that its row handler keeps
};

// The weenie type of a creature, and the integer property that holds its creature type.
inline constexpr uint32_t kCreatureWeenieType = 10;
inline constexpr uint32_t kCreatureTypeProperty = 2;

namespace statement_rows {

constexpr KeptProperties keep_only(uint32_t number) {
  KeptProperties keep{};
  keep[number] = true;
  return keep;
}

// The resist properties, one per damage type.
constexpr KeptProperties resist_properties() {
  KeptProperties keep{};
  for (const DamageTypeFacts& row : kDamageTypes) keep[row.property] = true;
  return keep;
}

}  // namespace statement_rows

static_assert(std::all_of(std::begin(kDamageTypes), std::end(kDamageTypes),
                          [](const DamageTypeFacts& row) {
                            return row.property < KeptProperties().size();
                          }),
              "a resist's property number must be one that the readers can keep");

// One row per statement, in enum order. A line that holds the texts of several statements
// belongs to the one whose row comes first.
inline constexpr StatementFacts kStatements[] = {
    {Statement::kWeenie, "weenie", TupleForm::kWeenie,
     statement_rows::keep_only(kCreatureWeenieType)},
    {Statement::kWeeniePropertiesFloat, "weenie_properties_float", TupleForm::kDecimalProperty,
     statement_rows::resist_properties()},
    {Statement::kWeeniePropertiesInt, "weenie_properties_int", TupleForm::kIntegerProperty,
     statement_rows::keep_only(kCreatureTypeProperty)},
};

constexpr const StatementFacts& statement_facts(Statement statement) {
  return kStatements[static_cast<size_t>(statement)];
}

// Of two statements found in one line, the one whose row comes first; kNone loses to any.
constexpr Statement stronger_statement(Statement a, Statement b) { return b < a ? b : a; }

// The statement that no other found in the same line can replace.
inline constexpr Statement kStrongestStatement = kStatements[0].statement;

namespace statement_checks {

constexpr bool rows_in_enum_order() {
  for (size_t i = 0; i < std::size(kStatements); ++i) {
    if (static_cast<size_t>(kStatements[i].statement) != i) return false;
  }
  return true;
}

constexpr bool tables_differ() {
  for (size_t i = 0; i < std::size(kStatements); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (kStatements[i].table == kStatements[j].table) return false;
    }
  }
  return true;
}

constexpr bool forms_in_enum_order() {
  for (size_t i = 0; i < std::size(kTupleForms); ++i) {
    if (static_cast<size_t>(kTupleForms[i]) != i) return false;
  }
  return true;
}

}  // namespace statement_checks

static_assert(std::size(kStatements) == static_cast<size_t>(Statement::kNone),
              "kStatements needs exactly one row per statement, and kNone comes last");
static_assert(statement_checks::rows_in_enum_order(),
              "the rows of kStatements must follow the order of Statement");
static_assert(statement_checks::tables_differ(), "each statement needs a table of its own");
static_assert(std::size(kTupleForms) == static_cast<size_t>(TupleForm::kIntegerProperty) + 1 &&
                  statement_checks::forms_in_enum_order(),
              "kTupleForms lists every tuple form once, in enum order");

}  // namespace korvane
