/* The socket selector (src/facilities/selector.hpp/.cpp).
 *
 * An abort is one byte in the selector's pipe; a wait ends when a socket of
 * its read set is readable or a byte is there, and an aborted wait takes
 * exactly one byte and reports `aborted` even when sockets are ready too.
 * Readiness is level-triggered: it is the state of the socket, not an event.
 * Selector 0 is the listener's, 1 + h handler h's watcher's.
 */

#define LISTEN_SELECTOR 0
#define WATCH_SELECTOR(h) (1 + (h))
#define COMPLETED 1
#define ABORTED 2

byte abort_bytes[3];
bool selector_open[3];

/* socket_selector::abort: must not overlap close. */
inline abort(s) {
  assert(selector_open[s]);
  abort_bytes[s]++
}

/* socket_selector::close: the bytes go with the pipe. */
inline close_selector(s) {
  selector_open[s] = false;
  abort_bytes[s] = 0
}

#ifndef FAULT_LOST_ABORT
/* socket_selector::wait, `ready` being "a socket of the read set is
 * readable"; `found` runs in the same step when the wait completes (the set
 * select leaves behind). */
#define WAIT(s, ready, status, found) \
  atomic { \
    (abort_bytes[s] > 0 || (ready)) -> \
    if \
    :: abort_bytes[s] > 0 -> abort_bytes[s]--; status = ABORTED \
    :: else -> status = COMPLETED; found \
    fi \
  }
#else
/* Seeded fault: the abort is a flag looked at before select sleeps, and
 * cannot wake it. */
#define WAIT(s, ready, status, found) \
  if \
  :: atomic { abort_bytes[s] > 0 -> abort_bytes[s] = 0; status = ABORTED } \
  :: atomic { abort_bytes[s] == 0 -> skip }; \
     atomic { (ready) -> status = COMPLETED; found } \
  fi
#endif
