#pragma once
// The descriptors this process holds, for tests of what a started program would inherit.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace wh::test {

// The descriptor of this process's connection to the port on an IPv4 address; -1 when there is
// none.
inline int connection_to(std::uint16_t port)
{
    int found = -1;
    DIR* folder = ::opendir("/proc/self/fd");
    while (const dirent* entry = folder ? ::readdir(folder) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (entry->d_name[0] != '.' &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found = fd;
    }
    if (folder)
        ::closedir(folder);
    return found;
}

// The descriptors of this process's sockets bound to the port on IPv4 or IPv6 addresses.
inline std::vector<int> sockets_on(std::uint16_t port)
{
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    while (const dirent* entry = folder ? ::readdir(folder) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in6 own{};
        socklen_t size = sizeof own;
        if (entry->d_name[0] == '.' ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0)
            continue;
        // The port sits at the same place in both address kinds.
        if ((own.sin6_family == AF_INET || own.sin6_family == AF_INET6) &&
            ntohs(own.sin6_port) == port)
            found.push_back(fd);
    }
    if (folder)
        ::closedir(folder);
    return found;
}

// Whether the descriptor closes when the process starts another program.
inline bool closed_on_exec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace wh::test
