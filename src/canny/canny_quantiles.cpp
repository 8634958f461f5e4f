#include "canny/canny_quantiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "tensor/parallel.hpp"
#include "canny/canny_flood.hpp"
#include "canny/canny_levels.hpp"
#include "canny/canny_scratch.hpp"

namespace vision::detail {

namespace {

using Bands = std::vector<int>;

// The rank of quantile q among n values, numpy.quantile's "lower": floor(q (n - 1)).
std::uint64_t quantile_rank(double q, std::uint64_t n) { return std::uint64_t(std::floor(q * double(n - 1))); }

// The value of rank `rank` among the counted magnitudes: its high 16 bits from `high`
// (65536 counts), its low 16 bits from the counts of that bin's low bits.
int bin_of_rank(const std::vector<std::uint64_t>& counts, std::size_t offset, std::uint64_t& rank) {
    for (int bin = 0; bin < 65536; ++bin) {
        const std::uint64_t here = counts[offset + std::size_t(bin)];
        if (rank < here) return bin;
        rank -= here;
    }
    return 65535;  // not reached: the rank is below the total
}

// The bands' counts, `size` of them, summed into 64 bits: count_band(k, part) adds those
// of band k to `part`.
template <typename CountBand>
std::vector<std::uint64_t> summed_counts(const Bands& bands, std::size_t size, int threads, CountBand count_band) {
    const int count = int(bands.size()) - 1;
    std::vector<std::vector<std::uint32_t>> parts(std::size_t(count), std::vector<std::uint32_t>(size, 0));
    parallel::for_each_task(count, threads, [&](int k) { count_band(k, parts[std::size_t(k)].data()); });
    std::vector<std::uint64_t> total(size, 0);
    for (const auto& part : parts)
        for (std::size_t n = 0; n < size; ++n) total[n] += part[n];
    return total;
}

// For each bin t, the magnitudes of `values` (kept_magnitudes') whose high 16 bits are
// bins[t], counted by their low 16 bits (65536 counts from t × 65536).
std::vector<std::uint64_t> low_half_counts(const float* values, int cols, const Bands& bands, const int (&bins)[2],
                                           int threads) {
    return summed_counts(bands, 2 * 65536, threads, [&](int k, std::uint32_t* part) {
        const auto [first, end] = band(bands, k);
        const std::uint32_t wanted[2] = {std::uint32_t(bins[0]), std::uint32_t(bins[1])};
        const float* row_values = values + std::ptrdiff_t(first) * cols;
        const std::ptrdiff_t count = std::ptrdiff_t(end - first) * cols;
        const auto high_half = [row_values](std::ptrdiff_t n) {
            return (std::bit_cast<std::uint32_t>(row_values[n]) & 0x7fffffffu) >> 16;
        };
        // Few values lie in either bin: runs of 64 without one are passed over at once.
        constexpr std::ptrdiff_t run = 64;
        for (std::ptrdiff_t start = 0; start < count; start += run) {
            const std::ptrdiff_t stop = std::min(start + run, count);
            unsigned any = 0;
            for (std::ptrdiff_t n = start; n < stop; ++n) any |= (high_half(n) == wanted[0]) | (high_half(n) == wanted[1]);
            if (any == 0) continue;
            for (std::ptrdiff_t n = start; n < stop; ++n) {
                if (std::isnan(row_values[n])) continue;
                const std::uint32_t low_half = std::bit_cast<std::uint32_t>(row_values[n]) & 0xffffu;
                for (std::size_t t = 0; t < 2; ++t)
                    if (high_half(n) == wanted[t]) ++part[t * 65536 + low_half];
            }
        }
    });
}

// The thresholds that are the quantiles low and high of the magnitudes of the pixels that
// may be edges: the order statistics of ranks floor(q (N - 1)), from `high_bits`, the
// count of their bits' high halves, and then of the low halves in the two bins that hold
// them. False when there is no such magnitude.
bool quantile_thresholds(const float* values, int cols, const std::vector<std::uint64_t>& high_bits,
                         const double (&quantiles)[2], const Bands& bands, int threads, float& low, float& high) {
    std::uint64_t population = 0;
    for (std::uint64_t c : high_bits) population += c;
    if (population == 0) return false;
    std::uint64_t ranks[2];
    int bins[2];
    for (int t = 0; t < 2; ++t) {
        ranks[t] = quantile_rank(quantiles[t], population);
        bins[t] = bin_of_rank(high_bits, 0, ranks[t]);
    }
    const std::vector<std::uint64_t> low_bits = low_half_counts(values, cols, bands, bins, threads);
    float* thresholds[2] = {&low, &high};
    for (int t = 0; t < 2; ++t) {
        const int low_half = bin_of_rank(low_bits, std::size_t(t) * 65536, ranks[t]);
        *thresholds[t] = std::bit_cast<float>(std::uint32_t(bins[t]) << 16 | std::uint32_t(low_half));
    }
    return true;
}

// The bucket that holds the value of rank `rank`, from how many values lie in the buckets
// before each (then how many in all): the last one whose values start at or below it.
std::size_t bucket_of_rank(const std::vector<std::uint64_t>& below, std::uint64_t rank) {
    return std::size_t(std::upper_bound(below.begin(), below.end(), rank) - below.begin()) - 1;
}

// The pieces of sampled_magnitudes' sample: a row of the region, and columns [col_a, col_b),
// a strip of this width. Narrow pieces, more of them, stray less: the pixels of a piece are
// alike, and a sample of pieces of 1024 columns strayed up to 18 standard errors (of a
// sample of single pixels) from the quantiles of the benchmark's pictures, pieces of 256
// up to 6. Narrower ones cost more, for what each piece's windows read beyond it.
constexpr int sample_piece_width = 256;
struct SamplePiece {
    int row;
    std::size_t strip;  // in the strips the pieces are drawn from
};
std::vector<SamplePiece> sample_pieces(const ClassicRegion& region, const std::vector<Strip>& strips) {
    std::vector<std::size_t> columns;
    for (std::size_t s = 0; s < strips.size(); ++s)
        if (std::max(strips[s].first, region.col_a) < std::min(strips[s].end, region.col_b)) columns.push_back(s);
    const std::int64_t rows = region.row_b - region.row_a;
    if (rows <= 0 || columns.empty()) return {};
    const std::int64_t pixels = rows * (region.col_b - region.col_a);
    constexpr std::int64_t pixels_a_piece = 128 * sample_piece_width;
    const std::int64_t count = std::min(std::max<std::int64_t>((pixels + pixels_a_piece - 1) / pixels_a_piece, 128),
                                        rows * std::int64_t(columns.size()));
    // Piece k's row lies in the k-th of `count` stretches of rows, at a place in it that
    // moves as by chance: rows on a lattice can line up with the image's own (an image
    // scaled up has rows made alike every few rows), and miss what lies between.
    std::vector<SamplePiece> pieces;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t jitter = std::int64_t((std::uint64_t(k) * 0x9E3779B97F4A7C15ull) >> 44);  // 20 bits
        pieces.push_back({region.row_a + int((k * rows + ((jitter * rows) >> 20)) / count),
                          columns[std::size_t(k) % columns.size()]});
    }
    // In the order they are drawn in: a strip's pieces one after the other, sharing its rings.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const SamplePiece& a, const SamplePiece& b) { return a.strip < b.strip; });
    return pieces;
}

// The room of a band `cols` wide for values inside the windows and open pixels: half its
// pixels and a little more. The windows hold a few hundredths of the magnitudes each when
// the sample is right (more on small images, whose sample is small, and in a band of
// shades inside a window); a tally that fills its room tells that the sample misled before
// its lists grow large.
std::size_t tally_room(int first, int end, int cols) {
    return std::size_t(end - first) * std::size_t(cols) / 2 + 4096;
}

}  // namespace

