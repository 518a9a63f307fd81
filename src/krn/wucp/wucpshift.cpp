// Shift rule texts and the table of distinct shift sequences.
#include "wucpshift.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucpccc.h"
#include "wucpint.h"

namespace {

// Turns the two text fields of a shift rule into byte sequences and maps each distinct pair to a
// record number in the table reached through wucp_ccc(). wucpdl_find_shift_sequence drives the
// work: it parses the rule, searches the table, and on a miss registers the pair and searches
// again. The parser joins both fields, splits them into words and goes on after a reported error.
// Records are only appended here, never moved or removed, so a number once given keeps naming the
// same pair.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_flag(const std::string& w, int* which) {
  if (w == "unsj" || w == "UNSJ") {
    *which = 1;
    return true;
  }
  if (w == "uneuc" || w == "UNEUC") {
    *which = 2;
    return true;
  }
  return false;
}

// Hexadecimal text to bytes, two digits per byte (a last odd digit is one
// byte); stops at the first character that is no digit. False when more than
// 21 digits are given; then the first 11 bytes are kept.
bool hex_bytes(const std::string& w, unsigned char* out, int* len) {
  // Digits are counted first because a last odd one forms a byte alone: "1B2" gives 1B 02. A word
  // that begins with no digit gives length 0 and still returns true. 21 digits also return true
  // and fill all 11 bytes.
  int digits = 0;
  while (digits < static_cast<int>(w.size()) && hex_digit(w[static_cast<size_t>(digits)]) >= 0) ++digits;
  *len = 0;
  for (int i = 0; i < digits && *len < 11; i += 2) {
    int v = hex_digit(w[static_cast<size_t>(i)]);
    if (i + 1 < digits) v = v * 16 + hex_digit(w[static_cast<size_t>(i + 1)]);
    out[(*len)++] = static_cast<unsigned char>(v);
  }
  return digits <= 21;
}

}  // namespace

