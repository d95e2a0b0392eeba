#pragma once
// One plain line per event: printLine goes to standard output (diagnostics),
// systemLogLine to standard error, which the journal collects for the daemon.
#include <string_view>

namespace velun {

void printLine(std::string_view line);
void systemLogLine(std::string_view line);

// Silences both, for fuzz targets that would otherwise print on every input.
void setLogLinesMuted(bool muted);

}  // namespace velun