std::vector<int> heaviest_first(const std::vector<MagnitudeSample>& sample, const Bands& bands, float least,
                                int threads) {
    const int count = int(bands.size()) - 1;
    // Each part's weights of the bands on a thread, where its values are read.
    std::vector<std::vector<std::uint64_t>> weights(sample.size(), std::vector<std::uint64_t>(std::size_t(count), 0));
    parallel::for_each_task(int(sample.size()), threads, [&](int g) {
        const MagnitudeSample& part = sample[std::size_t(g)];
        std::vector<std::uint64_t>& weight = weights[std::size_t(g)];
        std::size_t from = 0;
        for (const MagnitudeSample::Piece& piece : part.pieces) {
            const auto k = std::size_t(std::upper_bound(bands.begin(), bands.end(), piece.row) - bands.begin()) - 1;
            std::uint64_t above = 0;
            for (std::size_t n = from; n < piece.end; ++n) above += part.values[n] >= least;
            weight[k] += above;
            from = piece.end;
        }
    });
    std::vector<std::uint64_t> weight(std::size_t(count), 0);
    for (const std::vector<std::uint64_t>& part : weights)
        for (std::size_t k = 0; k < weight.size(); ++k) weight[k] += part[k];
    std::vector<int> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return weight[std::size_t(a)] > weight[std::size_t(b)]; });
    return order;
}

