// Method and F1-use names, character lengths by NLS kind and the F1 filter.
#include "wucpf1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <deque>

namespace {

// The position of each string is the method number, so wucpf1_method_name breaks if entries are
// reordered or one is inserted in the middle.
const char* const kMethods[50] = {
    "unknownMeth",    "deactivated",      "direct",         "static",         "tab",
    "l_tab",          "mbconv_tab",       "l_mbconv_tab",   "mbget_tab",      "l_mbget_tab",
    "tab_mbtunnel",   "tab_mbcopy",       "1B_to_1B",       "U2_to_U8",       "U2sw_to_U8",
    "U8_to_U2",       "U8_to_U2sw",       "U4_to_U8",       "U4sw_to_U8",     "U8_to_U4",
    "U8_to_U4sw",     "U6_to_U8",         "U6sw_to_U8",     "U8_to_U6",       "U8_to_U6sw",
    "U2_swap",        "U4_swap",          "mbs16_tab",      "l_mbs16_tab",    "BRUTE_A_U2B",
    "BRUTE_A_U2L",    "BRUTE_U2B_A",      "BRUTE_U2L_A",    "nu16be_get_tab", "l_nu16be_get_tab",
    "nu16le_get_tab", "l_nu16le_get_tab", "ncu16get_tab",   "l_ncu16get_tab", "su16get_tab",
    "l_su16get_tab",  "2022_tab",         "mbconv_2022tab", "tab_i1b",        "tab_i1b_o1b",
    "tab_i1b_o1s",    "tab_o1b",          "tab_o1s",        "A7_to_U6",       "A7_to_U6sw",
};

// Use numbers start at 1, so use 1 is entry 0; wucpf1_useF1_name subtracts one.
const char* const kUses[5] = {"n=not", "o=only", "e=enforce", "t=try", "c=customizable"};

// ---------------------------------------------------------------- F1 data
struct RowDef {
  // Four characters that are copied and compared without a terminator, so every comparison has to
  // give the length 4.
  const char* cp;
  int group, cls;
};
// The position here becomes the position in g_rows. The count 85 is repeated as a literal in the
// loops and as the index of the spare row, so a new row means changing all of them together.
const RowDef kRowDefs[85] = {
    {"0100", 0, 3},  {"0120", 0, 4},  {"0160", 24, 1}, {"0410", 1, 4},  {"0500", 5, 4},  {"0610", 2, 4},
    {"0700", 4, 4},  {"0800", 3, 4},  {"0860", 10, 4}, {"1100", 0, 2},  {"1103", 0, 7},  {"1101", 24, 0},
    {"1127", 0, 6},  {"1150", 0, 2},  {"1151", 0, 7},  {"1160", 0, 5},  {"1180", 26, 2}, {"1401", 1, 2},
    {"1404", 1, 5},  {"1500", 5, 2},  {"1504", 5, 5},  {"1610", 2, 2},  {"1614", 2, 5},  {"1700", 4, 2},
    {"1704", 4, 5},  {"1800", 3, 2},  {"1804", 3, 5},  {"1810", 3, 13}, {"1824", 3, 14}, {"1900", 22, 2},
    {"1904", 22, 5}, {"4110", 24, 0}, {"8000", 6, 2},  {"8004", 6, 5},  {"8300", 8, 2},  {"8304", 8, 5},
    {"8340", 8, 2},  {"8341", 8, 2},  {"8344", 8, 5},  {"8345", 8, 5},  {"8400", 7, 2},  {"8404", 7, 5},
    {"8450", 27, 2}, {"8454", 27, 5}, {"8500", 9, 2},  {"8504", 9, 5},  {"8600", 10, 2}, {"8604", 10, 5},
    {"8700", 23, 2}, {"8704", 23, 5}, {"6100", 12, 2}, {"6110", 0, 2},  {"6112", 0, 2},  {"6113", 0, 7},
    {"6114", 0, 5},  {"6115", 0, 6},  {"6120", 1, 2},  {"6122", 1, 2},  {"6123", 1, 7},  {"6124", 1, 5},
    {"6125", 1, 6},  {"6170", 4, 2},  {"6172", 4, 2},  {"6173", 4, 7},  {"6174", 4, 5},  {"6175", 4, 6},
    {"6180", 6, 2},  {"6200", 17, 2}, {"6230", 15, 2}, {"6240", 14, 2}, {"6250", 16, 2}, {"6280", 6, 2},
    {"6300", 13, 2}, {"6400", 20, 2}, {"6500", 18, 2}, {"6510", 0, 2},  {"6512", 0, 2},  {"6513", 0, 7},
    {"6514", 0, 5},  {"6570", 4, 2},  {"6572", 4, 2},  {"6573", 4, 7},  {"6574", 4, 5},  {"6600", 19, 2},
    {"6700", 21, 2},
};

// One slot more than the built-in pages: slot 85 is the sentinel of the linear search and the row
// handed out for an unknown page.
WucpF1CodePage g_rows[86];
WucpF1SpecialPair g_special[3];
// Indexed by group, source class and target class. The sixteenth column stays 0, so each row reads
// as a string.
char g_matrix[28][15][16];  // cell letters, empty row string when the group has none
bool g_has_matrix[28];
// g_ready covers the rows and matrices, while g_initialised also covers the target rows of the
// special pairs and the environment switch read in wucpf1_init.
bool g_ready, g_initialised;
// -1 means the environment has not been read yet; the first lookup turns it into 0 or 1.
int g_filter_off = -1;

const int kCompatibleFrom24Except = 11;
struct Related {
  // The searches must stop at count, because the unused places in groups are 0 and 0 is itself a
  // real group.
  int count;
  int groups[5];
};
// Lists the groups a combined group can stand for; other groups stand for themselves. Order
// matters, since check_by_lists searches from the end: groups 17 {6, 27, 8, 9} and 14 {6, 27}
// share both 6 and 27, and 27 wins.
Related related(int g) {
  switch (g) {
    case 12:
      return {4, {0, 1, 2, 4}};
    case 13:
      return {2, {6, 0}};
    case 14:
      return {2, {6, 27}};
    case 15:
      return {2, {6, 8}};
    case 16:
      return {2, {6, 9}};
    case 17:
      return {4, {6, 27, 8, 9}};
    case 18:
      return {2, {0, 4}};
    case 19:
      return {2, {6, 10}};
    case 20:
      return {2, {6, 4}};
    case 21:
      return {2, {6, 5}};
    case 26:
      return {2, {0, 25}};
    default:
      return {1, {g}};
  }
}

// The string must have at least 15 letters, one for each target class.
void set_row(int g, int r, const char* s) {
  std::memcpy(g_matrix[g][r], s, 15);
}

// Fills a row with 'M' and puts 'N' where source and target class are equal. The prefix is written
// last, so with "XX" the row number must be 2 or more or the 'N' would be overwritten.
void diag_m(int g, int r, const char* prefix) {
  for (int c = 0; c < 15; ++c) g_matrix[g][r][c] = c == r ? 'N' : 'M';
  if (prefix) std::memcpy(g_matrix[g][r], prefix, std::strlen(prefix));
}

// Later calls overwrite earlier ones: first the rows common to the groups, then a shared pattern
// for similar groups, then single rows that differ. Moving a special row above its pattern would
// lose it.
void build_matrices() {
  std::memset(g_matrix, 0, sizeof g_matrix);
  for (int g = 0; g < 28; ++g) g_has_matrix[g] = !((g >= 12 && g <= 21) || g == 26);
  for (int g = 0; g < 28; ++g) {
    if (!g_has_matrix[g] || g == 24) continue;
    // Read the letters by target class: from class 0, target class 1 is 'T' (filter table) and
    // target class 2 is 'S' (result 0).
    set_row(g, 0, "NTSTTSSSMSMMSSS");
    set_row(g, 1, "TNTSSTTTMTMMMTT");
    for (int r = 8; r <= 12; ++r) diag_m(g, r, nullptr);
  }
  auto group1 = [](int g) {
    set_row(g, 2, "XXNXTTXXMMMMMNT");
    set_row(g, 3, "XXXNXXXXMMMMMXX");
    set_row(g, 4, "XXTXNTXXMMMMMTT");
    set_row(g, 5, "XXTXTNXXMMMMMTN");
    set_row(g, 6, "XXXXXXNXMMMMMXX");
    set_row(g, 7, "XXXXXXXNMMMMMXX");
    set_row(g, 13, "XXNXTTXXMMMMMNT");
    set_row(g, 14, "XXTXTNXXMMMMMTN");
  };
  set_row(0, 2, "XXNTTNTTMMMMMNN");
  set_row(0, 3, "XXTNTTXTMMMMMTT");
  set_row(0, 4, "XXTTNTTTMMMMMTT");
  set_row(0, 5, "XXNTTNTTMMMMMNN");
  set_row(0, 6, "XXTXTTNXMMMMMTT");
  set_row(0, 7, "XXTTTTXNMMMMMTT");
  set_row(0, 13, "XXNTTNTTMMMMMNN");
  set_row(0, 14, "XXNTTNTTMMMMMNN");
  for (int g : {1, 25, 2, 3, 4, 5}) group1(g);
  // Differs from the pattern of group1 just in column 0, where 'X' becomes 'T', so a source of
  // class 5 can reach a target of class 0 through a filter.
  set_row(2, 5, "TXTXTNXXMMMMMTN");
  set_row(2, 14, "TXTXTNXXMMMMMTN");
  set_row(3, 5, "XXTXTNXXMMMMMTT");
  set_row(3, 13, "XXTXTTXXMMMMMNT");
  // These two groups also link class 7 with classes 2, 4 and 13 through a filter, in both
  // directions; that is why column 7 and row 7 change together.
  for (int g : {4, 5}) {
    set_row(g, 2, "XXNXTTXTMMMMMNT");
    set_row(g, 4, "XXTXNTXTMMMMMTT");
    set_row(g, 7, "XXTXTXXNMMMMMTX");
    set_row(g, 13, "XXNXTTXTMMMMMNT");
  }
  // In these groups the classes 2, 5, 13 and 14 convert among each other without a filter, hence
  // one row for all four.
  for (int g : {6, 7, 8, 9, 27}) {
    for (int r : {2, 5, 13, 14}) set_row(g, r, "XXNXXNXXMMMMMNN");
    set_row(g, 3, "XXXNXXXXMMMMMXX");
    set_row(g, 4, "XXXXNXXXMMMMMXX");
    set_row(g, 6, "XXXXXXNXMMMMMXX");
    set_row(g, 7, "XXXXXXXNMMMMMXX");
  }
  for (int r : {2, 5, 13, 14}) set_row(10, r, "XXNXTNXXMMMMMNN");
  set_row(10, 3, "XXXNXXXXMMMMMXX");
  set_row(10, 4, "XXTXNTXXMMMMMTT");
  set_row(10, 6, "XXXXXXNXMMMMMXX");
  set_row(10, 7, "XXXXXXXNMMMMMXX");
  for (int r : {2, 13}) set_row(11, r, "XXNMMMMMMMMMMNM");
  for (int r : {5, 14}) set_row(11, r, "XXMMMNMMMMMMMMN");
  for (int r : {3, 4, 6, 7}) diag_m(11, r, "XX");
  for (int g : {22, 23}) {
    set_row(g, 2, "XXNXXTXXMMMMMNT");
    set_row(g, 3, "XXXNXXXXMMMMMXX");
    set_row(g, 4, "XXXXNXXXMMMMMXX");
    set_row(g, 5, "XXTXXNXXMMMMMTN");
    set_row(g, 6, "XXXXXXNXMMMMMXX");
    set_row(g, 7, "XXXXXXXNMMMMMXX");
    set_row(g, 13, "XXNXXTXXMMMMMNT");
    set_row(g, 14, "XXTXXNXXMMMMMTN");
  }
  // Group 24 was skipped by the common loop, so all 15 of its rows have to be set here. Classes 1,
  // 3 and 4 form one set and 0, 2, 5, 6, 7, 9, 13 and 14 another: 'N' inside a set, 'T' between
  // them.
  set_row(24, 0, "NTNTTNNNMNMMSNN");
  set_row(24, 1, "TNTNNTTTMTMMMTT");
  for (int r : {2, 5, 6, 7, 9, 13, 14}) set_row(24, r, "NTNTTNNNMNMMMNN");
  for (int r : {3, 4}) set_row(24, r, "TNTNNTTTMTMMMTT");
  for (int r : {8, 10, 11, 12}) diag_m(24, r, nullptr);
}

// Writes every field of every row afresh, which also undoes the changes that the environment
// switches made to cls and f1.
void build_rows() {
  for (int i = 0; i < 85; ++i) {
    std::memcpy(g_rows[i].cp, kRowDefs[i].cp, 4);
    g_rows[i].group = kRowDefs[i].group;
    g_rows[i].cls = kRowDefs[i].cls;
    g_rows[i].f1 = 1;
    g_rows[i].special = nullptr;
  }
  std::memcpy(g_rows[85].cp, "init", 4);
  // Group 28 and class 15 lie just outside the matrices, so cell_of answers 0 for this row.
  g_rows[85].group = 28;
  g_rows[85].cls = 15;
  g_rows[85].f1 = 0;
  g_rows[85].special = nullptr;
  const char* from[3] = {"0410", "1401", "1404"};
  static const char* labels[3] = {"t_0410_to_1180", "t_1401_to_1180", "t_1404_to_1180"};
  for (int i = 0; i < 3; ++i) {
    WucpF1SpecialPair& p = g_special[i];
    std::memcpy(p.target, "1180", 4);
    // Stays null until wucpf1_init looks the target up; until then the pair matches no row.
    p.target_row = nullptr;
    // The transliteration tables are code page data that is not built
    // in: a pair without its table is not handled.
    p.cell = {1, labels[i], nullptr};
    p.next = nullptr;
    // Hangs the pair on its source row, where check_by_lists looks before it considers groups and
    // classes.
    for (int r = 0; r < 85; ++r)
      if (!std::memcmp(g_rows[r].cp, from[i], 4)) g_rows[r].special = &p;
  }
  g_ready = true;
}

void ensure_data() {
  if (!g_ready) {
    build_rows();
    build_matrices();
  }
}

// Filter tables composed so far, by label. They follow from the built-in
// page data, so they stay valid for the life of the process.
struct Composed {
  // The composed label takes 35 characters and the terminator, so it fits. It is also the search
  // key of the cache.
  char label[40];
  unsigned char table[256];
};
std::deque<Composed> g_composed;  // a deque: handed-out tables never move

// The filter table of the pair, composed on first use; null when the pair
// has none (one of the pages has no single-byte data, or no cache).
Composed* filter_table(const char s[4], const char t[4]) {
  char label[40];
  // The precision in %4.4s is needed because the page names have no terminator; it stops the read
  // after four characters.
  std::snprintf(label, sizeof label, "t_%4.4s_to_%4.4s cmp 00000000 000000 ", s, t);
  for (Composed& c : g_composed)
    if (!std::strcmp(c.label, label)) return &c;
  Composed c{};
  std::memcpy(c.label, label, sizeof label);
  // A failure is not stored, so the next request for the same pair tries to compose again.
  if (!wucpf1_compose_table(s, t, c.table)) return nullptr;
  // Entries 1 to 255 that are 0 mean the same byte: a composed table
  // never maps another byte to 0, so it reads the same either way.
  for (int i = 1; i < 256; ++i)
    if (!c.table[i]) c.table[i] = static_cast<unsigned char>(i);
  g_composed.push_back(c);
  return &g_composed.back();
}

// Turns a matrix letter into a result code. The base is 0, 32 or 64 and tells how the groups were
// related; a filter adds 17, giving 17, 49 or 81. 'S', 'M' and 'X' give the same code for any
// base. Table and label are written just in the filter case, and either pointer may be null.
int decide(char cell, int base, const char s[4], const char t[4], unsigned char** table, const char** label) {
  switch (cell) {
    case 'N':
      return base;
    case 'S':
      return 0;
    case 'M':
      return 19;
    case 'T': {
      Composed* c = filter_table(s, t);
      if (!c) return 11;
      if (table) *table = c->table;
      if (label) *label = c->label;
      return base + 17;
    }
    default:
      return 11;  // 'X' sorry
  }
}

// The counterpart of decide for special pairs: actions 0, 32, 16 and 1 act like 'N', 'S', 'M' and
// 'T', but the table comes from the cell and is not composed.
int decide_cell(const WucpF1Cell& c, int base, unsigned char** table, const char** label) {
  switch (c.action) {
    case 0:
      return base;
    case 32:
      return 0;
    case 16:
      return 19;
    case 1:
      if (!c.table) return 11;
      if (table) *table = c.table;
      if (label) *label = c.label;
      return base + 17;
    default:
      return 11;
  }
}

// Returns 0 when there is no matrix or an index is out of range, which callers can tell apart from
// the letter 'X'.
char cell_of(int g, int sc, int tc) {
  if (g < 0 || g >= 28 || !g_has_matrix[g] || sc < 0 || sc > 14 || tc < 0 || tc > 14) return 0;
  return g_matrix[g][sc][tc];
}

// The relation is one-way: 24 as source fits group 0, but 0 as source does not fit 24. The caller
// then uses the matrix of the target group.
bool compatible(int sg, int tg) {
  if (sg == 24 && tg >= 0 && tg <= 27 && tg != kCompatibleFrom24Except) return true;
  return (sg == 25 && tg == 1) || (sg == 27 && tg == 7);
}

}  // namespace

