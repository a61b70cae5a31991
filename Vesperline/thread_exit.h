// The ends of threads against the end of the process: when a thread that ran an engine operation
// ends, and when the process exits with such threads still running (CPython ends daemon threads
// that wake after finalisation with pthread_exit, at any moment of the exit).
//
// A thread's OpenSSL state must never be freed while OpenSSL tears itself down: that teardown
// frees every thread's state without a lock, assuming no other thread is left, and the same
// lists would be freed twice. So the teardown, and the end of every thread that ran an engine
// operation, each happen whole under one lifecycle lock:
// - a thread ends its own OpenSSL state (OPENSSL_thread_stop, which leaves OpenSSL's thread
//   destructor nothing to do) and what it kept, under the lock, while OpenSSL is there;
// - the module's exit step takes the same lock, drops what is kept, and on OpenSSL 3 runs
//   OpenSSL's teardown itself (see thread_exit.cpp for the order of the exit handlers);
// - a thread that ends after that calls nothing of OpenSSL, whose teardown also deleted the
//   thread keys its destructor hangs from. On OpenSSL 4, which tears down only from its library
//   destructor, after the module's, and only when a program asked for it, a thread that ends
//   after the module's destructor waits for the process to go instead.
// No thread waits on an exit step that has yet to come, so a thread joined during the exit (by a
// later exit handler or a static destructor) always ends.
//
// Nor may OpenSSL be torn down under a call that is still inside it. Where the interpreter does
// not wait for a call before it finalises (work done detached from a free-threaded one), the
// call runs as WorkTheExitWaitsFor: the exit step waits until no thread is inside such work, and
// a thread that would begin or go on with it after the exit step began waits for the process to
// end instead. The cost on each call is one store to a line of the thread's own and one load of
// a line that changes once.
#pragma once

namespace vesperline {

// Makes sure the calling thread has its guard. Every engine operation calls it before its first
// OpenSSL call (the error-queue scope does).
void enter_engine_thread() noexcept;

// True once the module's exit step has run: nothing may call OpenSSL any more.
bool openssl_cleanup_began() noexcept;

// For what a thread keeps: runs `drop(what)` (which may free through OpenSSL) when the thread
// ends, under the lifecycle lock, unless the exit step has run. Returns false when it did not
// run `drop`.
bool end_thread_kept_state(void (*drop)(void*), void* what) noexcept;

// Engine work the exit step waits for. The constructor never returns once the exit step has
// begun. Nests.
class WorkTheExitWaitsFor {
public:
    WorkTheExitWaitsFor() noexcept;
    ~WorkTheExitWaitsFor();
    WorkTheExitWaitsFor(const WorkTheExitWaitsFor&) = delete;
    WorkTheExitWaitsFor& operator=(const WorkTheExitWaitsFor&) = delete;
};

// A stretch of such work that calls nothing of OpenSSL and may wait for good (a read from a FIFO,
// attaching to an interpreter again): the exit step does not wait for it. The destructor never
// returns once the exit step has begun. Nothing outside such work.
class AwayFromOpenSsl {
public:
    AwayFromOpenSsl() noexcept;
    ~AwayFromOpenSsl();
    AwayFromOpenSsl(const AwayFromOpenSsl&) = delete;
    AwayFromOpenSsl& operator=(const AwayFromOpenSsl&) = delete;

private:
    bool away_;
};

// For a thread that is never to go on with what it was doing (it would attach again to an
// interpreter that is finalising): it waits for the process to end, and the exit step does not
// wait for its work.
[[noreturn]] void stay_until_the_process_ends() noexcept;

}  // namespace vesperline
