// Converter objects and their preparation, the conversion engine with the
// table methods, and the output of single characters.
#include "wucpc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "wucpf1.h"
#include "wucpjis.h"
#include "wucpload.h"
#include "wucpml.h"
#include "wucpuni.h"

namespace {

int32_t g_mbc_copy = 2;
// The table method's shortcuts for runs of ASCII and for common characters
// (switched off by tests that compare with the plain table walk).
bool g_quick_paths = true;
int32_t g_partner_kind = 0;
// Start of the output of the conversion call in progress (null outside one).
char *g_out_start = nullptr;

// ----------------------------------------------------------------- helpers
bool same4(const char *a, const char *b) { return std::memcmp(a, b, 4) == 0; }

int report_c(int code, int location, int line, const char *msg, const char *key, const char *d1 = nullptr, int l1 = 0,
             const char *d2 = nullptr, int l2 = 0)
{
    return wucp_report_stop(code, 'C', wucpc_id, location, line, msg, key, d1, l1, d2, l2);
}

const char *kind_name(int k)
{
    switch (k) {
    case 0: return "NLS_not"; case 1: return "NLS_EUC"; case 2: return "NLS_JIS"; case 3: return "NLS_shiftJIS";
    case 4: return "NLS_tradiCh"; case 5: return "NLS_GBK_Ch"; case 6: return "NLS_corea"; case 7: return "NLS_HK_PUA_Ch";
    case 8: return "NLS_HK_U31_Ch"; case 10: return "NLS_UCS_2h"; case 11: return "NLS_UCS_4h"; case 12: return "NLS_UTF_8";
    case 13: return "NLS_UTF_16h"; case 14: return "NLS_UCS_2l"; case 15: return "NLS_UCS_4l"; case 16: return "NLS_UTF_16l";
    case 19: return "NLS_QOV16"; case 20: return "NLS_GOF_A"; case 21: return "NLS_GOF_E"; case 25: return "NLS_2312_80_Ch";
    case 29: return "NLS_18030_Ch"; case 30: return "NLS_shiftJIS_L1"; case 34: return "NLS_tradiCh+sJIS_L1";
    case 35: return "NLS_simplCh+sJIS_L1"; case 36: return "NLS_corea+sJIS_L1"; case 39: return "NLS_AsianUni";
    default: {
        static char buf[24];
        std::snprintf(buf, sizeof buf, "unknown(%d)", k);
        return buf;
    }
    }
}

// ---------------------------------------------------------- method matrix
const int kKinds[26] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 19, 20, 21, 25, 29, 30, 34, 35, 36, 39};
const char *const kMatrix[26] = {
    "T T T T T T T T L U U U Ab U U Al T T T T L T T T T T",
    "M C C B B B B B L l l T l l l l Y B B B L B B B B B",
    "M C C c B B B B L l l l l l l l Y c c B L c c c c c",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "L L L L L L L L L L L L L L L L L L L L L L L L L L",
    "O T T O O O O O L D O 14 D S2 O S2 O T T O L O O O O O",
    "O T T O O O O O L O D 18 O O S4 O O T T O L O O O O O",
    "V T T O O O O O L 16 20 D 24 15 19 23 T ! ! O L O O O O X",
    "N T T N N N N N N P P 22 D P P S2 N G G N L N N N N N",
    "O T T O O O O O L S2 O 13 S2 D O D O T T O L O O O O O",
    "O T T O O O O O L O S4 17 O O D O O T T O L O O O O O",
    "N T T N N N N N N N N 21 S2 N N D N G G N L N N N N N",
    "T C C C C C C C L T T Q T T T T d C C C L C C C C C",
    "M C C B B B B B L l l - l l l l Y B B B L B B B B B",
    "M C C B B B B B L l l - l l l l Y B B B L B B B B B",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "L L L L L L L L L L L L L L L L L L L L L L L L L L",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "M m m K K K K H L J J J J J J J Y K K K L K K K K K",
};

int kind_index(int k)
{
    for (int i = 0; i < 26; ++i)
        if (kKinds[i] == k) return i;
    return -1;
}

// The rule token of the matrix cell, "" when outside.
std::string_view cell(int w, int v)
{
    int r = kind_index(w), c = kind_index(v);
    if (r < 0 || c < 0) return "!";
    const char *p = kMatrix[r];
    for (int i = 0; i < c; ++i) {
        while (*p && *p != ' ') ++p;
        if (*p) ++p;
    }
    const char *e = p;
    while (*e && *e != ' ') ++e;
    return std::string_view(p, static_cast<size_t>(e - p));
}

int find_row(const char cp[4], WucpCpRow **row);
uint8_t ascii_run_of(const WucpConverter *cv);

int utf16_table_method(const WucpConverter *cv, int w, bool l_form)
{
    int m;
    if (cv->ctrl_in == 1) m = cv->ctrl_out ? 39 : (w == 13 ? 33 : 35);
    else if (cv->ctrl_in == 0 && cv->ctrl_out == 0) m = 37;
    else m = 39;
    return l_form ? m + 1 : m;
}

// Which side asks for the variant of its code page for the language.
struct VariantWish {
    bool input = false, output = false;
};

void clear_variant(WucpConverter *cv, bool input)
{
    if (input) {
        cv->in_variant_active = 0;
        std::memcpy(cv->in_variant_cp, "0000", 4);
    } else {
        cv->out_variant_active = 0;
        std::memcpy(cv->out_variant_cp, "0000", 4);
    }
}

// Returns 0 or a report's answer; sets the method and says which variants
// the rule asks for.
int choose_method(WucpConverter *cv, VariantWish *wish)
{
    int w = cv->in_kind, v = cv->out_kind;
    bool li = cv->in_long, lo = cv->out_long, same_sub = cv->in_minor == cv->out_minor, shortcuts = !cv->no_shortcuts;
    std::string_view t = cell(w, v);
    auto set_lang = [&] { cv->lang_kind = w; };
    // "the output variant is cleared and the language-dependent kind set to w"
    auto lang_out_cleared = [&] {
        clear_variant(cv, false);
        set_lang();
    };
    int m = 0;
    if (t == "T") m = 4;
    else if (t == "B") m = li ? 5 : 4;
    else if (t == "l") m = 5;
    else if (t == "C") m = li ? 7 : 6;
    else if (t == "c") m = 6;
    else if (t == "m") m = 7;
    else if (t == "M") m = 10;
    else if (t == "Y") m = 11;
    else if (t == "E") m = li ? 7 : ((w != v || !same_sub) ? 6 : 11);
    else if (t == "W") m = lo ? 6 : (li ? 5 : 4);
    else if (t == "L") {
        if (lo) { m = 5; wish->output = true; }
        else if (li) { m = 5; lang_out_cleared(); wish->input = true; }
        else m = 4;
    }
    else if (t == "U") { m = li ? 5 : 4; lang_out_cleared(); wish->input = li; }
    else if (t == "Ab" || t == "Al") {
        WucpCpRow *in_row = nullptr;
        find_row(cv->in_variant_active ? cv->in_variant_cp : cv->source_cp, &in_row);
        bool ascii = in_row && (in_row->flags & 0x1000u) != 0 && cv->ctrl_in == 1;
        if (ascii) m = t == "Ab" ? 49 : 48;
        else { m = li ? 5 : 4; lang_out_cleared(); wish->input = li; }
    }
    else if (t == "S") { m = li ? 5 : 4; wish->input = li; }
    else if (t == "O") { m = lo ? 5 : 4; wish->output = lo; }
    else if (t == "V") { m = lo ? 5 : 4; wish->output = lo; clear_variant(cv, true); set_lang(); }
    else if (t == "X") { m = 5; wish->output = lo; }
    else if (t == "D") m = (same_sub && shortcuts) ? 2 : 4;
    else if (t == "S2") m = (same_sub && shortcuts) ? 25 : 4;
    else if (t == "S4") m = (same_sub && shortcuts) ? 26 : 4;
    else if (t == "N") { m = cv->in_minor ? (lo ? 9 : 8) : utf16_table_method(cv, w, lo); wish->output = lo; }
    else if (t == "P") m = cv->in_minor ? 8 : utf16_table_method(cv, w, false);
    else if (t == "G") m = cv->in_minor ? 8 : utf16_table_method(cv, w, false);
    else if (t == "Q") m = li ? 28 : 27;
    else if (t == "d") m = 2;
    else if (t == "K") { m = 6; lang_out_cleared(); }
    else if (t == "H") { m = 7; lang_out_cleared(); wish->input = li; }
    else if (t == "J") { m = 5; lang_out_cleared(); wish->input = li; }
    else if (t == "-") m = 0;
    else if (t[0] >= '0' && t[0] <= '9') m = same_sub ? std::atoi(std::string(t).c_str()) : 4;
    else {
        char msg[96], d[96];
        std::snprintf(msg, sizeof msg, "code page '%4.4s'->'%4.4s' unsupported pair %s->%s", cv->source_cp, cv->target_cp,
                      kind_name(w), kind_name(v));
        std::snprintf(d, sizeof d, "%4.4s&%4.4s&%s&%s&", cv->source_cp, cv->target_cp, kind_name(w), kind_name(v));
        return report_c(WUCPENOCONV, 30, __LINE__, msg, "CPR", d, -1);
    }
    // The direct Unicode methods need the same sub-kind and no ban on shortcuts.
    if (m >= 13 && m <= 24 && !shortcuts) m = 4;
    // ISO-2022 input: the table walk starts in the table of the shift state.
    if (cv->state & 0x3FFu) {
        if (m == 4 || m == 5) {
            m = 41;
        } else if (m == 6) {
            m = 42;
        } else if ((m >= 7 && m <= 11) || m == 27 || m == 28) {
            char msg[128], d[96];
            std::snprintf(msg, sizeof msg, "'%4.4s'->'%4.4s': %s->%s cannot combine %s with ISO-2022", cv->source_cp,
                          cv->target_cp, kind_name(w), kind_name(v), wucpf1_method_name(m));
            std::snprintf(d, sizeof d, "%4.4s&%4.4s&%s&%s&", cv->source_cp, cv->target_cp, kind_name(w), kind_name(v));
            return report_c(WUCPENOCONV, 33, __LINE__, msg, "CPR", d, -1);
        }
    }
    cv->method = m;
    return 0;
}

// ---------------------------------------------------- prepared converters
struct MemoryEntry {
    unsigned char key[16];
    WucpConverter conv;
    long uses;
};
std::vector<MemoryEntry> g_memory;
int g_memory_capacity = -1;

void converter_key(unsigned char key[16], const WucpConverter *cv, const WucpCccHeader *h)
{
    std::memset(key, 0, 16);
    for (int i = 0; i < 8; ++i) {
        char ch = i < 4 ? cv->source_cp[i] : cv->target_cp[i - 4];
        int d = (ch >= '0' && ch <= '9') ? ch - '0' : 15;
        key[i / 2] |= static_cast<unsigned char>(d << ((i % 2) ? 0 : 4));
    }
    key[4] = static_cast<unsigned char>((cv->subst & 1) | ((cv->one_copy & 1) << 1) | ((cv->single_subst & 1) << 2) |
                                        ((cv->no_shortcuts & 1) << 3) | ((cv->ctrl_in & 1) << 4) |
                                        ((cv->ctrl_out & 1) << 5) | ((cv->subst2 & 1) << 6));
    key[5] = static_cast<unsigned char>((cv->input_mode & 15) | ((cv->padding_mode & 15) << 4));
    key[6] = static_cast<unsigned char>((cv->use_f1 & 15) | ((cv->output_mode & 15) << 4));
    std::memcpy(key + 8, &cv->subst_char, 4);
    int32_t gen = h ? h->reorg_version : cv->generation;
    std::memcpy(key + 12, &gen, 4);
    key[7] = static_cast<unsigned char>(cv->lang_key);
}

// ------------------------------------------------------ loading one side
int find_row(const char cp[4], WucpCpRow **row)
{
    WucpCpRow *rows = wucp_rows();
    int lo = 0, hi = wucp_ccc()->noof_cp - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = std::memcmp(rows[mid].id, cp, 4);
        if (c == 0) {
            *row = &rows[mid];
            return 0;
        }
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    *row = nullptr;
    return -1;
}

int unit_of(const WucpCpRow *r)
{
    switch (r->nls_kind) {
    case 10: case 13: case 14: case 16: case 19: return 2;
    case 11: case 15: return 4;
    default: return 1;
    }
}

int load_side(WucpConverter *cv, bool input, const char cp[4], WucpCpRow **out_row)
{
    WucpCpRow *row = nullptr;
    if (find_row(cp, &row)) {
        char msg[64];
        std::snprintf(msg, sizeof msg, input ? "in character code \"%4.4s\" unknown" : "out character code \"%4.4s\" unknown",
                      cp);
        char d[16];
        std::snprintf(d, sizeof d, "%4.4s", cp);
        return report_c(WUCPENOCONV, 31, __LINE__, msg, "F43", d, -1);
    }
    int variant = (cv->ctrl_in ? 1 : 0) + (cv->ctrl_out ? 2 : 0);
    static const int in_types[4] = {5, 6, 9, 10};
    int slot = (input ? 0 : 4) + variant;
    if (!row->slot[slot].root) {
        wucpmc__flush_statistics();
        int rc = wucpdl_load_code_page(input ? in_types[variant] : in_types[variant] + 16, row);
        if (rc) return rc;
    }
    if (input) {
        cv->in_table = static_cast<uint32_t>(row->slot[slot].root);
        cv->in_variant_byte = static_cast<uint8_t>(slot);
        cv->in_loaded = 1;
        if (!cv->in_variant_active) {
            cv->in_kind = row->nls_kind;
            cv->in_minor = row->minor;
            cv->in_long = row->long_chars;
        }
        std::memcpy(cv->in_blank, row->space, 4);
        cv->in_unit = unit_of(row);
        cv->lang_kind = cv->in_kind;
        if (cv->in_kind == 39) {
            switch (cv->lang_key) {
            case 'J': cv->lang_kind = 3; break;
            case 'M': cv->lang_kind = 34; break;
            case '1': cv->lang_kind = 35; break;
            case '3': cv->lang_kind = 36; break;
            default: break;
            }
        }
        cv->state = (cv->state & ~0x3FFu) | (row->flags & 0x3FFu);
    } else {
        cv->out_table = static_cast<uint32_t>(row->slot[slot].root);
        cv->out_variant_byte = static_cast<uint8_t>(slot);
        cv->out_loaded = 1;
        if (!cv->out_variant_active) {
            cv->out_kind = same4(cp, "4000") ? 19 : row->nls_kind;
            cv->out_minor = row->minor;
            cv->out_long = row->long_chars;
        }
        std::memcpy(cv->out_blank, row->space, 4);
        cv->out_blank_width = row->space_len;
        cv->state = (cv->state & ~(0x3FFu << 14)) | ((row->flags & 0x3FFu) << 14);
    }
    cv->method = 0;
    uint32_t shift_bits = input ? (cv->state >> 10) & 15 : (cv->state >> 24) & 15;
    if (shift_bits) {
        char d[80];
        std::snprintf(d, sizeof d, "Cannot re-org '%4.4s' for %s during shifted ISO-2022 state", cp, input ? "input" : "output");
        return report_c(WUCPENOCONV, 32, __LINE__,
                        input ? "Cannot re-org during shifted ISO-2022 input state"
                              : "Cannot re-org during shifted ISO-2022 output state",
                        "CQ4", d, -1);
    }
    if (out_row) *out_row = row;
    return 0;
}

