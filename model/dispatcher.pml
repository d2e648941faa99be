/* The dispatcher (src/dispatchers.hpp/.cpp, dispatcher_thread). A body and
 * the start of the next wait are one step, up to the body's own waits for
 * the handlers; with FAULT_SPLIT_TRY_CALL the look and the call of an offer
 * must stay two steps. */

chan pending_sockets = [NC] of { byte };

#ifndef FAULT_SPLIT_TRY_CALL
#define DISPATCHER_STEP atomic
#else
#define DISPATCHER_STEP
#endif

/* find_free_handler: handler 1, then handler 2, by conditional calls; a
 * refused offer leaves the socket with the dispatcher. */
inline find_free_handler(c, ok) {
  try_call(H_HANDLE(0), c, ok);
  if
  :: !ok ->
#ifndef FAULT_OFFER_BY_MOVE
     try_call(H_HANDLE(1), c, ok)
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
inline take(got, c, ok) {
  c = arg[got];
  find_free_handler(c, ok);
  if
  :: !ok -> pending_sockets!c; at[c] = QUEUED
  :: else
  fi;
  finish(got)
}

/* retry_oldest: after a wait with no call, the oldest queued socket is
 * offered once. */
inline retry_oldest(c, ok) {
  pending_sockets?<c>;
  find_free_handler(c, ok);
  if
  :: ok -> pending_sockets?c
  :: else
  fi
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

/* main_loop: dispatch and stop open, with a time limit. A time-out with no
 * socket queued does nothing but end the wait for a moment, so the model
 * lets the wait time out only when one is queued. */
#define QUEUE_WAITS (len(pending_sockets) > 0)
#define DISPATCHER_MASK (DISPATCH_BIT | D_STOP_BIT)

proctype dispatcher() {
  byte got, c;
  bool ok;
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
  :: DISPATCHER_STEP {
       SELECT_ENDS(DISPATCHER, QUEUE_WAITS, got) -> end_select(DISPATCHER, got);
       if
       :: got == D_DISPATCH -> take(got, c, ok)
       :: got == D_STOP ->
          finish(got);
          /* no call is accepted after `stop` */
          end_owner(DISPATCHER);
          break
       :: got == NONE -> retry_oldest(c, ok)
       fi;
       c = 0;
       ok = false;
       begin_select(DISPATCHER, DISPATCHER_MASK, got)
     }
  od;
  atomic {
    got = NONE;
    stop_handlers(ok);
    ok = false;
    thread_ends(DISPATCHER)
  }
}
