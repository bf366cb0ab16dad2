// Prints the first IPv4 address the system's lookup finds for the name given,
// or nothing when it finds none.
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  struct addrinfo hints = {0};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = NULL;
  if (argc < 2 || getaddrinfo(argv[1], "80", &hints, &found) != 0) return 1;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &((struct sockaddr_in*)found->ai_addr)->sin_addr, text, sizeof text);
  puts(text);
  freeaddrinfo(found);
  return 0;
}