const char* wucpf1_method_name(int method) {
  if (method >= 0 && method < 50) return kMethods[method];
  // Shared by all calls with an unknown number, so the next such call overwrites the text a caller
  // still holds.
  static char buf[30];
  std::snprintf(buf, sizeof buf, "unknown(%d)", method);
  return buf;
}

const char* wucpf1_useF1_name(int use) {
  if (use >= 1 && use <= 5) return kUses[use - 1];
  return "?illegal_useF1";
}

// Gives the byte length of the character at t, with n bytes available. The result may exceed n
// when the character is cut off, so callers must compare before they advance. 0 means no length
// could be determined, and a loop that adds the result would stand still on it.
int wucpf1_char_length(const unsigned char* t, int n, int kind) {
  if (n <= 0) return 0;
  unsigned b0 = t[0];
  // Bytes past the end read as 0, so the longer patterns can be tested without a length check for
  // each byte.
  auto b = [&](int i) -> unsigned { return i < n ? t[i] : 0; };
  // Lead bytes 0x81 to 0x9F need a second byte of 0x40 to 0xFC other than 0x7F; otherwise the lead
  // counts as a single byte. 0x81 0x40 gives 2, 0x81 0x7F gives 1.
  auto sjis_l1 = [&]() -> int {
    if (b0 < 0x81 || b0 > 0x9F) return 1;
    if (n == 1) return 2;
    unsigned b1 = t[1];
    return ((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFC)) ? 2 : 1;
  };
  switch (kind) {
    case 1:
      if (b0 < 0xA1 && b0 != 0x8E) return 1;
      if (n == 1) return 0;
      return (t[1] < 0xA1 || t[1] > 0xFE) ? 1 : 2;
    // Takes a whole shifted run as one character. ESC $ B, one double byte and ESC ( J: p goes
    // from 3 to 5, then the closing sequence clears two and p ends at 8. A run cut off at the end
    // can return n + 1.
    case 2: {
      if (b0 >= 0x20) return 1;
      if (n < 3) return 0;
      bool two;
      if (t[1] == '$' && t[2] == 'B')
        two = true;
      else if (t[1] == '(' && t[2] == 'J')
        two = false;
      else
        return 0;
      int p = 3;
      while (two && p < n) {
        if (t[p] >= 0x20) {
          p += 2;
        } else if (b(p + 1) == '$') {
          p += 3;
        } else if (b(p + 1) == '(') {
          if (b(p + 2) == 'J') two = false;
          p += 3;
        } else {
          p += 2;
        }
      }
      return p;
    }
    case 3:
      if (n == 1) return (b0 <= 0x80 || (b0 >= 0xA0 && b0 <= 0xDF)) ? 1 : 2;
      if ((b0 >= 0x81 && b0 <= 0x9F) || b0 >= 0xE0) return (t[1] <= 0x3F || t[1] == 0x7F) ? 1 : 2;
      return 1;
    case 4:
    case 5:
    case 7:
    case 39:
      if (b0 < 0x81) return 1;
      if (n == 1) return 2;
      return t[1] < 0x40 ? 1 : 2;
    case 6:
      if (n == 1) return b0 < 0xA0 ? 1 : 2;
      if (b0 < 0x81) return 1;
      return t[1] < 0x40 ? 1 : 2;
    case 10:
    case 14:
    case 19:
      return 2;
    case 11:
    case 15:
      return 4;
    // Judged by the UTF-8 lead byte alone: 0xE2 gives 3 even if n is 1. Continuation bytes 0x80 to
    // 0xBF and the bytes 0xFE and 0xFF give 0.
    case 12:
      if (b0 <= 0x7F) return 1;
      if (b0 <= 0xBF) return 0;
      if (b0 <= 0xDF) return 2;
      if (b0 <= 0xEF) return 3;
      if (b0 <= 0xF7) return 4;
      if (b0 <= 0xFB) return 5;
      if (b0 <= 0xFD) return 6;
      return 0;
    case 13:
    case 16: {
      bool le = kind == 16;
      // Puts the UTF-16 unit into high and low byte, so the tests below serve both byte orders. A
      // high surrogate gives 4; a low surrogate in first place gives 0.
      unsigned hi = le ? b(1) : b0, lo = le ? b0 : b(1);
      if (hi >= 0xD8 && hi <= 0xDB) return 4;
      if (hi >= 0xDC && hi <= 0xDF) return 0;
      // 0xF8FD takes the next two units along if both have a high byte of 0; 0xF8FC takes one unit
      // whose high byte is 0x25 or 0x26. Otherwise the unit stands alone with length 2.
      if (hi == 0xF8 && lo == 0xFD && n >= 6 && b(le ? 3 : 2) == 0 && b(le ? 5 : 4) == 0) return 6;
      if (hi == 0xF8 && lo == 0xFC && n >= 3 && (b(le ? 3 : 2) == 0x25 || b(le ? 3 : 2) == 0x26)) return 4;
      return 2;
    }
    case 20:
      if (b0 == '#') return 4;
      if (b0 == '@') return 5;
      if (b0 == '^') return 6;
      return 1;
    case 21:
      if (b0 == 0x7B) return 4;
      if (b0 == 0xB5) return 5;
      if (b0 == 0x5F) return 6;
      return 1;
    case 25:
      if (b0 < 0xA1) return 1;
      if (n == 1) return 2;
      return t[1] < 0xA1 ? 1 : 2;
    case 29:
      if (n == 1) return b0 < 0x81 ? 1 : 2;
      if (b0 < 0x81) return 1;
      // A digit as second byte announces the four-byte form of GB18030. 81 30 81 30 gives 4; 81 30
      // 41 30 fails the test and ends as 1, because a digit lies below 0x40.
      if (b0 <= 0xFE && t[1] >= '0' && t[1] <= '9') {
        if (n < 4) return 4;
        if (t[2] >= 0x81 && t[2] <= 0xFE && t[3] >= '0' && t[3] <= '9') return 4;
      }
      return t[1] < 0x40 ? 1 : 2;
    case 30:
      return sjis_l1();
    case 34:
      if (n == 1) return (b0 >= 0xA0 || (b0 >= 0x81 && b0 <= 0x9F)) ? 2 : 1;
      if (b0 >= 0xA0) return t[1] >= 0x40 ? 2 : 1;
      if (b0 >= 0x81 && b0 <= 0x9F) return sjis_l1();
      return 1;
    case 35:
      if (n == 1) return (b0 >= 0xA1 || (b0 >= 0x81 && b0 <= 0x9F)) ? 2 : 1;
      if (b0 >= 0xA1 && t[1] >= 0xA1) return 2;
      return sjis_l1();
    case 36:
      if (n == 1) return (b0 >= 0xA0 || (b0 >= 0x81 && b0 <= 0x9F)) ? 2 : 1;
      if (b0 < 0x81) return 1;
      return t[1] >= 0x40 ? 2 : 1;
    default:
      return 0;
  }
}

