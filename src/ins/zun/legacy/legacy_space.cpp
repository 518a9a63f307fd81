// Free-space check of the legacy engine: the space an extraction needs,
// collected per existing directory, where two directories count as one
// volume when they report exactly the same free space.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "except.h"
#include "fs_util.h"
#include "legacy_engine.h"
#include "qovplat.h"
#include "shown_name.h"

// Sums the extra bytes that entries need into slots, then compares each sum with the free space.
// OldAccountFreeSpace climbs from an entry's target to an existing directory, finds or opens a
// slot for it and records the slot number in the entry. OldCheckFreeSpace copies the slots that
// fall short into a second list, which OldReportFreeSpace turns into text. The index maps
// directory texts to slot numbers, which spares repeated volume queries, so it has to go whenever
// the slots are dropped. Slot 0 comes with the list and takes entries for which no nearer
// directory was found.
struct OldDirectoryIndex {
  std::unordered_map<std::string, int> firstSlot;
};

namespace {

constexpr int kGrowth = 20;
constexpr int kMaxLevels = 100;
// Joins of the free-space check are kept under this many characters.
constexpr size_t kJoinBuffer = 4097;

OldFreeSpaceQuery g_query = nullptr;

// A negative result means the free space could not be determined; OldIsSameVolume throws on it,
// while OldCheckFreeSpace ends with success.
double FreeBytes(const char* path) {
  return g_query ? g_query(path) : CUtils::GetDiskFreeSpace(path, false);
}

char* CopyText(const char* text) {
  const size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(length));
  if (copy) std::memcpy(copy, text, length);
  return copy;
}

// Keeps the remainder below 1024 by carrying whole kilobytes over: remainder 1000 plus need 100
// gives 1100, so one kilobyte is added and 76 bytes stay. The sum is 64 bits wide because two
// 32-bit values can exceed 32 bits.
void Charge(FreeSpaceSlot& slot, uint32_t need) {
  const uint64_t sum = static_cast<uint64_t>(slot.remainder) + need;
  slot.kilobytes += static_cast<int>(sum >> 10);
  slot.remainder = static_cast<uint32_t>(sum & 0x3FF);
}

// Remembers the slot of the first entry of a directory text.
void Remember(FreeSpaceList* list, const OldFileSpec* entry) {
  if (!list->index) list->index = new OldDirectoryIndex;
  // emplace leaves an existing key alone, so a directory text keeps the slot it was first given.
  list->index->firstSlot.emplace(entry->directory, entry->freeSpaceSlot);
}

std::string Join(const char* base, const char* name) {
  std::string joined;
  OldJoinPath(base, name, kJoinBuffer, joined);  // goes on with what fitted
  return joined;
}

// The directory of a slot or a probe below the base. The base "." with the
// cleaned directory "." (the empty text) joins to "./", which normalises to
// nothing: the directory meant is the current one.
std::string JoinDirectory(const char* base, const char* directory) {
  std::string joined = Join(base, OldCleanPath(directory));
  if (joined.empty()) joined.push_back('.');
  return joined;
}

}  // namespace

void OldSetFreeSpaceQueryForTests(OldFreeSpaceQuery query) {
  g_query = query;
}

FreeSpaceList* FreeSpaceListNew() {
  FreeSpaceList* list = static_cast<FreeSpaceList*>(std::calloc(1, sizeof(FreeSpaceList)));
  if (!list) return nullptr;
  list->slots = static_cast<FreeSpaceSlot*>(std::calloc(kGrowth, sizeof(FreeSpaceSlot)));
  if (list->slots) list->slots[0].directory = CopyText(".");
  // calloc left every directory null, so on failure there is no text to free, only the two blocks.
  if (!list->slots || !list->slots[0].directory) {
    std::free(list->slots);
    std::free(list);
    return nullptr;
  }
  list->capacity = kGrowth;
  list->count = 1;
  return list;
}

