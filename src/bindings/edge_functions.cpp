/*
 * Exposes the edge detector's stages as module functions with named arguments. Three are bound
 * straight to the vision routines; the blur and hysterisis go through wrappers that check their
 * numbers first and forward the tensor as it is. A failed check reaches Python as RuntimeError.
 */
#include "bindings/registration.hpp"
#include "stages/stages.hpp"

namespace kestrix::bindings {

namespace {

FloatTensor gaussian_blur(const FloatTensor& image, int times) {
    if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    return vision::gaussian_blur(image, times);
}

// The comparisons are ordered, so NaN thresholds pass both tests.
FloatTensor hysterisis(const FloatTensor& image, float low, float high) {
    if (low < 0 || high < 0) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    // Equal thresholds are accepted: 0.2 and 0.2 pass, 0.3 and 0.2 throw.
    if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
    return vision::hysterisis(image, low, high);
}

}  // namespace

void register_edge_detection(py::module_& m) {
    m.def("gaussian_blur", &gaussian_blur, py::arg("image"), py::arg("times") = 1);
    m.def("sobel_operator", &vision::sobel_operator, py::arg("image"));
    m.def("non_max_suppression", &vision::non_max_suppression, py::arg("image"));
    m.def("double_threshold", &vision::double_threshold, py::arg("image"), py::arg("low"), py::arg("high"));
    m.def("hysterisis", &hysterisis, py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace kestrix::bindings
