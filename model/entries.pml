/* Entry calls (src/facilities/entries.hpp/.cpp).
 *
 * Each owner thread (entry_owner) has its entries numbered in its order of
 * preference. A caller's record (call_record) lives with the entry: every
 * entry of this server has one call at a time (`handle` is called by the
 * listener and by the dispatcher, but only from the dispatcher's bodies and
 * its own steps, which are one at a time), so its FIFO queue holds at most
 * one call, which queue_call asserts.
 *
 * What is one step under the owner's mutex in the code is one atomic step
 * here: an offer (run by the caller, handed over, queued, refused), the
 * owner's look at its queues and the start of its wait, the end of a wait,
 * the caller's end of a body it ran (after_callers_body), end().
 *
 * Bodies that a caller runs (`.run_by_caller()`): an offer that finds the
 * owner waiting with such an entry open closes the wait (run_here: state_
 * from open to caller_runs) and the caller runs the body in its own process;
 * the owner sleeps on. The bodies themselves are the owners' (handler.pml,
 * dispatcher.pml); each caller runs them through its own steps, since a
 * body's pieces are steps of the caller then. A call on such an entry that
 * was queued goes back to its caller when the wait opens or reopens
 * (take_queued, call_record::handed_back), and the caller runs it as if it
 * had found the wait open (run_handed_back): the owner runs only the bodies
 * that callers do not.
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
#define RAN 254     /* a wait that a caller's body ended: the owner makes its next one */
#define OWNER 253   /* user[o]: the owner runs its own steps or a body */

/* The alternatives marked run_by_caller: the dispatcher's `dispatch`, the
 * handler's `handle` and `command`. CALLERS_OFF is the build setting
 * QUARROW_CALLER_RUNS=OFF (callers_run() false): every body runs on its
 * owner, as before. */
#ifndef CALLERS_OFF
#define RUNNABLE(o) ((o) == DISPATCHER -> DISPATCH_BIT : ((o) < 3 -> (HANDLE_BIT | COMMAND_BIT) : 0))
#else
#define RUNNABLE(o) 0
#endif

/* Owner side, all guarded by the owner's mutex in the code. */
bool ended[OWNERS];
bool waiting[OWNERS];         /* state_ == open: open entries take calls */
byte opened[OWNERS];          /* entries open_ in the current wait (bits), until it ends */
byte chosen[OWNERS] = NONE;   /* chosen_: the call accepted during the wait */
bool caller_ran[OWNERS];      /* state_ == renew: a caller's body wakes the owner for its next wait */
/* Ghost, and state_ == caller_runs: who uses the owner's state (its thread's
 * frame, the lists): NONE while it waits, OWNER, or the entry whose body a
 * caller runs. */
byte user[OWNERS] = OWNER;
#define CALLER_RUNNING(o) (user[o] != NONE && user[o] != OWNER)
/* Per entry: its queue and the record of its one call. */
bool queued[ENTRIES];
bool done[ENTRIES];
bool refused[ENTRIES];
bool handed_back[ENTRIES];    /* call_record::handed_back: queued, now the caller's to run */
byte arg[ENTRIES];
/* Ghost: a conditional call on this entry is deciding. */
bool offering[ENTRIES];

/* The dispatcher's timed wait (its only one, retry_interval). `elapsed`:
 * deadline_ has passed; 0.5 s pass at any moment of a wait in which the time
 * can matter (dispatcher.pml), and begin_wait and a caller that reopens the
 * wait count it afresh. Ghost `quiet`: 0.5 s have passed since the last call
 * on the dispatcher and since its wait began; every call clears it. */
bool elapsed;
bool quiet;

hidden byte k;  /* scratch of d_steps only */

/* A call on an open entry now: the owner waits with `e` open. Seeded fault
 * FAULT_RUN_WHEN_CLOSED: a caller runs a body when its entry is open_ with a
 * runner, without looking at state_ (the wait closed by another caller's
 * body, or taken by a hand-over the owner has not yet ended). */
