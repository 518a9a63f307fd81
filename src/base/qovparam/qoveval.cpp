// qoveval.cpp: the formula evaluator.
//
// An operator-precedence parser with explicit stacks (values and pending operators) instead of native
// recursion, so a deeply nested formula ends with EVAL_STACK rather than exhausting the thread's stack.
// The two stacks together may hold EVAL_STACK_MAX entries; they start at EVAL_STACK_INITIAL and double.
#include "qoveval.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the text of one formula into a double in a single pass from left to right. EvalFormula
// starts a fresh parser whose loop pulls tokens from EvalLex, which hands digits to
// EvalScanNumber, looks words up in the function table and moves the caller's cursor. Numbers go
// on a value stack; operators and opening markers wait on a second stack until a later token shows
// that they can be applied. A flag telling whether an operand is due separates unary from binary
// minus and rejects misplaced tokens, so an operator finds its operands when it is applied.
double EvalLog2(double x) {
  return std::log(x) / std::log(2.0);
}
// The comparison is false when either argument is not-a-number, and then b is returned:
// EvalMin(NaN, 1) is 1, while EvalMin(1, NaN) is NaN. EvalMax follows the same pattern.
double EvalMin(double a, double b) {
  return a < b ? a : b;
}
double EvalMax(double a, double b) {
  return a > b ? a : b;
}
double EvalSin(double x) {
  return std::sin(x);
}
double EvalCos(double x) {
  return std::cos(x);
}
double EvalTan(double x) {
  return std::tan(x);
}
double EvalLn(double x) {
  return std::log(x);
}
double EvalExp(double x) {
  return std::exp(x);
}
double EvalSqrt(double x) {
  return std::sqrt(x);
}
double EvalRint(double x) {
  return std::rint(x);
}
double EvalCeil(double x) {
  return std::ceil(x);
}
double EvalFloor(double x) {
  return std::floor(x);
}
double EvalLog10(double x) {
  return std::log10(x);
}
double EvalAbs(double x) {
  return std::fabs(x);
}
double EvalAsin(double x) {
  return std::asin(x);
}
double EvalAcos(double x) {
  return std::acos(x);
}
double EvalAtan(double x) {
  return std::atan(x);
}
double EvalSinh(double x) {
  return std::sinh(x);
}
double EvalCosh(double x) {
  return std::cosh(x);
}
double EvalTanh(double x) {
  return std::tanh(x);
}

constexpr size_t kMaxNameChars = 253;
constexpr size_t kMaxNumberChars = 255;

}  // namespace

// The argument count decides which pointer may be called: rows with 1 fill function1, rows with 2
// fill function2, and the other pointer is null. EvalLex turns the count into the token kind, so
// count and pointer must agree. The search is linear, so the order of rows is free.
const EvalFunction EvalFunctionTable[EVAL_FUNCTION_COUNT] = {
    {"sin", 1, EvalSin, nullptr, 0},   {"cos", 1, EvalCos, nullptr, 0},     {"tan", 1, EvalTan, nullptr, 0},
    {"ln", 1, EvalLn, nullptr, 0},     {"exp", 1, EvalExp, nullptr, 0},     {"sqrt", 1, EvalSqrt, nullptr, 0},
    {"rint", 1, EvalRint, nullptr, 0}, {"ceil", 1, EvalCeil, nullptr, 0},   {"floor", 1, EvalFloor, nullptr, 0},
    {"log2", 1, EvalLog2, nullptr, 0}, {"log10", 1, EvalLog10, nullptr, 0}, {"abs", 1, EvalAbs, nullptr, 0},
    {"asin", 1, EvalAsin, nullptr, 0}, {"acos", 1, EvalAcos, nullptr, 0},   {"atan", 1, EvalAtan, nullptr, 0},
    {"sinh", 1, EvalSinh, nullptr, 0}, {"cosh", 1, EvalCosh, nullptr, 0},   {"tanh", 1, EvalTanh, nullptr, 0},
    {"min", 2, nullptr, EvalMin, 0},   {"max", 2, nullptr, EvalMax, 0},
};