// Resolves the special pairs and then applies the switch for page 4110. It runs on the first pair
// check, or again whenever it is called directly.
void wucpf1_init(void) {
  ensure_data();
  for (WucpF1SpecialPair& p : g_special) {
    if (p.cell.table)
      for (int i = 1; i < 256; ++i)
        if (!p.cell.table[i]) p.cell.table[i] = static_cast<unsigned char>(i);
    WucpF1CodePage* row = nullptr;
    g_initialised = true;  // the lookup below must not recurse into the initialisation
    if (wucpf1_lookup_code_page(p.target, &row) == 0)
      p.target_row = row;
    else
      p.target_row = nullptr;
  }
  g_initialised = true;
  const char* stop = std::getenv("NLS_F1_STOP_UTF8");
  // Any value that does not begin with '0' counts, even an empty one. Lookups of 4110 then return
  // 2.
  if (stop && stop[0] != '0')
    for (int i = 0; i < 85; ++i)
      if (!std::memcmp(g_rows[i].cp, "4110", 4)) g_rows[i].f1 = 0;
}

// Returns 0 for a usable page, 1 for an unknown one and 2 for one that is switched off. The row is
// set in all three cases; for an unknown page it is the spare slot, whose name the next lookup
// overwrites.
int wucpf1_lookup_code_page(const char cp[4], WucpF1CodePage** row) {
  ensure_data();
  if (g_filter_off < 0) {
    const char* v = std::getenv("NLS_F1_FILTER_OFF");
    g_filter_off = (v && v[0] && std::strcmp(v, "0") != 0) ? 1 : 0;
  }
  // Must come before the search: the name is now certain to be found, at the latest in slot 85, so
  // the loop needs no bounds check.
  std::memcpy(g_rows[85].cp, cp, 4);
  int i = 0;
  while (std::memcmp(g_rows[i].cp, cp, 4)) ++i;
  WucpF1CodePage* r = &g_rows[i];
  // Changes the stored row itself, so 1810 moves from class 13 to 2 and 1824 from 14 to 5 for
  // later lookups as well. Repeating it does nothing.
  if (g_filter_off && i < 85) {
    if (r->cls == 13)
      r->cls = 2;
    else if (r->cls == 14)
      r->cls = 5;
  }
  if (row) *row = r;
  if (i == 85) return 1;
  return r->f1 == 1 ? 0 : 2;
}