void invalidate_for(const char *cp, const char *base, const char *side)
{
    char reason[64];
    if (wucp_ccc()->overflow == 2) std::snprintf(reason, sizeof reason, "CCCC seems damaged.");
    else if (base) std::snprintf(reason, sizeof reason, "Overflow. Loading %4.4s(%4.4s) for %s.", base, cp, side);
    else std::snprintf(reason, sizeof reason, "Overflow. Loading %4.4s for %s.", cp, side);
    wucpict3_invalidate_convert_tables(nullptr, nullptr, reason, -1);
}

constexpr int kRetry = -1;

// Makes the F1 filter table current in the cache: found by the hash of its
// label in the cache's list, else copied in and listed. kRetry after the
// cache was emptied for it.
int load_f1_table(WucpConverter *cv, const unsigned char *data, const char *label, bool *retried)
{
    WucpCccHeader *h = wucp_ccc();
    uint32_t hash = wucpf1_label_hash(label);
    for (int i = 0; i < h->loaded_f1_count && i < 70; ++i)
        if (h->loaded_f1[i].hash == hash) {
            cv->f1_table = static_cast<uint32_t>(h->loaded_f1[i].offset);
            return 0;
        }
    int n = 0;
    while (label[n] && label[n] != ' ' && n < 40) ++n;
    bool too_many = h->loaded_f1_count > 69;
    int32_t offset = 0;
    int rc = too_many ? WUCPETOOLONG : wucpmc__alloc_t7(data, 256, &offset, nullptr);
    if (rc == WUCPETOOLONG && !*retried) {
        *retried = true;
        char reason[80];
        std::snprintf(reason, sizeof reason, too_many ? "Too many F1 tabs. Loading %.*s." : "Overflow. Loading F1 tab %.*s.",
                      n, label);
        wucpict3_invalidate_convert_tables(nullptr, nullptr, reason, -1);
        return kRetry;
    }
    if (rc) return rc;
    h->loaded_f1[h->loaded_f1_count].hash = hash;
    h->loaded_f1[h->loaded_f1_count].offset = offset;
    ++h->loaded_f1_count;
    cv->f1_table = static_cast<uint32_t>(offset);
    return 0;
}

// ----------------------------------------------------------- T1 shortcut
// A shortcut record in the cache: the pair, the table it was built from, the
// T1 table that writes output bytes directly, and the next records of the
// two lists (from the source row, to the target row).
struct ShortcutRecord {
    char source[4], target[4];
    int32_t base, t1, next_from, next_to;
    int32_t reserved[2];
};
static_assert(sizeof(ShortcutRecord) == 32);

// The row's list heads and counts: the head of the list of shortcuts that
// start at the row in the spare bytes after its shift sequences, the two
// counts in the row's padding (the list of those ending at it is linked
// through the records).
int32_t &shortcut_head(WucpCpRow *row) { return *reinterpret_cast<int32_t *>(row->reserved164 + 8); }
uint16_t &shortcuts_from(WucpCpRow *row) { return *reinterpret_cast<uint16_t *>(row->pad142); }
uint16_t &shortcuts_to(WucpCpRow *row) { return *reinterpret_cast<uint16_t *>(row->pad158); }

// The direct output entry for a T1 character entry, or 0 when the output
// tables give the character other than as one or two plain bytes.
uint32_t direct_entry(const WucpConverter *cv, uint32_t e)
{
    uint32_t c = e & 0xFFFFFF, len = e & WUCP_T1_LEN_MASK;
    if (c > static_cast<uint32_t>(wucp_ccc()->max_enhanced_uchar)) return 0;
    auto by_rule = [&](int rule) -> uint32_t {
        switch (rule) {
        case 12: return 0x80000000u | len | (c & 0x7F);
        case 10: return c <= 0xFFFF ? (0xA0000000u | len | c) : 0;
        case 14: return c <= 0xFFFF ? (0xA0000000u | len | ((c & 0xFF) << 8) | (c >> 8)) : 0;
        default: return 0;  // surrogate pairs, UTF-8, ranges, shifts and the output mode stay
        }
    };
    uint16_t t2e = wucp_t2(static_cast<int32_t>(cv->out_table))[c >> 7];
    if ((t2e & 0xE000) == WUCP_T2_RULE) return by_rule(t2e & 0x7F);
    if (!(t2e & WUCP_T2_T3)) return 0;
    uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
    if (v & WUCP_T3_RULE) return by_rule(static_cast<int>(v & 0x7F));
    if (v < 0x1000000u) return 0;
    switch (v >> 24) {
    case 1: return 0x80000000u | len | ((v >> 16) & 0xFF);
    case 2: return 0xA0000000u | len | ((v >> 8) & 0xFFFF);
    default: return 0;
    }
}

bool needs_rewrite(const WucpConverter *cv, int32_t t, int depth)
{
    if (depth > 8) return false;
    for (int i = 0; i < 256; ++i) {
        uint32_t e = wucp_t1(t)[i];
        if (wucp_t1_kind(e) == WUCP_T1_CHAR && direct_entry(cv, e)) return true;
        if (wucp_t1_kind(e) == WUCP_T1_NEXT && needs_rewrite(cv, static_cast<int32_t>(e & 0xFFFFFF), depth + 1)) return true;
    }
    return false;
}

// A copy of table t (and of the sub-tables that need it) with its character
// entries turned into output entries; 0 when the cache is full.
int32_t copy_rewrite(const WucpConverter *cv, int32_t t, int depth, int *rc)
{
    int32_t n = 0;
    if ((*rc = wucpml_alloc_t1(nullptr, &n)) != 0) return 0;
    std::memcpy(wucp_t1(n), wucp_t1(t), WUCP_T1_SIZE);
    for (int i = 0; i < 256; ++i) {
        uint32_t e = wucp_t1(n)[i];
        if (wucp_t1_kind(e) == WUCP_T1_CHAR) {
            if (uint32_t d = direct_entry(cv, e)) wucp_t1(n)[i] = d;
        } else if (wucp_t1_kind(e) == WUCP_T1_NEXT && depth < 8) {
            int32_t sub = static_cast<int32_t>(e & 0xFFFFFF);
            if (!needs_rewrite(cv, sub, depth + 1)) continue;
            int32_t copy = copy_rewrite(cv, sub, depth + 1, rc);
            if (!copy) return 0;
            wucp_t1(n)[i] = WUCP_T1_NEXT | static_cast<uint32_t>(copy);
        }
    }
    return n;
}

// For single-byte pairs whose output has no control codes: an input table
// that writes the output bytes itself, shared by every converter of the
// pair.
int t1_shortcut(WucpConverter *cv, WucpCpRow *in_row, WucpCpRow *out_row)
{
    auto single = [](const WucpCpRow *r) { return (r->flags & 0x1C00u) != 0 || same4(r->id, "1101"); };
    if (cv->in_long || cv->out_long || (cv->use_f1 != 0 && cv->use_f1 != 1) || cv->method != 4 || cv->ctrl_in != 1 ||
        cv->ctrl_out != 0 || !single(in_row) || !single(out_row))
        return 0;
    int32_t base = static_cast<int32_t>(cv->in_table);
    for (int32_t off = shortcut_head(in_row); off > 0;) {
        const ShortcutRecord *r = reinterpret_cast<const ShortcutRecord *>(wucpmp + off);
        if (same4(r->target, out_row->id) && r->base == base) {
            cv->in_table = static_cast<uint32_t>(r->t1);
            return 0;
        }
        off = r->next_from;
    }
    int32_t t1 = base;
    if (needs_rewrite(cv, base, 0)) {
        int rc = 0;
        t1 = copy_rewrite(cv, base, 0, &rc);
        if (!t1) return rc ? rc : WUCPETOOLONG;
    }
    ShortcutRecord rec{};
    std::memcpy(rec.source, in_row->id, 4);
    std::memcpy(rec.target, out_row->id, 4);
    rec.base = base;
    rec.t1 = t1;
    rec.next_from = shortcut_head(in_row);
    int32_t off = 0;
    int rc = wucpmc__alloc_t7(&rec, sizeof rec, &off, nullptr);
    if (rc) return rc;
    shortcut_head(in_row) = off;
    ++shortcuts_from(in_row);
    ++shortcuts_to(out_row);
    cv->in_table = static_cast<uint32_t>(t1);
    return 0;
}

}  // namespace

// ------------------------------------------------------- converter object
int wucpCInit(WucpConverter *cv, const char *source, const char *target)
{
    int rc = 0;
    if (WucpCccState == WUCP_CCC_INITIALIZED) {
        rc = 0;
    } else if (WucpCccState == WUCP_CCC_REINITIALIZE) {
        rc = wucpr__reconnect();
    } else {
        const char *catch_init = std::getenv("WUCP_CATCH_INIT");
        if (!catch_init || catch_init[0] != '0') {
            std::fprintf(stderr, "Impromptu CCC initialization by '%.100s'.\n", "wucpCInit");
            bool abort_now = catch_init && (catch_init[0] == 'A' || catch_init[0] == 'a');
            if (access("WUCP_CATCH_INIT", F_OK) == 0) {
                unlink("WUCP_CATCH_INIT");
                abort_now = true;
            }
            if (abort_now) {
                std::fprintf(stderr, "Abort in wucpi_init_just_in_case.\n");
                std::fflush(stderr);
                std::abort();
            }
        }
        wucpmc_explicit_init = 0;
        wucp_pad_copy(wucpmc_initiator, "wucpCInit", 30);
        rc = wucpi_init(-1);
    }
    WucpConverter t{};
    t.subst_code = '#';
    t.subst = 1;
    t.input_mode = 1;
    t.use_f1 = 1;
    t.output_mode = 1;
    t.ctrl_in = 0;
    t.ctrl_out = 1;
    t.lang_key = ' ';
    std::memcpy(t.lang_cp, "0000", 4);
    std::memcpy(t.in_variant_cp, "0000", 4);
    std::memcpy(t.out_variant_cp, "0000", 4);
    t.subst_char = 0x23;
    std::memcpy(t.source_cp, source, 4);
    std::memcpy(t.target_cp, target, 4);
    *cv = t;
    return rc;
}

