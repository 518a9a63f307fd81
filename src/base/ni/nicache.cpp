// nicache.cpp: the host and service name caches and their front operations.
//
// One host cache (IPv4 only, or IPv4 and IPv6 with an address preference policy) and one service cache
// per process. Tables are small linear arrays; every table access is under the cache's lock (taken
// while locking is switched on), and operating-system lookups run outside it, their result stored
// afterwards. Names and ports found unknown are remembered for a while, so a failing name is not asked
// again on every call.
#include <netdb.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dptrc.h"
#include "ni_internal.h"

namespace {
constexpr int kNotCached = -1001;
// Room for the addresses of one host. A longer answer comes back from NiPGetHostByName as
// NIETOO_SMALL, which both host caches treat as a success and go on with the addresses that fit.
constexpr int kMaxAddrs = 48;

int64_t Now() {
  return static_cast<int64_t>(std::time(nullptr));
}

// detailFmt is used as a printf format with fn as its one argument, so it may hold at most one %s;
// a text that was formatted beforehand also works as long as it holds no percent sign. An overlong
// host name is cut to the 300-byte buffer.
void HostUnknown(const char* host, const char* detailFmt, const char* fn) {
  char text[300];
  std::snprintf(text, sizeof(text), "hostname '%s' unknown", host);
  char detail[300];
  std::snprintf(detail, sizeof(detail), detailFmt, fn);
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEHOST_UNKNOWN, "%s", text, detail);
}

// Unlike HostUnknown, this takes the detail as finished text, so the callers format it with their
// own name first.
void ServUnknown(const char* serv, const char* detail) {
  char text[300];
  std::snprintf(text, sizeof(text), "service '%s' unknown", serv);
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIESERV_UNKNOWN, "%s", text, detail);
}

// ---------------------------------------------------------------------------------------------------
// Base of the caches.
class NIHSIMPL {
 public:
  // The caches are owned through pointers to their interface classes, so deleting one must reach
  // the derived destructor that frees the tables.
  virtual ~NIHSIMPL() = default;
  virtual NI_RC SetIndexSize(int entries) = 0;
  // The three lifetimes are in seconds, as they are compared with Now(). Zero entries leave the
  // cache without a table, which turns it off.
  virtual NI_RC Init(int entries, int validLife, int unknownNameLife, int unknownAddrLife) = 0;
  virtual NI_RC Flush() = 0;
  void SetTimeFunc(int64_t (*f)()) { timeFunc_ = f; }
  // The limit above which an operating-system lookup is traced as slow (ms; 0: no check).
  void SetTimeLimit(int ms) { timeLimitMs_ = ms; }
  // A listing: Lock (cursor to the start), DumpBufLine until the end flag is 1, Unlock.
  void Lock() {
    ThrCSLockEnter(&lock_, 0);
    // Remembers whether locking was on when the listing began. Unlock goes by this flag and not by
    // the present thr_enabled, so a switch made during a listing cannot lead to a release without
    // a matching enter.
    locked_ = thr_enabled != 0;
    cursor_ = 0;
  }
  void Unlock() {
    if (locked_) ThrCSUnlock(&lock_, 0);
    locked_ = false;
  }
  // Takes no lock itself, so the caller must hold the one from Lock. The cursor moves on only
  // after a line was delivered; when the buffer is too small, the same entry is offered again on
  // the next call.
  virtual NI_RC DumpBufLine(char* buf, unsigned size, int* end, int format) = 0;

 protected:
  int entries_ = 0;
  int timeLimitMs_ = 0;
  int validLife_ = 0, unknownNameLife_ = 0, unknownAddrLife_ = 0;
  int64_t (*timeFunc_)() = nullptr;
  int64_t created_ = Now();
  ThrCSLock lock_{};
  int cursor_ = 0;
  bool locked_ = false;

  // Milliseconds of the slow-lookup check: the time function's microseconds / 1000, else the seconds
  // of the day clock modulo 65536 in milliseconds (a wrap adds 65536000 to a difference).
  int64_t MsClock() const {
    // The unit of a time function is microseconds, hence the division. Without one the clock moves
    // in steps of 1000 ms, so a short lookup that crosses a second boundary already counts as 1000
    // ms.
    if (timeFunc_ != nullptr) return timeFunc_() / 1000;
    return (Now() % 65536) * 1000;
  }
  // Runs an operating-system lookup; with a time limit set, one slower than the limit is traced.
  template <class F>
  NI_RC TimedLookup(const char* fn, const char* fmt, const char* what, F lookup) const {
    // With no limit set the clock is not read at all. Otherwise fmt must take exactly the
    // arguments of the trace below in their order: two strings, the outcome, two integers and two
    // more strings.
    if (timeLimitMs_ == 0) return lookup();
    const int64_t start = MsClock();
    const NI_RC rc = lookup();
    int64_t took = MsClock() - start;
    // Example on the day clock: a start at second 65535 gives 65535000 and an end one second later
    // gives 0. The difference of -65535000 plus 65536000 is the true 1000 ms.
    if (took < 0) took += 65536000;
    if (took > timeLimitMs_)
      DPTRC_INFO(1, fmt, fn, what, rc == QOV_O_K ? "succeeded" : "failed", static_cast<int>(took), timeLimitMs_, "; MT",
                 "");
    return rc;
  }

  // Puts a formatted line into the caller's buffer, or reports that it does not fit.
  NI_RC PutLine(char* buf, unsigned size, const char* fn, const char* fmt, ...) __attribute__((format(printf, 5, 6))) {
    // The line is built in a local buffer first, so the caller's buffer stays as it was when the
    // text does not fit. In the format attribute the positions are 5 and 6 because the hidden this
    // counts as the first parameter.
    char line[700];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length without the terminating zero, so n equal to size is already one
    // byte too many: a buffer of 20 takes at most 19 characters.
    if (n < 0 || static_cast<unsigned>(n) >= size) {
      char d[96];
      std::snprintf(d, sizeof(d), "%s: buffer too small", fn);
      ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIETOO_SMALL, "%s", NI_EINVAL_TEXT, d);
      DPTRC_INFO(2, "%s: buffer too small (%d<%d;%d)\n", fn, static_cast<int>(size), n, cursor_);
      return NIETOO_SMALL;
    }
    std::memcpy(buf, line, static_cast<size_t>(n) + 1);
    return QOV_O_K;
  }
};

// The mode is shared by the lookups of both cache families: 0 asks the cache and then the
// operating system, 1 is meant for the cache alone, 2 goes past the cache and neither reads nor
// stores. A fullName other than zero passes over cached names without a dot.
class NIHIMPL : public NIHSIMPL {
 public:
  virtual NI_RC GetNodeAddr(const char* name, NI_NODEADDR* out, int mode, int protocol) = 0;
  virtual NI_RC GetHostName(const NI_NODEADDR* addr, char* out, unsigned size, int fullName, int mode) = 0;
  virtual NI_RC SetHostInvalid(const char* name) = 0;
  virtual NI_RC SetHostEntry(const char* name, const char* addrText, unsigned type, int64_t stamp) = 0;
};

// Ports go in and out in network byte order and are stored that way; they are turned into host
// order for traces, listings and the range checks.
class NISIMPL : public NIHSIMPL {
 public:
  virtual NI_RC GetServNo(const char* name, uint16_t* port, int mode) = 0;
  virtual NI_RC GetServName(uint16_t port, char* out, unsigned size, int mode) = 0;
  virtual void TraceEntry(const struct servent* entry, int level) = 0;
};

// Hands a name to the caller with its terminating zero, so a buffer of 32 takes at most 31
// characters. On NIETOO_SMALL nothing is written to out. The cached-name callers run it under the
// lock, because the name still lies in the table.
NI_RC CopyName(const char* name, char* out, unsigned size, const char* fn) {
  const size_t l = std::strlen(name);
  if (l >= size) {
    char detail[128];
    std::snprintf(detail, sizeof(detail), "%s: buffer too small (%d<=%d)", fn, static_cast<int>(size),
                  static_cast<int>(l));
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIETOO_SMALL, "%s", NI_EINVAL_TEXT, detail);
    DPTRC_INFO(2, "%s: buffer too small (%d<=%d)\n", fn, static_cast<int>(size), static_cast<int>(l));
    return NIETOO_SMALL;
  }
  std::memcpy(out, name, l + 1);
  return QOV_O_K;
}

// ---------------------------------------------------------------------------------------------------
// The table that every cache keeps: a fixed number of entries (type 0 is a free slot), the lifetimes,
// and the shared shapes of set-up, flush, resize, in-order storing and tidying. The caches differ in
// their entry type and in the texts of their traces.
struct CacheTexts {
  // Several of these strings serve as printf formats: disabled, flushed and overflow take one
  // name, allocated takes a name and the number of entries. A changed text must keep those
  // conversions.
  const char* init;        // name of the set-up in its traces
  const char* disabled;    // set-up with no entries
  const char* allocated;   // set-up with a table
  const char* flush;       // name of the flush
  const char* flushed;     // its trace
  const char* resize;      // name of the resize
  const char* overflowFn;  // name in the overflow trace
  const char* overflow;    // the full table was emptied
};

// Iface is the abstract interface to implement and Entry a plain struct whose type field is 0 when
// free, so Entry{} both creates and clears a slot. A derived class picks one of two table
// disciplines, StoreInOrder with CompactBelowCount or its own filling with CompactUpToTop, and
// they must not be mixed, as they read used_ differently.
template <class Iface, class Entry>
class NiLinearCache : public Iface {
 public:
  NI_RC Init(int entries, int validLife, int unknownNameLife, int unknownAddrLife) override {
    ThrCSLockGuard g(&this->lock_, 0);
    // A table that is still there is refused instead of replaced, so a resize has to free it
    // first. A cache set up with zero entries has no table and can therefore be initialized again.
    if (!table_.empty() || HasMoreTables()) {
      NI_ERR_REPORT(NIECALL, "Unexpected function call", "%s: already initialized", texts_.init);
      DPTRC_ERR("%s: already initialized)\n", texts_.init);
      return NIECALL;
    }
    this->entries_ = entries;
    this->validLife_ = validLife;
    this->unknownNameLife_ = unknownNameLife;
    this->unknownAddrLife_ = unknownAddrLife;
    used_ = 0;
    // An empty table is a valid state: scans find nothing, storing returns at once, and a normal
    // lookup goes to the operating system each time.
    if (entries == 0) {
      DPTRC_INFO(2, texts_.disabled, texts_.init);
      return QOV_O_K;
    }
    table_.assign(static_cast<size_t>(entries), Entry{});
    DPTRC_INFO(2, texts_.allocated, texts_.init, entries);
    // Runs with the lock still held, after the entry table exists, so the IPv6 cache can build its
    // policy rules before a lookup under the lock sees the table.
    AfterAlloc();
    return QOV_O_K;
  }

