// veltload.cpp: the second loader of the crypto library. It resolves the
// library's certificate helpers and trace functions from the handle that
// ZrpLoadLibrary opened, keeps its own use count, and binds the library's trace
// lines to the manifest component's trace.
#include <cstring>

#include "qovdl.h"
#include "qovvelt.h"
#include "vkm_internal.h"

namespace {

// The position of a name is also its position in VeltState::fn, and the row constants below rely
// on it. A name inserted in the middle shifts the rows behind it, so those constants have to move
// too.
const char* const kNames[32] = {"qovcr_init",
                                "qovcr_done",
                                "aux_sprint_DName",
                                "aux_sprint_Validity",
                                "aux_sprint_Serialnumber",
                                "aux_free_String",
                                "aux_free_Certificate",
                                "d_Certificate",
                                "qov_secin",
                                "qov_seclogin",
                                "sec_open",
                                "sec_close",
                                "sec_chpin",
                                "aux_Name2DName",
                                "aux_free_DName",
                                "qovvelt_parseobject",
                                "qovvelt_decode_cert",
                                "qovvelt_create_CertEntryList",
                                "qovvelt_sprint_CertEntryList",
                                "qovvelt_free_CertEntryList",
                                "qovvelt_DName2CertEntryList",
                                "qovvelt_OrvaneName2CertEntryList",
                                "qovvelt_Name2CertEntryList",
                                "aux_get_subject_of_Certificate",
                                "aux_get_issuer_of_Certificate",
                                "aux_get_serialnumber_of_Certificate",
                                "aux_get_validity_of_Certificate",
                                "qovcr_set_property_int",
                                "qovcr_get_property_int",
                                "Qovcryptolib_RegisterTraceCallback",
                                "Qovcryptolib_UnregisterTraceCallback",
                                "Qovcryptolib_SetTraceLevel"};
// Rows 0 to 15 are reported as errors when missing, the others only at trace level 2. Either way
// the load goes on and ends in state 2.
constexpr int kRequired = 16;
constexpr int kGetInt = 28, kRegister = 29, kUnregister = 30, kSetLevel = 31;

struct VeltState {
  int state = 0;  // 0 not loaded, 1 all resolved, 2 some missing, 3 loading failed
  int handle = -1;
  // True only when QovVeltInit opened the library itself. A handle taken over by QovVeltAttach is
  // never unloaded from here.
  bool ownHandle = false;
  int useCount = 0;
  int fipsMode = 0;
  void* fn[32] = {};
  CTrcHandle target = nullptr;  // where the library's trace lines go
};
VeltState g_velt;

// The loader's own library file name; this system never sets it.
const char* g_ownFile = nullptr;

// Gives null for a function that was not resolved, so callers test the result before the call. The
// type has to match the row, as the cast checks nothing.
template <class Fn>
Fn velt(int row) {
  return reinterpret_cast<Fn>(g_velt.fn[row]);
}

}  // namespace

// Returns 0 even when names are missing; the outcome is in g_velt.state.
int QovVeltLoadFunctions(int handle) {
  g_velt.fn[kRegister] = g_velt.fn[kUnregister] = g_velt.fn[kSetLevel] = nullptr;
  bool complete = true;
  for (int i = 0; i < 32; ++i) {
    void* p = nullptr;
    if (DlLoadFunc(handle, kNames[i], &p) == 0) {
      g_velt.fn[i] = p;
      VKM_TRACE(2, "%.32s(): loaded function >%.256s<.\n", "QovVeltInit", kNames[i]);
    } else {
      g_velt.fn[i] = nullptr;
      complete = false;
      if (i < kRequired)
        VKM_TRACE_ERR("%.32s(): could not load function >%.256s<.\n", "QovVeltInit", kNames[i]);
      else
        VKM_TRACE(2, "%.32s(): could not load function >%.256s<.\n", "QovVeltInit", kNames[i]);
    }
  }
  // Registered before a target is set: until QovVeltSetTraceFile sets one, the callback drops the
  // lines.
  if (auto reg = velt<Qovcryptolib_RegisterTraceCallback_t>(kRegister)) reg(nullptr, QovVeltTraceCallback);
  if (auto getInt = velt<qovcr_get_property_int_t>(kGetInt)) {
    getInt(QOVCR_FIPS_ACTIVE, &g_velt.fipsMode);
    VKM_TRACE(2, "%.32s(): FIPS 140-2 mode in libqovvelt is %s\n", "QovVeltInit",
              g_velt.fipsMode == 1 ? "enabled" : "disabled");
  }
  // A single missing name gives state 2, and QovVeltSetTraceFile and QovVeltSetTraceLevel then do
  // nothing, as they act only in state 1.
  g_velt.state = complete ? 1 : 2;
  return 0;
}

