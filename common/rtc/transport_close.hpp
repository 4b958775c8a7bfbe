// The last packets of a connection, so that the far side sees it end: an SCTP ABORT for the data
// channels' association, then DTLS's close_notify. Internal to common/rtc.
//
// webrtcbin 1.22 sends neither when its pipeline stops: sctpenc lets go of the association's
// output before it closes the association (usrsctp's ABORT goes nowhere), and dtlsenc sends
// close_notify only when its input ends, which a state change never makes it do. Both are brought
// about here while the pipeline still plays, each awaited until it has gone to the ICE agent.
#pragma once

#include <chrono>

#include "common/rtc/gst.hpp"

namespace rtc {

// Off the executor and outside webrtcbin's own threads, before the pipeline is set to NULL. Takes
// at most `limit` and never waits for the far side. A transport that is not connected is left as
// it is. Returns the element it has taken out of the pipeline's state changes (sctpdec, stopped
// to close the association): the caller sets it to NULL once the pipeline has stopped.
gst::Ptr<GstElement> end_transports(GstElement* webrtc, std::chrono::milliseconds limit);

}  // namespace rtc
