// The daemon's side of an LI's connection handshake.
#ifndef ZU_DAEMON_LI_CONN_H
#define ZU_DAEMON_LI_CONN_H

// Work item of the connection work group; its argument is the accepted
// socket (an int carried in the pointer), which it owns from then on.
void zu_li_conn_handshake(void *sock);

#endif