  NI_RC Flush() override {
    ThrCSLockGuard g(&this->lock_, 0);
    // Slots are cleared in place. The table keeps its size, the lifetimes stay, and policy rules
    // are not touched.
    for (Entry& e : table_) e = Entry{};
    used_ = 0;
    this->created_ = Now();
    DPTRC_INFO(2, texts_.flushed, texts_.flush);
    return QOV_O_K;
  }

  // Frees the tables and sets the cache up again with the new size and the kept lifetimes.
  NI_RC SetIndexSize(int entries) override {
    {
      // The inner block ends the guard before Init takes the same lock. Between the two, other
      // threads see an empty table, which is the same as a cache that is off.
      ThrCSLockGuard g(&this->lock_, 0);
      table_.clear();
      table_.shrink_to_fit();
      used_ = 0;
      FreeMoreTables();
    }
    // The lifetimes were not touched by the freeing above, so they are passed back in unchanged;
    // the cached entries themselves are lost.
    const NI_RC rc = Init(entries, this->validLife_, this->unknownNameLife_, this->unknownAddrLife_);
    if (rc != QOV_O_K) DPTRC_ERR("%s: init failed (rc=%d)\n", texts_.resize, rc);
    return rc;
  }

 protected:
  explicit NiLinearCache(const CacheTexts& texts) : texts_(texts) {}

  // Called with the lock held and for used entries. The service cache compares a stored expiry
  // time, the host caches a stored time of entry plus the lifetime of its type.
  virtual bool Stale(const Entry& e) const = 0;
  // Tables beyond the entry table (the address policy), made after it and freed with it.
  virtual bool HasMoreTables() const { return false; }
  virtual void AfterAlloc() {}
  virtual void FreeMoreTables() {}

  // The host caches ask this before they search or store after a lookup, so a valid lifetime of 0
  // switches them off as well. The service cache does not ask it and goes by its table alone.
  bool On() const { return !table_.empty() && this->validLife_ != 0; }
  int Size() const { return static_cast<int>(table_.size()); }
  Entry& At(int i) { return table_[static_cast<size_t>(i)]; }
  const Entry& At(int i) const { return table_[static_cast<size_t>(i)]; }

  // A listing's next used entry from the cursor on; at the end of the table null, with *end set and
  // an empty line.
  const Entry* NextListed(char* buf, int* end) {
    *end = 0;
    while (this->cursor_ < Size() && At(this->cursor_).type == 0) ++this->cursor_;
    // The cursor stays at the end, so further calls report the end again. buf needs room for at
    // least one byte. As free slots are stepped over, the number printed in a listing is the slot
    // index and may skip values.
    if (this->cursor_ >= Size()) {
      *end = 1;
      buf[0] = '\0';
      return nullptr;
    }
    return &At(this->cursor_);
  }

  // In-order tables: into the refreshed slot, or the next one; a table that fills up is emptied whole.
  void StoreInOrder(int slot, const Entry& e) {
    // The caller holds the lock. With 100 slots, the first 99 stores fill slots 0 to 98; the next
    // one goes into slot 99, makes used_ 100 and empties the table, the entry just written
    // included. The caller still has its answer, as it works from local copies.
    if (table_.empty()) return;
    if (slot < 0) {
      // SetHostEntry of the IPv4 cache may have taken the last slot without emptying the table; a
      // new entry is then not stored.
      if (used_ >= Size()) return;
      slot = used_++;
    }
    At(slot) = e;
    if (used_ >= Size()) {
      for (Entry& x : table_) x = Entry{};
      used_ = 0;
      DPTRC_INFO(2, texts_.overflow, texts_.overflowFn);
    }
  }

  // Tidying of an in-order table (used_ counts the slots in use): stale entries are freed and the last
  // used entry fills each gap, so the used slots stay together from slot 0.
  void CompactBelowCount() {
    // Example with used_ 4 and the slots good A, stale B, stale C, good D: B is freed and D moves
    // into slot 1, so used_ is 3; C is then freed with nothing behind it, and the last loop brings
    // used_ to 2. A and D remain in slots 0 and 1. The order of entry is not kept, but the lookups
    // that stop at the first free slot still find everything.
    for (int i = 0; i < used_; ++i) {
      Entry& e = At(i);
      if (e.type != 0 && Stale(e)) e = Entry{};
      // A stale or free last entry is dropped without being copied, and the loop goes on until the
      // gap has a good entry or nothing is left behind it.
      while (e.type == 0 && used_ > i + 1) {
        Entry& last = At(used_ - 1);
        if (last.type != 0 && !Stale(last)) e = last;
        last = Entry{};
        --used_;
      }
    }
    while (used_ > 0 && At(used_ - 1).type == 0) --used_;
  }

  // Tidying of a table scanned up to its highest slot used_ (inclusive): stale entries below it are
  // freed, and each free slot met takes the highest good entry, whose old index becomes the new top;
  // stale entries up there are freed instead of moved. At the end the top comes down over free slots,
  // so it may stay one above the highest used slot.
  void CompactUpToTop() {
    if (table_.empty()) return;
    // Here used_ is an index and not a count, so its highest allowed value is one below the table
    // size.
    if (used_ >= Size()) used_ = Size() - 1;
    // Example with top 3 and the slots A, stale, free, D: D moves to slot 1 and the top stays 3;
    // at slot 2 the emptied slot 3 is passed, so the top becomes 2. It stays there, as slot 1 is
    // in use. A stale entry at the top itself remains if no gap lies below it, so lookups test for
    // staleness again.
    for (int i = 0; i < used_; ++i) {
      Entry& e = At(i);
      if (e.type != 0 && Stale(e)) e = Entry{};
      if (e.type != 0) continue;
      while (used_ > i) {
        Entry& high = At(used_);
        if (high.type != 0 && !Stale(high)) {
          e = high;
          high = Entry{};
          break;
        }
        high = Entry{};
        --used_;
      }
    }
    while (used_ > 0 && At(used_).type == 0 && At(used_ - 1).type == 0) --used_;
  }

  std::vector<Entry> table_;
  int used_ = 0;  // the count of an in-order table, or the top of a scanned one
  // Held by reference, so the texts must outlive the cache; the constants below do.
  const CacheTexts& texts_;
};

// The strings are matched to the fields of CacheTexts by position, so a new or moved field there
// has to be followed in all three sets.
constexpr CacheTexts kServTexts{"NiSrvLInit",      "%s: disable serv bufs\n",     "%s: alloc serv bufs (%d entries)\n",
                                "NiSrvLFlush",     "%s: service cache flushed\n", "NiSrvLSetIndexSize",
                                "NiSrvLGetServNo", "%s: servbuf overflow\n"};
constexpr CacheTexts kHost4Texts{"NiHLInit",        "%s: disable host buf\n", "%s: alloc host buf (%d entries)\n",
                                 "NiHLFlush",       "%s: cache flushed\n",    "NiHLSetIndexSize",
                                 "NiHLGetNodeAddr", "%s: hostbuf overflow\n"};
constexpr CacheTexts kHost6Texts{"NiHL6Init",        "%s: disable host buf\n", "%s: alloc host buf (%d entries)\n",
                                 "NiHL6Flush",       "%s: cache flushed\n",    "NiHL6SetIndexSize",
                                 "NiHL6GetNodeAddr", "%s: hostbuf overflow\n"};

// Knows the same values that CheckHostEntry lets through; 12 is the combination of the bits 4 and
// 8. Another combination prints as a dash.
const char* EntryTypeName(unsigned type) {
  switch (type) {
    case 0:
      return "STAT_SLOT_FREE";
    case 1:
      return "STAT_UNKNOWN_ADDR";
    case 2:
      return "STAT_UNKNOWN_NAME";
    case 4:
      return "STAT_VALID_ADDR";
    case 8:
      return "STAT_VALID_NAME";
    case 12:
      return "STAT_VALID_ADDR | STAT_VALID_NAME";
    default:
      return "-";
  }
}

// ---------------------------------------------------------------------------------------------------
// Service cache with computed service names.
// The checks of a host entry set from outside: name length and bytes, address text, entry type.
NI_RC CheckHostEntry(const char* fn, const char* name, const char* addrText, unsigned type, NI_NODEADDR* a) {
  // A null name or address text means that the caller does not set that part, and passes. The
  // struct behind a is filled only when an address text is given, so the caller has to initialize
  // it.
  if (name != nullptr && std::strlen(name) > 255) {
    DPTRC_WARN("%s: hostname '%s' too long for buffer (%d>=%d)\n", fn, name, static_cast<int>(std::strlen(name)), 256);
    return NIEINVAL;
  }
  if (addrText != nullptr) {
    // A dotted IPv4 text has at least seven characters, and shorter texts are refused without
    // asking the parser; this holds for short IPv6 texts as well. ErrClear removes an error text
    // left by the parser, since the outcome is reported by a trace and the return code.
    if (std::strlen(addrText) <= 6 || NiStrToAddr(addrText, a) != QOV_O_K) {
      ErrClear();
      DPTRC_WARN("%s: address invalid '%s'\n", fn, addrText);
      return NIEINVAL;
    }
  }
  // Type 0 is accepted because SetFields reads it as keeping the present type. Of the bit
  // combinations only 12 is allowed.
  if (type != 0 && type != 1 && type != 2 && type != 4 && type != 8 && type != 12) {
    DPTRC_WARN("%s: Entrytype invalid '%d'\n", fn, static_cast<int>(type));
    return NIEINVAL;
  }
  // The cast matters where char is signed: a byte such as 0xE4 would otherwise be negative and
  // pass the comparison.
  for (const char* p = name; p != nullptr && *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) >= 128) {
      DPTRC_WARN("%s: illeagal character in hostname [%s]\n", fn, name);
      return NIEINVAL;
    }
  return QOV_O_K;
}

struct SrvEntry {
  // Type 4 serves both directions, name to port and port to name. Type 2 holds just a name and
  // type 1 just a port, so each lookup filters on the types whose key field is filled.
  uint8_t type;  // 0 free, 1 port unknown, 2 name unknown, 4 known
  char name[32];
  uint16_t port;
  int64_t expiry;
};

class NISIMPL_LINEAR final : public NiLinearCache<NISIMPL, SrvEntry> {
  using Entry = SrvEntry;
  // An entry is still good in the second of its expiry: stored at time t with a life of 600, it is
  // used up to t+600 and stale from t+601.
  bool Stale(const Entry& e) const override { return e.expiry < Now(); }

