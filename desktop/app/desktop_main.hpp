// The desktop program's entry: command line, application context, the shell's
// event loop with single instance on the session bus, the managed desktop state
// and the exit path.
#pragma once

namespace desktop::app {

int desktop_main(int argc, char** argv);

}  // namespace desktop::app
