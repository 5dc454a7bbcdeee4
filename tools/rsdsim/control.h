// The control socket: a Unix stream socket on which tests and people change
// the simulator's behaviour while it runs.  One command a line, each
// answered with one line, "ok" or "error: ...".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace rsdsim {

class ControlServer {
public:
    // Answers one command line (without its newline) with one answer line
    // (without its newline).
    using Handler = std::function<std::string(std::string_view line)>;

    ControlServer(std::string path, Handler handler);
    ~ControlServer(); // closes and removes the socket
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    int listenFd() const { return listen_; }
    void accept();

    struct Client {
        int fd;
        std::string input;
    };
    const std::vector<Client> &clients() const { return clients_; }
    void serve(int fd); // a client's descriptor is readable
    void drop(int fd);

private:
    std::string path_;
    Handler handler_;
    int listen_ = -1;
    ino_t inode_ = 0;
    std::vector<Client> clients_;
};

// The client side: sends one command line to the simulator listening on
// path and answers its answer line (without the newline).  Throws
// std::runtime_error when the socket cannot be reached or gives no answer.
std::string SendControlCommand(const std::string &path, std::string_view command);

} // namespace rsdsim
