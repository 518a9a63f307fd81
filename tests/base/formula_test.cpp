// Formula evaluator: precedence, numbers, every built-in function, failures and deep nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cat.h"
#include "qoveval.h"

namespace {

// Evaluates formula texts and compares the return code, the value and the place where reading
// stopped. EvalText makes one EvalFormula call and packs all three into an Eval, which most tests
// then inspect. Expected values come from hand calculation, the C math library and a python3 run,
// so the evaluator is not judged by itself. Other tests cover rejected texts, nesting too deep for
// the evaluator's stack, and the lexer called directly.
struct Eval {
  int rc;
  double value;
  const char* rest;
};

// The returned rest points into text, so it may be used just as long as the caller's string lives.
// Calls that pass a temporary string read nothing but rc.
Eval EvalText(const char* text) {
  const char* cursor = text;
  // NaN equals nothing, itself included, so a value that was not written fails the comparisons.
  double value = std::nan("");
  int rc = EvalFormula(&cursor, nullptr, &value);
  return {rc, value, cursor};
}

struct ValueCase {
  const char* formula;
  double expected;
};

TEST(Formula, ValuesAndPrecedence) {
  // '^' groups from the right and binds tighter than a leading minus: 2^3^2 is 2^9 = 512 and -2^2
  // is -4. An exponent may have a minus but not a plus: 1e-2 is 0.01, while 1e+3 reads as 1, drops
  // the bare e and adds 3, giving 4.
  const ValueCase cases[] = {
      {"1+2*3", 7},
      {"2^3^2", 512},
      {"-2^2", -4},
      {"8-3-2", 3},
      {"2*3^2", 18},
      {"(1e3)", 1000},
      {"(.5)", 0.5},
      {"(1e+3)", 4},
      {"(2e)", 2},
      {"(1e-2)", 0.01},
      {"(max(1,2)+sqrt(16))", 6},
      {"(abs(-3))", 3},
      {"2^-1", 0.5},
      {"2^-1*3", 1.5},
      {"-2*3", -6},
      {"--3", 3},
      {"(((7)))", 7},
      {"  12 / 4 ", 3},
      {"\t1\t+\t1", 2},
      {"min(3,-4)", -4},
      {"max(2*3,2^3)", 8},
      {"(1/3)", 1.0 / 3},
      {"2^0.5", std::sqrt(2.0)},
      {"1-2+3", 2},
      {"12/2/3", 2},
      {"-(2+3)", -5},
      {"3*-2^2", -12},
  };
  for (const ValueCase& c : cases) {
    Eval e = EvalText(c.formula);
    EXPECT_EQ(e.rc, EVAL_OK) << c.formula;
    EXPECT_DOUBLE_EQ(e.value, c.expected) << c.formula;
  }
}

// Every row of the function table, against the C library's own functions.
TEST(Formula, EveryBuiltInFunction) {
  struct FnCase {
    const char* formula;
    double expected;
  };
  // Both rint cases are halves, which round to the even neighbour: 2.5 to 2 and 3.5 to 4.
  const FnCase cases[] = {
      {"sin(0.5)", std::sin(0.5)},
      {"cos(0.5)", std::cos(0.5)},
      {"tan(0.5)", std::tan(0.5)},
      {"ln(10)", std::log(10.0)},
      {"exp(1.5)", std::exp(1.5)},
      {"sqrt(2)", std::sqrt(2.0)},
      {"rint(2.5)", 2},
      {"rint(3.5)", 4},
      {"ceil(1.2)", 2},
      {"floor(-1.2)", -2},
      {"log2(8)", 3},
      {"log10(1000)", 3},
      {"abs(-3.25)", 3.25},
      {"asin(1)", std::asin(1.0)},
      {"acos(0)", std::acos(0.0)},
      {"atan(1)", std::atan(1.0)},
      {"sinh(1)", std::sinh(1.0)},
      {"cosh(1)", std::cosh(1.0)},
      {"tanh(1)", std::tanh(1.0)},
      {"min(1,2)", 1},
      {"max(1,2)", 2},
  };
  int names = 0;
  // Walks the evaluator's own table, so a function added there without a case here fails. The "("
  // in the comparison stops a name from being covered by a longer one that begins with it.
  for (const EvalFunction& row : EvalFunctionTable) {
    bool covered = false;
    for (const FnCase& c : cases)
      covered = covered || std::string(c.formula).rfind(std::string(row.name) + "(", 0) == 0;
    EXPECT_TRUE(covered) << row.name;
    ++names;
  }
  EXPECT_EQ(names, 20);
  for (const FnCase& c : cases) {
    Eval e = EvalText(c.formula);
    ASSERT_EQ(e.rc, EVAL_OK) << c.formula;
    // The tolerance is relative above 1 and a fixed 1e-12 below, so results near 0 don't demand an
    // exact match.
    EXPECT_NEAR(e.value, c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected))) << c.formula;
  }
  EXPECT_NEAR(EvalText("(asin(1))").value, 1.5708, 1e-4);
  EXPECT_NEAR(EvalText("(atan(1))").value, 0.7854, 1e-4);
}

