#include "native/interpreter_lock.hpp"

#include <unistd.h>

namespace kestrix::native {

void reacquire_interpreter_lock(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Only the forced unwinding of the thread's end can leave the C function (caught
        // without naming its type, which has no object). Ending the handler without
        // rethrowing would abort, and rethrowing would run the destructors of the Python
        // objects above without the lock: wait for the process to end instead.
        for (;;) pause();
    }
}

}  // namespace kestrix::native
