// qovparam.cpp: the profile parameter service.
//
// Every parameter is an item with thirteen value slots in three rows (defaults, default profile,
// effective). A slot that holds the same pointer as the slot it derives from has not been set on its
// own; writing a stage carries the new value on to such slots first, so a value set early shows through
// every later row that nothing overrode. All texts live in a pool of 8192-byte chunks that is never
// freed while the process runs (lookups hand out pointers into it).
#include <strings.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qoveval.h"
#include "qovparam_internal.h"
#include "qovstr.h"
#include "qovsysinfo.h"
#include "qovunc.h"

namespace {

// Builds a sorted array of parameters once, on the first lookup, and then answers lookups from it.
// Initialisation takes the defaults from the table, resolves references among them, lays
// command-line and profile values over them through qovparam_item_set_stage, resolves references
// again row by row and finally replaces formulas by their results. Values are pointers into a text
// pool, and comparing those pointers shows which slots still follow an earlier one. The order of
// the steps in qovparam_init carries the precedence rules. Lookups read the EV slot and otherwise
// change only the statistics.
constexpr size_t kChunkBytes = 8192;
constexpr size_t kMaxChunks = 10000;
constexpr size_t kLineBytes = 4095;
// Holds the longest line ReadLine keeps, 4095 bytes, plus a terminator.
constexpr size_t kFormulaBytes = 4096;
// The depth limits how far one item's references lead into other items, and the rounds limit the
// replacements within one value. Together they end loops such as A naming B and B naming A, which
// the self-reference test does not see.
constexpr int kMaxRefDepth = 20;
constexpr int kMaxRefRounds = 40;
constexpr int kMaxEnvRounds = 20;
constexpr int kItemGrowth = 30;
const char kNotInTable[] = "[not_in_qovparam.c]";
const char kDefaultProfileName[] = "DEFAULT.PFL";

// ----- process-wide state ----------------------------------------------------------------------------
// Initialisation runs once; a second thread that looks up a name meanwhile waits for it instead of
// reading a half-built item array.
std::atomic<bool> g_initNeeded{true};
// Held through the whole of initialisation and not recursive, so code running inside it must use
// FindItem; calling qovparam_get_value there would block on this mutex.
std::mutex g_initMutex;
bool g_layout600 = false;        // "QOVPARAM600"
bool g_layoutPerSystem = false;  // "QOVPARAMMSID"
// Kept sorted by strcmp order of the names, which FindItem depends on. Inserting an item can move
// the others, so item pointers must not be kept across an insertion.
std::vector<QovParamItem> g_items;
// A deque because items keep c_str() pointers into it: appending leaves existing strings where
// they are, whereas a growing vector could move short strings and their characters.
std::deque<std::string> g_names;  // names of items not in the table
// The lookup statistics (count and last name, kept as the texts of their items) are
// written by every lookup, from any thread: g_countMutex guards them.
std::mutex g_countMutex;
long g_calls = 0;
const char* g_prefix = "";  // message prefix; the command-line hand-over that would set it does not exist
// Two digits and a terminator, put in place of "$$" during substitution.
char g_systemNumber[3] = "??";
bool g_systemNumberFromProfile = false;
// The first source to supply a name wins: instance profile, default profile, then command line.
char g_systemName[200] = "";
int64_t g_physMB = 0;
int g_cores = 2;
int64_t g_mallocBytes = 0;
std::string g_defaultProfilePath;
QovParamTestSetup g_setup;
bool g_haveSetup = false;
int g_nDefault = 0;
int g_nPfFile = 0;

// ----- string pool -----------------------------------------------------------------------------------
std::vector<char*> g_chunks;
char* g_chunk = nullptr;  // current chunk, or null
size_t g_chunkUsed = 0;
char g_fallbackChunk[kChunkBytes];

void UpdateMallocText() {
  snprintf(qovparam_mallocs_text, sizeof qovparam_mallocs_text, "%" PRId64, g_mallocBytes);
}

// `bytes` bytes from the pool, or null when the request is larger than a chunk.
char* PoolAlloc(size_t bytes) {
  if (bytes > kChunkBytes) {
    fprintf(stderr, "%sqovparam(10): line or value too long\n", g_prefix);
    g_chunk = nullptr;
    return nullptr;
  }
  if (g_chunk == nullptr || kChunkBytes - g_chunkUsed < bytes) {
    char* chunk = static_cast<char*>(malloc(kChunkBytes));
    if (chunk == nullptr) {
      perror("qovparam(11): malloc");
      // The static chunk is neither counted nor put in g_chunks, so the reset never passes it to
      // free.
      chunk = g_fallbackChunk;
    } else {
      g_mallocBytes += static_cast<int64_t>(kChunkBytes);
      UpdateMallocText();
      // Chunks beyond the limit are still used, but they are not recorded for the reset.
      if (g_chunks.size() < kMaxChunks) g_chunks.push_back(chunk);
    }
    g_chunk = chunk;
    g_chunkUsed = 0;
  }
  char* p = g_chunk + g_chunkUsed;
  g_chunkUsed += bytes;
  return p;
}

// The terminator counts, so 8191 characters is the longest text that fits; a longer one gives null
// and the callers keep the old value. Equal texts are not merged: a value that repeats its source
// still gets a pointer of its own and so counts as set.
const char* PoolCopy(const std::string& text) {
  char* p = PoolAlloc(text.size() + 1);
  if (p != nullptr) memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// ----- items -----------------------------------------------------------------------------------------
bool NameLess(const QovParamItem& item, const char* name) {
  return strcmp(item.name, name) < 0;
}

// Binary search, null when the name is absent. Comparison is case-sensitive.
QovParamItem* FindItem(const char* name) {
  auto it = std::lower_bound(g_items.begin(), g_items.end(), name, NameLess);
  if (it == g_items.end() || strcmp(it->name, name) != 0) return nullptr;
  return &*it;
}

// All slots start with one shared pointer, which marks each of them as not set on its own. The
// first write can therefore carry through to them.
QovParamItem MakeItem(const char* name, const char* value) {
  QovParamItem item{};
  item.name = name;
  for (const char*& slot : item.slot) slot = value;
  item.present = 1;
  return item;
}

// The item of that name; a name the table does not know is added with the marker default.
QovParamItem* FindOrAddItem(const char* name) {
  QovParamItem* found = FindItem(name);
  if (found != nullptr) return found;
  // Grows by 30 items at a time. Growth and insertion both invalidate item pointers obtained
  // earlier.
  if (g_items.size() == g_items.capacity()) g_items.reserve(g_items.size() + kItemGrowth);
  // The name is copied because the caller's string is reused for the next profile line.
  g_names.emplace_back(name);
  auto it = std::lower_bound(g_items.begin(), g_items.end(), name, NameLess);
  it = g_items.insert(it, MakeItem(g_names.back().c_str(), kNotInTable));
  return &*it;
}

// ----- machine values --------------------------------------------------------------------------------
void ReadMachineValues() {
  // A setup value of zero or more replaces the measured one; a negative value asks the machine.
  if (g_haveSetup && g_setup.physMemMB >= 0) {
    g_physMB = g_setup.physMemMB;
  } else {
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
      // The product is formed in 128 bits so that it cannot overflow before the shift to
      // megabytes: 4194304 units of 4096 bytes give 16384. If sysinfo fails, the earlier figure
      // stays.
      g_physMB = static_cast<int64_t>((static_cast<unsigned __int128>(info.totalram) * info.mem_unit) >> 20);
    }
  }
  snprintf(qovparam_physmem_text, sizeof qovparam_physmem_text, "%" PRId64, g_physMB);
  if (g_haveSetup && g_setup.cpuCores >= 0) {
    g_cores = g_setup.cpuCores;
  } else {
    int processors = 0;
    GetCpuAndOsInfo(&processors, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_cores = processors > 0 ? processors : 2;
  }
  snprintf(qovparam_cores_text, sizeof qovparam_cores_text, "%d", g_cores);
}

void UpdateCountText(char* buffer, size_t size, long count) {
  // Formatted whole first, then cut to the caller's buffer, as a bounded print would.
  char text[24];
  // Pads to five digits, so 7 becomes "00007", while 123456 keeps all six.
  const int n = snprintf(text, sizeof text, "%5.5ld", count);
  // Must precede the subtraction below, since size - 1 would wrap for a size of zero.
  if (size == 0) return;
  const size_t keep = std::min(static_cast<size_t>(n > 0 ? n : 0), size - 1);
  memcpy(buffer, text, keep);
  buffer[keep] = '\0';
}

// ----- profile files ---------------------------------------------------------------------------------
// One line without its line feed and carriage returns; at most kLineBytes bytes are kept and the rest of
// an overlong line is dropped, so it cannot pass for a line of its own. False at the end of the file.
bool ReadLine(FILE* file, std::string* line, bool first) {
  line->clear();
  int c;
  // Set by the first byte read, so a blank line counts as a line and a last line without a line
  // feed is still delivered.
  bool any = false;
  while ((c = fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == '\r') continue;
    if (line->size() < kLineBytes) line->push_back(static_cast<char>(c));
  }
  // A UTF-8 byte order mark would otherwise become part of the first parameter's name.
  if (first && line->compare(0, 3, "\xEF\xBB\xBF") == 0) line->erase(0, 3);
  return any;
}

// Splits at the first "=", so "A=b=c" gives the value "b=c", and "  NAME = a b  " gives "NAME" and
// "a b". Inner blanks of the value stay. An empty value is accepted and does override. A line
// counts as a comment only if "#" is its first character.
bool SplitAssignment(const std::string& line, std::string* name, std::string* value) {
  if (line.empty() || line[0] == '#') return false;
  size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || start >= equals) return false;
  size_t end = line.find_first_of(" \t=", start);
  *name = line.substr(start, end - start);
  size_t vstart = line.find_first_not_of(" \t", equals + 1);
  if (vstart == std::string::npos) {
    value->clear();
  } else {
    size_t vend = line.find_last_not_of(" \t");
    *value = line.substr(vstart, vend - vstart + 1);
  }
  return !name->empty();
}

// The tests run left to right and stop at the first mismatch, so a shorter string is not read past
// its terminator.
bool IsTwoDigits(const char* text) {
  return text != nullptr && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9' && text[2] == 0;
}

// A percentage of the machine's memory or cores for "PHYS_MEMSIZE" and "CPU_CORES".
std::string PercentValue(const std::string& name, const std::string& value) {
  // strtod stops at the percent sign. The product is truncated: "50%" of 16000 MB gives 8000, and
  // "50%" of 3 cores gives 1.
  double percent = strtod(value.c_str(), nullptr);
  char text[32];
  if (name == "PHYS_MEMSIZE") {
    snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(percent * static_cast<double>(g_physMB) / 100.0));
  } else {
    snprintf(text, sizeof text, "%d", static_cast<int>(percent * g_cores / 100.0));
  }
  return text;
}

