#include "creatures/row_patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "creatures/powers_of_ten.h"
#include "creatures/tuple_matcher.h"

namespace korvane {

namespace {

// Unicode White_Space, written out: PCRE2's own \s under UCP also takes U+180E.
#define KV_SPACE \
  R"([\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

// The property forms differ only in their value's group.
#define KV_PROPERTY(value)                                                     \
  R"(\((\d+))" KV_SPACE R"(*,)" KV_SPACE R"(*(\d+))" KV_SPACE R"(*,)" KV_SPACE \
  R"(*(\d+))" KV_SPACE R"(*,)" KV_SPACE R"(*)" value KV_SPACE R"(*\))"

// Indexed by TupleForm.
constexpr const char* kPatterns[] = {
    R"(\((\d+))" KV_SPACE R"(*,)" KV_SPACE R"(*'(.*?)')" KV_SPACE R"(*,)" KV_SPACE
    R"(*(\d+))" KV_SPACE R"(*,)" KV_SPACE R"(*'.*?'\))",
    KV_PROPERTY(R"(([-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?))"),
    KV_PROPERTY(R"((\d+))"),
};
static_assert(std::size(kPatterns) == std::size(kTupleForms), "one pattern per tuple form");

#undef KV_PROPERTY
#undef KV_SPACE

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

struct RowPatterns::Impl {
  bool regex_only = false;
  // The engine's code is built once, by the first search that needs it: the hand-written
  // matcher hands over rarely or never, and compiling the patterns for the JIT takes
  // milliseconds that a run would otherwise spend before its first byte is read.
  std::once_flag compile_once;
  std::optional<Error> compile_error;
  std::array<std::unique_ptr<pcre2_code, CodeDeleter>, std::size(kPatterns)> code;
  bool jit = false;

  void compile() {
    std::call_once(compile_once, [this] {
      if (Status s = compile_patterns(); !s) compile_error = std::move(s).error();
    });
  }

 private:
  Status compile_patterns() {
    std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
        pcre2_compile_context_create(nullptr));
    if (!context) return Error("out of memory compiling the row patterns");
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    jit = true;
    for (size_t i = 0; i < code.size(); ++i) {
      int error_code = 0;
      PCRE2_SIZE error_offset = 0;
      pcre2_code* compiled =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i]), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, context.get());
      if (compiled == nullptr) {
        return Error("regex parse error at offset " + std::to_string(error_offset) + ": " +
                     pcre2_message(error_code));
      }
      code[i].reset(compiled);
      // Without a JIT (an unsupported CPU, a locked-down kernel) the interpreter still matches.
      if (pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) != 0) jit = false;
    }
    return {};
  }
};

