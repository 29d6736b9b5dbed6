// The link server's TCP side: a listener on one loopback address with one
// AcceptEx in flight, the stream of an accepted socket, and the publishing of
// the ports in the registry values.
//
// Threads: a listener is set up on the caller's thread before the I/O loop
// starts and used on the loop thread after; port() is fixed between Start and
// Clear. The publisher is used by Start and Stop only.
#pragma once

#include "connection.h"
#include "io_loop.h"
#include "link_recording.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

namespace host {

class TcpListener final : public IoTarget {
public:
    TcpListener(IoLoop& loop, LinkRecording& recording, StreamAcceptor& acceptor);
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds the loopback of `family` on port 0 and posts the first accept.
    // Failures are recorded only when `required`. `acceptEx` is shared by the
    // listeners: looked up by the first.
    bool Start(int family, LinkTransport transport, bool required, LPFN_ACCEPTEX& acceptEx);
    bool listening() const { return sock_.valid(); }
    bool pending() const { return pending_; }
    uint16_t port() const { return port_; }
    // Stop: no more accepts; the one in flight comes back cancelled.
    void Close() { sock_.reset(); }
    // After the loop ended.
    void Clear();

    void OnIoComplete(IoOp& op, bool ok, DWORD bytes) override;

private:
    bool PostAccept();

    IoLoop& loop_;
    LinkRecording& recording_;
    StreamAcceptor& acceptor_;
    int family_ = AF_INET;
    LinkTransport transport_ = LinkTransport::Tcp4;
    LPFN_ACCEPTEX acceptEx_ = nullptr;
    simlink::UniqueSocket sock_;
    simlink::UniqueSocket acceptSock_;
    IoOp acceptOp_;
    bool pending_ = false;
    // AcceptEx writes both addresses here, each with 16 bytes of slack.
    char addresses_[2 * (sizeof(sockaddr_in6) + 16)]{};
    uint16_t port_ = 0;
};

// The ports in the registry values the client reads, and their removal.
class PortPublisher {
public:
    void Publish(uint16_t port4, uint16_t port6);
    void Unpublish();

private:
    bool published4_ = false, published6_ = false;
};

}  // namespace host
