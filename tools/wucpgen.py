#!/usr/bin/env python3
"""Writes the generated code page data of the converter (wucpdata_gen.cpp).

Usage: wucpgen.py [--pages PAGE,...] OUTPUT.cpp
       wucpgen.py --versions

The standard code pages of the catalogue are taken from public tables that
follow the same standard (table PAGES below): Python codecs, glibc's
charmap files (/usr/share/i18n/charmaps, package locales), glibc's iconv
converters (iconv(1)), ICU's converters (uconv(1), package icu-devtools) and
Perl's Encode. Without --pages every page of the table is written; with it
only the pages named. For every page the script decodes every byte and
byte pair and writes:
  - "<page>P": the characters that round-trip, controls excepted (class 1),
  - "<page>C": the control codes U+0000-U+001F, U+007F-U+009F (class 2),
  - "<page>D": codes that decode to a character which another code of the
    page carries as well (read-only codes of a control character are left
    out: codecs use them for undefined positions) (read only: the output keeps the round-trip code,
    since a later output entry never replaces an earlier one),
  - the build list "<page>T" of these, in that order.
Characters that only encode (best-fit mappings) are never written: a name
must not turn into '/', '\\' or '.' through a look-alike.

The code point lists are written compactly (wucpdata.cpp expands a list the
first time a load asks for it): a list is a text of numbers, each number a
run of digits in base 45, least significant first, where the last digit of
a number comes from DIGITS[:45] and the others from DIGITS[45:]. The
numbers form blocks: the gap from the code after the previous block (codes
are the bytes read as one big-endian number: a byte, first byte * 256 +
second byte, or the four bytes of a GB 18030 code), the block's length
less one, then one number per code of the block: the difference of its
character from the previous character less one, folded to unsigned
(x >= 0: 2x, x < 0: -2x-1). The first previous character is -1.

GB 18030 ("8401", the 2000 edition, and "8402", the 2005 edition) is
written as lists plus range rules "GB181" to "GB18D" for the four-byte
codes (see add_gb18030).

A code that a table reads as a sequence of characters (Apple's Hebrew and
Thai tables, HKSCS's letters with a combining mark) gets a sequence
character: a number above the pseudo-characters (SEQUENCE_BASE and up, one
per distinct sequence over all pages), which the page reads and writes like
any other character. The table wucp_generated_sequences lists them; the
Unicode forms write each one as its sequence (long codes where the sequence
takes more than four bytes), and a converter into a page that has the code
reads the whole sequence back as the sequence character.

Run it by hand and commit the output; the build never runs it, so the data
does not depend on the machine's tables. Each page's block names the table
it came from and its version; the file's head lists the versions of all
sources, which `--versions` prints alone (the test that regenerates the file
compares them first).
"""
import codecs
import gzip
import os
import re
import subprocess
import sys

CHARMAPS = "/usr/share/i18n/charmaps"
# Sequence characters: numbers above the pseudo-characters (0x110100 to
# 0x111003) and below the cache's character limit.
SEQUENCE_BASE = 0x111100


class Ext:
    """A table outside Python: a glibc charmap file ("charmap"), a glibc
    iconv converter ("iconv"), an ICU converter through uconv ("uconv", with
    double: a double-byte page) or a Perl Encode encoding ("perl")."""

    def __init__(self, kind, name, double=False):
        self.kind, self.name, self.double = kind, name, double

    def label(self):
        return {
            "charmap": "glibc charmap %s (locales %s)" % (self.name, package_version("locales")),
            "iconv": "glibc iconv %s (libc-bin %s)" % (self.name, package_version("libc-bin")),
            "uconv": "ICU %s through uconv (%s)" % (self.name, icu_version()),
            "perl": "Perl Encode %s (Encode %s)" % (self.name, perl_encode_version()),
        }[self.kind]


def run(args, data=b""):
    """Output of a command fed with data; None when the command fails."""
    p = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.stdout if p.returncode == 0 else None


def package_version(pkg):
    out = run(["dpkg-query", "-W", "-f", "${Version}", pkg])
    return out.decode() if out else "unknown"


def icu_version():
    out = run(["uconv", "--version"]) or b""
    m = re.search(rb"ICU ([0-9.]+)", out)
    return "ICU %s" % m.group(1).decode() if m else "unknown"


def perl_encode_version():
    out = run(["perl", "-MEncode", "-e", "print $Encode::VERSION"])
    return out.decode() if out else "unknown"


def chars_of(utf32):
    return tuple(int.from_bytes(utf32[i:i + 4], "big") for i in range(0, len(utf32), 4))


def utf32_of(chars):
    return b"".join(c.to_bytes(4, "big") for c in chars)