// Reads a profile; `instance` chooses the instance profile (E0) or the default profile (P0).
void ReadProfileFile(FILE* file, bool instance) {
  std::string line, name, value;
  bool first = true;
  while (ReadLine(file, &line, first)) {
    first = false;
    if (!SplitAssignment(line, &name, &value)) continue;
    if ((name == "PHYS_MEMSIZE" || name == "CPU_CORES") && value.find('%') != std::string::npos) {
      value = PercentValue(name, value);
    }
    const char* stored = PoolCopy(value);
    if (stored == nullptr) continue;
    if (name == "QOVSYSTEMNAME" && g_systemName[0] == '\0') {
      strncpy_s_port(g_systemName, sizeof g_systemName, stored, sizeof g_systemName - 1);
    }
    if (instance) {
      // Counts assignments rather than distinct names, including the "QOVSYSTEM" line that is not
      // stored as an item below.
      UpdateCountText(qovparam_n_pf_file_text, sizeof qovparam_n_pf_file_text, ++g_nPfFile);
      if (name == "QOVSYSTEM") {
        // The first valid number in the instance profile replaces the one from the environment;
        // later ones are ignored.
        if (IsTwoDigits(stored) && !g_systemNumberFromProfile) {
          memcpy(g_systemNumber, stored, 3);
          g_systemNumberFromProfile = true;
        }
        continue;
      }
      QovParamItem* item = FindOrAddItem(name.c_str());
      qovparam_item_set_stage(item, 31, stored);
      item->origin = 2;
      item->profileCount[1]++;
    } else {
      UpdateCountText(qovparam_n_default_text, sizeof qovparam_n_default_text, ++g_nDefault);
      QovParamItem* item = FindOrAddItem(name.c_str());
      qovparam_item_set_stage(item, 21, stored);
      // The instance profile is read first, so an item it has marked with 2 keeps that origin when
      // the default profile names it too.
      if (item->origin != 2) item->origin = 1;
      item->profileCount[0]++;
    }
  }
}

