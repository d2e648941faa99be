/* The listener: server() in src/server.cpp, and main's wait for the
 * dispatcher (src/main.cpp). What it does between two waits for other
 * threads is one step, but for a `handle` body that it runs within the
 * `dispatch` body it runs (dispatcher.pml): the handler's reopen and the
 * tail are steps of their own. The tail and the dispatcher's reopen are one
 * step: nothing but the dispatcher's own time-out can tell them apart, and
 * it cannot come before the reopen. (With FAULT_LINES_AFTER_ACT the tail's
 * line goes out in a step of its own after them: trace.pml.) */

bool exited;   /* main returned EXIT_SUCCESS */

/* sigint_handler::selector (the lease). A SIGINT that came before it, or
 * before the selector is open, is only traced: the server goes on, and a
 * later SIGINT stops it. */
inline lease_selector() {
  lock_monitor();
  stored = true;
  unlock_monitor()
}

inline release_selector() {
  lock_monitor();
  stored = false;
  unlock_monitor()
}

/* Every accepted socket is closed by a handler or held by the dispatcher's
 * queue or a handler's lists; none is still on its way. */
#define ACCOUNTED(c) ((c) >= NC || at[c] == NOWHERE || at[c] == CLOSED || at[c] == QUEUED || \
                      at[c] == LISTED(0) || at[c] == LISTED(1) || \
                      at[c] == CLOSING(0) || at[c] == CLOSING(1))

/* The end of main: every thread has ended, each after those it waits for
 * (a handler after its watcher, the dispatcher after both handlers), and
 * no socket is lost. */
inline check_exit() {
  assert(HAS_ENDED(HANDLER(0)) && HAS_ENDED(HANDLER(1)));
  assert(HAS_ENDED(WATCHER(0)) && HAS_ENDED(WATCHER(1)));
  assert(end_at[WATCHER(0)] < end_at[HANDLER(0)] && end_at[WATCHER(1)] < end_at[HANDLER(1)]);
  assert(end_at[HANDLER(0)] < end_at[DISPATCHER] && end_at[HANDLER(1)] < end_at[DISPATCHER]);
  assert(ACCOUNTED(0) && ACCOUNTED(1) && ACCOUNTED(2) && ACCOUNTED(3))
}

#if !defined(NO_SIGINT) && !defined(EAGER_SIGINT)
#define SIGINT_MAY_COME (!sigint)
#else
#define SIGINT_MAY_COME false
#endif

/* The listener's select on the listening socket, once the dispatch it ran
 * is over (`phase` 0). An abort in the pipe wins; otherwise a pending
 * connection completes the wait, or the SIGINT comes now, and its abort ends
 * the wait. */
#define LISTENER_WAIT(status) \
  if \
  :: phase == 0 && abort_bytes[LISTEN_SELECTOR] > 0 -> abort_bytes[LISTEN_SELECTOR]--; status = ABORTED \
  :: phase == 0 && abort_bytes[LISTEN_SELECTOR] == 0 && listening && CONNECTION_PENDING -> status = COMPLETED \
  :: phase == 0 && abort_bytes[LISTEN_SELECTOR] == 0 && SIGINT_MAY_COME -> \
     sigint = true; sigint_aborted = true; status = ABORTED \
  fi

#ifndef FAULT_SPLIT_TRY_CALL
#define LISTENER_STEP atomic
#else
#define LISTENER_STEP
#endif

/* The end of a `dispatch` body that the listener ran: the dispatcher's wait
 * reopens, its deadline moved on (no guards: the open set stays). */
inline dispatch_ends(c, ok, here, status) {
  after_callers_body(DISPATCHER, DISPATCHER_MASK);
  c = 0;
  ok = false;
  here = false;
  status = 0
}

proctype listener() {
  byte c, status, took = NONE, phase;
  bool ok, here;
  atomic { call(D_START, 0, ok); assert(ok); ok = false };
  atomic {
    /* The lease comes before the open. */
    lease_selector();
    selector_open[LISTEN_SELECTOR] = true;
    listening = true
  };
  /* accept_loop: accept, then dispatch.call, whose body the listener runs
   * itself when it finds the dispatcher waiting, or when the dispatcher's
   * next wait hands the queued call back (run_handed_back) */
  do
  :: LISTENER_STEP {
       LISTENER_WAIT(status);
       if
       :: status == ABORTED -> break
       :: else
       fi;
       accept_connection(c);
       offer_runnable(D_DISPATCH, c, true, ok, here);
       assert(ok);
       if
       :: !here -> await_runnable(D_DISPATCH, ok, here); assert(ok)
       :: else
       fi;
       if
       :: here ->
          take(c, ok, here, took, BY_LISTENER);
          if
          :: took != NONE -> phase = REOPEN
          :: else -> dispatch_ends(c, ok, here, status)
          fi
       :: else ->
          /* the dispatcher ran it (CALLERS_OFF) */
          c = 0;
          status = 0;
          ok = false
       fi
     }
  :: atomic { phase == REOPEN -> handle_reopen(took, c, BY_LISTENER); phase = TAIL }
  :: atomic {
       phase == TAIL -> handle_tail(took);
#ifndef FAULT_LINES_AFTER_ACT
       took = NONE; phase = 0;
#else
       phase = LINES;
#endif
       /* the tail of `dispatch`, check_pool: pool_lost is left out */
       dispatch_ends(c, ok, here, status)
     }
#ifdef FAULT_LINES_AFTER_ACT
  :: atomic {
       /* the tail's line goes out at the listener's next wait */
       phase == LINES -> last_lines_out(took, BY_LISTENER); took = NONE; phase = 0
     }
#endif
  od;
  atomic {
#ifndef FAULT_CLOSE_BEFORE_RELEASE
    release_selector();
    close_selector(LISTEN_SELECTOR);
#else
    close_selector(LISTEN_SELECTOR);
    release_selector();
#endif
    /* The listening socket closes: connections not accepted are refused. */
    listening = false;
    status = 0;
    call(D_STOP, 0, ok);
    assert(ok);
    /* server() returns: ~sigint_handler ends and joins the monitor */
    detached = true;
    HAS_ENDED(MONITOR);
    /* dispatcher.wait_for_end(), then the destructors join the rest */
    HAS_ENDED(DISPATCHER);
    check_exit();
    exited = true
  }
}
