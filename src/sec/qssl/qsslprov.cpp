// Provider start-up and shutdown: loads the crypto library, resolves its SSL functions by name,
// starts it, derives the capability switches from its version, settles the key-store directory,
// reads the provider parameters and makes the default credentials. Also the protocol-version
// flags, the cipher-suite specifications and the library contexts made from key files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qovdl.h"
#include "qovplat.h"
#include "qsslprov.h"

namespace {

// One row of the table below: slot is the function's index in velt_slots, where code elsewhere
// reaches it through the VS_ names, so a slot number must not be changed here alone. An optional
// function that the library lacks leaves its slot null, and callers test for that before the call.
struct VeltApiRow {
  const char* name;
  int slot;
  int mandatory;
};

// Rows are resolved in this order; a missing mandatory function makes the library unusable.
constexpr VeltApiRow veltssl_api_table[] = {
    {"SSL_API_startup", 0, 1},
    {"SSL_API_cleanup", 1, 1},
    {"SSL_API_get_last_error", 2, 1},
    {"SSL_check_last_io", 3, 1},
    {"SSL_new", 4, 1},
    {"SSL_duplicate", 5, 1},
    {"SSL_set_session_by_ssl", 6, 1},
    {"SSL_clear", 7, 1},
    {"SSL_set_fd", 8, 1},
    {"SSL_accept", 9, 1},
    {"SSL_connect", 10, 1},
    {"SSL_set_verify_mode", 11, 1},
    {"SSL_get_state", 12, 1},
    {"SSL_read", 13, 1},
    {"SSL_write", 14, 1},
    {"SSL_pending", 15, 1},
    {"SSL_set_shutdown_mode", 16, 1},
    {"SSL_shutdown", 17, 1},
    {"SSL_free", 18, 1},
    {"SSL_renegotiate", 19, 1},
    {"SSL_ctrl", 20, 0},
    {"SSL_do_handshake", 21, 1},
    {"SSL_is_session_resumed", 22, 1},
    {"SSL_get_session", 23, 1},
    {"SSL_get_state_description_long", 24, 1},
    {"SSL_get_certificate_request_ca_dnames", 25, 0},
    {"SSL_CTX_new", 26, 1},
    {"SSL_CTX_set_default_pse_by_name", 27, 1},
    {"SSL_CTX_get_default_pse_cert", 28, 0},
    {"SSL_CTX_set_default_verify_mode", 29, 1},
    {"SSL_CTX_set_options", 30, 1},
    {"SSL_CTX_set_session_cache_mode", 31, 1},
    {"SSL_CTX_set_property", 32, 0},
    {"SSL_CTX_set_session_cache_max_items", 33, 1},
    {"SSL_CTX_get_session_cache_number", 34, 1},
    {"SSL_CTX_get_default_cipher_suites", 35, 1},
    {"SSL_CTX_set_default_cipher_suites", 36, 1},
    {"SSL_CTX_flush_session_cache", 37, 1},
    {"SSL_CTX_free", 38, 1},
    {"SSL_CTX_set_protocol_version_flags", 39, 0},
    {"SSL_CTX_get_protocol_version_flags", 40, 0},
    {"SSL_get_protocol_version_numbers", 41, 0},
    {"SSL_CTX_set_alpn_protocols", 42, 0},
    {"SSL_set_alpn_protocols", 43, 0},
    {"SSL_get_alpn_protocol", 44, 0},
    {"SSL_set_protocol_version_flags", 45, 0},
    {"SSL_get_protocol_version_flags", 46, 0},
    {"SSL_set_cipher_suites", 47, 0},
    {"SSL_get_peer_certificates", 48, 1},
    {"SSL_CIPHER_SUITE_get_name_info", 49, 1},
    {"SSL_CIPHER_SUITE_get_info", 50, 1},
    {"SSL_CIPHER_SUITE_get_sym_key_size", 51, 1},
    {"SSL_get_cipher_suite_used", 52, 1},
    {"SSL_get_cipher_suite_used_id", 53, 0},
    {"SSL_get_cipher_suites", 54, 1},
    {"SSL_get_cipher_suites_peer", 55, 1},
    {"SSL_SESSION_set_timeout", 56, 1},
    {"SSL_SESSION_get_session_id", 57, 1},
    {"SSL_set_type", 58, 1},
    {"SSL_set_read_ahead_mode", 59, 1},
    {"SSL_set_bio", 60, 1},
    {"BIO_new", 61, 1},
    {"BIO_free", 62, 1},
    {"BIO_free_all", 63, 1},
    {"BIO_read", 64, 1},
    {"BIO_write", 65, 1},
    {"BIO_mem_get_mem", 66, 1},
    {"aux_sprint_error", 67, 1},
    {"th_last_error", 68, 1},
    {"th_get_last_error_text", 69, 1},
    {"aux_free", 70, 1},
    {"aux_free_error", 71, 1},
    {"aux_get_Certificate_n_from_Certificates", 73, 1},
    {"e_Certificate", 75, 1},
    {"aux_get_serialnumber_of_Certificate", 76, 1},
    {"aux_get_validity_of_Certificate", 77, 1},
    {"aux_get_subject_of_Certificate", 78, 1},
    {"aux_get_issuer_of_Certificate", 79, 1},
    {"aux_cmp_DName", 80, 1},
    {"aux_sprint_DName", 81, 1},
    {"aux_sprint_Validity", 82, 1},
    {"aux_free_String", 83, 1},
    {"aux_free_OctetString", 84, 1},
    {"qovcr_init", 85, 0},
    {"qovcr_done", 86, 0},
    {"qovcr_get_version", 87, 0},
    {"qovcr_get_veltdir", 88, 0},
    {"qovcr_set_veltdir", 89, 0},
    {"qovcr_config", 90, 0},
    {"qovvelt_create_CertEntryList", 93, 1},
    {"qovvelt_free_CertEntryList", 94, 1},
    {"qovvelt_sprint_CertEntryList", 95, 1},
    {"qov_create_memory_PSE", 96, 0},
    {"qov_delete_memory_PSE", 97, 0},
    {"qov_load_memory_PSE", 98, 0},
    {"qovcr_set_property_int", 99, 0},
    {"qovcr_get_property_int", 100, 0},
    {"Qovcryptolib_RegisterTraceCallback", 101, 0},
    {"Qovcryptolib_SetTraceLevel", 102, 0},
    {nullptr, 0, 0},
};

// State of one run of the provider, filled by VeltSSL_Init and its helpers and put back by
// VeltSSL_Done. It lives apart from velt_state because just this file uses it.
struct VeltLoad {
  std::string lib_file;
  // The value -1 means that no library is loaded; VeltSSL_Done tests it before it calls the
  // library's cleanup functions.
  int dl_hdl = -1;
  // Set once our callbacks are registered, so that VeltSSL_Done restores the earlier registration
  // only if this start replaced it.
  bool callbacks = false;
  bool level_cb = false;
  VeltTraceLevelFn prev_level_cb = nullptr;  // the registration found at start-up, put back at the stop
  VeltTraceTextFn prev_text_cb = nullptr;
  // Borrowed from qovcr_get_version, not owned here. It stays null for a library without that
  // function, and its fields are read by byte offset through RecField.
  const unsigned char* version_record = nullptr;
  std::string veltdir;  // the key-store directory in use
  std::string gost_path;
  bool gost_loaded = false;
  std::string mem_pse;  // name of the in-memory anonymous key file the library made, if any
};

VeltLoad velt;

// The caller passes its own line number, so the trace points at the failing step and not at this
// helper.
void ProvErr(int line, const char* fmt, const char* a, const char* b = nullptr) {
  if (trc_level < 1) return;
  ++trc_in_trace;
  DpTrcSetLocation(__FILE__, line);
  DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file, fmt, a, b);
  --trc_in_trace;
}

// Copies a field out of the raw version record with memcpy, so neither alignment nor the record's
// declared type matters. There is no bounds check here: the caller must first compare the offset
// with the record length stored at offset 40.
template <class T>
T RecField(const unsigned char* rec, int off) {
  T v{};
  std::memcpy(&v, rec + off, sizeof v);
  return v;
}

}  // namespace

