/* The SIGINT monitor (src/signals.hpp/.cpp, sigint_handler).
 *
 * One SIGINT comes at some moment while the monitor is attached, unless
 * NO_SIGINT. With EAGER_SIGINT the monitor's thread takes SIGINTS of them: handle() runs
 * under the monitor's mutex, looks whether the stored selector is open and
 * then aborts it, two steps that the listener's close could fall between if
 * it did not release the selector first. Otherwise the SIGINT comes at the
 * moment the listener's select looks (see LISTENER_WAIT): once the
 * selector is open and leased, nothing but that select can see it, so this
 * keeps every moment that the other threads can tell apart, from the
 * listener's first wait on.
 */

bool monitor_locked;     /* sigint_handler::mutex_ */
bool stored;             /* stored_selector_ != nullptr */
bool sigint;             /* a SIGINT has come and been taken */
bool sigint_aborted;     /* one has aborted the listener's open selector */
#ifndef SIGINTS
#define SIGINTS 1        /* with EAGER_SIGINT: how many come, each at any moment */
#endif
byte sigints;
bool stop_asked;         /* it found no open selector to abort */
bool detached;           /* ~sigint_handler has told the thread to end */

inline lock_monitor() { atomic { !monitor_locked -> monitor_locked = true } }
#define unlock_monitor() monitor_locked = false

proctype monitor() {
  bool open_seen;
  do
#if !defined(NO_SIGINT) && defined(EAGER_SIGINT)
  :: atomic {
       /* The user's SIGINTs, at any moment; and once they have all come too
        * early to stop the server (only traced), the one they send again. */
       (sigints < SIGINTS || (stop_asked && !sigint_aborted && stored &&
                              selector_open[LISTEN_SELECTOR])) && !monitor_locked ->
       monitor_locked = true;
       sigints++;
       sigint = true;   /* "SIGINT handled" */
       open_seen = stored && selector_open[LISTEN_SELECTOR]
     };
     atomic {
       if
       :: open_seen -> abort(LISTEN_SELECTOR); sigint_aborted = true
       :: else -> stop_asked = true   /* only traced: the server goes on */
       fi;
       open_seen = false;
       unlock_monitor()
     }
#endif
  :: detached -> break
  od;
  thread_ends(MONITOR)
}