int wucpCPrepare(WucpConverter *cv, unsigned char reset_all, unsigned char reset_input)
{
    if (!cv) return report_c(WUCPEINVAL, 1, __LINE__, "missing converter object address", "F38");
    if (reset_all) {
        cv->in_loaded = cv->out_loaded = 0;
        cv->in_table = cv->out_table = 0;
        cv->in_variant_byte = cv->out_variant_byte = 0;
        cv->in_kind = cv->out_kind = 0;
        cv->in_minor = cv->out_minor = 0;
        cv->in_long = cv->out_long = 0;
        cv->partner_kind = cv->lang_kind = 0;
        cv->in_variant_active = cv->out_variant_active = 0;
        if (!cv->lang_fixed) {
            cv->lang_key = ' ';
            cv->lang_cp_flag = 0;
        }
        std::memcpy(cv->lang_cp, "0000", 4);
        cv->state &= ~((15u << 10) | (15u << 24));
    } else {
        if (reset_input) {
            cv->in_loaded = 0;
            cv->in_table = 0;
            cv->in_kind = 0;
            cv->in_minor = 0;
            cv->in_long = 0;
        }
        cv->out_loaded = 0;
        cv->out_table = 0;
        cv->out_kind = 0;
        cv->out_minor = 0;
        cv->out_long = 0;
    }
    std::memcpy(cv->out_variant_cp, "0000", 4);
    cv->ascii_run = 0;
    cv->f1_table = 0;
    if (reset_input && !cv->no_shortcuts && same4(cv->source_cp, cv->target_cp)) {
        cv->method = 2;
        return 0;
    }
    if (cv->subst && cv->subst_code == 0) cv->subst_code = '#';
    if (cv->one_copy && cv->subst) {
        // Either substitution or the copy: the copy flag wins and the
        // substitution flags are cleared, as the object's rules say.
        cv->subst = 0;
        cv->subst2 = 0;
    }
    int s = WucpCccState;
    if ((s != WUCP_CCC_INITIALIZED && s != WUCP_CCC_WRONG_VERSION && s != WUCP_CCC_REINITIALIZE) || !wucpmp)
        return report_c(WUCPENOCONV, 2, __LINE__, "CCC not proper initialized", "F34");
    if (!wucp_ccc()->reorg_done) {
        ++wucpmc_nesting;
        int rc = wucpmc__reorganize(0, -1);
        --wucpmc_nesting;
        if (rc) return rc;
    }
    if (WucpCccState != WUCP_CCC_INITIALIZED)
        return report_c(WUCPENOCONV, 3, __LINE__, "CCC not proper initialized", "F34");
    if (!cv->lang_fixed) cv->lang_key = 'E';
    WucpCccHeader *h = wucp_ccc();
    if (g_memory_capacity < 0) g_memory_capacity = 10;
    unsigned char key[16];
    converter_key(key, cv, h);
    for (MemoryEntry &e : g_memory) {
        if (std::memcmp(e.key, key, 16)) continue;
        if (++e.uses > 100000)
            for (MemoryEntry &x : g_memory) x.uses /= 2;
        int32_t count = cv->subst_count;
        *cv = e.conv;
        cv->subst_count = count;
        ++wucpmc_proc_stats.conv[0];
        return 0;
    }
    // F1 pair filter.
    unsigned char *f1_data = nullptr;
    const char *f1_label = nullptr;
    if (cv->use_f1 >= 2 && cv->use_f1 <= 5) {
        bool utf8 = same4(cv->source_cp, "4110") || same4(cv->target_cp, "4110");
        int code = -1;
        if (!utf8) code = wucpf1_check_pair(cv->source_cp, cv->target_cp, &f1_data, &f1_label, cv->use_f1 <= 3 ? 1 : 0);
        if (code == 0 || code == 16 || code == 32 || code == 64) {
            cv->method = 2;
            return 0;
        }
        if (code != 17 && code != 49 && code != 81) f1_data = nullptr;
        if (!f1_data && cv->use_f1 == 2) {
            char d[64];
            std::snprintf(d, sizeof d, "%4.4s&%4.4s&%s&%s&", cv->source_cp, cv->target_cp, "F1", "F1");
            return report_c(WUCPEINVAL, 4, __LINE__, "F1 cannot handle pair", "CPR", d, -1);
        }
    }
    ++wucpmc_proc_stats.conv[1];
    cv->generation = h->reorg_version;
    if (h->overflow)
        return report_c(WUCPEINTERN, 5, __LINE__, "'overflow' still not solved", "CQ4", "overflow&TRUE&&&&", -1);
    g_mbc_copy = h->mbc_copy;
    // The loading loop: a full cache is emptied and the loop starts again;
    // the method chosen in the first pass stays when a variant is loaded.
    int chosen = -1;
    VariantWish wish;
    bool input_retried = false, output_retried = false, f1_retried = false, shortcut_retried = false;
    for (;;) {
        if (!wucp_ccc()->reorg_done) {
            ++wucpmc_nesting;
            int rc = wucpmc__reorganize(0, -1);
            --wucpmc_nesting;
            if (rc) return rc;
            cv->generation = wucp_ccc()->reorg_version;
        }
        int rc = 0;
        if (f1_data) {
            rc = load_f1_table(cv, f1_data, f1_label, &f1_retried);
            if (rc == kRetry) continue;
            if (rc) return rc;
            cv->method = 12;
            break;
        }
        WucpCpRow *in_row = nullptr, *out_row = nullptr;
        const char *in_cp = cv->in_variant_active ? cv->in_variant_cp : cv->source_cp;
        const char *out_cp = cv->out_variant_active ? cv->out_variant_cp : cv->target_cp;
        if (reset_input || !cv->in_loaded || cv->in_variant_active) {
            rc = load_side(cv, true, in_cp, &in_row);
            if (rc == WUCPETOOLONG && !input_retried) {
                input_retried = true;
                invalidate_for(in_cp, cv->in_variant_active ? cv->source_cp : nullptr, "input");
                continue;
            }
            if (rc) return rc;
        } else {
            find_row(in_cp, &in_row);
        }
        rc = load_side(cv, false, out_cp, &out_row);
        if (rc == WUCPETOOLONG && !output_retried) {
            output_retried = true;
            invalidate_for(out_cp, cv->out_variant_active ? cv->target_cp : nullptr, "output");
            continue;
        }
        if (rc) return rc;
        if (cv->in_kind == 19) {
            cv->partner_kind = g_partner_kind;
        } else {
            cv->partner_kind = cv->in_kind;
            if (cv->out_kind == 19) g_partner_kind = cv->in_kind;
        }
        if (chosen < 0) {
            rc = choose_method(cv, &wish);
            if (rc) return rc;
            chosen = cv->method;
        } else {
            cv->method = chosen;
        }
        // A variant of a code page for the language replaces it: load it and
        // go round once more.
        if (wish.input) {
            wish.input = false;
            int flag = cv->lang_cp_flag;
            const char *variant = wucpc__cp_variant_for_language(cv->source_cp, cv->lang_key, &flag);
            cv->lang_cp_flag = static_cast<uint8_t>(flag);
            if (!same4(variant, in_cp)) {
                std::memcpy(cv->in_variant_cp, variant, 4);
                cv->in_variant_active = 1;
                continue;
            }
        }
        if (wish.output) {
            wish.output = false;
            int flag = cv->lang_cp_flag;
            const char *variant = wucpc__cp_read_all_for_language(cv->target_cp, cv->lang_key, &flag);
            cv->lang_cp_flag = static_cast<uint8_t>(flag);
            if (!same4(variant, out_cp)) {
                std::memcpy(cv->out_variant_cp, variant, 4);
                cv->out_variant_active = 1;
                continue;
            }
        }
        if (reset_input && in_row && out_row) {
            rc = t1_shortcut(cv, in_row, out_row);
            if (rc == WUCPETOOLONG && !shortcut_retried) {
                shortcut_retried = true;
                char reason[64];
                std::snprintf(reason, sizeof reason, "Overflow. Enter T1shortcut %4.4s->%4.4s.", cv->source_cp,
                              cv->target_cp);
                wucpict3_invalidate_convert_tables(nullptr, nullptr, reason, -1);
                continue;
            }
            if (rc) return rc;
        }
        break;
    }
    cv->ascii_run = (cv->method >= 4 && cv->method <= 11 && cv->method != 6 && cv->method != 7 && cv->method != 8 &&
                     cv->method != 9 && cv->in_table && cv->out_table)
                        ? ascii_run_of(cv)
                        : 0;
    cv->generation = wucp_ccc()->reorg_version;
    if (!reset_input) return 0;
    static const int kNotRemembered[] = {5, 7, 9, 28, 34, 36, 38, 40};
    for (int m : kNotRemembered)
        if (cv->method == m) return 0;
    converter_key(key, cv, wucp_ccc());
    for (MemoryEntry &e : g_memory)
        if (!std::memcmp(e.key, key, 16)) return 0;
    MemoryEntry entry;
    std::memcpy(entry.key, key, 16);
    entry.conv = *cv;
    entry.conv.subst_count = 0;
    entry.conv.state &= ~((15u << 10) | (15u << 24));
    entry.uses = 1;
    if (static_cast<int>(g_memory.size()) < g_memory_capacity) {
        g_memory.push_back(entry);
        return 0;
    }
    int victim = -1;
    int32_t gen_now = wucp_ccc()->reorg_version, lowest = gen_now;
    for (size_t i = 0; i < g_memory.size(); ++i)
        if (g_memory[i].conv.generation < lowest) {
            lowest = g_memory[i].conv.generation;
            victim = static_cast<int>(i);
        }
    if (victim < 0) {
        long least = g_memory[0].uses;
        victim = 0;
        for (size_t i = 1; i < g_memory.size(); ++i)
            if (g_memory[i].uses < least) {
                least = g_memory[i].uses;
                victim = static_cast<int>(i);
            }
        for (MemoryEntry &e : g_memory) e.uses -= least;
    }
    g_memory[victim] = entry;
    return 0;
}

int wucpCRefresh(WucpConverter *cv)
{
    if (!cv->out_loaded) {
        int before = cv->method;
        int rc = wucpCPrepare(cv, 0, 0);
        if (rc) return rc;
        bool table_method = (before >= 4 && before <= 11) || (before >= 33 && before <= 47);
        if (!table_method) cv->method = before;
    }
    if (wucpmp && cv->generation != wucp_ccc()->reorg_version) {
        ++wucpmc_nesting;
        int rc = wucpmc__reorganize(0, -1);
        if (!rc) rc = wucpCPrepare(cv, 0, cv->in_table ? 1 : 0);
        --wucpmc_nesting;
        if (rc) return rc;
    }
    if (!cv->out_table) return report_c(WUCPENOCONV, 6, __LINE__, "missing char code param", "F38");
    return 0;
}

// ------------------------------------------------------- pseudo-characters
namespace {

int name_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}
char name_char(int v) { return v < 10 ? static_cast<char>('0' + v) : (v < 36 ? static_cast<char>('A' + v - 10) : static_cast<char>('a' + v - 36)); }

}  // namespace

uint32_t wucpc__pseudo_char_number(char c1, char c2)
{
    int f = name_value(c1), s = name_value(c2);
    if (f < 0 || s < 0) return 0;
    if (s < 36) return WUCP_PSEUDO_FIRST + static_cast<uint32_t>(f * 36 + s);
    return WUCP_PSEUDO_FIRST + 2232 + static_cast<uint32_t>(f * 26 + (s - 36));
}

void wucpc__pseudo_char_chars(uint32_t n, char *c1, char *c2)
{
    if (n < WUCP_PSEUDO_FIRST || n > WUCP_PSEUDO_LAST) {
        *c1 = *c2 = '0';
        return;
    }
    uint32_t d = n - WUCP_PSEUDO_FIRST;
    if (d < 2232) {
        *c1 = name_char(static_cast<int>(d / 36));
        *c2 = name_char(static_cast<int>(d % 36));
    } else {
        d -= 2232;
        *c1 = name_char(static_cast<int>(d / 26));
        *c2 = name_char(static_cast<int>(36 + d % 26));
    }
}

int wucpc__pseudo_form(int rule, char c1, char c2, unsigned char *o)
{
    const unsigned char a = static_cast<unsigned char>(c1), b = static_cast<unsigned char>(c2);
    switch (rule) {
    case 53: { unsigned char s[6] = {0xF8, 0xFD, 0, a, 0, b}; std::memcpy(o, s, 6); return 6; }
    case 54: { unsigned char s[6] = {0xFD, 0xF8, a, 0, b, 0}; std::memcpy(o, s, 6); return 6; }
    case 55: { unsigned char s[5] = {0xEF, 0xA3, 0xBD, a, b}; std::memcpy(o, s, 5); return 5; }
    case 56: { unsigned char s[12] = {0, 0, 0xF8, 0xFD, 0, 0, 0, a, 0, 0, 0, b}; std::memcpy(o, s, 12); return 12; }
    case 57: { unsigned char s[12] = {0xFD, 0xF8, 0, 0, a, 0, 0, 0, b, 0, 0, 0}; std::memcpy(o, s, 12); return 12; }
    default: return 0;
    }
}

int wucpc__put_pseudo_char(uint32_t number, int rule, char **out, char *out_end)
{
    char c1, c2;
    wucpc__pseudo_char_chars(number, &c1, &c2);
    unsigned char buf[12];
    int n = wucpc__pseudo_form(rule, c1, c2, buf);
    if (out_end - *out < n) return 1;
    std::memcpy(*out, buf, static_cast<size_t>(n));
    *out += n;
    return 0;
}

const WucpPseudoName *wucpc__pseudo_char_name(uint32_t number)
{
    static WucpPseudoName record;
    char c1, c2;
    wucpc__pseudo_char_chars(number, &c1, &c2);
    unsigned char hi = wucp_pseudo_hi ? wucp_pseudo_hi : 0xF8, lo = wucp_pseudo_hi ? wucp_pseudo_lo : 0xFD;
    const unsigned char text[6] = {hi, lo, 0, static_cast<unsigned char>(c1), 0, static_cast<unsigned char>(c2)};
    std::memcpy(record.text, text, 6);
    record.length = 6;
    return &record;
}

bool wucpc__next_pseudo_char(WucpPseudoIter *it, uint32_t *number, char name[2])
{
    if (it->done || it->first < 0 || it->first > 61 || it->second < 0 || it->second > 61) {
        it->done = true;
        return false;
    }
    name[0] = name_char(it->first);
    name[1] = name_char(it->second);
    *number = wucpc__pseudo_char_number(name[0], name[1]);
    if (++it->second > 61) {
        it->second = 0;
        if (++it->first > 61) it->done = true;
    }
    return true;
}

bool wucpc__next_pseudo_char_utf8(WucpPseudoIter *it, uint32_t *number, char name[2], unsigned char intro[3])
{
    if (!wucpc__next_pseudo_char(it, number, name)) return false;
    static const unsigned char kIntro[3] = {0xEF, 0xA3, 0xBD};
    std::memcpy(intro, wucp_pseudo_u8_ok ? wucp_pseudo_u8 : kIntro, 3);
    return true;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int hex_text_bytes(const char *text, int len, unsigned char *out, int max)
{
    int n = 0, high = -1;
    for (int i = 0; i < len && n < max; ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out[n++] = static_cast<unsigned char>(high << 4 | d);
            high = -1;
        }
    }
    return n;
}

}  // namespace

void wucpc__parse_hex_rule(WucpHexRule *rule, uint16_t value, const char *strt, int strt_len, const char *back,
                           int back_len)
{
    std::memset(rule, 0, sizeof *rule);
    rule->value = value;
    rule->zeros[0] = rule->zeros[1] = '0';
    rule->strt_count = hex_text_bytes(strt, strt_len, rule->strt, static_cast<int>(sizeof rule->strt));
    rule->back_count = hex_text_bytes(back, back_len, rule->back, static_cast<int>(sizeof rule->back));
}

namespace {

struct RangeRec {
    int32_t lowest, highest, count, base;
    uint8_t low[4], high[4];
    int32_t divisor[4];
};

bool range_rec(int record, RangeRec *r)
{
    const WucpCccHeader *h = wucp_ccc();
    if (record < 0 || record >= 30 || record >= h->range_count) return false;
    const uint8_t *d = h->ranges[record].data;
    int32_t v[4];
    std::memcpy(v, d + 44, 16);
    r->lowest = v[0];
    r->highest = v[1];
    r->count = v[2];
    r->base = v[3];
    for (int k = 0; k < 4; ++k) {
        r->low[k] = d[60 + 12 * k + 1];
        r->high[k] = d[60 + 12 * k + 2];
        std::memcpy(&r->divisor[k], d + 60 + 12 * k + 8, 4);
    }
    return true;
}

}  // namespace

int wucpc__range_encode(int record, uint32_t c, unsigned char *out, int room, int *length)
{
    RangeRec r;
    if (!range_rec(record, &r)) return 4;
    if (r.count < 1 || r.count > 4) return 4;
    if (room < r.count) return 1;
    if (static_cast<int64_t>(c) < r.base) return 2;
    if (static_cast<int64_t>(c) > r.highest) return 3;
    int64_t d = static_cast<int64_t>(c) - r.base;
    for (int k = 0; k < r.count; ++k) {
        int64_t div = r.divisor[k] > 0 ? r.divisor[k] : 1;
        out[k] = static_cast<unsigned char>(r.low[k] + d / div);
        d %= div;
    }
    *length = r.count;
    return 0;
}

int wucpc__range_decode(int record, const unsigned char *in, int length, uint32_t *c)
{
    RangeRec r;
    if (!range_rec(record, &r) || r.count < 1 || r.count > 4) return 5;
    if (length < r.count) return 1;
    int64_t v = r.base;
    for (int k = 0; k < r.count; ++k) {
        if (in[k] < r.low[k] || in[k] > r.high[k]) return 1;
        v += static_cast<int64_t>(in[k] - r.low[k]) * r.divisor[k];
    }
    if (v < r.lowest) return 3;
    if (v > r.highest) return 4;
    *c = static_cast<uint32_t>(v);
    return 0;
}

void wucpc__hex_dump(char *text, int size, const unsigned char *bytes, int length)
{
    int n = std::snprintf(text, static_cast<size_t>(size), "len=%d,data=", length);
    for (int i = 0; i < length && i < 10 && n > 0 && n + 2 < size; ++i) n += std::snprintf(text + n, 3, "%02x", bytes[i]);
}