// The command-line value of "QOVPROFILE" without trailing control characters.
std::string CommandLineProfile() {
  std::string name = g_haveSetup ? g_setup.profile : "";
  while (!name.empty() && static_cast<unsigned char>(name.back()) < 0x20) name.pop_back();
  return name;
}

// A missing or unreadable instance profile is reported and initialisation carries on with the
// remaining sources.
void qovparam_read_profile_file() {
  std::string name = CommandLineProfile();
  if (name.empty()) {
    fprintf(stderr, "%sqovparam(1c): No Profile used.\n", g_prefix);
    return;
  }
  FILE* file = fopen(name.c_str(), "r");
  if (file == nullptr) {
    std::string what = std::string(g_prefix) + "qovparam(2): fopenU(\"" + name + "\",\"r\")";
    perror(what.c_str());
    fprintf(stderr, "%sNo Profile used.\n", g_prefix);
    return;
  }
  ReadProfileFile(file, true);
  fclose(file);
}

void qovparam_read_profiles() {
  std::string directory;
  QovParamItem* dirProfile = FindItem("DIR_PROFILE");
  // E0 has not been through substitution yet, so it is usable only if it holds no reference.
  // Otherwise the directory of the command-line profile is taken, "." if that name has no
  // separator, and without such a profile the default already resolved in D2.
  if (dirProfile != nullptr && strchr(dirProfile->slot[QP_E0], '$') == nullptr) {
    directory = dirProfile->slot[QP_E0];
  } else {
    std::string profile = CommandLineProfile();
    if (!profile.empty()) {
      size_t cut = profile.find_last_of("/\\");
      directory = cut == std::string::npos ? "." : profile.substr(0, cut);
    } else if (dirProfile != nullptr) {
      directory = dirProfile->slot[QP_D2];
    }
  }
  // This platform's separator: a backslash would become part of the file name.
  g_defaultProfilePath = directory + "/" + kDefaultProfileName;
  FILE* file = fopen(g_defaultProfilePath.c_str(), "r");
  if (file != nullptr) {
    ReadProfileFile(file, false);
    fclose(file);
  }
  if (g_systemName[0] == '\0') {
    fprintf(stderr, "%sqovparam: QOVSYSTEMNAME neither in Profile nor in Commandline\n", g_prefix);
  }
}