namespace {
// Decides by special pairs, groups and classes. It also fills s and t with the normalised names
// before any return, because wucpf1_check_pair compares them afterwards.
int check_by_lists(const char source[4], const char target[4], unsigned char** table, const char** label,
                   int allow_indirect, char s[4], char t[4]) {
  if (!g_initialised) wucpf1_init();
  std::memcpy(s, source, 4);
  std::memcpy(t, target, 4);
  // Names written in EBCDIC digits are turned into ASCII: 0xF1 + 0x40 is 0x131, cut to 0x31, which
  // is '1'. The first byte decides for all four.
  for (char* cp : {s, t})
    if (static_cast<unsigned char>(cp[0]) >= 0xF0 && static_cast<unsigned char>(cp[0]) <= 0xF9)
      for (int i = 0; i < 4; ++i) cp[i] = static_cast<char>(static_cast<unsigned char>(cp[i]) + 0x40);
  WucpF1CodePage *tr = nullptr, *sr = nullptr;
  int rt = wucpf1_lookup_code_page(t, &tr);
  int rs = wucpf1_lookup_code_page(s, &sr);
  // Packs both lookup results into one code: unknown source 1, unknown target 4, both unknown 5,
  // both switched off 10. The largest value stays below 11, the code for no conversion.
  if (rt || rs) return 4 * rt + rs;
  for (WucpF1SpecialPair* p = sr->special; p; p = p->next)
    if (p->target_row == tr) return decide_cell(p->cell, 0, table, label);
  int sg = sr->group, tg = tr->group, sc = sr->cls, tc = tr->cls;
  auto by_matrix = [&](int g, int base) {
    char c = cell_of(g, sc, tc);
    if (!c) return 11;
    return decide(c, base, s, t, table, label);
  };
  if (sg == 11 || tg == 11) return by_matrix(11, 0);
  // Equal classes must be settled before the matrix is asked, since some groups have none: 6100 to
  // itself would otherwise give 11.
  if (sg == tg) return sc == tc ? 0 : by_matrix(sg, 0);
  if (compatible(sg, tg)) return sc == tc ? 0 : by_matrix(tg, 0);
  if (!allow_indirect) return 16;
  Related rsg = related(sg), rtg = related(tg);
  int middle = -1;
  // Two different plain groups cannot share a member, so the search runs just when one side is a
  // combined group. From 6100 (group 12) to 1401 (group 1) it finds 1, and with equal classes the
  // result is 64.
  if (rsg.count > 1 || (rtg.count > 1 && rsg.count >= 1))
    for (int i = rsg.count - 1; i >= 0 && middle < 0; --i)
      for (int j = rtg.count - 1; j >= 0; --j)
        if (rsg.groups[i] == rtg.groups[j]) {
          middle = rsg.groups[i];
          break;
        }
  int base = middle >= 0 ? 64 : 32;
  if (sc == tc) return base;
  // Without a common group, the page with the lower class supplies the matrix first, and the other
  // one is tried if that gives nothing usable. From 0100 (class 3) to 1401 (class 2), group 1 says
  // 'X', then group 0 says 'T', so the code is 49 if a filter can be composed.
  int g = middle >= 0 ? middle : (sc < tc ? sg : tg);
  char c = cell_of(g, sc, tc);
  if (!c || c == 'X') {
    g = sc > tc ? sg : tg;
    c = cell_of(g, sc, tc);
  }
  if (!c) return 11;
  return decide(c, base, s, t, table, label);
}
}  // namespace

