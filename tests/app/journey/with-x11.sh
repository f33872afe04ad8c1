#!/usr/bin/env bash
# GTK on the X server of xvfb-run, without an accessibility bus (GTK would otherwise start one).
export GDK_BACKEND=x11 GTK_A11Y=none NO_AT_BRIDGE=1
unset FOLIVAR_INSTANCE FOLIVAR_ENV WAYLAND_DISPLAY
exec "$@"