template <typename T>
std::vector<MagnitudeSample> sampled_magnitudes(CannyImage<T> image, const ClassicPlan& plan,
                                                const ClassicRegion& region, int threads, simd::Isa isa) {
    ClassicPlan pieces_plan = plan;
    pieces_plan.strip_width = sample_piece_width;
    const std::vector<Strip> strips = classic_strips(pieces_plan, image.cols);
    const std::vector<SamplePiece> pieces = sample_pieces(region, strips);
    const std::size_t parts = std::min(pieces.size(), 2 * std::size_t(threads));
    std::vector<MagnitudeSample> sample(parts);
    parallel::for_each_task(int(parts), threads, [&](int g) {
        MagnitudeSample& part = sample[std::size_t(g)];
        // Part g: pieces [from, to), in runs of one strip.
        const std::size_t from = pieces.size() * std::size_t(g) / parts, to = pieces.size() * std::size_t(g + 1) / parts;
        part.values.reserve((to - from) * std::size_t(sample_piece_width));
        std::vector<int> rows;
        for (std::size_t k = from; k < to;) {
            const std::size_t strip = pieces[k].strip;
            rows.clear();
            for (; k < to && pieces[k].strip == strip; ++k) rows.push_back(pieces[k].row);
            strip_row_magnitudes(image, pieces_plan, region, strips[strip], rows, isa,
                                 [&](int row, const float* m, const std::uint8_t* inner, int n) {
                                     for (int j = 0; j < n; ++j)
                                         if (is_candidate(m, inner, j)) part.take(m[j]);
                                     part.pieces.push_back({row, part.values.size()});
                                 });
        }
    });
    return sample;
}

RankedValues::RankedValues(std::vector<std::span<const float>> parts) : parts_(std::move(parts)) {
    std::uint32_t least = std::numeric_limits<std::uint32_t>::max(), most = 0;
    for (std::span<const float> part : parts_)
        for (float v : part) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
            least = std::min(least, bits);
            most = std::max(most, bits);
        }
    if (least > most) return;  // no values
    buckets_ = BitBuckets::spanning(least, most, bucket_bits);
    below_.assign(buckets_.count + 1, 0);
    // Counted one bucket along, then summed in place.
    for (std::span<const float> part : parts_)
        for (float v : part) ++below_[buckets_.of(v) + 1];
    for (std::size_t b = 1; b < below_.size(); ++b) below_[b] += below_[b - 1];
}

std::vector<float> RankedValues::at(const std::vector<std::uint64_t>& ranks) const {
    // For each rank the last bucket whose values start at or below it, and the list of
    // each such bucket's values, gathered in one pass.
    std::vector<std::size_t> buckets;
    std::vector<int> list_of(below_.size(), -1);
    std::vector<std::vector<float>> lists;
    for (std::uint64_t rank : ranks) {
        const std::size_t b = bucket_of_rank(below_, rank);
        buckets.push_back(b);
        if (list_of[b] >= 0) continue;
        list_of[b] = int(lists.size());
        lists.emplace_back().reserve(std::size_t(below_[b + 1] - below_[b]));
    }
    for (std::span<const float> part : parts_)
        for (float v : part)
            if (const int list = list_of[buckets_.of(v)]; list >= 0) lists[std::size_t(list)].push_back(v);
    std::vector<float> found;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        std::vector<float>& values = lists[std::size_t(list_of[buckets[r]])];
        const auto at = values.begin() + std::ptrdiff_t(ranks[r] - below_[buckets[r]]);
        std::nth_element(values.begin(), at, values.end());
        found.push_back(*at);
    }
    return found;
}

CountedValues::CountedValues(std::vector<CountedPart> parts, BitBuckets buckets)
    : parts_(std::move(parts)), buckets_(buckets), below_(buckets.count + 1, 0) {
    for (const CountedPart& part : parts_)
        for (std::size_t b = 0; b < buckets_.count; ++b) below_[b + 1] += part.counts[b];
    for (std::size_t b = 1; b < below_.size(); ++b) below_[b] += below_[b - 1];
}

