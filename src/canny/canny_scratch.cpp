#include "canny/canny_scratch.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace vision::detail {

namespace {

constexpr std::size_t huge_page = std::size_t{1} << 21;

// The buffer kept for the next call. Never destroyed: a call on another thread may still
// release its buffer while the process exits.
struct Spare {
    std::mutex lock;
    void* data = nullptr;
    std::size_t bytes = 0;
};
Spare& spare() {
    static Spare* const kept = new Spare;
    return *kept;
}

}  // namespace

ScratchBuffer::ScratchBuffer(std::size_t bytes)
    : bytes_((std::max(bytes, std::size_t{1}) + huge_page - 1) / huge_page * huge_page) {
    {
        Spare& kept = spare();
        const std::lock_guard guard(kept.lock);
        if (kept.data != nullptr && kept.bytes >= bytes_) {
            data_ = std::exchange(kept.data, nullptr);
            bytes_ = std::exchange(kept.bytes, 0);
            return;
        }
    }
    data_ = std::aligned_alloc(huge_page, bytes_);
    if (data_ == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(data_, bytes_, MADV_HUGEPAGE);  // advice only: failing changes nothing
#endif
}

ScratchBuffer::~ScratchBuffer() {
#ifdef MADV_FREE
    madvise(data_, bytes_, MADV_FREE);  // advice only: without it the pages stay
#endif
    void* unused = data_;
    {
        Spare& kept = spare();
        const std::lock_guard guard(kept.lock);
        if (kept.bytes < bytes_) {
            std::swap(kept.data, unused);
            kept.bytes = bytes_;
        }
    }
    std::free(unused);
}

}  // namespace vision::detail
