// Code page loading and the rule interpreter.
#pragma once

#include <cstdint>

#include "wucpccc.h"
#include "wucpseg.h"

extern unsigned char wucpdl_table_read;

int wucpdl_load_code_page(int load_type, WucpCpRow *row);
int wucpdl_load_input_variant(WucpCpRow *row, int source_slot, int target_slot, int filter);
int wucpdl_load_output_variant(WucpCpRow *row, int source_slot, int target_slot, int filter);
int wucpdl_read_code_page(int load_type, WucpCpRow *row, int32_t t1, int32_t t2, int filter, int cow);
int wucpdl_load_from_F5(int load_type, WucpCpRow *row, int32_t t1, int32_t t2, int filter, int cow);
int wucpdl_load_segment(int load_type, WucpCpRow *row, const char name[5], int32_t t1, int32_t t2, int filter, int cls,
                        int replace_out, int replace_in, int depth, int cow);
int wucpdl_load_code_points(int load_type, WucpCpRow *row, const WucpCodePoints *seg, const char *name, int32_t t1,
                            int32_t t2, int filter, int replace_out, int replace_in, int cow);
int wucpdl_read_flat_file(const char id[4]);

int wucpdl_interpret_rule(int kind, int load_type, WucpCpRow *row, const char name[5], int32_t t1, int32_t t2,
                          int filter, int replace_out, int replace_in, int depth, int cow, const char *strt,
                          int strt_len, const char *back, int back_len);
// Range records of rule 68: the record number, or a code (negative) when
// the record cannot be had.
int prepareXMLRule(const char *strt, int strt_len, const char *back, int back_len, uint32_t lowest, uint32_t highest,
                   int count, const unsigned char *start, const unsigned char *low, const unsigned char *high);
