/* A handler (src/handlers.hpp/.cpp) and the state it shares with its
 * watcher (watch_state in src/watchers.hpp). Each section under
 * watch_state::mutex is one atomic step here: an append, a move to the
 * closing list, a removal, the copy of the lists, a look at `running`, and
 * halt's `running = false` with its abort. A body that the handler runs and
 * the steps that only the handler sees up to its next wait are one step
 * too, since nobody else can tell them apart.
 *
 * The handler's state (client_sockets, watcher_stalled_) is used by one
 * thread at a time: the handler, or a caller that runs `handle` (the
 * listener or the dispatcher) or `command` (the watcher) while the handler
 * waits; `user` (entries.pml) says which. */

bool running[2] = true;   /* watch_state::running */
bool stop_taken[2];       /* ghost: handler h has run its `stop` body */

/* Body of `command` (handler::serve): a listed client socket gets its one
 * read and its answer, and leaves client_sockets; its connection's end
 * (answer_end) is the body's last step, end_answer. A closing socket is
 * drained without blocking and closed when the client has closed its side
 * or its time is up (FIN), or the drain used up the byte budget. */
inline serve(h, c) {
  if
  :: at[c] == LISTED(h) ->
     if
     :: data[c] -> answered[c] = true; data[c] = false
     :: else
     fi;
     at[c] = ENDING(h)
  :: at[c] == CLOSING(h) ->
     may_arrive(c);
     if
     :: arrived[c] & FIN -> close_socket(h, c)
     :: else ->
        if
        :: data[c] -> close_socket(h, c)     /* the byte budget is used up */
        :: true -> skip                   /* within both budgets: stays listed */
        fi
     fi;
     data[c] = false
  :: else -> skip                         /* not listed here any more */
  fi
}

/* The promise of ending_with: a client that sees the end of its answer (it
 * may connect again at once) finds its handler waiting again, unless that
 * handler is taking another client's socket (a caller runs `handle`), or is
 * woken to make its next wait because its list filled or has room again
 * (only with a full list: no other guard changes meanwhile), or the server
 * stops (the listening socket is closed: no next connection comes). */
#define FINDS_WAIT(h) (!listening || waiting[HANDLER(h)] || user[HANDLER(h)] == H_HANDLE(h) || \
                       caller_ran[HANDLER(h)])

/* The last step of `command` (handler::end_answer, answer_end::make): the
 * client sees the end of its answer: the socket is closed, or, when the
 * client may still be sending, shut down for sending and kept in
 * closing_sockets. `check`: whether FINDS_WAIT is asserted here. */
inline end_answer(h, c, check) {
  if
  :: at[c] == ENDING(h) ->
     assert(!(check) || FINDS_WAIT(h));
     if
     :: (arrived[c] & FIN) || !answered[c] -> close_socket(h, c)
     :: else ->
        if
        :: true -> close_socket(h, c)        /* the request was whole */
        :: c < LINGERING -> at[c] = CLOSING(h)   /* the client may still be sending */
        fi
     fi
  :: else
  fi
}

/* The time budget of lingering sockets is looked at in every `command`
 * body, while the watcher is blocked in the call: any of them may be past
 * its time then, and is closed (handler::close_expired). Seeded fault
 * FAULT_CLOSE_OUTSIDE_COMMAND: looked at after every body instead, once the
 * caller has been released, while the watcher may hold a copy of the lists
 * with that descriptor. */
inline check_time(h, c) {
  if
  :: c < NC && at[c] == CLOSING(h) ->
     if
     :: true -> skip
     :: true -> close_socket(h, c)
     fi
  :: else
  fi
}
#define CHECK_TIMES(h) check_time(h, 0); check_time(h, 1); check_time(h, 2); check_time(h, 3)
#ifdef FAULT_CLOSE_OUTSIDE_COMMAND
#define IN_COMMAND_BODY(h) skip
#define AFTER_BODY(h) CHECK_TIMES(h)
#else
#define IN_COMMAND_BODY(h) CHECK_TIMES(h)
#define AFTER_BODY(h) skip
#endif

