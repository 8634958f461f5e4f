#include "canny/canny_scratch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace vision::detail {

namespace {

constexpr std::size_t huge_page = std::size_t{1} << 21;

void release(ScratchBuffer::Block* block) {
    if (block == nullptr) return;
    std::free(block->data);
    delete block;
}

// The buffer kept for the next call, changing hands by an atomic exchange: a lock held by
// another thread when the process forks would stay held in the child forever.
std::atomic<ScratchBuffer::Block*> spare{nullptr};

}  // namespace

ScratchBuffer::ScratchBuffer(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - huge_page) throw std::bad_alloc();
    const std::size_t wanted = (std::max(bytes, std::size_t{1}) + huge_page - 1) / huge_page * huge_page;
    block_ = spare.exchange(nullptr);
    if (block_ != nullptr && block_->bytes >= wanted) return;
    release(block_);  // too small: the buffer made now is kept instead
    auto block = std::make_unique<Block>(Block{nullptr, wanted});
    block->data = std::aligned_alloc(huge_page, wanted);
    if (block->data == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(block->data, wanted, MADV_HUGEPAGE);  // advice only: failing changes nothing
#endif
    block_ = block.release();
}

ScratchBuffer::~ScratchBuffer() {
#ifdef MADV_FREE
    madvise(block_->data, block_->bytes, MADV_FREE);  // advice only: without it the pages stay
#endif
    // The last released is kept: calls in a row are most often on images of one size.
    release(spare.exchange(block_));
}

}  // namespace vision::detail
