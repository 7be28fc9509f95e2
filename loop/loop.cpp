// loop.cpp - the ring queue (see loop.h for the capacity rule and locking).
//
// Indices move modulo size; size is added before 1 is subtracted so that the
// left operand of % never goes negative. head and tail are written under the
// mutex with relaxed atomic stores so that loop_is_empty()/loop_is_full(),
// which read them without the lock, are not data races.
#include "loop/loop.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Relaxed order makes each index load whole but orders nothing else, so a value read without the
// lock says nothing about what the slots hold.
int get_head(const loop* l) { return __atomic_load_n(&l->head, __ATOMIC_RELAXED); }
int get_tail(const loop* l) { return __atomic_load_n(&l->tail, __ATOMIC_RELAXED); }
void set_head(loop* l, int v) { __atomic_store_n(&l->head, v, __ATOMIC_RELAXED); }
void set_tail(loop* l, int v) { __atomic_store_n(&l->tail, v, __ATOMIC_RELAXED); }

int next(const loop* l, int i) { return (i + 1) % l->size; }
int prev(const loop* l, int i) { return (l->size + i - 1) % l->size; }

// A loop of one slot can hold nothing; the slot at head is never filled, so
// the general drop rule would hand on_drop an unset slot. Drop the newcomer.
bool drop_into_empty_loop(loop* l, void* item)
{
    if (l->size != 1)
        return false;
    if (l->on_drop)
        l->on_drop(item);
    return true;
}

}  // namespace

int loop_init(loop* l, int size, void (*on_drop)(void*))
{
    if (size < 1) {
        fprintf(stderr, "loop_init: slot count %d below 1\n", size);
        return -1;
    }
    l->size = size;
    l->tail = 0;
    l->head = 0;
    l->on_drop = on_drop;
    // The slots start unset. Only those from head up to, but not including, tail hold items, so
    // nothing outside that range may be read.
    l->items = static_cast<void**>(malloc(sizeof(void*) * (size_t)size));
    if (l->items == NULL) {
        fprintf(stderr, "failed when malloc items for loop %s\n", strerror(errno));
        return -1;
    }
    // Created last, so the failure returns above leave no mutex to destroy.
    pthread_mutex_init(&l->mutex, NULL);
    return 0;
}

void loop_lock(loop* l) { pthread_mutex_lock(&l->mutex); }
void loop_unlock(loop* l) { pthread_mutex_unlock(&l->mutex); }

int loop_push_back_locked(loop* l, void* item)
{
    // Must precede the full test: with one slot, next(tail) equals head even when the loop is
    // empty.
    if (drop_into_empty_loop(l, item))
        return 0;
    int head = l->head;
    // With 4 slots, head 0 and tail 3, next(3) is 0: three items are held and the loop is full.
    if (next(l, l->tail) == head) {
        if (l->on_drop)
            l->on_drop(l->items[head]);
        // Head moves on before tail does; otherwise tail would land on head and the full loop
        // would read as empty.
        set_head(l, next(l, head));
    }
    l->items[l->tail] = item;
    set_tail(l, next(l, l->tail));
    return 0;
}

int loop_push_front_locked(loop* l, void* item)
{
    if (drop_into_empty_loop(l, item))
        return 0;
    // With 4 slots, head 0 and tail 3, tail steps back to 2 and the item there is dropped. The new
    // item then goes into slot 3, which becomes head, and slot 2 is the one left empty.
    if (prev(l, l->head) == l->tail) {
        set_tail(l, prev(l, l->tail));
        assert(l->tail >= 0 && "indices stay in range");
        if (l->on_drop)
            l->on_drop(l->items[l->tail]);
    }
    set_head(l, prev(l, l->head));
    assert(l->head >= 0 && "indices stay in range");
    l->items[l->head] = item;
    return 0;
}

void* loop_pop_front_locked(loop* l)
{
    if (l->head == l->tail)
        return NULL;
    void* item = l->items[l->head];
    set_head(l, next(l, l->head));
    assert(l->head < l->size && "indices stay in range");
    return item;
}

void* loop_pop_back_locked(loop* l)
{
    if (l->head == l->tail)
        return NULL;
    // Tail is one past the back item, so it steps back before the read; from 0 it wraps to the
    // last slot.
    set_tail(l, prev(l, l->tail));
    assert(l->tail >= 0 && "indices stay in range");
    return l->items[l->tail];
}

void loop_remove_locked(loop* l, void* item)
{
    int i = l->head;
    while (i != l->tail && l->items[i] != item)
        i = next(l, i);
    if (i == l->tail)
        return;
    // Tail moves back first so that the shift stops at the new tail, its last copy reading the old
    // back slot. With 5 slots, head 3 and tail 1 holding A, B, C, removing A sets tail to 0,
    // copies B into slot 3 and C into slot 4.
    set_tail(l, prev(l, l->tail));
    assert(l->tail >= 0 && "indices stay in range");
    while (i != l->tail) {
        l->items[i] = l->items[next(l, i)];
        i = next(l, i);
    }
}

void* loop_find_locked(loop* l, long long value, int (*pred)(void* item, long long value))
{
    for (int i = l->head; i != l->tail; i = next(l, i)) {
        if (pred(l->items[i], value))
            return l->items[i];
    }
    return NULL;
}

int loop_count_locked(const loop* l)
{
    // Adding size covers a wrapped loop: 5 slots, head 3 and tail 1 give (1 - 3 + 5) % 5 = 3.
    return (l->tail - l->head + l->size) % l->size;
}

int loop_push_back(loop* l, void* item)
{
    loop_lock(l);
    int r = loop_push_back_locked(l, item);
    loop_unlock(l);
    return r;
}

int loop_push_front(loop* l, void* item)
{
    loop_lock(l);
    int r = loop_push_front_locked(l, item);
    loop_unlock(l);
    return r;
}

void* loop_pop_front(loop* l)
{
    loop_lock(l);
    void* item = loop_pop_front_locked(l);
    loop_unlock(l);
    return item;
}

void* loop_pop_back(loop* l)
{
    loop_lock(l);
    void* item = loop_pop_back_locked(l);
    loop_unlock(l);
    return item;
}

void loop_remove(loop* l, void* item)
{
    loop_lock(l);
    loop_remove_locked(l, item);
    loop_unlock(l);
}

void* loop_find(loop* l, long long value, int (*pred)(void* item, long long value))
{
    loop_lock(l);
    void* item = loop_find_locked(l, value, pred);
    // From here another thread may remove the item; a caller that needs it to stay queued holds
    // the lock around loop_find_locked instead.
    loop_unlock(l);
    return item;
}

void loop_free(loop* l)
{
    loop_lock(l);
    if (l->on_drop) {
        for (int i = l->head; i != l->tail; i = next(l, i))
            l->on_drop(l->items[i]);
    }
    free(l->items);
    l->items = NULL;
    // Unlocked first because destroying a locked mutex is undefined.
    loop_unlock(l);
    pthread_mutex_destroy(&l->mutex);
}

int loop_is_empty(const loop* l)
{
    return get_head(l) == get_tail(l) ? 1 : 0;
}

int loop_is_full(const loop* l)
{
    // In a one-slot loop this is 1, and so is loop_is_empty().
    return (get_tail(l) + 1) % l->size == get_head(l) ? 1 : 0;
}