int QovVeltInit() {
  // A failed load is not tried again; only QovVeltDetach leaves this state.
  if (g_velt.state == 3) {
    g_velt.fn[kRegister] = g_velt.fn[kUnregister] = g_velt.fn[kSetLevel] = nullptr;
    return 102;
  }
  if (g_velt.state == 1 || g_velt.state == 2) {
    ++g_velt.useCount;
    return 0;
  }
  int handle = -1;
  if (g_ownFile == nullptr || DlLoadLib(g_ownFile, &handle) != 0) {
    VKM_TRACE_ERR("%.32s(): could not load libqovvelt >%.256s< \n", "QovVeltInit", g_ownFile ? g_ownFile : "");
    g_velt.state = 3;
    return 102;
  }
  VKM_TRACE(2, "%.32s(): libqovvelt loaded from >%.256s<\n", "QovVeltInit", g_ownFile);
  g_velt.handle = handle;
  g_velt.ownHandle = true;
  QovVeltLoadFunctions(handle);
  g_velt.useCount = 1;
  return 0;
}

// Loads only from state 0. When functions are already loaded it just counts another use and
// ignores the handle passed in.
void QovVeltAttach(int handle) {
  if (g_velt.state == 3) return;
  if (g_velt.state == 1 || g_velt.state == 2) {
    ++g_velt.useCount;
    return;
  }
  if (handle < 0) {
    QovVeltInit();
    return;
  }
  g_velt.handle = handle;
  g_velt.ownHandle = false;
  QovVeltLoadFunctions(handle);
  g_velt.useCount = 2;
}

// Resets everything to state 0, whatever the use count was, so the next attach resolves the
// functions anew.
void QovVeltDetach() {
  if (g_velt.state == 1 || g_velt.state == 2) {
    // The library may stay loaded for its other users: its trace must not call
    // back into a component that is shutting down.
    if (auto unreg = velt<Qovcryptolib_UnregisterTraceCallback_t>(kUnregister)) unreg(1);
    // Comes after the unregister call, whose code lies in the library that may be unloaded here.
    if (g_velt.useCount > 0 && --g_velt.useCount == 0 && g_velt.ownHandle && g_velt.handle >= 0)
      DlUnloadLib(&g_velt.handle);
  }
  // The pointers must not outlive the library they point into.
  std::memset(g_velt.fn, 0, sizeof g_velt.fn);
  g_velt.state = 0;
  g_velt.handle = -1;
  g_velt.ownHandle = false;
  g_velt.useCount = 0;
  g_velt.target = nullptr;
}

int QovVeltState() {
  return g_velt.state;
}
int QovVeltUseCount() {
  return g_velt.useCount;
}

int QovVeltSetTraceFile() {
  if (g_velt.state == 3) return 102;
  if (g_velt.state != 1) return 0;
  if (vkm_trc_on && vkm_trc != nullptr) {
    // Set before registering, so that a line arriving at once already has its target.
    g_velt.target = vkm_trc;
    if (auto reg = velt<Qovcryptolib_RegisterTraceCallback_t>(kRegister)) reg(nullptr, QovVeltTraceCallback);
  } else {
    if (auto unreg = velt<Qovcryptolib_UnregisterTraceCallback_t>(kUnregister)) unreg(1);
    g_velt.target = nullptr;
  }
  return 0;
}

void QovVeltSetTraceLevel() {
  if (g_velt.state != 1) return;
  const int level = trc_level;
  // A negative component level is passed on as 0.
  if (auto set = velt<Qovcryptolib_SetTraceLevel_t>(kSetLevel)) set(level < 0 ? 0 : level);
}

// Returns the level it was given on every path, whether or not the line was written. Null texts
// are replaced first, because they go into %s.
int QovVeltTraceCallback(int level, const char* component, const char* detail, const char* text) {
  if (component == nullptr) component = "??";
  if (detail == nullptr) detail = "??";
  if (text == nullptr) text = "";
  int need;
  // Maps the library's level to the component level needed to show the line: 4 and 5 need 3, while
  // 0 or 6 is dropped.
  if (level == 1)
    need = 1;
  else if (level == 2)
    need = 2;
  else if (level >= 3 && level <= 5)
    need = 3;
  else
    return level;
  CTrcHandle target = g_velt.target;
  if (target == nullptr || trc_level < need) return level;
  // The entry level is changed only for this one line and put back afterwards, so the component's
  // own trace keeps its level. The counter is likewise raised and lowered around the output.
  const int saved = trc_entry_level;
  trc_entry_level = need == 1 ? 1 : need == 3 ? 3 : 2;
  ++trc_in_trace;
  // The detail is written only for lines that need level 3.
  if (need <= 2)
    DpTrc(target, "KRV[%s]: %s\n", component, text);
  else
    DpTrc(target, "KRV[%s]: %s [%s]\n", component, text, detail);
  --trc_in_trace;
  trc_entry_level = saved;
  return level;
}
