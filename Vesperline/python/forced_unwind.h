// How every catch-all of the module is written. CPython ends a thread that wakes after the
// interpreter has finalised (a daemon thread) with pthread_exit, wherever it is: inside Python
// code that a call of ours runs (an argument's encode(), a rebound __to_algmtype__), or inside a
// lock that let it wait. glibc then unwinds the thread with abi::__forced_unwind through our
// frames. That is no error of the call: the thread's Python state is already gone, and glibc
// aborts the process when the unwind is caught and not rethrown. So it is rethrown untouched,
// and only real exceptions reach the handler:
//
//     try {
//         ...
//     } VESPERLINE_CATCH_ALL {
//         engine_error_to_python();
//     }
//
// For the same reason no frame that Python code can run under is noexcept: a forced unwind
// that leaves a noexcept function ends the process in std::terminate.
#pragma once

#include <cxxabi.h>

#define VESPERLINE_CATCH_ALL              \
    catch (abi::__forced_unwind&) {       \
        throw;                            \
    }                                     \
    catch (...)
