/*
 * Turns the border and norm names into enum values and gathers them with the numbers into the
 * detector's options. Only the names are checked here; the numbers are passed on as they come.
 */
#include "native/canny_options.hpp"

#include <cstddef>
#include <stdexcept>

namespace kestrix::native {

namespace {

// A name's index in the table becomes the enum's value, so each table must keep the order of its
// enum: "mirror" is index 1. The comparison is exact, case included.
template <typename Enum, std::size_t N>
Enum named(const std::string& name, const char* what, const char* const (&names)[N]) {
    for (std::size_t n = 0; n < N; ++n)
        if (name == names[n]) return static_cast<Enum>(n);
    throw std::invalid_argument(std::string("unknown ") + what + " '" + name + "'");
}

}  // namespace

vision::CannyOptions canny_options(double low, double high, int blur, double sigma, const std::string& border,
                                   const std::string& norm, int aperture, bool quantiles, bool stages) {
    static const char* const borders[] = {"nearest", "mirror", "reflect", "constant", "valid"};
    static const char* const norms[] = {"L2", "L1"};
    vision::CannyOptions options{low, high, blur, stages ? vision::CannyMode::stages : vision::CannyMode::classic};
    options.sigma = sigma;
    options.border = named<vision::CannyBorder>(border, "border", borders);
    options.norm = named<vision::CannyNorm>(norm, "norm", norms);
    options.aperture = aperture;
    options.quantiles = quantiles;
    return options;
}

}  // namespace kestrix::native
