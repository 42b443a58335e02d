/* The smallest client that makes the launcher exchange: connect to the launcher socket,
 * write ["status"] and a newline, print everything the listener sends until it closes.
 * The yardstick for the whole-process time of `orvo-desktop --launcher status`. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(void) {
  const char* data = getenv("XDG_DATA_HOME");
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (data == NULL || data[0] != '/') return 2;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s/app.orvo.desktop/cli/orvo.sock", data);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0) return 1;
  static const char request[] = "[\"status\"]\n";
  if (send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof(request) - 1))
    return 1;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) fwrite(buffer, 1, (size_t)n, stdout);
  close(fd);
  return n < 0;
}
