// What the process does when its X server goes away.
//
// Xlib's own answer is exit(1) from inside whichever call met the closed
// connection, on whatever thread that was: static destructors then run under
// live threads and the program's own stop never happens. Instead, every
// connection opened through Display::open (and any other one handed to
// survive_display_loss, such as GDK's) is set up so that a lost server only
// makes its calls fail: Xlib marks the connection dead and from then on every
// call on it returns at once without a reply. The loss is reported once, as the
// line "X display lost: <what happened>" on standard error, and then handed to
// the program's loss handler, which asks for the program's ordinary stop.
#pragma once

#include <functional>
#include <string>

namespace common::x11 {

// Called once, on the thread whose X call met the loss, inside that call, with
// the text after "X display lost: ". It must not touch X and must not wait for
// anything that may itself be inside an X call: it only asks for the stop (posts
// to a loop, writes to a descriptor) and returns, or ends the process.
using DisplayLossHandler = std::function<void(const std::string& what)>;

// Installs Xlib's process-wide I/O error handler (again, should a toolkit have
// put its own in since) and sets the loss handler; an empty one takes it away.
// Without a handler a loss ends the process with status 1 once the line is out.
void on_display_loss(DisplayLossHandler handler);

// Makes a lost server a failure of the calls on `xlib_display` (an Xlib
// Display*) instead of the end of the process; Display::open does this for its
// own connections. Call forget_display once the connection is closed.
void survive_display_loss(void* xlib_display);
void forget_display(void* xlib_display);

// Whether any connection of this process has lost its X server.
bool display_lost() noexcept;
// Whether this connection (one that survives a loss) has lost its server: its
// event loops end rather than wake for ever on the closed descriptor.
bool connection_lost(void* xlib_display);

}  // namespace common::x11
