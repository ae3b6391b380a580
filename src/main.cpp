// The executable's entry: the launcher picks the mode from the command line, the executable's
// name and the suite file, and runs it.
#include "desktop/launcher.hpp"

int main(int argc, char** argv) { return qv::desktop::Launch(argc, argv); }