// ------------------------------------------------------ single characters
namespace {

constexpr int kNoEquivalent = -1;

// Writes the rule's form of c. 0, 32 (no room), kNoEquivalent, or another
// code.
int put_rule(WucpConverter *cv, char **out, char *out_end, uint32_t c, int rule, uint32_t param, bool from_block)
{
    unsigned char b[12];
    int n = 0;
    uint32_t v = c - 0x10000;
    switch (rule) {
    case 10: b[0] = c >> 8; b[1] = c; n = 2; break;
    case 11: b[0] = 0; b[1] = c >> 16; b[2] = c >> 8; b[3] = c; n = 4; break;
    case 12: b[0] = c & 0x7F; n = 1; break;
    case 13: b[0] = 0xD8 + ((v >> 18) & 3); b[1] = (v >> 10) & 0xFF; b[2] = 0xDC + ((v >> 8) & 3); b[3] = v & 0xFF; n = 4; break;
    case 14: b[0] = c; b[1] = c >> 8; n = 2; break;
    case 15: b[0] = c; b[1] = c >> 8; b[2] = c >> 16; b[3] = 0; n = 4; break;
    case 16: b[0] = (v >> 10) & 0xFF; b[1] = 0xD8 + ((v >> 18) & 3); b[2] = v & 0xFF; b[3] = 0xDC + ((v >> 8) & 3); n = 4; break;
    case 50: b[0] = 0xC0 + ((c >> 6) & 0x1F); b[1] = 0x80 + (c & 0x3F); n = 2; break;
    case 51: b[0] = 0xE0 + ((c >> 12) & 0x0F); b[1] = 0x80 + ((c >> 6) & 0x3F); b[2] = 0x80 + (c & 0x3F); n = 3; break;
    case 52: b[0] = 0xF0 + ((c >> 18) & 0x07); b[1] = 0x80 + ((c >> 12) & 0x3F); b[2] = 0x80 + ((c >> 6) & 0x3F); b[3] = 0x80 + (c & 0x3F); n = 4; break;
    case 53: case 54: case 55: case 56: case 57: {
        char c1, c2;
        wucpc__pseudo_char_chars(c, &c1, &c2);
        n = wucpc__pseudo_form(rule, c1, c2, b);
        break;
    }
    case 68: {
        int len = 0;
        int rc = wucpc__range_encode(static_cast<int>(param), c, b, 4, &len);
        if (rc == 2 || rc == 3 || rc == 4) return kNoEquivalent;
        n = len;
        break;
    }
    case 72:
        if (from_block) return kNoEquivalent;
        switch (cv->output_mode) {
        case 1: case 3: {
            int rc = wucpCRefresh(cv);
            if (rc) return rc;
            rc = wucpCConvertChar(cv, out, out_end, cv->output_mode == 1 ? static_cast<uint32_t>(cv->subst_char) : 0x20);
            if (rc == 0) ++cv->subst_count;
            return rc;
        }
        case 2: return 0;
        case 0: return kNoEquivalent;
        default: return WUCPETOOLONG;
        }
    default:
        if ((rule >= 58 && rule <= 67) || (rule >= 73 && rule <= 82)) {
            // Neighbouring characters of one shifted set share one shift-out
            // and one shift-in, but never across the start of this call.
            char *start = (g_out_start && g_out_start <= *out) ? g_out_start : *out;
            int rc = rule >= 73 ? wucpc__put_shifted_1byte(cv, start, out, out_end, rule, param)
                                : wucpc__put_shifted_2byte(cv, start, out, out_end, rule, param);
            return rc;
        }
        std::fprintf(stderr, "%s(%d;2754): rule=%ld. abort()\n", wucpc_id, __LINE__, static_cast<long>(rule));
        std::fflush(stderr);
        std::abort();
    }
    if (out_end - *out < n) return WUCPETOOLONG;
    std::memcpy(*out, b, static_cast<size_t>(n));
    *out += n;
    cv->state &= ~(15u << 24);
    return 0;
}

// Writes c through the output tables.
int put_char(WucpConverter *cv, char **out, char *out_end, uint32_t c)
{
    const WucpCccHeader *h = wucp_ccc();
    if (c > static_cast<uint32_t>(h->max_enhanced_uchar)) return kNoEquivalent;
    uint16_t t2e = wucp_t2(static_cast<int32_t>(cv->out_table))[c >> 7];
    if ((t2e & 0xE000) == 0x4000) return put_rule(cv, out, out_end, c, t2e & 0x7F, (t2e >> 7) & 0x3F, true);
    if (!(t2e & 0x8000)) return kNoEquivalent;
    uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
    if (v & 0x80000000u) return put_rule(cv, out, out_end, c, v & 0x7F, (v >> 8) & 0xFFFF, false);
    if (v < 0x1000000u) return kNoEquivalent;
    int n = static_cast<int>(v >> 24);
    if (out_end - *out < n) return WUCPETOOLONG;
    if (n <= 3) {
        unsigned char b[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v)};
        std::memcpy(*out, b, static_cast<size_t>(n));
    } else {
        std::memcpy(*out, wucpmp + (v & 0xFFFFFF), static_cast<size_t>(n));
    }
    *out += n;
    cv->state &= ~(15u << 24);  // unshifted bytes end any open shifted stretch
    return 0;
}

// The single output byte of character c, or -1 when the output tables give
// it anything else.
int single_byte_out(const WucpConverter *cv, uint32_t c)
{
    uint16_t t2e = wucp_t2(static_cast<int32_t>(cv->out_table))[c >> 7];
    if ((t2e & 0xE000) == WUCP_T2_RULE) return (t2e & 0x7F) == 12 ? static_cast<int>(c & 0x7F) : -1;
    if (!(t2e & WUCP_T2_T3)) return -1;
    uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
    if (v & WUCP_T3_RULE) return (v & 0x7F) == 12 ? static_cast<int>(c & 0x7F) : -1;
    if ((v >> 24) != 1) return -1;
    return static_cast<int>((v >> 16) & 0xFF);
}

// True when the input table reads byte b alone as a character that the
// output tables write as b again.
bool byte_maps_to_itself(const WucpConverter *cv, unsigned b)
{
    uint32_t e = wucp_t1(static_cast<int32_t>(cv->in_table))[b];
    if (wucp_t1_len(e) > 1) return false;
    switch (e >> 29) {
    case 1: return single_byte_out(cv, e & 0xFFFFFF) == static_cast<int>(b);
    case 3: return (e & 0x1FFF) == 12 && single_byte_out(cv, b & 0x7F) == static_cast<int>(b);
    case 4: return (e & 0xFF) == b;
    default: return false;
    }
}

// Which run of ASCII bytes the table walk may copy unchanged (see
// WucpConverter::ascii_run).
uint8_t ascii_run_of(const WucpConverter *cv)
{
    bool printable = true, controls = true;
    for (unsigned b = 0; b < 0x80; ++b) {
        bool same = byte_maps_to_itself(cv, b);
        if (b >= 0x20 && b < 0x7F) printable = printable && same;
        else controls = controls && same;
    }
    return printable ? (controls ? 2 : 1) : 0;
}

}  // namespace

bool wucpf1_compose_table(const char source[4], const char target[4], unsigned char table[256])
{
    if (WucpCccState != WUCP_CCC_INITIALIZED || !wucpmp) return false;
    WucpCpRow *in_row = nullptr, *out_row = nullptr;
    if (find_row(source, &in_row) || find_row(target, &out_row)) return false;
    for (const WucpCpRow *r : {in_row, out_row})
        if (r->nls_kind != 0 || r->long_chars || r->segment[0] == ' ' || r->segment[0] == 0) return false;
    // The tables with control codes on both sides: every byte of the page.
    if (!in_row->slot[3].root || !out_row->slot[7].root) wucpmc__flush_statistics();
    if (!in_row->slot[3].root && wucpdl_load_code_page(10, in_row)) return false;
    if (!out_row->slot[7].root && wucpdl_load_code_page(26, out_row)) return false;
    WucpConverter cv{};
    cv.in_table = static_cast<uint32_t>(in_row->slot[3].root);
    cv.out_table = static_cast<uint32_t>(out_row->slot[7].root);
    int subst = single_byte_out(&cv, '#');
    if (subst < 0) return false;
    for (unsigned b = 0; b < 256; ++b) {
        uint32_t e = wucp_t1(static_cast<int32_t>(cv.in_table))[b];
        int o = -1;
        if (wucp_t1_len(e) <= 1) {
            if ((e >> 29) == 1) o = single_byte_out(&cv, e & 0xFFFFFF);
            else if ((e >> 29) == 3 && (e & 0x1FFF) == 12) o = single_byte_out(&cv, b & 0x7F);
            else if ((e >> 29) != 0 && (e >> 29) != 6 && (e >> 29) != 7) return false;  // more than one byte
        }
        if (o < 0) o = subst;
        if (o == 0 && b != 0) return false;
        table[b] = static_cast<unsigned char>(o);
    }
    return true;
}

int wucpCConvertChar(WucpConverter *cv, char **out, char *out_end, uint32_t c)
{
    const WucpCccHeader *h = wucp_ccc();
    if (!h || !cv->out_table) return report_c(WUCPENOCONV, 7, __LINE__, "missing char code param", "F38");
    if (c > static_cast<uint32_t>(h->max_enhanced_uchar)) {
        char d[64];
        std::snprintf(d, sizeof d, "UChar %08lx > %08lx (uchar_max)", static_cast<unsigned long>(c),
                      static_cast<unsigned long>(h->max_enhanced_uchar));
        return report_c(WUCPENOCONV, 8, __LINE__, "character number out of range", "F40", d, -1);
    }
    char *start = *out;
    int rc = put_char(cv, out, out_end, c);
    if (rc == WUCPETOOLONG) {
        *out = start;
        char d[48];
        std::snprintf(d, sizeof d, "want&%d&must&%d&", 1, static_cast<int>(out_end - *out));
        return wucp_report_stop(WUCPETOOLONG, 'C', wucpc_id, 9, __LINE__, "char code longer than output buffer", "F42", d,
                                -1, nullptr, 0);
    }
    if (rc != kNoEquivalent) return rc;
    if (cv->subst && c != static_cast<uint32_t>(cv->subst_char)) {
        rc = wucpCConvertChar(cv, out, out_end, static_cast<uint32_t>(cv->subst_char));
        if (rc == 0) ++cv->subst_count;
        return rc;
    }
    char d1[16], d2[32];
    std::snprintf(d1, sizeof d1, "%4.4s&%4.4s", cv->source_cp, cv->target_cp);
    std::snprintf(d2, sizeof d2, "&%08lx&", static_cast<unsigned long>(c));
    return report_c(WUCPENOCONV, 10, __LINE__, "character not possible", "CPP", d1, -1, d2, -1);
}

