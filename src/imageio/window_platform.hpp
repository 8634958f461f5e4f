// Whether OpenCV's window back end can open a window in this process.
//
// Debian's OpenCV shows windows through Qt 5, and Qt ends the process (abort) when the
// platform it is told to use cannot start. Qt takes the platforms from QT_QPA_PLATFORM
// (or, when that is empty, from XDG_SESSION_TYPE with xcb as the fallback), a list
// separated by ';' tried in order, each "name[:argument:...]" with the name matched
// without regard to case. A platform whose plugin is missing, or xcb and wayland when
// their display does not answer, make Qt go on to the next one; the others (linuxfb,
// eglfs, minimalegl) end the process when their device is missing. offscreen, minimal
// and vnc need nothing outside the process.
#pragma once

namespace imageio {

// Throws std::runtime_error "imshow: ..." naming the reason when Qt would not get a
// window from any platform it would try; returns when it can go ahead.
void require_window_platform();

}  // namespace imageio
