// WebRTC peer connection over GStreamer 1.22 webrtcbin (with libnice): offer/answer as awaitables,
// ICE candidates and states as events, data channels, and one send-only video track fed with RTP
// packets of our own, with RTCP feedback delivered as parsed events.
//
// Threading: every call of this API, and every handler it invokes, runs on the executor given to
// PeerConnection::create. That executor must be serialised (a strand, or an io_context run by one
// thread). GStreamer signals arrive on webrtcbin's and the streaming threads; they only copy their
// arguments and post to the executor.
//
// Pitfalls of webrtcbin 1.22 (read before changing anything here):
//  - Never call into webrtcbin (emit an action signal, set a description, get a property that takes
//    its lock) from inside one of its signal handlers: its internal thread holds the lock the call
//    needs and the pipeline deadlocks. Trampolines post; work happens on the executor.
//  - A data channel's events can fire before anyone has a handle on it (a remote channel can open
//    and deliver a message inside "on-data-channel"), so its signals are connected inside that
//    trampoline and its events are kept in a bounded buffer until a handler is attached.
//  - An incoming data-channel message larger than 64 KiB comes up as several message events: the
//    SCTP stack's partial deliveries (of about 64 KiB and more each, of no fixed size), with
//    nothing marking the last one, and the next message on the channel may come up between them.
//    They cannot be joined soundly, so we rewrite webrtcbin's a=max-message-size to
//    kMaxMessageSize (65536, data_channel.hpp) in every description we produce: a browser's
//    send() of a longer message then fails at the browser, and every shorter one arrives whole.
//  - Outgoing messages are held by webrtcbin to the smaller of two a=max-message-size values: the
//    one of the application section of its current local description and the one of its current
//    remote description (65536 when absent, 0 for no limit), read when the negotiation completes
//    (when the answer is applied, on either side). A longer message is refused by
//    send_string_full/send_data_full ("Requested to send a string that is too large", "... data
//    that is too large") and the channel stays open. Were webrtcbin given the text the peer reads,
//    our 65536 would hold our sends to 64 KiB too, whatever the peer takes (Chromium's offers say
//    262144). So the copy of our description that webrtcbin is given carries 2147483647 instead
//    (the largest it reads: an int), and what we send is bounded by the peer's own advertised
//    limit; the peer is sent, and local_description() keeps, the text with kMaxMessageSize.
//    Chromium's answers advertise the smaller of the offer's limit and its own: to our offer,
//    65536 (written as no attribute at all).
//  - Text messages come up as C strings: a text containing a NUL byte is cut there. Sending text with
//    a NUL byte is refused.
//  - Only one STUN server reaches libnice (webrtcbin's "stun-server"); further STUN URLs are ignored.
//    Every TURN URL is added. Credentials are percent-encoded into the TURN URI and never logged.
//  - With the relay-only policy the remote must signal its candidates: a peer that sends none
//    (Chromium without a default route gathers no host candidates) cannot be learnt as
//    peer-reflexive through the relay, because the TURN server drops packets from addresses
//    that have no permission, and the connection stays "new".
//  - libnice skips loopback when other interfaces exist and gathers IPv6 too; we give it explicit
//    local addresses (the IPv4 addresses of the machine, or those of Configuration::local_addresses)
//    so that candidates are IPv4 UDP only. TCP ICE and UPnP are switched off on the libnice agent
//    itself (the GstWebRTCICE wrapper's properties are not all of it): with UPnP on, libnice asks
//    the local network's router to forward its ports, and its UPnP client searches by SSDP from
//    every local address and listens on TCP there.
//  - The video transceiver's offer comes from its codec preferences only while its sink pad has no
//    fixed caps, so the appsrc stays caps-less until the remote description names the codec.
//  - RTCP is read from rtpbin's internal session ("on-receiving-rtcp"), which exists only once a
//    description has created the transport; NACKs are answered from our own packet history
//    (webrtcbin's own retransmission needs RTX payload types, which we do not offer).
//  - An answerer's webrtcbin has no ICE stream until its answer is set: remote candidates added
//    before that are held by us and handed over after set_local_description.
//  - Setting the pipeline to NULL sends nothing: a channel's stream reset still queued is lost,
//    sctpenc drops usrsctp's ABORT (it lets go of the association's output first) and dtlsenc
//    sends close_notify only at the end of its input. A far side would see nothing but its own
//    timeouts: Chromium's connection fails some 16 s later and its channels stay open longer
//    still. So close() goes in order while the pipeline still plays: the channels' closes,
//    answered by the far side's resets (bounded by the close limit); the ABORT, by stopping
//    sctpdec alone; close_notify, by ending dtlsenc's data input; each awaited at a pad probe
//    until it has gone to libnice (transport_close.hpp), since dtlsenc queues what it is given.
//    Only then NULL.
//  - Teardown: set the pipeline to NULL (joins the streaming threads) before dropping signal
//    connections; posted tasks hold only weak references, locked on the executor, so late
//    callbacks become no-ops.
//  - Nobody reads the pipeline's bus: its synchronous handler logs error messages (element name
//    and error text, never the debug details) and drops every message.
//
// The layer's headers:
//   peer_connection.hpp  PeerConnection, its configuration, descriptions, candidates and states
//   ice_servers.hpp      ICE server URLs and the URIs webrtcbin is given for them
//   data_channel.hpp     DataChannel and its events
//   video_sender.hpp     VideoSender (RTP in, RTCP feedback out, NACKs answered)
//   sdp.hpp, rtcp.hpp    the SDP and RTCP reading and rewriting the layer needs
// Internal: gst.hpp (handles), promise.hpp (awaiting a GstPromise), data_channel_impl.hpp and
// video_sender_impl.hpp (what the peer connection does with the GStreamer side of the others),
// transport_close.hpp (the transports' last packets).
#pragma once

#include "common/rtc/data_channel.hpp"
#include "common/rtc/ice_servers.hpp"
#include "common/rtc/peer_connection.hpp"
#include "common/rtc/rtcp.hpp"
#include "common/rtc/sdp.hpp"
#include "common/rtc/video_sender.hpp"
