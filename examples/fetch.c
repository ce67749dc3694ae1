/* A consumer of the installed library: starts protection, fetches "/" over HTTP from a local forward
 * port (so the request travels through the tunnel to the protected target), prints the answer and stops.
 *
 *   fetch <access_key> <forward_port>
 *
 * Exits 0 when protection started, an answer came and protection stopped. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <protect.h>

enum { kReceiveSeconds = 10 };

/* Connects to 127.0.0.1:port with a bounded receive time; -1 on failure. */
static int connectLocal(int port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const struct timeval limit = {kReceiveSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends one HTTP request and copies the answer to standard output; the number of bytes received. */
static long fetchPage(int fd) {
    static const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof request - 1))
        return 0;
    long total = 0;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        fwrite(buffer, 1, (size_t)got, stdout);
        total += got;
    }
    return total;
}

int main(int argc, char** argv) {
    if (argc != 3 || strpbrk(argv[1], "\"\\") || atoi(argv[2]) <= 0 || atoi(argv[2]) > 65535) {
        fprintf(stderr, "usage: %s <access_key> <forward_port>\n", argv[0]);
        return 2;
    }
    char config[512];
    snprintf(config, sizeof config, "{\"access_key\":\"%s\"}", argv[1]);

    const int code = protect_start(config);
    if (code != PROTECT_OK) {
        fprintf(stderr, "protect_start => %d: %s\n", code, protect_error());
        return 1;
    }
    long received = 0;
    const int fd = connectLocal(atoi(argv[2]));
    if (fd >= 0) {
        received = fetchPage(fd);
        close(fd);
    } else {
        perror("connect");
    }
    protect_stop();
    fprintf(stderr, "received %ld bytes through the tunnel\n", received);
    return received > 0 ? 0 : 1;
}