TEST(Formula, FunctionNamesAreExactAndCaseSensitive) {
  EXPECT_NE(EvalFindFunction("sqrt"), nullptr);
  EXPECT_EQ(EvalFindFunction("SQRT"), nullptr);
  EXPECT_EQ(EvalFindFunction("sqr"), nullptr);
  EXPECT_EQ(EvalFindFunction("min")->arguments, 2);
  EXPECT_EQ(EvalFindFunction("ln")->arguments, 1);
}

TEST(Formula, Failures) {
  // A wrong number of arguments is a syntax error too, as in sqrt(1,2), min(1) and max(1,2,3). So
  // are a comma outside a function call, a function without parentheses and a $(...) reference.
  const char* syntax[] = {"(foo(1))", "(1 2)",     "(1+)",   "(",         ")",    "(1))",
                          "sqrt 4",   "sqrt(1,2)", "min(1)", "1,2",       "(1;)", "$(PHYS_MEMSIZE)*2",
                          "(2*x)",    "(.)",       "1 # 2",  "max(1,2,3)"};
  for (const char* text : syntax) {
    Eval e = EvalText(text);
    EXPECT_EQ(e.rc, EVAL_SYNTAX) << text;
  }
  std::string longName(254, 'a');
  EXPECT_EQ(EvalText(("(" + longName + "(1))").c_str()).rc, EVAL_SYNTAX);
  // 256 ones make about 1.1e255, which a double can hold, so it is the length of the number that
  // is refused, not its size.
  std::string longNumber(256, '1');
  EXPECT_EQ(EvalText(longNumber.c_str()).rc, EVAL_SYNTAX);
}

// Division by zero and domain errors are IEEE results, not failures: the caller judges them.
TEST(Formula, NonFiniteResultsAreNoFailure) {
  Eval inf = EvalText("(1/0)");
  EXPECT_EQ(inf.rc, EVAL_OK);
  EXPECT_TRUE(std::isinf(inf.value));
  Eval nan = EvalText("(0/0)");
  EXPECT_EQ(nan.rc, EVAL_OK);
  EXPECT_TRUE(std::isnan(nan.value));
  EXPECT_TRUE(std::isnan(EvalText("sqrt(-1)").value));
  EXPECT_TRUE(std::isinf(EvalText("ln(0)").value));
}

// A text without any formula must end, not wait for ever for a line that never comes.
TEST(Formula, EmptyTextFailsInsteadOfLooping) {
  EXPECT_EQ(EvalText("").rc, EVAL_SYNTAX);
  EXPECT_EQ(EvalText("   \t ").rc, EVAL_SYNTAX);
  EXPECT_EQ(EvalText("\n\n").rc, EVAL_SYNTAX);
}

TEST(Formula, LinesEndAFormulaAndEmptyLinesAreSkipped) {
  Eval e = EvalText("\n\n 1+1\n3*3");
  EXPECT_EQ(e.rc, EVAL_OK);
  EXPECT_EQ(e.value, 2);
  // The newline that ends the formula is consumed, so the cursor is ready for the next call.
  EXPECT_STREQ(e.rest, "3*3");
  // The sum is not continued on the next line: the newline after "+" ends the formula and makes it
  // incomplete.
  Eval bad = EvalText("1+\n5");
  EXPECT_EQ(bad.rc, EVAL_SYNTAX);
  EXPECT_STREQ(bad.rest, "5");  // the error consumed its line only
}