/* handler::takes_sockets, the guard of `handle`: its watcher not stalled
 * (watcher_stalled_) and client_sockets not full (serving() holds
 * throughout the main loop here). LIST_CAPACITY stands for
 * Socket_Vector::capacity (1000, which NC connections never reach) unless a
 * run sets it. A caller that runs a body evaluates it again. */
bool watcher_stalled[2];
#ifndef LIST_CAPACITY
#define LIST_CAPACITY 255
#endif
#define LISTED_AT(c, h) (((c) < NC && at[c] == LISTED(h)) -> 1 : 0)
#define LISTED_COUNT(h) (LISTED_AT(0, h) + LISTED_AT(1, h) + LISTED_AT(2, h) + LISTED_AT(3, h))
#define TAKES_SOCKETS(h) (!watcher_stalled[h] && LISTED_COUNT(h) < LIST_CAPACITY)
#define HANDLER_MASK(h) ((TAKES_SOCKETS(h) -> HANDLE_BIT : 0) | COMMAND_BIT | STOP_BIT | STALLED_BIT)

/* Body of `handle` (handler::take): the socket joins client_sockets, which
 * never hold more than their capacity. */
inline take_socket(h, c) {
  assert(LISTED_COUNT(h) < LIST_CAPACITY);
  at[c] = LISTED(h)
}

/* The act of `handle`'s tail (wake_watcher): the abort, so that the
 * watcher's next pass waits on the new socket too. Its line
 * (trace_taken, "Socket consumed by client handler") goes out before the
 * act in a caller's run, after it in the handler's own (trace.pml). */
inline wake_watcher(h) {
  abort(WATCH_SELECTOR(h));
  AFTER_BODY(h)
}

/* The caller's side of `handle` (find_free_handler's conditional call), in
 * the caller's step: when it runs the body (`took` = h), the body follows
 * here, and its reopen and tail are the caller's next two steps
 * (handle_reopen, handle_tail), its carrier `by` (trace.pml); when handed
 * over (CALLERS_OFF), the caller waits for the handler's body. With FAULT_SPLIT_TRY_CALL the look and the
 * call are two steps. */
inline accepted_handle(h, c, ok, here, took, by) {
  if
  :: ok && here ->
     took = h;
     step_begins(h, by);
#ifndef FAULT_EARLY_COPY
     take_socket(h, c)
#else
     /* Seeded fault: the watcher is woken before the socket is listed. */
     abort(WATCH_SELECTOR(h))
#endif
  :: ok && !here -> atomic { done[H_HANDLE(h)] -> done[H_HANDLE(h)] = false; arg[H_HANDLE(h)] = 0 }
  :: else
  fi
}

#ifndef FAULT_SPLIT_TRY_CALL
inline try_handle(h, c, ok, here, took, by) {
  atomic {
    here = false;
    offer_runnable(H_HANDLE(h), c, false, ok, here);
    accepted_handle(h, c, ok, here, took, by)
  }
}
#else
/* Seeded fault: looks whether the owner waits (is_waiting), then calls. */
inline try_handle(h, c, ok, here, took, by) {
  offering[H_HANDLE(h)] = true;
  ok = !ended[HANDLER(h)] && OPEN_NOW(H_HANDLE(h));
  if
  :: ok ->
     atomic {
       here = false;
       offer_runnable(H_HANDLE(h), c, true, ok, here);
       offering[H_HANDLE(h)] = false;
       accepted_handle(h, c, ok, here, took, by)
     }
  :: else -> offering[H_HANDLE(h)] = false
  fi
}
#endif

/* After a `handle` body that the caller ran: the tail's line goes out, the
 * wait reopens with its guards evaluated again, or the owner is woken; then
 * the tail's act. */
inline handle_reopen(h, c, by) {
#ifdef FAULT_EARLY_COPY
  take_socket(h, c);
#endif
  LINES_AT_REOPEN(h, by);
  after_callers_body(HANDLER(h), HANDLER_MASK(h))
}

