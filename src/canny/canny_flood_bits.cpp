#include "canny/canny_flood_bits.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vision::detail {

namespace {

constexpr int word_bits = 64;

// The bits of `words` * 64 codes at `codes`: where they equal `a`, and where they equal `b`.
// In SSE2, which every x86-64 processor runs, 16 codes a comparison, 32 with AVX2, and 64
// with AVX-512, whose comparisons give the word itself.
void code_bits_sse2(const std::uint8_t* codes, std::uint8_t a, std::uint8_t b, std::uint64_t* bits_a,
                    std::uint64_t* bits_b, int words) {
    const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
    for (int w = 0; w < words; ++w) {
        std::uint64_t in_a = 0, in_b = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + word_bits * w + 16 * q));
            in_a |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, va)))) << (16 * q);
            in_b |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vb)))) << (16 * q);
        }
        bits_a[w] = in_a;
        bits_b[w] = in_b;
    }
}

__attribute__((target("avx2"))) void code_bits_avx2(const std::uint8_t* codes, std::uint8_t a, std::uint8_t b,
                                                    std::uint64_t* bits_a, std::uint64_t* bits_b, int words) {
    const __m256i va = _mm256_set1_epi8(static_cast<char>(a)), vb = _mm256_set1_epi8(static_cast<char>(b));
    for (int w = 0; w < words; ++w) {
        const auto* at = reinterpret_cast<const __m256i*>(codes + word_bits * w);
        const __m256i low = _mm256_loadu_si256(at), high = _mm256_loadu_si256(at + 1);
        bits_a[w] = std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, va)))) |
                    std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, va)))) << 32;
        bits_b[w] = std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, vb)))) |
                    std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, vb)))) << 32;
    }
}

__attribute__((target("avx512f,avx512bw"))) void code_bits_avx512(const std::uint8_t* codes, std::uint8_t a,
                                                                std::uint8_t b, std::uint64_t* bits_a,
                                                                std::uint64_t* bits_b, int words) {
    const __m512i va = _mm512_set1_epi8(static_cast<char>(a)), vb = _mm512_set1_epi8(static_cast<char>(b));
    for (int w = 0; w < words; ++w) {
        const __m512i v = _mm512_loadu_si512(codes + word_bits * w);
        bits_a[w] = _mm512_cmpeq_epi8_mask(v, va);
        bits_b[w] = _mm512_cmpeq_epi8_mask(v, vb);
    }
}

// `words` * 64 codes at `codes` from words of bits: `code` where a bit is set, else 0. Each
// bit becomes a byte of 0xFF or 0 by a comparison of the byte that holds it, copied to its
// place, with the bit's own mask.
void bits_code_sse2(const std::uint64_t* bits, std::uint8_t code, std::uint8_t* codes, int words) {
    const __m128i vc = _mm_set1_epi8(static_cast<char>(code));
    const __m128i bit = _mm_set1_epi64x(std::int64_t(0x8040201008040201));  // byte k: bit k % 8
    for (int w = 0; w < words; ++w)
        for (int q = 0; q < 4; ++q) {
            __m128i v = _mm_cvtsi32_si128(static_cast<int>(bits[w] >> (16 * q) & 0xFFFFu));
            v = _mm_unpacklo_epi8(v, v);
            v = _mm_unpacklo_epi16(v, v);
            v = _mm_unpacklo_epi32(v, v);  // byte k holds bits 8 * (k / 8) onwards
            const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(v, bit), bit);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + word_bits * w + 16 * q), _mm_and_si128(set, vc));
        }
}

// (Byte k of each 128-bit half takes byte k / 8 of its 32 bits.)
__attribute__((target("avx2"))) void bits_code_avx2(const std::uint64_t* bits, std::uint8_t code, std::uint8_t* codes,
                                                    int words) {
    const __m256i vc = _mm256_set1_epi8(static_cast<char>(code));
    const __m256i place = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                           3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(std::int64_t(0x8040201008040201));
    for (int w = 0; w < words; ++w)
        for (int half = 0; half < 2; ++half) {
            const __m256i v =
                _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits[w] >> (32 * half))), place);
            const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + word_bits * w + 32 * half),
                                _mm256_and_si256(set, vc));
        }
}

// (AVX-512 sets the bytes that a word's bits choose.)
__attribute__((target("avx512f,avx512bw"))) void bits_code_avx512(const std::uint64_t* bits, std::uint8_t code,
                                                                std::uint8_t* codes, int words) {
    for (int w = 0; w < words; ++w)
        _mm512_storeu_si512(codes + word_bits * w, _mm512_maskz_set1_epi8(bits[w], static_cast<char>(code)));
}

// The run of set bits that holds bit 63, or 0.
KESTRIX_INLINE std::uint64_t top_run(std::uint64_t bits) {
    const int ones = std::countl_one(bits);
    return ones == 0 ? 0 : ~std::uint64_t{0} << (word_bits - ones);
}