def charmap_entries(name):
    """(code, characters, round-trips) of a glibc charmap file: the first
    code listed for a character is the one written."""
    with gzip.open(os.path.join(CHARMAPS, name + ".gz"), "rt", encoding="latin-1") as f:
        lines = f.read().splitlines()
    # Some files lack the CHARMAP line; the mapping lines are those that
    # begin with a character name <Uxxxx>, up to END CHARMAP.
    out, seen, codes = [], set(), set()
    for line in lines:
        if line.startswith("END CHARMAP"):
            break
        if not re.match(r"<U[0-9A-Fa-f]+>", line):
            continue
        m = re.match(r"((?:<U[0-9A-Fa-f]+>)+)\s+((?:/x[0-9A-Fa-f]{2})+)(\s|$)", line)
        assert m, (name, line)
        chars = tuple(int(x, 16) for x in re.findall(r"<U([0-9A-Fa-f]+)>", m.group(1)))
        code = int(m.group(2).replace("/x", ""), 16)
        assert code not in codes, (name, line)
        codes.add(code)
        out.append((code, chars, chars not in seen))
        seen.add(chars)
    return sorted(out)


def single_byte_tool_entries(decode, encode):
    """(code, characters, round-trips) of a single-byte converter run once per
    byte: decode(byte) and encode(characters) give the other side or None."""
    out = []
    for b in range(256):
        u = decode(bytes([b]))
        if not u:
            continue
        chars = chars_of(u)
        out.append((b, chars, encode(u) == bytes([b])))
    return out


def uconv_double_entries(name):
    """(code, characters, round-trips) of an ICU double-byte converter: every
    byte and every pair of a lead byte with a trail byte 0x40-0x7E or
    0xA1-0xFE, read in one run (each code followed by a line feed, codes it
    lacks escaped as %X..), written back in another."""
    codes = list(range(256))
    for b1 in range(0x81, 0xFF):
        for b2 in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF)):
            codes.append(b1 << 8 | b2)
    data = b"".join(c.to_bytes(2 if c > 0xFF else 1, "big") + b"\n" for c in codes if c != 0x0A)
    out = run(["uconv", "-f", name, "-t", "UTF-32BE", "--from-callback", "escape-icu"], data)
    items = chars_of(out)
    lines, cur = [], []
    for c in items:
        if c == 0x0A:
            lines.append(tuple(cur))
            cur = []
        else:
            cur.append(c)
    read = [c for c in codes if c != 0x0A]
    assert len(lines) == len(read) and not cur, name
    found = {}
    single = set()
    for code, chars in zip(read, lines):
        text = "".join(chr(c) for c in chars)
        if not chars or re.fullmatch(r"(%X[0-9A-F]{2})+", text):
            continue
        if code > 0xFF and (code >> 8) in single:
            continue
        if code <= 0xFF:
            single.add(code)
        found[code] = chars
    order = sorted(found)
    text = b"".join(utf32_of(found[c]) + b"\0\0\0\n" for c in order)
    back = run(["uconv", "-f", "UTF-32BE", "-t", name, "--to-callback", "escape-icu", "--no-fallback"], text)
    back = back.split(b"\n")[:-1]
    assert len(back) == len(order), name
    # The line feed, the separator, is read as itself (checked alone).
    assert run(["uconv", "-f", name, "-t", "UTF-32BE", "--from-callback", "stop"], b"\n") == utf32_of((0x0A,))
    assert run(["uconv", "-f", "UTF-32BE", "-t", name, "--to-callback", "stop"], utf32_of((0x0A,))) == b"\n"
    res = [(c, found[c], int.from_bytes(w, "big") == c and len(w) == (2 if c > 0xFF else 1)) for c, w in zip(order, back)]
    return sorted(res + [(0x0A, (0x0A,), True)])


def perl_entries(name):
    script = r"""
use Encode;
my $e = find_encoding($ARGV[0]) or exit 3;
for my $b (0..255) {
    my $s = chr($b);
    my $u = $e->decode($s, Encode::FB_QUIET);
    next unless length($u);
    my $t = $u;
    my $w = $e->encode($t, Encode::FB_QUIET);
    printf("%d %s %d\n", $b, join(",", map { sprintf("%X", ord) } split(//, $u)), $w eq chr($b) ? 1 : 0);
}
"""
    out = run(["perl", "-e", script, name])
    assert out is not None, name
    res = []
    for line in out.decode().splitlines():
        b, chars, rt = line.split()
        res.append((int(b), tuple(int(x, 16) for x in chars.split(",")), rt == "1"))
    return res


