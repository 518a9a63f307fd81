// qoveval.h: the formula evaluator: arithmetic formulas over numbers and built-in functions, in double
// precision.
//
// Grammar, precedence from low to high: "+" "-" (left), "*" "/" (left), unary minus, "^" (right);
// parentheses; functions of one argument f(x) and of two arguments f(x,y). The end of the text and a
// line feed both end a formula. Division by zero follows IEEE arithmetic (an infinity or not-a-number,
// no error): the caller decides what a non-finite result means.
#ifndef QOVEVAL_H
#define QOVEVAL_H

#include <cstddef>

// Results of EvalFormula.
inline constexpr int EVAL_OK = 0;
inline constexpr int EVAL_SYNTAX = 1;  // syntax error, unknown function, unresolved reference, no formula
inline constexpr int EVAL_STACK = 2;   // nested deeper than the parser stack allows

// Parser stack: 200 entries to start with, doubled on demand up to this many.
inline constexpr int EVAL_STACK_INITIAL = 200;
inline constexpr int EVAL_STACK_MAX = 10000;

// Tokens of EvalLex besides the operator characters "+-*/^(),", which are their own token.
inline constexpr int EVAL_TOK_END = '\n';
inline constexpr int EVAL_TOK_NUMBER = 258;
inline constexpr int EVAL_TOK_FUNC1 = 259;
inline constexpr int EVAL_TOK_FUNC2 = 260;
inline constexpr int EVAL_TOK_ERROR = 261;

// One row of the function table.
struct EvalFunction {
  const char* name;
  int arguments;  // 1 or 2
  double (*function1)(double);
  double (*function2)(double, double);
  double constant;  // carried, unused
};

inline constexpr int EVAL_FUNCTION_COUNT = 20;
extern const EvalFunction EvalFunctionTable[EVAL_FUNCTION_COUNT];

// Value of a token: the number, or the function's row.
struct EvalTokenValue {
  double number = 0;
  const EvalFunction* function = nullptr;
};

// Evaluates the formula at *cursor and advances the cursor past it (past its ending line feed, or to
// the end of the text). `unused` is not looked at. 0 with *result set; 1 or 2 on failure (nothing
// printed). Empty lines before the formula are skipped; a text that holds no formula at all gives 1.
int EvalFormula(const char** cursor, void* unused, double* result);

// The next token at *cursor; the cursor moves past it (it stays at the end of the text, where every
// call answers EVAL_TOK_END).
int EvalLex(EvalTokenValue* value, const char** cursor);

// Reads one number at `text`: digits, optionally a point and digits, optionally "E"/"e", an optional
// "-" and digits (at most 255 characters). *end is set past what was read. 0 with *value set, or -1
// when the text read is no number. Independent of the locale: a point is always the decimal point.
int EvalScanNumber(const char* text, const char** end, double* value);

// The row of that name (exact, case-sensitive), or null.
const EvalFunction* EvalFindFunction(const char* name);

#endif  // QOVEVAL_H