// A library text at detail level: long texts go out in pieces cut at the first line end after more
// than 4096 characters since the last cut, so that no trace line grows without bound.
int veltssl_trace_long_text(const char* tag, const char* location, const char* text) {
  const size_t len = std::strlen(text);
  // Up to 4096 characters go out as one line that carries both tag and location. Longer texts show
  // the tag on the first piece and the location on the last.
  if (len <= 4096) {
    QSSL_TRC(3, "KRV[%s]: %s [%s]\n", tag, text, location);
    return 1;
  }
  int pieces = 1;
  size_t start = 0;
  bool first = true;
  while (len - start > 4096) {
    // The search starts 4097 characters into the current piece. With 10000 characters and line
    // ends at 4500 and 9000, the pieces are 4500, 4499 and 999 characters long and the result is
    // 3. When exactly 4097 characters remain the search length is 0, nothing is found and the loop
    // ends.
    const char* nl = static_cast<const char*>(std::memchr(text + start + 4097, '\n', len - start - 4097));
    // Without a further line end the rest goes out whole, however long it is; a line is not cut in
    // the middle.
    if (nl == nullptr) break;
    const int n = static_cast<int>(nl - (text + start));
    if (first)
      QSSL_TRC(3, "KRV[%s]: %.*s\n", tag, n, text + start);
    else
      QSSL_TRC(3, "%.*s\n", n, text + start);
    first = false;
    ++pieces;
    // Steps over the line end itself, because the format string already supplied one.
    start = static_cast<size_t>(nl - text) + 1;
  }
  // Still true only if no cut was made, for example for a long text without a usable line end;
  // then the tag has not been printed yet.
  if (first)
    QSSL_TRC(3, "KRV[%s]: %s [%s]\n", tag, text + start, location);
  else
    QSSL_TRC(3, "%s [%s]\n", text + start, location);
  return pieces;
}

