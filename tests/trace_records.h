// SPDX-License-Identifier: MIT
// What a trace says of each process, read from the log of procwatch --run
// and from that of strace -f -e trace=process into one form, so that the
// two compare: the programs it ran by exec, how it ended, and the status
// word that its parent's wait collected. PIDs differ from run to run and
// are left out, and threads are their process.
#pragma once

#include <string>
#include <vector>

namespace records {

// One line a process, sorted: "exec sh cat; exit code 0; collected 0x0000".
std::vector<std::string> from_procwatch(const std::string& log);
std::vector<std::string> from_strace(const std::string& log);

} // namespace records
