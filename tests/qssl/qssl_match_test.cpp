/*
 * Checks the matching of names from certificates against the host a caller wants to reach. A
 * target first goes through QovISSLPrepareTarget, which strips port and trailing dot or refuses
 * it, and only the prepared form is given to QovISSLMatchPattern. The result separates a plain
 * mismatch from a rogue name, one that no certificate should carry.
 */
#include <gtest/gtest.h>

#include <string>

#include "qsslint.h"

namespace {

struct MatchCase {
  // A std::string, because some patterns contain a NUL and need an explicit length:
  // "good.example", the NUL and ".evil.net" make 12 + 1 + 9 = 22.
  std::string pattern;
  const char* target;
  int kind;
};

TEST(QsslMatch, CertificateNamesAgainstTargets) {
  const MatchCase cases[] = {
      {"srv.zone.example", "srv.zone.example:443", QSSL_MATCH_EXACT},
      {"SRV.Zone.EXAMPLE", "srv.zone.example.", QSSL_MATCH_EXACT},
      {"*.zone.example", "a.zone.example", QSSL_MATCH_WILDCARD},
      {"*.zone.example", "zone.example", QSSL_MATCH_NONE},
      {"*.zone.example", "a.b.zone.example", QSSL_MATCH_NONE},
      // A wildcard stands only for a whole left-most label: partial and inner wildcards match nothing.
      {"s*v.zone.example", "srv.zone.example", QSSL_MATCH_NONE},
      {"s*v.zone.example", "sv.zone.example", QSSL_MATCH_NONE},
      {"s*s.zone.example", "s.zone.example", QSSL_MATCH_NONE},
      {"*.example", "a.example", QSSL_MATCH_NONE},
      {"srv.*.example", "srv.zone.example", QSSL_MATCH_NONE},
      {"a.*.zone.example", "a.b.zone.example", QSSL_MATCH_NONE},
      {"*.ZONE.example", "A.zone.EXAMPLE", QSSL_MATCH_WILDCARD},
      // The leading-dot form ("every host below") is no name a certificate may carry.
      {".zone.example", "a.b.zone.example", QSSL_MATCH_ROGUE},
      {".zone.example", "zone.example", QSSL_MATCH_ROGUE},
      // A name holding a NUL is not its first part, nor the whole with the NUL dropped.
      {std::string("good.example\0.evil.net", 22), "good.example", QSSL_MATCH_ROGUE},
      {std::string("good.example\0", 13), "good.example", QSSL_MATCH_ROGUE},
      {std::string("*.example\0.zone.example", 24), "a.example", QSSL_MATCH_ROGUE},
      {"*.*.zone.example", "a.b.zone.example", QSSL_MATCH_ROGUE},
      {"*_x.zone.example", "a_x.zone.example", QSSL_MATCH_ROGUE},
      {"", "a.example", QSSL_MATCH_NONE},
      {"other.example", "srv.example", QSSL_MATCH_NONE},
  };
  for (const MatchCase& c : cases) {
    std::string target;
    ASSERT_EQ(QovISSLPrepareTarget(c.target, &target), 0) << c.target;
    EXPECT_EQ(QovISSLMatchPattern(c.pattern, target), c.kind) << c.pattern << " / " << c.target;
  }
}

TEST(QsslMatch, UnusableTargets) {
  std::string out;
  const std::string long256(256, 'a');
  // These fail for being empty, for an empty label, for having eleven labels, for a non-ASCII
  // byte, for a leading dot, and for holding nothing but a port. Ten labels still pass, as the
  // last check shows.
  const char* bad[] = {"", "a..b", "a.b.c.d.e.f.g.h.i.j.k", "\xc3\xa4.example", ".lead", ":443"};
  for (const char* t : bad) EXPECT_EQ(QovISSLPrepareTarget(t, &out), QSSLERR_BAD_TARGET_NAME) << t;
  EXPECT_EQ(QovISSLPrepareTarget(long256.c_str(), &out), QSSLERR_BAD_TARGET_NAME);
  EXPECT_EQ(QovISSLPrepareTarget(nullptr, &out), QSSLERR_BAD_TARGET_NAME);
  EXPECT_EQ(QovISSLPrepareTarget("a.b.c.d.e.f.g.h.i.j", &out), 0);
  EXPECT_EQ(out, "a.b.c.d.e.f.g.h.i.j");
}

}  // namespace
