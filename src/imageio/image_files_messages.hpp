// The codec libraries under OpenCV (libjpeg, libpng, ...) and OpenCV's own logger print
// their warnings and errors straight to standard error, where they would cut through a
// progress bar or land in a notebook's output. Decoding runs with those messages caught
// instead, so that a failure can carry them as its reason.
#pragma once

#include <functional>
#include <string>

namespace imageio {

// Runs `work` on a thread of its own whose standard error (file descriptor 2) goes into a
// buffer, and returns what was written there. The thread gets a private copy of the file
// descriptor table, so the rest of the process keeps writing to the real standard error
// meanwhile. Where the system refuses a private table, one call at a time redirects the
// process's descriptor 2, so text that another thread writes during that call is caught
// with the codec's. An exception from `work` is rethrown here.
std::string capture_messages(const std::function<void()>& work);

}  // namespace imageio
