/*
 * Takes connections from the listening socket in one endless loop and starts a detached thread for
 * each. With authentication off, a peer must pass the loopback check before it gets a thread. The
 * loop closes the descriptor itself when it refuses a peer or cannot start the thread.
 */
#include "server/src/native/accept.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "server/src/common/gelf.h"
#include "server/src/common/peer_address.h"
#include "server/src/native/connection.h"

namespace tavri::server {

bool peer_is_loopback(int fd, const ServerContext* ctx) {
    // Stays false unless peer_text sets it, so refusal is the default. A null ctx only means that
    // the log gets no GELF sink.
    bool loopback = false;
    std::string peer = peer_text(fd, &loopback);
    if (loopback) return true;
    log_mirrored(ctx ? ctx->gelf.get() : nullptr, 4,
                 "refused connection from " + peer +
                     ": authentication is off, so only loopback clients are served (set TAVRI_AUTH=1 to serve other hosts)");
    return false;
}

void accept_loop(int listen_fd, std::chrono::seconds idle_timeout, std::shared_ptr<const ServerContext> ctx,
                 std::shared_ptr<const TlsConfig> tls) {
    // accept4 has to do the waiting: on a non-blocking listener an empty queue would come back as
    // an error, and the loop would log and retry without pause.
    int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags >= 0) ::fcntl(listen_fd, F_SETFL, flags & ~O_NONBLOCK);
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == EBADF) {
                // The shutdown watcher shut the listener down; it flushes and ends the process itself.
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            // Logging may overwrite errno, so it is saved and put back for the test below.
            int err = errno;
            log_mirrored(ctx->gelf.get(), 3, std::string("accept error: ") + std::strerror(err));
            errno = err;
            // Out of descriptors or memory: back off instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!ctx->auth_enabled && !peer_is_loopback(fd, ctx.get())) {
            ::close(fd);
            continue;
        }
        // The handoff carries its own shared pointers, since the detached thread works
        // independently of this loop.
        ConnectionHandoff h{idle_timeout, ctx, tls, fd};
        try {
            // The catch covers a failure to start the thread, not exceptions thrown inside it.
            std::thread(serve_connection, std::move(h)).detach();
        } catch (const std::exception& e) {
            base::log("", std::string("failed to spawn connection thread: ") + e.what());
            ::close(fd);
        }
    }
}

}  // namespace tavri::server