// Empties the list for reuse but keeps its capacity. On success slot 0 is again "." with nothing
// charged; -1 means a null list, no slot array or a failed copy.
int FreeSpaceListReset(FreeSpaceList* list) {
  if (!list || !list->slots) return -1;
  for (int i = 0; i < list->count; ++i) {
    list->slots[i].kilobytes = 0;
    list->slots[i].remainder = 0;
  }
  // Slot 0 is freed whatever the count is, so its pointer must be null or owned even in a list
  // whose count is 0.
  std::free(list->slots[0].directory);
  list->slots[0].directory = CopyText(".");
  for (int i = 1; i < list->count; ++i) {
    std::free(list->slots[i].directory);
    list->slots[i].directory = nullptr;
  }
  list->count = 1;
  delete list->index;
  list->index = nullptr;
  return list->slots[0].directory ? 0 : -1;
}

int FreeSpaceListGrow(FreeSpaceList* list) {
  if (!list) return -1;
  // Returning 0 guarantees that slots[count] may be written. With capacity 20, the array grows to
  // 40 once count reaches 19.
  if (list->count + 1 < list->capacity) return 0;
  const int capacity = list->capacity + kGrowth;
  FreeSpaceSlot* slots = static_cast<FreeSpaceSlot*>(std::realloc(list->slots, sizeof(FreeSpaceSlot) * capacity));
  if (!slots) return -1;
  // realloc leaves the added slots uninitialised; zeroing them gives them null directories and
  // empty sums.
  std::memset(slots + list->capacity, 0, sizeof(FreeSpaceSlot) * kGrowth);
  list->slots = slots;
  list->capacity = capacity;
  return 0;
}

// Releases what the list holds but not the list structure itself, which is left empty with null
// pointers.
void FreeSpaceListFree(FreeSpaceList* list) {
  if (!list) return;
  for (int i = 0; i < list->count; ++i) std::free(list->slots[i].directory);
  std::free(list->slots);
  list->slots = nullptr;
  delete list->index;
  list->index = nullptr;
  list->count = 0;
  list->capacity = 0;
}

int OldIsSameVolume(const char* path1, const char* path2) {
  const double free1 = FreeBytes(path1);
  if (free1 < 0) throw CDiskSpaceExcept(path1);
  const double free2 = FreeBytes(path2);
  if (free2 < 0) throw CDiskSpaceExcept(path2);
  return free1 == free2 ? 1 : 0;
}

int OldAccountFreeSpace(OldOptions* options, OldFileSpec* entry, FreeSpaceList* list) {
  if (!options || !entry || !list || !entry->name) return 0;
  const char* base = OldEntryBase(options);

  std::free(entry->directory);
  entry->directory = CopyText(entry->name);
  if (!entry->directory) return 0;

  const std::string target = Join(base, entry->name);
  uint64_t existing = 0;
  PlatStatInfo info;
  if (PlatStat(target.c_str(), true, &info)) existing = info.size;
  // Only growth counts: 5000 bytes over an existing file of 3000 need 2000, and a file that
  // shrinks or keeps its size needs 0.
  const uint32_t need = entry->size > existing ? static_cast<uint32_t>(entry->size - existing) : 0;

  // Up to the nearest existing ancestor of the target.
  std::string probe;
  // Each round cuts the last component off. For "usr/lib/a.txt" the probes are "usr/lib" and then
  // "usr"; when neither exists, the text has no separator left, becomes "." and is charged to slot
  // 0 without a probe. The level limit ends in slot 0 as well.
  for (int level = 1;; ++level) {
    char* cut = std::strrchr(entry->directory, '/');
    char* cut2 = std::strrchr(entry->directory, '\\');
    if (cut2 && (!cut || cut2 > cut)) cut = cut2;
    if (cut) {
      *cut = '\0';
    } else {
      std::free(entry->directory);
      entry->directory = CopyText(".");
      if (!entry->directory) return 0;
    }
    if (std::strcmp(entry->directory, ".") == 0 || level == kMaxLevels) {
      Charge(list->slots[0], need);
      entry->freeSpaceSlot = 0;
      Remember(list, entry);
      return 1;
    }
    probe = JoinDirectory(base, entry->directory);
    if (PlatStat(probe.c_str(), true, &info)) break;
  }

  // A directory text seen before goes straight to its slot, without asking for the free space of
  // any volume.
  if (list->index) {
    const auto found = list->index->firstSlot.find(entry->directory);
    if (found != list->index->firstSlot.end()) {
      int slot = found->second;
      if (slot < 0 || slot >= list->count) slot = 0;
      Charge(list->slots[slot], need);
      entry->freeSpaceSlot = slot;
      return 1;
    }
  }

  // The first slot that reports the same free space takes the charge. Each comparison queries both
  // paths and throws CDiskSpaceExcept if either query fails, which leaves this function before
  // anything is charged.
  for (int j = 0; j < list->count; ++j) {
    const std::string other = JoinDirectory(base, list->slots[j].directory);
    if (!OldIsSameVolume(probe.c_str(), other.c_str())) continue;
    Charge(list->slots[j], need);
    entry->freeSpaceSlot = j;
    Remember(list, entry);
    // The slot keeps the shortest directory text seen for its volume. Index entries stay valid,
    // because they refer to the slot by number and not by its text.
    if (std::strlen(entry->directory) < std::strlen(list->slots[j].directory)) {
      char* copy = CopyText(entry->directory);
      if (!copy) return 0;
      std::free(list->slots[j].directory);
      list->slots[j].directory = copy;
    }
    return 1;
  }

  if (FreeSpaceListGrow(list) != 0) return 0;
  // Taken only after growing, since realloc may move the array and would leave an earlier
  // reference dangling.
  FreeSpaceSlot& slot = list->slots[list->count];
  slot.directory = CopyText(entry->directory);
  if (!slot.directory) return 0;
  slot.kilobytes = 0;
  slot.remainder = 0;
  Charge(slot, need);
  entry->freeSpaceSlot = list->count;
  ++list->count;
  Remember(list, entry);
  return 1;
}

