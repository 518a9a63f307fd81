// qovparam_table.cpp: the built-in parameter table.
//
// The rows the base library reads by name, the statistics rows whose defaults are buffers the service
// keeps current, the memory and disk-space rows with their checks, and a few rows of the TLS layer.
// Rows stand in no particular order; the service sorts them by name on first use.
#include "qovparam_internal.h"

namespace {

// One default for each index in order, HTTP first and HTTPS second; the null ends the list, so a
// further default goes before it.
const char* const kIcmPortDefaults[] = {"PROT=HTTP,PORT=0", "PROT=HTTPS,PORT=0", nullptr};
// The keys a port value may carry. TIMEOUT is described here although neither default above sets
// it. The entry with the null key is the end mark.
const QovParamField kIcmPortFields[] = {
    {"PROT", "protocol"}, {"PORT", "port number"}, {"TIMEOUT", "keep-alive seconds"}, {nullptr, nullptr}};

}  // namespace

// Filled at start-up and kept current by the service; rows below point at them.
char qovparam_physmem_text[32] = "0";
// A text and not a number, because a row's default is a character pointer. It reads 2 until the
// real count is written over it.
char qovparam_cores_text[16] = "2";
// The row holds the address of this array, so new characters written here change the row's default
// while the table itself stays const. The same goes for the other buffers.
char qovparam_n_default_text[16] = "00000";
char qovparam_n_pf_file_text[16] = "00000";
char qovparam_calls_text[16] = "00000";
// One byte more than the longest name kept, for the terminating zero; a longer name has to be cut
// to QOVPARAM_LAST_NAME_MAX characters before it is stored.
char qovparam_last_name_text[QOVPARAM_LAST_NAME_MAX + 1] = "";
char qovparam_mallocs_text[32] = "0";
// The rows DIR_QOVMNT and DIR_QOVLOC point at the first two entries. No row points at the third,
// so its text takes effect only when it is copied into an entry that a row uses or is set as a
// value.
char qovparam_share_text[3][QOVPARAM_SHARE_TEXT] = {"", "", ""};
// Constant, unlike the buffers above; the row __QOVPROFILE_C hands it out as its default.
const char qovparam_source_id[] = "qovparam.cpp 754";
// Instances whose name begins with "J" read their start-up settings from a file of their own.
const char qovparam_j_instance_config[] = "$(DIR_EXECUTABLE)/qovjstart.cfg";

// Shorthand for a plain row: unit class 100, component BC-CST, flags and kind zero, no index
// defaults and no fields. A row that needs any of these to differ is written out in full, as
// icm/server_port is. The arguments follow the member order of QovParamMeta, so a new member there
// has to be added here, in the written-out row and in the end row.
#define QP_ROW(name, def, type, check, group, desc, validator) \
  { name, def, type, check, 100, group, desc, "BC-CST", {0, 0, 0}, nullptr, nullptr, validator, 0 }

