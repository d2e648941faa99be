/* Entry calls (src/facilities/entries.hpp/.cpp).
 *
 * Each owner thread (entry_owner) has its entries numbered in its order of
 * preference. A caller's record (call_record) lives with the entry: every
 * entry of this server has exactly one calling thread, so its FIFO queue
 * holds at most one call, which `call` asserts.
 *
 * What is one step under the owner's mutex in the code is one atomic step
 * here: an offer (handed over, queued, refused), the owner's look at its
 * queues and the start of its wait, the end of a wait, end().
 */

#define DISPATCHER 0
#define HANDLER(h) (1 + (h))
#define WATCHER(h) (3 + (h))
#define OWNERS 5

/* dispatcher_thread */
#define D_START 0
#define D_DISPATCH 1
#define D_STOP 2
#define DISPATCH_BIT 2
#define D_STOP_BIT 4
/* handler h: start, handle, command, stop, watch_stalled; their bits */
#define H_BASE(h) (3 + 5 * (h))
#define H_START(h) (H_BASE(h) + 0)
#define H_HANDLE(h) (H_BASE(h) + 1)
#define H_COMMAND(h) (H_BASE(h) + 2)
#define H_STOP(h) (H_BASE(h) + 3)
#define H_STALLED(h) (H_BASE(h) + 4)
#define HANDLE_BIT 2
#define COMMAND_BIT 4
#define STOP_BIT 8
#define STALLED_BIT 16
/* watcher h: start */
#define W_START(h) (13 + (h))
#define ENTRIES 15

#define OWNER_OF(e) ((e) < 3 -> DISPATCHER : ((e) < 13 -> HANDLER(((e) - 3) / 5) : WATCHER((e) - 13)))
#define BASE(o) ((o) == DISPATCHER -> 0 : ((o) < 3 -> H_BASE((o) - 1) : W_START((o) - 3)))
#define COUNT(o) ((o) == DISPATCHER -> 3 : ((o) < 3 -> 5 : 1))
/* An entry's bit in its owner's masks: the bit of its place in the order. */
#define BIT(e) (1 << ((e) - BASE(OWNER_OF(e))))

#define NONE 255

/* Owner side, all guarded by the owner's mutex in the code. */
bool ended[OWNERS];
bool waiting[OWNERS];
byte opened[OWNERS];          /* entries open in the current wait (bits) */
byte chosen[OWNERS] = NONE;   /* the call accepted during the wait */
/* Per entry: its queue and its one caller's record. */
bool queued[ENTRIES];
bool done[ENTRIES];
bool refused[ENTRIES];
byte arg[ENTRIES];
/* Ghost: a conditional call on this entry is deciding. */
bool offering[ENTRIES];

hidden byte k;  /* scratch of d_steps only */

/* The first caller on an open entry takes the wait; nobody else can. */
inline hand_over(e) {
  waiting[OWNER_OF(e)] = false;
  opened[OWNER_OF(e)] = 0;
  chosen[OWNER_OF(e)] = e
}

/* entry::call, first half: handed over, or queued, or refused at once on
 * an ended owner. */
inline offer_call(e, v) {
  atomic {
    arg[e] = v;
    if
    :: ended[OWNER_OF(e)] -> refused[e] = true; done[e] = true
    :: else ->
       if
       :: waiting[OWNER_OF(e)] && (opened[OWNER_OF(e)] & BIT(e)) -> hand_over(e)
       :: else ->
          assert(!queued[e]);
          /* A conditional call never slips into a queue. */
          assert(!offering[e]);
          queued[e] = true
       fi
    fi
  }
}

/* entry::call, second half: the caller sleeps until the body has run or
 * end() refused the call; `ok` is false when refused (entry_error). */
inline await_call(e, ok) {
  atomic { done[e] -> ok = !refused[e]; done[e] = false; refused[e] = false; arg[e] = 0 }
}

inline call(e, v, ok) {
  offer_call(e, v);
  await_call(e, ok)
}

/* entry::try_call: test and acceptance are one step; when accepted, the
 * caller waits only for the body. */
#ifndef FAULT_SPLIT_TRY_CALL
inline try_call(e, v, ok) {
  atomic {
    if
    :: !ended[OWNER_OF(e)] && waiting[OWNER_OF(e)] && (opened[OWNER_OF(e)] & BIT(e)) ->
       arg[e] = v; hand_over(e); ok = true
    :: else -> ok = false
    fi
  }
  if
  :: ok -> atomic { done[e] -> done[e] = false; arg[e] = 0 }
  :: else
  fi
}
#else
/* Seeded fault: looks whether the owner waits (is_waiting), then calls. */
inline try_call(e, v, ok) {
  offering[e] = true;
  ok = !ended[OWNER_OF(e)] && waiting[OWNER_OF(e)] && (opened[OWNER_OF(e)] & BIT(e));
  if
  :: ok -> call(e, v, ok)
  :: else
  fi;
  offering[e] = false
}
#endif

/* entry_owner::select over the entries of owner `o` named by `mask`, in
 * order of preference, in two halves. begin_select: calls queued while the
 * owner was busy go first, the most preferred entry first (`got` names it);
 * otherwise the owner waits, and the first call on an open entry is handed
 * over. SELECT_ENDS is the guard of the step that ends the wait: a queued
 * call taken, a call handed over, or, with `limit`, the time-out, which may
 * come at any moment. end_select leaves the accepted entry in `got`, NONE
 * on time-out. */
inline begin_select(o, mask, got) {
  d_step {
    got = NONE;
    k = 0;
    do
    :: k < COUNT(o) && got == NONE ->
       if
       :: (mask & (1 << k)) && queued[BASE(o) + k] -> queued[BASE(o) + k] = false; got = BASE(o) + k
       :: else
       fi;
       k++
    :: else -> break
    od;
    if
    :: got == NONE -> opened[o] = mask; waiting[o] = true
    :: else
    fi;
    k = 0
  }
}

#define SELECT_ENDS(o, limit, got) (got != NONE || chosen[o] != NONE || ((limit) && waiting[o]))

inline end_select(o, got) {
  if
  :: got != NONE
  :: got == NONE && chosen[o] != NONE -> got = chosen[o]; chosen[o] = NONE
  :: got == NONE && chosen[o] == NONE -> waiting[o] = false; opened[o] = 0
  fi
}

/* accept(start): a wait on the owner's first entry alone, no limit. */
inline accept_start(o, got) {
  begin_select(o, 1, got);
  atomic { SELECT_ENDS(o, false, got) -> end_select(o, got) }
}

/* The body has run: its caller goes on. */
#define finish(e) done[e] = true

/* entry_owner::end: queued calls and every later call are refused. */
inline end_owner(o) {
  d_step {
    ended[o] = true;
    k = BASE(o);
    do
    :: k < BASE(o) + COUNT(o) ->
       if
       :: queued[k] -> queued[k] = false; refused[k] = true; done[k] = true
       :: else
       fi;
       k++
    :: else -> break
    od;
    k = 0
  }
}