  // Examples: qovdp05 gives 3205, qovgw05 gives 3305, qovdp05s gives 4705 and qovgw05s gives 4805.
  // The result is written in network byte order, and only when the function returns true.
  static bool CalcPort(const char* name, uint16_t* port) {
    const size_t l = std::strlen(name);
    const bool named = (l == 7 || (l == 8 && name[7] == 's')) &&
                       (std::strncmp(name, "qovdp", 5) == 0 || std::strncmp(name, "qovgw", 5) == 0) && name[5] >= '0' &&
                       name[5] <= '9' && name[6] >= '0' && name[6] <= '9';
    // A short all-digit text in one of the ranges qualifies too, but has no port of its own here.
    bool digits = l >= 1 && l <= 4;
    // At most four digits reach strtol, so the value cannot overflow. A text such as 3205 is
    // traced as OK by the name check and still returns false, which leaves the answer to the
    // operating system.
    for (size_t i = 0; digits && i < l; ++i) digits = name[i] >= '0' && name[i] <= '9';
    const long v = digits ? std::strtol(name, nullptr, 10) : 0;
    digits = digits && ((v >= 3200 && v <= 3399) || (v >= 4700 && v <= 4899));
    DPTRC_INFO(2, "%s: %s %s (len %u)\n", "NiIQovServNameCheck", name, named || digits ? "OK" : "not supported",
               static_cast<unsigned>(l));
    if (!named && !digits) return false;
    unsigned port4 = 0, nn = 0;
    if (named) {
      nn = static_cast<unsigned>((name[5] - '0') * 10 + (name[6] - '0'));
      const bool dp = name[3] == 'd';
      port4 = (l == 7 ? (dp ? 3200u : 3300u) : (dp ? 4700u : 4800u)) + nn;
      *port = htons_port(static_cast<uint16_t>(port4));
    }
    DPTRC_INFO(2, "%s: %s -> %u %s (NN %02u)\n", "NiIGetCalcNetServNoForServName", name, port4,
               named ? "OK" : "unknown", nn);
    return named;
  }

  // The reverse of CalcPort: 3305 becomes qovgw05 and 4899 becomes qovgw99s. out must hold 32
  // bytes and is left alone when the port is outside the ranges.
  static bool CalcName(uint16_t portNet, char* out) {
    const unsigned p = ntohs_port(portNet);
    const bool ok = (p >= 3200 && p <= 3399) || (p >= 4700 && p <= 4899);
    DPTRC_INFO(2, "%s: %u %s\n", "NiIQovNetServNoCheck", p, ok ? "OK" : "not supported");
    if (!ok) return false;
    if (p >= 3200 && p <= 3299)
      std::snprintf(out, 32, "qovdp%02u", p - 3200);
    else if (p >= 3300 && p <= 3399)
      std::snprintf(out, 32, "qovgw%02u", p - 3300);
    else if (p >= 4700 && p <= 4799)
      std::snprintf(out, 32, "qovdp%02us", p - 4700);
    else
      std::snprintf(out, 32, "qovgw%02us", p - 4800);
    DPTRC_INFO(2, "%s: %u -> %s (buflen %u)\n", "NiIGetCalcServNameForNetServNo", p, out, 32u);
    return true;
  }

 public:
  NISIMPL_LINEAR() : NiLinearCache(kServTexts) {}

  // Goes from the cache to the operating system and then to the computed port. The system's answer
  // wins over the computed one, so a local service definition can override the naming scheme.
  // *port is written only on success.
  NI_RC GetServNo(const char* name, uint16_t* port, int mode) override {
    const char* fn = "NiSrvLGetServNo";
    const bool tooLong = std::strlen(name) >= 32;
    // Index of a stale entry for this name. The fresh answer is written over it, so that the name
    // does not get a second entry behind the old one, which the scan would meet first.
    int refresh = -1;
    if (mode != 2) {
      // A name of 32 or more characters would be cut when stored and could not be matched again,
      // so it is neither searched nor stored. A normal call still asks the operating system.
      if (tooLong) {
        DPTRC_WARN("%s: service name '%s' too long for buffer (%d>=%d)\n", fn, name,
                   static_cast<int>(std::strlen(name)), 32);
        if (mode == 1) {
          char d[96];
          std::snprintf(d, sizeof(d), "%s: service name too long for buffer", fn);
          ServUnknown(name, d);
          return NIESERV_UNKNOWN;
        }
      } else {
        ThrCSLockGuard g(&lock_, 0);
        // The scan ends at the first free slot. This works because storing and tidying keep the
        // used slots together from slot 0; a hole would hide the entries behind it.
        for (size_t i = 0; i < table_.size() && table_[i].type != 0; ++i) {
          Entry& e = table_[i];
          if ((e.type == 2 || e.type == 4) && std::strcmp(e.name, name) == 0) {
            DPTRC_INFO(2, "%s: found service name '%s' in cache\n", fn, name);
            if (e.expiry < Now()) {
              DPTRC_INFO(2, "%s: retrying to get port number for '%s'\n", fn, name);
              refresh = static_cast<int>(i);
              break;
            }
            if (e.type == 2) {
              char d[96];
              std::snprintf(d, sizeof(d), "%s: service name cached as unknown", fn);
              ServUnknown(name, d);
              return NIESERV_UNKNOWN;
            }
            *port = e.port;
            return QOV_O_K;
          }
        }
        // A cache-only call ends here when the name was not found. If a stale entry was found, the
        // call goes on and refreshes it through the operating system.
        if (refresh < 0 && mode == 1) {
          char d[96];
          std::snprintf(d, sizeof(d), "%s: service name not cached", fn);
          ServUnknown(name, d);
          return NIESERV_UNKNOWN;
        }
      }
    }
    // Computed before the lookup because the call below is told through its last argument whether
    // a fallback exists.
    uint16_t calc = 0;
    const bool haveCalc = CalcPort(name, &calc);
    uint16_t osPort = 0;
    const NI_RC orc = TimedLookup(fn, "%s: to get '%s' %s in %dms (tl=%dms%s%s)\n", name,
                                  [&] { return NiPGetServByName(name, &osPort, haveCalc ? 0 : 1); });
    bool known = true;
    uint16_t result = 0;
    if (orc == QOV_O_K) {
      DPTRC_INFO(2, "%s: got service name '%s' from operating system\n", fn, name);
      result = osPort;
    } else {
      DPTRC_INFO(2, "%s: service name '%s' not found by operating system\n", fn, name);
      if (haveCalc) {
        DPTRC_INFO(2, "%s: calculate port no %u\n", fn, static_cast<unsigned>(ntohs_port(calc)));
        result = calc;
      } else {
        known = false;
      }
    }
    // The lock was free during the lookup and is taken again just for storing. A computed port is
    // stored as known and lives as long as one from the operating system, while an unknown name
    // gets the shorter-lived type 2 entry with its own lifetime.
    if (mode != 2 && !tooLong) {
      ThrCSLockGuard g(&lock_, 0);
      Entry e{};
      std::snprintf(e.name, sizeof(e.name), "%s", name);
      if (known) {
        e.type = 4;
        e.port = result;
        e.expiry = Now() + validLife_;
      } else {
        e.type = 2;
        e.expiry = Now() + unknownNameLife_;
      }
      StoreInOrder(refresh, e);
    }
    if (!known) return NIESERV_UNKNOWN;
    *port = result;
    return QOV_O_K;
  }

  NI_RC DumpBufLine(char* buf, unsigned size, int* end, int format) override {
    const char* fn = "NiSrvLDumpBufLine";
    if (format != 1 && format != 2) return NIEINVAL;
    // Tidying at cursor 0 drops stale entries before the first line. It must not run later in a
    // listing, since it moves entries to other slots and some could be passed over or listed
    // twice.
    if (cursor_ == 0) CompactBelowCount();
    const Entry* listed = NextListed(buf, end);
    if (listed == nullptr) return QOV_O_K;
    const Entry& e = *listed;
    char port[8] = "-";
    // A name-unknown entry has no port and a port-unknown entry has no name; each missing field is
    // shown as a dash. Format 1 separates the fields by tabs, format 2 pads them to columns.
    if (e.type != 2) std::snprintf(port, sizeof(port), "%u", static_cast<unsigned>(ntohs_port(e.port)));
    const char* status = e.type == 4 ? "VALID" : "UNKNOWN";
    const char* name = e.type == 1 ? "-" : e.name;
    const NI_RC rc =
        format == 1 ? PutLine(buf, size, fn, "%d%c%s%c%s%c%s%c", cursor_, '\t', status, '\t', port, '\t', name, '\n')
                    : PutLine(buf, size, fn, "%-4d%-7s %-11s %s%c", cursor_, status, port, name, '\n');
    if (rc == QOV_O_K) ++cursor_;
    return rc;
  }

  // The mirror of GetServNo with the port as the key. If several names are cached for one port,
  // the one in the lowest slot is returned.
  NI_RC GetServName(uint16_t port, char* out, unsigned size, int mode) override {
    const char* fn = "NiSrvLGetServName";
    char portText[8];
    std::snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(ntohs_port(port)));
    int refresh = -1;
    if (mode != 2) {
      ThrCSLockGuard g(&lock_, 0);
      for (size_t i = 0; i < table_.size() && table_[i].type != 0; ++i) {
        Entry& e = table_[i];
        if ((e.type == 1 || e.type == 4) && e.port == port) {
          DPTRC_INFO(2, "%s: found port number %s in cache\n", fn, portText);
          if (e.expiry < Now()) {
            DPTRC_INFO(2, "%s: retrying to get service name for '%s'\n", fn, portText);
            refresh = static_cast<int>(i);
            break;
          }
          if (e.type == 1) {
            char d[96];
            std::snprintf(d, sizeof(d), "%s: service '%s' cached as unknown", fn, portText);
            ServUnknown(portText, d);
            return NIESERV_UNKNOWN;
          }
          // Copied while the guard is still alive, since e refers to a slot that another thread
          // may overwrite once the lock is released.
          return CopyName(e.name, out, size, fn);
        }
      }
      if (refresh < 0 && mode == 1) return NIESERV_UNKNOWN;
    }
    char calc[32] = "";
    const bool haveCalc = CalcName(port, calc);
    char osName[32] = "";
    const NI_RC orc = TimedLookup(fn, "%s: to get %s %s in %dms (tl=%dms%s%s)\n", portText,
                                  [&] { return NiPGetServByPort(port, osName, haveCalc ? 0 : 1); });
    bool known = true;
    // Points to one of the two local buffers, so it stays usable for both the storing and the
    // final copy.
    const char* result = osName;
    if (orc == QOV_O_K) {
      DPTRC_INFO(2, "%s: got port %s from operating system\n", fn, portText);
    } else {
      DPTRC_INFO(2, "%s: port %s not found by operating system\n", fn, portText);
      if (haveCalc) {
        DPTRC_INFO(2, "%s: calculate service name %s\n", fn, calc);
        result = calc;
      } else {
        known = false;
      }
    }
    if (mode != 2) {
      ThrCSLockGuard g(&lock_, 0);
      Entry e{};
      e.port = port;
      if (known) {
        e.type = 4;
        std::snprintf(e.name, sizeof(e.name), "%s", result);
        e.expiry = Now() + validLife_;
      } else {
        // A port without a name is kept as type 1 with its name left empty. Lookups by name pass
        // over this type, so the empty name cannot be matched.
        e.type = 1;
        e.expiry = Now() + unknownAddrLife_;
      }
      StoreInOrder(refresh, e);
    }
    if (!known) return NIESERV_UNKNOWN;
    return CopyName(result, out, size, fn);
  }

  // One trace line from an operating-system service entry.
  void TraceEntry(const struct servent* se, int level) override {
    // Leaves before the string is built when the level is not traced. The system's alias list ends
    // with a null pointer, which stops the loop below.
    if (trc_level < level) return;
    std::string line = "SN='";
    line += se->s_name != nullptr ? se->s_name : "(null)";
    line += "'";
    for (unsigned i = 0; se->s_aliases != nullptr && se->s_aliases[i] != nullptr; ++i) {
      char ali[300];
      std::snprintf(ali, sizeof(ali), "; Ali[%u]='%s'", i, se->s_aliases[i]);
      line += ali;
    }
    DPTRC_INFO(level, "%s; Port=%u; PC=%s\n", line.c_str(),
               static_cast<unsigned>(ntohs_port(static_cast<uint16_t>(se->s_port))),
               se->s_proto != nullptr ? se->s_proto : "(null)");
  }
};

