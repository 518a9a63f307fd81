// Provider start-up: loads the crypto library and resolves its SSL functions by name.
#include <cstdlib>
#include <cstring>
#include <string>

#include "qovdl.h"
#include "qsslint.h"

namespace {

struct VeltApiRow {
  const char* name;
  int slot;
  int mandatory;
};

// Rows are resolved in this order; a missing mandatory function makes the library unusable.
constexpr VeltApiRow veltssl_api_table[] = {
    {"SSL_API_startup", 0, 1}, {"SSL_API_cleanup", 1, 1}, {"SSL_API_get_last_error", 2, 1},
    {"SSL_check_last_io", 3, 1}, {"SSL_new", 4, 1}, {"SSL_duplicate", 5, 1},
    {"SSL_set_session_by_ssl", 6, 1}, {"SSL_clear", 7, 1}, {"SSL_set_fd", 8, 1},
    {"SSL_accept", 9, 1}, {"SSL_connect", 10, 1}, {"SSL_set_verify_mode", 11, 1},
    {"SSL_get_state", 12, 1}, {"SSL_read", 13, 1}, {"SSL_write", 14, 1},
    {"SSL_pending", 15, 1}, {"SSL_set_shutdown_mode", 16, 1}, {"SSL_shutdown", 17, 1},
    {"SSL_free", 18, 1}, {"SSL_renegotiate", 19, 1}, {"SSL_ctrl", 20, 0},
    {"SSL_do_handshake", 21, 1}, {"SSL_is_session_resumed", 22, 1}, {"SSL_get_session", 23, 1},
    {"SSL_get_state_description_long", 24, 1}, {"SSL_get_certificate_request_ca_dnames", 25, 0},
    {"SSL_CTX_new", 26, 1}, {"SSL_CTX_set_default_pse_by_name", 27, 1},
    {"SSL_CTX_get_default_pse_cert", 28, 0}, {"SSL_CTX_set_default_verify_mode", 29, 1},
    {"SSL_CTX_set_options", 30, 1}, {"SSL_CTX_set_session_cache_mode", 31, 1},
    {"SSL_CTX_set_property", 32, 0}, {"SSL_CTX_set_session_cache_max_items", 33, 1},
    {"SSL_CTX_get_session_cache_number", 34, 1}, {"SSL_CTX_get_default_cipher_suites", 35, 1},
    {"SSL_CTX_set_default_cipher_suites", 36, 1}, {"SSL_CTX_flush_session_cache", 37, 1},
    {"SSL_CTX_free", 38, 1}, {"SSL_CTX_set_protocol_version_flags", 39, 0},
    {"SSL_CTX_get_protocol_version_flags", 40, 0}, {"SSL_get_protocol_version_numbers", 41, 0},
    {"SSL_CTX_set_alpn_protocols", 42, 0}, {"SSL_set_alpn_protocols", 43, 0},
    {"SSL_get_alpn_protocol", 44, 0}, {"SSL_set_protocol_version_flags", 45, 0},
    {"SSL_get_protocol_version_flags", 46, 0}, {"SSL_set_cipher_suites", 47, 0},
    {"SSL_get_peer_certificates", 48, 1}, {"SSL_CIPHER_SUITE_get_name_info", 49, 1},
    {"SSL_CIPHER_SUITE_get_info", 50, 1}, {"SSL_CIPHER_SUITE_get_sym_key_size", 51, 1},
    {"SSL_get_cipher_suite_used", 52, 1}, {"SSL_get_cipher_suite_used_id", 53, 0},
    {"SSL_get_cipher_suites", 54, 1}, {"SSL_get_cipher_suites_peer", 55, 1},
    {"SSL_SESSION_set_timeout", 56, 1}, {"SSL_SESSION_get_session_id", 57, 1},
    {"SSL_set_type", 58, 1}, {"SSL_set_read_ahead_mode", 59, 1}, {"SSL_set_bio", 60, 1},
    {"BIO_new", 61, 1}, {"BIO_free", 62, 1}, {"BIO_free_all", 63, 1}, {"BIO_read", 64, 1},
    {"BIO_write", 65, 1}, {"BIO_mem_get_mem", 66, 1}, {"aux_sprint_error", 67, 1},
    {"th_last_error", 68, 1}, {"th_get_last_error_text", 69, 1}, {"aux_free", 70, 1},
    {"aux_free_error", 71, 1}, {"aux_get_Certificate_n_from_Certificates", 73, 1},
    {"e_Certificate", 75, 1}, {"aux_get_serialnumber_of_Certificate", 76, 1},
    {"aux_get_validity_of_Certificate", 77, 1}, {"aux_get_subject_of_Certificate", 78, 1},
    {"aux_get_issuer_of_Certificate", 79, 1}, {"aux_cmp_DName", 80, 1}, {"aux_sprint_DName", 81, 1},
    {"aux_sprint_Validity", 82, 1}, {"aux_free_String", 83, 1}, {"aux_free_OctetString", 84, 1},
    {"qovcr_init", 85, 0}, {"qovcr_done", 86, 0}, {"qovcr_get_version", 87, 0},
    {"qovcr_get_veltdir", 88, 0}, {"qovcr_set_veltdir", 89, 0}, {"qovcr_config", 90, 0},
    {"qovvelt_create_CertEntryList", 93, 1}, {"qovvelt_free_CertEntryList", 94, 1},
    {"qovvelt_sprint_CertEntryList", 95, 1}, {"qov_create_memory_PSE", 96, 0},
    {"qov_delete_memory_PSE", 97, 0}, {"qov_load_memory_PSE", 98, 0},
    {"qovcr_set_property_int", 99, 0}, {"qovcr_get_property_int", 100, 0},
    {"Qovcryptolib_RegisterTraceCallback", 101, 0}, {"Qovcryptolib_SetTraceLevel", 102, 0},
    {nullptr, 0, 0},
};

constexpr int VELTSSL_SLOTS = 103;

struct VeltProvider {
  void* slots[VELTSSL_SLOTS] = {};
  std::string lib_file;
  int dl_hdl = -1;
  bool no_pvsani = false;
  bool no_env = false;
};

VeltProvider velt;

void ProvErr(int line, const char* fmt, const char* a, const char* b = nullptr) {
  if (trc_level < 1) return;
  ++trc_in_trace;
  DpTrcSetLocation(__FILE__, line);
  DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file, fmt, a, b);
  --trc_in_trace;
}

}  // namespace

