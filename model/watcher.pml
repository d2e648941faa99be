/* A watcher (src/watchers.hpp/.cpp). One pass: copy the handler's lists
 * under the mutex, wait on them, then: aborted and still running, the next
 * pass; aborted and stopped, close the selector and end ("exit watcher");
 * a socket ready, `command` with the highest one. A refused call (the
 * handler has ended) ends it at once.
 *
 * What the watcher does from the end of one wait for another thread to the
 * start of the next is one step: the look at `running`, the call, the copy
 * for the next pass. Only an abort after the handler's halt, which the
 * design rules out, could fall between the look and the close. A `command`
 * whose body the watcher runs itself is two steps: the offer with the body
 * (or, for a call that was queued, the wake when the handler's wait hands it
 * back, with the body), then the reopen of the handler's wait with the last
 * step and the copy for the next pass. (With FAULT_LINES_AFTER_ACT the last
 * step's line goes out in a third step, at the next pass's wait: trace.pml.)
 *
 * A wait may fail for want of memory (at most ENOMEM_FAILS times in all):
 * see stall. */

#ifndef ENOMEM_FAILS
#define ENOMEM_FAILS 0
#endif
byte enomem_left = ENOMEM_FAILS;

#define STOPPED 4   /* aborted, and `running` was false */

/* The wait on `set`: `found` runs when it completes. */
#define WATCHER_WAIT(h, set, status, found) \
  WAIT(WATCH_SELECTOR(h), ANY_MAY_BE_READY(set), status, found); \
  if \
  :: status == ABORTED && !running[h] -> status = STOPPED \
  :: else \
  fi

/* The body of `command` that the watcher runs, for the handler. On a socket
 * still listed it answers, and its lines go out at the answer's first send
 * (trace.pml); a lingering socket's drain has none. */
inline run_command(h, c) {
  if
  :: at[c] == LISTED(h) -> step_begins(h, BY_WATCHER); lines_out(h, BY_WATCHER)
  :: else
  fi;
  serve(h, c);
  IN_COMMAND_BODY(h)
}

/* `command` (an ordinary call) with `ready`: when the watcher finds its
 * handler waiting with `command` open it runs the body itself (`here`): the
 * body follows in this step, while the handler sleeps on; the reopen and the
 * last step are the watcher's next step. Otherwise the call is queued (the
 * handler's wait hands it back when it opens or reopens, and the watcher
 * runs it then), or with
 * CALLERS_OFF handed over or queued (the handler runs it), or refused (`ok`
 * false: the handler has ended). */
inline offer_command(h, ready, ok, here) {
  in_command[h] = true;
  here = false;
  offer_runnable(H_COMMAND(h), ready, true, ok, here);
  if
  :: here -> run_command(h, ready)
  :: else
  fi
}

/* `command` with the highest ready socket. */
inline command_highest(h, set, ready, ok, here) {
  pick_ready(set, ready);
  offer_command(h, ready, ok, here)
}

/* After a wait that failed: watch_stalled(true), then after each pause a
 * look at `running` (stopped: the watcher ends) and a look that does not
 * sleep (socket_selector::can_wait); once that works, watch_stalled(false)
 * comes before the next pass sleeps. Seeded fault FAULT_STALL_RETRY_SLEEPS,
 * as the code first had it: the retry is the wait itself, and
 * watch_stalled(false) comes only when it returns, which with nothing listed
 * and `handle` closed is never. `ok` is false when the handler has ended. */
inline stall(h, set, status, ready, ok, here) {
  call(H_STALLED(h), 1, ok);
  do
  :: !ok -> break
  :: else ->
     if
     :: !running[h] -> status = STOPPED; break
     :: else
     fi;
     if
     :: enomem_left > 0 -> enomem_left--
#ifndef FAULT_STALL_RETRY_SLEEPS
     :: true ->
        call(H_STALLED(h), 0, ok);
        status = 0;   /* the next pass */
        break
#else
     :: WATCHER_WAIT(h, set, status, pick_ready(set, ready)) ->
        call(H_STALLED(h), 0, ok);
        if
        :: ok && status == COMPLETED -> offer_command(h, ready, ok, here)
        :: else
        fi;
        break
#endif
     fi
  od
}

/* The last step of `command` when the watcher ran the body: after the wait
 * has reopened (seeded fault FAULT_END_BEFORE_REOPEN: before, within the
 * body, as a step that the owner makes before it releases its caller). */
#ifndef FAULT_END_BEFORE_REOPEN
#define END_AT_REOPEN(h, c) skip
#define END_AFTER_REOPEN(h, c) end_answer(h, c, true)
#else
#define END_AT_REOPEN(h, c) end_answer(h, c, true)
#define END_AFTER_REOPEN(h, c) skip
#endif

proctype watcher(byte h) {
  byte got, set, status, ready, phase;
  bool ok = true, here;
  accept_start(WATCHER(h), got);
  d_step { selector_open[WATCH_SELECTOR(h)] = true; finish(got); got = NONE; set = LISTED_SET(h) };
  do
  :: atomic {
       phase == 0 ->
       if
       :: enomem_left > 0 -> enomem_left--; stall(h, set, status, ready, ok, here)
       :: WATCHER_WAIT(h, set, status, command_highest(h, set, ready, ok, here))
       fi;
       if
       :: !ok -> status = 0; break          /* refused: the handler has ended */
       :: else
       fi;
       if
       :: status == STOPPED -> break
       :: status == COMPLETED && here -> phase = REOPEN
       :: status == COMPLETED && !here ->
          /* queued, or handed over (CALLERS_OFF) */
          await_runnable(H_COMMAND(h), ok, here);
          if
          :: !ok -> break                   /* refused: the handler has ended */
          :: here ->
             /* handed back (run_handed_back): the body runs here */
             run_command(h, ready);
             phase = REOPEN
          :: else
          fi
       :: else -> skip                      /* aborted: "Watch loop end" */
       fi;
       if
       :: phase == 0 ->
          /* the next pass */
          status = 0;
          ready = 0;
          set = LISTED_SET(h)
       :: else
       fi
     }
  :: atomic {
       /* The reopen, then the last step. One step: the last step ends a
        * connection that no other thread can see (its socket is in neither
        * list), so any step of another thread between the two could as well
        * come after both; only FINDS_WAIT tells the order. */
       phase == REOPEN ->
       END_AT_REOPEN(h, ready);
       LINES_AT_REOPEN(h, BY_WATCHER);
       after_callers_body(HANDLER(h), HANDLER_MASK(h));
       END_AFTER_REOPEN(h, ready);
       in_command[h] = false;
       here = false;
#ifndef FAULT_LINES_AFTER_ACT
       phase = 0;
       /* the next pass */
       status = 0;
       ready = 0;
       set = LISTED_SET(h)
#else
       phase = LINES
#endif
     }
#ifdef FAULT_LINES_AFTER_ACT
  :: atomic {
       /* the last step's line goes out at the next pass's wait */
       phase == LINES -> last_lines_out(h, BY_WATCHER); phase = 0;
       status = 0;
       ready = 0;
       set = LISTED_SET(h)
     }
#endif
  od;
  atomic {
    if
    :: status == STOPPED -> close_selector(WATCH_SELECTOR(h))   /* "exit watcher" */
    :: else
    fi;
    status = 0;
    set = 0;
    thread_ends(WATCHER(h))
  }
}