// ---------------------------------------------------------------------------------------------------
// The long listing's marks of a host cache entry: how its address (R resolved, I invalid) and its
// name (A resolved, I invalid) were learnt.
inline char AddressMark(int type) {
  return (type & 4) != 0 ? 'R' : (type & 1) != 0 ? 'I' : '-';
}
inline char HostMark(int type) {
  return (type & 8) != 0 ? 'A' : (type & 2) != 0 ? 'I' : '-';
}

// What the two host caches share over their table: the lifetimes of the entry types, the checks of a
// name asked for, the operating system's reverse lookup and the setting of an entry from outside.
// They differ in how a table is searched and filled; an entry's fields are written through the
// PutName/PutAddr of its type.
constexpr int kHostNameSize = 256;  // a cached name, with its terminating zero

// PutName and PutAddr stand below this template and are found by argument-dependent lookup when it
// is instantiated, so they have to stay in the namespace of the entry type.
template <class Entry>
class NiHostCache : public NiLinearCache<NIHIMPL, Entry> {
 public:
  // Sets or updates one entry from outside (diagnostics and tests): the slot of the same name or
  // address, else a free one; a full table stores nothing.
  NI_RC SetHostEntry(const char* name, const char* addrText, unsigned type, int64_t stamp) final {
    // Success does not mean that something was stored: with a full table, or with no table at all,
    // the slot is -1 and the call still returns QOV_O_K. The address is zeroed first so that it is
    // defined when no text is given.
    const char* fn = setEntryFn_;
    NI_NODEADDR a{};
    const NI_RC vrc = CheckHostEntry(fn, name, addrText, type, &a);
    if (vrc != QOV_O_K) return vrc;
    if (addrText != nullptr && !TakesAddress(a)) {
      DPTRC_WARN("%s: implementation doesn't support IPv6\n", fn);
      return NIEINVAL;
    }
    // Held from the choice of the slot to its last field, so no other thread can take the slot or
    // read it half written.
    ThrCSLockGuard g(&this->lock_, 0);
    const int slot = SlotForEntry(name, addrText, a, fn);
    if (slot < 0) return QOV_O_K;
    SetFields(this->At(slot), fn, name, addrText, a, type, stamp);
    return QOV_O_K;
  }

  // One line of a listing (formats 1 to 3); the table is tidied when a listing starts.
  NI_RC DumpBufLine(char* buf, unsigned size, int* end, int format) final {
    if (format < 1 || format > 3) return NIEINVAL;
    if (this->cursor_ == 0) Tidy();
    const Entry* listed = this->NextListed(buf, end);
    if (listed == nullptr) return QOV_O_K;
    const NI_RC rc = PutEntryLine(*listed, buf, size, format, dumpFn_);
    if (rc == QOV_O_K) ++this->cursor_;
    return rc;
  }

 protected:
  // setEntryFn, dumpFn: the names of SetHostEntry and DumpBufLine in traces and error texts.
  NiHostCache(const CacheTexts& texts, const char* setEntryFn, const char* dumpFn)
      : NiLinearCache<NIHIMPL, Entry>(texts), setEntryFn_(setEntryFn), dumpFn_(dumpFn) {}

  // Whether an address can be stored at all.
  virtual bool TakesAddress(const NI_NODEADDR& a) const = 0;
  // Under the lock: the slot SetHostEntry writes (marked used), or -1 when the table is full.
  virtual int SlotForEntry(const char* name, const char* addrText, const NI_NODEADDR& a, const char* fn) = 0;
  // Frees stale entries before a listing.
  virtual void Tidy() = 0;
  // Writes the listing line of one entry (at the cursor) into buf.
  virtual NI_RC PutEntryLine(const Entry& e, char* buf, unsigned size, int format, const char* fn) = 0;

  // Entries keep the time they were stored, not an expiry, so the lifetime follows from the type
  // at each check. With a stamp of 1000 and a life of 600 an entry is good up to 1600 and stale at
  // 1601. A free slot would fall into the last case, so callers test for type 0 first.
  bool Stale(const Entry& e) const override {
    const int life = (e.type & 12) != 0 ? this->validLife_
                     : e.type == 2      ? this->unknownNameLife_
                                        : this->unknownAddrLife_;
    return e.stamp < Now() - life;
  }

  // True (and traced) when a name does not fit an entry.
  static bool NameTooLong(const char* name, const char* fn) {
    const size_t length = std::strlen(name);
    if (length < kHostNameSize) return false;
    DPTRC_WARN("%s: hostname '%s' too long for buffer (%d>=%d)\n", fn, name, static_cast<int>(length), kHostNameSize);
    return true;
  }

  // The empty name is unknown; a name too long for an entry is traced when the cache would be asked
  // and refused when only the cache may answer (mode 1). QOV_O_K: go on with the lookup.
  static NI_RC CheckNameAsked(const char* name, int mode, const char* fn) {
    if (name[0] == '\0') {
      ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEHOST_UNKNOWN, "%s", "hostname '' unknown",
                 "hostname empty");
      return NIEHOST_UNKNOWN;
    }
    // With mode 2 nothing is stored, so the length does not matter and no warning is traced. In
    // mode 0 the warning is traced and the lookup goes on; the caller then has to keep the name
    // out of the table.
    if (mode == 2 || !NameTooLong(name, fn)) return QOV_O_K;
    if (mode == 1) {
      HostUnknown(name, "%s: hostname too long for buffer", fn);
      return NIEHOST_UNKNOWN;
    }
    return QOV_O_K;
  }

  // Asks the operating system for the name of addr (at: its text) and traces the outcome.
  NI_RC LookUpHostName(const NI_NODEADDR* addr, const char* at, char (&name)[kHostNameSize], const char* fn) const {
    // name is a reference to the whole array, so sizeof gives its 256 bytes and not the size of a
    // pointer.
    const NI_RC orc = this->TimedLookup(fn, "%s: to get %s %s in %dms (tl=%dms%s%s)\n", at,
                                        [&] { return NiPGetHostByAddr(addr, 0, name, sizeof(name)); });
    // Other failures are traced as errors here, but the callers treat them like an unknown
    // address: they cache type 1 and return NIEHOST_UNKNOWN.
    if (orc != QOV_O_K && orc != NIEHOST_UNKNOWN) DPTRC_ERR("%s: NiPGetHostByAddr failed (rc=%d)\n", fn, orc);
    if (orc == QOV_O_K)
      DPTRC_INFO(2, "%s: got address %s from operating system\n", fn, at);
    else
      DPTRC_INFO(2, "%s: address %s not found by operating system\n", fn, at);
    return orc;
  }

  // Writes what SetHostEntry was given into e (null name or address: kept; type 0: kept; stamp 0:
  // now); an unknown-address type drops the name, an unknown-name type the address.
  static void SetFields(Entry& e, const char* fn, const char* name, const char* addrText, const NI_NODEADDR& a,
                        unsigned type, int64_t stamp) {
    // A stamp in the past makes an entry old at once, which lets a test bring about expiry without
    // waiting.
    e.stamp = stamp != 0 ? stamp : Now();
    DPTRC_INFO(3, "%s: set timestamp to '%d' (time=%d)\n", fn, static_cast<int>(e.stamp), static_cast<int>(Now()));
    if (addrText != nullptr) {
      PutAddr(e, a);
      DPTRC_INFO(3, "%s: set address to '%s'\n", fn, addrText);
    }
    if (name != nullptr) {
      PutName(e, name);
      DPTRC_INFO(3, "%s: set hostname to '%s'\n", fn, name);
    }
    if (type != 0) {
      e.type = static_cast<uint8_t>(type);
      DPTRC_INFO(3, "%s: set EntryType to '%d = %s'\n", fn, static_cast<int>(type), EntryTypeName(type));
    }
    // Tested on the type the entry has now, whether it was just set or kept, and after name and
    // address were written. A name passed together with type 1 is therefore dropped again, and an
    // address passed with type 2 likewise.
    if ((e.type & 1) != 0) {
      PutName(e, "");
      DPTRC_INFO(3, "%s: invalidate hostname\n", fn);
    }
    if ((e.type & 2) != 0) {
      PutAddr(e, NI_NODEADDR{});
      DPTRC_INFO(3, "%s: invalidate IP address\n", fn);
    }
  }

 private:
  const char* setEntryFn_;
  const char* dumpFn_;
};

// ---------------------------------------------------------------------------------------------------
// IPv4-only host cache: filled in order, exact (case-sensitive) names, overflow empties the table.
struct Host4Entry {
  // The bits decide which lookup may use an entry: 2 and 8 (mask 10) answer a search by name, 1
  // and 4 (mask 5) a search by address. Type 12 answers both.
  uint8_t type;  // 0 free, 1 unknown address, 2 unknown name, 4 valid address, 8 valid name
  char name[kHostNameSize];
  uint8_t ip4[4];
  int64_t stamp;
};
void PutName(Host4Entry& e, const char* name) {
  std::snprintf(e.name, sizeof(e.name), "%s", name);
}
void PutAddr(Host4Entry& e, const NI_NODEADDR& a) {
  // An IPv4 address sits in the last four of the 16 bytes of an NI_NODEADDR, so this is correct
  // just for addresses that TakesAddress has let through.
  std::memcpy(e.ip4, a.addr + 12, 4);
}

