// The agent as built, but publishing without the landing check (as it did before there was
// one): only for the benchmark that measures what the check costs (bench/landing_check.sh).
#include "common/digest.h"
#include "runtime/agent.h"

int main(int argc, char** argv) {
  cvagent::landing_detail::gSkipForBench = true;
  return cvagent::runtime::AgentMain(argc, argv);
}
