// qovparam_internal.h: private to the parameter service (the table and its buffers).
#ifndef QOVPARAM_INTERNAL_H
#define QOVPARAM_INTERNAL_H

#include "qovparam.h"

inline constexpr int QOVPARAM_LAST_NAME_MAX = 498;
inline constexpr int QOVPARAM_SHARE_TEXT = 260;

// The built-in table, ended by a row whose name is null.
extern const QovParamMeta QovParamMetaTable[];

extern char qovparam_physmem_text[32];
extern char qovparam_cores_text[16];
extern char qovparam_n_default_text[16];
extern char qovparam_n_pf_file_text[16];
extern char qovparam_calls_text[16];
extern char qovparam_last_name_text[QOVPARAM_LAST_NAME_MAX + 1];
extern char qovparam_mallocs_text[32];
// Share path defaults: [0] global share, [1] local share, [2] local share of the per-system layout.
extern char qovparam_share_text[3][QOVPARAM_SHARE_TEXT];
extern const char qovparam_source_id[];
// The parameter whose default depends on the instance name, and its default for "J" instances.
inline constexpr const char* QOVPARAM_INSTANCE_CONFIG = "SETUP_CONFIG_FILE";
extern const char qovparam_j_instance_config[];

// Physical memory in MB as the service knows it (read now when the service has not started).
int64_t qovparam_phys_mb_for_checks();

#endif  // QOVPARAM_INTERNAL_H