int OldCheckFreeSpace(OldOptions* options, FreeSpaceList* list, FreeSpaceList* shortage, int* code, char** message) {
  OldClear(code, message);
  if (!options || !list || !shortage) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  const char* base = OldEntryBase(options);
  if (FreeSpaceListReset(shortage) != 0) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
  // The reset put "." into slot 0, but this list may hold only directories that fall short, so
  // that a count of 0 means there is enough space. The pointer is nulled because the next reset
  // frees it again.
  std::free(shortage->slots[0].directory);
  shortage->slots[0].directory = nullptr;
  shortage->count = 0;

  for (int i = 0; i < list->count; ++i) {
    const std::string path = JoinDirectory(base, list->slots[i].directory);
    const double freeBytes = FreeBytes(path.c_str());
    // When the system cannot tell, there is nothing to compare with. A
    // volume with less than one kilobyte free is compared like any other.
    if (freeBytes < 0) return 1;
    // The cast drops the fraction, so 2047 free bytes count as one kilobyte.
    const long freeKilobytes = static_cast<long>(freeBytes / 1024.0);
    if (freeKilobytes >= list->slots[i].kilobytes) continue;
    if (FreeSpaceListGrow(shortage) != 0) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
    FreeSpaceSlot& slot = shortage->slots[shortage->count];
    slot.directory = CopyText(path.c_str());
    if (!slot.directory) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
    // Holds the missing amount, not the whole need: 500 needed with 120 free gives 380.
    slot.kilobytes = static_cast<int>(list->slots[i].kilobytes - freeKilobytes);
    slot.remainder = 0;
    ++shortage->count;
  }
  if (shortage->count == 0) return 1;
  // The list is not empty here, so a null report can only come from a failed allocation.
  char* report = OldReportFreeSpace(shortage, 1);
  if (!report) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
  std::string text(report);
  std::free(report);
  return OldFail(code, message, OLD_E_FREE_SPACE, text);
}

// Returns malloc'd text that the caller frees, or null for a null or empty list or when the copy
// fails.
char* OldReportFreeSpace(const FreeSpaceList* list, int failed) {
  if (!list || list->count == 0) return nullptr;
  std::string text = failed ? "The extraction failed due to missing free space:\n"
                            : "The extraction requires the following free space:\n";
  for (int i = 0; i < list->count; ++i) {
    // Only the number and fixed words go into the row, at most 43 characters with a 64-bit long;
    // the directory, whose length has no bound here, is appended to the string instead.
    char row[64];
    std::snprintf(row, sizeof row, "    %ld KBytes%s on ", static_cast<long>(list->slots[i].kilobytes),
                  failed ? " missing" : "");
    text += row;
    text += ShownName(list->slots[i].directory ? list->slots[i].directory : "");
    text += "\n";
  }
  return CopyText(text.c_str());
}