class NIHIMPL_LINEAR final : public NiHostCache<Host4Entry> {
  using Entry = Host4Entry;

 public:
  NIHIMPL_LINEAR() : NiHostCache(kHost4Texts, "NiHLsetHostEntry", "NiHLDumpBufLine") {}

  // Resolves a name through the table and then the operating system; the protocol is ignored, as
  // this cache holds IPv4 alone. Names are compared exactly, so two spellings that differ in case
  // get two entries.
  NI_RC GetNodeAddr(const char* name, NI_NODEADDR* out, int mode, int) override {
    const char* fn = "NiHLGetNodeAddr";
    const NI_RC nrc = CheckNameAsked(name, mode, fn);
    if (nrc != QOV_O_K) return nrc;
    const bool tooLong = std::strlen(name) >= kHostNameSize;
    int refresh = -1;
    if (mode != 2 && !tooLong) {
      if (On()) {
        ThrCSLockGuard g(&lock_, 0);
        // Relies on the used slots lying together from slot 0, as in the service cache.
        for (size_t i = 0; i < table_.size() && table_[i].type != 0; ++i) {
          Entry& e = table_[i];
          if ((e.type & 10) != 0 && std::strcmp(e.name, name) == 0) {
            DPTRC_INFO(2, "%s: found hostname '%s' in cache (%s)\n", fn, name,
                       e.type == 2 ? "unknown-name" : "valid-name");
            const bool stale = Stale(e);
            if (e.type == 2 && !stale) {
              HostUnknown(name, "%s: hostname cached as unknown", fn);
              return NIEHOST_UNKNOWN;
            }
            // A stale entry falls through to a new lookup even in mode 1, because refresh is then
            // set and the test after the loop does not end the call.
            if (!stale) {
              NiIMakeIPv4(out, e.ip4);
              return QOV_O_K;
            }
            DPTRC_INFO(2, "%s: retrying to get address for '%s'\n", fn, name);
            refresh = static_cast<int>(i);
            break;
          }
        }
        if (refresh < 0 && mode == 1) {
          HostUnknown(name, "%s: hostname not cached", fn);
          return NIEHOST_UNKNOWN;
        }
      } else if (mode == 1) {
        HostUnknown(name, "%s: hostname not cached", fn);
        return NIEHOST_UNKNOWN;
      }
    }
    NI_NODEADDR addrs[kMaxAddrs];
    int count = kMaxAddrs;
    char canon[256] = "";
    NI_RC orc = TimedLookup(fn, "%s: to get '%s' %s in %dms (tl=%dms%s%s)\n", name,
                            [&] { return NiPGetHostByName(name, 1, addrs, &count, canon); });
    // More addresses than fit is no failure here, since only the first one is used.
    if (orc == NIETOO_SMALL) {
      DPTRC_INFO(2, "%s: more than %d interfaces found (%d)\n", fn, kMaxAddrs, count);
      orc = QOV_O_K;
    } else if (orc != QOV_O_K && orc != NIEHOST_UNKNOWN) {
      DPTRC_ERR("%s: NiPGetHostByName failed (rc=%d)\n", fn, orc);
    }
    // A success without addresses counts as unknown and is cached as such.
    const bool known = orc == QOV_O_K && count > 0;
    if (known) {
      *out = addrs[0];
      DPTRC_INFO(2, "%s: got hostname '%s' from operating system\n", fn, name);
    } else {
      DPTRC_INFO(2, "%s: hostname '%s' not found by operating system\n", fn, name);
    }
    if (mode != 2 && !tooLong && On()) {
      ThrCSLockGuard g(&lock_, 0);
      Entry e{};
      std::snprintf(e.name, sizeof(e.name), "%s", name);
      // Bit 4 is added when the name asked for is also the canonical name. An alias gets 8 alone,
      // so a later search by address passes over it and does not return the alias as the host's
      // name. If the canonical name itself was asked for, the entry is 12 and serves both
      // directions.
      e.type = known ? static_cast<uint8_t>(8 | (std::strcmp(canon, name) == 0 ? 4 : 0)) : 2;
      if (known) std::memcpy(e.ip4, out->addr + 12, 4);
      e.stamp = Now();
      StoreInOrder(refresh, e);
    }
    return known ? QOV_O_K : NIEHOST_UNKNOWN;
  }

  NI_RC GetHostName(const NI_NODEADDR* addr, char* out, unsigned size, int fullName, int mode) override {
    const char* fn = "NiHLGetHostName";
    // Refused before anything is compared, since entries hold four bytes and an IPv6 address could
    // match on its last four by chance.
    if (!NiIIsIPv4(addr)) {
      DPTRC_WARN("%s: implementation doesn't support IPv6\n", fn);
      return NIEINVAL;
    }
    char at[NI_NODEADDR_STR_LEN];
    NiAddrToStr(addr, at, sizeof(at));
    int refresh = -1;
    if (mode != 2 && On()) {
      ThrCSLockGuard g(&lock_, 0);
      for (size_t i = 0; i < table_.size() && table_[i].type != 0; ++i) {
        Entry& e = table_[i];
        if ((e.type & 5) == 0 || std::memcmp(e.ip4, addr->addr + 12, 4) != 0) continue;
        DPTRC_INFO(2, "%s: found address %s in cache (%s)\n", fn, at,
                   e.type == 1 ? "unknown-address" : "valid-address");
        if ((e.type & 1) != 0) {
          if (!Stale(e)) return NIEHOST_UNKNOWN;
          refresh = static_cast<int>(i);
          break;
        }
        // The scan goes on, as a later entry for the same address may hold the full name. If none
        // does, refresh stays -1 and the answer of the operating system becomes a new entry beside
        // the short one.
        if (fullName && std::strchr(e.name, '.') == nullptr) {
          DPTRC_INFO(2, "%s: FQDN requested, skip short hostname %s from cache for '%s'\n", fn, e.name, at);
          continue;
        }
        if (Stale(e)) {
          DPTRC_INFO(2, "%s: retrying to get hostname for '%s'\n", fn, at);
          refresh = static_cast<int>(i);
          break;
        }
        return CopyName(e.name, out, size, fn);
      }
      if (refresh < 0 && mode == 1) return NIEHOST_UNKNOWN;
    } else if (mode == 1) {
      return NIEHOST_UNKNOWN;
    }
    char name[kHostNameSize] = "";
    const NI_RC orc = LookUpHostName(addr, at, name, fn);
    if (mode != 2 && On()) {
      ThrCSLockGuard g(&lock_, 0);
      Entry e{};
      std::memcpy(e.ip4, addr->addr + 12, 4);
      // A name from the reverse lookup is stored as 12, so it also answers later searches for that
      // name; a failure is stored as type 1 with an empty name.
      e.type = orc == QOV_O_K ? 12 : 1;
      if (orc == QOV_O_K) std::snprintf(e.name, sizeof(e.name), "%s", name);
      e.stamp = Now();
      StoreInOrder(refresh, e);
    }
    if (orc != QOV_O_K) return NIEHOST_UNKNOWN;
    return CopyName(name, out, size, fn);
  }

  NI_RC SetHostInvalid(const char* name) override {
    const char* fn = "NiHLsetHostInvalid";
    if (NameTooLong(name, fn)) return NIEHOST_UNKNOWN;
    ThrCSLockGuard g(&lock_, 0);
    // used_ bounds this search, and the first entry of the name is removed whatever its type, so a
    // name cached as unknown can be reset as well.
    for (int i = 0; i < used_; ++i) {
      if (table_[static_cast<size_t>(i)].type != 0 && std::strcmp(table_[static_cast<size_t>(i)].name, name) == 0) {
        DPTRC_INFO(2, "%s: found (resetting) hostname '%s' in cache\n", fn, name);
        // Keep the used slots together: the last one fills the gap.
        table_[static_cast<size_t>(i)] = table_[static_cast<size_t>(used_ - 1)];
        // If the match was itself the last entry, the copy above changed nothing and this line is
        // what removes it.
        table_[static_cast<size_t>(used_ - 1)] = Entry{};
        --used_;
        return QOV_O_K;
      }
    }
    HostUnknown(name, "%s: hostname not cached", fn);
    return NIEHOST_UNKNOWN;
  }

  // For tests: the type of the entry in slot i.
  int TypeAt(int i) const { return i < static_cast<int>(table_.size()) ? table_[static_cast<size_t>(i)].type : -1; }

 private:
  bool TakesAddress(const NI_NODEADDR& a) const override { return NiIIsIPv4(&a); }

  // The first slot that matches by name or by address is taken, so an entry of the same address
  // under another name is overwritten. The caller holds the lock.
  int SlotForEntry(const char* name, const char* addrText, const NI_NODEADDR& a, const char* fn) override {
    int i = 0;
    for (; i < Size() && At(i).type != 0; ++i) {
      if (name != nullptr && std::strcmp(At(i).name, name) == 0) {
        DPTRC_INFO(2, "%s: found (replacing) hostname '%s' in cache\n", fn, name);
        return i;
      }
      if (addrText != nullptr && std::memcmp(At(i).ip4, a.addr + 12, 4) == 0) {
        DPTRC_INFO(2, "%s: found (replacing) address '%s' in cache\n", fn, addrText);
        return i;
      }
    }
    if (i >= Size()) return -1;
    // The free slot found directly follows the used ones, so raising the count takes it in. Unlike
    // StoreInOrder, filling the last slot does not empty the table.
    ++used_;
    return i;
  }

  void Tidy() override { CompactBelowCount(); }

  NI_RC PutEntryLine(const Entry& e, char* buf, unsigned size, int format, const char* fn) override {
    char addr[NI_NODEADDR_STR_LEN] = "-";
    NI_NODEADDR a;
    NiIMakeIPv4(&a, e.ip4);
    // An unknown-name entry has no address, so the dash stays. The fixed tilde in format 1 fills
    // the IPv6 column, which gives both host caches the same number of fields.
    if (e.type != 2) NiAddrToStr(&a, addr, sizeof(addr));
    const char* status = (e.type & 12) != 0 ? "VALID" : "UNKNOWN";
    const char mark = (e.type & 8) != 0 ? 'A' : ' ';
    const char* name = e.type == 1 ? "-" : e.name;
    NI_RC rc;
    if (format == 1)
      rc = PutLine(buf, size, fn, "%d%c%s%c%c%c%s%c%s%c%s%c", cursor_, '\t', status, '\t', mark, '\t', addr, '\t', "~",
                   '\t', name, '\n');
    else if (format == 2)
      rc = PutLine(buf, size, fn, "%-4d%-7.7s %c %-15.15s %s%c", cursor_, status, mark, addr, name, '\n');
    else
      rc = PutLine(buf, size, fn, "%-4d%-7.7s A[%c] H[%c]  %02x %-15.15s %s [%s]\n", cursor_, status,
                   AddressMark(e.type), HostMark(e.type), e.type, addr, name, addr);
    return rc;
  }
};

