/* The properties that assertions and end states cannot say. */

/* After SIGINT every thread ends and main returns. */
ltl sigint_stops { [] (sigint -> <> exited) }

/* With no SIGINT, every request sent is read and answered. */
ltl requests_answered {
  [] ((sent[0] -> <> answered[0]) && (sent[1] -> <> answered[1]) && (sent[2] -> <> answered[2]))
}