CountedValues::Range CountedValues::range_of(const std::vector<std::uint64_t>& ranks) const {
    const std::size_t first = bucket_of_rank(below_, ranks.front()), last = bucket_of_rank(below_, ranks.back());
    return {buckets_.least(first), buckets_.most(last), below_[first]};
}

std::vector<CountedValues::Span> CountedValues::narrowed(const std::vector<std::uint64_t>& ranks, int threads) const {
    // The distinct buckets of the ranks (rank r's is held[held_at[r]]), each cut in 64
    // buckets of its own (`cut`), or one a bit pattern in a bucket of fewer.
    std::vector<std::size_t> held, held_at;
    for (std::uint64_t rank : ranks) {
        const std::size_t b = bucket_of_rank(below_, rank);
        const auto at = std::find(held.begin(), held.end(), b);
        held_at.push_back(std::size_t(at - held.begin()));
        if (at == held.end()) held.push_back(b);
    }
    std::vector<BitBuckets> cut;
    for (std::size_t b : held) {
        const std::uint32_t least = std::bit_cast<std::uint32_t>(buckets_.least(b));
        cut.push_back(BitBuckets::spanning(least, least + ((std::uint32_t{1} << buckets_.shift) - 1), 6));
    }
    if (held.empty()) return {};
    const std::size_t cuts = cut.front().count;  // the same for every bucket
    std::vector<std::vector<std::uint32_t>> counts(parts_.size(), std::vector<std::uint32_t>(held.size() * cuts, 0));
    parallel::for_each_task(int(parts_.size()), threads, [&](int g) {
        std::uint32_t* const part_counts = counts[std::size_t(g)].data();
        for (float v : parts_[std::size_t(g)].values) {
            const std::size_t b = buckets_.of(v);
            for (std::size_t h = 0; h < held.size(); ++h)
                if (b == held[h]) ++part_counts[h * cuts + cut[h].of(v)];
        }
    });
    std::vector<Span> spans;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        const std::size_t h = held_at[r];
        std::uint64_t inner = ranks[r] - below_[held[h]];
        std::size_t c = 0;
        for (; c + 1 < cuts; ++c) {
            std::uint64_t here = 0;
            for (const std::vector<std::uint32_t>& part : counts) here += part[h * cuts + c];
            if (inner < here) break;
            inner -= here;
        }
        spans.push_back({cut[h].least(c), cut[h].most(c)});
    }
    return spans;
}

ThresholdWindows estimated_windows(const std::vector<MagnitudeSample>& sample, const double (&quantiles)[2],
                                   int threads) {
    std::vector<CountedPart> parts;
    for (const MagnitudeSample& part : sample) parts.push_back({part.values, part.counts});
    const CountedValues ranked(std::move(parts), MagnitudeSample::buckets);
    // A sample's quantile strays from the image's by about sqrt(q (1 - q) / n) in rank when
    // its values are drawn apart; pieces of rows, whose neighbours are alike, stray up to
    // six to eight times that on the benchmark's pictures. The windows reach twelve times
    // it on either side (a miss costs time, not the result). One reach for both keeps them
    // in order.
    const double n = double(ranked.size()), last = n - 1;
    double variance = 0;
    for (double q : quantiles) variance = std::max(variance, q * (1 - q));
    const double reach = 12 * std::sqrt(variance / n) + 1 / n;
    // The ranks in the sample of the windows' bounds, -1 for below all and n for above all
    // (in order: low's least and most, then high's), the values of those inside narrowed
    // down at once.
    std::int64_t ranks[4];
    std::vector<std::uint64_t> inside;
    for (int t = 0; t < 2; ++t) {
        const double from = quantiles[t] - reach, to = quantiles[t] + reach;
        ranks[2 * t] = from <= 0 ? -1 : std::int64_t(std::floor(from * last));
        ranks[2 * t + 1] = to >= 1 ? std::int64_t(n) : std::int64_t(std::ceil(to * last));
    }
    for (std::int64_t rank : ranks)
        if (rank >= 0 && rank < std::int64_t(n)) inside.push_back(std::uint64_t(rank));
    const std::vector<CountedValues::Span> spans = ranked.narrowed(inside, threads);
    // A window holds the values above its least, to its most: the least of each is the
    // float just below the span of its bound's rank, the most the top of that span, so
    // that a threshold equal to that rank's value (magnitudes often tie) lies inside.
    constexpr float infinity = std::numeric_limits<float>::infinity();
    float bounds[4];
    for (std::size_t k = 0, found = 0; k < 4; ++k) {
        if (ranks[k] < 0 || ranks[k] >= std::int64_t(n)) {
            bounds[k] = ranks[k] < 0 ? -infinity : infinity;
            continue;
        }
        const CountedValues::Span span = spans[found++];
        bounds[k] = k % 2 == 0 ? std::nextafter(span.least, -infinity) : span.most;
    }
    return {{bounds[0], bounds[2]}, {bounds[1], bounds[3]}};
}

