#pragma once
// Sockets the program keeps open are closed on exec from the moment they exist: the processes
// started meanwhile (the web view's own among them, which keep what they inherit) never hold a
// connection to a mail server or a listener of ours.

#include <cerrno>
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

} // namespace wh::platform