// ---------------------------------------------------------------------------------------------------
// IPv4/IPv6 host cache with preference policy; names compared without regard to case, eviction of the
// oldest entry when full.
struct Host6Entry {
  uint8_t type;
  char name[kHostNameSize];
  // Holds the same text as name: searches compare key, and name is what is handed out and listed.
  // Both have to be written together, as PutName does.
  char key[kHostNameSize];
  NI_NODEADDR addr;
  int64_t stamp;
};
void PutName(Host6Entry& e, const char* name) {
  std::snprintf(e.name, sizeof(e.name), "%s", name);
  std::snprintf(e.key, sizeof(e.key), "%s", name);
}
void PutAddr(Host6Entry& e, const NI_NODEADDR& a) {
  e.addr = a;
}

class NIHIMPL_LINEAR6 final : public NiHostCache<Host6Entry> {
  using Entry = Host6Entry;
  // One preference: addresses that agree with addr under mask get the value pref, where higher is
  // better. The rules are kept by falling prefix, so the first match is the most specific one.
  struct Rule {
    int prefix;
    NI_NODEADDR addr;
    NI_NODEADDR mask;
    int pref;
  };
  std::vector<Rule> rules_;
  bool policyTable_ = false;  // made with the entry table, holds up to 20 rules
  // A second name for the base's used_, so tidying in the base moves the top of this cache. It may
  // stand above the highest used slot but must not fall below it, or entries become invisible to
  // the scans.
  int& top_ = used_;          // the highest slot that may be in use; scans run from 0 to it

  // Names with bytes from 128 on are neither searched nor stored here, which keeps the comparison
  // without case to plain ASCII.
  static bool Ascii(const char* s) {
    for (; *s != '\0'; ++s)
      if (static_cast<unsigned char>(*s) >= 128) return false;
    return true;
  }
  static bool Match(const NI_NODEADDR& a, const NI_NODEADDR& b, const NI_NODEADDR& m) {
    for (int i = 0; i < 16; ++i)
      if ((a.addr[i] & m.addr[i]) != (b.addr[i] & m.addr[i])) return false;
    return true;
  }

