// Built-in data of the algorithmic code pages: ISO 8859-1 ("1100"),
// US-ASCII ("1101") and the Unicode forms ("4100" to "4105", "4110").
// Their code point lists follow from the standards by formula, so they are
// computed once here; the standard pages' lists come as generated source
// in a compact text, expanded the first time a load looks the segment up.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "wucpgen.h"
#include "wucpseg.h"

namespace {

struct Points {
  std::vector<WucpCp1> l1;
  std::vector<WucpCp2> l2;
  std::vector<WucpCpN> lN;
  WucpCodePoints seg{};
  void finish() {
    seg = {static_cast<uint32_t>(l1.size()),
           static_cast<uint32_t>(l2.size()),
           static_cast<uint32_t>(lN.size()),
           0,
           l1.data(),
           l2.data(),
           lN.data(),
           nullptr};
  }
};

bool is_control(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Latin-1 printable characters (class 1) and the C0/C1 controls (class 2).
Points latin1(bool controls, uint32_t last) {
  Points p;
  for (uint32_t c = 0; c <= last; ++c)
    if (is_control(c) == controls) p.l1.push_back({c, static_cast<uint8_t>(c), {}});
  p.finish();
  return p;
}

// The controls of the Unicode forms, written in that form.
Points unicode_controls(int form) {
  Points p;
  for (uint32_t c = 0; c <= 0x9F; ++c) {
    if (!is_control(c)) continue;
    WucpCpN e{};
    switch (form) {
      case 12:  // UTF-8
        if (c < 0x80) {
          e.ul = c | (1u << 24);
          e.b[0] = static_cast<uint8_t>(c);
        } else {
          e.ul = c | (2u << 24);
          e.b[0] = 0xC2;
          e.b[1] = static_cast<uint8_t>(c);
        }
        break;
      case 10:
      case 13:  // 16 bits, high byte first
        e.ul = c | (2u << 24);
        e.b[1] = static_cast<uint8_t>(c);
        break;
      case 14:
      case 16:  // 16 bits, low byte first
        e.ul = c | (2u << 24);
        e.b[0] = static_cast<uint8_t>(c);
        break;
      case 11:
        e.ul = c | (4u << 24);
        e.b[3] = static_cast<uint8_t>(c);
        break;
      case 15:
        e.ul = c | (4u << 24);
        e.b[0] = static_cast<uint8_t>(c);
        break;
    }
    p.lN.push_back(e);
  }
  p.finish();
  return p;
}

// The sequence characters of the generated pages written in a Unicode form
// (the numbers of the control segments above): a code of up to four bytes in
// listN, a longer one in listL.
struct Sequences {
  std::vector<WucpCpN> lN;
  std::vector<WucpCpL> lL;
  std::deque<std::string> bytes;  // stable: listL points into them
  WucpCodePoints seg{};
};

void put_unit(std::string* s, uint32_t v, int size, bool high_first) {
  for (int i = 0; i < size; ++i) {
    int shift = high_first ? 8 * (size - 1 - i) : 8 * i;
    *s += static_cast<char>((v >> shift) & 0xFF);
  }
}

}  // namespace

const WucpGenSequence* wucp_sequence_of(uint32_t c) {
  for (const WucpGenSequence* g = wucp_generated_sequences; g->number; ++g)
    if (g->number == c) return g;
  return nullptr;
}

namespace {

Sequences sequences(int form) {
  Sequences q;
  for (const WucpGenSequence* g = wucp_generated_sequences; g->number; ++g) {
    std::string s;
    for (uint32_t c : g->chars) {
      if (!c) break;
      switch (form) {
        case 12:
          if (c < 0x80)
            s += static_cast<char>(c);
          else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
          } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
          } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
          }
          break;
        case 10:
        case 13:
        case 14:
        case 16:
          // The sequences hold characters of the Basic Multilingual
          // Plane only (the generator checks), so UCS-2 serves as well.
          put_unit(&s, c, 2, form == 10 || form == 13);
          break;
        case 11:
        case 15:
          put_unit(&s, c, 4, form == 11);
          break;
      }
    }
    if (s.size() <= 4) {
      WucpCpN e{(g->number & 0xFFFFFF) | (static_cast<uint32_t>(s.size()) << 24), {}};
      std::memcpy(e.b, s.data(), s.size());
      q.lN.push_back(e);
    } else {
      q.bytes.push_back(s);
      q.lL.push_back({(g->number & 0xFFFFFF) | (static_cast<uint32_t>(s.size()) << 24), 0,
                      reinterpret_cast<const uint8_t*>(q.bytes.back().data())});
    }
  }
  q.seg = {
      0,           0,          static_cast<uint32_t>(q.lN.size()), static_cast<uint32_t>(q.lL.size()), nullptr, nullptr,
      q.lN.data(), q.lL.data()};
  return q;
}

