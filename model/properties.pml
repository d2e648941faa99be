/* What assertions and end states cannot say: that something comes in the
 * end. Each is checked under weak fairness (pan -a -f). */

/* After a SIGINT that aborts the listener's selector every thread ends and
 * main returns. (One that comes before the selector is open is only traced,
 * by design: a later one stops the server.) */
ltl sigint_stops { [] (sigint_aborted -> <> exited) }

/* With no SIGINT and NC connections, every request sent is read and
 * answered in the end (see docs/model.md for the queue's part in that). */
#if NC == 2
ltl requests_answered { [] ((sent[0] -> <> answered[0]) && (sent[1] -> <> answered[1])) }
#elif NC == 3
ltl requests_answered {
  [] ((sent[0] -> <> answered[0]) && (sent[1] -> <> answered[1]) && (sent[2] -> <> answered[2]))
}
#endif

/* With connections that never stop coming (ENDLESS): a queued socket is
 * answered in the end. Spin shows it is not (docs/model.md). */
#define QUEUED_SENT(c) (sent[c] && at[c] == QUEUED)
#if NC == 2
ltl queued_answered {
  [] ((QUEUED_SENT(0) -> <> answered[0]) && (QUEUED_SENT(1) -> <> answered[1]))
}
#elif NC == 3
ltl queued_answered {
  [] ((QUEUED_SENT(0) -> <> answered[0]) && (QUEUED_SENT(1) -> <> answered[1]) &&
      (QUEUED_SENT(2) -> <> answered[2]))
}
#endif

/* With connections that never stop coming (ENDLESS): a request on a socket
 * that a handler took is answered in the end. Spin shows it is not. */
#define TAKEN_SENT(c) (sent[c] && (at[c] == LISTED(0) || at[c] == LISTED(1)))
#if NC == 2
ltl taken_answered {
  [] ((TAKEN_SENT(0) -> <> answered[0]) && (TAKEN_SENT(1) -> <> answered[1]))
}
#elif NC == 3
ltl taken_answered {
  [] ((TAKEN_SENT(0) -> <> answered[0]) && (TAKEN_SENT(1) -> <> answered[1]) &&
      (TAKEN_SENT(2) -> <> answered[2]))
}
#endif