  // A rule has the form address/prefix,preference. One that lacks the slash or the comma, or has a
  // number out of range, is dropped without a trace and the remaining rules still count. The
  // length limit of 55 keeps the address part within its 64-byte buffer.
  void AddRule(const char* text) {
    const char* fn = "NiHL6addPolicyRule";
    if (std::strlen(text) > 55) {
      DPTRC_WARN("%s: policy rule '%s' too long for buffer (%d>%d)\n", fn, text, static_cast<int>(std::strlen(text)),
                 55);
      return;
    }
    while (*text == ',') ++text;
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) return;
    char addrPart[64];
    std::snprintf(addrPart, sizeof(addrPart), "%.*s", static_cast<int>(comma - text), text);
    const char* slash = std::strchr(addrPart, '/');
    if (slash == nullptr) return;
    char* end = nullptr;
    const long prefix = std::strtol(slash + 1, &end, 10);
    const long pref = std::strtol(comma + 1, &end, 10);
    // end belongs to the second strtol here: the preference must have at least one digit and reach
    // the end of the text. Prefixes up to 128 and preferences from 0 to 1000 are accepted.
    if (end == comma + 1 || *end != '\0' || prefix < 0 || prefix > 128 || pref < 0 || pref > 1000) return;
    Rule r{};
    int flag = 0;
    if (NiStrToAddrMask(addrPart, &r.addr, &r.mask, &flag) != QOV_O_K) {
      ErrClear();
      return;
    }
    // The prefix length as the parser counted it (IPv4 prefixes move by 96).
    int bits = 0;
    for (int i = 0; i < 16; ++i)
      for (int b = 7; b >= 0; --b)
        if ((r.mask.addr[i] >> b) & 1) ++bits;
    // Counted from the mask so that both families share one scale: an IPv4 prefix of 8 becomes 104
    // and ranks above an IPv6 prefix of 64.
    r.prefix = bits;
    r.pref = static_cast<int>(pref);
    // Goes behind rules of the same prefix, so among equals the one written first is met first.
    // With 104 and 96 present, another 104 lands between them.
    auto it = rules_.begin();
    while (it != rules_.end() && it->prefix >= r.prefix) ++it;
    rules_.insert(it, r);
  }

  void InitPolicy() {
    const char* fn = "NiHL6InitPolicy";
    const char* v = std::getenv("NI_ADDR_POLICY");
    if (v == nullptr) return;
    if (std::strlen(v) >= 1024) {
      DPTRC_WARN("%s: NI_ADDR_POLICY '%s' to large (%d>=%u)\n", fn, v, static_cast<int>(std::strlen(v)), 1024u);
      return;
    }
    char buf[1024];
    // strtok_r writes zeros into the text it splits, so it gets a copy and the environment stays
    // unchanged. The length check above makes sure that nothing is cut.
    std::snprintf(buf, sizeof(buf), "%s", v);
    char* save = nullptr;
    for (char* piece = strtok_r(buf, ";", &save); piece != nullptr; piece = strtok_r(nullptr, ";", &save)) {
      // Counts the rules accepted so far; pieces that AddRule dropped do not use up places.
      if (rules_.size() >= 20) {
        DPTRC_WARN("%s: NI_ADDR_POLICY table overflow (%d>=%d)\n", fn, 20, 20);
        break;
      }
      AddRule(piece);
    }
  }

  bool HasMoreTables() const override { return policyTable_; }
  // Called by Init under the lock. The flag is set even if no rule is found, and after a resize
  // the environment variable is read anew, because FreeMoreTables has removed the old rules.
  void AfterAlloc() override {
    policyTable_ = true;
    InitPolicy();
  }
  void FreeMoreTables() override {
    rules_.clear();
    policyTable_ = false;
  }
  void Expire() { CompactUpToTop(); }

  // Takes the lock itself, so callers must have left their own guard. They ask On() first, as the
  // eviction below needs at least one slot. A name that is not plain ASCII is just not cached; the
  // caller's answer is not affected.
  void Add(const char* name, const NI_NODEADDR& addr, uint8_t type) {
    const char* fn = "NiHL6CacheAddName";
    if (!Ascii(name)) {
      DPTRC_INFO(2, "%s: illeagal character in hostname [%s]\n", fn, name);
      return;
    }
    ThrCSLockGuard g(&lock_, 0);
    // Stale entries go first, so a good entry is evicted only when the whole table is in use.
    Expire();
    size_t slot = table_.size();
    for (size_t i = 0; i < table_.size(); ++i)
      if (table_[i].type == 0) {
        slot = i;
        break;
      }
    if (slot == table_.size()) {
      slot = 0;
      // With no free slot the smallest stamp loses its place; of several equal ones the lowest
      // slot is taken. In contrast to the IPv4 cache, the other entries survive.
      for (size_t i = 1; i < table_.size(); ++i)
        if (table_[i].stamp < table_[slot].stamp) slot = i;
    }
    Entry& e = table_[slot];
    e = Entry{};
    e.type = type;
    std::snprintf(e.key, sizeof(e.key), "%s", name);
    std::snprintf(e.name, sizeof(e.name), "%s", name);
    e.addr = addr;
    e.stamp = Now();
    // The slot may be a hole below the top, so the top is only ever raised here; lowering it is
    // left to the tidying.
    if (static_cast<int>(slot) > top_) top_ = static_cast<int>(slot);
  }

 public:
  NIHIMPL_LINEAR6() : NiHostCache(kHost6Texts, "NiHL6SetHostEntry", "NiHL6DumpBufLine") {}

  // Protocol 0 takes any address, 2 wants IPv4 and 4 wants IPv6. An entry holds one address
  // without regard to a wanted family, so a request for one family goes past the cache, in mode 1
  // too, and its result is not stored.
  NI_RC GetNodeAddr(const char* name, NI_NODEADDR* out, int mode, int protocol) override {
    const char* fn = "NiHL6GetNodeAddr";
    const NI_RC nrc = CheckNameAsked(name, mode, fn);
    if (nrc != QOV_O_K) return nrc;
    const bool tooLong = std::strlen(name) >= kHostNameSize;
    // A request for both families is the same as no preference, and this way it can use the cache.
    if (protocol == 6) protocol = 0;
    bool store = false;
    if (mode != 2) {
      if (protocol == 0) {
        if (!tooLong && On() && Ascii(name)) {
          ThrCSLockGuard g(&lock_, 0);
          for (int i = 0; i <= top_ && i < static_cast<int>(table_.size()); ++i) {
            Entry& e = table_[static_cast<size_t>(i)];
            if (e.type == 0) continue;
            // Stale entries are freed where they stand, whether or not they match. The hole is
            // harmless, as scans here step over free slots up to the top.
            if (Stale(e)) {
              e = Entry{};
              continue;
            }
            if ((e.type & 10) != 0 && strcasecmp(e.key, name) == 0) {
              DPTRC_INFO(2, "%s: found hostname '%s' in cache (%s, %s)\n", "NiHL6CacheLookupNameToAddr", name,
                         e.type == 2          ? "no-addr"
                         : NiIIsIPv4(&e.addr) ? "IPv4"
                                              : "IPv6",
                         e.type == 2 ? "unknown-name" : "valid-name");
              if (e.type == 2) {
                HostUnknown(name, "%s: hostname cached as unknown", "NiHL6CacheLookupNameToAddr");
                return NIEHOST_UNKNOWN;
              }
              *out = e.addr;
              return QOV_O_K;
            }
          }
        }
        if (mode == 1) {
          HostUnknown(name, "%s: hostname not cached", fn);
          return NIEHOST_UNKNOWN;
        }
        store = !tooLong && On();
      } else {
        DPTRC_INFO(2, "%s: protocol %s selected, setting lookup mode to NOBUF\n", fn, protocol == 2 ? "IPv4" : "IPv6");
      }
    }
    NI_NODEADDR addrs[kMaxAddrs];
    int count = kMaxAddrs;
    NI_RC rc = TimedLookup("NiHL6OSLookupNameToAddr", "%s: to get '%s' %s in %dms (tl=%dms%s%s)\n", name,
                           [&] { return NiPGetHostByName(name, 0, addrs, &count, nullptr); });
    // Leaves a zero address behind a failed lookup; it is also what an unknown-name entry stores
    // below.
    std::memset(out->addr, 0, 16);
    if (rc == NIETOO_SMALL) {
      DPTRC_INFO(2, "%s: more than %d addresses found (%d)\n", fn, kMaxAddrs, count);
      // count may tell how many addresses exist instead of how many were filled in, and the loops
      // below use it as an index bound.
      count = kMaxAddrs;
      rc = QOV_O_K;
    }
    if (rc != QOV_O_K || count == 0) {
      DPTRC_INFO(2, "%s: hostname '%s' not found by operating system\n", fn, name);
      rc = NIEHOST_UNKNOWN;
    } else {
      *out = addrs[0];
      bool chosen = false;
      if (!rules_.empty()) {
        DPTRC_INFO(2, "%s: applying 'preference policy'\n", fn);
        // Starts below the lowest preference, so a rule with preference 0 can still win. Each
        // address is judged by its first matching rule, and the highest preference is taken; on a
        // tie the address listed earlier stays. With preferences 10, 50 and 50 the second address
        // is chosen.
        int best = -1;
        for (int i = 0; i < count; ++i) {
          if (protocol == 2 && !NiIIsIPv4(&addrs[i])) continue;
          if (protocol == 4 && NiIIsIPv4(&addrs[i])) continue;
          for (const Rule& r : rules_) {
            if (Match(addrs[i], r.addr, r.mask)) {
              if (r.pref > best) {
                *out = addrs[i];
                best = r.pref;
              }
              break;
            }
          }
        }
        // Without any match the order of the operating system decides: the first address, or the
        // first one of the wanted family.
        if (best >= 0)
          chosen = true;
        else
          DPTRC_WARN("%s: 'policy table' does not match\n", fn);
      }
      if (!chosen && protocol != 0) {
        int found = -1;
        // The comparison is true for an IPv4 address when IPv4 is wanted and for an IPv6 address
        // when IPv6 is wanted, so one loop serves both.
        for (int i = 0; i < count && found < 0; ++i)
          if ((protocol == 2) == NiIIsIPv4(&addrs[i])) found = i;
        if (found < 0) {
          DPTRC_INFO(2, "%s: hostname '%s' (for protocol '%s') not found by operating system\n", fn, name,
                     protocol == 2 ? "IPv4" : "IPv6");
          rc = NIEHOST_UNKNOWN;
        } else {
          DPTRC_INFO(2, "%s: switch address to %u in list because of protocol\n", fn, static_cast<unsigned>(found));
          *out = addrs[found];
        }
      }
    }
    // Stored as 8, which answers searches by name alone. The opposite direction keeps entries of
    // its own with type 4, so one host can take two slots.
    if (store) Add(name, *out, rc == QOV_O_K ? 8 : 2);
    return rc;
  }

  NI_RC GetHostName(const NI_NODEADDR* addr, char* out, unsigned size, int fullName, int mode) override {
    const char* fn = "NiHL6GetHostName";
    char at[NI_NODEADDR_STR_LEN];
    NiAddrToStr(addr, at, sizeof(at));
    if (mode != 2 && On()) {
      ThrCSLockGuard g(&lock_, 0);
      for (int i = 0; i <= top_ && i < static_cast<int>(table_.size()); ++i) {
        Entry& e = table_[static_cast<size_t>(i)];
        if (e.type == 0) continue;
        if (Stale(e)) {
          e = Entry{};
          continue;
        }
        // All 16 bytes are compared, which tells IPv4 and IPv6 addresses apart without a separate
        // test.
        if ((e.type & 5) == 0 || std::memcmp(e.addr.addr, addr->addr, 16) != 0) continue;
        DPTRC_INFO(2, "%s: found address %s in cache (%s)\n", "NiHL6CacheLookupAddrToName", at,
                   e.type == 1 ? "unknown-address" : "valid-address");
        if (e.type == 1) {
          char d[128];
          std::snprintf(d, sizeof(d), "%s: address cached as unknown", fn);
          HostUnknown(at, d, fn);
          return NIEHOST_UNKNOWN;
        }
        if (fullName && std::strchr(e.name, '.') == nullptr) continue;
        return CopyName(e.name, out, size, fn);
      }
      // A stale entry was freed by the scan and counts as not found, so a cache-only call ends
      // here without asking the operating system. The IPv4 cache refreshes a stale entry in this
      // case.
      if (mode == 1) return NIEHOST_UNKNOWN;
    } else if (mode == 1) {
      return NIEHOST_UNKNOWN;
    }
    char name[kHostNameSize] = "";
    const NI_RC orc = LookUpHostName(addr, at, name, fn);
    // Stored as 4 and not 12, so the name is not used for later searches by name. A failure keeps
    // the address with an empty name as type 1.
    if (mode != 2 && On()) Add(orc == QOV_O_K ? name : "", *addr, orc == QOV_O_K ? 4 : 1);
    if (orc != QOV_O_K) return NIEHOST_UNKNOWN;
    return CopyName(name, out, size, fn);
  }

 private:
  NI_RC PutEntryLine(const Entry& e, char* buf, unsigned size, int format, const char* fn) override {
    char text[NI_NODEADDR_STR_LEN] = "-";
    if (e.type != 2) NiAddrToStr(&e.addr, text, sizeof(text));
    const bool v4 = NiIIsIPv4(&e.addr);
    // The tilde marks the column of the other family, the dash an entry without an address.
    const char* col4 = e.type == 2 ? "-" : v4 ? text : "~";
    const char* col6 = e.type == 2 ? "-" : v4 ? "~" : text;
    const char* status = (e.type & 12) != 0 ? "VALID" : "UNKNOWN";
    // The single mark prefers R over A, so type 12 shows R; format 3 shows both marks.
    const char mark = e.type == 1 ? ' ' : (e.type & 4) != 0 ? 'R' : (e.type & 8) != 0 ? 'A' : ' ';
    const char* name = e.type == 1 ? "-" : e.name;
    NI_RC rc;
    if (format == 1)
      rc = PutLine(buf, size, fn, "%d%c%s%c%c%c%s%c%s%c%s%c", cursor_, '\t', status, '\t', mark, '\t', col4, '\t', col6,
                   '\t', name, '\n');
    else if (format == 2)
      rc = PutLine(buf, size, fn, "%-4d%-7.7s %c %-39.39s %s%c", cursor_, status, mark, text, name, '\n');
    else
      rc = PutLine(buf, size, fn, "%-4d%-7.7s A[%c] H[%c]  %02x %-15.15s %-40.40s %s [%s]\n", cursor_, status,
                   AddressMark(e.type), HostMark(e.type), e.type, col4, col6, name, text);
    return rc;
  }

  bool TakesAddress(const NI_NODEADDR&) const override { return true; }

  int SlotForEntry(const char* name, const char* addrText, const NI_NODEADDR& a, const char* fn) override {
    // This table has holes below its top (stale entries freed in place): a matching entry is looked
    // for up to the top, so that an update never leaves a second entry of the same name or address.
    for (int i = 0; i <= top_ && i < Size(); ++i) {
      if (At(i).type == 0) continue;
      if (name != nullptr && strcasecmp(At(i).key, name) == 0) {
        DPTRC_INFO(2, "%s: updating hostname '%s' in cache\n", fn, name);
        return i;
      }
      if (addrText != nullptr && std::memcmp(At(i).addr.addr, a.addr, 16) == 0) {
        DPTRC_INFO(2, "%s: updating address '%s' in cache\n", fn, addrText);
        return i;
      }
    }
    // Takes the first free slot, which may be a hole below the top; the top is raised only if the
    // slot lies above it.
    int i = 0;
    while (i < Size() && At(i).type != 0) ++i;
    if (i >= Size()) return -1;
    if (i > top_) top_ = i;
    return i;
  }

  void Tidy() override { Expire(); }

 public:
  NI_RC SetHostInvalid(const char* name) override {
    const char* fn = "NiHL6SetHostInvalid";
    if (NameTooLong(name, fn)) return NIEHOST_UNKNOWN;
    if (!Ascii(name)) {
      DPTRC_WARN("%s: illeagal character in hostname [%s]\n", fn, name);
      return NIEHOST_UNKNOWN;
    }
    ThrCSLockGuard g(&lock_, 0);
    bool found = false;
    // The scan does not stop at the first match, because a name learnt by a name lookup and by a
    // reverse lookup can stand in two slots. Nothing is moved; the holes stay until the next
    // tidying.
    for (int i = 0; i <= top_ && i < static_cast<int>(table_.size()); ++i) {
      Entry& e = table_[static_cast<size_t>(i)];
      if (e.type != 0 && strcasecmp(e.key, name) == 0) {
        DPTRC_INFO(2, "%s: remove hostname '%s' (index=%d) from cache\n", fn, name, i);
        e = Entry{};
        found = true;
      }
    }
    if (!found) {
      HostUnknown(name, "%s: hostname not cached", fn);
      return NIEHOST_UNKNOWN;
    }
    return QOV_O_K;
  }
};

// Made by NiIHSBufInit and dropped by NiIHSBufExit, both together. The table locks live inside
// these objects, so they do not guard the pointers themselves.
std::unique_ptr<NIHIMPL> g_host;
std::unique_ptr<NISIMPL> g_serv;

// Creates the caches on first use, so the front functions need no set-up call. NIECALL means that
// a cache exists already and is no failure; the last line then checks that both are there.
bool EnsureCaches(const char* fn) {
  if (g_host != nullptr && g_serv != nullptr) return true;
  int siErr = 0;
  const NI_RC rc = NiIHSBufInit(&siErr);
  if (rc != QOV_O_K && rc != NIECALL) {
    DPTRC_ERR("%s: NiIHSBufInit failed (rc=%d)\n", fn, rc);
    return false;
  }
  return g_host != nullptr && g_serv != nullptr;
}
}  // namespace

bool NiIHSBufExists() {
  return g_host != nullptr || g_serv != nullptr;
}

