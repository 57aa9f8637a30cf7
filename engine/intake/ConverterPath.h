// Where the attachment converter program (pendrix-convert) is found. The installer checks with it that the
// service's user can reach the program.
#pragma once

#include <string>

// The converter program's path: $PENDRIX_CONVERTER when it is set; else pendrix-convert beside the running
// program (the folder of /proc/self/exe) when it is there; else the one of the build tree when it is there;
// else the path beside the running program (which then names where it was looked for).
std::string ImageConverterPath();
