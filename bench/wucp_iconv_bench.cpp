// Code page conversion side by side with glibc's iconv(3), in one run on the
// same inputs: about 50 MB of UTF-8 text with some non-ASCII characters, and
// its CP1252 ("1160") and GB 18030 ("8402") forms. Each direction is timed
// for the library call and for iconv (best of several rounds) and printed
// with the ratio of our time to iconv's; 1.0 or less is the goal. The outputs
// of both are compared first, so a ratio is only printed for equal results.
// Arguments (all optional): megabytes, rounds, one accented word in how many.
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wucp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Deterministic text: words of ASCII letters with, now and then, a word that
// carries accented letters, typographic quotes, a dash or the euro sign.
std::string make_text(size_t size, unsigned every) {
  static const char* const kPlain[] = {"the",   "archive", "stores",   "each",  "file",     "name", "in",
                                       "its",   "header",  "and",      "a",     "checksum", "of",   "content",
                                       "while", "entries", "are",      "read",  "back",     "from", "disk",
                                       "with",  "their",   "original", "dates", "order"};
  static const char* const kAccent[] = {"caf\xC3\xA9",
                                        "na\xC3\xAFve",
                                        "Stra\xC3\x9F"
                                        "e",
                                        "M\xC3\xBCller",
                                        "\xE2\x80\x9Cquoted\xE2\x80\x9D",
                                        "\xE2\x82\xAC"
                                        "12",
                                        "co\xC3\xB6perate",
                                        "se\xC3\xB1or",
                                        "\xE2\x80\x94",
                                        "d\xC3\xA9j\xC3\xA0"};
  std::string s;
  s.reserve(size + 64);
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return (x >> 16) & 0x7FFF;
  };
  int col = 0;
  while (s.size() < size) {
    const char* w = next() % every == 0 ? kAccent[next() % 10] : kPlain[next() % 26];
    s += w;
    col += static_cast<int>(std::strlen(w)) + 1;
    if (col > 72) {
      s += '\n';
      col = 0;
    } else {
      s += next() % 9 == 0 ? ", " : " ";
    }
  }
  return s;
}

bool run_iconv(iconv_t cd, const std::string& in, std::vector<char>& out, size_t* produced) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il) return false;
  *produced = static_cast<size_t>(op - out.data());
  return true;
}

bool run_ours(WucpConverter* cv, const std::string& in, std::vector<char>& out, size_t* produced) {
  char* op = out.data();
  const char* ip = in.data();
  int rc = wucpCConvert(cv, &op, out.data() + out.size(), &ip, in.data() + in.size());
  if (rc || ip != in.data() + in.size()) return false;
  *produced = static_cast<size_t>(op - out.data());
  return true;
}

template <typename F>
double best_seconds(int rounds, F f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

std::string via_iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(in.size() * 4 + 16);
  size_t n = 0;
  if (cd == reinterpret_cast<iconv_t>(-1) || !run_iconv(cd, in, out, &n)) {
    std::fprintf(stderr, "iconv %s -> %s failed\n", from, to);
    std::exit(2);
  }
  iconv_close(cd);
  return std::string(out.data(), n);
}

bool direction(const char* label, const char* from_cp, const char* to_cp, const char* from_cs, const char* to_cs,
               const std::string& in, int rounds) {
  WucpConverter cv{};
  if (wucpCInit(&cv, from_cp, to_cp)) return false;
  cv.ctrl_in = 1;
  cv.ctrl_out = 1;
  if (wucpCPrepare(&cv, 1, 1)) {
    std::fprintf(stderr, "%s: preparation failed\n", label);
    return false;
  }
  iconv_t cd = iconv_open(to_cs, from_cs);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> ours(in.size() * 4 + 16), theirs(in.size() * 4 + 16);
  size_t n_ours = 0, n_theirs = 0;
  if (!run_ours(&cv, in, ours, &n_ours) || !run_iconv(cd, in, theirs, &n_theirs)) {
    std::fprintf(stderr, "%s: conversion failed\n", label);
    return false;
  }
  if (n_ours != n_theirs || std::memcmp(ours.data(), theirs.data(), n_ours)) {
    std::fprintf(stderr, "%s: outputs differ (%zu and %zu bytes)\n", label, n_ours, n_theirs);
    return false;
  }
  double t_ours = best_seconds(rounds, [&] { run_ours(&cv, in, ours, &n_ours); });
  double t_iconv = best_seconds(rounds, [&] { run_iconv(cd, in, theirs, &n_theirs); });
  iconv_close(cd);
  double mb = static_cast<double>(in.size()) / 1e6;
  std::printf("%-22s %8.1f MB  ours %7.1f MB/s  iconv %7.1f MB/s  ratio %.2f\n", label, mb, mb / t_ours, mb / t_iconv,
              t_ours / t_iconv);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 50u * 1000 * 1000;
  int rounds = 5;
  if (argc > 1) size = static_cast<size_t>(std::atol(argv[1])) * 1000 * 1000;
  if (argc > 2) rounds = std::atoi(argv[2]);
  // One word in `every` carries non-ASCII characters (12 by default).
  unsigned every = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 12;
  if (every < 1) every = 1;
  wucpi_startup();
  if (WucpCccState != WUCP_CCC_INITIALIZED) {
    std::fprintf(stderr, "converter cache not initialized\n");
    return 2;
  }
  std::string utf8 = make_text(size, every);
  std::string cp1252 = via_iconv("CP1252", "UTF-8", utf8);
  std::string gb = via_iconv("GB18030", "UTF-8", utf8);
  std::printf("ratio = our time / iconv's time (best of %d rounds)\n", rounds);
  bool ok = direction("UTF-8 -> CP1252", "4110", "1160", "UTF-8", "CP1252", utf8, rounds);
  ok = direction("CP1252 -> UTF-8", "1160", "4110", "CP1252", "UTF-8", cp1252, rounds) && ok;
  ok = direction("UTF-8 -> GB18030", "4110", "8402", "UTF-8", "GB18030", utf8, rounds) && ok;
  ok = direction("GB18030 -> UTF-8", "8402", "4110", "GB18030", "UTF-8", gb, rounds) && ok;
  return ok ? 0 : 1;
}
