// Code page loading and the rule interpreter.
#pragma once

#include <cstdint>

#include "wucpccc.h"
#include "wucpseg.h"

extern unsigned char wucpdl_table_read;

// Load types name the slot a load fills: bit 4 (16) the output side (slots
// 4 to 7), the low four bits the variant, 5, 6, 9 or 10 for slot 0 to 3 of
// the side. Every other type names no slot: -1, and a load of it is refused.
int wucpdl_slot_of_load_type(int load_type);
// The load type that fills slot 0 to 7.
int wucpdl_load_type_of_slot(int slot);

int wucpdl_load_code_page(int load_type, WucpCpRow* row);
int wucpdl_load_input_variant(WucpCpRow* row, int source_slot, int target_slot, int filter);
int wucpdl_load_output_variant(WucpCpRow* row, int source_slot, int target_slot, int filter);
int wucpdl_read_code_page(int load_type, WucpCpRow* row, int32_t t1, int32_t t2, int filter, int cow);
int wucpdl_load_from_F5(int load_type, WucpCpRow* row, int32_t t1, int32_t t2, int filter, int cow);
int wucpdl_load_segment(int load_type, WucpCpRow* row, const char name[5], int32_t t1, int32_t t2, int filter, int cls,
                        int replace_out, int replace_in, int depth, int cow);
int wucpdl_load_code_points(int load_type, WucpCpRow* row, const WucpCodePoints* seg, const char* name, int32_t t1,
                            int32_t t2, int filter, int replace_out, int replace_in, int cow);
int wucpdl_read_flat_file(const char id[4]);

// Segment lookup: the extra rows set for tests first, then the built-in
// catalogue.
const WucpSegRow* wucpdl_find_segment(const char name[5]);
// Extra segment rows searched before the built-in ones, ended by a row whose
// name begins with a blank; null for none (tests build small pages with it).
void wucpdl_set_extra_segments(const WucpSegRow* rows);

// Shift sequences (numbers 0 to 9 of the STRT/BACK table) entered into an
// input slot: bit i set when sequence i is active there; the slot's root is
// then a state table (entry 0 the unshifted state, entry i + 1 the state of
// sequence i).
uint16_t wucpdl_slot_shifts(const WucpCpRow* row, int slot);
void wucpdl_set_slot_shifts(WucpCpRow* row, int slot, uint16_t bits);

int wucpdl_interpret_rule(int kind, int load_type, WucpCpRow* row, const char name[5], int32_t t1, int32_t t2,
                          int filter, int replace_out, int replace_in, int depth, int cow, const char* strt,
                          int strt_len, const char* back, int back_len);
// The shift-rule part of a rule segment (kinds 2, 58, 73); any other kind is
// handed to wucpdl_interpret_rule.
int wucpeor__enter_out_rule(int kind, int load_type, WucpCpRow* row, const char name[5], int32_t t1, int32_t t2,
                            int filter, int replace_out, int replace_in, int depth, int cow, const char* strt,
                            int strt_len, const char* back, int back_len);
// Enter the escape sequences of all active sequences (bits) into every shift
// state of an input slot whose root is the state table `root`: input rule 71
// with the state the sequence leads to.
int wucpdl_enter_shift_sequences(int active, int32_t root, int replace_in, int cow);
// Range records of rule 68: the record number, or a code (negative) when
// the record cannot be had.
int prepareXMLRule(const char* strt, int strt_len, const char* back, int back_len, uint32_t lowest, uint32_t highest,
                   int count, const unsigned char* start, const unsigned char* low, const unsigned char* high);