// ----- substitution ----------------------------------------------------------------------------------
int TargetSlot(int stage) {
  // The slot a pass reads its raw text from. It is also the slot qovparam_item_set_stage writes
  // first for the same stage, so the two mappings must change together.
  switch (stage) {
    case 13:
      return QP_D2;
    case 14:
      return QP_D3;
    case 23:
      return QP_P1;
    case 25:
      return QP_P3;
    case 33:
      return QP_E2;
    default:
      abort_now();
  }
}

// Chooses whose values fill a reference: defaults use defaults (D2), the default profile uses its
// resolved row (P2), and the other passes use the effective values (E3). D3 and P3 thus end up as
// the original default texts filled with effective values.
int ReferenceSlot(int stage) {
  switch (stage) {
    case 13:
      return QP_D2;
    case 23:
      return QP_P2;
    default:
      return QP_E3;
  }
}

// Passes 23 and 33 mark finished items, so a referenced item needs resolving only once. Pass 13
// has no mark and recurses each time; passes 14 and 25 read E3, which pass 33 has already
// completed.
bool NeedsRecursion(const QovParamItem* item, int stage) {
  if (stage == 13) return true;
  if (stage == 23) return !item->rowDone[0];
  if (stage == 33) return !item->rowDone[1];
  return false;
}

void SubstituteItem(QovParamItem* item, int stage, int depth);

enum class RefName { kFound, kUnclosed, kSelf };

// The name of the reference whose two-character opener stands at `open` in `value`, with the
// position of its ')'. kUnclosed when there is no ')' and kSelf when it names `item` itself
// (both reported).
RefName ReadRefName(const QovParamItem* item, const std::string& value, size_t open, size_t* close, std::string* name) {
  *close = value.find(')', open + 2);
  if (*close == std::string::npos) {
    fprintf(stderr, "%sqovparam(15): %s: '%c' missing.\n", g_prefix, item->name, ')');
    return RefName::kUnclosed;
  }
  *name = value.substr(open + 2, *close - open - 2);
  // Catches only an item that names itself directly.
  if (*name == item->name) {
    fprintf(stderr, "%sqovparam(13): %s = %s recursive.\n", g_prefix, item->name, value.c_str());
    return RefName::kSelf;
  }
  return RefName::kFound;
}

// The value of `item` at `stage` with $(NAME) references replaced. False when the value must stay.
bool qovparam_substitute(QovParamItem* item, int stage, int depth, std::string* value) {
  size_t limit = value->size();
  int rounds = 0;
  for (;;) {
    // Keeps limit - 2 from wrapping below zero. The subtraction makes rfind return only openers
    // that lie wholly within the limit.
    if (limit < 2) return true;
    size_t open = value->rfind("$(", limit - 2);
    if (open == std::string::npos) return true;
    size_t close = 0;
    std::string name;
    const RefName found = ReadRefName(item, *value, open, &close, &name);
    if (found == RefName::kUnclosed) return true;
    if (found == RefName::kSelf) return false;
    QovParamItem* ref = FindItem(name.c_str());
    if (ref == nullptr) {
      fprintf(stderr, "%sqovparam(14): %s (ref.by %s) missing.\n", g_prefix, name.c_str(), item->name);
      limit = open;  // the reference stays; look further to the left
      continue;
    }
    // Counts replacements only, so references to missing names do not use up rounds. The 41st
    // replacement is refused.
    if (++rounds > kMaxRefRounds) {
      fprintf(stderr, "%sqovparam(12): %s = %s recursive.\n", g_prefix, item->name, value->c_str());
      return false;
    }
    if (NeedsRecursion(ref, stage)) {
      if (depth + 1 > kMaxRefDepth) {
        fprintf(stderr, "%sqovparam(?): %s = %s recursive.\n", g_prefix, item->name, value->c_str());
        return false;
      }
      SubstituteItem(ref, stage, depth + 1);
    }
    // Read after the recursion, which may have put a new pointer in this slot. Substitution adds
    // no items, so ref itself stays valid.
    const char* replacement = ref->slot[ReferenceSlot(stage)];
    std::string text = replacement != nullptr ? replacement : "";
    value->replace(open, close + 1 - open, text);
    // The inserted text is scanned again; what stood right of it was done already.
    limit = open + text.size();
  }
}

// Runs from left to right after the "$(" references, so it also sees "%(" brought in by them. An
// unset variable becomes empty text.
bool ReplaceEnvironment(QovParamItem* item, std::string* value) {
  size_t from = 0;
  for (int rounds = 0;; ++rounds) {
    size_t open = value->find("%(", from);
    if (open == std::string::npos) return true;
    if (rounds >= kMaxEnvRounds) {
      fprintf(stderr, "%sqovparam(12): %s = %s recursive.\n", g_prefix, item->name, value->c_str());
      return false;
    }
    size_t close = 0;
    std::string name;
    const RefName found = ReadRefName(item, *value, open, &close, &name);
    if (found == RefName::kUnclosed) return true;
    if (found == RefName::kSelf) return false;
    const char* env = getenv(name.c_str());
    value->replace(open, close + 1 - open, env != nullptr ? env : "");
    // The search resumes at the start of the inserted text, so a variable whose value holds
    // another "%(" is expanded as well, up to 20 replacements.
    from = open;
  }
}

