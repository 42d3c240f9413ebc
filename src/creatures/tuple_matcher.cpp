#include "creatures/tuple_matcher.h"

#include <cstring>

namespace korvane {

namespace {

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

// The outcome of one step of an anchored attempt.
enum class Step { kOk, kFail, kUndecided };

class Attempt {
 public:
  Attempt(std::string_view line, size_t at) : s_(line.data()), n_(line.size()), i_(at) {}

  size_t pos() const { return i_; }
  void set_pos(size_t i) { i_ = i; }

  // S*: ASCII white space; a non-ASCII character might be Unicode white space.
  Step spaces() {
    while (i_ < n_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c >= 0x80) return Step::kUndecided;
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) break;
      ++i_;
    }
    return Step::kOk;
  }

  // D+: ASCII digits; a non-ASCII character might be another script's digit.
  Step digits(std::string_view* group) {
    const size_t begin = i_;
    while (i_ < n_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c >= 0x80) return Step::kUndecided;
      if (c < '0' || c > '9') break;
      ++i_;
    }
    if (i_ == begin) return Step::kFail;
    *group = std::string_view(s_ + begin, i_ - begin);
    return Step::kOk;
  }

  Step literal(char c) {
    if (i_ < n_ && s_[i_] == c) {
      ++i_;
      return Step::kOk;
    }
    return Step::kFail;
  }

  // S* , S*
  Step comma() {
    Step st = spaces();
    if (st != Step::kOk) return st;
    if ((st = literal(',')) != Step::kOk) return st;
    return spaces();
  }

  // The float literal [-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)? . What follows it must be white
  // space or ")", none of which it can contain, so it is the whole run of such characters or
  // nothing; `exponent` is group 5.
  Step number(std::string_view* group, std::string_view* exponent) {
    const size_t begin = i_;
    size_t end = i_;
    while (end < n_ && is_number_char(s_[end])) ++end;
    size_t k = begin;
    const auto count_digits = [&] {
      const size_t from = k;
      while (k < end && s_[k] >= '0' && s_[k] <= '9') ++k;
      return k - from;
    };
    if (k < end && (s_[k] == '+' || s_[k] == '-')) ++k;
    const size_t whole = count_digits();
    if (k < end && s_[k] == '.') {
      ++k;
      if (count_digits() == 0) return Step::kFail;
    } else if (whole == 0) {
      return Step::kFail;
    }
    *exponent = {};
    if (k < end) {
      const size_t e = k;
      if (s_[k] != 'e' && s_[k] != 'E') return Step::kFail;
      ++k;
      if (k < end && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (count_digits() == 0 || k != end) return Step::kFail;
      *exponent = std::string_view(s_ + e, end - e);
    }
    *group = std::string_view(s_ + begin, end - begin);
    i_ = end;
    return Step::kOk;
  }

  // The first "')" that starts at or after i_ and before `limit`.
  size_t find_close(size_t limit) const {
    for (size_t k = i_; k < limit;) {
      const void* q = std::memchr(s_ + k, '\'', limit - k);
      if (q == nullptr) return std::string_view::npos;
      k = static_cast<size_t>(static_cast<const char*>(q) - s_);
      if (k + 1 < n_ && s_[k + 1] == ')') return k;
      ++k;
    }
    return std::string_view::npos;
  }

  size_t find_quote(size_t from) const {
    const void* q = std::memchr(s_ + from, '\'', n_ - from);
    return q == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(q) - s_);
  }

 private:
  const char* s_;
  size_t n_;
  size_t i_;
};

#define KV_TRY(expr)                          \
  do {                                        \
    const Step kv_step = (expr);              \
    if (kv_step != Step::kOk) return kv_step; \
  } while (0)

// \((\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\)  and the float variant, anchored at "(".
Step match_property(RowPatterns::Table table, std::string_view line, size_t p,
                    RowPatterns::Match* m) {
  Attempt a(line, p + 1);
  KV_TRY(a.digits(&m->group[1]));
  KV_TRY(a.comma());
  KV_TRY(a.digits(&m->group[2]));
  KV_TRY(a.comma());
  KV_TRY(a.digits(&m->group[3]));
  KV_TRY(a.comma());
  m->group[5] = {};
  if (table == RowPatterns::Table::kFloat) {
    KV_TRY(a.number(&m->group[4], &m->group[5]));
  } else {
    KV_TRY(a.digits(&m->group[4]));
  }
  KV_TRY(a.spaces());
  KV_TRY(a.literal(')'));
  m->group[0] = line.substr(p, a.pos() - p);
  m->end = a.pos();
  return Step::kOk;
}

// \((\d+)\s*,\s*'(.*?)'\s*,\s*(\d+)\s*,\s*'.*?'\) anchored at "(": the lazy name ends at
// the first quote after which the rest matches; the lazy last field at the first "')".
Step match_weenie(std::string_view line, size_t p, RowPatterns::Match* m) {
  Attempt a(line, p + 1);
  KV_TRY(a.digits(&m->group[1]));
  KV_TRY(a.comma());
  KV_TRY(a.literal('\''));
  const size_t name_begin = a.pos();
  size_t close_limit = line.size();  // no "')" starts at or after this
  for (size_t from = name_begin;;) {
    const size_t quote = a.find_quote(from);
    if (quote == std::string_view::npos) return Step::kFail;
    from = quote + 1;
    a.set_pos(quote + 1);
    Step st = a.comma();
    if (st == Step::kOk) st = a.digits(&m->group[3]);
    if (st == Step::kOk) st = a.comma();
    if (st == Step::kOk) st = a.literal('\'');
    if (st == Step::kUndecided) return st;
    if (st == Step::kFail) continue;
    if (a.pos() >= close_limit) continue;
    const size_t close = a.find_close(close_limit);
    if (close == std::string_view::npos) {
      close_limit = a.pos();
      continue;
    }
    m->group[2] = line.substr(name_begin, quote - name_begin);
    m->group[4] = m->group[5] = {};
    m->end = close + 2;
    m->group[0] = line.substr(p, m->end - p);
    return Step::kOk;
  }
}

#undef KV_TRY

}  // namespace

FastFind fast_find(RowPatterns::Table table, std::string_view line, size_t start,
                   RowPatterns::Match* match, size_t* undecided_from) {
  while (start < line.size()) {
    const void* open = std::memchr(line.data() + start, '(', line.size() - start);
    if (open == nullptr) return FastFind::kNoMatch;
    const size_t p = static_cast<size_t>(static_cast<const char*>(open) - line.data());
    const Step st = table == RowPatterns::Table::kWeenie ? match_weenie(line, p, match)
                                                         : match_property(table, line, p, match);
    if (st == Step::kOk) return FastFind::kMatch;
    if (st == Step::kUndecided) {
      *undecided_from = p;
      return FastFind::kUndecided;
    }
    start = p + 1;
  }
  return FastFind::kNoMatch;
}

}  // namespace korvane
