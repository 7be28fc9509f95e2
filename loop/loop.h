// loop.h - bounded ring queue of item references, with a lock of its own.
//
// The server keeps its two registries, client addresses (ips) and
// connections (conns), in loops. A loop of n slots holds at most n - 1 items:
// one slot always stays empty, so that "full" and "empty" can be told apart
// from head and tail alone. A push onto a full loop never fails; it evicts
// the item at the opposite end and hands it to on_drop, if one is set. A loop
// of one slot holds nothing: a push hands the new item straight to on_drop
// and the loop stays empty.
//
// Thread safety
// -------------
// Every operation below except loop_is_empty() and loop_is_full() takes the
// loop's mutex and holds it from start to end. The mutex is not recursive:
// on_drop and the loop_find() predicate run with it held and must not call
// back into the same loop. The two tests read head and tail without the lock;
// treat their answer as a hint.
//
// Callers that must keep the lock across several steps (admission looks an
// address up, checks limits and registers the connection as one step; the
// reaper finds and removes) take it with loop_lock() and use the *_locked
// variants, which do the same work and expect the caller to hold the mutex.
// Lock order between two loops is the caller's business (server.h).
//
// Ownership
// ---------
// Items are compared by identity and never freed here. Whoever owns them
// decides what a drop means.
#ifndef DOVRA_LOOP_LOOP_H
#define DOVRA_LOOP_LOOP_H

#include <pthread.h>

struct loop {
    pthread_mutex_t mutex;      // guards everything below after loop_init
    int size;                   // slots, at least 1; constant after loop_init
    int head;                   // slot of the front item
    int tail;                   // slot after the back item
    void** items;               // size slots, allocated by loop_init
    void (*on_drop)(void*);     // receives dropped items; may be NULL
};

// Sets up l with size slots (size >= 1) and the drop callback (or NULL).
// Returns 0, or -1 (after a line on stderr) when size is below 1 or the slots
// cannot be allocated; l then needs no loop_free.
int loop_init(loop* l, int size, void (*on_drop)(void*));

// Adds item at the back; on a full loop the front item is dropped first.
// Returns 0.
int loop_push_back(loop* l, void* item);
// Adds item at the front; on a full loop the back item is dropped first.
// Returns 0.
int loop_push_front(loop* l, void* item);

// Removes and returns the front (back) item, or NULL when l is empty.
void* loop_pop_front(loop* l);
void* loop_pop_back(loop* l);

// Removes the frontmost occurrence of item from l. The items behind it move
// one slot towards the front and keep their order. Does nothing when item is
// not in l. on_drop is not called: the caller still owns item.
void loop_remove(loop* l, void* item);

// Returns the first item, from the front, for which pred(item, value) is
// non-zero, or NULL. Items behind the match are not tested; pred is not
// called on an empty loop. pred runs with l->mutex held.
void* loop_find(loop* l, long long value, int (*pred)(void* item, long long value));

// Hands every remaining item, front to back, to on_drop (if set), releases
// the slots and destroys the mutex. l is not used afterwards.
void loop_free(loop* l);

// 1 when l holds no items (holds size - 1 items), else 0. No lock is taken.
int loop_is_empty(const loop* l);
int loop_is_full(const loop* l);

// Number of items in l. Requires l->mutex (loop_lock).
int loop_count_locked(const loop* l);

// Take and release l->mutex for a sequence of *_locked calls.
void loop_lock(loop* l);
void loop_unlock(loop* l);

// The same operations for a caller that holds l->mutex.
int loop_push_back_locked(loop* l, void* item);
int loop_push_front_locked(loop* l, void* item);
void* loop_pop_front_locked(loop* l);
void* loop_pop_back_locked(loop* l);
void loop_remove_locked(loop* l, void* item);
void* loop_find_locked(loop* l, long long value, int (*pred)(void* item, long long value));

#endif