// New rows go before the null row that ends the table. Defaults may build on each other: with
// QOVSYSTEMNAME set to ABC, SETUP_CONFIG_FILE resolves through DIR_EXECUTABLE, DIR_EXE_ROOT and
// DIR_INSTALL to /usr/qov/ABC/SYS/exe/run/qovstart.cfg. The validator decides how the check text
// is read: qovparam_check_memsize takes it as a regular expression, qovparam_check_time as a range
// in seconds. The em/ and wuau/ names are compared literally in the checks, so renaming such a row
// without changing them there silently drops its limits. ssl/client_ciphersuites follows
// ssl/ciphersuites until it is set itself.
const QovParamMeta QovParamMetaTable[] = {
    QP_ROW("DIR_PROFILE", "$(DIR_INSTALL)/profile", QOVPARAM_TYPE_TEXT, nullptr, "Directories",
           "directory of the profile files", nullptr),
    QP_ROW("DIR_INSTALL", "/usr/qov/$(QOVSYSTEMNAME)/SYS", QOVPARAM_TYPE_TEXT, nullptr, "Directories",
           "installation directory of the system", nullptr),
    QP_ROW("DIR_EXE_ROOT", "$(DIR_INSTALL)/exe", QOVPARAM_TYPE_TEXT, nullptr, "Directories",
           "root of the executable directories", nullptr),
    QP_ROW("EXETYPE", "uc/linuxx86_64", QOVPARAM_TYPE_TEXT, nullptr, "Directories",
           "platform part of the executable directory", nullptr),
    QP_ROW("DIR_EXECUTABLE", "$(DIR_EXE_ROOT)/run", QOVPARAM_TYPE_TEXT, nullptr, "Directories",
           "directory of the executables", nullptr),
    QP_ROW("SETUP_CONFIG_FILE", "$(DIR_EXECUTABLE)/qovstart.cfg", QOVPARAM_TYPE_TEXT, nullptr, "Directories",
           "start-up settings of the instance, in the executable directory", nullptr),
    QP_ROW("DIR_QOVMNT", qovparam_share_text[0], QOVPARAM_TYPE_TEXT, nullptr, "Directories",
           "global share of the system", nullptr),
    QP_ROW("DIR_QOVLOC", qovparam_share_text[1], QOVPARAM_TYPE_TEXT, nullptr, "Directories", "local share of the host",
           nullptr),
    QP_ROW("QOVPROFILE", "", QOVPARAM_TYPE_TEXT, nullptr, "System", "instance profile file", nullptr),
    QP_ROW("QOVSYSTEMNAME", "", QOVPARAM_TYPE_TEXT, "[A-Z][A-Z0-9][A-Z0-9]", "System", "name of the system", nullptr),
    QP_ROW("QOVSYSTEM", "$$", QOVPARAM_TYPE_TEXT, "[0-9][0-9]", "System", "two-digit system number", nullptr),
    QP_ROW("QOVGLOBALHOST", "", QOVPARAM_TYPE_TEXT, nullptr, "System", "host of the global share", nullptr),
    QP_ROW("QOVLOCALHOST", "", QOVPARAM_TYPE_TEXT, nullptr, "System", "this host", nullptr),
    QP_ROW("INSTANCE_NAME", "QOV$$", QOVPARAM_TYPE_TEXT, nullptr, "System", "name of the instance", nullptr),
    QP_ROW("PHYS_MEMSIZE", qovparam_physmem_text, QOVPARAM_TYPE_INT, nullptr, "Memory", "physical memory in MB",
           nullptr),
    QP_ROW("CPU_CORES", qovparam_cores_text, QOVPARAM_TYPE_INT, nullptr, "System", "processor cores", nullptr),
    QP_ROW("em/initial_size_MB", "4096", QOVPARAM_TYPE_TEXT, "[0-9]+", "Memory",
           "initial size of extended memory in MB", qovparam_check_memsize),
    QP_ROW("em/address_space_MB", "4096", QOVPARAM_TYPE_TEXT, "[0-9]+", "Memory",
           "address space reserved for extended memory in MB", qovparam_check_memsize),
    QP_ROW("em/max_size_MB", "($(PHYS_MEMSIZE) * 1.5)", QOVPARAM_TYPE_TEXT, "[0-9]+", "Memory",
           "largest size of extended memory in MB", qovparam_check_memsize),
    QP_ROW("wuau/max_diskspace/per_file", "50M", QOVPARAM_TYPE_TEXT, "0 2147483647", "Trace",
           "largest size of one audit file", qovparam_check_size),
    QP_ROW("wuau/max_diskspace/per_day", "500M", QOVPARAM_TYPE_TEXT, "0 9223372036854775807", "Trace",
           "largest size of the audit files of one day", qovparam_check_size),
    QP_ROW("rdisp/keepalive_timeout", "1H", QOVPARAM_TYPE_RANGE, "60 86400", "Network",
           "time after which an idle connection is checked", qovparam_check_time),
    QP_ROW("rdisp/max_wait", "30", QOVPARAM_TYPE_TEXT, nullptr, "Network", "longest wait for a peer",
           qovparam_check_time),
    QP_ROW("zdate/DSTswitch_contloctime", "1", QOVPARAM_TYPE_SWITCH, nullptr, "System",
           "continuous local time across daylight-saving switches", nullptr),
    QP_ROW("krv/fips/enable", "0", QOVPARAM_TYPE_SWITCH, nullptr, "Security", "FIPS mode of the crypto library",
           nullptr),
    QP_ROW("ssl/GOST_plugin_filename", "", QOVPARAM_TYPE_TEXT, nullptr, "Security",
           "file of the GOST plug-in of the crypto library", nullptr),
    QP_ROW("ssl/ciphersuites", "135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH", QOVPARAM_TYPE_TEXT, nullptr, "Security",
           "cipher suites of TLS sessions", nullptr),
    QP_ROW("ssl/client_ciphersuites", "$(ssl/ciphersuites)", QOVPARAM_TYPE_TEXT, nullptr, "Security",
           "cipher suites of TLS client sessions", nullptr),
    QP_ROW("ssl/protocol", "TLS12", QOVPARAM_TYPE_WORDS, "TLS10 TLS11 TLS12 TLS13", "Security",
           "lowest TLS protocol version", nullptr),
    {"icm/server_port",
     "",
     QOVPARAM_TYPE_TEXT,
     nullptr,
     100,
     "Network",
     "listening ports",
     "BC-CST",
     {0, 0, 1},
     kIcmPortDefaults,
     kIcmPortFields,
     nullptr,
     1},
    QP_ROW("__QOVPROFILE_n_DEFAULT", qovparam_n_default_text, QOVPARAM_TYPE_INT, nullptr, "Statistics",
           "entries read from the default profile", nullptr),
    QP_ROW("__QOVPROFILE_n_PF_FILE", qovparam_n_pf_file_text, QOVPARAM_TYPE_INT, nullptr, "Statistics",
           "entries read from the instance profile", nullptr),
    QP_ROW("__QOVPROFILE_C", qovparam_source_id, QOVPARAM_TYPE_TEXT, nullptr, "Statistics",
           "source of the parameter service", nullptr),
    QP_ROW("__QOVPROFILE_CALLS", qovparam_calls_text, QOVPARAM_TYPE_INT, nullptr, "Statistics", "number of lookups",
           nullptr),
    QP_ROW("__QOVPROFILE_CALL_LAST_NAME", qovparam_last_name_text, QOVPARAM_TYPE_TEXT, nullptr, "Statistics",
           "last name looked up", nullptr),
    QP_ROW("__QOVPROFILE_MALLOCS", qovparam_mallocs_text, QOVPARAM_TYPE_INT, nullptr, "Statistics",
           "bytes allocated by the service", nullptr),
    {nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, {0, 0, 0}, nullptr, nullptr, nullptr, 0},
};

#undef QP_ROW
