// The faults that tests/windows_test.py forces on the Windows program built as kv2html_faults
// (with KV2HTML_FAULT_HOOKS), so that no build for users reads them.
#pragma once

namespace kv2html::windows {

// Whether the run is to fail as fault says, named by the KV2HTML_FAULT variable: "rename"
// fails the rename with the old file gone, as ReplaceFileW fails with
// ERROR_UNABLE_TO_MOVE_REPLACEMENT; "rename-twice" fails the second try to give the page the
// name as well; "no-new-file" refuses a new file in the output's folder, as one without leave
// to add files does.
bool forced_fault(const char* fault);

}  // namespace kv2html::windows
