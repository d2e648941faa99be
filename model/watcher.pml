/* A watcher (src/watchers.hpp/.cpp). One pass: copy the handler's lists
 * under the mutex, wait on them, then: aborted and still running, the next
 * pass; aborted and stopped, close the selector and end ("exit watcher");
 * a socket ready, `command` with the highest one. A refused call (the
 * handler has ended) ends it at once.
 *
 * What the watcher does from the end of one wait for another thread to the
 * start of the next is one step: the look at `running`, the call, the copy
 * for the next pass. Only an abort after the handler's halt, which the
 * design rules out, could fall between the look and the close.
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

/* `command` with the highest ready socket. */
inline command_highest(h, set, ready) {
  pick_ready(set, ready);
  in_command[h] = true;
  offer_call(H_COMMAND(h), ready);
  ready = 0
}

/* After a wait that failed: watch_stalled(true), then after each pause a
 * look at `running` (stopped: the watcher ends) and a look that does not
 * sleep (socket_selector::can_wait); once that works, watch_stalled(false)
 * comes before the next pass sleeps. Seeded fault FAULT_STALL_RETRY_SLEEPS,
 * as the code first had it: the retry is the wait itself, and
 * watch_stalled(false) comes only when it returns, which with nothing listed
 * and `handle` closed is never. `ok` is false when the handler has ended. */
inline stall(h, set, status, ready, ok) {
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
        :: ok && status == COMPLETED -> in_command[h] = true; offer_call(H_COMMAND(h), ready)
        :: else
        fi;
        ready = 0;
        break
#endif
     fi
  od
}

proctype watcher(byte h) {
  byte got, set, status, ready;
  bool ok = true;
  accept_start(WATCHER(h), got);
  d_step { selector_open[WATCH_SELECTOR(h)] = true; finish(got); got = NONE; set = LISTED_SET(h) };
  do
  :: atomic {
       if
       :: enomem_left > 0 -> enomem_left--; stall(h, set, status, ready, ok)
       :: WATCHER_WAIT(h, set, status, command_highest(h, set, ready))
       fi;
       if
       :: !ok -> status = 0; break          /* a refused watch_stalled */
       :: else
       fi;
       if
       :: status == STOPPED -> break
       :: status == COMPLETED ->
          await_call(H_COMMAND(h), ok);
          if
          :: !ok -> break                   /* refused: the handler has ended */
          :: else
          fi
       :: else -> skip                      /* aborted: "Watch loop end" */
       fi;
       /* the next pass */
       status = 0;
       set = LISTED_SET(h)
     }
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