RowPatterns::RowPatterns(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowPatterns::~RowPatterns() = default;
RowPatterns::RowPatterns(RowPatterns&&) noexcept = default;

Result<RowPatterns> compile_row_patterns(Matcher matcher) {
  auto impl = std::make_unique<RowPatterns::Impl>();
  impl->regex_only = matcher == Matcher::kRegexOnly;
  // The engine alone is needed at once; for the hand-written matcher it may never be.
  if (impl->regex_only) {
    impl->compile();
    if (impl->compile_error) return *impl->compile_error;
  }
  return RowPatterns(std::move(impl));
}

bool RowPatterns::find(TupleForm form, std::string_view line, size_t start, Match* match) const {
  if (impl_->regex_only) return find_with_regex(form, line, start, match);
  size_t from = start;
  switch (fast_find(form, line, start, match, &from)) {
    case FastFind::kMatch:
      return true;
    case FastFind::kNoMatch:
      return false;
    case FastFind::kUndecided:
      break;
  }
  return find_with_regex(form, line, from, match);
}

size_t RowPatterns::find_plain_tuples(TupleForm form, std::string_view line, size_t start,
                                      PlainTuple* tuples, size_t max) const {
  return impl_->regex_only ? 0 : next_plain_tuples(form, line, start, tuples, max);
}

size_t RowPatterns::read_plain_run(TupleForm form, std::string_view line, size_t start,
                                   const KeptProperties& keep, KeptTuple* kept, size_t* end) const {
  if (!impl_->regex_only) return korvane::read_plain_run(form, line, start, keep, kept, end);
  *end = start;
  return 0;
}

size_t RowPatterns::read_sparse_run(std::string_view line, size_t start, uint32_t property,
                                    KeptTuple* kept, size_t* end) const {
  if (!impl_->regex_only) return korvane::read_sparse_run(line, start, property, kept, end);
  *end = start;
  return 0;
}

bool RowPatterns::find_with_regex(TupleForm form, std::string_view line, size_t start,
                                  Match* match) const {
  impl_->compile();
  // The patterns are fixed, so only a lack of memory can fail them here.
  if (impl_->compile_error) throw std::bad_alloc();
  const pcre2_code* code = impl_->code[static_cast<size_t>(form)].get();
  // Match data of its own per search: several threads may search with the same patterns,
  // and the engine is needed only where the hand-written matcher hands over.
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> owned(
      pcre2_match_data_create(kMaxGroups, nullptr));
  if (!owned) throw std::bad_alloc();
  pcre2_match_data* data = owned.get();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  // The scanner has validated every line as UTF-8 already.
  const int rc =
      impl_->jit
          ? pcre2_jit_match(code, subject, line.size(), start, PCRE2_NO_UTF_CHECK, data, nullptr)
          : pcre2_match(code, subject, line.size(), start, PCRE2_NO_UTF_CHECK, data, nullptr);
  if (rc <= 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  for (int g = 0; g < kMaxGroups; ++g) {
    if (g < rc && ovector[2 * g] != PCRE2_UNSET) {
      match->group[g] = line.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]);
    } else {
      match->group[g] = {};
    }
  }
  // No pattern can match the empty string, so the search always moves on.
  match->end = ovector[1];
  match->has_values = false;
  return true;
}

Result<uint32_t> read_u32_field(std::string_view digits) {
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const uint64_t next = uint64_t{value} * 10 + static_cast<uint32_t>(c - '0');
    if (next > UINT32_MAX) return Error("number too large to fit in target type");
    value = static_cast<uint32_t>(next);
  }
  return value;
}

namespace {

// Values as dumps write them, "-0.25" or "1.5": at most 15 digits and no exponent. Both the
// digits as an integer and the power of ten are then exact doubles, and one division rounds
// their quotient correctly, as the full conversion would. Anything else returns false.
bool read_plain_decimal(std::string_view text, double* value) {
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point, once it is seen
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++count > 15) return false;
    digits = digits * 10 + static_cast<uint64_t>(c - '0');
    if (fraction >= 0) ++fraction;
  }
  if (count == 0) return false;
  const double magnitude =
      static_cast<double>(digits) / kDoublePowersOfTen[fraction < 0 ? 0 : fraction];
  *value = negative ? -magnitude : magnitude;
  return true;
}

// A plain decimal value as the matcher read it: the same one division as above.
double decimal_value(const PlainTuple& t) {
  const double magnitude = static_cast<double>(t.digits) / kDoublePowersOfTen[t.fraction];
  return t.negative ? -magnitude : magnitude;
}

}  // namespace

double read_f64_field(std::string_view text) {
  double value = 0.0;
  if (read_plain_decimal(text, &value)) return value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc()) return value;
  // from_chars leaves the value alone when it is out of range; strtod gives the correctly
  // rounded infinity or zero with the right sign.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