void SubstituteItem(QovParamItem* item, int stage, int depth) {
  int target = TargetSlot(stage);
  const char* source = item->slot[target];
  if (source == nullptr) return;
  std::string value = source;
  bool changed = false;
  // With system number 05, "a$$b" becomes "a05b". This comes before the copy is taken, so it
  // survives when the references below fail.
  for (size_t at = value.find("$$"); at != std::string::npos; at = value.find("$$", at + 2)) {
    value.replace(at, 2, g_systemNumber, 2);
    changed = true;
  }
  std::string before = value;
  if (qovparam_substitute(item, stage, depth, &value) && ReplaceEnvironment(item, &value)) {
    // Tracks real changes only: an unchanged text keeps its pointer, and the slot goes on counting
    // as not set on its own.
    changed = changed || value != before;
  } else {
    value = before;
  }
  if (changed) {
    const char* stored = PoolCopy(value);
    if (stored != nullptr) qovparam_item_set_stage(item, stage, stored);
  }
  // Set even if the text was restored, so later references take it as it stands. It is set only
  // after the recursion, so items that refer to each other keep descending until the depth limit
  // stops them.
  if (stage == 23) item->rowDone[0] = 1;
  if (stage == 33) item->rowDone[1] = 1;
}

void qovparam_substitute_all(int stage) {
  for (size_t i = 0; i < g_items.size(); ++i) SubstituteItem(&g_items[i], stage, 0);
}

// ----- formulas --------------------------------------------------------------------------------------
void qovparam_eval_formulas() {
  static const int kSlots[] = {QP_EV, QP_P2, QP_D2, QP_D3, QP_P3};
  for (QovParamItem& item : g_items) {
    for (int slot : kSlots) {
      const char* value = item.slot[slot];
      // Only a text that begins with "(" is taken as a formula; others stay as they are.
      if (value == nullptr || value[0] != '(') continue;
      char buffer[kFormulaBytes];
      double result = 0;
      int rc = EVAL_SYNTAX;
      // A formula that does not fit the buffer is not evaluated at all, rather than cut.
      if (strcpy_s_port(buffer, sizeof buffer, value) == 0) {
        const char* cursor = buffer;
        rc = EvalFormula(&cursor, nullptr, &result);
      }
      if (rc != EVAL_OK) {
        fprintf(stderr, "Ingnoring invalid formula: %s=%s\n", item.name, value);
        continue;
      }
      // "(7/2)" gives 3.5 and is stored as 4; "(-7/2)" gives -3.5 and is stored as -4.
      double rounded = std::round(result);  // half away from zero
      // The upper bound is 2^63, one more than int64_t holds, so it is excluded, while -2^63
      // itself fits. Not-a-number fails every comparison and needs its own test.
      if (!std::isfinite(result) || rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) {
        fprintf(stderr, "Ingnoring invalid formula result: %s=%s\n", item.name, value);
        continue;
      }
      char text[32];
      snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(rounded));
      const char* stored = PoolCopy(text);
      if (stored == nullptr) continue;
      // Written directly instead of through a stage, so no other slot follows. E3 is updated along
      // with EV, while E2 keeps the formula's text.
      item.slot[slot] = stored;
      if (slot == QP_EV) item.slot[QP_E3] = stored;
    }
  }
}

// ----- checks after the start --------------------------------------------------------------------------
void qovparam_check_consistency() {
  const char* name = "QOVSYSTEMNAME";
  QovParamItem* item = FindItem(name);
  if (item == nullptr) {
    fprintf(stderr, "%sqovparam: parameter \"%s\" not found.\n", g_prefix, name);
  } else if (item->slot[QP_E3] == nullptr || item->slot[QP_E3][0] == '\0') {
    fprintf(stderr, "%sqovparam: parameter \"%s\" empty.\n", g_prefix, name);
  } else {
    static const int kSlots[] = {QP_E2, QP_E1, QP_E0, QP_P0, QP_D0};
    for (int slot : kSlots) {
      const char* text = item->slot[slot];
      if (text != nullptr && strcmp(text, item->slot[QP_E3]) != 0) {
        fprintf(stderr, "%sqovparam: \"%s\": \"%s\" <--> \"%s\"\n", g_prefix, name, text, item->slot[QP_E3]);
      }
    }
  }
  QovParamItem* dir = FindItem("DIR_PROFILE");
  // P0 departs from D0 when the default profile sets the parameter, and DIR_PROFILE helps to
  // locate that very file. Pointers are compared first, so a value merely carried over skips the
  // text comparison.
  if (dir != nullptr && dir->slot[QP_P0] != dir->slot[QP_D0] && strcmp(dir->slot[QP_P0], dir->slot[QP_D0]) != 0) {
    fprintf(stderr, "%sqovparam: \"%s\": must not be in \"%s\"\n", g_prefix, "DIR_PROFILE",
            g_defaultProfilePath.c_str());
  }
}