// Grows `grown` (a subset of `allowed`) by every bit of `allowed` joined to one of its bits
// through set bits of `allowed` towards bit 0: shifts of 1, 2, 4, ... 32. (Written for any
// type that shifts and masks like a word, so that four words go at once in a vector; passed
// by reference, as vectors must be where the instruction set lacks them.)
template <typename Word>
KESTRIX_INLINE void fill_down(Word& grown, const Word& allowed) {
    Word open = allowed;
    for (int shift = 1; shift < word_bits; shift *= 2) {
        grown |= open & (grown >> shift);
        open &= open >> shift;
    }
}

// Four words in a vector of 256 bits (two of 128 where AVX2 is missing).
typedef std::uint64_t Words4 __attribute__((vector_size(32)));

// One row's step of the growth: the runs of `allowed` that hold a reached pixel of the row
// or lie beside a reached pixel of the row above or below become reached. Returns whether
// the row changed. `scratch` holds 3 * words + 2 words. Loops of one step each over the
// row's words, so that the compiler vectorises those without a chain from word to word.
KESTRIX_INLINE bool grow_row(const std::uint64_t* __restrict allowed, const std::uint64_t* __restrict above,
                             const std::uint64_t* __restrict below, std::uint64_t* __restrict reached,
                             std::uint64_t* __restrict scratch, int words) {
    constexpr int last = word_bits - 1;
    // Where a reached pixel lies above or below, with a word of none on either side.
    std::uint64_t* __restrict near = scratch;
    std::uint64_t* __restrict seeds = scratch + words + 2;
    std::uint64_t* __restrict grown = seeds + words;
    near[0] = near[words + 1] = 0;
    for (int w = 0; w < words; ++w) near[w + 1] = above[w] | below[w];
    for (int w = 0; w < words; ++w) {
        const std::uint64_t v = near[w + 1];
        const std::uint64_t beside = v | v << 1 | v >> 1 | near[w] >> last | near[w + 2] << last;
        seeds[w] = reached[w] | (allowed[w] & beside);
    }
    // Each run from its first seed to its last column: adding the seeds to the runs carries
    // through every column from a run's first seed to past its end, across words as the
    // addition does.
    unsigned char carry = 0;
    for (int w = 0; w < words; ++w) {
        unsigned long long sum = 0;
        carry = _addcarry_u64(carry, allowed[w], seeds[w], &sum);
        grown[w] = ((sum ^ allowed[w]) & allowed[w]) | seeds[w];
    }
    // Then down to its first column: within each word, and a run that goes on from the word
    // above (whose bit 0 it reached) down from bit 63.
    int w = 0;
    for (; w + 4 <= words; w += 4) {
        Words4 g, a;
        std::memcpy(&g, grown + w, sizeof g);
        std::memcpy(&a, allowed + w, sizeof a);
        fill_down(g, a);
        std::memcpy(grown + w, &g, sizeof g);
    }
    for (; w < words; ++w) fill_down(grown[w], allowed[w]);
    for (w = words - 2; w >= 0; --w)
        if ((grown[w + 1] & 1) != 0 && (allowed[w] >> last) != 0) grown[w] |= top_run(allowed[w]);
    std::uint64_t differ = 0;
    for (w = 0; w < words; ++w) {
        differ |= grown[w] ^ reached[w];
        reached[w] = grown[w];
    }
    return differ != 0;
}

// The sweeps of grow_bits, down and up the rows by turns until one changes nothing.
KESTRIX_INLINE bool sweep(const BitRows& allowed, BitRows& reached, std::size_t budget) {
    const int rows = allowed.rows(), words = allowed.words();
    // When each row last changed and was last visited, counted in rows visited, with a row
    // that never changes on either side: a row needs a visit when it or a neighbour changed
    // after its last one. The reached pixels given count as changed at time 0.
    std::vector<std::int64_t> changed(std::size_t(rows) + 2, -1), visited(std::size_t(rows) + 2, -1);
    for (int r = 0; r < rows; ++r) {
        const std::uint64_t* bits = reached.row(r);
        if (std::any_of(bits, bits + words, [](std::uint64_t b) { return b != 0; })) changed[std::size_t(r) + 1] = 0;
    }
    const std::vector<std::uint64_t> none(std::size_t(words), 0);
    std::vector<std::uint64_t> scratch(3 * std::size_t(words) + 2);
    std::int64_t now = 0;
    for (bool down = true;; down = !down) {
        bool any_changed = false;
        for (int n = 0; n < rows; ++n) {
            const int r = down ? n : rows - 1 - n;
            const std::size_t at = std::size_t(r) + 1;
            if (std::max({changed[at - 1], changed[at], changed[at + 1]}) <= visited[at]) continue;
            if (budget == 0) return false;
            --budget;
            visited[at] = ++now;
            const std::uint64_t* above = r > 0 ? reached.row(r - 1) : none.data();
            const std::uint64_t* below = r + 1 < rows ? reached.row(r + 1) : none.data();
            if (grow_row(allowed.row(r), above, below, reached.row(r), scratch.data(), words)) {
                changed[at] = now;
                any_changed = true;
            }
        }
        if (!any_changed) return true;
    }
}

