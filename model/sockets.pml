/* Client connections and where their server sockets are.
 *
 * Connection c's server socket has descriptor c (a higher c, a higher
 * descriptor: the watcher commands the highest ready one first). `at[c]`
 * says which owner holds it (socket_handle moves with the calls); a close
 * is counted, so none happens twice.
 *
 * A client's bytes reach the server only through what the server looks at:
 * a watcher's select and a handler's reads. So the model lets a client's
 * next piece arrive at the moment a look could first see it, and never in
 * between; that keeps every order of arrivals and looks that the server
 * can tell apart. Whether the client sends its request is chosen when the
 * connection is accepted (`sent`, so that a request that nobody looks for
 * still counts); the request then arrives at a look. Its end (FIN: it goes
 * away, after its request if any) and more bytes after the answer arrive at
 * a look, or never.
 */

#ifndef NC
#define NC 3
#endif
/* Connections 0 to LINGERING - 1 may be found still sending when answered,
 * and linger; a bound on the model's size. */
#ifndef LINGERING
#define LINGERING NC
#endif

#define NOWHERE 0       /* not connected, or refused with the listening socket */
#define ACCEPTED 2      /* the listener's or the dispatcher's, on its way */
#define QUEUED 3        /* in pending_sockets */
#define LISTED(h) (4 + (h))    /* in handler h's client_sockets */
#define CLOSING(h) (6 + (h))   /* in handler h's closing_sockets */
#define CLOSED 8        /* closed by a handler */
#define DROPPED 9       /* closed by someone else: lost to its client */
#define ENDING(h) (10 + (h))   /* answered by handler h, its connection's end under way */

/* The pieces of a script, in the order they arrive. */
#define REQUEST 1   /* the request */
#define MORE 2      /* more bytes, sent after the answer has come */
#define FIN 4       /* the client closes its side (goes away); for a lingering
                       socket, also the end of its time (see check_time) */

byte at[NC];
byte arrived[NC];    /* the pieces that have arrived */
bool data[NC];       /* bytes arrived and not read yet */
bool sent[NC];       /* the client sends its request (chosen at accept) */
bool answered[NC];   /* ghost: a handler read the request and answered */

bool listening;      /* the listening socket exists */
byte connections;    /* how many have been accepted */

#define IN(set, c) ((set) & (1 << (c)))
#define OPEN(c) (at[c] != CLOSED && at[c] != DROPPED)
#define CAN_REQUEST(c) (sent[c] && !(arrived[c] & REQUEST))
#define CAN_FIN(c) (!(arrived[c] & FIN) && (!sent[c] || (arrived[c] & REQUEST)))
#define CAN_MORE(c) (answered[c] && !(arrived[c] & (MORE | FIN)))
/* A piece of the client's may arrive now. */
#define CAN_ARRIVE(c) (OPEN(c) && (CAN_REQUEST(c) || CAN_FIN(c) || CAN_MORE(c)))
#define READABLE(c) (OPEN(c) && (data[c] || (arrived[c] & FIN)))
/* Socket c of `set` is readable, or may turn so now. */
#define MAY_BE_READY(set, c) ((c) < NC && IN(set, c) && (READABLE(c) || CAN_ARRIVE(c)))
#define READY_NOW(set, c) ((c) < NC && IN(set, c) && READABLE(c))
#define ANY_MAY_BE_READY(set) (MAY_BE_READY(set, 0) || MAY_BE_READY(set, 1) || \
                               MAY_BE_READY(set, 2) || MAY_BE_READY(set, 3))
/* A handler's lists, client_sockets and closing_sockets, as a set. */
#define IS_LISTED(c, h) ((c) < NC && (at[c] == LISTED(h) || at[c] == CLOSING(h)))
#define LISTED_SET(h) ((IS_LISTED(0, h) -> 1 : 0) | (IS_LISTED(1, h) -> 2 : 0) | \
                       (IS_LISTED(2, h) -> 4 : 0) | (IS_LISTED(3, h) -> 8 : 0))

/* One of the pieces that may come next arrives. */
inline arrive(c) {
  if
  :: CAN_REQUEST(c) -> arrived[c] = arrived[c] | REQUEST; data[c] = true
  :: CAN_FIN(c) -> arrived[c] = arrived[c] | FIN
  :: CAN_MORE(c) -> arrived[c] = arrived[c] | MORE; data[c] = true
  fi
}

/* At a look: a piece may have arrived by now, or not. */
inline may_arrive(c) {
  if
  :: CAN_ARRIVE(c) -> arrive(c)
  :: true
  fi
}

/* Which socket a select that completes reports first: the highest that is
 * readable, where one that may turn readable now is taken to have done so
 * or not. */
inline pick_ready(set, r) {
  if
  :: MAY_BE_READY(set, 3) -> r = 3
  :: MAY_BE_READY(set, 2) && !READY_NOW(set, 3) -> r = 2
  :: MAY_BE_READY(set, 1) && !READY_NOW(set, 3) && !READY_NOW(set, 2) -> r = 1
  :: MAY_BE_READY(set, 0) && !READY_NOW(set, 3) && !READY_NOW(set, 2) && !READY_NOW(set, 1) ->
     r = 0
  fi;
  if
  :: !READABLE(r) -> arrive(r)
  :: else
  fi
}

/* The listener accepts the next connection; whether its client sends a
 * request is chosen now. Connections come in the order of their numbers,
 * so a later one has a higher descriptor: the clients are alike but for
 * that, and this keeps one of each set of orders that differ only in the
 * names of the clients.
 *
 * With ENDLESS, connections never stop coming: a descriptor that a handler
 * has closed comes back as a new connection, at any moment. */
#ifndef ENDLESS
#define CONNECTION_PENDING (connections < NC)

inline next_connection(c) {
  c = connections;
  connections++
}
#else
#define FREE(c) ((c) < NC && (at[c] == NOWHERE || at[c] == CLOSED))
#define CONNECTION_PENDING (FREE(0) || FREE(1) || FREE(2) || FREE(3))

inline next_connection(c) {
  if
  :: FREE(0) -> c = 0
  :: FREE(1) -> c = 1
  :: FREE(2) -> c = 2
  :: FREE(3) -> c = 3
  fi;
  arrived[c] = 0;
  data[c] = false;
  answered[c] = false
}
#endif

inline accept_connection(c) {
  next_connection(c);
  at[c] = ACCEPTED;
  if
  :: sent[c] = true
  :: sent[c] = false
  fi
}

/* Ghost: watcher h is blocked in a `command` call whose body has not
 * ended, so it holds no copy of the lists that a close could make stale. */
bool in_command[2];

/* Handler h closes the socket (unique_fd::reset): never twice, and only
 * while its watcher is inside `command` (a watcher that copied the lists
 * and is about to select would find a closed descriptor: EBADF). */
inline close_socket(h, c) {
  assert(OPEN(c));
  assert(in_command[h]);
  at[c] = CLOSED
}