const EvalFunction* EvalFindFunction(const char* name) {
  if (name == nullptr) return nullptr;
  for (const EvalFunction& row : EvalFunctionTable) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// Scans by hand first, then converts exactly the scanned span, so the cursor movement does not
// depend on what the conversion accepts. For "1.5e-3*2" the scan stops at "*", six characters in,
// and the value is 0.0015.
int EvalScanNumber(const char* text, const char** end, double* value) {
  const char* p = text;
  auto digits = [&p] {
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  };
  digits();
  if (*p == '.') {
    ++p;
    digits();
  }
  if (*p == 'E' || *p == 'e') {
    ++p;
    // Only a minus is taken here. A plus sign ends the number and is left for the next token.
    if (*p == '-') ++p;
    digits();
  }
  *end = p;
  size_t length = static_cast<size_t>(p - text);
  // *end is already set at this point, so EvalLex can move past a rejected number as well.
  if (length == 0 || length > kMaxNumberChars) return -1;
  // The conversion reads the longest number it can from what was scanned; "1e" reads as 1 and the
  // scanned "e" is passed over, as "1e-" is.
  double number = 0;
  auto [stop, error] = std::from_chars(text, p, number, std::chars_format::general);
  if (error != std::errc() || stop == text) {
    // On a range error from_chars leaves number unchanged, so strtod supplies the limit value:
    // "1e999" becomes infinity and "1e-999" becomes 0. Both count as numbers, not as failures. A
    // lone "." has no digits, leaves stop at text and ends in -1.
    if (error == std::errc::result_out_of_range && stop != text) {
      *value = std::strtod(std::string(text, static_cast<size_t>(stop - text)).c_str(), nullptr);
      return 0;
    }
    return -1;
  }
  *value = number;
  return 0;
}

int EvalLex(EvalTokenValue* value, const char** cursor) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  // The cursor stays on the terminator, so repeated calls keep answering the end token and cannot
  // run past the text.
  if (*p == '\0') {
    *cursor = p;
    return EVAL_TOK_END;
  }
  unsigned char c = static_cast<unsigned char>(*p);
  if (std::isdigit(c) || c == '.') {
    const char* end = p;
    int rc = EvalScanNumber(p, &end, &value->number);
    *cursor = end;
    return rc == 0 ? EVAL_TOK_NUMBER : EVAL_TOK_ERROR;
  }
  if (std::isalpha(c) || c == '$') {
    const char* start = p;
    if (c == '$') {
      // A reference that nobody resolved: it is looked up like a name, which never matches.
      ++p;
      if (*p != '(') {
        *cursor = p;
        return EVAL_TOK_ERROR;
      }
      const char* close = std::strchr(p, ')');
      // Without a closing parenthesis the rest of the text is given up, and the next call reports
      // the end.
      if (close == nullptr) {
        *cursor = p + std::strlen(p);
        return EVAL_TOK_ERROR;
      }
      p = close + 1;
    } else {
      while (std::isalnum(static_cast<unsigned char>(*p))) ++p;
    }
    *cursor = p;
    size_t length = static_cast<size_t>(p - start);
    // The length is tested before the copy because the name buffer holds 253 characters and a
    // terminator.
    if (length > kMaxNameChars) return EVAL_TOK_ERROR;
    char name[kMaxNameChars + 1];
    std::memcpy(name, start, length);
    name[length] = '\0';
    const EvalFunction* row = EvalFindFunction(name);
    if (row == nullptr) return EVAL_TOK_ERROR;
    value->function = row;
    return row->arguments == 2 ? EVAL_TOK_FUNC2 : EVAL_TOK_FUNC1;
  }
  *cursor = p + 1;
  // A line feed also leaves here, and since EVAL_TOK_END is '\n' it is the end token, but with the
  // cursor moved past it. The unsigned value is at most 255, below the named tokens that start at
  // 258.
  return c;
}