namespace {

// Calls `apply(match)` for every match of `form`'s pattern in `line`, stopping at the first
// error it returns.
template <typename Apply>
Status for_each_match(const RowPatterns& patterns, TupleForm form, std::string_view line,
                      Apply&& apply) {
  RowPatterns::Match match;
  size_t start = 0;
  while (start <= line.size() && patterns.find(form, line, start, &match)) {
    if (Status s = apply(match); !s) return s;
    start = match.end;
  }
  return {};
}

// Reads the \d+ groups `groups` of a match into `out`, in order; the first that cannot be
// read ends it with its error. Values the matcher read on the way can only be too large,
// whichever comes first.
template <size_t N>
Status read_fields(const RowPatterns::Match& m, const int (&groups)[N], uint32_t (&out)[N]) {
  if (m.has_values) {
    uint64_t all = 0;
    for (size_t i = 0; i < N; ++i) {
      all |= m.value[groups[i]];
      out[i] = static_cast<uint32_t>(m.value[groups[i]]);
    }
    if (all > UINT32_MAX) return Error("number too large to fit in target type");
    return {};
  }
  for (size_t i = 0; i < N; ++i) {
    auto value = read_u32_field(m.group[groups[i]]);
    if (!value) return std::move(value).error();
    out[i] = *value;
  }
  return {};
}

// The one property that `keep` marks, when it marks exactly one.
constexpr std::optional<uint32_t> sole_property(const KeptProperties& keep) {
  std::optional<uint32_t> sole;
  for (uint32_t property = 0; property < keep.size(); ++property) {
    if (!keep[property]) continue;
    if (sole) return std::nullopt;
    sole = property;
  }
  return sole;
}

// Whether the row handler of `kStatement` keeps a tuple whose property (or weenie type) is
// `number`: one comparison when it keeps a single one.
template <Statement kStatement>
constexpr bool is_kept(uint32_t number) {
  constexpr const KeptProperties& keep = statement_facts(kStatement).keep;
  constexpr std::optional<uint32_t> sole = sole_property(keep);
  if constexpr (sole.has_value()) {
    return number == *sole;
  } else {
    return number < keep.size() && keep[number];
  }
}

}  // namespace

Status apply_weenie_rows(const RowPatterns& patterns, std::string_view line, RowSink& sink) {
  constexpr TupleForm form = statement_facts(Statement::kWeenie).form;
  static_assert(form == TupleForm::kWeenie, "the handler reads a weenie's groups");
  return for_each_match(patterns, form, line, [&](const auto& m) -> Status {
    uint32_t f[2];  // class id, weenie type
    if (Status s = read_fields(m, {1, 3}, f); !s) return s;
    if (is_kept<Statement::kWeenie>(f[1])) sink.add_creature(f[0], m.group[2]);
    return {};
  });
}

