// The window toolkit (GTK, WebKitGTK and their libraries) is loaded at run time, not linked:
// the headless core never pays for mapping and relocating its hundred-odd libraries. The
// shell's calls go through stubs that load it on first use. A window mode's first call comes
// after its server has started assembling on a thread: loading earlier, beside the start's
// other threads, only made them wait on the loader's lock.
#pragma once

#include "util/result.hpp"

namespace qv::desktop::toolkit {

// Loads the toolkit (or waits for the loading under way) and binds every stub.
Status Load();

}  // namespace qv::desktop::toolkit