#define OPEN_NOW(e) (waiting[OWNER_OF(e)] && (opened[OWNER_OF(e)] & BIT(e)))
#ifndef FAULT_RUN_WHEN_CLOSED
#define RUNS_HERE(e) (OPEN_NOW(e) && (RUNNABLE(OWNER_OF(e)) & BIT(e)))
#else
#define RUNS_HERE(e) ((opened[OWNER_OF(e)] & BIT(e)) && (RUNNABLE(OWNER_OF(e)) & BIT(e)))
#endif
/* An ordinary call handed to the owner. Seeded fault FAULT_STOP_DURING_BODY:
 * a wait that a caller's body closed still takes a call that the owner runs
 * (a `stop`), and the owner leaves its wait for it. */
#ifndef FAULT_STOP_DURING_BODY
#define HANDS_OVER(e) OPEN_NOW(e)
#else
#define HANDS_OVER(e) ((waiting[OWNER_OF(e)] || CALLER_RUNNING(OWNER_OF(e))) && \
                       (opened[OWNER_OF(e)] & BIT(e)))
#endif

/* The first caller on an open entry takes the wait; nobody else can. */
inline hand_over(e) {
  waiting[OWNER_OF(e)] = false;
  chosen[OWNER_OF(e)] = e
}

/* entry_base::run_here: the wait is closed, the owner sleeps on, and the
 * caller runs the body. Nobody else uses the owner's state now. */
inline run_here(e) {
  assert(user[OWNER_OF(e)] == NONE);
  waiting[OWNER_OF(e)] = false;
  user[OWNER_OF(e)] = e
}

/* A call that comes while no wait can take it. */
inline queue_call(e) {
  assert(!queued[e]);
  /* A conditional call never slips into a queue. */
  assert(!offering[e]);
  queued[e] = true
}

/* entry::call, first half, for an entry that its owner runs: handed over,
 * or queued, or refused at once on an ended owner. */
