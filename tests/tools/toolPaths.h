// Where the build put the programs under test; set by tests/tools/CMakeLists.txt.
#ifndef HOYMILES_TESTS_TOOLS_TOOL_PATHS_H
#define HOYMILES_TESTS_TOOLS_TOOL_PATHS_H

namespace toolPath {
constexpr const char* dtuctl = DTUCTL_PATH;
constexpr const char* dtuSim = DTU_SIM_PATH;
constexpr const char* mbpoll = MBPOLL_PATH;
constexpr const char* mosquitto = MOSQUITTO_PATH;
constexpr const char* mosquittoSub = MOSQUITTO_SUB_PATH;
constexpr const char* version = HOYMILES_VERSION;
}  // namespace toolPath

#endif
