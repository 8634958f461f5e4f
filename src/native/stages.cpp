/*
 * Exposes the single detector stages to Python as functions on float images. Each binding wraps
 * its stage and settings in a lambda and gives it to run_stage, which borrows the array's pixels,
 * picks the instruction set and returns the result as a new array.
 */
#include "native/native.hpp"
#include "stages/stages.hpp"

namespace kestrix::native {

namespace {

// Runs one stage on the borrowed image without the interpreter lock; the result's
// buffer becomes the returned array.
template <typename Stage>
FloatArray run_stage(const py::array& image, Stage stage) {
    // The view is taken while the lock is held, so a bad array throws before any work starts. It
    // only borrows the pixels, so image must stay alive until the stage returns.
    const vision::ImageView view = plane_of<float>(image);
    const simd::Isa isa = simd::best_isa();
    return adopt(without_interpreter_lock([&] { return stage(view, isa); }));
}

}  // namespace

// Settings are captured by value, so the stages read no Python objects while the lock is released.
void register_stages(py::module_& m) {
    m.def("gaussian_blur", [](const py::array& image, int times) {
        return run_stage(image, [=](vision::ImageView v, simd::Isa isa) { return vision::detail::gaussian_blur(v, times, isa, false); });
    }, py::arg("image"), py::arg("times"));
    m.def("sobel_operator", [](const py::array& image) {
        return run_stage(image, [](vision::ImageView v, simd::Isa isa) { return vision::detail::sobel_operator(v, isa); });
    }, py::arg("image"));
    m.def("non_max_suppression", [](const py::array& image) {
        return run_stage(image, [](vision::ImageView v, simd::Isa isa) { return vision::detail::non_max_suppression(v, isa); });
    }, py::arg("image"));
    m.def("double_threshold", [](const py::array& image, float low, float high) {
        return run_stage(image, [=](vision::ImageView v, simd::Isa isa) { return vision::detail::double_threshold(v, low, high, isa); });
    }, py::arg("image"), py::arg("low"), py::arg("high"));
    m.def("hysteresis", [](const py::array& image, float low, float high) {
        return run_stage(image, [=](vision::ImageView v, simd::Isa isa) { return vision::detail::hysterisis(v, low, high, isa); });
    }, py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace kestrix::native