// Runs after the instance profile so that its host names and system number are used. Entry 0 is
// replaced only when global and local host are the same, ignoring case; otherwise the template
// from qovparam_init stays, with its references.
void MapShares() {
  auto value = [](const char* name) -> std::string {
    QovParamItem* item = FindItem(name);
    return item != nullptr && item->slot[QP_E0] != nullptr ? item->slot[QP_E0] : "";
  };
  std::string global = value("QOVGLOBALHOST"), local = value("QOVLOCALHOST");
  std::string systemName = value("QOVSYSTEMNAME");
  char path[QOVPARAM_SHARE_TEXT];
  snprintf(path, sizeof path, "\\\\%s\\qovloc\\", local.c_str());
  UncToLocalPath(path);
  strcpy_s_port(qovparam_share_text[1], QOVPARAM_SHARE_TEXT, path);
  if (!global.empty() && strcasecmp(global.c_str(), local.c_str()) == 0) {
    if (g_layoutPerSystem) {
      snprintf(path, sizeof path, "\\\\%s\\qovmnt%s\\", global.c_str(), systemName.c_str());
    } else {
      snprintf(path, sizeof path, "\\\\%s\\qovmnt\\", global.c_str());
    }
    UncToLocalPath(path);
    strcpy_s_port(qovparam_share_text[0], QOVPARAM_SHARE_TEXT, path);
  }
  if (g_layoutPerSystem) {
    snprintf(path, sizeof path, "\\\\%s\\qovloc%s_%s\\", local.c_str(), systemName.c_str(), g_systemNumber);
    UncToLocalPath(path);
    strcpy_s_port(qovparam_share_text[2], QOVPARAM_SHARE_TEXT, path);
  }
}

// Instances whose name begins with "J" (either case) take another start-up file: the switch changes
// the parameter's default, so profiles and command line still override it. The name is read as the
// instance profile and the command line left it; the defaults pass has already run, so the new default
// is substituted here.
void SwitchInstanceConfig() {
  QovParamItem* instance = FindItem("INSTANCE_NAME");
  QovParamItem* config = FindItem(QOVPARAM_INSTANCE_CONFIG);
  if (instance == nullptr || config == nullptr) return;
  // E1 carries the command-line value if there was one, otherwise what was carried on from the
  // instance profile.
  const char* name = instance->slot[QP_E1];
  if (name == nullptr || (name[0] != 'J' && name[0] != 'j')) return;
  qovparam_item_set_stage(config, 11, qovparam_j_instance_config);
  // D2 follows D0 only while they share a pointer. If pass 13 replaced something in the old
  // default, D2 has its own text and must be set separately.
  if (config->slot[QP_D2] != qovparam_j_instance_config) {
    qovparam_item_set_stage(config, 13, qovparam_j_instance_config);
  }
  SubstituteItem(config, 13, 0);
}

void BuildItems() {
  std::vector<const QovParamMeta*> rows;
  for (const QovParamMeta* row = QovParamMetaTable; row->name != nullptr; ++row) rows.push_back(row);
  std::sort(rows.begin(), rows.end(),
            [](const QovParamMeta* a, const QovParamMeta* b) { return strcmp(a->name, b->name) < 0; });
  g_items.clear();
  g_items.reserve(rows.size() + kItemGrowth);
  for (const QovParamMeta* row : rows) {
    // Such a row stands for a numbered family: defaults x and y under the name N become the items
    // N_0 and N_1. The list ends at the first null, and a row without a list adds nothing.
    if (row->flags[2]) {
      if (row->indexDefaults == nullptr) continue;
      for (int i = 0; row->indexDefaults[i] != nullptr; ++i) {
        g_names.push_back(std::string(row->name) + "_" + std::to_string(i));
        g_items.push_back(MakeItem(g_names.back().c_str(), row->indexDefaults[i]));
      }
      continue;
    }
    const char* value = row->defaultValue;
    if (g_layout600 && strcmp(row->name, "DIR_EXECUTABLE") == 0) value = "$(DIR_EXE_ROOT)/$(EXETYPE)";
    g_items.push_back(MakeItem(row->name, value));
  }
  // Indexed names sort among the others.
  std::sort(g_items.begin(), g_items.end(),
            [](const QovParamItem& a, const QovParamItem& b) { return strcmp(a.name, b.name) < 0; });
}

void CountLookup(const char* name) {
  // Names that begin with "$" are left out of the count and of the last name.
  if (name[0] == '$') return;
  std::lock_guard<std::mutex> lock(g_countMutex);
  ++g_calls;
  // The number and both texts change under one lock, so concurrent lookups cannot mix their
  // updates.
  UpdateCountText(qovparam_calls_text, sizeof qovparam_calls_text, g_calls);
  strncpy_s_port(qovparam_last_name_text, sizeof qovparam_last_name_text, name, QOVPARAM_LAST_NAME_MAX);
}

}  // namespace

