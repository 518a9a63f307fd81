// qovparam.h: the profile parameter service: the value of a named parameter.
//
// Values come, in rising priority, from the built-in table, the default profile "DEFAULT.PFL", the
// instance profile and command-line assignments; they may refer to other parameters with $(NAME), to
// environment variables with %(NAME), to the two-digit system number with "$$", and may be arithmetic
// formulas in parentheses. The service initialises itself on the first lookup (once per process).
// Problems are reported on standard error and the service goes on with what it has.
#ifndef QOVPARAM_H
#define QOVPARAM_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Types of a table row.
inline constexpr int QOVPARAM_TYPE_TEXT = 200;
inline constexpr int QOVPARAM_TYPE_INT = 201;
inline constexpr int QOVPARAM_TYPE_RANGE = 203;
inline constexpr int QOVPARAM_TYPE_WORDS = 205;
inline constexpr int QOVPARAM_TYPE_SWITCH = 206;

struct QovParamMeta;
// A value check: true when `value` is acceptable, else false with a new text in *message (free()) and
// a code in *code.
using QovParamCheck = bool (*)(const QovParamMeta* row, const char* value, char** message, int* code);

// One key of a structured value KEY=value,KEY=value.
struct QovParamField {
  const char* key;
  const char* description;
};

// One row of the built-in table.
struct QovParamMeta {
  const char* name;
  const char* defaultValue;
  int32_t type;
  const char* check;  // range "min max", allowed words, or a regular expression; may be null
  int32_t unitClass;  // 100 to 110
  const char* group;
  const char* description;
  const char* component;
  uint8_t flags[3];                  // flags[2]: indexed parameter
  const char* const* indexDefaults;  // null-terminated, or null
  const QovParamField* fields;       // null-terminated by a null key, or null
  QovParamCheck validator;
  int32_t kind;
};

// Value slots of an item, in three rows, and the stage codes that write them.
enum QovParamSlot {
  QP_D0,
  QP_D1,
  QP_D2,
  QP_D3,
  QP_P0,
  QP_P1,
  QP_P2,
  QP_P3,
  QP_E0,
  QP_E1,
  QP_E2,
  QP_E3,
  QP_EV,
  QP_SLOT_COUNT
};

// The runtime record of one parameter.
struct QovParamItem {
  const char* name;
  const char* slot[QP_SLOT_COUNT];
  uint8_t rowDone[2];       // [0] default-profile row, [1] effective row
  int32_t profileCount[2];  // settings by the default profile, by the instance profile
  int32_t origin;           // 1 default profile, 2 instance profile
  int32_t present;          // 1 for every item built here
};

// The item of that name, or null when unknown or not present. Initialises the service first.
QovParamItem* qovparam_get_item(const char* name);
// The effective value of that name, or null.
const char* qovparam_get_value(const char* name);
// The initialisation (runs once; later calls do nothing).
void qovparam_init();

// Writes a stage's value into its slot after carrying it on to the derived slots that still share the
// slot's old value. Stage codes: 11-14 defaults, 21, 23-25 default profile, 31-34 effective. An unknown
// code ends the process.
void qovparam_item_set_stage(QovParamItem* item, int stage, const char* value);

// Value checks referenced from the table.
bool qovparam_check_time(const QovParamMeta* row, const char* value, char** message, int* code);
bool qovparam_check_size(const QovParamMeta* row, const char* value, char** message, int* code);
bool qovparam_check_memsize(const QovParamMeta* row, const char* value, char** message, int* code);

// The built-in table row of that name, or null.
const QovParamMeta* qovparam_find_meta(const char* name);

// ---------------------------------------------------------------------------------------------------
// Test support.

struct QovParamTestSetup {
  int64_t physMemMB = -1;  // machine values; < 0: the real ones
  int cpuCores = -1;
  // Stands for the command-line hand-over, which this system does not have: the profile name (the
  // command-line value of "QOVPROFILE") and name=value assignments.
  std::string profile;
  std::vector<std::pair<std::string, std::string>> assignments;
};
// Forgets everything (the pool's chunks are released) so the next lookup initialises again with
// `setup` (null: no hand-over, real machine values).
void qovparam_reset_for_tests(const QovParamTestSetup* setup);

#endif  // QOVPARAM_H