def ext_entries(src):
    if src.kind == "charmap":
        return charmap_entries(src.name)
    if src.kind == "perl":
        return perl_entries(src.name)
    if src.kind == "uconv" and src.double:
        return uconv_double_entries(src.name)
    if src.kind == "uconv":
        return single_byte_tool_entries(
            lambda b: run(["uconv", "-f", src.name, "-t", "UTF-32BE", "--from-callback", "stop"], b),
            lambda u: run(["uconv", "-f", "UTF-32BE", "-t", src.name, "--to-callback", "stop", "--no-fallback"], u))
    if src.kind == "iconv":
        return single_byte_tool_entries(
            lambda b: run(["iconv", "-f", src.name, "-t", "UTF-32BE"], b),
            lambda u: run(["iconv", "-f", "UTF-32BE", "-t", src.name], u))
    raise ValueError(src.kind)


DIGITS = "".join(chr(c) for c in range(0x21, 0x7F) if chr(c) not in '"\\?')[:90]
BASE = 45

# page, source, options:
#   source: a codec name, a tuple of codec names (the common part of them), or
#     an Ext (a table outside Python);
#   drop: bytes left out (the page's published table lacks them);
#   extra: (code, character) pairs the published table has and the source lacks;
#   ascii: 0x20-0x7E are ASCII both ways, other codes of those characters
#     read them only (an outside table only);
#   agrees: an outside table that must give the same codes and characters.
# Where the public tables of a page disagree, the page follows the majority
# of glibc, ICU and Perl's Encode.
PAGES = [
    # glibc and ICU read 0xBC as MACRON (U+00AF), as IBM's CCSID 273 table
    # has it; Python's codec reads OVERLINE (U+203E). Encode lacks the page.
    ("0100", Ext("iconv", "IBM273"), {"agrees": Ext("uconv", "ibm-273")}),
    ("0120", "cp500"),
    # IBM's table (ICU's ibm-870): 0xB0 is DOT ABOVE, as in ISO 8859-2, whose
    # characters CCSID 870 carries; glibc's IBM870 has MIDDLE DOT there.
    ("0410", Ext("uconv", "ibm-870")),
    ("0500", Ext("iconv", "IBM1025")),
    ("0610", "cp1026"),
    # The codec reads seven undefined positions as SUB (U+001A) and writes
    # SUB as 0xFD; IBM's table has SUB at 0x3F, EBCDIC's SUB, both ways.
    ("0700", "cp875", {"written": ((0x1A, 0x3F),)}),
    ("0800", "cp424"),
    # ICU's table reads five Thai marks from a second code too (0x51, 0xCA,
    # 0xE1, 0xFD, 0xFE besides 0xED-0xEF, 0xFA, 0xFB); they are written with
    # the latter, as ICU writes them.
    ("0860", Ext("uconv", "ibm-838")),
    ("1103", "cp850"),
    ("1106", ("iso8859_1", "iso8859_2", "iso8859_3", "iso8859_4", "iso8859_9", "iso8859_14", "iso8859_15")),
    ("1127", "mac_roman"),
    ("1160", "cp1252"),
    ("1401", "iso8859_2"),
    ("1403", "cp852"),
    ("1404", "cp1250"),
    # Mac Central European and Mac Latin 2 are the same table: glibc's and
    # Python's agree on every byte (checked).
    ("1407", Ext("charmap", "MAC-CENTRALEUROPE")),
    ("1408", "mac_latin2", {"agrees": Ext("charmap", "MAC-CENTRALEUROPE")}),
    ("1409", "mac_romanian"),
    ("1410", "mac_croatian"),
    ("1500", "iso8859_5"),
    ("1503", "cp866"),
    ("1504", "cp1251"),
    ("1507", Ext("charmap", "MAC-UK")),
    ("1508", "mac_cyrillic"),
    ("1600", "iso8859_3"),
    ("1603", "cp857"),
    ("1607", "mac_turkish"),
    ("1610", "iso8859_9"),
    ("1614", "cp1254"),
    ("1700", "iso8859_7"),
    ("1703", "cp869"),
    ("1704", "cp1253"),
    ("1707", "mac_greek"),
    ("1800", "iso8859_8", {"drop": (0xFD, 0xFE)}),
    ("1804", "cp1255"),
    # Apple's Hebrew table gives 0x20-0x3F (and the brackets and braces) as
    # the left-to-right forms of the ASCII characters and 0xA0-0xBF (and
    # 0xDB, 0xDC, 0xDE, 0xFB-0xFD) as right-to-left forms of the same
    # characters; Encode keeps only the second set (0xA0-0xBF without 0xA6,
    # 0xFB-0xFF), so that digits, space and '.' would have no code of their
    # own. Here the ASCII codes are the
    # written ones and the others read the same characters. DEL as in every
    # Mac page. Three codes stand for character sequences.
    ("1807", Ext("perl", "MacHebrew"), {"ascii": True, "extra": ((0x7F, 0x7F),)}),
    ("1810", "iso8859_8", {"drop": (0xFE,)}),
    ("1824", "cp1255", {"drop": (0xFD, 0xFE)}),
    ("1900", "iso8859_4"),
    ("1904", "cp1257"),
    # Microsoft's published CP932 table leaves 0x80, 0xA0 and 0xFD-0xFF
    # undefined; the codec reads them as U+0080 and private-use characters.
    # The codec writes the NEC-selected codes (leads 0xED, 0xEE) of 373
    # characters that also have IBM codes (leads 0xFA-0xFC); glibc, ICU and
    # Perl write the IBM codes, and so does the page.
    ("8000", "cp932", {"drop": (0x80, 0xA0, 0xFD, 0xFE, 0xFF), "written_by": Ext("iconv", "CP932")}),
    # glibc, ICU and Perl agree on 0x80 and on private-use characters for
    # 0xC6A1-0xC8FE, where Python's codec reads the ETEN extensions (kana,
    # Cyrillic, circled numbers) at 0xC6A1-0xC7FC and nothing else; ICU and
    # Perl (glibc lacks them) read the user-defined areas 0x8140-0xA0FE,
    # 0xFA40-0xFEFE and 0xFF as private-use characters as well.
    ("8300", Ext("uconv", "windows-950", True)),
    # HKSCS with the characters Unicode lacked then in the private-use area.
    ("8340", Ext("uconv", "ibm-5471", True)),
    ("8341", "big5hkscs"),
    # Microsoft's published CP936 table has the EURO SIGN at 0x80; the codec
    # (plain GBK) lacks it.
    ("8400", "cp936", {"extra": ((0x80, 0x20AC),)}),
    ("8450", "gb2312"),
    ("8500", "cp949"),
    ("8600", "tis_620"),
    ("8604", "cp874"),
    # 22 codes stand for a Thai mark and one of Apple's private-use variant
    # tags (U+F873-U+F875). DEL as in every Mac page.
    ("8607", Ext("perl", "MacThai"), {"extra": ((0x7F, 0x7F),)}),
    ("8700", "iso8859_6"),
    ("8704", "cp1256"),
]