// A generated code point list: the compact text of tools/wucpgen.py, read
// into list1 (one-byte codes), list2 (two-byte codes) and listN (the longer
// codes, e.g. GB 18030's four-byte codes) on first use. A code is its bytes
// read as one big-endian number.
struct Generated {
  const char* text;
  bool done = false;
  Points p;
  void expand() {
    if (done) return;
    done = true;
    static signed char digit[128];
    static bool ready = false;
    if (!ready) {
      // The 90 digits: '!' to '~' without '"', '\\' and '?'.
      std::memset(digit, -1, sizeof digit);
      int n = 0;
      for (int ch = 0x21; ch < 0x7F && n < 90; ++ch)
        if (ch != '"' && ch != '\\' && ch != '?') digit[ch] = static_cast<signed char>(n++);
      ready = true;
    }
    const char* q = text;
    auto next = [&q](uint64_t* v) -> bool {
      uint64_t value = 0, mul = 1;
      for (; *q && mul <= (uint64_t{1} << 40); ++q) {
        int k = digit[static_cast<unsigned char>(*q) & 0x7F];
        if (k < 0) return false;
        if (k >= 45) {
          value += static_cast<uint64_t>(k - 45) * mul;
          mul *= 45;
        } else {
          *v = value + static_cast<uint64_t>(k) * mul;
          ++q;
          return true;
        }
      }
      return false;
    };
    int64_t code = -1, c = -1;
    uint64_t gap, len, z;
    while (next(&gap) && next(&len)) {
      code += static_cast<int64_t>(gap) + 1;
      for (uint64_t k = 0; k <= len && next(&z); ++k) {
        c += ((z & 1) ? -static_cast<int64_t>((z + 1) / 2) : static_cast<int64_t>(z / 2)) + 1;
        uint32_t u = static_cast<uint32_t>(c), at = static_cast<uint32_t>(code + static_cast<int64_t>(k));
        if (at < 0x100) {
          p.l1.push_back({u, static_cast<uint8_t>(at), {}});
        } else if (at < 0x10000) {
          p.l2.push_back({u, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), {}});
        } else {
          uint32_t n = at < 0x1000000 ? 3 : 4;
          WucpCpN e{(u & 0xFFFFFF) | (n << 24), {}};
          for (uint32_t i = 0; i < n; ++i) e.b[i] = static_cast<uint8_t>(at >> (8 * (n - 1 - i)));
          p.lN.push_back(e);
        }
      }
      code += static_cast<int64_t>(len);
    }
    p.finish();
  }
};

WucpRuleSeg rule(int kind) {
  return WucpRuleSeg{static_cast<uint32_t>(kind), {}, {}};
}

constexpr uint32_t kClass2 = 2u << 7;
constexpr uint32_t kReplaceIn = 1u << 11;
constexpr uint32_t kOutputOnly = WUCP_BUILD_OUTPUT_ONLY;

