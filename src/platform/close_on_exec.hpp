#pragma once
// Sockets the program keeps open are closed on exec from the moment they exist: the processes
// started meanwhile (the web view's own among them, which keep what they inherit) never hold a
// connection to a mail server or a listener of ours.

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace wh::platform {

// Opens `socket` (an asio socket or acceptor, closed) for `protocol`, closed on exec.
template <class Socket, class Protocol>
void open_closed_on_exec(Socket& socket, const Protocol& protocol, std::error_code& error)
{
    const int fd =
        ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return;
    }
    error.clear();
    socket.assign(protocol, fd, error);
    if (error)
        ::close(fd);
}

// Marks a descriptor that came without the mark (a connection asio accepted) closed on exec.
inline void keep_from_exec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace wh::platform
