// The agent's job object: every process in it is killed when the agent's last handle to it
// closes, which Windows does when the agent ends in any way (including the task manager).

#include <windows.h>

#include "common/process.h"
#include "common/wide.h"
#include "runtime/jobobject.h"

namespace cvagent::runtime {

void attachChildProcessesToAgent(Log& logger) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    logger.Printf("Job object: cannot create ({}) - child processes may outlive the agent",
                  LastWinError().Message());
    return;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info))) {
    logger.Printf("Job object: cannot set limits ({}) - child processes may outlive the agent",
                  LastWinError().Message());
    CloseHandle(job);
    return;
  }
  if (!AssignProcessToJobObject(job, GetCurrentProcess())) {
    logger.Printf("Job object: cannot join ({}) - child processes may outlive the agent",
                  LastWinError().Message());
    CloseHandle(job);
    return;
  }
  // Never closed: the handle must live exactly as long as the process.
  SetAgentJobHandle(job);
}

}  // namespace cvagent::runtime
