/*
 * Matches KV2HTML_FAULT by prefix, so the value "rename-twice" also sets off the fault "rename".
 */
#include "forced_faults_windows.h"

#include <cstdlib>
#include <string_view>

namespace kv2html::windows {

bool forced_fault(const char* fault) {
    const char* named = std::getenv("KV2HTML_FAULT");
    return named && std::string_view(named).starts_with(fault);
}

}  // namespace kv2html::windows