inline offer_call(e, v) {
  atomic {
    arg[e] = v;
    if
    :: OWNER_OF(e) == DISPATCHER -> quiet = false
    :: else
    fi;
    if
    :: ended[OWNER_OF(e)] -> refused[e] = true; done[e] = true
    :: else ->
       if
       :: HANDS_OVER(e) -> hand_over(e)
       :: else -> queue_call(e)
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

/* entry::call and entry::try_call on an entry that callers may run, first
 * half, in the caller's atomic step: `here` when the caller runs the body
 * (it follows in the same step), else handed over, or (when `queue_if_busy`)
 * queued, or refused (`ok` false). An ended owner refuses. */
inline offer_runnable(e, v, queue_if_busy, ok, here) {
  arg[e] = v;
  ok = true;
  if
  :: OWNER_OF(e) == DISPATCHER -> quiet = false
  :: else
  fi;
  if
  :: ended[OWNER_OF(e)] ->
     ok = false;
     if
     :: queue_if_busy -> refused[e] = true; done[e] = true
     :: else
     fi
  :: !ended[OWNER_OF(e)] && RUNS_HERE(e) -> run_here(e); here = true
  :: !ended[OWNER_OF(e)] && !RUNS_HERE(e) && OPEN_NOW(e) -> hand_over(e)
  :: !ended[OWNER_OF(e)] && !RUNS_HERE(e) && !OPEN_NOW(e) ->
     if
     :: queue_if_busy -> queue_call(e)
     :: else -> ok = false
     fi
  fi;
  if
  :: !ok || here -> arg[e] = 0
  :: else
  fi
}

/* entry::call on an entry that callers may run, second half, for a call
 * that was queued: the caller sleeps until the owner has run the body or
 * end() refused the call (`ok` false), or until the wait that opened took the
 * call and handed it back (`here`: the caller runs the body, and the wait is
 * closed for it already, run_handed_back). */
inline await_runnable(e, ok, here) {
  atomic {
    (done[e] || handed_back[e]) ->
    if
    :: handed_back[e] -> handed_back[e] = false; here = true; ok = true
    :: else -> ok = !refused[e]; done[e] = false; refused[e] = false
    fi;
    arg[e] = 0
  }
}

/* entry_owner::take_queued, with the wait open: the call queued on the most
 * preferred open entry, if any, closes the wait. One on an entry that
 * callers run goes back to its caller (state_ == caller_runs: `user` names the
 * entry; the caller wakes in entry_base::offer and runs it, run_handed_back);
 * one on any other entry is the owner's to run (chosen_). Seeded fault
 * FAULT_OWNER_RUNS_QUEUED, as the code first had it: every queued call is the
 * owner's, also one on an entry that callers run. */
#ifndef FAULT_OWNER_RUNS_QUEUED
#define HANDS_BACK(o, i) (RUNNABLE(o) & (1 << (i)))
#else
#define HANDS_BACK(o, i) false
#endif

inline take_queued(o) {
  d_step {
    k = 0;
    do
    :: k < COUNT(o) && waiting[o] ->
       if
       :: (opened[o] & (1 << k)) && queued[BASE(o) + k] ->
          queued[BASE(o) + k] = false;
          waiting[o] = false;
          if
          :: HANDS_BACK(o, k) -> handed_back[BASE(o) + k] = true; user[o] = BASE(o) + k
          :: else -> chosen[o] = BASE(o) + k
          fi
       :: else
       fi;
       k++
    :: else -> break
    od;
    k = 0
  }
}

/* entry_owner::after_callers_body: the caller has run the body. The wait
 * reopens in place, its limit counted afresh (deadline_ moved, the owner not
 * woken), when the guards, evaluated again by the caller (`now`), open the
 * same entries, and a call queued on an open one meanwhile is then taken at
 * once (take_queued: a `stop` wakes the owner, a `command` goes back to the
 * watcher); otherwise the owner is woken (state_ = renew) to make its next wait.
 * Seeded fault FAULT_NO_GUARDS: the guards are not evaluated again. Seeded
 * fault FAULT_DEADLINE_NOT_MOVED: the deadline stays where the wait began. */
#ifdef FAULT_NO_GUARDS
#define SAME_OPEN_SET(o, now) true
#else
#define SAME_OPEN_SET(o, now) ((now) == opened[o])
#endif
#ifdef FAULT_DEADLINE_NOT_MOVED
#define MOVE_DEADLINE(o) skip
#else
#define MOVE_DEADLINE(o) if :: (o) == DISPATCHER -> elapsed = false :: else fi
#endif

inline after_callers_body(o, now) {
  assert(CALLER_RUNNING(o));
  user[o] = NONE;
  if
  :: SAME_OPEN_SET(o, now) -> waiting[o] = true; MOVE_DEADLINE(o); take_queued(o)
  :: else -> caller_ran[o] = true
  fi
}

/* entry_owner::select over the entries of owner `o` named by `mask`, in
 * order of preference, in two halves. begin_select (wait_for_call:
 * begin_wait, take_queued): the wait opens, and a call queued while the owner
 * was busy closes it at once (take_queued); otherwise the first call on an
 * open entry takes the wait (a caller runs its body, or it is handed over).
 * SELECT_ENDS is the guard of the step that ends the wait
 * (sleep_until_chosen): a call for the owner (chosen_), a caller's body that
 * wakes the owner, or, with `limit` (its deadline passed), the time-out.
 * end_select (end_wait) leaves the accepted entry in `got`, RAN after a
 * caller's body, NONE on time-out. The owner leaves its wait only while no
 * caller runs one of its bodies. */
inline begin_select(o, mask, got) {
  d_step {
    got = NONE;
    opened[o] = mask;
    waiting[o] = true;
    user[o] = NONE;
    if
    :: o == DISPATCHER -> elapsed = false; quiet = false
    :: else
    fi;
    take_queued(o)
  }
}

#define SELECT_ENDS(o, limit) (chosen[o] != NONE || caller_ran[o] || ((limit) && waiting[o]))

inline end_select(o, got) {
  assert(user[o] == NONE);
  if
  :: caller_ran[o] -> got = RAN; caller_ran[o] = false
  :: !caller_ran[o] && chosen[o] != NONE -> got = chosen[o]; chosen[o] = NONE
  :: !caller_ran[o] && chosen[o] == NONE
  fi;
  waiting[o] = false;
  opened[o] = 0;
  user[o] = OWNER
}

/* accept(start): a wait on the owner's first entry alone, no limit. */
inline accept_start(o, got) {
  begin_select(o, 1, got);
  atomic { SELECT_ENDS(o, false) -> end_select(o, got) }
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
