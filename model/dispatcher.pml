/* The dispatcher (src/dispatchers.hpp/.cpp, dispatcher_thread). A body and
 * the start of the next wait are one step, up to the body's own waits for
 * the handlers; with FAULT_SPLIT_TRY_CALL the look and the call of an offer
 * must stay two steps.
 *
 * The body of `dispatch` (take) is run by the listener (server.pml): when it
 * finds the dispatcher waiting, and when the dispatcher's next wait hands
 * back a call that came while it was busy (in its idle retry); by the
 * dispatcher only with CALLERS_OFF (or, a queued one, with the seeded fault
 * FAULT_OWNER_RUNS_QUEUED). Whoever runs it runs the `handle` body of the
 * handler that takes the socket too, and then, as two steps of its own, that
 * handler's reopen (handle_reopen) and the tail (handle_tail); `took` names
 * that handler meanwhile. With FAULT_LINES_AFTER_ACT the tail's line goes out
 * in a third step, at the caller's next wait (trace.pml). */

chan pending_sockets = [NC] of { byte };

#ifndef FAULT_SPLIT_TRY_CALL
#define DISPATCHER_STEP atomic
#else
#define DISPATCHER_STEP
#endif

/* The steps of a process that runs a body of another thread: `phase`. */
#define REOPEN 1   /* the body has run: the wait reopens, or its owner is woken */
#define TAIL 2     /* then the tail (or the last step) */
#define LINES 3    /* with FAULT_LINES_AFTER_ACT: then their line (trace.pml) */

/* find_free_handler: handler 1, then handler 2, by conditional calls; a
 * refused offer leaves the socket with the dispatcher. */
inline find_free_handler(c, ok, here, took, by) {
  try_handle(0, c, ok, here, took, by);
  if
  :: !ok ->
#ifndef FAULT_OFFER_BY_MOVE
     try_handle(1, c, ok, here, took, by)
#else
     /* Seeded fault: the socket was offered as a temporary, and a refused
      * temporary is dropped. */
     at[c] = DROPPED;
     ok = true
#endif
  :: else
  fi
}

/* Body of `dispatch`: take. */
inline take(c, ok, here, took, by) {
  find_free_handler(c, ok, here, took, by);
  if
  :: !ok -> pending_sockets!c; at[c] = QUEUED
  :: else
  fi
}

/* main_loop: dispatch and stop open, with a time limit. */
#define DISPATCHER_MASK (DISPATCH_BIT | D_STOP_BIT)

/* What the dispatcher does once a body it ran is over (the caller of a
 * `dispatch` it took released; a socket a handler took in the retry
 * removed), then its next wait. */
inline dispatcher_next(got, c, ok, here) {
  if
  :: got == D_DISPATCH -> finish(got)
  :: got == NONE && ok -> pending_sockets?c   /* "Handled undispatched client" */
  :: else
  fi;
  c = 0;
  ok = false;
  here = false;
  begin_select(DISPATCHER, DISPATCHER_MASK, got)
}

/* stop_handlers: handler 1, then handler 2, each call waiting for its
 * `stop` to be accepted and run; a refused stop is passed over. Then
 * wait_for_end of each. */
inline stop_handlers(ok) {
#ifndef FAULT_STOP_ORDER
  call(H_STOP(0), 0, ok);
  call(H_STOP(1), 0, ok);
#else
  /* Seeded fault: handler 2 is told before handler 1 has taken its stop. */
  offer_call(H_STOP(0), 0);
  call(H_STOP(1), 0, ok);
  await_call(H_STOP(0), ok);
#endif
  HAS_ENDED(HANDLER(0));
  HAS_ENDED(HANDLER(1))
}

/* The time of the timed wait: 0.5 s may pass at any moment of a wait while a
 * socket is queued (a time-out with an empty queue only leaves the wait for a
 * moment, so the model leaves it out); the wait times out once its deadline
 * has passed. A caller that reopens the wait moves the deadline on
 * (after_callers_body), so a stream of calls never lets it pass. */
#define QUEUE_WAITS (len(pending_sockets) > 0)

proctype dispatcher() {
  byte got, c, took = NONE, phase;
  bool ok, here;
  accept_start(DISPATCHER, got);
  atomic {
    /* give_ids */
    call(H_START(0), 1, ok);
    call(H_START(1), 2, ok);
    finish(got);
    ok = false;
    begin_select(DISPATCHER, DISPATCHER_MASK, got)
  };
  do
  :: atomic { phase == 0 && waiting[DISPATCHER] && QUEUE_WAITS && !elapsed -> elapsed = true; quiet = true }
  :: DISPATCHER_STEP {
       phase == 0 && SELECT_ENDS(DISPATCHER, elapsed) -> end_select(DISPATCHER, got);
       if
       :: got == D_DISPATCH -> c = arg[got]; take(c, ok, here, took, BY_DISPATCHER)
       :: got == D_STOP ->
          finish(got);
          /* no call is accepted after `stop` */
          end_owner(DISPATCHER);
          break
       :: got == NONE ->
          /* retry_oldest, after 0.5 s without a call: the oldest queued
           * socket is offered once */
          assert(quiet);
          if
          :: len(pending_sockets) > 0 ->
             pending_sockets?<c>;
             find_free_handler(c, ok, here, took, BY_DISPATCHER)
          :: else
          fi
       :: got == RAN
       fi;
       if
       :: took != NONE -> phase = REOPEN
       :: else -> dispatcher_next(got, c, ok, here)
       fi
     }
  :: atomic { phase == REOPEN -> handle_reopen(took, c, BY_DISPATCHER); phase = TAIL }
#ifndef FAULT_LINES_AFTER_ACT
  :: atomic {
       phase == TAIL -> handle_tail(took); took = NONE; phase = 0;
       /* the tail of `dispatch`, check_pool: pool_lost is left out */
       dispatcher_next(got, c, ok, here)
     }
#else
  :: atomic { phase == TAIL -> handle_tail(took); phase = LINES }
  :: atomic {
       /* the tail's line goes out at the next wait */
       phase == LINES -> last_lines_out(took, BY_DISPATCHER); took = NONE; phase = 0;
       dispatcher_next(got, c, ok, here)
     }
#endif
  od;
  atomic {
    got = NONE;
    c = 0;
    stop_handlers(ok);
    ok = false;
    thread_ends(DISPATCHER)
  }
}
