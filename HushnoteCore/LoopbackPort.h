#pragma once

#include <sys/types.h>

#include <set>

namespace hushnote {

// What Hushnote needs to know about a TCP port on 127.0.0.1 before it trusts a server there.
// Reads /proc of this network namespace; blocking but quick; thread-safe.
struct LoopbackPort {
    enum class Listener {
        // Nobody accepts connections to 127.0.0.1 on the port.
        none,
        // Every socket that would accept them belongs to the given process group.
        ours,
        // At least one belongs to another process (perhaps of another user).
        foreign,
    };

    // True when 127.0.0.1:`port` can be bound right now (it is closed again at once).
    static bool isFree(int port);

    // Who listens where a connection to 127.0.0.1:`port` would land: listeners on 127.0.0.1,
    // 0.0.0.0, :: and ::ffff:127.0.0.1 all count.
    static Listener listener(int port, pid_t processGroup);

    // The inodes of the listening sockets above.
    static std::set<unsigned long> listeningInodes(int port);
    // The inodes of the sockets that the processes of `processGroup` hold open.
    static std::set<unsigned long> socketInodes(pid_t processGroup);
};

} // namespace hushnote