// ------------------------------------------------------- conversion engine
namespace {

struct Run {
    WucpConverter *cv;
    const unsigned char *in_start, *in, *in_end;
    char *out_start, *out, *out_end;
    int result;
    long total_in, total_out;
    // Inside the rule conversion: an input cut off (2) or a character that
    // cannot be converted at all (4) is answered as a status, not reported.
    bool rule_mode = false;
    int rule_status = 0;
};

enum Stop { kGo, kDone, kFull, kFail };

Stop fail_with(Run &r, int code)
{
    r.result = code;
    return kFail;
}

int not_convertible_report(Run &r, const unsigned char *ch, int len)
{
    char d1[64], d2[32];
    wucpc__hex_dump(d1, sizeof d1, ch, len);
    std::snprintf(d2, sizeof d2, "&%4.4s&%4.4s&", r.cv->source_cp, r.cv->target_cp);
    return report_c(WUCPENOCONV, 21, __LINE__, "character not convertable", "F40", d1, -1, d2, -1);
}

Stop write_subst(Run &r, int times)
{
    for (int i = 0; i < times; ++i) {
        int rc = wucpCRefresh(r.cv);
        if (rc) return fail_with(r, rc);
        char *o = r.out;
        rc = wucpCConvertChar(r.cv, &o, r.out_end, static_cast<uint32_t>(r.cv->subst_char));
        if (rc == WUCPETOOLONG) return kFull;
        if (rc) return fail_with(r, rc);
        r.out = o;
    }
    return kGo;
}

Stop copy_bytes(Run &r, const unsigned char *from, int n)
{
    if (r.out_end - r.out < n) return kFull;
    std::memcpy(r.out, from, static_cast<size_t>(n));
    r.out += n;
    return kGo;
}

// C3: a broken input sequence starting at ch, `read` bytes read.
Stop broken(Run &r, const unsigned char *ch, int read, int nominal, int method)
{
    WucpConverter *cv = r.cv;
    if (method == 10) {
        int avail = static_cast<int>(r.in_end - ch);
        int len = wucpf1_char_length(ch, avail, cv->in_kind);
        if (len < 1 || len > r.out_end - r.out || len > avail) len = 1;
        if (cv->subst && len >= 2) {
            Stop s = copy_bytes(r, ch, len);
            if (s != kGo) { r.in = ch; return s; }
            ++cv->subst_count;
            r.in = ch + len;
            return kGo;
        }
        if (cv->subst) {
            Stop s = write_subst(r, 1);
            if (s != kGo) { r.in = ch; return s; }
            ++cv->subst_count;
            r.in = ch + 1;
            return kGo;
        }
        if (cv->one_copy) {
            Stop s = copy_bytes(r, ch, len);
            if (s != kGo) { r.in = ch; return s; }
            ++cv->subst_count;
            r.in = ch + len;
            return kGo;
        }
        r.in = ch;
        return fail_with(r, not_convertible_report(r, ch, len));
    }
    int width = read > nominal ? read - 1 : nominal;
    if (width < 1) width = 1;
    if (ch + width > r.in_end) width = static_cast<int>(r.in_end - ch);
    if (cv->subst) {
        int times = 1;
        if (g_mbc_copy == 2 || g_mbc_copy == 3) times = nominal / (cv->in_unit > 0 ? cv->in_unit : 1);
        if (times < 1) times = 1;
        char *saved = r.out;
        Stop s = write_subst(r, times);
        if (s != kGo) { r.out = saved; r.in = ch; return s; }
        ++cv->subst_count;
        r.in = ch + width;
        return kGo;
    }
    if (cv->one_copy) {
        Stop s = copy_bytes(r, ch, width);
        if (s != kGo) { r.in = ch; return s; }
        ++cv->subst_count;
        r.in = ch + width;
        return kGo;
    }
    r.in = ch;
    if (r.rule_mode) {
        r.rule_status = 4;
        return kFail;
    }
    return fail_with(r, not_convertible_report(r, ch, width));
}

// C4: character without equivalent; its input bytes are ch .. r.in.
Stop no_equivalent(Run &r, const unsigned char *ch, int method)
{
    WucpConverter *cv = r.cv;
    int len = static_cast<int>(r.in - ch);
    if (method == 11 && len >= 2) {
        Stop s = copy_bytes(r, ch, len);
        if (s != kGo) r.in = ch;
        return s;
    }
    char *o = r.out;
    int code = 0;
    switch (wucpc__substitute_char(cv, &o, r.out_end, reinterpret_cast<const char *>(ch),
                                   reinterpret_cast<const char *>(r.in), &code)) {
    case 0:
        r.out = o;
        return kGo;
    case 2:
        r.in = ch;
        return kFull;
    case 3: {
        const unsigned char *end = r.in;
        r.in = ch;
        if (r.rule_mode) {
            r.rule_status = 4;
            return kFail;
        }
        return fail_with(r, not_convertible_report(r, ch, static_cast<int>(end - ch)));
    }
    default:
        r.in = ch;
        return fail_with(r, code);
    }
}

// Writes code point c of the character that began at ch.
Stop write_code_point(Run &r, const unsigned char *ch, uint32_t c, int method)
{
    char *o = r.out;
    int rc = put_char(r.cv, &o, r.out_end, c);
    if (rc == 0) {
        r.out = o;
        return kGo;
    }
    if (rc == WUCPETOOLONG) {
        r.in = ch;
        return kFull;
    }
    if (rc == kNoEquivalent) return no_equivalent(r, ch, method);
    r.in = ch;
    return fail_with(r, rc);
}

// An input rule at the character start ch; sets r.in past its bytes.
// Returns kGo with *c set, or 1 for broken (nominal width in *nominal), 2
// for input cut off.
int input_rule(Run &r, const unsigned char *ch, uint32_t entry, uint32_t *c, int *nominal)
{
    int rule = entry & 0x1FFF;
    long left = r.in_end - ch;
    auto need = [&](int n) { return left >= n; };
    const unsigned char *b = ch;
    auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
    switch (rule) {
    case 10: if (!need(2)) return 2; *c = b[0] * 256u + b[1]; r.in = ch + 2; return 0;
    case 11: if (!need(4)) return 2; *c = (uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]; r.in = ch + 4; return 0;
    case 12: *c = b[0] & 0x7F; r.in = ch + 1; return 0;
    case 13: case 16: {
        if (!need(4)) return 2;
        int h0 = rule == 13 ? 0 : 1, h1 = rule == 13 ? 1 : 0, l0 = rule == 13 ? 2 : 3, l1 = rule == 13 ? 3 : 2;
        bool t1 = (b[h0] & 0xFC) == 0xD8, t2 = (b[l0] & 0xFC) == 0xDC;
        if (t1 != t2) return 1;
        *c = ((b[h0] & 3u) << 18) + (uint32_t(b[h1]) << 10) + ((b[l0] & 3u) << 8) + b[l1] + 0x10000;
        r.in = ch + 4;
        return 0;
    }
    case 14: if (!need(2)) return 2; *c = b[1] * 256u + b[0]; r.in = ch + 2; return 0;
    case 15: if (!need(4)) return 2; *c = (uint32_t(b[3]) << 24) | (b[2] << 16) | (b[1] << 8) | b[0]; r.in = ch + 4; return 0;
    case 50: case 51: case 52: {
        // The follow-up bytes that are there decide first: a byte that
        // cannot continue the sequence makes it broken, so that it is read
        // again as a character of its own, also at the end of the input.
        int n = rule - 48;
        for (int i = 1; i < n && i < left; ++i)
            if (!cont(b[i])) return 1;
        if (!need(n)) return 2;
        if (n == 2) *c = ((b[0] & 0x1Fu) << 6) + (b[1] & 0x3F);
        else if (n == 3) *c = ((b[0] & 0x0Fu) << 12) + ((b[1] & 0x3Fu) << 6) + (b[2] & 0x3F);
        else *c = ((b[0] & 0x07u) << 18) + ((b[1] & 0x3Fu) << 12) + ((b[2] & 0x3Fu) << 6) + (b[3] & 0x3F);
        r.in = ch + n;
        return 0;
    }
    case 53: case 54: case 55: case 56: case 57: {
        static const int len[5] = {6, 6, 5, 12, 12}, p1[5] = {3, 2, 3, 7, 4}, p2[5] = {5, 4, 4, 11, 8}, nom[5] = {2, 2, 3, 4, 4};
        int k = rule - 53;
        if (!need(len[k])) return 2;
        uint32_t n = wucpc__pseudo_char_number(static_cast<char>(b[p1[k]]), static_cast<char>(b[p2[k]]));
        if (!n) { *nominal = nom[k]; return 1; }
        *c = n;
        r.in = ch + len[k];
        return 0;
    }
    case 68: {
        RangeRec rr;
        int rec = static_cast<int>((entry >> 13) & 0x3F);
        if (!range_rec(rec, &rr) || rr.count < 1 || rr.count > 4) return 1;
        // As for UTF-8: the bytes that are there decide first. A byte that
        // cannot continue the code makes it broken, as it does when the
        // whole code is there, so that the bytes after it are read again
        // rather than lost with a code cut off by the end of the input.
        for (int k = 1; k < rr.count && k < left; ++k)
            if (b[k] < rr.low[k] || b[k] > rr.high[k]) return 1;
        if (!need(rr.count)) return 2;
        if (wucpc__range_decode(rec, b, rr.count, c)) return 1;
        r.in = ch + rr.count;
        return 0;
    }
    case 71:
        r.cv->state = (r.cv->state & ~(15u << 10)) | (((entry >> 13) & 15u) << 10);
        *c = 0xFFFFFFFFu;  // nothing to write
        return 0;
    default:
        *c = 0xFFFFFF;  // above every table: no equivalent
        return 0;
    }
}

// C2: the input ends inside the character that began at ch.
Stop cut_off(Run &r, const unsigned char *ch)
{
    WucpConverter *cv = r.cv;
    if (r.rule_mode) {
        r.in = ch;
        r.rule_status = 2;
        return kFail;
    }
    if (cv->input_mode == 1) {
        Stop s = write_subst(r, 1);
        if (s != kGo) { r.in = ch; return s; }
        ++cv->subst_count;
        cv->state &= ~(15u << 10);
        r.in = r.in_end;
        return kDone;
    }
    char d1[64], d2[64];
    wucpc__hex_dump(d1, sizeof d1, ch, static_cast<int>(r.in_end - ch));
    std::snprintf(d2, sizeof d2, "&%d&%-4.4s&%-4.4s&", static_cast<int>(ch - r.in_start), cv->source_cp, cv->target_cp);
    r.in = ch;
    return fail_with(r, report_c(WUCPEUNIQ, 65, __LINE__, "input character broken", "F40", d1, -1, d2, -1));
}

// UTF-16 input read unit by unit (methods 33 to 40): a surrogate pair gives
// its supplementary character, a lone high surrogate stands for itself.
Stop u16_method(Run &r, int m)
{
    WucpConverter *cv = r.cv;
    bool big;
    if (m <= 34) {
        big = true;
    } else if (m <= 36) {
        big = false;
    } else if (cv->in_kind == 13 || cv->in_kind == 16) {
        big = cv->in_kind == 13;
    } else {
        std::fprintf(stderr, "wucpc: multi-byte problem. Line %d\n", __LINE__);
        std::fprintf(stderr, "wucpc: ccci_langu_dep_in_major = %d\n", cv->in_kind);
        std::fflush(stderr);
        std::abort();
    }
    bool controls_refused = m == 37 || m == 38 || (m >= 39 && cv->ctrl_in != 1);
    bool pseudo = m >= 39;
    auto unit = [big](const unsigned char *p) { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); };
    if (m <= 36) {
        int rc = wucpCRefresh(cv);
        if (rc) return fail_with(r, rc);
    }
    for (;;) {
        const unsigned char *ch = r.in;
        long left = r.in_end - ch;
        if (left == 0) return kDone;
        if (left == 1) return cut_off(r, ch);
        uint32_t c = static_cast<uint32_t>(unit(ch));
        int len = 2;
        if (pseudo && c == 0xF8FD && left >= 6) {
            // A pseudo-character: the introducer and two name characters.
            uint32_t u1 = static_cast<uint32_t>(unit(ch + 2)), u2 = static_cast<uint32_t>(unit(ch + 4));
            uint32_t number = (u1 < 0x100 && u2 < 0x100)
                                  ? wucpc__pseudo_char_number(static_cast<char>(u1), static_cast<char>(u2))
                                  : 0;
            if (number) {
                c = number;
                len = 6;
            }
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            if (left < 4) return cut_off(r, ch);
            uint32_t low = static_cast<uint32_t>(unit(ch + 2));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + (c - 0xD800) * 0x400 + (low - 0xDC00);
                len = 4;
            }
        }
        r.in = ch + len;
        if (m >= 37) {
            int rc = wucpCRefresh(cv);
            if (rc) { r.in = ch; return fail_with(r, rc); }
        }
        if (controls_refused) {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                Stop s = no_equivalent(r, ch, m);
                if (s != kGo) return s;
                continue;
            }
        }
        bool private_use = (len == 2 && c >= 0xE000 && c <= 0xF8FF && c != 0xF8FD) || (len == 4 && unit(ch) >= 0xDB80);
        if (pseudo && private_use) {
            // Private use goes through the converter's own rule tables.
            const char *ip = reinterpret_cast<const char *>(ch);
            char *o = r.out;
            int code = 0;
            int st = wucpc__rule_convert(cv, &ip, reinterpret_cast<const char *>(ch + len), &o, r.out_end, &code);
            switch (st) {
            case 0: r.out = o; continue;
            case 1: r.in = ch; return kFull;
            case 2: return cut_off(r, ch);
            case 3: r.in = ch; return fail_with(r, code);
            default: r.in = ch; return fail_with(r, not_convertible_report(r, ch, len));
            }
        }
        char *o = r.out;
        int rc = wucpCConvertChar(cv, &o, r.out_end, c);
        if (rc == WUCPETOOLONG) { r.in = ch; return kFull; }
        if (rc) { r.in = ch; return fail_with(r, rc); }
        r.out = o;
    }
}

// The start table of the next character: the converter's input table, or
// for ISO-2022 input the table of the current shift state. kGo when found.
Stop start_table(Run &r, int32_t *table, bool shift_states)
{
    WucpConverter *cv = r.cv;
    *table = static_cast<int32_t>(cv->in_table);
    if (!shift_states) return kGo;
    uint32_t s = (cv->state >> 10) & 15;
    uint32_t e = wucp_t1(*table)[s];
    if (wucp_t1_kind(e) != WUCP_T1_NEXT) {
        char d[16];
        std::snprintf(d, sizeof d, "%d", static_cast<int>(s));
        return fail_with(r, report_c(WUCPEINTERN, 40, __LINE__, "T1 not prepared for ISO-2022 status", "CQR", "JIS? &", -1,
                                     d, -1));
    }
    *table = static_cast<int32_t>(e & 0xFFFFFF);
    return kGo;
}

// One character of the tab method from the input cursor (which is before
// in_end), starting in table `start`. kGo when the character is done.
Stop tab_char(Run &r, int method, int32_t start, int nominal_unit)
{
    WucpConverter *cv = r.cv;
    int32_t cur = start;
    const unsigned char *ch = r.in;
    for (;;) {
        if (r.in >= r.in_end) {
            if (cv->input_mode == 1) {
                uint32_t e = wucp_t1(cur)[256];
                if (wucp_t1_kind(e) == WUCP_T1_CHAR) {
                    int L = wucp_t1_len(e);
                    if (L && L != r.in - ch) r.in = ch + L;
                    return write_code_point(r, ch, e & 0xFFFFFF, method);
                }
            }
            return cut_off(r, ch);
        }
        unsigned char byte = *r.in++;
        uint32_t e = wucp_t1(cur)[byte];
        uint32_t kind = e >> 29;
        if (kind == 2) {  // continue
            cur = static_cast<int32_t>(e & 0xFFFFFF);
            continue;
        }
        if (kind == 4 || kind == 5 || kind == 1) {
            int L = wucp_t1_len(e);
            if (L && L != r.in - ch) r.in = ch + L;
            Stop s;
            if (kind == 4) {
                unsigned char b = static_cast<unsigned char>(e);
                s = copy_bytes(r, &b, 1);
                if (s != kGo) r.in = ch;
            } else if (kind == 5) {
                unsigned char b[2] = {static_cast<unsigned char>(e >> 8), static_cast<unsigned char>(e)};
                s = copy_bytes(r, b, 2);
                if (s != kGo) r.in = ch;
            } else {
                s = write_code_point(r, ch, e & 0xFFFFFF, method);
            }
            return s;
        }
        if (kind == 3) {  // input rule
            uint32_t c = 0;
            int nominal = nominal_unit;
            int rr = input_rule(r, ch, e, &c, &nominal);
            if (rr == 2) return cut_off(r, ch);
            if (rr == 1) return broken(r, ch, static_cast<int>(r.in - ch), nominal, method);
            if (c == 0xFFFFFFFFu) return kGo;
            return write_code_point(r, ch, c, method);
        }
        return broken(r, ch, static_cast<int>(r.in - ch), nominal_unit, method);
    }
}

// Copies the leading bytes of in[0..n) that the converter maps to
// themselves (ascii_run 2: 0x00-0x7F, 1: 0x20-0x7E); returns how many.
size_t copy_ascii_run(const unsigned char *in, size_t n, char *out, int mode)
{
    size_t i = 0;
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        unsigned bad;
        if (mode == 2) bad = static_cast<unsigned>(_mm_movemask_epi8(v));
        else
            bad = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, del), _mm_cmpgt_epi8(v, low)))) &
                  0xFFFFu;
        if (bad) {
            unsigned k = static_cast<unsigned>(__builtin_ctz(bad));
            std::memcpy(out + i, in + i, k);
            return i + k;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
    }
#else
    for (; mode == 2 && i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, in + i, 8);
        if (v & 0x8080808080808080ull) break;
        std::memcpy(out + i, &v, 8);
    }
#endif
    for (; i < n; ++i) {
        unsigned char b = in[i];
        if (b >= 0x80 || (mode != 2 && (b < 0x20 || b == 0x7F))) break;
        out[i] = static_cast<char>(b);
    }
    return i;
}