// Stores the pointer, not a copy, so the text must outlive the item. Slots are compared by
// address. On a fresh item, stage 21 with V fills the P row and, through E0, the effective row;
// stage 31 with W then changes only the effective row. In the opposite order E0 already holds W,
// so V stops at the P row. Reading the instance profile first therefore still lets it win.
void qovparam_item_set_stage(QovParamItem* item, int stage, const char* value) {
  struct Carry {
    static void Set(QovParamItem* it, int slot, const char* v) {
      // Indexed by slot in the order noted at the right; -1 means no follower. A new slot needs
      // its entry here, or nothing will be carried to it.
      static const int kDerived[QP_SLOT_COUNT][2] = {
          {QP_P0, QP_D2}, {QP_P0, -1}, {-1, -1},       {-1, -1},  // D0 D1 D2 D3
          {QP_E0, QP_P1}, {QP_P2, -1}, {-1, -1},       {-1, -1},  // P0 P1 P2 P3
          {QP_E1, -1},    {QP_E2, -1}, {QP_E3, QP_EV}, {-1, -1},  // E0 E1 E2 E3
          {-1, -1}};                                              // EV
      const char* old = it->slot[slot];
      for (int derived : kDerived[slot]) {
        if (derived >= 0 && it->slot[derived] == old) Set(it, derived, v);
      }
      it->slot[slot] = v;
    }
  };
  switch (stage) {
    case 11:
      Carry::Set(item, QP_D0, value);
      // D3 follows no slot in the table, so it is given the raw default directly, for pass 14 to
      // resolve later. P3 gets the same treatment in stage 21.
      item->slot[QP_D3] = value;
      break;
    case 12:
      Carry::Set(item, QP_D1, value);
      break;
    case 13:
      Carry::Set(item, QP_D2, value);
      break;
    case 14:
      Carry::Set(item, QP_D3, value);
      break;
    case 21:
      Carry::Set(item, QP_P0, value);
      item->slot[QP_P3] = value;
      break;
    case 23:
      Carry::Set(item, QP_P1, value);
      break;
    case 24:
      Carry::Set(item, QP_P2, value);
      break;
    case 25:
      Carry::Set(item, QP_P3, value);
      break;
    case 31:
      Carry::Set(item, QP_E0, value);
      break;
    case 32:
      Carry::Set(item, QP_E1, value);
      break;
    case 33:
      Carry::Set(item, QP_E2, value);
      break;
    case 34:
      Carry::Set(item, QP_E3, value);
      // EV follows E2, not E3, so writing E3 alone would leave lookups with the old value.
      item->slot[QP_EV] = value;
      break;
    default:
      fprintf(stderr, "qovparam: unknown stage %d\n", stage);
      abort_now();
  }
}