int wucpdl_parse_shift_rule(const char name[5], const char* strt, int strt_len, const char* back, int back_len,
                            int* unsj, int* uneuc, WucpShiftSeqs* seqs, char segment[5]) {
  (void)name;
  if (strt_len < 0) strt_len = 0;
  if (back_len < 0) back_len = 0;
  if (strt_len > 20) strt_len = 20;
  if (back_len > 20) back_len = 20;
  std::string joined(strt, static_cast<size_t>(strt_len));
  auto sep = [](char c) { return c == ' ' || c == ','; };
  // A STRT shorter than 20 characters ends its last word, so "0E" and "0F" stay two words. A full
  // STRT may be cut inside a word, and BACK then continues that word without a blank.
  if (strt_len < 20 && strt_len > 0 && back_len > 0 && !sep(strt[strt_len - 1]) && !sep(back[0])) joined += ' ';
  joined.append(back, static_cast<size_t>(back_len));

  std::vector<std::string> words;
  std::string w;
  for (char c : joined) {
    if (sep(c)) {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);

  *unsj = 0;
  *uneuc = 0;
  std::memset(seqs, 0, sizeof *seqs);
  std::memset(segment, ' ', 5);

  char d1[96], d2[48];
  std::snprintf(d1, sizeof d1, "TCPSRULE&ATTR1/2&%d/%d&%*.*s,%*.*s&", strt_len, back_len, strt_len, strt_len, strt,
                back_len, back_len, back);
  std::snprintf(d2, sizeof d2, "%s", joined.c_str());
  int rc = 0;
  auto complain = [&](int location, const char* message) {
    rc = wucp_report(WUCPENOCONV, 'C', wucpdl_id, location, __LINE__, message, "F5L", d1, -1, d2, -1);
  };

  size_t i = 0;
  // A name that is too long is reported, but its first five characters are kept and the other
  // words are still parsed. Without any word the segment stays blank and both lengths stay 0.
  if (i < words.size()) {
    const std::string& n = words[i++];
    if (n.size() > 5) complain(71, "STRT-BACK-rule: segment name too long");
    std::memcpy(segment, n.data(), n.size() < 5 ? n.size() : 5);
  }
  int step = 0;  // 0: shift-out next, 1: shift-in next, 2: done
  for (; i < words.size(); ++i) {
    int which = 0;
    // Flags are accepted before the shift-out and between the two sequences; after the shift-in
    // they count as surplus words. A flag does not advance step.
    if (step < 2 && is_flag(words[i], &which)) {
      if (which == 1)
        *unsj = 1;
      else
        *uneuc = 1;
      if (*unsj && *uneuc) complain(72, "STRT-BACK-rule: Don't un-shift twice");
      continue;
    }
    if (step == 2) {
      complain(73, "STRT-BACK-rule: too many words");
      break;
    }
    bool ok = step == 0 ? hex_bytes(words[i], seqs->out, &seqs->out_len) : hex_bytes(words[i], seqs->in, &seqs->in_len);
    if (!ok) complain(74, "STRT-BACK-rule: sequence too long");
    ++step;
  }
  return rc;
}

int wucpmc__register_shift_sequence(int out_len, const unsigned char* out, int in_len, const unsigned char* in) {
  WucpCccHeader* h = wucp_ccc();
  if (out_len > 10 || in_len > 10 || out_len < 0 || in_len < 0) {
    char d[48];
    std::snprintf(d, sizeof d, "TCPSRULE&CPATTR*&?&%d/%d", out_len, in_len);
    return wucp_report_stop(WUCPEINTERN, 'C', wucpmc_id, 90, __LINE__, "Shift-Out or Shift-In too long", "CPU", d, -1);
  }
  if (h->noof_iso2022 >= 10) {
    char d[48];
    std::snprintf(d, sizeof d, "More than %d distinct STRT/BACK sequences", 10);
    return wucp_report_stop(WUCPETOOLONG, 'C', wucpmc_id, 91, __LINE__,
                            "Too many distinct Shift-Out or Shift-In sequences", "CP6", d, -1);
  }
  // The count doubles as the index of the next free record. Duplicates are not looked for here, so
  // the caller has to search first.
  WucpStrtBack& r = h->strt_back[h->noof_iso2022];
  std::memset(&r, 0, sizeof r);
  r.strt_len = static_cast<uint16_t>(out_len);
  r.back_len = static_cast<uint16_t>(in_len);
  std::memcpy(r.strt, out, static_cast<size_t>(out_len));
  std::memcpy(r.back, in, static_cast<size_t>(in_len));
  ++h->noof_iso2022;
  return 0;
}

int wucpdl_find_shift_sequence(const char name[5], const char* strt, int strt_len, const char* back, int back_len,
                               int* unsj, int* uneuc, WucpShiftSeqs* seqs, char segment[5], int* index) {
  *index = -1;
  // A parse report does not stop the lookup: the sequences read so far are still searched and
  // registered. A nonzero return can therefore come with a valid *index.
  int rc = wucpdl_parse_shift_rule(name, strt, strt_len, back, back_len, unsj, uneuc, seqs, segment);
  WucpCccHeader* h = wucp_ccc();
  auto search = [&]() {
    int n = h->noof_iso2022 > 10 ? 10 : h->noof_iso2022;
    for (int k = 0; k < n; ++k) {
      const WucpStrtBack& r = h->strt_back[k];
      // Comparing the lengths first keeps 0E from matching 0E 0F. Two empty sequences match an
      // empty record.
      if (r.strt_len == seqs->out_len && r.back_len == seqs->in_len &&
          std::memcmp(r.strt, seqs->out, static_cast<size_t>(seqs->out_len)) == 0 &&
          std::memcmp(r.back, seqs->in, static_cast<size_t>(seqs->in_len)) == 0)
        return k;
    }
    return -1;
  };
  *index = search();
  if (*index >= 0) return rc;
  // An 11-byte sequence reaches this call, since registered records hold at most 10 bytes, and is
  // refused there.
  int reg = wucpmc__register_shift_sequence(seqs->out_len, seqs->out, seqs->in_len, seqs->in);
  if (reg) return reg;
  *index = search();
  return rc;
}