inline handle_tail(h) {
#ifndef FAULT_EARLY_COPY
  wake_watcher(h)
#else
  skip
#endif
}

/* A body and the start of the next wait are one step; the seeded faults
 * that split a body need each of its pieces to be a step of its own. */
#if defined(FAULT_EARLY_COPY) || defined(FAULT_ABORT_OUTSIDE_LOCK)
#define HANDLER_STEP
#else
#define HANDLER_STEP atomic
#endif

/* Where the owner makes the last step of `command`, before it releases its
 * caller and makes its next wait, the promise is asserted too while callers
 * run: the owner is then never to run that body (a queued `command` goes back
 * to the watcher), and the assertion catches one it runs all the same
 * (seeded fault FAULT_OWNER_RUNS_QUEUED). With CALLERS_OFF the owner runs
 * every body, and the promise is not made. */
#ifndef CALLERS_OFF
#define OWNER_CHECKS_END true
#else
#define OWNER_CHECKS_END false
#endif

/* main_loop. The owner runs the bodies of the calls it takes: `handle` and
 * `command` only with CALLERS_OFF, else their callers run them
 * (dispatcher.pml, watcher.pml), also those that were queued. */
proctype handler(byte h) {
  byte got, c;
  bool ok;
  /* start_up: the watcher's selector is open before `start` returns */
  accept_start(HANDLER(h), got);
  atomic {
    call(W_START(h), 0, ok);
    finish(got);
    ok = false;
    begin_select(HANDLER(h), HANDLER_MASK(h), got)
  };
  do
  :: HANDLER_STEP {
       SELECT_ENDS(HANDLER(h), false) -> end_select(HANDLER(h), got);
       if
       :: got == H_HANDLE(h) ->
          c = arg[got];
#ifndef FAULT_EARLY_COPY
          /* take, the caller released, then the tail: its act, its line */
          take_socket(h, c);
          finish(got);
          wake_watcher(h);
#else
          /* Seeded fault: the watcher is woken before the socket is listed. */
          abort(WATCH_SELECTOR(h));
          take_socket(h, c);
          finish(got);
          AFTER_BODY(h);
#endif
          OWNERS_LINES_OUT(h)
       :: got == H_COMMAND(h) ->
          /* the body and its last step (its act, its line), then the
           * caller released; a socket still listed has lines */
          c = arg[got];
          if
          :: at[c] == LISTED(h) -> OWNERS_LINES_OUT(h)
          :: else
          fi;
          serve(h, c);
          IN_COMMAND_BODY(h);
          end_answer(h, c, OWNER_CHECKS_END);
          in_command[h] = false;
          finish(got);
          AFTER_BODY(h)
       :: got == H_STOP(h) ->
          /* halt; the handlers are stopped in order */
          assert(h == 0 || stop_taken[0]);
          stop_taken[h] = true;
          OWNERS_LINES_OUT(h);   /* "Got command to stop", at the abort */
#ifndef FAULT_ABORT_OUTSIDE_LOCK
          running[h] = false;
          abort(WATCH_SELECTOR(h));
#else
          /* Seeded fault: the abort comes after the mutex is released. */
          running[h] = false;
          abort(WATCH_SELECTOR(h));
#endif
          finish(got);
          /* serve_until_stopped returns; the sockets still listed are left
           * open, and scoped_end ends the entries, so that a late call of
           * the watcher is refused (seeded fault FAULT_NO_END: not ended) */
#ifndef FAULT_NO_END
          end_owner(HANDLER(h));
#endif
          got = NONE;
          break
       :: got == H_STALLED(h) ->
          watcher_stalled[h] = (arg[got] != 0);
          finish(got);
          AFTER_BODY(h)
       :: got == RAN -> skip   /* a caller's body woke it: the next wait */
       fi;
       c = 0;
       got = NONE;
       begin_select(HANDLER(h), HANDLER_MASK(h), got)
     }
  od;
  /* ~watcher joins it */
  atomic {
#ifndef FAULT_DETACHED_WATCHER
    HAS_ENDED(WATCHER(h));
#endif
    thread_ends(HANDLER(h))
  }
}
