/* A preloaded library that makes getsockopt(IPPROTO_TCP, TCP_INFO) fail as on a system that does not report how
   much of a connection's stream the peer has acknowledged, so that a process run with it in LD_PRELOAD takes the
   transfers' path for such systems. Built by the tests that need it:

       cc -shared -fPIC -o no_tcp_info.so testing/no_tcp_info.c -ldl
*/
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <sys/socket.h>

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  static int (*real)(int, int, int, void*, socklen_t*);
  if (level == IPPROTO_TCP && name == TCP_INFO) {
    errno = ENOPROTOOPT;
    return -1;
  }
  if (real == NULL) real = (int (*)(int, int, int, void*, socklen_t*))dlsym(RTLD_NEXT, "getsockopt");
  return real(fd, level, name, value, length);
}