namespace {

// Tells the library how much to trace. Levels up to 5 pass through unchanged and higher ones are
// reported as 0, so 3 gives 3 and 6 gives 0. VeltSSL_Init registers this callback only for library
// versions above 8.4.47.
int TraceLevelCb() {
  const int level = trc_level;
  return level <= 5 ? level : 0;
}

// Receives the library's trace texts and sorts them by kind: 1 is an error, 2 goes out at level 2,
// and 3 to 5 go through the long-text splitter. Other kinds are dropped, as is everything while no
// trace file is set. The kind is returned unchanged in all cases.
int TraceTextCb(int kind, const char* tag, const char* location, const char* text) {
  if (qssl_trace_file == nullptr) return kind;
  // The library may pass null for these, and a null pointer must not reach a %s format or strlen.
  tag = tag ? tag : "??";
  location = location ? location : "??";
  text = text ? text : "";
  if (kind == 1) {
    if (trc_level >= 1) VELT_ERR("KRV[%s]: %s\n", tag, text);
  } else if (kind == 2) {
    QSSL_TRC(2, "KRV[%s]: %s\n", tag, text);
  } else if (kind >= 3 && kind <= 5) {
    veltssl_trace_long_text(tag, location, text);
  }
  return kind;
}

// The GOST plugin named by the init record: loaded through the library's own loader; the result
// only decides whether it counts as loaded (start-up goes on either way).
int veltssl_load_gost_plugin(const qovssl_init_params* p) {
  // Everything is reset before the first return, so a start without a plugin leaves no path or
  // function pointer from an earlier attempt.
  velt.gost_loaded = false;
  velt_slots[VS_load_GOST_plugin] = velt_slots[VS_unload_GOST_plugin] = nullptr;
  velt.gost_path.clear();
  // The order of these tests matters: size is compared before gost_plugin is read, so that the
  // field is not touched in a record of 88 bytes or fewer.
  if (p == nullptr || !(p->flags & QSSL_IPF_GOST_PLUGIN) || p->size <= 88 || p->gost_plugin == nullptr ||
      *p->gost_plugin == '\0')
    return -1;
  velt.gost_path = p->gost_plugin;
  void* load = nullptr;
  void* unload = nullptr;
  if (DlLoadFunc(velt.dl_hdl, "load_GOST_plugin", &load) != 0 || load == nullptr) {
    QSSL_TRC(1, "%.32s...NO GOST plugin support in this security toolkit!\n", "= ");
    return -1;
  }
  velt_slots[VS_load_GOST_plugin] = load;
  // The result stays -1 unless the unload function is found too. A plugin that VeltSSL_Done could
  // not unload again is therefore not loaded in the first place.
  int rc = -1;
  if (DlLoadFunc(velt.dl_hdl, "unload_GOST_plugin", &unload) == 0 && unload != nullptr) {
    velt_slots[VS_unload_GOST_plugin] = unload;
    rc = reinterpret_cast<VeltLoadGostPlugin_t>(load)(velt.gost_path.c_str());
  }
  velt.gost_loaded = rc == 0;
  QSSL_TRC(1, "%.32s%.64s GOST plugin \"%.256s\".\n", "= ", rc == 0 ? "...successfully loaded" : "ERROR trying to load",
           velt.gost_path.c_str());
  return rc;
}

// The key-store directory: the init record's value, else the environment's, handed to the library.
int StartupCheck(const qovssl_init_params* p) {
  const char* env = std::getenv("VELTDIR");
  std::string env_dir;
  if (env != nullptr && *env != '\0') {
    size_t n = std::strlen(env);
    // The environment value is cut to 240 characters and not rejected, so a value of 300
    // characters continues as its first 240. The copy in env_dir is what the rest of the function
    // uses.
    if (n > 240) {
      VELT_ERR("*** ERROR: length of VELTDIR (%lu) exteeds %lu chars, truncating it!", static_cast<unsigned long>(n),
               240ul);
      n = 240;
    }
    env_dir.assign(env, n);
  }
  // A library without the version function has no version record, so this branch has to return
  // before the record is read below; velt.version_record is null here.
  if (velt_slots[VS_qovcr_get_version] == nullptr) {
    QSSL_TRC(1, "=   found *plain* ORVANE library\n");
    if (env_dir.empty()) return QOV_O_K;
    velt.veltdir = env_dir;
    QSSL_TRC(1, "=   using VELTDIR=%.250s\n", velt.veltdir.c_str());
    veltssl_load_gost_plugin(p);
    return QOV_O_K;
  }
  const unsigned char* rec = velt.version_record;
  // The record states its own length at offset 40, and later fields exist only if that length
  // reaches them. A long enough record brings a ready description at offset 56; otherwise the text
  // is put together from the version numbers and strings at the front.
  const int rec_len = RecField<int32_t>(rec, 40);
  char descr[300];
  if (rec_len > 56 && RecField<const char*>(rec, 56) != nullptr) {
    std::snprintf(descr, sizeof descr, "%.256s", RecField<const char*>(rec, 56));
  } else {
    const char* patch_text = RecField<const char*>(rec, 24);
    const char* build = RecField<const char*>(rec, 32);
    std::snprintf(descr, sizeof descr, "*OLD* QOVCRYPTOLIB  %d.%d.%d%.32s pl%d  (%.64s) %.64s",
                  RecField<int32_t>(rec, 0), RecField<int32_t>(rec, 4), RecField<int32_t>(rec, 8),
                  patch_text ? patch_text : "", RecField<int32_t>(rec, 12), build ? build : "",
                  rec_len >= 45 ? (RecField<int32_t>(rec, 44) ? "MT-safe" : "NOT MT-safe") : "");
  }
  QSSL_TRC(1, "=   found %.256s\n", descr);
  // A record too short to hold the thread flag at offset 44 is treated like one whose flag is 0.
  // The error makes VeltSSL_Init undo the whole start.
  if (rec_len < 45 || RecField<int32_t>(rec, 44) == 0) {
    QSSL_TRC(1, "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    VELT_ERR("MULTI-THREADED QOVCRYPTOLIB REQUIRED\n");
    QSSL_TRC(1, "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    return QSSLERR_INCOMPATIBLE_LIB;
  }
  if (std::string user; PlatUserName(&user)) {
    std::string host;
    PlatHostName(&host);  // left empty when the system does not tell
    QSSL_TRC(1, "=   current UserID: %.31s\\%.31s\n", host.c_str(), user.c_str());
  }
  auto get_dir = reinterpret_cast<qovcr_get_veltdir_t>(velt_slots[VS_qovcr_get_veltdir]);
  auto set_dir = reinterpret_cast<qovcr_set_veltdir_t>(velt_slots[VS_qovcr_set_veltdir]);
  // These two flags only decide about the trace line further down: the library's own source for
  // the directory is reported when neither the init record nor the environment settled it.
  bool set_ok = false;
  bool library_had_it = false;
  std::string chosen;
  // The init record wins over VELTDIR. A path of 1022 characters or more is passed over as if none
  // had been given, and the environment gets its turn.
  if (p != nullptr && p->pse_dir != nullptr && *p->pse_dir != '\0' && std::strlen(p->pse_dir) < 1022) {
    QSSL_TRC(1, "=   VELTDIR location supplied via qovssl_init_params\n");
    chosen = p->pse_dir;
  } else if (!env_dir.empty()) {
    QSSL_TRC(1, "=   found VELTDIR environment variable\n");
    const char* src = nullptr;
    const char* cur = nullptr;
    // The library is asked first which directory it uses. If it already names the same path there
    // is nothing to set, and chosen stays empty.
    if (get_dir != nullptr && get_dir(&src, &cur) == 0 && cur != nullptr && env_dir == cur)
      library_had_it = true;
    else
      chosen = env_dir;
  }
  if (!chosen.empty() && set_dir != nullptr) {
    if (set_dir(chosen.c_str()) == 34)
      VELT_ERR("qovcr_set_veltdir(\"%.250s\") failed !!\n", chosen.c_str());
    else
      set_ok = true;
  }
  const char* src = nullptr;
  const char* cur = nullptr;
  // The directory in use is read back from the library and not assumed from what was handed over.
  // If the library cannot tell, the start still goes on, but velt.veltdir stays as it was and the
  // GOST plugin is not tried.
  if (get_dir == nullptr || get_dir(&src, &cur) != 0 || cur == nullptr) {
    VELT_ERR("Panic?  QOVCRYPTOLIB does not know VELTDIR ?\n");
    return QOV_O_K;
  }
  velt.veltdir = cur;
  if (!set_ok && !library_had_it)
    QSSL_TRC(1, "=   VELTDIR location determined through \"%.256s\" --\n", src ? src : "<unknown>");
  QSSL_TRC(1, "=   using VELTDIR=%.250s\n", velt.veltdir.c_str());
  veltssl_load_gost_plugin(p);
  return QOV_O_K;
}

// Only the first character decides, so "1", "true" and "Yes" all count as on with "1TXYty". The
// test for an empty value is needed because strchr also finds the terminating zero, which would
// turn an empty variable into on.
bool EnvOn(const char* v, const char* on_chars) {
  return v != nullptr && *v != '\0' && std::strchr(on_chars, *v) != nullptr;
}

// Chooses a role's default cipher-suite specification: the init record's, else the environment's,
// else the built-in one; its protocol-version number becomes the role's default flags.
int DetermineSuites(const char* from_record, const char* env_name, const char* builtin, int role, char** out,
                    unsigned* pv_default) {
  const char* spec = from_record;
  if (spec == nullptr || *spec == '\0') {
    const char* env = std::getenv(env_name);
    // An environment value of 512 characters or more is ignored in favour of the built-in
    // specification.
    if (env != nullptr && *env != '\0' && std::strlen(env) < 512) {
      QSSL_TRC(1, "=   Envvar %.32s=%.*s\n", env_name, 512, env);
      spec = env;
    } else {
      spec = builtin;
    }
  }
  unsigned value = 0;
  const char* list = nullptr;
  veltssl_parse_csuite_spec(spec, &value, &list);
  // A specification without a number, such as "PFS:HIGH", gives 0 here and leaves the role's flags
  // alone. With "135:PFS:HIGH" the 135 is sanitized first, which relies on the library's version
  // limits being known already.
  if (value != 0) *pv_default = veltssl_sanitize_pvflags("veltssl_determine_pvflags_and_cs", value, role, 0);
  if (list != nullptr) {
    // The whole specification is stored, number included, because veltssl_Create_SSL_CTX parses it
    // again for each context. The copy comes from malloc and is released in VeltSSL_Done. The old
    // value is freed only after the copy succeeded, so running out of memory leaves it intact.
    char* copy = strdup(spec);
    if (copy == nullptr) {
      QSSL_TRC(1, "mallocR(%lu) failed during %.64s()\n", static_cast<unsigned long>(std::strlen(spec) + 1),
               "veltssl_determine_pvflags_and_cs");
      return QSSLERR_OUT_OF_MEMORY;
    }
    std::free(*out);
    *out = copy;
  }
  return QOV_O_K;
}

// Fills in the key-file name of each role that has none yet: the init record's name if there is
// one, else the parameter or the default file name, as QovISSLComposeFilename settles it. The
// first failure ends the loop, and the roles already named keep their names.
int GetPseNames(const qovssl_init_params* p) {
  struct {
    int role;
    const char* given;
    const char* param;
    const char* def;
  } rows[] = {{ROLE_SERVER, p ? p->server_pse : nullptr, "server_pse", "QOVSSLS.pse"},
              {ROLE_CLIENT, p ? p->client_pse : nullptr, "client_pse", "QOVSSLC.pse"},
              {ROLE_ANON_CLIENT, p ? p->anon_pse : nullptr, "anon_pse", "QOVSSLA.pse"}};
  for (const auto& r : rows) {
    QsslDefaultCred& d = qssl_defcred[r.role];
    // A name that is already set is kept, so this function can be called again and fills only the
    // gaps.
    if (d.configured != nullptr) continue;
    char* name = nullptr;
    const char* given = r.given;
    const char* dir = qssl_pse_dir;
    // The in-memory key file counts only for the anonymous client and only if the record gives no
    // file name for it; a name wins over the memory block.
    if (r.role == ROLE_ANON_CLIENT && p != nullptr && p->anon_pse == nullptr && p->anon_pse_mem != nullptr &&
        p->anon_pse_mem_len > 0) {
      // A key file handed over in memory: the library keeps it under a name of its own.
      auto create = reinterpret_cast<VeltCreateMemoryPse_t>(velt_slots[VS_qov_create_memory_PSE]);
      auto load = reinterpret_cast<VeltLoadMemoryPse_t>(velt_slots[VS_qov_load_memory_PSE]);
      // The delete function is demanded as well, although it is not used here: VeltSSL_Done needs
      // it to remove the key file again.
      if (create == nullptr || load == nullptr || velt_slots[VS_qov_delete_memory_PSE] == nullptr)
        return QSSLERR_INCOMPATIBLE_LIB;
      // A name from an earlier call is reused, so a second pass does not create a second in-memory
      // key file.
      if (velt.mem_pse.empty()) {
        char mem_name[128] = "";
        if (create(mem_name, sizeof mem_name) != 0 || std::strlen(mem_name) > 126 || mem_name[0] == '\0')
          return QSSLERR_OUT_OF_MEMORY;
        // The name is recorded before the load is tried. If the load fails, VeltSSL_Done still
        // finds the name and deletes the key file that create made.
        velt.mem_pse = mem_name;
        if (load(mem_name, p->anon_pse_mem, p->anon_pse_mem_len) != 0) return QSSLERR_OUT_OF_MEMORY;
      }
      given = velt.mem_pse.c_str();
      // The library's own name is no file in the key-store directory, so no directory may be
      // joined to it.
      dir = nullptr;
    }
    int rc = QovISSLComposeFilename(given, r.param, r.def, dir, &name, nullptr);
    if (rc != QOV_O_K) return rc;
    // The string now belongs to qssl_defcred and must not be freed here. The display copy beside
    // it is cut to the size of its array.
    d.configured = name;
    std::snprintf(d.display, sizeof d.display, "%s", name ? name : "");
  }
  return QOV_O_K;
}

// Set only while VeltSSL_Init runs, between the installation of the library operations and the
// creation of the default credentials. The record belongs to the caller, so the pointer is not
// kept beyond that.
const qovssl_init_params* g_init_params = nullptr;

int ReadQovProfile(unsigned /*bits*/, const qovssl_init_params* p) {
  // Key-store directory: the VELTDIR in use when it is an absolute path.
  std::free(qssl_pse_dir);
  // Cleared at once, because an empty or relative directory skips the block below and would
  // otherwise leave a pointer to freed memory.
  qssl_pse_dir = nullptr;
  if (!velt.veltdir.empty() && velt.veltdir[0] == '/') {
    if (velt.veltdir.size() > 251) velt.veltdir.resize(251);
    qssl_pse_dir = strdup(velt.veltdir.c_str());
    if (qssl_pse_dir == nullptr) return QSSLERR_OUT_OF_MEMORY;
    QSSL_TRC(2, "=   using qssl_pse_dir=\"%.256s\"\n", qssl_pse_dir);
  }
  // The record's version flags count only if its flags word says that they were filled in; a
  // zero-filled record thus keeps the defaults.
  if (p != nullptr) {
    if (p->flags & QSSL_IPF_SRV_PVFLAGS)
      velt_state.srv_pvflags = veltssl_sanitize_pvflags("veltssl_ReadQovProfile", p->server_pvflags, ROLE_SERVER, 0);
    if (p->flags & QSSL_IPF_CLI_PVFLAGS)
      velt_state.cli_pvflags = veltssl_sanitize_pvflags("veltssl_ReadQovProfile", p->client_pvflags, ROLE_CLIENT, 0);
  }
  int rc = GetPseNames(p);
  if (rc != QOV_O_K) return rc;

  const char* sni_on = std::getenv("QOVSSL_CLIENT_SNI_ENABLED");
  const char* sni_list = std::getenv("QOVSSL_CLIENT_SNI_BLOCKLIST");
  // The second name is looked at only if the first is not set at all; an empty first variable
  // already hides it.
  if (sni_list == nullptr) sni_list = std::getenv("QOVSSL_CLIENT_SNI_BLACKLIST");
  const char* tls13_list = std::getenv("QOVSSL_CLIENT_TLS13_BLOCKLIST");
  const char* tls13_only = std::getenv("QOVSSL_ALLOW_TLS13_ONLY");
  std::string sni_text, tls13_text;
  if (sni_on != nullptr) {
    // Here the off values are listed, the reverse of EnvOn: an empty value or a first character
    // out of "0FNfn " switches the feature off, and every other value switches it on.
    qssl_param.automagic_sni = !(*sni_on == '\0' || std::strchr("0FNfn ", *sni_on) != nullptr);
    qssl_param.automagic_sni_noted = true;
    QSSL_TRC(1, "=   Envvar %.64s=%.16s\n", "QOVSSL_CLIENT_SNI_ENABLED", qssl_param.automagic_sni ? "TRUE" : "FALSE");
    // The SNI block list has an effect only if QOVSSL_CLIENT_SNI_ENABLED is set too; the TLS 1.3
    // list below stands on its own. Both are cut to 1024 characters before they are parsed.
    if (sni_list != nullptr) {
      QSSL_TRC(1, "=   Envvar %.64s=%.1024s\n", "QOVSSL_CLIENT_SNI_BLOCKLIST", sni_list);
      sni_text.assign(sni_list, strnlen(sni_list, 1024));
    }
  }
  if (tls13_list != nullptr) {
    QSSL_TRC(1, "=   Envvar %.64s=%.1024s\n", "QOVSSL_CLIENT_TLS13_BLOCKLIST", tls13_list);
    tls13_text.assign(tls13_list, strnlen(tls13_list, 1024));
    qssl_param.tls13_list_noted = true;
  }
  if (tls13_only != nullptr) {
    qssl_param.tls13_only = EnvOn(tls13_only, "1TXYty");
    qssl_param.tls13_only_noted = true;
    QSSL_TRC(1, "=   Envvar %.64s=%.16s\n", "QOVSSL_ALLOW_TLS13_ONLY", qssl_param.tls13_only ? "TRUE" : "FALSE");
  }
  if (!sni_text.empty() && (rc = QovISSLParseHostList(sni_text.c_str(), 1, &qssl_sni_blocklist)) != QOV_O_K) return rc;
  if (!tls13_text.empty() && (rc = QovISSLParseHostList(tls13_text.c_str(), 1, &qssl_tls13_blocklist)) != QOV_O_K)
    return rc;
  // This must come after the environment has been read: the caller's request to leave SNI off
  // overrides the variable. The two TLS 1.3 marks are cleared as well, so they stay set only for a
  // start without an init record.
  if (p != nullptr) {
    if (p->flags & QSSL_PARAM_NO_AUTOMAGIC_SNI) {
      if (qssl_param.automagic_sni) QSSL_TRC(1, "=   Caller requested QSSL_PARAM_NO_AUTOMAGIC_SNI\n");
      qssl_param.automagic_sni = false;
      qssl_param.automagic_sni_noted = false;
    }
    qssl_param.tls13_list_noted = false;
    qssl_param.tls13_only_noted = false;
  } else if (qssl_param.automagic_sni) {
    QSSL_TRC(1, "=   automagic TLS extension SNI enabled\n");
  }
  rc =
      DetermineSuites(p ? p->server_csuites : nullptr, "QOVSSL_CIPHERSUITES", "135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH",
                      ROLE_SERVER, &velt_state.srv_csuites, &velt_state.srv_pvflags);
  if (rc != QOV_O_K) return rc;
  // A record that names suites for the server only applies them to the client as well. The
  // client's environment variable and built-in list come into play only if both are missing or the
  // chosen one is empty.
  const char* cli_given = p ? (p->client_csuites ? p->client_csuites : p->server_csuites) : nullptr;
  return DetermineSuites(cli_given, "QOVSSL_CLIENT_CIPHERSUITES", "134:PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH",
                         ROLE_CLIENT, &velt_state.cli_csuites, &velt_state.cli_pvflags);
}

}  // namespace

// The resolved library functions, indexed by the slot numbers of the table above. A null entry
// means that the library lacks the function or that no library is loaded.
void* velt_slots[VS_COUNT] = {};
VeltState velt_state;

// Derives the highest usable protocol version from the library version, packed into one number:
// 8.5.53 becomes 8005053. Comparisons on that number keep the version order as long as the second
// and third parts stay below 1000.
void veltssl_version_gates(int ma, int mi, int pa, int pl) {
  const int v = ma * 1000000 + mi * 1000 + pa;
  velt_state.version = v;
  if (v == 5005005) {
    velt_state.best_pv = VELT_PV_TLS10;
    QSSL_TRC(1, "=   WARNING: Old QOVCRYPTOLIB 5.5.5pl%d is limited to TLSv1.0\n", pl);
  } else if (v >= 8003000 && v <= 8004030) {
    velt_state.best_pv = VELT_PV_TLS10;
    QSSL_TRC(1, "=   WARNING: Old Kelvarin %d.%d.%d is limited to TLSv1.0\n", ma, mi, pa);
  } else if (v >= 8004031) {
    velt_state.best_pv = VELT_PV_TLS12;
  } else {
    velt_state.best_pv = VELT_PV_TLS10;
    QSSL_TRC(1, "=   WARNING: unrecognized Library version %d.%d.%d, presumably limited to TLSv1.0\n", ma, mi, pa);
  }
  // Kept apart from best_pv, which stays at TLSv1.2 even here. The BEST flag therefore does not
  // bring in TLSv1.3; that version has to be asked for by its own flag.
  velt_state.tls13 = v > 8005052;
  if (!velt_state.tls13)
    QSSL_TRC(1,
             "=   WARNING: current Library version %d.%d.%d is not supported for TLS 1.3 with QovSSL (min required "
             "version=8.5.53). Disabling TLS 1.3!\n",
             ma, mi, pa);
}

// Joins directory and file with a slash and returns 0, or -1 if an argument is unusable or the
// result does not fit. The buffer is emptied first, so it holds an empty string after a failure
// and not old contents.
int veltssl_JoinPath(const char* dir, const char* file, char* buf, int size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  if (dir == nullptr || file == nullptr || buf == nullptr || size <= 0) return -1;
  // The 2 covers the slash and the terminating zero: "/a/b" and "c.pse" need 4 + 5 + 2 = 11 bytes,
  // so a buffer of 11 is enough and one of 10 is refused.
  const size_t need = std::strlen(dir) + std::strlen(file) + 2;
  if (need > static_cast<size_t>(size)) return -1;
  const size_t d = std::strlen(dir);
  std::memcpy(buf, dir, d);
  buf[d] = '/';
  std::memcpy(buf + d + 1, file, std::strlen(file) + 1);
  return 0;
}

// During start-up this works with the caller's init record. At other times g_init_params is null,
// and the names come from the parameters and defaults alone.
int veltssl_get_pse_names_op() {
  return GetPseNames(g_init_params);
}

// The closing row with the null name is not counted.
int QovISSLApiTableRows() {
  return static_cast<int>(sizeof(veltssl_api_table) / sizeof(veltssl_api_table[0])) - 1;
}

// ---------------------------------------------------------------- protocol versions, cipher suites

unsigned veltssl_sanitize_pvflags(const char* caller, unsigned f, int role, unsigned extra) {
  // Turns requested version flags into a set the library can take: foreign and unsupported bits
  // go, an empty choice gets a default, BEST is replaced by a real version and gaps are closed.
  // These steps build on each other, so their order must stay.
  const bool server = role == ROLE_SERVER;
  // With sanitizing switched off the caller's flags go through as they are, even 0; only the
  // client-side CCEC bit is still taken from a server.
  if (velt_state.no_pvsani) return server ? (f & ~VELT_PV_CCEC) : f;
  const unsigned old = f;
  // Each side loses the bit that has a meaning only for the other. This is also why the built-in
  // numbers differ by one: 135 carries the BC bit for the server and 134 does not.
  f &= server ? ~VELT_PV_CCEC : ~VELT_PV_BC;
  // The extra bit 0x400 is TLSv1.3, which counts as unsupported until the library version allows
  // it.
  const unsigned unsupported = velt_state.tls13 ? 0x3800u : 0x3C00u;
  const unsigned versions = 0x7C0u;  // TLSv1.3 .. SSLv3
  bool removed = false;
  // These two modifiers survive when the version bits are replaced by a default below.
  const unsigned keep = f & (VELT_PV_NO_GAP | VELT_PV_CCEC);
  if (f & (unsupported | extra)) {
    f &= ~(unsupported | extra);
    removed = true;
    // Nothing usable was left after the removal. Example: a client asks for 1024 (TLSv1.3) on a
    // library limited to TLSv1.2; f becomes 134, BEST adds 512, the lower versions follow, and the
    // result is 900: TLSv1.2, TLSv1.1, TLSv1.0 and NO_GAP.
    if ((f & (versions | VELT_PV_BEST)) == 0) f = (server ? 135u : 134u) | keep;
  } else if ((f & (versions | VELT_PV_BEST)) == 0) {
    // No version was named at all, for instance with a specification that has no number, so the
    // role's configured default applies.
    f = (server ? velt_state.srv_pvflags : velt_state.cli_pvflags) | keep;
  }
  if (f & VELT_PV_BEST) f |= velt_state.best_pv;
  // Without STRICT a version stands for itself and all lower ones down to TLSv1.0: 512 becomes
  // 896, and 1024 becomes 1920. SSLv3 is not added by this.
  if ((f & VELT_PV_STRICT) == 0) {
    if (f & (VELT_PV_TLS13 | VELT_PV_TLS12 | VELT_PV_TLS11))
      f |= (f & VELT_PV_TLS13) ? (VELT_PV_TLS12 | VELT_PV_TLS11 | VELT_PV_TLS10) : (VELT_PV_TLS11 | VELT_PV_TLS10);
  } else {
    // BEST has already contributed best_pv above, so the bit itself can go. If TLSv1.3 is then the
    // only TLS version, TLSv1.2 joins it unless the TLS 1.3-only parameter is on: 1056 (STRICT and
    // TLSv1.3) becomes 1568.
    f &= ~VELT_PV_BEST;
    if ((f & 0x780u) == VELT_PV_TLS13 && !qssl_param.tls13_only) {
      f |= VELT_PV_TLS12;
      if (caller != nullptr)
        QSSL_TRC(
            1, "  %s(): adding version flag for TLSv1.2 because TLSv1.3-only mode will cause fatal interop problems!\n",
            caller);
    }
  }
  // Closes holes so that the enabled TLS versions form one unbroken range. This matters for
  // STRICT, where nothing was filled in above: 672 (STRICT, TLSv1.2, TLSv1.0) gains TLSv1.1 and
  // becomes 928.
  if ((f & VELT_PV_TLS12) && (f & VELT_PV_TLS10))
    f |= VELT_PV_TLS11;
  else if ((f & VELT_PV_TLS13) && (f & VELT_PV_TLS10))
    f |= VELT_PV_TLS12 | VELT_PV_TLS11;
  else if ((f & VELT_PV_TLS13) && (f & VELT_PV_TLS11))
    f |= VELT_PV_TLS12;
  if (removed && caller != nullptr)
    QSSL_TRC(1, "  %s(): removing unsupported protocol version flag(s), %s pv_flags=%u (was %u)\n", caller,
             server ? "srv" : "cli", f, old);
  // BEST is an instruction to this function and not a version, so it is not passed on to the
  // library.
  return f & ~VELT_PV_BEST;
}

void veltssl_parse_csuite_spec(const char* spec, unsigned* value, const char** list) {
  *value = 0;
  *list = nullptr;
  // A null specification is valid and leaves both results empty. Otherwise "135:PFS:HIGH" gives
  // 135 and "PFS:HIGH", "135" gives only the number, and "PFS:HIGH" gives 0 and the whole text.
  // The list points into spec, so spec has to outlive it.
  if (spec == nullptr) return;
  while (*spec == ' ' || *spec == '\t') ++spec;
  if (*spec < '0' || *spec > '9') {
    if (*spec != '\0') *list = spec;
    return;
  }
  const char* p = spec;
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') {
    // Once the value has reached 0xFFFFFFFF further digits are skipped without being added, so a
    // long run of digits cannot overflow v.
    if (v < 0xFFFFFFFFul) v = v * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  if (*p == ':') {
    *value = static_cast<unsigned>(v);
    if (p[1] != '\0') *list = p + 1;
  } else if (*p == '\0') {
    *value = static_cast<unsigned>(v);
  } else if (p[1] != '\0') {
    *list = spec;  // a list that begins with digits
  }
}

// Lists the names of the set bits for the trace, highest version first and without spaces: 900
// gives "TLSv1.2,TLSv1.1,TLSv1.0,NO_GAP". Bits outside the table are left out.
std::string veltssl_pvflags_words(unsigned f) {
  static const struct {
    unsigned bit;
    const char* word;
  } words[] = {{1024, "TLSv1.3"}, {512, "TLSv1.2"}, {256, "TLSv1.1"}, {128, "TLSv1.0"}, {64, "SSLv3"},
               {32, "STRICT"},    {16, "CCec"},     {4, "NO_GAP"},    {2, "BEST"},      {1, "BC"}};
  std::string out;
  for (const auto& w : words)
    if (f & w.bit) out += std::string(out.empty() ? "" : ",") + w.word;
  return out;
}

std::string veltssl_pvflags_line(const char* prefix, int role, bool ctx, const void* object, unsigned f) {
  // No flags give an empty string, not a line with an empty list. An unknown role prints no role
  // name, which keeps the index inside the array.
  if (f == 0) return std::string();
  static const char* const roles[] = {"", "Client", "Server", "AnonClient"};
  char line[300];
  std::snprintf(line, sizeof line, "%.16s%.32s %.8s %p pvflags=%lu (%.80s)", prefix,
                (role >= 0 && role <= 3) ? roles[role] : "", ctx ? "SSL_CTX" : "SSL", object,
                static_cast<unsigned long>(f), veltssl_pvflags_words(f).c_str());
  return line;
}

// Builds a context step by step: key file, protocol versions, cipher suites, ALPN names. The
// caller gets the context in ctx_out only on success and must free it then. The text returned in
// csuites_out is not a copy: it is the caller's own string, the stored default or a literal.
int veltssl_Create_SSL_CTX(uint16_t method, int ssl_type, int role, unsigned options, const char* pse_name,
                           const char* fallback_name, const char* cipher_suites, const QSSL_ALPN_LIST* alpn,
                           char* fallback_used, void** ctx_out, unsigned* flags_out, const char** csuites_out) {
  static const char fn[] = "veltssl_Create_SSL_CTX";
  *ctx_out = nullptr;
  if (fallback_used) *fallback_used = 0;
  if (flags_out) *flags_out = 0;
  if (csuites_out) *csuites_out = nullptr;
  VELT_SSL_CTX* ctx = nullptr;
  if (VFN(SSL_CTX_new)(&ctx, method, ssl_type, 0) == 0 || ctx == nullptr) {
    veltssl_ErrTrace(fn, "SSL_CTX_new");
    return QSSLERR_SSLCTX_NEW;
  }
  VFN(SSL_CTX_set_options)(ctx, options);
  // From here on every error return must go through this helper, or the new context leaks.
  auto fail = [&](int rc) {
    VFN(SSL_CTX_free)(ctx);
    return rc;
  };
  if (pse_name != nullptr) {
    const char* name = pse_name;
    int ok = VFN(SSL_CTX_set_default_pse_by_name)(ctx, name);
    // The fallback is tried only if the named key file was not found. Other failures, such as a
    // file that needs a PIN, are reported as they are, so that a broken configuration is not
    // hidden behind another identity.
    if (!ok && fallback_name != nullptr) {
      unsigned e = VFN(th_last_error)();
      if (e == VELT_ERR_PSE_NOT_FOUND || e == VELT_ERR_PSE_NOT_FOUND2) {
        VFN(aux_free_error)();
        if (VFN(SSL_CTX_set_default_pse_by_name)(ctx, fallback_name) == 1) {
          QSSL_TRC(1, "=  %.64s():  PSE \"%.256s\" not found,\n", fn, pse_name);
          QSSL_TRC(1, "=      using PSE \"%.256s\" as fallback\n", fallback_name);
          if (fallback_used) *fallback_used = 1;
          ok = 1;
        } else {
          // The fallback failed as well. Its error is dropped and the first name tried once more,
          // so that the code read below belongs to the key file the caller asked for.
          VFN(aux_free_error)();
          ok = VFN(SSL_CTX_set_default_pse_by_name)(ctx, name);
        }
      }
    }
    // A missing file and a missing PIN get return codes of their own; every other cause ends up as
    // the general QSSLERR_PSE_ERROR.
    if (!ok) {
      unsigned e = VFN(th_last_error)();
      const char* why = "unable to use";
      int rc = QSSLERR_PSE_ERROR;
      if (e == VELT_ERR_PSE_NOT_FOUND || e == VELT_ERR_PSE_NOT_FOUND2) {
        why = "PSE does not exist or File not found";
        rc = QSSLERR_PSE_NOT_EXISTING;
      } else if (e == VELT_ERR_PSE_NEEDS_PIN) {
        why = "missing SSO credentials, PSE is protected with PIN/password";
        rc = QSSLERR_PSE_MISSING_PIN;
      }
      VELT_ERR("  %.64s():  PSE \"%.256s\": %.64s!\n", fn, pse_name, why);
      veltssl_ErrTrace(fn, "SSL_CTX_set_default_pse_by_name");
      return fail(rc);
    }
  }
  const bool server_type = ssl_type == VELT_SSL_TYPE_SERVER;
  const char* def = server_type ? velt_state.srv_csuites : velt_state.cli_csuites;
  if (csuites_out) *csuites_out = def;
  const char* spec = cipher_suites != nullptr ? cipher_suites : def;
  unsigned value = 0;
  const char* list = nullptr;
  veltssl_parse_csuite_spec(spec, &value, &list);
  if (value != 0 && VFN(SSL_CTX_set_protocol_version_flags) == nullptr)
    QSSL_TRC(1, "No support for SSL protocol version parameter in your QOVCRYPTOLIB!\n");
  // A caller who gives only a number, such as "512", sets the protocol versions and still gets the
  // default cipher suites.
  if (cipher_suites != nullptr && list == nullptr) list = def;
  // A value of 0 becomes the role's default flags here. If sanitizing is off it stays 0, and the
  // library keeps its own version setting.
  const unsigned flags = veltssl_sanitize_pvflags(fn, value, role, 0);
  unsigned flags_in_force = flags;
  if (flags != 0 && VFN(SSL_CTX_set_protocol_version_flags) != nullptr) {
    // Refused flags do not fail the context: the built-in 135 or 134 is tried in their place, and
    // flags_out then reports that number.
    if (VFN(SSL_CTX_set_protocol_version_flags)(ctx, flags) == 0) {
      VELT_ERR("SSL_CTX_set_protocol_version_flags(%lu) failed!\n", static_cast<unsigned long>(flags));
      veltssl_ErrTrace(fn, "SSL_CTX_set_protocol_version_flags");
      flags_in_force = role == ROLE_SERVER ? 135u : 134u;
      if (VFN(SSL_CTX_set_protocol_version_flags)(ctx, flags_in_force) == 1)
        QSSL_TRC(1, "  Warning: %.80s!)\n",
                 role == ROLE_SERVER ? "Emergency PV-Flags -- Server Protocol versions TLSv1.2+TLSv1.1+TLSv1.0"
                                     : "Emergency PV-Flags -- Client Protocol versions TLSv1.2+TLSv1.1+TLSv1.0");
    }
  }
  if (flags_out) *flags_out = flags_in_force;
  bool emergency = false;
  if (list != nullptr && VFN(SSL_CTX_set_default_cipher_suites)(ctx, list) == 0) {
    VELT_ERR("cannot set ciphersuites \"%.500s\"\n  for PSE \"%.256s\"\n", list, pse_name ? pse_name : "");
    veltssl_ErrTrace(fn, "SSL_CTX_set_default_cipher_suites");
    // A refused list is handled like a missing one: the emergency list below takes over, and only
    // if that is refused too does the creation fail.
    list = nullptr;
  }
  if (list == nullptr) {
    const char* em = role == ROLE_SERVER ? "135:PFS:HIGH" : "134:PFS:HIGH:!aECDSA";
    if (csuites_out) *csuites_out = em;
    emergency = true;
    QSSL_TRC(1, "Warning: Emergency ciphersuites=\"%s\"\n", em);
    if (VFN(SSL_CTX_set_default_cipher_suites)(ctx, em) == 0) {
      VELT_ERR("Setting emergency ciphersuites \"%.256s\" FAILED!\n  for PSE \"%.256s\"\n", em,
               pse_name ? pse_name : "");
      veltssl_ErrTrace(fn, "SSL_CTX_set_default_cipher_suites");
      return fail(QSSLERR_SSLCTX_NEW);
    }
  } else if (cipher_suites != nullptr && csuites_out) {
    *csuites_out = cipher_suites;
  }
  if (alpn != nullptr && alpn->buf != nullptr && alpn->len > 0 && alpn->count > 0) {
    // Requested ALPN names are not dropped silently; a library without the function fails the
    // context.
    if (VFN(SSL_CTX_set_alpn_protocols) == nullptr) return fail(QSSLERR_NOT_SUPPORTED_BY_LIB);
    // The names lie one after the other, each closed by a zero byte: "h2" and "http/1.1" take 12
    // bytes and start at 0 and 3. The copy serves only to find the ends; the pointers handed over
    // lead into the caller's buffer. At most 256 names are passed.
    std::string all(alpn->buf, alpn->len);
    const char* names[256];
    int n = 0;
    for (size_t pos = 0; pos < all.size() && n < static_cast<int>(alpn->count) && n < 256;
         pos = all.find('\0', pos) + 1)
      names[n++] = alpn->buf + pos;
    if (VFN(SSL_CTX_set_alpn_protocols)(ctx, names, n) == 0) {
      veltssl_ErrTrace("veltssl_push_alpn_list", "SSL_CTX_set_alpn_protocols()");
      return fail(QSSLERR_SET_ALPN_PROTOCOLS);
    }
  }
  // Reads the flags back from the library for the trace only; a failure here does not affect the
  // context.
  if (trc_level >= 1 && VFN(SSL_CTX_get_protocol_version_flags) != nullptr) {
    unsigned f = 0;
    if (VFN(SSL_CTX_get_protocol_version_flags)(ctx, &f) == 0) {
      VELT_ERR("SSL_CTX_get_protocol_version_flags(%p) failed!\n", static_cast<void*>(ctx));
      veltssl_ErrTrace(fn, "SSL_CTX_get_protocol_version_flags");
    } else if (f != 0) {
      QSSL_TRC(1, "%.256s\n", veltssl_pvflags_line("=   ", role, true, ctx, f).c_str());
    }
  }
  if (trc_level == 1 && spec != nullptr)
    QSSL_TRC(1, "=   %.32s %.32sciphersuites=%.250s\n",
             role == ROLE_SERVER        ? "Server"
             : role == ROLE_ANON_CLIENT ? "AnonClient"
                                        : "Client",
             emergency ? "Emergency " : "", emergency ? (csuites_out ? *csuites_out : "") : spec);
  *ctx_out = ctx;
  return QOV_O_K;
}

// ---------------------------------------------------------------- start-up and shutdown

int VeltSSL_Init(int /*read_profile*/, qovssl_init_params* init_params, void** provider, int /*version*/) {
  *provider = nullptr;
  const char* lib = nullptr;
  // Without an init record all three default credentials are made. A record replaces this choice
  // completely and may ask for none.
  unsigned bits = QSSL_DEFCRED_SERVER | QSSL_DEFCRED_CLIENT | QSSL_DEFCRED_ANON;
  velt.callbacks = velt.level_cb = false;
  if (init_params != nullptr) {
    lib = init_params->crypto_lib;
    bits = init_params->default_creds;
    if ((bits & (QSSL_DEFCRED_SERVER | QSSL_DEFCRED_CLIENT | QSSL_DEFCRED_ANON)) == 0)
      QSSL_TRC(1, "= Initialization with _no_ default credentials\n");
    velt_state.no_env = (init_params->flags & QSSL_IPF_NO_ENV) != 0;
    velt_state.no_pvsani = (init_params->flags & QSSL_IPF_PVFLAGS_UNCHANGED) != 0;
  }
  // The environment has the last word over the record's flag, in both directions. A first
  // character from neither set leaves the flag as it is.
  if (const char* v = std::getenv("NO_PVSANI"); v != nullptr && *v != '\0') {
    if (std::strchr("1TXYty", *v) != nullptr)
      velt_state.no_pvsani = true;
    else if (std::strchr("0FNfn ", *v) != nullptr)
      velt_state.no_pvsani = false;
  }
  // A bare name stays bare: the loader finds it beside the program or on the library path.
  velt.lib_file = (lib != nullptr && *lib != '\0') ? lib : QSSL_DEFAULT_CRYPTO_LIB;

  if (DlLoadLib(velt.lib_file.c_str(), &velt.dl_hdl) != 0) {
    velt.dl_hdl = -1;
    ProvErr(__LINE__, "%.64s(): Unable to load \"%.256s\"\n", "veltssl_LoadLibrary", velt.lib_file.c_str());
    return QSSLERR_LIB_NOT_FOUND;
  }
  if (init_params != nullptr && (init_params->flags & QSSL_DBGPARM_DLLOAD_TWICE)) {
    int extra = -1;
    int rc2 = DlLoadLib(velt.lib_file.c_str(), &extra);
    QSSL_TRC(1, "  Warning: QSSL_DBGPARM_DLLOAD_TWICE requested, DLL loaded twice (%d)\n", rc2);
  }
  // A missing mandatory function ends the start, and VeltSSL_Done then works with a partly filled
  // slot table.
  for (const VeltApiRow* row = veltssl_api_table; row->name != nullptr; ++row) {
    void* fn = nullptr;
    if (DlLoadFunc(velt.dl_hdl, row->name, &fn) == 0 && fn != nullptr) {
      velt_slots[row->slot] = fn;
    } else if (row->mandatory) {
      ProvErr(__LINE__, "Missing function \"%.128s\"\n", row->name);
      ProvErr(__LINE__, "%.64s(): Unable to load \"%.256s\"\n", "veltssl_LoadLibrary", velt.lib_file.c_str());
      VeltSSL_Done();
      return QSSLERR_INCOMPATIBLE_LIB;
    }
  }
  // Steps over the resolved library: no profile is read in this system, so FIPS stays off.
  const int fips = 0;
  auto reg = reinterpret_cast<Qovcryptolib_RegisterTraceCallback_t>(velt_slots[VS_Qovcryptolib_RegisterTraceCallback]);
  if (reg != nullptr) {
    // The library has one registration, shared with the manifest code: keep what was there, so that
    // the stop puts it back instead of leaving the library without the other user's callbacks.
    void* get = nullptr;
    velt.prev_level_cb = nullptr;
    velt.prev_text_cb = nullptr;
    // If the library cannot tell its current callbacks both stay null, and the stop then registers
    // null.
    if (DlLoadFunc(velt.dl_hdl, "Qovcryptolib_GetTraceCallback", &get) == 0 && get != nullptr)
      reinterpret_cast<VeltGetTraceCallback_t>(get)(&velt.prev_level_cb, &velt.prev_text_cb);
    // Registered before qovcr_init, so messages from the library's initialization reach the trace.
    // The level callback has to wait until the version is known.
    reg(nullptr, TraceTextCb);
    velt.callbacks = true;
  }
  if (auto setp = reinterpret_cast<qovcr_set_property_int_t>(velt_slots[VS_qovcr_set_property_int]); setp != nullptr) {
    int r = setp("FIPS_140_2_CRYPTO_KERNEL_ACTIVE", fips);
    if (r != 0) QSSL_TRC(2, "=   qovcr_set_property_int() failed with return code = %d \n", r);
  }
  if (auto init = reinterpret_cast<qovcr_init_t>(velt_slots[VS_qovcr_init]); init != nullptr) {
    int r = init();
    if (r != 0) {
      QovISSLErrLine(__FILE__, __LINE__, "Global initialization (qovcr_init) failed with return code %d \n", r);
      VeltSSL_Done();
      return QSSLERR_LIBINIT_FAILED;
    }
  }
  if (auto getp = reinterpret_cast<qovcr_get_property_int_t>(velt_slots[VS_qovcr_get_property_int]); getp != nullptr) {
    int value = 0;
    int r = getp("FIPS_140_2_CRYPTO_KERNEL_ACTIVE", &value);
    if (r != 0)
      QSSL_TRC(2, "=   Library call qovcr_get_property_int() failed with return code %d \n", r);
    else
      QSSL_TRC(1, "=   %s FIPS 140-2 crypto kernel \n", value == 1 ? "enabled" : "disabled");
  }
  // These values hold for a plain library, which has no version record. The block below replaces
  // them if there is one.
  velt_state.best_pv = VELT_PV_TLS12;
  velt_state.tls13 = false;
  velt_state.version = 0;
  velt_state.nonblocking = true;  // a plain library is driven through memory channels too
  if (auto getv = reinterpret_cast<qovcr_get_version_t>(velt_slots[VS_qovcr_get_version]); getv != nullptr) {
    const CryptoLibVersion* rec = nullptr;
    int r = getv(&rec);
    if (r != 0 || rec == nullptr) {
      VELT_ERR("qovcr_get_version()==%d (FAILURE)  Kelvarin Initialization bug??\n", r);
      VeltSSL_Done();
      return QSSLERR_LIBINIT_FAILED;
    }
    velt.version_record = reinterpret_cast<const unsigned char*>(rec);
    const int ma = RecField<int32_t>(velt.version_record, 0), mi = RecField<int32_t>(velt.version_record, 4),
              pa = RecField<int32_t>(velt.version_record, 8), pl = RecField<int32_t>(velt.version_record, 12);
    const int len = RecField<int32_t>(velt.version_record, 40);
    // The byte at offset 80 is read only if the record is longer than 80 bytes; a shorter record
    // means no support.
    velt_state.nonblocking = len > 80 && velt.version_record[80] != 0;
    const int v = ma * 1000000 + mi * 1000 + pa;
    velt_state.version = v;
    char text[400];
    std::snprintf(text, sizeof text, "(%s patchno 639,%s) Kelvarin %d.%d.%d (%.256s)", "754_REL", "linuxx86_64-gcc12",
                  ma, mi, pa, velt.lib_file.c_str());
    std::snprintf(velt_state.version_text, sizeof velt_state.version_text, "%.255s", text);
    if (v > 8004047 && reg != nullptr) {
      reg(TraceLevelCb, TraceTextCb);
      velt.level_cb = true;
    }
    veltssl_version_gates(ma, mi, pa, pl);
  }
  // Suites for a single session need all four functions; if one is missing the feature stays off
  // as a whole.
  velt_state.session_csuites = VFN(SSL_get_protocol_version_flags) && VFN(SSL_set_protocol_version_flags) &&
                               VFN(SSL_set_cipher_suites) && VFN(SSL_CTX_get_protocol_version_flags);
  if (velt_state.session_csuites) QSSL_TRC(2, "=  KRV implements support for session-specific cipher suites\n");
  VFN(SSL_API_startup)();
  velt_lib_ops.has_ssl_ctrl = VFN(SSL_ctrl) != nullptr;
  velt_lib_ops.has_session_alpn = VFN(SSL_set_alpn_protocols) != nullptr && VFN(SSL_get_alpn_protocol) != nullptr;
  velt_lib_ops.has_session_csuites = velt_state.session_csuites;
  // The own-certificate report needs the library's SSL_CTX_get_default_pse_cert (optional there).
  static const auto own_cert_op = velt_lib_ops.ctx_get_default_pse_cert;
  // The static variable caught the original operation at the first start, before this line could
  // clear the entry. A later start with a library that has the function gets it back that way.
  velt_lib_ops.ctx_get_default_pse_cert = VFN(SSL_CTX_get_default_pse_cert) != nullptr ? own_cert_op : nullptr;
  QovISSLInstallLibOps(&velt_lib_ops);
  g_init_params = init_params;
  // The order is fixed: the version limits are known by now, StartupCheck settles the directory,
  // ReadQovProfile derives names and suites from it, and the credentials are made from those.
  int rc = StartupCheck(init_params);
  if (rc == QOV_O_K) rc = ReadQovProfile(bits, init_params);
  if (rc == QOV_O_K) {
    velt_state.no_default_cred = (bits & QSSL_UF_NO_DEFAULT_CRED) != 0;
    rc = QovISSLCreateDefaultCreds(bits & (QSSL_DEFCRED_SERVER | QSSL_DEFCRED_CLIENT | QSSL_DEFCRED_ANON));
  }
  if (rc == QOV_O_K) {
    if ((bits & QSSL_DEFCRED_CLIENT) && qssl_defcred[ROLE_CLIENT].fallback_used) {
      QSSL_TRC(1, "******** Warning ********\n");
      QSSL_TRC(1, "*** No SSL-client PSE \"%.256s\" available\n", "QOVSSLC.pse");
      QSSL_TRC(1, "*** -- this might limit SSL-client side connectivity\n");
      QSSL_TRC(1, "********\n");
    }
    if (qssl_defcred[ROLE_SERVER].cred != nullptr && velt_lib_ops.show_cipher_suites != nullptr)
      velt_lib_ops.show_cipher_suites("= ", qssl_defcred[ROLE_SERVER].cred->ctx);
    // A start that ends with no credential at all is an error unless the caller asked for it with
    // QSSL_UF_NO_DEFAULT_CRED.
    if (qssl_defcred[ROLE_SERVER].cred == nullptr && qssl_defcred[ROLE_CLIENT].cred == nullptr &&
        qssl_defcred[ROLE_ANON_CLIENT].cred == nullptr && !velt_state.no_default_cred) {
      VELT_ERR("You MUST request QSSL_UF_NO_DEFAULT_CRED for QovSSLInit() without default creds!\n");
      rc = QSSLERR_ROLE_NOT_AVAIL;
    }
    if (rc == QOV_O_K && init_params != nullptr && velt_lib_ops.show_cipher_suites != nullptr) {
      for (int role : {ROLE_CLIENT, ROLE_ANON_CLIENT})
        if (qssl_defcred[role].cred != nullptr) velt_lib_ops.show_cipher_suites("= ", qssl_defcred[role].cred->ctx);
    }
  }
  g_init_params = nullptr;
  if (rc != QOV_O_K) {
    QovISSLDeleteAllCTX();
    VeltSSL_Done();
    return rc;
  }
  *provider = const_cast<QSSL_PROVIDER*>(&velt_provider_ops);
  return QOV_O_K;
}

// Undoes a complete or a partly finished start; VeltSSL_Init calls it on its own error paths. What
// needs library functions, such as contexts, the in-memory key file, the plugin and the callbacks,
// goes before the library is unloaded.
int VeltSSL_Done() {
  QovISSLDeleteAllCTX();
  QovISSLForgetDefaultCreds();
  std::free(velt_state.srv_csuites);
  std::free(velt_state.cli_csuites);
  velt_state.srv_csuites = velt_state.cli_csuites = nullptr;
  std::free(qssl_pse_dir);
  qssl_pse_dir = nullptr;
  velt.veltdir.clear();
  // Back to the built-in flags, so the next start does not inherit values from this one's record
  // or environment.
  velt_state.srv_pvflags = 135;
  velt_state.cli_pvflags = 134;
  velt_state.session_csuites = false;
  if (!velt.mem_pse.empty()) {
    if (auto del = reinterpret_cast<VeltDeleteMemoryPse_t>(velt_slots[VS_qov_delete_memory_PSE]))
      del(velt.mem_pse.c_str());
    velt.mem_pse.clear();
  }
  if (velt.gost_loaded) {
    if (auto unload = reinterpret_cast<VeltUnloadGostPlugin_t>(velt_slots[VS_unload_GOST_plugin])) unload();
    velt.gost_loaded = false;
  }
  velt.gost_path.clear();
  // Both lists are released under the host-list lock, so that code taking the same lock cannot
  // meet a half-freed list.
  QovISSLLockHostList();
  QovISSLFreeHostList(&qssl_sni_blocklist);
  QovISSLFreeHostList(&qssl_tls13_blocklist);
  QovISSLUnlockHostList();
  if (velt.callbacks) {
    velt.level_cb = false;
    if (auto reg =
            reinterpret_cast<Qovcryptolib_RegisterTraceCallback_t>(velt_slots[VS_Qovcryptolib_RegisterTraceCallback]))
      reg(velt.prev_level_cb, velt.prev_text_cb);
    velt.prev_level_cb = nullptr;
    velt.prev_text_cb = nullptr;
    velt.callbacks = false;
  }
  if (velt.dl_hdl != -1) {
    // The slot can be null although it is mandatory, when the start broke off while the functions
    // were still being resolved.
    if (VFN(SSL_API_cleanup) != nullptr) VFN(SSL_API_cleanup)();
    if (auto done = reinterpret_cast<qovcr_done_t>(velt_slots[VS_qovcr_done])) done();
    DlUnloadLib(&velt.dl_hdl);
  }
  velt.dl_hdl = -1;
  velt.version_record = nullptr;
  velt_state.nonblocking = false;
  velt.lib_file.clear();
  QovISSLInstallLibOps(nullptr);
  // Cleared last, because the steps above still call the library through these slots. After the
  // unload the addresses are no longer valid.
  for (void*& s : velt_slots) s = nullptr;
  return QOV_O_K;
}
