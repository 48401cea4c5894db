/*
 * Hands the command line to the agent and returns its exit code.
 */
#include "runtime/agent.h"

int main(int argc, char** argv) { return cvagent::runtime::AgentMain(argc, argv); }
