// stack.h - how much of its stack the calling thread has touched, and
// giving back the pages below the current frame.
//
// Every server thread runs on a small fixed stack (server/server.cpp), and
// nothing but a measurement keeps the deepest path within it. A test build
// reports what each connection thread used at its end, so a test can run
// the deepest paths on a small-stack build and read the figure.
//
// Any thread; no state.
#ifndef DOVRA_SUPPORT_STACK_H
#define DOVRA_SUPPORT_STACK_H

#include <stddef.h>

// The bytes between the top of the calling thread's stack and the deepest
// byte written on it so far, found by scanning up from the bottom for the
// first byte that is not zero (a new thread's stack comes zero-filled; a
// reused one keeps the mark of the threads before it, so the figure is a
// high-water mark over them). Static TLS, which the C library carves out of
// the same allocation, counts as used. *size, when not null, gets the
// stack's size. Returns 0 when the stack cannot be found.
size_t stack_used(size_t* size);

// Hands the pages of the calling thread's stack below the caller's frame
// (less a page or two that the call itself needs) back to the kernel: a
// deep call that has returned leaves nothing resident behind. They come
// back zero-filled when the stack grows there again, so this also wipes
// the mark that stack_used reads. One madvise; does nothing when the
// stack cannot be found.
void stack_release_below();

#endif