namespace {

// The damage type of each resist property, looked up rather than switched on: the types of a
// creature's rows follow each other in no order a branch could learn.
constexpr std::array<DamageType, KeptProperties().size()> kResistTypes = [] {
  std::array<DamageType, KeptProperties().size()> types{};
  for (const DamageTypeFacts& row : kDamageTypes) types[row.property] = row.type;
  return types;
}();

// Calls `apply(object, property, value, tuple)` for every match of the pattern of
// `kStatement`'s form in `line`, with its fields read (`value` for an integer form; for a
// decimal one, `tuple` holds the value's text and, when the matcher read it, its digits),
// except for runs of plain tuples: of those, only the ones that the statement keeps are handed
// over, with their fields read, to `apply_kept(tuples, count)`. All in order; the first field
// that cannot be read ends it with its error. Tuples as the dump tools write them are read one
// after another without a search, most of them only checked; when an integer statement keeps
// one property only, the places where it stands are looked for and the other tuples passed
// over.
template <Statement kStatement, typename Apply, typename ApplyKept>
Status for_each_property(const RowPatterns& patterns, std::string_view line, Apply&& apply,
                         ApplyKept&& apply_kept) {
  constexpr const StatementFacts& facts = statement_facts(kStatement);
  constexpr TupleForm form = facts.form;
  static_assert(form != TupleForm::kWeenie, "a property statement has a property form");
  constexpr bool with_value = form == TupleForm::kIntegerProperty;
  // read_sparse_run reads integer values only.
  constexpr std::optional<uint32_t> sole =
      with_value ? sole_property(facts.keep) : std::optional<uint32_t>();
  std::array<KeptTuple, kPlainRunTuples> kept;
  // Plain tuples the run reader leaves are read in batches: one call reads many.
  std::array<PlainTuple, 32> batch;
  PlainTuple plain;
  RowPatterns::Match match;
  size_t start = 0;
  while (start <= line.size()) {
    size_t run_end = start;
    size_t k = sole ? patterns.read_sparse_run(line, start, *sole, kept.data(), &run_end) : 0;
    if (run_end == start) {
      k = patterns.read_plain_run(form, line, start, facts.keep, kept.data(), &run_end);
    }
    if (k > 0) apply_kept(kept.data(), k);
    if (run_end != start) {
      start = run_end;
      continue;
    }
    const size_t n = patterns.find_plain_tuples(form, line, start, batch.data(), batch.size());
    for (size_t i = 0; i < n; ++i) {
      const PlainTuple& t = batch[i];
      if ((t.object | t.property | (with_value ? t.value : 0)) > UINT32_MAX) {
        return Error("number too large to fit in target type");
      }
      apply(static_cast<uint32_t>(t.object), static_cast<uint32_t>(t.property),
            static_cast<uint32_t>(t.value), t);
    }
    if (n > 0) {
      start = batch[n - 1].end;
      if (n == batch.size()) continue;
    }
    // The tuple at `start` is not plain: a search decides.
    if (!patterns.find(form, line, start, &match)) break;
    uint32_t f[3] = {};  // object id, property, value
    if constexpr (with_value) {
      if (Status s = read_fields(match, {2, 3, 4}, f); !s) return s;
    } else {
      uint32_t g[2];
      if (Status s = read_fields(match, {2, 3}, g); !s) return s;
      f[0] = g[0];
      f[1] = g[1];
    }
    plain.number = match.group[4];
    plain.decimal = false;
    apply(f[0], f[1], f[2], plain);
    start = match.end;
  }
  return {};
}

}  // namespace

Status apply_float_rows(const RowPatterns& patterns, std::string_view line, RowSink& sink) {
  constexpr Statement kFloatRows = Statement::kWeeniePropertiesFloat;
  static_assert(statement_facts(kFloatRows).form == TupleForm::kDecimalProperty &&
                    statement_facts(kFloatRows).keep == statement_rows::resist_properties(),
                "the handler gives decimal values to the resists of kResistTypes");
  return for_each_property<kFloatRows>(
      patterns, line,
      [&](uint32_t object, uint32_t property, uint32_t, const PlainTuple& tuple) {
        // The value always reads, so only the values that are kept are converted.
        if (is_kept<kFloatRows>(property)) {
          sink.set_resist(object, kResistTypes[property],
                          tuple.decimal ? decimal_value(tuple) : read_f64_field(tuple.number));
        }
      },
      [&](const KeptTuple* tuples, size_t count) {
        std::array<RowSink::Resist, kPlainRunTuples> resists;
        for (size_t i = 0; i < count; ++i) {
          const KeptTuple& t = tuples[i];
          resists[i] = {t.object, kResistTypes[t.property], t.number};
        }
        sink.set_resists({resists.data(), count});
      });
}

Status apply_int_rows(const RowPatterns& patterns, std::string_view line, RowSink& sink) {
  constexpr Statement kIntRows = Statement::kWeeniePropertiesInt;
  static_assert(statement_facts(kIntRows).form == TupleForm::kIntegerProperty &&
                    sole_property(statement_facts(kIntRows).keep) == kCreatureTypeProperty,
                "the handler gives integer values to the creature type alone");
  return for_each_property<kIntRows>(
      patterns, line,
      [&](uint32_t object, uint32_t property, uint32_t value, const PlainTuple&) {
        if (is_kept<kIntRows>(property)) sink.set_creature_type(object, value);
      },
      [&](const KeptTuple* tuples, size_t count) {
        std::array<RowSink::CreatureType, kPlainRunTuples> types;
        for (size_t i = 0; i < count; ++i) types[i] = {tuples[i].object, tuples[i].value};
        sink.set_creature_types({types.data(), count});
      });
}

}  // namespace korvane