std::optional<Thresholds> settled_thresholds(const std::vector<WindowTally>& tallies, ThresholdWindows windows,
                                             const double (&quantiles)[2], int threads, simd::Isa isa) {
    std::uint64_t population = 0;
    for (const WindowTally& tally : tallies) {
        if (tally.overflow) return std::nullopt;
        population += tally.population;
    }
    if (population == 0) return std::nullopt;
    // For each threshold, its rank inside its window and the range of values that holds it,
    // gathered from every tally's list at once.
    CountedValues::Range ranges[2] = {};
    std::uint64_t inner_ranks[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        const std::uint64_t rank = quantile_rank(quantiles[t], population);
        std::uint64_t at_most = 0, inside = 0;
        for (const WindowTally& tally : tallies) {
            at_most += tally.at_most[t];
            inside += tally.inside[t].size();
        }
        if (rank < at_most || rank >= at_most + inside) return std::nullopt;
        std::vector<CountedPart> parts;
        for (const WindowTally& tally : tallies) parts.push_back({tally.inside[t], tally.counts[t]});
        const CountedValues inside_values(std::move(parts), WindowTally::buckets_of(windows, t));
        ranges[t] = inside_values.range_of({rank - at_most});
        inner_ranks[t] = rank - at_most - ranges[t].before;
    }
    const std::size_t bands = tallies.size();
    std::vector<std::vector<float>> gathered(2 * bands);
    parallel::for_each_task(int(bands), threads, [&](int task) {
        const auto k = std::size_t(task);
        for (std::size_t t = 0; t < 2; ++t) {
            const std::vector<float>& list = tallies[k].inside[t];
            append_between(list.data(), list.size(), ranges[t].least, ranges[t].most, gathered[t * bands + k], isa);
        }
    });
    float found[2] = {0, 0};
    for (std::size_t t = 0; t < 2; ++t) {
        const auto lists = gathered.begin() + std::ptrdiff_t(t * bands);
        found[t] = RankedValues(std::vector<std::span<const float>>(lists, lists + std::ptrdiff_t(bands)))
                       .at({inner_ranks[t]})[0];
    }
    return Thresholds{found[0], found[1]};
}

template <typename T>
bool classify_by_windows(CannyImage<T> image, const ClassicPlan& plan, const ClassicRegion& region,
                         ThresholdWindows windows, const Bands& bands, const std::vector<int>& order,
                         const double (&quantiles)[2], int threads, simd::Isa isa, bool clear, std::uint8_t* map,
                         std::vector<PendingPixels>& pending) {
    const int rows = image.rows, cols = image.cols, count = int(bands.size()) - 1;
    // The lists of a call's tallies are kept for the next call on this thread: fresh
    // memory for them costs more page faults than their filling costs work. (The tasks
    // below run on other threads, so they reach the caller's through a reference.)
    thread_local std::vector<WindowTally> kept_tallies;
    std::vector<WindowTally>& tallies = kept_tallies;
    tallies.resize(std::size_t(count));
    const auto band_at = [&](int task) { return order.empty() ? task : order[std::size_t(task)]; };
    // A task, and a tally, for each band. (Tasks of a strip of a band, more of them, were
    // slower on 2 to 15 threads.)
    parallel::for_each_task(count, threads, [&](int task) {
        const int k = band_at(task);
        const auto [first, end] = band(bands, k);
        WindowTally& tally = tallies[std::size_t(k)];
        tally.reset(tally_room(first, end, cols), windows);
        if (clear) clear_rows(map, cols, first, end);
        classify_in_windows(image, plan, region, windows, map, cols, first, end, tally, isa);
    });
    const std::optional<Thresholds> thresholds = settled_thresholds(tallies, windows, quantiles, threads, isa);
    if (!thresholds) return false;
    parallel::for_each_task(count, threads, [&](int task) {
        const int k = band_at(task);
        const auto [first, end] = band(bands, k);
        settle_open(tallies[std::size_t(k)].open, *thresholds, map);
        flood_band(map, cols, cols, first, end, first > 0, end < rows, isa, pending[std::size_t(k)]);
    });
    return true;
}