// The UTF-8 bytes of c for output rule 12 or 50 to 52; 0 for other rules.
inline int utf8_rule_bytes(int rule, uint32_t c, unsigned char *b)
{
    switch (rule) {
    case 12: b[0] = static_cast<unsigned char>(c & 0x7F); return 1;
    case 50: b[0] = static_cast<unsigned char>(0xC0 + ((c >> 6) & 0x1F)); b[1] = static_cast<unsigned char>(0x80 + (c & 0x3F)); return 2;
    case 51:
        b[0] = static_cast<unsigned char>(0xE0 + ((c >> 12) & 0x0F));
        b[1] = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 + (c & 0x3F));
        return 3;
    case 52:
        b[0] = static_cast<unsigned char>(0xF0 + ((c >> 18) & 0x07));
        b[1] = static_cast<unsigned char>(0x80 + ((c >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 + (c & 0x3F));
        return 4;
    default: return 0;
    }
}

// The common character done inline: read from the start table by a
// character entry (at most one table deep) or by a UTF-8 input rule whose
// bytes are all there and valid, and written as plain bytes or by a UTF-8
// output rule into the room there is. Anything else (no equivalent, broken
// or cut input, other rules, a full output) is left untouched to the full
// table walk: false.
inline bool quick_char(Run &r, int32_t start, uint32_t max_char)
{
    const unsigned char *ch = r.in;
    long left = r.in_end - ch;
    uint32_t e = wucp_t1(start)[ch[0]];
    int used = 1;
    if ((e >> 29) == 2 && left >= 2) {
        uint32_t e2 = wucp_t1(static_cast<int32_t>(e & 0xFFFFFF))[ch[1]];
        if ((e2 >> 29) == 1) {
            if (wucp_t1_len(e2) != 0 && wucp_t1_len(e2) != 2) return false;
            used = 2;
        }
        e = e2;
    }
    uint32_t c;
    switch (e >> 29) {
    case 1:
        if (used == 1 && wucp_t1_len(e) > 1) return false;
        c = e & 0xFFFFFF;
        break;
    case 3: {
        int rule = static_cast<int>(e & 0x1FFF);
        if (rule < 50 || rule > 52) return false;
        int n = rule - 48;
        if (left < n) return false;
        for (int i = 1; i < n; ++i)
            if ((ch[i] & 0xC0) != 0x80) return false;
        if (n == 2) c = ((ch[0] & 0x1Fu) << 6) + (ch[1] & 0x3F);
        else if (n == 3) c = ((ch[0] & 0x0Fu) << 12) + ((ch[1] & 0x3Fu) << 6) + (ch[2] & 0x3F);
        else c = ((ch[0] & 0x07u) << 18) + ((ch[1] & 0x3Fu) << 12) + ((ch[2] & 0x3Fu) << 6) + (ch[3] & 0x3F);
        used = n;
        break;
    }
    default:
        return false;
    }
    if (c > max_char) return false;
    unsigned char b[4];
    int n = 0;
    uint16_t t2e = wucp_t2(static_cast<int32_t>(r.cv->out_table))[c >> 7];
    if ((t2e & 0xE000) == WUCP_T2_RULE) {
        n = utf8_rule_bytes(t2e & 0x7F, c, b);
    } else if (t2e & WUCP_T2_T3) {
        uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
        if (v & WUCP_T3_RULE) {
            n = utf8_rule_bytes(static_cast<int>(v & 0x7F), c, b);
        } else if (v >= 0x1000000u && (v >> 24) <= 3) {
            n = static_cast<int>(v >> 24);
            b[0] = static_cast<unsigned char>(v >> 16);
            b[1] = static_cast<unsigned char>(v >> 8);
            b[2] = static_cast<unsigned char>(v);
        }
    }
    if (n == 0 || r.out_end - r.out < n) return false;
    std::memcpy(r.out, b, static_cast<size_t>(n));
    r.out += n;
    r.in = ch + used;
    r.cv->state &= ~(15u << 24);
    return true;
}

Stop tab_method(Run &r, int method)
{
    int nominal_unit = r.cv->in_unit > 0 ? r.cv->in_unit : 1;
    int ascii = (method == 41 || !g_quick_paths) ? 0 : r.cv->ascii_run;
    const bool quick = method != 41 && g_quick_paths;
    const uint32_t max_char = static_cast<uint32_t>(wucp_ccc()->max_enhanced_uchar);
    while (r.in < r.in_end) {
        if (ascii) {
            // Runs of bytes that both pages map to themselves need no table
            // walk; what follows them goes through the tables as always.
            size_t room = static_cast<size_t>(r.out_end - r.out), left = static_cast<size_t>(r.in_end - r.in);
            size_t n = copy_ascii_run(r.in, left < room ? left : room, r.out, ascii);
            if (n) {
                r.in += n;
                r.out += n;
                r.cv->state &= ~(15u << 24);
                if (r.in == r.in_end) break;
            }
        }
        int32_t start = 0;
        Stop s = start_table(r, &start, method == 41);
        if (s != kGo) return s;
        if (quick && quick_char(r, start, max_char)) continue;
        s = tab_char(r, method, start, nominal_unit);
        if (s != kGo) return s;
    }
    return kDone;
}

// ------------------------------------------------- multibyte methods
enum MbAction { kTable, kCopy, kArith, kGof, kFirst, kPair, kKatakana, kNotImpl, kCopy6, kEucSjis1 };

bool sjis_l1(unsigned b0, unsigned b1) { return b0 >= 0x81 && b0 <= 0x9F && ((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFC)); }

// A last byte that cannot stand alone for the kind.
bool mb_cut_byte(int kind, unsigned b)
{
    switch (kind) {
    case 1: return b == 0x8E || b >= 0xA1;
    case 3: return (b >= 0x81 && b <= 0x9F) || b >= 0xE0;
    case 4: case 5: case 7: case 8: case 39: return b >= 0x81;
    case 6: return b >= 0xA0;
    case 25: return b >= 0xA1;
    case 30: return b >= 0x81 && b <= 0x9F;
    case 34: case 36: return (b >= 0x81 && b <= 0x9F) || b >= 0xA0;
    case 35: return (b >= 0x81 && b <= 0x9F) || b >= 0xA1;
    default: return false;
    }
}

// The double-byte test of the kind.
bool mb_double(int kind, unsigned b0, unsigned b1)
{
    switch (kind) {
    case 1: return (b0 == 0x8E || b0 >= 0xA1) && b1 >= 0xA1 && b1 <= 0xFE;
    case 3: return ((b0 >= 0x81 && b0 <= 0x9F) || b0 >= 0xE0) && b1 >= 0x40 && b1 != 0x7F;
    case 4: case 5: case 6: case 7: case 8: return b0 >= 0x81 && b1 >= 0x40;
    case 25: return b0 >= 0xA1 && b1 >= 0xA1;
    case 30: return sjis_l1(b0, b1);
    case 34: return sjis_l1(b0, b1) || (b0 >= 0xA0 && b1 >= 0x40);
    case 35: return sjis_l1(b0, b1) || (b0 >= 0xA1 && b1 >= 0xA1);
    case 36: case 39: return sjis_l1(b0, b1) || (b0 >= 0x81 && b1 >= 0x40);
    default: return false;
    }
}

struct MbChoice {
    MbAction action = kTable;
    char letter = 0;             // GOF source letter ('E', 'J', ...)
    const char *msg = nullptr;   // not-impl report
    const char *d1 = nullptr;
};

char gof_letter_of(int kind)
{
    switch (kind) {
    case 1: return 'E';
    case 3: case 30: return 'J';
    case 4: case 34: return 'M';
    case 5: case 25: case 35: return 'C';
    case 6: case 36: return 'K';
    case 7: case 8: return 'H';
    default: return 0;
    }
}

// The action of mbconv_tab for a double-byte character of input kind w
// toward output kind v (lang: the language-dependent kind).
MbChoice mb_choose(int w, int v, int lang, unsigned b0, unsigned b1)
{
    MbChoice c;
    bool gof = v == 20 || v == 21;
    auto any = [v](std::initializer_list<int> ks) {
        for (int k : ks)
            if (k == v) return true;
        return false;
    };
    auto level1 = [&]() {
        if (v == 1) c.action = kArith;
        else if (v == 2) c.action = kArith;
        else if (any({3, 30, 34, 35, 36, 39})) c.action = kCopy;
        else if (gof) { c.action = kGof; c.letter = 'J'; }
        else c.action = kPair;
    };
    switch (w) {
    case 1:
        if (v == 1) c.action = kCopy;
        else if (v == 2 || v == 3 || v == 19) c.action = kArith;
        else if (any({30, 34, 35, 36, 39})) c.action = (b0 >= 0xA1 && b0 <= 0xD0) ? kEucSjis1 : kFirst;
        else if (gof) { c.action = kGof; c.letter = 'E'; }
        else { c.action = kNotImpl; c.msg = "from EUC to .. (not impl)"; c.d1 = "EUC "; }
        break;
    case 2:
        if (v == 1 || v == 3 || v == 39 || any({30, 34, 35, 36})) c.action = kArith;
        else { c.action = kNotImpl; c.msg = "from JIS to non SJIS (not impl)"; c.d1 = "JIS "; }
        break;
    case 3:
        if (v == 1 || v == 2) c.action = kArith;
        else if (v == 3 || v == 39) c.action = kCopy;
        else if (any({30, 34, 35, 36})) c.action = sjis_l1(b0, b1) ? kCopy : kPair;
        else if (gof) { c.action = kGof; c.letter = 'J'; }
        else c.action = kFirst;
        break;
    case 4:
        if (v == 4) c.action = kCopy;
        else if (v == 34 || v == 39) c.action = b0 >= 0xA0 ? kCopy : kFirst;
        else if (gof) { c.action = kGof; c.letter = 'M'; }
        else c.action = kFirst;
        break;
    case 5:
        if (v == 5) c.action = kCopy;
        else if (any({25, 35, 39})) c.action = (b0 >= 0xA1 && b1 >= 0xA1) ? kCopy : kFirst;
        else if (gof) { c.action = kGof; c.letter = 'C'; }
        else c.action = kFirst;
        break;
    case 6:
        if (any({6, 36, 39})) c.action = kCopy;
        else if (gof) { c.action = kGof; c.letter = 'K'; }
        else c.action = kFirst;
        break;
    case 7: case 8:
        if (v == 4 || v == 7) c.action = kCopy;
        else if (gof) { c.action = kGof; c.letter = 'H'; }
        else c.action = kFirst;
        break;
    case 25:
        if (any({5, 25, 35, 39})) c.action = kCopy;
        else if (gof) { c.action = kGof; c.letter = 'C'; }
        else c.action = kFirst;
        break;
    case 30:
        level1();
        break;
    case 34: case 35: case 36: case 39:
        if (sjis_l1(b0, b1)) {
            level1();
            break;
        }
        if (v == 3) {
            if (w == 39 && !(b0 >= 0xA0 && b0 <= 0xDF) && b1 != 0x7F) c.action = kCopy;
            else if (b0 >= 0xA1 && b0 <= 0xDF) c.action = kKatakana;
            else if (w == 35 && b0 <= 0xDF) c.action = kKatakana;
            else c.action = kPair;
        } else if (gof) {
            if (w != 39) {
                c.letter = gof_letter_of(w);
            } else {
                switch (lang) {
                case 3: c.letter = 'J'; break;
                case 4: case 34: c.letter = 'M'; break;
                case 5: case 25: case 35: c.letter = 'C'; break;
                case 6: case 36: c.letter = 'K'; break;
                case 7: c.letter = 'H'; break;
                default: c.letter = 0; break;
                }
            }
            c.action = c.letter ? kGof : kPair;
        } else if (w == 34) {
            c.action = any({4, 7, 8, 34, 39}) ? kCopy : kPair;
        } else if (w == 35) {
            c.action = any({5, 25, 35, 39}) ? kCopy : kPair;
        } else if (w == 36) {
            c.action = any({6, 36, 39}) ? kCopy : kPair;
        } else {  // 39
            if (v == 4 || v == 34) c.action = b0 >= 0xA0 ? kCopy : kPair;
            else if (any({5, 25, 35})) c.action = (b0 >= 0xA1 && b1 >= 0xA1) ? kCopy : kPair;
            else if (any({6, 36, 39})) c.action = kCopy;
            else c.action = kPair;
        }
        break;
    default:
        break;
    }
    return c;
}

// The six bytes of the escape form of a double-byte character.
void gof_form(bool ebcdic, char letter, unsigned b0, unsigned b1, unsigned char out[6])
{
    static const char hex[] = "0123456789ABCDEF";
    auto e_digit = [](int d) -> unsigned char { return static_cast<unsigned char>(d < 10 ? 0xF0 + d : 0xC1 + d - 10); };
    auto e_letter = [](char l) -> unsigned char {
        switch (l) {
        case 'E': return 0xC5; case 'J': return 0xD1; case 'M': return 0xD4;
        case 'C': return 0xC3; case 'K': return 0xD2; case 'H': return 0xC8;
        default: return 0x40;
        }
    };
    int d[4] = {static_cast<int>(b0 >> 4), static_cast<int>(b0 & 15), static_cast<int>(b1 >> 4), static_cast<int>(b1 & 15)};
    out[0] = ebcdic ? 0x5F : '^';
    out[1] = ebcdic ? e_letter(letter) : static_cast<unsigned char>(letter);
    for (int i = 0; i < 4; ++i) out[2 + i] = ebcdic ? e_digit(d[i]) : static_cast<unsigned char>(hex[d[i]]);
}

// A report of mbconv_tab whose answer decides: 2048 the table path (kGo with
// *table set), 0 the character is passed over, else the call ends.
Stop mb_report(Run &r, int code, const char *key, const char *msg, const char *d1, bool *table, int len)
{
    int answer = wucp_report(code, 'C', wucpc_id, 66, __LINE__, msg, key, d1, d1 ? -1 : 0, d1 ? "... " : nullptr,
                             d1 ? -1 : 0);
    if (answer == WUCPENOCONV) {
        *table = true;
        return kGo;
    }
    if (answer == 0) {
        r.in += len;
        return kGo;
    }
    return fail_with(r, answer);
}

// Byte arithmetic of one character (or, for JIS input and JIS output runs,
// of the rest of the input).
using ArithFn = int (*)(unsigned char *, int *, const unsigned char *, int *);

Stop mb_arith(Run &r, int w, int v, bool *table)
{
    WucpConverter *cv = r.cv;
    const unsigned char *ch = r.in;
    int in_len = static_cast<int>(r.in_end - ch);
    int out_len = static_cast<int>(r.out_end - r.out);
    unsigned char *o = reinterpret_cast<unsigned char *>(r.out);
    int rc;
    const char *target = cv->out_variant_active ? cv->out_variant_cp : cv->target_cp;
    if (w == 2) {
        // The reader starts in the shift state the converter carries, and
        // leaves its own there (kept across calls in input mode 2).
        bool dbl = ((cv->state >> 10) & 15u) != 0;
        rc = wucp_jis_read(o, &out_len, ch, &in_len, v == 1 ? 2 : ((v == 3 || v == 39) ? 0 : 1), &dbl,
                           cv->input_mode == 2);
        cv->state = (cv->state & ~(15u << 10)) | (dbl ? 1u << 10 : 0u);
    } else if (v == 2 && w != 1) {
        rc = (w == 3 ? wucp_sjis_run_to_jis : wucp_sjis1_run_to_jis)(o, &out_len, ch, &in_len, target);
    } else {
        in_len = 2;
        ArithFn fn = w == 1 ? (v == 2 ? wucp_euc_to_jis : wucp_euc_to_sjis) : (w == 3 ? wucp_sjis_to_euc : wucp_sjis1_to_euc);
        rc = fn(o, &out_len, ch, &in_len);
    }
    if (rc) {
        if (w == 2) {
            // The JIS readers stop between characters: keep what they did.
            r.in += in_len;
            r.out += out_len;
        }
        // A hook that lets the conversion go on passes over the character.
        return mb_report(r, WUCPETOOLONG, "F42", "char code too long", nullptr, table, w == 2 ? 1 : 2);
    }
    r.in += in_len;
    r.out += out_len;
    if (w == 2 && r.in < r.in_end) return cut_off(r, r.in);  // a pair or sequence cut by the end
    return kGo;
}

Stop mbconv_method(Run &r, int m)
{
    WucpConverter *cv = r.cv;
    bool shift_states = m == 42;
    while (r.in < r.in_end) {
        const unsigned char *ch = r.in;
        long left = r.in_end - ch;
        unsigned b0 = ch[0], b1 = left > 1 ? ch[1] : 0;
        int w = cv->in_kind, v = cv->out_kind;
        bool table = false;
        int nominal = cv->in_unit > 0 ? cv->in_unit : 1;
        if (w == 19) {
            if (b0 < 0x20) table = true;
            else w = cv->partner_kind;
        }
        if (!table) {
            bool gof_in = w == 20 || w == 21;
            unsigned intro = w == 20 ? '^' : 0x5F;
            if (w == 2) {
                // JIS input: the rest of the input goes to one routine.
                MbChoice c = mb_choose(w, v, cv->lang_kind, b0, b1);
                Stop s = c.action == kArith ? mb_arith(r, w, v, &table)
                                            : mb_report(r, WUCPENOCONV, "F2K", c.msg, c.d1, &table, 1);
                if (s != kGo) return s;
                if (!table) continue;
            } else if (gof_in) {
                if (b0 == intro && left < 6) return cut_off(r, ch);
                if (b0 == intro) {
                    if (v == w) {
                        Stop s = copy_bytes(r, ch, 6);
                        if (s != kGo) return s;
                        r.in = ch + 6;
                        continue;
                    }
                    Stop s = mb_report(r, WUCPENOCONV, "F2K",
                                       w == 20 ? "from GOF_A to .. (not impl)" : "from GOF_E to .. (not impl)",
                                       w == 20 ? "GOFa" : "GOFe", &table, 6);
                    if (s != kGo) return s;
                    if (!table) continue;
                } else {
                    table = true;
                }
            } else if (left == 1 && mb_cut_byte(w, b0)) {
                return cut_off(r, ch);
            } else if (left >= 2 && mb_double(w, b0, b1)) {
                MbChoice c = mb_choose(w, v, cv->lang_kind, b0, b1);
                bool copy_first = cv->one_copy || g_mbc_copy == 1;
                if (cv->in_kind == 19 && c.action == kKatakana) c.action = kPair;
                Stop s = kGo;
                switch (c.action) {
                case kCopy:
                    s = copy_bytes(r, ch, 2);
                    if (s == kGo) r.in = ch + 2;
                    break;
                case kEucSjis1:
                    s = copy_bytes(r, ch, 2);
                    if (s == kGo) {
                        wucp_euc_pair_to_sjis1(reinterpret_cast<unsigned char *>(r.out - 2),
                                               reinterpret_cast<unsigned char *>(r.out - 1));
                        r.in = ch + 2;
                    }
                    break;
                case kArith:
                    s = mb_arith(r, w, v, &table);
                    break;
                case kGof: {
                    unsigned char g[6];
                    gof_form(v == 21, c.letter, b0, b1, g);
                    s = copy_bytes(r, g, 6);
                    if (s == kGo) r.in = ch + 2;
                    break;
                }
                case kFirst:
                    if (copy_first) {
                        s = copy_bytes(r, ch, 1);
                        if (s == kGo) r.in = ch + 1;
                    } else {
                        table = true;
                    }
                    break;
                case kPair:
                    if (copy_first) {
                        s = copy_bytes(r, ch, 2);
                        if (s == kGo) r.in = ch + 2;
                    } else {
                        table = true;
                        nominal = 2;
                    }
                    break;
                case kKatakana:
                    if (cv->subst) {
                        s = write_subst(r, 1);
                        if (s == kGo) {
                            ++cv->subst_count;
                            r.in = ch + 1;
                        }
                    } else if (cv->one_copy) {
                        s = copy_bytes(r, ch, 1);
                        if (s == kGo) {
                            ++cv->subst_count;
                            r.in = ch + 1;
                        }
                    } else {
                        r.in = ch + 1;
                        s = broken(r, ch, 1, 1, m);
                    }
                    break;
                case kNotImpl:
                    if (copy_first) {
                        s = copy_bytes(r, ch, 2);
                        if (s == kGo) r.in = ch + 2;
                    } else {
                        s = mb_report(r, WUCPENOCONV, "F2K", c.msg, c.d1, &table, 2);
                    }
                    break;
                default:
                    table = true;
                    break;
                }
                if (s != kGo) {
                    if (s == kFull) r.in = ch;
                    return s;
                }
                if (!table) continue;
            } else {
                table = true;
            }
        }
        r.in = ch;
        int32_t start = 0;
        Stop s = start_table(r, &start, shift_states);
        if (s != kGo) return s;
        s = tab_char(r, m, start, nominal);
        if (s != kGo) return s;
    }
    return kDone;
}

// 16-bit internal character numbers, high byte first.
Stop mbs16_char(Run &r, const unsigned char *ch, uint32_t number)
{
    char *o = r.out;
    int rc = wucpCConvertQovChar(r.cv, &o, r.out_end, number);
    if (rc == 0) {
        r.out = o;
        return kGo;
    }
    r.in = ch;
    if (rc == WUCPETOOLONG) return kFull;
    return fail_with(r, rc);
}

Stop mbs16_method(Run &r)
{
    while (r.in < r.in_end) {
        const unsigned char *ch = r.in;
        if (r.in_end - ch < 2) return cut_off(r, ch);
        r.in = ch + 2;
        Stop s = mbs16_char(r, ch, static_cast<uint32_t>(ch[0] << 8 | ch[1]));
        if (s != kGo) return s;
    }
    return kDone;
}

int decimal(const unsigned char *p, int n, bool ebcdic)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        int d = ebcdic ? p[i] - 0xF0 : p[i] - '0';
        if (d < 0 || d > 9) return -1;
        v = v * 10 + d;
    }
    return v;
}