# The JIS page "8200": US-ASCII unshifted, JIS X 0208 between ESC $ B and
# ESC ( J (the rule NJ1 over the Shift_JIS form of JIS X 0208, "SJ1", whose
# pairs the rule turns into JIS pairs). NJ1S1 lets ESC ( B leave the
# double-byte set as well when reading; output keeps NJ1's sequences.
JIS_CODEC = "shift_jis"


def is_control(c):
    return c < 0x20 or 0x7F <= c <= 0x9F


def decode1(codec, data, w=None):
    """The character that data decodes to; with a writer, a code that
    decodes to several characters gives their sequence character."""
    try:
        s = data.decode(codec)
    except UnicodeDecodeError:
        return None
    if len(s) == 1:
        return ord(s)
    if w is None or len(s) == 0 or len(s) > 4:
        return None
    return sequence_number(w, tuple(ord(x) for x in s))


def encodes_to(codec, c, data, w=None):
    try:
        if c >= SEQUENCE_BASE and w is not None:
            chars = next(k for k, v in w.sequences.items() if v == c)
            return "".join(map(chr, chars)).encode(codec) == data
        return chr(c).encode(codec) == data
    except UnicodeEncodeError:
        return False


def page_entries(codec, drop=(), w=None):
    """(code, character, round-trips) for every byte and byte pair; with a
    writer, pairs that stand for a character sequence (HKSCS) as well."""
    out = []
    for b in range(256):
        if b in drop:
            continue
        c = decode1(codec, bytes([b]))
        if c is not None:
            out.append((b, c, encodes_to(codec, c, bytes([b]))))
            continue
        for b2 in range(256):
            c = decode1(codec, bytes([b, b2]), w)
            if c is not None:
                out.append((b << 8 | b2, c, encodes_to(codec, c, bytes([b, b2]), w)))
    return out


def common_entries(names):
    """The bytes on which all the single-byte codecs agree."""
    tables = [dict((code, c) for code, c, rt in page_entries(n) if rt) for n in names]
    return [(b, tables[0][b], True) for b in range(256) if all(b in t and t[b] == tables[0][b] for t in tables)]


def number(v):
    s = ""
    while v >= BASE:
        s += DIGITS[BASE + v % BASE]
        v //= BASE
    return s + DIGITS[v]


def encode_list(entries):
    text = []
    prev_code, prev_c = -1, -1
    i = 0
    while i < len(entries):
        j = i
        while j + 1 < len(entries) and entries[j + 1][0] == entries[j][0] + 1:
            j += 1
        text.append(number(entries[i][0] - prev_code - 1))
        text.append(number(j - i))
        for code, c in entries[i:j + 1]:
            d = c - prev_c - 1
            text.append(number(2 * d if d >= 0 else -2 * d - 1))
            prev_c = c
        prev_code = entries[j][0]
        i = j + 1
    return "".join(text)


