#include "native/interpreter_lock.hpp"

#include <unistd.h>

namespace kestrix::native {

void reacquire_interpreter_lock(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Ending the handler without rethrowing would abort, and rethrowing would run the
        // destructors of the Python objects above without the lock: wait for the exit.
        for (;;) pause();
    }
}

}  // namespace kestrix::native