namespace {

// Pending entries of the operator stack.
enum class Pending : char { Open, Func1, Func2, Func2Comma, Add, Sub, Mul, Div, Pow, Neg };

// The function is set for function markers only and is null for operators and plain parentheses.
struct OpEntry {
  Pending kind;
  const EvalFunction* function;
};

// Pow ranks above Neg, so -2^2 is -(2^2) = -4. In 2^-1 the minus arrives where an operand is due
// and is pushed without applying anything; the end then applies Neg before Pow, which gives 0.5.
int Precedence(Pending kind) {
  switch (kind) {
    case Pending::Add:
    case Pending::Sub:
      return 1;
    case Pending::Mul:
    case Pending::Div:
      return 2;
    case Pending::Neg:
      return 3;
    case Pending::Pow:
      return 4;
    default:
      return 0;  // markers are never applied by precedence
  }
}

// Serves one formula: Run does not clear the stacks, so each evaluation needs a new object.
class FormulaParser {
 public:
  // 0, 1 or 2 as EvalFormula.
  int Run(const char** cursor, double* result);

 private:
  bool Push(OpEntry entry) {
    if (!Room()) return false;
    ops_.push_back(entry);
    return true;
  }
  bool PushValue(double v) {
    if (!Room()) return false;
    values_.push_back(v);
    return true;
  }
  // Makes room for one more entry, counting both stacks together. The capacity goes 200, 400, 800
  // and so on to 6400, then 10000, as the doubled 12800 is capped. With 10000 entries held it
  // answers false, and Run returns EVAL_STACK.
  bool Room() {
    size_t used = ops_.size() + values_.size();
    if (used < capacity_) return true;
    if (capacity_ >= static_cast<size_t>(EVAL_STACK_MAX)) return false;
    capacity_ = std::min<size_t>(capacity_ * 2, EVAL_STACK_MAX);
    ops_.reserve(capacity_);
    values_.reserve(capacity_);
    return true;
  }
  // Applies the operator on top of the operator stack to the values.
  void ApplyTop();
  bool IsOperator(Pending kind) const { return Precedence(kind) != 0; }

