#include "tcp_segments.h"

// The system's own struct tcp_info, which counts segments with data; the C
// library's copy of it stops short of that member.
#include <linux/tcp.h>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

long dataSegmentsReceived(int sock) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
    return -1;
  return info.tcpi_data_segs_in;
}
