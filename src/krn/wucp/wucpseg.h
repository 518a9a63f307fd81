// Built-in code page segments: code point lists, rules and build lists.
#pragma once

#include <cstddef>
#include <cstdint>

struct WucpCp1 {  // one-byte code
  uint32_t u;
  uint8_t code;
  uint8_t pad[3];
};
struct WucpCp2 {  // two-byte code
  uint32_t u;
  uint8_t b1, b2;
  uint8_t pad[2];
};
struct WucpCpN {  // 1 to 4 bytes: value in bits 0-23, length in bits 24-28
  uint32_t ul;
  uint8_t b[4];
};
struct WucpCpL {  // 5 to 126 bytes: value in bits 0-23, length in bits 24-31
  uint32_t ul;
  uint32_t pad;
  const uint8_t* bytes;
};
static_assert(sizeof(WucpCp1) == 8 && sizeof(WucpCp2) == 8 && sizeof(WucpCpN) == 8 && sizeof(WucpCpL) == 16);

struct WucpCodePoints {
  uint32_t count1, count2, countN, countL;
  const WucpCp1* list1;
  const WucpCp2* list2;
  const WucpCpN* listN;
  const WucpCpL* listL;
};

struct WucpRuleSeg {  // header: bits 0-6 kind, 7-11 STRT length, 12-16 BACK length
  uint32_t header;
  char strt[20];
  char back[20];
};

struct WucpBuildRow {  // a segment of a build list; attributes: bits 0-6 order,
  char name[8];        // 7-9 class, bit 10 replace-out, bit 11 replace-in,
  uint32_t attr;       // bit 12 output tables only
};
static_assert(sizeof(WucpBuildRow) == 12);

// A build-list row with this bit is loaded into the output tables only: the
// character sequences a Unicode form writes for a sequence character, whose
// bytes begin with codes the form's rules read as single characters.
constexpr uint32_t WUCP_BUILD_OUTPUT_ONLY = 1u << 12;

enum WucpSegKind { WUCP_SEG_POINTS = 1, WUCP_SEG_RULE = 2, WUCP_SEG_BUILD = 3 };

struct WucpSegRow {
  char name[5];
  int32_t kind;
  const void* segment;
};

// The segment catalogue, ended by a row whose name begins with a blank.
const WucpSegRow* wucp_segments(void);
// First row with the given 5-character name, null when none.
const WucpSegRow* wucp_find_segment(const char name[5]);
