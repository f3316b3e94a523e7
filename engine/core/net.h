// Datagrams and addresses: sending once or batched, address text and comparison, and
// the report of a failed read.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

bool same_ip(const sockaddr_in &a, const sockaddr_in &b);
// The same address and the same port: the same peer.
bool same_peer(const sockaddr_in &a, const sockaddr_in &b);
int port_of(const sockaddr_in &a);  // host order
// Dotted text of an IPv4 address (at most 15 characters).
void ip_text(const sockaddr_in &a, char out[16]);

// One datagram now; the result is not examined, as nothing on these links is retried.
void send_to(int sock, const void *data, size_t len, const sockaddr_in &to);
// One datagram to the local gateway (toLocalg2) on rptr_sock.
void send_to_gateway(const void *data, size_t len);

// Datagrams of one fan-out waiting to leave, one queue per socket, each peer's in the
// order they were asked for. The data must stay unchanged until flush_sends.
struct send_batch {
    static constexpr int CAPACITY = 128;
    static constexpr int SOCKETS = 4;
    struct queue {
        int sock = -1;
        int n = 0;
        mmsghdr msgs[CAPACITY];
        iovec iov[CAPACITY];
        sockaddr_in to[CAPACITY];
    };
    queue q[SOCKETS];
};
// Queues one datagram for sock.
void queue_send(int sock, const unsigned char *data, int len, const sockaddr_in &to);
// Sends everything queued: one sendmmsg per socket. A datagram the kernel refuses is
// dropped and the rest still go, as separate sends would.
void flush_sends();

// A receive buffer large enough to hold what arrives while the engine gets no CPU.
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;
// Asks for a receive buffer of `bytes` on fd; returns the bytes the kernel granted for data.
int grow_receive_buffer(int fd, int bytes);

// A failed read of socket what: logged once per kind of error, never once per datagram;
// nothing waiting and errors a remote's closed port causes are no news.
void receive_failed(const char *what, int err);
