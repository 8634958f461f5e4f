// Running C++ work without the interpreter lock.
//
// pybind11's gil_scoped_release takes the lock back in a destructor, which is noexcept.
// A Python 3.13 daemon thread that asks for the lock while the interpreter finalises is
// ended with pthread_exit, whose forced unwinding reaching a noexcept frame calls
// std::terminate: the whole process aborts at exit. The lock is therefore taken back here
// in an ordinary function, where that case is caught.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrix::native {

// Takes the interpreter lock back for the thread that released it as `state`. When the
// interpreter is finalising, Python ends the calling thread instead: then the thread
// waits here, lock-free, for the process to end (as later Pythons do themselves), since
// unwinding the frames above would release Python objects without the lock.
void reacquire_interpreter_lock(PyThreadState* state);

// work() with the interpreter lock released; its result or exception once the lock is
// held again. The lock must be held on entry, and work() must not touch Python objects.
template <typename Work>
std::invoke_result_t<Work&> without_interpreter_lock(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        without_interpreter_lock([&] {
            work();
            return true;
        });
    } else {
        std::optional<Result> result;
        std::exception_ptr error;
        PyThreadState* const state = PyEval_SaveThread();
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        reacquire_interpreter_lock(state);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace kestrix::native