// The caller should read table and label after 17, 49 or 81; with other codes they are left as
// they were.
int wucpf1_check_pair(const char source[4], const char target[4], unsigned char** table, const char** label,
                      int allow_indirect) {
  char s[4], t[4];
  int code = check_by_lists(source, target, table, label, allow_indirect, s, t);
  // The lists answer "copy unchanged" by groups and classes, also between
  // pages of different scripts (ISO 8859-5 to 8859-7 would copy Cyrillic
  // bytes as Greek). The copy stays only where the pages agree on the
  // bytes; else the pair takes its filter table, or no filter at all.
  if ((code == 0 || code == 16 || code == 32 || code == 64) && std::memcmp(s, t, 4) &&
      wucpf1_pages_agree(s, t) == 0) {
    // 16 is no base to which 17 could be added, as the indirect way was not allowed, so no filter
    // is offered.
    if (code == 16) return 11;
    Composed* c = filter_table(s, t);
    if (!c) return 11;
    if (table) *table = c->table;
    if (label) *label = c->label;
    return code + 17;
  }
  return code;
}

// Hashes the label up to the first space, so the tail added by filter_table does not count. The
// prefix, digits and "_to_" each add one hex digit and old ones are shifted out at 32 bits:
// t_0410_to_1180 gives 0x410B1180.
uint32_t wucpf1_label_hash(const char* label) {
  uint32_t h = 0;
  const char* p = label;
  if (p[0] == 't' && p[1] == '_') {
    h = 12;
    p += 2;
  }
  while (*p && *p != ' ') {
    if (!std::strncmp(p, "_to_", 4)) {
      h = h * 16 + 11;
      p += 4;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c >= '0' && c <= '9')
      h = h * 16 + (c - '0');
    else
      h = h * 208 + c * 13u;
  }
  return h;
}

// The next use rebuilds the rows and reads both environment switches again. Filter tables and
// labels handed out earlier from the cache become invalid.
void wucpf1_reset_for_tests(void) {
  g_ready = g_initialised = false;
  g_filter_off = -1;
  g_composed.clear();
}