// All or nothing: a failure in a later step drops both caches again, so the next call starts
// afresh instead of returning NIECALL. With EnsureCaches in front, each lookup after a failed
// set-up tries again.
NI_RC NiIHSBufInit(int* siErr) {
  const char* fn = "NiIHSBufInit";
  if (g_host != nullptr || g_serv != nullptr) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIECALL, "%s: already initialized",
               "Unexpected function call", fn);
    return NIECALL;
  }
  // Comes before ni_ip_mode is read, since its bit 4 decides between the two host caches. That
  // choice stays until NiIHSBufExit; a later change of the mode does not exchange the object.
  NiISetIPProtoUsage();
  if ((ni_ip_mode & 4) != 0) {
    DPTRC_INFO(2, "%s: initialize hostname buffer (IPv4/IPv6)\n", fn);
    g_host = std::make_unique<NIHIMPL_LINEAR6>();
  } else {
    DPTRC_INFO(2, "%s: initialize hostname buffer (IPv4)\n", fn);
    g_host = std::make_unique<NIHIMPL_LINEAR>();
  }
  g_serv = std::make_unique<NISIMPL_LINEAR>();
  int entries = 100;
  // A value that strtol reads as 1 disables caching; other values leave it on. The cache objects
  // are still made, as the lookups run through them even without a table.
  if (const char* v = std::getenv("QOV_NI_CACHE_DISABLED"); v != nullptr && std::strtol(v, nullptr, 10) == 1) {
    DPTRC_INFO(1, "%s: QOV_NI_CACHE_DISABLED=1\n", fn);
    entries = 0;
  }
  // Known names and addresses live for 86400 seconds, one day, and unknown ones for 600 seconds,
  // ten minutes, so a name that starts to work is noticed soon.
  NI_RC rc = g_host->Init(entries, 86400, 600, 600);
  if (rc == QOV_O_K) rc = g_serv->Init(entries, 86400, 600, 600);
  if (rc != QOV_O_K) {
    NiIHSBufExit();
    return rc;
  }
  const SI_RC src = SiInit(siErr);
  if (src != SI_OK) {
    rc = NiIMapSiError(src, SI_FC_INIT, nullptr, nullptr, siErr != nullptr ? *siErr : 0, nullptr, nullptr, nullptr, fn,
                       __FILE__, __LINE__, 1);
    NiIHSBufExit();
    return rc;
  }
  return QOV_O_K;
}

// Destroys the tables together with their locks, so it must not run while another thread is inside
// a lookup or a listing.
void NiIHSBufExit() {
  g_host.reset();
  g_serv.reset();
}

NI_RC NiIGetNodeAddr(const char* host, NI_NODEADDR* pAddr) {
  const char* fn = "NiIGetNodeAddr";
  *pAddr = ni_any_addr;
  if (!EnsureCaches(fn)) return NIEINTERN;
  if (host == nullptr) {
    NiGetLoopbackAddr(pAddr);
    if (trc_level >= 2) {
      char t[NI_NODEADDR_STR_LEN];
      NiAddrToStr(pAddr, t, sizeof(t));
      DPTRC_INFO(2, "%s: hostname 'NULL' = addr %s\n", fn, t);
    }
    return QOV_O_K;
  }
  // Only a text that starts with a digit or holds a colon is tried as an address. A host name such
  // as 7nodes fails the parser, its error text is cleared, and it goes on as a name.
  if ((host[0] >= '0' && host[0] <= '9') || std::strchr(host, ':') != nullptr) {
    NI_NODEADDR a;
    if (NiStrToAddr(host, &a) == QOV_O_K) {
      // An IPv6 text is refused when bit 4 of ni_ip_mode is off; it is a valid address and is
      // therefore not tried as a name.
      if ((ni_ip_mode & 4) != 0 || NiIIsIPv4(&a)) {
        *pAddr = a;
        return QOV_O_K;
      }
      NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: invalid address passed (%s) IPv6 not active", fn,
               host);
      return NIEINVAL;
    }
    ErrClear();
  }
  const NI_RC rc = g_host->GetNodeAddr(host, pAddr, 0, 0);
  if (rc != QOV_O_K) return rc;
  if (trc_level >= 2) {
    char t[NI_NODEADDR_STR_LEN];
    NiAddrToStr(pAddr, t, sizeof(t));
    DPTRC_INFO(2, "%s: hostname '%s' = addr %s\n", fn, host, t);
  }
  return QOV_O_K;
}

// out must hold 256 bytes. If no name is found, it receives the address as text together with the
// error code, so callers can print it either way.
NI_RC NiIGetHostName(const NI_NODEADDR* pAddr, char* out, CTrcHandle) {
  const char* fn = "NiIGetHostName";
  out[0] = '\0';
  if (!EnsureCaches(fn)) {
    if (pAddr != nullptr) NiAddrToStr(pAddr, out, 256);
    return NIEINTERN;
  }
  if (pAddr == nullptr) {
    std::strcpy(out, "localhost");
    DPTRC_INFO(2, "%s: addr NULL = hostname '%s'%s\n", fn, out, "");
    return QOV_O_K;
  }
  // The two wildcard addresses, all zero and zero in the IPv4-mapped form, belong to no host, so
  // their text is returned as a success without a lookup.
  static constexpr uint8_t kZero[16] = {0};
  static constexpr uint8_t kAny4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  if (std::memcmp(pAddr->addr, kZero, 16) == 0 || std::memcmp(pAddr->addr, kAny4, 16) == 0) {
    NiAddrToStr(pAddr, out, 256);
    return QOV_O_K;
  }
  // Uses mode 1, so an address that is not cached yields its text instead of waiting for a reverse
  // lookup.
  const NI_RC rc = g_host->GetHostName(pAddr, out, 256, 0, 1);
  if (rc != QOV_O_K) {
    NiAddrToStr(pAddr, out, 256);
    return rc;
  }
  if (trc_level >= 2) {
    char t[NI_NODEADDR_STR_LEN];
    NiAddrToStr(pAddr, t, sizeof(t));
    DPTRC_INFO(2, "%s: addr %s = hostname '%s'%s\n", fn, t, out, "");
  }
  return QOV_O_K;
}

NI_RC NiIGetServNo(const char* service, uint16_t* pPort) {
  const char* fn = "NiIGetServNo";
  *pPort = 0;
  if (!EnsureCaches(fn)) return NIEINTERN;
  bool decimal = service[0] >= '0' && service[0] <= '9';
  long v = 0;
  // The value is checked after each digit, so v stays below 655360 and cannot overflow. 65535 is
  // taken as a port, while 70000 is no longer decimal and is looked up as a service name, as is an
  // empty text.
  for (const char* p = service; decimal && *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      decimal = false;
    else if ((v = v * 10 + (*p - '0')) > 65535)
      decimal = false;
  }
  if (decimal) {
    *pPort = htons_port(static_cast<uint16_t>(v));
  } else {
    const NI_RC rc = g_serv->GetServNo(service, pPort, 0);
    if (rc != QOV_O_K) return rc;
  }
  DPTRC_INFO(2, "%s: servicename '%s' = port %u\n", fn, service, static_cast<unsigned>(ntohs_port(*pPort)));
  return QOV_O_K;
}

NI_RC NiIGetServName(uint16_t portNet, char* out, CTrcHandle) {
  const char* fn = "NiIGetServName";
  out[0] = '\0';
  if (!EnsureCaches(fn)) {
    std::snprintf(out, 32, "%u", static_cast<unsigned>(ntohs_port(portNet)));
    return NIEINTERN;
  }
  // Cache-only, as for host names; out must hold 32 bytes and receives the port number as text
  // when there is no name.
  const NI_RC rc = g_serv->GetServName(portNet, out, 32, 1);
  if (rc != QOV_O_K) {
    std::snprintf(out, 32, "%u", static_cast<unsigned>(ntohs_port(portNet)));
    return rc;
  }
  DPTRC_INFO(2, "%s: port %u = servicename '%s'\n", fn, static_cast<unsigned>(ntohs_port(portNet)), out);
  return QOV_O_K;
}

NI_RC NiISetHostInvalid(const char* host, CTrcHandle) {
  // Does not create the caches, since a new one would hold nothing to invalidate.
  if (g_host == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIECALL, "Unexpected function call", "%s: not initialized", "NiISetHostInvalid");
    return NIECALL;
  }
  return g_host->SetHostInvalid(host);
}

// Lists a cache (host when host is true) into one text with the given format; for diagnostics.
NI_RC NiICacheListing(bool host, int format, std::string* out) {
  // The casts give both branches one common type, which the conditional operator needs.
  NIHSIMPL* c = host ? static_cast<NIHSIMPL*>(g_host.get()) : static_cast<NIHSIMPL*>(g_serv.get());
  if (c == nullptr) return NIECALL;
  // The lock is held over the whole listing, as the cursor and the slot numbers are valid only
  // while nobody changes the table. The loop is left by break alone, so Unlock is reached on
  // errors too; lines listed before an error stay in out.
  c->Lock();
  NI_RC rc = QOV_O_K;
  for (;;) {
    char line[400];
    int end = 0;
    rc = c->DumpBufLine(line, sizeof(line), &end, format);
    if (rc != QOV_O_K || end) break;
    out->append(line);
  }
  c->Unlock();
  return rc;
}

// Direct access for tests: normal-mode lookups that fill the caches (the front uses cache-only).
NI_RC NiITestHostName(const NI_NODEADDR* pAddr, char* out, int mode) {
  // Mode 0 fills the cache from the operating system, after which NiIGetHostName can find the
  // name; 2 tests the lookup without the cache.
  if (!EnsureCaches("NiITestHostName")) return NIEINTERN;
  return g_host->GetHostName(pAddr, out, 256, 0, mode);
}

NI_RC NiITestServName(uint16_t portNet, char* out, int mode) {
  if (!EnsureCaches("NiITestServName")) return NIEINTERN;
  return g_serv->GetServName(portNet, out, 32, mode);
}

// The cache operations that nothing in the system calls, reachable for diagnostics and tests.
NI_RC NiICacheSetIndexSize(bool host, int entries) {
  NIHSIMPL* c = host ? static_cast<NIHSIMPL*>(g_host.get()) : static_cast<NIHSIMPL*>(g_serv.get());
  if (c == nullptr) return NIECALL;
  // The old entries are lost. Zero entries turn the cache off, and a later call with a positive
  // number turns it on again.
  return c->SetIndexSize(entries);
}

NI_RC NiICacheFlush(bool host) {
  NIHSIMPL* c = host ? static_cast<NIHSIMPL*>(g_host.get()) : static_cast<NIHSIMPL*>(g_serv.get());
  if (c == nullptr) return NIECALL;
  return c->Flush();
}

NI_RC NiISetHostEntry(const char* name, const char* addrText, unsigned type, int64_t stamp) {
  // Without a host cache the entry is refused with NIECALL; this call does not create one.
  if (g_host == nullptr) return NIECALL;
  return g_host->SetHostEntry(name, addrText, type, stamp);
}

// Sets the same limit and clock in both caches; a null timeFunc selects the day clock and a limit
// of 0 ends the check. The settings live in the cache objects, so they survive a flush or a resize
// but have to be set again after NiIHSBufExit.
void NiICacheSetLookupLimit(int ms, int64_t (*timeFunc)()) {
  for (NIHSIMPL* c : {static_cast<NIHSIMPL*>(g_host.get()), static_cast<NIHSIMPL*>(g_serv.get())}) {
    if (c == nullptr) continue;
    c->SetTimeLimit(ms);
    c->SetTimeFunc(timeFunc);
  }
}

void NiISrvTraceEntry(const struct servent* entry, int level) {
  if (g_serv != nullptr && entry != nullptr) g_serv->TraceEntry(entry, level);
}
