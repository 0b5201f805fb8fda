#!/usr/bin/env python3
"""A test camera: a GStreamer RTSP server streaming a small live H.264 test picture.

Listens on 127.0.0.1 at the given port, or at one the system picks, and prints
"READY rtsp://127.0.0.1:<port>/<path>" on stdout once clients can connect. Runs until killed.
Needs python3-gi with GstRtspServer (Debian: gir1.2-gst-rtsp-server-1.0).

With --auth basic or digest the media asks for --user/--pass (OPTIONS stays open, as GStreamer's
server has it); --session-timeout sets the sessions' time-out in seconds.
"""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0, help="TCP port, 0 for one chosen by the system")
    ap.add_argument("--path", default="/test", help="mount point")
    ap.add_argument("--width", type=int, default=160)
    ap.add_argument("--height", type=int, default=120)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--control", default="",
                    help="control name of the stream (GStreamer's default: stream=0)")
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="user")
    ap.add_argument("--pass", dest="password", default="pass")
    ap.add_argument("--session-timeout", type=int, default=0)
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={args.width},height={args.height},framerate={args.fps}/1 "
        f"! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.fps} bitrate=200 "
        "! rtph264pay name=pay0 pt=96 config-interval=1 )")
    factory.set_shared(False)
    if args.control:
        def configure(_factory, media):
            for i in range(media.n_streams()):
                media.get_stream(i).set_control(args.control)
        factory.connect("media-configure", configure)
    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("user", "media.factory.access", True)
        permissions.add_permission_for_role("user", "media.factory.construct", True)
        factory.set_permissions(permissions)
    if args.session_timeout > 0:
        def on_client(_server, client):
            client.connect("new-session",
                           lambda _c, session: session.set_timeout(args.session_timeout))
        server.connect("client-connected", on_client)
    server.get_mount_points().add_factory(args.path, factory)

    if server.attach(None) == 0:
        print(f"cannot listen on 127.0.0.1:{args.port}", file=sys.stderr)
        return 1
    port = server.get_bound_port()
    print(f"READY rtsp://127.0.0.1:{port}{args.path}", flush=True)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
