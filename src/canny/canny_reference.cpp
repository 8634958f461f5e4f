/*
 * Finds edges with one whole-image grid per step, in plain loops that follow the definitions. In
 * classic mode each channel is smoothed and differentiated, and every pixel keeps the gradient of
 * the channel where it is largest. The thresholds are fixed next, since with quantiles they depend
 * on all the candidate magnitudes. Suppression then sorts the surviving pixels into weak and
 * strong, and a flood from the strong ones decides the edges. The other mode chains the library's
 * separate stage functions, each reading the previous one's result.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "canny/canny.hpp"
#include "canny/canny_checks.hpp"
#include "stages/stages.hpp"

namespace vision::reference {

namespace {

// A rows × cols grid of values, addressed (i, j) with i the row.
template <typename T>
struct Grid {
    std::ptrdiff_t rows, cols;
    // Row-major, rows * cols long; the accessors below check no bounds, so callers must keep i and
    // j in range.
    std::vector<T> values;
    Grid(std::ptrdiff_t r, std::ptrdiff_t c, T fill = T{}) : rows(r), cols(c), values(std::size_t(r * c), fill) {}
    T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) { return values[std::size_t(i * cols + j)]; }
    T operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return values[std::size_t(i * cols + j)]; }
};

// One filter step: each output pixel from sum(at), at(di, dj) the input at that offset
// from the pixel. The input is extended by the border rule, or with "valid" the output
// shrinks by the window's radii (rows `vr`, columns `hr`) on each side.
template <typename Sum>
Grid<float> filter(const Grid<float>& in, int vr, int hr, CannyBorder border, Sum sum) {
    const bool valid = border == CannyBorder::valid;
    // With "valid", output (0, 0) is centred on input (vr, hr): a 10 × 8 input with both radii 2
    // gives 6 × 4. The shift keeps every offset within the radii inside the input.
    const std::ptrdiff_t sr = valid ? vr : 0, sc = valid ? hr : 0;
    Grid<float> out(in.rows - 2 * sr, in.cols - 2 * sc);
    for (std::ptrdiff_t i = 0; i < out.rows; ++i)
        for (std::ptrdiff_t j = 0; j < out.cols; ++j)
            out(i, j) = sum([&](std::ptrdiff_t di, std::ptrdiff_t dj) {
                const std::ptrdiff_t r = border_index(i + sr + di, in.rows, border);
                const std::ptrdiff_t c = border_index(j + sc + dj, in.cols, border);
                // A negative index from border_index stands for a pixel that reads as 0.
                return r < 0 || c < 0 ? 0.0f : in(r, c);
            });
    return out;
}

Grid<float> blur_pass(const Grid<float>& in, CannyBorder border) {
    float w[5][5];
    // Each weight is divided before it is used; summing first and dividing once by 159 would round
    // differently.
    for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n) w[m][n] = canny_blur_weights[m][n] / 159.0f;
    return filter(in, 2, 2, border, [&](auto at) {
        float sum = 0.0f;
        for (int m = 0; m < 5; ++m)
            for (int n = 0; n < 5; ++n) sum += at(m - 2, n - 2) * w[m][n];
        return sum;
    });
}

// A pass of the Gaussian along rows (`along_rows`) or columns.
Grid<float> gaussian_pass(const Grid<float>& in, const std::vector<float>& w, bool along_rows, CannyBorder border) {
    // w holds half of a symmetric kernel: w[0] is the centre and w[k] serves both pixels at
    // distance k, so three weights span five pixels. The pair is added before it is multiplied, an
    // order that fixes the rounding.
    const int r = int(w.size()) - 1;
    return filter(in, along_rows ? 0 : r, along_rows ? r : 0, border, [&](auto at) {
        const auto x = [&](int k) { return along_rows ? at(0, k) : at(k, 0); };
        float acc = w[0] * x(0);
        for (int k = 1; k <= r; ++k) acc = acc + w[std::size_t(k)] * (x(-k) + x(k));
        return acc;
    });
}

Grid<float> smooth(Grid<float> x, const CannyOptions& options) {
    if (uses_sigma(options)) {
        // Sigma 0 means no smoothing: the image comes back at full size even with "valid".
        if (options.sigma == 0) return x;
        const std::vector<float> w = gaussian_weights(options.sigma);
        // Each pass has a radius in one direction only, so with "valid" the first takes columns
        // off and the second rows.
        return gaussian_pass(gaussian_pass(x, w, true, options.border), w, false, options.border);
    }
    for (int pass = 0; pass < options.blur; ++pass) x = blur_pass(x, options.border);
    return x;
}

// Each pixel is true when the mask holds on the whole (2r + 1)² square around it, pixels
// beyond the image counting as inside.
Grid<std::uint8_t> erode(const Grid<std::uint8_t>& mask, int r) {
    Grid<std::uint8_t> out(mask.rows, mask.cols);
    for (std::ptrdiff_t i = 0; i < mask.rows; ++i)
        for (std::ptrdiff_t j = 0; j < mask.cols; ++j) {
            bool inside = true;
            // Clamping the window to the image is what makes outside pixels count as inside: they
            // are never looked at.
            for (std::ptrdiff_t m = std::max<std::ptrdiff_t>(i - r, 0); m <= std::min(i + r, mask.rows - 1); ++m)
                for (std::ptrdiff_t n = std::max<std::ptrdiff_t>(j - r, 0); n <= std::min(j + r, mask.cols - 1); ++n)
                    inside = inside && mask(m, n);
            out(i, j) = inside;
        }
    return out;
}

// S of a channel: plain smoothing where the smoothing window lies in the mask, else
// smooth(x·M) / smooth(M), 0 where smooth(M) is 0.
Grid<float> smoothed(const Grid<float>& x, const Grid<std::uint8_t>* mask, const CannyOptions& options) {
    Grid<float> plain = smooth(x, options);
    if (mask == nullptr) return plain;
    Grid<float> ones(x.rows, x.cols), product(x.rows, x.cols);
    // One index p addresses all these grids, so smoothing under a mask must keep the image's size.
    for (std::size_t p = 0; p < x.values.size(); ++p) {
        ones.values[p] = mask->values[p] ? 1.0f : 0.0f;
        product.values[p] = x.values[p] * ones.values[p];
    }
    const Grid<float> weight = smooth(ones, options), weighted = smooth(product, options);
    const Grid<std::uint8_t> inner = erode(*mask, canny_smoothing_radius(options));
    for (std::size_t p = 0; p < x.values.size(); ++p)
        if (!inner.values[p]) plain.values[p] = weight.values[p] == 0 ? 0.0f : weighted.values[p] / weight.values[p];
    return plain;
}

struct Gradient {
    Grid<float> gx, gy, m;
};

Gradient gradient(const Grid<float>& s, const CannyOptions& options) {
    const SobelWeights k = sobel_weights(options.aperture);
    const int h = k.h;
    // along_x: Σ_i s_i Σ_j d_j (S[y + i, x + j] - S[y + i, x - j]); else rows and columns exchanged.
    const auto sobel = [&](bool along_x) {
        return filter(s, h, h, options.border, [&](auto at) {
            const auto value = [&](int across, int along) { return along_x ? at(across, along) : at(along, across); };
            float sum = 0.0f;
            for (int i = -h; i <= h; ++i) {
                // Opposite pixels are subtracted before weighting; d[j - 1] belongs to distance j,
                // and the centre pixel has no term.
                float t = k.d[0] * (value(i, 1) - value(i, -1));
                for (int j = 2; j <= h; ++j) t = t + k.d[j - 1] * (value(i, j) - value(i, -j));
                const float term = k.s[i + h] * t;
                // The first term starts the sum as it is; adding it to +0 would turn a -0 into +0.
                sum = i == -h ? term : sum + term;
            }
            return sum;
        });
    };
    Gradient g{sobel(true), sobel(false), Grid<float>(0, 0)};
    // Copied only for its size; the loop overwrites every value.
    g.m = g.gx;
    for (std::size_t p = 0; p < g.m.values.size(); ++p) {
        const float x = g.gx.values[p], y = g.gy.values[p];
        // For x = 3 and y = -4 the l2 norm gives 5 and the other 7.
        g.m.values[p] = options.norm == CannyNorm::l2 ? std::sqrt(x * x + y * y) : std::fabs(x) + std::fabs(y);
    }
    return g;
}

enum class Line { horizontal, vertical, falling, rising };  // falling: up-left to down-right

// Gives the line across which a pixel is compared. With gx = 10, gy = 3 is below about 4.14, so
// horizontal; gy = -8 lies between 4.14 and 24.14 with unlike signs, so rising. A zero gradient
// fails both strict tests and comes out as falling, harmlessly, since a magnitude of 0 cannot
// exceed its neighbours.
Line sector(float gx, float gy) {
    const float ax = std::fabs(gx), ay = std::fabs(gy);
    if (ay < ax * canny_tan_22_5) return Line::horizontal;
    if (ay > ax * canny_tan_67_5) return Line::vertical;
    return (gx > 0) == (gy > 0) ? Line::falling : Line::rising;
}

// The neighbour offsets (di, dj) before a pixel on each line; the one after is opposite.
std::pair<int, int> before(Line line) {
    switch (line) {
        case Line::horizontal: return {0, -1};
        case Line::vertical: return {-1, 0};
        case Line::falling: return {-1, -1};
        case Line::rising: return {-1, 1};
    }
    return {0, 0};
}

// The order statistic sorted(P)[floor(q (N - 1))] of the values, or NaN for none.
float lower_quantile(std::vector<float> values, double q) {
    // NaN as a threshold makes every later comparison with it false, so an empty population yields
    // no edges.
    if (values.empty()) return std::nanf("");
    std::sort(values.begin(), values.end());
    // With q = 0.7 and five values, floor(2.8) = 2 picks the third smallest, without
    // interpolation. The values must hold no NaN, which would break the sort's ordering; the
    // caller filters them out.
    return values[std::size_t(std::floor(q * double(values.size() - 1)))];
}

void classic(CannyImage<float> image, const CannyOptions& options, std::uint8_t* edges) {
    const std::ptrdiff_t rows = image.rows, cols = image.cols;
    const bool masked = image.mask != nullptr;
    Grid<std::uint8_t> mask(masked ? rows : 0, masked ? cols : 0);
    for (std::size_t p = 0; p < mask.values.size(); ++p) mask.values[p] = image.mask[p] != 0;
    Gradient g{Grid<float>(0, 0), Grid<float>(0, 0), Grid<float>(0, 0)};
    // Channels after the third are ignored.
    for (int c = 0; c < std::min(image.channels, 3); ++c) {
        Grid<float> x(rows, cols);
        for (std::size_t p = 0; p < x.values.size(); ++p) x.values[p] = image.data[p * std::size_t(image.channels) + std::size_t(c)];
        Gradient next = gradient(smoothed(x, masked ? &mask : nullptr, options), options);
        if (c == 0) {
            g = std::move(next);
            continue;
        }
        for (std::size_t p = 0; p < g.m.values.size(); ++p)
            if (next.m.values[p] > g.m.values[p]) {
                g.m.values[p] = next.m.values[p];
                g.gx.values[p] = next.gx.values[p];
                g.gy.values[p] = next.gy.values[p];
            }
    }
    const Grid<float>& m = g.m;
    // Where edges may be: not the outermost pixels of a valid m, and in the mask eroded by 3 × 3.
    const std::ptrdiff_t edge = options.border == CannyBorder::valid ? 1 : 0;
    const Grid<std::uint8_t> inner = masked ? erode(mask, 1) : Grid<std::uint8_t>(0, 0);
    const auto candidate = [&](std::ptrdiff_t i, std::ptrdiff_t j) {
        return i >= edge && i < m.rows - edge && j >= edge && j < m.cols - edge && (!masked || inner(i, j));
    };
    float low = float(options.low), high = float(options.high);
    if (options.quantiles) {
        // The options' low and high are fractions here, not magnitudes. The population is taken
        // before suppression, so it includes candidates that are not local maxima.
        std::vector<float> population;
        for (std::ptrdiff_t i = 0; i < m.rows; ++i)
            for (std::ptrdiff_t j = 0; j < m.cols; ++j)
                if (candidate(i, j) && !std::isnan(m(i, j))) population.push_back(m(i, j));
        low = lower_quantile(population, options.low);
        high = lower_quantile(population, options.high);
    }
    const auto magnitude = [&](std::ptrdiff_t i, std::ptrdiff_t j) {
        // Beyond the grid the magnitude counts as 0, so a pixel on its border can still be a
        // maximum.
        return i < 0 || i >= m.rows || j < 0 || j >= m.cols ? 0.0f : m(i, j);
    };

    enum Class : std::uint8_t { nothing, weak, strong };
    Grid<std::uint8_t> classes(m.rows, m.cols, nothing);
    std::deque<std::pair<std::ptrdiff_t, std::ptrdiff_t>> queue;
    for (std::ptrdiff_t i = 0; i < m.rows; ++i)
        for (std::ptrdiff_t j = 0; j < m.cols; ++j) {
            if (!candidate(i, j)) continue;
            const Line line = sector(g.gx(i, j), g.gy(i, j));
            const auto [di, dj] = before(line);
            const float v = m(i, j), first = magnitude(i + di, j + dj), second = magnitude(i - di, j - dj);
            const bool diagonal = line == Line::falling || line == Line::rising;
            // On horizontal and vertical lines a tie with the second neighbour passes, so a
            // plateau 3 5 5 3 keeps just its first 5; on diagonals both comparisons are strict and
            // an equal pair drops out entirely. Writing the test negated also discards a NaN.
            if (!(v > first && (diagonal ? v > second : v >= second))) continue;
            // Both thresholds are exclusive: a magnitude equal to high is at best weak.
            if (v > high) {
                classes(i, j) = strong;
                queue.emplace_back(i, j);
            } else if (v > low) {
                classes(i, j) = weak;
            }
        }
    // Reachability from the strong pixels through weak ones: a weak pixel becomes strong
    // as it is queued, so none is queued twice.
    while (!queue.empty()) {
        // The pair is copied, not referenced, because pop_front destroys the element.
        const auto [i, j] = queue.front();
        queue.pop_front();
        for (std::ptrdiff_t di = -1; di <= 1; ++di)
            for (std::ptrdiff_t dj = -1; dj <= 1; ++dj) {
                const std::ptrdiff_t r = i + di, c = j + dj;
                // The bounds tests must come before the read of classes. The centre pixel is
                // already strong, so it needs no exception.
                if (r < 0 || r >= m.rows || c < 0 || c >= m.cols || classes(r, c) != weak) continue;
                classes(r, c) = strong;
                queue.emplace_back(r, c);
            }
    }
    // Half the rows lost is the margin on one side: two 5 × 5 blurs and a 3 × 3 Sobel under
    // "valid" lose 10 rows, hence 5. Pixels still weak after the flood are not edges.
    write_canny_edges(cols, (rows - m.rows) / 2, m.rows, m.cols,
                      [&](std::ptrdiff_t i, std::ptrdiff_t j) { return classes(i, j) == strong; }, edges);
}

void stages(Plane<float> image, const CannyOptions& options, std::uint8_t* edges) {
    const simd::Isa isa = simd::best_isa();
    const Image blurred = options.blur > 0 ? detail::gaussian_blur(image, options.blur, isa, false) : Image();
    // Without blur the source is the caller's image itself; otherwise it points into blurred,
    // which must stay alive until the Sobel step has read it.
    const ImageView source =
        options.blur > 0 ? ImageView{blurred.data(), blurred.dims()[0], blurred.dims()[1]} : image;
    const Image gradient = detail::sobel_operator(source, isa);
    const Image thin = detail::non_max_suppression(ImageView{gradient.data(), gradient.dims()[0], gradient.dims()[1]}, isa);
    const Image map = detail::hysterisis(ImageView{thin.data(), thin.dims()[0], thin.dims()[1]}, float(options.low),
                                         float(options.high), isa);
    const std::ptrdiff_t rows = map.dims()[0], cols = map.dims()[1];
    write_canny_edges(image.cols, canny_margin(options), rows, cols,
                      [&](std::ptrdiff_t i, std::ptrdiff_t j) { return map.data()[i * cols + j] == strong; }, edges);
}

}  // namespace

void canny(CannyImage<float> image, const CannyOptions& options, std::uint8_t* edges) {
    // Checked before either mode runs, as neither repeats the checks. The stages mode is then
    // handed only data, rows and columns, so the mask and channel count do not reach it.
    check_canny_arguments(image.rows, image.cols, image.channels, image.mask != nullptr, options);
    if (options.mode == CannyMode::stages) return stages({image.data, image.rows, image.cols}, options, edges);
    classic(image, options, edges);
}

}  // namespace vision::reference
