/* The trace (src/facilities/trace.hpp), as far as the order of a handler's
 * lines goes: its texts and their threads are left out.
 *
 * A thread gathers its lines and writes them out when it next blocks or does
 * something that another thread or a client can see. A handler's lines are
 * those of its steps (its bodies, the tail of `handle`, the last step of
 * `command`), whoever carries them out: the handler itself, or a caller
 * that runs the body (the listener or the dispatcher `handle`, the watcher
 * `command`), whose gathering then holds them. The promise: each handler's
 * lines go out in the order of its steps.
 *
 * Ghost `unwritten[h]`: the steps of handler h with lines that a caller
 * carries out and whose lines are not all out yet, in the order in which
 * they took the handler's wait (which is the order of its steps), each
 * named by its carrier; a carrier has one such step at a time. Whenever
 * lines of a step go out, every earlier step of that handler must have had
 * all of its lines out: the step is the first one left. The handler's own
 * steps begin and write their lines within one step of the model (the lines
 * gathered after the act go out when it releases its caller or at its next
 * wait, both in that step), so they are never left over: when their lines
 * go out, no step of a caller may be.
 *
 * Where a caller's lines go out: those of a `command` body at its first
 * send (the answer's rows), within the body; those of `handle`'s tail
 * ("Socket consumed by client handler") and of `command`'s last step
 * ("Closed socket") before the wait reopens, in the step that reopens it
 * (after_callers_body flushes), and the tail's act follows the reopen.
 * Seeded fault FAULT_LINES_AFTER_ACT, as the code had it before: in a
 * caller's run the line of the tail or last step is traced after its act,
 * after the reopen, and goes out only at the caller's next wait, a step of
 * its own (LINES_STEP).
 */

#define BY_LISTENER 1
#define BY_DISPATCHER 2
#define BY_WATCHER 3

chan unwritten[2] = [3] of { byte };

/* Carrier `t` has taken handler h's wait for a step with lines. */
inline step_begins(h, t) {
  unwritten[h]!t
}

/* Lines of t's step of h go out: every earlier step's are out. */
inline lines_out(h, t) {
  assert(unwritten[h]?[eval(t)])
}

/* The last lines of t's step of h go out, if it has any left. */
inline last_lines_out(h, t) {
  if
  :: unwritten[h]??[eval(t)] -> lines_out(h, t); unwritten[h]?eval(t)
  :: else
  fi
}

/* Lines of a step that handler h runs itself go out. */
#define OWNERS_LINES_OUT(h) assert(len(unwritten[h]) == 0)

/* Where a caller's run of a tail or last step puts its line out: in the
 * step that reopens the wait, before the reopen; with the fault, in a step
 * of its own after the act (phase LINES, dispatcher.pml). */
#ifndef FAULT_LINES_AFTER_ACT
#define LINES_AT_REOPEN(h, t) last_lines_out(h, t)
#else
#define LINES_AT_REOPEN(h, t) skip
#endif
