// Memory for what quantile thresholds keep of a whole image between their passes when
// their sample misleads (the kept magnitudes, four bytes a pixel), reused from one call to
// the next.
#pragma once

#include <cstddef>

namespace vision::detail {

// At least `bytes` of uninitialised memory, aligned to 2 MB and in pages of 2 MB where the
// system has them: the first touch of a fresh page costs a fault, and in pages of 4 KB a
// buffer of tens of megabytes pays thousands of them.
//
// Fresh pages also cost the kernel's zeroing: a tenth of a quantile call at 12 MP. So the
// process keeps the buffer last released for the next one, and calls in a row on images
// of a size (a folder of photographs) write over pages already mapped. The pages kept are
// marked free (MADV_FREE): the kernel takes them back when memory runs short, and the
// next writer then faults in fresh ones. Safe to use from several threads.
class ScratchBuffer {
public:
    struct Block {
        void* data;
        std::size_t bytes;
    };

    explicit ScratchBuffer(std::size_t bytes);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    void* data() const { return block_->data; }
    std::size_t size() const { return block_->bytes; }

private:
    Block* block_;
};

}  // namespace vision::detail