bool classify_kept_by_bits(const float* values, int rows, int cols, const ClassicRegion& region, const Bands& bands,
                           const double (&quantiles)[2], int threads, simd::Isa isa, bool clear, std::uint8_t* map,
                           std::vector<PendingPixels>& pending) {
    // The counts of the NaN, last, are left out.
    std::vector<std::uint64_t> high_bits = summed_counts(bands, 65537, threads, [&](int k, std::uint32_t* part) {
        const auto [first, end] = band(bands, k);
        count_kept_high_halves(values, cols, first, end, part, isa);
    });
    high_bits.pop_back();
    float low = 0, high = 0;
    if (!quantile_thresholds(values, cols, high_bits, quantiles, bands, threads, low, high)) return false;
    parallel::for_each_task(int(bands.size()) - 1, threads, [&](int k) {
        const auto [first, end] = band(bands, k);
        if (clear) clear_rows(map, cols, first, end);
        classify_kept(values, cols, region, low, high, map, cols, first, end, isa);
        flood_band(map, cols, cols, first, end, first > 0, end < rows, isa, pending[std::size_t(k)]);
    });
    return true;
}

template <typename T>
bool classify_by_quantiles(CannyImage<T> image, const CannyOptions& options, const ClassicPlan& plan,
                           const ClassicRegion& region, const Bands& bands, int threads, simd::Isa isa, bool clear,
                           std::uint8_t* map, std::vector<PendingPixels>& pending) {
    const int rows = image.rows, cols = image.cols, count = int(bands.size()) - 1;
    const double quantiles[2] = {options.low, options.high};
    const std::vector<MagnitudeSample> sample = sampled_magnitudes(image, plan, region, threads, isa);
    const bool sampled =
        std::any_of(sample.begin(), sample.end(), [](const MagnitudeSample& part) { return !part.values.empty(); });
    if (sampled) {
        const ThresholdWindows windows = estimated_windows(sample, quantiles, threads);
        if (classify_by_windows(image, plan, region, windows, bands,
                                heaviest_first(sample, bands, windows.least.low, threads),
                                quantiles, threads, isa, clear, map, pending))
            return true;
    }
    // The sample misled, or held nothing: the values of the whole image are kept, and the
    // thresholds found from them exactly. Every row is written by kept_magnitudes.
    const ScratchBuffer buffer(std::uint64_t(rows) * std::uint64_t(cols) * sizeof(float));
    float* const values = static_cast<float*>(buffer.data());
    parallel::for_each_task(count, threads, [&](int k) {
        const auto [first, end] = band(bands, k);
        kept_magnitudes(image, plan, region, first, end, values, isa);
    });
    return classify_kept_by_bits(values, rows, cols, region, bands, quantiles, threads, isa, clear, map, pending);
}

#define KESTRIX_QUANTILE_CLASSES(T)                                                                             \
    template std::vector<MagnitudeSample> sampled_magnitudes(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, \
                                                             int, simd::Isa);                                       \
    template bool classify_by_windows(CannyImage<T>, const ClassicPlan&, const ClassicRegion&, ThresholdWindows,     \
                                      const Bands&, const std::vector<int>&, const double (&)[2], int, simd::Isa,  \
                                      bool, std::uint8_t*, std::vector<PendingPixels>&);                           \
    template bool classify_by_quantiles(CannyImage<T>, const CannyOptions&, const ClassicPlan&, const ClassicRegion&, \
                                        const Bands&, int, simd::Isa, bool, std::uint8_t*, std::vector<PendingPixels>&);
KESTRIX_QUANTILE_CLASSES(std::uint8_t)
KESTRIX_QUANTILE_CLASSES(std::uint16_t)
KESTRIX_QUANTILE_CLASSES(float)
#undef KESTRIX_QUANTILE_CLASSES

}  // namespace vision::detail
