// Benchmark syslog daemon: binds a datagram socket at PATH, says "ready",
// receives N messages as fast as it can, each ending in a line of LEN
// bytes, and exits 0; a message of another shape, or 20 s of silence,
// exits 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: log_reader path messages line_bytes\n");
    return 2;
  }
  long want = atol(argv[2]), len = atol(argv[3]);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  struct timeval silence = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == -1 || chmod(argv[1], 0666) == -1) {
    perror("log_reader");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  enum { BATCH = 64, ROOM = 512 };
  static char bufs[BATCH][ROOM];
  struct iovec iov[BATCH];
  struct mmsghdr msgs[BATCH] = {};
  for (int i = 0; i < BATCH; i++) {
    iov[i] = {bufs[i], ROOM};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (long got = 0; got < want;) {
    int k = recvmmsg(fd, msgs, BATCH, 0, nullptr);
    if (k <= 0) return 1;
    for (int i = 0; i < k; i++) {
      unsigned n = msgs[i].msg_len;
      const char *m = bufs[i];
      if (n < (unsigned)len + 4 || m[0] != '<' || m[n - 1] != '\n' ||
          memcmp(m + n - len - 3, "]: ", 3) != 0)
        return 1;
    }
    got += k;
  }
  return 0;
}