int hex_nibble(unsigned char c, bool ebcdic)
{
    if (ebcdic) {
        if (c >= 0xF0 && c <= 0xF9) return c - 0xF0;
        if (c >= 0xC1 && c <= 0xC6) return c - 0xC1 + 10;
        if (c >= 0x81 && c <= 0x86) return c - 0x81 + 10;
        return -1;
    }
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The kind a GOF letter names (ASCII letters; EBCDIC letters mapped first).
int gof_kind_of_letter(unsigned char l, bool ebcdic)
{
    if (ebcdic) {
        switch (l) {
        case 0xC5: case 0x85: l = 'E'; break;
        case 0xD1: case 0x91: l = 'J'; break;
        case 0xD4: case 0x94: l = 'M'; break;
        case 0xC3: case 0x83: l = 'C'; break;
        case 0xD2: case 0x92: l = 'K'; break;
        case 0xC8: case 0x88: l = 'H'; break;
        default: return -1;
        }
    }
    switch (l) {
    case 'E': case 'e': return 1;
    case 'J': case 'j': return 3;
    case 'M': case 'm': return 4;
    case 'C': case 'c': return 5;
    case 'K': case 'k': return 6;
    case 'H': case 'h': return 7;
    default: return -1;
    }
}

Stop mbget_method(Run &r, int m)
{
    WucpConverter *cv = r.cv;
    while (r.in < r.in_end) {
        const unsigned char *ch = r.in;
        int left = static_cast<int>(r.in_end - ch);
        int L = wucpf1_char_length(ch, left, cv->in_kind);
        if (L < 1) {
            char d1[64], d2[64];
            wucpc__hex_dump(d1, sizeof d1, ch, left);
            std::snprintf(d2, sizeof d2, "&%d&%-4.4s&%-4.4s&", static_cast<int>(ch - r.in_start), cv->source_cp,
                          cv->target_cp);
            return fail_with(r, report_c(WUCPEUNIQ, 65, __LINE__, "input character broken", "F40", d1, -1, d2, -1));
        }
        if (left < L) return cut_off(r, ch);
        if (L == 1) {
            Stop s = tab_char(r, m, static_cast<int32_t>(cv->in_table), 1);
            if (s != kGo) return s;
            continue;
        }
        int k = cv->lang_kind;
        switch (k) {
        case 3: case 4: case 5: case 6: case 7: case 25: case 30: case 34: case 35: case 36: {
            if (!mb_double(k, ch[0], ch[1])) {
                r.in = ch;
                return fail_with(r, not_convertible_report(r, ch, L));
            }
            r.in = ch + L;
            Stop s = mbs16_char(r, ch, static_cast<uint32_t>(ch[0] << 8 | ch[1]));
            if (s != kGo) return s;
            continue;
        }
        case 13: case 16: {
            bool be = k == 13;
            auto unit = [be](const unsigned char *p) -> uint32_t { return be ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); };
            uint32_t u = unit(ch), c = 0;
            int used = 0;
            if (u >= 0xD800 && u <= 0xDBFF && L >= 4) {
                uint32_t low = unit(ch + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + (u - 0xD800) * 0x400 + (low - 0xDC00);
                    used = 4;
                }
            } else if (u == 0xF8FD && L >= 6) {
                uint32_t u1 = unit(ch + 2), u2 = unit(ch + 4);
                uint32_t n = (u1 < 0x100 && u2 < 0x100)
                                 ? wucpc__pseudo_char_number(static_cast<char>(u1), static_cast<char>(u2))
                                 : 0;
                if (n) {
                    c = n;
                    used = 6;
                }
            }
            if (!used) {
                Stop s = tab_char(r, m, static_cast<int32_t>(cv->in_table), 2);
                if (s != kGo) return s;
                continue;
            }
            int rc = wucpCRefresh(cv);
            if (rc) return fail_with(r, rc);
            char *o = r.out;
            rc = wucpCConvertChar(cv, &o, r.out_end, c);
            if (rc == WUCPETOOLONG) return kFull;
            if (rc) return fail_with(r, rc);
            r.out = o;
            r.in = ch + used;
            continue;
        }
        case 20: case 21: {
            bool e = k == 21;
            unsigned char hash = e ? 0x7B : '#', at = e ? 0xB5 : '@', intro = e ? 0x5F : '^';
            int number = -1;
            if (ch[0] == hash && L == 4) number = decimal(ch + 1, 3, e);
            else if (ch[0] == at && L == 5) number = decimal(ch + 1, 4, e);
            if (number >= 0) {
                r.in = ch + L;
                Stop s = mbs16_char(r, ch, static_cast<uint32_t>(number));
                if (s != kGo) return s;
                continue;
            }
            if (ch[0] == intro && L == 6) {
                int kind = gof_kind_of_letter(ch[1], e);
                int n[4];
                bool ok = kind >= 0;
                for (int i = 0; i < 4 && ok; ++i) ok = (n[i] = hex_nibble(ch[2 + i], e)) >= 0;
                r.in = ch + 6;
                if (ok && kind == cv->out_kind) {
                    unsigned char b[2] = {static_cast<unsigned char>(n[0] << 4 | n[1]),
                                          static_cast<unsigned char>(n[2] << 4 | n[3])};
                    Stop s = copy_bytes(r, b, 2);
                    if (s != kGo) {
                        r.in = ch;
                        return s;
                    }
                    continue;
                }
                // Another kind, or a wrong digit: a character without an
                // equivalent here.
                Stop s = no_equivalent(r, ch, m);
                if (s != kGo) return s;
                continue;
            }
            r.in = ch;
            return fail_with(r, not_convertible_report(r, ch, L));
        }
        default:
            std::fprintf(stderr, "wucpc: multi-byte problem. Line %d\n", __LINE__);
            std::fprintf(stderr, "wucpc: ccci_langu_dep_in_major = %d\n", k);
            std::fflush(stderr);
            std::abort();
        }
    }
    return kDone;
}

// Unicode codec methods. The codecs work on whole units; the units pass
// through an aligned area of the call's own frame, so neither side needs
// any particular alignment.
constexpr int kChunk = 2048;

using Enc16Fn = int (*)(const uint16_t **, const uint16_t *, unsigned char **, unsigned char *);
using Enc32Fn = int (*)(const uint32_t **, const uint32_t *, unsigned char **, unsigned char *);
using Dec16Fn = int (*)(const unsigned char **, const unsigned char *, uint16_t **, uint16_t *, const uint32_t *, int *);
using Dec32Fn = int (*)(const unsigned char **, const unsigned char *, uint32_t **, uint32_t *, const uint32_t *, int *);

const char *codec_message(int m)
{
    switch (m) {
    case 13: case 14: return "other error in UCS-2 to UTF-8 conversion";
    case 15: case 16: return "other error in UTF-8 to UCS-2 conversion";
    case 17: case 18: return "other error in UCS-4 to UTF-8 conversion";
    case 19: case 20: return "other error in UTF-8 to UCS-4 conversion";
    case 21: case 22: return "other error in UTF-16 to UTF-8 conversion";
    default: return "other error in UTF-8 to UTF-16 conversion";
    }
}

template <typename Unit, typename Fn>
Stop encode_method(Run &r, Fn fn, int m)
{
    constexpr int unit = sizeof(Unit);
    Unit tmp[kChunk];
    for (;;) {
        long avail = (r.in_end - r.in) / unit;
        if (avail == 0) break;
        long n = avail < kChunk ? avail : kChunk;
        std::memcpy(tmp, r.in, static_cast<size_t>(n * unit));
        const Unit *ip = tmp;
        unsigned char *op = reinterpret_cast<unsigned char *>(r.out);
        int rc = fn(&ip, tmp + n, &op, reinterpret_cast<unsigned char *>(r.out_end));
        r.in += (ip - tmp) * unit;
        r.out = reinterpret_cast<char *>(op);
        if (rc == 0) continue;
        if (rc == 512) {
            if (avail > n) continue;  // the pair goes on in the next piece
            return cut_off(r, r.in);
        }
        if (rc == WUCPETOOLONG) return kFull;
        if (rc == WUCPENOCONV) {
            if (!r.cv->subst) return fail_with(r, not_convertible_report(r, r.in, unit));
            Stop s = write_subst(r, 1);
            if (s != kGo) return s;
            ++r.cv->subst_count;
            r.in += unit;
            continue;
        }
        return fail_with(r, wucp_report(rc, 'C', wucpc_id, 90, __LINE__, codec_message(m), nullptr));
    }
    if (r.in < r.in_end) return cut_off(r, r.in);
    return kDone;
}

template <typename Unit, typename Fn>
Stop decode_method(Run &r, Fn fn, int m)
{
    constexpr int unit = sizeof(Unit);
    Unit tmp[kChunk];
    const uint32_t repl = static_cast<uint32_t>(r.cv->subst_char);
    while (r.in < r.in_end) {
        long room = (r.out_end - r.out) / unit;
        if (room == 0) return kFull;
        long n = room < kChunk ? room : kChunk;
        const unsigned char *ip = r.in;
        Unit *op = tmp;
        int count = 0;
        int rc = fn(&ip, r.in_end, &op, tmp + n, r.cv->subst ? &repl : nullptr, &count);
        r.cv->subst_count += count;
        long produced = op - tmp;
        std::memcpy(r.out, tmp, static_cast<size_t>(produced * unit));
        r.out += produced * unit;
        r.in = ip;
        if (rc == 0) return kDone;
        if (rc == WUCPETOOLONG) {
            if (room > n) continue;
            return kFull;
        }
        if (rc == 512) return cut_off(r, r.in);
        if (rc == WUCPENOCONV) return fail_with(r, not_convertible_report(r, r.in, 1));
        return fail_with(r, wucp_report(rc, 'C', wucpc_id, 91, __LINE__, codec_message(m), nullptr));
    }
    return kDone;
}