void qovparam_init() {
  // The quick path for later lookups: the acquire load pairs with the release store in Done, so a
  // thread that sees false also sees the finished items.
  if (!g_initNeeded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (!g_initNeeded.load(std::memory_order_relaxed)) return;
  // Clears the flag on each way out, including the early return when memory runs out, so
  // initialisation is not tried again. It is declared after the lock and thus destroyed before it,
  // while the mutex is still held.
  struct Done {
    ~Done() { g_initNeeded.store(false, std::memory_order_release); }
  } done;

  ReadMachineValues();

  fprintf(stderr, "%sqovparam: qovargv(argc, argv) has not been called!\n", g_prefix);
  // Only the presence of these variables matters, not their value. BuildItems needs the first,
  // MapShares the second.
  g_layout600 = getenv("QOVPARAM600") != nullptr;
  g_layoutPerSystem = getenv("QOVPARAMMSID") != nullptr;
  if (g_layoutPerSystem) {
    strcpy_s_port(qovparam_share_text[0], QOVPARAM_SHARE_TEXT, "\\\\$(QOVGLOBALHOST)\\qovmnt$(QOVSYSTEMNAME)\\");
    strcpy_s_port(qovparam_share_text[1], QOVPARAM_SHARE_TEXT,
                  "\\\\$(QOVLOCALHOST)\\qovloc$(QOVSYSTEMNAME)_$(QOVSYSTEM)\\");
  } else {
    strcpy_s_port(qovparam_share_text[0], QOVPARAM_SHARE_TEXT, "\\\\$(QOVGLOBALHOST)\\qovmnt\\");
    strcpy_s_port(qovparam_share_text[1], QOVPARAM_SHARE_TEXT, "\\\\$(QOVLOCALHOST)\\qovloc\\");
  }
  const char* system = getenv("QOVSYSTEM");
  // Needed before pass 13, which puts it in place of "$$". A "QOVSYSTEM" line in the instance
  // profile can still replace it for the later passes.
  if (IsTwoDigits(system)) {
    memcpy(g_systemNumber, system, 3);
  } else {
    if (system != nullptr) {
      fprintf(stderr, "%sqovparam(9): environment variable $%s format error.\n", g_prefix, "QOVSYSTEM");
    }
    memcpy(g_systemNumber, "00", 3);
  }

  try {
    BuildItems();
  } catch (const std::bad_alloc&) {
    // Without items every lookup answers null.
    errno = ENOMEM;
    perror("qovparam(3): malloc");
    g_items.clear();
    return;
  }
  // Comes before the profiles are read because D2 may have to supply the directory of the default
  // profile.
  qovparam_substitute_all(13);

  // Goes into E1 before the profiles are read, so a profile value written to E0 later does not
  // displace it. Names without an item are left for the second round.
  if (g_haveSetup) {
    for (const auto& [name, value] : g_setup.assignments) {
      QovParamItem* item = FindItem(name.c_str());
      const char* stored = item != nullptr ? PoolCopy(value) : nullptr;
      if (stored != nullptr) qovparam_item_set_stage(item, 32, stored);
    }
  }

  qovparam_read_profile_file();
  MapShares();
  SwitchInstanceConfig();
  // Follows the instance profile, which may set DIR_PROFILE.
  qovparam_read_profiles();

  // The second round writes E0 over what the profiles left there, so an assignment also beats a
  // profile for names that only a profile introduced. Known names get it in D1 as well, and
  // unknown ones are added now.
  if (g_haveSetup) {
    for (const auto& [name, value] : g_setup.assignments) {
      const char* stored = PoolCopy(value);
      if (stored == nullptr) continue;
      QovParamItem* known = FindItem(name.c_str());
      if (known == nullptr) {
        qovparam_item_set_stage(FindOrAddItem(name.c_str()), 31, stored);
      } else {
        qovparam_item_set_stage(known, 12, stored);
        qovparam_item_set_stage(known, 31, stored);
      }
      if (name == "QOVSYSTEMNAME" && g_systemName[0] == '\0') {
        strncpy_s_port(g_systemName, sizeof g_systemName, stored, sizeof g_systemName - 1);
      }
    }
  }

  qovparam_substitute_all(23);
  qovparam_substitute_all(33);
  // Must follow pass 33, since this pass and the next take their references from the E3 slots it
  // fills.
  qovparam_substitute_all(14);
  qovparam_substitute_all(25);
  // Comes last because references insert formulas as text: with B = (1+2), "($(B)*2)" has become
  // "((1+2)*2)" by now and gives 6. A reference still left makes the evaluator reject the formula.
  qovparam_eval_formulas();

  // Sorting puts equal names side by side, so comparing neighbours is enough. Only the first pair
  // is reported.
  for (size_t i = 1; i < g_items.size(); ++i) {
    if (strcmp(g_items[i - 1].name, g_items[i].name) == 0) {
      fprintf(stderr, "%sqovparam: Duplicate Profile Parameter \"%s\"\n", g_prefix, g_items[i].name);
      break;
    }
  }
  qovparam_check_consistency();
}

// Lookups that find nothing are counted too, but a null name is not. The pointer stays valid until
// the reset, since items are added only during initialisation.
QovParamItem* qovparam_get_item(const char* name) {
  if (name == nullptr) return nullptr;
  qovparam_init();
  CountLookup(name);
  QovParamItem* item = FindItem(name);
  return item != nullptr && item->present ? item : nullptr;
}

const char* qovparam_get_value(const char* name) {
  QovParamItem* item = qovparam_get_item(name);
  return item != nullptr ? item->slot[QP_EV] : nullptr;
}

// Reads only the static table and so needs no initialisation. It matches the names written there,
// so a numbered item such as N_0 is not found through its family row N.
const QovParamMeta* qovparam_find_meta(const char* name) {
  if (name == nullptr) return nullptr;
  for (const QovParamMeta* row = QovParamMetaTable; row->name != nullptr; ++row) {
    if (strcmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

int64_t qovparam_phys_mb_for_checks() {
  // Measures the memory without starting the full initialisation. Zero means not read yet.
  if (g_initNeeded.load() && g_physMB == 0) ReadMachineValues();
  return g_physMB;
}

// Returns the service to its state before the first lookup, and the next lookup initialises again.
// Pointers handed out earlier refer to freed chunks afterwards, so the caller must have dropped
// them and no other thread may be looking up values. The setup is copied; null means measured
// machine values and no command line.
void qovparam_reset_for_tests(const QovParamTestSetup* setup) {
  for (char* chunk : g_chunks) free(chunk);
  g_chunks.clear();
  g_chunk = nullptr;
  g_chunkUsed = 0;
  g_items.clear();
  g_names.clear();
  g_initNeeded.store(true);
  g_layout600 = g_layoutPerSystem = false;
  g_calls = 0;
  memcpy(g_systemNumber, "??", 3);
  g_systemNumberFromProfile = false;
  g_systemName[0] = '\0';
  g_physMB = 0;
  g_cores = 2;
  g_mallocBytes = 0;
  g_nDefault = g_nPfFile = 0;
  g_defaultProfilePath.clear();
  UpdateMallocText();
  UpdateCountText(qovparam_calls_text, sizeof qovparam_calls_text, 0);
  UpdateCountText(qovparam_n_default_text, sizeof qovparam_n_default_text, 0);
  UpdateCountText(qovparam_n_pf_file_text, sizeof qovparam_n_pf_file_text, 0);
  qovparam_last_name_text[0] = '\0';
  for (auto& text : qovparam_share_text) text[0] = '\0';
  g_haveSetup = setup != nullptr;
  g_setup = setup != nullptr ? *setup : QovParamTestSetup{};
}
