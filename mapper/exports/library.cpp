// The shared library's own translation unit: the modules come from the core
// archive, linked in whole; the exports are defined beside their subsystems.
#include "include/nodescout.h"