Stop unicode_method(Run &r, int m)
{
    bool nc = r.cv->ctrl_in == 0;
    switch (m) {
    case 13: return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U2_to_U8_nc : wucp_U2_to_U8, m);
    case 14: return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U2sw_to_U8_nc : wucp_U2sw_to_U8, m);
    case 17: return encode_method<uint32_t, Enc32Fn>(r, nc ? wucp_U4_to_U8_nc : wucp_U4_to_U8, m);
    case 18: return encode_method<uint32_t, Enc32Fn>(r, nc ? wucp_U4sw_to_U8_nc : wucp_U4sw_to_U8, m);
    case 21: return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U6_to_U8_nc : wucp_U6_to_U8, m);
    case 22: return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U6sw_to_U8_nc : wucp_U6sw_to_U8, m);
    case 15: return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U2_nc : wucp_U8_to_U2, m);
    case 16: return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U2sw_nc : wucp_U8_to_U2sw, m);
    case 19: return decode_method<uint32_t, Dec32Fn>(r, nc ? wucp_U8_to_U4_nc : wucp_U8_to_U4, m);
    case 20: return decode_method<uint32_t, Dec32Fn>(r, nc ? wucp_U8_to_U4sw_nc : wucp_U8_to_U4sw, m);
    case 23: return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U6_nc : wucp_U8_to_U6, m);
    default: return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U6sw_nc : wucp_U8_to_U6sw, m);
    }
}

Stop byte_method(Run &r, int m)
{
    long in_len = r.in_end - r.in, out_len = r.out_end - r.out;
    switch (m) {
    case 25: case 26: {
        int unit = m == 25 ? 2 : 4;
        long n = (in_len < out_len ? in_len : out_len) / unit;
        for (long i = 0; i < n; ++i)
            for (int k = 0; k < unit; ++k) r.out[i * unit + k] = static_cast<char>(r.in[i * unit + unit - 1 - k]);
        r.in += n * unit;
        r.out += n * unit;
        long rest = r.in_end - r.in;
        if (rest >= unit) return kFull;
        if (rest > 0)
            return fail_with(r, report_c(WUCPEUNIQ, m == 25 ? 98 : 99, __LINE__, "Unicode and odd bytes", "F40"));
        return kDone;
    }
    case 29: case 30:
        while (r.in < r.in_end && r.out_end - r.out >= 2) {
            r.out[m == 29 ? 0 : 1] = 0;
            r.out[m == 29 ? 1 : 0] = static_cast<char>(*r.in++);
            r.out += 2;
        }
        return kDone;
    case 31: case 32:
        while (r.in_end - r.in >= 2 && r.out < r.out_end) {
            *r.out++ = static_cast<char>(r.in[m == 31 ? 1 : 0]);
            r.in += 2;
        }
        return kDone;
    case 48: case 49:
        while (r.in < r.in_end) {
            if (r.out_end - r.out < 2) return kFull;
            uint16_t v = *r.in;
            if (v >= 0x80) {
                if (!r.cv->subst) {
                    char d[8];
                    std::snprintf(d, sizeof d, "0x%02X", static_cast<unsigned>(v));
                    return fail_with(r, report_c(WUCPENOCONV, 97, __LINE__, "Input is not 7-bit", "F40", d, -1));
                }
                v = static_cast<uint16_t>(r.cv->subst_char);
                ++r.cv->subst_count;
            }
            r.out[m == 48 ? 0 : 1] = static_cast<char>(v & 0xFF);
            r.out[m == 48 ? 1 : 0] = static_cast<char>(v >> 8);
            r.out += 2;
            ++r.in;
        }
        return kDone;
    default:
        return kDone;
    }
}

bool only_blanks(const Run &r)
{
    const WucpConverter *cv = r.cv;
    int w = cv->in_unit;
    long rest = r.in_end - r.in;
    if (w != 1 && w != 2 && w != 4) return false;
    if (rest % w) return false;
    for (const unsigned char *p = r.in; p < r.in_end; p += w)
        if (std::memcmp(p, cv->in_blank, static_cast<size_t>(w))) return false;
    return true;
}

}  // namespace

int wucpCConvert(WucpConverter *cv, char **out, char *out_end, const char **in, const char *in_end)
{
    long in_len = in_end - *in, out_len = out_end - *out;
    if (!cv) return report_c(WUCPENOCONV, 18, __LINE__, "missing char code param", "F38");
    unsigned char copy[512];
    const unsigned char *src = reinterpret_cast<const unsigned char *>(*in);
    // Any overlap of the two areas: a short input is read from a private
    // copy, a long one is refused.
    if (in_len > 0 && out_len > 0 && *out < in_end && *in < out_end) {
        if (in_len > 512) {
            char d[80];
            std::snprintf(d, sizeof d, "wucpCConvert&%p&==&%p&", static_cast<void *>(*out), static_cast<const void *>(*in));
            return report_c(WUCPEINVAL, 140, __LINE__, "overlapping buffers", "CP9", d, -1);
        }
        std::memcpy(copy, *in, static_cast<size_t>(in_len));
        src = copy;
    }
    int m = cv->method;
    bool table = (m >= 4 && m <= 11) || m == 27 || m == 28 || (m >= 33 && m <= 42);
    // 1B_to_1B needs the F1 filter table that preparation loads for it; no
    // such table is built in, so without one the method stays refused.
    bool implemented = m == 2 || (m >= 4 && m <= 11) || m == 41 || m == 42 || (m >= 13 && m <= 28) ||
                       (m >= 29 && m <= 32) || m == 48 || m == 49 || (m >= 33 && m <= 40) ||
                       (m == 12 && cv->f1_table != 0 && wucpmp);
    if (!implemented) {
        char d1[32];
        std::snprintf(d1, sizeof d1, "&%4.4s->%4.4s&", cv->source_cp, cv->target_cp);
        int rc = wucp_report(WUCPENOCONV, 'C', wucpc_id, 68, __LINE__, "unsupported table/NLS codepages pair", "F38", d1, -1,
                             wucpf1_method_name(m), -1);
        if (rc) return rc;
        return 0;
    }
    if (table) {
        bool l_form = m == 5 || m == 7 || m == 9 || m == 28 || m == 34 || m == 36 || m == 38 || m == 40;
        if (l_form && !cv->lang_fixed) {
            char lang = 'E', lcp[4];
            wucp_hooks.logon_language(&lang);
            if (cv->lang_key != lang) cv->generation = 0;
            if (cv->lang_cp_flag) {
                wucp_hooks.language_cp(lcp);
                if (!same4(lcp, cv->lang_cp)) cv->generation = 0;
            }
        }
        if (!cv->in_table || !cv->out_table) {
            char d1[24], d2[24];
            std::snprintf(d1, sizeof d1, "%ld", static_cast<long>(cv->in_table));
            std::snprintf(d2, sizeof d2, "%ld", static_cast<long>(cv->out_table));
            return report_c(WUCPENOCONV, 19, __LINE__, "missing char code param", "F38", d1, -1, d2, -1);
        }
        int s = WucpCccState;
        if ((s != WUCP_CCC_INITIALIZED && s != WUCP_CCC_WRONG_VERSION && s != WUCP_CCC_REINITIALIZE) || !wucpmp)
            return report_c(WUCPENOCONV, 20, __LINE__, "CCC not proper initialized", "F34");
        if (cv->generation != wucp_ccc()->reorg_version) {
            ++wucpmc_nesting;
            int rc = wucpmc__reorganize(0, -1);
            if (!rc) rc = wucpCPrepare(cv, 0, 1);
            --wucpmc_nesting;
            if (rc) return rc;
        }
    }
    if (m == 12 && cv->generation != wucp_ccc()->reorg_version) {
        // The filter table lives in the cache: after a reorganisation it is
        // loaded again.
        ++wucpmc_nesting;
        int rc = wucpmc__reorganize(0, -1);
        if (!rc) rc = wucpCPrepare(cv, 0, 1);
        --wucpmc_nesting;
        if (rc) return rc;
    }
    Run r{cv, src, src, src + in_len, *out, *out, out_end, 0, in_len, out_len};
    char *outer_out_start = g_out_start;
    g_out_start = *out;
    Stop stop;
    if (m == 12) {
        // One byte to one byte through the F1 filter table; both sides must
        // have the same length.
        const unsigned char *f1 = wucpmp + cv->f1_table;
        long n = in_len < out_len ? in_len : out_len;
        for (long i = 0; i < n; ++i) r.out[i] = static_cast<char>(f1[r.in[i]]);
        r.in += n;
        r.out += n;
        stop = kDone;
        if (in_len != out_len) {
            char d1[48], d2[64];
            std::snprintf(d1, sizeof d1, "%ld <> %ld", in_len, out_len);
            std::snprintf(d2, sizeof d2, "&%p..%p", static_cast<const void *>(*in), static_cast<const void *>(in_end));
            r.result = report_c(WUCPEINVAL, 180, __LINE__, "F1 requires equal sizes", "CP7", d1, -1, d2, -1);
            stop = r.result ? kFail : kDone;
        }
    } else if (m == 2) {
        long n = in_len < out_len ? in_len : out_len;
        std::memmove(r.out, r.in, static_cast<size_t>(n));
        r.in += n;
        r.out += n;
        stop = n < in_len ? kFull : kDone;
    } else if (m >= 13 && m <= 24) {
        stop = unicode_method(r, m);
    } else if (m == 25 || m == 26 || (m >= 29 && m <= 32) || m == 48 || m == 49) {
        stop = byte_method(r, m);
    } else if (m >= 33 && m <= 40) {
        stop = u16_method(r, m);
    } else if (m == 6 || m == 7 || m == 42) {
        stop = mbconv_method(r, m);
    } else if (m == 8 || m == 9) {
        stop = mbget_method(r, m);
    } else if (m == 27 || m == 28) {
        stop = mbs16_method(r);
    } else {
        stop = tab_method(r, m);
    }
    int result = r.result;
    if (stop == kFull) {
        if ((cv->padding_mode == 3 || cv->padding_mode == 4)) {
            if (cv->in_unit != 1 && cv->in_unit != 2 && cv->in_unit != 4)
                wucp_report(WUCPETOOLONG, 'C', wucpc_id, 232, __LINE__, "convert output buffer overflow and no space", "F39");
            else if (only_blanks(r)) {
                r.in = r.in_end;
                stop = kDone;
            }
        }
        if (stop == kFull) {
            char d[64];
            std::snprintf(d, sizeof d, "inlen&%d&outlen&%d&", static_cast<int>(in_len), static_cast<int>(out_len));
            result = report_c(WUCPETOOLONG, 20, __LINE__, "convert output buffer overflow", "F39", d, -1);
        }
    }
    if (stop == kDone && r.out < out_end) {
        long rest = out_end - r.out;
        if (cv->padding_mode == 1) {
            std::memset(r.out, 0, static_cast<size_t>(rest));
            r.out = out_end;
        } else if (cv->padding_mode == 2 || cv->padding_mode == 3) {
            int w = cv->out_blank_width;
            if (w == 1) {
                std::memset(r.out, cv->out_blank[0], static_cast<size_t>(rest));
                r.out = out_end;
            } else if (w == 2 || w == 4) {
                if (rest % w) {
                    char d[16];
                    std::snprintf(d, sizeof d, "%d", static_cast<int>(rest));
                    result = report_c(WUCPEUNIQ, w == 2 ? 234 : 235, __LINE__, "spaces don't fit into rest", "F39", d, -1);
                } else {
                    for (; r.out < out_end; r.out += w) std::memcpy(r.out, cv->out_blank, static_cast<size_t>(w));
                }
            }
        }
    }
    g_out_start = outer_out_start;
    if (cv->input_mode != 2) cv->state &= ~(15u << 10);
    long consumed = r.in - r.in_start, produced = r.out - r.out_start;
    wucpmc_proc_stats.bytes_in += consumed;
    wucpmc_proc_stats.bytes_out += produced;
    *in += consumed;
    *out = r.out;
    return result;
}

void wucpc_reset_for_tests(void)
{
    g_memory.clear();
    g_memory_capacity = -1;
    g_partner_kind = 0;
    g_mbc_copy = 2;
}

int wucpc_memory_count(void) { return static_cast<int>(g_memory.size()); }

void wucpc_set_quick_paths(bool on) { g_quick_paths = on; }

// A character without an equivalent in the target: the substitution
// character (once per input byte with mbc_copy 3), or its bytes copied.
int wucpc__substitute_char(WucpConverter *cv, char **out, char *out_end, const char *in_start, const char *in_end,
                           int *result)
{
    long len = in_end - in_start;
    if (!cv->subst) {
        if (!cv->one_copy) return 3;
        if (out_end - *out < len) return 2;
        std::memcpy(*out, in_start, static_cast<size_t>(len));
        *out += len;
        ++cv->subst_count;
        return 0;
    }
    int rc = wucpCRefresh(cv);
    if (rc) {
        *result = rc;
        return 1;
    }
    long times = (g_mbc_copy == 3 && len > 1) ? len : 1;
    for (long i = 0; i < times; ++i) {
        rc = wucpCConvertChar(cv, out, out_end, static_cast<uint32_t>(cv->subst_char));
        *result = rc;
        if (rc == WUCPETOOLONG) return 2;
        if (rc) return 1;
        if (i == 0) ++cv->subst_count;
    }
    return 0;
}

int wucpCConvertQovChar(WucpConverter *cv, char **out, char *out_end, uint32_t number)
{
    if (!cv) return report_c(WUCPENOCONV, 11, __LINE__, "missing char code param", "F38");
    int st = WucpCccState;
    if ((st != WUCP_CCC_INITIALIZED && st != WUCP_CCC_WRONG_VERSION && st != WUCP_CCC_REINITIALIZE) || !wucpmp)
        return report_c(WUCPENOCONV, 12, __LINE__, "CCC not proper initialized", "F34");
    const WucpCccHeader *h = wucp_ccc();
    ++wucpmc_proc_stats.conv[2];
    if (number > h->tcp01_count) {
        char d[64];
        std::snprintf(d, sizeof d, "QOVchar %ld > %ld (TCP01mapMax)", static_cast<long>(number),
                      static_cast<long>(h->tcp01_count));
        report_c(WUCPENOCONV, 13, __LINE__, "character number out of range", "F40", d, -1);
        return WUCPENOCONV;
    }
    const unsigned char *m = wucpmp + h->tcp01_offset + 3 * static_cast<size_t>(number);
    uint32_t u = static_cast<uint32_t>(m[0]) << 16 | static_cast<uint32_t>(m[1]) << 8 | m[2];
    if (!u) return WUCPENOCONV;
    int rc = wucpCRefresh(cv);
    if (rc) return rc;
    char *before = *out;
    rc = wucpCConvertChar(cv, out, out_end, u);
    wucpmc_proc_stats.bytes_out += *out - before;
    return rc;
}

int wucpc__rule_convert(WucpConverter *cv, const char **in, const char *in_end, char **out, char *out_end, int *code)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(*in);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(in_end);
    Run r{cv, p, p, e, *out, *out, out_end, 0, static_cast<long>(e - p), static_cast<long>(out_end - *out)};
    r.rule_mode = true;
    int nominal = cv->in_unit > 0 ? cv->in_unit : 1;
    int status = 0;
    while (r.in < r.in_end) {
        Stop s = tab_char(r, cv->method, static_cast<int32_t>(cv->in_table), nominal);
        if (s == kGo) continue;
        if (s == kFull) {
            status = 1;
        } else if (s == kFail) {
            status = r.rule_status ? r.rule_status : 3;
            if (status == 3 && code) *code = r.result;
        }
        break;
    }
    *in = reinterpret_cast<const char *>(r.in);
    *out = r.out;
    return status;
}