int QovISSLApiTableRows() {
  return static_cast<int>(sizeof(veltssl_api_table) / sizeof(veltssl_api_table[0])) - 1;
}

int VeltSSL_Init(int /*read_profile*/, qovssl_init_params* init_params, void** provider, int /*version*/) {
  *provider = nullptr;
  const char* lib = nullptr;
  if (init_params != nullptr) {
    lib = init_params->crypto_lib;
    if ((init_params->default_creds & (QSSL_DEFCRED_SERVER | QSSL_DEFCRED_CLIENT | QSSL_DEFCRED_ANON)) == 0)
      QSSL_TRC(1, "= Initialization with _no_ default credentials\n");
    velt.no_env = (init_params->flags & QSSL_IPF_NO_ENV) != 0;
    velt.no_pvsani = (init_params->flags & QSSL_IPF_PVFLAGS_UNCHANGED) != 0;
  }
  if (const char* v = std::getenv("NO_PVSANI"); v != nullptr && *v != '\0') {
    if (std::strchr("1TXYty", *v) != nullptr) velt.no_pvsani = true;
    else if (std::strchr("0FNfn ", *v) != nullptr) velt.no_pvsani = false;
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
  for (const VeltApiRow* row = veltssl_api_table; row->name != nullptr; ++row) {
    void* fn = nullptr;
    if (DlLoadFunc(velt.dl_hdl, row->name, &fn) == 0 && fn != nullptr) {
      velt.slots[row->slot] = fn;
    } else if (row->mandatory) {
      ProvErr(__LINE__, "Missing function \"%.128s\"\n", row->name);
      ProvErr(__LINE__, "%.64s(): Unable to load \"%.256s\"\n", "veltssl_LoadLibrary", velt.lib_file.c_str());
      VeltSSL_Done();
      return QSSLERR_INCOMPATIBLE_LIB;
    }
  }
  // The session operations over the library are not in this build yet: refuse rather than
  // hand out a table that cannot carry a session.
  VeltSSL_Done();
  return QSSLERR_NOT_YET_IMPLEMENTED;
}

int VeltSSL_Done() {
  for (void*& s : velt.slots) s = nullptr;
  if (velt.dl_hdl != -1) DlUnloadLib(&velt.dl_hdl);
  velt.dl_hdl = -1;
  velt.lib_file.clear();
  return QOV_O_K;
}