WucpBuildRow row(const char* name, uint32_t attr) {
  WucpBuildRow r{};
  // A fixed-width label, padded with NULs and not ended by one when it fills the field.
  std::memcpy(r.name, name, std::min(std::strlen(name), sizeof r.name));
  r.attr = attr;
  return r;
}

// The build list of a Unicode form, ended by an empty row. The control
// segments carry replace-in: their two-byte forms sit below a rule entry of
// the lead; so do the pseudo-characters, whose text forms begin like other
// characters.
using UnicodeRows = std::array<WucpBuildRow, 5>;
UnicodeRows unicode_rows(const char* form, const char* controls, const char* sequences, const char* pseudo) {
  return {row(form, 1), row(controls, 2 | kClass2 | kReplaceIn), row(sequences, 3 | kOutputOnly),
          row(pseudo, 4 | kReplaceIn), row("", 0)};
}

struct Data {
  Points iso1 = latin1(false, 0xFF), ctl1 = latin1(true, 0xFF);
  Points ascii = latin1(false, 0x7F), ctla = latin1(true, 0x7F);
  Points ctl8 = unicode_controls(12), ctl2b = unicode_controls(10), ctl2l = unicode_controls(14),
         ctl4b = unicode_controls(11), ctl4l = unicode_controls(15);
  // Pseudo-characters in their text form (the introducer U+F8FD and two
  // name characters) in each Unicode form; only the table variants that
  // allow control codes in the output carry them.
  WucpRuleSeg iu8 = rule(55), iu16b = rule(53), iu16l = rule(54), iu32b = rule(56), iu32l = rule(57);
  WucpRuleSeg uc8 = rule(12), ucs2b = rule(10), ucs2l = rule(14), uc16b = rule(13), uc16l = rule(16), uc32b = rule(11),
              uc32l = rule(15);
  // Build lists, each ended by an empty row.
  WucpBuildRow b1100[3] = {row("ISO1", 1), row("CTL1", 2 | kClass2), row("", 0)};
  WucpBuildRow b1101[3] = {row("ASCII", 1), row("CTLA", 2 | kClass2), row("", 0)};
  // Each Unicode form: its rule, its control codes, the sequence characters
  // (written only: reading, the form's rule gives the sequence's characters
  // one by one) and its pseudo-characters.
  UnicodeRows b4110 = unicode_rows("UC8", "CTLU8", "SEQU8", "IU8"),
      b4100 = unicode_rows("UCS2B", "CTL2B", "SEQ2B", "IU16B"),
      b4101 = unicode_rows("UCS2L", "CTL2L", "SEQ2L", "IU16L"),
      b4102 = unicode_rows("UC16B", "CTL2B", "SEQ2B", "IU16B"),
      b4103 = unicode_rows("UC16L", "CTL2L", "SEQ2L", "IU16L"),
      b4104 = unicode_rows("UC32B", "CTL4B", "SEQ4B", "IU32B"),
      b4105 = unicode_rows("UC32L", "CTL4L", "SEQ4L", "IU32L");
  Sequences seq8 = sequences(12), seq2b = sequences(10), seq2l = sequences(14), seq4b = sequences(11),
            seq4l = sequences(15);
  std::vector<WucpSegRow> rows;
  std::deque<Generated> generated;  // stable addresses: the rows point at them
  Data() {
    auto add = [&](const char* name, int kind, const void* seg) { rows.push_back(wucp_segment_row(name, kind, seg)); };
    add("1100T", WUCP_SEG_BUILD, b1100);
    add("1101T", WUCP_SEG_BUILD, b1101);
    add("4100T", WUCP_SEG_BUILD, b4100.data());
    add("4101T", WUCP_SEG_BUILD, b4101.data());
    add("4102T", WUCP_SEG_BUILD, b4102.data());
    add("4103T", WUCP_SEG_BUILD, b4103.data());
    add("4104T", WUCP_SEG_BUILD, b4104.data());
    add("4105T", WUCP_SEG_BUILD, b4105.data());
    add("4110T", WUCP_SEG_BUILD, b4110.data());
    add("ISO1", WUCP_SEG_POINTS, &iso1.seg);
    add("CTL1", WUCP_SEG_POINTS, &ctl1.seg);
    add("ASCII", WUCP_SEG_POINTS, &ascii.seg);
    add("CTLA", WUCP_SEG_POINTS, &ctla.seg);
    add("CTLU8", WUCP_SEG_POINTS, &ctl8.seg);
    add("CTL2B", WUCP_SEG_POINTS, &ctl2b.seg);
    add("CTL2L", WUCP_SEG_POINTS, &ctl2l.seg);
    add("CTL4B", WUCP_SEG_POINTS, &ctl4b.seg);
    add("CTL4L", WUCP_SEG_POINTS, &ctl4l.seg);
    add("SEQU8", WUCP_SEG_POINTS, &seq8.seg);
    add("SEQ2B", WUCP_SEG_POINTS, &seq2b.seg);
    add("SEQ2L", WUCP_SEG_POINTS, &seq2l.seg);
    add("SEQ4B", WUCP_SEG_POINTS, &seq4b.seg);
    add("SEQ4L", WUCP_SEG_POINTS, &seq4l.seg);
    add("UC8", WUCP_SEG_RULE, &uc8);
    add("IU8", WUCP_SEG_RULE, &iu8);
    add("IU16B", WUCP_SEG_RULE, &iu16b);
    add("IU16L", WUCP_SEG_RULE, &iu16l);
    add("IU32B", WUCP_SEG_RULE, &iu32b);
    add("IU32L", WUCP_SEG_RULE, &iu32l);
    add("UCS2B", WUCP_SEG_RULE, &ucs2b);
    add("UCS2L", WUCP_SEG_RULE, &ucs2l);
    add("UC16B", WUCP_SEG_RULE, &uc16b);
    add("UC16L", WUCP_SEG_RULE, &uc16l);
    add("UC32B", WUCP_SEG_RULE, &uc32b);
    add("UC32L", WUCP_SEG_RULE, &uc32l);
    for (const WucpGenSegment* g = wucp_generated_segments; g->name[0] != ' '; ++g) {
      const void* seg = g->rule;
      if (g->kind == WUCP_SEG_BUILD) seg = g->build;
      if (g->kind == WUCP_SEG_POINTS) {
        generated.emplace_back();
        generated.back().text = g->points;
        seg = &generated.back();
      }
      WucpSegRow r{};
      std::memcpy(r.name, g->name, 5);
      r.kind = g->kind;
      r.segment = seg;
      rows.push_back(r);
    }
    rows.push_back(wucp_segment_row("", 0, nullptr));
  }
};

Data& data() {
  static Data d;
  return d;
}

// The row of a generated list points at its Generated record until the
// list is expanded; then at the expanded descriptor.
WucpSegRow& ready(WucpSegRow& r) {
  Data& d = data();
  if (r.kind == WUCP_SEG_POINTS)
    for (Generated& g : d.generated)
      if (r.segment == &g) {
        g.expand();
        r.segment = &g.p.seg;
        break;
      }
  return r;
}

}  // namespace

WucpSegRow wucp_segment_row(const char* name, int kind, const void* segment) {
  WucpSegRow r{};
  std::memset(r.name, ' ', 5);
  size_t n = std::strlen(name);
  std::memcpy(r.name, name, n < 5 ? n : 5);
  r.kind = kind;
  r.segment = segment;
  return r;
}

const WucpSegRow* wucp_segments(void) {
  Data& d = data();
  for (WucpSegRow& r : d.rows) ready(r);
  return d.rows.data();
}

const WucpSegRow* wucp_find_segment(const char name[5]) {
  for (WucpSegRow& r : data().rows) {
    if (r.name[0] == ' ') break;
    if (!std::memcmp(r.name, name, 5)) return &ready(r);
  }
  return nullptr;
}
