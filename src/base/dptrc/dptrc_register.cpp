// dptrc_register.cpp: registration of trace components and of the trace's
// hooks. The trace itself only reads the records and globals these fill.
#include <cstring>
#include <mutex>

#include "dptrc.h"

namespace {

// The file and time-stamp second of each component record.
CTrcCompFile g_compFiles[CTRC_MAX_COMPONENTS];
// Held while a free record is searched for and while one is given back, so two creators cannot
// claim the same record.
std::mutex g_registry;

// Accepts a handle only if it points into ctrcadm at the exact start of a record, and only then
// reads the tag. An address 48 bytes past the start gives 48 % 32 = 16 and is refused, as are null
// and an ordinary stdio file.
CTrcComp* InUse(CTrcHandle h) {
  auto p = reinterpret_cast<const char*>(h);
  auto lo = reinterpret_cast<const char*>(&ctrcadm[0]);
  auto hi = reinterpret_cast<const char*>(&ctrcadm[CTRC_MAX_COMPONENTS]);
  if (p < lo || p >= hi || (p - lo) % sizeof(CTrcComp) != 0) return nullptr;
  CTrcComp* c = reinterpret_cast<CTrcComp*>(h);
  return c->tag != 0 ? c : nullptr;
}

}  // namespace

CTrcHandle CTrcCompCreate(char tag, int level, FILE* file) {
  if (tag == 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_registry);
  for (int i = 0; i < CTRC_MAX_COMPONENTS; ++i) {
    CTrcComp& c = ctrcadm[i];
    if (c.tag != 0) continue;
    g_compFiles[i] = CTrcCompFile{file, 0};
    std::memset(&c, 0, sizeof c);
    c.level = level;
    c.indent = 0;
    c.fileinfo = &g_compFiles[i];
    // The tag marks the record as taken, so it is stored last, after level, indent and file
    // information are in place.
    c.tag = tag;
    return CTrcCompHandle(i);
  }
  return nullptr;
}

bool CTrcCompSetLevel(CTrcHandle comp, int level) {
  CTrcComp* c = InUse(comp);
  if (c == nullptr) return false;
  c->level = level;
  return true;
}

bool CTrcCompSetIndent(CTrcHandle comp, int indent) {
  CTrcComp* c = InUse(comp);
  if (c == nullptr || indent < 0 || indent > 31) return false;
  c->indent = indent;
  return true;
}

bool CTrcCompFree(CTrcHandle comp) {
  std::lock_guard<std::mutex> lock(g_registry);
  CTrcComp* c = InUse(comp);
  if (c == nullptr) return false;
  // Clearing the tag makes the record available to the next CTrcCompCreate, which may return the
  // same address, so the old handle must not be used any more.
  std::memset(c, 0, sizeof *c);
  return true;
}

void DpTrcSetOutputHook(DpTrcOutputHook hook, void* user, CTrcHandle handle) {
  trc_output_hook_user = hook != nullptr ? user : nullptr;
  trc_output_hook_handle = hook != nullptr ? handle : nullptr;
  trc_output_hook = hook;
}

void DpTrcSetPatterns(DpTrcPatternRow* rows) {
  trc_pattern_list = rows;
}

void DpTrcSetSysLogHooks(DpTrcSysLogFieldHook field, DpTrcSysLogWriteHook write) {
  trc_syslog_field_hook = field;
  trc_syslog_write_hook = write;
}

void DpTrcSetContextInfoHook(DpTrcContextInfoHook hook) {
  trc_contextinfo_hook = hook;
}
