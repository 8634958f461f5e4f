#include "imageio/image_files_messages.hpp"

#include <exception>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace imageio {

namespace {

constexpr int standard_error = 2;

// Held while a redirection affects the whole process, so that two never interleave.
std::mutex process_wide;

// ThreadSanitizer keeps one table of descriptors for the whole process and would take the
// private tables' reuse of the same numbers for races; its builds go the process-wide way,
// which they then test.
#if defined(__SANITIZE_THREAD__)
constexpr bool private_tables = false;
#else
constexpr bool private_tables = true;
#endif

struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Points descriptor 2 at `sink` until destroyed, then back where it was (closed again if
// it was closed).
class Redirection {
public:
    explicit Redirection(int sink) : saved_(::fcntl(standard_error, F_DUPFD_CLOEXEC, 3)) {
        active_ = ::dup2(sink, standard_error) == standard_error;
    }
    Redirection(const Redirection&) = delete;
    Redirection& operator=(const Redirection&) = delete;
    ~Redirection() {
        if (!active_) return;
        if (saved_.fd >= 0)
            ::dup2(saved_.fd, standard_error);
        else
            ::close(standard_error);
    }

private:
    Descriptor saved_;
    bool active_ = false;
};

std::string contents(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
        if (got <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
}

std::string capture_here(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(process_wide, std::defer_lock);
    if (!private_tables || ::unshare(CLONE_FILES) != 0) lock.lock();
    const Descriptor sink(::memfd_create("kestrix-codec-messages", MFD_CLOEXEC));
    if (sink.fd < 0) {
        work();  // nowhere to put the messages: they reach standard error as before
        return {};
    }
    {
        const Redirection redirected(sink.fd);
        work();
    }
    return contents(sink.fd);
}

}  // namespace

std::string capture_messages(const std::function<void()>& work) {
    std::string messages;
    std::exception_ptr failure;
    std::thread([&] {
        try {
            messages = capture_here(work);
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return messages;
}

}  // namespace imageio
