/* What assertions and end states cannot say: that something comes in the
 * end. Both are checked under weak fairness (pan -a -f). */

/* After SIGINT every thread ends and main returns. */
ltl sigint_stops { [] (sigint -> <> exited) }

/* With no SIGINT and NC connections, every request sent is read and
 * answered in the end (see docs/model.md for the queue's part in that). */
#if NC == 2
ltl requests_answered { [] ((sent[0] -> <> answered[0]) && (sent[1] -> <> answered[1])) }
#elif NC == 3
ltl requests_answered {
  [] ((sent[0] -> <> answered[0]) && (sent[1] -> <> answered[1]) && (sent[2] -> <> answered[2]))
}
#endif