// The blocks of words that BitRows of this thread released (see BitRows).
constexpr std::size_t kept_blocks = 3, kept_words = std::size_t{1} << 20;

thread_local std::vector<BitRows::Block> kept;

}  // namespace

BitRows::BitRows(int rows, int cols) : rows_(rows), words_((cols + word_bits - 1) / word_bits) {
    const std::size_t size = std::max(std::size_t(rows) * std::size_t(words_), std::size_t{1});
    kept.reserve(kept_blocks);  // so that the destructor's push_back never allocates
    // The smallest block that is large enough.
    auto fits = kept.end();
    for (auto b = kept.begin(); b != kept.end(); ++b)
        if (b->size >= size && (fits == kept.end() || b->size < fits->size)) fits = b;
    if (fits != kept.end()) {
        block_ = std::move(*fits);
        kept.erase(fits);
    } else {
        block_ = {std::unique_ptr<std::uint64_t[]>(new std::uint64_t[size]), size};
    }
    bits_ = block_.words.get();
}

BitRows::BitRows(BitRows&& other) noexcept
    : rows_(other.rows_), words_(other.words_), block_(std::move(other.block_)), bits_(other.bits_) {
    other.block_.size = 0;
    other.bits_ = nullptr;
}

BitRows::~BitRows() {
    if (block_.words == nullptr || block_.size > kept_words) return;
    // The smallest goes when the thread already keeps its share.
    if (kept.size() == kept_blocks) {
        const auto smallest =
            std::min_element(kept.begin(), kept.end(), [](const Block& a, const Block& b) { return a.size < b.size; });
        if (smallest->size >= block_.size) return;
        kept.erase(smallest);
    }
    kept.push_back(std::move(block_));
}

void read_codes(const std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, std::uint8_t weak_code,
                std::uint8_t edge_code, BitRows& weak, BitRows& edge, simd::Isa isa) {
    const auto code_bits = isa == simd::Isa::avx512 ? code_bits_avx512
                           : isa == simd::Isa::avx2 ? code_bits_avx2
                                                    : code_bits_sse2;
    const int full = cols / word_bits, rest = cols % word_bits;
    for (int r = 0; r < weak.rows(); ++r) {
        const std::uint8_t* codes = map + std::ptrdiff_t(first + r) * stride;
        code_bits(codes, weak_code, edge_code, weak.row(r), edge.row(r), full);
        if (rest > 0) {
            // The last columns, from a copy padded with 0, which is neither code.
            std::uint8_t last[word_bits] = {};
            std::memcpy(last, codes + full * word_bits, std::size_t(rest));
            code_bits(last, weak_code, edge_code, weak.row(r) + full, edge.row(r) + full, 1);
        }
    }
}

void grow_bits(const BitRows& allowed, BitRows& reached, std::size_t budget, simd::Isa isa) {
    bool closed = false;
    simd::run(isa, [&]() KESTRIX_KERNEL { closed = sweep(allowed, reached, budget); });
    if (!closed) grow_by_pixels(allowed, reached);
}

void grow_by_pixels(const BitRows& allowed, BitRows& reached) {
    const int rows = allowed.rows(), words = allowed.words();
    const auto holds = [](const std::uint64_t* row, int col) {
        return (row[col / word_bits] >> (col % word_bits) & 1) != 0;
    };
    std::vector<std::pair<int, int>> stack;
    for (int r = 0; r < rows; ++r)
        for (int w = 0; w < words; ++w)
            for (std::uint64_t b = reached.row(r)[w]; b != 0; b &= b - 1)
                stack.emplace_back(r, word_bits * w + std::countr_zero(b));
    // The bits past the last column are never allowed, so the last word's end bounds it.
    const int cols = words * word_bits;
    while (!stack.empty()) {
        const auto [r, c] = stack.back();
        stack.pop_back();
        for (int y = std::max(r - 1, 0); y <= std::min(r + 1, rows - 1); ++y)
            for (int x = std::max(c - 1, 0); x <= std::min(c + 1, cols - 1); ++x)
                if (holds(allowed.row(y), x) && !holds(reached.row(y), x)) {
                    reached.row(y)[x / word_bits] |= std::uint64_t{1} << (x % word_bits);
                    stack.emplace_back(y, x);
                }
    }
}

void write_codes(std::uint8_t* map, std::ptrdiff_t stride, int cols, int first, const BitRows& bits,
                 std::uint8_t code, simd::Isa isa) {
    const auto bits_code = isa == simd::Isa::avx512 ? bits_code_avx512
                           : isa == simd::Isa::avx2 ? bits_code_avx2
                                                    : bits_code_sse2;
    const int full = cols / word_bits, rest = cols % word_bits;
    for (int r = 0; r < bits.rows(); ++r) {
        std::uint8_t* codes = map + std::ptrdiff_t(first + r) * stride;
        bits_code(bits.row(r), code, codes, full);
        if (rest > 0) {
            std::uint8_t last[word_bits];
            bits_code(bits.row(r) + full, code, last, 1);
            std::memcpy(codes + full * word_bits, last, std::size_t(rest));
        }
    }
}

}  // namespace vision::detail
