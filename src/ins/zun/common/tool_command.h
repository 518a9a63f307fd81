// A command of the archive tool: built by the front end for one run with the run's context, and
// executed once; every failure is thrown.
#ifndef QOVZUN_TOOL_COMMAND_H
#define QOVZUN_TOOL_COMMAND_H

class CCommand {
 public:
  virtual ~CCommand() = default;
  virtual void Execute() = 0;
};

#endif
