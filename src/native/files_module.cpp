// kestrix._files: image files through the OpenCV bridge. A module of its own so that only
// reading or writing a file loads OpenCV and its codecs' libraries.
#include "native/native.hpp"

PYBIND11_MODULE(_files, m) {
    m.doc() = "Image files of the kestrix package; use kestrix.imread and kestrix.imwrite instead.";
    kestrix::native::register_files(m);
}
