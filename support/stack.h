// stack.h - how much of its stack the calling thread has touched.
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

#endif
