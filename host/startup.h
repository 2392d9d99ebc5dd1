// Start-up helpers of the host's entry point.
#ifndef TRELLION_STARTUP_H_
#define TRELLION_STARTUP_H_

#include <string>
#include <vector>

// Opens a console window and sends the standard output and error streams
// to it (and the engine's output with them). Does nothing when no console
// can be allocated.
void openDebugConsole();

// The process's command-line arguments without the program name, as UTF-8
// texts in order (utf16ToUtf8); empty when the command line cannot be
// split.
std::vector<std::string> readCommandLineArguments();

#endif  // TRELLION_STARTUP_H_