  std::vector<OpEntry> ops_;
  std::vector<double> values_;
  size_t capacity_ = EVAL_STACK_INITIAL;
};

// Needs an operator on top, one value for Neg and two for the others. Run calls it only after a
// complete operand, which guarantees them. The right operand is popped and the result overwrites
// the left one in place.
void FormulaParser::ApplyTop() {
  Pending kind = ops_.back().kind;
  ops_.pop_back();
  if (kind == Pending::Neg) {
    values_.back() = -values_.back();
    return;
  }
  double right = values_.back();
  values_.pop_back();
  double& left = values_.back();
  switch (kind) {
    case Pending::Add:
      left = left + right;
      break;
    case Pending::Sub:
      left = left - right;
      break;
    case Pending::Mul:
      left = left * right;
      break;
    case Pending::Div:
      left = left / right;
      break;
    case Pending::Pow:
      left = std::pow(left, right);
      break;
    default:
      break;
  }
}

int FormulaParser::Run(const char** cursor, double* result) {
  ops_.reserve(capacity_);
  values_.reserve(capacity_);
  bool wantOperand = true;
  bool lineEmpty = true;
  EvalTokenValue tv;
  for (;;) {
    const char* before = *cursor;
    int token = EvalLex(&tv, cursor);
    // Tells the end of the text from a line feed, which share one token. A line feed leaves the
    // cursor just after '\n', the terminator does not. Comparing with before comes first, so
    // (*cursor)[-1] is read only when the cursor has moved.
    bool atTextEnd = token == EVAL_TOK_END && **cursor == '\0' && (*cursor == before || (*cursor)[-1] != '\n');
    if (token == EVAL_TOK_END && lineEmpty) {
      // An empty line is passed over; the end of the text with no formula at all is a failure (waiting
      // for another line there would never end).
      if (atTextEnd) return EVAL_SYNTAX;
      continue;
    }
    lineEmpty = false;
    bool syntaxError = false;
    if (wantOperand) {
      switch (token) {
        case EVAL_TOK_NUMBER:
          if (!PushValue(tv.number)) return EVAL_STACK;
          wantOperand = false;
          break;
        case '-':
          if (!Push({Pending::Neg, nullptr})) return EVAL_STACK;
          break;
        case '(':
          if (!Push({Pending::Open, nullptr})) return EVAL_STACK;
          break;
        case EVAL_TOK_FUNC1:
        case EVAL_TOK_FUNC2: {
          const EvalFunction* row = tv.function;
          EvalTokenValue open;
          // The parenthesis is consumed with the name, so the function marker stands for both and
          // no Open entry is pushed.
          if (EvalLex(&open, cursor) != '(') {
            syntaxError = true;
            break;
          }
          if (!Push({token == EVAL_TOK_FUNC1 ? Pending::Func1 : Pending::Func2, row})) return EVAL_STACK;
          break;
        }
        default:
          syntaxError = true;
          break;
      }
    } else {
      // Open doubles as "no binary operator", since no token maps to it here.
      Pending binary = Pending::Open;
      switch (token) {
        case '+':
          binary = Pending::Add;
          break;
        case '-':
          binary = Pending::Sub;
          break;
        case '*':
          binary = Pending::Mul;
          break;
        case '/':
          binary = Pending::Div;
          break;
        case '^':
          binary = Pending::Pow;
          break;
        default:
          break;
      }
      if (binary != Pending::Open) {
        int prec = Precedence(binary);
        bool rightAssoc = binary == Pending::Pow;
        // Applies waiting operators that bind tighter, or equally if left-associative. In 8-3-2
        // the second minus applies the first, giving 5 and then 3; in 2^3^2 nothing is applied
        // early, giving 2^9 = 512. Markers stop the loop, so a group never reaches outside its
        // parenthesis.
        while (!ops_.empty() && IsOperator(ops_.back().kind) &&
               (Precedence(ops_.back().kind) > prec || (!rightAssoc && Precedence(ops_.back().kind) == prec))) {
          ApplyTop();
        }
        if (!Push({binary, nullptr})) return EVAL_STACK;
        wantOperand = true;
      } else if (token == ')' || token == ',') {
        while (!ops_.empty() && IsOperator(ops_.back().kind)) ApplyTop();
        if (ops_.empty()) {
          syntaxError = true;
        } else if (token == ',') {
          // Changing the kind records that the first argument is complete. A second comma then
          // finds Func2Comma and fails, as in min(1,2,3), while min(1) still shows Func2 at its
          // closing parenthesis and fails there.
          if (ops_.back().kind == Pending::Func2) {
            ops_.back().kind = Pending::Func2Comma;
            wantOperand = true;
          } else {
            syntaxError = true;
          }
        } else {
          OpEntry marker = ops_.back();
          ops_.pop_back();
          if (marker.kind == Pending::Open) {
            // the inner value stays
          } else if (marker.kind == Pending::Func1) {
            values_.back() = marker.function->function1(values_.back());
          } else if (marker.kind == Pending::Func2Comma) {
            // The second argument was pushed last, so it comes off first. wantOperand stays false
            // after a closing parenthesis because the group is now a finished operand.
            double second = values_.back();
            values_.pop_back();
            values_.back() = marker.function->function2(values_.back(), second);
          } else {
            syntaxError = true;
          }
        }
      } else if (token == EVAL_TOK_END) {
        while (!ops_.empty() && IsOperator(ops_.back().kind)) ApplyTop();
        // An entry still waiting here is a parenthesis or function that was never closed.
        if (!ops_.empty() || values_.size() != 1) return EVAL_SYNTAX;
        *result = values_.back();
        return EVAL_OK;
      } else {
        syntaxError = true;
      }
    }
    // If the failing token was itself the line's end, as in "1+", the loop below does not run and
    // the following line is left for the next call.
    if (syntaxError) {
      // Recovery as the grammar's error rule: drop everything up to the end of the line.
      while (token != EVAL_TOK_END) token = EvalLex(&tv, cursor);
      return EVAL_SYNTAX;
    }
  }
}

}  // namespace

int EvalFormula(const char** cursor, void* unused, double* result) {
  (void)unused;
  // Here, as on later failures, *result is left untouched.
  if (cursor == nullptr || *cursor == nullptr || result == nullptr) return EVAL_SYNTAX;
  FormulaParser parser;
  return parser.Run(cursor, result);
}