TEST(Formula, DeepNestingEndsWithStackFailure) {
  std::string shallow = qovtest::Cat(std::string(1000, '('), "1", std::string(1000, ')'));
  Eval ok = EvalText(shallow.c_str());
  EXPECT_EQ(ok.rc, EVAL_OK);
  EXPECT_EQ(ok.value, 1);
  std::string deep = qovtest::Cat(std::string(20000, '('), "1", std::string(20000, ')'));
  EXPECT_EQ(EvalText(deep.c_str()).rc, EVAL_STACK);
  std::string powers;
  // Because '^' groups from the right, no power can be computed until the last operand is read.
  // The 12000 pending ones pile up as open parentheses do.
  for (int i = 0; i < 12000; ++i) powers += "1^";
  powers += "1";
  EXPECT_EQ(EvalText(powers.c_str()).rc, EVAL_STACK);
}

TEST(Formula, LexerTokens) {
  EvalTokenValue v;
  // 12.5e1 is 125. Function names give FUNC1 or FUNC2 by their number of arguments, and '+' and
  // '?' come back as their own character codes.
  const char* text = " 12.5e1 sqrt min + $(X) ? ";
  const char* cursor = text;
  EXPECT_EQ(EvalLex(&v, &cursor), EVAL_TOK_NUMBER);
  EXPECT_EQ(v.number, 125);
  EXPECT_EQ(EvalLex(&v, &cursor), EVAL_TOK_FUNC1);
  EXPECT_STREQ(v.function->name, "sqrt");
  EXPECT_EQ(EvalLex(&v, &cursor), EVAL_TOK_FUNC2);
  EXPECT_EQ(EvalLex(&v, &cursor), '+');
  EXPECT_EQ(EvalLex(&v, &cursor), EVAL_TOK_ERROR);
  // The next token is '?', so the whole of "$(X)" was consumed as a single error token.
  EXPECT_EQ(EvalLex(&v, &cursor), '?');
  EXPECT_EQ(EvalLex(&v, &cursor), EVAL_TOK_END);
  // Reading at the end does not move past the terminator, so asking again is allowed.
  EXPECT_EQ(EvalLex(&v, &cursor), EVAL_TOK_END);  // and again, at the end
  EXPECT_EQ(*cursor, '\0');
}

// python3 as an independent judge of the arithmetic (same precedence: -2**2 == -4, right-assoc **).
TEST(Formula, AgreesWithPython) {
  const char* formulas[] = {"1+2*3-4/5",
                            "2^3^2",
                            "-2^2+3",
                            "(1.5+2.25)*(3-7)/2",
                            "2^-1^2",
                            "sqrt(2)*exp(1)-ln(3)",
                            "max(1,min(5,3))^2",
                            "sin(1)^2+cos(1)^2",
                            "log10(2)*-3"};
  // One interpreter run for the whole table: one line per formula.
  std::string script = "from math import *\nln=log\n";
  for (const char* formula : formulas) {
    std::string expr;
    // Python writes powers as "**", since its '^' is a bitwise operator. The other operators and
    // the function names carry over, with ln defined in the script's second line.
    for (const char* c = formula; *c != 0; ++c) expr += *c == '^' ? std::string("**") : std::string(1, *c);
    // float() gives whole results the same form as the others, and repr prints enough digits to
    // read back the same double.
    script += "print(repr(float(" + expr + ")))\n";
  }
  // The script stands in single quotes for the shell, so no formula in the table may contain one.
  std::string cmd = "python3 -c '" + script + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  for (const char* formula : formulas) {
    char line[128] = {0};
    // popen succeeds even when python3 can't be started, as it just launches a shell; a missing or
    // failing interpreter shows up here as a missing line.
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr) << formula;
    double expected = std::strtod(line, nullptr);
    Eval e = EvalText(formula);
    ASSERT_EQ(e.rc, EVAL_OK) << formula;
    EXPECT_NEAR(e.value, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << formula;
  }
  pclose(pipe);
}

}  // namespace
