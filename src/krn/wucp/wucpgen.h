// Segments of the standard code pages as tools/wucpgen.py writes them: code
// point lists in a compact text (expanded by wucpdata.cpp on first use),
// build lists and rule segments as they are.
#pragma once

#include <cstdint>

#include "wucpseg.h"

struct WucpGenSegment {
  char name[5];
  int32_t kind;               // WucpSegKind
  const char* points;         // kind 1: the compact list
  const WucpBuildRow* build;  // kind 3
  const WucpRuleSeg* rule;    // kind 2
};

// Ended by a row whose name begins with a blank.
extern const WucpGenSegment wucp_generated_segments[];

// A row of the segment catalogue: the name (up to 5 characters) padded with
// blanks; an empty name gives the blank row that ends a catalogue.
WucpSegRow wucp_segment_row(const char* name, int kind, const void* segment);

// A character sequence that one code of a page stands for (Apple's Hebrew
// and Thai tables, HKSCS), named by its sequence character: a number above
// the pseudo-characters that the page reads and writes like a character,
// that the Unicode forms write as the sequence, and that a converter into
// the page reads from the whole sequence (WucpConverter::compose).
struct WucpGenSequence {
  uint32_t number;
  uint32_t chars[4];  // up to four characters, the rest 0
};

// Ended by a row whose number is 0.
extern const WucpGenSequence wucp_generated_sequences[];

// The sequence that sequence character c stands for, or nullptr.
const WucpGenSequence* wucp_sequence_of(uint32_t c);
