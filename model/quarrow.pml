/* quarrow's threads and the facilities they meet through, for Spin.
 *
 * The listener (main), the SIGINT monitor, the dispatcher, two handlers and
 * their two watchers; NC client connections come to the listener. docs/model.md maps each part to the
 * code and lists the switches; model/check.sh runs every property.
 */

/* Which thread ended when (0: still running). */
#define MONITOR 5
byte clock;
byte end_at[6];
#define HAS_ENDED(t) (end_at[t] != 0)
inline thread_ends(t) {
  d_step { clock++; end_at[t] = clock }
}

#include "entries.pml"
#include "trace.pml"
#include "selector.pml"
#include "sockets.pml"
#include "signals.pml"
#include "handler.pml"
#include "dispatcher.pml"
#include "watcher.pml"
#include "server.pml"
#ifdef PROPERTIES
#include "properties.pml"
#endif

init {
  atomic {
    run listener();
    run monitor();
    run dispatcher();
    run handler(0);
    run handler(1);
    run watcher(0);
    run watcher(1);
  }
}
