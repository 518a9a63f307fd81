#ifndef QOVZUN_SHOWN_NAME_H
#define QOVZUN_SHOWN_NAME_H

#include <string>

// A stored or local name as the console and the log files show it. Control characters (0x00 to
// 0x1F, 0x7F and, in UTF-8, U+0080 to U+009F) and bytes that are not part of valid UTF-8 are
// written as C-style escapes (\a \b \t \n \v \f \r, else \xHH with two upper-case hex digits,
// one per byte), so that no name can end a line, start a new one or steer the terminal. Every
// other byte, UTF-8 letters included, stays as it is; a backslash too, which keeps a name that
// holds one as it was typed and makes the function idempotent, so a text already shown may pass
// through it again. Every place that prints a name goes through this one function.
std::string ShownName(const std::string& name);

// A text of several lines (the messages of the manifest services, one per failure) as the console
// shows it: each line as ShownName shows a name, the line breaks kept as they are.
std::string ShownLines(const std::string& text);

#endif
