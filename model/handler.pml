/* A handler (src/handlers.hpp/.cpp) and the state it shares with its
 * watcher (watch_state in src/watchers.hpp). Each section under
 * watch_state::mutex is one atomic step here: an append, a move to the
 * closing list, a removal, the copy of the lists, a look at `running`, and
 * halt's `running = false` with its abort. A body and the steps that only
 * the handler sees up to its next wait are one step too, since nobody else
 * can tell them apart. */

bool running[2] = true;   /* watch_state::running */
bool stop_taken[2];       /* ghost: handler h has run its `stop` body */

/* Body of `command`: the socket is served when it is listed. A listed
 * client socket gets its one read, its answer and the close; when the
 * client may still be sending, the close shuts the sending side and moves
 * the socket to closing_sockets. A closing socket is drained without
 * blocking and closed when the client has closed its side or its time is
 * up (FIN), or the drain used up the byte budget. */
inline serve(h, c) {
  if
  :: at[c] == LISTED(h) ->
     if
     :: data[c] -> answered[c] = true; data[c] = false
     :: else
     fi;
     if
     :: (arrived[c] & FIN) || !answered[c] -> close_socket(h, c)
     :: else ->
        if
        :: true -> close_socket(h, c)        /* the request was whole */
        :: c < LINGERING -> at[c] = CLOSING(h)   /* the client may still be sending */
        fi
     fi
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

/* The open entries of the main loop: while stalled, `handle` is left out. */
#define HANDLER_MASK ((stalled -> 0 : HANDLE_BIT) | COMMAND_BIT | STOP_BIT | STALLED_BIT)

/* A body and the start of the next wait are one step; the seeded faults
 * that split a body need each of its pieces to be a step of its own. */
#if defined(FAULT_EARLY_COPY) || defined(FAULT_ABORT_OUTSIDE_LOCK)
#define HANDLER_STEP
#else
#define HANDLER_STEP atomic
#endif

proctype handler(byte h) {
  byte got, c;
  bool ok, stalled;
  /* start_up: the watcher's selector is open before `start` returns */
  accept_start(HANDLER(h), got);
  atomic {
    call(W_START(h), 0, ok);
    finish(got);
    ok = false;
    begin_select(HANDLER(h), HANDLER_MASK, got)
  };
  do
  :: HANDLER_STEP {
       SELECT_ENDS(HANDLER(h), false, got) -> end_select(HANDLER(h), got);
       if
       :: got == H_HANDLE(h) ->
          c = arg[got];
#ifndef FAULT_EARLY_COPY
          /* take, then the abort: the next pass waits on the new socket */
          at[c] = LISTED(h);
          finish(got);
          abort(WATCH_SELECTOR(h));
#else
          /* Seeded fault: the watcher is woken before the socket is listed. */
          abort(WATCH_SELECTOR(h));
          at[c] = LISTED(h);
          finish(got);
#endif
          AFTER_BODY(h)
       :: got == H_COMMAND(h) ->
          c = arg[got];
          serve(h, c);
          IN_COMMAND_BODY(h);
          in_command[h] = false;
          finish(got);
          AFTER_BODY(h)
       :: got == H_STOP(h) ->
          /* halt; the handlers are stopped in order */
          assert(h == 0 || stop_taken[0]);
          stop_taken[h] = true;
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
          stalled = (arg[got] != 0);
          finish(got);
          AFTER_BODY(h)
       fi;
       c = 0;
       got = NONE;
       begin_select(HANDLER(h), HANDLER_MASK, got)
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
