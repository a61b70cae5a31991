// How every catch-all of the module is written. CPython ends a thread that wakes after the
// interpreter has finalised (a daemon thread) with pthread_exit, wherever it is: inside Python
// code that a call of ours runs (an argument's encode(), a rebound __to_algmtype__), or inside a
// lock that let it wait. glibc then unwinds the thread with a forced unwind through our frames.
// That is no error of the call: the thread's Python state is already gone, and glibc aborts the
// process when the unwind is caught and not let go on. So only real exceptions reach the handler:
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

// First, so that the library's own macros (__GLIBCXX__) are defined before they are asked for.
#include <exception>

#if defined(__GLIBCXX__)

#include <cxxabi.h>

// libstdc++ shows the forced unwind as abi::__forced_unwind: rethrown untouched, it goes on.
#define VESPERLINE_CATCH_ALL              \
    catch (abi::__forced_unwind&) {       \
        throw;                            \
    }                                     \
    catch (...)
#define VESPERLINE_CATCH_ALL_TAKES_ANY_VALUE 1

#else

// libc++ (the wheels' runtime) has no such type: its catch (...) takes the forced unwind as a
// foreign exception, and rethrowing that ends in std::terminate. A typed handler never takes a
// foreign exception, and everything the module throws at run time is a std::exception (its
// other throws are in constant expressions, where they stop the build), so that is the
// catch-all here.
#define VESPERLINE_CATCH_ALL catch (const std::exception&)
#define VESPERLINE_CATCH_ALL_TAKES_ANY_VALUE 0

#endif
