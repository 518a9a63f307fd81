// Interim one-shot converters: "1100" <-> UTF-8 without the converter cache.
// UcnToUtf8nCP encodes every byte as its Latin-1 code point; Utf8nToUcnCP
// decodes well-formed UTF-8 and writes '#' for what "1100" cannot carry.
#include "qovu16.h"

#include <cstdint>

namespace {

constexpr int kOk = 0;
constexpr int kTooLong = 32;  // WUCPETOOLONG

// Length of the well-formed UTF-8 sequence at p (1..4), 0 when broken,
// -1 when cut off by the end.
int utf8_seq(const unsigned char *p, const unsigned char *end, uint32_t *cp)
{
    unsigned c = p[0];
    if (c < 0x80) { *cp = c; return 1; }
    int n;
    uint32_t v, min;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; v = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; v = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; v = c & 0x07; min = 0x10000; }
    else return 0;
    for (int i = 1; i < n; ++i) {
        if (p + i >= end) return -1;
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

}  // namespace

extern "C" int UcnToUtf8nCP(void *, char **out, char *out_end, const char **in, const char *in_end)
{
    while (*in < in_end) {
        unsigned char c = static_cast<unsigned char>(**in);
        if (c < 0x80) {
            if (*out >= out_end) return kTooLong;
            *(*out)++ = static_cast<char>(c);
        } else {
            if (out_end - *out < 2) return kTooLong;
            *(*out)++ = static_cast<char>(0xC0 | (c >> 6));
            *(*out)++ = static_cast<char>(0x80 | (c & 0x3F));
        }
        ++*in;
    }
    return kOk;
}

extern "C" int Utf8nToUcnCP(void *, char **out, char *out_end, const char **in, const char *in_end)
{
    const unsigned char *end = reinterpret_cast<const unsigned char *>(in_end);
    while (*in < in_end) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(*in);
        uint32_t cp = 0;
        int n = utf8_seq(p, end, &cp);
        if (*out >= out_end) return kTooLong;
        if (n > 0) {
            *(*out)++ = cp <= 0xFF ? static_cast<char>(cp) : '#';
            *in += n;
        } else if (n < 0) {
            // Cut off by the input end: counts as consumed.
            *(*out)++ = '#';
            *in = in_end;
        } else {
            *(*out)++ = '#';
            ++*in;
        }
    }
    return kOk;
}