def decode_list(text):
    """The reader's view of encode_list, used to check every list written."""
    vals, v, mul = [], 0, 1
    for ch in text:
        k = DIGITS.index(ch)
        if k >= BASE:
            v += (k - BASE) * mul
            mul *= BASE
        else:
            vals.append(v + k * mul)
            v, mul = 0, 1
    out, i, code, c = [], 0, -1, -1
    while i < len(vals):
        code += vals[i] + 1
        n = vals[i + 1] + 1
        i += 2
        for k in range(n):
            z = vals[i]
            i += 1
            c += (z // 2 if z % 2 == 0 else -(z + 1) // 2) + 1
            out.append((code + k, c))
        code += n - 1
    return out


def c_string(name, text):
    lines = [text[i:i + 100] for i in range(0, len(text), 100)] or [""]
    return "const char %s[] =\n    \"%s\";" % (name, "\"\n    \"".join(lines))


def name5(text):
    return "{%s}" % ", ".join("'%s'" % ch for ch in text.ljust(5))


class Writer:
    def __init__(self):
        self.body = []
        self.rows = []
        self.total = 0
        self.sequences = {}  # characters -> sequence character

    def points(self, seg, entries):
        entries = sorted(entries)
        text = encode_list(entries)
        assert decode_list(text) == entries, seg
        ident = "k%s" % seg
        self.body.append(c_string(ident, text))
        self.rows.append("{%s, WUCP_SEG_POINTS, %s, nullptr, nullptr}" % (name5(seg), ident))
        self.total += len(entries)

    def build(self, seg, rows):
        ident = "b%s" % seg
        items = ['{"%s", %s}' % (n, a) for n, a in rows] + ['{"", 0}']
        if len(rows) <= 4:
            self.body.append("const WucpBuildRow %s[%d] = {%s};" % (ident, len(rows) + 1, ", ".join(items)))
        else:
            lines = [", ".join(items[i:i + 6]) for i in range(0, len(items), 6)]
            self.body.append("const WucpBuildRow %s[%d] = {\n    %s};" % (ident, len(rows) + 1, ",\n    ".join(lines)))
        self.rows.append("{%s, WUCP_SEG_BUILD, nullptr, %s, nullptr}" % (name5(seg), ident))

    def rule(self, seg, kind, strt, back):
        ident = "r%s" % seg
        header = kind | (len(strt) << 7) | (len(back) << 12)
        def text(t):  # a text of all 20 characters has no room for the NUL of a literal
            return '"%s"' % t if len(t) < 20 else "{%s}" % ", ".join("'%s'" % ch for ch in t)

        self.body.append("const WucpRuleSeg %s = {0x%X, %s, %s};" % (ident, header, text(strt), text(back)))
        self.rows.append("{%s, WUCP_SEG_RULE, nullptr, nullptr, &%s}" % (name5(seg), ident))


CLASS2 = "2u << 7"


def sequence_number(w, chars):
    """The sequence character of a character sequence (one per sequence)."""
    if chars not in w.sequences:
        w.sequences[chars] = SEQUENCE_BASE + len(w.sequences)
    return w.sequences[chars]


def outside_entries(w, src, opts):
    """The page from an outside table as (code, character, round-trips); a
    sequence becomes its sequence character, written with its first code."""
    entries, carried = [], set()
    for code, chars, rt in ext_entries(src):
        if code in opts.get("drop", ()):
            continue
        if len(chars) == 1:
            entries.append((code, chars[0], rt))
            continue
        c = sequence_number(w, chars)
        entries.append((code, c, c not in carried))
        carried.add(c)
    if opts.get("ascii"):
        # The ASCII characters at their ASCII codes; other codes of them
        # read them only.
        have = {code for code, c, rt in entries}
        entries = [(code, c, rt and (code == c or not 0x20 <= c <= 0x7E)) for code, c, rt in entries]
        entries += [(b, b, True) for b in range(0x20, 0x7F) if b not in have]
        entries = sorted(entries)
        assert all(c == code for code, c, rt in entries if 0x20 <= code <= 0x7E), src.name
    return entries


def written_codes(src, chars):
    """{character: code} that an iconv converter writes for each character,
    all in one run (each character followed by a line feed)."""
    assert src.kind == "iconv" and 0x0A not in chars
    data = b"".join(utf32_of((c, 0x0A)) for c in chars)
    out = run(["iconv", "-f", "UTF-32BE", "-t", src.name], data)
    assert out is not None, src.name
    codes = out.split(b"\n")[:-1]
    assert len(codes) == len(chars), src.name
    return {c: int.from_bytes(b, "big") for c, b in zip(chars, codes)}


def add_page(w, page, source, opts):
    if isinstance(source, tuple):
        entries = common_entries(source)
        label = "Python codecs, common part of %s (Python %d.%d)" % (", ".join(source), sys.version_info[0],
                                                                      sys.version_info[1])
    elif isinstance(source, Ext):
        entries = outside_entries(w, source, opts)
        label = source.label()
        for code, c in opts.get("extra", ()):
            assert all(e[0] != code and e[1] != c for e in entries), page
            entries.append((code, c, True))
            label += " with 0x%02X = U+%04X" % (code, c)
        if opts.get("ascii"):
            label += ", ASCII at 0x20-0x7E"
        if "agrees" in opts:
            other = outside_entries(w, opts["agrees"], {})
            assert sorted(entries) == sorted(other), page
            label += ", the same as %s" % opts["agrees"].label()
    else:
        entries = page_entries(source, opts.get("drop", ()), w)
        label = "Python codec '%s' (Python %d.%d)" % (source, sys.version_info[0], sys.version_info[1])
        if "agrees" in opts:
            other = outside_entries(w, opts["agrees"], {})
            assert sorted((code, c) for code, c, rt in entries) == sorted((code, c) for code, c, rt in other), page
            label += ", the same as %s" % opts["agrees"].label()
        if opts.get("drop"):
            label += " without " + ", ".join("0x%02X" % b for b in opts["drop"])
        for code, c in opts.get("extra", ()):
            assert all(e[0] != code and e[1] != c for e in entries), page
            entries.append((code, c, True))
            label += " with 0x%02X = U+%04X" % (code, c)
    written = dict(opts.get("written", ()))
    if "written_by" in opts:
        # Where the page has several codes for a character, the one the
        # outside converters write is the written one.
        codes_of = {}
        for code, c, ok in entries:
            codes_of.setdefault(c, []).append(code)
        several = sorted(c for c, codes in codes_of.items() if len(codes) > 1)
        written.update(written_codes(opts["written_by"], several))
        label += ", writing as %s does" % opts["written_by"].label()
    for c, code in sorted(written.items()):
        assert any(e[0] == code and e[1] == c for e in entries), (page, c, code)
        entries = [(k, x, k == code if x == c else ok) for k, x, ok in entries]
        if "written_by" not in opts:
            label += ", U+%04X written as 0x%02X" % (c, code)
    rt = [(code, c) for code, c, ok in entries if ok]
    carried = {c for code, c in rt}
    # Read-only codes of a control character are the codec's stand-ins for
    # undefined positions (cp875: U+001A); the page leaves them undefined.
    one_way = [(code, c) for code, c, ok in entries if not ok and not is_control(c)]
    assert all(c in carried for code, c in one_way), page
    printable = [e for e in rt if not is_control(e[1])]
    control = [e for e in rt if is_control(e[1])]
    w.body.append("// %s: %s" % (page, label))
    rows = []
    w.points(page + "P", printable)
    rows.append((page + "P", "1"))
    if control:
        w.points(page + "C", control)
        rows.append((page + "C", "2 | (%s)" % CLASS2))
    if one_way:
        w.points(page + "D", one_way)
        rows.append((page + "D", "3"))
    w.build(page + "T", rows)
    w.body.append("")


def add_jis(w):
    entries = [(code, c) for code, c, ok in page_entries(JIS_CODEC) if ok and code > 0xFF]
    w.body.append("// 8200: JIS X 0208 from Python codec '%s' (Python %d.%d), Shift_JIS pairs"
                  % (JIS_CODEC, sys.version_info[0], sys.version_info[1]))
    w.points("SJ1", entries)
    w.rule("NJ1", 2, "SJ1,unsj,", "1B2442,1B284A")
    w.rule("NJ1S1", 2, "SJ1,unsj,", "1B2442,1B2842")
    w.build("8200T", [("ASCII", "1"), ("CTLA", "2 | (%s)" % CLASS2), ("NJ1", "3"), ("NJ1S1", "4")])
    w.body.append("")


# GB 18030: the one-, two- and four-byte codes of the Basic Multilingual
# Plane and the four-byte codes of the other planes. Python's codec follows
# the 2000 edition ("8401"); the 2005 edition ("8402") changed one pair:
# A8BC became U+1E3F, whose four-byte code 8135F437 went to U+E7C7.
GB18030_CODEC = "gb18030"
GB18030_EDITIONS = [
    ("8401", "GB 18030-2000", {}),
    ("8402", "GB 18030-2005", {0xA8BC: 0x1E3F, 0x8135F437: 0xE7C7}),
]
# The four-byte codes run through the characters the shorter codes leave out,
# so they fall into about 200 linear stretches; the largest ones become range
# rules (one record each in the converter's cache, 30 at most for all code
# pages together, 13 rule segments), the rest are listed. The same rules
# serve both editions.
GB18030_RULES = ["GB18%X" % i for i in range(1, 14)]
GB18030_SPACE = (b"\x81\x30\x81\x30", b"\xFE\x39\xFE\x39")
# The other planes: U+10000 = 90308130 to U+10FFFF = E3329A35. The rule's
# first text holds 20 characters, one too few for "10000,10FFFF,90308130";
# so the byte space starts at 90308130 and the start code is the code just
# before it, 8F39FE39, for U+FFFF: the range's base is then U+10000, and
# U+FFFF, outside the byte space, is neither written nor read by this rule
# (its own code comes from the lists).
GB18030_PLANES = ("FFFF,10FFFF,8F39FE39", "90308130,FE39FE39")


def gb_index(b):
    """Position of a four-byte code in the byte space 81308130-FE39FE39."""
    return (((b[0] - 0x81) * 10 + (b[1] - 0x30)) * 126 + (b[2] - 0x81)) * 10 + (b[3] - 0x30)


def gb_bytes(i):
    return bytes([0x81 + i // 12600, 0x30 + i // 1260 % 10, 0x81 + i // 10 % 126, 0x30 + i % 10])


def range_rule_map(strt, back):
    """What a range rule stands for, computed as the converter does from its
    two texts: (lowest character, highest character, code -> character)."""
    lo_s, hi_s, start_s = strt.split(",")
    low_s, high_s = back.split(",")
    lo, hi = int(lo_s, 16), int(hi_s, 16)
    start, low, high = bytes.fromhex(start_s), bytes.fromhex(low_s), bytes.fromhex(high_s)
    rng = [high[k] - low[k] + 1 for k in range(4)]
    div = [rng[1] * rng[2] * rng[3], rng[2] * rng[3], rng[3], 1]
    base = lo - sum((start[k] - low[k]) * div[k] for k in range(4))

    def encode(c):
        if c < base or c < lo or c > hi:
            return None
        d = c - base
        out = []
        for k in range(4):
            out.append(low[k] + d // div[k])
            d %= div[k]
        return bytes(out) if out[0] <= high[0] else None

    return lo, hi, encode


def add_gb18030(w):
    codec = GB18030_CODEC
    base = {}  # code (big-endian number) -> character, the codec's table
    for b in range(0x80):
        base[b] = b
    for b1 in range(0x81, 0xFF):
        for b2 in list(range(0x40, 0x7F)) + list(range(0x80, 0xFF)):
            c = decode1(codec, bytes([b1, b2]))
            assert c is not None and encodes_to(codec, c, bytes([b1, b2])), (b1, b2)
            base[b1 << 8 | b2] = c
    four = []  # (index, character) of the four-byte codes of the BMP
    for c in range(0x80, 0x10000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        b = chr(c).encode(codec)
        assert b.decode(codec) == chr(c)
        if len(b) == 4:
            four.append((gb_index(b), c))
            base[int.from_bytes(b, "big")] = c
    assert len(base) == 128 + 23940 + 39420, len(base)
    # Linear stretches of the four-byte codes (controls excepted: they stay
    # in the control segment).
    runs = []
    for i, c in four:
        if is_control(c):
            continue
        if runs and runs[-1][1] + 1 == c and runs[-1][3] + 1 == i:
            runs[-1][1], runs[-1][3] = c, i
        else:
            runs.append([c, c, i, i])
    runs.sort(key=lambda r: (-(r[1] - r[0]), r[0]))
    chosen = sorted(runs[:len(GB18030_RULES) - 1])
    space = "%s,%s" % (GB18030_SPACE[0].hex().upper(), GB18030_SPACE[1].hex().upper())
    rules = [("%04X,%04X,%s" % (lo, hi, gb_bytes(i).hex().upper()), space) for lo, hi, i, _ in chosen]
    rules.append(GB18030_PLANES)
    covered = {}  # code -> character, what the BMP rules give
    for strt, back in rules[:-1]:
        lo, hi, enc = range_rule_map(strt, back)
        for c in range(lo, hi + 1):
            covered[int.from_bytes(enc(c), "big")] = c
    # The other planes' rule against the codec: its ends, its neighbours and
    # every 251st character.
    lo, hi, enc = range_rule_map(*GB18030_PLANES)
    assert enc(0xFFFF) is None and enc(0x110000) is None
    for c in list(range(0x10000, 0x110000, 251)) + [0x10000, 0x10001, 0x10FFFE, 0x10FFFF]:
        assert enc(c) == chr(c).encode(codec), hex(c)
    # Each edition: the codec's table with the edition's changes.
    tables = {}
    for page, label, changes in GB18030_EDITIONS:
        t = dict(base)
        for code, c in changes.items():
            old = [k for k, v in t.items() if v == c]
            for k in old:
                del t[k]
            t[code] = c
        assert len(set(t.values())) == len(t), page
        tables[page] = t
    # Listed: every code the rules do not give as the edition has it. The
    # lists are loaded before the rules, so a listed code or character keeps
    # its entry where a rule covers it too.
    listed = {}
    for page, t in tables.items():
        listed[page] = {(code, c) for code, c in t.items() if covered.get(code) != c}
        codes = {code for code, c in listed[page]}
        chars = {c for code, c in listed[page]}
        for code, c in covered.items():
            if t.get(code) != c:
                assert code in codes and c in chars, (page, hex(code))
        # The page as the converter builds it, against the edition's table.
        by_char = {c: code for code, c in listed[page]}
        for code, c in covered.items():
            by_char.setdefault(c, code)
        by_code = dict(covered)
        by_code.update({code: c for code, c in listed[page]})
        assert by_code == t and by_char == {c: code for code, c in t.items()}, page
    common = set.intersection(*listed.values())
    w.body.append("// 8401, 8402: GB 18030 from Python codec '%s' (Python %d.%d); 8402 with the 2005 edition's"
                  % (codec, sys.version_info[0], sys.version_info[1]))
    w.body.append("// change (A8BC = U+1E3F, 8135F437 = U+E7C7). Four-byte codes: listed, and range rules.")
    w.points("G18P", [e for e in common if not is_control(e[1])])
    w.points("G18C", [e for e in common if is_control(e[1])])
    for page, label, changes in GB18030_EDITIONS:
        own = listed[page] - common
        assert not any(is_control(c) for code, c in own)
        w.points(page + "E", own)
    for name, (strt, back) in zip(GB18030_RULES, rules):
        assert len(strt) <= 20 and len(back) <= 20
        w.rule(name, 68, strt, back)
    for page, label, changes in GB18030_EDITIONS:
        rows = [(page + "E", "1"), ("G18P", "2"), ("G18C", "3 | (%s)" % CLASS2)]
        rows += [(name, str(4 + k)) for k, name in enumerate(GB18030_RULES)]
        w.build(page + "T", rows)
    w.body.append("")


def versions():
    """The versions of every source, one line."""
    return "Sources: Python %d.%d; locales %s; libc-bin %s; %s; Perl Encode %s" % (
        sys.version_info[0], sys.version_info[1], package_version("locales"), package_version("libc-bin"),
        icu_version(), perl_encode_version())


def main(argv):
    args = argv[1:]
    if args == ["--versions"]:
        print(versions())
        return
    wanted = None
    if len(args) >= 2 and args[0] == "--pages":
        wanted = set(args[1].split(","))
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    w = Writer()
    for item in PAGES:
        page, source = item[0], item[1]
        opts = item[2] if len(item) > 2 else {}
        if wanted is None or page in wanted:
            if not isinstance(source, Ext):
                for name in (source if isinstance(source, tuple) else (source,)):
                    codecs.lookup(name)
            add_page(w, page, source, opts)
    if wanted is None or "8200" in wanted:
        add_jis(w)
    if wanted is None or wanted & {"8401", "8402"}:
        add_gb18030(w)
    out = [
        "// Generated by tools/wucpgen.py; do not edit. Code page data of the",
        "// standard pages, one block per page with the table it came from;",
        "// the code point lists are in the compact form the script describes.",
        "// %s" % versions(),
        "// %d code points, %d sequence characters." % (w.total, len(w.sequences)),
        '#include "wucpgen.h"',
        "",
        "namespace {",
        "",
    ]
    out += w.body
    out.append("}  // namespace")
    out.append("")
    out.append("extern const WucpGenSegment wucp_generated_segments[] = {")
    for r in w.rows:
        out.append("    %s," % r)
    out.append("    {{' ', ' ', ' ', ' ', ' '}, 0, nullptr, nullptr, nullptr},")
    out.append("};")
    out.append("")
    out.append("// The character sequences that a code of a page stands for, by their")
    out.append("// sequence character; ended by a zero row.")
    out.append("extern const WucpGenSequence wucp_generated_sequences[] = {")
    for chars, number in sorted(w.sequences.items(), key=lambda x: x[1]):
        assert len(chars) <= 4 and all(c < 0x10000 for c in chars)
        items = list(chars) + [0] * (4 - len(chars))
        out.append("    {0x%06X, {%s}}," % (number, ", ".join("0x%04X" % c for c in items)))
    out.append("    {0, {0, 0, 0, 0}},")
    out.append("};")
    with open(args[0], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv)
